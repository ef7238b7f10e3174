#include "ui/draw/imgui_context.h"

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>

#include <GL/gl.h>

#include <cstdint>

namespace ui::detail {

namespace {

// The atlas's texture id is the GL texture's name, as the OpenGL 2 renderer
// binds it.
GLuint fontTexture() {
    return static_cast<GLuint>(reinterpret_cast<std::intptr_t>(ImGui::GetIO().Fonts->TexID));
}

void deleteFontTexture() {
    const GLuint texture = fontTexture();
    if (texture != 0)
        glDeleteTextures(1, &texture);
    ImGui::GetIO().Fonts->SetTexID(nullptr);
}

} // namespace

// Set-up order as in Dear ImGui's example_glfw_opengl3, with the OpenGL 2
// renderer: on software OpenGL the OpenGL 3 one lengthens start-up by
// compiling its shaders and keeps more memory (docs/measurements.md).
void startImGui(GLFWwindow* window, ImFontAtlas* atlas) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext(atlas);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // The pointer is the window's own: the arrow, or the busy one.
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    ImGui_ImplGlfw_InitForOpenGL(window, false);
    ImGui_ImplOpenGL2_Init();
}

// The OpenGL 2 renderer would upload the atlas as RGBA, white with the
// glyphs' coverage as alpha. One alpha byte a texel draws the same, a
// quarter of the size in the driver's memory: its fixed pipeline modulates
// (GL_MODULATE) an alpha texture's texel by taking the vertex colour as it
// is and multiplying the alphas, as it multiplies white RGBA.
void uploadFontTexture() {
    deleteFontTexture();
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    GLint boundBefore = 0, alignmentBefore = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundBefore);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignmentBefore);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Bilinear, as ImGui's anti-aliased lines from the atlas need.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, width, height, 0, GL_ALPHA, GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignmentBefore);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(boundBefore));
    // ImGui's texture id is a pointer that carries the GL name.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    auto* const id = reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture));
    ImGui::GetIO().Fonts->SetTexID(id);
}

// The OpenGL 2 renderer's own frame start only uploads its font texture when
// it has none (checked against 1.86 and 1.90.1), which would be a second,
// RGBA one: it is left out.
void newImGuiFrame() {
    ImGui_ImplGlfw_NewFrame();
}

void stopImGui() {
    deleteFontTexture();
    ImGui_ImplOpenGL2_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
}

} // namespace ui::detail
