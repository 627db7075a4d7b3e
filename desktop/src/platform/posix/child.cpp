#include "platform/child.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/env.hpp"
#include "platform/posix/descriptors.hpp"
#include "platform/posix/owned_children.hpp"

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

// Waits (or with `block` false, checks) until `pid` has ended, without reaping it. 1 when it has
// ended, 0 while it runs, -1 with errno set.
int wait_ended(long pid, bool block) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0)
            return info.si_pid != 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

// Reaps `pid` on a thread of its own, so that a child still running when its handle goes away
// never stays a zombie and the owner never blocks on it.
void hand_to_reaper(pid_t pid, bool owned) {
    try {
        std::thread([pid, owned] {
            if (owned && wait_ended(pid, true) == 1) posix::release_owned(pid);
            int raw = 0;
            wait_pid(pid, raw, 0);
        }).detach();
    } catch (...) {
        // No thread available: the child stays unreaped until the shell exits.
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

// Everything the forked child needs, prepared before the fork.
struct ExecPlan {
    char* const* argv;
    char* const* envp;
    const StreamFds* fds;
    int status_fd;
    long max_fd;
};

// The forked child: standard streams in place, every other descriptor closed, then exec. Only
// async-signal-safe calls.
[[noreturn]] void exec_child(const ExecPlan& plan) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    for (int i = 0; i < 3; ++i) {
        if (plan.fds[i].child >= 0 && ::dup2(plan.fds[i].child, i) < 0) report_and_exit(plan.status_fd);
    }
    posix::close_from(3, plan.status_fd, plan.max_fd);
    ::execve(plan.argv[0], plan.argv, plan.envp);
    report_and_exit(plan.status_fd);
}

[[noreturn]] void exec_owned_child(const posix::OwnedChildSetup& setup, void* plan) {
    if (!posix::adopt_in_child(setup)) ::_exit(127);
    exec_child(*static_cast<const ExecPlan*>(plan));
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      owned_(other.owned_),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
    other.pid_ = -1;
    other.owned_ = false;
    other.status_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        reset();
        pid_ = other.pid_;
        owned_ = other.owned_;
        status_ = other.status_;
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        other.pid_ = -1;
        other.owned_ = false;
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
        if (!try_wait(ec) && !ec) hand_to_reaper(static_cast<pid_t>(pid_), owned_);
    }
    pid_ = -1;
    owned_ = false;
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
    if (owned_) {
        // An owned child is released (its group ended) once it has ended but before it is reaped.
        int ended = wait_ended(pid_, block);
        if (ended == 0) return std::nullopt;
        if (ended < 0) {
            ec = last_error();
            return std::nullopt;
        }
        posix::release_owned(static_cast<pid_t>(pid_));
        owned_ = false;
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
    // Until it is reaped the process id cannot be reused, so the signal reaches our child (or its
    // zombie). An owned child's group goes with it.
    if (owned_) ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH) {
        ec = last_error();
        return false;
    }
    std::optional<int> status = reap(true, ec);
    if (!status) return false;
    if (*status == 128 + SIGKILL) status_ = 1;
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
            fds[i].child = posix::lift_fd(fds[i].child);
            if (fds[i].child < 0) {
                return fail(last_error());
            }
        }
    }
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        return fail(last_error());
    }
    exec_pipe[1] = posix::lift_fd(exec_pipe[1]);
    if (exec_pipe[1] < 0) {
        return fail(last_error());
    }
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;

    ExecPlan plan{argv.data(), envp.data(), fds, exec_pipe[1], max_fd};
    pid_t pid;
    if (command.owned) {
        std::error_code fork_ec;
        pid = posix::fork_owned(exec_owned_child, &plan, fork_ec);
        if (pid < 0) return fail(fork_ec);
    } else {
        pid = ::fork();
        if (pid < 0) return fail(last_error());
        if (pid == 0) exec_child(plan);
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
        if (command.owned && wait_ended(pid, true) == 1) posix::release_owned(pid);
        int raw = 0;
        wait_pid(pid, raw, 0);
        for (auto& s : fds) close_fd(s.parent);
        ec.assign(child_errno, std::system_category());
        return Child();
    }

    Child child;
    child.pid_ = pid;
    child.owned_ = command.owned;
    child.stdin_ = File(fds[0].parent);
    child.stdout_ = File(fds[1].parent);
    child.stderr_ = File(fds[2].parent);
    return child;
}

}  // namespace vantrel::platform
