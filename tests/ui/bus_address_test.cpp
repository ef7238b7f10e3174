// The accessibility bus's lookup against a session bus that accepts the
// connection and never answers: the lookup ends when it is stopped, so that
// the program's exit never leaves it inside libdbus.
#include "ui/accessibility/bus_address.h"
#include "ui/accessibility/module.h"

#include "../probe/temp_dir.h"
#include "sys/unique_fd.h"

#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>

namespace {

// A Unix socket that accepts and never says a word.
class HungBus {
  public:
    explicit HungBus(const std::string& path)
        : address_("unix:path=" + path),
          listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
        if (!listener_.valid() ||
            ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
            ::listen(listener_.get(), 4) != 0)
            ADD_FAILURE() << "cannot listen on " << path;
    }
    const std::string& address() const { return address_; }

    // Accepts the lookup's connection and waits until the lookup has sent
    // its first bytes: from then on it waits for an answer.
    bool acceptAndHearFrom() {
        connection_ = sys::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection_.valid())
            return false;
        pollfd readable{connection_.get(), POLLIN, 0};
        return ::poll(&readable, 1, -1) == 1;
    }

  private:
    std::string address_;
    sys::UniqueFd listener_;
    sys::UniqueFd connection_;
};

TEST(BusLookup, EndsWhenStoppedWhileTheBusSaysNothing) {
    // Stopped before it began, it asks nothing; stopped while it waits, the
    // wait ends. With no timeout of its own, only the stop can end it.
    for (const bool whileWaiting : {false, true}) {
        SCOPED_TRACE(whileWaiting ? "stopped while waiting" : "stopped before");
        const TempDir dir;
        HungBus bus(dir.file("bus"));
        ui::detail::BusLookupStop stop;
        if (!whileWaiting)
            stop.stop();
        std::string address = "unset";
        std::string error;
        std::thread lookup([&] {
            address =
                ui::detail::atk::askBusAddress(bus.address(), DBUS_TIMEOUT_INFINITE, stop, error);
        });
        if (whileWaiting) {
            ASSERT_TRUE(bus.acceptAndHearFrom());
            stop.stop();
        }
        lookup.join();
        EXPECT_EQ(address, "");
        EXPECT_NE(error, "");
    }
}

} // namespace
