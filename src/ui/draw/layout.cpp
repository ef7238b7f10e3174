/*
 * Measures a box's items with ImGui's current style and the given fonts. The least window size is
 * built up from the natural sizes of the visible items alone, while the walk that asks for sizes
 * and glyphs takes in hidden items too, so that one shown later has them.
 */
#include "ui/draw/layout.h"

#include <algorithm>
#include <cfloat>

namespace ui::detail {

namespace {

ImVec2 measure(ImFont* font, const std::string& s) {
    // Without a font the text counts as taking no room, instead of a null pointer being followed.
    if (!font)
        return {0, 0};
    const ImVec2 size =
        font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, s.data(), s.data() + s.size());
    return {size.x, font->FontSize};
}

} // namespace

void requireTexts(const VBox& box, Fonts& fonts) {
    for (const Item& item : box.items())
        std::visit(
            Overload{
                [&](const std::shared_ptr<Label>& label) { fonts.requireText(label->text()); },
                [&](const std::shared_ptr<Button>& button) { fonts.requireText(button->text()); },
                [&](const std::shared_ptr<Text>& text) {
                    // Only this kind carries a size of its own; labels and buttons are measured in
                    // the normal font.
                    fonts.require(text->size());
                    fonts.requireText(text->text());
                }},
            item);
}

ImVec2 naturalSize(const Item& item, const Fonts& fonts) {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImFont* normal = fonts.normal();
    return std::visit(Overload{[&](const std::shared_ptr<Label>& label) {
                                   return measure(normal, label->text());
                               },
                               [&](const std::shared_ptr<Button>& button) {
                                   const ImVec2 size = measure(normal, button->text());
                                   // Room for the spinner beside the text, so that the busy
                                   // button is never wider than the idle one.
                                   const float spinner = size.y + style.ItemInnerSpacing.x;
                                   // The spinner's room is added on both sides to keep the text
                                   // centred. A text of 50 by 16 with inner spacing 4 and padding
                                   // 12 by 10 gives 50 + 2 * (12 + 20) = 114 by 36.
                                   return ImVec2(size.x + 2 * (style.FramePadding.x + spinner),
                                                 size.y + 2 * style.FramePadding.y);
                               },
                               [&](const std::shared_ptr<Text>& text) {
                                   return measure(fonts.font(text->size()), text->text());
                               }},
                      item);
}

ImVec2 minimumWindowSize(const VBox& content, const Fonts& fonts) {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImVec2 total(0, 0);
    int shown = 0;
    for (const Item& item : content.items()) {
        if (elementOf(item).isHidden())
            continue;
        const ImVec2 size = naturalSize(item, fonts);
        total.x = std::max(total.x, size.x);
        // The first visible item adds no spacing: heights 16, 36 and 16 with spacing 8 give 16 +
        // 44 + 24 = 84.
        total.y += size.y + (shown++ > 0 ? style.ItemSpacing.y : 0.0f);
    }
    return {total.x + 2 * style.WindowPadding.x, total.y + 2 * style.WindowPadding.y};
}

} // namespace ui::detail
