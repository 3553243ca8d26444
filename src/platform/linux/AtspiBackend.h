#pragma once
// The accessibility seam over AT-SPI2 (libatspi), with the window numbers of
// X11. Roles, attributes and actions are mapped to the names the logic above
// uses ("AXButton", "AXTitle", "AXPress", ...).
//
// libatspi is not thread-safe: every call here, and every release of an
// element, holds linuxBackendMutex(). Each operation first drains the
// default GLib main context so libatspi's pending bus messages are handled;
// reads of one element after another within a few milliseconds share one.
// Every bus call is bounded by atspi_set_timeout(2000, 2000), set once per
// process; a call that ran out of time answers AXResult::timedOut.

#include <functional>
#include <mutex>
#include <span>
#include <string_view>

#include "platform/AccessibilityBackend.h"

namespace kestrane::platform::linux_host {

class X11Connection;

// The one lock around libatspi and the driver's X11 connection.
[[nodiscard]] std::recursive_mutex& linuxBackendMutex();

class AtspiBackend final : public AccessibilityBackend {
  public:
    // Starts libatspi when no instance has yet. Call only after the
    // accessibility bus was found to answer (AccessibilityBus.h): libatspi
    // ends the process when it cannot reach it. `display` outlives the back end.
    explicit AtspiBackend(X11Connection& display);

    [[nodiscard]] bool isAvailable() override;
    [[nodiscard]] ElementRef applicationElement(int32_t pid) override;
    // "AXModal" of a window is also true when its X window carries
    // _NET_WM_STATE_MODAL (Qt says so only there); "AXEnabled" counts
    // SENSITIVE too (GTK 4.8 never says ENABLED), "AXMarksEnabled" is
    // ENABLED alone, and "AXGreysMarked" is greysMarkedInside for the
    // element's toolkit (and, in Firefox, its HTML tag). A top-level filler
    // or panel reads as "AXWindow". "AXTitle" leaves out a toolkit's
    // class-name placeholder. "AXValue" of a number field is its number
    // (valueIsNumber tells a number field); "AXMinValue" and "AXMaxValue"
    // are the ends the Value interface gives, also where the value is text.
    [[nodiscard]] AttributeRead copyAttribute(const ElementRef& element, std::string_view attribute) override;
    // "AXWindows" lists the windows front to back.
    // "AXValue" (text or number) and "AXFocused" true (the component's focus
    // grab, else the element's "AXFocus" action; false where the toolkit
    // refuses, as GTK does on a frame).
    [[nodiscard]] int setAttribute(const ElementRef& element, std::string_view attribute,
                                   const AXValue& value) override;
    // One child per call, and the extents in one call.
    [[nodiscard]] std::variant<int64_t, int> childCount(const ElementRef& element) override;
    [[nodiscard]] std::variant<ElementRef, int> childAt(const ElementRef& element, int64_t index) override;
    [[nodiscard]] FrameRead frame(const ElementRef& element) override;
    [[nodiscard]] std::variant<std::vector<std::string>, int> actionNames(const ElementRef& element) override;
    [[nodiscard]] int performAction(const ElementRef& element, std::string_view action) override;
    // The text's character count as the caret offset.
    [[nodiscard]] int moveCaretToEnd(const ElementRef& element) override;
    // Matches the application's windows to its mapped X top-levels by
    // elimination: equal title first, then equal position and size. Absent
    // when the match is not unique.
    [[nodiscard]] std::optional<uint32_t> windowNumber(const ElementRef& window) override;

    // Registered applications as (pid, name), in the registry's order.
    struct Registration {
        int32_t pid = 0;
        std::string name;
    };
    [[nodiscard]] std::vector<Registration> registrations();

    // The AX role name of an AT-SPI role name ("push button" -> "AXButton",
    // "menu item" -> "AXMenuItem"); `multiLine` picks "AXTextArea" for text.
    [[nodiscard]] static std::string roleName(std::string_view atspiRoleName, bool multiLine);
    // One row of the action-name table: an AT-SPI action name as toolkits
    // spell it, compared ignoring case, and the AX action it stands for;
    // `toggleRolesOnly` rows count only on check boxes, radio buttons, toggle
    // buttons and their menu-item kinds.
    struct ActionSpelling {
        std::string_view atspi;
        std::string_view ax;
        bool toggleRolesOnly = false;
    };
    [[nodiscard]] static std::span<const ActionSpelling> actionSpellings();
    // Whether `atspiActionName` is one of the table's spellings.
    [[nodiscard]] static bool isActionSpelling(std::string_view atspiActionName);
    // The AX action of an AT-SPI action name offered by an element of the
    // AT-SPI role `atspiRoleName` ("check box"); the name itself when unmapped.
    [[nodiscard]] static std::string actionName(std::string_view atspiActionName,
                                                std::string_view atspiRoleName);

    // What an element's Value interface answered, each read a number or
    // the code of the failed read; `text` reads the element's whole text
    // (asked only when the answer turns on it).
    struct ValueAnswers {
        std::variant<double, int> minimum;
        std::variant<double, int> maximum;
        std::variant<double, int> current;
        bool hasText = false;   // it has the Text interface
        bool editable = false;  // marked EDITABLE
        std::function<std::variant<std::string, int>()> text;
    };
    // Whether the element's value is the number its Value interface gives
    // (true) or its text (false); the code of a read that ran out of time or
    // found the element gone. A number when its current value reads and its
    // range is unknown (a read of an end failed; not for a 0 whose text is
    // empty: an empty field), a real range, or the
    // number is all it has; with equal ends, 0 for the value and both ends
    // is a number only on an element marked editable (a spin button whose
    // range is not filled yet; Qt's date and time edits are not marked), and
    // other equal ends only where the text reads as the value.
    [[nodiscard]] static std::variant<bool, int> valueIsNumber(const ValueAnswers& answers);
    // Whether an element that says it is disabled greys also the elements
    // inside it that mark themselves ENABLED, under the toolkit named
    // `toolkit` ("Gecko 115.9.0", "GTK 4.8.3"); `tag` is the element's HTML
    // tag (Firefox's "tag" attribute), empty elsewhere. GTK 3, GTK 4 and Qt
    // mark each control they disable (GTK 4 never says ENABLED, so its
    // controls carry no such mark); Firefox marks what a disabled fieldset
    // disables, and does not pass aria-disabled down to what a group holds.
    [[nodiscard]] static bool greysMarkedInside(std::string_view toolkit, std::string_view tag);

    // Whether an accessible name is only the class name a toolkit gives an
    // unlabelled widget ("GtkSpinButton" under GTK 4; `toolkit` is the
    // application's toolkit name and version, "GTK 4.8.3"): no title at all.
    [[nodiscard]] static bool isClassNamePlaceholder(std::string_view name, std::string_view toolkit);

  private:
    // A window of the application: a frame, window, dialog, alert or file
    // chooser, or a filler or panel straight under the application node
    // (`childOfApplication`) when the application owns a mapped X top-level
    // (Qt's plain widget windows).
    [[nodiscard]] bool isTopLevel(bool childOfApplication, int atspiRole, int32_t pid);

    // Orders an application's windows front to back by the X stacking order
    // (the window manager's list, else the root's children): AT-SPI lists
    // them in the order they were made. Windows without a unique X
    // top-level follow in their own order.
    void frontToBack(std::vector<ElementRef>& windows, int32_t pid);

    X11Connection& display_;
};

}  // namespace kestrane::platform::linux_host
