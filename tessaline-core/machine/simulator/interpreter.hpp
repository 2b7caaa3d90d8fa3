#pragma once
// The simulator's line interpreter: answers every complete line written to the
// simulated machine as GRBL 1.1h would ("$" commands, setting writes, jogs and
// G-code blocks), queuing motions and appending one reply per line.

#include "machine/simulator/simulated_grbl.hpp"

#include <expected>
#include <string_view>
#include <vector>

namespace tessaline::simulator {

struct SimWord {
    char letter = 0;  // upper case
    double value = 0;
    friend bool operator==(const SimWord&, const SimWord&) = default;
};

// The words of a line, comments and white space dropped; fails with the GRBL
// error code 1 (a character where a letter must stand) or 2 (a bad number).
std::expected<std::vector<SimWord>, int> parse_sim_words(std::string_view line);

// Takes and answers queued lines while the machine may take them: nothing is
// awaited, fewer than 15 motions are queued, and a line that needs an empty
// motion queue finds one.
void interpret_lines(SimulatedGrbl& grbl);

}  // namespace tessaline::simulator
