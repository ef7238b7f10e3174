// Where the accessibility bus is: the accessibility module asks the session
// bus for it through libdbus, on the program's worker thread, before the
// bridge starts (the bridge would otherwise ask on the UI thread).
#pragma once

#include "ui/accessibility/module.h"

#include <string>

namespace ui::detail::atk {

// Asks the session bus at `sessionAddress` for the accessibility bus's
// address (org.a11y.Bus.GetAddress, which starts the bus if need be).
// Blocks for as long as the session bus takes, up to `timeoutMs` per call,
// or until `stop` is stopped: run it off the UI thread. Empty, with `error`
// set, on failure.
std::string askBusAddress(const std::string& sessionAddress, int timeoutMs, BusLookupStop& stop,
                          std::string& error);

} // namespace ui::detail::atk
