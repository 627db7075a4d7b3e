#include <gtest/gtest.h>

#include "webview/url.hpp"

using vantrel::webview::Url;

TEST(Url, ParsesAndNormalises) {
    struct Case {
        const char* input;
        const char* scheme;
        const char* host;
        int port;  // -1: none
        const char* path;
        const char* text;
    } cases[] = {
        {"HTTPS://Example.COM/A?b=1#c", "https", "example.com", -1, "/A", "https://example.com/A?b=1#c"},
        {"http://127.0.0.1:8765/", "http", "127.0.0.1", 8765, "/", "http://127.0.0.1:8765/"},
        {"http://127.0.0.1:80/x", "http", "127.0.0.1", -1, "/x", "http://127.0.0.1/x"},
        {"http://2130706433:5000", "http", "127.0.0.1", 5000, "/", "http://127.0.0.1:5000/"},
        {"http://0x7f.1/", "http", "127.0.0.1", -1, "/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http", "127.0.0.1", -1, "/", "http://127.0.0.1/"},
        {"http://localhost:3000", "http", "localhost", 3000, "/", "http://localhost:3000/"},
        {"http://[::1]:8080/", "http", "[::1]", 8080, "/", "http://[::1]:8080/"},
        {"http://user:pw@host/p", "http", "host", -1, "/p", "http://user:pw@host/p"},
        {"vantrel://app/index.html", "vantrel", "app", -1, "/index.html", "vantrel://app/index.html"},
        {"about:blank", "about", "", -1, "blank", "about:blank"},
        {"mailto:help@example.com", "mailto", "", -1, "help@example.com", "mailto:help@example.com"},
        {"data:text/html,<p>x</p>", "data", "", -1, "text/html,<p>x</p>", "data:text/html,<p>x</p>"},
        {"file:///etc/hosts", "file", "", -1, "/etc/hosts", "file:///etc/hosts"},
        {"blob:vantrel://app/1234", "blob", "", -1, "vantrel://app/1234", "blob:vantrel://app/1234"},
        {"  https://e.com/a\tb\n ", "https", "e.com", -1, "/ab", "https://e.com/ab"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->scheme, c.scheme) << c.input;
        EXPECT_EQ(url->host, c.host) << c.input;
        EXPECT_EQ(url->port ? int(*url->port) : -1, c.port) << c.input;
        EXPECT_EQ(url->path, c.path) << c.input;
        EXPECT_EQ(url->str(), c.text) << c.input;
    }
}

TEST(Url, RefusesMalformedAddresses) {
    for (const char* input : {"", "no-scheme", ":x", "1http://a/", "ht tp://a/", "http://", "http://a:99999/",
                              "http://a:12x/", "http://256.0.0.1/", "http://1.2.3.4.5/", "http://a b/",
                              "http://0x100000000/"}) {
        EXPECT_FALSE(Url::parse(input)) << input;
    }
}
