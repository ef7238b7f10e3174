// Layout: what the content needs, in pixels at the current fonts and style.
// The box stacks its visible children, each at the full width and its natural
// height, with the style's item spacing between them.
#pragma once

#include "ui/draw/fonts.h"
#include "ui/ui.h"

#include <imgui.h>

namespace ui::detail {

// The three kinds of item, one lambda each, for std::visit.
template <typename... Kinds> struct Overload : Kinds... { using Kinds::operator()...; };
template <typename... Kinds> Overload(Kinds...) -> Overload<Kinds...>;

// Asks `fonts` for every size and glyph that the shown or hidden texts of the
// tree need, so that the next atlas rebuild has them.
void requireTexts(const VBox& box, Fonts& fonts);

// The natural size of an item: its text's extent, plus the frame padding
// for a button.
ImVec2 naturalSize(const Item& item, const Fonts& fonts);

// The least window size that shows the whole content with the window padding.
ImVec2 minimumWindowSize(const VBox& content, const Fonts& fonts);

} // namespace ui::detail
