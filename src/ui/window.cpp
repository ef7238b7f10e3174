// The window: the GLFW window with its OpenGL context, ImGui's frame, and
// when frames are drawn. It is a source of the application's loop: it waits
// on the X connection, draws a frame when its content, size or input changed
// (a few while ImGui settles after a press or a key; the spinner's while an
// action runs), and hands a tap to the tapped button.
#include "ui/accessibility.h"
#include "ui/appearance.h"
#include "ui/cursor.h"
#include "ui/icon.h"
#include "ui/input.h"
#include "ui/instance.h"
#include "ui/layout.h"
#include "ui/paint.h"
#include "ui/ui.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace ui {

const std::string& glfwErrorText();

namespace {

// Frames drawn after a press, a release or a key, so that ImGui's state (a
// click shorter than a frame, keyboard focus) settles before the loop sleeps
// again. Anything else (a pointer move, exposure, a new size, a changed
// text) is shown by one frame: ImGui finds what is hovered in the frame
// itself.
constexpr int kSettleFrames = 3;
constexpr int kDefaultWidth = 400;
constexpr int kDefaultHeight = 300;
// The spinner's frame rate: smooth enough, and light on a software renderer.
constexpr double kBusyFrameInterval = 1.0 / 30.0;

// The desktop's content scale before any window exists; on X11 GLFW gives
// every window the same one (Xft.dpi).
float initialContentScale() {
    float x = 1.0f, y = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
        glfwGetMonitorContentScale(monitor, &x, &y);
    return x > 0.0f ? x : 1.0f;
}

} // namespace

class WindowImpl final : public detail::LoopSource {
  public:
    WindowImpl(Application& app, const std::string& title, const std::string& appId,
               std::span<const KnownText> knownTexts, const std::string& hanVariant);
    ~WindowImpl() override;
    WindowImpl(const WindowImpl&) = delete;
    WindowImpl& operator=(const WindowImpl&) = delete;

    bool isOpen() const { return window_ && error_.empty(); }
    const std::string& error() const { return error_; }
    void resize(int width, int height);
    void centerOnScreen();
    void setContent(std::shared_ptr<VBox> content) { content_ = std::move(content); }
    void show();
    void hide();
    void setBusy(const Button* running);
    void onCloseRequest(std::function<void()> handler) { onClose_ = std::move(handler); }

    int prepare(std::vector<pollfd>& fds) override;
    void dispatch(std::span<const pollfd> fds) override;

  private:
    bool createWindow(const std::string& title, const std::string& appId);
    void installInput();
    void wake() { framesLeft_ = kSettleFrames; }
    void repaint() { framesLeft_ = std::max(framesLeft_, 1); }
    bool wantsFrame() const;
    void followContentSize();
    void drawFrame(bool acceptInput);
    void tapFromClient(const Element* element);
    detail::Rect frameRect() const;

    Application& app_;
    GLFWwindow* window_ = nullptr;
    std::string error_;
    std::shared_ptr<VBox> content_;
    detail::Appearance look_;
    detail::Input input_;
    std::unique_ptr<detail::Pointer> pointer_;
    std::unique_ptr<detail::Accessibility> a11y_;
    std::function<void()> onClose_;
    // The one fact of busy: the button whose action runs.
    const Button* busy_ = nullptr;
    std::shared_ptr<Button> tapped_;
    // The content as the last frame drew it.
    std::string drawn_;
    bool imguiReady_ = false;
    bool shown_ = false;
    bool warmedUp_ = false;
    int framesLeft_ = 0;
    double lastFrame_ = 0.0;
    float scale_ = 1.0f;
    int width_ = 0, height_ = 0;
    int minWidth_ = 0, minHeight_ = 0;
};

WindowImpl::WindowImpl(Application& app, const std::string& title, const std::string& appId,
                       std::span<const KnownText> knownTexts, const std::string& hanVariant)
    : app_(app) {
    if (!app.isReady()) {
        error_ = app.error();
        return;
    }
    // The desktop's settings and the fonts are made while the window and its
    // OpenGL context are created, the longest step of start-up. GLFW has
    // made Xlib thread-safe (XInitThreads).
    look_.startLoading(DisplayString(glfwGetX11Display()), initialContentScale(), knownTexts,
                       hanVariant);
    const bool created = createWindow(title, appId);
    look_.finishLoading(scale_);
    if (!created)
        return;

    // Set-up order as in Dear ImGui's example_glfw_opengl3, with the OpenGL 2
    // renderer: on software OpenGL the OpenGL 3 one spends 35 ms of start-up
    // compiling its shaders and keeps 5 MB more.
    IMGUI_CHECKVERSION();
    ImGui::CreateContext(look_.atlas());
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    ImGui_ImplGlfw_InitForOpenGL(window_, false);
    ImGui_ImplOpenGL2_Init();
    imguiReady_ = true;
    // Screen readers: the elements as ATK objects, on the accessibility bus
    // once the window has been painted.
    a11y_ = std::make_unique<detail::Accessibility>(
        appId.empty() ? title : appId, title,
        detail::AccessibilityHooks{.tap = [this](const Element* element) { tapFromClient(element); },
                                   .frame = [this] { return frameRect(); }});
    installInput();
    pointer_ = std::make_unique<detail::Pointer>(window_);
    pointer_->setBusy(false);
    look_.follow(app.loop(), [this] { wake(); });
    // The atlas goes to the GPU now, on this thread, with the context.
    look_.prepare(nullptr);
    app.loop().add(this);
}

// The hidden GLFW window with its current OpenGL context, at the default
// size times the content scale.
bool WindowImpl::createWindow(const std::string& title, const std::string& appId) {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    if (!appId.empty()) {
        glfwWindowHintString(GLFW_X11_CLASS_NAME, appId.c_str());
        glfwWindowHintString(GLFW_X11_INSTANCE_NAME, appId.c_str());
    }
    window_ = glfwCreateWindow(kDefaultWidth, kDefaultHeight, title.c_str(), nullptr, nullptr);
    if (!window_) {
        error_ = "cannot create an OpenGL window: " + glfwErrorText();
        return false;
    }
    detail::setWindowIcon(window_);
    if (app_.claim_)
        app_.claim_->raiseOnRequest(window_);
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(1);
    float yscale = 1.0f;
    glfwGetWindowContentScale(window_, &scale_, &yscale);
    if (!(scale_ > 0.0f))
        scale_ = 1.0f;
    width_ = static_cast<int>(std::lround(kDefaultWidth * scale_));
    height_ = static_cast<int>(std::lround(kDefaultHeight * scale_));
    glfwSetWindowSize(window_, width_, height_);
    return true;
}

void WindowImpl::installInput() {
    input_.install(window_, {.wake = [this] { wake(); },
                             .repaint = [this] { repaint(); },
                             .busy = [this] { return busy_ != nullptr; },
                             .onKey =
                                 [this](int, int scancode, int action, int mods) {
                                     return a11y_->keyEvent(
                                         detail::keyEventOf(scancode, action, mods));
                                 },
                             .onWindowFocus =
                                 [this](bool focused) { a11y_->setWindowActive(focused); },
                             .onResize =
                                 [this](int width, int height) {
                                     width_ = width;
                                     height_ = height;
                                 }});
}

WindowImpl::~WindowImpl() {
    if (!window_)
        return;
    app_.loop().remove(this);
    a11y_.reset();
    if (app_.claim_)
        app_.claim_->raiseOnRequest(nullptr);
    look_.stopFollowing();
    pointer_.reset();
    if (imguiReady_) {
        ImGui_ImplOpenGL2_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
    }
    glfwDestroyWindow(window_);
}

void WindowImpl::resize(int width, int height) {
    if (!isOpen())
        return;
    width_ = std::max(static_cast<int>(std::lround(width * scale_)), minWidth_);
    height_ = std::max(static_cast<int>(std::lround(height * scale_)), minHeight_);
    glfwSetWindowSize(window_, width_, height_);
}

void WindowImpl::centerOnScreen() {
    GLFWmonitor* monitor = isOpen() ? glfwGetPrimaryMonitor() : nullptr;
    if (!monitor)
        return;
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetMonitorWorkarea(monitor, &x, &y, &w, &h);
    glfwSetWindowPos(window_, x + (w - width_) / 2, y + (h - height_) / 2);
}

// Atlas, size limits and the driver's pipeline are ready before the window
// is mapped (the unseen frame), so that the first paint follows the mapping
// at once; that frame, its exposure already queued, is the only one drawn
// until something changes.
void WindowImpl::show() {
    if (!isOpen() || shown_)
        return;
    if (!warmedUp_) {
        warmedUp_ = true;
        drawFrame(false);
    }
    glfwShowWindow(window_);
    shown_ = true;
    framesLeft_ = 1;
}

void WindowImpl::hide() {
    if (!isOpen())
        return;
    glfwHideWindow(window_);
    shown_ = false;
}

void WindowImpl::setBusy(const Button* running) {
    if (!isOpen() || running == busy_)
        return;
    busy_ = running;
    if (running)
        input_.guardAfterTap();
    if (shown_)
        pointer_->setBusy(running != nullptr);
    wake();
}

bool WindowImpl::wantsFrame() const {
    return framesLeft_ > 0 || (content_ && detail::describe(*content_) != drawn_) ||
           (busy_ && glfwGetTime() - lastFrame_ >= kBusyFrameInterval);
}

int WindowImpl::prepare(std::vector<pollfd>& fds) {
    Display* display = glfwGetX11Display();
    fds.push_back({ConnectionNumber(display), POLLIN, 0});
    // Events that Xlib has already read sit in its queue, where poll() cannot
    // see them; XPending also flushes our requests before we sleep.
    if (XPending(display) > 0 || !warmedUp_ || (shown_ && (wantsFrame() || tapped_)))
        return 0;
    if (shown_ && busy_)
        return static_cast<int>(
            std::ceil((kBusyFrameInterval - (glfwGetTime() - lastFrame_)) * 1000.0));
    return -1;
}

void WindowImpl::dispatch(std::span<const pollfd>) {
    glfwPollEvents();
    if (glfwWindowShouldClose(window_)) {
        glfwSetWindowShouldClose(window_, GLFW_FALSE);
        if (onClose_)
            onClose_();
    }
    // While start-up waits for its query, llvmpipe builds its drawing
    // pipeline in an unseen frame, so that the first frame after the mapping
    // is one that the driver and ImGui have drawn before.
    if (!warmedUp_) {
        warmedUp_ = true;
        drawFrame(false);
    }
    if (!shown_)
        return;
    if (wantsFrame()) {
        drawFrame(busy_ == nullptr);
        framesLeft_ = std::max(framesLeft_ - 1, 0);
        // Nothing of it runs before the first paint.
        a11y_->start(app_.loop());
    }
    // A tap runs after the frame that saw it, outside ImGui.
    if (tapped_ && !busy_)
        std::exchange(tapped_, nullptr)->tap();
    tapped_.reset();
}

// The window is never smaller than its content, and grows when the content
// does; it never shrinks on its own.
void WindowImpl::followContentSize() {
    if (!content_)
        return;
    const ImVec2 size = detail::minimumWindowSize(*content_, look_.fonts());
    const int minWidth = static_cast<int>(std::ceil(size.x));
    const int minHeight = static_cast<int>(std::ceil(size.y));
    if (minWidth == minWidth_ && minHeight == minHeight_)
        return;
    minWidth_ = minWidth;
    minHeight_ = minHeight;
    glfwSetWindowSizeLimits(window_, minWidth_, minHeight_, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (width_ < minWidth_ || height_ < minHeight_) {
        width_ = std::max(width_, minWidth_);
        height_ = std::max(height_, minHeight_);
        glfwSetWindowSize(window_, width_, height_);
    }
}

void WindowImpl::drawFrame(bool acceptInput) {
    look_.prepare(content_.get());
    followContentSize();
    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    input_.beginFrame(window_, acceptInput);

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
    detail::FrameButtons buttons;
    std::vector<detail::AccessibleElement> accessible;
    lastFrame_ = glfwGetTime();
    if (content_) {
        const detail::PaintState state{.running = busy_, .time = lastFrame_};
        detail::paintContent(*content_, look_.fonts(), look_.colors(), state, buttons, accessible);
        drawn_ = detail::describe(*content_);
    }
    a11y_->update(std::move(accessible), busy_ != nullptr);
    if (auto tap = input_.endFrame(buttons, acceptInput))
        tapped_ = std::move(tap);
    ImGui::End();

    ImGui::Render();
    int fbWidth = 0, fbHeight = 0;
    glfwGetFramebufferSize(window_, &fbWidth, &fbHeight);
    detail::renderFrame(fbWidth, fbHeight);
    glfwSwapBuffers(window_);
}

// A client's "click" on a button: tapped as a click is, after this turn of
// the loop, unless an action runs.
void WindowImpl::tapFromClient(const Element* element) {
    if (busy_ || !content_)
        return;
    for (const Item& item : content_->items())
        if (const auto* button = std::get_if<std::shared_ptr<Button>>(&item))
            if (button->get() == element) {
                tapped_ = *button;
                wake();
            }
}

detail::Rect WindowImpl::frameRect() const {
    detail::Rect r;
    glfwGetWindowPos(window_, &r.x, &r.y);
    glfwGetWindowSize(window_, &r.width, &r.height);
    return r;
}

Window::Window(Application& app, const std::string& title, const std::string& appId,
               std::span<const KnownText> knownTexts, const std::string& hanVariant)
    : impl_(std::make_unique<WindowImpl>(app, title, appId, knownTexts, hanVariant)) {}
Window::~Window() = default;
bool Window::isOpen() const { return impl_->isOpen(); }
const std::string& Window::error() const { return impl_->error(); }
void Window::resize(int width, int height) { impl_->resize(width, height); }
void Window::centerOnScreen() { impl_->centerOnScreen(); }
void Window::setContent(std::shared_ptr<VBox> content) { impl_->setContent(std::move(content)); }
void Window::show() { impl_->show(); }
void Window::hide() { impl_->hide(); }
void Window::setBusy(const Button* running) { impl_->setBusy(running); }
void Window::onCloseRequest(std::function<void()> handler) {
    impl_->onCloseRequest(std::move(handler));
}

} // namespace ui
