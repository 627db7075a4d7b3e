#include "shell/engine_warmup.hpp"

#include <fstream>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/thread.hpp"
#include "shell/log.hpp"
#include "webview/webview.hpp"

namespace vantrel {

std::filesystem::path warmup_marker_path(const std::filesystem::path& data_dir, std::string_view version) {
    return data_dir / ("engine-warm-" + std::string(version));
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    using Rep = std::chrono::nanoseconds::rep;
    const Rep ns = elapsed.count() < 0 ? 0 : elapsed.count();
    struct Unit {
        Rep size;
        const char* name;
    };
    static const Unit units[] = {{1000000000, "s"}, {1000000, "ms"}, {1000, "µs"}, {1, "ns"}};
    for (const Unit& unit : units) {
        if (ns >= unit.size || unit.size == 1)
            return std::to_string(ns / unit.size + (ns % unit.size * 2 >= unit.size ? 1 : 0)) + unit.name;
    }
    return "0ns";
}

platform::Command warmup_command(const LaunchContext& context) {
    platform::Command command;
    command.program = context.program;
    command.args = {"-c", kWarmupImports};
    command.env_set = context.env;
    command.no_window = true;
    command.std_in = platform::Stdio::null();
    command.std_out = platform::Stdio::null();
    return command;
}

bool start_engine_warmup(const std::optional<std::filesystem::path>& data_dir, std::string_view version,
                         const LaunchContext& context) {
    if (!data_dir) return false;
    std::filesystem::path marker = warmup_marker_path(*data_dir, version);
    std::error_code ec;
    if (std::filesystem::status(marker, ec).type() != std::filesystem::file_type::not_found && !ec)
        return false;
    auto run = [command = warmup_command(context), log = context.log_path, dir = *data_dir, marker]() mutable {
        const auto start = std::chrono::steady_clock::now();
        command.std_err = open_log_for_child(log);
        std::error_code run_ec;
        platform::Child child = platform::spawn(command, run_ec);
        command.std_err = platform::Stdio::null();
        std::optional<int> status;
        if (child) status = child.wait(run_ec);
        const bool done = status && *status == 0;
        append_log(log, std::string("engine warm-up ") + (done ? "done" : "failed") + " in " +
                            format_elapsed(std::chrono::steady_clock::now() - start));
        if (!done) return;
        platform::create_directories(dir);
        std::ofstream(marker, std::ios::binary | std::ios::trunc);  // failures: the next start tries again
    };
    return platform::start_detached(std::move(run));  // no thread: the next start tries again
}

void start_engine_warmup(const webview::App& app, const LaunchContext& context) {
    start_engine_warmup(app.data_dir(), app.config().version, context);
}

}  // namespace vantrel
