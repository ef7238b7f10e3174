#include "ui/draw/paint.h"

#include "ui/compat.h"
#include "ui/draw/imgui_context.h"
#include "ui/draw/layout.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl2.h>

#include <GL/gl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

namespace ui::detail {

namespace {

// An area in ImGui's coordinates.
struct Area {
    ImVec2 min;
    ImVec2 max;
    ImVec2 center() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f}; }
};

// Three quarters of a circle turning once a second, left of the button's
// centred text. Returns the square it turns in, anti-aliased edge included.
Area drawSpinner(const Area& frame, const std::string& text, ImU32 color, float thickness,
                 double time) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float fontSize = ImGui::GetFontSize();
    const float textWidth = ImGui::CalcTextSize(text.c_str(), nullptr, true).x;
    const float radius = fontSize * 0.42f;
    const ImVec2 center(frame.center().x - textWidth * 0.5f - style.ItemInnerSpacing.x - radius,
                        frame.center().y);
    const float start = static_cast<float>(std::fmod(time, 1.0) * 2.0 * std::numbers::pi);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(center, radius, start, start + 1.5f * std::numbers::pi_v<float>, 24);
    draw->PathStroke(color, 0, thickness);
    const float reach = radius + thickness + 2.0f;
    return {{center.x - reach, center.y - reach}, {center.x + reach, center.y + reach}};
}

// A disabled button, and every button while an action runs: drawn greyed
// out, deaf to taps, and reported so to screen readers.
bool isDrawnDisabled(const Button& button, const PaintState& state) {
    return button.isDisabled() || state.running != nullptr;
}

// Returns the spinner's square if the button shows it.
std::optional<Area> paintButton(const std::shared_ptr<Button>& button, const PaintColors& colors,
                                const PaintState& state, FrameButtons& buttons) {
    const bool disabled = isDrawnDisabled(*button, state);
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
        if (ImGui::IsItemFocused()) {
            buttons.focused = static_cast<int>(buttons.enabled.size());
            // The keyboard focus as a ring in the accent colour, outside the
            // face, where ImGui would draw its own thinner one.
            if (compat::isFocusShown()) {
                const float out = colors.focusRingGap + colors.focusRingWidth * 0.5f;
                const ImVec2 min = ImGui::GetItemRectMin();
                const ImVec2 max = ImGui::GetItemRectMax();
                ImGui::GetWindowDrawList()->AddRect(
                    ImVec2(min.x - out, min.y - out), ImVec2(max.x + out, max.y + out),
                    colors.focusRing, ImGui::GetStyle().FrameRounding + out, 0,
                    colors.focusRingWidth);
            }
        }
        if (ImGui::IsItemHovered())
            buttons.hovered = static_cast<int>(buttons.enabled.size());
        const ImVec2 min = ImGui::GetItemRectMin();
        const ImVec2 max = ImGui::GetItemRectMax();
        buttons.areas.push_back({min.x, min.y, max.x, max.y});
        buttons.enabled.emplace_back(compat::lastItemId(), button);
        if (pressed)
            buttons.pressed = button;
    }
    if (state.running != button.get())
        return std::nullopt;
    const Area frame{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    return drawSpinner(frame, button->text(), colors.accent, colors.spinnerThickness, state.time);
}

// What a screen reader gets of an item: its text as drawn and, below, where
// it was drawn. A busy window's buttons are disabled as they are drawn, so
// that a screen reader says so and does not offer actions that are dropped.
AccessibleElement accessibleOf(const Item& item, const PaintState& state) {
    AccessibleElement a;
    a.element = &elementOf(item);
    a.hidden = a.element->isHidden();
    std::visit(Overload{[&](const std::shared_ptr<Label>& label) {
                            a.text = accessibleText(label->text());
                        },
                        [&](const std::shared_ptr<Button>& button) {
                            a.role = AccessibleElement::Role::Button;
                            a.text = accessibleText(button->text());
                            a.disabled = isDrawnDisabled(*button, state);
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
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
    ImGui::PopStyleColor();
    if (font)
        ImGui::PopFont();
}

void paintItem(const Item& item, const Fonts& fonts, const PaintColors& colors,
               const PaintState& state, FrameButtons& buttons,
               std::vector<AccessibleElement>& accessible, std::optional<Area>& spinner) {
    accessible.push_back(accessibleOf(item, state));
    if (elementOf(item).isHidden())
        return;
    ImGui::PushID(&elementOf(item));
    std::visit(Overload{[&](const std::shared_ptr<Label>& label) {
                            const std::string& s = label->text();
                            ImGui::TextUnformatted(s.data(), s.data() + s.size());
                        },
                        [&](const std::shared_ptr<Button>& button) {
                            if (auto square = paintButton(button, colors, state, buttons))
                                spinner = square;
                        },
                        [&](const std::shared_ptr<Text>& text) { paintText(*text, fonts); }},
               item);
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    AccessibleElement& a = accessible.back();
    a.rect = {static_cast<int>(min.x), static_cast<int>(min.y), static_cast<int>(max.x - min.x),
              static_cast<int>(max.y - min.y)};
    // The keyboard focus stays on its button while a chain runs, though the
    // ring is not drawn then.
    a.focused = a.role == AccessibleElement::Role::Button && ImGui::IsItemFocused() &&
                compat::isFocusShown();
    ImGui::PopID();
}

// Draws the content into the current ImGui window and collects the enabled
// buttons for the keyboard focus, and every element (hidden ones too) as
// screen readers get it.
std::optional<Area> paintContent(const VBox& content, const Fonts& fonts, const PaintColors& colors,
                                 const PaintState& state, Frame& frame) {
    std::optional<Area> spinner;
    ImFont* normal = fonts.normal();
    if (normal)
        ImGui::PushFont(normal);
    for (const Item& item : content.items())
        paintItem(item, fonts, colors, state, frame.buttons, frame.accessible, spinner);
    if (normal)
        ImGui::PopFont();
    return spinner;
}

// An area in ImGui's coordinates as whole framebuffer pixels, within the
// framebuffer.
Rect framebufferArea(const Area& area, int width, int height) {
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 scale = io.DisplayFramebufferScale;
    const int x0 = std::clamp(static_cast<int>(std::floor(area.min.x * scale.x)), 0, width);
    const int y0 = std::clamp(static_cast<int>(std::floor(area.min.y * scale.y)), 0, height);
    const int x1 = std::clamp(static_cast<int>(std::ceil(area.max.x * scale.x)), x0, width);
    const int y1 = std::clamp(static_cast<int>(std::ceil(area.max.y * scale.y)), y0, height);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Keeps ImGui's drawing within `area` (framebuffer pixels): its renderer
// scissors each command to its clip rectangle and skips those left empty.
void clipDrawData(ImDrawData& data, const Rect& area) {
    const ImVec2 scale = data.FramebufferScale;
    const ImVec4 clip(data.DisplayPos.x + static_cast<float>(area.x) / scale.x,
                      data.DisplayPos.y + static_cast<float>(area.y) / scale.y,
                      data.DisplayPos.x + static_cast<float>(area.x + area.width) / scale.x,
                      data.DisplayPos.y + static_cast<float>(area.y + area.height) / scale.y);
    for (int i = 0; i < data.CmdListsCount; ++i)
        for (ImDrawCmd& cmd : data.CmdLists[i]->CmdBuffer) {
            ImVec4& r = cmd.ClipRect;
            r = ImVec4(std::max(r.x, clip.x), std::max(r.y, clip.y), std::min(r.z, clip.z),
                       std::min(r.w, clip.w));
        }
}

} // namespace

Frame paintFrame(GLFWwindow* window, const VBox* content, const Fonts& fonts,
                 const PaintColors& colors, const PaintState& state, Input& input, bool acceptInput,
                 Show show, Presenter& presenter) {
    newImGuiFrame();
    input.beginFrame(window, acceptInput);
    ImGui::NewFrame();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("##content", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar(2);
    Frame frame;
    std::optional<Area> spinner;
    if (content)
        spinner = paintContent(*content, fonts, colors, state, frame);
    frame.buttons.pressed = input.endFrame(frame.buttons, acceptInput);
    ImGui::End();
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    if (spinner)
        frame.spinner = framebufferArea(*spinner, width, height);
    if (show == Show::Nothing) {
        ImGui::EndFrame();
        return frame;
    }
    ImGui::Render();

    // Only the spinner's square shown: drawn alone where the back buffer
    // still holds the rest, else drawn whole once.
    const bool fits = presenter.fits(width, height);
    frame.stale = !fits;
    const bool square = fits && show == Show::Spinner && frame.spinner && presenter.showsAreas();
    ImDrawData* data = ImGui::GetDrawData();
    glViewport(0, 0, width, height);
    if (square && presenter.keepsLastFrame()) {
        const Rect& r = *frame.spinner;
        clipDrawData(*data, r);
        glEnable(GL_SCISSOR_TEST);
        glScissor(r.x, height - r.y - r.height, r.width, r.height);
    }
    // The window background, then ImGui's draw data.
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(bg.x, bg.y, bg.z, bg.w);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    ImGui_ImplOpenGL2_RenderDrawData(data);
    if (square)
        presenter.showArea(*frame.spinner, height);
    else
        presenter.showWhole();
    return frame;
}

} // namespace ui::detail
