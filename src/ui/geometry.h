// The window's size and place: device-independent sizes at the content
// scale, centring on the work area, and the size limits that keep the whole
// content visible.
#pragma once

struct GLFWwindow;

namespace ui::detail {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
    int x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// The top-left corner that centres a window of this size on `area`. One
// larger than the area starts at the area's edge, so that its top and left
// (where a title bar is) stay on it.
Point centredOn(const Rect& area, int width, int height);

class Geometry {
  public:
    // The desktop's content scale before any window exists; on X11 GLFW
    // gives every window the same one (Xft.dpi).
    static float initialScale();
    // The window's content scale, and its size at the default size.
    void attach(GLFWwindow* window, int defaultWidth, int defaultHeight);
    float scale() const { return scale_; }

    // Size in device-independent units.
    void resize(int width, int height);
    // Centres the window's frame on the primary monitor's work area: now
    // when the window is shown, and each time it is mapped from then on.
    void centerOnScreen();
    // Right before the window is mapped, after the last change of its size
    // hints (GLFW 3.3 rewrites them whole, position and gravity included).
    void beforeMapping();
    // The window's area on the screen, in pixels.
    Rect frame() const;
    // The window's size in pixels changed (the user, the window manager).
    void resized(int width, int height) {
        width_ = width;
        height_ = height;
    }
    // The window is never smaller than its content's least size (pixels),
    // and grows when the content does; it never shrinks on its own.
    void followContent(float minWidth, float minHeight);

  private:
    void placeCentred();

    GLFWwindow* window_ = nullptr;
    bool centred_ = false;
    float scale_ = 1.0f;
    int width_ = 0, height_ = 0;
    int minWidth_ = 0, minHeight_ = 0;
};

} // namespace ui::detail
