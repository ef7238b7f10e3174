// The accessibility bus's address from the session bus, through a private
// libdbus connection of its own that is closed again once the answer is in:
// Hello, then org.a11y.Bus.GetAddress. The connection is the lookup's alone:
// the bridge makes its own to the address found.
#include "ui/accessibility/bus_address.h"

#include <dbus/dbus.h>

namespace ui::detail::atk {

std::string askBusAddress(const std::string& sessionAddress, int timeoutMs, BusLookupStop& stop,
                          std::string& error) {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* bus = dbus_connection_open_private(sessionAddress.c_str(), &err);
    std::string address;
    auto call = [&](DBusMessage* message) {
        DBusMessage* reply =
            message ? dbus_connection_send_with_reply_and_block(bus, message, timeoutMs, &err)
                    : nullptr;
        if (message)
            dbus_message_unref(message);
        return reply;
    };
    // Its socket goes to `stop` first, so that the UI thread can end a call
    // that a hung bus holds up. Stopped already, or without a socket to
    // stop it by, nothing is asked.
    int fd = -1;
    if (bus && (!dbus_connection_get_socket(bus, &fd) || !stop.watch(fd))) {
        (void)stop.watch(-1);
        dbus_set_error_const(&err, DBUS_ERROR_FAILED, "the lookup was stopped");
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        bus = nullptr;
    }
    if (bus) {
        dbus_connection_set_exit_on_disconnect(bus, FALSE);
        DBusMessage* hello = call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                               DBUS_INTERFACE_DBUS, "Hello"));
        if (hello) {
            dbus_message_unref(hello);
            DBusMessage* reply = call(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                                                   "org.a11y.Bus", "GetAddress"));
            const char* text = nullptr;
            if (reply &&
                dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID))
                address = text;
            if (reply)
                dbus_message_unref(reply);
        }
        (void)stop.watch(-1);
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    }
    if (dbus_error_is_set(&err))
        error = err.message ? err.message : "D-Bus error";
    else if (address.empty())
        error = "no accessibility bus address";
    dbus_error_free(&err);
    return address;
}

} // namespace ui::detail::atk
