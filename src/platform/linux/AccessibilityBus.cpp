#include "platform/linux/AccessibilityBus.h"

#include <dbus/dbus.h>

#include <memory>

#include "platform/linux/X11Connection.h"

namespace kestrane::platform::linux_host {

namespace {

constexpr int kCallTimeoutMs = 2000;
// Starting the accessibility bus launcher on demand takes longer than a call.
constexpr int kActivationTimeoutMs = 10000;

struct ConnectionCloser {
    void operator()(DBusConnection* connection) const {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

struct ScopedError {
    DBusError error;
    ScopedError() { dbus_error_init(&error); }
    ~ScopedError() { dbus_error_free(&error); }
};

// A private connection that has said Hello, or null. dbus_bus_register is not
// used: it waits without a bound.
Connection openRegistered(const std::string& address, int timeoutMs) {
    ScopedError error;
    Connection connection(dbus_connection_open_private(address.c_str(), &error.error));
    if (!connection) return nullptr;
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    Message hello(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "Hello"));
    if (!hello) return nullptr;
    Message reply(
        dbus_connection_send_with_reply_and_block(connection.get(), hello.get(), timeoutMs, &error.error));
    if (!reply) return nullptr;
    return connection;
}

std::optional<std::string> addressFromSessionBus(const std::string& sessionAddress) {
    Connection session = openRegistered(sessionAddress, kCallTimeoutMs);
    if (!session) return std::nullopt;
    Message call(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
    if (!call) return std::nullopt;
    ScopedError error;
    Message reply(dbus_connection_send_with_reply_and_block(session.get(), call.get(), kActivationTimeoutMs,
                                                            &error.error));
    if (!reply) return std::nullopt;
    const char* address = nullptr;
    if (!dbus_message_get_args(reply.get(), &error.error, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) ||
        address == nullptr || *address == '\0') {
        return std::nullopt;
    }
    return std::string(address);
}

}  // namespace

bool busAnswers(const std::string& address, int timeoutMs) {
    return openRegistered(address, timeoutMs) != nullptr;
}

std::optional<std::string> reachableAccessibilityBus(const Environment& environment, X11Connection& display) {
    std::optional<std::string> address;
    if (auto fromEnvironment = environment.get("AT_SPI_BUS_ADDRESS");
        fromEnvironment && !fromEnvironment->empty()) {
        address = std::move(fromEnvironment);
    } else if (auto fromDisplay = display.rootStringProperty("AT_SPI_BUS");
               fromDisplay && !fromDisplay->empty()) {
        address = std::move(fromDisplay);
    } else if (auto session = environment.get("DBUS_SESSION_BUS_ADDRESS"); session && !session->empty()) {
        address = addressFromSessionBus(*session);
    }
    if (!address || !busAnswers(*address, kCallTimeoutMs)) return std::nullopt;
    return address;
}

}  // namespace kestrane::platform::linux_host
