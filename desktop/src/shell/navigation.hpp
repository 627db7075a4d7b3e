#pragma once
// What the main window may show, and handing other web and mail addresses to the system.

#include <optional>
#include <string>
#include <vector>

#include "webview/url.hpp"
#include "webview/webview.hpp"

namespace vantrel {

// The decision alone: the asset scheme (when it is not http or https), about:, blob:, and http(s)
// on 127.0.0.1 (any port, path or query) or on the framework's http asset host stay in the window.
bool navigation_allowed(const webview::Url& url, const webview::AssetOrigin& origin);

// Navigation handler of the window: true lets it go ahead; false after open_external.
bool allow_navigation(const webview::Url& url);

// Handler of navigations no user gesture asked for (frames, scripts on their own): the same
// decision, but a refused one is dropped quietly, so a page cannot open the browser by itself.
bool allow_quiet_navigation(const webview::Url& url);

// New-window handler (user gestures only): open_external; the framework then refuses the window.
void refuse_new_window(const webview::Url& url);

enum class ExternalOpener { xdg_open, rundll32 };

struct ExternalCommand {
    std::string program;
    std::vector<std::string> args;  // passed as separate arguments, never through a shell
};

// How `opener` is asked to open `url`: web and mail addresses only, nullopt for every other scheme.
std::optional<ExternalCommand> external_command(const webview::Url& url, ExternalOpener opener);

// The opener of this system.
ExternalOpener native_opener();

// Starts the system's handler for a web or mail address without waiting; drops all others.
void open_external(const webview::Url& url);

}  // namespace vantrel
