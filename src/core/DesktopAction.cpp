#include "core/DesktopAction.h"

#include <span>

#include "core/ApprovalTicket.h"

namespace kestrane {

namespace {

// One key of an action's argument map and how a request gives its text.
struct ArgumentField {
    std::string_view key;
    std::string (*read)(const DesktopActionRequest&);
};

std::string refIdOf(const DesktopActionRequest& r) { return r.refId; }
std::string headedOf(const DesktopActionRequest& r) { return std::string(flagText(r.headed)); }
std::string valueOf(const DesktopActionRequest& r) { return r.value; }
std::string textOf(const DesktopActionRequest& r) { return r.text; }
std::string clearOf(const DesktopActionRequest& r) { return std::string(flagText(r.clearExisting)); }
std::string comboOf(const DesktopActionRequest& r) { return r.combo; }
std::string appOf(const DesktopActionRequest& r) { return r.app; }
std::string windowOf(const DesktopActionRequest& r) { return r.windowId.value_or(""); }

constexpr ArgumentField kClick[] = {{"refId", refIdOf}, {"headed", headedOf}};
constexpr ArgumentField kSetValue[] = {{"refId", refIdOf}, {"value", valueOf}};
constexpr ArgumentField kFocus[] = {{"refId", refIdOf}};
constexpr ArgumentField kType[] = {{"refId", refIdOf}, {"text", textOf}, {"clearExisting", clearOf}};
constexpr ArgumentField kPress[] = {{"combo", comboOf}, {"app", appOf}, {"windowId", windowOf}};

std::span<const ArgumentField> fieldsOf(DesktopAction action) {
    switch (action) {
        case DesktopAction::click: return kClick;
        case DesktopAction::setValue: return kSetValue;
        case DesktopAction::focus: return kFocus;
        case DesktopAction::type: return kType;
        case DesktopAction::press: return kPress;
    }
    return {};
}

}  // namespace

std::string_view toString(DesktopAction action) {
    switch (action) {
        case DesktopAction::click: return "click";
        case DesktopAction::setValue: return "set-value";
        case DesktopAction::focus: return "focus";
        case DesktopAction::type: return "type";
        case DesktopAction::press: return "press";
    }
    return "click";
}

std::optional<DesktopAction> desktopActionFromString(std::string_view text) {
    for (DesktopAction action : kDesktopActions) {
        if (toString(action) == text) return action;
    }
    return std::nullopt;
}

std::string_view flagText(bool value) {
    return value ? "true" : "false";
}

ApprovalArguments approvalArguments(const DesktopActionRequest& request) {
    ApprovalArguments arguments;
    for (const ArgumentField& field : fieldsOf(request.action)) {
        arguments.emplace(field.key, field.read(request));
    }
    return arguments;
}

ApprovalArguments approvalArgumentsOfTicket(DesktopAction action, const ApprovalTicket& ticket) {
    ApprovalArguments arguments;
    for (const ArgumentField& field : fieldsOf(action)) {
        if (field.key == "refId") {
            arguments.emplace(field.key, ticket.refId);
        } else if (const auto found = ticket.metadata.find(std::string(field.key)); found != ticket.metadata.end()) {
            arguments.emplace(field.key, found->second);
        }
    }
    return arguments;
}

}  // namespace kestrane
