#include "ui/input.h"

#include "ui/compat.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace ui::detail {

namespace {

// The window's user pointer leads to its Input.
Input* inputOf(GLFWwindow* w) {
    return static_cast<Input*>(glfwGetWindowUserPointer(w));
}

} // namespace

// The keys that move the keyboard focus over the buttons, or tap the
// focused one. ImGui 1.86 moves no focus between buttons on Tab and does not
// tap on Enter, and its arrows and Space act in its next frame, after a key
// typed later; the window does all of them itself.
std::optional<Input::Request> Input::requestFor(int key, int mods) {
    switch (key) {
    case GLFW_KEY_TAB:
        return (mods & GLFW_MOD_SHIFT) ? Request::Previous : Request::Next;
    case GLFW_KEY_DOWN:
        return Request::Down;
    case GLFW_KEY_UP:
        return Request::Up;
    case GLFW_KEY_ENTER:
    case GLFW_KEY_KP_ENTER:
    case GLFW_KEY_SPACE:
        return Request::Tap;
    default:
        return std::nullopt;
    }
}

Input* Input::of(GLFWwindow* w) {
    return inputOf(w);
}

void Input::guardAfterTap() {
    if (hooks_.now)
        tapGuardUntil_ =
            hooks_.now() + std::chrono::duration_cast<sys::Deadline::Clock::duration>(
                               std::chrono::duration<float>(ImGui::GetIO().MouseDoubleClickTime));
}

void Input::install(GLFWwindow* window, Hooks hooks) {
    hooks_ = std::move(hooks);
    glfwSetWindowUserPointer(window, this);
    // ImGui finds what is under the pointer in a frame; the window draws
    // one when that changes what is shown.
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
        Input* self = of(w);
        self->pointer_.emplace(x, y);
        if (self->hooks_.pointerMoved)
            self->hooks_.pointerMoved(static_cast<float>(x), static_cast<float>(y));
    });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        Input* self = of(w);
        self->passPointer(w);
        ImGui_ImplGlfw_CursorEnterCallback(w, entered);
        if (!entered) {
            if (self->hooks_.pointerLeft)
                self->hooks_.pointerLeft();
            return;
        }
        // Back where it left, the pointer gets no position: GLFW drops one
        // equal to the last it reported. ImGui 1.87's backend then restores
        // the position it saw last, which it polls from outside the window
        // while the window has the focus, and a tap on the same spot as the
        // one before would miss. The position on entering is asked for.
        double x = 0, y = 0;
        glfwGetCursorPos(w, &x, &y);
        self->pointer_.emplace(x, y);
        if (self->hooks_.pointerMoved)
            self->hooks_.pointerMoved(static_cast<float>(x), static_cast<float>(y));
    });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
        // Nothing drawn shows whether the window has the focus: ImGui takes
        // the change with the next frame, whenever one is drawn.
        Input* self = of(w);
        ImGui_ImplGlfw_WindowFocusCallback(w, focused);
        if (self->hooks_.onWindowFocus)
            self->hooks_.onWindowFocus(focused != 0);
    });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
        Input* self = of(w);
        self->redrawUntilSettled();
        self->passPointer(w);
        if (button < 0 || button >= static_cast<int>(self->swallowed_.size()))
            return;
        auto& swallowed = self->swallowed_[static_cast<std::size_t>(button)];
        // A press while an action runs acts on nothing, and one right after a
        // tap is a double-click's second half, which must not tap again:
        // dropped with its release.
        if (action == GLFW_PRESS && (self->busy() || self->isGuarded()))
            swallowed = true;
        if (swallowed) {
            if (action == GLFW_RELEASE)
                swallowed = false;
            return;
        }
        ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) {
        Input* self = of(w);
        self->redrawUntilSettled();
        self->passPointer(w);
        if (!self->busy())
            ImGui_ImplGlfw_ScrollCallback(w, x, y);
    });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        Input* self = of(w);
        self->redrawUntilSettled();
        const bool taken = self->hooks_.onKey && self->hooks_.onKey(key, scancode, action, mods);
        // A release is always passed on, so that no key stays down in ImGui.
        if ((self->busy() || taken) && action != GLFW_RELEASE)
            return;
        // ImGui never sees the focus keys, their releases neither. A held
        // Tab or arrow goes on moving; a held Enter or Space taps once.
        if (const auto request = requestFor(key, mods)) {
            if (action == GLFW_PRESS || (action == GLFW_REPEAT && *request != Request::Tap))
                self->requests_.push_back(*request);
            return;
        }
        ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) {
        if (!of(w)->busy())
            ImGui_ImplGlfw_CharCallback(w, c);
    });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { of(w)->redraw(); });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { of(w)->redraw(); });
    glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int width, int height) {
        Input* self = of(w);
        if (self->hooks_.onResize)
            self->hooks_.onResize(width, height);
        self->redraw();
    });
}

void Input::passPointer(GLFWwindow* window) {
    if (const auto at = std::exchange(pointer_, std::nullopt))
        compat::cursorMoved(window, at->first, at->second);
}

void Input::beginFrame(GLFWwindow* window, bool acceptInput) {
    passPointer(window);
    ImGuiIO& io = ImGui::GetIO();
    // The backend reads the pointer of a focused window only; a click on an
    // unfocused window counts too, as in other toolkits.
    if (!ImGui::IsMousePosValid() && glfwGetWindowAttrib(window, GLFW_HOVERED)) {
        double x = 0, y = 0;
        glfwGetCursorPos(window, &x, &y);
        compat::setMousePos(io, static_cast<float>(x), static_cast<float>(y));
    }
    for (std::size_t b = 0; b < swallowed_.size() && b < IM_ARRAYSIZE(io.MouseDown); ++b)
        if ((swallowed_[b] || !acceptInput) && io.MouseDown[b])
            compat::releaseMouseButton(io, static_cast<int>(b));
    if (!acceptInput)
        requests_.clear();
}

std::shared_ptr<Button> Input::endFrame(const FrameButtons& buttons, bool acceptInput) {
    const std::vector<Request> requests = std::exchange(requests_, {});
    std::shared_ptr<Button> tap = acceptInput ? buttons.pressed : nullptr;
    const int count = static_cast<int>(buttons.enabled.size());
    if (count == 0)
        return tap;
    // ImGui keeps an unseen focus on the first button: until the focus is
    // shown, the first move only shows it (on the first button going
    // forwards, on the last going back).
    int focused = compat::isFocusShown() ? buttons.focused : -1;
    bool moved = false;
    for (const Request request : requests) {
        // A tap makes the window busy: what was typed after it is dropped,
        // as keys typed while an action runs are.
        if (tap)
            break;
        if (request == Request::Tap) {
            // Enter and Space tap the button whose focus is shown.
            if (focused >= 0)
                tap = buttons.enabled[static_cast<std::size_t>(focused)].second;
            continue;
        }
        const int step = request == Request::Next || request == Request::Down ? 1 : -1;
        // Tab goes round; the arrows stop at the ends, as ImGui's own
        // navigation does.
        const bool round = request == Request::Next || request == Request::Previous;
        if (focused < 0)
            focused = step > 0 ? 0 : count - 1;
        else if (round)
            focused = (focused + step + count) % count;
        else
            focused = std::clamp(focused + step, 0, count - 1);
        moved = true;
    }
    if (moved)
        compat::focusItem(buttons.enabled[static_cast<std::size_t>(focused)].first);
    return tap;
}

} // namespace ui::detail
