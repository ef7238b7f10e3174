// GLib's default main context run from the program's event loop
// (glib_context.h). An iteration spans one turn of the loop: prepared
// and queried before its poll(), checked and dispatched after it; one left
// prepared is checked before the next or when the context is given back.
#include "ui/accessibility/glib_context.h"

#include <chrono>
#include <cstddef>

namespace ui::detail::atk {

bool GLibContext::acquire() {
    context_ = g_main_context_default();
    owner_ = g_main_context_acquire(context_) != FALSE;
    return owner_;
}

void GLibContext::release() {
    if (prepared_) {
        g_main_context_check(context_, priority_, gfds_.data(), gfdCount_);
        prepared_ = false;
    }
    if (owner_) {
        g_main_context_release(context_);
        owner_ = false;
    }
}

sys::Deadline GLibContext::prepare(std::vector<pollfd>& fds,
                                   sys::Deadline::Clock::time_point now) {
    if (prepared_)
        g_main_context_check(context_, priority_, gfds_.data(), gfdCount_);
    const bool ready = g_main_context_prepare(context_, &priority_) != FALSE;
    gint timeout = -1;
    if (gfds_.empty())
        gfds_.resize(8);
    for (;;) {
        gfdCount_ = g_main_context_query(context_, priority_, &timeout, gfds_.data(),
                                         static_cast<gint>(gfds_.size()));
        if (gfdCount_ <= static_cast<int>(gfds_.size()))
            break;
        gfds_.resize(static_cast<std::size_t>(gfdCount_));
    }
    prepared_ = true;
    for (int i = 0; i < gfdCount_; ++i) {
        const GPollFD& g = gfds_[static_cast<std::size_t>(i)];
        fds.push_back({g.fd, static_cast<short>(g.events), 0});
    }
    if (ready)
        return sys::Deadline::now();
    // GLib's -1 is its "no limit"; its timeouts are never negative otherwise.
    if (timeout < 0)
        return sys::Deadline::none();
    return sys::Deadline::at(now + std::chrono::milliseconds(timeout));
}

void GLibContext::dispatch(std::span<const pollfd> fds) {
    if (!prepared_)
        return;
    for (int i = 0; i < gfdCount_ && static_cast<std::size_t>(i) < fds.size(); ++i)
        gfds_[static_cast<std::size_t>(i)].revents =
            static_cast<gushort>(fds[static_cast<std::size_t>(i)].revents);
    prepared_ = false;
    if (g_main_context_check(context_, priority_, gfds_.data(), gfdCount_))
        g_main_context_dispatch(context_);
}

} // namespace ui::detail::atk
