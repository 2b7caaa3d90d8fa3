#pragma once
// The cutting of the driver's output streams into lines, shared by its
// standard output (the line protocol and its log lines) and its standard
// error (log lines only).

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessaline {

// At most this many bytes, the LF included, make one line; the rest of a
// longer line begins the next.
inline constexpr std::size_t kDriverLineLimit = 8 * 1024 * 1024;

// Bytes in as they were read, whole lines out (each with its LF, but for a
// line cut at the limit and the unfinished last one).
class DriverLineSplitter {
public:
    explicit DriverLineSplitter(std::size_t limit = kDriverLineLimit) : limit_(std::max<std::size_t>(limit, 1)) {}

    // Hands every line the chunk completes to `on_line`, in order.
    template <typename OnLine>
    void feed(std::string_view chunk, OnLine&& on_line) {
        while (!chunk.empty()) {
            const std::size_t room = limit_ - line_.size();
            const std::size_t lf = chunk.substr(0, room).find('\n');
            const bool complete = lf != std::string_view::npos;
            const std::size_t take = complete ? lf + 1 : std::min(room, chunk.size());
            if (line_.empty() && (complete || take == limit_)) {
                on_line(chunk.substr(0, take));  // a line wholly in the chunk needs no copy
            } else {
                line_.append(chunk.substr(0, take));
                if (complete || line_.size() == limit_) flush(on_line);
            }
            chunk.remove_prefix(take);
        }
    }

    // The stream has ended: its last line, when it had no LF.
    template <typename OnLine>
    void finish(OnLine&& on_line) {
        if (!line_.empty()) flush(on_line);
    }

private:
    template <typename OnLine>
    void flush(OnLine& on_line) {
        on_line(std::string_view(line_));
        line_.clear();
    }

    std::size_t limit_;
    std::string line_;
};

}  // namespace tessaline
