#include "ui/icon.h"

#include <GLFW/glfw3.h>

#include <vector>

namespace ui::detail {

void setWindowIcon(GLFWwindow* window) {
    std::vector<GLFWimage> images;
    for (const IconImage& icon : iconImages()) {
        // GLFW only reads the pixels; its struct just has no const.
        images.push_back({icon.size, icon.size, const_cast<unsigned char*>(icon.rgba)});
    }
    glfwSetWindowIcon(window, static_cast<int>(images.size()), images.data());
}

} // namespace ui::detail
