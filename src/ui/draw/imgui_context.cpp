#include "ui/draw/imgui_context.h"

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>

namespace ui::detail {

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

void stopImGui() {
    ImGui_ImplOpenGL2_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
}

} // namespace ui::detail
