#pragma once
// The five bridge commands of the splash page.

#include <string>

#include <nlohmann/json.hpp>

#include "webview/webview.hpp"

namespace vantrel {

// Dispatches `splash_state`, `submit_key` {key}, `retry`, `new_trial` and `open_logs`;
// any other name is refused.
webview::Answer dispatch_command(webview::App& app, const std::string& command, const nlohmann::json& args);

// Answers of the commands that the launch work has not filled in yet.
webview::Answer not_ready_answer(const std::string& command);

}  // namespace vantrel
