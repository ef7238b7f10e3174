// A thin retained layer over GLFW and Dear ImGui: an application, one window
// and a few elements that are plain data, drawn every frame by the window.
// Only the window touches GLFW, OpenGL or ImGui, so everything else here can
// be used without a display.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

namespace detail {
class EventLoop;
}

// Text sizes are em sizes in device-independent pixels, as desktop toolkits
// mean them.
inline constexpr float kNormalTextSize = 14.0f;

struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Color&, const Color&) = default;
};

class Element {
  public:
    virtual ~Element() = default;
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    // A hidden element takes no room in its box.
    bool isHidden() const { return hidden_; }
    void hide() { hidden_ = true; }
    void show() { hidden_ = false; }

  protected:
    Element() = default;

  private:
    bool hidden_ = false;
};

// A plain one-line label at the normal text size.
class Label : public Element {
  public:
    explicit Label(std::string text = {}) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    void setText(std::string text) { text_ = std::move(text); }

  private:
    std::string text_;
};

// Work that a button's action starts and that goes on after the action
// returns, such as a child process. The window waits for it in its event
// loop, busy meanwhile, and applies its outcome on the UI thread.
class Task {
  public:
    Task() = default;
    virtual ~Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Appends the descriptors whose readiness for reading moves the work
    // on; returns the longest wait in milliseconds it allows (-1: no limit).
    virtual int waitDescriptors(std::vector<int>& fds) = 0;
    // Does what is due, without blocking; true once the work has ended.
    virtual bool advance() = 0;
    // Blocks until the work has ended, where no event loop can wait for
    // it (the display is gone, a test).
    virtual void waitForEnd() = 0;
    // The outcome goes to the elements; called once, after the end.
    virtual void finish() = 0;
    // Its outcome is no longer wanted (the window is closed): the work
    // stops if it still may, or runs to its end.
    virtual void withdraw() = 0;
};

// Waits for a task's end and applies its outcome; nothing for no task.
inline void runToEnd(std::unique_ptr<Task> task) {
    if (!task)
        return;
    task->waitForEnd();
    task->finish();
}

// A button action that starts a task (or returns none when it did all
// there was to do).
struct TaskAction {
    std::function<std::unique_ptr<Task>()> start;
};

// A push button as wide as its box.
class Button : public Element {
  public:
    Button(std::string text, std::function<void()> onTap)
        : text_(std::move(text)), onTap_([onTap = std::move(onTap)]() -> std::unique_ptr<Task> {
              if (onTap)
                  onTap();
              return nullptr;
          }) {}
    Button(std::string text, TaskAction action)
        : text_(std::move(text)), onTap_(std::move(action.start)) {}
    const std::string& text() const { return text_; }
    void setText(std::string text) { text_ = std::move(text); }
    // A disabled button is drawn greyed out and ignores taps.
    bool isDisabled() const { return disabled_; }
    void setDisabled(bool disabled) { disabled_ = disabled; }
    // What the window calls when the user taps the button; the task that
    // the action started, if any.
    std::unique_ptr<Task> tap() {
        if (!disabled_ && onTap_)
            return onTap_();
        return nullptr;
    }

  private:
    std::string text_;
    std::function<std::unique_ptr<Task>()> onTap_;
    bool disabled_ = false;
};

// One line of bare text with its own colour and size.
class Text : public Element {
  public:
    explicit Text(std::string text = {}) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    void setText(std::string text) { text_ = std::move(text); }
    Color color() const { return color_; }
    void setColor(Color color) { color_ = color; }
    float size() const { return size_; }
    void setSize(float size) { size_ = size; }

  private:
    std::string text_;
    Color color_{0, 0, 0, 255};
    float size_ = kNormalTextSize;
};

// Stacks its visible children from the top, each at the full width and its
// natural height.
class VBox : public Element {
  public:
    VBox() = default;
    void add(std::shared_ptr<Element> child) { children_.push_back(std::move(child)); }
    const std::vector<std::shared_ptr<Element>>& children() const { return children_; }

  private:
    std::vector<std::shared_ptr<Element>> children_;
};

// One-shot timers. They do not run by themselves: whoever owns the event loop
// sleeps until nextDeadline() and calls fireDue(), so callbacks always run on
// the UI thread. The clock can be replaced for tests.
class Timers {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit Timers(Now now = Clock::now) : now_(std::move(now)) {}

    void startOneShot(Clock::duration delay, std::function<void()> onExpiry);
    std::optional<Clock::time_point> nextDeadline() const;
    // Runs every callback whose deadline has passed, earliest first (in start
    // order for equal deadlines); tells whether any ran.
    bool fireDue();
    std::size_t pending() const { return timers_.size(); }
    Clock::time_point now() const { return now_(); }

  private:
    struct Entry {
        Clock::time_point deadline;
        std::uint64_t order;
        std::function<void()> onExpiry;
    };
    Now now_;
    std::vector<Entry> timers_;
    std::uint64_t started_ = 0;
};

// What Application::claimDisplay found.
enum class Claim {
    First,          // this start holds the display and opens the window
    AlreadyRunning, // another start holds it and was asked to come to the front
    NoDisplay,      // there is no display to claim
};

namespace detail {
class DisplayClaim;
}

// The application: the display connection, the timers and the event loop
// that waits on both. Create it before any window.
class Application {
  public:
    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // False (with a one-line reason) when there is no usable display.
    bool isReady() const { return ready_; }
    const std::string& error() const { return error_; }

    Timers& timers() { return timers_; }
    detail::EventLoop& loop() { return *loop_; }

    // One window per display: the first start on a display claims it for
    // the program `name` and holds it while the application lives, and its
    // window comes to the front when a later start asks. A later start gets
    // AlreadyRunning, having asked. Claim before running any child process.
    Claim claimDisplay(const std::string& name);

    // SIGTERM, SIGHUP and SIGINT from now on reach the event loop, not the
    // default action. Call before any thread is started. While a window's
    // task runs they close the window, the task finishing as it does then;
    // otherwise the program ends by the signal at once, as it would without.
    void watchEndingSignals();
    // The signal that closed the window; 0 when none did.
    int endingSignal() const { return endingSignal_; }

  private:
    friend class WindowImpl;
    class Signals;
    std::unique_ptr<Signals> signals_;
    // Set by the window: takes an ending signal over (true) or leaves it to
    // end the program at once (false).
    std::function<bool()> closeGently_;
    // Set by the window: what must happen before the program ends because
    // the display is gone.
    std::function<void()> beforeDisplayLoss_;
    int endingSignal_ = 0;
    std::unique_ptr<detail::DisplayClaim> claim_;
    bool ready_ = false;
    std::string error_;
    Timers timers_;
    std::unique_ptr<detail::EventLoop> loop_;
};

// Ends the program by `signal` with its default action, as if it had never
// been caught.
[[noreturn]] void endBySignal(int signal);

class WindowImpl;

// A text that the window will show, at its size (none: the desktop's normal
// text size): the window's constructor rasterises its glyphs while the
// OpenGL context is being created.
struct KnownText {
    std::string_view text;
    std::optional<float> size;
};

// The one top-level window. It is created hidden and drawn only while shown.
// `appId` becomes the X11 window class, by which docks and launchers match the
// window to its desktop entry. `hanVariant` is the fontconfig language whose
// Han glyph forms the texts use (zh-cn, zh-tw, zh-hk; empty: zh-cn).
class Window {
  public:
    Window(Application& app, const std::string& title, const std::string& appId = {},
           std::span<const KnownText> knownTexts = {}, const std::string& hanVariant = {});
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // False (with a one-line reason) when the window or its OpenGL context
    // could not be created.
    bool isOpen() const;
    const std::string& error() const;

    // Size in device-independent units; the content scale is applied.
    void resize(int width, int height);
    // Centres the window on the primary monitor's work area.
    void centerOnScreen();
    void setContent(std::shared_ptr<Element> content);
    // Puts the glyphs of `text` at `size` (none: the desktop's normal text
    // size) into the font atlas before the next frame; texts known before
    // the window is made belong in `knownTexts`, where they cost no start-up
    // time.
    void reserveGlyphs(std::string_view text, std::optional<float> size = std::nullopt);
    // Shows the window and runs the event loop until the window is closed.
    // Closed while a task runs, the window goes at once, the task is
    // withdrawn and the loop runs on, without drawing, until its end.
    void showAndRun();
    // For long waits on the UI thread before the window is shown: answers
    // the window system and fires timers, but drops all user input. It draws
    // unseen frames meanwhile, so that the driver has built its drawing
    // pipeline by the first paint.
    void keepAlive();

  private:
    std::unique_ptr<WindowImpl> impl_;
};

} // namespace ui
