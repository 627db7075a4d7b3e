#pragma once
// The workbench server child: how it ends when the program exits.

#include <chrono>

namespace vantrel {

struct Shell;

// Takes the stored server out of the shell, closes its standard input, waits up to `grace`
// (checking every `poll`) for it to end and terminates it if it is still running.
// Does nothing when no server is stored.
void stop_workbench(Shell& shell, std::chrono::milliseconds grace = std::chrono::seconds(5),
                    std::chrono::milliseconds poll = std::chrono::milliseconds(100));

}  // namespace vantrel
