#include <gtest/gtest.h>

#include "shell/shell.hpp"
#include "shell/splash_state.hpp"

using namespace vantrel;

TEST(SplashState, PushScriptText) {
    EXPECT_EQ(splash_push_script({"status", "正在启动本地引擎", ""}),
              R"(window.vtSplash && window.vtSplash.apply({"kind":"status","text":"正在启动本地引擎","detail":""}))");
    // Quotes, backslashes, line breaks and markup stay inside the string literal.
    EXPECT_EQ(splash_push_script({"error", "a\"b\\c\nd", "</script><b>x</b>"}),
              R"(window.vtSplash && window.vtSplash.apply({"kind":"error","text":"a\"b\\c\nd","detail":"</script><b>x</b>"}))");
    // Invalid UTF-8 from a child's output is replaced, never thrown.
    std::string script = splash_push_script({"error", std::string("bad \xff\xfe bytes"), ""});
    EXPECT_NE(script.find("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"), std::string::npos);
}

TEST(SplashState, JsonHasExactlyThreeStrings) {
    auto json = to_json({"needKey", "保存的密钥已失效", "可以粘贴新的密钥"});
    EXPECT_EQ(json, (nlohmann::json{{"kind", "needKey"}, {"text", "保存的密钥已失效"}, {"detail", "可以粘贴新的密钥"}}));
    EXPECT_EQ(json.size(), 3u);
}

TEST(SplashState, ShellStartsWithAnEmptyStatus) {
    Shell shell;
    EXPECT_EQ(*shell.splash.lock(), (SplashState{"status", "", ""}));
    EXPECT_FALSE(shell.launch_context.lock()->has_value());
    EXPECT_FALSE(shell.workbench_child.lock()->has_value());
    EXPECT_FALSE(shell.launching.load());
    EXPECT_FALSE(shell.skip_keychain.load());
}
