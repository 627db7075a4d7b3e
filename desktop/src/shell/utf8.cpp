#include "shell/utf8.hpp"

namespace vantrel {

namespace {

// For a lead byte that starts a multi-byte sequence: its length and the range allowed for the
// second byte (which rules out overlong forms, surrogates and code points above U+10FFFF).
bool lead_byte(unsigned char c, std::size_t& len, unsigned char& lo, unsigned char& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return false;
    }
    return true;
}

bool continuation_ok(unsigned char cc, std::size_t k, unsigned char lo, unsigned char hi) {
    return cc >= (k == 1 ? lo : 0x80) && cc <= (k == 1 ? hi : 0xBF);
}

// Length of the maximal prefix of an invalid sequence at `i` (at least 1), so that it is replaced
// by a single U+FFFD.
std::size_t invalid_length(std::string_view s, std::size_t i) {
    std::size_t len;
    unsigned char lo, hi;
    if (!lead_byte(static_cast<unsigned char>(s[i]), len, lo, hi)) return 1;
    std::size_t k = 1;
    while (k < len && i + k < s.size() && continuation_ok(static_cast<unsigned char>(s[i + k]), k, lo, hi)) ++k;
    return k;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::size_t utf8_next(std::string_view s, std::size_t i, char32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len;
    unsigned char lo, hi;
    if (!lead_byte(c, len, lo, hi)) return 0;
    cp = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if (!continuation_ok(cc, k, lo, hi)) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    return len;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t len = utf8_next(bytes, i, cp);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += invalid_length(bytes, i);
        }
    }
    return out;
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
        char32_t cp;
        std::size_t len = utf8_next(text, i, cp);
        i += len ? len : 1;
    }
    return std::string(text.substr(0, i));
}

}  // namespace vantrel
