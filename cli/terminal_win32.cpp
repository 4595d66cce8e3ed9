#include <windows.h>

#include "cli/terminal.h"

namespace nosk::cli {

bool StderrIsTerminal() {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err == nullptr || err == INVALID_HANDLE_VALUE || !::GetConsoleMode(err, &mode)) return false;
    // The live line redraws itself with a carriage return and an erase
    // sequence; consoles understand the latter once asked to.
    ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT);
    return true;
}

int StderrColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// The console reads our bytes in its code page (an OEM one by default);
// our text is UTF-8.
Utf8Console::Utf8Console() {
    const UINT previous = ::GetConsoleOutputCP();  // 0 when there is no console
    if (previous != 0 && previous != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) m_previous = previous;
}

Utf8Console::~Utf8Console() {
    if (m_previous != 0) ::SetConsoleOutputCP(m_previous);
}

}  // namespace nosk::cli
