// The window's drawing decision without a display: from what happened to the
// window, what the next frame draws, whether it takes input, when the next
// turn is due, and which tap runs.
#include "ui/frame_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

namespace ui::detail {
// GoogleTest finds this through the enum's own namespace, so it has to stay in ui::detail; failed
// comparisons then name the decision instead of printing raw bytes or a number.
void PrintTo(Draw draw, std::ostream* os) {
    switch (draw) {
    case Draw::Nothing:
        *os << "Nothing";
        return;
    case Draw::ForScreenReaders:
        *os << "ForScreenReaders";
        return;
    case Draw::Spinner:
        *os << "Spinner";
        return;
    case Draw::Whole:
        *os << "Whole";
        return;
    }
}
} // namespace ui::detail

namespace {

using ui::Button;
using ui::detail::Draw;
using ui::detail::DrawnFrame;
using ui::detail::FramePlan;
using ui::detail::HoverArea;
using Clock = FramePlan::Clock;
using namespace std::chrono_literals;

// Two enabled buttons, one under the other, in a 400 x 300 window.
const HoverArea kFirst{10, 80, 390, 112};
// The numbers run left, top, right, bottom. Eight rows, y 112 to 119, belong to neither button,
// and the cases below rely on y = 90 hitting the first and y = 130 the second.
const HoverArea kSecond{10, 120, 390, 152};
// Inside the window, below both buttons.
constexpr float kEmptyX = 200, kEmptyY = 250;

// What the plan's deadline has to hold: no value for Never, the clock's minimum for Now, and one
// spinner interval after the last drawn frame for SpinnerStep.
enum class Due { Never, Now, SpinnerStep };

// The hover areas and the hovered index keep DrawnFrame's defaults; a caller whose frame shows the
// buttons fills in the areas itself.
DrawnFrame frameOf(Draw draw, bool stale = false, std::shared_ptr<Button> pressed = nullptr) {
    DrawnFrame frame;
    frame.draw = draw;
    frame.stale = stale;
    frame.pressed = std::move(pressed);
    return frame;
}

// A plan together with the time and the buttons it is driven with. Time is just the field now,
// handed to the plan on each call, so no case sleeps. The buttons are held by shared_ptr, so the
// raw pointers given to setBusy stay valid when a World is returned by value.
struct World {
    FramePlan plan;
    Clock::time_point now = Clock::time_point{} + 1h;
    Clock::time_point lastFrame{};
    std::uint64_t revision = 1;
    std::shared_ptr<Button> first = std::make_shared<Button>("first", [] {});
    std::shared_ptr<Button> second = std::make_shared<Button>("second", [] {});

    // A frame as the window would draw it: both buttons enabled unless busy,
    // the one under the pointer drawn hovered.
    void draw(Draw draw, int hovered = -1) {
        // While busy the frame carries no hover areas and the hovered argument is ignored, as no
        // button is enabled then.
        DrawnFrame frame = frameOf(draw);
        if (!plan.busy()) {
            frame.hoverAreas = {kFirst, kSecond};
            frame.hovered = hovered;
        }
        // Kept in step with the time passed to drawn, because the SpinnerStep check computes its
        // expected deadline from it.
        lastFrame = now;
        plan.drawn(std::move(frame), now);
    }
    // Draws what the plan asks for until it asks for nothing.
    void settle(int hovered = -1) {
        // The limit of ten ends the loop for a plan that keeps asking, so the case fails on its
        // expectations rather than hanging. Time stands still meanwhile, so a spinner step that
        // lies an interval ahead does not come due here.
        for (int i = 0; i < 10 && plan.next(now) != Draw::Nothing; ++i)
            draw(plan.next(now), hovered);
    }
    // The increment comes first: idleWindow hands the plan revision 1, so the first change gives
    // it 2.
    void change() { plan.setContentRevision(++revision); }
    void later(Clock::duration d) { now += d; }
};

// Shown, visible, drawn and settled, the pointer over nothing.
World idleWindow() {
    World w;
    // Given before the first frame, so that a case's later change() is the one new revision the
    // plan sees.
    w.plan.setContentRevision(w.revision);
    w.draw(Draw::Whole); // the warm-up, before the mapping
    w.plan.show();
    // The cases below use the pair as mapped and minimised: true, true is a minimised window and
    // false, false an unmapped one.
    w.plan.setVisibility(true, false);
    w.settle();
    // Reported after settling: the last frame showed nothing hovered and this point is over
    // neither button, so the window stays idle.
    w.plan.pointerMoved(kEmptyX, kEmptyY);
    w.later(1s);
    return w;
}

// As idleWindow, an action running, its first frames drawn.
World busyWindow() {
    World w = idleWindow();
    // The plan gets the bare pointer, while the World keeps the button alive.
    w.plan.setBusy(w.first.get());
    w.settle();
    // Moves now off the time of the last frame, so a deadline wrongly counted from now would
    // differ by 1 ms from the expected one.
    w.later(1ms);
    return w;
}

// One row of the table: start builds a fresh World, events act on it, and the last three fields
// are what the plan must then answer.
struct Case {
    const char* name;
    std::function<World()> start;
    std::function<void(World&)> events;
    Draw draw;
    bool input;
    Due due;
};

TEST(FramePlan, Table) {
    const Case cases[] = {
        {"a new window first draws the warm-up, without input", [] { return World(); },
         [](World&) {}, Draw::Whole, false, Due::Now},
        {"idle: nothing", idleWindow, [](World&) {}, Draw::Nothing, false, Due::Never},
        {"a changed text", idleWindow, [](World& w) { w.change(); }, Draw::Whole, true, Due::Now},
        {"another box", idleWindow, [](World& w) { w.plan.replaceContent(); }, Draw::Whole, true,
         Due::Now},
        {"exposed", idleWindow, [](World& w) { w.plan.redraw(); }, Draw::Whole, true, Due::Now},
        {"a press settles over frames", idleWindow,
         [](World& w) {
             // Two frames are drawn by hand and a further one must still be owed, which holds as
             // long as kSettleFrames is above two.
             w.plan.redrawUntilSettled();
             w.draw(Draw::Whole);
             w.draw(Draw::Whole);
         },
         Draw::Whole, true, Due::Now},
        {"a press has settled after three frames", idleWindow,
         [](World& w) {
             w.plan.redrawUntilSettled();
             for (int i = 0; i < FramePlan::kSettleFrames; ++i)
                 w.draw(Draw::Whole);
         },
         Draw::Nothing, false, Due::Never},
        {"a frame drawn at an old size", idleWindow,
         [](World& w) {
             w.plan.redraw();
             // Built by hand because World::draw cannot mark a frame stale. The frame answers the
             // redraw, yet being stale it must leave another whole frame due.
             DrawnFrame frame = frameOf(Draw::Whole, true);
             frame.hoverAreas = {kFirst, kSecond};
             w.plan.drawn(std::move(frame), w.now);
         },
         Draw::Whole, true, Due::Now},

        // The pointer: only a hover that starts or ends draws.
        {"the pointer moves over nothing", idleWindow,
         [](World& w) {
             // Both points miss the buttons: y = 260 is below them, and x = 5 is left of their
             // edge at 10.
             w.plan.pointerMoved(kEmptyX, kEmptyY + 10);
             w.plan.pointerMoved(5, 5);
         },
         Draw::Nothing, false, Due::Never},
        {"the pointer moves onto a button", idleWindow,
         [](World& w) { w.plan.pointerMoved(200, 90); }, Draw::Whole, true, Due::Now},
        {"the pointer moves within the hovered button", idleWindow,
         [](World& w) {
             w.plan.pointerMoved(200, 90);
             // The frame has to be drawn with button 0 hovered, since later moves are judged
             // against what the last frame showed. Both y = 90 and y = 100 lie in 80 to 112, so
             // the second move changes nothing.
             w.settle(0);
             w.plan.pointerMoved(300, 100);
         },
         Draw::Nothing, false, Due::Never},
        {"the pointer moves from one button to the other", idleWindow,
         [](World& w) {
             w.plan.pointerMoved(200, 90);
             w.settle(0);
             w.plan.pointerMoved(200, 130);
         },
         Draw::Whole, true, Due::Now},
        {"the pointer leaves a button for nothing", idleWindow,
         [](World& w) {
             w.plan.pointerMoved(200, 90);
             w.settle(0);
             w.plan.pointerMoved(200, 112); // the bottom edge is outside
         },
         Draw::Whole, true, Due::Now},
        {"the pointer leaves the window from a button", idleWindow,
         [](World& w) {
             w.plan.pointerMoved(200, 90);
             w.settle(0);
             w.plan.pointerLeft();
         },
         Draw::Whole, true, Due::Now},
        {"the pointer leaves the window from nothing", idleWindow,
         [](World& w) { w.plan.pointerLeft(); }, Draw::Nothing, false, Due::Never},
        {"the keyboard's hover moves under a still pointer", idleWindow,
         [](World& w) {
             // An idle window would give settle nothing to draw, so frames are asked for first.
             // The pointer then reports the place it already had, but the last frame showed button
             // 1 hovered, and that difference calls for a frame.
             w.plan.redrawUntilSettled();
             w.settle(1); // the focused button looks hovered
             w.plan.pointerMoved(kEmptyX, kEmptyY);
         },
         Draw::Whole, true, Due::Now},

        // Busy: the spinner's steps, and nothing for the pointer.
        {"busy: the spinner's step is not due yet", busyWindow, [](World&) {}, Draw::Nothing,
         false, Due::SpinnerStep},
        {"busy: the spinner's step is due", busyWindow,
         [](World& w) { w.later(FramePlan::kSpinnerInterval); }, Draw::Spinner, false,
         Due::SpinnerStep},
        {"busy: the pointer moves over a disabled button", busyWindow,
         [](World& w) {
             // The busy frames carried no hover areas, so neither the moves nor the leaving can
             // start or end a hover.
             w.plan.pointerMoved(200, 90);
             w.plan.pointerMoved(200, 130);
             w.plan.pointerLeft();
         },
         Draw::Nothing, false, Due::SpinnerStep},
        {"busy: a changed text takes no input", busyWindow, [](World& w) { w.change(); },
         Draw::Whole, false, Due::Now},
        {"busy ends", busyWindow, [](World& w) { w.plan.setBusy(nullptr); }, Draw::Whole, true,
         Due::Now},

        // Unseen: laid out for screen readers when something changes.
        {"minimised: nothing changed", idleWindow,
         [](World& w) { w.plan.setVisibility(true, true); }, Draw::Nothing, false, Due::Never},
        {"minimised: a changed text", idleWindow,
         [](World& w) {
             w.plan.setVisibility(true, true);
             w.change();
         },
         Draw::ForScreenReaders, false, Due::Now},
        {"unmapped: busy ends", busyWindow,
         [](World& w) {
             w.plan.setVisibility(false, false);
             w.plan.setBusy(nullptr);
         },
         Draw::ForScreenReaders, false, Due::Now},
        {"minimised: busy begins", idleWindow,
         [](World& w) {
             w.plan.setVisibility(true, true);
             w.plan.setBusy(w.first.get());
         },
         Draw::ForScreenReaders, false, Due::Now},
        {"minimised while busy: no spinner", busyWindow,
         [](World& w) {
             w.plan.setVisibility(true, true);
             // Time passes without a step falling due: an unseen window must hold no spinner
             // deadline at all, hence Never and not SpinnerStep.
             w.later(1s);
         },
         Draw::Nothing, false, Due::Never},
        {"hidden: a changed text", idleWindow,
         [](World& w) {
             w.plan.hide();
             w.change();
         },
         Draw::ForScreenReaders, false, Due::Now},
        {"hidden: the pointer onto a button", idleWindow,
         [](World& w) {
             w.plan.hide();
             w.plan.pointerMoved(200, 90);
         },
         Draw::Nothing, false, Due::Never},
        {"visible again", idleWindow,
         [](World& w) {
             w.plan.setVisibility(false, false);
             // Uses up whatever the unmapping asked for, so the whole frame expected below comes
             // from becoming visible again.
             w.settle();
             w.plan.setVisibility(true, false);
         },
         Draw::Whole, true, Due::Now},
        {"shown again", idleWindow,
         [](World& w) {
             w.plan.hide();
             w.settle();
             w.plan.show();
         },
         Draw::Whole, true, Due::Now},

        // A screen reader's click: a turn now, even unseen.
        {"a requested tap", idleWindow,
         [](World& w) {
             w.plan.setVisibility(false, false);
             // Nothing needs drawing, but the deadline must still be Now, or the tap would wait
             // for some other event to wake the window.
             w.plan.requestTap(w.first);
         },
         Draw::Nothing, false, Due::Now},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own World, so no state carries over from the row before.
        World w = c.start();
        c.events(w);
        // Asked before the other two checks: acceptsInput judges this very decision, and the
        // deadline is read once the decision is made.
        const Draw draw = w.plan.next(w.now);
        EXPECT_EQ(draw, c.draw);
        EXPECT_EQ(w.plan.acceptsInput(draw), c.input);
        const auto when = w.plan.deadline().when();
        switch (c.due) {
        case Due::Never:
            EXPECT_FALSE(when.has_value());
            break;
        case Due::Now:
            // Now is the clock's earliest point rather than w.now, so it counts as past whatever
            // the time is.
            EXPECT_EQ(when, Clock::time_point::min());
            break;
        case Due::SpinnerStep:
            // Counted from the last frame, not from w.now: for a frame at T the deadline stays T
            // plus the interval, even in the case where that moment has already passed.
            EXPECT_EQ(when, w.lastFrame + FramePlan::kSpinnerInterval);
            break;
        }
    }
}

// Which tap runs after the turn's frame.
TEST(FramePlan, Taps) {
    // A row for takeTap, which is called twice: taps is the outcome of the first call, kept that
    // of a second one after show().
    struct TapCase {
        const char* name;
        std::function<void(World&)> events;
        bool taps; // the first button
        bool kept; // still pending afterwards
    };
    const TapCase cases[] = {
        {"a click in a frame",
         [](World& w) {
             w.plan.redrawUntilSettled();
             w.plan.drawn(frameOf(Draw::Whole, false, w.first), w.now);
         },
         true, false},
        {"a screen reader's click", [](World& w) { w.plan.requestTap(w.first); }, true, false},
        {"a screen reader's click while busy",
         [](World& w) {
             // The other button is the busy one, so the row shows that an action running anywhere
             // drops the tap, not just the button's own.
             w.plan.setBusy(w.second.get());
             w.plan.requestTap(w.first);
         },
         false, false},
        {"a click, then busy before the tap",
         [](World& w) {
             w.plan.drawn(frameOf(Draw::Whole, false, w.first), w.now);
             w.plan.setBusy(w.second.get());
         },
         false, false},
        {"a screen reader's click while hidden",
         [](World& w) {
             w.plan.hide();
             w.plan.requestTap(w.first);
         },
         false, true},
    };
    for (const TapCase& c : cases) {
        SCOPED_TRACE(c.name);
        World w = idleWindow();
        c.events(w);
        // Taking the tap also clears it, so a click that ran must not come back from the second
        // call. While hidden the first call gives null and the tap stays pending.
        EXPECT_EQ(w.plan.takeTap(), c.taps ? w.first : nullptr);
        // Lets a tap held back by hide() through; without it the hidden row could not tell a kept
        // tap from a lost one.
        w.plan.show();
        EXPECT_EQ(w.plan.takeTap() != nullptr, c.kept);
    }
}

// The content's revision: every change to what is shown, and only those.
TEST(ContentRevision, ChangesWithWhatIsShown) {
    auto label = std::make_shared<ui::Label>("a");
    auto button = std::make_shared<Button>("b", [] {});
    auto text = std::make_shared<ui::Text>("c");
    ui::VBox box;
    std::uint64_t seen = box.revision();
    // Compares with the revision at the previous call and stores the new one, so each check covers
    // just the step before it. With seen at 3 and the box at 4 it returns true, and asked again at
    // once, false.
    const auto changed = [&] {
        const std::uint64_t now = box.revision();
        return std::exchange(seen, now) != now;
    };
    // The order matters: the elements are added first, so the later edits to them have to show
    // through the box's revision.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"add a label", [&] { box.add(label); }},
        {"add a button", [&] { box.add(button); }},
        {"add a text", [&] { box.add(text); }},
        {"label text", [&] { label->setText("a2"); }},
        {"button disabled", [&] { button->setDisabled(true); }},
        {"text text", [&] { text->setText("c2"); }},
        {"text colour", [&] { text->setColor({255, 0, 0, 255}); }},
        {"text size", [&] { text->setSize(20.0f); }},
        {"hidden", [&] { text->hide(); }},
        {"shown", [&] { text->show(); }},
    };
    for (const auto& [name, change] : changes) {
        change();
        EXPECT_TRUE(changed()) << name;
    }
    // Repeats the values the loop above left behind, such as "a2" and size 20, so it has to run
    // after it; setting a value that is already there must leave the revision alone.
    const std::pair<const char*, std::function<void()>> same[] = {
        {"label text", [&] { label->setText("a2"); }},
        {"button disabled", [&] { button->setDisabled(true); }},
        {"text colour", [&] { text->setColor({255, 0, 0, 255}); }},
        {"text size", [&] { text->setSize(20.0f); }},
        {"shown", [&] { text->show(); }},
    };
    for (const auto& [name, change] : same) {
        change();
        EXPECT_FALSE(changed()) << "the same " << name;
    }
}

} // namespace
