#include "webview/url.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace vantrel::webview {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// One part of an IPv4 address: decimal, 0x hex or 0-prefixed octal. nullopt if not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        if (value > 0xffffffffULL * 256) return std::nullopt;  // far out of range: stop early
    }
    return value;
}

// Parses a host of a web address the way browsers do for IPv4. Returns:
// - the dotted form when the host is an IPv4 address,
// - the host unchanged when it is a name,
// - nullopt when it looks like an IPv4 address but is not a valid one.
std::optional<std::string> normalise_ipv4(const std::string& host) {
    std::vector<std::string_view> parts;
    std::string_view rest(host);
    while (true) {
        auto dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    // Only a host whose last part is a number is an IPv4 address.
    if (parts.empty() || !ipv4_number(parts.back())) return host;
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

std::optional<std::uint16_t> Url::default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::optional<Url> Url::parse(std::string_view input) {
    // Leading and trailing C0 controls and spaces are dropped, tabs and line breaks removed.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    Url url;
    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    url.scheme = lower(std::string_view(text).substr(0, colon));
    std::string rest = text.substr(colon + 1);
    const bool special = is_special(url.scheme);
    if (special) std::replace(rest.begin(), rest.end(), '\\', '/');

    auto cut = [&](char mark, std::optional<std::string>& into) {
        auto at = rest.find(mark);
        if (at != std::string::npos) {
            into = rest.substr(at + 1);
            rest.erase(at);
        }
    };
    cut('#', url.fragment);
    cut('?', url.query);

    if (rest.rfind("//", 0) == 0) {
        url.has_authority = true;
        rest.erase(0, 2);
        auto slash = rest.find('/');
        std::string authority = rest.substr(0, slash);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
        auto at = authority.rfind('@');
        if (at != std::string::npos) {
            std::string userinfo = authority.substr(0, at);
            authority.erase(0, at + 1);
            auto sep = userinfo.find(':');
            url.username = userinfo.substr(0, sep);
            if (sep != std::string::npos) url.password = userinfo.substr(sep + 1);
        }
        std::string host = authority;
        auto port_sep = authority.rfind(':');
        auto bracket = authority.rfind(']');
        if (port_sep != std::string::npos && (bracket == std::string::npos || port_sep > bracket)) {
            host = authority.substr(0, port_sep);
            std::string port = authority.substr(port_sep + 1);
            if (!port.empty()) {
                if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
                unsigned long value = std::stoul(port);
                if (value > 65535) return std::nullopt;
                if (Url::default_port(url.scheme) != static_cast<std::uint16_t>(value))
                    url.port = static_cast<std::uint16_t>(value);
            }
        }
        for (unsigned char c : host)
            if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '^' || c == '|' || c == '%')
                return std::nullopt;
        if (special) {
            host = lower(host);
            if (host.empty() && url.scheme != "file") return std::nullopt;
            if (!host.empty() && host.front() != '[') {
                auto v4 = normalise_ipv4(host);
                if (!v4) return std::nullopt;
                host = *v4;
            }
        }
        url.host = host;
        if (special && rest.empty()) rest = "/";
    }
    url.path = rest;
    return url;
}

std::string Url::str() const {
    std::string out = scheme + ":";
    if (has_authority) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

}  // namespace vantrel::webview
