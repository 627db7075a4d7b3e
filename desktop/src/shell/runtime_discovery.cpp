#include "shell/runtime_discovery.hpp"

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "shell/log.hpp"

namespace vantrel {

const std::vector<std::string>& removed_child_variables() {
    static const std::vector<std::string> names{"PYTHONHOME",       "PYTHONPATH",   "PYTHONSTARTUP", "PYTHONEXECUTABLE",
                                                "NODE_OPTIONS",     "NODE_PATH",    "VIRTUAL_ENV"};
    return names;
}

platform::EnvPairs base_child_environment() {
    return {{"VANTREL_AGENT_NAME", "desktop"},
            {"PYTHONUTF8", "1"},
            {"PYTHONIOENCODING", "utf-8"},
            {"PYTHONUNBUFFERED", "1"}};
}

Outcome<LaunchContext> resolve_runner_with(const platform::PathRules& rules, const DiscoveryInputs& inputs,
                                           const std::filesystem::path& log_path) {
    using platform::join_path;
    auto is_file = [&](const std::string& p) { return inputs.is_existing_file && inputs.is_existing_file(p); };

    LaunchContext context;
    context.log_path = log_path;
    context.env = base_child_environment();

    std::optional<std::string> runtime_dir;
    if (inputs.vantrel_runtime) {
        runtime_dir = *inputs.vantrel_runtime;
    } else if (inputs.resource_dir) {
        std::string candidate = join_path(rules, platform::normalize_resource_dir(rules, *inputs.resource_dir), "runtime");
        if (is_file(join_path(rules, candidate, rules.python))) runtime_dir = candidate;
    }

    if (runtime_dir) {
        std::string python = join_path(rules, *runtime_dir, rules.python);
        std::string node = join_path(rules, *runtime_dir, rules.node);
        if (!is_file(python) || !is_file(node)) {
            return Outcome<LaunchContext>::failure("内置运行时不完整：" + *runtime_dir);
        }
        std::vector<std::string> entries{platform::parent_path(rules, node), platform::parent_path(rules, python)};
        if (inputs.path) {
            for (auto& entry : platform::split_path_list(rules, *inputs.path)) entries.push_back(std::move(entry));
        }
        std::string join_error;
        auto joined = platform::join_path_list(rules, entries, join_error);
        if (!joined) return Outcome<LaunchContext>::failure(join_error);

        context.env.emplace_back("PATH", *joined);
        context.env.emplace_back("VT_NODE", node);
        context.env.emplace_back("VANTREL_AGENTS_DIR", join_path(rules, *runtime_dir, "agents"));
        context.env.emplace_back("PYTHONDONTWRITEBYTECODE", "1");
        context.env.emplace_back("PYTHONNOUSERSITE", "1");
        context.program = std::filesystem::u8path(python);
        context.leading_args = {"-m", "vantrel_cli"};
        context.builtin_runtime = true;
        return Outcome<LaunchContext>::success(std::move(context));
    }

    std::vector<std::string> folders;
    if (inputs.path) folders = platform::split_path_list(rules, *inputs.path);
    if (inputs.home) folders.push_back(join_path(rules, *inputs.home, ".local/bin"));
    folders.emplace_back("/opt/homebrew/bin");
    folders.emplace_back("/usr/local/bin");
    if (auto tool = platform::find_in_folders(rules, folders, rules.tool_name, is_file)) {
        context.program = std::filesystem::u8path(*tool);
        return Outcome<LaunchContext>::success(std::move(context));
    }
    return Outcome<LaunchContext>::failure("没有找到内置运行时，也没有找到 vantrel 命令。请重新安装 Vantrel。");
}

Outcome<LaunchContext> resolve_runner(const std::optional<std::filesystem::path>& log_dir) {
    std::filesystem::path log_path = prepare_log_path(log_dir);
    DiscoveryInputs inputs;
    inputs.vantrel_runtime = platform::get_env("VANTREL_RUNTIME");
    inputs.path = platform::get_env("PATH");
    inputs.home = platform::get_env("HOME");
    if (auto dir = platform::executable_dir()) inputs.resource_dir = dir->u8string();
    inputs.is_existing_file = [](const std::string& p) { return platform::is_existing_file(std::filesystem::u8path(p)); };
    return resolve_runner_with(platform::native_path_rules(), inputs, log_path);
}

platform::Command build_command(const LaunchContext& context, const std::vector<std::string>& args) {
    platform::Command command;
    command.program = context.program;
    command.args = context.leading_args;
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env_remove = removed_child_variables();
    command.env_set = context.env;
    command.no_window = true;
    return command;
}

}  // namespace vantrel
