#include "shell/navigation.hpp"

#include "shell/system_programs.hpp"

namespace vantrel {

bool navigation_allowed(const webview::Url& url, const webview::AssetOrigin& origin) {
    // A custom asset scheme is the application's own; a backend that serves over http(s) is
    // matched by its host below, never by the scheme alone.
    if (url.scheme == origin.scheme && url.scheme != "http" && url.scheme != "https") return true;
    if (url.scheme == "about" || url.scheme == "blob") return true;
    if (url.scheme == "http" || url.scheme == "https") {
        if (url.host == "127.0.0.1") return true;
        if (origin.http_host && url.host == *origin.http_host) return true;
    }
    return false;
}

bool allow_navigation(const webview::Url& url) {
    if (navigation_allowed(url, webview::asset_origin())) return true;
    open_external(url);
    return false;
}

bool allow_quiet_navigation(const webview::Url& url) { return navigation_allowed(url, webview::asset_origin()); }

void refuse_new_window(const webview::Url& url) { open_external(url); }

std::optional<ExternalCommand> external_command(const webview::Url& url, ExternalOpener opener) {
    if (url.scheme != "mailto" && url.scheme != "https" && url.scheme != "http") return std::nullopt;
    // The parsed scheme starts with a letter, so the address can never be read as an option.
    if (opener == ExternalOpener::rundll32) return ExternalCommand{"rundll32", {"url.dll,FileProtocolHandler", url.str()}};
    return ExternalCommand{"xdg-open", {url.str()}};
}

ExternalOpener native_opener() {
#ifdef _WIN32
    return ExternalOpener::rundll32;
#else
    return ExternalOpener::xdg_open;
#endif
}

void open_external(const webview::Url& url) {
    if (auto command = external_command(url, native_opener())) start_system_program(command->program, command->args);
}

}  // namespace vantrel
