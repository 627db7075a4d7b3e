#pragma once
// Starting the system's own helper programs (the opener, the file manager) without a shell.

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel {

// `name` found in a folder of PATH (empty entries skipped: never the current folder), or the bare
// name when it is not there.
std::filesystem::path find_system_program(const std::string& name);

// Starts `name` with `args` as separate arguments and its standard streams on the null device;
// not waited for, and a failure to start it is ignored.
void start_system_program(const std::string& name, const std::vector<std::string>& args);

}  // namespace vantrel
