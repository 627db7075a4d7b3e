#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/child.hpp"
#include "platform/fs.hpp"
#include "process_fixture.hpp"

namespace vantrel::test {
namespace {

using platform::Child;
using platform::Command;
using platform::Stdio;

Command sh(const std::string& body) {
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", body};
    c.std_in = Stdio::null();
    c.std_out = Stdio::null();
    c.std_err = Stdio::null();
    return c;
}

bool reaped_within(long pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!fs::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

using ChildProcess = ProcessTest;

TEST_F(ChildProcess, PipesCarryInputAndOutput) {
    Command c = sh("while read line; do echo \"got $line\"; done");
    c.std_in = Stdio::pipe();
    c.std_out = Stdio::pipe();
    std::error_code ec;
    Child child = platform::spawn(c, ec);
    ASSERT_TRUE(child) << ec.message();
    ASSERT_TRUE(child.stdin_pipe().write_all("a\nb\n", ec));
    child.close_stdin();
    platform::File out = child.take_stdout();
    platform::LineReader reader(out);
    std::string line;
    ASSERT_TRUE(reader.next(line, ec));
    EXPECT_EQ(line, "got a");
    ASSERT_TRUE(reader.next(line, ec));
    EXPECT_EQ(line, "got b");
    EXPECT_FALSE(reader.next(line, ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(child.wait(ec), 0);
}

TEST_F(ChildProcess, OpenFileAsStandardError) {
    std::error_code ec;
    Command c = sh("echo to-the-file >&2; exit 3");
    c.std_err = Stdio::file(platform::open_append(log_, ec));
    Child child = platform::spawn(c, ec);
    ASSERT_TRUE(child);
    EXPECT_EQ(child.wait(ec), 3);
    EXPECT_EQ(log_text(), "to-the-file\n");
}

TEST_F(ChildProcess, StartFailuresReportTheSystemError) {
    std::error_code ec;
    Command missing = sh("");
    missing.program = dir_ / "no-such-program";
    EXPECT_FALSE(platform::spawn(missing, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

    std::ofstream(dir_ / "not-executable") << "#!/bin/sh\n";
    Command denied = sh("");
    denied.program = dir_ / "not-executable";
    EXPECT_FALSE(platform::spawn(denied, ec));
    EXPECT_EQ(ec, std::errc::permission_denied);
}

TEST_F(ChildProcess, OtherDescriptorsAreNotInherited) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    Command c = sh("if [ -e /proc/self/fd/" + std::to_string(leaked) + " ]; then exit 1; else exit 0; fi");
    std::error_code ec;
    Child child = platform::spawn(c, ec);
    ASSERT_TRUE(child);
    EXPECT_EQ(child.wait(ec), 0);
    ::close(leaked);
}

TEST_F(ChildProcess, PollTerminateAndExitStatuses) {
    std::error_code ec;
    Child running = platform::spawn(sh("exec sleep 60"), ec);
    ASSERT_TRUE(running);
    EXPECT_FALSE(running.try_wait(ec));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(running.terminate(ec));
    EXPECT_EQ(running.exit_status(), 1);
    EXPECT_TRUE(running.terminate(ec));  // already ended: success
    EXPECT_EQ(running.wait(ec), 1);

    Child ended = platform::spawn(sh("exit 7"), ec);
    ASSERT_TRUE(ended);
    while (!ended.try_wait(ec) && !ec) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ended.terminate(ec));
    EXPECT_EQ(ended.exit_status(), 7);

    Child signalled = platform::spawn(sh("kill -TERM $$"), ec);
    ASSERT_TRUE(signalled);
    EXPECT_EQ(signalled.wait(ec), 128 + 15);
}

TEST_F(ChildProcess, DroppedChildrenAreReaped) {
    std::error_code ec;
    long ended_pid, running_pid;
    {
        Child ended = platform::spawn(sh("exit 0"), ec);
        ASSERT_TRUE(ended);
        ended_pid = ended.id();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(reaped_within(ended_pid, std::chrono::seconds(5)));
    {
        // Still running when dropped; closing its stdin ends it, and the reaper collects it.
        Command c = sh("exec cat");
        c.std_in = Stdio::pipe();
        Child running = platform::spawn(c, ec);
        ASSERT_TRUE(running);
        running_pid = running.id();
        Child moved = std::move(running);
        EXPECT_FALSE(running.valid());
    }
    EXPECT_TRUE(reaped_within(running_pid, std::chrono::seconds(5)));
}

TEST_F(ChildProcess, RemovedVariablesNeverReachTheChild) {
    const char* removed[] = {"PYTHONHOME", "PYTHONPATH", "PYTHONSTARTUP", "PYTHONEXECUTABLE",
                             "NODE_OPTIONS", "NODE_PATH", "VIRTUAL_ENV"};
    for (const char* name : removed) ::setenv(name, "from-the-user", 1);
    ::setenv("VANTREL_AGENT_NAME", "someone-else", 1);
    ::setenv("VT_KEEP_ME", "kept", 1);

    LaunchContext ctx;
    ctx.program = "/usr/bin/env";
    ctx.env = base_child_environment();
    Command c = build_command(ctx, {});
    c.std_in = Stdio::null();
    c.std_out = Stdio::pipe();
    c.std_err = Stdio::null();
    std::error_code ec;
    Child child = platform::spawn(c, ec);
    for (const char* name : removed) ::unsetenv(name);
    ::unsetenv("VANTREL_AGENT_NAME");
    ::unsetenv("VT_KEEP_ME");
    ASSERT_TRUE(child) << ec.message();
    std::string out;
    platform::File pipe = child.take_stdout();
    ASSERT_TRUE(platform::read_to_end(pipe, out, ec));
    EXPECT_EQ(child.wait(ec), 0);
    out.insert(0, "\n");

    for (const char* name : removed) EXPECT_EQ(out.find(std::string("\n") + name + "="), std::string::npos) << name;
    EXPECT_NE(out.find("VANTREL_AGENT_NAME=desktop\n"), std::string::npos);
    EXPECT_EQ(out.find("someone-else"), std::string::npos);
    EXPECT_NE(out.find("VT_KEEP_ME=kept\n"), std::string::npos);
    EXPECT_NE(out.find("PYTHONIOENCODING=utf-8\n"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::test
