#pragma once
// The tray program's texts: one table of twenty entries per language,
// chosen once at start from the user's UI language and never changed after.

#include <array>
#include <cstdint>
#include <string_view>

namespace tessaline::tray {

// Entries by index: 0-3 the status texts (Running, Starting, Not responding,
// Stopped), 4 Restart server, 5 Open pairing window, 6 Show logs, 7 the login
// item in Windows wording, 8 the login item as an open-at-login setting,
// 9 Quit, 10 the job-running warning, 11 the notice for a desktop where the
// app itself drives the machine, 12 the status text for a server stopped
// because this user cannot write a folder it needs ("{}" the folder), 13 and
// 14 what "Open pairing window" shows when the window opened ("{}" its
// seconds; 14 for a window without a deadline), 15 when it did not ("{}"
// why), 16 the menu line with the address to type into the app where the
// network does not announce the server ("{}" the address), 17 the menu line
// that says how to let this user write the shared data folder ("{}" the
// user's name), 18 the status text while a job runs ("{}" the share of its
// lines done, in per cent), 19 what Restart and Quit would do to it ("{}"
// the item's own label).
struct TrayStrings {
    std::string_view language;  // the English name of the language
    std::array<std::string_view, 20> entries;

    std::string_view operator[](std::size_t index) const { return entries[index]; }
};

inline constexpr std::size_t kTextRunning = 0;
inline constexpr std::size_t kTextStarting = 1;
inline constexpr std::size_t kTextNotResponding = 2;
inline constexpr std::size_t kTextStopped = 3;
inline constexpr std::size_t kTextRestart = 4;
inline constexpr std::size_t kTextOpenPairing = 5;
inline constexpr std::size_t kTextShowLogs = 6;
inline constexpr std::size_t kTextStartWithWindows = 7;
inline constexpr std::size_t kTextOpenAtLogin = 8;
inline constexpr std::size_t kTextQuit = 9;
inline constexpr std::size_t kTextJobRunning = 10;
inline constexpr std::size_t kTextAppDrivesMachine = 11;
inline constexpr std::size_t kTextStoppedCannotWrite = 12;
inline constexpr std::size_t kTextPairingOpenFor = 13;
inline constexpr std::size_t kTextPairingOpenUntilPaired = 14;
inline constexpr std::size_t kTextPairingFailed = 15;
inline constexpr std::size_t kTextAddressForApp = 16;
inline constexpr std::size_t kTextJoinDataFolderGroup = 17;
inline constexpr std::size_t kTextRunningJob = 18;
inline constexpr std::size_t kTextCutsJobShort = 19;

// All 21 tables, English first.
const std::array<TrayStrings, 21>& all_tray_strings();

// The table for a 16-bit language identifier: the primary language is its
// low 10 bits, the sub-language its high 6 bits.
const TrayStrings& tray_strings_for_language(std::uint16_t langid);

// The language identifier of a POSIX locale name ("sv_SE.UTF-8",
// "pt_BR", "zh_TW@stroke"): codeset and modifier dropped; C, POSIX, an empty
// name and unknown languages give 0x0409 (English, United States).
std::uint16_t langid_from_locale(std::string_view locale);

// The user's UI language: the first of LC_ALL, LC_MESSAGES and LANG that is
// set and not empty, through langid_from_locale.
std::uint16_t user_ui_language();

}  // namespace tessaline::tray
