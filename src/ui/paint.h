// Painting: the elements drawn through ImGui in the theme's colours, and the
// spinner of a busy button.
#pragma once

#include "ui/accessibility.h"
#include "ui/fonts.h"
#include "ui/input.h"
#include "ui/theme.h"
#include "ui/ui.h"

#include <imgui.h>

#include <memory>

struct GLFWwindow;
#include <vector>

namespace ui::detail {

// What ImGui's style has no slot for, in pixels at the content scale.
struct PaintColors {
    ImVec4 disabledFace{0.85f, 0.85f, 0.85f, 1.0f};
    ImVec4 disabledText{0.55f, 0.55f, 0.55f, 1.0f};
    ImU32 accent = IM_COL32(0x00, 0x81, 0xFF, 0xFF);
    ImU32 focusRing = IM_COL32(0x00, 0x81, 0xFF, 0xFF);
    float focusRingWidth = 2.0f;
    float focusRingGap = 2.0f;
    float spinnerThickness = 2.0f;
};

// Sets ImGui's style from the theme at the content scale (`fontHeight` is
// the normal font's line height in pixels, which the button height
// includes) and returns the rest.
PaintColors applyTheme(const Theme& theme, float scale, float fontHeight);

struct PaintState {
    // The button whose action runs: it shows the spinner, and every button
    // is drawn disabled.
    const Button* running = nullptr;
    // Seconds, for the spinner's turn.
    double time = 0.0;
};

// ImGui's context over `window`, with the fonts of `atlas`, and its GLFW and
// OpenGL 2 backends; the backends' input callbacks are the window's own.
void startImGui(GLFWwindow* window, ImFontAtlas* atlas);
void stopImGui();

// What one frame drew.
struct Frame {
    FrameButtons buttons;
    std::vector<AccessibleElement> accessible;
};

// Draws one frame of `content` (null: an empty window) and shows it.
// `input` takes its part around ImGui's new frame and after the buttons.
Frame paintFrame(GLFWwindow* window, const VBox* content, const Fonts& fonts,
                 const PaintColors& colors, const PaintState& state, Input& input,
                 bool acceptInput);

} // namespace ui::detail
