// Input and keyboard focus: the window's GLFW callbacks, which pass events on
// to ImGui unless the window is busy, and the keyboard focus over the enabled
// buttons (Tab, Shift+Tab, the arrows, Enter, Space), which the window moves
// and taps itself, in the order the keys were typed.
#pragma once

#include "ui/frame_plan.h"
#include "ui/ui.h"

#include <imgui.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct GLFWwindow;

namespace ui::detail {

// The enabled buttons that one frame drew, in order, for Tab and Enter.
struct FrameButtons {
    std::vector<std::pair<ImGuiID, std::shared_ptr<Button>>> enabled;
    // Index into `enabled` of the button that ImGui had focused.
    int focused = -1;
    // The button clicked in this frame, if any.
    std::shared_ptr<Button> pressed;
    // Where each of `enabled` was drawn, and the index of the one drawn
    // hovered (-1: none).
    std::vector<HoverArea> areas;
    int hovered = -1;
};

class Input {
  public:
    struct Hooks {
        // A press, a release or a key: ImGui needs a few frames to settle.
        std::function<void()> redrawUntilSettled;
        // The window was exposed or resized: one frame shows it.
        std::function<void()> redraw;
        // The pointer moved in the window, in window coordinates, or left
        // it: a frame shows it if it changes what is hovered.
        std::function<void(float x, float y)> pointerMoved;
        std::function<void()> pointerLeft;
        // Whether an action runs: presses, keys and characters are dropped
        // then; releases still pass, so that nothing stays down in ImGui.
        std::function<bool()> busy;
        // Key events as they arrive (even while busy), before any gating;
        // true when the key was taken (by an assistive client) and the
        // window must not act on it.
        std::function<bool(int key, int scancode, int action, int mods)> onKey;
        std::function<void(bool focused)> onWindowFocus;
        // The window's size in screen pixels changed.
        std::function<void(int width, int height)> onResize;
        // The loop's clock, for the tap guard.
        std::function<sys::Deadline::Clock::time_point()> now;
    };

    // Installs the GLFW callbacks; ImGui's own are called from them.
    void install(GLFWwindow* window, Hooks hooks);

    // A tap just ran: the second half of a double-click must not tap again.
    void guardAfterTap();

    // Called between ImGui_ImplGlfw_NewFrame and ImGui::NewFrame.
    void beginFrame(GLFWwindow* window, bool acceptInput);
    // Called after the buttons were drawn, inside the content window: moves
    // the keyboard focus on Tab and returns the button to tap, if any.
    std::shared_ptr<Button> endFrame(const FrameButtons& buttons, bool acceptInput);

  private:
    enum class Request { Next, Previous, Down, Up, Tap };
    static Input* of(GLFWwindow* w);
    // What a focus key asks for; nothing for the other keys.
    static std::optional<Request> requestFor(int key, int mods);
    void redrawUntilSettled() const {
        if (hooks_.redrawUntilSettled)
            hooks_.redrawUntilSettled();
    }

    void redraw() const {
        if (hooks_.redraw)
            hooks_.redraw();
    }

    // Hands ImGui the pointer's last position, before another pointer event
    // and before a frame: a move that draws no frame is not queued in ImGui,
    // whose queue would otherwise grow while the pointer moves over nothing.
    void passPointer(GLFWwindow* window);

    bool busy() const { return hooks_.busy && hooks_.busy(); }
    bool isGuarded() const { return hooks_.now && hooks_.now() < tapGuardUntil_; }

    Hooks hooks_;
    // The pointer's position not yet handed to ImGui.
    std::optional<std::pair<double, double>> pointer_;
    // Presses dropped along with their releases.
    std::array<bool, 8> swallowed_{};
    // Presses before this time are the second half of a double-click whose
    // first half already tapped.
    sys::Deadline::Clock::time_point tapGuardUntil_{};
    // The focus keys since the last frame, in order: a fast typist's keys
    // can arrive between two frames, and Enter after Tab taps the button
    // that Tab moved to.
    std::vector<Request> requests_;
};

} // namespace ui::detail
