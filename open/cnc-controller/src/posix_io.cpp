#include "posix_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace cnc::controller::detail {

IoErrorKind io_error_kind_from_errno(int err) {
    switch (err) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return IoErrorKind::NotFound;
        case EINVAL:
            return IoErrorKind::InvalidInput;
        case ETIMEDOUT:
            return IoErrorKind::TimedOut;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return IoErrorKind::WouldBlock;
        case EINTR:
            return IoErrorKind::Interrupted;
        case ECONNREFUSED:
            return IoErrorKind::ConnectionRefused;
        case EPIPE:
        case ECONNRESET:
            return IoErrorKind::BrokenPipe;
        default:
            return IoErrorKind::Other;
    }
}

IoError io_error_from_errno(int err, const std::string& what) {
    std::string description = std::strerror(err);
    return IoError{io_error_kind_from_errno(err), what.empty() ? description : what + ": " + description};
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

IoResult<UniqueFd> UniqueFd::duplicate() const {
    int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno_error(errno, "cannot duplicate the handle");
    return UniqueFd(copy);
}

}  // namespace cnc::controller::detail
