// Lines per second and MB/s of the G-code line pipeline (decode, strip
// comments, tokenize, modal state, block check) over a generated program of
// mixed moves and arcs, beside `wc -l` on the same file as the read limit.
//
// Usage: gcode_pipeline [size in MB, default 50]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>

#include "cnc/gcode/block_check.hpp"
#include "cnc/gcode/gcode.hpp"
#include "cnc/gcode/js.hpp"
#include "cnc/gcode/modes.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The fixed seed makes repeated runs of one build read the same program for a given size. The loop
// stops at the first line that reaches the size, so the result exceeds it by less than a line plus
// the closing M30.
std::string generate_program(std::size_t bytes) {
    std::mt19937 random(42);
    std::uniform_real_distribution<double> coordinate(-200, 200);
    std::string program;
    // The spare 256 bytes hold the line that crosses the limit and the M30, so the string need not
    // grow again.
    program.reserve(bytes + 256);
    program += "G21 G90 G17 G54 (generated)\nG0 Z5\nG1 Z-1 F600\n";
    auto number = [&](double x) { return cnc::gcode::format_compact_number(x, 3); };
    std::size_t line = 0;
    while (program.size() < bytes) {
        ++line;
        // Eight equal chances, three of which share the G1 line with X, Y and Z, so that line
        // makes up about 3 in 8 of the moves.
        switch (random() % 8) {
            case 0:
                program += "G0 X" + number(coordinate(random)) + " Y" + number(coordinate(random)) + "\n";
                break;
            case 1:
            case 2:
            case 3:
                program += "G1 X" + number(coordinate(random)) + " Y" + number(coordinate(random)) + " Z" +
                           number(coordinate(random) / 100) + "\n";
                break;
            case 4:
                program += "G2 X" + number(coordinate(random)) + " Y" + number(coordinate(random)) + " I" +
                           number(coordinate(random) / 10) + " J" + number(coordinate(random) / 10) + " F1200\n";
                break;
            case 5:
                // The radius lies between 30 and 70: 50 plus a tenth of a value from -200 to 200.
                program += "G3 X" + number(coordinate(random)) + " Y" + number(coordinate(random)) + " R" +
                           number(50 + coordinate(random) / 10) + "\n";
                break;
            case 6:
                program += "N" + std::to_string(line) + " G1 X" + number(coordinate(random)) + " F" +
                           std::to_string(300 + random() % 1000) + " (cut " + std::to_string(line) + ")\n";
                break;
            default:
                // Carries no G word, so its motion comes from the modal state left by earlier
                // blocks.
                program += "X" + number(coordinate(random)) + " Y" + number(coordinate(random)) + " ; next\n";
                break;
        }
    }
    program += "M30\n";
    return program;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string content;
    content.resize(std::filesystem::file_size(path));
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    return content;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace cnc::gcode;
    // Text that is not a number reads as 0, which leaves just the three opening lines and M30.
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
    // The process id keeps runs at the same time from sharing a file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("gcode-pipeline-" + std::to_string(::getpid()) + ".nc");
    {
        const std::string program = generate_program(megabytes * 1024 * 1024);
        // The temporary stream closes at the end of this statement, so the size taken below covers
        // all the bytes. The enclosing block then frees the program text before anything is timed.
        std::ofstream(path, std::ios::binary).write(program.data(), static_cast<std::streamsize>(program.size()));
    }
    const double size_mb = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);

    // The read limit: the machine's own line counter on the same (cached) file.
    std::string wc_command = "wc -l < " + path.string() + " > /dev/null";
    (void)std::system(wc_command.c_str());
    // The clock starts after one untimed count has brought the file into the cache. The timed one
    // still includes starting a shell.
    const auto wc_start = Clock::now();
    (void)std::system(wc_command.c_str());
    const double wc_seconds = seconds_since(wc_start);

    // Started before the file is read, so reading counts towards the pipeline's time as it does
    // for wc.
    const auto start = Clock::now();
    const std::string content = read_file(path);
    std::size_t lines = 0;
    std::size_t refused = 0;
    std::size_t words_seen = 0;
    // State and feed carry over from line to line, so the blocks must be handled in file order.
    ModalState state;
    double feed = 0;
    std::string_view rest = content;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        const std::string_view bytes = rest.substr(0, newline);
        // Drops the line and its newline. For "G0 X1\nM30" the first round takes 5 characters and
        // removes 6; the second finds no newline, takes the rest and empties the view.
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        ++lines;
        const LineText text = decode_line_text(bytes);
        const std::string code = strip_comments(text);
        const auto words = tokenize_words(code);
        words_seen += words.size();
        // Checked against the state before this block's own words are applied. A refused block
        // skips the updates below, so its words do not reach the blocks after it.
        if (!scan_block(code, words, state, feed)) {
            ++refused;
            continue;
        }
        // A copy, because apply_modal_words changes the state in place and the feed calculation
        // needs the state from both before and after the block.
        const ModalState previous = state;
        apply_modal_words(state, words);
        feed = feed_rate_of_block(words, previous, state, feed);
    }
    const double seconds = seconds_since(start);
    std::filesystem::remove(path);

    std::printf("program: %.1f MB, %zu lines, %zu words, %zu refused blocks\n", size_mb, lines, words_seen, refused);
    std::printf("pipeline (read, decode, strip, tokenize, modal, block check): %.3f s, %.0f lines/s, %.1f MB/s\n",
                seconds, static_cast<double>(lines) / seconds, size_mb / seconds);
    std::printf("wc -l on the same file (read limit):                           %.3f s, %.0f lines/s, %.1f MB/s\n",
                wc_seconds, static_cast<double>(lines) / wc_seconds, size_mb / wc_seconds);
    return 0;
}
