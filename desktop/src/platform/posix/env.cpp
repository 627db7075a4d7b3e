#include "platform/env.hpp"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vantrel::platform {

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

EnvPairs current_environment() {
    EnvPairs out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (!eq || eq == *entry) continue;
        out.emplace_back(std::string(*entry, static_cast<std::size_t>(eq - *entry)), std::string(eq + 1));
    }
    return out;
}

}  // namespace vantrel::platform
