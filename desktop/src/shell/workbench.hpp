#pragma once
// The workbench server child: its start, the address it announces, and its end at exit.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.hpp"
#include "shell/launch_context.hpp"
#include "shell/outcome.hpp"

namespace vantrel {

namespace webview {
class App;
}
struct Shell;

// The only addresses the window is sent to: these 17 characters, then a port from 1 to 65535 (up to
// five digits), then nothing or a path, query or fragment; no user information, white space or
// control character anywhere.
inline constexpr char kWorkbenchPrefix[] = "http://127.0.0.1:";
bool workbench_address_allowed(std::string_view address);

// What the server's first line (valid UTF-8, as read, line feed included) decides.
struct Announcement {
    enum class Child { keep, terminate, release };
    Child child = Child::keep;
    std::string url;    // when kept: the accepted address
    std::string error;  // otherwise: the user-facing error text
};
Announcement judge_announcement(std::string_view line);

// A first line longer than this is not a reply: the server is treated as one that printed no JSON.
inline constexpr std::size_t kFirstLineLimit = 64 * 1024;

// Reads up to and including the first line feed, or to the end of output, through an 8 KiB buffer.
// Stops after kFirstLineLimit bytes without a line feed: `line` then holds those bytes (the last
// character possibly cut) and `too_long` is set. Bytes after the line feed are dropped. False with
// `ec` set when reading fails.
bool read_first_line(platform::File& out, std::string& line, bool& too_long, std::error_code& ec);

// Starts "--json ui --no-browser" with VT_UI_WATCH_STDIN=1 and its standard input held open,
// reads its first line, and when the address passes: stores the child in the shell (releasing a
// previous one), logs "workbench ready" and returns the address. Returns the error text on
// failure. No time limit.
Outcome<std::string> start_workbench(const webview::App& app, const LaunchContext& context);

// Sends the window "main" to the accepted address and starts the engine warm-up for the built-in
// runtime.
void show_workbench(const webview::App& app, const LaunchContext& context, const std::string& address);

// Takes the stored server out of the shell, closes its standard input, waits up to `grace`
// (checking every `poll`) for it to end and terminates it if it is still running.
// Does nothing when no server is stored.
void stop_workbench(Shell& shell, std::chrono::milliseconds grace = std::chrono::seconds(5),
                    std::chrono::milliseconds poll = std::chrono::milliseconds(100));

}  // namespace vantrel
