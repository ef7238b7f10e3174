// Painting: the elements drawn through ImGui in the theme's colours, and the
// spinner of a busy button.
#pragma once

#include "ui/accessibility/accessibility.h"
#include "ui/draw/fonts.h"
#include "ui/input.h"
#include "ui/draw/presenter.h"
#include "ui/draw/style.h"
#include "ui/ui.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <memory>
#include <optional>
#include <vector>

namespace ui::detail {

struct PaintState {
    // The button whose action runs: it shows the spinner, and every button
    // is drawn disabled.
    const Button* running = nullptr;
    // Seconds, for the spinner's turn.
    double time = 0.0;
};

// How much of a frame reaches the screen.
enum class Show {
    Nothing, // laid out for screen readers only: nothing is drawn
    Whole,   // drawn and shown whole
    Spinner, // only the spinner turned since the frame before: where the
             // driver can, only its square is drawn again and shown
};

// What one frame drew.
struct Frame {
    FrameButtons buttons;
    std::vector<AccessibleElement> accessible;
    // The spinner's square in framebuffer pixels, while it turns.
    std::optional<Rect> spinner;
    // Drawn at a size the window no longer has: draw the next one at once.
    bool stale = false;
};

// Lays out one frame of `content` (null: an empty window), and draws and
// shows as much of it as `show` says. `input` takes its part around ImGui's
// new frame and after the buttons.
Frame paintFrame(GLFWwindow* window, const VBox* content, const Fonts& fonts,
                 const PaintColors& colors, const PaintState& state, Input& input, bool acceptInput,
                 Show show, Presenter& presenter);

} // namespace ui::detail
