// The system's helper programs (the opener, the file manager) are taken from PATH only: a file of
// that name in the current folder is never run.

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "process_fixture.hpp"
#include "shell/commands.hpp"
#include "shell/shell.hpp"
#include "shell/system_programs.hpp"
#include "webview/core.hpp"

namespace vantrel::test {
namespace {

class SystemPrograms : public ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        saved_path_ = std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt;
        saved_cwd_ = fs::current_path();
        // An opener that records its arguments, in a folder that is not on PATH.
        fs::create_directories(dir_ / "cwd");
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "empty");
        for (const fs::path folder : {dir_ / "cwd", dir_ / "bin"}) {
            std::ofstream(folder / "vt-opener") << "#!/bin/sh\necho \"$0 $*\" >> '" << (dir_ / "ran").string() << "'\n";
            ::chmod((folder / "vt-opener").c_str(), 0755);
        }
        fs::current_path(dir_ / "cwd");
    }
    void TearDown() override {
        fs::current_path(saved_cwd_);
        if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
        else ::unsetenv("PATH");
        ProcessTest::TearDown();
    }
    // What the opener recorded once a started program has had time to run.
    std::string ran() {
        std::string text;
        for (int i = 0; i < 100; ++i) {
            text = fs::exists(dir_ / "ran") ? read_file(dir_ / "ran") : std::string();
            if (!text.empty() && text.back() == '\n') break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return text;
    }

    std::optional<std::string> saved_path_;
    fs::path saved_cwd_;
};

TEST_F(SystemPrograms, FoundOnPathOnly) {
    ::setenv("PATH", ("/nonexistent::" + (dir_ / "bin").string()).c_str(), 1);
    EXPECT_EQ(find_system_program("vt-opener"), dir_ / "bin" / "vt-opener");
    start_system_program("vt-opener", {"http://127.0.0.1:1/"});
    EXPECT_EQ(ran(), (dir_ / "bin" / "vt-opener").string() + " http://127.0.0.1:1/\n");
}

TEST_F(SystemPrograms, NotOnPathStartsNothingFromTheCurrentFolder) {
    for (const char* path : {static_cast<const char*>(""), "empty", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(path ? path : "(unset)");
        if (path) ::setenv("PATH", path[0] ? (dir_ / path).c_str() : "", 1);
        else ::unsetenv("PATH");
        EXPECT_EQ(find_system_program("vt-opener"), std::nullopt);
        start_system_program("vt-opener", {"https://example.com/"});
    }
    EXPECT_EQ(ran(), "");
}

TEST_F(SystemPrograms, OpenLogsOpensTheFolderOfTheLog) {
    fs::copy_file(dir_ / "bin" / "vt-opener", dir_ / "bin" / file_manager_program());
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    auto core = std::make_shared<webview::Core>();
    auto shell = std::make_shared<Shell>();
    core->states[std::type_index(typeid(Shell))] = shell;
    webview::App app{core};
    LaunchContext context;
    context.log_path = dir_ / "logs" / "desktop.log";
    *shell->launch_context.lock() = context;
    EXPECT_TRUE(dispatch_command(app, "open_logs", nlohmann::json::object()).ok());
    EXPECT_EQ(ran(), (dir_ / "bin" / file_manager_program()).string() + " " + (dir_ / "logs").string() + "\n");
}

}  // namespace
}  // namespace vantrel::test
