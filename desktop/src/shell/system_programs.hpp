#pragma once
// Starting the system's own helper programs (the opener, the file manager) without a shell.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

// Where the system program `name` is taken from, or nullopt when it is not there.
// Windows: "explorer" only from the Windows folder, "rundll32" only from the system folder (never
// from PATH, where a user-writable folder or a file without extension could stand in); any other
// name is unknown. Elsewhere: a folder of PATH (empty entries skipped: never the current folder).
std::optional<std::filesystem::path> find_system_program(const std::string& name);

// Starts `name` with `args` as separate arguments and its standard streams on the null device;
// not waited for, and not owned: it is handed over to the user and may outlive the shell. A
// program that is not found or fails to start is ignored.
void start_system_program(const std::string& name, const std::vector<std::string>& args);

}  // namespace vantrel
