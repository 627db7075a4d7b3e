#include "shell/workbench.hpp"

#include <system_error>
#include <thread>

#include "shell/shell.hpp"

namespace vantrel {

void stop_workbench(Shell& shell, std::chrono::milliseconds grace, std::chrono::milliseconds poll) {
    auto guard = shell.workbench_child.lock();
    if (!guard->has_value()) return;
    platform::Child child = std::move(**guard);
    guard->reset();
    child.close_stdin();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        std::error_code ec;
        if (std::chrono::steady_clock::now() >= deadline) {
            child.terminate(ec);  // terminate() also reaps the child
            break;
        }
        if (child.try_wait(ec)) break;  // a failed check is ignored: the deadline still ends the wait
        std::this_thread::sleep_for(poll);
    }
    // The lock is held until here, so a launch finishing during exit waits for it.
}

}  // namespace vantrel
