// The desktop's XSETTINGS: the bytes of the settings manager's
// _XSETTINGS_SETTINGS property turned into named values. Pure: no X
// connection here (xsettings_client.h reads the property).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace ui::detail {

// 16 bits per channel, as the property carries them.
struct XSettingColor {
    std::uint16_t red = 0, green = 0, blue = 0, alpha = 0xffff;
    friend bool operator==(const XSettingColor&, const XSettingColor&) = default;
};

// The three kinds of value: Integer, String, Color.
using XSettingValue = std::variant<std::int32_t, std::string, XSettingColor>;

struct XSetting {
    XSettingValue value;
    // The settings serial at which the manager last changed this value.
    std::uint32_t lastChange = 0;
    friend bool operator==(const XSetting&, const XSetting&) = default;
};

// No manager is an empty set with serial 0.
struct XSettings {
    std::uint32_t serial = 0;
    std::map<std::string, XSetting, std::less<>> values;
    friend bool operator==(const XSettings&, const XSettings&) = default;
};

// Either the settings or a one-line reason why the bytes are not a
// well-formed property (then `settings` is empty).
struct XSettingsParse {
    std::optional<XSettings> settings;
    std::string error;
};

// Reads the property in either byte order. Any input is safe: lengths are
// checked against what is left before they are used. Bytes after the last
// setting are ignored; a repeated name, an unknown type or a byte-order byte
// other than 0 (LSB first) or 1 (MSB first) is an error.
XSettingsParse parseXSettings(std::span<const std::uint8_t> bytes);

} // namespace ui::detail
