#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/child.hpp"
#include "shell/shell.hpp"
#include "shell/workbench.hpp"
#include "webview/url.hpp"

#include <string>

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
    EXPECT_LT(steady_clock::now() - t0, seconds(1));  // no wait for a server (grace: 5 s)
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

// Only http://127.0.0.1:<port> with an optional path, query or fragment opens; every address the
// engine could read with another host, with user information or without a port is refused.
TEST(Workbench, AddressPolicyAcceptsOnlyThePlainLoopbackAddress) {
    for (const char* ok : {"http://127.0.0.1:8765/", "http://127.0.0.1:1", "http://127.0.0.1:65535/x?y#z",
                           "http://127.0.0.1:8765?q=1", "http://127.0.0.1:8765#top", "http://127.0.0.1:80/",
                           "http://127.0.0.1:08765/", "http://127.0.0.1:8765/@evil.example/",
                           "http://127.0.0.1:8765/路径?名=值", "http://127.0.0.1:8765/a%20b"}) {
        EXPECT_TRUE(workbench_address_allowed(ok)) << ok;
        EXPECT_TRUE(vantrel::webview::Url::parse(ok)) << ok;  // what passes can always be navigated to
    }
    for (const char* bad : {
             // user information: the engine would go to evil.example
             "http://127.0.0.1:@evil.example/", "http://127.0.0.1:1@evil.example/", "http://127.0.0.1:8765@evil/",
             "http://127.0.0.1:pw@127.0.0.1:8765/",
             // no valid port
             "http://127.0.0.1:", "http://127.0.0.1:/", "http://127.0.0.1:abc/", "http://127.0.0.1:0/",
             "http://127.0.0.1:65536/", "http://127.0.0.1:123456/", "http://127.0.0.1:-1/", "http://127.0.0.1:+80/",
             "http://127.0.0.1:87 65/", "http://127.0.0.1:8765:8766/", "http://127.0.0.1:8765.evil.example/",
             "http://127.0.0.1:8765\\@evil.example/",
             // white space and control characters anywhere
             "http://127.0.0.1:8765/ x", "http://127.0.0.1:8765/\tx", "http://127.0.0.1:8765/\nx", "http://127.0.0.1:8765/\x7f",
             "http://127.0.0.1:8765/\xc2\x85", "http://127.0.0.1:8765/\xe3\x80\x80", "http://127.0.0.1:8765/\xff",
             " http://127.0.0.1:8765/", "http://127.0.0.1:8765/\n",
             // other hosts and schemes
             "", "http://127.0.0.1", "http://127.0.0.1/", "http://localhost:8765/", "https://127.0.0.1:8765/",
             "HTTP://127.0.0.1:8765/", "http://127.0.0.2:8765/", "http://[::1]:8765/", "http://2130706433:8765/",
             "http://127.0.0.1.evil.example:8765/"}) {
        EXPECT_FALSE(workbench_address_allowed(bad)) << bad;
    }
}

TEST(Workbench, FirstLineDecidesTheChildsFate) {
    using C = Announcement::Child;
    struct Case {
        std::string line;
        C child;
        std::string result;  // url when kept, else the error text
    } cases[] = {
        {"{\"ok\":true,\"data\":{\"url\":\"http://127.0.0.1:8765/\"}}\n", C::keep, "http://127.0.0.1:8765/"},
        {"  \t{\"ok\":true,\"data\":{\"url\":\"http://127.0.0.1:1/\"}}\u3000\r\n", C::keep, "http://127.0.0.1:1/"},
        {"{\"ok\":true,\"data\":{\"url\":\"http://127.0.0.1:\"}}", C::terminate, "拒绝打开非本机地址 http://127.0.0.1:"},
        {"{\"ok\":true,\"data\":{\"url\":\"http://127.0.0.1:1@evil.example/\"}}", C::terminate,
         "拒绝打开非本机地址 http://127.0.0.1:1@evil.example/"},
        {"", C::terminate, "工作台没有正常启动。"},
        {"\n", C::terminate, "工作台没有正常启动。\n"},
        {"serving on port 8765\n", C::terminate, "工作台没有正常启动。serving on port 8765\n"},
        {"{\"ok\":true} trailing\n", C::terminate, "工作台没有正常启动。{\"ok\":true} trailing\n"},
        {"{\"ok\":false,\"message\":\"invalid_key: API key is invalid\"}\n", C::terminate, "invalid_key: API key is invalid"},
        {"{\"ok\":\"true\",\"data\":{\"url\":\"http://127.0.0.1:1/\"}}", C::terminate, "未知错误"},
        {"42", C::terminate, "未知错误"},
        {"{\"ok\":true,\"data\":{}}", C::release, "工作台没有返回地址"},
        {"{\"ok\":true,\"data\":{\"url\":8765}}", C::release, "工作台没有返回地址"},
        {"{\"ok\":true,\"data\":{\"url\":\"http://localhost:8765/\"}}", C::terminate, "拒绝打开非本机地址 http://localhost:8765/"},
        {"{\"ok\":true,\"data\":{\"url\":\"https://127.0.0.1:8765/\"}}", C::terminate, "拒绝打开非本机地址 https://127.0.0.1:8765/"},
        {"{\"ok\":true,\"data\":{\"url\":\"HTTP://127.0.0.1:8765/\"}}", C::terminate, "拒绝打开非本机地址 HTTP://127.0.0.1:8765/"},
    };
    for (const auto& c : cases) {
        Announcement a = judge_announcement(c.line);
        EXPECT_EQ(a.child, c.child) << c.line;
        EXPECT_EQ(c.child == C::keep ? a.url : a.error, c.result) << c.line;
    }
    // a long line that is not JSON is shown cut at 300 characters (not bytes)
    std::string long_line;
    for (int i = 0; i < 400; ++i) long_line += "启";
    Announcement a = judge_announcement(long_line + "\n");
    std::string expected = "工作台没有正常启动。";
    for (int i = 0; i < 300; ++i) expected += "启";
    EXPECT_EQ(a.error, expected);
}

TEST(Workbench, FirstLineIsCutOnlyBeyondTheCap) {
    // The cap counts the line feed; 65536 bytes is eight full reads of the 8 KiB buffer.
    const std::string tail = "after the line feed";
    struct Case {
        std::size_t bytes;  // the line's length, its line feed included when it has one
        bool feed;
        bool too_long;
    } cases[] = {
        {kFirstLineLimit - 1, true, false}, {kFirstLineLimit, true, false},  {kFirstLineLimit + 1, true, true},
        {kFirstLineLimit, false, false},    {kFirstLineLimit + 1, false, true},
    };
    const auto file = std::filesystem::temp_directory_path() / ("vt-first-line-" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        std::string line(c.bytes, 'x');
        if (c.feed) line.back() = '\n';
        std::ofstream(file, std::ios::binary) << line << (c.feed ? tail : "");
        platform::File out(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(out);
        std::string read;
        bool too_long = true;
        std::error_code ec;
        ASSERT_TRUE(read_first_line(out, read, too_long, ec)) << ec.message();
        EXPECT_EQ(too_long, c.too_long) << c.bytes << (c.feed ? " with" : " without") << " a line feed";
        EXPECT_EQ(read, c.too_long ? line.substr(0, kFirstLineLimit) : line) << c.bytes;
    }
    std::filesystem::remove(file);
}
