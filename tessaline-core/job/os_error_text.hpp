#pragma once
// The text of an errno value, as the stores write it in their errors and log
// lines.

#include <string>
#include <system_error>

namespace tessaline::job {

inline std::string os_error_text(int error_number) { return std::generic_category().message(error_number); }

}  // namespace tessaline::job
