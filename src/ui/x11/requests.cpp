/*
 * Reads window properties through XCB and sends client messages through Xlib on the same
 * connection. A PropertyRequest queues its request when constructed and waits for the answer in
 * read(), which asks again if the property is longer than the first request covers. pending_ marks
 * the object that still owes XCB a read or a discard, and moves along with the request. ErrorTrap
 * brackets Xlib requests whose errors may be ignored.
 */
#include "ui/x11/requests.h"

#include <X11/Xlib-xcb.h>

#include <algorithm>
#include <utility>

namespace ui::detail::x11 {

namespace {

// In 32-bit units; most properties fit the first request.
constexpr std::uint32_t kFirstLength = 1024;

xcb_get_property_cookie_t ask(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                              xcb_atom_t type, std::uint32_t length) {
    // Nothing is deleted, and each request starts at offset 0, so a second answer replaces the
    // first instead of continuing it.
    return xcb_get_property(connection, 0, window, name, type, 0, length);
}

} // namespace

std::span<const std::uint8_t> Property::bytes() const {
    if (format != 8 || !reply)
        return {};
    const auto* items = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    return {items, static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))};
}

std::span<const std::uint32_t> Property::words() const {
    if (format != 32 || !reply)
        return {};
    const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // XCB gives the length in bytes: 12 bytes make 3 items.
    return {items, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4};
}

PropertyRequest::PropertyRequest(Display* display, ::Window window, Atom name, Atom type)
    : connection_(XGetXCBConnection(display)), window_(static_cast<xcb_window_t>(window)),
      name_(static_cast<xcb_atom_t>(name)), type_(static_cast<xcb_atom_t>(type)),
      cookie_(ask(connection_, window_, name_, type_, kFirstLength)), pending_(true) {}

PropertyRequest::~PropertyRequest() {
    drop();
}

// Clearing the source's flag keeps its destructor from discarding the answer that this object will
// read.
PropertyRequest::PropertyRequest(PropertyRequest&& other) noexcept
    : connection_(other.connection_), window_(other.window_), name_(other.name_),
      type_(other.type_), cookie_(other.cookie_), pending_(std::exchange(other.pending_, false)) {}

PropertyRequest& PropertyRequest::operator=(PropertyRequest&& other) noexcept {
    if (this != &other) {
        // An unread answer of this object's own goes first, before its cookie is overwritten.
        drop();
        connection_ = other.connection_;
        window_ = other.window_;
        name_ = other.name_;
        type_ = other.type_;
        cookie_ = other.cookie_;
        pending_ = std::exchange(other.pending_, false);
    }
    return *this;
}

void PropertyRequest::drop() {
    if (pending_)
        xcb_discard_reply(connection_, cookie_.sequence);
    pending_ = false;
}

// A longer property is asked for again at the length that the first answer
// gave.
Property PropertyRequest::read() {
    Property result;
    if (!pending_) {
        result.outcome = Property::Outcome::RequestFailed;
        return result;
    }
    // Cleared before the wait, as fetching the reply uses up the cookie; a second read() reports
    // RequestFailed.
    pending_ = false;
    xcb_get_property_cookie_t cookie = cookie_;
    std::uint32_t length = kFirstLength;
    for (int attempt = 0; attempt < 2; ++attempt) {
        xcb_generic_error_t* error = nullptr;
        result.reply.reset(xcb_get_property_reply(connection_, cookie, &error));
        const Reply<xcb_generic_error_t> dropped(error);
        if (!result.reply) {
            // On a second pass this also clears the type and format of the first answer.
            result = Property{};
            result.outcome = Property::Outcome::RequestFailed;
            return result;
        }
        const xcb_get_property_reply_t& r = *result.reply;
        result.type = r.type;
        result.format = r.format;
        // Of another type than asked for, the server hands over no items.
        if (r.type == XCB_ATOM_NONE || r.bytes_after == 0 ||
            (type_ != XCB_GET_PROPERTY_TYPE_ANY && r.type != type_))
            return result;
        // At most 2^30 + 1024 units: no overflow.
        length += r.bytes_after / 4 + (r.bytes_after % 4 != 0 ? 1 : 0);
        // For a property of 10001 bytes the first 4096 leave 5905 over, so length becomes 1024 +
        // 1477 = 2501 units, room for 10004 bytes.
        cookie = ask(connection_, window_, name_, type_, length);
    }
    result = Property{};
    result.outcome = Property::Outcome::Changed;
    return result;
}

Property readProperty(Display* display, ::Window window, Atom name, Atom type) {
    return PropertyRequest(display, window, name, type).read();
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
    // Waits for the errors of earlier requests, so that they still reach the former handler.
    XSync(display_, False);
    previous_ = XSetErrorHandler(ignoreError);
}

ErrorTrap::~ErrorTrap() {
    // The errors of requests made inside the scope must arrive before the former handler is back.
    XSync(display_, False);
    XSetErrorHandler(previous_);
}

} // namespace ui::detail::x11
