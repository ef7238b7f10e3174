// The window as screen readers see it. The ATK objects and the at-spi2-atk
// bridge live in a module of their own (module.h), loaded off
// the UI thread after the first paint (for a window that opens unseen, once
// it is shown), so that neither their libraries nor the search for the
// accessibility bus delay the window. This header is what
// the window sees of it; it carries no GLib or ATK types.
#pragma once

#include "ui/geometry.h"
#include "ui/ui.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ui::detail {

// One element as the window drew it, in the order of the box.
struct AccessibleElement {
    enum class Role { Label, Button, Notification };
    Role role = Role::Label;
    const Element* element = nullptr;
    std::string text; // valid UTF-8, glyph for glyph what the window shows
    bool hidden = false;
    bool disabled = false; // drawn greyed out: its own state, or the window busy
    bool focused = false; // the button shows the keyboard focus
    Rect rect;            // in the window, in pixels; empty while hidden
};

// A key as the window received it, for assistive clients that listen to keys.
struct KeyEvent {
    bool pressed = true;
    std::uint32_t keysym = 0;  // X keysym
    std::uint32_t state = 0;   // X modifier mask (ShiftMask, ControlMask, ...)
    std::uint16_t keycode = 0; // X keycode
    std::string text;          // the character typed, or the keysym's name
    std::uint32_t time = 0;    // milliseconds
};

struct AccessibilityHooks {
    // Taps a button as a click would; called on the UI thread from the event
    // loop, not while a chain runs.
    std::function<void(const Element*)> tap;
    // The window's area on the screen, in pixels.
    std::function<Rect()> frame;
    // The loop's clock, for GLib's timeouts.
    std::function<sys::Deadline::Clock::time_point()> now;
};

class AccessibleTree;
struct AccessibilityModule;

// Keeps what the window reports and hands it to the module once that is
// loaded and the bus is found. A loop source: first for the worker that
// loads the module and finds the bus, then for the module's GLib context.
class Accessibility final : private LoopSource {
  public:
    // `appName` names the application on the bus, `title` the window.
    Accessibility(std::string appName, std::string title, AccessibilityHooks hooks);
    ~Accessibility() override;
    Accessibility(const Accessibility&) = delete;
    Accessibility& operator=(const Accessibility&) = delete;

    // Puts the window on the accessibility bus: call once, after the first
    // paint, or once shown when unseen. Nothing in it waits for the bus or for the module; the calls
    // below only keep the state until both are there, and for good when
    // there is no bus.
    void start(EventLoop& loop);

    // After each frame: the elements as drawn, and whether the window was
    // busy (an action runs, and actions are dropped). Changes against the
    // last call become events.
    void update(std::vector<AccessibleElement> elements, bool busy);
    void setWindowActive(bool active);
    // Offers a key to the listening clients first; true when one of them took
    // it, and the window must then ignore it.
    bool keyEvent(const KeyEvent& key);

  private:
    sys::Deadline prepare(std::vector<pollfd>& fds) override;
    void dispatch(std::span<const pollfd> fds, bool due) override;
    void loaded();

    std::string appName_;
    std::string title_;
    AccessibilityHooks hooks_;
    std::vector<AccessibleElement> elements_;
    bool active_ = false;
    bool busy_ = false;

    bool started_ = false;
    EventLoop::Registration registration_;
    struct Worker;
    std::shared_ptr<Worker> worker_;
    std::unique_ptr<AccessibleTree> tree_;
};

// A key of the window's GLFW key callback as the X server gave it.
KeyEvent keyEventOf(int scancode, int action, int mods);

// The text as the window draws it, as valid UTF-8: each byte sequence that the
// drawing decodes as no character, and each NUL, becomes U+FFFD (drawn as a
// replacement mark), so that the bus, which takes UTF-8 only, gets exactly
// what the user sees.
std::string accessibleText(std::string_view text);

} // namespace ui::detail
