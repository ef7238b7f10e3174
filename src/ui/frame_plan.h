// When the window draws, and how much: one decision over what is known of
// the window (shown, visible, its content's revision, what the pointer is
// over, busy, a pending tap, a stale frame, the frames left while ImGui
// settles), without a display or a clock of its own. The window tells it what
// happens and asks it, on each turn of the loop, what to draw and when the
// next turn is due; only the window draws.
#pragma once

#include "sys/loop.h"
#include "ui/ui.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace ui::detail {

// What a turn draws.
enum class Draw {
    Nothing,          // no frame
    ForScreenReaders, // laid out for screen readers only: nothing reaches the screen
    Spinner,          // only the busy button's spinner turned since the frame before
    Whole,            // drawn and shown whole
};

// An enabled button as a frame drew it, in window coordinates: only across
// its edges does a moving pointer change what is shown (the hover).
struct HoverArea {
    float left = 0, top = 0, right = 0, bottom = 0;
    // As ImGui tests a hover: the right and bottom edges lie outside.
    bool contains(float x, float y) const {
        return x >= left && y >= top && x < right && y < bottom;
    }
};

// What a drawn frame tells the plan.
struct DrawnFrame {
    Draw draw = Draw::Whole;
    // Drawn at a size the window no longer has: the next one is due at once.
    bool stale = false;
    // The enabled buttons, and the index of the one drawn hovered (-1: none).
    std::vector<HoverArea> hoverAreas;
    int hovered = -1;
    // The button clicked in it, tapped after the frame.
    std::shared_ptr<Button> pressed;
};

class FramePlan {
  public:
    using Clock = sys::Deadline::Clock;
    // Frames drawn after a press, a release or a key, so that ImGui's state
    // (a click shorter than a frame, keyboard focus) settles before the loop
    // sleeps again. Anything else (exposure, a new size, a changed text, a
    // hover) is shown by one frame: ImGui finds what is hovered in the frame
    // itself.
    static constexpr int kSettleFrames = 3;
    // The spinner's frame rate: smooth enough, and light on a software renderer.
    static constexpr Clock::duration kSpinnerInterval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000 / 30));

    // What happens to the window.
    void show();
    void hide();
    // As the X server and the window manager last said: mapped with every
    // ancestor (a manager unmaps a minimised window, and without compositing
    // those on other workspaces), and ICCCM's IconicState (which a
    // compositing manager may keep mapped for its previews).
    void setVisibility(bool viewable, bool iconic);
    // The content's revision now (VBox::revision), read each turn.
    void setContentRevision(std::uint64_t revision);
    // Another box: whatever its revision, it has not been drawn.
    void replaceContent();
    void setBusy(const Button* running);
    // One frame shows it: exposure, a new size.
    void redraw();
    // A press, a release, a key, a new look: frames until ImGui has settled.
    void redrawUntilSettled();
    // The pointer in window coordinates; it left the window.
    void pointerMoved(float x, float y);
    void pointerLeft();
    // A screen reader's click: tapped after the next frame, as a click is.
    void requestTap(std::shared_ptr<Button> button);
    void drawn(DrawnFrame frame, Clock::time_point at);

    // The decision: what to draw now, whether that frame takes input, and
    // when the loop's next turn for the window is due.
    Draw next(Clock::time_point now) const;
    bool acceptsInput(Draw draw) const;
    sys::Deadline deadline() const;
    // After the turn's frame: the button to tap, if any; a tap while busy is
    // dropped, and a hidden window keeps its tap until shown.
    std::shared_ptr<Button> takeTap();

    // The first frame is due, drawn before the window is mapped.
    bool needsWarmUp() const { return !warmedUp_; }
    bool isShown() const { return shown_; }
    bool isVisible() const { return shown_ && viewable_ && !iconic_; }
    const Button* busy() const { return busy_; }
    // Nothing more to draw at once (a spinner's next step may be due later).
    bool isSettled() const;

  private:
    bool contentChanged() const;
    int hoverAt(float x, float y) const;

    bool shown_ = false;
    bool viewable_ = false;
    bool iconic_ = false;
    // The first frame is drawn before the window is mapped, so that the
    // driver's pipeline is built by the time the first paint is due.
    bool warmedUp_ = false;
    int framesLeft_ = 0;
    std::uint64_t revision_ = 0;
    // What the last frame drew: the content's revision (none: not this box)
    // and the busy button, which screen readers are told of too.
    std::optional<std::uint64_t> drawnRevision_;
    const Button* drawnBusy_ = nullptr;
    const Button* busy_ = nullptr;
    std::shared_ptr<Button> tap_;
    // The last frame's enabled buttons and the one it drew hovered.
    std::vector<HoverArea> hoverAreas_;
    int hovered_ = -1;
    Clock::time_point lastFrame_{};
};

} // namespace ui::detail
