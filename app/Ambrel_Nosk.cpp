#include "app/Ambrel_Nosk.h"

#include <wx/image.h>

#include "dialog/Ambrel_NoskDlg.h"

namespace nosk {

bool CAmbrel_NoskApp::OnInit() {
    wxInitAllImageHandlers();
    {
        CAmbrel_NoskDlg dlg(nullptr);
        SetTopWindow(&dlg);
        dlg.ShowModal();
        SetTopWindow(nullptr);
    }  // the dialog goes, and with it the open port
    return false;
}

}  // namespace nosk
