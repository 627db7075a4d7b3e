/*
 * Computes a child's environment as a plain list, without touching this process's own variables.
 * Removal runs over the inherited pairs before the set pairs are applied, so a name in both lists
 * ends up set.
 */
#include "platform/env.hpp"

#include <algorithm>
#include <cctype>

namespace vantrel::platform {

namespace {

bool same_name(std::string_view a, std::string_view b, bool ignore_case) {
    if (a.size() != b.size()) return false;
    if (!ignore_case) return a == b;
    return std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        // toupper is undefined for negative values other than EOF, so a possibly signed char must
        // become unsigned first.
        return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
    });
}

}  // namespace

EnvPairs build_environment(const EnvPairs& inherited, const std::vector<std::string>& remove,
                           const EnvPairs& set, bool ignore_case) {
    EnvPairs out;
    out.reserve(inherited.size() + set.size());
    for (const auto& pair : inherited) {
        bool removed = std::any_of(remove.begin(), remove.end(),
                                   [&](const std::string& name) { return same_name(pair.first, name, ignore_case); });
        if (!removed) out.push_back(pair);
    }
    for (const auto& pair : set) {
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const auto& existing) { return same_name(existing.first, pair.first, ignore_case); });
        if (it != out.end()) {
            // The name keeps its first spelling: with ignore_case, an inherited Path=a and a set
            // PATH=b give Path=b.
            it->second = pair.second;
        } else {
            out.push_back(pair);
        }
    }
    return out;
}

}  // namespace vantrel::platform
