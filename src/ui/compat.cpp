#include "ui/compat.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui_internal.h>

namespace ui::compat {

namespace {

// GLFW 3.4's platform hint, also for a program built with 3.3's headers
// and run with 3.4 (the same libglfw.so.3).
#ifdef GLFW_PLATFORM
constexpr int kPlatformHint = GLFW_PLATFORM;
constexpr int kPlatformX11 = GLFW_PLATFORM_X11;
#else
constexpr int kPlatformHint = 0x00050003;
constexpr int kPlatformX11 = 0x00060004;
#endif

} // namespace

void preferX11() {
    // GLFW 3.4 picks Wayland in a Wayland session, where the window's
    // X11 integration (XSETTINGS, the display claim, the icon, centring,
    // window ids) has no display. Asked for X11, it runs through XWayland.
    // The library's version, not the headers': 3.3 rejects the hint.
    int major = 0, minor = 0, revision = 0;
    glfwGetVersion(&major, &minor, &revision);
    if (major > 3 || (major == 3 && minor >= 4))
        glfwInitHint(kPlatformHint, kPlatformX11);
}

bool hasX11Display() {
    // 3.4 returns none when it chose another platform (one built without X11).
    return glfwGetX11Display() != nullptr;
}

void cursorMoved(GLFWwindow* window, double x, double y) {
    // ImGui 1.87's backend takes the position from this callback alone once
    // the pointer has entered the window; 1.86 reads it itself each frame
    // and has no such callback.
#if IMGUI_VERSION_NUM >= 18700
    ImGui_ImplGlfw_CursorPosCallback(window, x, y);
#else
    (void)window;
    (void)x;
    (void)y;
#endif
}

// ImGui 1.87 queues input as events, applied in order at ImGui::NewFrame
// (a press and release in one frame then take two), and its events override
// what is written to io.MousePos or io.MouseDown directly.
void setMousePos(ImGuiIO& io, float x, float y) {
#if IMGUI_VERSION_NUM >= 18700
    io.AddMousePosEvent(x, y);
#else
    io.MousePos = ImVec2(x, y);
#endif
}

void releaseMouseButton(ImGuiIO& io, int button) {
#if IMGUI_VERSION_NUM >= 18700
    io.AddMouseButtonEvent(button, false);
#else
    io.MouseDown[button] = false;
#endif
}

bool isFocusShown() {
    return !ImGui::GetCurrentContext()->NavDisableHighlight;
}

ImGuiID lastItemId() {
    return ImGui::GetItemID();
}

void focusItem(ImGuiID id) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* current = ImGui::GetCurrentWindow();
    if (g.NavWindow != current)
        ImGui::FocusWindow(current);
    ImGui::SetFocusID(id, current);
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
}

int decodeUtf8(unsigned int& c, const char* text, const char* end) {
    return ImTextCharFromUtf8(&c, text, end);
}

} // namespace ui::compat
