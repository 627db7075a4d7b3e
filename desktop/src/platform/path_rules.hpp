#pragma once
// Path and search-path rules of both target platforms as plain text functions, so each rule set
// can be exercised on any machine. `native_path_rules()` selects the one of the running system.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

struct PathRules {
    bool windows;
    char separator;          // between path components
    char list_separator;     // between search-path entries
    const char* python;      // interpreter of the built-in runtime, relative to the runtime folder
    const char* node;        // Node.js of the built-in runtime, relative to the runtime folder
    const char* tool_name;   // file name of the installed command-line tool
};

const PathRules& windows_path_rules();
const PathRules& posix_path_rules();
const PathRules& native_path_rules();

// `dir` joined with `name`; an empty `dir` gives `name` alone (relative to the current folder).
std::string join_path(const PathRules& rules, std::string_view dir, std::string_view name);
// Everything before the last separator ("" when there is none).
std::string parent_path(const PathRules& rules, std::string_view path);

// Splits a search-path value into its entries. POSIX: at every ":". Windows: at ";" outside double
// quotes, the quotes removed. An empty value is one empty entry.
std::vector<std::string> split_path_list(const PathRules& rules, std::string_view value);

// Joins entries into a search-path value. Windows wraps an entry holding ";" in double quotes and
// cannot join one holding a double quote; POSIX cannot join one holding ":". On failure returns
// nullopt and sets `error` to the system's text for it.
std::optional<std::string> join_path_list(const PathRules& rules, const std::vector<std::string>& entries,
                                          std::string& error);

// The first `folder` + `name` that `is_file` accepts, in folder order (an empty folder gives `name`
// alone, as join_path does).
std::optional<std::string> find_in_folders(const PathRules& rules, const std::vector<std::string>& folders,
                                           std::string_view name,
                                           const std::function<bool(const std::string&)>& is_file);

// The executable's folder as the runtime search uses it. Windows drops the extended-length prefix
// "\\?\" when a drive letter and colon follow it; other extended forms stay. POSIX: unchanged.
std::string normalize_resource_dir(const PathRules& rules, std::string dir);

}  // namespace vantrel::platform
