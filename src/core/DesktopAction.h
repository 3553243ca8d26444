#pragma once
// The five desktop actions that take an approval ticket (click, set value,
// focus, type, press), and the one definition of the argument map that a
// ticket's arguments digest covers for each of them. The service makes its
// tickets with it and rebuilds it from a consumed ticket; the front ends
// rebuild it from their own arguments when they execute a ticket. A map that
// drifted between them would fail every approved ticket of that action as
// TAMPERED_ARGUMENTS_DIGEST.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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
// Every action but press works on an element reference.
[[nodiscard]] constexpr bool targetsElement(DesktopAction action) {
    return action != DesktopAction::press;
}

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

}  // namespace kestrane
