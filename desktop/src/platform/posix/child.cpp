#include "platform/child.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/env.hpp"

namespace vantrel::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// waitpid, retried on EINTR: the process id, 0 (WNOHANG, still running) or -1 with errno set.
pid_t wait_pid(long pid, int& raw, int flags) {
    for (;;) {
        pid_t r = ::waitpid(static_cast<pid_t>(pid), &raw, flags);
        if (r >= 0 || errno != EINTR) return r;
    }
}

int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return raw;
}

// Reaps `pid` on a thread of its own, so that a child still running when its handle goes away
// never stays a zombie and the owner never blocks on it.
void hand_to_reaper(pid_t pid) {
    try {
        std::thread([pid] {
            int raw = 0;
            wait_pid(pid, raw, 0);
        }).detach();
    } catch (...) {
        // No thread available: the child stays unreaped until the shell exits.
    }
}

// Moves `fd` to a number of at least 3, so that placing the standard streams cannot clobber it.
int lift_fd(int fd) {
    if (fd >= 3) return fd;
    int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return lifted;
}

// Closes every descriptor from `low` upwards except `keep`. Runs in the forked child only.
void close_from(int low, int keep, long max_fd) {
#ifdef SYS_close_range
    bool done = true;
    if (keep > low && ::syscall(SYS_close_range, low, keep - 1, 0) != 0) done = false;
    if (done && ::syscall(SYS_close_range, keep + 1, ~0U, 0) != 0) done = false;
    if (done) return;
#endif
    for (long fd = low; fd < max_fd; ++fd) {
        if (fd != keep) ::close(static_cast<int>(fd));
    }
}

// In the forked child: sends errno to the parent through the exec-status pipe and exits.
[[noreturn]] void report_and_exit(int status_fd) {
    int err = errno;
    while (::write(status_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Child-side descriptor of one stream (-1: inherit) and, for a pipe, the shell's end.
struct StreamFds {
    int child = -1;
    int parent = -1;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
    other.pid_ = -1;
    other.status_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        reset();
        pid_ = other.pid_;
        status_ = other.status_;
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        other.pid_ = -1;
        other.status_.reset();
    }
    return *this;
}

Child::~Child() { reset(); }

void Child::reset() noexcept {
    stdin_.close();
    stdout_.close();
    stderr_.close();
    if (pid_ > 0 && !status_) {
        std::error_code ec;
        if (!try_wait(ec) && !ec) hand_to_reaper(static_cast<pid_t>(pid_));
    }
    pid_ = -1;
    status_.reset();
}

bool Child::valid() const noexcept { return pid_ > 0; }

std::optional<int> Child::reap(bool block, std::error_code& ec) {
    ec.clear();
    if (status_) return status_;
    if (pid_ <= 0) {
        ec = std::make_error_code(std::errc::no_child_process);
        return std::nullopt;
    }
    int raw = 0;
    pid_t r = wait_pid(pid_, raw, block ? 0 : WNOHANG);
    if (r == 0) return std::nullopt;
    if (r != pid_) {
        ec = last_error();
        return std::nullopt;
    }
    status_ = decode_status(raw);
    return status_;
}

std::optional<int> Child::wait(std::error_code& ec) { return reap(true, ec); }

std::optional<int> Child::try_wait(std::error_code& ec) { return reap(false, ec); }

bool Child::terminate(std::error_code& ec) {
    ec.clear();
    if (status_) return true;
    if (pid_ <= 0) {
        ec = std::make_error_code(std::errc::no_child_process);
        return false;
    }
    // Until it is reaped the process id cannot be reused, so the signal reaches our child (or its zombie).
    if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH) {
        ec = last_error();
        return false;
    }
    int raw = 0;
    if (wait_pid(pid_, raw, 0) != pid_) {
        ec = last_error();
        return false;
    }
    status_ = (WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) ? 1 : decode_status(raw);
    return true;
}

Child spawn(const Command& command, std::error_code& ec) {
    ec.clear();

    // Everything the forked child needs is prepared here: after fork only async-signal-safe calls.
    std::string program = command.program.string();
    std::vector<std::string> arg_strings;
    arg_strings.reserve(command.args.size() + 1);
    arg_strings.push_back(program);
    arg_strings.insert(arg_strings.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    EnvPairs env = build_environment(current_environment(), command.env_remove, command.env_set);
    std::vector<std::string> env_strings;
    env_strings.reserve(env.size());
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    StreamFds fds[3];
    int exec_pipe[2] = {-1, -1};
    // Failure before the child runs: close what was opened and report `error`.
    auto fail = [&](std::error_code error) {
        for (auto& s : fds) {
            close_fd(s.child);
            close_fd(s.parent);
        }
        close_fd(exec_pipe[0]);
        close_fd(exec_pipe[1]);
        ec = error;
        return Child();
    };

    const Stdio* streams[3] = {&command.std_in, &command.std_out, &command.std_err};
    for (int i = 0; i < 3; ++i) {
        switch (streams[i]->kind()) {
            case Stdio::Kind::inherit:
                break;
            case Stdio::Kind::null:
                fds[i].child = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                if (fds[i].child < 0) {
                    return fail(last_error());
                }
                break;
            case Stdio::Kind::pipe: {
                int p[2];
                if (::pipe2(p, O_CLOEXEC) != 0) {
                    return fail(last_error());
                }
                // stdin: the child reads p[0]; stdout/stderr: the child writes p[1].
                fds[i].child = i == 0 ? p[0] : p[1];
                fds[i].parent = i == 0 ? p[1] : p[0];
                break;
            }
            case Stdio::Kind::file: {
                const File* file = streams[i]->file();
                if (!file || !file->is_open()) {
                    return fail(std::make_error_code(std::errc::bad_file_descriptor));
                }
                fds[i].child = ::fcntl(file->native_handle(), F_DUPFD_CLOEXEC, 3);
                if (fds[i].child < 0) {
                    return fail(last_error());
                }
                break;
            }
        }
        if (fds[i].child >= 0) {
            fds[i].child = lift_fd(fds[i].child);
            if (fds[i].child < 0) {
                return fail(last_error());
            }
        }
    }
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        return fail(last_error());
    }
    exec_pipe[1] = lift_fd(exec_pipe[1]);
    if (exec_pipe[1] < 0) {
        return fail(last_error());
    }
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;

    pid_t pid = ::fork();
    if (pid < 0) {
        return fail(last_error());
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        for (int i = 0; i < 3; ++i) {
            if (fds[i].child >= 0 && ::dup2(fds[i].child, i) < 0) report_and_exit(exec_pipe[1]);
        }
        close_from(3, exec_pipe[1], max_fd);
        ::execve(argv[0], argv.data(), envp.data());
        report_and_exit(exec_pipe[1]);
    }

    for (auto& s : fds) close_fd(s.child);
    close_fd(exec_pipe[1]);
    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(exec_pipe[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    close_fd(exec_pipe[0]);
    if (got > 0) {
        int raw = 0;
        wait_pid(pid, raw, 0);
        for (auto& s : fds) close_fd(s.parent);
        ec.assign(child_errno, std::system_category());
        return Child();
    }

    Child child;
    child.pid_ = pid;
    child.stdin_ = File(fds[0].parent);
    child.stdout_ = File(fds[1].parent);
    child.stderr_ = File(fds[2].parent);
    return child;
}

}  // namespace vantrel::platform
