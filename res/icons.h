// The program icon, drawn at 16, 32 and 48 pixels.
#pragma once

#include <wx/icon.h>

namespace nosk {

inline constexpr int IDI_MAIN = 128;

// The picture nearest to `size` pixels square.
wxIcon MainIcon(int size);

}  // namespace nosk
