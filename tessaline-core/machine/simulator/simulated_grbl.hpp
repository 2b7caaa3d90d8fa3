#pragma once
// The simulated three-axis GRBL 1.1h machine behind the port "simulator": its
// state, settings, queue of motions and the model of time that runs them.
//
// Everything here is single-threaded and never blocks: the simulator port owns
// one SimulatedGrbl under its lock and advances it by spans of simulated time.
// Positions are machine coordinates in millimetres, feeds and rates mm/min,
// times seconds of simulated time. Every reply line ends with CR LF.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::simulator {

struct Vec3 {
    double x = 0;
    double y = 0;
    double z = 0;
    friend bool operator==(const Vec3&, const Vec3&) = default;
};

enum class SimMode { Normal, Alarm, Check };

enum class MotionKind { Feed, Rapid, Jog, Home, Probe, Dwell };

enum class MotionMode { G0, G1, G2, G3, G38_2, G38_3, G38_4, G38_5, G80 };

enum class Spindle { M3, M4, M5 };

struct SimMotion {
    MotionKind kind = MotionKind::Feed;
    Vec3 target;
    double feed = 0;
    bool hard_limit = false;  // cut at the travel box; ends in alarm 1
    bool ok_at_end = false;   // its line's "ok" is written when it completes
    // Probe only
    bool contact = false;
    double contact_z = -70;
    bool error_on_failure = false;
    // Dwell only
    double seconds = 0;
};

struct SettingRow {
    std::uint16_t number = 0;
    std::string value;
};

struct ProbeResult {
    Vec3 position;
    std::optional<int> outcome;  // 0 failed, 1 touched; none before any probe
};

enum class TravelVerdict { None, HardLimit, SoftLimit };

struct TravelCheck {
    Vec3 clamped;
    TravelVerdict verdict = TravelVerdict::None;
};

// What the blocks of a check run would have changed, kept apart from the
// machine while the run lasts: nothing of a checked block is executed, yet
// each block is checked from where the blocks before it would have left it.
struct CheckRun {
    Vec3 planned;
    std::array<Vec3, 6> coordinate_offsets;
    Vec3 g92_offset;
    double tool_length_offset = 0;
    Vec3 g28_position;
    Vec3 g30_position;
    MotionMode motion_mode = MotionMode::G0;
};

struct SimulatedGrbl {
    std::string reply_buffer;  // reply bytes not yet read by the port
    std::string partial_line;  // bytes since the last line feed
    std::deque<std::string> line_queue;
    std::deque<SimMotion> motions;  // the head is the motion in progress
    std::vector<SettingRow> settings;
    MotionMode motion_mode = MotionMode::G0;
    Spindle spindle = Spindle::M5;
    int coordinate_system = 0;  // 0..5 for G54..G59
    double feed_rate = 0;
    double spindle_speed = 0;
    std::uint32_t tool = 0;
    bool inches = false;
    bool absolute = true;
    bool plane_g17 = true;
    bool mist = false;
    bool flood = false;
    ProbeResult probe;
    Vec3 current;
    Vec3 planned;  // where the machine stands once every queued motion has run
    double dwell_elapsed = 0;
    Vec3 coordinate_offsets[6];
    Vec3 g92_offset;
    double tool_length_offset = 0;
    Vec3 g28_position;
    Vec3 g30_position;
    std::uint32_t feed_override = 100;
    std::uint32_t rapid_override = 100;
    std::uint32_t spindle_override = 100;
    bool hold = false;
    bool homed = false;  // soft limits apply only while homed
    bool report_home_once = false;
    bool waiting = false;  // a line's "ok" is due at the end of its motion
    SimMode mode = SimMode::Normal;
    std::optional<CheckRun> check_run;  // in check mode, once a block was checked
};

// The fixed travel box and the workpiece surface that probes touch.
inline constexpr Vec3 kTravelMin{-800, -600, -100};
inline constexpr Vec3 kTravelMax{0, 0, 0};
inline constexpr double kProbeSurfaceZ = -70;

inline constexpr std::string_view kWelcomeText = "\r\nGrbl 1.1h ['$' for help]\r\n";

std::vector<SettingRow> default_sim_settings();
SimulatedGrbl new_simulated_grbl();

// A setting's value as a number; missing or unreadable counts as 0.
double setting_number(const SimulatedGrbl& grbl, std::uint16_t number);

// "x,y,z" with three decimals each, as every report writes a position.
std::string format_position(Vec3 position);

// Appends one reply line with its CR LF.
void reply_line(SimulatedGrbl& grbl, std::string_view text);

TravelCheck clamp_to_travel(const SimulatedGrbl& grbl, Vec3 target);

// The rate of a motion from the current position, overrides included.
double motion_rate(const SimulatedGrbl& grbl, const SimMotion& motion);
// Simulated seconds until the motion completes.
double remaining_time(const SimulatedGrbl& grbl, const SimMotion& motion);

void queue_move(SimulatedGrbl& grbl, Vec3 target, MotionKind kind, double feed);

// One block may not queue more arc segments than this; a larger arc is refused
// rather than flooding the queue.
inline constexpr double kMaxArcSegments = 100'000;
// False when the arc is refused: its radius cannot reach the end point, its
// end equals its start in the R form, or it needs too many segments.
bool queue_arc(SimulatedGrbl& grbl, Vec3 target, double i, double j, std::optional<double> r,
               bool clockwise);

// Returns the error code (22 or 15) when the probe is refused.
std::optional<int> queue_probe(SimulatedGrbl& grbl, Vec3 target, double feed, MotionMode mode);

// Returns the reply text when homing cannot start.
std::optional<std::string> start_homing(SimulatedGrbl& grbl);

void advance_clock(SimulatedGrbl& grbl, double seconds);

// The modal state both a program end and a soft reset return to: G0, G21, G90,
// G17, spindle and coolant off, speed and tool 0.
void reset_program_modes(SimulatedGrbl& grbl);

void raise_alarm(SimulatedGrbl& grbl, int code);
void soft_reset(SimulatedGrbl& grbl);
void cancel_jog(SimulatedGrbl& grbl);
void report_probe(SimulatedGrbl& grbl, int outcome);

// Texts "G0" .. "G80", "M3" .. "M5".
std::string_view motion_mode_text(MotionMode mode);
std::string_view spindle_text(Spindle spindle);

// A real number as the simulator reads one: the whole text must be a decimal
// number (a sign, digits, a point, an exponent) or an infinity or NaN.
std::optional<double> read_real(std::string_view text);

}  // namespace tessaline::simulator
