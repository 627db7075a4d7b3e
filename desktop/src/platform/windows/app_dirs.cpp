/*
 * Composes the per-user data and log folders from a system known folder and the program's
 * identifier. Nothing is created on disk here.
 */
#include "platform/app_dirs.hpp"

#include <shlobj.h>

#include "platform/windows/win32.hpp"

namespace vantrel::platform {

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    // Copied into a path before the buffer is freed; the system wants it freed even after a failed
    // call, and freeing null does nothing.
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(hr) && path && *path) out = std::filesystem::path(std::wstring(path));
    ::CoTaskMemFree(path);
    return out;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
    auto base = known_folder(FOLDERID_RoamingAppData);
    if (!base || identifier.empty()) return std::nullopt;
    return *base / win32::widen(identifier);
}

// Local rather than roaming, so logs stay on this machine.
std::optional<std::filesystem::path> app_log_dir(std::string_view identifier) {
    auto base = known_folder(FOLDERID_LocalAppData);
    if (!base || identifier.empty()) return std::nullopt;
    return *base / win32::widen(identifier) / L"logs";
}

}  // namespace vantrel::platform
