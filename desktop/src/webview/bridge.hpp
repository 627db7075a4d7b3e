#pragma once
// The command bridge's wire format, independent of the web engine.
//
// Page scripts call   window.__VANTREL__.invoke(command, args)   which posts
// {"cmd": command, "args": args, "token": T} to the program and returns a promise. The program
// always answers with an envelope, {"ok": true, "value": ...} or {"ok": false, "error": "..."},
// which the injected object turns into a resolved or rejected promise (rejected with the text).
//
// T is a secret of this process that only the script injected into the application's own pages
// holds (in a closure, never on a reachable object). It ties each message to its sender: a page
// of another origin can post into the engine's channel, but without T nothing is dispatched,
// whatever address the view shows at that moment.

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace vantrel::webview {

// Name of the global object injected into pages and of the engine's message channel.
inline constexpr char kBridgeGlobal[] = "__VANTREL__";
inline constexpr char kBridgeChannel[] = "vantrel_ipc";

// What a command handler answers: a JSON value, or a refusal text that rejects the promise.
class Answer {
public:
    static Answer value(nlohmann::json v) { return Answer(std::move(v), std::string(), true); }
    static Answer refusal(std::string text) { return Answer(nullptr, std::move(text), false); }

    bool ok() const { return ok_; }
    const nlohmann::json& value() const { return value_; }
    const std::string& refusal_text() const { return refusal_; }

private:
    Answer(nlohmann::json v, std::string r, bool ok) : value_(std::move(v)), refusal_(std::move(r)), ok_(ok) {}
    nlohmann::json value_;
    std::string refusal_;
    bool ok_;
};

struct BridgeCall {
    std::string command;
    nlohmann::json args;  // always an object
};

// The refusal sent to a message that does not carry this process's token.
inline constexpr char kForeignSender[] = "the command bridge serves only the application's own pages";

// This process's bridge token: 64 hex digits from the system's random source, made once.
const std::string& bridge_token();

// True when `message` carries `token` (compared in constant time; an empty token never matches).
bool carries_token(const nlohmann::json& message, std::string_view token);

// Parses the JSON text of one posted message. A message without `token` gives kForeignSender,
// before anything else is looked at; a malformed call of ours gives its refusal text.
std::variant<BridgeCall, std::string> parse_bridge_call(std::string_view message_json, std::string_view token);

// The envelope sent back to the page, as compact JSON (invalid UTF-8 replaced, never throws).
std::string answer_envelope(const Answer& answer);

// The script injected at document start into the application's pages (top frame only); it
// holds bridge_token().
std::string bridge_script();

// Compact JSON that never throws: invalid UTF-8 becomes U+FFFD.
std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);

}  // namespace vantrel::webview
