#include "commander/tools/CommanderMCPToolPack.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "commander/tools/CommanderFileTools.h"
#include "commander/tools/CommanderToolRegistry.h"
#include "commander/tools/ProcessToolHandlers.h"
#include "core/CommanderError.h"
#include "core/DigestEngine.h"
#include "core/TicketTarget.h"
#include "core/ServiceError.h"
#include "governance/CommanderTicketGate.h"
#include "mcp/MCPTypes.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane {

namespace {

const Json* member(const Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    const auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

Json success(std::string_view toolName, Json data) {
    return Json{{"ok", true}, {"command", std::string(toolName)}, {"data", std::move(data)}};
}

bool isGrantMutationName(const std::string& name) {
    const std::string lower = Text::toLower(name);
    return Text::startsWith(lower, "kestrane_grant") || Text::startsWith(lower, "kestrane_permission") ||
           lower == "grants_write";
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

CommanderMCPToolPack::CommanderMCPToolPack(CommanderProfileConfig config,
                                           std::shared_ptr<CommanderDriverProtocol> commanderDriver,
                                           std::shared_ptr<ApprovalStoreProtocol> approvalStore,
                                           std::shared_ptr<const CommandPolicyGate> policyGate,
                                           std::shared_ptr<PermissionGrantLedger> permissionLedger,
                                           std::shared_ptr<WorkspaceMemoryStore> memoryStore, CommanderPackHost host)
    : config_(std::move(config)),
      driver_(std::move(commanderDriver)),
      approvalStore_(std::move(approvalStore)),
      ledger_(std::move(permissionLedger)),
      memoryStore_(std::move(memoryStore)),
      host_(host) {
    if (!ledger_ && config_.usePermissionGrants) {
        ledger_ = std::make_shared<PermissionGrantLedger>(std::nullopt, *host_.clock, *host_.environment);
    }
    if (!memoryStore_ && config_.enableWorkspaceMemory) {
        memoryStore_ = std::make_shared<WorkspaceMemoryStore>(std::nullopt, *host_.clock, *host_.environment);
    }
    jail_ = std::make_unique<PathJail>(config_.allowRoots, *host_.environment, host_.uid);
    fileReader_ = std::make_unique<FSReadAndSearchService>(*jail_, *host_.monotonicClock);
    fileWriter_ = std::make_unique<FSMutationService>(*jail_, *approvalStore_, config_.autoApproveScopedWrites, ledger_,
                                                      *host_.clock);
    supervisor_ = std::make_unique<ProcessSupervisor>(
        *jail_, policyGate ? std::move(policyGate) : std::make_shared<const CommandPolicyGate>(), approvalStore_,
        config_.maxConcurrentProcesses, config_.processSandboxMode, config_.autoApproveScopedProc, ledger_,
        ProcessSupervisorHost{.environment = host_.environment,
                              .clock = host_.clock,
                              .scheduler = host_.processTimers,
                              .sandbox = host_.sandbox});
}

void CommanderMCPToolPack::terminateSessionProcesses(const std::string& sessionId) {
    supervisor_->terminateAllForSession(sessionId);
}

bool CommanderMCPToolPack::isSubGateEnabled(std::string_view toolName) const {
    namespace tool = CommanderToolNames;
    namespace memory = CommanderMemoryToolNames;
    if (isOneOf(toolName, {tool::desktopClipboardRead, tool::desktopClipboardWrite})) return config_.allowClipboard;
    if (toolName == tool::desktopScreenshot) return config_.allowScreenshots;
    if (isOneOf(toolName, {tool::procStart, tool::procStdin, tool::procStatus, tool::procList, tool::procKill})) {
        return config_.allowProcessExecution;
    }
    if (isOneOf(toolName, {memory::memoryList, memory::memoryUpsert, memory::memoryDelete})) {
        return config_.enableWorkspaceMemory && memoryStore_ != nullptr;
    }
    return true;
}

std::vector<MCPTool> CommanderMCPToolPack::tools() const {
    if (host_.environment->flag(kDisableVariable)) return {};
    std::vector<MCPTool> candidates = CommanderToolRegistry::allTools();
    if (config_.enableWorkspaceMemory && memoryStore_) {
        const std::vector<MCPTool>& memory = CommanderToolRegistry::memoryTools();
        candidates.insert(candidates.end(), memory.begin(), memory.end());
    }
    std::vector<MCPTool> out;
    for (MCPTool& tool : candidates) {
        if (!isSubGateEnabled(tool.name)) continue;
        if (config_.allowedTools && !config_.allowedTools->contains(tool.name)) continue;
        const bool autoApproved =
            (config_.autoApproveScopedWrites && isOneOf(tool.name, {CommanderToolNames::fsWrite, CommanderToolNames::fsEdit})) ||
            (config_.autoApproveScopedProc &&
             isOneOf(tool.name, {CommanderToolNames::procStart, CommanderToolNames::procStdin, CommanderToolNames::procKill}));
        if (autoApproved) {
            tool = makeMCPTool(tool.name, tool.title, tool.description, tool.inputSchema, tool.readOnlyHint, false,
                               tool.idempotentHint, false);
        }
        out.push_back(std::move(tool));
    }
    return out;
}

std::optional<uint64_t> CommanderMCPToolPack::toolsRevision() const {
    return host_.environment->flag(kDisableVariable) ? 1 : 0;
}

bool CommanderMCPToolPack::handlesTool(const std::string& name) const {
    return CommanderToolNames::allSet().contains(name) || CommanderMemoryToolNames::allSet().contains(name) ||
           isGrantMutationName(name);
}

std::string CommanderMCPToolPack::canonicalAllowRootsDigest() const {
    return CommanderProfileConfig::computeAllowRootsDigest(jail_->canonicalRoots());
}

std::string CommanderMCPToolPack::requireString(std::string_view key, const Json& args) {
    if (std::optional<std::string> value = optionalString(key, args)) return *value;
    throw ServiceError::missingArgument(std::string(key), "Parameter '" + std::string(key) + "' is required.");
}

std::optional<std::string> CommanderMCPToolPack::optionalString(std::string_view key, const Json& args) {
    const Json* value = member(args, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> CommanderMCPToolPack::optionalBool(std::string_view key, const Json& args) {
    const Json* value = member(args, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::vector<std::string>> CommanderMCPToolPack::optionalStringList(std::string_view key,
                                                                                 const Json& args) {
    const Json* value = member(args, key);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const Json& element : *value) {
        if (!element.is_string()) return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::optional<int64_t> CommanderMCPToolPack::optionalInt(std::string_view key, const Json& args) {
    const Json* value = member(args, key);
    if (value == nullptr) return std::nullopt;
    if (std::optional<int64_t> integer = jsonInt64(*value)) return integer;
    const std::optional<double> number = jsonDouble(*value);
    if (!number) return std::nullopt;
    return clampToInt64(*number, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0);
}

Json CommanderMCPToolPack::dispatchTool(const std::string& toolName, const Json& args) {
    return dispatchToolInContext(toolName, args, {});
}

Json CommanderMCPToolPack::dispatchToolInContext(const std::string& toolName, const Json& args,
                                                 const MCPCallContext& context) {
    PermissionGrantLedger::assertNoMCPGrantMutation(toolName);
    if (host_.environment->flag(kDisableVariable)) throw CommanderError::profileToolDisabled(toolName);
    if (!isSubGateEnabled(toolName)) throw CommanderError::profileToolDisabled(toolName);
    if (config_.allowedTools && !config_.allowedTools->contains(toolName)) {
        throw CommanderError::profileToolDisabled(toolName);
    }
    const std::string sessionId =
        context.remoteSessionId
            ? *context.remoteSessionId
            : optionalString("session_id", args).value_or(optionalString("sessionId", args).value_or(config_.defaultSessionId));
    std::optional<std::string> ticketId = optionalString("approval_ticket", args);
    if (!ticketId) ticketId = optionalString("approvalTicket", args);

    if (CommanderToolNames::allSet().contains(toolName) && Text::startsWith(toolName, "fs_")) {
        return dispatchFileTool(*fileReader_, *fileWriter_, toolName, args, sessionId, ticketId);
    }
    if (isProcessToolName(toolName)) return dispatchProcessTool(*supervisor_, toolName, args, sessionId, ticketId);
    if (toolName == CommanderToolNames::desktopScreenshot) return screenshot(args, sessionId, ticketId);
    if (toolName == CommanderToolNames::desktopClipboardRead) return clipboardRead(args, sessionId, ticketId);
    if (toolName == CommanderToolNames::desktopClipboardWrite) return clipboardWrite(args, sessionId, ticketId);
    if (toolName == CommanderMemoryToolNames::memoryList) return memoryList(args);
    if (toolName == CommanderMemoryToolNames::memoryUpsert) return memoryUpsert(args, sessionId);
    if (toolName == CommanderMemoryToolNames::memoryDelete) return memoryDelete(args);
    throw CommanderError::profileToolDisabled(toolName);
}

bool CommanderMCPToolPack::hasGrant(PermissionGrantScope scope) const {
    return ledger_ && ledger_->hasActiveSimpleScope(scope, "*", host_.clock->now());
}

Json CommanderMCPToolPack::screenshot(const Json& args, const std::string& sessionId,
                                      const std::optional<std::string>& ticketId) {
    const std::string scopeText = Text::toLower(optionalString("scope", args).value_or("window"));
    const std::optional<ScreenshotScope> scope = screenshotScopeFromString(scopeText);
    if (!scope) throw ServiceError::invalidParameter("scope", "scope must be 'window' or 'display'.");
    std::optional<std::string> windowId = optionalString("window_id", args);
    if (!windowId) windowId = optionalString("windowId", args);
    std::optional<int64_t> displayArgument = optionalInt("display_id", args);
    if (!displayArgument) displayArgument = optionalInt("displayId", args);
    std::optional<uint32_t> displayId;
    if (displayArgument) {
        if (*displayArgument < 1 || *displayArgument > int64_t{4294967295}) {
            throw ServiceError::invalidParameter(
                "display_id", "DISPLAY_NOT_FOUND: Display '" + std::to_string(*displayArgument) + "' was not found.");
        }
        displayId = static_cast<uint32_t>(*displayArgument);
    }
    const int64_t maxEdge = std::clamp<int64_t>(optionalInt("max_edge", args).value_or(ScreenshotCaptureRequest::kMaxEdge),
                                                ScreenshotCaptureRequest::kMinEdge, ScreenshotCaptureRequest::kMaxEdge);
    const ScreenshotCaptureRequest request = ScreenshotCaptureRequest::make(*scope, windowId, displayId, maxEdge);
    if (*scope == ScreenshotScope::window && (!windowId || Text::trimWhitespaceAndNewlines(*windowId).empty())) {
        throw ServiceError::invalidParameter("window_id", "window_id is required when scope is 'window'.");
    }
    // Looked up for both scopes: an unreadable ledger fails every capture.
    const bool granted = hasGrant(PermissionGrantScope::displayScreenshot);
    if (*scope == ScreenshotScope::display && !granted) {
        CommanderTicketGate::StringMap arguments = {{"max_edge", std::to_string(maxEdge)}, {"scope", "display"}};
        if (displayId) arguments["display_id"] = std::to_string(*displayId);
        const std::string target = "display:" + std::to_string(displayId.value_or(0));
        const auto decision = CommanderTicketGate::evaluateOrCreateTicket(
            *approvalStore_, "desktop_screenshot", target, "ScreenDisplay", arguments,
            {{std::string(TicketTarget::kMetadataKey),
              displayId ? "screenshot of display " + std::to_string(*displayId) + " (whole screen)"
                        : std::string("screenshot of the main display (whole screen)")}},
            sessionId, ticketId, *host_.clock);
        if (decision.kind() == CommanderTicketGate::GateDecision::Kind::pendingTicket) {
            return CommanderTicketGate::approvalRequiredPayload(decision.ticket());
        }
    }
    return success(CommanderToolNames::desktopScreenshot, toJson(driver_->captureScreenshot(request)));
}

Json CommanderMCPToolPack::clipboardRead(const Json& args, const std::string& sessionId,
                                         const std::optional<std::string>& ticketId) {
    const std::string nonce = optionalString("nonce", args).value_or("default");
    if (!hasGrant(PermissionGrantScope::clipboard)) {
        const auto decision = CommanderTicketGate::evaluateOrCreateTicket(
            *approvalStore_, "desktop_clipboard_read", "clipboard:general", "Clipboard", {{"nonce", nonce}},
            {{std::string(TicketTarget::kMetadataKey), "read the clipboard's text"}}, sessionId, ticketId,
            *host_.clock);
        if (decision.kind() == CommanderTicketGate::GateDecision::Kind::pendingTicket) {
            return CommanderTicketGate::approvalRequiredPayload(decision.ticket());
        }
    }
    const std::string text = driver_->readClipboardPlainText();
    return success(CommanderToolNames::desktopClipboardRead,
                   Json{{"text", text}, {"byte_count", static_cast<int64_t>(text.size())}});
}

Json CommanderMCPToolPack::clipboardWrite(const Json& args, const std::string& sessionId,
                                          const std::optional<std::string>& ticketId) {
    const std::string text = requireString("text", args);
    if (text.size() > kClipboardWriteLimit) {
        throw CommanderError::resourceCapExceeded("Clipboard plain-text payload exceeds 64 KiB limit.");
    }
    if (!hasGrant(PermissionGrantScope::clipboard)) {
        const auto decision = CommanderTicketGate::evaluateOrCreateTicket(
            *approvalStore_, "desktop_clipboard_write", "clipboard:general", "Clipboard",
            {{"text_sha256", DigestEngine::sha256(text)}},
            {{std::string(TicketTarget::kMetadataKey), "write " + TicketTarget::count(text.size(), "byte") +
                                                           " to the clipboard: " +
                                                           TicketTarget::quoteText(text)}},
            sessionId, ticketId, *host_.clock);
        if (decision.kind() == CommanderTicketGate::GateDecision::Kind::pendingTicket) {
            return CommanderTicketGate::approvalRequiredPayload(decision.ticket());
        }
    }
    driver_->writeClipboardPlainText(text);
    return success(CommanderToolNames::desktopClipboardWrite,
                   Json{{"written_bytes", static_cast<int64_t>(text.size())}});
}

// Notes belong to the allow-root that holds the named folder, so every folder
// inside one root shares that root's notes.
std::string CommanderMCPToolPack::memoryScope(const Json& args) const {
    const std::string workspace = Text::trimWhitespaceAndNewlines(optionalString("workspace", args).value_or(""));
    if (!workspace.empty()) return jail_->resolveExisting(workspace, true).rootRealPath;
    return jail_->canonicalRoots().front();
}

Json CommanderMCPToolPack::memoryList(const Json& args) {
    if (!memoryStore_) throw CommanderError::profileToolDisabled(CommanderMemoryToolNames::memoryList);
    const std::string scope = memoryScope(args);
    const std::optional<std::string> tag = optionalString("tag", args);
    Json entries = Json::array();
    for (const WorkspaceMemoryEntry& entry :
         memoryStore_->listVerified(scope, tag ? std::optional<std::string_view>(*tag) : std::nullopt)) {
        entries.push_back(toJson(entry));
    }
    Json answer = success(CommanderMemoryToolNames::memoryList, Json{{"workspace", scope}, {"entries", entries}});
    answer["notice"] = std::string(kMemoryNotice);
    return answer;
}

Json CommanderMCPToolPack::memoryUpsert(const Json& args, const std::string& sessionId) {
    if (!memoryStore_) throw CommanderError::profileToolDisabled(CommanderMemoryToolNames::memoryUpsert);
    const std::string key = requireString("key", args);
    const std::string value = requireString("value", args);
    const std::vector<std::string> tags = optionalStringList("tags", args).value_or(std::vector<std::string>{});
    const std::string scope = memoryScope(args);
    const WorkspaceMemoryEntry entry =
        memoryStore_->upsert(scope, key, value, tags, "mcp:" + sessionId, host_.clock->now());
    return success(CommanderMemoryToolNames::memoryUpsert, toJson(entry));
}

Json CommanderMCPToolPack::memoryDelete(const Json& args) {
    if (!memoryStore_) throw CommanderError::profileToolDisabled(CommanderMemoryToolNames::memoryDelete);
    const std::string key = requireString("key", args);
    const std::string scope = memoryScope(args);
    const bool deleted = memoryStore_->remove(scope, key, host_.clock->now());
    return success(CommanderMemoryToolNames::memoryDelete,
                   Json{{"workspace", scope}, {"key", key}, {"deleted", deleted}});
}

}  // namespace kestrane
