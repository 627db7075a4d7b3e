#pragma once
// Owned children on POSIX: the children that must end with the shell, however it ends.
//
// - Each owned child leads a process group of its own; terminate() and end_owned_children() kill
//   the whole group, so whatever the child started goes with it; what it leaves running in its
//   group when it ends by itself is killed before it is reaped.
// - Each gets SIGKILL as its parent-death signal. The kernel sends it when the thread that forked
//   the child ends, not the process, so owned children are forked on one thread that lives as
//   long as the process; launch threads come and go.
// - A guard process, forked with the first owned child, hears from every owned child (before its
//   exec) and from the shell (when it reaps one), and kills the groups still alive once the shell's
//   end of their socket closes. That happens however the shell ends, SIGKILL included, and also
//   reaches the grandchildren that the parent-death signal does not.
// Included only by the POSIX platform sources.

#include <sys/types.h>

#include <system_error>

namespace vantrel::platform::posix {

// How many live groups the guard's table holds (the shell has a handful at a time); released
// groups leave it.
inline constexpr int kGuardSlots = 1024;

// What a forked owned child needs to know before its exec.
struct OwnedChildSetup {
    pid_t shell = 0;        // the shell's process id, to notice a shell that died during the fork
    bool death_signal = false;
    int guard = -1;         // the guard's socket, or -1
};

// Runs in the forked child before its exec; async-signal-safe. Returns false when the shell has
// already ended (the child must then exit at once).
bool adopt_in_child(const OwnedChildSetup& setup) noexcept;

// Forks an owned child on the forking thread, under the lock of the owned set: `in_child` runs in
// the child and never returns. Returns the child's id, registered as owned, or -1 with `ec` set:
// ECANCELED once end_owned_children() has run, or the error of fork.
pid_t fork_owned(void (*in_child)(const OwnedChildSetup&, void*), void* data, std::error_code& ec);

// Called for an owned child that has ended, before it is reaped: whatever it left running in its
// process group is killed, and it leaves the owned set. Its id cannot be reused until it is
// reaped, so the kill never reaches a stranger.
void release_owned(pid_t pid) noexcept;

// Kills the group of `pid`, and `pid` itself in case it leads none. Only for unreaped children.
void kill_group(pid_t pid) noexcept;

}  // namespace vantrel::platform::posix
