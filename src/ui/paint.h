// Painting: the elements drawn through ImGui in the theme's colours, and the
// spinner of a busy button.
#pragma once

#include "ui/accessibility/accessibility.h"
#include "ui/fonts.h"
#include "ui/input.h"
#include "ui/theme.h"
#include "ui/ui.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <memory>
#include <optional>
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

// ImGui's context over `window`, with the fonts of `atlas`, and its GLFW and
// OpenGL 2 backends; the backends' input callbacks are the window's own.
void startImGui(GLFWwindow* window, ImFontAtlas* atlas);
void stopImGui();

// How much of a frame reaches the screen.
enum class Show {
    Nothing, // laid out for screen readers only: nothing is drawn
    Whole,   // drawn and shown whole
    Spinner, // only the spinner turned since the frame before: where the
             // driver can, only its square is drawn again and shown
};

// Puts drawn frames on the screen: whole by swapping buffers, or one area by
// copying it from the back buffer (GLX_MESA_copy_sub_buffer). A copy leaves
// the back buffer as it was, so the next frame may draw that area alone; a
// swap leaves it undefined. Made with the window's context current.
class Presenter {
  public:
    explicit Presenter(GLFWwindow* window);
    bool showsAreas() const { return copySubBuffer_ != nullptr; }
    // The back buffer holds the frame last shown.
    bool keepsLastFrame() const { return kept_; }
    // Whether the back buffer has the window's size (in pixels) for the
    // frame about to be drawn. The software driver takes the window's size
    // again only after a swap: after copies, the first frame at a new size is
    // drawn at the old one, and one more is needed.
    bool fits(int width, int height);
    void showWhole();
    // `area` in framebuffer pixels from the top left of a frame `height`
    // pixels high.
    void showArea(const Rect& area, int height);

  private:
    GLFWwindow* window_;
    GLFWglproc copySubBuffer_ = nullptr;
    bool kept_ = false;
    int bufferWidth_ = 0, bufferHeight_ = 0;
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
                 const PaintColors& colors, const PaintState& state, Input& input,
                 bool acceptInput, Show show, Presenter& presenter);

} // namespace ui::detail
