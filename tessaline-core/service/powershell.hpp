#pragma once
// Running a PowerShell script where the system has one, and the text forms
// that wide-character system calls and the script runner take.

#include "error.hpp"
#include "platform/system_tools.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// The UTF-16 code units of text and one terminating zero; bytes that are no
// valid UTF-8 become U+FFFD.
std::vector<std::uint16_t> utf16_name(std::string_view text);

// The script's UTF-16 code units as little-endian bytes, in standard base64:
// what follows "-EncodedCommand".
std::string encode_powershell_script(std::string_view script);

// "exit code: 1"; a code with its top bit set in hexadecimal: "exit code: 0xc0000005".
std::string exit_status_text(std::uint32_t code);

// powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass
// -EncodedCommand {script}; an exit code other than 0 is
// "powershell failed ({exit status})".
[[nodiscard]] Result<> run_powershell(platform::TaskScheduler& scheduler, std::string_view script);

}  // namespace tessaline
