#include <windows.h>

#include <cstdio>

#include "console/terminal.h"

namespace nosk::cli {

namespace {

// Writes an erase-to-end-of-line sequence and looks at the cursor: a console
// that takes the sequence erases nothing past the cursor and leaves it where
// it was; one that does not prints it, and then its cells are blanked again
// and the cursor put back. Wine's console says yes to escape sequences and
// then prints them.
bool EscapesWork(HANDLE out) {
    CONSOLE_SCREEN_BUFFER_INFO before{}, after{};
    if (!::GetConsoleScreenBufferInfo(out, &before)) return false;
    static constexpr wchar_t kProbe[] = L"\x1b[0K";
    DWORD written = 0;
    if (!::WriteConsoleW(out, kProbe, 4, &written, nullptr)) return false;
    if (!::GetConsoleScreenBufferInfo(out, &after)) return false;
    if (after.dwCursorPosition.X == before.dwCursorPosition.X && after.dwCursorPosition.Y == before.dwCursorPosition.Y)
        return true;
    DWORD blanked = 0;
    ::FillConsoleOutputCharacterW(out, L' ', written, before.dwCursorPosition, &blanked);
    ::SetConsoleCursorPosition(out, before.dwCursorPosition);
    return false;
}

bool IsConsole(DWORD which) {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

}  // namespace

Redraw StderrRedraw() {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err == nullptr || err == INVALID_HANDLE_VALUE || !::GetConsoleMode(err, &mode)) return Redraw::None;
    // Consoles since Windows 10 take escape sequences once asked to; older
    // ones refuse, and a carriage return is all they have.
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
        !::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT)) {
        ::SetConsoleMode(err, mode | ENABLE_PROCESSED_OUTPUT);
        return Redraw::Spaces;
    }
    return EscapesWork(err) ? Redraw::Escapes : Redraw::Spaces;
}

int StderrColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// A console made for this program alone has no other program in it; from
// a command prompt the shell is there too. Redirected input or output
// means a script, not a double click.
bool ConsoleClosesWithProgram() {
    if (!IsConsole(STD_INPUT_HANDLE) || !IsConsole(STD_OUTPUT_HANDLE)) return false;
    DWORD ids[2];
    return ::GetConsoleProcessList(ids, 2) == 1;
}

void WaitForKey(const std::string& prompt) {
    std::fputs(prompt.c_str(), stdout);
    std::fflush(stdout);
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    // Only a key pressed after the prompt counts.
    ::FlushConsoleInputBuffer(in);
    INPUT_RECORD record{};
    DWORD read = 0;
    while (::ReadConsoleInputW(in, &record, 1, &read) && read == 1)
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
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
