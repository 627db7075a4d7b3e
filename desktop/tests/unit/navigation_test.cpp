#include <gtest/gtest.h>

#include "shell/navigation.hpp"

using namespace vantrel;
using webview::AssetOrigin;
using webview::Url;

namespace {
Url url(const char* text) {
    auto u = Url::parse(text);
    EXPECT_TRUE(u) << text;
    return u.value_or(Url{});
}
}  // namespace

TEST(Navigation, DecisionTable) {
    const AssetOrigin custom{"vantrel", "app", std::nullopt};       // this backend
    const AssetOrigin over_http{"vantrel", "app", "vantrel.localhost"};  // a backend serving over http
    // The WebView2 backend: the assets live under an https host, so https alone admits nothing.
    const AssetOrigin https_only{"https", "app.vantrel.localhost", "app.vantrel.localhost"};
    struct Case {
        const char* address;
        bool custom, over_http, https_only;
    } cases[] = {
        {"vantrel://app/index.html", true, true, false},
        {"vantrel://other/x", true, true, false},
        {"about:blank", true, true, true},
        {"blob:vantrel://app/0f1e", true, true, true},
        {"blob:https://app.vantrel.localhost/0f1e", true, true, true},
        {"http://127.0.0.1:43123/", true, true, true},
        {"https://127.0.0.1/any/path?q=1", true, true, true},
        {"http://127.0.0.1:1/other", true, true, true},
        {"http://2130706433:8000/", true, true, true},
        {"http://vantrel.localhost/index.html", false, true, false},
        {"https://vantrel.localhost/index.html", false, true, false},
        {"https://app.vantrel.localhost/index.html", false, false, true},
        {"https://APP.vantrel.localhost/", false, false, true},
        {"https://app.vantrel.localhost.example.com/", false, false, false},
        {"http://localhost:8000/", false, false, false},
        {"http://127.0.0.2/", false, false, false},
        {"http://[::1]/", false, false, false},
        {"https://example.com/", false, false, false},
        {"ws://127.0.0.1/", false, false, false},
        {"data:text/html,x", false, false, false},
        {"file:///etc/passwd", false, false, false},
        {"mailto:a@b.c", false, false, false},
        {"javascript:alert(1)", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(navigation_allowed(url(c.address), custom), c.custom) << c.address;
        EXPECT_EQ(navigation_allowed(url(c.address), over_http), c.over_http) << c.address;
        EXPECT_EQ(navigation_allowed(url(c.address), https_only), c.https_only) << c.address;
    }
    // This build's own origin: its start page stays in the window.
    EXPECT_TRUE(navigation_allowed(url(webview::asset_origin().url_for("/index.html").c_str()), webview::asset_origin()));
}

TEST(Navigation, ExternalCommandsPassTheAddressAsOneArgument) {
    const char* tricky = "https://example.com/a%20b;rm -rf ~?x=$(id)&y='z'";
    for (const char* address : {"https://example.com/", "http://localhost:3000/", "mailto:help@example.com", tricky}) {
        auto u = url(address);
        auto linux_cmd = external_command(u, ExternalOpener::xdg_open);
        ASSERT_TRUE(linux_cmd) << address;
        EXPECT_EQ(linux_cmd->program, "xdg-open");
        EXPECT_EQ(linux_cmd->args, std::vector<std::string>{u.str()});
        auto windows_cmd = external_command(u, ExternalOpener::rundll32);
        ASSERT_TRUE(windows_cmd) << address;
        EXPECT_EQ(windows_cmd->program, "rundll32");
        EXPECT_EQ(windows_cmd->args, (std::vector<std::string>{"url.dll,FileProtocolHandler", u.str()}));
    }
    for (const char* address : {"data:text/html,x", "file:///etc/passwd", "about:blank", "ftp://example.com/",
                                "javascript:alert(1)", "vantrel://app/index.html", "blob:vantrel://app/1"}) {
        EXPECT_FALSE(external_command(url(address), ExternalOpener::xdg_open)) << address;
        EXPECT_FALSE(external_command(url(address), ExternalOpener::rundll32)) << address;
    }
#ifdef _WIN32
    EXPECT_EQ(native_opener(), ExternalOpener::rundll32);
#else
    EXPECT_EQ(native_opener(), ExternalOpener::xdg_open);
#endif
}
