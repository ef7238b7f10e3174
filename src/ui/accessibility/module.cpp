// The accessibility module: ATK objects over the window's elements and the
// at-spi2-atk bridge that puts them on the accessibility bus, without GTK:
// the same objects, interfaces and events that GTK 3 gives its widgets, so
// that Orca treats the window like a GTK one.
//
//   application (the program) -> frame (the window) -> the elements in order
//
// This file is the module's one entry (module.h). The object types are in
// objects.*, the tree and its change events in tree.*, GLib's context as a
// loop source in glib_context.*, the bus lookup in bus_address.*.
#include "ui/accessibility/bus_address.h"
#include "ui/accessibility/module.h"
#include "ui/accessibility/tree.h"

#include <memory>
#include <string>
#include <utility>

const ui::detail::AccessibilityModule* tovrikAccessibilityModule() {
    using namespace ui::detail;
    static const AccessibilityModule module = [] {
        AccessibilityModule m;
        m.findBus = atk::askBusAddress;
        m.createTree = [](const std::string& appName, const std::string& title,
                          AccessibilityHooks hooks) -> std::unique_ptr<AccessibleTree> {
            return std::make_unique<atk::Tree>(appName, title, std::move(hooks));
        };
        return m;
    }();
    return &module;
}
