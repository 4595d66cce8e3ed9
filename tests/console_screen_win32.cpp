// console_screen.exe OUT PROGRAM [ARG...]: runs PROGRAM in this console,
// waits for it, and writes to OUT its exit code and then what the console
// shows, row by row to the cursor's row, trailing blanks cut (UTF-8). For
// the wine tests: what a user sees, not the bytes the program wrote.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/unique_handle_win32.h"


int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: console_screen OUT PROGRAM [ARG...]\n");
        return 2;
    }
    // The tests' arguments hold no quotes.
    std::wstring command;
    for (int i = 2; i < argc; ++i) command += (i > 2 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION child{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child)) {
        std::fprintf(stderr, "console_screen: cannot start the program (error %lu)\n", ::GetLastError());
        return 3;
    }
    ::WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(child.hProcess, &code);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);

    const HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(screen, &info)) {
        std::fprintf(stderr, "console_screen: no console (error %lu)\n", ::GetLastError());
        return 4;
    }
    std::FILE* out = ::_wfopen(argv[1], L"wb");
    if (out == nullptr) return 5;
    std::fprintf(out, "exit %lu\n", code);
    std::vector<wchar_t> row(static_cast<std::size_t>(info.dwSize.X));
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
        DWORD read = 0;
        ::ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &read);
        std::wstring text(row.data(), read);
        text.erase(text.find_last_not_of(L' ') + 1);
        std::fprintf(out, "%s\n", nosk::Narrow(text).c_str());
    }
    std::fclose(out);
    return 0;
}
