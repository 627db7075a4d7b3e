#include "shell/navigation.hpp"

#include <system_error>

#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/path_rules.hpp"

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

namespace {

// The program found on PATH (empty entries skipped: never the current folder), or the bare name
// when it is not there (the start then fails quietly).
std::filesystem::path find_on_path(const std::string& name) {
    const auto& rules = platform::native_path_rules();
    auto path = platform::get_env("PATH");
    if (!path) return name;
    std::vector<std::string> folders;
    for (auto& dir : platform::split_path_list(rules, *path)) {
        if (!dir.empty()) folders.push_back(std::move(dir));
    }
    auto is_file = [](const std::string& p) { return platform::is_existing_file(std::filesystem::u8path(p)); };
    auto found = platform::find_in_folders(rules, folders, name, is_file);
    if (!found && rules.windows) found = platform::find_in_folders(rules, folders, name + ".exe", is_file);
    return std::filesystem::u8path(found ? *found : name);
}

}  // namespace

void open_external(const webview::Url& url) {
    auto command = external_command(url, native_opener());
    if (!command) return;
    platform::Command child;
    child.program = find_on_path(command->program);
    child.args = command->args;
    child.std_in = platform::Stdio::null();
    child.std_out = platform::Stdio::null();
    child.std_err = platform::Stdio::null();
    std::error_code ec;
    // Not waited for: dropping the handle leaves the child to the platform's reaper.
    platform::Child started = platform::spawn(child, ec);
    (void)started;
}

}  // namespace vantrel
