#pragma once
// A small URL parser for the addresses the window deals with (web, mail, about, data, file,
// blob and the asset scheme). Schemes and hosts come out in lower case, IPv4 hosts of web
// addresses in dotted form (so numeric shorthands such as 2130706433 become 127.0.0.1), and
// a port equal to the scheme's default is dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::webview {

struct Url {
    std::string scheme;                 // lower case, without ":"
    bool has_authority = false;         // "//" followed the scheme
    std::string username, password;
    std::string host;                   // lower case; empty when absent
    std::optional<std::uint16_t> port;  // absent when not given or equal to the default
    std::string path;                   // for addresses without authority: everything after ":"
    std::optional<std::string> query;   // without "?"
    std::optional<std::string> fragment;  // without "#"

    static std::optional<Url> parse(std::string_view text);

    // The normalised address text.
    std::string str() const;

    // True for http, https, ws, wss, ftp, file.
    bool special() const;
    static std::optional<std::uint16_t> default_port(std::string_view scheme);
};

}  // namespace vantrel::webview
