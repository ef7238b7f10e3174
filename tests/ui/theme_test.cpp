// The theme taken from the desktop's settings: dark or light, accent, font
// family and text size, and the defaults without a settings manager.
#include "ui/draw/theme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>

using ui::Color;
using ui::detail::kDefaultAccent;
using ui::detail::makeTheme;
using ui::detail::Theme;
using ui::detail::XSettingColor;
using ui::detail::XSettings;
using ui::detail::XSettingValue;

namespace ui {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of Color;
// elsewhere a failed comparison would not print the channels. The casts to int make an eight-bit
// channel come out as a number such as 224 and not as a character.
void PrintTo(const Color& c, std::ostream* os) {
    *os << "rgba(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}
} // namespace ui

namespace {

// Builds the settings by hand, without the property parser, so a failure here points at makeTheme.
// The set and each setting in it carry serial 1, since no case here depends on serials.
XSettings settingsOf(std::initializer_list<std::pair<const char*, XSettingValue>> values) {
    XSettings settings;
    settings.serial = 1;
    for (const auto& [name, value] : values)
        settings.values.emplace(name, ui::detail::XSetting{value, 1});
    return settings;
}

// The accents the cases expect, both opaque. "#e03030" gives kRed, and "#8020A040" gives kGreen
// with alpha 0xff: the leading 80 is read as alpha and dropped.
constexpr Color kRed{0xe0, 0x30, 0x30, 0xff};
constexpr Color kGreen{0x20, 0xa0, 0x40, 0xff};

// One row of the table: the settings that go in and the parts of the theme that must come out.
// `what` is streamed into each expectation, because all rows run in one test and a failure would
// not otherwise tell which row it was.
struct Case {
    const char* what;
    XSettings settings;
    bool dark;
    Color accent;
    // Empty when the settings name no font family.
    std::string family;
    // Font settings are in points and this is points times 4/3: 15 becomes 20, 9 becomes 12 and
    // 10.5 becomes 14. Without a usable size it is 14.
    float textSize;
};

TEST(MakeTheme, FollowsTheDesktopSettings) {
    using std::int32_t;
    using std::string;
    // The rows also fix which setting wins. A preference for dark overrides a light theme name,
    // the Qt font settings come before the Gtk one, and a dark theme without a dark accent takes
    // the light accent. A value of the wrong type or one that does not read falls back to the
    // default and leaves the other settings in force: "Sans 1000" still gives the family Sans, at
    // size 14. For an accent given as a Color, 0xe0e0 becomes 0xe0 and the alpha of 0 is ignored.
    const Case cases[] = {
        {"no manager", XSettings(), false, kDefaultAccent, "", 14.0f},
        {"deepin", settingsOf({{"Net/ThemeName", string("deepin")}}), false, kDefaultAccent, "",
         14.0f},
        {"deepin-dark", settingsOf({{"Net/ThemeName", string("deepin-dark")}}), true,
         kDefaultAccent, "", 14.0f},
        {"dark in another case and place", settingsOf({{"Net/ThemeName", string("Breeze-DARK-x")}}),
         true, kDefaultAccent, "", 14.0f},
        {"ThemeName of the wrong type", settingsOf({{"Net/ThemeName", int32_t{1}}}), false,
         kDefaultAccent, "", 14.0f},
        {"prefer dark", settingsOf({{"Net/ThemeName", string("deepin")},
                                    {"Gtk/ApplicationPreferDarkTheme", int32_t{1}}}),
         true, kDefaultAccent, "", 14.0f},
        {"prefer dark 0", settingsOf({{"Gtk/ApplicationPreferDarkTheme", int32_t{0}}}), false,
         kDefaultAccent, "", 14.0f},
        {"light accent as #RRGGBB",
         settingsOf({{"Qt/ActiveColor", string("#e03030")}, {"Qt/DarkActiveColor", string("#20a040")}}),
         false, kRed, "", 14.0f},
        {"dark accent as #AARRGGBB",
         settingsOf({{"Net/ThemeName", string("deepin-dark")},
                     {"Qt/ActiveColor", string("#e03030")},
                     {"Qt/DarkActiveColor", string("#8020A040")}}),
         true, kGreen, "", 14.0f},
        {"dark without a dark accent",
         settingsOf({{"Net/ThemeName", string("deepin-dark")}, {"Qt/ActiveColor", string("#E03030")}}),
         true, kRed, "", 14.0f},
        {"accent as #RGB", settingsOf({{"Qt/ActiveColor", string("#f00")}}), false,
         Color{0xff, 0, 0, 0xff}, "", 14.0f},
        {"accent as a Color",
         settingsOf({{"Qt/ActiveColor", XSettingColor{0xe0e0, 0x3030, 0x3030, 0x0000}}}), false, kRed,
         "", 14.0f},
        {"accent that does not read",
         settingsOf({{"Qt/ActiveColor", string("#e0303")}}), false, kDefaultAccent, "", 14.0f},
        {"accent not hex", settingsOf({{"Qt/ActiveColor", string("#e0303g")}}), false,
         kDefaultAccent, "", 14.0f},
        {"Gtk font, deepin's default",
         settingsOf({{"Gtk/FontName", string("Noto Sans CJK SC 10.5")}}), false, kDefaultAccent,
         "Noto Sans CJK SC", 14.0f},
        {"Gtk font without a size", settingsOf({{"Gtk/FontName", string("Source Han Sans")}}), false,
         kDefaultAccent, "Source Han Sans", 14.0f},
        {"Qt font over Gtk font",
         settingsOf({{"Qt/FontName", string("Noto Sans")},
                     {"Qt/FontPointSize", string("15")},
                     {"Gtk/FontName", string("Noto Sans CJK SC 10.5")}}),
         false, kDefaultAccent, "Noto Sans", 20.0f},
        {"Qt size as an Integer, Gtk family",
         settingsOf({{"Qt/FontPointSize", int32_t{9}},
                     {"Gtk/FontName", string("Noto Sans CJK SC 10.5")}}),
         false, kDefaultAccent, "Noto Sans CJK SC", 12.0f},
        {"Qt family only, Gtk size",
         settingsOf({{"Qt/FontName", string("WenQuanYi Micro Hei,12,-1,5,50,0,0,0,0,0")},
                     {"Gtk/FontName", string("Noto Sans CJK SC 12")}}),
         false, kDefaultAccent, "WenQuanYi Micro Hei", 16.0f},
        {"sizes that do not read or are absurd",
         settingsOf({{"Qt/FontPointSize", string("big")},
                     {"Gtk/FontName", string("Sans 1000")}}),
         false, kDefaultAccent, "Sans", 14.0f},
        {"size not a number", settingsOf({{"Qt/FontPointSize", string("nan")}}), false,
         kDefaultAccent, "", 14.0f},
    };
    for (const auto& c : cases) {
        const Theme theme = makeTheme(c.settings);
        EXPECT_EQ(theme.dark, c.dark) << c.what;
        EXPECT_EQ(theme.palette.accent, c.accent) << c.what;
        // The focus ring takes the accent as it is, in light and dark themes alike.
        EXPECT_EQ(theme.palette.focusRing, c.accent) << c.what;
        EXPECT_EQ(theme.fontFamily, c.family) << c.what;
        // Compared with a tolerance of a few units in the last place, as the size comes from a
        // conversion in floating point.
        EXPECT_FLOAT_EQ(theme.textSize, c.textSize) << c.what;
    }
}

// WCAG's contrast ratio, 1 to 21.
double luminance(Color c) {
    // Undoes the sRGB transfer curve, which is a straight line near black and a power above it.
    // 10/255 is about 0.0392 and still on the line, 11/255 is already on the curve.
    const auto linear = [](std::uint8_t v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so white gives 1 and black 0. Alpha plays no part, so the result
    // holds for opaque colors.
    return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}
// The lighter color goes on top, so the order of the arguments does not matter. White against
// black is 1.05 / 0.05 = 21, and a color against itself is 1. The 0.05 also keeps black from
// dividing by zero.
double contrast(Color a, Color b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(MakeTheme, PalettesReadAndShowTheirStates) {
    for (const char* name : {"deepin", "deepin-dark"}) {
        const auto p = makeTheme(settingsOf({{"Net/ThemeName", std::string(name)}})).palette;
        // Measured from the color and not taken from theme.dark, so a theme that sets the flag but
        // keeps a light palette fails. The limit of 0.2 parts gray 123 from gray 124.
        const bool dark = luminance(p.background) < 0.2;
        EXPECT_EQ(dark, std::string(name) == "deepin-dark") << name;
        // The button face must be on the same side of the limit as the background, because the
        // same text color is drawn on both.
        EXPECT_EQ(luminance(p.buttonFace) < 0.2, dark) << name;
        // 4.5 is WCAG's minimum for text of normal size (level AA).
        EXPECT_GE(contrast(p.text, p.background), 4.5) << name;
        EXPECT_GE(contrast(p.text, p.buttonFace), 4.5) << name;
        EXPECT_GE(contrast(p.text, p.buttonHovered), 4.5) << name;
        EXPECT_GE(contrast(p.text, p.buttonPressed), 4.5) << name;
        // Disabled text stays legible but clearly weaker than enabled text.
        EXPECT_LT(contrast(p.disabledText, p.disabledFace), 3.0) << name;
        EXPECT_GE(contrast(p.disabledText, p.disabledFace), 1.5) << name;
        // Hovered and pressed faces differ from the plain face and each other.
        EXPECT_NE(p.buttonHovered, p.buttonFace) << name;
        EXPECT_NE(p.buttonPressed, p.buttonHovered) << name;
        EXPECT_NE(p.disabledFace, p.buttonFace) << name;
    }
}

// The button height grows by as much as the text size exceeds the default of 14, so a larger font
// keeps the same room around it.
TEST(MakeTheme, ButtonsGrowWithTheText) {
    // No settings at all, so this is the default theme with text size 14.
    const Theme normal = makeTheme({});
    EXPECT_FLOAT_EQ(normal.metrics.buttonHeight, 36.0f);
    EXPECT_FLOAT_EQ(normal.metrics.cornerRadius, 8.0f);
    const Theme large = makeTheme(settingsOf({{"Qt/FontPointSize", std::string("15")}}));
    // 15 points are a text size of 20, which is 6 over the default: 36 + 6 = 42.
    EXPECT_FLOAT_EQ(large.metrics.buttonHeight, 36.0f + (20.0f - 14.0f));
}

} // namespace
