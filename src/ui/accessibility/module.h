// Between the program and its accessibility module (module.cpp
// and the files it names, built as tovrik-control-atk.so): the module holds
// everything that needs GLib, ATK, the at-spi2-atk bridge and libdbus, so
// that the program maps none of those libraries before its first paint.
// Both sides are built from the same tree; kModuleAbi guards against a
// module of another build.
#pragma once

#include "ui/accessibility/accessibility.h"

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>

namespace ui::detail {

inline constexpr const char* kModuleFile = "tovrik-control-atk.so";
inline constexpr const char* kModuleEntry = "tovrikAccessibilityModule";
inline constexpr int kModuleAbi = 3;

// Lets the UI thread end a bus lookup that a hung session bus holds up: the
// lookup's connection, shut down, ends the call that waits on it.
class BusLookupStop {
  public:
    // From the lookup: its connection's socket while it is open, else -1.
    // False once the lookup is to end.
    bool watch(int fd) {
        const std::lock_guard<std::mutex> lock(mutex_);
        fd_ = fd;
        return !stopped_;
    }
    // From the UI thread: the lookup under way ends, and no other begins.
    void stop() {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        if (fd_ >= 0)
            (void)::shutdown(fd_, SHUT_RDWR);
    }

  private:
    std::mutex mutex_;
    int fd_ = -1;
    bool stopped_ = false;
};

// The ATK objects over the elements; a loop source for GLib's default
// context once the bridge runs.
class AccessibleTree : public LoopSource {
  public:
    // Starts the bridge on the bus at `busAddress`, which AT_SPI_BUS_ADDRESS
    // must name already (the bridge reads it there); false when it could not.
    virtual bool startBridge(const std::string& busAddress) = 0;
    virtual void update(const std::vector<AccessibleElement>& elements) = 0;
    virtual void setWindowActive(bool active) = 0;
    virtual void setBusy(bool busy) = 0;
    virtual bool keyEvent(const KeyEvent& key) = 0;
};

struct AccessibilityModule {
    int abi = kModuleAbi;
    std::size_t elementSize = sizeof(AccessibleElement);
    // Asks the session bus at `sessionAddress` for the accessibility bus's
    // address (starting that bus if need be). Blocks, up to `timeoutMs` per
    // call, or until `stop` is stopped: for a worker thread. Empty, with
    // `error` set, on failure.
    std::string (*findBus)(const std::string& sessionAddress, int timeoutMs, BusLookupStop& stop,
                           std::string& error) = nullptr;
    // The tree for one window; on the UI thread.
    std::unique_ptr<AccessibleTree> (*createTree)(const std::string& appName,
                                                  const std::string& title,
                                                  AccessibilityHooks hooks) = nullptr;
};

} // namespace ui::detail

extern "C" {
// The module's one exported symbol, named by kModuleEntry.
__attribute__((visibility("default"))) const ui::detail::AccessibilityModule*
tovrikAccessibilityModule();
}
