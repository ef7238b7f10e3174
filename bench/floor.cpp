// The floor: what a bare GLFW window with an OpenGL context costs on this
// machine. Same title and size as the control window, cleared to white, no
// text. Every benchmark figure of the real window is read against it.
//
// With --draw it also draws one blended, textured quad the way ImGui's
// OpenGL 2 renderer draws text: the least any GUI drawn through OpenGL
// pays on top of a clear (on software OpenGL, the driver's first shader
// compilation).
//
// With --spinner it is busy the cheapest way: 30 times a second it redraws a
// square of the spinner's size, turning, and shows only that square (through
// GLX_MESA_copy_sub_buffer where the driver has it, else a whole swap).
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>

#include <cmath>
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

// The spinner's square: 20 pixels, as the control window's at scale 1.
constexpr int kSquare = 20;
constexpr double kSpinnerInterval = 1.0 / 30;

using CopySubBuffer = void (*)(Display*, GLXDrawable, int, int, int, int);

void paintSquare(GLFWwindow* window, CopySubBuffer copy) {
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    const int x = 40;
    const int y = height - 40 - kSquare;
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, kSquare, kSquare);
    glClearColor(1.0F, 1.0F, 1.0F, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    // A quarter of the square, turning once a second.
    const double turn = std::fmod(glfwGetTime(), 1.0);
    const int quarter = static_cast<int>(turn * 4);
    glScissor(x + (quarter % 2) * kSquare / 2, y + (quarter / 2) * kSquare / 2, kSquare / 2,
              kSquare / 2);
    glClearColor(0.0F, 0.5F, 1.0F, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    if (copy != nullptr) {
        copy(glfwGetX11Display(), glfwGetGLXWindow(window), x, y, kSquare, kSquare);
    } else {
        glfwSwapBuffers(window);
    }
}

} // namespace

int main(int argc, char** argv) {
    drawQuad = argc > 1 && std::strcmp(argv[1], "--draw") == 0;
    const bool spinner = argc > 1 && std::strcmp(argv[1], "--spinner") == 0;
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
    CopySubBuffer copy = nullptr;
    if (spinner && glfwExtensionSupported("GLX_MESA_copy_sub_buffer") == GLFW_TRUE) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): GLX's entry point
        copy = reinterpret_cast<CopySubBuffer>(glfwGetProcAddress("glXCopySubBufferMESA"));
    }
    double next = glfwGetTime() + kSpinnerInterval;
    while (glfwWindowShouldClose(window) == GLFW_FALSE) {
        if (!spinner) {
            glfwWaitEvents();
            continue;
        }
        const double now = glfwGetTime();
        if (now < next) {
            glfwWaitEventsTimeout(next - now);
            continue;
        }
        next = now + kSpinnerInterval;
        paintSquare(window, copy);
    }
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
