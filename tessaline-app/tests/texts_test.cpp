/*
 * Checks the tray's texts: which language table an identifier or a locale name leads to, whether
 * the tables are complete, and the exact notices, status lines and start menus built from them.
 * The lookups, notices and status lines are value-parameterized: a case struct holds the input and
 * the expected output, an empty fixture hands it to the test body, and an instantiation lists the
 * cases. The notice and status suites go the whole way from locale name to identifier to table to
 * finished text, so a wrong locale mapping fails them too. Expected texts are complete strings, so
 * rewording a table entry used here means changing them as well.
 */
#include "tray/desktop.hpp"
#include "tray/texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

namespace tessaline::tray {
namespace {

// One identifier and the name of the table it must select.
struct LanguageCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // only letters, digits and underscores, as GoogleTest requires. The same holds for the other
    // case structs.
    std::string name;
    // A Windows language identifier: the low ten bits are the primary language, the six above them
    // the sublanguage. 0x0C04 is thus language 0x04 with sublanguage 3.
    std::uint16_t langid;
    std::string language;
};

// Holds no state. It only ties the case type to the TEST_P bodies, which read the current case
// through GetParam().
class LanguageChoice : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(LanguageChoice, PicksTheTable) {
    EXPECT_EQ(tray_strings_for_language(GetParam().langid).language, GetParam().language);
}

// Chinese and Portuguese need the sublanguage: 0x0404, 0x0C04, 0x1404 and 0x7C04 share primary
// language 0x04 and give Traditional, while 0x0004, 0x0804 and 0x1004 give Simplified. For
// Portuguese, 0x0816 gives the table for Portugal, and the neutral 0x0016 falls to Brazil. Spanish
// with sublanguage 3 and Norwegian with sublanguage 2 still reach the one table their language
// has. Hungarian has no table and so shows the fallback to English.
INSTANTIATE_TEST_SUITE_P(
    Ids, LanguageChoice,
    ::testing::Values(LanguageCase{"HongKong", 0x0C04, "Chinese (Traditional)"},
                      LanguageCase{"Taiwan", 0x0404, "Chinese (Traditional)"},
                      LanguageCase{"Macao", 0x1404, "Chinese (Traditional)"},
                      LanguageCase{"ChineseSub31", 0x7C04, "Chinese (Traditional)"},
                      LanguageCase{"ChineseNeutral", 0x0004, "Chinese (Simplified)"},
                      LanguageCase{"China", 0x0804, "Chinese (Simplified)"},
                      LanguageCase{"Singapore", 0x1004, "Chinese (Simplified)"},
                      LanguageCase{"Portugal", 0x0816, "Portuguese (Portugal)"},
                      LanguageCase{"Brazil", 0x0416, "Portuguese (Brazil)"},
                      LanguageCase{"PortugueseNeutral", 0x0016, "Portuguese (Brazil)"},
                      LanguageCase{"SpanishModernSort", 0x0C0A, "Spanish"},
                      LanguageCase{"Nynorsk", 0x0814, "Norwegian (Bokmål)"},
                      LanguageCase{"Czech", 0x0405, "Czech"}, LanguageCase{"Danish", 0x0406, "Danish"},
                      LanguageCase{"German", 0x0407, "German"}, LanguageCase{"Finnish", 0x040B, "Finnish"},
                      LanguageCase{"French", 0x040C, "French"}, LanguageCase{"Italian", 0x0410, "Italian"},
                      LanguageCase{"Japanese", 0x0411, "Japanese"}, LanguageCase{"Korean", 0x0412, "Korean"},
                      LanguageCase{"Dutch", 0x0413, "Dutch"}, LanguageCase{"Polish", 0x0415, "Polish"},
                      LanguageCase{"Russian", 0x0419, "Russian"}, LanguageCase{"Swedish", 0x041D, "Swedish"},
                      LanguageCase{"Turkish", 0x041F, "Turkish"}, LanguageCase{"Ukrainian", 0x0422, "Ukrainian"},
                      LanguageCase{"EnglishUS", 0x0409, "English"}, LanguageCase{"Hungarian", 0x040E, "English"}),
    [](const auto& info) { return info.param.name; });

// One locale name, as found in a POSIX environment, and the identifier it must turn into.
struct LocaleCase {
    std::string name;
    std::string locale;
    std::uint16_t langid;
};

class LocaleLanguage : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleLanguage, GivesTheIdentifier) {
    // The locale is added to the failure message because the test's name carries only the case
    // name, not the string that was parsed.
    EXPECT_EQ(langid_from_locale(GetParam().locale), GetParam().langid) << GetParam().locale;
}

// The codeset after the dot and the modifier after the at sign must not matter: zh_HK.Big5@stroke
// gives 0x0C04 just as a bare zh_HK would. The region decides for Chinese and Portuguese only;
// tr_CY still gives the Turkish 0x041F. nb, nn and no all meet in 0x0414, so a locale never yields
// the 0x0814 tested above for nn. C, POSIX, an empty name and a language without a table all end
// at 0x0409.
INSTANTIATE_TEST_SUITE_P(
    Names, LocaleLanguage,
    ::testing::Values(LocaleCase{"SwedishUtf8", "sv_SE.UTF-8", 0x041D}, LocaleCase{"GermanModifier", "de_DE@euro", 0x0407},
                      LocaleCase{"ChineseTaiwan", "zh_TW.UTF-8", 0x0404}, LocaleCase{"ChineseChina", "zh_CN", 0x0804},
                      LocaleCase{"ChineseHongKong", "zh_HK.Big5@stroke", 0x0C04},
                      LocaleCase{"ChineseSingapore", "zh_SG", 0x1004}, LocaleCase{"ChineseMacao", "zh_MO", 0x1404},
                      LocaleCase{"ChineseAlone", "zh", 0x0004}, LocaleCase{"PortugueseBrazil", "pt_BR.UTF-8", 0x0416},
                      LocaleCase{"PortuguesePortugal", "pt_PT", 0x0816}, LocaleCase{"PortugueseAlone", "pt", 0x0016},
                      LocaleCase{"Bokmal", "nb_NO.UTF-8", 0x0414}, LocaleCase{"Nynorsk", "nn_NO", 0x0414},
                      LocaleCase{"Norwegian", "no_NO", 0x0414}, LocaleCase{"Ukrainian", "uk_UA.UTF-8", 0x0422},
                      LocaleCase{"TurkishCyprus", "tr_CY", 0x041F}, LocaleCase{"Czech", "cs_CZ", 0x0405},
                      LocaleCase{"C", "C", 0x0409}, LocaleCase{"CUtf8", "C.UTF-8", 0x0409}, LocaleCase{"Posix", "POSIX", 0x0409},
                      LocaleCase{"Empty", "", 0x0409}, LocaleCase{"Hungarian", "hu_HU.UTF-8", 0x0409},
                      LocaleCase{"EnglishBritain", "en_GB.UTF-8", 0x0409}),
    [](const auto& info) { return info.param.name; });

// Walks every table by index with EXPECT checks, so one run reports all the gaps in all languages.
// A new entry that takes a value has to be added to the set below, or its brace counts as an
// error.
TEST(TrayTexts, EveryTableHasEveryEntry) {
    // The entries that take a value, each exactly once; no other entry has
    // anything that looks like a place for one.
    const std::set<std::size_t> filled{kTextStoppedCannotWrite, kTextPairingOpenFor, kTextPairingFailed,
                                       kTextAddressForApp,      kTextJoinDataFolderGroup, kTextRunningJob,
                                       kTextCutsJobShort};
    for (const auto& table : all_tray_strings()) {
        for (std::size_t i = 0; i < table.entries.size(); ++i) {
            const std::string_view entry = table[i];
            EXPECT_FALSE(entry.empty()) << table.language << " " << i;
            const auto braces = std::count(entry.begin(), entry.end(), '{');
            EXPECT_EQ(braces, filled.contains(i) ? 1 : 0) << table.language << " " << i;
            // The count alone would accept a lone brace or a numbered place such as {0}; this
            // demands the plain empty pair.
            if (filled.contains(i)) {
                EXPECT_NE(entry.find("{}"), std::string_view::npos) << table.language << " " << i;
            }
        }
        // The commands the user types are the same in every language.
        for (const char* command : {"sudo tessaline-core setup", "sudo usermod -aG users {}"})
            EXPECT_NE(table[kTextJoinDataFolderGroup].find(command), std::string_view::npos) << table.language;
    }
}

// The locale picks the language, the window is the outcome of the request, and the text is the
// whole notice expected for the two.
struct PairingNoticeCase {
    std::string name;
    std::string locale;
    server_update::PairingWindow window;
    std::string text;
};

class PairingNotice : public ::testing::TestWithParam<PairingNoticeCase> {};

TEST_P(PairingNotice, SaysWhatCameOfTheClick) {
    EXPECT_EQ(pairing_window_text(tray_strings_for_language(langid_from_locale(GetParam().locale)), GetParam().window),
              GetParam().text);
}

// The outcomes are open for a number of seconds, open with no limit (nullopt), and failed with a
// cause. The cause is put into the translated sentence unchanged, so the Japanese notice ends in
// English.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PairingNotice,
    ::testing::Values(
        PairingNoticeCase{"OpenFor", "C", {true, 120, {}},
                          "Pairing window open for 120 s: pair the new device from the app now. A device that asked "
                          "before the window opened must ask again from the app."},
        PairingNoticeCase{"UntilPaired", "C", {true, std::nullopt, {}},
                          "Pairing window open until a device pairs: pair it from the app now. A device that asked "
                          "before the window opened must ask again from the app."},
        PairingNoticeCase{"Failed", "C", {false, std::nullopt, "no server answers on 127.0.0.1:8000: Connection refused"},
                          "Cannot open a pairing window: no server answers on 127.0.0.1:8000: Connection refused"},
        PairingNoticeCase{"OpenForGerman", "de_DE.UTF-8", {true, 600, {}},
                          "Kopplungsfenster für 600 s geöffnet: Koppeln Sie das neue Gerät jetzt in der App. Ein Gerät, "
                          "das vor dem Öffnen des Fensters angefragt hat, muss in der App erneut anfragen."},
        PairingNoticeCase{"FailedJapanese", "ja_JP.UTF-8", {false, std::nullopt, "the server did not answer"},
                          "ペアリングの受付を開始できません: the server did not answer"}),
    [](const auto& info) { return info.param.name; });

// The locale, the status to describe, and the complete line expected at the top of the menu.
struct StatusLineCase {
    std::string name;
    std::string locale;
    server_update::Status status;
    std::string line;
};

class StatusLine : public ::testing::TestWithParam<StatusLineCase> {};

TEST_P(StatusLine, SaysWhyTheServerIsStopped) {
    EXPECT_EQ(status_line_text(tray_strings_for_language(langid_from_locale(GetParam().locale)), GetParam().status),
              GetParam().line);
}

// The first string is the folder that cannot be written, the second the full cause. When the
// folder is given, the line uses a translated sentence around it and leaves the second string out.
const StopReason kUnwritable{"/var/lib/Tessaline", "cannot create /var/lib/Tessaline: Permission denied"};
// With an empty folder the line falls back to the second string as it stands.
const StopReason kOtherCause{"", "cannot listen on 0.0.0.0:8000: Address already in use"};

// The job cases fix the percentage: 120 of 480 gives 25 %, 480 of 480 gives 100 %, and 0 of 0 must
// give 0 % rather than divide by zero. A job without a name also loses the colon. In the path case
// the byte 0xFF cannot occur in UTF-8 and has to come out as U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Reasons, StatusLine,
    ::testing::Values(
        StatusLineCase{"StoppedWithoutReason", "C", {false, TrayStatus::Stopped, {}}, "Tessaline — Stopped"},
        StatusLineCase{"Unwritable", "C", {false, TrayStatus::Stopped, kUnwritable},
                       "Tessaline — Stopped: cannot write /var/lib/Tessaline"},
        StatusLineCase{"UnwritableGerman", "de_DE.UTF-8", {false, TrayStatus::Stopped, kUnwritable},
                       "Tessaline — Beendet: kein Schreibzugriff auf /var/lib/Tessaline"},
        StatusLineCase{"UnwritableJapanese", "ja_JP.UTF-8", {false, TrayStatus::Stopped, kUnwritable},
                       "Tessaline — 停止: /var/lib/Tessaline に書き込めません"},
        StatusLineCase{"UnwritableFinnish", "fi_FI.UTF-8", {false, TrayStatus::Stopped, kUnwritable},
                       "Tessaline — Pysäytetty: kansioon /var/lib/Tessaline ei voi kirjoittaa"},
        // No text of its own: the status in the user's language, the cause in English.
        StatusLineCase{"OtherCause", "C", {false, TrayStatus::Stopped, kOtherCause},
                       "Tessaline — Stopped: cannot listen on 0.0.0.0:8000: Address already in use"},
        StatusLineCase{"OtherCauseSwedish", "sv_SE.UTF-8", {false, TrayStatus::Stopped, kOtherCause},
                       "Tessaline — Stoppad: cannot listen on 0.0.0.0:8000: Address already in use"},
        StatusLineCase{"PathNotUtf8", "C", {false, TrayStatus::Stopped, StopReason{"/srv/\xff", "x"}},
                       "Tessaline — Stopped: cannot write /srv/\uFFFD"},
        // Another server answers: it is shown, whatever this program's start said.
        StatusLineCase{"RunningElsewhere", "C", {false, TrayStatus::Running, kUnwritable}, "Tessaline — Running"},
        // A job runs: the line says so, and how far it got.
        StatusLineCase{"RunningAJob", "C", {true, TrayStatus::Running, {}, {}, RunningJob{"bracket.gcode", 120, 480}},
                       "Tessaline — Running a job (25 %): bracket.gcode"},
        StatusLineCase{"RunningAJobWithoutAName", "C", {true, TrayStatus::Running, {}, {}, RunningJob{"", 0, 0}},
                       "Tessaline — Running a job (0 %)"},
        StatusLineCase{"RunningAJobGerman", "de_DE.UTF-8",
                       {true, TrayStatus::Running, {}, {}, RunningJob{"bracket.gcode", 480, 480}},
                       "Tessaline — Ein Auftrag läuft (100 %): bracket.gcode"}),
    [](const auto& info) { return info.param.name; });

// Flattens a menu into one string an entry, so that a test can compare order, text and state in a
// single check. An enabled check item that is ticked becomes "Open at login [x]".
std::vector<std::string> labels(const std::vector<MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& entry : menu) {
        // Only real items can be left out as hidden; an entry without an item is a separator and
        // is kept whatever its visible flag says.
        if (entry.item && !entry.visible) continue;  // not on screen
        if (!entry.item) {
            out.push_back("---");
            continue;
        }
        std::string text = entry.label;
        // The disabled mark comes before the tick mark, and expected strings must keep that order.
        if (!entry.enabled) text += " (disabled)";
        if (entry.check) text += entry.checked ? " [x]" : " [ ]";
        out.push_back(text);
    }
    return out;
}

// The hint and address lines are in this menu too, but labels() drops them because they are
// hidden; the next test looks at them directly.
TEST(TrayMenu, EnglishAtStart) {
    const auto menu = start_menu(tray_strings_for_language(0x0409), LoginItemState{"Open at login", true});
    EXPECT_EQ(labels(menu), (std::vector<std::string>{"Tessaline — Starting (disabled)", "Restart server (disabled)", "---",
                                                      "Open pairing window (disabled)", "Show logs", "---",
                                                      "Open at login [x]", "---", "Quit"}));
}

TEST(TrayMenu, TheHintAndAddressLinesWaitHiddenUnderTheStatusLine) {
    const auto menu = start_menu(tray_strings_for_language(0x0409), std::nullopt);
    // ASSERT rather than EXPECT: the indexing below would read past the end of a shorter menu.
    ASSERT_GE(menu.size(), 3u);
    EXPECT_EQ(menu[1].item, MenuItem::Hint);
    EXPECT_EQ(menu[2].item, MenuItem::Address);
    for (const auto& line : {menu[1], menu[2]}) {
        EXPECT_FALSE(line.visible);
        EXPECT_FALSE(line.enabled);
    }
}

// Without a login state the login entry goes together with its separator, leaving two separators
// instead of the three in the English menu.
TEST(TrayMenu, SwedishWithoutAKnownLoginState) {
    const auto menu = start_menu(tray_strings_for_language(langid_from_locale("sv_SE.UTF-8")), std::nullopt);
    EXPECT_EQ(labels(menu), (std::vector<std::string>{"Tessaline — Startar (disabled)", "Starta om servern (disabled)",
                                                      "---", "Öppna parkopplingsfönster (disabled)", "Visa loggar",
                                                      "---", "Avsluta"}));
}

}  // namespace
}  // namespace tessaline::tray
