#include "shell/system_programs.hpp"

#include <system_error>

#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/path_rules.hpp"

namespace vantrel {

std::optional<std::filesystem::path> find_system_program(const std::string& name) {
#ifdef _WIN32
    std::optional<std::filesystem::path> folder;
    if (name == "explorer") folder = platform::windows_dir();
    if (name == "rundll32") folder = platform::system_dir();
    if (!folder) return std::nullopt;
    std::filesystem::path program = *folder / std::filesystem::u8path(name + ".exe");
    if (!platform::is_existing_file(program)) return std::nullopt;
    return program;
#else
    const auto& rules = platform::native_path_rules();
    auto path = platform::get_env("PATH");
    if (!path) return std::nullopt;
    std::vector<std::string> folders;
    for (auto& dir : platform::split_path_list(rules, *path)) {
        if (!dir.empty()) folders.push_back(std::move(dir));
    }
    auto is_file = [](const std::string& p) { return platform::is_existing_file(std::filesystem::u8path(p)); };
    auto found = platform::find_in_folders(rules, folders, name, is_file);
    if (!found) return std::nullopt;
    return std::filesystem::u8path(*found);
#endif
}

void start_system_program(const std::string& name, const std::vector<std::string>& args) {
    auto program = find_system_program(name);
    if (!program) return;
    platform::Command command;
    command.program = *program;
    command.args = args;
    command.owned = false;
    command.std_in = platform::Stdio::null();
    command.std_out = platform::Stdio::null();
    command.std_err = platform::Stdio::null();
    std::error_code ec;
    // Not waited for: dropping the handle leaves the child to the platform's reaper.
    platform::Child started = platform::spawn(command, ec);
    (void)started;
}

}  // namespace vantrel
