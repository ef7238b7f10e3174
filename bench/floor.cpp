// The floor: what a bare GLFW window with an OpenGL context costs on this
// machine. Same title and size as the control window, cleared to white, no
// text. Every benchmark figure of the real window is read against it.
//
// With --draw it also draws one blended, textured quad the way ImGui's
// OpenGL 2 renderer draws text: the least any GUI drawn through OpenGL
// pays on top of a clear (on software OpenGL, the driver's first shader
// compilation).
#include <GLFW/glfw3.h>

#include <cstdio>
#include <cstring>

namespace {

bool drawQuad = false;
GLuint texture = 0;

void makeTexture() {
    unsigned char pixels[8 * 8 * 4];
    for (unsigned i = 0; i < sizeof pixels; ++i) {
        pixels[i] = (i % 4 == 3) ? static_cast<unsigned char>(i * 5) : 255;
    }
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
}

void drawTexturedQuad(int width, int height) {
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, width, height);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, texture);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, width, height, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glBegin(GL_QUADS);
    glColor4f(0.0F, 0.0F, 0.0F, 1.0F);
    glTexCoord2f(0, 0);
    glVertex2f(10, 10);
    glTexCoord2f(1, 0);
    glVertex2f(40, 10);
    glTexCoord2f(1, 1);
    glVertex2f(40, 40);
    glTexCoord2f(0, 1);
    glVertex2f(10, 40);
    glEnd();
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
}

void paint(GLFWwindow* window) {
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(1.0F, 1.0F, 1.0F, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    if (drawQuad) {
        drawTexturedQuad(width, height);
    }
    glfwSwapBuffers(window);
}

} // namespace

int main(int argc, char** argv) {
    drawQuad = argc > 1 && std::strcmp(argv[1], "--draw") == 0;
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
    if (drawQuad) {
        makeTexture();
    }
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
