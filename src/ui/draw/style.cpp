/*
 * Turns a theme's palette and metrics into ImGui's global style, and hands back the colours and
 * widths that the painting code needs besides. Lengths are multiplied by the content scale on the
 * way, whereas the font height comes in as pixels already.
 */
#include "ui/draw/style.h"

#include <algorithm>

namespace ui::detail {

namespace {

ImU32 toImU32(Color c) {
    return IM_COL32(c.r, c.g, c.b, c.a);
}

} // namespace

ImVec4 toImVec4(Color c) {
    return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f};
}

PaintColors applyTheme(const Theme& theme, float scale, float fontHeight) {
    const Palette& p = theme.palette;
    const Metrics& m = theme.metrics;
    // Built from a fresh style and assigned whole at the end, so that applying a theme again at
    // another scale doesn't multiply lengths that were scaled before.
    ImGuiStyle style;
    ImGui::StyleColorsLight(&style);
    style.Colors[ImGuiCol_WindowBg] = toImVec4(p.background);
    style.Colors[ImGuiCol_Text] = toImVec4(p.text);
    style.Colors[ImGuiCol_TextDisabled] = toImVec4(p.disabledText);
    style.Colors[ImGuiCol_Button] = toImVec4(p.buttonFace);
    style.Colors[ImGuiCol_ButtonHovered] = toImVec4(p.buttonHovered);
    style.Colors[ImGuiCol_ButtonActive] = toImVec4(p.buttonPressed);
    // The window draws the focus ring itself.
    style.Colors[ImGuiCol_NavHighlight] = ImVec4(0, 0, 0, 0);
    style.WindowPadding = ImVec2(m.outerMargin * scale, m.outerMargin * scale);
    style.ItemSpacing = ImVec2(m.spacing * scale, m.spacing * scale);
    style.ItemInnerSpacing = ImVec2(m.spacing * 0.5f * scale, m.spacing * 0.5f * scale);
    style.FrameRounding = m.cornerRadius * scale;
    // ImGui makes a button as high as its text plus twice this padding: height 36 at scale 1 with
    // a 16 pixel font gives 10. A font too tall for the button still gets 2 scaled pixels, and the
    // button grows.
    style.FramePadding =
        ImVec2(m.buttonPaddingX * scale,
               std::max(2.0f * scale, (m.buttonHeight * scale - fontHeight) * 0.5f));
    style.FrameBorderSize = 0.0f;
    style.WindowBorderSize = 0.0f;
    style.WindowRounding = 0.0f;
    // Disabled buttons get colours of their own, not a paler copy.
    style.DisabledAlpha = 1.0f;
    ImGui::GetStyle() = style;

    PaintColors colors;
    colors.disabledFace = toImVec4(p.disabledFace);
    colors.disabledText = toImVec4(p.disabledText);
    colors.accent = toImU32(p.accent);
    colors.focusRing = toImU32(p.focusRing);
    colors.focusRingWidth = m.focusRingWidth * scale;
    colors.focusRingGap = m.focusRingGap * scale;
    colors.spinnerThickness = m.spinnerThickness * scale;
    return colors;
}

} // namespace ui::detail
