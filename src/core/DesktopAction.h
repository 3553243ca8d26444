#pragma once
// The five desktop actions that take an approval ticket (click, set value,
// focus, type, press) and the one table of what each is: its ticket text, the
// shared input it uses, the argument map that a ticket's arguments digest
// covers, and how its ticket tells a person what it will do. The service makes
// its tickets with it and rebuilds the request from a consumed ticket; the
// front ends rebuild the map from their own arguments when they execute a
// ticket. A map that drifted between them would fail every approved ticket of
// that action as TAMPERED_ARGUMENTS_DIGEST.
//
// Every action but press works on one located element and reaches a driver
// as one ElementActionRequest, so adding such an action is a row here, its
// effect in the drivers' one dispatch each, and its front-end records.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/DriverInputs.h"
#include "core/ElementLocator.h"

namespace kestrane {

struct ApprovalTicket;

enum class DesktopAction { click, setValue, focus, type, press };

inline constexpr std::array<DesktopAction, 5> kDesktopActions = {
    DesktopAction::click, DesktopAction::setValue, DesktopAction::focus, DesktopAction::type,
    DesktopAction::press,
};

// The action text of its tickets: "click", "set-value", "focus", "type", "press".
[[nodiscard]] std::string_view toString(DesktopAction action);
// Exactly one of the five texts, else nullopt.
[[nodiscard]] std::optional<DesktopAction> desktopActionFromString(std::string_view text);
// How an action touches the shared desktop beyond its own element; this
// decides the interaction-mode and keyboard rules it runs under, when asked
// and again when its ticket is executed.
enum class DesktopInput {
    none,      // accessibility calls only: allowed in every mode
    focus,     // may move focus: refused in background mode, a grant in handover
    keyboard,  // sends keys: refused in background mode or without the keyboard, a grant in handover
};

// Every action but press works on an element reference.
[[nodiscard]] bool targetsElement(DesktopAction action);
[[nodiscard]] DesktopInput inputOf(DesktopAction action);

// "true" or "false": how a flag appears in an approval argument map.
[[nodiscard]] std::string_view flagText(bool value);

// What one action is asked to do; each action reads only its own fields.
struct DesktopActionRequest {
    DesktopAction action = DesktopAction::click;
    std::string refId = {};                    // click, set-value, focus, type
    bool headed = false;                       // click
    std::string value = {};                    // set-value
    std::string text = {};                     // type
    bool clearExisting = false;                // type
    double typingIntervalMs = 15;              // type, not approved
    bool pressReturnAfter = false;             // type, not approved
    std::string combo = {};                    // press
    std::string app = {};                      // press
    std::optional<std::string> windowId = {};  // press

    friend bool operator==(const DesktopActionRequest&, const DesktopActionRequest&) = default;
};

using ApprovalArguments = std::map<std::string, std::string>;

// The approval argument map of a request:
//   click: refId, headed; set-value: refId, value; focus: refId;
//   type: refId, text, clearExisting; press: combo, app, windowId ("" when absent).
// The typing interval and the return press are not part of it: a type ticket
// always types with the defaults.
[[nodiscard]] ApprovalArguments approvalArguments(const DesktopActionRequest& request);

// The same map read back from a ticket made for `action`: refId from the
// ticket itself, every other key from its metadata where present. Never fails.
[[nodiscard]] ApprovalArguments approvalArgumentsOfTicket(DesktopAction action, const ApprovalTicket& ticket);

// The request a consumed ticket authorises: the action, the reference and the
// approved arguments of its map (a missing key keeps the field's default), and
// the default typing interval and no return press. Never fails.
[[nodiscard]] DesktopActionRequest requestOfTicket(DesktopAction action, const ApprovalTicket& ticket);

// Where a ticket's action happens, as its target text names it.
struct TicketPlace {
    std::string onElement;     // the element and its application
    std::string where;         // the application alone
    bool secureField = false;  // the element is a password field
};

// What the ticket's target text says the action will do. Set and typed texts
// appear whole and quoted (TicketTarget::quoteText), except into a secure
// field, where only their character counts do.
[[nodiscard]] std::string describeTicketTarget(const DesktopActionRequest& request, const TicketPlace& place);

// One action on one located element, as the service hands it to a driver:
// the element's locator and the action's own inputs. Each action reads only
// its own fields.
struct ElementActionRequest {
    DesktopAction action = DesktopAction::click;
    ElementLocator locator = {};
    std::string text = {};                         // set-value: the value; type: the text
    TypeOptions typing = TypeOptions::defaults();  // type

    [[nodiscard]] static ElementActionRequest click(ElementLocator locator);
    [[nodiscard]] static ElementActionRequest setValue(ElementLocator locator, std::string value);
    [[nodiscard]] static ElementActionRequest focus(ElementLocator locator);
    [[nodiscard]] static ElementActionRequest type(ElementLocator locator, std::string text,
                                                   TypeOptions typing = TypeOptions::defaults());
};

// What a driver is asked to do for `request` on the element `locator` denotes.
// Requires targetsElement(request.action).
[[nodiscard]] ElementActionRequest elementActionRequest(const DesktopActionRequest& request,
                                                        const ElementLocator& locator);

}  // namespace kestrane
