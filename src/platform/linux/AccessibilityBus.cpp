#include "platform/linux/AccessibilityBus.h"

#include <dbus/dbus.h>

#include <memory>
#include <optional>

#include "platform/linux/X11Connection.h"

namespace kestrane::platform::linux_host {

namespace {

constexpr int kCallTimeoutMs = 2000;
constexpr const char* kStatusInterface = "org.a11y.Status";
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

// The boolean property `name` of org.a11y.Status, when it can be read.
std::optional<bool> statusProperty(DBusConnection* session, const char* name) {
    Message call(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                              "org.freedesktop.DBus.Properties", "Get"));
    const char* interface = kStatusInterface;
    if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                           DBUS_TYPE_INVALID)) {
        return std::nullopt;
    }
    ScopedError error;
    Message reply(
        dbus_connection_send_with_reply_and_block(session, call.get(), kCallTimeoutMs, &error.error));
    if (!reply) return std::nullopt;
    DBusMessageIter top;
    DBusMessageIter variant;
    if (!dbus_message_iter_init(reply.get(), &top) ||
        dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_VARIANT)
        return std::nullopt;
    dbus_message_iter_recurse(&top, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN) return std::nullopt;
    dbus_bool_t value = FALSE;
    dbus_message_iter_get_basic(&variant, &value);
    return value != FALSE;
}

bool setStatusProperty(DBusConnection* session, const char* name, bool value) {
    Message call(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                              "org.freedesktop.DBus.Properties", "Set"));
    if (!call) return false;
    DBusMessageIter top;
    DBusMessageIter variant;
    const char* interface = kStatusInterface;
    const dbus_bool_t flag = value ? TRUE : FALSE;
    dbus_message_iter_init_append(call.get(), &top);
    if (!dbus_message_iter_append_basic(&top, DBUS_TYPE_STRING, &interface) ||
        !dbus_message_iter_append_basic(&top, DBUS_TYPE_STRING, &name) ||
        !dbus_message_iter_open_container(&top, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, &variant)) {
        return false;
    }
    if (!dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &flag) ||
        !dbus_message_iter_close_container(&top, &variant)) {
        dbus_message_iter_abandon_container_if_open(&top, &variant);
        return false;
    }
    ScopedError error;
    Message reply(
        dbus_connection_send_with_reply_and_block(session, call.get(), kCallTimeoutMs, &error.error));
    return reply != nullptr;
}

}  // namespace

bool switchOnToolkitAccessibility(const std::string& sessionAddress) {
    Connection session = openRegistered(sessionAddress, kCallTimeoutMs);
    if (!session) return false;
    const std::optional<bool> enabled = statusProperty(session.get(), "IsEnabled");
    if (enabled.value_or(false)) return true;
    return setStatusProperty(session.get(), "IsEnabled", true) &&
           statusProperty(session.get(), "IsEnabled").value_or(false);
}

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
