/*
 * Maps errno values onto the transports' error kinds and implements the parts of UniqueFd that
 * make system calls. Codes without a kind of their own become Other, with the system's description
 * kept in the message.
 */
#include "posix_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace cnc::controller::detail {

io::IoErrorKind io_error_kind_from_errno(int err) {
    switch (err) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return io::IoErrorKind::NotFound;
        case EINVAL:
            return io::IoErrorKind::InvalidInput;
        case ETIMEDOUT:
            return io::IoErrorKind::TimedOut;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Where both names have the same value, a second case label would not compile.
        case EWOULDBLOCK:
#endif
            return io::IoErrorKind::WouldBlock;
        case EINTR:
            return io::IoErrorKind::Interrupted;
        case ECONNREFUSED:
            return io::IoErrorKind::ConnectionRefused;
        case EPIPE:
        case ECONNRESET:
            return io::IoErrorKind::BrokenPipe;
        default:
            return io::IoErrorKind::Other;
    }
}

io::IoError io_error_from_errno(int err, const std::string& what) {
    std::string description = std::strerror(err);
    return io::IoError{io_error_kind_from_errno(err), what.empty() ? description : what + ": " + description};
}

void UniqueFd::reset(int fd) {
    // A negative value means that no descriptor is owned.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

io::IoResult<UniqueFd> UniqueFd::duplicate() const {
    // The copy shares the file offset and status flags with the original but is closed separately.
    int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno_error(errno, "cannot duplicate the handle");
    return UniqueFd(copy);
}

}  // namespace cnc::controller::detail
