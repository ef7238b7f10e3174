// What the program's Xlib connections share: reading a window property
// whole, sending a client message, and ignoring the errors of requests that
// name another client's window.
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <memory>
#include <span>

namespace ui::detail::x11 {

struct FreeData {
    void operator()(unsigned char* data) const { XFree(data); }
};
// Memory that Xlib handed over.
using Data = std::unique_ptr<unsigned char, FreeData>;

// A window property as Xlib hands it over.
struct Property {
    enum class Outcome {
        Read,
        RequestFailed,
        TooLong, // longer than a request can ask for
        Changed, // it grew while it was being read
    };
    Outcome outcome = Outcome::Read;
    Atom type = None; // None: the window has no such property
    int format = 0;   // bits of an item: 8, 16 or 32
    unsigned long count = 0;
    Data data;

    // The items of an 8-bit property; none for another format.
    std::span<const unsigned char> bytes() const;
    // The items of a 32-bit property, which Xlib hands over as longs; none
    // for another format.
    std::span<const unsigned long> longs() const;
};

// The whole of `name` on `window`, of `type` (AnyPropertyType: of any).
// Another type than the one asked for comes with its type and no items.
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
