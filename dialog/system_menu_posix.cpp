#include "dialog/system_menu.h"

namespace nosk {

// The window manager owns the window menu here.
wxMenu* SystemMenu(wxTopLevelWindow&) { return nullptr; }

}  // namespace nosk
