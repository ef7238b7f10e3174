// The XSETTINGS property parser on hand-built properties in both byte orders:
// every type, padding, serials, and malformed or cut-short input.
#include "ui/x11/xsettings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

using namespace std::string_view_literals;
using ui::detail::parseXSettings;
using ui::detail::XSetting;
using ui::detail::XSettingColor;
using ui::detail::XSettings;

namespace {

// Takes the length from the view and so keeps embedded zero bytes, provided the literal carries
// the sv suffix; a plain literal would end at its first zero. A negative char converts modulo 256,
// so "\xff" arrives as 255.
std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// As xsettingsd 1.0.2 published it on x86 (LSB first), from this config:
//   Net/ThemeName "deepin-dark"
//   Qt/ActiveColor (4369, 8738, 13107, 17476)
//   Gtk/ApplicationPreferDarkTheme 1
constexpr std::string_view kLsbProperty =
    "\x00\x00\x00\x00" "\x01\x00\x00\x00" "\x03\x00\x00\x00"
    "\x00\x00\x1e\x00" "Gtk/ApplicationPreferDarkTheme" "\x00\x00"
    "\x01\x00\x00\x00" "\x01\x00\x00\x00"
    "\x01\x00\x0d\x00" "Net/ThemeName" "\x00\x00\x00"
    "\x01\x00\x00\x00" "\x0b\x00\x00\x00" "deepin-dark" "\x00"
    "\x02\x00\x0e\x00" "Qt/ActiveColor" "\x00\x00"
    "\x01\x00\x00\x00" "\x11\x11\x33\x33\x22\x22\x44\x44"sv;

// MSB first: a negative Integer, an empty String, and a Color with every
// channel distinct; unused bytes not zero.
constexpr std::string_view kMsbProperty =
    "\x01\xaa\xbb\xcc" "\x00\x00\x00\x2a" "\x00\x00\x00\x04"
    "\x00\xff\x00\x07" "Xft/DPI" "\xee"
    "\x00\x00\x00\x03" "\x00\x01\x80\x00"
    "\x00\x00\x00\x13" "Gtk/CursorBlinkTime" "\x00"
    "\x00\x00\x00\x00" "\xff\xff\xff\xfe"
    "\x01\x00\x00\x04" "Name"
    "\x00\x00\x00\x2a" "\x00\x00\x00\x00"
    "\x02\x00\x00\x05" "Color" "\x00\x00\x00"
    "\xff\xff\xff\xff" "\x12\x34\x56\x78\x9a\xbc\xde\xf0"sv;

// The first 12 bytes are the byte order, the serial and the number of settings. Each setting then
// has a type, a name length, the name padded to a multiple of 4, its own serial and the value. The
// first name here has 0x1e = 30 bytes, so 2 bytes of padding follow it.
TEST(ParseXSettings, ReadsWhatXsettingsdPublishes) {
    const auto parse = parseXSettings(bytes(kLsbProperty));
    // Has to be an ASSERT, since the settings are dereferenced below.
    ASSERT_TRUE(parse.settings) << parse.error;
    EXPECT_EQ(parse.error, "");
    XSettings expected;
    expected.serial = 1;
    expected.values = {
        {"Gtk/ApplicationPreferDarkTheme", XSetting{std::int32_t{1}, 1}},
        {"Net/ThemeName", XSetting{std::string("deepin-dark"), 1}},
        // The wire order is red, blue, green, alpha.
        {"Qt/ActiveColor", XSetting{XSettingColor{0x1111, 0x2222, 0x3333, 0x4444}, 1}},
    };
    EXPECT_EQ(*parse.settings, expected);
}

// The value 0x00018000 is 98304, and 0xfffffffe has to come out as the signed -2. The padding byte
// 0xee after "Xft/DPI" must not end up in the name. A setting's serial is kept as it stands, even
// 0xffffffff in a set whose own serial is 42.
TEST(ParseXSettings, ReadsMsbFirst) {
    const auto parse = parseXSettings(bytes(kMsbProperty));
    ASSERT_TRUE(parse.settings) << parse.error;
    XSettings expected;
    expected.serial = 42;
    expected.values = {
        {"Xft/DPI", XSetting{std::int32_t{98304}, 3}},
        {"Gtk/CursorBlinkTime", XSetting{std::int32_t{-2}, 0}},
        {"Name", XSetting{std::string(), 42}},
        {"Color", XSetting{XSettingColor{0x1234, 0x9abc, 0x5678, 0xdef0}, 0xffffffff}},
    };
    EXPECT_EQ(*parse.settings, expected);
}

// Works for every length because both properties end in a Color, which has no padding after it, so
// even the last byte is needed. A cut between two settings fails through the count: the first 56
// bytes of kLsbProperty hold one whole setting, but the header promises three.
TEST(ParseXSettings, EveryCutShortPropertyFails) {
    for (const std::string_view property : {kLsbProperty, kMsbProperty}) {
        // Starts at 0, the empty property, and stops one byte short of the whole.
        for (std::size_t length = 0; length < property.size(); ++length) {
            const auto parse = parseXSettings(bytes(property.substr(0, length)));
            EXPECT_FALSE(parse.settings) << length << " of " << property.size() << " bytes";
            EXPECT_NE(parse.error, "") << length << " of " << property.size() << " bytes";
        }
    }
}

// The count in the header ends the reading, not the end of the data. The added bytes start with 1,
// the type of a String, so a parser that read on would try to take them for a fourth setting.
TEST(ParseXSettings, IgnoresBytesAfterTheLastSetting) {
    std::string longer(kLsbProperty);
    longer += "\x01\x02\x03 anything";
    const auto parse = parseXSettings(bytes(longer));
    ASSERT_TRUE(parse.settings) << parse.error;
    // The right side is dereferenced unchecked; that this property parses is what
    // ReadsWhatXsettingsdPublishes tests.
    EXPECT_EQ(*parse.settings, *parseXSettings(bytes(kLsbProperty)).settings);
}

// An empty set is a success and must stay distinct from a failed parse, which gives no settings at
// all.
TEST(ParseXSettings, NoSettingsIsAnEmptySetWithItsSerial) {
    const auto parse = parseXSettings(bytes("\x01\x00\x00\x00" "\x00\x00\x01\x00" "\x00\x00\x00\x00"sv));
    ASSERT_TRUE(parse.settings) << parse.error;
    // The bytes 00 00 01 00 are 256 with the MSB first; read in the other order they would be
    // 65536.
    EXPECT_EQ(parse.settings->serial, 256u);
    EXPECT_TRUE(parse.settings->values.empty());
}

TEST(ParseXSettings, RejectsMalformedProperties) {
    // The lengths and counts are chosen to catch careless arithmetic. Padding a string of
    // 0xfffffffd bytes adds 3 and reaches 2^32, which is 0 in 32 bits and would seem to fit. A
    // repeated name fails the whole property, so neither of its two values is taken.
    const struct {
        const char* what;
        std::string_view property;
        // Just a part of the message, enough to show that the parse failed for the intended reason
        // and not at some earlier check.
        const char* error;
    } cases[] = {
        {"byte order 2", "\x02\x00\x00\x00" "\x00\x00\x00\x00" "\x00\x00\x00\x00"sv,
         "byte order"},
        {"4294967295 settings in 12 bytes",
         "\x00\x00\x00\x00" "\x01\x00\x00\x00" "\xff\xff\xff\xff"
         "\x00\x00\x00\x00" "\x00\x00\x00\x00" "\x00\x00\x00\x00"sv, "settings in"},
        {"name longer than the property",
         "\x00\x00\x00\x00" "\x01\x00\x00\x00" "\x01\x00\x00\x00"
         "\x00\x00\xff\xff" "abcd" "\x00\x00\x00\x00" "\x00\x00\x00\x00"sv, "name"},
        {"string of 2^32 - 1 bytes",
         "\x00\x00\x00\x00" "\x01\x00\x00\x00" "\x01\x00\x00\x00"
         "\x01\x00\x01\x00" "a\x00\x00\x00" "\x00\x00\x00\x00" "\xff\xff\xff\xff" "abcd"sv,
         "string"},
        {"string whose padded length wraps at 32 bits",
         "\x00\x00\x00\x00" "\x01\x00\x00\x00" "\x01\x00\x00\x00"
         "\x01\x00\x01\x00" "a\x00\x00\x00" "\x00\x00\x00\x00" "\xfd\xff\xff\xff" "abcd"sv,
         "string"},
        {"type 3",
         "\x00\x00\x00\x00" "\x01\x00\x00\x00" "\x01\x00\x00\x00"
         "\x03\x00\x01\x00" "a\x00\x00\x00" "\x00\x00\x00\x00" "\x00\x00\x00\x00"sv,
         "unknown type 3"},
        {"a name twice",
         "\x00\x00\x00\x00" "\x01\x00\x00\x00" "\x02\x00\x00\x00"
         "\x00\x00\x01\x00" "a\x00\x00\x00" "\x00\x00\x00\x00" "\x01\x00\x00\x00"
         "\x00\x00\x01\x00" "a\x00\x00\x00" "\x00\x00\x00\x00" "\x02\x00\x00\x00"sv,
         "repeats"},
    };
    for (const auto& c : cases) {
        const auto parse = parseXSettings(bytes(c.property));
        EXPECT_FALSE(parse.settings) << c.what;
        EXPECT_NE(parse.error.find(c.error), std::string::npos)
            << c.what << ": \"" << parse.error << "\"";
    }
}

} // namespace
