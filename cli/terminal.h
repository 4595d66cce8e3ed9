// What the command needs to know about the terminal it reports to.
#pragma once

namespace nosk::cli {

// Whether progress can be drawn as a live line on the terminal.
bool StderrIsTerminal();

// Width of the terminal stderr goes to, in columns; 0 when unknown (not a
// terminal, or one that does not say).
int StderrColumns();

}  // namespace nosk::cli
