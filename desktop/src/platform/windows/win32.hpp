#pragma once
// Helpers of the Windows platform layer: UTF-8 <-> UTF-16 at the system boundary and Win32 error
// codes as std::error_code. Included only by Windows sources.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::platform::win32 {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// Win32 error codes (GetLastError) with the system's message text; the common ones compare equal
// to the matching std::errc values.
const std::error_category& category() noexcept;
inline std::error_code error(DWORD code) noexcept { return {static_cast<int>(code), category()}; }
inline std::error_code last_error() noexcept { return error(::GetLastError()); }

}  // namespace vantrel::platform::win32
