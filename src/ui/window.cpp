#include "ui/fonts.h"
#include "ui/ui.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ui {

const std::string& glfwErrorText();

namespace {

// Frames drawn after anything happened, so that ImGui's state (hover, focus,
// layout of a changed text) settles before the loop sleeps again.
constexpr int kSettleFrames = 3;
constexpr int kDefaultWidth = 400;
constexpr int kDefaultHeight = 300;

ImVec4 toImVec4(Color c) {
    return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f};
}

} // namespace

class WindowImpl {
  public:
    WindowImpl(Application& app, const std::string& title, const std::string& appId);
    ~WindowImpl();

    void resize(int width, int height);
    void centerOnScreen();
    void showAndRun();
    void keepAlive();

    // Read and set by Window, whose private implementation this is.
    // NOLINTBEGIN(misc-non-private-member-variables-in-classes)
    Application& app;
    GLFWwindow* window = nullptr;
    std::string error;
    std::shared_ptr<Element> content;
    detail::Fonts fonts;
    std::vector<float> reservedSizes_;
    // NOLINTEND(misc-non-private-member-variables-in-classes)

  private:
    static WindowImpl* of(GLFWwindow* w) {
        return static_cast<WindowImpl*>(glfwGetWindowUserPointer(w));
    }
    void wake() { framesLeft_ = kSettleFrames; }
    void installCallbacks();
    void prepare();
    void updateFonts();
    void collect(const Element& element);
    ImVec2 naturalSize(const Element& element) const;
    void followContentSize();
    void drawFrame(bool acceptInput);
    void drawElement(const std::shared_ptr<Element>& element, bool acceptInput);
    void runTappedAction();

    bool imguiReady_ = false;
    bool fontsLoaded_ = false;
    bool deviceReady_ = false;
    float scale_ = 1.0f;
    int width_ = 0, height_ = 0;
    int minWidth_ = 0, minHeight_ = 0;
    bool shown_ = false;
    bool warmedUp_ = false;
    bool busy_ = false;
    int framesLeft_ = 0;
    // Presses dropped along with their releases.
    std::array<bool, GLFW_MOUSE_BUTTON_LAST + 1> swallowed_{};
    // Presses before this time are the second half of a double-click whose
    // first half already tapped.
    double tapGuardUntil_ = 0.0;
    int tabRequest_ = 0;
    bool enterRequest_ = false;
    // Enabled buttons of the current frame, for Tab and Enter.
    std::vector<std::pair<ImGuiID, std::shared_ptr<Button>>> frameButtons_;
    int focusedButton_ = -1;
    std::shared_ptr<Button> tapped_;
};

WindowImpl::WindowImpl(Application& app, const std::string& title, const std::string& appId)
    : app(app) {
    if (!app.isReady()) {
        error = app.error();
        return;
    }
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    if (!appId.empty()) {
        glfwWindowHintString(GLFW_X11_CLASS_NAME, appId.c_str());
        glfwWindowHintString(GLFW_X11_INSTANCE_NAME, appId.c_str());
    }
    window = glfwCreateWindow(kDefaultWidth, kDefaultHeight, title.c_str(), nullptr, nullptr);
    if (!window) {
        error = "cannot create an OpenGL window: " + glfwErrorText();
        return;
    }
    glfwSetWindowUserPointer(window, this);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    float yscale = 1.0f;
    glfwGetWindowContentScale(window, &scale_, &yscale);
    if (!(scale_ > 0.0f))
        scale_ = 1.0f;
    width_ = static_cast<int>(std::lround(kDefaultWidth * scale_));
    height_ = static_cast<int>(std::lround(kDefaultHeight * scale_));
    glfwSetWindowSize(window, width_, height_);

    // Set-up order as in Dear ImGui's example_glfw_opengl3, with the OpenGL 2
    // renderer: on software OpenGL the OpenGL 3 one spends 35 ms of start-up
    // compiling its shaders and keeps 5 MB more.
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui::StyleColorsLight();
    ImGui::GetStyle().ScaleAllSizes(scale_);
    ImGui_ImplGlfw_InitForOpenGL(window, false);
    ImGui_ImplOpenGL2_Init();
    imguiReady_ = true;
    installCallbacks();
}

WindowImpl::~WindowImpl() {
    if (imguiReady_) {
        ImGui_ImplOpenGL2_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        fonts.detach();
        ImGui::DestroyContext();
    }
    if (window)
        glfwDestroyWindow(window);
}

void WindowImpl::installCallbacks() {
    // ImGui's own callbacks are called from ours, so that input can be
    // dropped while the UI thread waits for something.
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { of(w)->wake(); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        of(w)->wake();
        ImGui_ImplGlfw_CursorEnterCallback(w, entered);
    });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
        of(w)->wake();
        ImGui_ImplGlfw_WindowFocusCallback(w, focused);
    });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
        WindowImpl* self = of(w);
        self->wake();
        if (button < 0 || button > GLFW_MOUSE_BUTTON_LAST)
            return;
        if (action == GLFW_PRESS && (self->busy_ || glfwGetTime() < self->tapGuardUntil_))
            self->swallowed_[button] = true;
        if (self->swallowed_[button]) {
            if (action == GLFW_RELEASE)
                self->swallowed_[button] = false;
            return;
        }
        ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) {
        of(w)->wake();
        if (!of(w)->busy_)
            ImGui_ImplGlfw_ScrollCallback(w, x, y);
    });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        WindowImpl* self = of(w);
        self->wake();
        // A release is always passed on, so that no key stays down in ImGui.
        if (self->busy_ && action != GLFW_RELEASE)
            return;
        if (key == GLFW_KEY_TAB || key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER) {
            // ImGui 1.86 moves no focus between buttons on Tab and does not
            // tap on Enter; the window does both itself.
            if (action == GLFW_PRESS || action == GLFW_REPEAT) {
                if (key == GLFW_KEY_TAB)
                    self->tabRequest_ = (mods & GLFW_MOD_SHIFT) ? -1 : 1;
                else if (action == GLFW_PRESS)
                    self->enterRequest_ = true;
            }
            return;
        }
        // ImGui keeps an unseen focus on the first button, so its first Down
        // would land on the second one; the first arrow only shows the focus.
        if ((key == GLFW_KEY_DOWN || key == GLFW_KEY_UP) && action == GLFW_PRESS &&
            ImGui::GetCurrentContext()->NavDisableHighlight) {
            self->tabRequest_ = key == GLFW_KEY_DOWN ? 1 : -1;
            return;
        }
        ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) {
        if (!of(w)->busy_)
            ImGui_ImplGlfw_CharCallback(w, c);
    });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { of(w)->wake(); });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { of(w)->wake(); });
    glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int width, int height) {
        WindowImpl* self = of(w);
        self->width_ = width;
        self->height_ = height;
        self->wake();
    });
}

void WindowImpl::resize(int width, int height) {
    if (!window)
        return;
    width_ = std::max(static_cast<int>(std::lround(width * scale_)), minWidth_);
    height_ = std::max(static_cast<int>(std::lround(height * scale_)), minHeight_);
    glfwSetWindowSize(window, width_, height_);
}

void WindowImpl::centerOnScreen() {
    GLFWmonitor* monitor = window ? glfwGetPrimaryMonitor() : nullptr;
    if (!monitor)
        return;
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetMonitorWorkarea(monitor, &x, &y, &w, &h);
    glfwSetWindowPos(window, x + (w - width_) / 2, y + (h - height_) / 2);
}

void WindowImpl::collect(const Element& element) {
    if (const auto* box = dynamic_cast<const VBox*>(&element)) {
        for (const auto& child : box->children())
            collect(*child);
    } else if (const auto* label = dynamic_cast<const Label*>(&element)) {
        fonts.requireText(label->text());
    } else if (const auto* button = dynamic_cast<const Button*>(&element)) {
        fonts.requireText(button->text());
    } else if (const auto* text = dynamic_cast<const Text*>(&element)) {
        fonts.require(text->size());
        fonts.requireText(text->text());
    }
}

ImVec2 WindowImpl::naturalSize(const Element& element) const {
    const ImGuiStyle& style = ImGui::GetStyle();
    auto measure = [](ImFont* font, const std::string& s) {
        if (!font)
            return ImVec2(0, 0);
        ImVec2 size =
            font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, s.data(), s.data() + s.size());
        return ImVec2(size.x, font->FontSize);
    };
    if (const auto* box = dynamic_cast<const VBox*>(&element)) {
        ImVec2 total(0, 0);
        int shown = 0;
        for (const auto& child : box->children()) {
            if (child->isHidden())
                continue;
            ImVec2 size = naturalSize(*child);
            total.x = std::max(total.x, size.x);
            total.y += size.y + (shown++ > 0 ? style.ItemSpacing.y : 0.0f);
        }
        return total;
    }
    ImFont* normal = fonts.font(kNormalTextSize);
    if (const auto* label = dynamic_cast<const Label*>(&element))
        return measure(normal, label->text());
    if (const auto* button = dynamic_cast<const Button*>(&element)) {
        ImVec2 size = measure(normal, button->text());
        return {size.x + 2 * style.FramePadding.x, size.y + 2 * style.FramePadding.y};
    }
    if (const auto* text = dynamic_cast<const Text*>(&element))
        return measure(fonts.font(text->size()), text->text());
    return {0, 0};
}

// The window is never smaller than its content, and grows when the content
// does; it never shrinks on its own.
void WindowImpl::followContentSize() {
    if (!content)
        return;
    const ImGuiStyle& style = ImGui::GetStyle();
    ImVec2 size = naturalSize(*content);
    int minWidth = static_cast<int>(std::ceil(size.x + 2 * style.WindowPadding.x));
    int minHeight = static_cast<int>(std::ceil(size.y + 2 * style.WindowPadding.y));
    if (minWidth == minWidth_ && minHeight == minHeight_)
        return;
    minWidth_ = minWidth;
    minHeight_ = minHeight;
    glfwSetWindowSizeLimits(window, minWidth_, minHeight_, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (width_ < minWidth_ || height_ < minHeight_) {
        width_ = std::max(width_, minWidth_);
        height_ = std::max(height_, minHeight_);
        glfwSetWindowSize(window, width_, height_);
    }
}

// Everything that must happen outside an ImGui frame: the atlas and the size
// limits follow the texts.
void WindowImpl::prepare() {
    updateFonts();
    followContentSize();
}

void WindowImpl::updateFonts() {
    if (!fontsLoaded_) {
        fonts.load(ImGui::GetIO().Fonts, scale_);
        fontsLoaded_ = true;
        fonts.require(kNormalTextSize);
        for (float size : reservedSizes_)
            fonts.require(size);
    }
    if (content)
        collect(*content);
    if (fonts.needsRebuild()) {
        fonts.rebuild();
        if (!deviceReady_) {
            // Shaders, buffers and the font texture.
            deviceReady_ = ImGui_ImplOpenGL2_CreateDeviceObjects();
        } else {
            ImGui_ImplOpenGL2_DestroyFontsTexture();
            ImGui_ImplOpenGL2_CreateFontsTexture();
        }
        // The pixels live on the GPU now.
        ImGui::GetIO().Fonts->ClearTexData();
        fonts.releaseMemory();
    }
}

void WindowImpl::drawElement(const std::shared_ptr<Element>& element, bool acceptInput) {
    if (element->isHidden())
        return;
    if (const auto* box = dynamic_cast<const VBox*>(element.get())) {
        for (const auto& child : box->children())
            drawElement(child, acceptInput);
        return;
    }
    ImGui::PushID(element.get());
    if (const auto* label = dynamic_cast<const Label*>(element.get())) {
        const std::string& s = label->text();
        ImGui::TextUnformatted(s.data(), s.data() + s.size());
    } else if (auto button = std::dynamic_pointer_cast<Button>(element)) {
        const bool disabled = button->isDisabled();
        if (disabled) {
            // Greyed out as in desktop toolkits, not merely paler.
            const ImVec4 grey(0.80f, 0.80f, 0.80f, 1.0f);
            ImGui::PushStyleColor(ImGuiCol_Button, grey);
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, grey);
            ImGui::PushStyleColor(ImGuiCol_ButtonActive, grey);
            ImGui::BeginDisabled();
        }
        const bool pressed = ImGui::Button(button->text().c_str(), ImVec2(-FLT_MIN, 0.0f));
        if (disabled) {
            ImGui::EndDisabled();
            ImGui::PopStyleColor(3);
        } else {
            if (ImGui::IsItemFocused())
                focusedButton_ = static_cast<int>(frameButtons_.size());
            frameButtons_.emplace_back(ImGui::GetItemID(), button);
            if (pressed && acceptInput)
                tapped_ = button;
        }
    } else if (const auto* text = dynamic_cast<const Text*>(element.get())) {
        const std::string& s = text->text();
        ImFont* font = fonts.font(text->size());
        if (font)
            ImGui::PushFont(font);
        ImGui::PushStyleColor(ImGuiCol_Text, toImVec4(text->color()));
        ImGui::TextUnformatted(s.data(), s.data() + s.size());
        ImGui::PopStyleColor();
        if (font)
            ImGui::PopFont();
    }
    ImGui::PopID();
}

void WindowImpl::drawFrame(bool acceptInput) {
    prepare();
    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    // The backend reads the pointer of a focused window only; a click on an
    // unfocused window counts too, as in other toolkits.
    if (!ImGui::IsMousePosValid() && glfwGetWindowAttrib(window, GLFW_HOVERED)) {
        double x = 0, y = 0;
        glfwGetCursorPos(window, &x, &y);
        io.MousePos = ImVec2(static_cast<float>(x), static_cast<float>(y));
    }
    for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown) && b <= GLFW_MOUSE_BUTTON_LAST; ++b)
        if (swallowed_[b] || !acceptInput)
            io.MouseDown[b] = false;
    if (!acceptInput) {
        tabRequest_ = 0;
        enterRequest_ = false;
    }

    ImGui::NewFrame();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("##content", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar(2);
    frameButtons_.clear();
    focusedButton_ = -1;
    if (content)
        drawElement(content, acceptInput);

    ImGuiContext& g = *ImGui::GetCurrentContext();
    // ImGui puts its focus on the first item unseen; only a visible focus
    // counts for Tab and Enter.
    if (g.NavDisableHighlight)
        focusedButton_ = -1;
    const int count = static_cast<int>(frameButtons_.size());
    if (tabRequest_ != 0 && count > 0) {
        int next = focusedButton_ >= 0 ? (focusedButton_ + tabRequest_ + count) % count
                                       : (tabRequest_ > 0 ? 0 : count - 1);
        ImGuiWindow* current = ImGui::GetCurrentWindow();
        if (g.NavWindow != current)
            ImGui::FocusWindow(current);
        ImGui::SetFocusID(frameButtons_[next].first, current);
        g.NavDisableHighlight = false;
        g.NavDisableMouseHover = true;
    }
    // Enter taps the button whose keyboard focus is visible.
    if (enterRequest_ && focusedButton_ >= 0)
        tapped_ = frameButtons_[focusedButton_].second;
    tabRequest_ = 0;
    enterRequest_ = false;
    ImGui::End();

    ImGui::Render();
    int fbWidth = 0, fbHeight = 0;
    glfwGetFramebufferSize(window, &fbWidth, &fbHeight);
    glViewport(0, 0, fbWidth, fbHeight);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(bg.x, bg.y, bg.z, bg.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

// A tap runs after the frame that saw it, outside ImGui, and may block the UI
// thread for as long as its action takes.
void WindowImpl::runTappedAction() {
    std::shared_ptr<Button> button = std::move(tapped_);
    tapped_.reset();
    tapGuardUntil_ = glfwGetTime() + ImGui::GetIO().MouseDoubleClickTime;
    busy_ = true;
    button->tap();
    // Input queued while the action ran is dropped with it.
    glfwPollEvents();
    busy_ = false;
    wake();
}

void WindowImpl::showAndRun() {
    if (!window || !error.empty())
        return;
    // Atlas and shaders are ready before the window is mapped, so that the
    // first paint follows the mapping at once.
    prepare();
    glfwShowWindow(window);
    shown_ = true;
    wake();
    Timers& timers = app.timers();
    while (!glfwWindowShouldClose(window)) {
        if (framesLeft_ > 0) {
            glfwPollEvents();
        } else if (auto deadline = timers.nextDeadline()) {
            auto wait = *deadline - timers.now();
            if (wait > Timers::Clock::duration::zero()) {
                // Whole milliseconds, rounded up: waking early would spin.
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
                glfwWaitEventsTimeout(static_cast<double>(ms.count()) / 1000.0);
            } else {
                glfwPollEvents();
            }
        } else {
            glfwWaitEvents();
        }
        if (timers.fireDue())
            wake();
        if (glfwWindowShouldClose(window))
            break;
        if (framesLeft_ > 0) {
            drawFrame(true);
            --framesLeft_;
        }
        if (tapped_)
            runTappedAction();
    }
}

void WindowImpl::keepAlive() {
    if (!window)
        return;
    const bool wasBusy = busy_;
    busy_ = true;
    glfwPollEvents();
    // The fonts are made while start-up waits for the state query, and one
    // frame is drawn unseen: the driver builds its drawing pipeline (20 to
    // 35 ms on software OpenGL) while the child runs, not after the mapping.
    if (!shown_) {
        updateFonts();
        if (!warmedUp_) {
            warmedUp_ = true;
            drawFrame(false);
        }
    }
    if (app.timers().fireDue())
        wake();
    if (shown_ && framesLeft_ > 0) {
        drawFrame(false);
        --framesLeft_;
    }
    busy_ = wasBusy;
}

Window::Window(Application& app, const std::string& title, const std::string& appId)
    : impl_(std::make_unique<WindowImpl>(app, title, appId)) {}

Window::~Window() = default;

bool Window::isOpen() const {
    return impl_->window && impl_->error.empty();
}

const std::string& Window::error() const {
    return impl_->error;
}

void Window::resize(int width, int height) {
    impl_->resize(width, height);
}

void Window::centerOnScreen() {
    impl_->centerOnScreen();
}

void Window::setContent(std::shared_ptr<Element> content) {
    impl_->content = std::move(content);
}

void Window::reserveGlyphs(std::string_view text, float size) {
    if (!isOpen())
        return;
    impl_->fonts.requireText(text);
    impl_->reservedSizes_.push_back(size);
}

void Window::showAndRun() {
    impl_->showAndRun();
}

void Window::keepAlive() {
    impl_->keepAlive();
}

} // namespace ui
