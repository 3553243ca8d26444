#include "remote/tunnel/ReverseWebSocketConnector.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/CapabilityProfile.h"
#include "core/KestraneIdentity.h"
#include "remote/http/MCPExecutionOutcomeInspector.h"
#include "remote/http/RPCRequestInspection.h"
#include "support/Json.h"
#include "support/Random.h"

namespace kestrane {

namespace {

RemoteError unexpectedFailure(std::string reason) {
    return RemoteError(RemoteErrorCode::transportFailure, 500, -32603, 74, std::move(reason));
}

// The families the tunnel answers as themselves, with their own JSON-RPC code.
// Everything else becomes a transport failure (-32603) carrying what().
constexpr BoundaryRow kTunnelRows[] = {{ErrorFamily::remote}};

}  // namespace

std::shared_ptr<ReverseWebSocketConnector> ReverseWebSocketConnector::create(
    RemoteConnectConfig config, std::shared_ptr<RemoteTransportDriver> driver,
    std::shared_ptr<MCPServerEngine> engine, std::shared_ptr<RemoteSessionCoordinator> coordinator,
    std::shared_ptr<ApprovalStoreProtocol> approvalStore, int64_t maxTurns, RandomSource random) {
    return std::shared_ptr<ReverseWebSocketConnector>(new ReverseWebSocketConnector(
        std::move(config), std::move(driver), std::move(engine), std::move(coordinator),
        std::move(approvalStore), maxTurns, std::move(random)));
}

ReverseWebSocketConnector::ReverseWebSocketConnector(RemoteConnectConfig config,
                                                     std::shared_ptr<RemoteTransportDriver> driver,
                                                     std::shared_ptr<MCPServerEngine> engine,
                                                     std::shared_ptr<RemoteSessionCoordinator> coordinator,
                                                     std::shared_ptr<ApprovalStoreProtocol> approvalStore,
                                                     int64_t maxTurns, RandomSource random)
    : config_(std::move(config)),
      driver_(std::move(driver)),
      engine_(std::move(engine)),
      coordinator_(std::move(coordinator)),
      approvalStore_(std::move(approvalStore)),
      maxTurns_(maxTurns < 2 ? 1 : maxTurns),
      random_(random ? std::move(random) : RandomSource(secureRandomBytes)) {}

std::optional<std::string> ReverseWebSocketConnector::activeSessionId() const {
    const std::lock_guard guard(stateLock_);
    return activeSessionId_;
}

int64_t ReverseWebSocketConnector::turnsRemaining() const {
    const std::lock_guard guard(stateLock_);
    return turnsRemaining_;
}

void ReverseWebSocketConnector::connect(const ScopedSessionTokenClaims& claims,
                                        const std::optional<RemoteConnectConfig>& overrideConfig,
                                        std::function<void()> onDisconnected) {
    const RemoteConnectConfig& config = overrideConfig ? *overrideConfig : config_;
    config.validateStartupSecurity();
    coordinator_->assertNotPaused();

    std::optional<std::string> previous;
    {
        const std::lock_guard guard(stateLock_);
        previous = std::exchange(activeSessionId_, std::nullopt);
    }
    if (previous) {
        driver_->stop();
        coordinator_->terminateSession(*previous);
    }

    Connection connection;
    connection.sessionId = coordinator_->createSession(claims, "default");
    connection.claims = claims;
    connection.onDisconnected = std::move(onDisconnected);
    {
        const std::lock_guard guard(stateLock_);
        connection.generation = ++connectionGeneration_;
        activeSessionId_ = connection.sessionId;
        const int64_t allowed =
            claims.maxTurns > 0 && claims.maxTurns < maxTurns_ ? claims.maxTurns : maxTurns_;
        turnsRemaining_ = std::max<int64_t>(allowed, 1);
    }

    const std::weak_ptr<ReverseWebSocketConnector> weak = weak_from_this();
    try {
        driver_->connectTunnelWithDeliveryTracking(
            config,
            [weak, connection] {
                if (const auto self = weak.lock()) self->handleTransportDisconnect(connection);
            },
            [weak, connection](const std::string& data, const RemotePeerContext&,
                               const std::shared_ptr<RemoteDeliveryTracker>& tracker) -> TrackedReply {
                const auto self = weak.lock();
                if (!self) return {};
                return self->processInboundFrame(data, connection, tracker);
            });
    } catch (...) {
        {
            const std::lock_guard guard(stateLock_);
            if (connectionGeneration_ == connection.generation) activeSessionId_.reset();
        }
        coordinator_->terminateSession(connection.sessionId);
        throw;
    }
}

void ReverseWebSocketConnector::disconnect() {
    std::optional<std::string> previous;
    {
        const std::lock_guard guard(stateLock_);
        ++connectionGeneration_;
        previous = std::exchange(activeSessionId_, std::nullopt);
    }
    driver_->stop();
    if (previous) coordinator_->terminateSession(*previous);
}

void ReverseWebSocketConnector::handleTransportDisconnect(const Connection& connection) {
    {
        const std::lock_guard guard(stateLock_);
        if (connection.generation != connectionGeneration_ || activeSessionId_ != connection.sessionId)
            return;
        activeSessionId_.reset();
    }
    coordinator_->handleDisconnect(connection.sessionId);
    if (connection.onDisconnected) connection.onDisconnected();
}

void ReverseWebSocketConnector::dropRevokedConnection(const Connection& connection) {
    {
        const std::lock_guard guard(stateLock_);
        if (connection.generation != connectionGeneration_ || activeSessionId_ != connection.sessionId)
            return;
    }
    // The tunnel closes before the owner hears of the drop, so a reconnection
    // it starts cannot be closed by this stop.
    driver_->stop();
    handleTransportDisconnect(connection);
}

void ReverseWebSocketConnector::consumeOneTurn() {
    const std::lock_guard guard(stateLock_);
    if (turnsRemaining_ < 1) throw RemoteError::turnBudgetExhausted();
    --turnsRemaining_;
}

TrackedReply ReverseWebSocketConnector::processInboundFrame(
    const std::string& data, const Connection& connection,
    const std::shared_ptr<RemoteDeliveryTracker>& tracker) {
    const RPCBodyInspection inspection = RPCRequestInspection::inspectBody(data);
    const Json replyId = inspection.requestId ? inspection.requestId->toJson() : Json(nullptr);
    try {
        if (!coordinator_->activeSession(connection.sessionId)) {
            const std::weak_ptr<ReverseWebSocketConnector> weak = weak_from_this();
            return TrackedReply{
                encodeJSONRPCError(replyId, RemoteError::authTokenInvalid(
                                                "Operator key is no longer paired with this device.")),
                [weak, connection](bool) {
                    if (const auto self = weak.lock()) self->dropRevokedConnection(connection);
                }};
        }
        coordinator_->assertNotPaused();
        return serveFrame(data, inspection, connection, tracker);
    } catch (...) {
        return TrackedReply{errorReply(std::current_exception(), replyId), nullptr};
    }
}

TrackedReply ReverseWebSocketConnector::serveFrame(const std::string& data,
                                                   const RPCBodyInspection& inspection,
                                                   const Connection& connection,
                                                   const std::shared_ptr<RemoteDeliveryTracker>& tracker) {
    if (connection.claims.profile != CapabilityProfile::commander) {
        for (const std::string& name : inspection.toolCallNames) {
            if (RPCRequestInspection::requiresCommanderProfile(name)) {
                throw RemoteError::profileToolDisabled(name);
            }
        }
    }
    if (inspection.hasToolCall) consumeOneTurn();

    if (inspection.hasMutatingToolCall) {
        const std::string turnId = coordinator_->beginMutatingTurn(
            connection.sessionId, inspection.primaryMutatingToolName.value_or("mutating_tool"),
            inspection.approvalTicketId);
        const std::shared_ptr<RemoteSessionCoordinator> coordinator = coordinator_;
        tracker->onDisconnectBeforeDelivery(
            [coordinator, turnId] { coordinator->interruptMutatingTurn(turnId, std::nullopt); });
        std::optional<std::string> answer =
            engine_->processMessage(data, MCPCallContext{.remoteSessionId = connection.sessionId});
        coordinator_->completeMutatingTurnExecution(
            turnId, MCPExecutionOutcomeInspector::classifyOutcome(answer, inspection.approvalTicketId,
                                                                  approvalStore_.get()));
        if (tracker->hasFailedBeforeOrDuringSend()) {
            coordinator_->finishMutatingTurnDelivery(turnId, false);
            return TrackedReply{std::move(answer), nullptr};
        }
        return TrackedReply{std::move(answer), [coordinator, turnId](bool delivered) {
                                coordinator->finishMutatingTurnDelivery(turnId, delivered);
                            }};
    }

    coordinator_->beginTurn(connection.sessionId, false);
    std::optional<std::string> answer =
        engine_->processMessage(data, MCPCallContext{.remoteSessionId = connection.sessionId});
    coordinator_->endTurn(connection.sessionId);
    return TrackedReply{std::move(answer), nullptr};
}

std::string ReverseWebSocketConnector::errorReply(const std::exception_ptr& error, const Json& requestId) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        // Only RemoteError belongs to the remote family.
        if (findBoundaryRow(kTunnelRows, e.family()) != nullptr)
            return encodeJSONRPCError(requestId, static_cast<const RemoteError&>(e));
        return encodeJSONRPCError(requestId, unexpectedFailure(e.what()));
    } catch (const std::exception& e) {
        return encodeJSONRPCError(requestId, unexpectedFailure(e.what()));
    } catch (...) {
        return encodeJSONRPCError(requestId, unexpectedFailure("An unknown error occurred."));
    }
}

std::string ReverseWebSocketConnector::encodeJSONRPCError(const Json& requestId, const RemoteError& error) {
    try {
        Json data = Json::object();
        data["error_code"] = std::string(toString(error.code()));
        if (error.interruptedMutation()) {
            data["interrupted_action"] = error.interruptedMutation()->toDictionary();
            data["recovery_command"] = std::string(KestraneIdentity::command) + " resume";
        }
        Json body = Json::object();
        body["jsonrpc"] = "2.0";
        body["id"] = requestId;
        body["error"] =
            Json{{"code", error.jsonRpcCode()}, {"message", error.reason()}, {"data", std::move(data)}};
        return writeJson(body);
    } catch (...) {
        return "{}";
    }
}

double ReverseWebSocketConnector::computeBackoffDelay(int64_t attempt, double jitterFraction) const {
    const double configuredMax = config_.reconnectMaxDelay();
    const double maxDelay = configuredMax >= 0 ? configuredMax : 0;
    if (!(maxDelay > 0)) return 0;
    const double configuredMin = config_.reconnectMinDelay();
    const double minDelay = configuredMin >= 0 ? std::min(configuredMin, maxDelay) : 0;
    const int exponent = static_cast<int>(std::clamp<int64_t>(attempt, 0, 62));
    const double base = std::min(std::ldexp(1.0, exponent) * minDelay, maxDelay);
    const double fraction = std::isnan(jitterFraction) ? 0.5 : std::clamp(jitterFraction, 0.0, 1.0);
    return std::clamp(base * fraction, 0.0, maxDelay);
}

double ReverseWebSocketConnector::computeRandomBackoffDelay(int64_t attempt) const {
    // 2^53 + 1 equally likely values: draw 54 bits until they fall in range.
    constexpr uint64_t kTop = uint64_t{1} << 53;
    constexpr uint64_t kMask = (uint64_t{1} << 54) - 1;
    uint64_t drawn = 0;
    do {
        const std::vector<uint8_t> bytes = random_(8);
        uint64_t value = 0;
        for (size_t i = 0; i < 8 && i < bytes.size(); ++i) value = (value << 8) | bytes[i];
        drawn = value & kMask;
    } while (drawn > kTop);
    return computeBackoffDelay(attempt, std::ldexp(static_cast<double>(drawn), -53));
}

}  // namespace kestrane
