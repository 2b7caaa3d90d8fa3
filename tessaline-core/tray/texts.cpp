/*
 * Holds the tray's wording in 21 languages and picks one of them from the environment. The way
 * leads from a locale name over a 16-bit language identifier to a table: user_ui_language finds
 * the name, langid_from_locale turns it into an identifier, and tray_strings_for_language looks
 * that up through table_for. The identifiers have the layout of a Windows LANGID, with the primary
 * language in the low ten bits and the sublanguage above it. A language that is not recognised
 * ends in English. The tables are constants, so the functions share no state that changes.
 */
#include "tray/texts.hpp"

#include <cstdlib>
#include <string>

namespace tessaline::tray {

namespace {

// Index order of the tables: English, then the others in the order of their
// primary language identifiers.
constexpr std::array<TrayStrings, 21> kTables{{
    {"English",
     {"Running", "Starting", "Not responding", "Stopped", "Restart server", "Open pairing window", "Show logs",
      "Start with Windows", "Open at login", "Quit",
      "A job is running. Stop it from the app first: this would stop the server and cut the job short.",
      "Tessaline drives the machine from this Mac. For Tessaline Server to drive it, turn off “This Mac drives the "
      "machine” in Tessaline’s settings, then open Tessaline Server again.",
      "Stopped: cannot write {}",
      "Pairing window open for {} s: pair the new device from the app now. A device that asked before the "
      "window opened must ask again from the app.",
      "Pairing window open until a device pairs: pair it from the app now. A device that asked before the "
      "window opened must ask again from the app.",
      "Cannot open a pairing window: {}",
      "Address for the app: {}",
      "To let this user start it: run “sudo tessaline-core setup” and “sudo usermod -aG users {}”, then "
      "sign out and in again",
      "Running a job ({} %)",
      "{} — would cut the running job short"}},
    {"Chinese (Simplified)",
     {"运行中", "正在启动", "无响应", "已停止", "重启服务器", "开放配对窗口", "显示日志", "随 Windows 启动",
      "登录时打开", "退出", "有任务正在运行。请先在应用中停止任务：此操作会停止服务器并中断任务。",
      "Tessaline 正在从这台 Mac 驱动机器。要让 Tessaline Server 驱动它，请在 Tessaline 的设置中关闭“This Mac drives "
      "the machine”，然后重新打开 Tessaline Server。",
      "已停止：无法写入 {}",
      "配对窗口已开放 {} 秒：请立即在应用中配对新设备。在窗口开放前已发出请求的设备须在应用中重新请求。",
      "配对窗口开放至有设备完成配对：请立即在应用中配对。在窗口开放前已发出请求的设备须在应用中重新请求。",
      "无法开放配对窗口：{}",
      "在应用中填写的地址：{}",
      "要让此用户启动它：运行“sudo tessaline-core setup”和“sudo usermod -aG users {}”，然后注销并重新登录",
      "正在运行任务（{}%）",
      "{}——会中断正在运行的任务"}},
    {"Chinese (Traditional)",
     {"執行中", "正在啟動", "沒有回應", "已停止", "重新啟動伺服器", "開放配對視窗", "顯示記錄", "隨 Windows 啟動",
      "登入時打開", "結束", "有工作正在執行。請先在 App 中停止工作：此操作會停止伺服器並中斷工作。",
      "Tessaline 正在從這台 Mac 驅動機器。若要讓 Tessaline Server 驅動它，請在 Tessaline 的設定中關閉「This Mac "
      "drives the machine」，然後再次打開 Tessaline Server。",
      "已停止：無法寫入 {}",
      "配對視窗已開放 {} 秒：請立即在 App 中配對新裝置。在視窗開放前已提出請求的裝置須在 App 中重新請求。",
      "配對視窗開放至有裝置完成配對：請立即在 App 中配對。在視窗開放前已提出請求的裝置須在 App 中重新請求。",
      "無法開放配對視窗：{}",
      "在 App 中輸入的位址：{}",
      "若要讓此使用者啟動它：執行「sudo tessaline-core setup」與「sudo usermod -aG users {}」，然後登出再重新登入",
      "正在執行工作（{}%）",
      "{}——會中斷正在執行的工作"}},
    {"Czech",
     {"Běží", "Spouštění", "Nereaguje", "Zastaveno", "Restartovat server", "Otevřít okno párování",
      "Zobrazit protokoly", "Spouštět se systémem Windows", "Otevřít při přihlášení", "Ukončit",
      "Probíhá úloha. Nejprve ji zastavte v aplikaci: tím by se zastavil server a úloha by se přerušila.",
      "Tessaline řídí stroj z tohoto Macu. Aby jej mohl řídit Tessaline Server, vypněte v nastavení Tessaline "
      "„This Mac drives the machine“ a pak znovu otevřete Tessaline Server.",
      "Zastaveno: nelze zapisovat do {}",
      "Okno párování je otevřené na {} s: spárujte nové zařízení v aplikaci hned teď. Zařízení, které "
      "žádalo před otevřením okna, musí v aplikaci požádat znovu.",
      "Okno párování je otevřené, dokud se nespáruje zařízení: spárujte ho v aplikaci hned teď. Zařízení, "
      "které žádalo před otevřením okna, musí v aplikaci požádat znovu.",
      "Okno párování nelze otevřít: {}",
      "Adresa pro aplikaci: {}",
      "Aby jej tento uživatel mohl spustit: spusťte „sudo tessaline-core setup“ a „sudo usermod -aG users "
      "{}“, pak se odhlaste a znovu přihlaste",
      "Probíhá úloha ({} %)",
      "{} – přerušilo by probíhající úlohu"}},
    {"Danish",
     {"Kører", "Starter", "Svarer ikke", "Stoppet", "Genstart serveren", "Åbn parringsvindue", "Vis logfiler",
      "Start sammen med Windows", "Åbn ved login", "Afslut",
      "Et job er i gang. Stop det i appen først: det ville stoppe serveren og afbryde jobbet.",
      "Tessaline styrer maskinen fra denne Mac. For at Tessaline Server kan styre den, skal du slå “This Mac drives "
      "the machine” fra i Tessalines indstillinger og derefter åbne Tessaline Server igen.",
      "Stoppet: kan ikke skrive til {}",
      "Parringsvinduet er åbent i {} s: par den nye enhed fra appen nu. En enhed, der spurgte, før vinduet "
      "åbnede, skal spørge igen fra appen.",
      "Parringsvinduet er åbent, indtil en enhed er parret: par den fra appen nu. En enhed, der spurgte, "
      "før vinduet åbnede, skal spørge igen fra appen.",
      "Kan ikke åbne et parringsvindue: {}",
      "Adresse til appen: {}",
      "Så denne bruger kan starte den: kør “sudo tessaline-core setup” og “sudo usermod -aG users {}”, og "
      "log derefter ud og ind igen",
      "Kører et job ({} %)",
      "{} – ville afbryde det igangværende job"}},
    {"German",
     {"Läuft", "Wird gestartet", "Reagiert nicht", "Beendet", "Server neu starten", "Kopplungsfenster öffnen",
      "Protokolle anzeigen", "Mit Windows starten", "Bei der Anmeldung öffnen", "Beenden",
      "Ein Auftrag läuft. Beenden Sie ihn zuerst in der App: Dies würde den Server stoppen und den Auftrag "
      "abbrechen.",
      "Tessaline steuert die Maschine von diesem Mac aus. Damit Tessaline Server sie steuern kann, schalten Sie in "
      "den Einstellungen von Tessaline „Dieser Mac steuert die Maschine“ aus und öffnen Sie Tessaline Server "
      "erneut.",
      "Beendet: kein Schreibzugriff auf {}",
      "Kopplungsfenster für {} s geöffnet: Koppeln Sie das neue Gerät jetzt in der App. Ein Gerät, das vor "
      "dem Öffnen des Fensters angefragt hat, muss in der App erneut anfragen.",
      "Kopplungsfenster geöffnet, bis ein Gerät gekoppelt ist: Koppeln Sie es jetzt in der App. Ein Gerät, "
      "das vor dem Öffnen des Fensters angefragt hat, muss in der App erneut anfragen.",
      "Kopplungsfenster kann nicht geöffnet werden: {}",
      "Adresse für die App: {}",
      "Damit dieser Benutzer ihn starten kann: „sudo tessaline-core setup“ und „sudo usermod -aG users {}“ "
      "ausführen, dann ab- und wieder anmelden",
      "Ein Auftrag läuft ({} %)",
      "{} – würde den laufenden Auftrag abbrechen"}},
    {"Spanish",
     {"En ejecución", "Iniciando", "No responde", "Detenido", "Reiniciar servidor",
      "Abrir ventana de emparejamiento", "Mostrar registros", "Iniciar con Windows", "Abrir al iniciar sesión",
      "Salir",
      "Hay un trabajo en curso. Deténgalo primero desde la app: esto detendría el servidor e interrumpiría el "
      "trabajo.",
      "Tessaline controla la máquina desde este Mac. Para que Tessaline Server la controle, desactive «Este Mac "
      "controla la máquina» en los ajustes de Tessaline y vuelva a abrir Tessaline Server.",
      "Detenido: no se puede escribir en {}",
      "Ventana de emparejamiento abierta durante {} s: empareje ahora el nuevo dispositivo desde la app. "
      "Un dispositivo que lo pidió antes de abrirse la ventana debe pedirlo de nuevo desde la app.",
      "Ventana de emparejamiento abierta hasta que se empareje un dispositivo: emparéjelo ahora desde la "
      "app. Un dispositivo que lo pidió antes de abrirse la ventana debe pedirlo de nuevo desde la app.",
      "No se puede abrir una ventana de emparejamiento: {}",
      "Dirección para la app: {}",
      "Para que este usuario pueda iniciarlo: ejecute «sudo tessaline-core setup» y «sudo usermod -aG "
      "users {}», y luego cierre la sesión y vuelva a iniciarla",
      "Trabajo en curso ({} %)",
      "{}: interrumpiría el trabajo en curso"}},
    {"Finnish",
     {"Käynnissä", "Käynnistyy", "Ei vastaa", "Pysäytetty", "Käynnistä palvelin uudelleen",
      "Avaa pariliitosikkuna", "Näytä lokit", "Käynnistä Windowsin mukana", "Avaa kirjauduttaessa", "Lopeta",
      "Työ on käynnissä. Pysäytä se ensin sovelluksesta: tämä pysäyttäisi palvelimen ja keskeyttäisi työn.",
      "Tessaline ohjaa konetta tästä Macista. Jotta Tessaline Server voi ohjata sitä, poista Tessalinen "
      "asetuksista käytöstä ”This Mac drives the machine” ja avaa Tessaline Server uudelleen.",
      "Pysäytetty: kansioon {} ei voi kirjoittaa",
      "Pariliitosikkuna on auki {} s: liitä uusi laite sovelluksesta nyt. Laitteen, joka pyysi ennen "
      "ikkunan avautumista, on pyydettävä uudelleen sovelluksesta.",
      "Pariliitosikkuna on auki, kunnes laite on liitetty: liitä se sovelluksesta nyt. Laitteen, joka "
      "pyysi ennen ikkunan avautumista, on pyydettävä uudelleen sovelluksesta.",
      "Pariliitosikkunaa ei voi avata: {}",
      "Osoite sovellukseen: {}",
      "Jotta tämä käyttäjä voi käynnistää sen: suorita ”sudo tessaline-core setup” ja ”sudo usermod -aG "
      "users {}”, kirjaudu sitten ulos ja takaisin sisään",
      "Työ käynnissä ({} %)",
      "{} – keskeyttäisi käynnissä olevan työn"}},
    {"French",
     {"En marche", "Démarrage", "Ne répond pas", "Arrêté", "Redémarrer le serveur",
      "Ouvrir une fenêtre d'appairage", "Afficher les journaux", "Démarrer avec Windows", "Ouvrir à la connexion",
      "Quitter",
      "Un travail est en cours. Arrêtez-le d'abord depuis l'app : cela arrêterait le serveur et interromprait le "
      "travail.",
      "Tessaline pilote la machine depuis ce Mac. Pour que Tessaline Server la pilote, désactivez « Ce Mac pilote "
      "la machine » dans les réglages de Tessaline, puis rouvrez Tessaline Server.",
      "Arrêté : impossible d'écrire dans {}",
      "Fenêtre d'appairage ouverte pour {} s : appairez le nouvel appareil depuis l'app maintenant. Un "
      "appareil qui a demandé avant l'ouverture de la fenêtre doit redemander depuis l'app.",
      "Fenêtre d'appairage ouverte jusqu'à ce qu'un appareil soit appairé : appairez-le depuis l'app "
      "maintenant. Un appareil qui a demandé avant l'ouverture de la fenêtre doit redemander depuis l'app.",
      "Impossible d'ouvrir une fenêtre d'appairage : {}",
      "Adresse pour l'app : {}",
      "Pour que cet utilisateur puisse le démarrer : exécutez « sudo tessaline-core setup » et « sudo "
      "usermod -aG users {} », puis déconnectez-vous et reconnectez-vous",
      "Travail en cours ({} %)",
      "{} : interromprait le travail en cours"}},
    {"Italian",
     {"In esecuzione", "Avvio in corso", "Non risponde", "Arrestato", "Riavvia server",
      "Apri finestra di abbinamento", "Mostra log", "Avvia con Windows", "Apri al login", "Esci",
      "È in corso un lavoro. Interrompilo prima dall'app: questo arresterebbe il server e interromperebbe il "
      "lavoro.",
      "Tessaline controlla la macchina da questo Mac. Perché Tessaline Server possa controllarla, disattiva «Questo "
      "Mac controlla la macchina» nelle impostazioni di Tessaline, poi riapri Tessaline Server.",
      "Arrestato: impossibile scrivere in {}",
      "Finestra di abbinamento aperta per {} s: abbina ora il nuovo dispositivo dall'app. Un dispositivo "
      "che ha chiesto prima dell'apertura della finestra deve chiedere di nuovo dall'app.",
      "Finestra di abbinamento aperta finché un dispositivo non viene abbinato: abbinalo ora dall'app. Un "
      "dispositivo che ha chiesto prima dell'apertura della finestra deve chiedere di nuovo dall'app.",
      "Impossibile aprire una finestra di abbinamento: {}",
      "Indirizzo per l'app: {}",
      "Perché questo utente possa avviarlo: esegui «sudo tessaline-core setup» e «sudo usermod -aG users "
      "{}», poi esci e accedi di nuovo",
      "Lavoro in corso ({} %)",
      "{}: interromperebbe il lavoro in corso"}},
    {"Japanese",
     {"実行中", "起動中", "応答なし", "停止", "サーバーを再起動", "ペアリングの受付を開始", "ログを表示",
      "Windows の起動時に開始", "ログイン時に開く", "終了",
      "ジョブを実行中です。先にアプリでジョブを停止してください。この操作はサーバーを停止し、ジョブを中断します。",
      "Tessaline はこの Mac からマシンを制御しています。Tessaline Server で制御するには、Tessaline の設定で「This "
      "Mac drives the machine」をオフにしてから、Tessaline Server をもう一度開いてください。",
      "停止: {} に書き込めません",
      "ペアリングの受付を {} 秒間開始しました。今すぐアプリで新しいデバイスをペアリングしてください。受付開始前に申請したデバイスは、アプリからもう一度申請してください。",
      "デバイスがペアリングされるまで受付中です。今すぐアプリでペアリングしてください。受付開始前に申請したデバイスは、アプリからもう一度申請してください。",
      "ペアリングの受付を開始できません: {}",
      "アプリに入力するアドレス: {}",
      "このユーザーが起動できるようにするには、「sudo tessaline-core setup」と「sudo usermod -aG users {}」を実行し、ログアウトして再度ログインしてください",
      "ジョブを実行中（{}%）",
      "{}：実行中のジョブを中断します"}},
    {"Korean",
     {"실행 중", "시작 중", "응답 없음", "중지됨", "서버 다시 시작", "페어링 창 열기", "로그 보기",
      "Windows 시작 시 실행", "로그인 시 열기", "종료",
      "작업이 진행 중입니다. 먼저 앱에서 작업을 중지하세요. 이 작업은 서버를 중지하여 작업을 중단시킵니다.",
      "Tessaline이 이 Mac에서 기계를 제어하고 있습니다. Tessaline Server가 제어하도록 하려면 Tessaline 설정에서 "
      "“This Mac drives the machine”을 끈 다음 Tessaline Server를 다시 여세요.",
      "중지됨: {}에 쓸 수 없음",
      "페어링 창이 {}초 동안 열렸습니다. 지금 앱에서 새 기기를 페어링하세요. 창이 열리기 전에 요청한 기기는 앱에서 다시 요청해야 합니다.",
      "기기가 페어링될 때까지 페어링 창이 열려 있습니다. 지금 앱에서 페어링하세요. 창이 열리기 전에 요청한 기기는 앱에서 다시 요청해야 합니다.",
      "페어링 창을 열 수 없습니다: {}",
      "앱에 입력할 주소: {}",
      "이 사용자가 시작할 수 있게 하려면 “sudo tessaline-core setup”과 “sudo usermod -aG users {}”를 실행한 다음 로그아웃했다가 다시 "
      "로그인하세요",
      "작업 진행 중 ({}%)",
      "{}: 진행 중인 작업이 중단됩니다"}},
    {"Dutch",
     {"Actief", "Wordt gestart", "Reageert niet", "Gestopt", "Server opnieuw starten", "Koppelvenster openen",
      "Logboeken weergeven", "Starten met Windows", "Openen bij inloggen", "Afsluiten",
      "Er loopt een taak. Stop deze eerst in de app: dit zou de server stoppen en de taak onderbreken.",
      "Tessaline bestuurt de machine vanaf deze Mac. Zet “Deze Mac bestuurt de machine” uit in de instellingen van "
      "Tessaline en open Tessaline Server opnieuw, zodat Tessaline Server haar kan besturen.",
      "Gestopt: kan niet schrijven naar {}",
      "Koppelvenster {} s geopend: koppel het nieuwe apparaat nu vanuit de app. Een apparaat dat vóór het "
      "openen van het venster een verzoek deed, moet dat opnieuw doen vanuit de app.",
      "Koppelvenster geopend tot een apparaat gekoppeld is: koppel het nu vanuit de app. Een apparaat dat "
      "vóór het openen van het venster een verzoek deed, moet dat opnieuw doen vanuit de app.",
      "Kan geen koppelvenster openen: {}",
      "Adres voor de app: {}",
      "Zodat deze gebruiker hem kan starten: voer „sudo tessaline-core setup” en „sudo usermod -aG users "
      "{}” uit, en meld je daarna af en weer aan",
      "Taak loopt ({} %)",
      "{} – zou de lopende taak onderbreken"}},
    {"Norwegian (Bokmål)",
     {"Kjører", "Starter", "Svarer ikke", "Stoppet", "Start serveren på nytt", "Åpne sammenkoblingsvindu",
      "Vis logger", "Start sammen med Windows", "Åpne ved pålogging", "Avslutt",
      "En jobb pågår. Stopp den i appen først: dette ville stoppe serveren og avbryte jobben.",
      "Tessaline styrer maskinen fra denne Macen. For at Tessaline Server skal kunne styre den, slår du av «This "
      "Mac drives the machine» i innstillingene til Tessaline og åpner Tessaline Server på nytt.",
      "Stoppet: kan ikke skrive til {}",
      "Sammenkoblingsvinduet er åpent i {} s: koble til den nye enheten fra appen nå. En enhet som spurte "
      "før vinduet åpnet, må spørre på nytt fra appen.",
      "Sammenkoblingsvinduet er åpent til en enhet er koblet til: koble den til fra appen nå. En enhet som "
      "spurte før vinduet åpnet, må spørre på nytt fra appen.",
      "Kan ikke åpne et sammenkoblingsvindu: {}",
      "Adresse for appen: {}",
      "Slik at denne brukeren kan starte den: kjør «sudo tessaline-core setup» og «sudo usermod -aG users "
      "{}», og logg så ut og inn igjen",
      "En jobb pågår ({} %)",
      "{} – ville avbryte jobben som pågår"}},
    {"Polish",
     {"Działa", "Uruchamianie", "Nie odpowiada", "Zatrzymany", "Uruchom ponownie serwer", "Otwórz okno parowania",
      "Pokaż dzienniki", "Uruchamiaj z systemem Windows", "Otwieraj przy logowaniu", "Zakończ",
      "Trwa zadanie. Najpierw zatrzymaj je w aplikacji: to zatrzymałoby serwer i przerwało zadanie.",
      "Tessaline steruje maszyną z tego Maca. Aby sterował nią Tessaline Server, wyłącz „This Mac drives the "
      "machine” w ustawieniach Tessaline, a następnie ponownie otwórz Tessaline Server.",
      "Zatrzymany: nie można zapisywać w {}",
      "Okno parowania otwarte na {} s: sparuj teraz nowe urządzenie w aplikacji. Urządzenie, które prosiło "
      "przed otwarciem okna, musi poprosić ponownie w aplikacji.",
      "Okno parowania otwarte do sparowania urządzenia: sparuj je teraz w aplikacji. Urządzenie, które "
      "prosiło przed otwarciem okna, musi poprosić ponownie w aplikacji.",
      "Nie można otworzyć okna parowania: {}",
      "Adres dla aplikacji: {}",
      "Aby ten użytkownik mógł go uruchomić: wykonaj „sudo tessaline-core setup” i „sudo usermod -aG users "
      "{}”, a następnie wyloguj się i zaloguj ponownie",
      "Trwa zadanie ({} %)",
      "{} – przerwałoby trwające zadanie"}},
    {"Portuguese (Portugal)",
     {"Em execução", "A iniciar", "Não responde", "Parado", "Reiniciar servidor", "Abrir janela de emparelhamento",
      "Mostrar registos", "Iniciar com o Windows", "Abrir ao iniciar sessão", "Sair",
      "Há um trabalho em curso. Pare-o primeiro a partir da aplicação: isso terminaria o servidor e interromperia o "
      "trabalho.",
      "O Tessaline controla a máquina a partir deste Mac. Para que o Tessaline Server a controle, desative “This Mac "
      "drives the machine” nas definições do Tessaline e volte a abrir o Tessaline Server.",
      "Parado: não é possível escrever em {}",
      "Janela de emparelhamento aberta durante {} s: emparelhe agora o novo dispositivo a partir da "
      "aplicação. Um dispositivo que pediu antes de a janela abrir tem de pedir de novo a partir da "
      "aplicação.",
      "Janela de emparelhamento aberta até um dispositivo emparelhar: emparelhe-o agora a partir da "
      "aplicação. Um dispositivo que pediu antes de a janela abrir tem de pedir de novo a partir da "
      "aplicação.",
      "Não é possível abrir uma janela de emparelhamento: {}",
      "Endereço para a aplicação: {}",
      "Para que este utilizador o possa iniciar: execute «sudo tessaline-core setup» e «sudo usermod -aG "
      "users {}» e depois termine a sessão e volte a iniciá-la",
      "Trabalho em curso ({} %)",
      "{}: interromperia o trabalho em curso"}},
    {"Portuguese (Brazil)",
     {"Em execução", "Iniciando", "Não está respondendo", "Parado", "Reiniciar servidor",
      "Abrir janela de pareamento", "Mostrar logs", "Iniciar com o Windows", "Abrir ao iniciar sessão", "Sair",
      "Há um trabalho em andamento. Pare-o primeiro pelo app: isso encerraria o servidor e interromperia o "
      "trabalho.",
      "O Tessaline está controlando a máquina a partir deste Mac. Para que o Tessaline Server a controle, desative "
      "“This Mac drives the machine” nos ajustes do Tessaline e abra o Tessaline Server novamente.",
      "Parado: não é possível gravar em {}",
      "Janela de pareamento aberta por {} s: pareie agora o novo dispositivo pelo app. Um dispositivo que "
      "pediu antes de a janela abrir precisa pedir de novo pelo app.",
      "Janela de pareamento aberta até um dispositivo parear: pareie-o agora pelo app. Um dispositivo que "
      "pediu antes de a janela abrir precisa pedir de novo pelo app.",
      "Não é possível abrir uma janela de pareamento: {}",
      "Endereço para o app: {}",
      "Para que este usuário possa iniciá-lo: execute “sudo tessaline-core setup” e “sudo usermod -aG "
      "users {}” e depois saia e entre novamente na sessão",
      "Trabalho em andamento ({} %)",
      "{}: interromperia o trabalho em andamento"}},
    {"Russian",
     {"Работает", "Запуск", "Не отвечает", "Остановлен", "Перезапустить сервер", "Открыть окно сопряжения",
      "Показать журналы", "Запускать вместе с Windows", "Открывать при входе", "Выход",
      "Выполняется задание. Сначала остановите его в приложении: это остановит сервер и прервёт задание.",
      "Tessaline управляет станком с этого Mac. Чтобы им управлял Tessaline Server, выключите «This Mac drives the "
      "machine» в настройках Tessaline и снова откройте Tessaline Server.",
      "Остановлен: не удаётся записать в {}",
      "Окно сопряжения открыто на {} с: выполните сопряжение нового устройства в приложении сейчас. "
      "Устройство, отправившее запрос до открытия окна, должно отправить его снова из приложения.",
      "Окно сопряжения открыто до сопряжения устройства: выполните сопряжение в приложении сейчас. "
      "Устройство, отправившее запрос до открытия окна, должно отправить его снова из приложения.",
      "Не удаётся открыть окно сопряжения: {}",
      "Адрес для приложения: {}",
      "Чтобы этот пользователь мог его запустить: выполните «sudo tessaline-core setup» и «sudo usermod "
      "-aG users {}», затем выйдите из сеанса и войдите снова",
      "Выполняется задание ({} %)",
      "{} — прервёт выполняемое задание"}},
    {"Swedish",
     {"Körs", "Startar", "Svarar inte", "Stoppad", "Starta om servern", "Öppna parkopplingsfönster", "Visa loggar",
      "Starta med Windows", "Öppna vid inloggning", "Avsluta",
      "Ett jobb pågår. Stoppa det i appen först: detta skulle stoppa servern och avbryta jobbet.",
      "Tessaline styr maskinen från den här Macen. För att Tessaline Server ska kunna styra den stänger du av ”This "
      "Mac drives the machine” i Tessalines inställningar och öppnar sedan Tessaline Server igen.",
      "Stoppad: kan inte skriva till {}",
      "Parkopplingsfönstret är öppet i {} s: parkoppla den nya enheten från appen nu. En enhet som frågade "
      "innan fönstret öppnades måste fråga igen från appen.",
      "Parkopplingsfönstret är öppet tills en enhet har parkopplats: parkoppla den från appen nu. En enhet "
      "som frågade innan fönstret öppnades måste fråga igen från appen.",
      "Kan inte öppna ett parkopplingsfönster: {}",
      "Adress för appen: {}",
      "Så att den här användaren kan starta den: kör ”sudo tessaline-core setup” och ”sudo usermod -aG "
      "users {}”, logga sedan ut och in igen",
      "Ett jobb pågår ({} %)",
      "{} – skulle avbryta jobbet som pågår"}},
    {"Turkish",
     {"Çalışıyor", "Başlatılıyor", "Yanıt vermiyor", "Durduruldu", "Sunucuyu yeniden başlat",
      "Eşleştirme penceresini aç", "Günlükleri göster", "Windows ile başlat", "Oturum açıldığında aç", "Çık",
      "Bir iş çalışıyor. Önce uygulamadan durdurun: bu, sunucuyu durdurur ve işi yarıda keser.",
      "Tessaline makineyi bu Mac'ten sürüyor. Tessaline Server'ın sürebilmesi için Tessaline ayarlarında “This Mac "
      "drives the machine” seçeneğini kapatın, ardından Tessaline Server'ı yeniden açın.",
      "Durduruldu: {} konumuna yazılamıyor",
      "Eşleştirme penceresi {} sn açık: yeni cihazı şimdi uygulamadan eşleştirin. Pencere açılmadan önce "
      "istekte bulunan bir cihaz, uygulamadan yeniden istemelidir.",
      "Eşleştirme penceresi bir cihaz eşleşene kadar açık: şimdi uygulamadan eşleştirin. Pencere açılmadan "
      "önce istekte bulunan bir cihaz, uygulamadan yeniden istemelidir.",
      "Eşleştirme penceresi açılamıyor: {}",
      "Uygulama için adres: {}",
      "Bu kullanıcının başlatabilmesi için: “sudo tessaline-core setup” ve “sudo usermod -aG users {}” "
      "komutlarını çalıştırın, ardından oturumu kapatıp yeniden açın",
      "Bir iş çalışıyor (%{})",
      "{}: çalışan işi yarıda keser"}},
    {"Ukrainian",
     {"Працює", "Запуск", "Не відповідає", "Зупинено", "Перезапустити сервер", "Відкрити вікно спарювання",
      "Показати журнали", "Запускати разом із Windows", "Відкривати під час входу", "Вихід",
      "Виконується завдання. Спершу зупиніть його в застосунку: це зупинить сервер і перерве завдання.",
      "Tessaline керує верстатом із цього Mac. Щоб ним керував Tessaline Server, вимкніть «This Mac drives the "
      "machine» у налаштуваннях Tessaline, а потім знову відкрийте Tessaline Server.",
      "Зупинено: не вдається записати в {}",
      "Вікно спарювання відкрито на {} с: спаруйте новий пристрій у застосунку зараз. Пристрій, що "
      "надіслав запит до відкриття вікна, має надіслати його знову із застосунку.",
      "Вікно спарювання відкрито, доки пристрій не спарується: спаруйте його в застосунку зараз. Пристрій, "
      "що надіслав запит до відкриття вікна, має надіслати його знову із застосунку.",
      "Не вдається відкрити вікно спарювання: {}",
      "Адреса для застосунку: {}",
      "Щоб цей користувач міг його запустити: виконайте «sudo tessaline-core setup» і «sudo usermod -aG "
      "users {}», потім вийдіть із сеансу й увійдіть знову",
      "Виконується завдання ({} %)",
      "{} — перерве завдання, що виконується"}},
}};

// The position of each language in kTables. A value is used directly as an index, so the two lists
// must keep the same order and length: English is 0, German 5 and Ukrainian 20, the last of the
// 21. A language added in the middle of one list has to go to the same place in the other, or
// those after it would show a neighbour's wording. The enum is unscoped, so a value serves as an
// index without a cast.
enum Table : std::size_t {
    English,
    // This table and the next share primary language 4; the sublanguage decides between them.
    ChineseSimplified,
    ChineseTraditional,
    Czech,
    Danish,
    German,
    Spanish,
    Finnish,
    French,
    Italian,
    Japanese,
    Korean,
    Dutch,
    // One table, in Bokmål, serves all of Norwegian: langid_from_locale gives nb, nn and no the
    // same number.
    Norwegian,
    Polish,
    // This table and the next share primary language 22, again told apart by the sublanguage.
    PortuguesePortugal,
    PortugueseBrazil,
    Russian,
    Swedish,
    Turkish,
    Ukrainian,
};

// Gives a valid index for every input, since each way out returns an enumerator. Only Chinese and
// Portuguese look at the sublanguage; elsewhere the regional forms share a table, so 0x0407
// (Germany) and 0x0C07 (Austria) both give German. The case numbers are the same numbers that
// langid_from_locale hands out, and the two have to be extended together: a locale whose language
// is known to only one of them is shown in English.
Table table_for(std::uint16_t langid) {
    // The mask keeps the low ten bits. For example 0x0816 is 2070, or 2 * 1024 + 22, so primary is
    // 22 and sub, on the next line, is 2: Portuguese as used in Portugal.
    const unsigned primary = langid & 0x3FFu;
    // The upper six bits, 0 to 63. The identifier is unsigned and 16 bits wide, so the shift
    // leaves nothing to mask off.
    const unsigned sub = langid >> 10;
    switch (primary) {
        // Traditional characters go to Taiwan (1), Hong Kong (3), Macau (5) and 31, which makes
        // 0x7C04, the identifier for Traditional Chinese without a country. Everything else is
        // Simplified: China (2), Singapore (4), and also 0, which langid_from_locale gives for a
        // bare zh. It never yields 31 itself, so that value matters only for an identifier that
        // comes from elsewhere.
        case 4: return (sub == 1 || sub == 3 || sub == 5 || sub == 31) ? ChineseTraditional : ChineseSimplified;
        case 5: return Czech;
        case 6: return Danish;
        case 7: return German;
        case 10: return Spanish;
        case 11: return Finnish;
        case 12: return French;
        case 16: return Italian;
        case 17: return Japanese;
        case 18: return Korean;
        case 19: return Dutch;
        case 20: return Norwegian;
        case 21: return Polish;
        // Only 2 means Portugal. Brazil is 1, and 0 stands for the language without a country, so
        // pt and pt_BR end in the same table.
        case 22: return sub == 2 ? PortuguesePortugal : PortugueseBrazil;
        case 25: return Russian;
        case 29: return Swedish;
        case 31: return Turkish;
        case 34: return Ukrainian;
        // English has primary language 9 and no case of its own: it arrives here together with the
        // languages that have no table.
        default: return English;
    }
}

// The answer when no language can be told. 0x0409 is 1 * 1024 + 9, primary language 9 with
// sublanguage 1, and table_for turns it into English by its default branch.
constexpr std::uint16_t kEnglishUnitedStates = 0x0409;

// Packs the two halves the way table_for takes them apart: langid(7, 1) is 1024 + 7 = 1031, or
// 0x0407. A primary of 1024 or more would run into the sublanguage bits, and a sub of 64 or more
// would lose its high bits in the cast. The numbers used in langid_from_locale stay well below
// both.
std::uint16_t langid(unsigned primary, unsigned sub) { return static_cast<std::uint16_t>((sub << 10) | primary); }

}  // namespace

// The tables come in the order of Table, so an index here means the same language as there. The
// reference is to a constant that lasts as long as the program, so a caller may keep it.
const std::array<TrayStrings, 21>& all_tray_strings() { return kTables; }

// Takes any 16-bit value: table_for answers an unknown one with English, so the index stays within
// the array and needs no check here. For 0x0416 the primary language is 22 and the sublanguage 1,
// which gives index 16, Brazilian Portuguese. The result refers into kTables and is no copy, so it
// stays valid for the life of the program.
const TrayStrings& tray_strings_for_language(std::uint16_t id) { return kTables[table_for(id)]; }

// Reads a POSIX locale name, language_TERRITORY.codeset@modifier, of which only the language has
// to be there. With pt_PT.UTF-8 the cut leaves pt_PT, the split gives pt and PT, and the
// Portuguese branch returns langid(22, 2), which is 0x0816. Comparisons are exact, so the language
// must be in lower case and the territory in upper case, as locale names have them. C, POSIX and
// an empty name match nothing and give English.
std::uint16_t langid_from_locale(std::string_view locale) {
    // Drops the codeset and the modifier, from whichever mark comes first: de_DE.UTF-8 and
    // de_DE@euro both become de_DE. When there is neither, find_first_of gives npos and the whole
    // name stays. This has to come before the split, or the territory would keep the codeset and
    // TW.UTF-8 would not match TW.
    locale = locale.substr(0, locale.find_first_of(".@"));
    const auto underscore = locale.find('_');
    // For a bare language such as de, underscore is npos and the whole name is the language.
    const std::string_view language = locale.substr(0, underscore);
    // The test for npos is needed because npos + 1 wraps round to 0: substr would then return the
    // language once more as its own territory. A bare zh would miss the branch for an empty
    // territory below and come out as Traditional instead of Simplified.
    const std::string_view territory = underscore == std::string_view::npos ? std::string_view() : locale.substr(underscore + 1);

    // A row of either list below. In kPrimaries it pairs a language code with its primary language
    // number, while kChinese uses the same type for a territory and its sublanguage number.
    struct Primary {
        std::string_view code;
        unsigned id;
    };
    // The languages for which the territory makes no difference. Chinese and Portuguese are not
    // here because the branches below return before this list is searched. A new row needs a case
    // with the same number in table_for, otherwise the language is found here and still shown in
    // English.
    static constexpr Primary kPrimaries[] = {
        {"cs", 5},  {"da", 6},  {"de", 7},  {"es", 10}, {"fi", 11}, {"fr", 12}, {"it", 16},
        {"ja", 17}, {"ko", 18}, {"nl", 19}, {"nb", 20}, {"nn", 20}, {"no", 20}, {"pl", 21},
        {"ru", 25}, {"sv", 29}, {"tr", 31}, {"uk", 34},
    };
    if (language == "zh") {
        // These numbers are the ones table_for tests: TW, HK and MO (1, 3 and 5) lead to the
        // Traditional table, CN and SG (2 and 4) to the Simplified one.
        static constexpr Primary kChinese[] = {{"TW", 1}, {"CN", 2}, {"HK", 3}, {"SG", 4}, {"MO", 5}};
        // Sublanguage 0 records that no territory was named. langid(4, 0) is plain 4, which
        // table_for takes as Simplified.
        if (territory.empty()) return langid(4, 0);
        for (const auto& [code, sub] : kChinese)
            if (territory == code) return langid(4, sub);
        // A territory that is not in the list gets the same number as TW and so the Traditional
        // table, unlike a name without a territory.
        return langid(4, 1);
    }
    if (language == "pt") {
        // The result is plain 22. table_for shows it in the Brazilian wording, the same as
        // sublanguage 1 from the next line.
        if (territory.empty()) return langid(22, 0);
        // Every territory other than PT is counted with Brazil: pt_BR and pt_AO both give
        // langid(22, 1), or 1024 + 22 = 0x0416.
        return langid(22, territory == "PT" ? 2 : 1);
    }
    // Sublanguage 1 is given whatever the territory is, so de_AT comes out as 0x0407 just like
    // de_DE. The identifier can therefore be relied on for the language here, but not for the
    // country.
    for (const auto& [code, id] : kPrimaries)
        if (language == code) return langid(id, 1);
    // English names end here too, as kPrimaries has no row for en: en_GB gives 0x0409 like any
    // unknown language.
    return kEnglishUnitedStates;
}

// Finds the user's language for messages from the environment, read anew at each call. With LC_ALL
// empty, LC_MESSAGES unset and LANG=sv_SE.UTF-8, the first two are passed over and LANG gives
// langid(29, 1), which is 1024 + 29 = 1053, or 0x041D: Swedish.
std::uint16_t user_ui_language() {
    // The order is the precedence POSIX gives these variables: LC_ALL overrides everything,
    // LC_MESSAGES is the category for message texts, and LANG is the default for what the others
    // leave open. In another order, a program started with LC_ALL set for it alone could still
    // show the language of LANG.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // An empty variable counts as unset and the search goes on. The first one with a text
        // decides even when it names no known language: with LC_ALL=C and LANG=de_DE.UTF-8 the
        // result is English, and LANG is not looked at. value points into the environment, but it
        // is used only during this call and the result is a plain number, so a later change of the
        // environment does no harm.
        if (value && *value) return langid_from_locale(value);
    }
    // Reached when all three are unset or empty; the outcome is the same as for the C locale.
    return kEnglishUnitedStates;
}

}  // namespace tessaline::tray
