// The application: starts the main dialog, runs it modally, and ends when
// it closes.
#pragma once

#include <wx/app.h>

namespace nosk {

class CAmbrel_NoskApp : public wxApp {
public:
    // Runs the main dialog to its end; returns false so that no further
    // event loop runs and the program exits.
    bool OnInit() override;
};

}  // namespace nosk
