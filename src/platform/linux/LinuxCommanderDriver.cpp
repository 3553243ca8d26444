#include "platform/linux/LinuxCommanderDriver.h"

#include <atspi/atspi.h>

#include <mutex>

#include "platform/NativeCommanderDriver.h"
#include "platform/linux/AccessibilityBus.h"
#include "platform/linux/AtspiBackend.h"
#include "platform/linux/X11CaptureBackend.h"
#include "platform/linux/X11ClipboardBackend.h"
#include "platform/linux/X11Connection.h"
#include "support/LazyLibrary.h"

namespace kestrane::platform::linux_host {

namespace {

template <typename T>
struct Owned {
    T* object = nullptr;
    explicit Owned(T* owned) : object(owned) {}
    ~Owned() {
        if (object) g_object_unref(object);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() {
        if (error) g_error_free(error);
    }
};

bool hasState(AtspiAccessible* object, AtspiStateType state) {
    Owned<AtspiStateSet> states(atspi_accessible_get_state_set(object));
    return states.object && atspi_state_set_contains(states.object, state);
}

bool focusedPasswordIn(AtspiAccessible* window) {
    Owned<AtspiCollection> collection(atspi_accessible_get_collection_iface(window));
    if (!collection.object) return false;
    Owned<AtspiStateSet> focused(atspi_state_set_new(nullptr));
    atspi_state_set_add(focused.object, ATSPI_STATE_FOCUSED);
    Owned<AtspiMatchRule> rule(atspi_match_rule_new(focused.object, ATSPI_Collection_MATCH_ALL, nullptr,
                                                    ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                    nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
    ErrorSlot error;
    GArray* matches = atspi_collection_get_matches(collection.object, rule.object,
                                                   ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error.error);
    if (!matches) return false;
    bool password = false;
    for (guint i = 0; i < matches->len; ++i) {
        AtspiAccessible* match = g_array_index(matches, AtspiAccessible*, i);
        ErrorSlot roleError;
        if (match && atspi_accessible_get_role(match, &roleError.error) == ATSPI_ROLE_PASSWORD_TEXT) password = true;
        if (match) g_object_unref(match);
    }
    g_array_free(matches, TRUE);
    return password;
}

// Everything the accessibility hooks stand on, kept alive together.
struct AccessibilityProbe {
    X11Connection display;
    AtspiBackend backend;
    explicit AccessibilityProbe(X11Connection connection) : display(std::move(connection)), backend(display) {}
};

}  // namespace

bool focusedPasswordField(int32_t pid) {
    if (pid <= 0) return false;
    std::lock_guard lock(linuxBackendMutex());
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop.object) return false;
    ErrorSlot countError;
    const gint apps = atspi_accessible_get_child_count(desktop.object, &countError.error);
    for (gint a = 0; a < apps; ++a) {
        ErrorSlot appError;
        Owned<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.object, a, &appError.error));
        if (!app.object) continue;
        ErrorSlot pidError;
        if (atspi_accessible_get_process_id(app.object, &pidError.error) != static_cast<guint>(pid)) continue;
        ErrorSlot windowsError;
        const gint windows = atspi_accessible_get_child_count(app.object, &windowsError.error);
        std::vector<AtspiAccessible*> all;
        std::vector<AtspiAccessible*> active;
        for (gint w = 0; w < windows; ++w) {
            ErrorSlot windowError;
            AtspiAccessible* window = atspi_accessible_get_child_at_index(app.object, w, &windowError.error);
            if (!window) continue;
            all.push_back(window);
            if (hasState(window, ATSPI_STATE_ACTIVE)) active.push_back(window);
        }
        bool found = false;
        for (AtspiAccessible* window : active.empty() ? all : active) {
            if (focusedPasswordIn(window)) {
                found = true;
                break;
            }
        }
        for (AtspiAccessible* window : all) g_object_unref(window);
        if (found) return true;
    }
    return false;
}

std::shared_ptr<CommanderDriverProtocol> openLinuxCommanderDriver(const Environment& environment) {
    const std::optional<std::string> displayName = environment.get("DISPLAY");
    if (!displayName || displayName->empty()) return nullptr;
    // Without its libraries the commander has no X11 back end either.
    if (loadDesktopLibraries()) return nullptr;

    X11CaptureHooks hooks;
    const std::optional<std::string> sessionBus = environment.get("DBUS_SESSION_BUS_ADDRESS");
    if (sessionBus && !sessionBus->empty()) {
        std::lock_guard lock(linuxBackendMutex());
        if (std::optional<X11Connection> connection = X11Connection::open(*displayName)) {
            if (reachableAccessibilityBus(environment, *connection)) {
                auto probe = std::make_shared<AccessibilityProbe>(std::move(*connection));
                hooks.secureInput = [probe] {
                    int32_t pid = 0;
                    {
                        std::lock_guard guard(linuxBackendMutex());
                        pid = probe->display.inputFocusPid();
                    }
                    return focusedPasswordField(pid);
                };
                hooks.applicationName = [probe](int32_t pid) -> std::optional<std::string> {
                    for (const AtspiBackend::Registration& registration : probe->backend.registrations()) {
                        if (registration.pid == pid && !registration.name.empty()) return registration.name;
                    }
                    return std::nullopt;
                };
            }
        }
    }
    std::shared_ptr<X11CaptureBackend> capture = X11CaptureBackend::open(*displayName, std::move(hooks));
    if (!capture) return nullptr;
    std::shared_ptr<X11ClipboardBackend> clipboard = X11ClipboardBackend::open(*displayName);
    if (!clipboard) return nullptr;
    return std::make_shared<NativeCommanderDriver>(NativeCommanderParts{capture, clipboard});
}

}  // namespace kestrane::platform::linux_host
