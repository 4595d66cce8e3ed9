// The window menu a top-level window has on some platforms, where the
// program can add its own entries.
#pragma once

#include <wx/menu.h>
#include <wx/toplevel.h>

namespace nosk {

// The window's system menu, or null where the platform gives programs none.
wxMenu* SystemMenu(wxTopLevelWindow& window);

}  // namespace nosk
