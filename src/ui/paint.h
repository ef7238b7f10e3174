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

// Draws the content into the current ImGui window and collects the enabled
// buttons for the keyboard focus, and every element (hidden ones too) as
// screen readers get it.
void paintContent(const VBox& content, const Fonts& fonts,
                  const PaintColors& colors, const PaintState& state, FrameButtons& buttons,
                  std::vector<AccessibleElement>& accessible);

// Fills the frame with the window background and renders ImGui's draw data.
void renderFrame(int framebufferWidth, int framebufferHeight);

} // namespace ui::detail
