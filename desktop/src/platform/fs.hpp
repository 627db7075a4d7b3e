#pragma once
// File-system and process-location helpers of the platform layer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/file.hpp"

namespace vantrel::platform {

// Size of the file at `path` (following links), or nullopt when nothing is there.
std::optional<std::uint64_t> file_size(const std::filesystem::path& path);
// True when `path` exists and is not a directory; a link to a directory does not count.
bool is_existing_file(const std::filesystem::path& path);
// Creates `path` with every missing ancestor. True when the folder exists afterwards.
bool create_directories(const std::filesystem::path& path);
// Renames `from` to `to`, replacing an existing `to`.
bool rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Opens `path` for appending, creating it (owner read/write only) when missing. Returns a closed File
// with `ec` set on failure.
File open_append(const std::filesystem::path& path, std::error_code& ec);
// The system's temporary folder.
std::filesystem::path temp_dir();
// The folder of the running executable, or nullopt when it cannot be determined.
std::optional<std::filesystem::path> executable_dir();

#ifdef _WIN32
// The Windows folder (GetWindowsDirectoryW) and the system folder (GetSystemDirectoryW), where
// the system's own programs live; nullopt when the system does not say.
std::optional<std::filesystem::path> windows_dir();
std::optional<std::filesystem::path> system_dir();
#endif

}  // namespace vantrel::platform
