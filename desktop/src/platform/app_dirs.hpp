#pragma once
// Per-user application folders, without any GUI toolkit.
//
// Linux (XDG): data  $XDG_DATA_HOME/<identifier>       ($XDG_DATA_HOME defaults to ~/.local/share)
//              logs  $XDG_DATA_HOME/<identifier>/logs
// A relative XDG value is ignored, as the XDG rules require. Without HOME and without an absolute
// XDG value the folder cannot be determined.
// Windows:     data  RoamingAppData\<identifier>, logs  LocalAppData\<identifier>\logs (known folders)

#include <filesystem>
#include <optional>
#include <string_view>

namespace vantrel::platform {

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);
std::optional<std::filesystem::path> app_log_dir(std::string_view identifier);

}  // namespace vantrel::platform
