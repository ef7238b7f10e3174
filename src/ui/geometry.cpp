#include "ui/geometry.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>

namespace ui::detail {

float Geometry::initialScale() {
    float x = 1.0f, y = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
        glfwGetMonitorContentScale(monitor, &x, &y);
    return x > 0.0f ? x : 1.0f;
}

Rect Geometry::frame() const {
    Rect r;
    glfwGetWindowPos(window_, &r.x, &r.y);
    glfwGetWindowSize(window_, &r.width, &r.height);
    return r;
}

void Geometry::attach(GLFWwindow* window, int defaultWidth, int defaultHeight) {
    window_ = window;
    float yscale = 1.0f;
    glfwGetWindowContentScale(window_, &scale_, &yscale);
    if (!(scale_ > 0.0f))
        scale_ = 1.0f;
    width_ = static_cast<int>(std::lround(defaultWidth * scale_));
    height_ = static_cast<int>(std::lround(defaultHeight * scale_));
    glfwSetWindowSize(window_, width_, height_);
}

void Geometry::resize(int width, int height) {
    width_ = std::max(static_cast<int>(std::lround(width * scale_)), minWidth_);
    height_ = std::max(static_cast<int>(std::lround(height * scale_)), minHeight_);
    glfwSetWindowSize(window_, width_, height_);
}

void Geometry::centerOnScreen() {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (!monitor)
        return;
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetMonitorWorkarea(monitor, &x, &y, &w, &h);
    glfwSetWindowPos(window_, x + (w - width_) / 2, y + (h - height_) / 2);
}

void Geometry::followContent(float minWidth, float minHeight) {
    const int width = static_cast<int>(std::ceil(minWidth));
    const int height = static_cast<int>(std::ceil(minHeight));
    if (width == minWidth_ && height == minHeight_)
        return;
    minWidth_ = width;
    minHeight_ = height;
    glfwSetWindowSizeLimits(window_, minWidth_, minHeight_, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (width_ < minWidth_ || height_ < minHeight_) {
        width_ = std::max(width_, minWidth_);
        height_ = std::max(height_, minHeight_);
        glfwSetWindowSize(window_, width_, height_);
    }
}

} // namespace ui::detail
