// The WebView2 backend's Win32 side under Wine on a virtual display: the wake window and message
// loop that bring command answers back to the UI thread, and what happens without a runtime.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <thread>

#include "webview/core.hpp"
#include "webview/message_bridge.hpp"

namespace vantrel::webview {
namespace {

// One core per process: the backend registers its window classes once.
std::shared_ptr<Core> ui_core() {
    static std::shared_ptr<Core> core = [] {
        auto c = std::make_shared<Core>();
        c->handler = [](App&, const std::string& command, const nlohmann::json& args) {
            if (command == "fail") throw std::runtime_error("boom");
            return Answer::value({{"command", command}, {"args", args}});
        };
        std::string error;
        EXPECT_TRUE(backend::init(c, error)) << error;
        return c;
    }();
    return core;
}

// Runs the UI thread's messages until `done` or the limit.
template <class F>
bool pump_until(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    return true;
}

std::string call(const char* command, const std::string& token) {
    return nlohmann::json{{"id", 1}, {"cmd", command}, {"args", {{"n", 1}}}, {"token", token}}.dump();
}

TEST(WebView2Backend, AnswersComeBackOnTheUiThread) {
    auto core = ui_core();
    const auto ui = std::this_thread::get_id();
    struct Reply {
        std::string envelope;
        bool on_ui = false;
        bool arrived = false;
    } replies[3];
    core->dispatch(call("ping", bridge_token()), [&, ui](const std::string& e) { replies[0] = {e, std::this_thread::get_id() == ui, true}; });
    core->dispatch(call("fail", bridge_token()), [&, ui](const std::string& e) { replies[1] = {e, std::this_thread::get_id() == ui, true}; });
    core->dispatch(call("ping", "not-the-token"), [&, ui](const std::string& e) { replies[2] = {e, std::this_thread::get_id() == ui, true}; });
    ASSERT_TRUE(pump_until([&] { return replies[0].arrived && replies[1].arrived && replies[2].arrived; }))
        << "arrived: " << replies[0].arrived << replies[1].arrived << replies[2].arrived;
    for (const auto& r : replies) EXPECT_TRUE(r.on_ui);
    EXPECT_EQ(nlohmann::json::parse(replies[0].envelope),
              (nlohmann::json{{"ok", true}, {"value", {{"command", "ping"}, {"args", {{"n", 1}}}}}}));
    EXPECT_EQ(nlohmann::json::parse(replies[1].envelope)["error"], "command fail failed: boom");
    EXPECT_EQ(nlohmann::json::parse(replies[2].envelope)["error"], kForeignSender);
    EXPECT_EQ(answer_message(1, replies[0].envelope).rfind("{\"id\":1,\"ok\":true,", 0), 0u);

    // Work posted from many threads runs on the UI thread, each piece once.
    int ran = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) core->post([&ran, ui] { ran += std::this_thread::get_id() == ui ? 1 : 1000; });
        });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(pump_until([&] { return ran >= 400; }));
    EXPECT_EQ(ran, 400);
}

TEST(WebView2Backend, WithoutARuntimeNoWindowIsMade) {
    auto core = ui_core();
    auto missing = missing_engine();
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find("0x80070002"), std::string::npos) << *missing;

    WindowOptions options;
    options.label = "main";
    options.title = "Vantrel";
    std::string error;
    EXPECT_FALSE(backend::create_window(core, options, error));
    EXPECT_NE(error.find("0x80070002"), std::string::npos) << error;
    EXPECT_EQ(asset_origin().url_for("/index.html"), "https://app.vantrel.localhost/index.html");
}

}  // namespace
}  // namespace vantrel::webview
