// One window per display. The first start of the program on an X display
// owns a selection named after the program there (the ICCCM manager
// selection pattern); a later start finds it owned, asks the owner to bring
// its window to the front and ends. The X server drops the selection with
// the owner's connection, so an owner that died leaves nothing behind.
#pragma once

#include "ui/ui.h"

#include <functional>
#include <memory>
#include <string>

namespace ui::detail {

class DisplayClaim final : public LoopSource {
  public:
    struct Outcome {
        Claim claim = Claim::NoDisplay;
        // Set with Claim::First: holds the selection for as long as it lives.
        std::unique_ptr<DisplayClaim> owner;
    };

    // Claims `displayName` (null: $DISPLAY, as Xlib reads it) for the
    // program `name`, on a connection of its own.
    static Outcome claim(const std::string& name, const char* displayName = nullptr);

    ~DisplayClaim() override;
    DisplayClaim(const DisplayClaim&) = delete;
    DisplayClaim& operator=(const DisplayClaim&) = delete;

    // Called when a later start asks to be shown, with the X time of its
    // request (for focus stealing prevention).
    void onRequest(std::function<void(unsigned long timestamp)> handler) {
        onRequest_ = std::move(handler);
    }

    sys::Deadline prepare(std::vector<pollfd>& fds) override;
    void dispatch(std::span<const pollfd> fds, bool due) override;

    // The selection's name on this display, e.g. _TOVRIK_CONTROL_S0.
    static std::string selectionName(const std::string& name, int screen);

  private:
    struct Connection;
    explicit DisplayClaim(std::unique_ptr<Connection> x);

    std::unique_ptr<Connection> x_;
    std::function<void(unsigned long)> onRequest_;
};

} // namespace ui::detail
