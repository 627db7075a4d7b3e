#include "webview/assets.hpp"

#include <zlib.h>

namespace vantrel::webview {

const Asset* AssetTable::find(std::string_view path) const {
    for (const Asset& a : *this)
        if (path == a.path) return &a;
    return nullptr;
}

std::optional<std::string> inflate(const Asset& asset) {
    std::string out(asset.raw_size, '\0');
    uLongf length = static_cast<uLongf>(out.size());
    int rc = ::uncompress(reinterpret_cast<Bytef*>(out.data()), &length, asset.data,
                          static_cast<uLong>(asset.size));
    if (rc != Z_OK || length != asset.raw_size) return std::nullopt;
    return out;
}

}  // namespace vantrel::webview
