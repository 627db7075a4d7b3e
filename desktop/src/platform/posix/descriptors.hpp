#pragma once
// Descriptor helpers for forked children. Included only by the POSIX platform sources.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vantrel::platform::posix {

// Moves `fd` to a number of at least 3, so that placing the standard streams cannot clobber it.
inline int lift_fd(int fd) {
    if (fd < 0 || fd >= 3) return fd;
    int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return lifted;
}

// Closes every descriptor from `low` upwards except `keep` (-1: none). Async-signal-safe: for
// the forked child only.
inline void close_from(int low, int keep, long max_fd) noexcept {
#ifdef SYS_close_range
    bool done = true;
    if (keep > low && ::syscall(SYS_close_range, low, keep - 1, 0) != 0) done = false;
    const long first_above = keep >= low ? keep + 1 : low;
    if (done && ::syscall(SYS_close_range, first_above, ~0U, 0) != 0) done = false;
    if (done) return;
#endif
    for (long fd = low; fd < max_fd; ++fd) {
        if (fd != keep) ::close(static_cast<int>(fd));
    }
}

}  // namespace vantrel::platform::posix
