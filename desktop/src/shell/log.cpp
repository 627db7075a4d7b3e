#include "shell/log.hpp"

#include <cstdint>

#include "platform/fs.hpp"

namespace vantrel {

std::filesystem::path prepare_log_path(const std::optional<std::filesystem::path>& log_dir) {
    std::filesystem::path path =
        log_dir ? *log_dir / "desktop.log" : platform::temp_dir() / "vantrel-desktop.log";
    platform::create_directories(path.parent_path());
    if (auto size = platform::file_size(path); size && *size > kLogRotateAbove) {
        platform::rename_replace(path, rotated_log_path(path));
    }
    return path;
}

std::filesystem::path rotated_log_path(const std::filesystem::path& log_path) {
    std::filesystem::path rotated = log_path;
    rotated.replace_extension("log.old");
    return rotated;
}

std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view message) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (seconds < 0) seconds = 0;
    std::string line = "[desktop ";
    line += std::to_string(seconds);
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void append_log(const std::filesystem::path& log_path, std::string_view message) {
    try {
        std::string line = format_log_line(std::chrono::system_clock::now(), message);
        std::error_code ec;
        platform::File file = platform::open_append(log_path, ec);
        if (!file) return;
        // One write of the whole line: in append mode it lands at the end as one piece.
        file.write_all(line, ec);
    } catch (...) {
        // Logging never fails its caller.
    }
}

platform::Stdio open_log_for_child(const std::filesystem::path& log_path) {
    std::error_code ec;
    platform::File file = platform::open_append(log_path, ec);
    if (!file) return platform::Stdio::null();
    return platform::Stdio::file(std::move(file));
}

}  // namespace vantrel
