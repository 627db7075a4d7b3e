#include <gtest/gtest.h>

#include "shell/api_key.hpp"
#include "shell/launch.hpp"

using namespace vantrel;
using nlohmann::json;

TEST(ApiKey, FormatCheck) {
    const std::string refused = "密钥以 vt_ 开头，请检查后重新粘贴。";
    struct Case {
        std::string raw;
        const char* key;  // nullptr: refused
    } cases[] = {
        {"vt_012345678", "vt_012345678"},                 // 12 bytes
        {"vt_01234567", nullptr},                         // 11 bytes
        {" \t vt_0123456789\r\n", "vt_0123456789"},       // white space around
        {"\u3000vt_0123456789\u00a0", "vt_0123456789"},   // Unicode white space around
        {"vt_01234\u00a056789", nullptr},                 // an inner no-break space
        {"vt_01234\u200956789", nullptr},                 // an inner thin space
        {"vt_0123 456789", nullptr},
        {"xx_0123456789", nullptr},                       // wrong prefix
        {"VT_0123456789", nullptr},
        {"vt", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"vt_密钥密钥", "vt_密钥密钥"},                   // 15 bytes, 7 characters
        {"vt_\u200b0123456789", "vt_\u200b0123456789"},   // zero-width space is not White_Space
    };
    for (const auto& c : cases) {
        auto key = check_key_format(c.raw, "vt_");
        if (c.key) {
            ASSERT_TRUE(key) << c.raw;
            EXPECT_EQ(key.value(), c.key);
        } else {
            ASSERT_FALSE(key) << c.raw;
            EXPECT_EQ(key.error(), refused);
        }
    }
}

TEST(Launch, RouteAfterTheStatusReply) {
    using R = SignInRoute;
    struct Case {
        json reply;
        bool skip;
        R route;
    } cases[] = {
        {{{"ok", true}, {"data", {{"key_source", "login"}}}}, false, R::open_workbench},
        {{{"ok", true}, {"data", {{"key_source", ""}, {"keychain_key", true}}}}, false, R::open_workbench},
        {{{"ok", true}, {"data", {{"key_source", false}}}}, false, R::open_workbench},
        {{{"ok", true}, {"data", {{"key_source", nullptr}, {"keychain_key", true}}}}, false, R::keychain},
        {{{"ok", true}, {"data", {{"keychain_key", true}}}}, true, R::trial},
        {{{"ok", true}, {"data", {{"keychain_key", "true"}}}}, false, R::trial},
        {{{"ok", true}}, false, R::trial},
        {{{"ok", true}, {"data", 5}}, false, R::trial},
        {{{"ok", false}, {"kind", "auth_failed"}}, false, R::key_rejected},
        {{{"ok", "true"}, {"kind", "auth_failed"}, {"data", {{"key_source", "x"}}}}, false, R::key_rejected},
        {{{"ok", false}, {"kind", "network"}}, false, R::failed},
        {{{"kind", "AUTH_FAILED"}}, false, R::failed},
        {json::array(), false, R::failed},
    };
    for (const auto& c : cases) EXPECT_EQ(route_after_status(c.reply, c.skip), c.route) << c.reply;
}

TEST(Launch, InvalidKeyServerErrors) {
    EXPECT_TRUE(is_invalid_key_error("invalid_key"));
    EXPECT_TRUE(is_invalid_key_error("服务拒绝：API key is invalid (401)"));
    EXPECT_FALSE(is_invalid_key_error("API key is Invalid"));
    EXPECT_FALSE(is_invalid_key_error("工作台没有正常启动。"));
}
