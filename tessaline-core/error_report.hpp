#pragma once
// How a program's entry shows an error to the person at the console.

#include "error.hpp"

#include <string>

namespace tessaline {

// "Error: " and the message; when there are causes, a blank line, "Caused by:"
// and the causes (one cause indented by four columns; several numbered from 0,
// the numbers right-aligned in five columns). Ends with a newline.
std::string format_error_report(const Error& error);

}  // namespace tessaline
