#pragma once
// The format check of an API key pasted into the splash page.

#include <string>
#include <string_view>

#include "shell/outcome.hpp"

namespace vantrel {

inline constexpr std::size_t kKeyMinBytes = 12;

// "密钥以 <prefix> 开头，请检查后重新粘贴。"
std::string key_format_message(std::string_view prefix);

// The key with Unicode white space removed at both ends, or the key-format message when the rest
// is shorter than 12 bytes, does not begin with `prefix` or holds any white space inside.
Outcome<std::string> check_key_format(std::string_view raw, std::string_view prefix);

}  // namespace vantrel
