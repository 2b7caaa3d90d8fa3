#pragma once
// How the update settings' words are read and written as JSON: the exact
// word, or an object with that word as its single member and null as value.
// For the .cpp files that read the settings file and the manifest.

#include "update/settings.hpp"

#include <tessaline/json/record.hpp>

namespace tessaline::update {

inline auto json_enum(json::tag<Channel>) {
    return json::Enumeration<Channel>{{"stable", Channel::Stable}, {"beta", Channel::Beta}};
}
inline auto json_enum(json::tag<Policy>) {
    return json::Enumeration<Policy>{{"auto", Policy::Auto}, {"ask", Policy::Ask}, {"off", Policy::Off}};
}

}  // namespace tessaline::update
