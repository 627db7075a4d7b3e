#pragma once
// Files compiled into the program, zlib-compressed at build time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::webview {

struct Asset {
    const char* path;            // "/index.html" for served files, "icons/32x32.png" for icons
    const char* mime;
    const unsigned char* data;   // zlib stream
    std::size_t size;            // compressed size
    std::size_t raw_size;        // size after inflating
};

struct AssetTable {
    const Asset* items = nullptr;
    std::size_t count = 0;

    const Asset* begin() const { return items; }
    const Asset* end() const { return items + count; }
    const Asset* find(std::string_view path) const;
};

// The file's content, or nullopt if the stream is damaged.
std::optional<std::string> inflate(const Asset& asset);

}  // namespace vantrel::webview
