/*
 * Shortens a view of the name from its end and copies only what remains.
 */
#include "trim_trailing_dots.hpp"

namespace tessaline {

std::string trim_trailing_dots(std::string_view name) {
    while (name.ends_with('.')) name.remove_suffix(1);
    while (name.ends_with(".local")) name.remove_suffix(6);
    return std::string(name);
}

}  // namespace tessaline
