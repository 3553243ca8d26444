#include "mcp/MCPToolDispatcher.h"

#include "core/CommanderError.h"
#include "core/ServiceError.h"
#include "desktop/DesktopCommandRunner.h"
#include "governance/PermissionGrantLedger.h"
#include "mcp/ToolResultPayloads.h"
#include "mcp/ToolTable.h"
#include "support/Json.h"

namespace kestrane {

MCPToolDispatcher::MCPToolDispatcher(std::shared_ptr<DesktopServiceProtocol> service,
                                     std::shared_ptr<MCPExtensionToolPack> extensionPack,
                                     std::optional<BrokerContext> brokerContext,
                                     const Environment& environment)
    : service_(std::move(service)),
      extensionPack_(std::move(extensionPack)),
      brokerContext_(std::move(brokerContext)),
      environment_(environment) {}

Json MCPToolDispatcher::runAction(std::string_view command, DesktopActionRequest request,
                                  std::optional<std::string> sessionId, std::optional<std::string> ticket) {
    DesktopActionCommand run{.request = std::move(request),
                             .approvalTicket = std::move(ticket),
                             .sessionId = std::move(sessionId)};
    if (brokerContext_) {
        run.callerId = brokerContext_->conversationId;
        run.spaceId = brokerContext_->spaceId;
    }
    return ToolResultPayloads::actionResult(command, runDesktopAction(*service_, run));
}

Json MCPToolDispatcher::dispatch(const std::string& toolName, const Json& args,
                                 const MCPCallContext& context) {
    if (const ToolRecord* record = ToolTable::find(toolName);
        record != nullptr && record->mcpHandler != nullptr) {
        return record->mcpHandler(DesktopToolCall{.dispatcher = *this, .args = args});
    }

    // Not a desktop tool.
    PermissionGrantLedger::assertNoMCPGrantMutation(toolName);
    if (extensionPack_ && extensionPack_->handlesTool(toolName)) {
        if (environment_.flag(disableCommanderVariable)) throw CommanderError::profileToolDisabled(toolName);
        return extensionPack_->dispatchToolInContext(toolName, args.is_object() ? args : Json::object(),
                                                     context);
    }
    if (ToolTable::isCommanderTool(toolName)) {
        throw CommanderError::profileToolDisabled(toolName);
    }
    throw ServiceError::unsupportedOperation(toolName, "Tool '" + toolName + "' is not recognized.");
}

// From an agent, a takeover may only be ended by the engine that started it:
// a person's takeover (from the command line) and the latch a failed handover
// sets hold until a person releases them, and an agent cannot first replace a
// person's takeover with its own and then release that.
Json MCPToolDispatcher::humanTakeover(const HumanTakeoverRequest& request) {
    const std::string& sessionId = request.sessionId;
    SessionLockRecord current = service_->getSessionControlStatus(sessionId);
    if (current.controlState == SessionControlState::humanTakeover && !startedHere(sessionId, current)) {
        throw ServiceError::humanTakeoverActive(
            sessionId, current.takeoverReason.value_or("Operator in manual control."));
    }

    SessionLockRecord record;
    if (request.initiate) {
        record = service_->initiateTakeover(sessionId, request.operatorId, request.reason);
        std::lock_guard lock(takeoverMutex_);
        ownTakeovers_[sessionId] = TakeoverMark{record.takeoverAt, record.serverInstanceId, record.lockedBy};
    } else if (current.controlState == SessionControlState::agentLocked) {
        // An agent lock belongs to the remote session coordinator; releasing a
        // takeover leaves it alone.
        record = current;
    } else {
        record = service_->releaseTakeover(sessionId, request.checkpoint);
        std::lock_guard lock(takeoverMutex_);
        ownTakeovers_.erase(sessionId);
    }
    return ToolResultPayloads::envelope("human_takeover", ToolResultPayloads::toJSONObject(record));
}

bool MCPToolDispatcher::startedHere(std::string_view sessionId, const SessionLockRecord& record) const {
    std::lock_guard lock(takeoverMutex_);
    auto it = ownTakeovers_.find(sessionId);
    if (it == ownTakeovers_.end()) return false;
    return it->second.takeoverAt == record.takeoverAt &&
           it->second.serverInstanceId == record.serverInstanceId && it->second.lockedBy == record.lockedBy;
}

}  // namespace kestrane
