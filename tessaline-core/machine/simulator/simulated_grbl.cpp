/*
 * Models a three-axis GRBL machine as a queue of motions played back against simulated time.
 * queue_move, queue_arc, queue_probe and start_homing append motions and move the planned position
 * ahead, while advance_clock spends time on the head of the queue, moves the current position and
 * writes replies as motions finish. A finished motion can hand control to interpret_lines, so the
 * queue may change while the clock is still being advanced. Alarms, resets and cancelled jogs cut
 * the queue short and bring the planned position back in line with what is left.
 */
#include "machine/simulator/simulated_grbl.hpp"

#include "machine/simulator/interpreter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tessaline::simulator {
namespace {

// Starts the minimum in motion_rate and stays the limit when no axis moves.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kTwoPi = 6.283185307179586;

double length(Vec3 a, Vec3 b) {
    return std::sqrt((b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y) + (b.z - a.z) * (b.z - a.z));
}

// The probe and dwell fields keep their defaults, so queue_probe sets its own before the motion is
// queued.
SimMotion make_motion(MotionKind kind, Vec3 target, double feed, bool hard_limit, bool ok_at_end) {
    SimMotion motion;
    motion.kind = kind;
    motion.target = target;
    motion.feed = feed;
    motion.hard_limit = hard_limit;
    motion.ok_at_end = ok_at_end;
    return motion;
}

// A coordinate that is not a number counts as outside and is put at the
// box's upper edge, so that no NaN ever reaches a position.
double clamp_axis(double value, double lo, double hi) {
    if (std::isnan(value)) return hi;
    return std::min(std::max(value, lo), hi);
}

}  // namespace

// std::from_chars takes no leading plus sign and skips no spaces, so a plus is removed by hand and
// " 5" is refused.
std::optional<double> read_real(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this check "+-5" would lose its plus and be read as -5.
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Leftover text, as in "10mm", and values too large for a double make the whole text
    // unreadable.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The values stay text, so "100.000" keeps its decimals until setting_number reads it as 100. The
// motion code here looks up 20 and 21 for limits, 22 and 25 for homing and 110 to 112 for the top
// rate of each axis.
std::vector<SettingRow> default_sim_settings() {
    return {
        {0, "10"},        {1, "25"},         {2, "0"},          {3, "0"},          {4, "0"},
        {5, "0"},         {6, "0"},          {10, "1"},         {11, "0.010"},     {12, "0.002"},
        {13, "0"},        {20, "1"},         {21, "1"},         {22, "1"},         {23, "0"},
        {24, "100.000"},  {25, "1500.000"},  {26, "250"},       {27, "1.000"},     {30, "24000"},
        {31, "0"},        {32, "0"},         {100, "80.000"},   {101, "80.000"},   {102, "400.000"},
        {110, "3000.000"}, {111, "3000.000"}, {112, "1000.000"}, {120, "200.000"}, {121, "200.000"},
        {122, "100.000"}, {130, "800.000"},  {131, "600.000"},  {132, "100.000"},
    };
}

SimulatedGrbl new_simulated_grbl() {
    SimulatedGrbl grbl;
    grbl.reply_buffer = kWelcomeText;
    grbl.settings = default_sim_settings();
    return grbl;
}

double setting_number(const SimulatedGrbl& grbl, std::uint16_t number) {
    // The first row with the number decides; a second row with the same number has no effect.
    for (const auto& row : grbl.settings) {
        if (row.number != number) continue;
        auto value = read_real(row.value);
        if (!value || std::isnan(*value)) return 0;
        return *value;
    }
    return 0;
}

std::string format_position(Vec3 position) {
    // Adding 0.0 turns a negative zero into zero: nobody wants "-0.000".
    return fmt::format("{:.3f},{:.3f},{:.3f}", position.x + 0.0, position.y + 0.0, position.z + 0.0);
}

void reply_line(SimulatedGrbl& grbl, std::string_view text) {
    grbl.reply_buffer += text;
    grbl.reply_buffer += "\r\n";
}

std::string_view motion_mode_text(MotionMode mode) {
    switch (mode) {
        case MotionMode::G0: return "G0";
        case MotionMode::G1: return "G1";
        case MotionMode::G2: return "G2";
        case MotionMode::G3: return "G3";
        case MotionMode::G38_2: return "G38.2";
        case MotionMode::G38_3: return "G38.3";
        case MotionMode::G38_4: return "G38.4";
        case MotionMode::G38_5: return "G38.5";
        case MotionMode::G80: return "G80";
    }
    return "G0";
}

std::string_view spindle_text(Spindle spindle) {
    switch (spindle) {
        case Spindle::M3: return "M3";
        case Spindle::M4: return "M4";
        case Spindle::M5: return "M5";
    }
    return "M5";
}

// The soft limit wins over the hard limit when the machine is homed and setting 20 is on. With
// neither in force the verdict stays None and the move just ends at the edge. For example, x = 5
// is cut to 0, a soft limit on a homed machine with the default settings.
TravelCheck clamp_to_travel(const SimulatedGrbl& grbl, Vec3 target) {
    TravelCheck check;
    check.clamped = {clamp_axis(target.x, kTravelMin.x, kTravelMax.x),
                     clamp_axis(target.y, kTravelMin.y, kTravelMax.y),
                     clamp_axis(target.z, kTravelMin.z, kTravelMax.z)};
    // The negated comparison makes a NaN target count as moved, and the tolerance forgives
    // rounding at the edge: x = 0.00005 raises nothing.
    auto moved = [](double from, double to) { return !(std::abs(to - from) <= 0.0001); };
    bool outside = moved(target.x, check.clamped.x) || moved(target.y, check.clamped.y) ||
                   moved(target.z, check.clamped.z);
    if (!outside) return check;
    if (grbl.homed && setting_number(grbl, 20) != 0) {
        check.verdict = TravelVerdict::SoftLimit;
    } else if (setting_number(grbl, 21) != 0) {
        check.verdict = TravelVerdict::HardLimit;
    }
    return check;
}

// Scales each axis's top rate to a rate along the whole path and keeps the smallest. With the
// default settings, a move of 30 mm in x and 40 mm in z is 50 mm long: x allows 3000 * 50 / 30 =
// 5000, z allows 1000 * 50 / 40 = 1250, so a feed of 2000 runs at 1250.
double motion_rate(const SimulatedGrbl& grbl, const SimMotion& motion) {
    const Vec3 from = grbl.current;
    const Vec3 to = motion.target;
    const double line = length(from, to);
    double limit = kInfinity;
    const double deltas[3] = {to.x - from.x, to.y - from.y, to.z - from.z};
    const std::uint16_t rate_settings[3] = {110, 111, 112};
    for (int axis = 0; axis < 3; ++axis) {
        // An axis that stands still sets no limit and must not be divided by.
        if (std::abs(deltas[axis]) > 1e-9) {
            limit = std::min(limit, setting_number(grbl, rate_settings[axis]) * line / std::abs(deltas[axis]));
        }
    }
    double rate = 0;
    switch (motion.kind) {
        case MotionKind::Feed:
        case MotionKind::Probe:
            // The override comes before the axis limit, so a raised feed still cannot exceed what
            // the axes allow.
            rate = std::min(motion.feed * grbl.feed_override / 100.0, limit);
            break;
        case MotionKind::Jog:
        case MotionKind::Home:
        case MotionKind::Dwell:
            rate = std::min(motion.feed, limit);
            break;
        case MotionKind::Rapid:
            // A rapid has no feed of its own and runs at the axis limit, scaled by its override.
            rate = limit * grbl.rapid_override / 100.0;
            break;
    }
    // Also lifts a NaN rate to 1, so that no time ever becomes NaN.
    return std::max(rate, 1.0);
}

double remaining_time(const SimulatedGrbl& grbl, const SimMotion& motion) {
    // A dwell covers no distance, so it counts against dwell_elapsed. Other motions are measured
    // from the current position at each call, which lets a changed override act in the middle of a
    // motion; 25 mm at 1500 mm/min takes 1 s.
    if (motion.kind == MotionKind::Dwell) return std::max(motion.seconds - grbl.dwell_elapsed, 0.0);
    return length(grbl.current, motion.target) / motion_rate(grbl, motion) * 60.0;
}

// A soft limit raises its alarm at once, before the move is queued. A hard limit is queued as a
// move to the edge of the box, and its alarm follows when advance_clock completes it.
void queue_move(SimulatedGrbl& grbl, Vec3 target, MotionKind kind, double feed) {
    auto check = clamp_to_travel(grbl, target);
    if (check.verdict == TravelVerdict::SoftLimit) {
        raise_alarm(grbl, 2);
        return;
    }
    grbl.planned = check.clamped;
    grbl.motions.push_back(
        make_motion(kind, check.clamped, feed, check.verdict == TravelVerdict::HardLimit, false));
}

// Breaks the arc into straight feeds, with z changing evenly along it as in a helix. It starts
// from the planned position, since earlier motions may still be queued.
bool queue_arc(SimulatedGrbl& grbl, Vec3 target, double i, double j, std::optional<double> r,
               bool clockwise) {
    const double feed = grbl.feed_rate;
    if (!grbl.plane_g17) {
        queue_move(grbl, target, MotionKind::Feed, feed);
        return true;
    }
    const double sx = grbl.planned.x;
    const double sy = grbl.planned.y;
    const double z0 = grbl.planned.z;
    double cx = sx + i;
    double cy = sy + j;
    if (r) {
        const double dx = target.x - sx;
        const double dy = target.y - sy;
        const double half = std::sqrt(dx * dx + dy * dy) / 2;
        // The end is out of reach when half the chord exceeds the radius; the small allowance
        // forgives rounding in a half circle, and the max below then keeps the root real. A zero
        // chord would mean dividing by zero.
        if (!(half <= std::abs(*r) + 0.000001) || half == 0) return false;
        double h = std::sqrt(std::max(*r * *r - half * half, 0.0));
        // Two circles of this radius pass through both points, and the sign of h picks one. A
        // positive radius gives the shorter arc, a negative one the longer. From 0, 0 to 10, 0
        // clockwise with r = 10, h is -8.66, the centre is 5, -8.66 and the sweep is -60 degrees.
        const bool keep_sign = (clockwise && *r <= 0) || (!clockwise && *r > 0);
        if (!keep_sign) h = -h;
        const double chord = 2 * half;
        cx = (sx + target.x) / 2 - h * dy / chord;
        cy = (sy + target.y) / 2 + h * dx / chord;
    }
    const double radius = std::sqrt((sx - cx) * (sx - cx) + (sy - cy) * (sy - cy));
    const double a0 = std::atan2(sy - cy, sx - cx);
    const double a1 = std::atan2(target.y - cy, target.x - cx);
    double sweep = a1 - a0;
    if (clockwise) {
        if (sweep >= -1e-9) sweep -= kTwoPi;
    } else {
        if (sweep <= 1e-9) sweep += kTwoPi;
    }
    // At least one segment per millimetre of arc: a quarter circle of radius 10 is 15.7 mm long
    // and gets 16.
    const double count = std::max(1.0, std::ceil(std::abs(sweep) * radius));
    // Also refuses a count that is not a number (a radius of infinity).
    if (!(count <= kMaxArcSegments)) return false;
    const auto n = static_cast<std::size_t>(count);
    for (std::size_t step = 1; step <= n; ++step) {
        // The last segment ends exactly on the target, free of rounding from sine and cosine.
        Vec3 point = target;
        if (step != n) {
            const double fraction = static_cast<double>(step) / static_cast<double>(n);
            const double angle = a0 + sweep * fraction;
            point = {cx + radius * std::cos(angle), cy + radius * std::sin(angle),
                     z0 + (target.z - z0) * fraction};
        }
        auto check = clamp_to_travel(grbl, point);
        if (check.verdict == TravelVerdict::SoftLimit) {
            // The alarm also clears the segments already queued, so nothing more of the arc runs.
            // The result is still true, because false stands for a refused arc.
            raise_alarm(grbl, 2);
            return true;
        }
        grbl.planned = check.clamped;
        grbl.motions.push_back(make_motion(MotionKind::Feed, check.clamped, feed,
                                           check.verdict == TravelVerdict::HardLimit, false));
    }
    return true;
}

std::optional<int> queue_probe(SimulatedGrbl& grbl, Vec3 target, double feed, MotionMode mode) {
    // Written this way round so that a NaN feed is refused too.
    if (!(feed > 0)) return 22;
    const bool touching_mode = mode == MotionMode::G38_2 || mode == MotionMode::G38_3;
    // Contact is settled here, before the probe moves: from a planned z of -60, a target of -75
    // crosses the surface at -70 and touches, while -65 misses. G38.4 and G38.5 do not touch; the
    // first is marked to end in an alarm, the second is not.
    const bool contact = touching_mode && grbl.planned.z > kProbeSurfaceZ && target.z <= kProbeSurfaceZ;
    const bool error_on_failure = (mode == MotionMode::G38_2 && !contact) || mode == MotionMode::G38_4;
    auto check = clamp_to_travel(grbl, target);
    if (check.verdict == TravelVerdict::SoftLimit) return 15;
    grbl.planned = check.clamped;
    SimMotion motion = make_motion(MotionKind::Probe, check.clamped, feed,
                                   check.verdict == TravelVerdict::HardLimit, true);
    motion.contact = contact;
    motion.contact_z = kProbeSurfaceZ;
    motion.error_on_failure = error_on_failure;
    grbl.motions.push_back(motion);
    grbl.waiting = true;
    return std::nullopt;
}

std::optional<std::string> start_homing(SimulatedGrbl& grbl) {
    if (setting_number(grbl, 22) == 0) return "error:5";
    if (grbl.mode == SimMode::Check) return "error:8";
    grbl.mode = SimMode::Normal;
    grbl.homed = false;
    const double feed = setting_number(grbl, 25);
    // z rises to the top of the box before x and y move. Only the second motion carries the line's
    // ok.
    grbl.motions.push_back(make_motion(MotionKind::Home, {grbl.current.x, grbl.current.y, 0}, feed, false, false));
    grbl.motions.push_back(make_motion(MotionKind::Home, {0, 0, 0}, feed, false, true));
    grbl.planned = {0, 0, 0};
    grbl.waiting = true;
    return std::nullopt;
}

// Time left over from one motion goes to the next: with 2 s to spend and a head due in 0.5 s, the
// next motion gets 1.5 s. Time during a hold is ignored, as are zero, negative and NaN spans.
void advance_clock(SimulatedGrbl& grbl, double seconds) {
    if (grbl.hold || !(seconds > 0)) return;
    double left = seconds;
    while (!grbl.motions.empty() && left > 0) {
        const SimMotion& head = grbl.motions.front();
        const double d = remaining_time(grbl, head);
        // A touching probe ends at the surface, so its time to contact is worked out from a copy
        // with a nearer target. If contact lies beyond the time left, the probe moves partway like
        // other motions.
        if (head.kind == MotionKind::Probe && head.contact && d > 0) {
            SimMotion to_contact = head;
            to_contact.target = {head.target.x, head.target.y, head.contact_z};
            const double to_contact_time = remaining_time(grbl, to_contact);
            if (to_contact_time <= left) {
                grbl.current = to_contact.target;
                grbl.motions.pop_front();
                grbl.dwell_elapsed = 0;
                report_probe(grbl, 1);
                left -= to_contact_time;
                if (grbl.hold) break;
                continue;
            }
        }
        if (d > left) {
            if (head.kind == MotionKind::Dwell) {
                grbl.dwell_elapsed += left;
            } else {
                // This is a fraction of the remaining path, matching remaining_time, which also
                // measures from the current position.
                const double fraction = left / d;
                grbl.current.x += (head.target.x - grbl.current.x) * fraction;
                grbl.current.y += (head.target.y - grbl.current.y) * fraction;
                grbl.current.z += (head.target.z - grbl.current.z) * fraction;
            }
            break;
        }
        // Copied because pop_front destroys the head while its fields are still needed below.
        const SimMotion done = head;
        grbl.current = done.target;
        grbl.motions.pop_front();
        grbl.dwell_elapsed = 0;
        // Tested before the probe outcome, so a probe cut at the box without touching ends in
        // alarm 1.
        if (done.hard_limit) {
            raise_alarm(grbl, 1);
        } else if (done.kind == MotionKind::Probe) {
            if (done.error_on_failure) {
                // As GRBL: the alarm, then the probe report, which keeps the
                // position of the last probe that touched, then the answer
                // to the probe's line.
                raise_alarm(grbl, 5);
                grbl.probe.outcome = 0;
                reply_line(grbl, fmt::format("[PRB:{}:0]", format_position(grbl.probe.position)));
                reply_line(grbl, "ok");
            } else {
                report_probe(grbl, 0);
            }
        } else {
            // The first homing motion still has the second behind it, so an empty queue marks the
            // end of homing.
            if (done.kind == MotionKind::Home && grbl.motions.empty()) grbl.homed = true;
            if (done.ok_at_end) {
                grbl.waiting = false;
                reply_line(grbl, "ok");
            }
            interpret_lines(grbl);
        }
        left -= d;
        if (grbl.hold) break;
    }
}

// Expects the probe to be off the queue and the current position set. The planned position may
// still lie at the probe's target, so it is brought back before the following lines are
// interpreted. Writing the ok first keeps replies in the order of their lines.
void report_probe(SimulatedGrbl& grbl, int outcome) {
    grbl.probe.position = grbl.current;
    grbl.probe.outcome = outcome;
    grbl.planned = grbl.current;
    grbl.waiting = false;
    reply_line(grbl, fmt::format("[PRB:{}:{}]", format_position(grbl.current), outcome));
    reply_line(grbl, "ok");
    interpret_lines(grbl);
}

// Stops the machine where it stands. Losing homed also switches the soft limits off until the next
// homing. An unfinished line stays in partial_line; soft_reset clears that itself.
void raise_alarm(SimulatedGrbl& grbl, int code) {
    grbl.motions.clear();
    grbl.line_queue.clear();
    grbl.planned = grbl.current;
    grbl.dwell_elapsed = 0;
    grbl.hold = false;
    grbl.homed = false;
    grbl.waiting = false;
    grbl.mode = SimMode::Alarm;
    grbl.spindle = Spindle::M5;
    grbl.mist = false;
    grbl.flood = false;
    reply_line(grbl, fmt::format("ALARM:{}", code));
}

// Feed rate, offsets and overrides are left alone here; soft_reset handles those it resets on its
// own.
void reset_program_modes(SimulatedGrbl& grbl) {
    grbl.motion_mode = MotionMode::G0;
    grbl.spindle = Spindle::M5;
    grbl.spindle_speed = 0;
    grbl.tool = 0;
    grbl.inches = false;
    grbl.absolute = true;
    grbl.plane_g17 = true;
    grbl.mist = false;
    grbl.flood = false;
}

void soft_reset(SimulatedGrbl& grbl) {
    // Must come before the queue and the hold are cleared, because it judges by them. Outside
    // homing, a held machine has already stopped, so it raises no alarm and stays homed.
    if (!grbl.motions.empty()) {
        if (grbl.motions.front().kind == MotionKind::Home) {
            raise_alarm(grbl, 6);
        } else if (!grbl.hold) {
            raise_alarm(grbl, 3);
        }
    }
    grbl.motions.clear();
    grbl.line_queue.clear();
    grbl.partial_line.clear();
    grbl.planned = grbl.current;
    grbl.dwell_elapsed = 0;
    grbl.hold = false;
    grbl.waiting = false;

    grbl.feed_override = 100;
    grbl.rapid_override = 100;
    grbl.spindle_override = 100;
    reset_program_modes(grbl);
    grbl.feed_rate = 0;
    grbl.g92_offset = {};
    grbl.tool_length_offset = 0;

    // An alarm, unlike check mode, survives the reset and is announced after the welcome text.
    if (grbl.mode == SimMode::Check) grbl.mode = SimMode::Normal;
    grbl.check_run.reset();
    grbl.reply_buffer += kWelcomeText;
    if (grbl.mode == SimMode::Alarm) reply_line(grbl, "[MSG:'$H'|'$X' to unlock]");
}

void cancel_jog(SimulatedGrbl& grbl) {
    // Acts only when a jog is in progress; jogs further back in the queue then go too.
    if (grbl.motions.empty() || grbl.motions.front().kind != MotionKind::Jog) return;
    std::erase_if(grbl.motions, [](const SimMotion& motion) { return motion.kind == MotionKind::Jog; });
    // The machine stops where it is; motions queued behind the jogs still run,
    // so the planned position is where the last of them ends.
    grbl.planned = grbl.motions.empty() ? grbl.current : grbl.motions.back().target;
    interpret_lines(grbl);
}

}  // namespace tessaline::simulator
