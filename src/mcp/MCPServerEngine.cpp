#include "mcp/MCPServerEngine.h"

#include <sys/uio.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "core/ApprovalError.h"
#include "core/CommanderError.h"
#include "core/DriverError.h"
#include "core/KestraneIdentity.h"
#include "core/ReferenceStoreError.h"
#include "core/RemoteError.h"
#include "core/ServiceError.h"
#include "governance/BrokerAllowlistGate.h"
#include "governance/KillSwitchController.h"
#include "governance/PermissionGrant.h"
#include "governance/WorkspaceMemorySecretGuard.h"
#include "mcp/PlainRequest.h"
#include "mcp/ToolRegistry.h"
#include "mcp/ToolTable.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/LazyLibrary.h"
#include "support/Numbers.h"

namespace kestrane {

namespace {

constexpr std::string_view kLatestVersion = "2025-06-18";
constexpr std::string_view kFallbackVersion = "2024-11-05";

constexpr size_t kReadChunk = 64 * 1024;

const Json* objectMember(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json* stringMember(const Json& object, std::string_view key) {
    const Json* value = objectMember(object, key);
    return value != nullptr && value->is_string() ? value : nullptr;
}

// An integer member of the result data, as the summary records it.
std::optional<int64_t> integerMember(const Json& object, std::string_view key) {
    const Json* value = objectMember(object, key);
    return value == nullptr ? std::nullopt : jsonInt64(*value);
}

// The id as writeJson writes it.
std::string idText(const JSONRPCId& id) {
    if (const auto* number = std::get_if<int64_t>(&id.rawValue())) return std::to_string(*number);
    return writeJson(id.toJson());
}

// Writes `text` and a line feed with one writev, so a reader on a pipe wakes
// once per answer and the answer is not copied to append the line feed.
// Retries EINTR and short counts; 0 or the errno of the failure (EIO for a
// write of nothing).
int writeLine(int fd, std::string_view text) {
    static const char lineFeed = '\n';
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>(&lineFeed), 1}};
    iovec* next = parts;
    int left = 2;
    while (left > 0) {
        const ssize_t n = ::writev(fd, next, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        auto done = static_cast<size_t>(n);
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return 0;
}

// Each catalogue tool's encoding, made once: the catalogue never changes.
const std::vector<std::string>& catalogueEncodings() {
    static const std::vector<std::string> encodings = [] {
        std::vector<std::string> out;
        for (const MCPTool& tool : ToolRegistry::allTools()) out.push_back(writeJson(toJson(tool)));
        return out;
    }();
    return encodings;
}

}  // namespace

MCPServerEngine::MCPServerEngine(MCPServerEngineOptions options)
    : service_(std::move(options.service)),
      extensionPack_(std::move(options.extensionPack)),
      toolFilter_(std::move(options.toolFilter)),
      brokerContext_(std::move(options.brokerContext)),
      auditEmitter_(std::move(options.auditEmitter)),
      inputFd_(options.inputFd),
      outputFd_(options.outputFd),
      errorFd_(options.errorFd),
      environment_(*options.environment),
      clock_(*options.clock) {
    if (!service_) throw std::invalid_argument("MCPServerEngine needs a desktop service");
    if (!toolFilter_ && brokerContext_) {
        auto killSwitch = std::make_shared<KillSwitchController>(
            std::nullopt, KillSwitchController::ContextChecker{}, environment_);
        toolFilter_ =
            std::make_shared<BrokerAllowlistGate>(brokerContext_->effectivePolicy, std::move(killSwitch));
    }
    dispatcher_ = std::make_unique<MCPToolDispatcher>(service_, extensionPack_, brokerContext_, environment_);
}

// ---------------------------------------------------------------------------
// Diagnostics and state

void MCPServerEngine::logDiagnostic(std::string_view message) const {
    std::string line = "[ORVANTO_MCP] [" + iso8601(clock_.now()) + "] ";
    line += message;
    line += '\n';
    (void)writeAll(errorFd_, line);  // a diagnostic that cannot be written is dropped
}

void MCPServerEngine::setState(ServerState state) {
    std::lock_guard guard(lock_);
    state_.store(state);
}

// ---------------------------------------------------------------------------
// The stdio loop

void MCPServerEngine::run() {
    logDiagnostic("Starting MCPServerEngine on standard input/output...");
    if (state() == ServerState::shutdown) return;

    // Writes one answer and its line feed in one write, so the client wakes
    // once per answer; false when the client is gone (EPIPE with SIGPIPE
    // ignored): stop serving.
    const auto answer = [this](const std::optional<std::string>& response) {
        return !response || writeLine(outputFd_, *response) == 0;
    };
    const auto refuseLongLine = [&] {
        return answer(encodeError(JSONRPCId::null(), JSONRPCError::messageTooLarge(maxLineBytes)));
    };

    std::string buffer;  // never more than maxLineBytes plus one chunk
    size_t scanned = 0;  // bytes of `buffer` already known to hold no line feed
    bool discarding = false;  // inside a line already known to be too long
    // Not zero-filled: only the bytes a read brings in are ever touched.
    const auto chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
    for (;;) {
        ssize_t n = ::read(inputFd_, chunk.get(), kReadChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the input is unusable; nothing more can arrive
        }
        if (n == 0) {
            logDiagnostic("Standard input EOF reached. Exiting engine loop.");
            return;  // a last line without its line feed is dropped
        }
        std::string_view incoming(chunk.get(), static_cast<size_t>(n));
        if (discarding) {
            const size_t newline = incoming.find('\n');
            if (newline == std::string_view::npos) continue;
            discarding = false;
            if (!refuseLongLine()) return;
            incoming.remove_prefix(newline + 1);
        }
        buffer.append(incoming);

        size_t lineStart = 0;
        for (;;) {
            size_t newline = buffer.find('\n', std::max(lineStart, scanned));
            if (newline == std::string::npos) break;
            std::string_view line(buffer.data() + lineStart, newline - lineStart);
            lineStart = newline + 1;
            if (line.size() > maxLineBytes) {
                if (!refuseLongLine()) return;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) continue;
            if (!answer(processMessage(line))) return;
        }
        buffer.erase(0, lineStart);
        if (buffer.size() > maxLineBytes) {
            // The unfinished line is already too long: drop what arrived and
            // the rest of it up to its line feed, which is then answered.
            buffer.clear();
            discarding = true;
        }
        scanned = buffer.size();
        if (state() == ServerState::shutdown) return;
    }
}

// ---------------------------------------------------------------------------
// Messages

std::optional<std::string> MCPServerEngine::processMessage(std::string_view data, const MCPCallContext& context) {
    try {
        // The plain form of the two small requests is answered without a
        // DOM; the answers are the ones the full path below gives.
        if (const std::optional<PlainRequest> plain = scanPlainRequest(data); plain && plain->jsonrpc == "2.0") {
            const bool ping = plain->method == "ping";
            if (ping || (plain->method == "tools/list" && state() != ServerState::uninitialized)) {
                const JSONRPCId id = plainRequestId(*plain);
                return ping ? pingAnswer(id) : handleToolsList(id);
            }
        }

        Json message;
        try {
            message = parseJson(data);
        } catch (const std::exception&) {
            return encodeError(JSONRPCId::null(), JSONRPCError::parseError());
        }
        if (!message.is_object()) return encodeError(JSONRPCId::null(), JSONRPCError::parseError());

        std::optional<JSONRPCId> id = extractJSONRPCId(message);
        const Json* version = stringMember(message, "jsonrpc");
        const Json* method = stringMember(message, "method");
        if (version == nullptr || version->get_ref<const std::string&>() != "2.0" || method == nullptr) {
            return encodeError(id.value_or(JSONRPCId::null()), JSONRPCError::invalidRequest());
        }
        const std::string& name = method->get_ref<const std::string&>();
        const Json* params = objectMember(message, "params");
        if (params != nullptr && !params->is_object()) params = nullptr;

        if (!id) {
            handleNotification(name);
            return std::nullopt;
        }
        if (state() == ServerState::uninitialized && name != "initialize" && name != "ping") {
            return encodeError(*id, JSONRPCError::serverNotInitialized());
        }
        if (name == "initialize") return handleInitialize(*id, params);
        if (name == "ping") return pingAnswer(*id);
        if (name == "tools/list") return handleToolsList(*id);
        if (name == "tools/call") return handleToolsCall(*id, params != nullptr ? *params : Json::object(), context);
        return encodeError(*id, JSONRPCError::methodNotFound(name));
    } catch (...) {
        return std::nullopt;  // only allocation failures get here; the caller writes nothing
    }
}

void MCPServerEngine::handleNotification(const std::string& method) {
    if (method == "notifications/initialized" || method == "initialized") {
        logDiagnostic("Received initialized notification. Server is active.");
        setState(ServerState::initialized);
    } else if (method == "notifications/cancelled" || method == "$/cancelRequest") {
        logDiagnostic("Request cancellation received.");
    } else {
        logDiagnostic("Absorbed notification: " + method);
    }
}

namespace {

// The tools that act on the desktop under an approval ticket, in catalogue order.
std::vector<std::string> ticketedTools() {
    std::vector<std::string> names;
    for (const ToolRecord& record : ToolTable::all()) {
        if (record.approvalKind) names.emplace_back(record.name);
    }
    return names;
}

}  // namespace

const std::string& MCPServerEngine::instructions() {
    static const std::string text =
        "Handshake: " + std::string(KestraneIdentity::handshake) + ". " +
        std::string(KestraneIdentity::displayName) +
        " is a free local Linux desktop accessibility MCP server. The command is " +
        std::string(KestraneIdentity::command) + ". Page: " + std::string(KestraneIdentity::page) +
        ". It starts with no account and no broker file. Typing is off unless the server starts with "
        "--interaction-mode handover or isolated. Use desktop_snapshot to capture element references (@ref "
        "IDs), "
        "and interact using " +
        ToolTable::inlineList(ticketedTools(), "or") +
        ". Mutating actions require a human approval ticket. A person runs " +
        std::string(KestraneIdentity::command) +
        " approve <ticketId>, then the caller retries with approval_ticket. This server cannot approve its "
        "own "
        "tickets. Destructive shortcuts stay blocked.";
    return text;
}

std::string MCPServerEngine::negotiateProtocolVersion(const std::optional<std::string>& requested) {
    if (!requested) return std::string(kFallbackVersion);
    if (*requested == kLatestVersion || *requested == kFallbackVersion) return *requested;
    return std::string(*requested < kLatestVersion ? kFallbackVersion : kLatestVersion);
}

std::optional<std::string> MCPServerEngine::handleInitialize(const JSONRPCId& id, const Json* params) {
    setState(ServerState::initializing);
    std::optional<std::string> requested;
    if (params != nullptr) {
        if (const Json* version = stringMember(*params, "protocolVersion"))
            requested = version->get<std::string>();
    }
    Json result = {
        {"protocolVersion", negotiateProtocolVersion(requested)},
        {"capabilities", {{"tools", {{"listChanged", false}}}}},
        {"serverInfo",
         {{"name", std::string(KestraneIdentity::packageId)},
          {"title", std::string(KestraneIdentity::displayName)},
          {"version", std::string(KestraneIdentity::version)},
          {"websiteUrl", std::string(KestraneIdentity::page)},
          {"icons", KestraneIdentity::serverIcons()}}},
        {"instructions", instructions()},
    };
    return encodeDictionaryResponse(id, std::move(result));
}

std::string MCPServerEngine::pingAnswer(const JSONRPCId& id) {
    return "{\"id\":" + idText(id) + ",\"jsonrpc\":\"2.0\",\"result\":{}}";
}

std::shared_ptr<const std::string> MCPServerEngine::listedToolsText() {
    // Which tools are listed is decided afresh at every call: the filter's
    // answer for each tool, the pack's list (its switches) and each pack tool
    // as it is now. The key names the encodings in list order:
    // catalogue tools by their index, pack tools by the serial of the cache
    // entry encoded from an equal tool (a new serial whenever a tool changes).
    const std::vector<MCPTool>& catalogue = ToolRegistry::allTools();
    const std::vector<std::string>& catalogueTexts = catalogueEncodings();
    std::vector<uint64_t> key;
    key.reserve(catalogue.size());
    for (size_t i = 0; i < catalogue.size(); ++i) {
        if (!toolFilter_ || toolFilter_->isToolAllowed(catalogue[i].name)) key.push_back(i);
    }
    std::vector<std::shared_ptr<const EncodedTool>> packEntries = packToolEntries();
    std::erase_if(packEntries, [&](const auto& entry) {
        return toolFilter_ && !toolFilter_->isToolAllowed(entry->tool.name);
    });
    for (const auto& entry : packEntries) key.push_back(entry->serial);

    std::lock_guard guard(toolCacheLock_);
    if (listedText_ && key == listedKey_) return listedText_;

    std::string text;
    const auto append = [&text](const std::string& encoded) {
        if (!text.empty()) text += ',';
        text += encoded;
    };
    const size_t listedFromCatalogue = key.size() - packEntries.size();
    for (size_t i = 0; i < listedFromCatalogue; ++i) append(catalogueTexts[key[i]]);
    for (const auto& entry : packEntries) append(entry->text);
    listedKey_ = std::move(key);
    listedText_ = std::make_shared<const std::string>(std::move(text));
    return listedText_;
}

std::vector<std::shared_ptr<const MCPServerEngine::EncodedTool>> MCPServerEngine::packToolEntries() {
    if (!extensionPack_) return {};
    // A pack that names the revision of its list is asked for the list only
    // when the revision moves; the revision is read before and after, so a
    // list is never kept under a revision it may not belong to.
    const std::optional<uint64_t> revision = extensionPack_->toolsRevision();
    if (revision) {
        std::lock_guard guard(toolCacheLock_);
        if (packRevision_ == revision) return packEntries_;
    }
    std::vector<MCPTool> tools = extensionPack_->tools();
    const bool keep = revision && extensionPack_->toolsRevision() == revision;

    std::lock_guard guard(toolCacheLock_);
    std::vector<std::shared_ptr<const EncodedTool>> entries;
    entries.reserve(tools.size());
    for (MCPTool& tool : tools) {
        auto it = toolCache_.find(tool.name);
        if (it == toolCache_.end() || !(it->second->tool == tool)) {
            std::string text = writeJson(toJson(tool));
            std::string name = tool.name;
            auto entry = std::make_shared<const EncodedTool>(
                EncodedTool{std::move(tool), std::move(text), nextToolSerial_++});
            it = toolCache_.insert_or_assign(std::move(name), std::move(entry)).first;
        }
        entries.push_back(it->second);
    }
    if (keep) {
        packRevision_ = revision;
        packEntries_ = entries;
    }
    return entries;
}

std::optional<std::string> MCPServerEngine::handleToolsList(const JSONRPCId& id) {
    // The answer is assembled from the kept encoding of the list: the same
    // bytes writeJson gives for {"id", "jsonrpc", "result": {"tools": [...]}}
    // (keys in byte order, compact).
    std::shared_ptr<const std::string> tools;
    try {
        tools = listedToolsText();
    } catch (const std::exception&) {
        return encodeError(id, JSONRPCError::internalError("Failed to serialize tools registry"));
    }
    constexpr std::string_view head = "{\"id\":";
    constexpr std::string_view middle = ",\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[";
    constexpr std::string_view tail = "]}}";
    const std::string idJson = idText(id);
    std::string answer;
    answer.reserve(head.size() + idJson.size() + middle.size() + tools->size() + tail.size());
    answer += head;
    answer += idJson;
    answer += middle;
    answer += *tools;
    answer += tail;
    return answer;
}

std::optional<std::string> MCPServerEngine::encodeDictionaryResponse(const JSONRPCId& id, Json result) const {
    Json answer = {{"id", id.toJson()}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
    try {
        return writeJson(answer);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> MCPServerEngine::encodeError(const JSONRPCId& id,
                                                        const JSONRPCError& error) const {
    try {
        return writeJson(toJson(JSONRPCResponse::withError(id, error)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> MCPServerEngine::encodeToolResult(const JSONRPCId& id, bool isError,
                                                             const Json& payload) const {
    std::string text;
    try {
        text = writeJson(payload);
    } catch (const std::exception&) {
        return encodeError(id, JSONRPCError::internalError("Failed to serialize tool payload"));
    }
    return encodeDictionaryResponse(id, toJson(CallToolResult::text(std::move(text), isError)));
}

// ---------------------------------------------------------------------------
// The tool-call pipeline

std::string MCPServerEngine::canonicalizeToolName(std::string_view name) const {
    return ToolTable::canonicalizeToolName(name, ToolTable::NameSpelling::asWritten,
                                           [this](const std::string& folded) {
                                               return extensionPack_ && extensionPack_->handlesTool(folded);
                                           });
}

std::optional<std::map<std::string, std::string>> MCPServerEngine::extractSanitizedSummary(
    std::string_view canonicalName, const Json& payload) {
    if (canonicalName != "desktop_snapshot" || !payload.is_object()) return std::nullopt;
    const Json* data = objectMember(payload, "data");
    if (data == nullptr || !data->is_object()) return std::nullopt;

    std::map<std::string, std::string> summary;
    std::optional<int64_t> count = integerMember(*data, "elementCount");
    if (!count) count = integerMember(*data, "element_count");
    if (count) summary["element_count"] = std::to_string(*count);
    std::optional<int64_t> depth = integerMember(*data, "maxDepth");
    if (!depth) depth = integerMember(*data, "max_depth");
    if (depth) summary["max_depth"] = std::to_string(*depth);
    if (const Json* app = stringMember(*data, "app")) summary["app"] = app->get<std::string>();
    if (summary.empty()) return std::nullopt;
    return summary;
}

namespace {

// The families a tool's error result shows as themselves (the lower layers'
// errors as the service errors they convert to). The audit, broker, kill
// switch and command-line families are internal errors here.
constexpr BoundaryRow kEngineRows[] = {
    {ErrorFamily::service},         {ErrorFamily::driver},    {ErrorFamily::approval},
    {ErrorFamily::referenceStore},  {ErrorFamily::commander}, {ErrorFamily::remote},
    {ErrorFamily::permissionGrant}, {ErrorFamily::workspaceMemory},
};

}  // namespace

MCPServerEngine::MappedError MCPServerEngine::mapServiceError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (findBoundaryRow(kEngineRows, e.family()) == nullptr) {
            return {"INTERNAL_ERROR", e.what(), false, e.hasOwnStep()};
        }
        return {std::string(e.codeText()), e.messageText(), e.outcomeUncertain(), e.hasOwnStep()};
    } catch (const LibraryUnavailableError& e) {
        // A library the tool needs cannot be loaded; the text names it and its package.
        return {std::string(kLibraryUnavailableCode), e.what()};
    } catch (const std::exception& e) {
        return {"INTERNAL_ERROR", e.what()};
    } catch (...) {
        return {"INTERNAL_ERROR", "The tool failed with an error that has no description."};
    }
}

Json MCPServerEngine::errorObject(std::string_view code, std::string_view message, bool uncertainOutcome) {
    Json inner = {{"code", std::string(code)}, {"message", std::string(message)}};
    Json object = {{"ok", false}, {"error_code", std::string(code)}, {"message", std::string(message)}};
    if (uncertainOutcome) {
        inner["uncertain_outcome"] = true;
        inner["retryable"] = false;
        object["uncertain_outcome"] = true;
        object["retryable"] = false;
    }
    object["error"] = std::move(inner);
    return object;
}

void MCPServerEngine::emit(AuditEventType type, const std::string& canonicalName, const std::string& action,
                           const std::optional<std::string>& refId,
                           const std::optional<std::string>& targetDigest,
                           const AuditScrubbing::Arguments& arguments, std::string outcome,
                           std::optional<std::string> errorCode, std::optional<double> executionTimeMs,
                           std::optional<std::map<std::string, std::string>> sanitizedSummary) {
    // Caller-chosen names reach the log bounded (see AuditScrubbing::boundedField).
    const auto bounded = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!text) return std::nullopt;
        return AuditScrubbing::boundedField(*text);
    };
    AuditRecord record;
    record.eventType = type;
    record.toolName = AuditScrubbing::boundedField(canonicalName);
    record.action = AuditScrubbing::boundedField(action);
    record.context = brokerContext_;
    record.refId = bounded(refId);
    record.targetDigest = bounded(targetDigest);
    record.arguments = arguments;
    record.outcome = std::move(outcome);
    record.errorCode = std::move(errorCode);
    record.executionTimeMs = executionTimeMs;
    record.sanitizedSummary = std::move(sanitizedSummary);
    (void)auditEmitter_->emit(record);
}

std::optional<std::string> MCPServerEngine::handleToolsCall(const JSONRPCId& id, const Json& params,
                                                             const MCPCallContext& context) {
    const Json* nameValue = stringMember(params, "name");
    if (nameValue == nullptr) {
        return encodeError(id, JSONRPCError::invalidParams("Missing required 'name' field in tools/call"));
    }
    const std::string& requestedName = nameValue->get_ref<const std::string&>();
    std::string canonicalName;
    try {
        canonicalName = canonicalizeToolName(requestedName);
    } catch (const LibraryUnavailableError& e) {
        // A name that needs ICU to be matched, without ICU: no tool ran.
        return encodeToolResult(id, true, errorObject(kLibraryUnavailableCode, e.what()));
    }

    const Json* argumentsValue = objectMember(params, "arguments");
    const Json arguments =
        argumentsValue != nullptr && argumentsValue->is_object() ? *argumentsValue : Json::object();
    std::optional<std::string> refId;
    if (const Json* v = stringMember(arguments, "ref")) {
        refId = v->get<std::string>();
    } else if (const Json* w = stringMember(arguments, "refId")) {
        refId = w->get<std::string>();
    }
    std::optional<std::string> targetDigest;
    if (const Json* v = stringMember(arguments, "targetDigest")) {
        targetDigest = v->get<std::string>();
    } else if (const Json* w = stringMember(arguments, "target_digest")) {
        targetDigest = w->get<std::string>();
    }
    const std::string action = canonicalName.starts_with("desktop_")
                                   ? canonicalName.substr(std::string_view("desktop_").size())
                                   : canonicalName;
    AuditScrubbing::Arguments auditArguments;
    for (const auto& [key, value] : arguments.items())
        auditArguments.emplace(AuditScrubbing::boundedField(key), AnyCodable::fromJson(value));

    const double start = clock_.now();
    auto elapsedMs = [&] { return (clock_.now() - start) * 1000.0; };

    // A refused call writes one "failed" record with outcome "denied" and
    // nothing else; a failure to write it does not change the answer.
    auto deny = [&](std::string_view code, const std::string& message) {
        if (auditEmitter_) {
            try {
                emit(AuditEventType::toolFailed, canonicalName, action, refId, targetDigest, auditArguments,
                     "denied", std::string(code), 0.0, std::nullopt);
            } catch (...) {
            }
        }
        return encodeToolResult(id, true, errorObject(code, message));
    };

    if (toolFilter_) {
        if (auto* gate = dynamic_cast<BrokerAllowlistGate*>(toolFilter_.get())) {
            GateDecision decision = gate->evaluateToolCall(canonicalName);
            if (!decision.isAllowed()) return deny(decision.reason->errorCode(), decision.reason->message());
        } else if (!toolFilter_->isToolAllowed(canonicalName)) {
            return deny("TOOL_NOT_ALLOWLISTED",
                        "Tool '" + requestedName +
                            "' is not in the broker allowlist. Next: add it to the file named by "
                            "ORVANTO_MCP_BROKER_CONTEXT, or unset that variable and start again. " +
                            std::string(KestraneIdentity::displayName) + " starts without a broker file.");
        }
    }

    if (auditEmitter_) {
        try {
            emit(AuditEventType::toolRequested, canonicalName, action, refId, targetDigest, auditArguments,
                 "requested", std::nullopt, std::nullopt, std::nullopt);
        } catch (...) {
            MappedError mapped = mapServiceError(std::current_exception());
            if (mapped.code == kLibraryUnavailableCode) {
                const std::string message = mapped.message + " The action was not run.";
                return encodeToolResult(id, true, errorObject(mapped.code, message));
            }
            std::string description = std::move(mapped.message);
            // A failure that names its own step (a full disk) keeps it.
            const std::string next =
                mapped.hasOwnStep
                    ? std::string()
                    : " Next: fix the audit directory so this user can write it, then start again.";
            return encodeToolResult(
                id, true,
                errorObject("AUDIT_RECORDING_FAILED", "Audit logging is unavailable: " + description + next +
                                                          " The action was not run."));
        }
    }

    Json result;
    try {
        result = dispatcher_->dispatch(canonicalName, arguments, context);
    } catch (...) {
        MappedError mapped = mapServiceError(std::current_exception());
        double elapsed = elapsedMs();
        if (auditEmitter_) {
            try {
                emit(AuditEventType::toolFailed, canonicalName, action, refId, targetDigest, auditArguments,
                     "failed", mapped.code, elapsed, std::nullopt);
            } catch (...) {
            }
        }
        return encodeToolResult(id, true, errorObject(mapped.code, mapped.message, mapped.uncertainOutcome));
    }

    double elapsed = elapsedMs();
    if (auditEmitter_) {
        try {
            emit(AuditEventType::toolCompleted, canonicalName, action, refId, targetDigest, auditArguments,
                 "completed", std::nullopt, elapsed, extractSanitizedSummary(canonicalName, result));
        } catch (...) {
            // A full disk is not a permission problem: the step the failure
            // names (free disk space) replaces the permission advice.
            const std::string description = mapServiceError(std::current_exception()).message;
            const size_t next = description.find("Next: ");
            const std::string step = next != std::string::npos
                                         ? description.substr(next)
                                         : std::string("Next: fix audit-file permissions for this user.");
            return encodeToolResult(
                id, true,
                errorObject(
                    "AUDIT_RECORDING_FAILED",
                    "The desktop action ran, but the audit record could not be written. Check the screen "
                    "before retrying. " +
                        step + " Do not retry until you know whether the action already happened.",
                    true));
        }
    }
    return encodeToolResult(id, false, result);
}

}  // namespace kestrane
