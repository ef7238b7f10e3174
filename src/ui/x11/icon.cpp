/*
 * Hands GLFW the whole list of built-in icon images in one call, wrapping each one's pixels in
 * place instead of copying them.
 */
#include "ui/x11/icon.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace ui::detail {

void setWindowIcon(GLFWwindow* window) {
    const std::span<const IconImage> icons = iconImages();
    std::vector<GLFWimage> images;
    images.reserve(icons.size());
    // GLFW only reads the pixels; its struct just has no const.
    std::transform(icons.begin(), icons.end(), std::back_inserter(images),
                   [](const IconImage& icon) {
                       return GLFWimage{icon.size, icon.size,
                                        const_cast<unsigned char*>(icon.rgba)};
                   });
    // An empty list passes a count of 0, which sets GLFW's default icon.
    glfwSetWindowIcon(window, static_cast<int>(images.size()), images.data());
}

} // namespace ui::detail
