/*
 * These tests run small shell or Python programs through run_json and check three things: the JSON
 * reply it picks from the child's standard output, the error text when there is none, and what
 * ends up in the log. The fixture's helpers build the launch context, and the log path in it
 * receives both the shell's own lines and the child's standard error. A result that is ok() means
 * only that a reply was found; the reply itself may still say "ok": false.
 */
#include <gtest/gtest.h>

#include "process_fixture.hpp"
#include "shell/command_runner.hpp"
#include "shell/log.hpp"

namespace vantrel::test {
namespace {

using Json = nlohmann::json;
const std::vector<std::string> kStatus{"auth", "status"};

// Log lines without their "[desktop <seconds>] " prefixes; children's raw lines stay as they are.
std::string strip_prefixes(const std::string& text) {
    // Every line is put back with a line feed, so a last line that lacks one looks the same as one
    // that has it. Empty text stays empty.
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // rfind from position 0 matches only at the start of the line. "[desktop 12] $ vantrel"
        // becomes "$ vantrel".
        if (line.rfind("[desktop ", 0) == 0) line.erase(0, line.find("] ") + 2);
        out += line;
        out += '\n';
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

using RunJson = ProcessTest;

// The rows cover, in order: a progress line before the reply and a second object after it, where
// the first object wins; spaces before it and a carriage return after it; a failure reply with
// exit code 1, which is still a result; and a reply with no line feed at its end.
TEST_F(RunJson, RepliesFoundAmongOtherOutput) {
    struct Row {
        const char* script;
        Json expected;
    } rows[] = {
        {"printf 'loading 10%%\\n{\"ok\":true,\"data\":{\"n\":1}}\\n{\"ok\":false}\\n'", Json::parse(R"({"ok":true,"data":{"n":1}})")},
        {"printf '  {\"ok\":true}\\r\\n'", Json::parse(R"({"ok":true})")},
        {"printf '{\"ok\":false,\"message\":\"m\"}\\n'; exit 1", Json::parse(R"({"ok":false,"message":"m"})")},
        {"printf '{\"ok\":true}'", Json::parse(R"({"ok":true})")},
    };
    for (const auto& row : rows) {
        auto result = run_json(script(row.script), kStatus);
        ASSERT_TRUE(result.ok()) << row.script << ": " << result.error();
        EXPECT_EQ(result.value(), row.expected) << row.script;
    }
    // Once a reply is found, other output such as "loading 10%" is not reported.
    EXPECT_EQ(log_text().find("unexpected output"), std::string::npos);
}

// Text after the object on the same line means that line is no reply, even with exit code 0. The
// byte \377 is not valid UTF-8 and is logged as the replacement character EF BF BD. A child killed
// by signal 9 counts as exit code 128 + 9 = 137.
TEST_F(RunJson, NoReplyIsAnErrorWithExitCodeAndLoggedOutput) {
    struct Row {
        const char* script;
        std::string logged;  // inserted into the "unexpected output" line
        int exit;
    } rows[] = {
        {"exit 2", "", 2},
        {"printf '{\"ok\":true} extra\\n'", "{\"ok\":true} extra\n", 0},
        {"printf 'plain\\n'; exit 1", "plain\n", 1},
        {"printf 'bad \\377\\n'", "bad \xEF\xBF\xBD\n", 0},
        {"kill -KILL $$", "", 128 + 9},
    };
    for (const auto& row : rows) {
        // The whole log is compared below, so each row must start without the lines of the row
        // before.
        std::filesystem::remove(log_);
        auto result = run_json(script(row.script), kStatus);
        ASSERT_FALSE(result.ok()) << row.script;
        EXPECT_EQ(result.error(), "命令 `vantrel auth status` 没有返回结果（退出码 " + std::to_string(row.exit) + "）。");
        // The output is logged with its own line feed and the log line adds another, so "plain\n"
        // leaves an empty line after it.
        EXPECT_EQ(strip_prefixes(log_text()), "$ vantrel auth status\nunexpected output (exit " +
                                                  std::to_string(row.exit) + "): " + row.logged + "\n")
            << row.script;
    }
}

// The limit counts characters, not bytes: the child prints 600 characters of three bytes each, and
// the log keeps 500 of them, which is 1500 bytes. The second search fails the test if a 501st
// follows.
TEST_F(RunJson, LoggedOutputIsCutAtFiveHundredCharacters) {
    auto result = run_json(python("print('\\u4e2d' * 600)"), kStatus);
    ASSERT_FALSE(result.ok());
    std::string five_hundred;
    for (int i = 0; i < 500; ++i) five_hundred += "\xE4\xB8\xAD";
    std::string text = log_text();
    EXPECT_NE(text.find("unexpected output (exit 0): " + five_hundred + "\n"), std::string::npos);
    EXPECT_EQ(text.find(five_hundred + "\xE4\xB8\xAD"), std::string::npos);
}

TEST_F(RunJson, ChildThatCannotStart) {
    LaunchContext ctx = script("");
    // SetUp creates no "missing" folder, so the start fails with the system's "No such file or
    // directory". The command line is still in the log, but no "unexpected output" line follows,
    // as no child ran.
    ctx.program = dir_ / "missing" / "vantrel";
    auto result = run_json(ctx, kStatus);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "无法启动 " + ctx.program.string() + "：No such file or directory");
    EXPECT_EQ(strip_prefixes(log_text()), "$ vantrel auth status\n");
}

TEST_F(RunJson, InputGetsOneLineFeedAndIsNeverLogged) {
    const std::string secret = "vt_secret_never_logged";
    auto result = run_json(python("import sys, json; print(json.dumps({'ok': True, 'argv': sys.argv[1:], "
                                  "'input': sys.stdin.read()}))"),
                           {"auth", "login", "--key", "-"}, secret);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value()["input"], secret + "\n");
    // run_json puts --json before the caller's arguments; the logged command line leaves it out.
    EXPECT_EQ(result.value()["argv"], Json::parse(R"(["--json","auth","login","--key","-"])"));
    EXPECT_EQ(strip_prefixes(log_text()), "$ vantrel auth login --key -\n");

    // Without input the child reads the null device.
    result = run_json(python("import sys, json; print(json.dumps({'input': sys.stdin.read()}))"), kStatus);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value()["input"], "");
}

TEST_F(RunJson, LargeOutputBeforeReadingLargeInput) {
    // The child fills its output pipe before it reads: input and output must flow at the same time.
    std::string input(1 << 20, 'k');
    auto result = run_json(python("import sys, json\nsys.stdout.write('x' * (1 << 20) + '\\n')\n"
                                  "print(json.dumps({'n': len(sys.stdin.read())}))"),
                           kStatus, input);
    ASSERT_TRUE(result.ok()) << result.error();
    // The input is 1048576 characters, and the line feed that run_json adds makes 1048577. The
    // long line of x before the reply is skipped as other output.
    EXPECT_EQ(result.value()["n"], (1 << 20) + 1);
}

TEST_F(RunJson, ChildThatNeverReadsItsInputLosesIt) {
    // The child replies and exits without reading: writing the rest of the input hits a closed pipe,
    // which must neither end the shell nor fail the call.
    std::string input(4 << 20, 'k');
    // 4 MiB is more than a pipe holds by default, so part of the input is still unwritten when the
    // child closes its end.
    auto result = run_json(script("printf '{\"ok\":true}\\n'; exec 0<&-"), kStatus, input);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value()["ok"], true);
}

TEST_F(RunJson, ChildStandardErrorGoesToTheLog) {
    // An empty object is enough for a reply; run_json does not ask for an "ok" member.
    auto result = run_json(script("echo 'diagnostic line' >&2; printf '{}\\n'"), kStatus);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(strip_prefixes(log_text()), "$ vantrel auth status\ndiagnostic line\n");
}

TEST_F(RunJson, FolderInPlaceOfTheLogStillRunsChildren) {
    // A folder at the log's path cannot be opened for writing, so neither the shell's lines nor
    // the child's standard error can be stored there. The reply must come back all the same.
    std::filesystem::create_directories(log_);
    auto result = run_json(script("echo lost >&2; printf '{\"ok\":true}\\n'"), kStatus);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value()["ok"], true);
}

// The steps build on each other and their order matters: no key at first, then a login whose
// effect the next status call reports. Each call is a process of its own, so the login has to
// outlast the process that made it.
TEST_F(RunJson, SignInCallsAgainstTheStandInTool) {
    const LaunchContext ctx = standin();
    auto status = run_json(ctx, kStatus);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_TRUE(status.value()["data"]["key_source"].is_null());

    const std::string key = "vt_0123456789abcdef";
    auto login = run_json(ctx, {"auth", "login", "--key", "-"}, key);
    ASSERT_TRUE(login.ok()) << login.error();
    EXPECT_EQ(login.value()["ok"], true);
    EXPECT_EQ(run_json(ctx, kStatus).value()["data"]["key_source"], "login");

    auto bad = run_json(ctx, {"auth", "login", "--key", "-"}, "xx_0123456789abcdef");
    // A key the tool turns down is a reply with "ok": false and a message, not an error of
    // run_json.
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(bad.value()["ok"], false);
    EXPECT_FALSE(error_message(bad.value()).empty());

    auto onboard = run_json(ctx, {"onboard", "--agent", "desktop"});
    ASSERT_TRUE(onboard.ok());
    EXPECT_EQ(onboard.value()["ok"], true);
    EXPECT_EQ(run_json(ctx, {"auth", "logout"}).value()["ok"], true);

    // The extra variable goes into a copy, so ctx keeps its environment.
    LaunchContext refusing = ctx;
    refusing.env.emplace_back("VT_STANDIN_REFUSE_KEY", "1");
    auto refused = run_json(refusing, {"auth", "login", "--key", "-"}, key);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused.value()["kind"], "auth_failed");

    std::string text = log_text();
    // The log holds the output of every call above, so this covers the accepted and the refused
    // login alike, the tool's standard error included.
    EXPECT_EQ(text.find(key), std::string::npos);
    EXPECT_NE(text.find("] $ vantrel onboard --agent desktop\n"), std::string::npos);
    EXPECT_NE(text.find("vantrel: auth status\n"), std::string::npos);  // the tool's standard error
}

}  // namespace
}  // namespace vantrel::test
