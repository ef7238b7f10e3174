/*
 * Works out how much room an element tree needs, and tells the fonts which texts and sizes the
 * tree uses. Both walks recurse through the boxes and tell the kinds of element apart by
 * dynamic_cast. The sizes rest on ImGui's current style and on the fonts passed in, so they have
 * to be worked out again when either changes.
 */
#include "ui/layout.h"

#include <algorithm>
#include <cfloat>

namespace ui::detail {

namespace {

ImVec2 measure(ImFont* font, const std::string& s) {
    if (!font)
        return {0, 0};
    const ImVec2 size =
        font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, s.data(), s.data() + s.size());
    return {size.x, font->FontSize};
}

} // namespace

void requireTexts(const Element& element, Fonts& fonts) {
    if (const auto* box = dynamic_cast<const VBox*>(&element)) {
        // Hidden children are asked for too, although naturalSize leaves them out.
        for (const auto& child : box->children())
            requireTexts(*child, fonts);
    } else if (const auto* label = dynamic_cast<const Label*>(&element)) {
        fonts.requireText(label->text());
    } else if (const auto* button = dynamic_cast<const Button*>(&element)) {
        fonts.requireText(button->text());
    } else if (const auto* text = dynamic_cast<const Text*>(&element)) {
        fonts.require(text->size());
        fonts.requireText(text->text());
    }
}

ImVec2 naturalSize(const Element& element, const Fonts& fonts) {
    const ImGuiStyle& style = ImGui::GetStyle();
    if (const auto* box = dynamic_cast<const VBox*>(&element)) {
        ImVec2 total(0, 0);
        int shown = 0;
        for (const auto& child : box->children()) {
            if (child->isHidden())
                continue;
            const ImVec2 size = naturalSize(*child, fonts);
            total.x = std::max(total.x, size.x);
            // The gap goes before each shown child but the first: three children 20 high with a
            // spacing of 8 give 20 + 28 + 28 = 76.
            total.y += size.y + (shown++ > 0 ? style.ItemSpacing.y : 0.0f);
        }
        return total;
    }
    ImFont* normal = fonts.normal();
    if (const auto* label = dynamic_cast<const Label*>(&element))
        return measure(normal, label->text());
    if (const auto* button = dynamic_cast<const Button*>(&element)) {
        const ImVec2 size = measure(normal, button->text());
        // Room for the spinner beside the text, so that the busy button is
        // never wider than the idle one.
        const float spinner = size.y + style.ItemInnerSpacing.x;
        // The spinner's room is kept on both sides of the text: 60 by 16 with inner spacing 4 and
        // horizontal padding 10 gives 60 + 2 * (10 + 20) = 120.
        return {size.x + 2 * (style.FramePadding.x + spinner),
                size.y + 2 * style.FramePadding.y};
    }
    if (const auto* text = dynamic_cast<const Text*>(&element))
        return measure(fonts.font(text->size()), text->text());
    return {0, 0};
}

ImVec2 minimumWindowSize(const Element& content, const Fonts& fonts) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 size = naturalSize(content, fonts);
    return {size.x + 2 * style.WindowPadding.x, size.y + 2 * style.WindowPadding.y};
}

} // namespace ui::detail
