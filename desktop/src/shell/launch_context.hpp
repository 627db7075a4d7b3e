#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

// How to start the command-line tool: resolved once per process, copied freely.
struct LaunchContext {
    std::filesystem::path program;                            // runtime python, or the installed tool
    std::vector<std::string> leading_args;                    // "-m", "vantrel_cli" for the built-in runtime
    std::vector<std::pair<std::string, std::string>> env;     // set on every child, in order
    std::filesystem::path log_path;                           // the desktop log
    bool builtin_runtime = false;                             // enables the engine warm-up
};

}  // namespace vantrel
