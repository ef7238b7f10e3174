// The window's pointer: the desktop theme's arrow, or its busy pointer while
// an action runs. ImGui's backend would set it back every frame, so the
// window owns it.
#pragma once

struct GLFWwindow;

namespace ui::detail {

class Pointer {
  public:
    explicit Pointer(GLFWwindow* window) : window_(window) {}
    ~Pointer();
    Pointer(const Pointer&) = delete;
    Pointer& operator=(const Pointer&) = delete;

    void setBusy(bool busy);

  private:
    GLFWwindow* window_;
    unsigned long arrow_ = 0;
    unsigned long busy_ = 0;
};

} // namespace ui::detail
