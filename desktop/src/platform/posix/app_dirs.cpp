#include "platform/app_dirs.hpp"

#include "platform/env.hpp"

namespace vantrel::platform {

namespace {

// $<xdg_var> when absolute, else $HOME/<fallback>.
std::optional<std::filesystem::path> xdg_base(const char* xdg_var, const char* fallback) {
    if (auto value = get_env(xdg_var); value && !value->empty() && value->front() == '/') {
        return std::filesystem::path(*value);
    }
    if (auto home = get_env("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / fallback;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
    auto base = xdg_base("XDG_DATA_HOME", ".local/share");
    if (!base || identifier.empty()) return std::nullopt;
    return *base / std::string(identifier);
}

std::optional<std::filesystem::path> app_log_dir(std::string_view identifier) {
    auto data = app_data_dir(identifier);
    if (!data) return std::nullopt;
    return *data / "logs";
}

}  // namespace vantrel::platform
