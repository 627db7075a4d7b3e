#pragma once
// Environment variables and the environment of child processes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::platform {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Whether variable names compare without regard to case on this platform.
#ifdef _WIN32
inline constexpr bool kEnvNamesIgnoreCase = true;
#else
inline constexpr bool kEnvNamesIgnoreCase = false;
#endif

// The value of one variable of this process, or nullopt when it is unset.
std::optional<std::string> get_env(const std::string& name);
// Every variable of this process, in the order the system keeps them.
EnvPairs current_environment();

// A child's environment: `inherited` without the variables named in `remove`, then every pair of
// `set` applied in order (a pair replaces an earlier variable of the same name, so a later pair wins).
// Variables keep their first position. Names compare case-insensitively when `ignore_case` is set.
EnvPairs build_environment(const EnvPairs& inherited, const std::vector<std::string>& remove,
                           const EnvPairs& set, bool ignore_case = kEnvNamesIgnoreCase);

}  // namespace vantrel::platform
