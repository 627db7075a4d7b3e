/*
 * Four Python children and four threads of the test process write to one log file at the same
 * time. Each writer numbers its lines and pads them with 100 characters, so a whole line can be
 * told from a fragment. Once all writers have ended, the file is read back and split at line
 * feeds, and each line must match one of two patterns and carry a number not seen before.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "platform/child.hpp"
#include "process_fixture.hpp"
#include "shell/log.hpp"

namespace vantrel::test {
namespace {

using LogConcurrency = ProcessTest;

// Children append their standard error while shell threads append lines: every line arrives whole,
// exactly once.
TEST_F(LogConcurrency, NoLineIsTornOrLost) {
    constexpr int kChildren = 4, kThreads = 4, kLines = 300;
    std::vector<platform::Child> children;
    for (int c = 0; c < kChildren; ++c) {
        platform::Command cmd;
        cmd.program = VT_TEST_PYTHON;
        // Each line leaves the child in a single os.write call, past Python's own buffering, so
        // the child itself never splits one.
        cmd.args = {"-c", "import os, sys\nfor i in range(" + std::to_string(kLines) +
                              "):\n    os.write(2, ('child %s line %d ' % (sys.argv[1], i) + 'c' * 100 + '\\n').encode())",
                    std::to_string(c)};
        cmd.std_in = platform::Stdio::null();
        cmd.std_out = platform::Stdio::null();
        cmd.std_err = open_log_for_child(log_);
        std::error_code ec;
        children.push_back(platform::spawn(cmd, ec));
        ASSERT_TRUE(children.back()) << ec.message();
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i) {
                append_log(log_, "shell " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(100, 's'));
            }
        });
    }
    for (auto& th : threads) th.join();
    for (auto& child : children) {
        std::error_code ec;
        EXPECT_EQ(child.wait(ec), 0);
    }

    // regex_match must cover the whole line, so two lines run together or a cut tail match neither
    // pattern. One digit is enough for the writers 0 to 3.
    const std::regex shell_line(R"(\[desktop \d+\] shell (\d) line (\d+) s{100})");
    const std::regex child_line(R"(child (\d) line (\d+) c{100})");
    std::set<std::string> seen;
    std::string text = log_text();
    ASSERT_FALSE(text.empty());
    // The loop below relies on this final line feed: without it find would return npos, npos + 1
    // wraps to 0, and the scan would start over for ever.
    ASSERT_EQ(text.back(), '\n');
    std::size_t pos = 0, lines = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lines;
        std::smatch m;
        if (std::regex_match(line, m, shell_line)) {
            // The set key is like "s2:17"; the letter keeps shell thread 2 apart from child 2.
            // insert reports false for a line that arrives twice.
            EXPECT_TRUE(seen.insert("s" + m[1].str() + ":" + m[2].str()).second) << line;
        } else if (std::regex_match(line, m, child_line)) {
            EXPECT_TRUE(seen.insert("c" + m[1].str() + ":" + m[2].str()).second) << line;
        } else {
            ADD_FAILURE() << "torn line: " << line;
        }
    }
    // Both counts must be (4 + 4) * 300 = 2400: the first covers every line, the second only
    // distinct ones.
    EXPECT_EQ(lines, static_cast<std::size_t>((kChildren + kThreads) * kLines));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>((kChildren + kThreads) * kLines));
}

}  // namespace
}  // namespace vantrel::test
