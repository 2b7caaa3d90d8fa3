#pragma once
// The feed a resume plan plunges at: that of the program's last downward
// feed move (G1, G2 or G3 that lowers Z, in units per minute) before the
// resumed line, rather than the last feed: a program enters the material
// slower than it cuts.

#include "machine/resume/resume_plan.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessaline::machine {

struct PlungeFeed {
    bool feed_motion = false;    // G1, G2 or G3 is the motion mode
    std::optional<double> feed;  // in the units it was given in
    bool inches = false;

    friend bool operator==(const PlungeFeed&, const PlungeFeed&) = default;
};

// One line's effect on the plunge feed: `z_before` is the state's Z before
// the line, `after` the state once `apply_resume_words` took the line.
void note_plunge_feed(std::span<const ResumeWord> words, std::optional<double> z_before, const ResumeState& after,
                      PlungeFeed& plunge);
// The plunge feed in the units of `state`, when the program made one.
std::optional<double> plunge_feed_in(const PlungeFeed& plunge, const ResumeState& state);

// The preamble whose plunge goes down to the state's Z at `plunge_feed` (in
// the state's units); without one, at the last feed, else a slow default.
std::vector<std::string> resume_preamble(const ResumeState& state, bool use_program_safe_z, double program_safe_z,
                                         std::uint64_t line, const ResumeOptions& options,
                                         std::optional<double> plunge_feed);

}  // namespace tessaline::machine
