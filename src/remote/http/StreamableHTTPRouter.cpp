#include "remote/http/StreamableHTTPRouter.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <utility>

#include "core/KestraneIdentity.h"
#include "core/ReadingThreadHandOver.h"
#include "desktop/SessionLockManager.h"
#include "mcp/PlainRequest.h"
#include "remote/http/HTTPFrameCodec.h"
#include "remote/http/MCPExecutionOutcomeInspector.h"
#include "support/Json.h"
#include "support/LargeWorkScope.h"
#include "support/Numbers.h"
#include "support/Random.h"
#include "support/Text.h"

namespace kestrane {

namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

std::string trimmed(const std::optional<std::string>& value) {
    return value ? Text::trimWhitespaceAndNewlines(*value) : std::string();
}

// The path without its query.
std::string_view routePathOf(const RemoteInboundRequest& request) {
    const std::string_view path = request.path();
    return path.substr(0, path.find('?'));
}

// Whether `text` contains `needle`, ASCII letters compared in either case.
bool containsAsciiCaseless(std::string_view text, std::string_view needle) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

}  // namespace

StreamableHTTPRouter::StreamableHTTPRouter(RemoteServeConfig config, std::shared_ptr<MCPServerEngine> engine,
                                           std::shared_ptr<SessionTokenVerifying> tokenVerifier,
                                           std::shared_ptr<RebindAndBudgetGate> gate,
                                           std::shared_ptr<SignedApprovalVerifying> approvalVerifier,
                                           std::shared_ptr<RemoteSessionLifecycleTracking> lifecycle,
                                           std::shared_ptr<ApprovalStoreProtocol> approvalStore, const Clock& clock)
    : config_(std::move(config)),
      engine_(std::move(engine)),
      tokenVerifier_(std::move(tokenVerifier)),
      gate_(gate ? std::move(gate) : std::make_shared<RebindAndBudgetGate>(config_, clock)),
      approvalVerifier_(std::move(approvalVerifier)),
      lifecycle_(std::move(lifecycle)),
      approvalStore_(std::move(approvalStore)),
      clock_(clock) {}

std::string StreamableHTTPRouter::commanderLockScope(std::string_view operatorKeyId, std::string_view uuid) {
    constexpr std::string_view kPrefix = "commander-";
    const size_t room = SessionLockManager::maxSessionIdLength - kPrefix.size() - 1 - uuid.size();
    std::string operatorPart;
    for (const char32_t scalar : Text::toScalars(operatorKeyId)) {
        if (operatorPart.size() >= room) break;
        const bool kept = (scalar >= U'a' && scalar <= U'z') || (scalar >= U'A' && scalar <= U'Z') ||
                          (scalar >= U'0' && scalar <= U'9') || scalar == U'-' || scalar == U'_';
        operatorPart.push_back(kept ? static_cast<char>(scalar) : '_');
    }
    return std::string(kPrefix) + operatorPart + "-" + std::string(uuid);
}

// ---------------------------------------------------------------------------
// Requests

RemoteOutboundResponse StreamableHTTPRouter::handle(const RemoteInboundRequest& request) {
    TrackedResponse tracked = handleWithDeliveryTracking(request, nullptr);
    if (tracked.onDeliveryComplete) tracked.onDeliveryComplete(true);
    return std::move(tracked.response);
}

bool StreamableHTTPRouter::answersAtOnce(const RemoteInboundRequest& request) {
    try {
        // Refused before its body is read, whatever its size.
        const std::optional<std::string_view> authorization = request.headerView("Authorization");
        if (!authorization || authorization->empty()) return true;
        // A ping or a notification is a few hundred bytes. Anything larger is
        // parsed (here and again by the router) on a handler thread, never on
        // the thread that reads every connection.
        if (request.body().size() > quickRequestBodyLimit) return false;
        if (request.method() != "POST" || routePathOf(request) != "/mcp") return false;
        const auto quickMethod = [](std::string_view name) {
            return name == "ping" || Text::startsWith(name, "notifications/");
        };
        // The plain form is read without a DOM, as the strict parser reads it.
        if (const std::optional<PlainRequest> plain = scanPlainRequest(request.body())) {
            return quickMethod(plain->method);
        }
        const Json parsed = parseJson(request.body());
        const auto quick = [&quickMethod](const Json& message) {
            if (!message.is_object()) return false;
            const auto method = message.find("method");
            if (method == message.end() || !method->is_string()) return false;
            return quickMethod(method->get_ref<const std::string&>());
        };
        if (parsed.is_object()) return quick(parsed);
        return parsed.is_array() && !parsed.empty() && std::all_of(parsed.begin(), parsed.end(), quick);
    } catch (...) {
        return false;
    }
}

TrackedResponse StreamableHTTPRouter::handleWithDeliveryTracking(
    const RemoteInboundRequest& request, const std::shared_ptr<RemoteDeliveryTracker>& deliveryTracker) {
    // A small body is read at once, so that even a refusal of its caller
    // carries its JSON-RPC id; a larger one only once its caller is known.
    std::optional<RPCBodyInspection> inspection;
    if (request.body().size() <= quickRequestBodyLimit) {
        inspection = RPCRequestInspection::inspectBody(request.body());
    }
    const RemoteSessionLifecycleTracking::RequestScope requestScope(lifecycle_.get());
    try {
        // The sweep asks the tracker, whose lock a pool thread may hold while
        // it waits for a file lock: never on the thread that reads connections.
        if (!RemoteReadingThread::active()) sweepClosedSessionBuffers(false);
        return route(request, inspection, deliveryTracker);
    } catch (const HandOverToPool&) {
        // On the reading thread something would have waited for a lock:
        // the driver runs the request again on its pool.
        return TrackedResponse{.response = {}, .onDeliveryComplete = {}, .handOverToPool = true};
    } catch (...) {
        logLocalDetail(std::current_exception());
        return {errorResponse(std::current_exception(), inspection ? inspection->requestId : std::nullopt),
                {}};
    }
}

void StreamableHTTPRouter::setErrorLog(std::function<void(std::string_view line)> log) {
    const std::lock_guard guard(logLock_);
    errorLog_ = std::move(log);
}

void StreamableHTTPRouter::logLocalDetail(const std::exception_ptr& error) {
    std::string line;
    try {
        std::rethrow_exception(error);
    } catch (const RemoteError& e) {
        if (e.localDetail().empty()) return;
        line = "[ERROR] A remote request was refused with " + std::string(e.codeText()) + ": " + e.messageText();
    } catch (...) {
        return;
    }
    std::function<void(std::string_view)> log;
    {
        // A caller can repeat the refusal as fast as it likes: one line a second.
        const std::lock_guard guard(logLock_);
        const double now = clock_.now();
        if (lastDetailLogAt_ && now - *lastDetailLogAt_ < 1 && now >= *lastDetailLogAt_) return;
        lastDetailLogAt_ = now;
        log = errorLog_;
    }
    if (log) {
        log(line);
    } else {
        std::cerr << line << '\n';
        std::cerr.flush();
    }
}

namespace {

// The families the HTTP endpoint answers as themselves, with their own status
// and JSON-RPC code. Everything else is 500 INTERNAL_ERROR with what().
constexpr BoundaryRow kHTTPRows[] = {{ErrorFamily::remote}};

}  // namespace

RemoteOutboundResponse StreamableHTTPRouter::errorResponse(const std::exception_ptr& error,
                                                           const std::optional<JSONRPCId>& requestId) {
    const auto internalError = [](std::string_view message) {
        return jsonResponse(500, Json{{"ok", false}, {"error_code", "INTERNAL_ERROR"}, {"message", message}});
    };
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (findBoundaryRow(kHTTPRows, e.family()) == nullptr) return internalError(e.what());
        // Only RemoteError belongs to the remote family.
        return remoteErrorResponse(static_cast<const RemoteError&>(e), requestId);
    } catch (const std::exception& e) {
        return internalError(e.what());
    } catch (...) {
        return internalError("An unknown error occurred.");
    }
}

std::optional<RemoteOutboundResponse> StreamableHTTPRouter::refuseBeforeBody(const RemoteInboundRequest& head,
                                                                             uint64_t bodyBytes) {
    if (bodyBytes <= quickRequestBodyLimit) return std::nullopt;
    // Called on the thread that reads connections: a token check that would
    // wait for a lock lets the body be read, and the router checks it again.
    const RemoteReadingThread::Scope readingThread;
    try {
        gate_->validateHostAndOrigin(head);
        // The operator's window counts the request once, when it is routed.
        (void)verifiedToken(head);
        return std::nullopt;
    } catch (const HandOverToPool&) {
        return std::nullopt;
    } catch (...) {
        logLocalDetail(std::current_exception());
        return errorResponse(std::current_exception(), std::nullopt);
    }
}

TrackedResponse StreamableHTTPRouter::route(const RemoteInboundRequest& request,
                                            std::optional<RPCBodyInspection>& inspection,
                                            const std::shared_ptr<RemoteDeliveryTracker>& deliveryTracker) {
    // Nothing before the token check reads the body.
    gate_->validateHostAndOrigin(request);
    gate_->checkPayload(request);
    const std::shared_ptr<const ScopedSessionTokenClaims> verified = verifiedClaims(request);
    const ScopedSessionTokenClaims& claims = *verified;
    // What reading a large body allocates goes back to the system after it.
    const LargeWorkScope largeWork(request.body().size());

    const std::string_view routePath = routePathOf(request);
    if (routePath != "/mcp/approve" && lifecycle_) lifecycle_->assertNotPaused();
    if (routePath == "/mcp" && !inspection) inspection = RPCRequestInspection::inspectBody(request.body());

    // An initialize negotiates the revision from its body (a client may name
    // its own newest one in the header); the header binds the requests after it.
    if (routePath == "/mcp" && !(request.method() == "POST" && inspection->isInitialize)) {
        if (std::optional<RemoteOutboundResponse> refused =
                refuseUnsupportedProtocolVersion(request, *inspection)) {
            return {std::move(*refused), {}};
        }
    }

    const std::string& method = request.method();
    if (method == "POST" && routePath == "/mcp") {
        return handlePostMCP(request, claims, *inspection, deliveryTracker);
    }
    if (method == "GET" && routePath == "/mcp") return {handleGetMCP(request, claims), {}};
    if (method == "DELETE" && routePath == "/mcp") return {handleDeleteMCP(request, claims), {}};
    if (method == "POST" && routePath == "/mcp/approve") return {handleApprove(request), {}};
    return {jsonResponse(404, Json{{"ok", false},
                                   {"error_code", "NOT_FOUND"},
                                   {"message", "Unknown Streamable HTTP route '" + method + " " +
                                                   std::string(routePath) + "'."}}),
            {}};
}

std::optional<RemoteOutboundResponse> StreamableHTTPRouter::refuseUnsupportedProtocolVersion(
    const RemoteInboundRequest& request, const RPCBodyInspection& inspection) {
    const std::optional<std::string_view> version = request.headerView("MCP-Protocol-Version");
    if (!version) return std::nullopt;
    const auto supported = [](std::string_view text) {
        return std::find(supportedProtocolVersions.begin(), supportedProtocolVersions.end(), text) !=
               supportedProtocolVersions.end();
    };
    // A supported revision as written has nothing to trim.
    if (supported(*version)) return std::nullopt;
    const std::string value = Text::trimWhitespaceAndNewlines(*version);
    if (supported(value)) return std::nullopt;
    const std::string message = "Unsupported MCP-Protocol-Version '" + value + "'.";
    return jsonResponse(400, Json{{"ok", false},
                                  {"error_code", "ERR_UNSUPPORTED_PROTOCOL_VERSION"},
                                  {"message", message},
                                  {"jsonrpc", "2.0"},
                                  {"id", inspection.requestId ? inspection.requestId->toJson() : Json(nullptr)},
                                  {"error", Json{{"code", -32600}, {"message", message}}}});
}

std::shared_ptr<const ScopedSessionTokenClaims> StreamableHTTPRouter::verifiedClaims(
    const RemoteInboundRequest& request) {
    // A failed token check counts against the client's address, a verified
    // request against its operator: a stranger's flood throttles only itself.
    std::shared_ptr<const ScopedSessionTokenClaims> claims = verifiedToken(request);
    gate_->checkOperatorRate(claims->operatorKeyId);
    return claims;
}

std::shared_ptr<const ScopedSessionTokenClaims> StreamableHTTPRouter::verifiedToken(
    const RemoteInboundRequest& request) {
    const std::optional<std::string_view> authorization = request.headerView("Authorization");
    if (!authorization || authorization->empty()) {
        gate_->checkAddressRate(request);
        throw RemoteError::authTokenInvalid("Missing, expired, or invalid scoped bearer session token.");
    }
    try {
        return tokenVerifier_->verifySharedToken(*authorization);
    } catch (const HandOverToPool&) {
        throw;  // not a failed check: the pool checks it again
    } catch (...) {
        gate_->checkAddressRate(request);
        throw;
    }
}

TrackedResponse StreamableHTTPRouter::handlePostMCP(const RemoteInboundRequest& request,
                                                    const ScopedSessionTokenClaims& claims,
                                                    const RPCBodyInspection& inspection,
                                                    const std::shared_ptr<RemoteDeliveryTracker>& deliveryTracker) {
    // 1. Commander tools need the commander profile on both sides.
    for (const std::string& name : inspection.toolCallNames) {
        if (!RPCRequestInspection::requiresCommanderProfile(name)) continue;
        if (config_.profile() != CapabilityProfile::commander || claims.profile != CapabilityProfile::commander) {
            throw RemoteError::profileToolDisabled(name);
        }
    }

    // 2. The session.
    const std::string sessionId = bindSession(request, claims, inspection.isInitialize);

    // 3. One turn of the token's budget per request that calls tools.
    if (inspection.hasToolCall) gate_->consumeTurnBudget(claims.tokenId, claims.maxTurns);

    // 4. Open the turn.
    std::optional<std::string> mutatingTurnId;
    if (lifecycle_) {
        if (inspection.hasMutatingToolCall) {
            mutatingTurnId = lifecycle_->beginMutatingTurn(
                sessionId, inspection.primaryMutatingToolName.value_or("mutating_tool"), inspection.approvalTicketId);
            if (deliveryTracker) {
                deliveryTracker->onDisconnectBeforeDelivery(
                    [lifecycle = lifecycle_, turnId = *mutatingTurnId] {
                        lifecycle->interruptMutatingTurn(turnId, std::nullopt);
                    });
            }
        } else {
            lifecycle_->beginTurn(sessionId, false);
        }
    }

    // 5. The engine, without any lock of ours. The turn has begun: from here
    // on nothing may hand the request over (the pool would run the engine
    // twice); on the reading thread a step that would wait waits.
    const RemoteReadingThread::Scope turnBegun(false);
    std::optional<std::string> answer = engine_->processMessage(request.body(), MCPCallContext{.remoteSessionId = sessionId});

    // 6. Close the turn; a mutating one ends when the transport knows whether the reply arrived.
    DeliveryCompletion onDelivered;
    if (lifecycle_) {
        if (!mutatingTurnId) {
            lifecycle_->endTurn(sessionId);
        } else {
            const InterruptedActionOutcome outcome = MCPExecutionOutcomeInspector::classifyOutcome(
                answer, inspection.approvalTicketId, approvalStore_.get());
            lifecycle_->completeMutatingTurnExecution(*mutatingTurnId, outcome);
            if (deliveryTracker && deliveryTracker->hasFailedBeforeOrDuringSend()) {
                lifecycle_->finishMutatingTurnDelivery(*mutatingTurnId, false);
            } else {
                onDelivered = [lifecycle = lifecycle_, turnId = *mutatingTurnId](bool delivered) {
                    lifecycle->finishMutatingTurnDelivery(turnId, delivered);
                };
            }
        }
    }

    // 7. The reply.
    RemoteOutboundResponse response;
    if (!answer) {
        response.statusCode = 202;
        response.headers.emplace("Mcp-Session-Id", sessionId);
        return {std::move(response), std::move(onDelivered)};
    }
    const int64_t eventId = appendSSEBuffer(sessionId, *answer);
    const std::string_view accept = request.headerView("Accept").value_or("");
    if (containsAsciiCaseless(accept, "text/event-stream") && !containsAsciiCaseless(accept, "application/json")) {
        response.isSSEStream = true;
        response.body = HTTPFrameCodec::formatSSEEvent(eventId, "message", *answer);
        response.headers.emplace("Cache-Control", "no-cache");
        response.headers.emplace("Content-Type", "text/event-stream");
    } else {
        response.body = std::move(*answer);
        response.headers.emplace("Content-Type", kJsonContentType);
    }
    response.headers.emplace("Mcp-Session-Id", sessionId);
    return {std::move(response), std::move(onDelivered)};
}

std::string StreamableHTTPRouter::bindSession(const RemoteInboundRequest& request,
                                              const ScopedSessionTokenClaims& claims, bool isInitialize) {
    const std::optional<std::string> header = request.header("Mcp-Session-Id");
    if (!isInitialize) {
        return lifecycle_ ? lifecycle_->validateExistingSession(header, claims)
                          : validateLocalSessionId(header, claims);
    }
    if (!trimmed(header).empty()) {
        throw RemoteError::sessionNotFound("Initialize must not reuse a closed or unknown Mcp-Session-Id.");
    }
    if (!lifecycle_) return createLocalSessionId(claims);

    // The lock scope names a lock file: it must pass the lock manager's id
    // rule before the coordinator sees it.
    std::string lockScope = trimmed(request.header("X-Kestrane-Lock-Scope"));
    if (!lockScope.empty()) {
        const bool plain = lockScope.size() <= SessionLockManager::maxSessionIdLength &&
                           std::all_of(lockScope.begin(), lockScope.end(), [](char c) {
                               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == '-' || c == '_';
                           });
        if (!plain || SessionLockManager::lockSessionIdRuleViolation(lockScope)) {
            throw RemoteError(RemoteErrorCode::sessionNotFound, 400, -32007, 65,
                              "Invalid X-Kestrane-Lock-Scope header.");
        }
    } else if (config_.profile() == CapabilityProfile::commander) {
        lockScope = commanderLockScope(claims.operatorKeyId, uuidV4());
    } else {
        lockScope = "default";
    }
    return lifecycle_->createSession(claims, lockScope);
}

RemoteOutboundResponse StreamableHTTPRouter::handleGetMCP(const RemoteInboundRequest& request,
                                                          const ScopedSessionTokenClaims& claims) {
    // No listening stream: nothing is ever pushed outside a reply, so a GET
    // only resumes, replaying the answers after the client's last event.
    const std::string lastEventId = trimmed(request.header("Last-Event-ID"));
    if (lastEventId.empty()) {
        RemoteOutboundResponse refused = jsonResponse(
            405, Json{{"ok", false},
                      {"error_code", "METHOD_NOT_ALLOWED"},
                      {"message", "GET /mcp only resumes a stream: send Last-Event-ID."}});
        refused.headers["Allow"] = "POST, DELETE";
        return refused;
    }
    const std::string sessionId = bindSession(request, claims, false);
    const int64_t after = parseInt64(lastEventId).value_or(0);
    RemoteOutboundResponse response;
    response.isSSEStream = true;
    response.headers = {
        {"Cache-Control", "no-cache"}, {"Content-Type", "text/event-stream"}, {"Mcp-Session-Id", sessionId}};
    for (const auto& [id, data] : readSSEBuffer(sessionId, after)) {
        response.body += HTTPFrameCodec::formatSSEEvent(id, "message", data);
    }
    return response;
}

RemoteOutboundResponse StreamableHTTPRouter::handleDeleteMCP(const RemoteInboundRequest& request,
                                                             const ScopedSessionTokenClaims& claims) {
    const std::string sessionId = trimmed(request.header("Mcp-Session-Id"));
    if (sessionId.empty()) throw RemoteError::sessionNotFound("Missing Mcp-Session-Id header on DELETE /mcp.");
    if (lifecycle_) {
        lifecycle_->closeSession(sessionId, claims);
    } else {
        closeLocalSessionId(sessionId, claims);
    }
    {
        std::lock_guard lock(replayLock_);
        forgetSessionLocked(sessionId);
    }
    gate_->clearSessionBudget(claims.tokenId);
    sweepClosedSessionBuffers(true);
    RemoteOutboundResponse response;
    response.statusCode = 204;
    return response;
}

RemoteOutboundResponse StreamableHTTPRouter::handleApprove(const RemoteInboundRequest& request) {
    if (!approvalVerifier_) throw RemoteError::signatureVerifyFailed("Signed approval verifier is not configured.");
    if (request.body().size() > maxSignedApprovalBodyBytes) {
        throw RemoteError(
            RemoteErrorCode::rateLimitExceeded, 413, -32005, 75,
            "A signed approval request is at most " + std::to_string(maxSignedApprovalBodyBytes) + " bytes.");
    }
    SignedApprovalRequest approval;
    try {
        approval = signedApprovalRequestFromJson(parseJson(request.body()));
    } catch (const std::exception&) {
        throw RemoteError::signatureVerifyFailed("Malformed signed approval request payload.");
    }
    const ApprovalTicket ticket = approvalVerifier_->verifyAndApprove(approval);
    return jsonResponse(
        200, Json{{"ok", true}, {"ticketId", ticket.ticketId}, {"status", std::string(toString(ticket.status))}});
}

// ---------------------------------------------------------------------------
// Local sessions

std::string StreamableHTTPRouter::createLocalSessionId(const ScopedSessionTokenClaims& claims) {
    std::string sessionId = uuidV4();
    std::lock_guard lock(replayLock_);
    sessionOwnerById_[sessionId] = claims.operatorKeyId;
    return sessionId;
}

std::string StreamableHTTPRouter::validateLocalSessionId(const std::optional<std::string>& header,
                                                         const ScopedSessionTokenClaims& claims) {
    const std::string sessionId = trimmed(header);
    if (sessionId.empty()) throw RemoteError::sessionNotFound("Missing Mcp-Session-Id header.");
    std::lock_guard lock(replayLock_);
    if (closedLocalSessions_.contains(sessionId)) {
        throw RemoteError::sessionNotFound("Mcp-Session-Id '" + sessionId + "' has been closed.");
    }
    const auto owner = sessionOwnerById_.find(sessionId);
    if (owner == sessionOwnerById_.end()) {
        throw RemoteError::sessionNotFound("Unknown Mcp-Session-Id '" + sessionId + "'.");
    }
    if (owner->second != claims.operatorKeyId) {
        throw RemoteError::authTokenInvalid("Mcp-Session-Id belongs to a different operator.");
    }
    return sessionId;
}

void StreamableHTTPRouter::closeLocalSessionId(const std::string& sessionId, const ScopedSessionTokenClaims& claims) {
    std::lock_guard lock(replayLock_);
    if (closedLocalSessions_.contains(sessionId)) {
        throw RemoteError::sessionNotFound("Mcp-Session-Id '" + sessionId + "' has already been closed.");
    }
    const auto owner = sessionOwnerById_.find(sessionId);
    if (owner == sessionOwnerById_.end()) {
        throw RemoteError::sessionNotFound("Unknown Mcp-Session-Id '" + sessionId + "'.");
    }
    if (owner->second != claims.operatorKeyId) {
        throw RemoteError::authTokenInvalid("Mcp-Session-Id belongs to a different operator.");
    }
    sessionOwnerById_.erase(owner);
    closedLocalSessions_.insert(sessionId);
}

// ---------------------------------------------------------------------------
// Replay buffers

int64_t StreamableHTTPRouter::appendSSEBuffer(const std::string& sessionId, const std::string& data) {
    std::lock_guard lock(replayLock_);
    const int64_t id = ++nextEventIdBySession_[sessionId];
    std::deque<BufferedEvent>& events = sseBufferBySession_[sessionId];
    events.emplace_back(id, data);
    while (events.size() > maxBufferedSSEEventsPerSession) events.pop_front();

    if (bufferSequenceBySession_.try_emplace(sessionId, nextBufferSequence_).second) {
        bufferOrder_.emplace(nextBufferSequence_++, sessionId);
    }
    if (!lifecycle_) {
        // Local sessions have no tracker to say when they end: keep the
        // newest buffers only. The event counter stays, so ids never repeat.
        while (sseBufferBySession_.size() > maxLocalSessionsWithBuffers && !bufferOrder_.empty()) {
            const auto oldest = bufferOrder_.begin();
            sseBufferBySession_.erase(oldest->second);
            bufferSequenceBySession_.erase(oldest->second);
            bufferOrder_.erase(oldest);
        }
    }
    return id;
}

std::vector<StreamableHTTPRouter::BufferedEvent> StreamableHTTPRouter::readSSEBuffer(const std::string& sessionId,
                                                                                     int64_t after) {
    std::lock_guard lock(replayLock_);
    std::vector<BufferedEvent> events;
    const auto found = sseBufferBySession_.find(sessionId);
    if (found == sseBufferBySession_.end()) return events;
    for (const BufferedEvent& event : found->second) {
        if (event.first > after) events.push_back(event);
    }
    return events;
}

void StreamableHTTPRouter::forgetSessionLocked(const std::string& sessionId) {
    sseBufferBySession_.erase(sessionId);
    nextEventIdBySession_.erase(sessionId);
    sessionOwnerById_.erase(sessionId);
    if (const auto sequence = bufferSequenceBySession_.find(sessionId); sequence != bufferSequenceBySession_.end()) {
        bufferOrder_.erase(sequence->second);
        bufferSequenceBySession_.erase(sequence);
    }
}

void StreamableHTTPRouter::sweepClosedSessionBuffers(bool force) {
    if (!lifecycle_) return;
    const double now = clock_.now();
    std::vector<std::string> sessionIds;
    {
        std::lock_guard lock(replayLock_);
        if (!force && lastSweepAt_ && now >= *lastSweepAt_ && now - *lastSweepAt_ < bufferSweepIntervalSeconds) {
            return;
        }
        lastSweepAt_ = now;
        for (const auto& entry : nextEventIdBySession_) sessionIds.push_back(entry.first);
    }
    // The tracker is asked without our lock held.
    std::vector<std::string> ended;
    for (const std::string& sessionId : sessionIds) {
        if (!lifecycle_->isSessionOpen(sessionId)) ended.push_back(sessionId);
    }
    if (ended.empty()) return;
    std::lock_guard lock(replayLock_);
    for (const std::string& sessionId : ended) forgetSessionLocked(sessionId);
}

size_t StreamableHTTPRouter::bufferedSessionCount() {
    std::lock_guard lock(replayLock_);
    return sseBufferBySession_.size();
}

std::vector<int64_t> StreamableHTTPRouter::bufferedEventIds(const std::string& sessionId) {
    std::vector<int64_t> ids;
    for (const BufferedEvent& event : readSSEBuffer(sessionId, std::numeric_limits<int64_t>::min())) {
        ids.push_back(event.first);
    }
    return ids;
}

// ---------------------------------------------------------------------------
// Replies

RemoteOutboundResponse StreamableHTTPRouter::jsonResponse(int64_t status, const Json& object) {
    RemoteOutboundResponse response;
    response.statusCode = status;
    try {
        response.body = writeJson(object);
    } catch (const std::exception&) {
        response.body = "{}";
    }
    response.headers = {{"Content-Type", std::string(kJsonContentType)}};
    return response;
}

RemoteOutboundResponse StreamableHTTPRouter::remoteErrorResponse(const RemoteError& error,
                                                                 const std::optional<JSONRPCId>& requestId) {
    const std::string code(error.codeText());
    Json data = Json{{"error_code", code}};
    Json body = Json{{"ok", false},
                     {"error_code", code},
                     {"message", error.reason()},
                     {"jsonrpc", "2.0"},
                     {"id", requestId ? requestId->toJson() : Json(nullptr)}};
    if (const std::optional<InterruptedMutationRecord>& record = error.interruptedMutation()) {
        const Json action = record->toDictionary();
        const std::string recovery = std::string(KestraneIdentity::command) + " resume";
        data["interrupted_action"] = action;
        data["recovery_command"] = recovery;
        body["interrupted_action"] = action;
        body["recovery_command"] = recovery;
    }
    body["error"] = Json{{"code", error.jsonRpcCode()}, {"message", error.reason()}, {"data", std::move(data)}};
    RemoteOutboundResponse response = jsonResponse(error.httpStatus(), body);
    if (const std::optional<int64_t>& retryAfter = error.retryAfterSeconds()) {
        response.headers["Retry-After"] = std::to_string(*retryAfter);
    }
    return response;
}

}  // namespace kestrane
