#include "ui/input.h"

#include "ui/compat.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui_internal.h>

#include <chrono>

namespace ui::detail {

namespace {

// The window's user pointer leads to its Input.
Input* inputOf(GLFWwindow* w) {
    return static_cast<Input*>(glfwGetWindowUserPointer(w));
}

} // namespace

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
    // ImGui reads the pointer's position at each frame and finds what is
    // under it in the same frame: a move needs one.
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
        compat::cursorMoved(w, x, y);
        of(w)->repaint();
    });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        of(w)->repaint();
        ImGui_ImplGlfw_CursorEnterCallback(w, entered);
        // Back where it left, the pointer gets no position: GLFW drops one
        // equal to the last it reported. ImGui 1.87's backend then restores
        // the position it saw last, which it polls from outside the window
        // while the window has the focus, and a tap on the same spot as the
        // one before would miss. The position on entering is asked for.
        if (entered) {
            double x = 0, y = 0;
            glfwGetCursorPos(w, &x, &y);
            compat::cursorMoved(w, x, y);
        }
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
        self->wake();
        if (button < 0 || button >= static_cast<int>(self->swallowed_.size()))
            return;
        auto& swallowed = self->swallowed_[static_cast<std::size_t>(button)];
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
        of(w)->wake();
        if (!of(w)->busy())
            ImGui_ImplGlfw_ScrollCallback(w, x, y);
    });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        Input* self = of(w);
        self->wake();
        const bool taken = self->hooks_.onKey && self->hooks_.onKey(key, scancode, action, mods);
        // A release is always passed on, so that no key stays down in ImGui.
        if ((self->busy() || taken) && action != GLFW_RELEASE)
            return;
        if (key == GLFW_KEY_TAB || key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER) {
            // ImGui 1.86 moves no focus between buttons on Tab and does not
            // tap on Enter; the window does both itself.
            if (action == GLFW_PRESS || action == GLFW_REPEAT) {
                if (key == GLFW_KEY_TAB)
                    self->tabRequest_ = (mods & GLFW_MOD_SHIFT) ? -1 : 1;
                else if (action == GLFW_PRESS)
                    self->enterRequest_ = true;
            }
            return;
        }
        // ImGui keeps an unseen focus on the first button, so its first Down
        // would land on the second one; the first arrow only shows the focus.
        if ((key == GLFW_KEY_DOWN || key == GLFW_KEY_UP) && action == GLFW_PRESS &&
            ImGui::GetCurrentContext()->NavDisableHighlight) {
            self->tabRequest_ = key == GLFW_KEY_DOWN ? 1 : -1;
            return;
        }
        ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) {
        if (!of(w)->busy())
            ImGui_ImplGlfw_CharCallback(w, c);
    });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { of(w)->repaint(); });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { of(w)->repaint(); });
    glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int width, int height) {
        Input* self = of(w);
        if (self->hooks_.onResize)
            self->hooks_.onResize(width, height);
        self->repaint();
    });
}

void Input::beginFrame(GLFWwindow* window, bool acceptInput) {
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
    if (!acceptInput) {
        tabRequest_ = 0;
        enterRequest_ = false;
    }
}

std::shared_ptr<Button> Input::endFrame(const FrameButtons& buttons, bool acceptInput) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const int focused = g.NavDisableHighlight ? -1 : buttons.focused;
    const int count = static_cast<int>(buttons.enabled.size());
    if (tabRequest_ != 0 && count > 0) {
        const int next = focused >= 0 ? (focused + tabRequest_ + count) % count
                                      : (tabRequest_ > 0 ? 0 : count - 1);
        ImGuiWindow* current = ImGui::GetCurrentWindow();
        if (g.NavWindow != current)
            ImGui::FocusWindow(current);
        ImGui::SetFocusID(buttons.enabled[static_cast<std::size_t>(next)].first, current);
        g.NavDisableHighlight = false;
        g.NavDisableMouseHover = true;
    }
    std::shared_ptr<Button> tap = acceptInput ? buttons.pressed : nullptr;
    // Enter taps the button whose keyboard focus is visible.
    if (enterRequest_ && focused >= 0)
        tap = buttons.enabled[static_cast<std::size_t>(focused)].second;
    tabRequest_ = 0;
    enterRequest_ = false;
    return tap;
}

} // namespace ui::detail
