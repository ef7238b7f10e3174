// Dear ImGui's context and its GLFW and OpenGL 2 backends.
#pragma once

#include <imgui.h>

struct GLFWwindow;

namespace ui::detail {

// ImGui's context over `window`, with the fonts of `atlas`, and its GLFW and
// OpenGL 2 backends; the backends' input callbacks are the window's own.
void startImGui(GLFWwindow* window, ImFontAtlas* atlas);
void stopImGui();

} // namespace ui::detail
