/*
 * Turns a theme into ImGui's style, submits a box's items to the current ImGui window and sends
 * the finished draw data to OpenGL. applyTheme comes first: the items take their look from the
 * style it sets and from the PaintColors it returns. paintContent then goes through the items in
 * order and fills two lists on the way, the enabled buttons for the keyboard focus and one
 * accessible entry per item. renderFrame works on ImGui's draw data, so ImGui::Render has to come
 * before it, with the OpenGL context current.
 */
#include "ui/paint.h"

#include "ui/layout.h"

#include <backends/imgui_impl_opengl2.h>
#include <imgui_internal.h>

#include <GL/gl.h>

#include <cfloat>
#include <cmath>
#include <numbers>

namespace ui::detail {

namespace {

ImVec4 toImVec4(Color c) {
    return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f};
}

ImU32 toImU32(Color c) {
    return IM_COL32(c.r, c.g, c.b, c.a);
}

// Three quarters of a circle turning once a second, left of the button's
// centred text.
void drawSpinner(const ImRect& frame, const std::string& text, ImU32 color, float thickness,
                 double time) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float fontSize = ImGui::GetFontSize();
    // The last argument leaves out what follows a double hash, as ImGui::Button does when it draws
    // the label.
    const float textWidth = ImGui::CalcTextSize(text.c_str(), nullptr, true).x;
    const float radius = fontSize * 0.42f;
    // The circle's right edge ends one inner spacing before the text: with the frame centred at
    // 100, text 60 wide, spacing 4 and radius 6.72, the text starts at 70 and the circle's centre
    // is at 59.28.
    const ImVec2 center(frame.GetCenter().x - textWidth * 0.5f - style.ItemInnerSpacing.x - radius,
                        frame.GetCenter().y);
    // Whole turns are dropped while the time is still a double, so that a long uptime does not
    // cost the angle its precision: 2.25 seconds leaves 0.25, a quarter turn.
    const float start =
        static_cast<float>(std::fmod(time, 1.0) * 2.0 * std::numbers::pi);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(center, radius, start, start + 1.5f * std::numbers::pi_v<float>, 24);
    draw->PathStroke(color, 0, thickness);
}

void paintButton(const std::shared_ptr<Button>& button, const PaintColors& colors,
                 const PaintState& state, FrameButtons& buttons) {
    // While an action runs, no button gets into the list of enabled ones, so the focused index
    // stays at -1 and no press is recorded.
    const bool disabled = button->isDisabled() || state.running != nullptr;
    if (disabled) {
        ImGui::PushStyleColor(ImGuiCol_Button, colors.disabledFace);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colors.disabledFace);
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, colors.disabledFace);
        ImGui::PushStyleColor(ImGuiCol_Text, colors.disabledText);
        ImGui::BeginDisabled();
    }
    // The negative width stretches the button to the right edge of the content area. The calls
    // below that ask about the last item mean this button, so no other item may be submitted
    // before them.
    const bool pressed = ImGui::Button(button->text().c_str(), ImVec2(-FLT_MIN, 0.0f));
    if (disabled) {
        ImGui::EndDisabled();
        ImGui::PopStyleColor(4);
    } else {
        if (ImGui::IsItemFocused()) {
            // The button is appended further down, so the list's present size is the index it will
            // get. It is recorded even when the ring is not shown.
            buttons.focused = static_cast<int>(buttons.enabled.size());
            // The keyboard focus as a ring in the accent colour, outside the
            // face, where ImGui would draw its own thinner one.
            if (!ImGui::GetCurrentContext()->NavDisableHighlight) {
                const float out = colors.focusRingGap + colors.focusRingWidth * 0.5f;
                const ImVec2 min = ImGui::GetItemRectMin();
                const ImVec2 max = ImGui::GetItemRectMax();
                ImGui::GetWindowDrawList()->AddRect(
                    ImVec2(min.x - out, min.y - out), ImVec2(max.x + out, max.y + out),
                    colors.focusRing, ImGui::GetStyle().FrameRounding + out, 0,
                    colors.focusRingWidth);
            }
        }
        buttons.enabled.emplace_back(ImGui::GetItemID(), button);
        if (pressed)
            buttons.pressed = button;
    }
    // The spinner goes straight into the draw list and is no item, so paintItem can still read the
    // button's rectangle afterwards.
    if (state.running == button.get()) {
        const ImRect frame(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        drawSpinner(frame, button->text(), colors.accent, colors.spinnerThickness, state.time);
    }
}

// What a screen reader gets of an item: its text as drawn and, below, where
// it was drawn. A busy window's buttons keep their own state: the frame says
// that it is busy.
AccessibleElement accessibleOf(const Item& item) {
    AccessibleElement a;
    a.element = &elementOf(item);
    a.hidden = a.element->isHidden();
    std::visit(Overload{[&](const std::shared_ptr<Label>& label) {
                            a.text = accessibleText(label->text());
                        },
                        [&](const std::shared_ptr<Button>& button) {
                            a.role = AccessibleElement::Role::Button;
                            a.text = accessibleText(button->text());
                            a.disabled = button->isDisabled();
                        },
                        [&](const std::shared_ptr<Text>& text) {
                            // The window's bare text is its notice.
                            a.role = AccessibleElement::Role::Notification;
                            a.text = accessibleText(text->text());
                        }},
               item);
    return a;
}

void paintText(const Text& text, const Fonts& fonts) {
    const std::string& s = text.text();
    ImFont* font = fonts.font(text.size());
    if (font)
        ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, toImVec4(text.color()));
    // Passing both ends prints the text as it stands: a percent sign is no format, and a double
    // hash hides nothing.
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
    ImGui::PopStyleColor();
    if (font)
        ImGui::PopFont();
}

void paintItem(const Item& item, const Fonts& fonts, const PaintColors& colors,
               const PaintState& state, FrameButtons& buttons,
               std::vector<AccessibleElement>& accessible) {
    // A hidden item gets its entry before the early return, so the list keeps one entry per item
    // in the order of the content; such an entry is given no rectangle here.
    accessible.push_back(accessibleOf(item));
    if (elementOf(item).isHidden())
        return;
    // The element's address becomes part of the ImGui ID, so two buttons with the same text stay
    // apart, and a button keeps its ID when items before it come or go.
    ImGui::PushID(&elementOf(item));
    std::visit(Overload{[&](const std::shared_ptr<Label>& label) {
                            const std::string& s = label->text();
                            ImGui::TextUnformatted(s.data(), s.data() + s.size());
                        },
                        [&](const std::shared_ptr<Button>& button) {
                            paintButton(button, colors, state, buttons);
                        },
                        [&](const std::shared_ptr<Text>& text) { paintText(*text, fonts); }},
               item);
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    // Nothing was appended since the push above, so the last entry is still this item's.
    AccessibleElement& a = accessible.back();
    a.rect = {static_cast<int>(min.x), static_cast<int>(min.y), static_cast<int>(max.x - min.x),
              static_cast<int>(max.y - min.y)};
    // The keyboard focus stays on its button while a chain runs, though the
    // ring is not drawn then.
    a.focused = a.role == AccessibleElement::Role::Button && ImGui::IsItemFocused() &&
                !ImGui::GetCurrentContext()->NavDisableHighlight;
    ImGui::PopID();
}

} // namespace

void paintContent(const VBox& content, const Fonts& fonts, const PaintColors& colors,
                  const PaintState& state, FrameButtons& buttons,
                  std::vector<AccessibleElement>& accessible) {
    ImFont* normal = fonts.normal();
    // Without a normal font the items are drawn in whatever font is current; the pop below has to
    // follow the same condition.
    if (normal)
        ImGui::PushFont(normal);
    for (const Item& item : content.items())
        paintItem(item, fonts, colors, state, buttons, accessible);
    if (normal)
        ImGui::PopFont();
}

PaintColors applyTheme(const Theme& theme, float scale, float fontHeight) {
    const Palette& p = theme.palette;
    const Metrics& m = theme.metrics;
    // Each call starts from a fresh style rather than the current one, so a second call at another
    // scale does not multiply sizes that were already scaled.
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
    // The vertical padding makes up the difference between font and button height: height 32 at
    // scale 1.5 with a 24 pixel font gives (48 - 24) / 2 = 12 on either side. A font of 46 would
    // leave 1, so the minimum of 3 applies and the button grows to 52.
    style.FramePadding = ImVec2(m.buttonPaddingX * scale,
                                std::max(2.0f * scale, (m.buttonHeight * scale - fontHeight) * 0.5f));
    style.FrameBorderSize = 0.0f;
    style.WindowBorderSize = 0.0f;
    style.WindowRounding = 0.0f;
    // Disabled buttons get colours of their own, not a paler copy.
    style.DisabledAlpha = 1.0f;
    ImGui::GetStyle() = style;

    // The disabled colours stay ImVec4 because paintButton pushes them as style colours; the
    // others are packed for the draw list.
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

void renderFrame(int framebufferWidth, int framebufferHeight) {
    glViewport(0, 0, framebufferWidth, framebufferHeight);
    // Clearing to the window's own background colour also fills any part of the framebuffer that
    // the ImGui window does not cover.
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(bg.x, bg.y, bg.z, bg.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
}

} // namespace ui::detail
