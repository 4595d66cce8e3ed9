#include <windows.h>
#include <shellapi.h>

#include "console/arguments.h"
#include "base/unique_handle_win32.h"

namespace nosk::cli {

// main's arguments are in the ANSI code page, which cannot hold every file
// name; the wide command line can.
std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return {argv + 1, argv + argc};
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(Narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

}  // namespace nosk::cli
