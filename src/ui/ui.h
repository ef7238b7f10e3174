// A thin retained layer over GLFW and Dear ImGui: an application, one window
// and a few elements that are plain data, drawn by the window whenever they
// change. Only the window touches GLFW, OpenGL or ImGui, so everything else
// here can be used without a display.
#pragma once

#include "sys/loop.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ui {

using sys::Timers;

namespace detail {
using sys::EventLoop;
using LoopSource = sys::Source;
} // namespace detail

// Text sizes are em sizes in device-independent pixels, as desktop toolkits
// mean them.
inline constexpr float kNormalTextSize = 14.0f;

struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Color&, const Color&) = default;
};

// What every element has: a hidden element takes no room in its box.
class Element {
  public:
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    bool isHidden() const { return hidden_; }
    void hide() { set(hidden_, true); }
    void show() { set(hidden_, false); }
    // Counts the changes to what the element shows, so that the window
    // learns of them without comparing the content itself.
    std::uint64_t revision() const { return revision_; }

  protected:
    Element() = default;
    ~Element() = default;
    // Sets a field that the window shows; a value it already has is no change.
    template <typename Field, typename Value> void set(Field& field, Value&& value) {
        if (field == value)
            return;
        field = std::forward<Value>(value);
        ++revision_;
    }

  private:
    bool hidden_ = false;
    std::uint64_t revision_ = 0;
};

// A plain one-line label at the normal text size.
class Label : public Element {
  public:
    explicit Label(std::string text = {}) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    void setText(std::string text) { set(text_, std::move(text)); }

  private:
    std::string text_;
};

// A push button as wide as its box.
class Button : public Element {
  public:
    Button(std::string text, std::function<void()> onTap)
        : text_(std::move(text)), onTap_(std::move(onTap)) {}
    const std::string& text() const { return text_; }
    // A disabled button is drawn greyed out and ignores taps.
    bool isDisabled() const { return disabled_; }
    void setDisabled(bool disabled) { set(disabled_, disabled); }
    // What the window calls when the user taps the button.
    void tap() {
        if (!disabled_ && onTap_)
            onTap_();
    }

  private:
    std::string text_;
    std::function<void()> onTap_;
    bool disabled_ = false;
};

// One line of bare text with its own colour and size.
class Text : public Element {
  public:
    explicit Text(std::string text = {}) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    void setText(std::string text) { set(text_, std::move(text)); }
    Color color() const { return color_; }
    void setColor(Color color) { set(color_, color); }
    float size() const { return size_; }
    void setSize(float size) { set(size_, size); }

  private:
    std::string text_;
    Color color_{0, 0, 0, 255};
    float size_ = kNormalTextSize;
};

// An element of a box: one of the three kinds, shared with whoever changes it.
using Item = std::variant<std::shared_ptr<Label>, std::shared_ptr<Button>, std::shared_ptr<Text>>;

// The element behind an item, as its common part.
inline const Element& elementOf(const Item& item) {
    return std::visit([](const auto& e) -> const Element& { return *e; }, item);
}

// Stacks its visible items from the top, each at the full width and its
// natural height.
class VBox {
  public:
    void add(Item item) { items_.push_back(std::move(item)); }
    const std::vector<Item>& items() const { return items_; }
    // Changes whenever an item is added or one of the items changes: each
    // term only grows.
    std::uint64_t revision() const {
        return std::accumulate(items_.begin(), items_.end(), std::uint64_t{items_.size()},
                               [](std::uint64_t sum, const Item& item) {
                                   return sum + elementOf(item).revision();
                               });
    }

  private:
    std::vector<Item> items_;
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

// The application: GLFW and the display connection, served by the program's
// one event loop. Create it before any window.
// The variables of our environment that the UI gives a value only once
// threads run (the accessibility bridge's bus, see Accessibility): main
// hands them to sys::setUpProcess.
inline constexpr std::string_view kLaterEnvironment[] = {"AT_SPI_BUS_ADDRESS"};

class Application {
  public:
    explicit Application(sys::EventLoop& loop);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // False (with a one-line reason) when there is no usable X display.
    bool isReady() const { return ready_; }
    const std::string& error() const { return error_; }

    sys::EventLoop& loop() { return loop_; }
    // Ends the event loop's run().
    void quit() { loop_.quit(); }

    // One window per display: the first start on a display claims it for
    // the program `name` and holds it while the application lives; a later
    // start asks it to show itself (see onShowRequest) and gets
    // AlreadyRunning. Claim before running any child process.
    Claim claimDisplay(const std::string& name);
    // A later start asked to be shown, at this X time.
    void onShowRequest(std::function<void(unsigned long timestamp)> handler);

  private:
    sys::EventLoop& loop_;
    std::unique_ptr<detail::DisplayClaim> claim_;
    sys::EventLoop::Registration claimServed_;
    bool ready_ = false;
    std::string error_;
};

class WindowImpl;

// A text that the window will show, at its size (none: the desktop's normal
// text size): the window's constructor rasterises its glyphs while the
// OpenGL context is being created.
struct KnownText {
    std::string_view text;
    std::optional<float> size;
};

// The one top-level window, a source of the application's loop. It is
// created hidden; while shown it draws a frame whenever its content, its
// size or its input changes. `appId` becomes the X11 window class, by which
// docks and launchers match the window to its desktop entry. `hanVariant` is
// the fontconfig language whose Han glyph forms the texts use (zh-cn, zh-tw,
// zh-hk; empty: zh-cn). On an application without a display the window is
// never open and every call does nothing.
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
    // Centres the window, with the frame a window manager gives it, on the
    // primary monitor's work area: now when shown, and each time it is shown
    // from then on (a window brought back is placed as a new one).
    void centerOnScreen();
    void setContent(std::shared_ptr<VBox> content);
    void show();
    void hide();
    bool isShown() const;
    // Brings the shown window to the front and gives it the focus, as a
    // later start asked at `timestamp`: also out of the window manager's
    // minimised state or from another workspace.
    void raise(unsigned long timestamp);
    // The button whose action runs, null when none does: while one runs the
    // window is busy, and input, pointer, spinner and screen readers all
    // follow this one fact.
    void setBusy(const Button* running);
    // The user asked to close the window (its close button, Alt+F4): the
    // window stays until the handler hides it or quits the loop.
    void onCloseRequest(std::function<void()> handler);

  private:
    std::unique_ptr<WindowImpl> impl_;
};

} // namespace ui
