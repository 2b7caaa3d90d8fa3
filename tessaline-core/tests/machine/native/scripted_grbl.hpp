#pragma once
// A GRBL 1.1h that answers as real firmware does where it differs from the
// simulator: WCO: only in every tenth report, Ov: and A: only in the report
// after it; error:8 for "$" commands during motion; nothing at all after a
// soft-limit alarm until a soft reset; lines after "!" answered only after
// "~"; the stored start-up block echoed as ">G20:ok" after each reset. It is
// pure: the caller hands it the bytes the host wrote and sends back what it
// returns (over a pseudo-terminal, or straight into the I/O channel).

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::machine::testing {

inline constexpr std::string_view kWelcome = "\r\nGrbl 1.1h ['$' for help]\r\n";

class ScriptedGrbl {
public:
    std::string state = "Idle";
    std::string machine_position = "0.000,0.000,0.000";
    bool silent = false;  // a soft-limit alarm: nothing is answered until a soft reset
    bool held = false;    // after "!": lines wait for "~"
    std::string hold_state = "Hold:0";  // what "!" turns Run or Jog into
    std::string accessories = "S";      // the A: field of the report that carries it
    std::vector<std::string> lines;  // every line received, in order
    std::string realtime;            // every real-time byte received, in order
    // Answers one line in place of the firmware's own answer; none: the
    // firmware's answer. An empty text answers nothing.
    std::function<std::optional<std::string>(ScriptedGrbl&, const std::string&)> answer;

    std::string take(std::string_view bytes) {
        std::string out;
        for (char ch : bytes) {
            auto byte = static_cast<unsigned char>(ch);
            if (byte == '?' || byte == '!' || byte == '~' || byte == 0x18 || byte >= 0x80) {
                realtime += ch;
                out += take_realtime(byte);
            } else if (byte == '\n') {
                std::string line = partial_;
                partial_.clear();
                while (!line.empty() && line.back() == '\r') line.pop_back();
                lines.push_back(line);
                if (silent) continue;
                if (held) {
                    waiting_.push_back(line);
                } else {
                    out += answer_line(line);
                }
            } else {
                partial_ += ch;
            }
        }
        return out;
    }

    std::string report() {
        ++reports_;
        std::string text = "<" + state + "|MPos:" + machine_position + "|FS:0,0";
        if (reports_ % 10 == 1) text += "|WCO:0.000,0.000,5.000";
        if (reports_ % 10 == 2) text += "|Ov:100,100,100" + (accessories.empty() ? "" : "|A:" + accessories);
        return text + ">\r\n";
    }

private:
    std::string take_realtime(unsigned char byte) {
        switch (byte) {
        case '?': return silent ? std::string() : report();
        case '!':
            held = true;
            if (state == "Run" || state == "Jog") state = hold_state;
            return {};
        case '~': {
            held = false;
            if (state.starts_with("Hold")) state = "Run";
            std::string out;
            for (const auto& line : waiting_) out += answer_line(line);
            waiting_.clear();
            return out;
        }
        case 0x18:
            silent = false;
            held = false;
            waiting_.clear();
            partial_.clear();
            if (state != "Alarm") state = "Idle";
            return std::string(kWelcome) + ">G20:ok\r\n" + (state == "Alarm" ? "[MSG:'$H'|'$X' to unlock]\r\n" : "");
        default: return {};
        }
    }

    std::string answer_line(const std::string& line) {
        if (answer) {
            if (auto reply = answer(*this, line)) return *reply;
        }
        if (line == "$G") return "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\nok\r\n";
        if (line == "$X" && state == "Alarm") {
            state = "Idle";
            return "[MSG:Caution: Unlocked]\r\nok\r\n";
        }
        if (line.starts_with("$") && state != "Idle" && state != "Alarm") return "error:8\r\n";
        return "ok\r\n";
    }

    std::string partial_;
    std::deque<std::string> waiting_;
    int reports_ = 0;
};

}  // namespace tessaline::machine::testing
