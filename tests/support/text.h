// Text checks shared by the tests.
#pragma once

#include <cstddef>
#include <string>

namespace nosk::test {

inline bool Contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Occurrences of `needle`, overlapping ones included.
inline std::size_t Count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace nosk::test
