/*
 * Builds a small fixed-layout box with icon, version text and an OK button, all placed in dialog
 * units so that it scales with the font. The child windows belong to the dialog, which destroys
 * them.
 */
#include "dialog/AboutDlg.h"

#include <wx/button.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "res/icons.h"

namespace nosk {

CAboutDlg::CAboutDlg(wxWindow* parent)
    : wxDialog(parent, IDD_ABOUT, "About Ambrel_Nosk", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
    auto du = [this](int x, int y) { return wxDLG_UNIT(this, wxPoint(x, y)); };
    auto ds = [this](int w, int h) { return wxDLG_UNIT(this, wxSize(w, h)); };
    const wxSize iconSize = ds(20, 20);
    // Dialog units can differ in pixels across and down, so the larger side picks the icon.
    new wxStaticBitmap(this, IDI_MAIN, MainIcon(std::max(iconSize.x, iconSize.y)), du(11, 17), iconSize);
    new wxStaticText(this, wxID_ANY, "Ambrel_Nosk Version 1.0", du(40, 10), ds(119, 8), wxST_NO_AUTORESIZE);
    new wxStaticText(this, wxID_ANY, "Copyright (C) 2010", du(40, 25), ds(119, 8), wxST_NO_AUTORESIZE);
    auto* ok = new wxButton(this, wxID_OK, "OK", du(178, 7), ds(50, 16));
    ok->SetDefault();
    // The title bar's close box and Escape end the box as OK does.
    SetEscapeId(wxID_OK);
    SetClientSize(ds(235, 55));
    // Last, since centring needs the final size.
    CentreOnParent();
}

}  // namespace nosk
