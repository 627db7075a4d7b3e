#pragma once
// Starting the system's own helper programs (the opener, the file manager) without a shell.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

// `name` found in a folder of PATH (empty entries skipped: never the current folder), or nullopt
// when it is not there: a bare name would be looked up in the current folder, so it is never used.
std::optional<std::filesystem::path> find_system_program(const std::string& name);

// Starts `name` with `args` as separate arguments and its standard streams on the null device;
// not waited for. A program that is not on PATH or fails to start is ignored.
void start_system_program(const std::string& name, const std::vector<std::string>& args);

}  // namespace vantrel
