// The Windows platform layer with real children (test_child.exe), run under Wine.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/app_dirs.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/thread.hpp"
#include "platform/windows/win32.hpp"
#include "shell/command_runner.hpp"
#include "shell/log.hpp"
#include "shell/runtime_discovery.hpp"
#include "shell/shell.hpp"
#include "shell/system_programs.hpp"
#include "shell/workbench.hpp"
#include "test_env.hpp"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;
using platform::Child;
using platform::Command;
using platform::Stdio;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Wine serves append-only handles with a seek and a write, so concurrent appends can overwrite
// each other there; Windows appends atomically.
bool under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

fs::path test_child() { return *platform::executable_dir() / L"vantrel_test_child.exe"; }

Command child_command(std::vector<std::string> args) {
    Command c;
    c.program = test_child();
    c.args = std::move(args);
    c.no_window = true;
    c.std_in = Stdio::null();
    c.std_out = Stdio::null();
    c.std_err = Stdio::null();
    return c;
}

// Runs a child and returns its standard output.
std::string output_of(Command c, int* status = nullptr) {
    c.std_out = Stdio::pipe();
    std::error_code ec;
    Child child = platform::spawn(c, ec);
    EXPECT_TRUE(child) << ec.message();
    if (!child) return {};
    platform::File out = child.take_stdout();
    std::string text;
    platform::read_to_end(out, text, ec);
    auto code = child.wait(ec);
    if (status) *status = code.value_or(-1);
    return text;
}

class WindowsProcess : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // A non-ASCII folder name, so every path through the platform layer carries one.
        dir_ = fs::temp_directory_path() /
               fs::u8path("vt-进程-" + std::to_string(::GetCurrentProcessId()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = dir_ / L"desktop.log";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    fs::path log_;
};

TEST_F(WindowsProcess, ArgumentsArriveUnchanged) {
    std::vector<std::string> tricky = {
        "plain", "with space", "", "tab\there", "quote\"inside", "\"quoted\"", "trailing\\", "trailing space\\",
        "back\\\\slashes\\\"q", "\\\\server\\share\\dir with space\\", "line\nbreak", "中文 参数", "a&b|c<d>e^f%PATH%",
        "--json", "-"};
    std::vector<std::string> args = {"args"};
    args.insert(args.end(), tricky.begin(), tricky.end());
    std::string out = output_of(child_command(args));
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << out;
    EXPECT_EQ(parsed.get<std::vector<std::string>>(), tricky);
}

TEST_F(WindowsProcess, ProgramInNonAsciiFolderAndEnvironment) {
    fs::path copy = dir_ / fs::u8path("工具 目录") / L"child.exe";
    fs::create_directories(copy.parent_path());
    fs::copy_file(test_child(), copy);
    EXPECT_TRUE(platform::is_existing_file(copy));
    EXPECT_FALSE(platform::is_existing_file(copy.parent_path()));
    Command c = child_command({"env", "VT_TEST_VALUE"});
    c.program = copy;
    c.env_set = {{"VT_TEST_VALUE", "值 1"}, {"vt_test_value", "值 2"}};  // names ignore case: the later wins
    EXPECT_EQ(output_of(c), "值 2\n");

    set_env("VT_TEST_REMOVED", "present");
    Command removed = child_command({"env", "VT_TEST_REMOVED"});
    EXPECT_EQ(output_of(removed), "present\n");
    removed.env_remove = {"vt_test_removed"};
    EXPECT_EQ(output_of(removed), "<unset>\n");
}

TEST_F(WindowsProcess, LargeOutputBothWays) {
    Command c = child_command({"echo"});
    c.std_in = Stdio::pipe();
    c.std_out = Stdio::pipe();
    std::error_code ec;
    Child child = platform::spawn(c, ec);
    ASSERT_TRUE(child) << ec.message();
    std::string data;
    for (int i = 0; data.size() < 8u * 1024u * 1024u; ++i) data += "line " + std::to_string(i) + "\n";
    platform::File in = std::move(child.stdin_pipe());
    std::thread writer([&in, &data] {
        std::error_code wec;
        EXPECT_TRUE(in.write_all(data, wec)) << wec.message();
        in.close();
    });
    platform::File out = child.take_stdout();
    std::string echoed;
    EXPECT_TRUE(platform::read_to_end(out, echoed, ec)) << ec.message();
    writer.join();
    EXPECT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data);
    EXPECT_EQ(child.wait(ec), 0);
}

TEST_F(WindowsProcess, ChildThatNeverReadsItsInput) {
    Command c = child_command({"ignore-input", "200"});
    c.std_in = Stdio::pipe();
    std::error_code ec;
    Child child = platform::spawn(c, ec);
    ASSERT_TRUE(child) << ec.message();
    // More than any pipe buffer: the write fails once the child has gone instead of hanging.
    EXPECT_FALSE(child.stdin_pipe().write_all(std::string(16u * 1024u * 1024u, 'x'), ec));
    EXPECT_TRUE(ec);
    EXPECT_EQ(child.wait(ec), 0);
}

TEST_F(WindowsProcess, OnlyTheStandardHandlesAreInherited) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE leaked = ::CreateEventW(&sa, TRUE, FALSE, nullptr);  // deliberately inheritable
    ASSERT_TRUE(leaked);
    int status = -1;
    Command c = child_command({"handle", std::to_string(reinterpret_cast<std::uintptr_t>(leaked))});
    c.std_out = Stdio::pipe();
    output_of(c, &status);
    EXPECT_EQ(status, 0) << "the child can use a handle it should not have";
    ::CloseHandle(leaked);
}

TEST_F(WindowsProcess, WaitPollTerminateAndStatuses) {
    std::error_code ec;
    Child running = platform::spawn(child_command({"sleep", "60000"}), ec);
    ASSERT_TRUE(running) << ec.message();
    EXPECT_GT(running.id(), 0);
    EXPECT_FALSE(running.try_wait(ec));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(running.terminate(ec)) << ec.message();
    EXPECT_EQ(running.exit_status(), 1);
    EXPECT_TRUE(running.terminate(ec));  // already ended: success
    EXPECT_EQ(running.wait(ec), 1);

    Child ended = platform::spawn(child_command({"exit", "7"}), ec);
    ASSERT_TRUE(ended);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended.try_wait(ec) && !ec && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ended.terminate(ec));  // ended on its own: terminate is a no-op
    EXPECT_EQ(ended.exit_status(), 7);

    // Exit codes with the top bit set read as negative 32-bit numbers.
    Child negative = platform::spawn(child_command({"exit", "-1073741510"}), ec);
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative.wait(ec), -1073741510);
}

// A child can be terminated at any moment, also while it is still starting up. (Wine then leaves
// the child's console host running, holding the test's output open; wine-env.sh ends it.)
TEST_F(WindowsProcess, TerminatedWhileStartingUp) {
    for (DWORD i = 0; i < 10; ++i) {
        std::error_code ec;
        Child child = platform::spawn(child_command({"sleep", "60000"}), ec);
        ASSERT_TRUE(child) << ec.message();
        ::Sleep(i);
        EXPECT_TRUE(child.terminate(ec)) << ec.message();
        EXPECT_EQ(child.exit_status(), 1);
    }
}

TEST_F(WindowsProcess, StartFailuresReportTheSystemError) {
    std::error_code ec;
    Command missing = child_command({});
    missing.program = dir_ / L"no-such-program.exe";
    EXPECT_FALSE(platform::spawn(missing, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();
    EXPECT_FALSE(ec.message().empty());

    std::ofstream(dir_ / L"not-a-program.exe") << "text";
    Command bad = child_command({});
    bad.program = dir_ / L"not-a-program.exe";
    EXPECT_FALSE(platform::spawn(bad, ec));
    EXPECT_TRUE(ec);
}

TEST_F(WindowsProcess, OpenFileAsStandardError) {
    std::error_code ec;
    Command c = child_command({"stderr-lines", "9", "2"});
    c.std_err = Stdio::file(platform::open_append(log_, ec));
    ASSERT_FALSE(ec) << ec.message();
    Child child = platform::spawn(c, ec);
    ASSERT_TRUE(child) << ec.message();
    EXPECT_EQ(child.wait(ec), 0);
    c.std_err = Stdio::null();  // our handle is released; the file can be read and removed
    std::string text = read_file(log_);
    EXPECT_EQ(text, "child 9 line 0 " + std::string(100, 'c') + "\nchild 9 line 1 " + std::string(100, 'c') + "\n");
}

// Children append their standard error while shell threads append lines: every line arrives whole,
// exactly once.
TEST_F(WindowsProcess, LogLinesAreNeitherTornNorLost) {
    if (under_wine()) GTEST_SKIP() << "Wine does not append atomically";
    constexpr int kChildren = 4, kThreads = 4, kLines = 300;
    std::vector<Child> children;
    for (int c = 0; c < kChildren; ++c) {
        Command cmd = child_command({"stderr-lines", std::to_string(c), std::to_string(kLines)});
        cmd.std_err = open_log_for_child(log_);
        std::error_code ec;
        children.push_back(platform::spawn(cmd, ec));
        ASSERT_TRUE(children.back()) << ec.message();
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i)
                append_log(log_, "shell " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(100, 's'));
        });
    }
    for (auto& th : threads) th.join();
    for (auto& child : children) {
        std::error_code ec;
        EXPECT_EQ(child.wait(ec), 0);
    }
    const std::regex shell_line(R"(\[desktop \d+\] shell (\d) line (\d+) s{100})");
    const std::regex child_line(R"(child (\d) line (\d+) c{100})");
    std::set<std::string> seen;
    std::string text = read_file(log_);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    std::size_t pos = 0, lines = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lines;
        std::smatch m;
        if (std::regex_match(line, m, shell_line)) {
            EXPECT_TRUE(seen.insert("s" + m[1].str() + ":" + m[2].str()).second) << line;
        } else if (std::regex_match(line, m, child_line)) {
            EXPECT_TRUE(seen.insert("c" + m[1].str() + ":" + m[2].str()).second) << line;
        } else {
            ADD_FAILURE() << "torn line: " << line;
        }
    }
    EXPECT_EQ(lines, static_cast<std::size_t>((kChildren + kThreads) * kLines));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>((kChildren + kThreads) * kLines));
}

TEST_F(WindowsProcess, LogRotationInNonAsciiFolder) {
    fs::path logs = dir_ / fs::u8path("日志");
    fs::path log = prepare_log_path(logs);
    EXPECT_EQ(log, logs / L"desktop.log");
    ASSERT_TRUE(fs::is_directory(logs));
    { std::ofstream(log, std::ios::binary) << std::string(4194305, 'x'); }
    { std::ofstream(logs / L"desktop.log.old", std::ios::binary) << "older"; }
    EXPECT_EQ(platform::file_size(log), 4194305u);
    prepare_log_path(logs);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(fs::file_size(logs / L"desktop.log.old"), 4194305u);
    append_log(log, "新的一行");
    EXPECT_NE(read_file(log).find("] 新的一行\n"), std::string::npos);
}

TEST_F(WindowsProcess, RunJsonWithInputAndProgressLines) {
    LaunchContext context;
    context.program = test_child();
    context.leading_args = {"reply"};  // the child ignores the "--json" and arguments that follow
    context.env = base_child_environment();
    context.log_path = log_;
    auto result = run_json(context, {"auth", "login", "--key", "-"}, std::string("vt_密钥 1234"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value()["data"]["input"], "vt_密钥 1234");
    std::string log_text = read_file(log_);
    EXPECT_NE(log_text.find("] $ vantrel auth login --key -\n"), std::string::npos);
    EXPECT_EQ(log_text.find("1234"), std::string::npos);  // the input is never logged
}

TEST_F(WindowsProcess, RunJsonOutcomes) {
    LaunchContext context;
    context.program = test_child();
    context.env = base_child_environment();
    context.log_path = log_;
    struct Case {
        std::string output;
        std::string status;
        std::string expect;  // the reply's "ok" as JSON, or the error text
    } cases[] = {
        {"progress\r\n  {\"ok\":true}\r\n", "1", "true"},
        {"{\"ok\":false} trailing\n", "0", "命令 `vantrel auth status` 没有返回结果（退出码 0）。"},
        {"", "2", "命令 `vantrel auth status` 没有返回结果（退出码 2）。"},
        {"", "-1073741510", "命令 `vantrel auth status` 没有返回结果（退出码 -1073741510）。"},
    };
    for (const auto& c : cases) {
        // The child's arguments: print-exit <output> <status> --json auth status.
        context.leading_args = {"print-exit", c.output, c.status};
        auto result = run_json(context, {"auth", "status"});
        if (c.expect == "true") {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result.value()["ok"], true);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.expect);
        }
    }
    EXPECT_NE(read_file(log_).find("] unexpected output (exit 2): \n"), std::string::npos);

    context.program = dir_ / L"no-such-tool.exe";
    auto missing = run_json(context, {"auth", "status"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("无法启动 " + context.program.u8string() + "：", 0), 0u) << missing.error();
}

TEST_F(WindowsProcess, StopWorkbenchClosesInputThenTerminates) {
    // Stops a stored server started in `mode`; returns its exit code, read through a handle of our own.
    auto stop = [](const char* mode, std::chrono::milliseconds grace, std::chrono::steady_clock::duration& took) {
        Command c = child_command({mode});
        if (mode == std::string("ignore-input")) c.args.push_back("60000");
        c.std_in = Stdio::pipe();
        std::error_code ec;
        Child child = platform::spawn(c, ec);
        EXPECT_TRUE(child) << ec.message();
        HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                       static_cast<DWORD>(child.id()));
        EXPECT_TRUE(process);
        Shell shell;
        *shell.workbench_child.lock() = std::move(child);
        auto t0 = std::chrono::steady_clock::now();
        stop_workbench(shell, grace, std::chrono::milliseconds(20));
        took = std::chrono::steady_clock::now() - t0;
        EXPECT_FALSE(shell.workbench_child.lock()->has_value());
        EXPECT_EQ(::WaitForSingleObject(process, 0), WAIT_OBJECT_0);  // it has ended
        DWORD code = 0;
        ::GetExitCodeProcess(process, &code);
        ::CloseHandle(process);
        return code;
    };
    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(stop("until-eof", std::chrono::seconds(20), took), 0u);  // ended by itself once its input closed
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(stop("ignore-input", std::chrono::milliseconds(400), took), 1u);  // terminated at the deadline
    EXPECT_GE(took, std::chrono::milliseconds(400));
}

bool still_running(DWORD pid) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return false;
    bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

bool ends_within(DWORD pid, DWORD ms) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return true;  // already gone
    bool ended = ::WaitForSingleObject(process, ms) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

void end_process(DWORD pid) {
    if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
        ::TerminateProcess(process, 1);
        ::CloseHandle(process);
    }
}

// A "shell" (the test child in spawn mode) starts a child; what it prints maps each process to the
// child it started.
std::map<DWORD, DWORD> started_by(Child& shell, std::size_t lines) {
    std::map<DWORD, DWORD> children;
    platform::File out = shell.take_stdout();
    platform::LineReader reader(out);
    std::string line;
    std::error_code ec;
    while (children.size() < lines && reader.next(line, ec)) {
        std::istringstream fields(line);
        DWORD parent = 0, child = 0;
        fields >> parent >> child;
        children[parent] = child;
    }
    return children;
}

// The job object: an owned child, and what it starts, ends with the shell however the shell ends
// (terminated, or ending by itself); a child the shell does not own (the opener) keeps running.
TEST_F(WindowsProcess, OwnedChildrenEndWithTheShell) {
    struct Case {
        const char* name;
        bool owned;
        bool terminate;  // else the shell ends by itself once its input closes
    } cases[] = {
        {"owned, shell terminated", true, true},
        {"owned, shell exits", true, false},
        {"not owned, shell terminated", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // shell -> child (owned or not) -> grandchild (the child's own, not owned by it)
        Command command = child_command({"spawn", c.owned ? "owned" : "plain", "spawn", "plain", "sleep", "60000"});
        command.owned = false;  // the test program does not hold the shell in a job of its own
        command.std_in = Stdio::pipe();
        command.std_out = Stdio::pipe();
        std::error_code ec;
        Child shell = platform::spawn(command, ec);
        ASSERT_TRUE(shell) << ec.message();
        auto children = started_by(shell, 2);
        const DWORD child = children[static_cast<DWORD>(shell.id())];
        const DWORD grandchild = children[child];
        ASSERT_TRUE(child && grandchild) << children.size();
        if (c.terminate) {
            EXPECT_TRUE(shell.terminate(ec)) << ec.message();
        } else {
            shell.close_stdin();
            EXPECT_EQ(shell.wait(ec), 0);
        }
        if (c.owned) {
            EXPECT_TRUE(ends_within(child, 10000));
            EXPECT_TRUE(ends_within(grandchild, 10000));
        } else {
            ::Sleep(500);
            EXPECT_TRUE(still_running(child));
        }
        end_process(grandchild);
        end_process(child);
    }
}

// The file manager and the opener come from the Windows and system folders, never from PATH:
// files named like them in a PATH folder (with or without extension) are not taken.
TEST_F(WindowsProcess, SystemProgramsOnlyFromTheSystemFolders) {
    const auto windows = platform::windows_dir();
    const auto system = platform::system_dir();
    ASSERT_TRUE(windows && system);
    for (const wchar_t* name : {L"explorer", L"explorer.exe", L"rundll32", L"rundll32.exe", L"vt-tool.exe"})
        fs::copy_file(test_child(), dir_ / name);
    const auto saved = platform::get_env("PATH");
    set_env("PATH", dir_.u8string() + ";" + saved.value_or(""));
    const auto explorer = find_system_program("explorer");
    const auto rundll32 = find_system_program("rundll32");
    const auto unknown = find_system_program("vt-tool");
    set_env("PATH", saved.value_or(""));
    EXPECT_EQ(explorer, *windows / L"explorer.exe");
    EXPECT_EQ(rundll32, *system / L"rundll32.exe");
    EXPECT_EQ(unknown, std::nullopt);
}

// Detached threads all run, also many started in quick succession under load. (The C++
// library's own threads, mingw's winpthreads, now and then never run under Wine on a busy machine,
// or hang the thread that starts them; this test then failed in five runs out of five.)
TEST_F(WindowsProcess, DetachedThreadsAllRun) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 500; ++i) {
        for (int t = 0; t < 2; ++t) ASSERT_TRUE(platform::start_detached([ran] { ++*ran; }));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ran->load() < 2 * (i + 1) && std::chrono::steady_clock::now() < deadline) ::Sleep(1);
        ASSERT_EQ(ran->load(), 2 * (i + 1)) << "a thread of pair " << i << " did not run";
    }
}

TEST_F(WindowsProcess, PerUserFolders) {
    auto logs = platform::app_log_dir("app.vantrel.desktop");
    auto data = platform::app_data_dir("app.vantrel.desktop");
    ASSERT_TRUE(logs);
    ASSERT_TRUE(data);
    auto local = platform::get_env("LOCALAPPDATA");
    auto roaming = platform::get_env("APPDATA");
    ASSERT_TRUE(local && roaming);
    EXPECT_EQ(*logs, fs::u8path(*local) / L"app.vantrel.desktop" / L"logs");
    EXPECT_EQ(*data, fs::u8path(*roaming) / L"app.vantrel.desktop");
    EXPECT_FALSE(platform::app_log_dir(""));
    EXPECT_TRUE(platform::executable_dir());
}

}  // namespace
}  // namespace vantrel::test
