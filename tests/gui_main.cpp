// Runs the desktop tests inside one wx application: the dialogs are shown
// without a modal loop and events are pumped by the tests themselves.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/utils.h>

#include "gui_support.h"

class GuiTestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

wxIMPLEMENT_APP_NO_MAIN(GuiTestApp);

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (as the build does) needs no display.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // A test shows the real file chooser, which saves its size and folder in
    // the desktop's settings: keep those in memory, away from the user's.
    wxSetEnv("GSETTINGS_BACKEND", "memory");
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "no display: run under xvfb-run -a\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    // A failed wx check is a test failure, not a dialog waiting for a person.
    wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                          const wxString& msg) {
        ADD_FAILURE_AT(file.utf8_str(), line) << "wx assertion in " << func << ": " << cond << " " << msg;
    });
    int result = 0;
    {
        nosk::test::DialogRecorder recorder;  // any modal dialog no test planned for fails the test
        result = RUN_ALL_TESTS();
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
