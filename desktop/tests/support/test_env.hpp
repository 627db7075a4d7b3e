#pragma once
// Process environment and id for tests, on POSIX and Windows alike.

#include <string>

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/win32.hpp"
#else
#include <cstdlib>
#include <unistd.h>
#endif

namespace vantrel::test {

inline long process_id() {
#ifdef _WIN32
    return static_cast<long>(::GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

inline void set_env(const std::string& name, const std::string& value) {
#ifdef _WIN32
    ::SetEnvironmentVariableW(platform::win32::widen(name).c_str(), platform::win32::widen(value).c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unset_env(const std::string& name) {
#ifdef _WIN32
    ::SetEnvironmentVariableW(platform::win32::widen(name).c_str(), nullptr);
#else
    ::unsetenv(name.c_str());
#endif
}

// The variable the system's temporary folder is taken from.
#ifdef _WIN32
inline constexpr char kTempVariable[] = "TMP";
#else
inline constexpr char kTempVariable[] = "TMPDIR";
#endif

}  // namespace vantrel::test
