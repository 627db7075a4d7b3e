#include <gtest/gtest.h>

#include <chrono>

#include "platform/child.hpp"
#include "shell/shell.hpp"
#include "shell/workbench.hpp"

using namespace vantrel;
using namespace std::chrono;

namespace {

platform::Child start(const char* script) {
    platform::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.std_in = platform::Stdio::pipe();
    command.std_out = platform::Stdio::null();
    command.std_err = platform::Stdio::null();
    std::error_code ec;
    auto child = platform::spawn(command, ec);
    EXPECT_FALSE(ec) << ec.message();
    return child;
}

}  // namespace

TEST(Workbench, NothingStoredIsNothingToDo) {
    Shell shell;
    auto t0 = steady_clock::now();
    stop_workbench(shell);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(50));
}

TEST(Workbench, ServerThatWatchesItsInputEndsByItself) {
    Shell shell;
    *shell.workbench_child.lock() = start("cat >/dev/null; exit 7");
    auto t0 = steady_clock::now();
    stop_workbench(shell, seconds(5), milliseconds(20));
    EXPECT_LT(steady_clock::now() - t0, seconds(3));
    EXPECT_FALSE(shell.workbench_child.lock()->has_value());
}

TEST(Workbench, ServerThatIgnoresItsInputIsTerminatedAtTheDeadline) {
    Shell shell;
    platform::Child child = start("trap '' HUP; exec sleep 30 </dev/null");
    const long pid = child.id();
    *shell.workbench_child.lock() = std::move(child);
    auto t0 = steady_clock::now();
    stop_workbench(shell, milliseconds(400), milliseconds(50));
    auto took = steady_clock::now() - t0;
    EXPECT_GE(took, milliseconds(400));
    EXPECT_LT(took, seconds(5));
    EXPECT_FALSE(shell.workbench_child.lock()->has_value());
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);  // gone and reaped
}
