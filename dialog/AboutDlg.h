/*
 * Declares the About dialog, which its constructor lays out in full.
 */
#pragma once

#include <wx/dialog.h>

namespace nosk {

inline constexpr int IDD_ABOUT = 100;

class CAboutDlg : public wxDialog {
public:
    explicit CAboutDlg(wxWindow* parent = nullptr);
};

}  // namespace nosk
