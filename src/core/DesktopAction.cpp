#include "core/DesktopAction.h"

#include <span>

#include "core/ApprovalTicket.h"
#include "core/TicketTarget.h"
#include "support/Text.h"

namespace kestrane {

namespace {

// One key of an action's argument map: how a request gives its text, and how
// a ticket's text is written back into a request.
struct ArgumentField {
    std::string_view key;
    std::string (*read)(const DesktopActionRequest&);
    void (*write)(DesktopActionRequest&, const std::string&);
};

std::string refIdOf(const DesktopActionRequest& r) { return r.refId; }
std::string headedOf(const DesktopActionRequest& r) { return std::string(flagText(r.headed)); }
std::string valueOf(const DesktopActionRequest& r) { return r.value; }
std::string textOf(const DesktopActionRequest& r) { return r.text; }
std::string clearOf(const DesktopActionRequest& r) { return std::string(flagText(r.clearExisting)); }
std::string comboOf(const DesktopActionRequest& r) { return r.combo; }
std::string appOf(const DesktopActionRequest& r) { return r.app; }
std::string windowOf(const DesktopActionRequest& r) { return r.windowId.value_or(""); }

void writeRefId(DesktopActionRequest& r, const std::string& v) {
    r.refId = v;
}
void writeHeaded(DesktopActionRequest& r, const std::string& v) {
    r.headed = v == flagText(true);
}
void writeValue(DesktopActionRequest& r, const std::string& v) {
    r.value = v;
}
void writeText(DesktopActionRequest& r, const std::string& v) {
    r.text = v;
}
void writeClear(DesktopActionRequest& r, const std::string& v) {
    r.clearExisting = v == flagText(true);
}
void writeCombo(DesktopActionRequest& r, const std::string& v) {
    r.combo = v;
}
void writeApp(DesktopActionRequest& r, const std::string& v) {
    r.app = v;
}
void writeWindow(DesktopActionRequest& r, const std::string& v) {
    r.windowId = v;
}

constexpr ArgumentField kRefId{"refId", refIdOf, writeRefId};
constexpr ArgumentField kClick[] = {kRefId, {"headed", headedOf, writeHeaded}};
constexpr ArgumentField kSetValue[] = {kRefId, {"value", valueOf, writeValue}};
constexpr ArgumentField kFocus[] = {kRefId};
constexpr ArgumentField kType[] = {
    kRefId, {"text", textOf, writeText}, {"clearExisting", clearOf, writeClear}};
constexpr ArgumentField kPress[] = {
    {"combo", comboOf, writeCombo}, {"app", appOf, writeApp}, {"windowId", windowOf, writeWindow}};

std::string characterCount(const std::string& text) {
    return TicketTarget::count(Text::graphemeCount(text), "character");
}

// The text itself, quoted; into a secure field its length alone.
std::string textToEnter(const std::string& text, bool secureField) {
    if (secureField) return "a value of " + characterCount(text);
    return TicketTarget::quoteText(text);
}

std::string describeClick(const DesktopActionRequest& r, const TicketPlace& place) {
    return "click " + place.onElement + (r.headed ? " with the pointer" : "");
}
std::string describeSetValue(const DesktopActionRequest& r, const TicketPlace& place) {
    return "set " + place.onElement + " to " + textToEnter(r.value, place.secureField);
}
std::string describeFocus(const DesktopActionRequest&, const TicketPlace& place) {
    return "focus " + place.onElement;
}
std::string describeType(const DesktopActionRequest& r, const TicketPlace& place) {
    return "type " + textToEnter(r.text, place.secureField) + " into " + place.onElement +
           (r.clearExisting ? ", clearing it first" : "");
}
std::string describePress(const DesktopActionRequest& r, const TicketPlace& place) {
    return "press " + TicketTarget::quoteWord(r.combo) + " in " + place.where +
           (r.windowId && !r.windowId->empty() ? ", window " + TicketTarget::quoteWord(*r.windowId) : "");
}

// One row per action: everything the service and the front ends need to know
// about it apart from its effect, which each driver implements.
struct ActionRow {
    DesktopAction action;
    std::string_view name;  // the ticket's action text
    bool element;           // works on one element reference
    DesktopInput input;
    std::span<const ArgumentField> arguments;
    // The request field a driver receives as the element action's text.
    std::string DesktopActionRequest::*elementText;
    std::string (*describe)(const DesktopActionRequest&, const TicketPlace&);
};

constexpr ActionRow kRows[] = {
    {DesktopAction::click, "click", true, DesktopInput::none, kClick, nullptr, describeClick},
    {DesktopAction::setValue, "set-value", true, DesktopInput::none, kSetValue, &DesktopActionRequest::value,
     describeSetValue},
    {DesktopAction::focus, "focus", true, DesktopInput::focus, kFocus, nullptr, describeFocus},
    {DesktopAction::type, "type", true, DesktopInput::keyboard, kType, &DesktopActionRequest::text,
     describeType},
    {DesktopAction::press, "press", false, DesktopInput::keyboard, kPress, nullptr, describePress},
};
static_assert(std::size(kRows) == kDesktopActions.size());

const ActionRow& rowOf(DesktopAction action) {
    for (const ActionRow& row : kRows) {
        if (row.action == action) return row;
    }
    return kRows[0];  // not reached: every action has its row
}

}  // namespace

std::string_view toString(DesktopAction action) {
    return rowOf(action).name;
}

std::optional<DesktopAction> desktopActionFromString(std::string_view text) {
    for (const ActionRow& row : kRows) {
        if (row.name == text) return row.action;
    }
    return std::nullopt;
}

bool targetsElement(DesktopAction action) {
    return rowOf(action).element;
}

DesktopInput inputOf(DesktopAction action) {
    return rowOf(action).input;
}

std::string_view flagText(bool value) {
    return value ? "true" : "false";
}

ApprovalArguments approvalArguments(const DesktopActionRequest& request) {
    ApprovalArguments arguments;
    for (const ArgumentField& field : rowOf(request.action).arguments) {
        arguments.emplace(field.key, field.read(request));
    }
    return arguments;
}

ApprovalArguments approvalArgumentsOfTicket(DesktopAction action, const ApprovalTicket& ticket) {
    ApprovalArguments arguments;
    for (const ArgumentField& field : rowOf(action).arguments) {
        if (field.key == kRefId.key) {
            arguments.emplace(field.key, ticket.refId);
        } else if (const auto found = ticket.metadata.find(std::string(field.key));
                   found != ticket.metadata.end()) {
            arguments.emplace(field.key, found->second);
        }
    }
    return arguments;
}

DesktopActionRequest requestOfTicket(DesktopAction action, const ApprovalTicket& ticket) {
    DesktopActionRequest request{.action = action};
    for (const auto& [key, value] : approvalArgumentsOfTicket(action, ticket)) {
        for (const ArgumentField& field : rowOf(action).arguments) {
            if (field.key == key) field.write(request, value);
        }
    }
    return request;
}

std::string describeTicketTarget(const DesktopActionRequest& request, const TicketPlace& place) {
    return rowOf(request.action).describe(request, place);
}

ElementActionRequest ElementActionRequest::click(ElementLocator locator) {
    return {.action = DesktopAction::click, .locator = std::move(locator)};
}

ElementActionRequest ElementActionRequest::setValue(ElementLocator locator, std::string value) {
    return {.action = DesktopAction::setValue, .locator = std::move(locator), .text = std::move(value)};
}

ElementActionRequest ElementActionRequest::focus(ElementLocator locator) {
    return {.action = DesktopAction::focus, .locator = std::move(locator)};
}

ElementActionRequest ElementActionRequest::type(ElementLocator locator, std::string text,
                                                TypeOptions typing) {
    return {.action = DesktopAction::type,
            .locator = std::move(locator),
            .text = std::move(text),
            .typing = typing};
}

ElementActionRequest elementActionRequest(const DesktopActionRequest& request,
                                          const ElementLocator& locator) {
    const ActionRow& row = rowOf(request.action);
    return {.action = request.action,
            .locator = locator,
            .text = row.elementText ? request.*row.elementText : std::string(),
            .typing = {.clearExisting = request.clearExisting,
                       .typingIntervalMs = request.typingIntervalMs,
                       .pressReturnAfter = request.pressReturnAfter}};
}

}  // namespace kestrane
