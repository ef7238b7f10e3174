// What differs between the library versions the program is built or run
// with: Debian 12's GLFW 3.3.8 and Dear ImGui 1.86, deepin 25's GLFW 3.4 and
// Dear ImGui 1.90.1. Every version check lives here.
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

} // namespace ui::compat
