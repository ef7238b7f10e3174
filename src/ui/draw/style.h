// The theme as ImGui's style: the colours and metrics that the window is
// drawn with, at the content scale.
#pragma once

#include "ui/draw/theme.h"

#include <imgui.h>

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

// A colour of the theme as ImGui takes it.
ImVec4 toImVec4(Color c);

} // namespace ui::detail
