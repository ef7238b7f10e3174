/*
 * Parses the bytes of an XSETTINGS property into named integers, strings and colours, or an error
 * text. parseXSettings takes the byte order from the first byte and gives it to a Reader, which
 * checks each field against the bytes that are left before it reads. The fields must be asked for
 * in wire order, since the Reader only moves forward. The first bad field ends the parse, and the
 * settings read so far are dropped.
 */
#include "ui/x11/xsettings.h"

#include <cstddef>
#include <string_view>
#include <utility>

namespace ui::detail {

namespace {

enum : std::uint8_t { kInteger = 0, kString = 1, kColor = 2 };
enum : std::uint8_t { kLsbFirst = 0, kMsbFirst = 1 };

// Smallest setting: type, unused, name length, last-change serial and a
// 4-byte value (an Integer, or the length of an empty String).
constexpr std::size_t kSmallestSetting = 12;

std::size_t padded(std::size_t length) {
    // Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
    return (length + 3) & ~std::size_t{3};
}

// Reads fields front to back; a read past the end fails and leaves the
// position where it was.
class Reader {
  public:
    Reader(std::span<const std::uint8_t> bytes, bool msbFirst)
        : bytes_(bytes), msbFirst_(msbFirst) {}

    std::size_t left() const { return bytes_.size() - at_; }

    bool skip(std::size_t n) {
        if (n > left())
            return false;
        at_ += n;
        return true;
    }
    bool card8(std::uint8_t& out) {
        if (left() < 1)
            return false;
        out = bytes_[at_++];
        return true;
    }
    bool card16(std::uint16_t& out) {
        std::uint32_t value = 0;
        if (!unsigned_(2, value))
            return false;
        out = static_cast<std::uint16_t>(value);
        return true;
    }
    bool card32(std::uint32_t& out) { return unsigned_(4, out); }
    // `length` bytes followed by padding to a multiple of 4.
    bool paddedString(std::size_t length, std::string& out) {
        // The first test keeps padded() from wrapping where size_t is 32 bits.
        if (length > left() || padded(length) > left())
            return false;
        // The padding must be there too: 5 characters with only 6 bytes left have failed above.
        const auto* first = bytes_.data() + at_;
        out.assign(reinterpret_cast<const char*>(first), length);
        at_ += padded(length);
        return true;
    }

  private:
    bool unsigned_(std::size_t width, std::uint32_t& out) {
        if (width > left())
            return false;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            // Takes the most significant byte first in either order: the bytes 01 02 give 0x0102
            // with msbFirst_ and 0x0201 without.
            const std::size_t index = msbFirst_ ? i : width - 1 - i;
            value = (value << 8) | bytes_[at_ + index];
        }
        at_ += width;
        out = value;
        return true;
    }

    std::span<const std::uint8_t> bytes_;
    bool msbFirst_;
    std::size_t at_ = 0;
};

XSettingsParse failed(std::string error) {
    return {std::nullopt, std::move(error)};
}

// The index counts from 0, so the first setting is reported as setting 0.
std::string settingError(std::uint32_t index, std::string_view what) {
    return "setting " + std::to_string(index) + ": " + std::string(what);
}

} // namespace

XSettingsParse parseXSettings(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return failed("empty property");
    const std::uint8_t order = bytes[0];
    if (order != kLsbFirst && order != kMsbFirst)
        return failed("unknown byte order " + std::to_string(order));
    Reader in(bytes, order == kMsbFirst);
    XSettings settings;
    std::uint32_t count = 0;
    // The 4 bytes skipped are the order byte, already read above, and three unused ones.
    if (!in.skip(4) || !in.card32(settings.serial) || !in.card32(count))
        return failed("header cut short");
    // A count that cannot fit in what is left fails before any work.
    if (count > in.left() / kSmallestSetting)
        return failed("claims " + std::to_string(count) + " settings in " +
                      std::to_string(in.left()) + " bytes");

    // With 30 bytes left there is room for at most 30 / 12 = 2 settings, so a count of 3 does not
    // get here.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t type = 0;
        std::uint16_t nameLength = 0;
        std::string name;
        XSetting setting;
        // The chain stops at the first field that is cut short, so nameLength is set before
        // paddedString uses it.
        if (!in.card8(type) || !in.skip(1) || !in.card16(nameLength) ||
            !in.paddedString(nameLength, name) || !in.card32(setting.lastChange))
            return failed(settingError(i, "cut short in its name"));
        switch (type) {
        case kInteger: {
            std::uint32_t value = 0;
            if (!in.card32(value))
                return failed(settingError(i, "cut short in its integer"));
            // The same 32 bits taken as signed: 0xFFFFFFFF is -1.
            setting.value = static_cast<std::int32_t>(value);
            break;
        }
        case kString: {
            std::uint32_t length = 0;
            std::string value;
            // A length of 0 takes no further bytes and gives an empty string, not an error.
            if (!in.card32(length) || !in.paddedString(length, value))
                return failed(settingError(i, "cut short in its string"));
            setting.value = std::move(value);
            break;
        }
        case kColor: {
            // The wire order is red, blue, green, alpha.
            XSettingColor color;
            if (!in.card16(color.red) || !in.card16(color.blue) || !in.card16(color.green) ||
                !in.card16(color.alpha))
                return failed(settingError(i, "cut short in its colour"));
            setting.value = color;
            break;
        }
        default:
            return failed(settingError(i, "unknown type " + std::to_string(type)));
        }
        // try_emplace leaves an existing entry alone and returns false in second; one repeated
        // name fails the whole property.
        if (!settings.values.try_emplace(std::move(name), std::move(setting)).second)
            return failed(settingError(i, "repeats a name"));
    }
    // Bytes after the last counted setting are not looked at.
    return {std::move(settings), {}};
}

} // namespace ui::detail
