// The launch, the workbench server and the bridge commands against the stand-in tool and scripted
// servers, on an application without a window (pushes are stored, nothing is shown).

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "process_fixture.hpp"
#include "shell/commands.hpp"
#include "shell/launch.hpp"
#include "shell/shell.hpp"
#include "shell/workbench.hpp"
#include "webview/core.hpp"

namespace vantrel {
void PrintTo(const SplashState& s, std::ostream* os) { *os << s.kind << " / " << s.text << " / " << s.detail; }
}  // namespace vantrel

namespace vantrel::test {
namespace {

using namespace std::chrono;

const char* const kKnobs[] = {"VT_STANDIN_ONLY", "VT_STANDIN_REFUSE_KEY", "VT_STANDIN_DELAY", "VT_STANDIN_EXIT",
                              "VT_STANDIN_SILENT", "VT_STANDIN_WARMUP_FAIL", "VANTREL_RUNTIME"};

bool alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Polls until `pred` holds. The bound only matters when it never does: it is generous, since a
// loaded machine running the sanitizer builds can take seconds to start the tool's interpreter.
bool eventually(const std::function<bool()>& pred, milliseconds limit = seconds(60)) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return pred();
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Launch : public ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        for (const char* knob : kKnobs) ::unsetenv(knob);
        core->states[std::type_index(typeid(Shell))] = shell;
        core->config.identifier = "app.vantrel.test";
        core->config.version = "0.1.3";
    }
    void TearDown() override {
        // A launch spawned by a command may still run: wait for it, then end the server.
        eventually([this] { return !shell->launching.load(); });
        stop_workbench(*shell, seconds(3), milliseconds(20));
        for (const char* knob : kKnobs) ::unsetenv(knob);
        ProcessTest::TearDown();
    }

    void use(LaunchContext context) { *shell->launch_context.lock() = std::move(context); }
    SplashState splash() { return *shell->splash.lock(); }
    long server_pid() {
        auto child = shell->workbench_child.lock();
        return child->has_value() ? (*child)->id() : -1;
    }
    fs::path data_dir() const { return dir_ / "data" / "app.vantrel.test"; }
    // The stand-in tool as the built-in runtime would run it, with the stand-in engine for the warm-up.
    LaunchContext builtin() const {
        LaunchContext ctx = standin();
        for (auto& [name, value] : ctx.env)
            if (name == "PYTHONPATH") value += std::string(":") + VT_TEST_TOOLS_DIR + "/standin_engine";
        ctx.builtin_runtime = true;
        return ctx;
    }

    std::shared_ptr<Shell> shell = std::make_shared<Shell>();
    std::shared_ptr<webview::Core> core = std::make_shared<webview::Core>();
    webview::App app{core};
};

TEST_F(Launch, FirstStartClaimsATrialAndASecondStartGoesStraightToTheWorkbench) {
    use(builtin());
    run_launch(app);
    EXPECT_EQ(splash(), (SplashState{"status", "正在打开工作台", "助手、CAD 引擎和 Pi Agent 都在本机运行。"}));
    const long first = server_pid();
    ASSERT_GT(first, 0) << log_text();
    // The warm-up thread logs its outcome before it writes the marker: wait for the marker, the
    // later of the two, so the second start below cannot warm up again.
    ASSERT_TRUE(eventually([this] { return fs::exists(data_dir() / "engine-warm-0.1.3"); })) << log_text();
    std::string log = log_text();
    std::size_t at = 0;
    for (const char* line : {"Vantrel 0.1.3 starting (", "$ vantrel auth status", "$ vantrel onboard --agent desktop",
                             "$ vantrel --json ui --no-browser", "workbench ready", "engine warm-up done in "}) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    }

    run_launch(app);
    const long second = server_pid();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    log = log_text();
    EXPECT_EQ(count(log, "$ vantrel onboard"), 1u);
    EXPECT_EQ(count(log, "workbench ready"), 2u);
    // the first server was released: its input closed and it ended by itself
    EXPECT_TRUE(eventually([first] { return !alive(first); })) << first;
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(count(log_text(), "engine warm-up"), 1u);  // the marker is there: no second warm-up
}

TEST_F(Launch, KeychainKeyIsAdoptedUnlessSkipped) {
    fs::create_directories(dir_ / "config" / "vantrel");
    std::ofstream(dir_ / "config" / "vantrel" / "keychain") << "vt_keychain_0123456789\n";
    use(standin());
    shell->skip_keychain = true;
    run_launch(app);
    EXPECT_EQ(count(log_text(), "$ vantrel onboard"), 1u);
    EXPECT_EQ(count(log_text(), "from-keychain"), 0u);

    // a new user (no key stored yet) whose keychain holds one
    fs::remove(dir_ / "config" / "vantrel" / "credentials.json");
    shell->skip_keychain = false;
    run_launch(app);
    EXPECT_NE(log_text().find("using the key from the keychain"), std::string::npos) << log_text();
    EXPECT_EQ(count(log_text(), "workbench ready"), 2u);
}

TEST_F(Launch, RefusedKeysEndInTheKeyView) {
    use(standin());
    run_launch(app);  // a trial key is stored
    ASSERT_GT(server_pid(), 0);

    ::setenv("VT_STANDIN_REFUSE_KEY", "1", 1);
    run_launch(app);
    EXPECT_EQ(splash(), (SplashState{"needKey", "保存的密钥已失效", "可以粘贴新的密钥，或重新领取试用"}));
    EXPECT_NE(log_text().find("stored key rejected: API key is invalid"), std::string::npos);

    // accepted by the status call, refused by the server
    ::setenv("VT_STANDIN_ONLY", "ui", 1);
    run_launch(app);
    EXPECT_EQ(splash().kind, "needKey");
    EXPECT_NE(log_text().find("stored key rejected: invalid_key: API key is invalid"), std::string::npos);

    // a refused keychain key
    ::unsetenv("VT_STANDIN_ONLY");
    fs::remove(dir_ / "config" / "vantrel" / "credentials.json");
    std::ofstream(dir_ / "config" / "vantrel" / "keychain") << "vt_keychain_0123456789\n";
    run_launch(app);
    EXPECT_EQ(splash(), (SplashState{"needKey", "钥匙串里保存的密钥已失效", "可以粘贴新的密钥，或领取试用"}));
    EXPECT_NE(log_text().find("keychain key not used: API key is invalid"), std::string::npos);
    EXPECT_EQ(log_text().find("error: "), std::string::npos);
    EXPECT_FALSE(shell->launching.load());
}

TEST_F(Launch, MissingRuntimeShowsTheErrorWithoutLogAndResolvesAgainNextTime) {
    fs::create_directories(dir_ / "runtime");
    ::setenv("VANTREL_RUNTIME", (dir_ / "runtime").c_str(), 1);
    run_launch(app);
    EXPECT_EQ(splash(), (SplashState{"error", "内置运行时不完整：" + (dir_ / "runtime").string(), ""}));
    EXPECT_FALSE(shell->launch_context.lock()->has_value());
    EXPECT_FALSE(shell->launching.load());
    const fs::path log = data_dir() / "logs" / "desktop.log";
    EXPECT_FALSE(fs::exists(log));

    // the commands that need the context refuse or do nothing meanwhile
    auto answer = dispatch_command(app, "submit_key", {{"key", "vt_0123456789ab"}});
    EXPECT_EQ(answer.refusal_text(), kRuntimeNotReady);

    ::unsetenv("VANTREL_RUNTIME");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(VT_TEST_TOOLS_DIR) + ":/usr/bin:/bin").c_str(), 1);
    run_launch(app);  // the installed tool on PATH: resolved now, and cached
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(shell->launch_context.lock()->has_value());
    EXPECT_EQ((*shell->launch_context.lock())->log_path, log);
    EXPECT_NE(read_file(log).find("workbench ready"), std::string::npos) << read_file(log);
}

TEST_F(Launch, ToolErrorsEndInTheErrorViewWithTheLogPath) {
    use(script("echo '{\"ok\":false,\"message\":\"服务暂时不可用\"}'"));
    run_launch(app);
    EXPECT_EQ(splash(), (SplashState{"error", "服务暂时不可用", log_.string()}));
    EXPECT_NE(log_text().find("error: 服务暂时不可用"), std::string::npos);

    use(script("echo not json; exit 3"));
    run_launch(app);
    EXPECT_EQ(splash().text, "命令 `vantrel auth status` 没有返回结果（退出码 3）。");
    // a trial refusal without any message
    use(script("case \"$3\" in status) echo '{\"ok\":true,\"data\":{}}';; *) echo '{\"ok\":false}';; esac"));
    run_launch(app);
    EXPECT_EQ(splash(), (SplashState{"needKey", "没能自动领取试用密钥", "未知错误"}));
    EXPECT_NE(log_text().find("onboard failed: 未知错误"), std::string::npos);
}

TEST_F(Launch, TwoQuickLaunchesRunOnce) {
    ::setenv("VT_STANDIN_ONLY", "auth status", 1);
    ::setenv("VT_STANDIN_DELAY", "0.5", 1);
    use(standin());
    std::thread a([this] { run_launch(app); });
    std::this_thread::sleep_for(milliseconds(50));
    std::thread b([this] { run_launch(app); });
    b.join();
    EXPECT_EQ(count(log_text(), "starting ("), 1u);  // the second one ended at once
    a.join();
    EXPECT_EQ(count(log_text(), "starting ("), 1u);
    EXPECT_EQ(count(log_text(), "workbench ready"), 1u);
}

// A window "main" that notes, for each push and navigation, whether a launch was still running.
class GuardWatchingWindow : public webview::Window {
public:
    explicit GuardWatchingWindow(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
    const std::string& label() const override { return label_; }
    void eval(std::string script) override { note(script); }
    void eval_with_result(std::string script, std::function<void(webview::ScriptResult)>) override { note(script); }
    void navigate(const webview::Url& url) override { note("navigate " + url.str()); }
    void close() override {}

    struct Call {
        std::string what;
        bool launching;
    };
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    void note(std::string what) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({std::move(what), shell_->launching.load()});
    }
    std::shared_ptr<Shell> shell_;
    std::string label_ = "main";
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// Whatever ends a launch reaches the window after the guard is released, so that a retry from it (or
// from the error view of a workbench page that fails at once) is never taken for a second launch.
TEST_F(Launch, EachEndReachesTheWindowAfterTheGuardIsReleased) {
    auto window = std::make_shared<GuardWatchingWindow>(shell);
    core->windows["main"] = window;
    struct Case {
        LaunchContext context;
        std::string last;  // the start of the window's last call
    } cases[] = {
        {standin(), "navigate http://127.0.0.1:"},
        {script("case \"$3\" in status) echo '{\"ok\":true,\"data\":{}}';; *) echo '{\"ok\":false}';; esac"),
         "window.vtSplash && window.vtSplash.apply({\"kind\":\"needKey\""},
        {script("echo '{\"ok\":false,\"message\":\"服务暂时不可用\"}'"),
         "window.vtSplash && window.vtSplash.apply({\"kind\":\"error\""},
    };
    for (const auto& c : cases) {
        use(c.context);
        const std::size_t before = window->calls().size();
        run_launch(app);
        auto calls = window->calls();
        ASSERT_GT(calls.size(), before + 1) << c.last;
        EXPECT_TRUE(calls[before].launching) << calls[before].what;  // the first status push
        EXPECT_EQ(calls.back().what.rfind(c.last, 0), 0u) << calls.back().what;
        EXPECT_FALSE(calls.back().launching) << calls.back().what;
    }
    core->windows.clear();
}

// Scripted servers: what each first line does to the launch and to the child.
TEST_F(Launch, ServerAnnouncementsAndTheirChildren) {
    const fs::path pid_file = dir_ / "server.pid";
    auto server = [&](const std::string& print, const std::string& then) {
        return script("echo $$ > '" + pid_file.string() + "'; " + print + "; exec " + then);
    };
    auto pid = [&] { return std::stol(read_file(pid_file)); };
    std::string huge(20000, 'x');
    struct Case {
        std::string print;
        std::string error;  // the first 300 characters of a line that is no JSON
        bool terminated;
    } cases[] = {
        {"echo 'Serving the workbench'; echo '{\"ok\":true,\"data\":{\"url\":\"http://127.0.0.1:1/\"}}'",
         "工作台没有正常启动。Serving the workbench\n", true},
        {"echo '{\"ok\":true,\"data\":{\"url\":\"http://192.168.1.5:8765/\"}}'", "拒绝打开非本机地址 http://192.168.1.5:8765/",
         true},
        {"echo '{\"ok\":true,\"data\":{\"url\":\"http://localhost:8765/\"}}'", "拒绝打开非本机地址 http://localhost:8765/", true},
        {"echo '{\"ok\":false,\"data\":{\"message\":\"端口被占用\"}}'", "端口被占用", true},
        {"printf '" + huge + "\\n'", "工作台没有正常启动。" + huge.substr(0, 300), true},
        {"echo '{\"ok\":true,\"data\":{}}'", "工作台没有返回地址", false},
        {"printf '\\377\\376garbage\\n'", "工作台输出读取失败：stream did not contain valid UTF-8", false},
    };
    for (const auto& c : cases) {
        // a terminated child must not get the chance to end by itself; a released one ends on end of input
        auto started = start_workbench(app, server(c.print, c.terminated ? "sleep 30" : "cat >/dev/null"));
        ASSERT_FALSE(started) << c.print;
        EXPECT_EQ(started.error(), c.error) << c.print;
        if (c.terminated)
            EXPECT_FALSE(alive(pid())) << c.print;
        else
            EXPECT_TRUE(eventually([&] { return !alive(pid()); })) << c.print;
        EXPECT_EQ(server_pid(), -1);
    }

    // a server that never ends its first line: the read stops at the cap, cut between characters,
    // and the line counts as no JSON; the launch does not wait for the server's output to close
    std::string chars;
    for (int i = 0; i < 300; ++i) chars += "界";
    auto t0 = steady_clock::now();
    auto started = start_workbench(app, server("yes 界 | tr -d '\\n' | head -c 1000000", "sleep 120"));
    EXPECT_LT(steady_clock::now() - t0, seconds(60));  // well short of the server's own end
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "工作台没有正常启动。" + chars);
    EXPECT_FALSE(alive(pid()));

    // a server that ends at once without a word
    auto silent = start_workbench(app, script("exit 0"));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "工作台没有正常启动。");

    // accepted: stored with its input open; a later refusal leaves it stored
    auto accepted = start_workbench(app, server("echo '  {\"ok\":true,\"data\":{\"url\":\"http://127.0.0.1:9/\"}}  '; "
                                                "yes 'more output' | head -c 1000000",
                                                "cat >/dev/null"));
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted.value(), "http://127.0.0.1:9/");
    const long kept = pid();
    EXPECT_EQ(server_pid(), kept);
    EXPECT_FALSE(start_workbench(app, server("echo banner", "sleep 30")));
    EXPECT_EQ(server_pid(), kept);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(alive(kept));  // the drain thread read its output: it is not stuck on a full pipe
    EXPECT_EQ(count(log_text(), "$ vantrel --json ui --no-browser"), 11u);
}

TEST_F(Launch, WarmUpFailureLeavesNoMarkerAndADirectoryCountsAsDone) {
    ::setenv("VT_STANDIN_WARMUP_FAIL", "1", 1);
    use(builtin());
    run_launch(app);
    ASSERT_TRUE(eventually([this] { return log_text().find("engine warm-up failed in ") != std::string::npos; }))
        << log_text();
    EXPECT_FALSE(fs::exists(data_dir() / "engine-warm-0.1.3"));

    ::unsetenv("VT_STANDIN_WARMUP_FAIL");
    fs::create_directories(data_dir() / "engine-warm-0.1.3");
    run_launch(app);
    std::this_thread::sleep_for(milliseconds(800));
    EXPECT_EQ(count(log_text(), "engine warm-up"), 1u);

    // the installed tool never warms up
    fs::remove_all(data_dir());
    LaunchContext installed = builtin();
    installed.builtin_runtime = false;
    use(installed);
    run_launch(app);
    std::this_thread::sleep_for(milliseconds(800));
    EXPECT_EQ(count(log_text(), "engine warm-up"), 1u);
    EXPECT_EQ(count(log_text(), "workbench ready"), 3u);
}

TEST_F(Launch, CommandsSignInWithAPastedKeyAndClaimANewTrial) {
    ::setenv("VT_STANDIN_ONLY", "onboard", 1);
    use(standin());
    // the first start cannot claim a trial: the onboard call answers nothing
    ::setenv("VT_STANDIN_EXIT", "1", 1);
    ::setenv("VT_STANDIN_SILENT", "1", 1);
    run_launch(app);
    ::unsetenv("VT_STANDIN_EXIT");
    ::unsetenv("VT_STANDIN_SILENT");
    EXPECT_EQ(splash().kind, "error");

    const std::string key = "vt_pasted_0123456789";
    auto answer = dispatch_command(app, "submit_key", {{"key", " " + key + "\n"}});
    ASSERT_TRUE(answer.ok()) << answer.refusal_text();
    EXPECT_TRUE(answer.value().is_null());
    ASSERT_TRUE(eventually([this] { return server_pid() > 0 && !shell->launching.load(); })) << log_text();
    EXPECT_NE(log_text().find("$ vantrel auth login --key -"), std::string::npos);
    EXPECT_EQ(log_text().find(key), std::string::npos);  // the key never reaches the log
    EXPECT_EQ(count(log_text(), "$ vantrel onboard"), 1u);

    // the tool's own refusal comes back as the answer
    answer = dispatch_command(app, "submit_key", {{"key", "vt_bad key"}});
    EXPECT_EQ(answer.refusal_text(), "密钥以 vt_ 开头，请检查后重新粘贴。");
    ::setenv("VT_STANDIN_REFUSE_KEY", "1", 1);
    ::setenv("VT_STANDIN_ONLY", "auth login", 1);
    answer = dispatch_command(app, "submit_key", {{"key", key}});
    EXPECT_EQ(answer.refusal_text(), "API key is invalid");
    ::unsetenv("VT_STANDIN_REFUSE_KEY");
    // the refusal follows its command line in the log, without the key
    const std::string refused = log_text();
    const auto login = refused.rfind("$ vantrel auth login --key -");
    ASSERT_NE(login, std::string::npos);
    EXPECT_NE(refused.find("] pasted key refused: API key is invalid\n", login), std::string::npos) << refused;
    EXPECT_EQ(refused.find(key), std::string::npos);

    // new_trial: logout, keychain skipped, a trial claimed
    ::setenv("VT_STANDIN_ONLY", "nothing", 1);
    fs::create_directories(dir_ / "config" / "vantrel");
    std::ofstream(dir_ / "config" / "vantrel" / "keychain") << "vt_keychain_0123456789\n";
    const long before = server_pid();
    answer = dispatch_command(app, "new_trial", nlohmann::json::object());
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(shell->skip_keychain.load());
    ASSERT_TRUE(eventually([&] { return server_pid() != before && !shell->launching.load(); })) << log_text();
    const std::string log = log_text();
    EXPECT_NE(log.find("$ vantrel auth logout"), std::string::npos);
    EXPECT_EQ(count(log, "$ vantrel onboard"), 2u);
    EXPECT_EQ(log.find("from-keychain"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::test
