#pragma once
// Running the command-line tool once with "--json" and reading its one-line JSON reply.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/launch_context.hpp"
#include "shell/outcome.hpp"
#include "shell/utf8.hpp"

namespace vantrel {

// Runs the tool with "--json" followed by `args`, feeding `input` plus one line feed on its standard
// input when given (the null device otherwise), its standard error going to the desktop log. Returns
// the first output line that starts with "{" parsed as one JSON value, whatever the exit code and
// whatever "ok" says, or an error text. Blocks until the child has exited; there is no time limit.
Outcome<nlohmann::json> run_json(const LaunchContext& context, const std::vector<std::string>& args,
                                 const std::optional<std::string>& input = std::nullopt);

// "data"."message" when it is a string, else "message" when it is a string, else "未知错误".
std::string error_message(const nlohmann::json& reply);

// A member of a reply; null for a missing member or when `value` is not an object.
const nlohmann::json& reply_member(const nlohmann::json& value, const char* name);

// True only when the reply's "ok" is the JSON value true.
bool reply_ok(const nlohmann::json& reply);

// The line run_json parses: the first whose text after leading white space starts with "{" (one
// trailing CR dropped); "" when there is none.
std::string first_reply_line(std::string_view text);

}  // namespace vantrel
