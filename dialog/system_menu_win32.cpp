/*
 * Asks wxWidgets for the window's native system menu on Windows.
 */
#include "dialog/system_menu.h"

namespace nosk {

wxMenu* SystemMenu(wxTopLevelWindow& window) { return window.MSWGetSystemMenu(); }

}  // namespace nosk
