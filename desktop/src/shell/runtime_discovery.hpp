#pragma once
// Finding the command-line tool (built-in runtime or installed tool) and building child commands.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/child.hpp"
#include "platform/path_rules.hpp"
#include "shell/launch_context.hpp"
#include "shell/outcome.hpp"

namespace vantrel {

// Removed from every child's inherited environment by build_command, in this order.
const std::vector<std::string>& removed_child_variables();

// The four variables set on every child.
platform::EnvPairs base_child_environment();

// What discovery reads from the process and the file system, gathered so that the rules of either
// platform can be run against any inputs.
struct DiscoveryInputs {
    std::optional<std::string> vantrel_runtime;  // VANTREL_RUNTIME
    std::optional<std::string> path;             // PATH
    std::optional<std::string> home;             // HOME
    std::optional<std::string> resource_dir;     // folder of the running executable
    std::function<bool(const std::string&)> is_existing_file;
};

// The discovery algorithm under `rules`, with the log path already prepared.
Outcome<LaunchContext> resolve_runner_with(const platform::PathRules& rules, const DiscoveryInputs& inputs,
                                           const std::filesystem::path& log_path);

// Prepares the log (see prepare_log_path; `log_dir` is the application's log folder when known) and
// resolves the runner from this process's environment and executable location.
Outcome<LaunchContext> resolve_runner(const std::optional<std::filesystem::path>& log_dir);

// A ready-to-start command for the tool: `program`, `leading_args` then `args`, the removed
// variables dropped, `env` set in order, no console window. Standard streams are left to the caller.
platform::Command build_command(const LaunchContext& context, const std::vector<std::string>& args);

}  // namespace vantrel
