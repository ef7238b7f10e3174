#include "ui/draw/presenter.h"

#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>

namespace ui::detail {

Presenter::Presenter(GLFWwindow* window) : window_(window) {
    if (glfwExtensionSupported("GLX_MESA_copy_sub_buffer"))
        copySubBuffer_ = glfwGetProcAddress("glXCopySubBufferMESA");
}

bool Presenter::fits(int width, int height) {
    if (!kept_) {
        bufferWidth_ = width;
        bufferHeight_ = height;
    }
    return width == bufferWidth_ && height == bufferHeight_;
}

void Presenter::showWhole() {
    glfwSwapBuffers(window_);
    kept_ = false;
}

void Presenter::showArea(const Rect& area, int height) {
    using CopySubBuffer = void (*)(Display*, GLXDrawable, int, int, int, int);
    // GLX counts rows from the bottom: of the height the frame was drawn at,
    // not of one the window may have taken since. The copy flushes the
    // context first.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): GLX's entry point
    reinterpret_cast<CopySubBuffer>(copySubBuffer_)(glfwGetX11Display(), glfwGetGLXWindow(window_),
                                                    area.x, height - area.y - area.height,
                                                    area.width, area.height);
    kept_ = true;
}

} // namespace ui::detail
