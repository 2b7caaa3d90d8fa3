#pragma once
// The program sender's state: the loaded program, its streaming position,
// counters, times, start blocks and the line a stopped job resumes from, and
// the character-counting flow control that keeps the controller's receive
// buffer full without overflowing it. The program is never held in memory:
// lines are read again from the source. The pump that streams the lines
// works on the whole controller and lives beside it (controller.hpp).

#include "cnc/controller/program_reader.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cnc::controller {

// Why a run (the sender's or the feeder's) holds.
struct HoldReason {
    std::string data;  // "M0", "M1", "M6", "%wait", "single-block", or empty
    std::string msg;   // the text shown to the user
    bool err = false;  // the hold comes from a failure
    friend bool operator==(const HoldReason&, const HoldReason&) = default;
};

// What a load receives: an opener of the program's bytes, and a size given
// by whoever loads the program and reported unchanged.
struct ProgramSourceHandle {
    io::ReaderOpener source;
    std::uint64_t size = 0;
};

// Lines sent first, after which the program continues from `start_line`.
struct StartBlock {
    std::vector<std::string> lines;  // only lines whose trimmed text is not empty
    std::uint64_t start_line = 0;    // 1-based program line
    friend bool operator==(const StartBlock&, const StartBlock&) = default;
};

class FlowControl {
public:
    virtual ~FlowControl() = default;
    virtual std::uint8_t kind() const = 0;
    virtual bool can_send(std::uint64_t n) const = 0;
    virtual void push(std::uint64_t n) = 0;
    virtual void pop_oldest() = 0;
    virtual void clear() = 0;
    virtual std::uint64_t in_flight_bytes() const = 0;
    virtual void on_rx_buffer_report(std::uint64_t rx) = 0;
};

// Counts the bytes of every written line (newline included) until the
// controller acknowledges it, and sends only what fits in the receive buffer.
class CharacterCounting final : public FlowControl {
public:
    static constexpr std::uint64_t kDefaultCapacity = 120;

    std::uint8_t kind() const override { return 0; }
    bool can_send(std::uint64_t n) const override { return n + in_flight_total_ < capacity_; }
    void push(std::uint64_t n) override;
    void pop_oldest() override;
    void clear() override;
    std::uint64_t in_flight_bytes() const override { return in_flight_total_; }
    // Only while nothing is in flight, so the report counts free bytes of an
    // empty buffer; the capacity never shrinks.
    void on_rx_buffer_report(std::uint64_t rx) override;

    std::uint64_t capacity() const { return capacity_; }

private:
    std::deque<std::uint64_t> in_flight_;
    std::uint64_t capacity_ = kDefaultCapacity;
    std::uint64_t in_flight_total_ = 0;
};

std::unique_ptr<FlowControl> new_character_counting();

struct SenderSnapshot {
    std::string name;
    bool hold = false;
    std::optional<HoldReason> hold_reason;
    std::uint64_t size = 0;
    std::uint64_t total = 0;
    std::uint64_t sent = 0;      // in program terms
    std::uint64_t received = 0;  // in program terms
    std::uint64_t start_line = 1;
    std::uint64_t stopped_line = 0;
    std::uint64_t start_time = 0;
    std::uint64_t finish_time = 0;
    std::uint64_t elapsed_time = 0;
    std::uint64_t remaining_time = 0;
    friend bool operator==(const SenderSnapshot&, const SenderSnapshot&) = default;
};

// A program line the controller refused: where it stands and why.
struct RefusedLine {
    std::uint64_t line = 0;      // 1-based program line
    std::uint64_t position = 0;  // the sender's count of lines up to it, itself included
    std::string text;            // as written to the controller
    std::optional<std::uint32_t> code;
    std::string error;           // "error:20 (...)", as the run's hold names it
    friend bool operator==(const RefusedLine&, const RefusedLine&) = default;
};

struct StoredReader {
    LineReader reader;
    std::uint64_t next_index = 0;  // the lines it has yielded
};

struct Sender {
    static constexpr std::size_t kMotionLinesLimit = 1024;

    std::string name;
    std::optional<ProgramSourceHandle> source;  // present exactly while loaded
    std::uint64_t total = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::optional<HoldReason> hold_reason;
    std::optional<std::string> pending_line;
    std::optional<StartBlock> staged_block;
    std::optional<StartBlock> active_block;
    std::deque<std::uint64_t> motion_lines;  // positions of recent lines with an axis word
    bool has_motion = false;
    std::optional<StoredReader> reader;
    std::uint64_t start_time = 0;
    std::uint64_t finish_time = 0;
    std::uint64_t elapsed_time = 0;
    std::uint64_t remaining_time = 0;
    // The run's clock: the milliseconds it has run, its pauses and holds
    // apart, counted up to `clock_at` (Unix ms).
    std::uint64_t run_time = 0;
    std::uint64_t clock_at = 0;
    std::uint64_t stopped_line = 0;
    // The machine holds (a feed hold or a door), as its last report said.
    bool machine_held = false;
    // The machine's safety door is open while a run is in progress: the run
    // is held until it closes and the run goes on.
    bool machine_door = false;
    // The hold reason stops the streaming before the machine has reached it.
    bool hold_ahead = false;
    // The positions and texts of the lines written and not yet answered,
    // oldest first: an answer names its line by them.
    std::deque<std::pair<std::uint64_t, std::string>> in_flight_lines;
    // grblHAL refuses every G-code line after a refused one, without running
    // it, until it reads an empty line (or a "$" line, or a reset): the
    // lines refused only for that, to send again when the run goes on.
    bool controller_error_state = false;
    std::vector<RefusedLine> blocked_lines;

    bool loaded() const { return source.has_value(); }
};

// Counts the program's lines and replaces the whole sender; on error the
// sender is unchanged.
io::IoResult<void> sender_load(Sender& sender, std::string name, ProgramSourceHandle source);
void sender_unload(Sender& sender);
bool sender_set_start_block(Sender& sender, std::uint64_t start_line, std::vector<std::string> lines);
void sender_activate_start_block(Sender& sender);
void sender_hold(Sender& sender, HoldReason reason);
void sender_clear_hold(Sender& sender);
void sender_stop(Sender& sender, std::uint64_t back);
std::uint64_t sender_resume_line(const Sender& sender, std::uint64_t back);
SenderSnapshot sender_status(const Sender& sender);
// The 1-based program line at a position of the sender's count (start block
// lines counted at the line before the start line).
std::uint64_t sender_program_line(const Sender& sender, std::uint64_t position);
std::uint64_t sender_total_lines(const Sender& sender);

// Steps of the pump, open for testing.
// Program line i (0-based among the non-blank lines), read through the
// stored reader so that consecutive reads stay sequential.
io::IoResult<std::string> sender_read_program_line(Sender& sender, std::uint64_t index);
// The line for position sent + 1 (a block line or a program line); sets
// has_motion.
io::IoResult<std::string> sender_next_line(Sender& sender);
// The sent position just before the run's first line.
std::uint64_t sender_position_before_run(const Sender& sender);
// sent + 1, and the position remembered when the line has an axis word.
void sender_count_sent(Sender& sender);
// At the first line of a run: start_time = now and the other times cleared;
// true when it did (the caller then clears its run-finished notice).
bool sender_start_clock(Sender& sender, std::uint64_t now);
// Elapsed and remaining times; true when this call found the run finished
// and set finish_time.
bool sender_update_times(Sender& sender, std::uint64_t now);
// Moves the run's clock on to `now`: the time since it was last moved
// counts when the run is `running` (not paused, the machine not held).
// Nothing before the run's first line; the machine may still run for a
// while after the last line is answered, and the clock with it.
void sender_follow_clock(Sender& sender, bool running, std::uint64_t now);
// Whether a program line holds an axis word (A, B, C, X, Y, Z with a number),
// comments left out.
bool line_has_axis_word(std::string_view line);

}  // namespace cnc::controller
