#pragma once
// The command line of a Windows child process. Windows passes one string; the child's C runtime
// splits it back into arguments. These rules build a string that splits back into exactly the
// given arguments.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

// One argument in the form the C runtime splits back unchanged: as it is when it is non-empty and
// holds no blank, tab, line break or double quote; otherwise in double quotes, each double quote
// escaped with a backslash and every backslash that precedes a double quote (or the closing quote)
// doubled.
std::string quote_windows_argument(std::string_view arg);

// The program (always quoted; its name is split by other rules, with no escapes) followed by every
// argument quoted by quote_windows_argument, separated by blanks. nullopt with `error` set when the
// program name holds a double quote or any part holds a NUL character.
std::optional<std::string> windows_command_line(std::string_view program, const std::vector<std::string>& args,
                                                std::string& error);

// How the C runtime splits a command line into arguments (its first argument is the program),
// the inverse of windows_command_line; used to check it.
std::vector<std::string> split_windows_command_line(std::string_view line);

}  // namespace vantrel::platform
