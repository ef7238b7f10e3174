// Putting drawn frames on the screen through GLX.
#pragma once

#include "ui/geometry.h"

#include <GLFW/glfw3.h>

namespace ui::detail {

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

} // namespace ui::detail
