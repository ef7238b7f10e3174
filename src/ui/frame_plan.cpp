/*
 * Turns window events into a count of frames still owed and a comparison of what is current with
 * what was last drawn. Events only change state: next() then picks the kind of frame, deadline()
 * says when the loop must come back, and drawn() records what later answers are measured against.
 * next() and deadline() test matching conditions in the same order; if they drift apart, the loop
 * spins without drawing or sleeps through a due frame.
 */
#include "ui/frame_plan.h"

#include <algorithm>
#include <utility>

namespace ui::detail {

void FramePlan::show() {
    shown_ = true;
    redraw();
}

void FramePlan::hide() {
    shown_ = false;
}

void FramePlan::setVisibility(bool viewable, bool iconic) {
    // Visible again: one frame at once, with whatever is current.
    const bool becomesVisible = !isVisible() && shown_ && viewable && !iconic;
    // Stored only after the test above, which needs isVisible() to answer for the old state.
    viewable_ = viewable;
    iconic_ = iconic;
    if (becomesVisible)
        redraw();
}

void FramePlan::setContentRevision(std::uint64_t revision) {
    revision_ = revision;
}

void FramePlan::replaceContent() {
    drawnRevision_.reset();
}

void FramePlan::setBusy(const Button* running) {
    if (running == busy_)
        return;
    busy_ = running;
    redrawUntilSettled();
}

void FramePlan::redraw() {
    // Never shortens a settling run: 3 frames left stay 3, and 0 becomes 1.
    framesLeft_ = std::max(framesLeft_, 1);
}

void FramePlan::redrawUntilSettled() {
    framesLeft_ = kSettleFrames;
}

// Only a hover that starts or ends changes the frame: a move over nothing,
// within a button, or over a disabled one (every button while busy) draws
// nothing.
void FramePlan::pointerMoved(float x, float y) {
    if (hoverAt(x, y) != hovered_)
        redraw();
}

void FramePlan::pointerLeft() {
    if (hovered_ >= 0)
        redraw();
}

void FramePlan::requestTap(std::shared_ptr<Button> button) {
    if (busy_ || !button)
        return;
    tap_ = std::move(button);
    redrawUntilSettled();
}

void FramePlan::drawn(DrawnFrame frame, Clock::time_point at) {
    const bool shownFrame = frame.draw == Draw::Whole || frame.draw == Draw::Spinner;
    // The warm-up frame pays off nothing, so the frame show() asked for before it is still owed
    // once the window is visible.
    if (warmedUp_ && shownFrame)
        framesLeft_ = std::max(framesLeft_ - 1, 0);
    warmedUp_ = true;
    lastFrame_ = at;
    drawnRevision_ = revision_;
    drawnBusy_ = busy_;
    hoverAreas_ = std::move(frame.hoverAreas);
    hovered_ = frame.hovered;
    // Comes after the countdown, so that a stale last frame goes from 1 to 0 and back to 1.
    if (shownFrame && frame.stale)
        redraw();
    if (frame.pressed)
        tap_ = std::move(frame.pressed);
}

Draw FramePlan::next(Clock::time_point now) const {
    if (!warmedUp_)
        return Draw::Whole;
    // Screen readers follow the content while no one sees it.
    if (!isVisible())
        return contentChanged() ? Draw::ForScreenReaders : Draw::Nothing;
    if (framesLeft_ > 0 || contentChanged())
        return Draw::Whole;
    if (busy_ && now >= lastFrame_ + kSpinnerInterval)
        return Draw::Spinner;
    return Draw::Nothing;
}

bool FramePlan::acceptsInput(Draw draw) const {
    return warmedUp_ && isVisible() && !busy_ && (draw == Draw::Whole || draw == Draw::Spinner);
}

sys::Deadline FramePlan::deadline() const {
    if (!warmedUp_)
        return sys::Deadline::now();
    // A tap on a shown but iconic window still needs a turn, even one that draws nothing, for
    // takeTap() to hand it out.
    if (!isVisible())
        return contentChanged() || (shown_ && tap_) ? sys::Deadline::now() : sys::Deadline::none();
    if (framesLeft_ > 0 || contentChanged() || tap_)
        return sys::Deadline::now();
    // Already passed, it is a turn now: the loop compares it with its clock.
    if (busy_)
        return sys::Deadline::at(lastFrame_ + kSpinnerInterval);
    return sys::Deadline::none();
}

bool FramePlan::isSettled() const {
    const sys::Deadline due = deadline();
    return !due.when() || *due.when() != Clock::time_point::min();
}

std::shared_ptr<Button> FramePlan::takeTap() {
    if (!shown_)
        return nullptr;
    // Emptied before the busy test, so that a tap dropped while busy cannot fire once the action
    // ends.
    std::shared_ptr<Button> tap = std::exchange(tap_, nullptr);
    return busy_ ? nullptr : tap;
}

bool FramePlan::contentChanged() const {
    // An empty drawnRevision_ differs from any revision, 0 included.
    return drawnRevision_ != revision_ || drawnBusy_ != busy_;
}

int FramePlan::hoverAt(float x, float y) const {
    for (std::size_t i = 0; i < hoverAreas_.size(); ++i)
        if (hoverAreas_[i].contains(x, y))
            return static_cast<int>(i);
    return -1;
}

} // namespace ui::detail
