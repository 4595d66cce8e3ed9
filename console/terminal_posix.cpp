/*
 * Answers the terminal questions on POSIX by asking stderr's descriptor; waiting for a key and the
 * UTF-8 setup do nothing here.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "console/terminal.h"

namespace nosk::cli {

Redraw StderrRedraw() { return ::isatty(STDERR_FILENO) == 1 ? Redraw::Escapes : Redraw::None; }

int StderrColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    // May itself be 0, which also means unknown.
    return size.ws_col;
}

// A terminal outlives the programs run in it.
bool ConsoleClosesWithProgram() { return false; }

void WaitForKey(const std::string&) {}

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

}  // namespace nosk::cli
