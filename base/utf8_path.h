// Paths and the UTF-8 text the program speaks: a path from a name the user
// gave, and a path's name for messages and records.
#pragma once

#include <filesystem>
#include <string>

namespace nosk {

inline std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string TextOf(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace nosk
