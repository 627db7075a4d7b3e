#pragma once
// UTF-8 text from children's output: decoding with replacement and cutting by code points.

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

// Decodes the valid code point at `i` into `cp`; returns its length, 0 when none starts there.
std::size_t utf8_next(std::string_view s, std::size_t i, char32_t& cp);

// Unicode White_Space.
bool is_unicode_space(char32_t cp);

// Invalid sequences become U+FFFD (one per maximal invalid prefix).
std::string decode_utf8_lossy(std::string_view bytes);

// The first `max_chars` code points (an invalid byte counts as one).
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace vantrel
