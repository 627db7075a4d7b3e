#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "webview/bridge.hpp"
#include "webview/core.hpp"

using namespace vantrel::webview;

// The UI thread's loop is GLib's default main context; the unit tests do not see GLib's
// headers, so the one function needed is declared here.
extern "C" int g_main_context_iteration(struct _GMainContext* context, int may_block);

TEST(Bridge, ParsesCallsAndRefusesMalformedOnes) {
    auto ok = parse_bridge_call(R"({"cmd":"submit_key","args":{"key":"vt_x"}})");
    ASSERT_TRUE(std::holds_alternative<BridgeCall>(ok));
    EXPECT_EQ(std::get<BridgeCall>(ok).command, "submit_key");
    EXPECT_EQ(std::get<BridgeCall>(ok).args, (nlohmann::json{{"key", "vt_x"}}));
    for (const char* no_args : {R"({"cmd":"retry"})", R"({"cmd":"retry","args":null})"}) {
        auto call = parse_bridge_call(no_args);
        ASSERT_TRUE(std::holds_alternative<BridgeCall>(call)) << no_args;
        EXPECT_EQ(std::get<BridgeCall>(call).args, nlohmann::json::object());
    }
    struct Bad {
        const char* message;
        const char* fragment;
    } bad[] = {
        {"", "expected an object"},
        {"not json", "expected an object"},
        {"42", "expected an object"},
        {"[]", "expected an object"},
        {R"({"args":{}})", "non-empty string"},
        {R"({"cmd":""})", "non-empty string"},
        {R"({"cmd":7})", "non-empty string"},
        {R"({"cmd":"retry","args":[1]})", "arguments of retry must be an object"},
        {R"({"cmd":"retry","args":"x"})", "arguments of retry must be an object"},
    };
    for (const auto& b : bad) {
        auto r = parse_bridge_call(b.message);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << b.message;
        EXPECT_NE(std::get<std::string>(r).find(b.fragment), std::string::npos) << std::get<std::string>(r);
    }
}

TEST(Bridge, Envelopes) {
    EXPECT_EQ(answer_envelope(Answer::value(nullptr)), R"({"ok":true,"value":null})");
    EXPECT_EQ(answer_envelope(Answer::value({{"kind", "status"}})), R"({"ok":true,"value":{"kind":"status"}})");
    EXPECT_EQ(answer_envelope(Answer::refusal("密钥 \"x\"")), R"({"error":"密钥 \"x\"","ok":false})");
    EXPECT_NE(bridge_script().find("window.__VANTREL__"), std::string::npos);
    EXPECT_NE(bridge_script().find("messageHandlers.vantrel_ipc"), std::string::npos);
}

// Handlers run on worker threads; their answers come back through the UI thread's queue.
TEST(Bridge, DispatchRunsHandlersOffTheCallingThreadAndPostsAnswersBack) {
    auto core = std::make_shared<Core>();
    const auto caller = std::this_thread::get_id();
    std::atomic<int> on_caller{0};
    core->handler = [&](App&, const std::string& cmd, const nlohmann::json& args) -> Answer {
        if (std::this_thread::get_id() == caller) ++on_caller;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (cmd == "boom") throw std::runtime_error("bad thing");
        if (cmd == "no") return Answer::refusal("refused");
        return Answer::value(args);
    };
    std::map<int, std::string> replies;
    const int n = 16;
    for (int i = 0; i < n; ++i)
        core->dispatch(nlohmann::json{{"cmd", "echo"}, {"args", {{"i", i}}}}.dump(),
                       [&replies, i](const std::string& envelope) { replies[i] = envelope; });
    core->dispatch(R"({"cmd":"boom"})", [&replies](const std::string& e) { replies[100] = e; });
    core->dispatch(R"({"cmd":"no"})", [&replies](const std::string& e) { replies[101] = e; });
    core->dispatch("[1]", [&replies](const std::string& e) { replies[102] = e; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (replies.size() < n + 3u && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, 1);  // the UI thread's loop: runs the posted answers
    ASSERT_EQ(replies.size(), n + 3u);
    for (int i = 0; i < n; ++i) EXPECT_EQ(replies[i], R"({"ok":true,"value":{"i":)" + std::to_string(i) + "}}");
    EXPECT_EQ(replies[100], R"({"error":"command boom failed: bad thing","ok":false})");
    EXPECT_EQ(replies[101], R"({"error":"refused","ok":false})");
    EXPECT_NE(replies[102].find("malformed bridge call"), std::string::npos);
    EXPECT_EQ(on_caller.load(), 0);
}
