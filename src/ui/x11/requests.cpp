#include "ui/x11/requests.h"

#include <algorithm>
#include <climits>

namespace ui::detail::x11 {

std::span<const unsigned char> Property::bytes() const {
    if (format != 8 || !data)
        return {};
    return {data.get(), count};
}

std::span<const unsigned long> Property::longs() const {
    if (format != 32 || !data)
        return {};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): Xlib's 32-bit items are longs
    return {reinterpret_cast<const unsigned long*>(data.get()), count};
}

// Most properties fit the first request; a longer one is asked for again at
// the length that the first answer gave.
Property readProperty(Display* display, ::Window window, Atom name, Atom type) {
    Property result;
    long length = 1024; // in 32-bit units
    for (int attempt = 0; attempt < 2; ++attempt) {
        unsigned long after = 0;
        unsigned char* raw = nullptr;
        if (XGetWindowProperty(display, window, name, 0, length, False, type, &result.type,
                               &result.format, &result.count, &after, &raw) != Success) {
            result = Property{};
            result.outcome = Property::Outcome::RequestFailed;
            return result;
        }
        result.data.reset(raw);
        // Of another type than asked for, the server hands over no items.
        if (result.type == None || after == 0 || (type != AnyPropertyType && result.type != type))
            return result;
        const auto have = static_cast<unsigned long>(length);
        const unsigned long more = after / 4 + (after % 4 != 0 ? 1 : 0);
        if (more > static_cast<unsigned long>(LONG_MAX) - have) {
            result = Property{};
            result.outcome = Property::Outcome::TooLong;
            return result;
        }
        length = static_cast<long>(have + more);
    }
    result = Property{};
    result.outcome = Property::Outcome::Changed;
    return result;
}

void sendClientMessage(Display* display, ::Window to, long mask, ::Window about, Atom type,
                       const std::array<long, 5>& data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = about;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    std::copy(data.begin(), data.end(), event.xclient.data.l);
    XSendEvent(display, to, False, mask, &event);
}

namespace {

int ignoreError(Display*, XErrorEvent*) {
    return 0;
}

} // namespace

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);
    previous_ = XSetErrorHandler(ignoreError);
}

ErrorTrap::~ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
}

} // namespace ui::detail::x11
