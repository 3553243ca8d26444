#include "mcp/MCPToolDispatcher.h"

#include <algorithm>
#include <initializer_list>

#include "core/CommanderError.h"
#include "core/KestraneIdentity.h"
#include "core/ServiceError.h"
#include "desktop/DesktopCommandRunner.h"
#include "governance/PermissionGrantLedger.h"
#include "mcp/ToolRegistry.h"
#include "mcp/ToolResultPayloads.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane {

namespace {

namespace payloads = ToolResultPayloads;
using Keys = std::initializer_list<std::string_view>;

// Argument readers: the first key that is present with the expected JSON type
// gives the value; a key with another type counts as absent.

const Json* member(const Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> textArg(const Json& args, Keys keys) {
    for (std::string_view key : keys) {
        const Json* value = member(args, key);
        if (value != nullptr && value->is_string()) return value->get<std::string>();
    }
    return std::nullopt;
}

std::optional<bool> boolArg(const Json& args, Keys keys) {
    for (std::string_view key : keys) {
        const Json* value = member(args, key);
        if (value != nullptr && value->is_boolean()) return value->get<bool>();
    }
    return std::nullopt;
}

// JSON integers within int64 only: a fraction, a string or an integral value
// beyond the 64-bit range counts as absent.
std::optional<int64_t> integerArg(const Json& args, Keys keys) {
    for (std::string_view key : keys) {
        const Json* value = member(args, key);
        if (value == nullptr) continue;
        if (std::optional<int64_t> n = jsonInt64(*value)) return n;
    }
    return std::nullopt;
}

// Any JSON number (a boolean as 1 or 0), clamped to [lo, hi] in floating
// point before the fraction is dropped.
std::optional<int64_t> clampedNumberArg(const Json& args, std::string_view key, int64_t lo, int64_t hi) {
    const Json* value = member(args, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_boolean()) return std::clamp<int64_t>(value->get<bool>() ? 1 : 0, lo, hi);
    if (std::optional<int64_t> n = jsonInt64(*value)) return std::clamp(*n, lo, hi);
    if (std::optional<double> d = jsonDouble(*value)) return clampToInt64(*d, lo, hi, lo);
    return std::nullopt;
}

std::optional<std::string> sessionArg(const Json& args) {
    return textArg(args, {"session_id", "sessionId"});
}

std::string required(std::optional<std::string> value, std::string argument, std::string usage) {
    if (!value) throw ServiceError::missingArgument(std::move(argument), std::move(usage));
    return std::move(*value);
}

}  // namespace

MCPToolDispatcher::MCPToolDispatcher(std::shared_ptr<DesktopServiceProtocol> service,
                                     std::shared_ptr<MCPExtensionToolPack> extensionPack,
                                     std::optional<BrokerContext> brokerContext,
                                     const Environment& environment)
    : service_(std::move(service)),
      extensionPack_(std::move(extensionPack)),
      brokerContext_(std::move(brokerContext)),
      environment_(environment) {}

Json MCPToolDispatcher::dispatch(const std::string& toolName, const Json& args, const MCPCallContext& context) {
    DesktopServiceProtocol& service = *service_;

    // One of the five actions, with or without an approval ticket; the
    // answer is written under the tool's own command name.
    auto runAction = [&](std::string_view command, DesktopActionRequest request,
                         std::optional<std::string> sessionId) {
        DesktopActionCommand run{.request = std::move(request),
                                 .approvalTicket = textArg(args, {"approval_ticket", "approvalTicket"}),
                                 .sessionId = std::move(sessionId)};
        if (brokerContext_) {
            run.callerId = brokerContext_->conversationId;
            run.spaceId = brokerContext_->spaceId;
        }
        return payloads::actionResult(command, runDesktopAction(service, run));
    };

    if (toolName == "desktop_status") {
        return payloads::envelope("status", payloads::toJSONObject(service.status(false)));
    }
    if (toolName == "desktop_permissions") {
        bool prompt = boolArg(args, {"promptIfNeeded"}).value_or(false);
        return payloads::envelope("permissions", payloads::toJSONObject(service.permissions(prompt)));
    }
    if (toolName == "desktop_list_apps") {
        return payloads::envelope("list_apps",
                                  Json{{"apps", payloads::toJSONObject(service.listApplications())}});
    }
    if (toolName == "desktop_list_windows") {
        return payloads::envelope("list_windows",
                                  Json{{"windows", payloads::toJSONObject(service.listWindows())}});
    }
    if (toolName == "desktop_snapshot") {
        std::string app = required(textArg(args, {"app"}), "app", "Parameter 'app' is required");
        bool skeleton = boolArg(args, {"skeleton"}).value_or(false);
        int64_t depth = integerArg(args, {"max_depth", "maxDepth"}).value_or(12);
        int64_t elements =
            std::clamp<int64_t>(integerArg(args, {"max_elements", "maxElements"}).value_or(1000), 1,
                                SnapshotOptions::maxElementsCap);
        std::optional<std::string> window = textArg(args, {"window", "windowId"});
        std::optional<std::string> sessionId = sessionArg(args);
        SnapshotOptions options =
            SnapshotOptions::make(skeleton, depth, elements, 256, true, std::move(window));
        return payloads::envelope("snapshot",
                                  payloads::toJSONObject(service.snapshot(app, options, sessionId)));
    }
    if (toolName == "desktop_click") {
        std::string ref = required(textArg(args, {"ref", "refId"}), "ref", "Parameter 'ref' is required");
        bool headed = boolArg(args, {"headed"}).value_or(false);
        return runAction("click", {.action = DesktopAction::click, .refId = ref, .headed = headed},
                         sessionArg(args));
    }
    if (toolName == "desktop_type") {
        std::optional<std::string> ref = textArg(args, {"ref", "refId"});
        std::optional<std::string> text = textArg(args, {"text"});
        if (!ref || !text) {
            throw ServiceError::missingArgument("ref/text", "Parameters 'ref' and 'text' are required");
        }
        bool clearFirst = boolArg(args, {"clearFirst", "clear"}).value_or(false);
        return runAction(
            "type", {.action = DesktopAction::type, .refId = *ref, .text = *text, .clearExisting = clearFirst},
            sessionArg(args));
    }
    if (toolName == "desktop_set_value") {
        std::optional<std::string> ref = textArg(args, {"ref", "refId"});
        std::optional<std::string> value = textArg(args, {"value"});
        if (!ref || !value) {
            throw ServiceError::missingArgument("ref/value", "Parameters 'ref' and 'value' are required");
        }
        return runAction("set_value", {.action = DesktopAction::setValue, .refId = *ref, .value = *value},
                         sessionArg(args));
    }
    if (toolName == "desktop_press") {
        std::optional<std::string> combo = textArg(args, {"combo", "keys"});
        std::optional<std::string> app = textArg(args, {"app"});
        if (!combo || !app) {
            throw ServiceError::missingArgument("combo/app", "Parameters 'combo' and 'app' are required");
        }
        std::optional<std::string> window = textArg(args, {"window", "windowId"});
        return runAction("press",
                         {.action = DesktopAction::press, .combo = *combo, .app = *app, .windowId = window},
                         std::nullopt);
    }
    if (toolName == "desktop_focus") {
        std::string ref = required(textArg(args, {"ref", "refId"}), "ref", "Parameter 'ref' is required");
        return runAction("focus", {.action = DesktopAction::focus, .refId = ref}, sessionArg(args));
    }
    if (toolName == "desktop_approve_ticket") {
        throw ServiceError::unsupportedOperation(
            "desktop_approve_ticket", "This server cannot approve its own tickets. Next: a person runs " +
                                          std::string(KestraneIdentity::command) +
                                          " approve <ticketId>, then retries with approval_ticket.");
    }
    if (toolName == "desktop_reject_ticket") {
        std::string ticketId = required(textArg(args, {"ticket_id", "ticketId"}), "ticket_id",
                                        "Parameter 'ticket_id' is required");
        std::optional<std::string> rejectedBy = textArg(args, {"rejected_by", "rejectedBy"});
        std::optional<std::string> reason = textArg(args, {"reason"});
        ApprovalTicket ticket = service.rejectTicket(ticketId, rejectedBy, reason);
        // Any client that knows a ticket id may reject it; the typed text and
        // field values stay out of the answer.
        return payloads::envelope("reject_ticket",
                                  payloads::toJSONObject(payloads::withoutTypedValues(std::move(ticket))));
    }
    if (toolName == "desktop_get_ticket") {
        std::string ticketId = required(textArg(args, {"ticket_id", "ticketId"}), "ticket_id",
                                        "Parameter 'ticket_id' is required");
        const std::optional<ApprovalTicket> ticket = service.getTicket(ticketId);
        if (!ticket) throw ServiceError::ticketNotFound(ticketId);
        return payloads::envelope("get_ticket", payloads::toJSONObject(payloads::redactTicket(*ticket)));
    }
    if (toolName == "desktop_diff_snapshots") {
        std::string app = required(textArg(args, {"app"}), "app", "Parameter 'app' is required");
        return payloads::envelope("diff_snapshots",
                                  payloads::toJSONObject(diffLatest(service, app, sessionArg(args))));
    }
    if (toolName == "desktop_find_elements") {
        std::string app = required(textArg(args, {"app"}), "app", "Parameter 'app' is required");
        std::optional<std::string> sessionId = sessionArg(args);
        ElementQueryCriteria criteria = findCriteria(textArg(args, {"role"}), textArg(args, {"text"}),
                                                     textArg(args, {"value"}), textArg(args, {"identifier"}));
        criteria.maxResults = clampedNumberArg(args, "limit", 1, 200).value_or(25);
        return payloads::envelope("find_elements",
                                  payloads::toJSONObject(findElements(service, app, criteria, sessionId)));
    }
    if (toolName == "desktop_verify_state") {
        std::string ref = required(textArg(args, {"ref", "refId"}), "ref", "Parameter 'ref' is required");
        std::optional<std::string> role = textArg(args, {"expected_role", "expectedRole"});
        std::optional<std::string> value = textArg(args, {"expected_value", "expectedValue"});
        std::optional<std::string> desc = textArg(args, {"expected_desc", "expectedDesc"});
        std::optional<std::string> sessionId = sessionArg(args);
        return payloads::envelope(
            "verify_state", payloads::toJSONObject(service.verifyState(ref, role, value, desc, sessionId)));
    }
    if (toolName == "desktop_session_status") {
        std::string sessionId = sessionArg(args).value_or("default");
        return payloads::envelope("session_status",
                                  payloads::toJSONObject(service.getSessionControlStatus(sessionId)));
    }
    if (toolName == "desktop_human_takeover") {
        return humanTakeover(args);
    }

    // Not a desktop tool.
    PermissionGrantLedger::assertNoMCPGrantMutation(toolName);
    if (extensionPack_ && extensionPack_->handlesTool(toolName)) {
        if (environment_.flag(disableCommanderVariable)) throw CommanderError::profileToolDisabled(toolName);
        return extensionPack_->dispatchToolInContext(toolName, args.is_object() ? args : Json::object(), context);
    }
    if (CommanderToolNames::allSet().contains(toolName) ||
        CommanderMemoryToolNames::allSet().contains(toolName)) {
        throw CommanderError::profileToolDisabled(toolName);
    }
    throw ServiceError::unsupportedOperation(toolName, "Tool '" + toolName + "' is not recognized.");
}

// From an agent, a takeover may only be ended by the engine that started it:
// a person's takeover (from the command line) and the latch a failed handover
// sets hold until a person releases them, and an agent cannot first replace a
// person's takeover with its own and then release that.
Json MCPToolDispatcher::humanTakeover(const Json& args) {
    std::string action =
        required(textArg(args, {"action"}), "action", "'action' ('initiate' or 'release') is required");
    std::string sessionId = sessionArg(args).value_or("default");
    std::string operatorId = textArg(args, {"operator_id", "operatorId"}).value_or("human_operator");
    std::optional<std::string> reason = textArg(args, {"reason"});
    std::optional<std::string> checkpoint = textArg(args, {"checkpoint"});

    std::string lowered = Text::toLower(action);
    bool initiate = lowered == "initiate" || lowered == "takeover";
    if (!initiate && lowered != "release") {
        throw ServiceError::invalidParameter("action", "Action must be 'initiate' or 'release'");
    }

    SessionLockRecord current = service_->getSessionControlStatus(sessionId);
    if (current.controlState == SessionControlState::humanTakeover && !startedHere(sessionId, current)) {
        throw ServiceError::humanTakeoverActive(
            sessionId, current.takeoverReason.value_or("Operator in manual control."));
    }

    SessionLockRecord record;
    if (initiate) {
        record = service_->initiateTakeover(sessionId, operatorId, reason);
        std::lock_guard lock(takeoverMutex_);
        ownTakeovers_[sessionId] = TakeoverMark{record.takeoverAt, record.serverInstanceId, record.lockedBy};
    } else if (current.controlState == SessionControlState::agentLocked) {
        // An agent lock belongs to the remote session coordinator; releasing a
        // takeover leaves it alone.
        record = current;
    } else {
        record = service_->releaseTakeover(sessionId, checkpoint);
        std::lock_guard lock(takeoverMutex_);
        ownTakeovers_.erase(sessionId);
    }
    return payloads::envelope("human_takeover", payloads::toJSONObject(record));
}

bool MCPToolDispatcher::startedHere(std::string_view sessionId, const SessionLockRecord& record) const {
    std::lock_guard lock(takeoverMutex_);
    auto it = ownTakeovers_.find(sessionId);
    if (it == ownTakeovers_.end()) return false;
    return it->second.takeoverAt == record.takeoverAt &&
           it->second.serverInstanceId == record.serverInstanceId && it->second.lockedBy == record.lockedBy;
}

}  // namespace kestrane
