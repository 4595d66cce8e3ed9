// What the command needs to know about the terminal it reports to.
#pragma once

namespace nosk::cli {

// Whether progress can be drawn as a live line on the terminal.
bool StderrIsTerminal();

// Width of the terminal stderr goes to, in columns; 0 when unknown (not a
// terminal, or one that does not say).
int StderrColumns();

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
