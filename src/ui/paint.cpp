#include "ui/paint.h"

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

// Three quarters of a circle turning once a second, left of the button's
// centred text.
void drawSpinner(const ImRect& frame, const std::string& text, ImU32 color, double time) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float fontSize = ImGui::GetFontSize();
    const float textWidth = ImGui::CalcTextSize(text.c_str(), nullptr, true).x;
    const float radius = fontSize * 0.42f;
    const ImVec2 center(frame.GetCenter().x - textWidth * 0.5f - style.ItemInnerSpacing.x - radius,
                        frame.GetCenter().y);
    const float start =
        static_cast<float>(std::fmod(time, 1.0) * 2.0 * std::numbers::pi);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(center, radius, start, start + 1.5f * std::numbers::pi_v<float>, 24);
    draw->PathStroke(color, 0, std::max(1.5f, fontSize * 0.14f));
}

void paintButton(const std::shared_ptr<Button>& button, const PaintColors& colors,
                 const PaintState& state, FrameButtons& buttons) {
    const bool disabled = button->isDisabled() || state.busy;
    if (disabled) {
        ImGui::PushStyleColor(ImGuiCol_Button, colors.disabledFace);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colors.disabledFace);
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, colors.disabledFace);
        ImGui::PushStyleColor(ImGuiCol_Text, colors.disabledText);
        ImGui::BeginDisabled();
    }
    const bool pressed = ImGui::Button(button->text().c_str(), ImVec2(-FLT_MIN, 0.0f));
    if (disabled) {
        ImGui::EndDisabled();
        ImGui::PopStyleColor(4);
    } else {
        if (ImGui::IsItemFocused())
            buttons.focused = static_cast<int>(buttons.enabled.size());
        buttons.enabled.emplace_back(ImGui::GetItemID(), button);
        if (pressed)
            buttons.pressed = button;
    }
    if (state.running == button.get()) {
        const ImRect frame(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        drawSpinner(frame, button->text(), colors.accent, state.time);
    }
}

void paintElement(const std::shared_ptr<Element>& element, const Fonts& fonts,
                  const PaintColors& colors, const PaintState& state, FrameButtons& buttons) {
    if (element->isHidden())
        return;
    if (const auto* box = dynamic_cast<const VBox*>(element.get())) {
        for (const auto& child : box->children())
            paintElement(child, fonts, colors, state, buttons);
        return;
    }
    ImGui::PushID(element.get());
    if (const auto* label = dynamic_cast<const Label*>(element.get())) {
        const std::string& s = label->text();
        ImGui::TextUnformatted(s.data(), s.data() + s.size());
    } else if (auto button = std::dynamic_pointer_cast<Button>(element)) {
        paintButton(button, colors, state, buttons);
    } else if (const auto* text = dynamic_cast<const Text*>(element.get())) {
        const std::string& s = text->text();
        ImFont* font = fonts.font(text->size());
        if (font)
            ImGui::PushFont(font);
        ImGui::PushStyleColor(ImGuiCol_Text, toImVec4(text->color()));
        ImGui::TextUnformatted(s.data(), s.data() + s.size());
        ImGui::PopStyleColor();
        if (font)
            ImGui::PopFont();
    }
    ImGui::PopID();
}

} // namespace

void paintContent(const std::shared_ptr<Element>& content, const Fonts& fonts,
                  const PaintColors& colors, const PaintState& state, FrameButtons& buttons) {
    if (content)
        paintElement(content, fonts, colors, state, buttons);
}

void renderFrame(int framebufferWidth, int framebufferHeight) {
    glViewport(0, 0, framebufferWidth, framebufferHeight);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(bg.x, bg.y, bg.z, bg.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
}

} // namespace ui::detail
