/*
 * Handles paths and path lists as plain strings, with the conventions passed in as a PathRules
 * value, so Windows rules can be applied on any system. No function here touches the disk itself;
 * find_in_folders leaves the file test to its callback. split_path_list and join_path_list mirror
 * each other, including the quoting of Windows entries that hold a semicolon.
 */
#include "platform/path_rules.hpp"

namespace vantrel::platform {

namespace {

bool is_separator(const PathRules& rules, char c) {
    return c == rules.separator || (rules.windows && c == '/');
}

}  // namespace

const PathRules& windows_path_rules() {
    static const PathRules rules{true, '\\', ';', "python\\python.exe", "node\\node.exe", "vantrel.exe"};
    return rules;
}

const PathRules& posix_path_rules() {
    static const PathRules rules{false, '/', ':', "python/bin/python3", "node/bin/node", "vantrel"};
    return rules;
}

const PathRules& native_path_rules() {
#ifdef _WIN32
    return windows_path_rules();
#else
    return posix_path_rules();
#endif
}

std::string join_path(const PathRules& rules, std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && !is_separator(rules, out.back())) out += rules.separator;
    out += name;
    return out;
}

// Cuts at the last separator: under POSIX rules /a/b gives /a, /a gives /, and a bare name gives
// an empty string. A trailing separator counts, so /a/b/ gives /a/b.
std::string parent_path(const PathRules& rules, std::string_view path) {
    // i is one past the character tested, so the unsigned index can count down to 0 without
    // wrapping.
    for (std::size_t i = path.size(); i > 0; --i) {
        if (is_separator(rules, path[i - 1])) {
            std::size_t end = i - 1;
            if (end == 0) return std::string(1, path[0]);  // the root itself
            return std::string(path.substr(0, end));
        }
    }
    return {};
}

std::vector<std::string> split_path_list(const PathRules& rules, std::string_view value) {
    std::vector<std::string> entries;
    std::string current;
    bool quoted = false;
    for (char c : value) {
        if (rules.windows && c == '"') {
            quoted = !quoted;
        } else if (c == rules.list_separator && !quoted) {
            entries.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    // Pushed even when empty, so an empty value gives one empty entry, and a: under POSIX rules
    // gives two entries.
    entries.push_back(std::move(current));
    return entries;
}

std::optional<std::string> join_path_list(const PathRules& rules, const std::vector<std::string>& entries,
                                          std::string& error) {
    std::string out;
    bool first = true;
    for (const std::string& entry : entries) {
        if (!first) out += rules.list_separator;
        first = false;
        if (rules.windows) {
            // Quotes only toggle when the list is split, so an entry holding one could not come
            // back unchanged.
            if (entry.find('"') != std::string::npos) {
                error = "path segment contains `\"`";
                return std::nullopt;
            }
            if (entry.find(';') != std::string::npos) {
                out += '"';
                out += entry;
                out += '"';
            } else {
                out += entry;
            }
        } else {
            // Without quoting in POSIX lists, an entry holding a colon would split into two.
            if (entry.find(':') != std::string::npos) {
                error = "path segment contains separator `:`";
                return std::nullopt;
            }
            out += entry;
        }
    }
    return out;
}

std::optional<std::string> find_in_folders(const PathRules& rules, const std::vector<std::string>& folders,
                                           std::string_view name,
                                           const std::function<bool(const std::string&)>& is_file) {
    for (const std::string& folder : folders) {
        std::string candidate = join_path(rules, folder, name);
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string normalize_resource_dir(const PathRules& rules, std::string dir) {
    // Shortens the drive form alone: \\?\C:\x becomes C:\x, while \\?\UNC\host has N at index 5
    // and stays. The size check keeps dir[5] in range.
    if (rules.windows && dir.size() >= 6 && dir.compare(0, 4, "\\\\?\\") == 0 && dir[5] == ':') {
        dir.erase(0, 4);
    }
    return dir;
}

}  // namespace vantrel::platform
