// Between the program and its accessibility module (module.cpp
// and the files it names, built as tovrik-control-atk.so): the module holds
// everything that needs GLib, ATK, the at-spi2-atk bridge and libdbus, so
// that the program maps none of those libraries before its first paint.
// Both sides are built from the same tree; kModuleAbi guards against a
// module of another build.
#pragma once

#include "ui/accessibility/accessibility.h"

#include <memory>
#include <string>

namespace ui::detail {

inline constexpr const char* kModuleFile = "tovrik-control-atk.so";
inline constexpr const char* kModuleEntry = "tovrikAccessibilityModule";
inline constexpr int kModuleAbi = 2;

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
    // call: for a worker thread. Empty, with `error` set, on failure.
    std::string (*findBus)(const std::string& sessionAddress, int timeoutMs,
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
