#pragma once
// Importing the CAD engine once per installed version, in the background, after the workbench opened.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/child.hpp"
#include "shell/launch_context.hpp"

namespace vantrel {

namespace webview {
class App;
}

inline constexpr char kWarmupImports[] = "import vantrel_engine.cad, vantrel_engine.geometry, cadquery";

// "engine-warm-<version>" in the application data folder; anything at that path means done.
std::filesystem::path warmup_marker_path(const std::filesystem::path& data_dir, std::string_view version);

// A whole number and a unit: s from one second on, else ms, else µs, else ns. The unit is chosen
// first, then the value rounded half up (12.5 s gives 13s, 999.6 ms gives 1000ms).
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// `program` -c <imports> with the context's variables set in order; nothing removed, no leading
// arguments; standard input and output the null device. Standard error is left to the caller.
platform::Command warmup_command(const LaunchContext& context);

// Unless the marker exists (or the data folder is unknown), runs the warm-up child on a thread of
// its own, logs "engine warm-up done|failed in <elapsed>" and writes the marker after a 0 exit.
// Returns at once; true when a warm-up was started.
bool start_engine_warmup(const std::optional<std::filesystem::path>& data_dir, std::string_view version,
                         const LaunchContext& context);
void start_engine_warmup(const webview::App& app, const LaunchContext& context);

}  // namespace vantrel
