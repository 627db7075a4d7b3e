#pragma once
// What the splash page shows, and the push of a new state into the page.

#include <string>

#include <nlohmann/json.hpp>

namespace vantrel {

namespace webview {
class App;
}

// kind "status", "needKey" or "error"; text the main line; detail the secondary line.
struct SplashState {
    std::string kind;
    std::string text;
    std::string detail;

    bool operator==(const SplashState& o) const { return kind == o.kind && text == o.text && detail == o.detail; }
};

nlohmann::json to_json(const SplashState& state);

// "window.vtSplash && window.vtSplash.apply({...})" with the state as compact JSON.
std::string splash_push_script(const SplashState& state);

// Stores the state in the shell, then pushes it into the window "main" without waiting.
void set_splash(const webview::App& app, std::string kind, std::string text, std::string detail);

}  // namespace vantrel
