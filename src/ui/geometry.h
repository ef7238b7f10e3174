// The window's size and place: device-independent sizes at the content
// scale, centring on the work area of the monitor that holds the pointer,
// and the size limits that keep the whole content visible.
#pragma once

#include <optional>
#include <vector>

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

struct Monitor {
    Rect area;
    bool primary = false;
};

// A dock's reserved strips (_NET_WM_STRUT_PARTIAL): each edge's width,
// measured from the screen's edge, and where along that edge it runs,
// first and last pixel.
struct Strut {
    int left = 0, right = 0, top = 0, bottom = 0;
    int leftStartY = 0, leftEndY = 0, rightStartY = 0, rightEndY = 0;
    int topStartX = 0, topEndX = 0, bottomStartX = 0, bottomEndX = 0;
};

// What the window's place depends on, as read from the X server.
struct Desk {
    // The whole screen (the root window), which struts are measured from.
    Rect screen;
    // RandR's monitors; none where the server has no RandR 1.5.
    std::vector<Monitor> monitors;
    // The current desktop's _NET_WORKAREA and the managed windows' struts
    // (docks, panels), both only while a window manager runs: a dead one
    // leaves them behind.
    std::optional<Rect> workArea;
    std::vector<Strut> struts;
    // None while the pointer is on another screen of the display.
    std::optional<Point> pointer;
};

// The monitor the user is at: the one that holds the pointer, else the
// primary one, else the first; the whole screen when there is none.
Rect monitorAt(const Desk& desk);
// That monitor's work area: the monitor within _NET_WORKAREA, less the
// struts that reach onto it. _NET_WORKAREA is one rectangle for all
// monitors, which can miss a dock that stands on one of them only. Without
// a window manager, the monitor itself.
Rect workAreaAt(const Desk& desk);
// The top-left corner that centres a window of this size on that work area.
Point placeOn(const Desk& desk, int width, int height);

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
    // Centres the window's frame on the work area of the monitor the user
    // is at: now when the window is shown, and each time it is mapped from
    // then on. Nothing else moves it: a raised window stays where it is.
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
