// The window: ties the rooms together. It creates the GLFW window and ImGui,
// keeps the fonts and the size limits in step with the content, draws frames
// while something changes, and runs a tapped button's action with the window
// busy until the task it started has ended.
#include "ui/accessibility.h"
#include "ui/desktop.h"
#include "ui/fonts.h"
#include "ui/icon.h"
#include "ui/input.h"
#include "ui/instance.h"
#include "ui/layout.h"
#include "ui/loop.h"
#include "ui/paint.h"
#include "ui/ui.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/cursorfont.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <thread>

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
// The font thread's nice value. The window and its OpenGL context are
// start-up's longest path; the fonts take the CPU that it leaves, so that on
// a busy machine they do not slow it down (see the README's benchmarks).
constexpr int kFontThreadNice = 10;
// The spinner's frame rate: smooth enough, and light on a software renderer.
constexpr double kBusyFrameInterval = 1.0 / 30.0;

// A pointer from the desktop's cursor theme, by the first name it has, else
// X's own cursor font.
Cursor loadCursor(Display* display, std::initializer_list<const char*> names,
                  unsigned int fallback) {
    for (const char* name : names)
        if (Cursor cursor = XcursorLibraryLoadCursor(display, name))
            return cursor;
    return XCreateFontCursor(display, fallback);
}

// The desktop's content scale before any window exists; on X11 GLFW gives
// every window the same one (Xft.dpi).
float initialContentScale() {
    float x = 1.0f, y = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
        glfwGetMonitorContentScale(monitor, &x, &y);
    return x > 0.0f ? x : 1.0f;
}

// A running task as a source of the event loop: its descriptors are waited
// on with the window's, and every turn moves it on.
class TaskSource : public detail::LoopSource {
  public:
    explicit TaskSource(Task& task) : task_(task) {}

    int prepare(std::vector<pollfd>& fds) override {
        std::vector<int> descriptors;
        const int wait = task_.waitDescriptors(descriptors);
        std::transform(descriptors.begin(), descriptors.end(), std::back_inserter(fds),
                       [](int fd) { return pollfd{fd, POLLIN, 0}; });
        return ended_ ? 0 : wait;
    }
    void dispatch(std::span<const pollfd>) override {
        if (!ended_)
            ended_ = task_.advance();
    }
    bool ended() const { return ended_; }

  private:
    Task& task_;
    bool ended_ = false;
};

} // namespace

class WindowImpl {
  public:
    WindowImpl(Application& app, const std::string& title, const std::string& appId,
               std::span<const KnownText> knownTexts, const std::string& hanVariant);
    ~WindowImpl();
    WindowImpl(const WindowImpl&) = delete;
    WindowImpl& operator=(const WindowImpl&) = delete;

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
    // NOLINTEND(misc-non-private-member-variables-in-classes)

  private:
    void wake() { framesLeft_ = kSettleFrames; }
    void repaint() { framesLeft_ = std::max(framesLeft_, 1); }
    void warmUp();
    bool createWindow(const std::string& title, const std::string& appId);
    void followDesktopFrom(const std::string& displayName);
    void buildFonts(float scale, std::span<const KnownText> knownTexts);
    void prepare();
    void updateFonts();
    void followContentSize();
    void drawFrame(bool acceptInput);
    void runTappedAction();
    void endTask();
    void closeDuringTask();
    bool drawsBusyFrame() const;
    void setBusyCursor(bool busy);
    void followDesktop(const detail::XSettings& settings);
    void applyTheme();

    void tapFromClient(const Element* element);
    detail::Rect frameRect() const;

    detail::Input input_;
    std::unique_ptr<detail::Accessibility> a11y_;
    std::unique_ptr<detail::DesktopSettings> desktop_;
    detail::Theme theme_;
    detail::PaintColors colors_;
    // Not the ImGui context's own: it is built before the context exists.
    std::unique_ptr<ImFontAtlas> atlas_ = std::make_unique<ImFontAtlas>();
    bool themeApplied_ = false;
    bool imguiReady_ = false;
    bool fontsLoaded_ = false;
    bool deviceReady_ = false;
    float scale_ = 1.0f;
    int width_ = 0, height_ = 0;
    int minWidth_ = 0, minHeight_ = 0;
    bool shown_ = false;
    bool warmedUp_ = false;
    int framesLeft_ = 0;
    // The button whose action runs, and when its spinner was last drawn.
    const Button* running_ = nullptr;
    double lastBusyFrame_ = 0.0;
    Cursor arrowCursor_ = 0;
    Cursor busyCursor_ = 0;
    std::shared_ptr<Button> tapped_;
    // The task that the running button started, and its place in the loop.
    std::unique_ptr<Task> task_;
    std::unique_ptr<TaskSource> taskSource_;
    // The window went while a task ran: the loop waits for its end.
    bool closing_ = false;
};

WindowImpl::WindowImpl(Application& app, const std::string& title, const std::string& appId,
                       std::span<const KnownText> knownTexts, const std::string& hanVariant)
    : app(app) {
    if (!app.isReady()) {
        error = app.error();
        return;
    }
    // The desktop's settings (on a connection of their own) and the fonts
    // that follow from them, from the fontconfig match to the rasterised
    // atlas, are made on a thread of their own while the window and its
    // OpenGL context are created, the longest step of start-up. Until the
    // thread is joined nothing else touches `desktop_`, `theme_`, `fonts` or
    // the atlas, and no ImGui context exists: ImGui's allocator counts into
    // the current context, so one created meanwhile would be written from
    // both threads. GLFW has made Xlib thread-safe (XInitThreads).
    const float fontScale = initialContentScale();
    const std::string displayName = DisplayString(glfwGetX11Display());
    fonts.setHanVariant(hanVariant);
    {
        const std::jthread fontThread([this, &displayName, fontScale, knownTexts] {
            (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kFontThreadNice);
            followDesktopFrom(displayName);
            buildFonts(fontScale, knownTexts);
        });
        if (!createWindow(title, appId))
            return;
    }
    fontsLoaded_ = true;
    if (scale_ != fontScale)
        fonts.setScale(scale_);

    // Set-up order as in Dear ImGui's example_glfw_opengl3, with the OpenGL 2
    // renderer: on software OpenGL the OpenGL 3 one spends 35 ms of start-up
    // compiling its shaders and keeps 5 MB more.
    IMGUI_CHECKVERSION();
    ImGui::CreateContext(atlas_.get());
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // The pointer is the window's own: the arrow, or the busy one while an
    // action runs. ImGui's backend would set it back every frame.
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    ImGui_ImplGlfw_InitForOpenGL(window, false);
    ImGui_ImplOpenGL2_Init();
    imguiReady_ = true;
    // Screen readers: the elements as ATK objects, on the accessibility bus
    // once the window has been painted.
    a11y_ = std::make_unique<detail::Accessibility>(
        appId.empty() ? title : appId, title,
        detail::AccessibilityHooks{.tap = [this](const Element* element) { tapFromClient(element); },
                                   .frame = [this] { return frameRect(); }});
    input_.install(window, {.wake = [this] { wake(); },
                            .repaint = [this] { repaint(); },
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

    setBusyCursor(false);
    app.loop().add(desktop_.get());
    // The atlas goes to the GPU now, on this thread, with the context.
    updateFonts();
    // Should start-up still wait for the state query (the user
    // authenticates), the loop turns meanwhile: the driver prepares then,
    // with the frame as it is, and the step before the mapping has less
    // left to do. Once the window shows, this does nothing.
    app.timers().startOneShot(Timers::Clock::duration::zero(), [this] {
        if (!shown_)
            warmUp();
    });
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
    window = glfwCreateWindow(kDefaultWidth, kDefaultHeight, title.c_str(), nullptr, nullptr);
    if (!window) {
        error = "cannot create an OpenGL window: " + glfwErrorText();
        return false;
    }
    detail::setWindowIcon(window);
    if (app.claim_)
        app.claim_->raiseOnRequest(window);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    float yscale = 1.0f;
    glfwGetWindowContentScale(window, &scale_, &yscale);
    if (!(scale_ > 0.0f))
        scale_ = 1.0f;
    width_ = static_cast<int>(std::lround(kDefaultWidth * scale_));
    height_ = static_cast<int>(std::lround(kDefaultHeight * scale_));
    glfwSetWindowSize(window, width_, height_);
    return true;
}

// The desktop's theme, font and accent, followed while the window lives.
void WindowImpl::followDesktopFrom(const std::string& displayName) {
    desktop_ = std::make_unique<detail::DesktopSettings>(
        displayName, [this](const detail::XSettings& settings) { followDesktop(settings); });
    theme_ = detail::makeTheme(desktop_->settings());
}

// On the font thread: the desktop's family at its normal size, the sizes
// and glyphs of the known texts, rasterised. No ImGui context, no GL.
void WindowImpl::buildFonts(float scale, std::span<const KnownText> knownTexts) {
    fonts.load(atlas_.get(), scale, theme_.fontFamily);
    fonts.setNormalSize(theme_.textSize);
    for (const KnownText& known : knownTexts) {
        if (known.size)
            fonts.require(*known.size);
        fonts.requireText(known.text);
    }
    fonts.rebuild();
    // The OpenGL 2 renderer uploads RGBA: converted here, off the UI thread.
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas_->GetTexDataAsRGBA32(&pixels, &width, &height);
}

void WindowImpl::followDesktop(const detail::XSettings& settings) {
    theme_ = detail::makeTheme(settings);
    if (fontsLoaded_) {
        fonts.setFamily(theme_.fontFamily);
        fonts.setNormalSize(theme_.textSize);
    }
    themeApplied_ = false;
    wake();
}

// The style follows the theme and the normal font's height, which the
// button height includes; call with the fonts built.
void WindowImpl::applyTheme() {
    ImFont* normal = fonts.normal();
    colors_ = detail::applyTheme(theme_, scale_, normal ? normal->FontSize : 14.0f * scale_);
    themeApplied_ = true;
}

WindowImpl::~WindowImpl() {
    app.closeGently_ = nullptr;
    app.beforeDisplayLoss_ = nullptr;
    if (taskSource_)
        app.loop().remove(taskSource_.get());
    a11y_.reset();
    if (app.claim_)
        app.claim_->raiseOnRequest(nullptr);
    if (desktop_)
        app.loop().remove(desktop_.get());
    for (Cursor cursor : {arrowCursor_, busyCursor_})
        if (cursor)
            XFreeCursor(glfwGetX11Display(), cursor);
    if (imguiReady_) {
        ImGui_ImplOpenGL2_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
    }
    fonts.detach();
    atlas_.reset();
    if (window)
        glfwDestroyWindow(window);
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

// The window is never smaller than its content, and grows when the content
// does; it never shrinks on its own.
void WindowImpl::followContentSize() {
    if (!content)
        return;
    const ImVec2 size = detail::minimumWindowSize(*content, fonts);
    const int minWidth = static_cast<int>(std::ceil(size.x));
    const int minHeight = static_cast<int>(std::ceil(size.y));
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
    if (!themeApplied_)
        applyTheme();
    followContentSize();
}

// A text outside the atlas (a state value from the report, say) or a new
// desktop font extends or rebuilds it, and a changed atlas goes to the GPU
// again.
void WindowImpl::updateFonts() {
    if (content)
        detail::requireTexts(*content, fonts);
    const bool rebuilt = fonts.needsRebuild();
    if (rebuilt) {
        fonts.rebuild();
        // New fonts may have a new line height: the button height follows.
        themeApplied_ = false;
    }
    if (deviceReady_ && !rebuilt)
        return;
    if (!deviceReady_) {
        // Shaders, buffers and the font texture.
        deviceReady_ = ImGui_ImplOpenGL2_CreateDeviceObjects();
    } else {
        ImGui_ImplOpenGL2_DestroyFontsTexture();
        ImGui_ImplOpenGL2_CreateFontsTexture();
    }
    // The pixels live on the GPU now. Giving back the font file's pages and
    // the heap (the font thread's build included) costs 2 ms and keeps the
    // peak 0.8 MB lower, since the first frame's peak comes after it.
    ImGui::GetIO().Fonts->ClearTexData();
    fonts.releaseMemory();
}

void WindowImpl::drawFrame(bool acceptInput) {
    prepare();
    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    input_.beginFrame(window, acceptInput);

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
    const detail::PaintState state{
        .busy = running_ != nullptr, .running = running_, .time = glfwGetTime()};
    std::vector<detail::AccessibleElement> accessible;
    detail::paintContent(content, fonts, colors_, state, buttons, accessible);
    a11y_->update(std::move(accessible));
    if (auto tap = input_.endFrame(buttons, acceptInput))
        tapped_ = std::move(tap);
    ImGui::End();

    ImGui::Render();
    int fbWidth = 0, fbHeight = 0;
    glfwGetFramebufferSize(window, &fbWidth, &fbHeight);
    detail::renderFrame(fbWidth, fbHeight);
    glfwSwapBuffers(window);
}

void WindowImpl::setBusyCursor(bool busy) {
    Display* display = glfwGetX11Display();
    if (busy && !busyCursor_)
        busyCursor_ = loadCursor(display, {"progress", "left_ptr_watch", "watch"}, XC_watch);
    if (!busy && !arrowCursor_)
        arrowCursor_ = loadCursor(display, {"left_ptr", "default"}, XC_left_ptr);
    XDefineCursor(display, glfwGetX11Window(window), busy ? busyCursor_ : arrowCursor_);
    XFlush(display);
}

// A tap runs after the frame that saw it, outside ImGui. While the task it
// started runs, the window is busy: both buttons disabled, a spinner on the
// tapped one, the busy pointer; the loop waits for the task's end.
void WindowImpl::runTappedAction() {
    std::shared_ptr<Button> button = std::move(tapped_);
    tapped_.reset();
    if (button->isDisabled())
        return;
    input_.guardAfterTap();
    input_.setBusy(true);
    a11y_->setBusy(true);
    running_ = button.get();
    setBusyCursor(true);
    drawFrame(false);
    lastBusyFrame_ = glfwGetTime();
    task_ = button->tap();
    if (!task_) {
        endTask();
        return;
    }
    taskSource_ = std::make_unique<TaskSource>(*task_);
    app.loop().add(taskSource_.get());
}

// The task has ended (or there was none): its outcome is applied and the
// window is itself again. Input that came meanwhile was dropped.
void WindowImpl::endTask() {
    if (taskSource_)
        app.loop().remove(taskSource_.get());
    taskSource_.reset();
    if (task_)
        task_->finish();
    task_.reset();
    tapped_.reset();
    running_ = nullptr;
    if (!closing_)
        setBusyCursor(false);
    input_.setBusy(false);
    a11y_->setBusy(false);
    wake();
}

// One frame drawn unseen before the window is mapped: llvmpipe builds its
// drawing pipeline in it, so the first frame after the mapping is one that
// the driver and ImGui have drawn before, whenever the state query ended.
// One drawn while start-up waited for the query counts, though it had no
// content yet (e2e StartUp sees the same first paint). A second one, for
// llvmpipe's second scene buffer, delayed the first paint by more than the
// 1 ms it spared the frame after the map (the README's benchmarks).
void WindowImpl::warmUp() {
    if (warmedUp_)
        return;
    warmedUp_ = true;
    drawFrame(false);
}

// Closed while a task runs: the window goes at once; the task is withdrawn
// if it still may be (pkexec waiting for the authentication) and otherwise
// runs to its end, for which the loop waits without drawing.
void WindowImpl::closeDuringTask() {
    closing_ = true;
    glfwHideWindow(window);
    task_->withdraw();
}

bool WindowImpl::drawsBusyFrame() const {
    return task_ && glfwGetTime() - lastBusyFrame_ >= kBusyFrameInterval;
}

void WindowImpl::showAndRun() {
    if (!window || !error.empty())
        return;
    // Atlas, size limits and the driver's pipeline are ready before the
    // window is mapped, so that the first paint follows the mapping at once.
    warmUp();
    glfwShowWindow(window);
    shown_ = true;
    // One frame shows the window; its exposure, already queued, adds none.
    // Until input arrives nothing more is drawn.
    framesLeft_ = 1;
    // An ending signal closes the window as the user would, but only while a
    // task runs; otherwise the program ends by it at once. A lost display
    // leaves nothing to close: the task is withdrawn or waited for there.
    app.closeGently_ = [this] {
        if (!task_)
            return false;
        glfwSetWindowShouldClose(window, GLFW_TRUE);
        return true;
    };
    app.beforeDisplayLoss_ = [this] {
        if (!task_)
            return;
        task_->withdraw();
        task_->waitForEnd();
    };
    detail::EventLoop& loop = app.loop();
    for (;;) {
        if (glfwWindowShouldClose(window) && !closing_) {
            if (!task_)
                break;
            closeDuringTask();
        }
        std::optional<detail::EventLoop::TimePoint> until;
        if (framesLeft_ > 0 && !closing_)
            until = app.timers().now();
        else if (task_ && !closing_)
            until = app.timers().now() +
                    std::chrono::duration_cast<Timers::Clock::duration>(
                        std::chrono::duration<double>(kBusyFrameInterval));
        // A timer changes a text (the notice goes): one frame shows it.
        if (loop.turn(until))
            repaint();
        if (taskSource_ && taskSource_->ended()) {
            endTask();
            if (closing_)
                break;
        }
        if (closing_ || glfwWindowShouldClose(window))
            continue;
        if (drawsBusyFrame())
            framesLeft_ = std::max(framesLeft_, 1);
        if (framesLeft_ > 0) {
            drawFrame(!task_);
            --framesLeft_;
            if (task_)
                lastBusyFrame_ = glfwGetTime();
            // Nothing of it runs before the first paint.
            a11y_->start(loop);
        }
        if (tapped_ && !task_)
            runTappedAction();
    }
}

// A client's "click" on a button: tapped as a click is, after this turn of
// the loop, unless a chain runs.
void WindowImpl::tapFromClient(const Element* element) {
    if (input_.isBusy() || !content)
        return;
    const auto* box = dynamic_cast<const VBox*>(content.get());
    for (const auto& child : box ? box->children() : std::vector<std::shared_ptr<Element>>{})
        if (child.get() == element)
            if (auto button = std::dynamic_pointer_cast<Button>(child)) {
                tapped_ = std::move(button);
                wake();
            }
}

detail::Rect WindowImpl::frameRect() const {
    detail::Rect r;
    glfwGetWindowPos(window, &r.x, &r.y);
    glfwGetWindowSize(window, &r.width, &r.height);
    return r;
}

void WindowImpl::keepAlive() {
    if (!window)
        return;
    const bool wasBusy = input_.isBusy();
    input_.setBusy(true);
    if (app.loop().turn(app.timers().now()))
        wake();
    input_.setBusy(wasBusy);
}

Window::Window(Application& app, const std::string& title, const std::string& appId,
               std::span<const KnownText> knownTexts, const std::string& hanVariant)
    : impl_(std::make_unique<WindowImpl>(app, title, appId, knownTexts, hanVariant)) {}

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

void Window::reserveGlyphs(std::string_view text, std::optional<float> size) {
    if (!isOpen())
        return;
    if (size)
        impl_->fonts.require(*size);
    impl_->fonts.requireText(text);
}

void Window::showAndRun() {
    impl_->showAndRun();
}

void Window::keepAlive() {
    impl_->keepAlive();
}

} // namespace ui
