// Ambrel_Nosk: the desktop program. It takes no command line.
#include <wx/app.h>
#include <wx/init.h>

#include "app/Ambrel_Nosk.h"

wxIMPLEMENT_APP_NO_MAIN(nosk::CAmbrel_NoskApp);

int main(int argc, char** argv) {
    // The start-up hook runs the dialog to its end and returns false, which
    // is how a normal run ends: exit 0, not the framework's failure status.
    if (!wxEntryStart(argc, argv)) {
        wxLogError("Cannot start: no display available?");
        return 1;
    }
    wxTheApp->CallOnInit();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return 0;
}
