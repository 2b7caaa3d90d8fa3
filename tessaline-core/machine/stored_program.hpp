#pragma once
// A stored program as the blocking tasks see it: its file and its SHA-256 name.
// It stands in for the program store's counted handle until that lands; the
// tasks read nothing else of a program.

#include <filesystem>
#include <string>

namespace tessaline::machine {

struct StoredProgram {
    std::filesystem::path path;
    std::string sha256;  // 64 lower-case hexadecimal digits, the program's id
};

}  // namespace tessaline::machine
