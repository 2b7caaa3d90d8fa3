#pragma once
// Identifiers for devices, requests, jobs and macros.

#include <string>

namespace tessaline {

// A random version-4 UUID, lower-case with hyphens. The process ends if the
// system's random source gives no bytes: identifiers that could repeat would
// let one record stand for another.
std::string new_uuid_v4();

}  // namespace tessaline
