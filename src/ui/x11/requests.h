// What the program's X connections share: reading a window property whole,
// sending a client message, and ignoring the errors of Xlib requests that
// name another client's window.
#pragma once

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace ui::detail::x11 {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); } // NOLINT(cppcoreguidelines-no-malloc)
};
// XCB's replies and errors, which are malloc'ed.
template <class T> using Reply = std::unique_ptr<T, FreeReply>;

// A window property as the server hands it over.
struct Property {
    enum class Outcome {
        Read,
        RequestFailed, // the window is gone, say
        Changed,       // it grew while it was being read
    };
    Outcome outcome = Outcome::Read;
    Atom type = None; // None: the window has no such property
    int format = 0;   // bits of an item: 8, 16 or 32
    Reply<xcb_get_property_reply_t> reply;

    // The items of an 8-bit property; none for another format.
    std::span<const std::uint8_t> bytes() const;
    // The items of a 32-bit property; none for another format.
    std::span<const std::uint32_t> words() const;
};

// A property asked for whose answer is read later, so that the requests for
// many go out together and wait for the server once. The property is read
// through XCB, beside the Xlib connection: a request that fails (a window
// gone) hands its error back here rather than to Xlib's handler, which
// would end the program.
class PropertyRequest {
  public:
    // `name` on `window`, of `type` (AnyPropertyType: of any). Another type
    // than the one asked for comes with its type and no items.
    PropertyRequest(Display* display, ::Window window, Atom name, Atom type = AnyPropertyType);
    // An answer not read is dropped.
    ~PropertyRequest();
    PropertyRequest(const PropertyRequest&) = delete;
    PropertyRequest& operator=(const PropertyRequest&) = delete;
    PropertyRequest(PropertyRequest&& other) noexcept;
    PropertyRequest& operator=(PropertyRequest&& other) noexcept;

    // The whole property; once.
    Property read();

  private:
    void drop();

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t name_ = XCB_ATOM_NONE;
    xcb_atom_t type_ = XCB_ATOM_NONE;
    xcb_get_property_cookie_t cookie_{};
    bool pending_ = false;
};

// The whole of `name` on `window`, of `type`, asked for and read at once.
Property readProperty(Display* display, ::Window window, Atom name, Atom type = AnyPropertyType);

// A 32-bit client message about `about`, sent to `to` with the event mask
// `mask` (none: to the client that created `to`).
void sendClientMessage(Display* display, ::Window to, long mask, ::Window about, Atom type,
                       const std::array<long, 5>& data);

// Xlib's default error handler ends the program. Around requests that name
// another client's window, which may be gone by the time the server reads
// them, errors are ignored instead: such a request just has no effect.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

  private:
    Display* display_;
    XErrorHandler previous_;
};

} // namespace ui::detail::x11
