/*
 * Checks the form of a pasted key: the text is split into code points, trimmed of white space at
 * both ends, then tested for length, prefix and inner space. A failed test of any kind gives the
 * same message, which names the prefix.
 */
#include "shell/api_key.hpp"

#include <vector>

#include "shell/utf8.hpp"

namespace vantrel {

std::string key_format_message(std::string_view prefix) {
    return "密钥以 " + std::string(prefix) + " 开头，请检查后重新粘贴。";
}

Outcome<std::string> check_key_format(std::string_view raw, std::string_view prefix) {
    // Split into code points; a byte that starts no valid sequence stands for itself.
    struct Piece {
        std::size_t at, len;
        bool space;
    };
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < raw.size();) {
        char32_t cp = 0;
        // A length of 0 marks an invalid byte; it becomes a one-byte piece that is not space, so
        // the loop still advances.
        std::size_t len = utf8_next(raw, i, cp);
        pieces.push_back({i, len ? len : 1, len != 0 && is_unicode_space(cp)});
        i += len ? len : 1;
    }
    std::size_t first = 0, last = pieces.size();
    while (first < last && pieces[first].space) ++first;
    while (last > first && pieces[last - 1].space) --last;
    // Offsets are in bytes: " ab " keeps pieces 1 and 2, giving start 1 and length 2 + 1 - 1 = 2.
    // Text of nothing but space gives an empty key, which fails the length test.
    std::string key = first == last ? std::string()
                                    : std::string(raw.substr(pieces[first].at, pieces[last - 1].at + pieces[last - 1].len -
                                                                                   pieces[first].at));
    bool inner_space = false;
    for (std::size_t i = first; i < last; ++i) inner_space = inner_space || pieces[i].space;
    if (key.size() < kKeyMinBytes || key.compare(0, prefix.size(), prefix) != 0 || inner_space)
        return Outcome<std::string>::failure(key_format_message(prefix));
    return Outcome<std::string>::success(std::move(key));
}

}  // namespace vantrel
