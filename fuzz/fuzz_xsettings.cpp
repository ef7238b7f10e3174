// Fuzzes the XSETTINGS property parser and the theme taken from its result.
// Beyond not crashing: a parse gives settings or an error text, never both
// nor neither; settings written back out in either byte order by a plain
// writer parse to the same settings; and the theme's text size stays within
// the sizes it accepts, its accent opaque and its focus ring the accent.
#include "ui/draw/theme.h"
#include "ui/x11/xsettings.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <variant>
#include <vector>

namespace {

using ui::detail::XSettingColor;
using ui::detail::XSettings;

// The property layout written out plainly, as a manager would publish it.
class Writer {
  public:
    explicit Writer(bool msbFirst) : msbFirst_(msbFirst) {}

    void card8(std::uint8_t value) { bytes_.push_back(value); }
    void card16(std::uint16_t value) { number(value, 2); }
    void card32(std::uint32_t value) { number(value, 4); }
    void padded(const std::string& text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.resize(bytes_.size() + (4 - text.size() % 4) % 4, 0);
    }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

  private:
    void number(std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i) {
            const int shift = 8 * (msbFirst_ ? width - 1 - i : i);
            bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }

    bool msbFirst_;
    std::vector<std::uint8_t> bytes_;
};

std::vector<std::uint8_t> write(const XSettings& settings, bool msbFirst) {
    Writer out(msbFirst);
    out.card8(msbFirst ? 1 : 0);
    out.card8(0);
    out.card16(0);
    out.card32(settings.serial);
    out.card32(static_cast<std::uint32_t>(settings.values.size()));
    for (const auto& [name, setting] : settings.values) {
        out.card8(static_cast<std::uint8_t>(setting.value.index()));
        out.card8(0);
        out.card16(static_cast<std::uint16_t>(name.size()));
        out.padded(name);
        out.card32(setting.lastChange);
        if (const auto* integer = std::get_if<std::int32_t>(&setting.value)) {
            out.card32(static_cast<std::uint32_t>(*integer));
        } else if (const auto* text = std::get_if<std::string>(&setting.value)) {
            out.card32(static_cast<std::uint32_t>(text->size()));
            out.padded(*text);
        } else {
            const auto& color = std::get<XSettingColor>(setting.value);
            out.card16(color.red);
            out.card16(color.blue);
            out.card16(color.green);
            out.card16(color.alpha);
        }
    }
    return out.take();
}

[[noreturn]] void fail(const char* property) {
    std::fprintf(stderr, "xsettings property broken: %s\n", property);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parse = ui::detail::parseXSettings({data, size});
    if (parse.settings.has_value() == !parse.error.empty())
        fail("settings and an error text, or neither");
    if (!parse.settings)
        return 0;
    for (const bool msbFirst : {false, true}) {
        const auto again = ui::detail::parseXSettings(write(*parse.settings, msbFirst));
        if (!again.settings)
            fail("written-out settings do not parse");
        if (*again.settings != *parse.settings)
            fail("written-out settings parse to other settings");
    }

    const ui::detail::Theme theme = ui::detail::makeTheme(*parse.settings);
    const float smallest = 4.0f * 96 / 72, largest = 96.0f * 96 / 72;
    if (!(theme.textSize >= smallest && theme.textSize <= largest))
        fail("text size out of range");
    if (theme.palette.accent.a != 255 || theme.palette.focusRing != theme.palette.accent)
        fail("accent not opaque or not the focus ring");
    if (!std::isfinite(theme.metrics.buttonHeight) || theme.metrics.buttonHeight <= theme.textSize)
        fail("button not taller than its text");
    return 0;
}
