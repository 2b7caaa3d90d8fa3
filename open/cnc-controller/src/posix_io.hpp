#pragma once
// Small helpers shared by the serial and TCP transports: an owned file
// descriptor and the mapping of errno values onto IoError kinds.

#include "cnc/controller/transport.hpp"

#include <string>
#include <utility>

namespace cnc::controller::detail {

io::IoErrorKind io_error_kind_from_errno(int err);

// An IoError for errno `err`; the message is the system's description,
// prefixed with `what` when given ("cannot open /dev/ttyUSB0: ...").
io::IoError io_error_from_errno(int err, const std::string& what = {});

inline std::unexpected<io::IoError> errno_error(int err, const std::string& what = {}) {
    return std::unexpected(io_error_from_errno(err, what));
}

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

    // A second descriptor for the same open file (close-on-exec).
    io::IoResult<UniqueFd> duplicate() const;

private:
    int fd_ = -1;
};

}  // namespace cnc::controller::detail
