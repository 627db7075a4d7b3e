#pragma once
// What happens when this computer cannot run the web engine (on Windows: no WebView2 runtime):
// the user is told in a native message box where to get it, the log says the same, and the
// program ends with status 101.

#include <string>

namespace vantrel {

inline constexpr char kWebView2Download[] = "https://developer.microsoft.com/microsoft-edge/webview2/";
inline constexpr int kMissingEngineStatus = 101;

// The message box's text.
std::string missing_engine_text();
// The log line; `reason` is the framework's English description.
std::string missing_engine_log_line(const std::string& reason);

// Logs, shows the box, and once the user has closed it ends the process with status 101.
[[noreturn]] void report_missing_engine(const std::string& reason);

}  // namespace vantrel
