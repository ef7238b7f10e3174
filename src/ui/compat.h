// What differs between the library versions the program is built or run
// with: Debian 12's GLFW 3.3.8 and Dear ImGui 1.86, deepin 25's GLFW 3.4 and
// Dear ImGui 1.90.1. Every version check lives here, and every use of
// ImGui's internals.
#pragma once

#include <imgui.h>

struct GLFWwindow;

namespace ui::compat {

// Before glfwInit: asks for X11 where the library can choose its platform.
void preferX11();
// After glfwInit: whether GLFW runs on an X11 display, which every X11 call
// of the window needs.
bool hasX11Display();

// The pointer's position, from the window's cursor callback.
void cursorMoved(GLFWwindow* window, double x, double y);
// The pointer's position and a button's release, given between
// ImGui_ImplGlfw_NewFrame and ImGui::NewFrame.
void setMousePos(ImGuiIO& io, float x, float y);
void releaseMouseButton(ImGuiIO& io, int button);

// ImGui's internals (imgui_internal.h), which a release may rename without
// notice; checked against 1.86 and 1.90.1.

// Whether ImGui shows its keyboard focus: it hides it after a click, until a
// key moves it.
bool isFocusShown();
// The id of the item last drawn (public from 1.88 on).
ImGuiID lastItemId();
// Inside a window: gives item `id` of the current window the keyboard
// focus, shown, with the pointer's hover left out until it moves.
void focusItem(ImGuiID id);
// Decodes the character at `text` as ImGui does for drawing; returns the
// bytes it spans (0 at `end`).
int decodeUtf8(unsigned int& c, const char* text, const char* end);

} // namespace ui::compat
