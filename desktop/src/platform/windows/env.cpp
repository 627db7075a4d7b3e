#include "platform/env.hpp"

#include "platform/windows/win32.hpp"

namespace vantrel::platform {

std::optional<std::string> get_env(const std::string& name) {
    std::wstring wide_name = win32::widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set to the empty text
        }
        if (n < value.size()) {
            value.resize(n);
            return win32::narrow(value);
        }
        value.resize(n);  // n counts the terminator when the buffer was too small
    }
}

EnvPairs current_environment() {
    EnvPairs out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return out;
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
        std::wstring_view text(entry);
        // Names start at the first character: "=C:=C:\dir" entries (per-drive folders) have none.
        std::size_t eq = text.find(L'=', 1);
        if (eq == std::wstring_view::npos || text.front() == L'=') continue;
        out.emplace_back(win32::narrow(text.substr(0, eq)), win32::narrow(text.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
    return out;
}

}  // namespace vantrel::platform
