#include "shell/splash_state.hpp"

#include "shell/shell.hpp"
#include "webview/webview.hpp"

namespace vantrel {

nlohmann::json to_json(const SplashState& state) {
    return nlohmann::json{{"kind", state.kind}, {"text", state.text}, {"detail", state.detail}};
}

std::string splash_push_script(const SplashState& state) {
    // JSON is a valid script expression; U+2028/2029 are valid in strings since ES2019.
    // Members in the record's own order: kind, text, detail.
    nlohmann::ordered_json object{{"kind", state.kind}, {"text", state.text}, {"detail", state.detail}};
    return "window.vtSplash && window.vtSplash.apply(" + webview::to_json_text(object) + ")";
}

void set_splash(const webview::App& app, std::string kind, std::string text, std::string detail) {
    SplashState state{std::move(kind), std::move(text), std::move(detail)};
    std::string script = splash_push_script(state);
    {
        auto splash = app.state<Shell>().splash.lock();
        *splash = std::move(state);
    }
    if (auto window = app.window("main")) window->eval(std::move(script));
}

}  // namespace vantrel
