// What the command needs to know about the terminal it reports to.
#pragma once

#include <string>

namespace nosk::cli {

// How a live line can be redrawn on a terminal.
enum class Redraw {
    None,     // not a terminal: plain status lines
    Escapes,  // over itself, with erase and cursor sequences
    // With a carriage return alone, spaces blanking what the last draw left:
    // a console that shows escape sequences as they stand (Windows before
    // 10, wine's console).
    Spaces,
};

// What stderr can do. On a Windows console this asks it for escape
// sequences first, and then checks that they really work.
Redraw StderrRedraw();

// Whether progress can be drawn as a live line on the terminal.
inline bool StderrIsTerminal() { return StderrRedraw() != Redraw::None; }

// Width of the terminal stderr goes to, in columns; 0 when unknown (not a
// terminal, or one that does not say).
int StderrColumns();

// Whether the program was started in a console of its own that closes with
// it, as by a double click in Explorer, rather than from a command prompt
// it shares: then its words vanish with it unless it waits.
bool ConsoleClosesWithProgram();

// Writes `prompt` and waits for a key on the console.
void WaitForKey(const std::string& prompt);

// While it lives, the console shows the program's UTF-8 text as such (file
// names in messages and progress); the console's own setting comes back
// when it goes. Nothing to do where terminals take UTF-8 already.
class Utf8Console {
public:
    Utf8Console();
    ~Utf8Console();
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

private:
    unsigned m_previous = 0;  // the console's code page before, 0 if none
};

}  // namespace nosk::cli
