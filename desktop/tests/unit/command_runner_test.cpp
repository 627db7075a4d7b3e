#include "shell/command_runner.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(ErrorMessage, PrefersDataMessageThenMessage) {
    using nlohmann::json;
    struct Row {
        const char* reply;
        const char* expected;
    } rows[] = {
        {R"({"data":{"message":"a"},"message":"b"})", "a"},
        {R"({"data":{"message":3},"message":"b"})", "b"},
        {R"({"ok":false})", "未知错误"},
        {R"({"data":{"message":""},"message":"b"})", ""},
        {R"({"data":"x","message":"b"})", "b"},
        {R"([1,2])", "未知错误"},
        {R"(null)", "未知错误"},
    };
    for (const auto& row : rows) EXPECT_EQ(error_message(json::parse(row.reply)), row.expected) << row.reply;
}

TEST(ReplyLine, FirstLineStartingWithBrace) {
    struct Row {
        std::string text, expected;
    } rows[] = {
        {"progress 10%\n{\"ok\":true}\n{\"ok\":false}\n", "{\"ok\":true}"},
        {"  {\"ok\":true}\r\n", "  {\"ok\":true}"},
        {"\t{\"a\":1}", "\t{\"a\":1}"},                  // last line without a line feed
        {"x {\"a\":1}\n", ""},                           // brace not at the start
        {"{\"a\":1}\r\r\n", "{\"a\":1}\r"},              // only one CR dropped
        {"\xE3\x80\x80{}\n", "\xE3\x80\x80{}"},          // Unicode blanks count as leading blanks
        {"", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(first_reply_line(row.text), row.expected) << row.text;
}

TEST(Utf8, LossyDecodingReplacesEachInvalidSequence) {
    EXPECT_EQ(decode_utf8_lossy("ok \xE4\xB8\xAD"), "ok \xE4\xB8\xAD");
    EXPECT_EQ(decode_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(decode_utf8_lossy("\xE4\xB8" "b"), "\xEF\xBF\xBD" "b");          // truncated sequence: one U+FFFD
    EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(decode_utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");      // overlong
    EXPECT_EQ(decode_utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");              // cut at the end
}

TEST(Utf8, PrefixCountsCharacters) {
    std::string text;
    for (int i = 0; i < 600; ++i) text += "\xE4\xB8\xAD";
    EXPECT_EQ(utf8_prefix(text, 500).size(), 1500u);
    EXPECT_EQ(utf8_prefix("abc", 500), "abc");
    EXPECT_EQ(utf8_prefix("a\xE4\xB8\xAD" "b", 2), "a\xE4\xB8\xAD");
}

}  // namespace
}  // namespace vantrel
