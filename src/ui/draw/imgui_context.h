// Dear ImGui's context and its GLFW and OpenGL 2 backends, with the font
// texture, which the program uploads itself.
#pragma once

#include <imgui.h>

struct GLFWwindow;

namespace ui::detail {

// ImGui's context over `window`, with the fonts of `atlas`, and its GLFW and
// OpenGL 2 backends; the backends' input callbacks are the window's own.
void startImGui(GLFWwindow* window, ImFontAtlas* atlas);
// With the context current: the atlas's pixels on the GPU as the font
// texture, in place of the one before. The atlas's CPU-side pixels can go
// afterwards; they are made again by the next build.
void uploadFontTexture();
// The backends' part of a new frame, before ImGui::NewFrame.
void newImGuiFrame();
// Deletes the font texture and the context; the window's OpenGL context must
// still be current.
void stopImGui();

} // namespace ui::detail
