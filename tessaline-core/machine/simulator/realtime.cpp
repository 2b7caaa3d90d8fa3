/*
 * Sorts incoming bytes into commands that act at once and text that is gathered into lines. A
 * command byte takes effect even in the middle of a line or while earlier lines wait, and it does
 * not become part of the text. A line feed moves the gathered text to the line queue and lets the
 * interpreter run. The status report is built from the same machine state and lands in the same
 * reply buffer as the line answers.
 */
#include "machine/simulator/realtime.hpp"

#include "machine/simulator/interpreter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tessaline::simulator {
namespace {

// Signed arithmetic lets a negative step work on the unsigned value. The result stays within 10 to
// 200 percent: 195 plus 10 gives 200.
std::uint32_t stepped(std::uint32_t value, int step) {
    return static_cast<std::uint32_t>(std::clamp(static_cast<int>(value) + step, 10, 200));
}

// Names the state by the first test that matches, so an alarm hides a hold, and a hold shows even
// with no motion queued. The one-time "Home" is used up by the call, which is why the machine is
// not const.
std::string_view state_name(SimulatedGrbl& grbl) {
    if (grbl.report_home_once) {
        grbl.report_home_once = false;
        return "Home";
    }
    if (grbl.mode == SimMode::Alarm) return "Alarm";
    if (grbl.mode == SimMode::Check) return "Check";
    if (grbl.hold) return "Hold:0";
    if (grbl.motions.empty()) return "Idle";
    switch (grbl.motions.front().kind) {
        case MotionKind::Home: return "Home";
        case MotionKind::Jog: return "Jog";
        default: return "Run";
    }
}

// What a hold does depends on the running motion: a jog is cancelled, homing goes on, and anything
// else is paused until "~". With nothing queued it has no effect.
void feed_hold(SimulatedGrbl& grbl) {
    if (grbl.motions.empty()) return;
    switch (grbl.motions.front().kind) {
        case MotionKind::Jog: cancel_jog(grbl); return;
        case MotionKind::Home: return;
        default: grbl.hold = true; return;
    }
}

}  // namespace

std::string status_report(SimulatedGrbl& grbl) {
    std::string_view state = state_name(grbl);
    double feed = 0;
    // A held machine, a dwell and an empty queue all report a feed of 0.
    if (!grbl.motions.empty() && !grbl.hold && grbl.motions.front().kind != MotionKind::Dwell) {
        feed = motion_rate(grbl, grbl.motions.front());
        // A rapid that does not move has no finite rate.
        if (!std::isfinite(feed)) feed = 0;
    }
    // Shows the speed after the override: 1000 at 50 percent is reported as 500.
    const double speed = grbl.spindle == Spindle::M5 ? 0 : grbl.spindle_speed * grbl.spindle_override / 100.0;
    const Vec3& wcs = grbl.coordinate_offsets[grbl.coordinate_system];
    // The sum of offsets that target_of adds, so a client gets the work position as MPos minus
    // WCO.
    const Vec3 work_offset{wcs.x + grbl.g92_offset.x, wcs.y + grbl.g92_offset.y,
                           wcs.z + grbl.g92_offset.z + grbl.tool_length_offset};
    std::string report = fmt::format("<{}|MPos:{}|FS:{:.0f},{:.0f}|WCO:{}|Ov:{},{},{}", state,
                                     format_position(grbl.current), feed + 0.0, speed + 0.0,
                                     format_position(work_offset), grbl.feed_override, grbl.rapid_override,
                                     grbl.spindle_override);
    std::string accessories;
    if (grbl.spindle == Spindle::M3) accessories += 'S';
    if (grbl.spindle == Spindle::M4) accessories += 'C';
    if (grbl.flood) accessories += 'F';
    if (grbl.mist) accessories += 'M';
    // The accessory field is left out when spindle and coolant are off.
    if (!accessories.empty()) report += "|A:" + accessories;
    report += '>';
    return report;
}

// May be called with any slice of the stream, since an unfinished line stays in partial_line
// between calls.
void handle_realtime_bytes(SimulatedGrbl& grbl, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t byte : bytes) {
        switch (byte) {
            case 0x18: soft_reset(grbl); break;
            case '!': feed_hold(grbl); break;
            case '?': reply_line(grbl, status_report(grbl)); break;
            case '~': grbl.hold = false; break;
            case 0x85: cancel_jog(grbl); break;
            case 0x90: grbl.feed_override = 100; break;
            case 0x91: grbl.feed_override = stepped(grbl.feed_override, 10); break;
            case 0x92: grbl.feed_override = stepped(grbl.feed_override, -10); break;
            case 0x93: grbl.feed_override = stepped(grbl.feed_override, 1); break;
            case 0x94: grbl.feed_override = stepped(grbl.feed_override, -1); break;
            case 0x95: grbl.rapid_override = 100; break;
            case 0x96: grbl.rapid_override = 50; break;
            case 0x97: grbl.rapid_override = 25; break;
            case 0x99: grbl.spindle_override = 100; break;
            case 0x9A: grbl.spindle_override = stepped(grbl.spindle_override, 10); break;
            case 0x9B: grbl.spindle_override = stepped(grbl.spindle_override, -10); break;
            case 0x9C: grbl.spindle_override = stepped(grbl.spindle_override, 1); break;
            case 0x9D: grbl.spindle_override = stepped(grbl.spindle_override, -1); break;
            case 0xA0: grbl.flood = !grbl.flood; break;
            case 0xA1: grbl.mist = !grbl.mist; break;
            case '\n': {
                grbl.line_queue.push_back(std::move(grbl.partial_line));
                // A moved-from string has no guaranteed content, so it is emptied before the next
                // line begins.
                grbl.partial_line.clear();
                // If the machine is waiting or its motion queue is full, this returns at once and
                // the line stays queued.
                interpret_lines(grbl);
                break;
            }
            // Dropped, so that a carriage return and line feed pair ends one line, not two.
            case '\r': break;
            default:
                // Bytes from 0x80 up that are no command are ignored, so the gathered lines hold
                // ASCII alone.
                if (byte < 0x80) grbl.partial_line += static_cast<char>(byte);
                break;
        }
    }
}

}  // namespace tessaline::simulator
