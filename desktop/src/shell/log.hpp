#pragma once
// The desktop log: one plain-text file per user, written one line per open–write–close, so that
// every writer (threads of the shell and children appending their standard error) lands at the
// end of the file without a lock.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/child.hpp"

namespace vantrel {

inline constexpr std::uint64_t kLogRotateAbove = 4194304;  // bytes; a file of exactly this size stays

// The log file: "desktop.log" in `log_dir`, or "vantrel-desktop.log" in the temporary folder when
// `log_dir` is unknown. Creates the parent folder and rotates a file above 4 MiB to the ".log.old"
// name, replacing an older one. Never fails; failures to create or rotate are ignored.
std::filesystem::path prepare_log_path(const std::optional<std::filesystem::path>& log_dir);

// The rotated copy's path: the extension replaced by "log.old".
std::filesystem::path rotated_log_path(const std::filesystem::path& log_path);

// "[desktop <seconds since 1970>] <message>\n"; the seconds are 0 for a clock before 1970.
std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view message);

// Appends one line to the log. Silent when the file cannot be opened or written.
void append_log(const std::filesystem::path& log_path, std::string_view message);

// A standard-error target for a child: the log opened for appending, or the null device.
platform::Stdio open_log_for_child(const std::filesystem::path& log_path);

}  // namespace vantrel
