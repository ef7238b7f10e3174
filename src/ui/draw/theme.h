// The window's look, taken from the desktop's XSETTINGS: light or dark
// palette, accent colour, font family and text size. Pure: the settings come
// in as parsed values (an empty set when the desktop runs no manager).
//
// Keys read:
//   Net/ThemeName                  dark when the name contains "dark" in any
//                                  case ("deepin-dark", "Adwaita-dark",
//                                  "Breeze-Dark"); deepin's automatic mode
//                                  publishes "deepin" or "deepin-dark" itself
//   Gtk/ApplicationPreferDarkTheme an Integer other than 0 also gives dark
//   Qt/ActiveColor                 the accent in light; a Color or a String
//   Qt/DarkActiveColor             "#RRGGBB", "#AARRGGBB" or "#RGB"; in dark
//                                  Qt/ActiveColor stands in when this is
//                                  missing. The accent is always opaque.
//   Qt/FontName                    the family ("Noto Sans CJK SC"); only the
//                                  part before a comma counts
//   Qt/FontPointSize               the size in points, String "10.5" or Integer
//   Gtk/FontName                   "Noto Sans CJK SC 10.5": family and size for
//                                  whichever of the two the Qt keys leave open
// A value of the wrong type or that does not read is passed over as if
// missing. Points become device-independent pixels at 96 dpi (10.5 pt is
// 14 px); sizes outside 4 to 96 pt are passed over.
#pragma once

#include "ui/ui.h"
#include "ui/x11/xsettings.h"

#include <string>

namespace ui::detail {

inline constexpr Color kDefaultAccent{0x00, 0x81, 0xff, 0xff};

struct Palette {
    Color background;
    Color text;          // labels and button texts
    Color buttonFace;
    Color buttonHovered; // the face tinted towards the accent
    Color buttonPressed; // tinted further
    Color disabledFace;
    Color disabledText;
    Color focusRing; // the accent
    Color accent;    // the busy spinner
    friend bool operator==(const Palette&, const Palette&) = default;
};

// Device-independent pixels; the window multiplies them by the content scale.
struct Metrics {
    float outerMargin = 20.0f;
    float spacing = 12.0f;
    float buttonHeight = 36.0f; // grows with the text size
    float buttonPaddingX = 16.0f;
    float cornerRadius = 8.0f;
    float focusRingWidth = 2.0f;
    float focusRingGap = 2.0f; // between the face and the ring
    float spinnerThickness = 2.0f;
    friend bool operator==(const Metrics&, const Metrics&) = default;
};

struct Theme {
    bool dark = false;
    Palette palette;
    // Empty: fontconfig's own choice for lang zh-cn.
    std::string fontFamily;
    float textSize = kNormalTextSize;
    Metrics metrics;
};

Theme makeTheme(const XSettings& settings);

} // namespace ui::detail
