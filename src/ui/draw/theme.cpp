/*
 * Derives the theme from the desktop's XSettings: whether it is dark, the accent, the font family
 * and the text size. Settings are looked up by name and may be absent, of another type or
 * malformed; each such case comes back as null or an empty optional, and makeTheme then falls
 * through to the next source and at last to a default. The palette is mixed from a few fixed
 * colours and the accent.
 */
#include "ui/draw/theme.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ui::detail {

namespace {

// Points to pixels at 96 dots per inch: 10.5 points are 14 pixels.
constexpr double kPixelsPerPoint = 96.0 / 72.0;
constexpr double kSmallestPoints = 4.0;
constexpr double kLargestPoints = 96.0;
// Button height beyond the text's em: 36 px at 14 px text.
constexpr float kButtonExtra = 22.0f;
// How far hovered and pressed faces move from the plain face to the accent.
constexpr float kHoverTint = 0.18f;
constexpr float kPressTint = 0.35f;
// Disabled faces and texts move this far towards the background.
constexpr float kDisabledFaceFade = 0.5f;
constexpr float kDisabledTextFade = 0.6f;

constexpr Color kLightBackground{0xf8, 0xf8, 0xf8, 0xff};
constexpr Color kLightText{0x41, 0x4d, 0x68, 0xff};
constexpr Color kLightFace{0xe6, 0xe6, 0xe6, 0xff};
constexpr Color kDarkBackground{0x25, 0x25, 0x25, 0xff};
constexpr Color kDarkText{0xc0, 0xc6, 0xd4, 0xff};
constexpr Color kDarkFace{0x3a, 0x3a, 0x3a, 0xff};

// `from` moved by `t` (0 to 1) towards `to`, opaque.
Color mix(Color from, Color to, float t) {
    const auto channel = [t](std::uint8_t a, std::uint8_t b) {
        // Worked out in float, since the difference is negative when the target is darker. Adding
        // one half before the cast rounds to the nearest value: 230 moved by 0.5 towards 248 gives
        // 239.
        const float value = static_cast<float>(a) + (static_cast<float>(b) - a) * t;
        return static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
    };
    return {channel(from.r, to.r), channel(from.g, to.g), channel(from.b, to.b), 0xff};
}

// The pointer leads into `settings` and holds only as long as that entry does. Null means that the
// setting is absent.
const XSettingValue* find(const XSettings& settings, std::string_view name) {
    const auto it = settings.values.find(name);
    return it == settings.values.end() ? nullptr : &it->second.value;
}

// Null also when the setting exists but holds another type, so callers need no check of their own.
const std::string* findString(const XSettings& settings, std::string_view name) {
    const XSettingValue* value = find(settings, name);
    return value ? std::get_if<std::string>(value) : nullptr;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    // A blank text ends here, so the search from the end below is sure to find a character.
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Finds the word anywhere in the name and in any ASCII case, as in "Adwaita-Dark". The case is
// folded by hand, independent of the locale.
bool containsDark(std::string_view name) {
    constexpr std::string_view kDark = "dark";
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::search(name.begin(), name.end(), kDark.begin(), kDark.end(),
                       [&](char a, char b) { return lower(a) == b; }) != name.end();
}

bool isDark(const XSettings& settings) {
    // The theme's name can only speak for dark: a name without the word leaves the decision to the
    // preference below.
    if (const std::string* name = findString(settings, "Net/ThemeName"); name && containsDark(*name))
        return true;
    const XSettingValue* prefer = find(settings, "Gtk/ApplicationPreferDarkTheme");
    const auto* flag = prefer ? std::get_if<std::int32_t>(prefer) : nullptr;
    return flag && *flag != 0;
}

std::optional<std::uint8_t> hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// "#RGB", "#RRGGBB" or "#AARRGGBB", alpha dropped.
std::optional<Color> colorFromText(std::string_view text) {
    if (text.empty() || text[0] != '#')
        return std::nullopt;
    text.remove_prefix(1);
    std::uint8_t digits[8] = {};
    // Checked before the loop, which writes one entry per character into the eight of `digits`.
    if (text.size() != 3 && text.size() != 6 && text.size() != 8)
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto digit = hexDigit(text[i]);
        if (!digit)
            return std::nullopt;
        digits[i] = *digit;
    }
    // A single digit stands for itself doubled, and 17 does that: 8 becomes 0x88, or 8 * 17 = 136.
    if (text.size() == 3)
        return Color{std::uint8_t(digits[0] * 17), std::uint8_t(digits[1] * 17),
                     std::uint8_t(digits[2] * 17), 0xff};
    // 0 for six digits and 2 for eight, so the same three reads serve both forms.
    const std::size_t rgb = text.size() - 6; // past the alpha pair
    const auto byte = [&](std::size_t at) { return std::uint8_t(digits[at] * 16 + digits[at + 1]); };
    return Color{byte(rgb), byte(rgb + 2), byte(rgb + 4), 0xff};
}

// Scales to 0..255, rounding to nearest by adding half the divisor: 65535 gives 255 and 32768
// gives 128. The largest product still fits in 32 bits.
std::uint8_t eightBits(std::uint16_t channel) {
    return static_cast<std::uint8_t>((channel * 255u + 32767u) / 65535u);
}

std::optional<Color> colorSetting(const XSettings& settings, std::string_view name) {
    const XSettingValue* value = find(settings, name);
    if (!value)
        return std::nullopt;
    // The setting may be a colour proper or a text. Either way the result is opaque, and any other
    // type counts as no colour.
    if (const auto* color = std::get_if<XSettingColor>(value))
        return Color{eightBits(color->red), eightBits(color->green), eightBits(color->blue), 0xff};
    if (const auto* text = std::get_if<std::string>(value))
        return colorFromText(trimmed(*text));
    return std::nullopt;
}

// A whole decimal number, nothing before or after it.
std::optional<double> number(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use, so the end must be compared too, or
    // "10.5pt" would pass as 10.5. It skips no leading blanks either, which is why callers trim
    // first.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Both bounds are allowed. A size outside them is dropped, not clamped, so that the caller's next
// source gets its turn.
std::optional<float> pixelsFromPoints(double points) {
    // Written so that NaN fails too.
    if (!(points >= kSmallestPoints && points <= kLargestPoints))
        return std::nullopt;
    return static_cast<float>(points * kPixelsPerPoint);
}

std::optional<float> qtTextSize(const XSettings& settings) {
    const XSettingValue* value = find(settings, "Qt/FontPointSize");
    if (!value)
        return std::nullopt;
    // The size comes as an integer or as text; only the text can carry a fraction.
    if (const auto* points = std::get_if<std::int32_t>(value))
        return pixelsFromPoints(*points);
    if (const auto* text = std::get_if<std::string>(value)) {
        if (const auto points = number(trimmed(*text)))
            return pixelsFromPoints(*points);
    }
    return std::nullopt;
}

struct FontDescription {
    std::string family;
    std::optional<float> size;
};

// Pango's "Family Name 10.5": the size is the last word when it reads as a
// number; what is before it is the family, less a trailing comma.
FontDescription fromPangoName(std::string_view name) {
    name = trimmed(name);
    FontDescription font;
    const std::size_t space = name.find_last_of(" \t");
    if (space != std::string_view::npos) {
        // "Noto Sans, 10.5" gives 14 pixels and leaves "Noto Sans," for the comma step below. A
        // number out of range is still cut from the family, though it sets no size. A name of one
        // word is all family, even if it is a number.
        if (const auto points = number(name.substr(space + 1))) {
            font.size = pixelsFromPoints(*points);
            name = trimmed(name.substr(0, space));
        }
    }
    if (name.ends_with(','))
        name = trimmed(name.substr(0, name.size() - 1));
    font.family = name;
    return font;
}

Palette makePalette(bool dark, Color accent) {
    Palette p;
    p.background = dark ? kDarkBackground : kLightBackground;
    p.text = dark ? kDarkText : kLightText;
    p.buttonFace = dark ? kDarkFace : kLightFace;
    // Both tints start from the plain face, not from one another, so the pressed face lies further
    // along the same line to the accent than the hovered one.
    p.buttonHovered = mix(p.buttonFace, accent, kHoverTint);
    p.buttonPressed = mix(p.buttonFace, accent, kPressTint);
    p.disabledFace = mix(p.buttonFace, p.background, kDisabledFaceFade);
    p.disabledText = mix(p.text, p.background, kDisabledTextFade);
    p.focusRing = accent;
    p.accent = accent;
    return p;
}

} // namespace

Theme makeTheme(const XSettings& settings) {
    Theme theme;
    theme.dark = isDark(settings);

    std::optional<Color> accent;
    // The dark accent is tried only in a dark theme. If it is absent or unreadable, the general
    // accent is next, then the default.
    if (theme.dark)
        accent = colorSetting(settings, "Qt/DarkActiveColor");
    if (!accent)
        accent = colorSetting(settings, "Qt/ActiveColor");
    theme.palette = makePalette(theme.dark, accent.value_or(kDefaultAccent));

    FontDescription gtk;
    if (const std::string* name = findString(settings, "Gtk/FontName"))
        gtk = fromPangoName(*name);
    std::string_view qtFamily;
    // Only what precedes the first comma is the family; without a comma, find returns npos and
    // substr keeps the whole text. The view points into `settings`, so the family is copied into a
    // string below.
    if (const std::string* name = findString(settings, "Qt/FontName"))
        qtFamily = trimmed(std::string_view(*name).substr(0, name->find(',')));
    // Family and size fall back separately, so a Qt family can go with the GTK size, or the other
    // way round.
    theme.fontFamily = qtFamily.empty() ? gtk.family : std::string(qtFamily);
    theme.textSize = qtTextSize(settings).value_or(gtk.size.value_or(kNormalTextSize));

    // Still unscaled, like the text size it follows; applyTheme multiplies it by the content
    // scale.
    theme.metrics.buttonHeight = theme.textSize + kButtonExtra;
    return theme;
}

} // namespace ui::detail
