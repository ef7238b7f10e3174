// GLib's default main context as a source of the program's event loop: the
// bridge's D-Bus connection and its timeouts are GLib sources, and the
// program has no GLib main loop of its own, so each turn of the program's
// poll() prepares, queries, checks and dispatches the context as
// g_main_context_iteration would, but never waits in GLib.
#pragma once

#include "sys/loop.h"

#include <glib.h>
#include <poll.h>

#include <span>
#include <vector>

namespace ui::detail::atk {

class GLibContext {
  public:
    GLibContext() = default;
    ~GLibContext() { release(); }
    GLibContext(const GLibContext&) = delete;
    GLibContext& operator=(const GLibContext&) = delete;

    // Takes GLib's default context for this thread: false when another
    // thread owns it. Tried once; tried() tells whether it was.
    bool acquire();
    bool tried() const { return context_ != nullptr; }

    // As sys::Source's: the context's descriptors and timeout before the
    // wait, its timeout from `now` on the loop's clock; its check and
    // dispatch after it.
    sys::Deadline prepare(std::vector<pollfd>& fds, sys::Deadline::Clock::time_point now);
    void dispatch(std::span<const pollfd> fds);

    // Ends an iteration left prepared and gives the context back.
    void release();

  private:
    GMainContext* context_ = nullptr;
    bool owner_ = false;
    bool prepared_ = false;
    gint priority_ = 0;
    std::vector<GPollFD> gfds_;
    int gfdCount_ = 0;
};

} // namespace ui::detail::atk
