#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/commands.hpp"
#include "shell/shell.hpp"
#include "shell/splash_state.hpp"
#include "webview/core.hpp"

using namespace vantrel;

namespace {

struct Fixture {
    std::shared_ptr<Shell> shell = std::make_shared<Shell>();
    std::shared_ptr<webview::Core> core = std::make_shared<webview::Core>();
    webview::App app{core};
    Fixture() { core->states[std::type_index(typeid(Shell))] = shell; }
};

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(Commands, SplashStateAnswersTheStoredState) {
    Fixture f;
    auto answer = dispatch_command(f.app, "splash_state", nlohmann::json::object());
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value(), (nlohmann::json{{"kind", "status"}, {"text", ""}, {"detail", ""}}));

    // set_splash stores first; without a window there is nothing to push into
    set_splash(f.app, "error", "工作台没有返回地址", "/home/u/logs/desktop.log");
    answer = dispatch_command(f.app, "splash_state", {{"ignored", 1}});
    EXPECT_EQ(answer.value(),
              (nlohmann::json{{"kind", "error"}, {"text", "工作台没有返回地址"}, {"detail", "/home/u/logs/desktop.log"}}));
}

TEST(Commands, SplashStateLogsOnlyOnceAContextExists) {
    Fixture f;
    auto dir = std::filesystem::temp_directory_path() / ("vt-commands-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto log = dir / "desktop.log";
    dispatch_command(f.app, "splash_state", nlohmann::json::object());
    EXPECT_FALSE(std::filesystem::exists(log));
    LaunchContext context;
    context.log_path = log;
    *f.shell->launch_context.lock() = context;
    dispatch_command(f.app, "splash_state", nlohmann::json::object());
    EXPECT_NE(read(log).find("splash connected"), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(Commands, ArgumentsAndNamesAreChecked) {
    Fixture f;
    struct Case {
        const char* command;
        nlohmann::json args;
        const char* fragment;
    } cases[] = {
        {"submit_key", nlohmann::json::object(), "missing required argument key"},
        {"submit_key", {{"key", 12}}, "invalid argument key"},
        {"submit_key", {{"key", nullptr}}, "invalid argument key"},
        {"shutdown", nlohmann::json::object(), "unknown command: shutdown"},
    };
    for (const auto& c : cases) {
        auto answer = dispatch_command(f.app, c.command, c.args);
        ASSERT_FALSE(answer.ok()) << c.command;
        EXPECT_NE(answer.refusal_text().find(c.fragment), std::string::npos) << answer.refusal_text();
    }
    EXPECT_EQ(*f.shell->splash.lock(), (SplashState{"status", "", ""}));
    EXPECT_FALSE(f.shell->skip_keychain.load());
}

// The format check comes first; a well-formed key then needs a resolved runtime.
TEST(Commands, SubmitKeyRefusesBeforeAnyLaunchHasResolvedTheRuntime) {
    Fixture f;
    const std::string format = "密钥以 vt_ 开头，请检查后重新粘贴。";
    for (const char* key : {"", "vt_short", "xx_0123456789", "vt_0123 456789"}) {
        auto answer = dispatch_command(f.app, "submit_key", {{"key", key}});
        ASSERT_FALSE(answer.ok()) << key;
        EXPECT_EQ(answer.refusal_text(), format) << key;
    }
    auto answer = dispatch_command(f.app, "submit_key", {{"key", "  vt_0123456789\r\n"}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.refusal_text(), kRuntimeNotReady);
    // open_logs without a context does nothing and answers null
    answer = dispatch_command(f.app, "open_logs", nlohmann::json::object());
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer.value().is_null());
    EXPECT_EQ(*f.shell->splash.lock(), (SplashState{"status", "", ""}));
}

TEST(Commands, ApplicationFoldersFollowTheIdentifier) {
    Fixture f;
    f.core->config.identifier = "app.vantrel.desktop";
    auto data = f.app.data_dir();
    auto logs = f.app.log_dir();
    if (data && logs) {  // undetermined only without HOME and XDG_DATA_HOME
        EXPECT_EQ(data->filename(), "app.vantrel.desktop");
        EXPECT_EQ(*logs, *data / "logs");
    }
}
