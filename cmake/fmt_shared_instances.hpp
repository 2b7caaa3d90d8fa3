#pragma once
// Included ahead of every C++ unit by the build (see CMakeLists.txt).
//
// spdlog and fmt::format_to hand their arguments to fmt's type-erased
// vformat_to<char>, a template that fmt's header defines but does not declare
// extern, although the shared libfmt already holds that instantiation. So each
// unit that logged instantiated and optimised fmt's whole formatting engine
// again (integers, floats, dragon4, padding): over a quarter of the machine
// code the core's units compiled, and of the time spent generating it. This
// declaration sends every unit to the one instance in libfmt instead.

#include <fmt/format.h>

FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
