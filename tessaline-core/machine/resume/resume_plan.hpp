#pragma once
// Resume plans: what a program has set up by a given line (units, plane,
// work coordinate system, spindle, coolant, feed, position), the G-code
// preamble that puts a machine back into that state above the start point,
// the warnings about what cannot be restored, and the fingerprint by which
// an app confirms the exact preamble it showed the user.

#include <tessaline/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::machine {

enum class SpindleState { Off, Cw, Ccw };

// Numbers are in program units as the program's own words give them.
struct ResumeState {
    bool inches = false;        // G20 sets, G21 clears
    bool relative = false;      // G91 sets, G90 clears
    bool inverse_time = false;  // G93 sets, G94 clears
    std::string plane = "G17";
    std::optional<std::string> wcs;  // "G54" ... "G59"
    std::optional<double> feed;
    SpindleState spindle = SpindleState::Off;
    std::optional<double> spindle_speed;
    bool mist = false;
    bool flood = false;
    std::optional<std::int64_t> tool;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> z;

    friend bool operator==(const ResumeState&, const ResumeState&) = default;
};

struct ResumeWarning {
    enum class Kind { ToolChange, CoordinateCommand, PositionUnknown };
    Kind kind = Kind::PositionUnknown;
    std::int64_t tool = 0;  // ToolChange: the tool known at the M6
    std::string command;    // CoordinateCommand: "G10", "G28", "G30", "G53" or "G92"

    static ResumeWarning tool_change(std::int64_t tool) { return {Kind::ToolChange, tool, {}}; }
    static ResumeWarning coordinate_command(std::string command) {
        return {Kind::CoordinateCommand, 0, std::move(command)};
    }
    static ResumeWarning position_unknown() { return {Kind::PositionUnknown, 0, {}}; }

    friend bool operator==(const ResumeWarning&, const ResumeWarning&) = default;
};

struct ResumePlan {
    std::uint64_t line = 0;        // where sending starts, 1-based over every line of the file
    std::uint64_t send_index = 0;  // 1 + the non-blank lines before `line`
    std::uint64_t source_line = 0; // the source line that `line` came from
    std::uint64_t line_count = 0;
    ResumeState state;             // just before `line`
    std::optional<double> safe_z;  // the program's safe height, when used
    std::vector<std::string> preamble;
    std::vector<ResumeWarning> warnings;  // in the order they arose, each once
    std::string fingerprint;              // 64 lower-case hexadecimal digits
};

// What the request adds to a preamble and its fingerprint.
struct ResumeOptions {
    std::optional<double> machine_safe_z = std::nullopt;  // millimetres, machine coordinates
    double spindle_dwell = 0.0;            // seconds
    bool many_pieces = false;              // the job has more than one piece
    std::uint64_t piece = 1;
    std::uint64_t source_line = 1;
};

struct JobIdentity {
    std::string id;
    std::uint64_t revision = 0;
};

struct ResumeWord {
    char letter = 0;
    double number = 0.0;
    friend bool operator==(const ResumeWord&, const ResumeWord&) = default;
};

// The words of a decoded line without comments, only those with a number.
std::vector<ResumeWord> resume_line_words(std::string_view line);

// One line's effect on the state and the warnings.
void apply_resume_words(std::span<const ResumeWord> words, ResumeState& state, std::vector<ResumeWarning>& warnings);

std::vector<std::string> resume_preamble(const ResumeState& state, bool use_program_safe_z, double program_safe_z,
                                         std::uint64_t line, const ResumeOptions& options);

// SHA-256 over everything the preamble depends on: the format version, the
// program, the line, the dwell, the job's id, revision and piece, and the
// preamble itself.
std::string resume_fingerprint(std::string_view program_id, const ResumePlan& plan, const ResumeOptions& options,
                               const JobIdentity& job);

// The plan as the apps receive it.
json::Value plan_resume(const ResumePlan& plan, std::string_view fingerprint);
json::Value texts_to_json_array(std::span<const std::string> texts);

}  // namespace tessaline::machine
