// The window: the GLFW window with its OpenGL context and ImGui's frame. It
// is a source of the application's loop: it waits on the X connection, tells
// its frame plan (frame_plan.h) what happened, draws what the plan says, and
// hands a tap to the tapped button.
#include "ui/accessibility/accessibility.h"
#include "ui/x11/activation.h"
#include "ui/draw/appearance.h"
#include "ui/x11/display_loss.h"
#include "ui/frame_plan.h"
#include "ui/geometry.h"
#include "ui/x11/icon.h"
#include "ui/draw/imgui_context.h"
#include "ui/input.h"
#include "ui/draw/layout.h"
#include "ui/draw/paint.h"
#include "ui/x11/pointer.h"
#include "ui/draw/presenter.h"
#include "ui/ui.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <poll.h>

#include <chrono>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace ui {

const std::string& glfwErrorText();

namespace {

constexpr int kDefaultWidth = 400;
constexpr int kDefaultHeight = 300;
// How long showing waits for the window to become visible, as GLFW's own
// show does.
constexpr auto kVisibleWait = std::chrono::milliseconds(100);

// How much of a frame reaches the screen.
detail::Show shownPart(detail::Draw draw) {
    switch (draw) {
    case detail::Draw::Whole:
        return detail::Show::Whole;
    case detail::Draw::Spinner:
        return detail::Show::Spinner;
    case detail::Draw::Nothing:
    case detail::Draw::ForScreenReaders:
        break;
    }
    return detail::Show::Nothing;
}

// Whether Xlib's queue holds an event other than the pointer's motion, which
// comes only to a window that can be seen: any other may tell of a change of
// its visibility.
bool queuedBeyondMotion(Display* display) {
    bool other = false;
    XEvent unused;
    // A predicate that takes nothing looks at every queued event.
    XCheckIfEvent(
        display, &unused,
        [](Display*, XEvent* event, XPointer found) -> Bool {
            if (event->type != MotionNotify)
                // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): Xlib's argument
                *reinterpret_cast<bool*>(found) = true;
            return False;
        },
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): Xlib's argument
        reinterpret_cast<XPointer>(&other));
    return other;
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
    void resize(int width, int height) {
        if (isOpen())
            geometry_.resize(width, height);
    }
    void centerOnScreen() {
        if (isOpen())
            geometry_.centerOnScreen();
    }
    void setContent(std::shared_ptr<VBox> content) {
        content_ = std::move(content);
        plan_.replaceContent();
    }
    void show();
    void hide();
    bool isShown() const { return plan_.isShown(); }
    void raise(unsigned long timestamp) {
        if (plan_.isShown())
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
    void map();
    void readVisibility();
    void readContentRevision() { plan_.setContentRevision(content_ ? content_->revision() : 0); }
    void warmUp();
    void drawFrame(detail::Draw draw);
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
    // What is known of the window, busy included, and what to draw of it.
    detail::FramePlan plan_;
    bool imguiReady_ = false;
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
    look_.follow(app.loop(), [this] { plan_.redrawUntilSettled(); });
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
        window_, {.redrawUntilSettled = [this] { plan_.redrawUntilSettled(); },
                  .redraw = [this] { plan_.redraw(); },
                  .pointerMoved = [this](float x, float y) { plan_.pointerMoved(x, y); },
                  .pointerLeft = [this] { plan_.pointerLeft(); },
                  .busy = [this] { return plan_.busy() != nullptr; },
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
    if (!isOpen() || plan_.isShown())
        return;
    warmUp();
    geometry_.beforeMapping();
    map();
    plan_.show();
    readVisibility();
}

// As glfwShowWindow: mapped, a short wait until it is visible, then the
// focus. GLFW's wait ends only on the window's VisibilityNotify or on an
// empty event queue, and spins for ever when the window stays unseen (a
// window manager that opens it minimised, or does not map it) while other
// events are queued: this one is bounded.
void WindowImpl::map() {
    Display* display = glfwGetX11Display();
    const ::Window handle = glfwGetX11Window(window_);
    XMapWindow(display, handle);
    const Clock::time_point until = app_.loop().now() + kVisibleWait;
    XEvent visible;
    // Each check reads what the connection has; poll() then waits for more.
    while (XCheckTypedWindowEvent(display, handle, VisibilityNotify, &visible) == False) {
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - app_.loop().now()).count();
        if (left <= 0 || ::poll(&connection, 1, static_cast<int>(left)) <= 0)
            break;
    }
    glfwFocusWindow(window_);
}

void WindowImpl::hide() {
    if (!isOpen())
        return;
    glfwHideWindow(window_);
    plan_.hide();
}

void WindowImpl::setBusy(const Button* running) {
    if (!isOpen() || running == plan_.busy())
        return;
    plan_.setBusy(running);
    if (running)
        input_.guardAfterTap();
    if (plan_.isShown())
        pointer_->setBusy(running != nullptr);
}

// Two round trips, taken only when the X server has sent events other than
// the pointer's motion.
void WindowImpl::readVisibility() {
    plan_.setVisibility(glfwGetWindowAttrib(window_, GLFW_VISIBLE) == GLFW_TRUE,
                        glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_TRUE);
}

sys::Deadline WindowImpl::prepare(std::vector<pollfd>& fds) {
    Display* display = glfwGetX11Display();
    fds.push_back({ConnectionNumber(display), POLLIN, 0});
    // Events that Xlib has already read sit in its queue, where poll() cannot
    // see them; XPending also flushes our requests before we sleep.
    if (XPending(display) > 0)
        return sys::Deadline::now();
    readContentRevision();
    return plan_.deadline();
}

void WindowImpl::dispatch(std::span<const pollfd>, bool) {
    Display* display = glfwGetX11Display();
    const bool pendingEvents = XPending(display) > 0 && queuedBeyondMotion(display);
    glfwPollEvents();
    if (glfwWindowShouldClose(window_)) {
        glfwSetWindowShouldClose(window_, GLFW_FALSE);
        if (onClose_)
            onClose_();
    }
    if (pendingEvents && plan_.isShown())
        readVisibility();
    readContentRevision();
    if (const detail::Draw draw = plan_.next(app_.loop().now()); draw != detail::Draw::Nothing)
        drawFrame(draw);
    if (!plan_.isShown())
        return;
    // Nothing of it runs before the first paint, or at once for a window
    // that opens unseen.
    if (plan_.isSettled())
        a11y_->start(app_.loop());
    // A tap runs after the frame that saw it, outside ImGui.
    if (const std::shared_ptr<Button> tap = plan_.takeTap())
        tap->tap();
}

// While start-up waits for its query, llvmpipe builds its drawing pipeline in
// one unseen frame, so that the first frame after the mapping is one that the
// driver and ImGui have drawn before, whenever the query ends. The frame is
// swapped, into a window not yet mapped: the swap is what has the software
// driver take the window's new size for the next frame.
void WindowImpl::warmUp() {
    if (plan_.needsWarmUp()) {
        readContentRevision();
        drawFrame(detail::Draw::Whole);
    }
}

void WindowImpl::drawFrame(detail::Draw draw) {
    look_.prepare(content_.get());
    if (content_) {
        const ImVec2 least = detail::minimumWindowSize(*content_, look_.fonts());
        geometry_.followContent(least.x, least.y);
    }
    const Button* busy = plan_.busy();
    const Clock::time_point startedAt = app_.loop().now();
    detail::Frame frame = detail::paintFrame(
        window_, content_.get(), look_.fonts(), look_.colors(), {.running = busy, .time = glfwGetTime()},
        input_, plan_.acceptsInput(draw), shownPart(draw), *presenter_);
    a11y_->update(std::move(frame.accessible), busy != nullptr);
    plan_.drawn({.draw = draw,
                 .stale = frame.stale,
                 .hoverAreas = std::move(frame.buttons.areas),
                 .hovered = frame.buttons.hovered,
                 .pressed = std::move(frame.buttons.pressed)},
                startedAt);
}

// A client's "click" on a button: tapped as a click is, after this turn of
// the loop, unless an action runs.
void WindowImpl::tapFromClient(const Element* element) {
    if (!content_)
        return;
    for (const Item& item : content_->items())
        if (const auto* button = std::get_if<std::shared_ptr<Button>>(&item))
            if (button->get() == element)
                plan_.requestTap(*button);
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
