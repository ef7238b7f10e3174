// The floor: what a bare GLFW window with an OpenGL context costs on this
// machine. Same title and size as the control window, cleared to white, no
// text. Every benchmark figure of the real window is read against it.
#include <GLFW/glfw3.h>

#include <cstdio>

namespace {

void paint(GLFWwindow* window) {
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(1.0F, 1.0F, 1.0F, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(window);
}

} // namespace

int main() {
    if (glfwInit() == GLFW_FALSE) {
        std::fputs("floor: cannot initialise GLFW\n", stderr);
        return 1;
    }
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(450, 450, "Tovrik系统控制", nullptr, nullptr);
    if (window == nullptr) {
        std::fputs("floor: cannot create the window\n", stderr);
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    glfwSetWindowRefreshCallback(window, paint);
    glfwShowWindow(window);
    paint(window);
    while (glfwWindowShouldClose(window) == GLFW_FALSE) {
        glfwWaitEvents();
    }
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
