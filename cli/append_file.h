// A file that lines are appended to whole: each goes out in one write, and
// one that could not be written in full is taken back, so that a reader
// never finds half a line followed by the next.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace nosk::cli {

class AppendFile {
public:
    AppendFile();
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens or makes `path` for appending. Empty on success, else why not
    // in the C library's words.
    std::string Open(const std::string& path);
    // Appends `line` (with its newline) in one write. Empty on success,
    // else why not; the file is then as it was before.
    std::string Append(std::string_view line);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace nosk::cli
