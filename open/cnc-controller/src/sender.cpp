/*
 * Keeps the position of a program being streamed line by line, along with its start block, motion
 * history and run clock. Positions are 1-based; an active block of k lines sits just before
 * program line s, so program lines from s on are shifted up by k. For each fresh line the caller
 * runs sender_next_line and then sender_count_sent, while received follows the answers. Stopping
 * turns the position back into a program line before the counters are reset. CharacterCounting
 * separately tracks the sizes of what is in flight.
 */
#include "cnc/controller/sender.hpp"

#include "cnc/gcode/unicode_text.hpp"

#include <algorithm>
#include <cmath>

namespace cnc::controller {

void CharacterCounting::push(std::uint64_t n) {
    in_flight_.push_back(n);
    in_flight_total_ += n;
}

void CharacterCounting::pop_oldest() {
    if (in_flight_.empty()) return;
    in_flight_total_ -= in_flight_.front();
    in_flight_.pop_front();
}

void CharacterCounting::clear() {
    in_flight_.clear();
    in_flight_total_ = 0;
}

void CharacterCounting::on_rx_buffer_report(std::uint64_t rx) {
    // A report counts only while nothing is in flight, and it can raise the capacity but not lower
    // it. A report of 128 offers 120; 8 or less offers 0 instead of wrapping round.
    if (in_flight_total_ != 0) return;
    std::uint64_t usable = rx > 8 ? rx - 8 : 0;
    capacity_ = std::max(capacity_, usable);
}

std::unique_ptr<FlowControl> new_character_counting() { return std::make_unique<CharacterCounting>(); }

namespace {

std::uint64_t block_size(const Sender& sender) {
    return sender.active_block ? sender.active_block->lines.size() : 0;
}

bool is_blank(std::string_view text) { return gcode::trim_unicode_white_space(text).empty(); }

// A count of the sender's (block lines included) as a count of program lines.
std::uint64_t program_terms(const Sender& sender, std::uint64_t c) {
    if (!sender.active_block) return c;
    std::uint64_t s = sender.active_block->start_line;
    std::uint64_t k = block_size(sender);
    if (c <= s - 1) return c;
    // Positions inside the block all map to the program line before it. With s = 10 and k = 3,
    // positions 10 to 12 give 9, and 13 gives 10.
    return std::max(s - 1, c > k ? c - k : 0);
}

io::IoResult<LineReader> open_reader(const Sender& sender) { return open_program_reader(sender.source->source); }

}  // namespace

// Reads the whole program once to count its lines, including any that the suffix adds.
io::IoResult<void> sender_load(Sender& sender, std::string name, ProgramSourceHandle source) {
    if (!source.source) return io::io_error(io::IoErrorKind::InvalidInput, "no program source");
    auto reader = open_program_reader(source.source);
    if (!reader) return std::unexpected(reader.error());
    std::uint64_t count = 0;
    for (;;) {
        auto line = next_text_line(*reader);
        if (!line) return std::unexpected(line.error());
        if (!*line) break;
        ++count;
    }
    // The new state is built apart and moved in last, so a failed open or read leaves the previous
    // program as it was. Success resets everything else: holds, blocks, counters and times.
    Sender loaded;
    loaded.name = std::move(name);
    loaded.source = std::move(source);
    loaded.total = count;
    sender = std::move(loaded);
    return {};
}

void sender_unload(Sender& sender) { sender = Sender{}; }

bool sender_set_start_block(Sender& sender, std::uint64_t start_line, std::vector<std::string> lines) {
    if (!sender.loaded()) return false;
    if (start_line < 2) {
        sender.staged_block.reset();
        return true;
    }
    if (start_line > sender.total) return false;
    // The block may end up with no lines; it still moves the start of the run to start_line.
    std::erase_if(lines, [](const std::string& line) { return is_blank(line); });
    sender.staged_block = StartBlock{std::move(lines), start_line};
    return true;
}

// Moves the staged block into use, once: it is consumed even when no program is loaded. Everything
// noted about earlier positions is dropped, since the block changes what a position means.
void sender_activate_start_block(Sender& sender) {
    if (!sender.staged_block) return;
    StartBlock block = std::move(*sender.staged_block);
    sender.staged_block.reset();
    if (!sender.loaded()) return;
    std::uint64_t before = block.start_line - 1;
    sender.active_block = std::move(block);
    sender.pending_line.reset();
    sender.motion_lines.clear();
    sender.in_flight_lines.clear();
    sender.controller_error_state = false;
    sender.blocked_lines.clear();
    // Both counters stand just before the block, so its first line is the next one sent and the
    // skipped program lines count as done.
    sender.sent = sender.received = before;
}

void sender_hold(Sender& sender, HoldReason reason) {
    // The first reason stays until it is cleared; later ones are ignored.
    if (!sender.hold_reason) sender.hold_reason = std::move(reason);
}

void sender_clear_hold(Sender& sender) { sender.hold_reason.reset(); }

std::uint64_t sender_total_lines(const Sender& sender) { return sender.total + block_size(sender); }

std::uint64_t sender_position_before_run(const Sender& sender) {
    return sender.active_block ? sender.active_block->start_line - 1 : 0;
}

// Finds the program line to resume from: the last answered position for back = 0, otherwise the
// back-th latest answered motion line. With no block, motion at 3, 5, 6 and 8, received = 6 and
// back = 2, it skips 8 and returns 5.
std::uint64_t sender_resume_line(const Sender& sender, std::uint64_t back) {
    const bool block = sender.active_block.has_value();
    const std::uint64_t s = block ? sender.active_block->start_line : 1;
    const std::uint64_t k = block_size(sender);
    // Unlike program_terms, this stops at s, so a position inside the block resumes at the block's
    // start line.
    auto minus_block = [&](std::uint64_t e) { return std::max(s, e > k ? e - k : 0); };
    if (back == 0) {
        if (block && sender.received >= s) return minus_block(sender.received);
        return sender.received;
    }
    std::uint64_t seen = 0;
    for (auto it = sender.motion_lines.rbegin(); it != sender.motion_lines.rend(); ++it) {
        std::uint64_t e = *it;
        if (!(s < e && e <= sender.received)) continue;
        if (++seen == back) return block ? minus_block(e) : e;
    }
    // Too few motion lines are on record, so the run resumes at its first line.
    return s;
}

void sender_stop(Sender& sender, std::uint64_t back) {
    if (!sender.loaded()) return;
    // Lines refused only because of an earlier refusal never ran.
    if (!sender.blocked_lines.empty()) {
        sender.received = std::min(sender.received, sender.blocked_lines.front().position - 1);
    }
    std::uint64_t total_lines = sender_total_lines(sender);
    // This has to come before the resets below, because it reads the block, the motion lines and
    // received. It is 0 when nothing was answered or everything was.
    sender.stopped_line =
        (sender.received > 0 && sender.received < total_lines) ? sender_resume_line(sender, back) : 0;
    sender.hold_reason.reset();
    sender.pending_line.reset();
    sender.active_block.reset();
    sender.motion_lines.clear();
    sender.in_flight_lines.clear();
    sender.controller_error_state = false;
    sender.blocked_lines.clear();
    sender.sent = sender.received = 0;
}

SenderSnapshot sender_status(const Sender& sender) {
    SenderSnapshot snapshot;
    snapshot.name = sender.name;
    // Held is what the machine is: a wait of the program's own or a pause
    // the machine has yet to reach stops only the streaming.
    const bool own_wait = sender.hold_reason && sender.hold_reason->data == "%wait" && !sender.hold_reason->err;
    snapshot.hold = (sender.hold_reason.has_value() && (sender.machine_held || (!own_wait && !sender.hold_ahead))) ||
                    sender.machine_door;
    // An open door sets hold by itself, so hold can be true with no reason given.
    if (snapshot.hold) snapshot.hold_reason = sender.hold_reason;
    snapshot.size = sender.loaded() ? sender.source->size : 0;
    snapshot.total = sender.total;
    snapshot.sent = program_terms(sender, sender.sent);
    snapshot.received = program_terms(sender, sender.received);
    snapshot.start_line = sender.active_block   ? sender.active_block->start_line
                          : sender.staged_block ? sender.staged_block->start_line
                                                : 1;
    snapshot.stopped_line = sender.stopped_line;
    snapshot.start_time = sender.start_time;
    snapshot.finish_time = sender.finish_time;
    snapshot.elapsed_time = sender.elapsed_time;
    snapshot.remaining_time = sender.remaining_time;
    return snapshot;
}

std::uint64_t sender_program_line(const Sender& sender, std::uint64_t position) {
    return std::max<std::uint64_t>(program_terms(sender, position), 1);
}

// Takes a zero-based program index. The reader is kept between calls, so reading in order costs
// one line a call, while going back reopens the program and reads from its start.
io::IoResult<std::string> sender_read_program_line(Sender& sender, std::uint64_t index) {
    if (!sender.loaded()) return io::io_error(io::IoErrorKind::Other, "no program is loaded");
    if (!sender.reader || sender.reader->next_index > index) {
        auto reader = open_reader(sender);
        if (!reader) {
            sender.reader.reset();
            return std::unexpected(reader.error());
        }
        sender.reader.emplace(StoredReader{std::move(*reader), 0});
    }
    StoredReader& stored = *sender.reader;
    for (;;) {
        auto line = next_text_line(stored.reader);
        if (!line) {
            // A failed reader is dropped, so the next call opens a fresh one rather than going on
            // from an unknown place.
            sender.reader.reset();
            return std::unexpected(line.error());
        }
        if (!*line) {
            sender.reader.reset();
            return io::io_error(io::IoErrorKind::Other, "the program is shorter than loaded");
        }
        ++stored.next_index;
        if (stored.next_index == index + 1) return std::move(**line);
    }
}

// Reads the line after sent without advancing; sender_count_sent does that, using the has_motion
// set here.
io::IoResult<std::string> sender_next_line(Sender& sender) {
    std::string line;
    const std::uint64_t sent = sender.sent;
    const std::uint64_t k = block_size(sender);
    if (sender.active_block) {
        std::uint64_t before = sender.active_block->start_line - 1;
        if (sent >= before && sent < before + k) {
            line = sender.active_block->lines[sent - before];
            sender.has_motion = line_has_axis_word(line);
            return line;
        }
    }
    std::uint64_t index = (sender.active_block && sent >= k) ? sent - k : sent;
    auto read = sender_read_program_line(sender, index);
    if (!read) return read;
    sender.has_motion = line_has_axis_word(*read);
    return read;
}

void sender_count_sent(Sender& sender) {
    ++sender.sent;
    if (!sender.has_motion) return;
    // Dropping the oldest entry bounds the list, and so how far back sender_resume_line can look.
    if (sender.motion_lines.size() >= Sender::kMotionLinesLimit) sender.motion_lines.pop_front();
    sender.motion_lines.push_back(sender.sent);
}

bool sender_start_clock(Sender& sender, std::uint64_t now) {
    // The clock starts only before the first line of the run; once a line is counted, later calls
    // change nothing.
    if (sender_total_lines(sender) == 0 || sender.sent != sender_position_before_run(sender)) return false;
    sender.start_time = now;
    sender.finish_time = sender.elapsed_time = sender.remaining_time = 0;
    sender.run_time = 0;
    sender.clock_at = now;
    return true;
}

void sender_follow_clock(Sender& sender, bool running, std::uint64_t now) {
    if (sender.start_time == 0 || now <= sender.clock_at) return;
    if (running) sender.run_time += now - sender.clock_at;
    // The mark moves on during a pause too, so paused time is never added later. From 1000,
    // running to 1500, paused to 4000 and running to 4200 gives 700.
    sender.clock_at = now;
}

bool sender_update_times(Sender& sender, std::uint64_t now) {
    // Pauses apart, as the run's record counts its time.
    sender_follow_clock(sender, true, now);
    sender.elapsed_time = sender.run_time;
    const std::uint64_t before = sender_position_before_run(sender);
    const std::uint64_t total_lines = sender_total_lines(sender);
    // The first second, or a run without answers, is too little for a rate, and the last estimate
    // stays. After 10000 ms with 50 of 200 lines answered, the rate is 200 ms a line and 30000 ms
    // remain.
    if (sender.elapsed_time >= 1000 && sender.received > before) {
        double rate = static_cast<double>(sender.elapsed_time) / static_cast<double>(sender.received - before);
        std::uint64_t remaining_lines = total_lines > sender.received ? total_lines - sender.received : 0;
        double remaining = rate * static_cast<double>(remaining_lines);
        if (!(remaining > 0)) {
            sender.remaining_time = 0;
        } else if (remaining >= 18446744073709551615.0) {
            // Converting a double this large to a 64-bit integer is undefined, so the value is
            // capped.
            sender.remaining_time = UINT64_MAX;
        } else {
            sender.remaining_time = static_cast<std::uint64_t>(remaining);
        }
    }
    if (sender.received >= total_lines && sender.finish_time == 0) {
        // Zero means not finished, so a time of 0 is stored as 1. That keeps the true result to
        // one call per finish, until finish_time is reset.
        sender.finish_time = now == 0 ? 1 : now;
        return true;
    }
    return false;
}

bool line_has_axis_word(std::string_view line) {
    // Comments first, the way the sender has always scanned them: a ";" ends
    // the line, "( ... )" is cut, and an unclosed "(" runs to a ";" or the end.
    std::string text;
    std::string_view rest = line;
    for (;;) {
        auto semicolon = rest.find(';');
        auto open = rest.find('(');
        if (semicolon != std::string_view::npos && (open == std::string_view::npos || semicolon < open)) {
            text += rest.substr(0, semicolon);
            break;
        }
        if (open == std::string_view::npos) {
            text += rest;
            break;
        }
        auto close = rest.find(')', open + 1);
        if (close == std::string_view::npos) {
            auto end = rest.find(';', open + 1);
            text += rest.substr(0, end);
            break;
        }
        // The pieces around a comment are joined directly, so "X(a)10" is scanned as "X10".
        text += rest.substr(0, open);
        rest = rest.substr(close + 1);
    }
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != 'A' && c != 'B' && c != 'C' && c != 'X' && c != 'Y' && c != 'Z') continue;
        // Blanks may separate the letter from its number: "x -5" counts, while an "X" at the end
        // of the text does not.
        std::size_t j = i + 1;
        while (j < text.size() && is_space(text[j])) ++j;
        if (j < text.size()) {
            char d = text[j];
            if ((d >= '0' && d <= '9') || d == '+' || d == '-' || d == '.') return true;
        }
    }
    return false;
}

}  // namespace cnc::controller
