#include "platform/command_line.hpp"

#include <gtest/gtest.h>

using namespace vantrel::platform;

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
    struct Case {
        const char* arg;
        const char* quoted;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"with space", "\"with space\""},
        {"tab\there", "\"tab\there\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "back\\slash"},                 // no quote follows: backslashes stay single
        {"trail\\", "trail\\"},
        {"trail space\\", "\"trail space\\\\\""},      // doubled before the closing quote
        {"x\\\"y", "\"x\\\\\\\"y\""},                   // backslash before a quote: 2n + 1
        {"\\\\server\\share", "\\\\server\\share"},
        {"中文", "中文"},
        {"%PATH%&|<>^", "%PATH%&|<>^"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
}

TEST(WindowsCommandLine, SplitsBackIntoTheSameArguments) {
    std::vector<std::string> args = {"--json", "", " ", "a b", "\"", "\\", "\\\\", "\\\"", "a\\\\\"b c\\",
                                     "line\nbreak", "url.dll,FileProtocolHandler",
                                     "https://example.com/a%20b?x=\"1\"&y=2", "C:\\Program Files\\X\\"};
    std::string error;
    auto line = windows_command_line("C:\\Program Files\\Vantrel\\runtime\\python\\python.exe", args, error);
    ASSERT_TRUE(line) << error;
    auto split = split_windows_command_line(*line);
    ASSERT_EQ(split.size(), args.size() + 1);
    EXPECT_EQ(split[0], "C:\\Program Files\\Vantrel\\runtime\\python\\python.exe");
    EXPECT_EQ(std::vector<std::string>(split.begin() + 1, split.end()), args);
}

TEST(WindowsCommandLine, RefusesWhatCannotBePassed) {
    std::string error;
    EXPECT_FALSE(windows_command_line("C:\\a\"b.exe", {}, error));
    EXPECT_NE(error.find("double quote"), std::string::npos);
    EXPECT_FALSE(windows_command_line("x.exe", {std::string("a\0b", 3)}, error));
    EXPECT_NE(error.find("NUL"), std::string::npos);
    EXPECT_EQ(windows_command_line("rundll32", {}, error), "\"rundll32\"");
}
