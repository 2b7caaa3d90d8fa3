#pragma once
// A stored program as the blocking tasks see it: its file and its SHA-256 name.
// It stands in for the program store's counted handle until that lands; the
// tasks read nothing else of a program.

#include <cnc/controller/program_reader.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace tessaline::machine {

struct StoredProgram {
    std::filesystem::path path;
    std::string sha256;  // 64 lower-case hexadecimal digits, the program's id
};

// The program's bytes for the controller library's readers: every open reads
// the file from its first byte. Interrupted reads come back as Interrupted,
// which the library's line reader retries.
std::shared_ptr<const cnc::controller::ProgramSource> program_file_source(std::filesystem::path path);

}  // namespace tessaline::machine
