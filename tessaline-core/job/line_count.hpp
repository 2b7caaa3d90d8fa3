#pragma once
// Line counting of stored programs, fed piece by piece: a carriage return
// ends a line, a line feed ends one unless the byte before it (possibly the
// last byte of the previous piece) is a carriage return, so CR, LF and CR LF
// each end exactly one line; a last line without an end counts too.

#include <cstdint>
#include <string_view>

namespace tessaline::job {

class LineCount {
public:
    void feed(std::string_view piece) {
        for (char byte : piece) {
            if (byte == '\r') {
                ++ended_;
                after_cr_ = true;
                open_ = false;
            } else if (byte == '\n') {
                if (!after_cr_) ++ended_;
                after_cr_ = false;
                open_ = false;
            } else {
                after_cr_ = false;
                open_ = true;
            }
        }
    }

    std::uint64_t total() const { return ended_ + (open_ ? 1 : 0); }

private:
    std::uint64_t ended_ = 0;
    bool after_cr_ = false;  // the last byte seen was a carriage return
    bool open_ = false;      // the last byte seen was neither CR nor LF
};

}  // namespace tessaline::job
