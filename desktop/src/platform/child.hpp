#pragma once
// Child processes: what to start (`Command`), how each standard stream is connected
// (`Stdio`), and the handle of a started process (`Child`).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/file.hpp"

namespace vantrel::platform {

// Where one standard stream of a child goes.
class Stdio {
public:
    enum class Kind { inherit, null, pipe, file };

    static Stdio inherit() { return Stdio(Kind::inherit); }
    static Stdio null() { return Stdio(Kind::null); }
    static Stdio pipe() { return Stdio(Kind::pipe); }
    // An open file; the child gets its own duplicate, the caller's handle stays open
    // for as long as this object or a copy of it lives.
    static Stdio file(File file) {
        Stdio s(Kind::file);
        s.file_ = std::make_shared<File>(std::move(file));
        return s;
    }

    Kind kind() const noexcept { return kind_; }
    const File* file() const noexcept { return file_.get(); }

private:
    explicit Stdio(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::shared_ptr<File> file_;
};

// A child command, not yet started.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;       // without the program itself
    std::vector<std::string> env_remove; // removed from the inherited environment first
    EnvPairs env_set;                    // then set in order; a later pair with the same name wins
    bool no_window = false;              // CREATE_NO_WINDOW on Windows; nothing to do on POSIX
    // An owned child ends with the shell, however the shell ends; so does whatever it starts. On
    // POSIX it leads a process group of its own, gets SIGKILL as its parent-death signal and is
    // known to a guard process that kills its group when the shell dies; terminate() kills the
    // group, and what the child leaves running in its group when it ends is killed as it is reaped.
    // On Windows it runs in the shell's job object, which ends it and everything it started when
    // the shell's last handle closes. Programs handed over to the user (the opener, the file
    // manager) are not owned.
    bool owned = true;
    Stdio std_in = Stdio::inherit();
    Stdio std_out = Stdio::inherit();
    Stdio std_err = Stdio::inherit();
};

// A started child process. Move-only; not synchronised (the owner serialises access).
// Exit statuses are 32-bit signed codes; on POSIX a child ended by signal N reports 128 + N,
// except one ended by terminate(), which reports 1.
// Destroying a Child closes its pipes and never kills the child. On POSIX a child that has not
// been reaped yet is reaped at once if it has ended, otherwise handed to a background reaper; on
// Windows closing the process handle is all that is needed.
class Child {
public:
    Child() noexcept = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    bool valid() const noexcept;
    explicit operator bool() const noexcept { return valid(); }
    long id() const noexcept { return pid_; }

    // Pipe ends on the shell's side; empty unless the stream was Stdio::pipe().
    File& stdin_pipe() noexcept { return stdin_; }
    File& stdout_pipe() noexcept { return stdout_; }
    File& stderr_pipe() noexcept { return stderr_; }
    // Moves the stdout pipe out, e.g. to a reading thread.
    File take_stdout() noexcept { return std::move(stdout_); }
    void close_stdin() noexcept { stdin_.close(); }

    // Blocks until the child exits; returns its exit status, or nullopt with `ec` set.
    std::optional<int> wait(std::error_code& ec);
    // Never blocks: the exit status if the child has ended, nullopt while it runs
    // (`ec` clear) or on error (`ec` set).
    std::optional<int> try_wait(std::error_code& ec);
    // Ends the child with exit status 1 and reaps it; on POSIX an owned child's process group goes
    // with it. A child that has already ended counts as success. Returns false with `ec` set on
    // failure.
    bool terminate(std::error_code& ec);
    // The exit status once known.
    std::optional<int> exit_status() const noexcept { return status_; }

private:
    friend Child spawn(const Command&, std::error_code&);
    void reset() noexcept;
    // The exit status once the child has ended; waits for it when `block` is set.
    std::optional<int> reap(bool block, std::error_code& ec);

#ifdef _WIN32
    void* process_ = nullptr;
#endif
    long pid_ = -1;
    bool owned_ = false;
    std::optional<int> status_;
    File stdin_, stdout_, stderr_;
};

// Starts `command`. On failure returns an invalid Child with `ec` set to the system's error
// (including a program that cannot be executed), or to operation_canceled for an owned child
// once end_owned_children() has run. Children inherit no handle of the shell other than their
// three standard streams.
Child spawn(const Command& command, std::error_code& ec);

// The shell's last step: kills every owned child still running, with whatever it started, and
// refuses owned children from then on. Their handles stay valid; waiting on them returns.
void end_owned_children();

}  // namespace vantrel::platform
