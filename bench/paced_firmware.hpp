#pragma once
// A scripted GRBL 1.1h, grblHAL or FluidNC on the master side of a
// pseudo-terminal, with the line paced at 115200 baud both ways (one byte
// each 86.8 µs): the host's bytes are read off the terminal only as the line
// would deliver them, so what the host wrote waits in the terminal's queue as
// it waits in a serial port's, and every answer leaves a byte at a time (an
// "ok" takes 0.35 ms to come back).
//
// Between the line and the answers stands the firmware's main loop, one line
// at a time: a line waits in the receive buffer until its line feed has
// arrived and the loop has finished the line before it, then takes the time
// the firmware spends parsing and planning it (a fixed cost per block and a
// cost per character, the controller's own), and only then is it answered.
// Short lines without motion outrun that loop on a 115200-baud line, so a
// sender that keeps the receive buffer full reaches about nine tenths of the
// line, as on the boards themselves; one that leaves the buffer to run dry
// after an "ok" loses the loop's time as well as the line's. "?" is taken on
// arrival and answered once the loop is between lines, after the "ok" of the
// line it was parsing, as the firmware's real-time check runs there.
//
// GRBL and FluidNC have a 128-byte receive buffer; grblHAL 1024 bytes (its
// reports say 1023 free while idle, "$I" tells [OPT:VNML+,100,1024,3,0]), a
// 100-block planner, and once a line is refused it refuses the G-code lines
// after it until a "$" line, an empty line or a soft reset.
//
// It also measures what the host does with each "ok": the time from the
// "ok"'s last byte on the line to the host's next byte arriving.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

enum class Firmware { Grbl, GrblHal, FluidNC };

inline const char* firmware_name(Firmware kind) {
    switch (kind) {
    case Firmware::Grbl: return "GRBL 1.1h (128 B)";
    case Firmware::GrblHal: return "grblHAL (1024 B)";
    case Firmware::FluidNC: return "FluidNC (128 B)";
    }
    return "";
}

class PacedFirmware {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::nanoseconds kByteTime{86'806};  // 10 bits at 115200 baud

    explicit PacedFirmware(Firmware kind) : kind_(kind) {
        int slave = -1;
        char name[128] = {};
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) std::abort();
        termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
        // Held open so that the host's opening and closing never hang up the
        // master between runs.
        slave_ = slave;
        path_ = name;
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~PacedFirmware() {
        thread_.request_stop();
        thread_.join();
        ::close(master_);
        ::close(slave_);
    }
    const std::string& path() const { return path_; }
    std::size_t rx_size() const { return kind_ == Firmware::GrblHal ? 1024 : 128; }

    // The greeting, as after a power-up.
    void greet() {
        std::lock_guard lock(mutex_);
        greet_locked();
    }
    // Starts measuring the "ok" to next byte times afresh.
    void measure() {
        std::lock_guard lock(mutex_);
        gaps_.clear();
        measuring_ = true;
        ok_at_.reset();
    }
    std::vector<double> gaps_ms() {
        std::lock_guard lock(mutex_);
        measuring_ = false;
        return gaps_;
    }
    bool overflowed() const { return overflowed_.load(); }

private:
    // What the main loop spends on one line before it answers: the block's
    // fixed cost (the parser's set-up, the modal checks, the planner's
    // bookkeeping) and a cost per character (reading, upper-casing, numbers).
    // GRBL runs on a 16 MHz AVR, grblHAL on a faster 32-bit board with a
    // heavier parser and a core that serves its other streams between
    // lines, FluidNC on an ESP32 whose loop shares its core.
    std::chrono::nanoseconds parse_time(const std::string& line) const {
        using std::chrono::microseconds;
        const auto chars = static_cast<long>(line.size());
        if (!line.empty() && line.front() == '$') return microseconds(kind_ == Firmware::Grbl ? 900 : 400);
        switch (kind_) {
        case Firmware::Grbl: return microseconds(330 + 52 * chars);
        case Firmware::GrblHal: return microseconds(380 + 44 * chars);
        case Firmware::FluidNC: return microseconds(300 + 50 * chars);
        }
        return {};
    }

    void serve(std::stop_token stop) {
        // The line delivered up to here, while it carries bytes (a plain
        // time and a flag: GCC 12 misreads an optional time here).
        Clock::time_point rx_mark{};
        Clock::time_point tx_mark{};
        bool rx_busy = false;
        bool tx_busy = false;
        while (!stop.stop_requested()) {
            auto now = Clock::now();
            int queued = 0;
            ::ioctl(master_, FIONREAD, &queued);
            std::unique_lock lock(mutex_);
            if (queued > 0) {
                if (measuring_ && ok_at_ && queued > queued_at_ok_) {
                    gaps_.push_back(std::chrono::duration<double, std::milli>(now - *ok_at_).count());
                    ok_at_.reset();
                }
                if (!rx_busy) {
                    rx_busy = true;  // the first byte completes one byte time from now
                    rx_mark = now;
                }
                auto due = (now - rx_mark) / kByteTime;
                std::size_t take = std::min<std::size_t>({static_cast<std::size_t>(std::max<long>(due, 0)),
                                                          static_cast<std::size_t>(queued), sizeof buffer_});
                if (take > 0) {
                    ssize_t n = ::read(master_, buffer_, take);
                    if (n > 0) {
                        queued_at_ok_ -= std::min<int>(queued_at_ok_, static_cast<int>(n));
                        // Each byte is taken at the time the line completed it.
                        for (ssize_t i = 0; i < n; ++i) {
                            rx_mark += kByteTime;
                            receive(buffer_[i], rx_mark);
                        }
                        if (n == queued) rx_busy = false;
                    }
                }
            } else {
                rx_busy = false;
            }
            main_loop(now);
            if (!out_.empty()) {
                if (!tx_busy) {
                    tx_busy = true;
                    tx_mark = now;
                }
                auto due = (now - tx_mark) / kByteTime;
                std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(std::max<long>(due, 0)), out_.size());
                if (take > 0) {
                    ssize_t n = ::write(master_, out_.data(), take);
                    if (n > 0) {
                        tx_mark += kByteTime * n;
                        out_.erase(0, static_cast<std::size_t>(n));
                        sent_ += static_cast<std::uint64_t>(n);
                        bool ok_sent = false;
                        while (!ok_ends_.empty() && ok_ends_.front() <= sent_) {
                            ok_ends_.pop_front();
                            ok_sent = true;
                        }
                        if (ok_sent && measuring_ && !ok_at_) {
                            ok_at_ = Clock::now();
                            int still = 0;
                            ::ioctl(master_, FIONREAD, &still);
                            queued_at_ok_ = still;
                        }
                    }
                }
                if (out_.empty()) tx_busy = false;
            } else {
                tx_busy = false;
            }
            const bool busy = rx_busy || tx_busy || !out_.empty() || parsing_ || !line_ends_.empty();
            lock.unlock();
            if (busy) {
                std::this_thread::sleep_for(kByteTime);
            } else {
                pollfd in{master_, POLLIN, 0};
                ::poll(&in, 1, 5);
            }
        }
    }

    // One byte off the line, as the firmware's serial interrupt takes it:
    // the real-time bytes at once, the rest into the receive buffer.
    void receive(char c, Clock::time_point at) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '?') {
            if (parsing_) report_due_ = true;
            else report();
            return;
        }
        if (byte == 0x18) {
            rx_.clear();
            line_ends_.clear();
            parsing_ = false;
            report_due_ = false;
            refusing_ = false;
            greet_locked();
            return;
        }
        if (c == '!' || c == '~' || byte >= 0x80) return;
        if (rx_.size() + 1 > rx_size()) overflowed_ = true;
        rx_ += c;
        if (c == '\n') line_ends_.push_back(at);
    }

    // The main loop up to `now`: each line in turn, from its line feed's
    // arrival or the end of the line before it, whichever is later.
    void main_loop(Clock::time_point now) {
        for (;;) {
            if (parsing_) {
                if (now < parse_end_) return;
                parsing_ = false;
                answer(parsed_);
                if (report_due_) {
                    report_due_ = false;
                    report();
                }
                continue;
            }
            if (line_ends_.empty()) return;
            const auto arrived = line_ends_.front();
            line_ends_.pop_front();
            const auto end = rx_.find('\n');
            parsed_.assign(rx_, 0, end);
            rx_.erase(0, end + 1);
            std::erase(parsed_, '\r');
            parse_end_ = std::max(arrived, parse_end_) + parse_time(parsed_);
            parsing_ = true;
        }
    }

    void greet_locked() {
        switch (kind_) {
        case Firmware::Grbl: out_ += "\r\nGrbl 1.1h ['$' for help]\r\n"; break;
        case Firmware::GrblHal: out_ += "\r\nGrblHAL 1.1f ['$' or '$HELP' for help]\r\n"; break;
        case Firmware::FluidNC: out_ += "\r\nGrbl 3.7 [FluidNC v3.7.8 (noradio) '$' for help]\r\n"; break;
        }
    }

    void report() {
        if (kind_ == Firmware::GrblHal) {
            out_ += "<Idle|MPos:0.000,0.000,0.000|Bf:100," + std::to_string(1023 - std::min<std::size_t>(rx_.size(), 1023)) +
                    "|FS:0,0>\r\n";
        } else {
            out_ += "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n";
        }
    }

    void say_ok() {
        out_ += "ok\r\n";
        ok_ends_.push_back(sent_ + out_.size());
    }

    void answer(const std::string& line) {
        if (line.empty()) {
            refusing_ = false;
            say_ok();
            return;
        }
        if (line.front() == '$') {
            refusing_ = false;
            if (line == "$G") {
                out_ += "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\n";
                say_ok();
            } else if (line == "$I") {
                switch (kind_) {
                case Firmware::Grbl: out_ += "[VER:1.1h.20190830:]\r\n[OPT:V,15,128]\r\nok\r\n"; break;
                case Firmware::GrblHal: out_ += "[VER:1.1f.20240101:]\r\n[OPT:VNML+,100,1024,3,0]\r\nok\r\n"; break;
                case Firmware::FluidNC: out_ += "[VER:3.7 FluidNC v3.7.8:]\r\n[OPT:PHS]\r\nok\r\n"; break;
                }
            } else if (line == "$$") {
                out_ += "$0=10\r\n$1=25\r\n$10=1\r\n$11=0.010\r\n$13=0\r\n$20=0\r\n$21=0\r\n$22=0\r\n$100=250.000\r\n"
                        "$101=250.000\r\n$102=250.000\r\n$110=500.000\r\n$111=500.000\r\n$112=500.000\r\nok\r\n";
            } else {
                say_ok();
            }
            return;
        }
        if (refusing_) {
            out_ += "error:79\r\n";
            return;
        }
        // Only the letters of G-code start a block.
        if (!std::isalpha(static_cast<unsigned char>(line.front())) && line.front() != '(' && line.front() != ';') {
            out_ += "error:1\r\n";
            refusing_ = kind_ == Firmware::GrblHal;
            return;
        }
        say_ok();
    }

    Firmware kind_;
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::mutex mutex_;
    std::string out_;  // answers not yet on the line
    std::string rx_;   // the receive buffer: bytes the main loop has not taken
    std::deque<Clock::time_point> line_ends_;  // when each line feed in it arrived
    bool parsing_ = false;                     // the main loop is busy with `parsed_`
    std::string parsed_;
    Clock::time_point parse_end_{};
    bool report_due_ = false;  // a "?" arrived while the loop was busy
    bool refusing_ = false;
    bool measuring_ = false;
    std::optional<Clock::time_point> ok_at_;
    int queued_at_ok_ = 0;
    std::vector<double> gaps_;
    std::uint64_t sent_ = 0;            // bytes put on the line so far
    std::deque<std::uint64_t> ok_ends_;  // where each queued "ok" ends, counted as sent_
    std::atomic<bool> overflowed_{false};
    char buffer_[256];
    std::jthread thread_;
};

}  // namespace bench
