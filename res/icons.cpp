/*
 * Picks the program icon by size: 17 to 32 gets the 32-pixel drawing.
 */
#include "res/icons.h"

#include "res/nosk16.xpm"
#include "res/nosk32.xpm"
#include "res/nosk48.xpm"

namespace nosk {

wxIcon MainIcon(int size) {
    if (size <= 16) return wxIcon(nosk16_xpm);
    if (size <= 32) return wxIcon(nosk32_xpm);
    return wxIcon(nosk48_xpm);
}

}  // namespace nosk
