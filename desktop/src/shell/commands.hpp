#pragma once
// The five bridge commands of the splash page.

#include <string>

#include <nlohmann/json.hpp>

#include "webview/webview.hpp"

namespace vantrel {

inline constexpr char kRuntimeNotReady[] = "运行时还没有准备好，请稍后再试。";

// Dispatches `splash_state`, `submit_key` {key}, `retry`, `new_trial` and `open_logs`;
// any other name is refused.
webview::Answer dispatch_command(webview::App& app, const std::string& command, const nlohmann::json& args);

// The program that opens a folder in the system's file manager, given the folder as its only argument.
const char* file_manager_program();

}  // namespace vantrel
