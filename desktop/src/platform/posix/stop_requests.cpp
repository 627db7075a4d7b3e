#include "platform/stop_requests.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace vantrel::platform {

namespace {

int g_wake_fd = -1;
volatile sig_atomic_t g_requested = 0;

void on_signal(int sig) {
    const int saved = errno;
    if (g_requested) {
        // Asked again while stopping: the default action, now (the signal stays blocked until
        // this handler returns, then ends the process).
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    } else {
        g_requested = 1;
        const char byte = 1;
        while (::write(g_wake_fd, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    errno = saved;
}

}  // namespace

void watch_stop_requests(std::function<void()> on_stop) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    try {
        std::thread([fd = p[0], on_stop = std::move(on_stop)] {
            char byte;
            while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
            }
            on_stop();
        }).detach();
    } catch (const std::system_error&) {
        ::close(p[0]);
        ::close(p[1]);
        return;  // the signals keep their default action
    }
    g_wake_fd = p[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace vantrel::platform
