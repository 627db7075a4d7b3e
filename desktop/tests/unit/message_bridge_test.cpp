#include "webview/message_bridge.hpp"

#include <gtest/gtest.h>

using namespace vantrel::webview;

namespace {
const AssetOrigin kOrigin{"https", "app.vantrel.localhost", "app.vantrel.localhost"};
}

TEST(MessageBridge, CallIds) {
    struct Case {
        const char* message;
        std::optional<std::uint64_t> id;
    } cases[] = {
        {R"({"id":7,"cmd":"retry"})", 7},
        {R"({"id":0,"cmd":"retry"})", 0},
        {R"({"id":7.0,"cmd":"retry"})", 7},
        {R"({"id":9007199254740991,"cmd":"retry"})", 9007199254740991ull},
        {R"({"id":9007199254740992,"cmd":"retry"})", std::nullopt},
        {R"({"id":7.5,"cmd":"retry"})", std::nullopt},
        {R"({"id":-1,"cmd":"retry"})", std::nullopt},
        {R"({"id":"7","cmd":"retry"})", std::nullopt},
        {R"({"cmd":"retry"})", std::nullopt},
        {R"([7])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(message_call_id(c.message), c.id) << c.message;

    // The rest of the message is an ordinary call; the id does not disturb it, the token still rules.
    nlohmann::json message{{"id", 3}, {"cmd", "submit_key"}, {"args", {{"key", "vt_1"}}}, {"token", bridge_token()}};
    auto call = parse_bridge_call(message.dump(), bridge_token());
    ASSERT_TRUE(std::holds_alternative<BridgeCall>(call));
    EXPECT_EQ(std::get<BridgeCall>(call).command, "submit_key");
    message.erase("token");
    EXPECT_EQ(std::get<std::string>(parse_bridge_call(message.dump(), bridge_token())), kForeignSender);
}

TEST(MessageBridge, AnswersNameTheirCall) {
    EXPECT_EQ(answer_message(7, answer_envelope(Answer::value(nullptr))), R"({"id":7,"ok":true,"value":null})");
    std::string refused = answer_message(12, answer_envelope(Answer::refusal("密钥 \"x\"")));
    auto parsed = nlohmann::json::parse(refused);
    EXPECT_EQ(parsed, (nlohmann::json{{"id", 12}, {"ok", false}, {"error", "密钥 \"x\""}}));
    EXPECT_NE(message_bridge_script().find("chrome.webview"), std::string::npos);
    EXPECT_NE(message_bridge_script().find("window.__VANTREL__"), std::string::npos);
    EXPECT_NE(message_bridge_script().find(bridge_token()), std::string::npos);
}

TEST(MessageBridge, OnlyTheApplicationsOwnPagesMayCall) {
    struct Case {
        const char* source;
        bool allowed;
    } cases[] = {
        {"https://app.vantrel.localhost/index.html", true},
        {"https://app.vantrel.localhost/", true},
        {"https://APP.vantrel.localhost/index.html?x=1#y", true},
        {"http://app.vantrel.localhost/index.html", false},
        {"https://app.vantrel.localhost:8443/index.html", false},
        {"https://user@app.vantrel.localhost/index.html", false},
        {"https://app.vantrel.localhost.evil.example/", false},
        {"https://evil.example/app.vantrel.localhost/", false},
        {"http://127.0.0.1:43123/", false},
        {"about:blank", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bridge_sender_allowed(c.source, kOrigin), c.allowed) << c.source;
}

TEST(MessageBridge, AssetRequestsAndHeaders) {
    EXPECT_EQ(asset_request_path("https://app.vantrel.localhost/", kOrigin), "/index.html");
    EXPECT_EQ(asset_request_path("https://app.vantrel.localhost", kOrigin), "/index.html");
    EXPECT_EQ(asset_request_path("https://app.vantrel.localhost/fonts/MonaSans.woff2?v=1#x", kOrigin),
              "/fonts/MonaSans.woff2");
    EXPECT_FALSE(asset_request_path("https://example.com/index.html", kOrigin));
    EXPECT_FALSE(asset_request_path("http://app.vantrel.localhost/index.html", kOrigin));
    EXPECT_EQ(asset_response_headers("text/html; charset=utf-8", "default-src 'self'"),
              "Content-Type: text/html; charset=utf-8\r\nContent-Security-Policy: default-src 'self'\r\n"
              "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n");
}

TEST(MessageBridge, NavigationDecisions) {
    int loud = 0, quiet = 0;
    WindowOptions options;
    options.on_navigation = [&loud](const Url& u) {
        ++loud;
        return u.host == "127.0.0.1";
    };
    EXPECT_FALSE(navigation_proceeds("https://example.com/", options, true));
    EXPECT_FALSE(navigation_proceeds("https://example.com/", options, false));  // no quiet handler: the other
    EXPECT_EQ(loud, 2);
    options.on_quiet_navigation = [&quiet](const Url& u) {
        ++quiet;
        return u.host == "127.0.0.1";
    };
    EXPECT_TRUE(navigation_proceeds("http://127.0.0.1:1/", options, false));
    EXPECT_FALSE(navigation_proceeds("https://example.com/", options, false));
    EXPECT_TRUE(navigation_proceeds("http://127.0.0.1:1/", options, true));
    EXPECT_EQ(quiet, 2);
    EXPECT_EQ(loud, 3);
    EXPECT_FALSE(navigation_proceeds("::not an address", options, true));  // never reaches a handler
    EXPECT_EQ(loud, 3);
    EXPECT_TRUE(navigation_proceeds("http://127.0.0.1:1/", WindowOptions{}, true));
}
