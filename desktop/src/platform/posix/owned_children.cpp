#include "platform/posix/owned_children.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/child.hpp"
#include "platform/posix/descriptors.hpp"

namespace vantrel::platform {

namespace posix {

namespace {

// The thread that forks owned children. It never ends, so their parent-death signal fires only
// when the process does.
class ForkThread {
public:
    // Runs `job` on the thread and waits for it; false (job not run) when the thread cannot start.
    bool run(const std::function<void()>& job) {
        std::lock_guard<std::mutex> one_caller(caller_);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!tried_) {
            tried_ = true;
            try {
                std::thread([this] { loop(); }).detach();
                running_ = true;
            } catch (const std::system_error&) {
            }
        }
        if (!running_) return false;
        job_ = &job;
        done_ = false;
        wake_.notify_all();
        wake_.wait(lock, [this] { return done_; });
        return true;
    }

private:
    [[noreturn]] void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return job_ != nullptr; });
            (*job_)();
            job_ = nullptr;
            done_ = true;
            wake_.notify_all();
        }
    }

    std::mutex caller_;  // one job at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    const std::function<void()>* job_ = nullptr;
    bool done_ = false;
    bool tried_ = false;
    bool running_ = false;
};

// The owned children not yet reaped, and the guard.
struct OwnedSet {
    std::mutex mutex;
    std::vector<pid_t> pids;
    bool closing = false;
    bool guard_tried = false;
    int guard = -1;  // the shell's end of the guard's socket
};

// Never destroyed: the fork thread and late reapers may use them while the process exits.
ForkThread& fork_thread() {
    static ForkThread* instance = new ForkThread;
    return *instance;
}

OwnedSet& owned_set() {
    static OwnedSet* instance = new OwnedSet;
    return *instance;
}

// The guard's table of live groups: fixed storage, since after fork the guard may call nothing
// that allocates.
pid_t guard_groups[kGuardSlots];

// A record on the guard's socket: a positive id adds that group, a negative one removes it.
void tell_guard(int guard, pid_t record) noexcept {
    if (guard < 0) return;
    while (::send(guard, &record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void guard_main(int socket, long max_fd) noexcept {
    ::prctl(PR_SET_NAME, "vantrel-guard");  // as ps and /proc/<pid>/comm show it
    // A group of its own, so that a terminal's signals for the shell do not end it first.
    ::setpgid(0, 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, nullptr);
    ::sigaction(SIGHUP, &ignore, nullptr);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
    close_from(3, socket, max_fd);

    int count = 0;
    for (;;) {
        pid_t record = 0;
        ssize_t n = ::recv(socket, &record, sizeof record, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // every copy of the shell's end is closed: the shell has ended
        if (n != static_cast<ssize_t>(sizeof record) || record == 0) continue;
        if (record > 0) {
            if (count < kGuardSlots) guard_groups[count++] = record;
        } else {
            for (int i = 0; i < count; ++i) {
                if (guard_groups[i] == -record) {
                    guard_groups[i] = guard_groups[--count];
                    break;
                }
            }
        }
    }
    for (int i = 0; i < count; ++i) kill_group(guard_groups[i]);
    ::_exit(0);
}

// Starts the guard; returns the shell's end of its socket, or -1 (the children then rely on their
// parent-death signal alone).
int start_guard() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    sv[0] = lift_fd(sv[0]);
    sv[1] = lift_fd(sv[1]);
    if (sv[0] < 0 || sv[1] < 0) {
        if (sv[0] >= 0) ::close(sv[0]);
        if (sv[1] >= 0) ::close(sv[1]);
        return -1;
    }
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
    pid_t pid = ::fork();
    if (pid == 0) guard_main(sv[1], max_fd);
    ::close(sv[1]);
    if (pid < 0) {
        ::close(sv[0]);
        return -1;
    }
    return sv[0];
}

}  // namespace

bool adopt_in_child(const OwnedChildSetup& setup) noexcept {
    if (setup.death_signal) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The shell may have died between fork and prctl: then nobody would send the signal.
        if (::getppid() != setup.shell) return false;
    }
    ::setpgid(0, 0);
    tell_guard(setup.guard, ::getpid());  // before exec, so before any grandchild exists
    return true;
}

pid_t fork_owned(void (*in_child)(const OwnedChildSetup&, void*), void* data, std::error_code& ec) {
    ec.clear();
    pid_t pid = -1;
    int error = 0;
    auto fork_here = [&](bool death_signal) {
        OwnedSet& owned = owned_set();
        std::lock_guard<std::mutex> lock(owned.mutex);
        if (owned.closing) {
            error = ECANCELED;
            return;
        }
        if (!owned.guard_tried) {
            owned.guard_tried = true;
            owned.guard = start_guard();
        }
        const OwnedChildSetup setup{::getpid(), death_signal, owned.guard};
        pid = ::fork();
        if (pid == 0) in_child(setup, data);  // does not return
        if (pid < 0) {
            error = errno;
            return;
        }
        ::setpgid(pid, pid);  // the child does the same; whichever comes second fails harmlessly
        owned.pids.push_back(pid);
    };
    // Without the fork thread the child gets no parent-death signal: it would fire when the
    // calling thread ends. The guard and the group still end it with the shell.
    if (!fork_thread().run([&] { fork_here(true); })) fork_here(false);
    if (pid < 0) ec.assign(error, std::system_category());
    return pid;
}

void release_owned(pid_t pid) noexcept {
    OwnedSet& owned = owned_set();
    std::lock_guard<std::mutex> lock(owned.mutex);
    auto it = std::find(owned.pids.begin(), owned.pids.end(), pid);
    if (it == owned.pids.end()) return;
    ::kill(-pid, SIGKILL);  // what it left running in its group; the unreaped leader keeps the id ours
    owned.pids.erase(it);
    tell_guard(owned.guard, -pid);
}

void kill_group(pid_t pid) noexcept {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

}  // namespace posix

void end_owned_children() {
    posix::OwnedSet& owned = posix::owned_set();
    std::lock_guard<std::mutex> lock(owned.mutex);
    owned.closing = true;
    // Registered means not yet reaped (a child leaves the set, under this lock, before it is
    // reaped), so every id still names our child and its group.
    for (pid_t pid : owned.pids) posix::kill_group(pid);
}

}  // namespace vantrel::platform
