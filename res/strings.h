// The program's string table.
#pragma once

namespace nosk {

inline constexpr int IDS_ABOUT_MENU = 101;

// The text of a string resource; empty for an unknown id.
constexpr const char* LoadResString(int id) {
    switch (id) {
        case IDS_ABOUT_MENU: return "&About Ambrel_Nosk...";
        default: return "";
    }
}

}  // namespace nosk
