#include "platform/linux/AtspiBackend.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "platform/linux/X11Connection.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane::platform::linux_host {

namespace {

struct AtspiElement final : BackendElement {
    AtspiAccessible* object = nullptr;  // one reference owned; null for a process without accessibility
    int32_t pid = 0;
    // Reached as a child of the application node: known where the element is
    // made, so telling a top-level costs no call to ask for the parent.
    bool childOfApplication = false;
    AtspiElement(AtspiAccessible* owned, int32_t pid, bool childOfApplication)
        : object(owned), pid(pid), childOfApplication(childOfApplication) {}
    ~AtspiElement() override {
        if (!object) return;
        std::lock_guard lock(linuxBackendMutex());
        g_object_unref(object);
    }
};

struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
};

struct GFreeString {
    gchar* text = nullptr;
    ~GFreeString() { g_free(text); }
};

template <typename T>
struct GObjectRef {
    T* object = nullptr;
    explicit GObjectRef(T* owned) : object(owned) {}
    ~GObjectRef() {
        if (object) g_object_unref(object);
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
};

// A failed call's result code: a call that ran out of time, an object that
// no longer exists, or any other failure.
int codeOf(const GError* error) {
    if (!error || !error->message) return AXResult::failure;
    const std::string_view message = error->message;
    for (const std::string_view marker : {"NoReply", "Timeout", "timed out", "Did not receive a reply"}) {
        if (message.find(marker) != std::string_view::npos) return AXResult::timedOut;
    }
    for (const std::string_view marker : {"UnknownObject", "ServiceUnknown", "Disconnected", "defunct"}) {
        if (message.find(marker) != std::string_view::npos) return AXResult::invalidElement;
    }
    return AXResult::failure;
}

// libatspi runs its bus filters inside our calls while it waits for a reply;
// a filter that had to ask the bus in turn would wait forever on the
// dispatch it is already inside. The filters test the state and role caches,
// so those stay cached, and so do names and descriptions (libatspi leaks the
// previous text when it reads an uncached one again); the state-changed and
// property-change events we listen to keep them current. Children are always
// asked afresh.
constexpr AtspiCache kCacheMask =
    static_cast<AtspiCache>(ATSPI_CACHE_PARENT | ATSPI_CACHE_STATES | ATSPI_CACHE_ROLE |
                            ATSPI_CACHE_INTERFACES | ATSPI_CACHE_NAME | ATSPI_CACHE_DESCRIPTION);

void ignoreEvent(AtspiEvent* event, void*) {
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// What one visit to an element has read already: its role and its states.
// libatspi keeps no cache for elements marked transient (the cells of a tree
// view, for one), so without this each attribute of a cell would ask the
// application for its role, and each state for the whole state set. A visit
// ends with every drain of the event loop, so a read after events, or after
// an action, asks again.
struct ElementVisit {
    AtspiAccessible* object = nullptr;  // one reference while the visit lasts
    std::optional<AtspiRole> role;
    AtspiStateSet* states = nullptr;  // one reference

    void end() {
        if (states) g_object_unref(states);
        if (object) g_object_unref(object);
        *this = ElementVisit{};
    }
    void begin(AtspiAccessible* visited) {
        end();
        object = static_cast<AtspiAccessible*>(g_object_ref(visited));
    }
};

ElementVisit& currentVisit() {
    static ElementVisit visit;
    return visit;
}

void drainMainContext() {
    currentVisit().end();
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

// Drains for the first read of an element, and again once a little time has
// passed: the many reads of one element in a walk share one drain, while a
// later look at the same element still sees the events since.
void drainForElement(AtspiAccessible* object) {
    static const AtspiAccessible* last = nullptr;
    static std::chrono::steady_clock::time_point drainedAt;
    const auto now = std::chrono::steady_clock::now();
    if (object == last && now - drainedAt < std::chrono::milliseconds(20)) return;
    drainMainContext();
    currentVisit().begin(object);
    last = object;
    drainedAt = now;
}

AtspiAccessible* objectOf(const ElementRef& element) {
    const auto* atspi = dynamic_cast<const AtspiElement*>(element.get());
    return atspi ? atspi->object : nullptr;
}

int32_t pidOf(const ElementRef& element) {
    const auto* atspi = dynamic_cast<const AtspiElement*>(element.get());
    return atspi ? atspi->pid : 0;
}

ElementRef wrap(AtspiAccessible* owned, int32_t pid, bool childOfApplication = false) {
    return std::make_shared<AtspiElement>(owned, pid, childOfApplication);
}

bool isChildOfApplication(const ElementRef& element) {
    const auto* atspi = dynamic_cast<const AtspiElement*>(element.get());
    return atspi && atspi->childOfApplication;
}

std::string roleText(AtspiRole role) {
    GFreeString name{atspi_role_get_name(role)};
    return name.text ? name.text : "unknown";
}

bool isWindowRole(AtspiRole role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
           role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

// The controls that hold a checked state, by AT-SPI role name.
bool isToggleRoleName(std::string_view role) {
    return role == "check box" || role == "toggle button" || role == "radio button" ||
           role == "check menu item" || role == "radio menu item";
}

bool isToggleRole(AtspiRole role) {
    return isToggleRoleName(roleText(role));
}

bool hasState(AtspiAccessible* object, AtspiStateType state) {
    ElementVisit& visit = currentVisit();
    if (visit.object == object) {
        if (!visit.states) visit.states = atspi_accessible_get_state_set(object);
        return visit.states && atspi_state_set_contains(visit.states, state);
    }
    GObjectRef<AtspiStateSet> states(atspi_accessible_get_state_set(object));
    return states.object && atspi_state_set_contains(states.object, state);
}

// Absent for an empty text: an unnamed element has no title.
AttributeRead textRead(gchar* owned, const GError* error) {
    GFreeString text{owned};
    if (error) return AttributeRead::failed(codeOf(error));
    if (!text.text || *text.text == '\0') return AttributeRead::failed(AXResult::noValue);
    return AttributeRead::of(std::string(text.text));
}

struct Children {
    std::vector<AtspiAccessible*> owned;  // each one reference
    int error = AXResult::success;
    Children() = default;
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;
    Children(Children&& other) noexcept : owned(std::move(other.owned)), error(other.error) {
        other.owned.clear();
    }
    ~Children() {
        for (AtspiAccessible* child : owned) g_object_unref(child);
    }
};

Children childrenOf(AtspiAccessible* object) {
    Children children;
    GErrorHolder error;
    const gint count = atspi_accessible_get_child_count(object, error.out());
    if (error.error) {
        children.error = codeOf(error.error);
        return children;
    }
    for (gint i = 0; i < count; ++i) {
        GErrorHolder childError;
        AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, childError.out());
        if (childError.error || !child) {
            if (child) g_object_unref(child);
            children.error = codeOf(childError.error);
            return children;
        }
        children.owned.push_back(child);
    }
    return children;
}

std::optional<AtspiRole> roleOf(AtspiAccessible* object, int* code = nullptr) {
    ElementVisit& visit = currentVisit();
    if (visit.object == object && visit.role) return visit.role;
    GErrorHolder error;
    const AtspiRole role = atspi_accessible_get_role(object, error.out());
    if (error.error) {
        if (code) *code = codeOf(error.error);
        return std::nullopt;
    }
    if (visit.object == object) visit.role = role;
    return role;
}

// The AT-SPI role name of an element ("push button"); empty when unreadable.
std::string roleNameOf(AtspiAccessible* object) {
    const std::optional<AtspiRole> role = roleOf(object);
    return role ? roleText(*role) : std::string();
}

// Whether the element reports no state at all: it cannot tell whether it is
// enabled or read-only.
bool hasNoStates(AtspiAccessible* object) {
    ElementVisit& visit = currentVisit();
    if (visit.object == object) {
        if (!visit.states) visit.states = atspi_accessible_get_state_set(object);
        return !visit.states || atspi_state_set_is_empty(visit.states);
    }
    GObjectRef<AtspiStateSet> states(atspi_accessible_get_state_set(object));
    return !states.object || atspi_state_set_is_empty(states.object);
}

// The whole text of an element with the Text interface; absent without one.
std::optional<AttributeRead> wholeText(AtspiAccessible* object) {
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(object));
    if (!text.object) return std::nullopt;
    GErrorHolder countError;
    const gint count = atspi_text_get_character_count(text.object, countError.out());
    if (countError.error) return AttributeRead::failed(codeOf(countError.error));
    GErrorHolder error;
    GFreeString contents{atspi_text_get_text(text.object, 0, count, error.out())};
    if (error.error) return AttributeRead::failed(codeOf(error.error));
    return AttributeRead::of(std::string(contents.text ? contents.text : ""));
}

AttributeRead numberRead(const std::variant<double, int>& read) {
    if (const int* code = std::get_if<int>(&read)) return AttributeRead::failed(*code);
    const double number = std::get<double>(read);
    return AttributeRead::of(AXNumber{number, std::isfinite(number) && std::floor(number) == number});
}

// One read of the element's Value interface; absent without one.
// "AXMinValue" and "AXMaxValue" are the ends as the application gives them;
// "AXNumericValue" is the current value, noValue when the element's value is
// its text (AtspiBackend::valueIsNumber).
std::optional<AttributeRead> numericRead(AtspiAccessible* object, std::string_view attribute) {
    GObjectRef<AtspiValue> value(atspi_accessible_get_value_iface(object));
    if (!value.object) return std::nullopt;
    const auto read = [&](gdouble (*get)(AtspiValue*, GError**)) -> std::variant<double, int> {
        GErrorHolder error;
        const double number = get(value.object, error.out());
        if (error.error) return codeOf(error.error);
        return number;
    };
    if (attribute == "AXMinValue") return numberRead(read(atspi_value_get_minimum_value));
    if (attribute == "AXMaxValue") return numberRead(read(atspi_value_get_maximum_value));
    const AtspiBackend::ValueAnswers answers{
        .minimum = read(atspi_value_get_minimum_value),
        .maximum = read(atspi_value_get_maximum_value),
        .current = read(atspi_value_get_current_value),
        .hasText = GObjectRef<AtspiText>(atspi_accessible_get_text_iface(object)).object != nullptr,
        .editable = hasState(object, ATSPI_STATE_EDITABLE),
        .text = [object]() -> std::variant<std::string, int> {
            const std::optional<AttributeRead> text = wholeText(object);
            if (!text || !text->value) return text ? text->error : AXResult::attributeUnsupported;
            return std::get<std::string>(*text->value);
        },
    };
    const std::variant<bool, int> gives = AtspiBackend::valueIsNumber(answers);
    if (const int* code = std::get_if<int>(&gives)) return AttributeRead::failed(*code);
    if (!std::get<bool>(gives)) return AttributeRead::failed(AXResult::noValue);
    return numberRead(answers.current);
}

// Whether a single-line text shows its characters masked: the line as laid
// out is one character repeated once for each character of a text that
// reads otherwise. GTK 4 gives a hidden entry (visibility off) the role of
// any text, no state or attribute of its own and its clear text; only the
// laid-out line, which the granularity reads go by, shows the mask.
AttributeRead maskedRead(AtspiAccessible* object) {
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(object));
    if (!text.object) return AttributeRead::failed(AXResult::attributeUnsupported);
    const std::optional<AttributeRead> contents = wholeText(object);
    if (!contents->value) return *contents;
    const std::u32string characters = Text::toScalars(std::get<std::string>(*contents->value));
    if (characters.empty()) return AttributeRead::of(false);  // nothing shown to compare
    GErrorHolder error;
    AtspiTextRange* line = atspi_text_get_string_at_offset(text.object, 0, ATSPI_TEXT_GRANULARITY_LINE, error.out());
    if (error.error || !line) {
        if (line) g_boxed_free(ATSPI_TYPE_TEXT_RANGE, line);
        return AttributeRead::failed(error.error ? codeOf(error.error) : AXResult::failure);
    }
    const std::u32string shown = Text::toScalars(line->content ? line->content : "");
    g_boxed_free(ATSPI_TYPE_TEXT_RANGE, line);
    const bool oneRepeated = shown.size() == characters.size() &&
                             std::all_of(shown.begin(), shown.end(), [&](char32_t c) { return c == shown.front(); });
    return AttributeRead::of(oneRepeated && shown != characters);
}

// The element that holds `object`, as an element of the application `pid`;
// noValue for the top of the tree.
AttributeRead parentRead(AtspiAccessible* object, int32_t pid) {
    GErrorHolder error;
    AtspiAccessible* parent = atspi_accessible_get_parent(object, error.out());
    if (error.error || !parent) {
        if (parent) g_object_unref(parent);
        return AttributeRead::failed(error.error ? codeOf(error.error) : AXResult::noValue);
    }
    const std::optional<AtspiRole> parentRole = roleOf(parent);
    if (!parentRole || *parentRole == ATSPI_ROLE_DESKTOP_FRAME) {
        g_object_unref(parent);
        return AttributeRead::failed(AXResult::noValue);
    }
    // A filler or panel reads as a window only straight under the application.
    bool childOfApplication = false;
    if (*parentRole != ATSPI_ROLE_APPLICATION) {
        GErrorHolder upError;
        GObjectRef<AtspiAccessible> above(atspi_accessible_get_parent(parent, upError.out()));
        childOfApplication = !upError.error && above.object && roleOf(above.object) == ATSPI_ROLE_APPLICATION;
    }
    return AttributeRead::of(wrap(parent, pid, childOfApplication));
}

// The toolkit version of the application `object` belongs to, asked once
// per application connection.
std::string toolkitVersionOf(AtspiAccessible* object) {
    const AtspiObject* base = ATSPI_OBJECT(object);
    const std::string key = base->app && base->app->bus_name ? base->app->bus_name : "";
    static std::map<std::string, std::string> known;
    if (!key.empty()) {
        if (const auto found = known.find(key); found != known.end()) return found->second;
    }
    std::string version;
    GErrorHolder error;
    GObjectRef<AtspiAccessible> app(atspi_accessible_get_application(object, error.out()));
    if (!error.error && app.object) {
        GErrorHolder toolkitError;
        GFreeString toolkit{atspi_accessible_get_toolkit_name(app.object, toolkitError.out())};
        GErrorHolder versionError;
        GFreeString text{atspi_accessible_get_toolkit_version(app.object, versionError.out())};
        if (!toolkitError.error && !versionError.error && toolkit.text && text.text) {
            version = std::string(toolkit.text) + " " + text.text;
        }
    }
    if (!key.empty() && !version.empty()) known[key] = version;
    return version;
}

// Runs the first of the element's actions whose AX name is `wanted`;
// actionUnsupported when it offers none.
int doAction(AtspiAccessible* object, std::string_view wanted) {
    GObjectRef<AtspiAction> action(atspi_accessible_get_action_iface(object));
    if (!action.object) return AXResult::actionUnsupported;
    GErrorHolder countError;
    const gint count = atspi_action_get_n_actions(action.object, countError.out());
    if (countError.error) return codeOf(countError.error);
    const std::string role = roleNameOf(object);
    for (gint i = 0; i < count; ++i) {
        GErrorHolder nameError;
        GFreeString name{atspi_action_get_action_name(action.object, i, nameError.out())};
        if (nameError.error) return codeOf(nameError.error);
        if (!name.text || AtspiBackend::actionName(name.text, role) != wanted) continue;
        GErrorHolder error;
        const gboolean done = atspi_action_do_action(action.object, i, error.out());
        if (error.error) return codeOf(error.error);
        return done ? AXResult::success : AXResult::failure;
    }
    return AXResult::actionUnsupported;
}

struct Frame {
    AtspiAccessible* object = nullptr;  // borrowed from a Children list
    std::string title;
    std::optional<AtspiRect> extents;
};

bool sameObject(AtspiAccessible* a, AtspiAccessible* b) {
    if (a == b) return true;
    if (!a || !b || !a->parent.app || !b->parent.app || !a->parent.path || !b->parent.path) return false;
    return std::strcmp(a->parent.path, b->parent.path) == 0 && a->parent.app->bus_name &&
           b->parent.app->bus_name && std::strcmp(a->parent.app->bus_name, b->parent.app->bus_name) == 0;
}

std::string upperCamel(std::string_view words) {
    std::string result;
    bool startOfWord = true;
    for (const char c : words) {
        if (c == ' ' || c == '-' || c == '_') {
            startOfWord = true;
            continue;
        }
        result += startOfWord && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        startOfWord = false;
    }
    return result;
}

// A window element's title and extents, as its X top-level should show them.
Frame frameOf(AtspiAccessible* window) {
    Frame frame{.object = window, .title = {}, .extents = std::nullopt};
    GErrorHolder nameError;
    GFreeString name{atspi_accessible_get_name(window, nameError.out())};
    frame.title = name.text ? name.text : "";
    if (GObjectRef<AtspiComponent> component(atspi_accessible_get_component_iface(window)); component.object) {
        GErrorHolder error;
        if (AtspiRect* rect = atspi_component_get_extents(component.object, ATSPI_COORD_TYPE_SCREEN, error.out())) {
            if (!error.error) frame.extents = *rect;
            g_free(rect);
        }
    }
    return frame;
}

// The X top-level (an index into `candidates`) of each frame, by elimination:
// a frame takes a top-level when exactly one unclaimed top-level has its
// title (narrowed by position and size when several do); repeated until
// nothing changes, then a last frame takes a last top-level. An ambiguous
// frame gets none: never a guess.
std::vector<std::optional<size_t>> matchFrames(const std::vector<Frame>& frames,
                                               const std::vector<X11TopLevel>& candidates) {
    std::vector<std::optional<size_t>> assigned(frames.size());
    std::vector<bool> claimed(candidates.size(), false);
    for (bool progress = true; progress;) {
        progress = false;
        for (size_t f = 0; f < frames.size(); ++f) {
            if (assigned[f]) continue;
            std::vector<size_t> byTitle;
            for (size_t c = 0; c < candidates.size(); ++c) {
                if (!claimed[c] && candidates[c].title == frames[f].title) byTitle.push_back(c);
            }
            if (byTitle.size() > 1 && frames[f].extents) {
                const AtspiRect& r = *frames[f].extents;
                std::vector<size_t> byGeometry;
                for (const size_t c : byTitle) {
                    const X11TopLevel& w = candidates[c];
                    if (w.x == r.x && w.y == r.y && w.width == r.width && w.height == r.height)
                        byGeometry.push_back(c);
                }
                byTitle = std::move(byGeometry);
            }
            if (byTitle.size() == 1) {
                assigned[f] = byTitle.front();
                claimed[byTitle.front()] = true;
                progress = true;
            }
        }
    }
    const auto unassignedFrames = std::count(assigned.begin(), assigned.end(), std::nullopt);
    const auto unclaimed = std::count(claimed.begin(), claimed.end(), false);
    if (unassignedFrames == 1 && unclaimed == 1) {
        *std::find(assigned.begin(), assigned.end(), std::nullopt) =
            static_cast<size_t>(std::find(claimed.begin(), claimed.end(), false) - claimed.begin());
    }
    return assigned;
}

}  // namespace

std::recursive_mutex& linuxBackendMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

AtspiBackend::AtspiBackend(X11Connection& display) : display_(display) {
    std::lock_guard lock(linuxBackendMutex());
    static const bool started = [] {
        atspi_init();
        // Process-wide: libatspi has no per-call timeout. A stopped
        // application costs 2 seconds a call instead of 25.
        atspi_set_timeout(2000, 2000);
        // Listening makes the applications send state changes, which keep
        // the cached states current.
        AtspiEventListener* listener = atspi_event_listener_new(ignoreEvent, nullptr, nullptr);
        atspi_event_listener_register(listener, "object:state-changed", nullptr);
        atspi_event_listener_register(listener, "object:property-change", nullptr);
        return true;
    }();
    (void)started;
}

bool AtspiBackend::isAvailable() {
    std::lock_guard lock(linuxBackendMutex());
    if (display_.isLost()) return false;
    drainMainContext();
    GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop.object) return false;
    atspi_accessible_set_cache_mask(desktop.object, kCacheMask);
    GErrorHolder error;
    (void)atspi_accessible_get_child_count(desktop.object, error.out());
    return error.error == nullptr;
}

std::vector<AtspiBackend::Registration> AtspiBackend::registrations() {
    std::lock_guard lock(linuxBackendMutex());
    drainMainContext();
    std::vector<Registration> result;
    GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop.object) return result;
    atspi_accessible_set_cache_mask(desktop.object, kCacheMask);
    const Children apps = childrenOf(desktop.object);
    for (AtspiAccessible* app : apps.owned) {
        GErrorHolder pidError;
        const guint pid = atspi_accessible_get_process_id(app, pidError.out());
        if (pidError.error || pid == 0 || pid > INT32_MAX) continue;
        atspi_accessible_set_cache_mask(app, kCacheMask);
        GErrorHolder nameError;
        GFreeString name{atspi_accessible_get_name(app, nameError.out())};
        result.push_back(Registration{static_cast<int32_t>(pid), name.text ? name.text : ""});
    }
    return result;
}

ElementRef AtspiBackend::applicationElement(int32_t pid) {
    std::lock_guard lock(linuxBackendMutex());
    drainMainContext();
    GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop.object || pid <= 0) return wrap(nullptr, pid);
    atspi_accessible_set_cache_mask(desktop.object, kCacheMask);
    Children apps = childrenOf(desktop.object);
    for (AtspiAccessible*& app : apps.owned) {
        GErrorHolder error;
        const guint appPid = atspi_accessible_get_process_id(app, error.out());
        if (error.error || appPid != static_cast<guint>(pid)) continue;
        // Every read goes to the application: cached values would miss
        // changes whose events nobody listens to.
        atspi_accessible_set_cache_mask(app, kCacheMask);
        AtspiAccessible* owned = app;
        app = nullptr;  // the list no longer owns it
        apps.owned.erase(std::remove(apps.owned.begin(), apps.owned.end(), nullptr), apps.owned.end());
        return wrap(owned, pid);
    }
    return wrap(nullptr, pid);
}

bool AtspiBackend::isTopLevel(bool childOfApplication, int atspiRole, int32_t pid) {
    const auto role = static_cast<AtspiRole>(atspiRole);
    if (isWindowRole(role)) return true;
    if (role != ATSPI_ROLE_FILLER && role != ATSPI_ROLE_PANEL) return false;
    if (pid <= 0 || !childOfApplication) return false;
    for (const X11TopLevel& topLevel : display_.topLevels(true)) {
        if (topLevel.pid == pid) return true;
    }
    return false;
}

bool AtspiBackend::isClassNamePlaceholder(std::string_view name, std::string_view toolkit) {
    // GTK 4 names an unlabelled widget after its class ("GtkSpinButton").
    const auto startsWithIgnoringCase = [](std::string_view text, std::string_view prefix) {
        if (text.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            const char c =
                text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
            if (c != prefix[i]) return false;
        }
        return true;
    };
    if (!startsWithIgnoringCase(toolkit, "gtk 4.")) return false;
    if (name.size() < 4 || !name.starts_with("Gtk") || !(name[3] >= 'A' && name[3] <= 'Z')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

std::variant<bool, int> AtspiBackend::valueIsNumber(const ValueAnswers& answers) {
    // A read that ran out of time, or an element that is gone, decides
    // nothing; any other failed read is a fact the application gives.
    const auto decidesNothing = [](const std::variant<double, int>& read) {
        const int* code = std::get_if<int>(&read);
        return code && (*code == AXResult::timedOut || *code == AXResult::invalidElement);
    };
    for (const auto* read : {&answers.minimum, &answers.maximum, &answers.current}) {
        if (decidesNothing(*read)) return std::get<int>(*read);
    }
    const double* current = std::get_if<double>(&answers.current);
    if (!current) return false;  // no number to show: its text stands
    const double* minimum = std::get_if<double>(&answers.minimum);
    const double* maximum = std::get_if<double>(&answers.maximum);
    // No range known (Firefox gives no minimum for a number field without
    // one): the current value it reads is the number, unless the field is
    // empty (Firefox answers 0 for an empty one).
    if (!minimum || !maximum) {
        if (*current != 0 || !answers.hasText) return true;
        const std::variant<std::string, int> text = answers.text();
        if (const int* code = std::get_if<int>(&text)) return *code;
        return !Text::trimWhitespaceAndNewlines(std::get<std::string>(text)).empty();
    }
    if (!(*minimum == *maximum)) return true;  // a range (or one that cannot be compared)
    if (!answers.hasText) return true;         // the number is all it has
    // 0 for the value and both ends: Qt's date and time edits answer so and
    // keep a number written there on the accessible object alone, while a
    // spin button whose range is not filled yet (GTK builds one without an
    // adjustment as 0..0) takes a number and clamps it. Only the one whose
    // text takes changes is a number field.
    if (*current == 0 && *minimum == 0) return answers.editable;
    // Equal ends otherwise: a number field shows its value as its text.
    const std::variant<std::string, int> text = answers.text();
    if (const int* code = std::get_if<int>(&text)) return *code;
    const std::optional<double> shown =
        parseDouble(Text::trimWhitespaceAndNewlines(std::get<std::string>(text)));
    return shown && std::fabs(*shown - *current) <= 1e-9 * std::max(1.0, std::fabs(*current));
}

bool AtspiBackend::greysMarkedInside(std::string_view toolkit, std::string_view tag) {
    // Firefox marks every control a disabled fieldset disables, and leaves
    // what HTML keeps enabled there (the first legend's content, links)
    // ENABLED; it does not pass aria-disabled down to what a group holds.
    return toolkit.starts_with("Gecko") && tag != "fieldset";
}

std::string AtspiBackend::roleName(std::string_view role, bool multiLine) {
    if (role == "push button") return "AXButton";
    if (role == "toggle button" || role == "check box") return "AXCheckBox";
    if (role == "text" || role == "entry") return multiLine ? "AXTextArea" : "AXTextField";
    if (role == "password text") return "AXTextField";
    if (role == "label") return "AXStaticText";
    if (role == "frame" || role == "window" || role == "dialog" || role == "alert" ||
        role == "file chooser") {
        return "AXWindow";
    }
    if (role == "filler" || role == "panel" || role == "section" || role == "grouping" || role == "form") {
        return "AXGroup";
    }
    if (role == "table cell") return "AXCell";
    if (role == "tool bar") return "AXToolbar";
    return "AX" + upperCamel(role);
}

std::span<const AtspiBackend::ActionSpelling> AtspiBackend::actionSpellings() {
    // The names toolkits give their actions over AT-SPI, compared ignoring
    // case: GTK 3 spells them in lower case ("click"), Qt 5 in upper camel
    // case ("Press", "Toggle", "SetFocus"), Chromium in lower camel case
    // ("check", "uncheck"). A toggle is a press only on the controls that
    // hold a checked state. Chromium's "doDefault" stays unmapped: every one
    // of its nodes offers it, windows and separators too, so it does not
    // tell a control that presses.
    static constexpr ActionSpelling kSpellings[] = {
        {"click", "AXPress", false},        {"press", "AXPress", false},
        {"jump", "AXPress", false},         {"toggle", "AXPress", true},
        {"check", "AXPress", true},         {"uncheck", "AXPress", true},
        {"activate", "AXConfirm", false},   {"setfocus", "AXFocus", false},
        {"showmenu", "AXShowMenu", false},  {"increase", "AXIncrement", false},
        {"decrease", "AXDecrement", false},
    };
    return kSpellings;
}

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

bool AtspiBackend::isActionSpelling(std::string_view action) {
    const auto spellings = actionSpellings();
    return std::any_of(spellings.begin(), spellings.end(), [&](const ActionSpelling& spelling) {
        return sameIgnoringCase(spelling.atspi, action);
    });
}

std::string AtspiBackend::actionName(std::string_view action, std::string_view atspiRoleName) {
    for (const ActionSpelling& spelling : actionSpellings()) {
        if (!sameIgnoringCase(spelling.atspi, action)) continue;
        if (spelling.toggleRolesOnly && !isToggleRoleName(atspiRoleName)) break;
        return std::string(spelling.ax);
    }
    return std::string(action);
}

std::variant<int64_t, int> AtspiBackend::childCount(const ElementRef& element) {
    std::lock_guard lock(linuxBackendMutex());
    AtspiAccessible* object = objectOf(element);
    if (!object) return AXResult::invalidElement;
    drainForElement(object);
    GErrorHolder error;
    const gint count = atspi_accessible_get_child_count(object, error.out());
    if (error.error) return codeOf(error.error);
    return static_cast<int64_t>(std::max(count, 0));
}

std::variant<ElementRef, int> AtspiBackend::childAt(const ElementRef& element, int64_t index) {
    std::lock_guard lock(linuxBackendMutex());
    AtspiAccessible* object = objectOf(element);
    if (!object) return AXResult::invalidElement;
    if (index < 0 || index > INT32_MAX) return AXResult::illegalArgument;
    drainForElement(object);
    GErrorHolder error;
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, static_cast<gint>(index), error.out());
    if (error.error || !child) {
        if (child) g_object_unref(child);
        return error.error ? codeOf(error.error) : AXResult::illegalArgument;
    }
    return wrap(child, pidOf(element), roleOf(object) == ATSPI_ROLE_APPLICATION);
}

AccessibilityBackend::FrameRead AtspiBackend::frame(const ElementRef& element) {
    std::lock_guard lock(linuxBackendMutex());
    AtspiAccessible* object = objectOf(element);
    if (!object) return FrameRead{.position = std::nullopt, .size = std::nullopt, .error = AXResult::invalidElement};
    drainForElement(object);
    GObjectRef<AtspiComponent> component(atspi_accessible_get_component_iface(object));
    if (!component.object) {
        return FrameRead{.position = std::nullopt, .size = std::nullopt, .error = AXResult::attributeUnsupported};
    }
    GErrorHolder error;
    AtspiRect* rect = atspi_component_get_extents(component.object, ATSPI_COORD_TYPE_SCREEN, error.out());
    if (error.error || !rect) {
        if (rect) g_free(rect);
        return FrameRead{.position = std::nullopt, .size = std::nullopt, .error = codeOf(error.error)};
    }
    const AtspiRect copy = *rect;
    g_free(rect);
    return FrameRead{.position = AXPoint{double(copy.x), double(copy.y)},
                     .size = AXSize{double(copy.width), double(copy.height)},
                     .error = AXResult::success};
}

AttributeRead AtspiBackend::copyAttribute(const ElementRef& element, std::string_view attribute) {
    std::lock_guard lock(linuxBackendMutex());
    AtspiAccessible* object = objectOf(element);
    if (!object) return AttributeRead::failed(AXResult::invalidElement);
    drainForElement(object);

    int code = AXResult::failure;
    const std::optional<AtspiRole> role = roleOf(object, &code);
    if (!role) return AttributeRead::failed(code);

    if (attribute == "AXRole") {
        if (!isWindowRole(*role) && isTopLevel(isChildOfApplication(element), *role, pidOf(element))) {
            return AttributeRead::of(std::string("AXWindow"));
        }
        const bool multiLine = (*role == ATSPI_ROLE_TEXT || *role == ATSPI_ROLE_ENTRY) &&
                               hasState(object, ATSPI_STATE_MULTI_LINE);
        return AttributeRead::of(roleName(roleText(*role), multiLine));
    }
    if (attribute == "AXSubrole") {
        if (*role == ATSPI_ROLE_PASSWORD_TEXT) return AttributeRead::of(std::string("AXSecureTextField"));
        if (*role == ATSPI_ROLE_DIALOG || *role == ATSPI_ROLE_ALERT || *role == ATSPI_ROLE_FILE_CHOOSER) {
            return AttributeRead::of(std::string("AXDialog"));
        }
        return AttributeRead::failed(AXResult::noValue);
    }
    if (attribute == "AXMasked") {
        if ((*role != ATSPI_ROLE_TEXT && *role != ATSPI_ROLE_ENTRY) || hasState(object, ATSPI_STATE_MULTI_LINE)) {
            return AttributeRead::failed(AXResult::attributeUnsupported);
        }
        return maskedRead(object);
    }
    if (attribute == "AXParent") {
        if (*role == ATSPI_ROLE_APPLICATION) return AttributeRead::failed(AXResult::noValue);
        return parentRead(object, pidOf(element));
    }
    if (attribute == "AXTitle") {
        GErrorHolder error;
        gchar* name = atspi_accessible_get_name(object, error.out());
        AttributeRead read = textRead(name, error.error);
        if (read.value) {
            const std::string& title = std::get<std::string>(*read.value);
            if (title.starts_with("Gtk") && isClassNamePlaceholder(title, toolkitVersionOf(object))) {
                return AttributeRead::failed(AXResult::noValue);
            }
        }
        return read;
    }
    if (attribute == "AXDescription") {
        GErrorHolder error;
        gchar* description = atspi_accessible_get_description(object, error.out());
        return textRead(description, error.error);
    }
    if (attribute == "AXIdentifier") {
        GErrorHolder error;
        gchar* id = atspi_accessible_get_accessible_id(object, error.out());
        return textRead(id, error.error);
    }
    if (attribute == "AXToolkit") {
        GErrorHolder error;
        gchar* name = atspi_accessible_get_toolkit_name(object, error.out());
        return textRead(name, error.error);
    }
    if (attribute == "AXRoleDescription") {
        GErrorHolder error;
        gchar* name = atspi_accessible_get_localized_role_name(object, error.out());
        return textRead(name, error.error);
    }
    // GTK 4.8 marks a control it takes input on SENSITIVE only, never ENABLED.
    // An application node, or an element without any state, cannot tell.
    if (attribute == "AXEnabled" || attribute == "AXMarksEnabled") {
        if (*role == ATSPI_ROLE_APPLICATION || hasNoStates(object)) {
            return AttributeRead::failed(AXResult::attributeUnsupported);
        }
        if (attribute == "AXMarksEnabled") return AttributeRead::of(hasState(object, ATSPI_STATE_ENABLED));
        return AttributeRead::of(hasState(object, ATSPI_STATE_ENABLED) ||
                                 hasState(object, ATSPI_STATE_SENSITIVE));
    }
    if (attribute == "AXGreysMarked") {
        if (*role == ATSPI_ROLE_APPLICATION) return AttributeRead::failed(AXResult::attributeUnsupported);
        const std::string toolkit = toolkitVersionOf(object);
        // Only Firefox's answer turns on the element's HTML tag.
        std::string tag;
        if (toolkit.starts_with("Gecko")) {
            GErrorHolder error;
            GHashTable* attributes = atspi_accessible_get_attributes(object, error.out());
            if (error.error) {
                if (attributes) g_hash_table_unref(attributes);
                return AttributeRead::failed(codeOf(error.error));
            }
            if (attributes) {
                if (const auto* found = static_cast<const char*>(g_hash_table_lookup(attributes, "tag")))
                    tag = found;
                g_hash_table_unref(attributes);
            }
        }
        return AttributeRead::of(greysMarkedInside(toolkit, tag));
    }
    if (attribute == "AXReadOnly") {
        if (*role == ATSPI_ROLE_APPLICATION || hasNoStates(object)) {
            return AttributeRead::failed(AXResult::attributeUnsupported);
        }
        return AttributeRead::of(hasState(object, ATSPI_STATE_READ_ONLY));
    }
    if (attribute == "AXNumericValue" || attribute == "AXMinValue" || attribute == "AXMaxValue") {
        if (isToggleRole(*role)) return AttributeRead::failed(AXResult::attributeUnsupported);
        return numericRead(object, attribute).value_or(AttributeRead::failed(AXResult::attributeUnsupported));
    }
    if (attribute == "AXFocused") return AttributeRead::of(hasState(object, ATSPI_STATE_FOCUSED));
    if (attribute == "AXModal") {
        if (hasState(object, ATSPI_STATE_MODAL)) return AttributeRead::of(true);
        if (!isTopLevel(isChildOfApplication(element), *role, pidOf(element)))
            return AttributeRead::of(false);
        // Qt marks a modal dialog on its X window only.
        const std::optional<uint32_t> number = windowNumber(element);
        if (!number) return AttributeRead::of(false);
        for (const X11TopLevel& topLevel : display_.topLevels(true)) {
            if (topLevel.id == *number) return AttributeRead::of(topLevel.modal);
        }
        return AttributeRead::of(false);
    }
    if (attribute == "AXVisible") {
        if (*role == ATSPI_ROLE_APPLICATION) return AttributeRead::failed(AXResult::attributeUnsupported);
        return AttributeRead::of(hasState(object, ATSPI_STATE_VISIBLE));
    }
    // READ_ONLY wins over everything else (Qt marks a read-only line edit
    // EDITABLE and READ_ONLY both). Otherwise only an element with text can
    // tell: a slider or a button has no editable state to lack.
    if (attribute == "AXEditable") {
        if (*role != ATSPI_ROLE_APPLICATION && hasState(object, ATSPI_STATE_READ_ONLY)) {
            return AttributeRead::of(false);
        }
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(object));
        if (!text.object) return AttributeRead::failed(AXResult::attributeUnsupported);
        return AttributeRead::of(hasState(object, ATSPI_STATE_EDITABLE));
    }
    // An application node carries no states at all: it is not "hidden".
    if (attribute == "AXShowing") {
        if (*role == ATSPI_ROLE_APPLICATION) return AttributeRead::failed(AXResult::attributeUnsupported);
        return AttributeRead::of(hasState(object, ATSPI_STATE_SHOWING));
    }
    if (attribute == "AXValue") {
        if (isToggleRole(*role)) {
            return AttributeRead::of(AXNumber{hasState(object, ATSPI_STATE_CHECKED) ? 1.0 : 0.0, true});
        }
        // A number field's value is its number, not the text it shows: the
        // text of a spin button may hold what was typed and not yet taken.
        if (std::optional<AttributeRead> number = numericRead(object, "AXNumericValue");
            number && number->value) {
            return *number;
        }
        if (std::optional<AttributeRead> text = wholeText(object)) return *text;
        if (GObjectRef<AtspiValue> value(atspi_accessible_get_value_iface(object)); value.object) {
            GErrorHolder error;
            const double number = atspi_value_get_current_value(value.object, error.out());
            if (error.error) return AttributeRead::failed(codeOf(error.error));
            const bool integral = std::isfinite(number) && std::floor(number) == number;
            return AttributeRead::of(AXNumber{number, integral});
        }
        return AttributeRead::failed(AXResult::noValue);
    }
    if (attribute == "AXChildren" || attribute == "AXWindows" || attribute == "AXFocusedWindow") {
        Children children = childrenOf(object);
        if (children.error != AXResult::success) return AttributeRead::failed(children.error);
        std::vector<ElementRef> result;
        const int32_t pid = pidOf(element);
        const bool underApplication = *role == ATSPI_ROLE_APPLICATION;
        for (AtspiAccessible*& child : children.owned) {
            if (attribute != "AXChildren") {
                const auto childRole = roleOf(child);
                if (!childRole || !isTopLevel(underApplication, *childRole, pid)) continue;
                if (attribute == "AXFocusedWindow" && !hasState(child, ATSPI_STATE_ACTIVE)) continue;
            }
            result.push_back(wrap(std::exchange(child, nullptr), pid, underApplication));
        }
        children.owned.erase(std::remove(children.owned.begin(), children.owned.end(), nullptr),
                             children.owned.end());
        if (attribute == "AXFocusedWindow") {
            if (result.empty()) return AttributeRead::failed(AXResult::noValue);
            return AttributeRead::of(result.front());
        }
        if (attribute == "AXWindows") frontToBack(result, pid);
        return AttributeRead::of(std::move(result));
    }
    if (attribute == "AXPosition" || attribute == "AXSize") {
        GObjectRef<AtspiComponent> component(atspi_accessible_get_component_iface(object));
        if (!component.object) return AttributeRead::failed(AXResult::attributeUnsupported);
        GErrorHolder error;
        AtspiRect* rect = atspi_component_get_extents(component.object, ATSPI_COORD_TYPE_SCREEN, error.out());
        if (error.error || !rect) {
            if (rect) g_free(rect);
            return AttributeRead::failed(codeOf(error.error));
        }
        const AtspiRect copy = *rect;
        g_free(rect);
        if (attribute == "AXPosition") return AttributeRead::of(AXPoint{double(copy.x), double(copy.y)});
        return AttributeRead::of(AXSize{double(copy.width), double(copy.height)});
    }
    return AttributeRead::failed(AXResult::attributeUnsupported);
}

int AtspiBackend::setAttribute(const ElementRef& element, std::string_view attribute, const AXValue& value) {
    std::lock_guard lock(linuxBackendMutex());
    AtspiAccessible* object = objectOf(element);
    if (!object) return AXResult::invalidElement;
    if (attribute == "AXFocused") {
        const auto* focused = std::get_if<bool>(&value);
        if (!focused) return AXResult::illegalArgument;
        if (!*focused) return AXResult::attributeUnsupported;  // AT-SPI can only take focus
        drainMainContext();
        // The component's focus grab, else the element's own focus action
        // (Qt's "SetFocus") where the grab is missing or refused.
        GObjectRef<AtspiComponent> component(atspi_accessible_get_component_iface(object));
        int grab = AXResult::attributeUnsupported;
        if (component.object) {
            GErrorHolder error;
            const gboolean done = atspi_component_grab_focus(component.object, error.out());
            grab = error.error ? codeOf(error.error) : done ? AXResult::success : AXResult::failure;
        }
        if (grab == AXResult::success || grab == AXResult::timedOut || grab == AXResult::invalidElement)
            return grab;
        const int focusAction = doAction(object, "AXFocus");
        return focusAction == AXResult::actionUnsupported ? grab : focusAction;
    }
    // The two "enhanced user interface" switches have no AT-SPI counterpart.
    if (attribute != "AXValue") return AXResult::attributeUnsupported;
    drainMainContext();
    if (const auto* text = std::get_if<std::string>(&value)) {
        if (GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object));
            editable.object) {
            GErrorHolder error;
            const gboolean done =
                atspi_editable_text_set_text_contents(editable.object, text->c_str(), error.out());
            if (error.error) return codeOf(error.error);
            return done ? AXResult::success : AXResult::failure;
        }
        if (GObjectRef<AtspiValue> numeric(atspi_accessible_get_value_iface(object)); numeric.object) {
            const auto number = parseDouble(*text);
            if (!number) return AXResult::illegalArgument;
            GErrorHolder error;
            const gboolean done = atspi_value_set_current_value(numeric.object, *number, error.out());
            if (error.error) return codeOf(error.error);
            return done ? AXResult::success : AXResult::failure;
        }
        return AXResult::attributeUnsupported;
    }
    if (const auto* number = std::get_if<AXNumber>(&value)) {
        GObjectRef<AtspiValue> numeric(atspi_accessible_get_value_iface(object));
        if (!numeric.object) return AXResult::attributeUnsupported;
        GErrorHolder error;
        const gboolean done = atspi_value_set_current_value(numeric.object, number->value, error.out());
        if (error.error) return codeOf(error.error);
        return done ? AXResult::success : AXResult::failure;
    }
    return AXResult::illegalArgument;
}

namespace {

// The names of all the element's actions in one call to the application
// ("GetActions", whose answer is a list of the names as shown to a person,
// descriptions and key bindings); libatspi asks for the count and then each
// name on its own.
// Nullopt when the application does not answer it, so the caller asks the
// long way; an error code when the call itself failed.
std::optional<std::variant<std::vector<std::string>, int>> actionNamesInOneCall(AtspiAccessible* object) {
    const AtspiObject* base = ATSPI_OBJECT(object);
    if (!base->app || !base->app->bus || !base->app->bus_name || !base->path) return std::nullopt;
    DBusMessage* call =
        dbus_message_new_method_call(base->app->bus_name, base->path, "org.a11y.atspi.Action", "GetActions");
    if (!call) return std::nullopt;
    DBusError error;
    dbus_error_init(&error);
    // The same bound as the library's own calls (atspi_set_timeout above).
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(base->app->bus, call, 2000, &error);
    dbus_message_unref(call);
    if (!reply) {
        const std::string name = error.name ? error.name : "";
        dbus_error_free(&error);
        if (name == DBUS_ERROR_NO_REPLY || name == DBUS_ERROR_TIMEOUT) return AXResult::timedOut;
        if (name == DBUS_ERROR_SERVICE_UNKNOWN || name == DBUS_ERROR_DISCONNECTED) return AXResult::invalidElement;
        return std::nullopt;
    }
    std::vector<std::string> names;
    DBusMessageIter top;
    bool wellFormed = dbus_message_iter_init(reply, &top) && dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_ARRAY;
    if (wellFormed) {
        DBusMessageIter entries;
        dbus_message_iter_recurse(&top, &entries);
        for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&entries)) {
            DBusMessageIter fields;
            dbus_message_iter_recurse(&entries, &fields);
            if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRING) {
                wellFormed = false;
                break;
            }
            const char* name = nullptr;
            dbus_message_iter_get_basic(&fields, &name);
            names.emplace_back(name ? name : "");
        }
    }
    dbus_message_unref(reply);
    if (!wellFormed) return std::nullopt;
    return names;
}

}  // namespace

std::variant<std::vector<std::string>, int> AtspiBackend::actionNames(const ElementRef& element) {
    std::lock_guard lock(linuxBackendMutex());
    AtspiAccessible* object = objectOf(element);
    if (!object) return AXResult::invalidElement;
    drainForElement(object);
    GObjectRef<AtspiAction> action(atspi_accessible_get_action_iface(object));
    if (!action.object) return std::vector<std::string>{};
    std::vector<std::string> raw;
    bool oneCall = false;
    // Applications whose one-call answer did not stand once, by their bus
    // connection: they are asked the long way from then on, without the
    // call whose answer would be thrown away.
    static std::set<std::string> namesNotInOneCall;
    const AtspiObject* base = ATSPI_OBJECT(object);
    const std::string bus = base->app && base->app->bus_name ? base->app->bus_name : "";
    if (bus.empty() || !namesNotInOneCall.contains(bus)) {
        if (auto once = actionNamesInOneCall(object)) {
            if (const int* code = std::get_if<int>(&*once)) return *code;
            raw = std::move(std::get<std::vector<std::string>>(*once));
            // That call answers the names as the application shows them to a
            // person (GTK's translated ones; Firefox answers its key bindings
            // there): they stand only when each is one a toolkit acts by.
            oneCall = std::all_of(raw.begin(), raw.end(),
                                  [](const std::string& name) { return isActionSpelling(name); });
            if (!oneCall && !bus.empty()) namesNotInOneCall.insert(bus);
        }
    }
    if (!oneCall) {
        raw.clear();
        GErrorHolder countError;
        const gint count = atspi_action_get_n_actions(action.object, countError.out());
        if (countError.error) return codeOf(countError.error);
        for (gint i = 0; i < count; ++i) {
            GErrorHolder error;
            GFreeString name{atspi_action_get_action_name(action.object, i, error.out())};
            if (error.error) return codeOf(error.error);
            if (name.text) raw.emplace_back(name.text);
        }
    }
    const std::string role = roleNameOf(object);
    std::vector<std::string> names;
    for (const std::string& name : raw) {
        std::string mapped = actionName(name, role);
        if (std::find(names.begin(), names.end(), mapped) == names.end()) names.push_back(std::move(mapped));
    }
    return names;
}

int AtspiBackend::performAction(const ElementRef& element, std::string_view wanted) {
    std::lock_guard lock(linuxBackendMutex());
    AtspiAccessible* object = objectOf(element);
    if (!object) return AXResult::invalidElement;
    drainMainContext();
    return doAction(object, wanted);
}

int AtspiBackend::moveCaretToEnd(const ElementRef& element) {
    std::lock_guard lock(linuxBackendMutex());
    AtspiAccessible* object = objectOf(element);
    if (!object) return AXResult::invalidElement;
    drainMainContext();
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(object));
    if (!text.object) return AXResult::attributeUnsupported;
    GErrorHolder countError;
    const gint count = atspi_text_get_character_count(text.object, countError.out());
    if (countError.error) return codeOf(countError.error);
    GErrorHolder error;
    const gboolean done = atspi_text_set_caret_offset(text.object, count, error.out());
    if (error.error) return codeOf(error.error);
    return done ? AXResult::success : AXResult::failure;
}

std::optional<uint32_t> AtspiBackend::windowNumber(const ElementRef& window) {
    std::lock_guard lock(linuxBackendMutex());
    AtspiAccessible* object = objectOf(window);
    const int32_t pid = pidOf(window);
    if (!object || pid <= 0) return std::nullopt;
    drainMainContext();

    GErrorHolder appError;
    GObjectRef<AtspiAccessible> app(atspi_accessible_get_application(object, appError.out()));
    if (appError.error || !app.object) return std::nullopt;
    const Children children = childrenOf(app.object);
    if (children.error != AXResult::success) return std::nullopt;
    std::vector<Frame> frames;
    std::optional<size_t> target;
    for (AtspiAccessible* child : children.owned) {
        const auto role = roleOf(child);
        if (!role || !isTopLevel(true, *role, pid)) continue;
        if (sameObject(child, object)) target = frames.size();
        frames.push_back(frameOf(child));
    }
    if (!target) return std::nullopt;

    std::vector<X11TopLevel> candidates;
    for (X11TopLevel& topLevel : display_.topLevels(true)) {
        if (topLevel.pid == pid) candidates.push_back(std::move(topLevel));
    }
    const std::vector<std::optional<size_t>> assigned = matchFrames(frames, candidates);
    if (!assigned[*target]) return std::nullopt;
    const uint64_t id = candidates[*assigned[*target]].id;
    if (id == 0 || id > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(id);
}

void AtspiBackend::frontToBack(std::vector<ElementRef>& windows, int32_t pid) {
    if (windows.size() < 2 || pid <= 0) return;
    std::vector<Frame> frames;
    for (const ElementRef& window : windows) frames.push_back(frameOf(objectOf(window)));
    std::vector<X11TopLevel> candidates;  // front to back
    for (X11TopLevel& topLevel : display_.topLevels(true)) {
        if (topLevel.pid == pid) candidates.push_back(std::move(topLevel));
    }
    const std::vector<std::optional<size_t>> assigned = matchFrames(frames, candidates);
    std::vector<size_t> order(windows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Unmatched windows (unmapped ones among them) after the matched, in the
    // application's own order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return assigned[a].value_or(SIZE_MAX) < assigned[b].value_or(SIZE_MAX);
    });
    std::vector<ElementRef> sorted;
    sorted.reserve(windows.size());
    for (const size_t i : order) sorted.push_back(windows[i]);
    windows = std::move(sorted);
}

}  // namespace kestrane::platform::linux_host
