#include "platform/file.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace vantrel::platform {

File::File(File&& other) noexcept : handle_(other.release()) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}

File::~File() { close(); }

bool File::is_open() const noexcept { return handle_ >= 0; }

File::native_handle_type File::release() noexcept {
    int h = handle_;
    handle_ = -1;
    return h;
}

void File::close() noexcept {
    if (handle_ >= 0) {
        ::close(handle_);  // not retried on EINTR: the descriptor is released either way on Linux
        handle_ = -1;
    }
}

std::size_t File::read(char* buffer, std::size_t size, std::error_code& ec) noexcept {
    ec.clear();
    if (handle_ < 0) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return 0;
    }
    for (;;) {
        ssize_t n = ::read(handle_, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        ec.assign(errno, std::system_category());
        return 0;
    }
}

namespace {

// Blocks SIGPIPE on the calling thread while it lives; a SIGPIPE raised by a write to a closed
// pipe is consumed afterwards instead of ending the process, and the write reports EPIPE.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
    }
    ~SigpipeGuard() {
        if (broke_ && !was_pending_) {
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    void broke() { broke_ = true; }

private:
    sigset_t old_;
    bool was_pending_ = false;
    bool broke_ = false;
};

}  // namespace

bool File::write_all(std::string_view data, std::error_code& ec) noexcept {
    ec.clear();
    if (handle_ < 0) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    SigpipeGuard guard;
    while (!data.empty()) {
        ssize_t n = ::write(handle_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) guard.broke();
            ec.assign(errno, std::system_category());
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace vantrel::platform
