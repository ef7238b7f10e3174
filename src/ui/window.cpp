// The window: the GLFW window with its OpenGL context, ImGui's frame, and
// when frames are drawn. It is a source of the application's loop: it waits
// on the X connection, draws a frame when its content, size or input changed
// (a few while ImGui settles after a press or a key; the spinner's while an
// action runs), and hands a tap to the tapped button. It draws only while it
// can be seen: a window that is hidden, minimised or unmapped by the window
// manager only lays its content out for screen readers.
#include "ui/accessibility/accessibility.h"
#include "ui/activation.h"
#include "ui/appearance.h"
#include "ui/display_loss.h"
#include "ui/geometry.h"
#include "ui/icon.h"
#include "ui/imgui_context.h"
#include "ui/input.h"
#include "ui/layout.h"
#include "ui/paint.h"
#include "ui/pointer.h"
#include "ui/presenter.h"
#include "ui/ui.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>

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
constexpr auto kBusyFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 30);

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
    void resize(int width, int height) {
        if (isOpen())
            geometry_.resize(width, height);
    }
    void centerOnScreen() {
        if (isOpen())
            geometry_.centerOnScreen();
    }
    void setContent(std::shared_ptr<VBox> content) { content_ = std::move(content); }
    void show();
    void hide();
    bool isShown() const { return shown_; }
    void raise(unsigned long timestamp) {
        if (shown_)
            detail::bringToFront(window_, timestamp);
    }
    void setBusy(const Button* running);
    void onCloseRequest(std::function<void()> handler) { onClose_ = std::move(handler); }

    sys::Deadline prepare(std::vector<pollfd>& fds) override;
    void dispatch(std::span<const pollfd> fds, bool due) override;

  private:
    using Clock = sys::EventLoop::Clock;

    bool createWindow(const std::string& title, const std::string& appId);
    void installInput();
    void wake() { framesLeft_ = kSettleFrames; }
    void repaint() { framesLeft_ = std::max(framesLeft_, 1); }
    bool hasChanged() const;
    bool contentChanged() const;
    bool seen() const { return shown_ && viewable_ && !iconified_; }
    void lookAgain();
    Clock::time_point nextBusyFrame() const { return lastFrame_ + kBusyFrameInterval; }
    void warmUp();
    void drawFrame(bool acceptInput, detail::Show show);
    void tapFromClient(const Element* element);

    Application& app_;
    GLFWwindow* window_ = nullptr;
    std::string error_;
    std::shared_ptr<VBox> content_;
    detail::Appearance look_;
    detail::Geometry geometry_;
    detail::Input input_;
    std::unique_ptr<detail::Pointer> pointer_;
    std::unique_ptr<detail::Accessibility> a11y_;
    std::unique_ptr<detail::Presenter> presenter_;
    std::function<void()> onClose_;
    // The one fact of busy: the button whose action runs.
    const Button* busy_ = nullptr;
    std::shared_ptr<Button> tapped_;
    // The content as the last frame drew it.
    std::string drawn_;
    bool imguiReady_ = false;
    bool shown_ = false;
    // As the X server and the window manager last told: mapped with every
    // ancestor (a manager unmaps a minimised window, and without compositing
    // those on other workspaces), and not iconic (ICCCM IconicState, which a
    // compositing manager may keep mapped for its previews).
    bool viewable_ = false;
    bool iconified_ = false;
    bool wasSeen_ = false;
    bool warmedUp_ = false;
    int framesLeft_ = 0;
    // On the loop's clock.
    Clock::time_point lastFrame_;
    // The last prepare() asked for the spinner's next frame.
    bool waitsForBusyFrame_ = false;
    sys::EventLoop::Registration served_;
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
    look_.startLoading(DisplayString(glfwGetX11Display()), detail::Geometry::initialScale(),
                       knownTexts, hanVariant);
    const bool created = createWindow(title, appId);
    look_.finishLoading(geometry_.scale());
    if (!created)
        return;

    detail::startImGui(window_, look_.atlas());
    imguiReady_ = true;
    // Screen readers: the elements as ATK objects, on the accessibility bus
    // once the window has been painted.
    a11y_ = std::make_unique<detail::Accessibility>(
        appId.empty() ? title : appId, title,
        detail::AccessibilityHooks{
            .tap = [this](const Element* element) { tapFromClient(element); },
            .frame = [this] { return geometry_.frame(); },
            .now = [this] { return app_.loop().now(); }});
    installInput();
    pointer_ = std::make_unique<detail::Pointer>(window_);
    pointer_->setBusy(false);
    look_.follow(app.loop(), [this] { wake(); });
    // The atlas goes to the GPU now, on this thread, with the context.
    look_.prepare(nullptr);
    served_ = app.loop().add(*this);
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
    {
        // GLX sets itself up for the display here.
        const detail::FaultsOfALostDisplay lostDisplay;
        window_ = glfwCreateWindow(kDefaultWidth, kDefaultHeight, title.c_str(), nullptr, nullptr);
    }
    if (!window_) {
        error_ = "cannot create an OpenGL window: " + glfwErrorText();
        return false;
    }
    detail::setWindowIcon(window_);
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(1);
    presenter_ = std::make_unique<detail::Presenter>(window_);
    geometry_.attach(window_, kDefaultWidth, kDefaultHeight);
    return true;
}

void WindowImpl::installInput() {
    input_.install(
        window_, {.wake = [this] { wake(); },
                  .repaint = [this] { repaint(); },
                  .busy = [this] { return busy_ != nullptr; },
                  .onKey =
                      [this](int, int scancode, int action, int mods) {
                          return a11y_->keyEvent(detail::keyEventOf(scancode, action, mods));
                      },
                  .onWindowFocus = [this](bool focused) { a11y_->setWindowActive(focused); },
                  .onResize = [this](int width, int height) { geometry_.resized(width, height); },
                  .now = [this] { return app_.loop().now(); }});
}

WindowImpl::~WindowImpl() {
    if (!window_)
        return;
    served_.reset();
    a11y_.reset();
    look_.stopFollowing();
    pointer_.reset();
    if (imguiReady_)
        detail::stopImGui();
    glfwDestroyWindow(window_);
}

// Atlas, size limits and the driver's pipeline are ready before the window
// is mapped, so that the first paint follows the mapping at once; that
// frame, its exposure already queued, is the only one drawn until something
// changes.
void WindowImpl::show() {
    if (!isOpen() || shown_)
        return;
    warmUp();
    geometry_.beforeMapping();
    glfwShowWindow(window_);
    shown_ = true;
    lookAgain();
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

// Something to show that the last frame did not, the spinner's next step
// aside: that one is a matter of time.
bool WindowImpl::hasChanged() const {
    return framesLeft_ > 0 || contentChanged();
}

bool WindowImpl::contentChanged() const {
    return content_ && detail::describe(*content_) != drawn_;
}

// Two round trips, taken only when the X server has told something.
void WindowImpl::lookAgain() {
    viewable_ = glfwGetWindowAttrib(window_, GLFW_VISIBLE) == GLFW_TRUE;
    iconified_ = glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_TRUE;
}

sys::Deadline WindowImpl::prepare(std::vector<pollfd>& fds) {
    Display* display = glfwGetX11Display();
    fds.push_back({ConnectionNumber(display), POLLIN, 0});
    waitsForBusyFrame_ = false;
    // Events that Xlib has already read sit in its queue, where poll() cannot
    // see them; XPending also flushes our requests before we sleep.
    if (XPending(display) > 0 || !warmedUp_)
        return sys::Deadline::now();
    if (!seen())
        return contentChanged() || (shown_ && tapped_) ? sys::Deadline::now()
                                                       : sys::Deadline::none();
    if (hasChanged() || tapped_)
        return sys::Deadline::now();
    // Already passed, it is a turn now: only the loop compares it with the
    // clock, and dispatch() learns that it came.
    if (busy_) {
        waitsForBusyFrame_ = true;
        return sys::Deadline::at(nextBusyFrame());
    }
    return sys::Deadline::none();
}

void WindowImpl::dispatch(std::span<const pollfd>, bool due) {
    const bool told = XPending(glfwGetX11Display()) > 0;
    glfwPollEvents();
    if (glfwWindowShouldClose(window_)) {
        glfwSetWindowShouldClose(window_, GLFW_FALSE);
        if (onClose_)
            onClose_();
    }
    warmUp();
    if (told && shown_)
        lookAgain();
    // Seen again: one frame at once, with whatever is current.
    const bool seenNow = seen();
    if (seenNow && !wasSeen_)
        repaint();
    wasSeen_ = seenNow;
    if (!seenNow) {
        // Screen readers follow the content while no one sees it.
        if (contentChanged())
            drawFrame(false, detail::Show::Nothing);
    } else if (const bool changed = hasChanged();
               changed || (busy_ && waitsForBusyFrame_ && due)) {
        framesLeft_ = std::max(framesLeft_ - 1, 0);
        drawFrame(busy_ == nullptr, changed ? detail::Show::Whole : detail::Show::Spinner);
        // Nothing of it runs before the first paint.
        a11y_->start(app_.loop());
    }
    if (!shown_)
        return;
    // A tap runs after the frame that saw it, outside ImGui.
    if (tapped_ && !busy_)
        std::exchange(tapped_, nullptr)->tap();
    tapped_.reset();
}

// While start-up waits for its query, llvmpipe builds its drawing pipeline in
// one unseen frame, so that the first frame after the mapping is one that the
// driver and ImGui have drawn before, whenever the query ends. The frame is
// swapped, into a window not yet mapped: the swap is what has the software
// driver take the window's new size for the next frame.
void WindowImpl::warmUp() {
    if (warmedUp_)
        return;
    warmedUp_ = true;
    drawFrame(false, detail::Show::Whole);
}

void WindowImpl::drawFrame(bool acceptInput, detail::Show show) {
    look_.prepare(content_.get());
    if (content_) {
        const ImVec2 least = detail::minimumWindowSize(*content_, look_.fonts());
        geometry_.followContent(least.x, least.y);
    }
    lastFrame_ = app_.loop().now();
    detail::Frame frame =
        detail::paintFrame(window_, content_.get(), look_.fonts(), look_.colors(),
                           {.running = busy_, .time = glfwGetTime()}, input_, acceptInput, show,
                           *presenter_);
    if (content_)
        drawn_ = detail::describe(*content_);
    a11y_->update(std::move(frame.accessible), busy_ != nullptr);
    if (frame.stale)
        repaint();
    if (frame.buttons.pressed)
        tapped_ = std::move(frame.buttons.pressed);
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

Window::Window(Application& app, const std::string& title, const std::string& appId,
               std::span<const KnownText> knownTexts, const std::string& hanVariant)
    : impl_(std::make_unique<WindowImpl>(app, title, appId, knownTexts, hanVariant)) {}
Window::~Window() = default;
bool Window::isOpen() const {
    return impl_->isOpen();
}
const std::string& Window::error() const {
    return impl_->error();
}
void Window::resize(int width, int height) {
    impl_->resize(width, height);
}
void Window::centerOnScreen() {
    impl_->centerOnScreen();
}
void Window::setContent(std::shared_ptr<VBox> content) {
    impl_->setContent(std::move(content));
}
void Window::show() {
    impl_->show();
}
void Window::hide() {
    impl_->hide();
}
bool Window::isShown() const {
    return impl_->isShown();
}
void Window::raise(unsigned long timestamp) {
    impl_->raise(timestamp);
}
void Window::setBusy(const Button* running) {
    impl_->setBusy(running);
}
void Window::onCloseRequest(std::function<void()> handler) {
    impl_->onCloseRequest(std::move(handler));
}

} // namespace ui
