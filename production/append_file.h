// A file that lines are appended to whole, by any number of writers at
// once (two stations sharing one log): each line goes out in one write
// under a lock the writers share, and one that could not be written in
// full is taken back, so that a reader never finds half a line followed by
// the next. A log rotated away (renamed or deleted) is followed: the next
// line goes to a new file under the path.
#pragma once

#include <cstdio>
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
    std::string Reopen();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Opens `path` for writing from its start (the trace), kept from every
// program the server starts. Null with errno set when it cannot.
std::FILE* OpenForWriting(const std::string& path);

}  // namespace nosk::cli
