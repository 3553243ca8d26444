#pragma once
// The MCP endpoint of the Streamable HTTP transport: one parsed request in,
// one reply (and an optional delivery callback) out. In order it applies the
// request gate (hosts, origins, size), requires a scoped bearer session token
// (rate windows: failures per address, verified requests per operator),
// refuses work while remote work is paused after a disconnect (signed
// approvals still pass), reads the JSON-RPC body, and routes. A body is
// parsed before its caller is known only when it is within the quick-request
// limit (so that a refusal still carries its JSON-RPC id); a larger one is
// never parsed for a caller without a valid token, and a listener with a
// head screen (refuseBeforeBody) does not even read it. Routes:
//   POST /mcp           the JSON-RPC body through the engine, bound to the
//                       session of "Mcp-Session-Id"; answered as JSON, or as
//                       one Server-Sent Events event when the client accepts
//                       only "text/event-stream";
//   GET /mcp            the buffered answers after "Last-Event-ID" (405
//                       without one: there is no listening stream);
//   DELETE /mcp         ends the session;
//   POST /mcp/approve   an operator-signed approval of a pending ticket (a
//                       body above maxSignedApprovalBodyBytes is refused, 413,
//                       unparsed).
// On /mcp a present "MCP-Protocol-Version" must name a supported revision
// (400 otherwise), except on an initialize, which negotiates the revision
// from its body whatever the header says; "X-Kestrane-Lock-Scope" is 1 to 128
// bytes of ASCII letters, digits, "-" and "_".
// Every refusal is an HTTP status with one JSON body that holds both the
// JSON-RPC error (with the request's id) and the command envelope. A
// refusal's local detail (RemoteError::localDetail: a trust file's path, size
// and repair step) never goes into it; the error log gets it (setErrorLog).
//
// Sessions belong to the lifecycle tracker (the session coordinator) when one
// is given; without one the router keeps local sessions itself. Mutating tool
// calls are bracketed with the tracker so that a reply that never reached its
// client pauses remote work.
//
// Threads: requests arrive concurrently. The router's own lock guards only
// its maps (answers kept for replay, event counters, local session owners)
// and is never held while the engine, the gate, the verifiers or the tracker
// run.

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ApprovalStoreProtocol.h"
#include "core/RemoteContracts.h"
#include "core/RemoteError.h"
#include "core/RemoteTransportContract.h"
#include "mcp/MCPServerEngine.h"
#include "mcp/MCPTypes.h"
#include "remote/approval/SignedApprovalVerifying.h"
#include "remote/auth/SessionTokenVerifying.h"
#include "remote/http/RPCRequestInspection.h"
#include "remote/http/RebindAndBudgetGate.h"
#include "remote/tunnel/RemoteSessionLifecycleTracking.h"
#include "support/JsonFwd.h"
#include "support/Time.h"

namespace kestrane {

class StreamableHTTPRouter {
  public:
    static constexpr size_t maxBufferedSSEEventsPerSession = 64;
    // A ping or a notification fits in it: a body this size is cheap to read
    // before the caller is known.
    static constexpr size_t quickRequestBodyLimit = 4096;
    // A signed approval is five short texts (ids, a nonce of at most 128 hex
    // digits, an Ed25519 signature): this leaves room for any JSON escaping.
    static constexpr size_t maxSignedApprovalBodyBytes = 8192;
    // The MCP revisions a client may name in "MCP-Protocol-Version".
    static constexpr std::array<std::string_view, 3> supportedProtocolVersions = {"2024-11-05", "2025-03-26",
                                                                                  "2025-06-18"};
    // Local sessions (no tracker): how many sessions keep answers for replay.
    static constexpr size_t maxLocalSessionsWithBuffers = 4096;
    // How often the buffers of sessions the tracker reports closed are swept
    // (by requests handled off the thread that reads connections).
    static constexpr double bufferSweepIntervalSeconds = 1;

    // Without a gate, builds a RebindAndBudgetGate from `config` over `clock`.
    // `clock` (the wall clock by default) paces the buffer sweep and must
    // outlive the router. Never fails.
    StreamableHTTPRouter(RemoteServeConfig config, std::shared_ptr<MCPServerEngine> engine,
                         std::shared_ptr<SessionTokenVerifying> tokenVerifier,
                         std::shared_ptr<RebindAndBudgetGate> gate,
                         std::shared_ptr<SignedApprovalVerifying> approvalVerifier,
                         std::shared_ptr<RemoteSessionLifecycleTracking> lifecycle,
                         std::shared_ptr<ApprovalStoreProtocol> approvalStore,
                         const Clock& clock = SystemClock::instance());

    StreamableHTTPRouter(const StreamableHTTPRouter&) = delete;
    StreamableHTTPRouter& operator=(const StreamableHTTPRouter&) = delete;

    // The reply, and for a mutating tool call whose reply is to be written a
    // callback the transport calls once with whether it reached the peer.
    // Never throws.
    [[nodiscard]] TrackedResponse handleWithDeliveryTracking(
        const RemoteInboundRequest& request, const std::shared_ptr<RemoteDeliveryTracker>& deliveryTracker);
    // The same without a tracker; a delivery callback is called with true at once.
    [[nodiscard]] RemoteOutboundResponse handle(const RemoteInboundRequest& request);
    // Whether handling `request` waits on nothing slow, so a transport may
    // answer it on the thread that read it: a request without a bearer token
    // (refused after the address's rate check, its body unread when larger
    // than the quick-request limit), and a POST to /mcp within that limit
    // whose JSON-RPC messages are all "ping" or notifications. Initialize,
    // tools, GET, DELETE and approvals are not quick. Never throws.
    [[nodiscard]] static bool answersAtOnce(const RemoteInboundRequest& request);
    // The listener's head screen: for a request whose header block
    // (`head`, without body) announces a body larger than the quick-request
    // limit, the refusal of a caller the router would refuse before reading
    // it: a Host or Origin refused, or no valid token (counted in its
    // address's window, 429 when that is full). The refusal carries no
    // JSON-RPC id. nullopt for a smaller body or a valid token (the request is
    // then handled, and counted, as usual). Never throws.
    [[nodiscard]] std::optional<RemoteOutboundResponse> refuseBeforeBody(const RemoteInboundRequest& head,
                                                                         uint64_t bodyBytes);

    // Receives each "[ERROR] ..." line (no line feed); standard error when
    // none is set. A refusal whose error carries local detail (a damaged
    // trust file: its path, its size, the repair step) answers the caller
    // with its reason alone and writes its whole text here, at most one line
    // a second.
    void setErrorLog(std::function<void(std::string_view line)> log);

    [[nodiscard]] const RemoteServeConfig& config() const { return config_; }
    [[nodiscard]] RebindAndBudgetGate& gate() { return *gate_; }

    // ----- Request inspection: RPCRequestInspection's, under the router's old names -----

    [[nodiscard]] static RPCBodyInspection inspectRPCBodyDetailed(std::string_view body) {
        return RPCRequestInspection::inspectBody(body);
    }
    [[nodiscard]] static std::string canonicalizeToolName(std::string_view name) {
        return RPCRequestInspection::canonicalToolName(name);
    }
    [[nodiscard]] static bool isMutatingToolCall(std::string_view name, const Json& arguments) {
        return RPCRequestInspection::isMutatingToolCall(name, arguments);
    }

    // The scope a commander-profile session locks when the client names none:
    // "commander-" + the operator key id (each character other than ASCII
    // letters, digits, "-" and "_" written as "_", cut so the scope stays
    // within the lock manager's 128 characters) + "-" + `uuid`.
    [[nodiscard]] static std::string commanderLockScope(std::string_view operatorKeyId, std::string_view uuid);

    // The endpoint's error boundary: the reply to an error that escaped a
    // request. A family in the endpoint's row table (RemoteError) answers with
    // its own HTTP status, code and JSON-RPC error carrying `requestId`;
    // anything else is 500 {"ok": false, "error_code": "INTERNAL_ERROR",
    // "message": what()}.
    [[nodiscard]] static RemoteOutboundResponse errorResponse(const std::exception_ptr& error,
                                                              const std::optional<JSONRPCId>& requestId);

    // ----- Inspection of the replay state (tests) -----
    [[nodiscard]] size_t bufferedSessionCount();
    [[nodiscard]] std::vector<int64_t> bufferedEventIds(const std::string& sessionId);

  private:
    using BufferedEvent = std::pair<int64_t, std::string>;

    // Inspects the body of an /mcp request into `inspection` (when not yet
    // inspected) once the token has verified.
    TrackedResponse route(const RemoteInboundRequest& request, std::optional<RPCBodyInspection>& inspection,
                          const std::shared_ptr<RemoteDeliveryTracker>& deliveryTracker);
    // The token's claims, the request counted in its operator's window.
    std::shared_ptr<const ScopedSessionTokenClaims> verifiedClaims(const RemoteInboundRequest& request);
    // The token's claims; without a valid token the request is counted in its
    // address's window and the token error (or 429) thrown.
    std::shared_ptr<const ScopedSessionTokenClaims> verifiedToken(const RemoteInboundRequest& request);
    // 400 with a JSON-RPC error for a present MCP-Protocol-Version this server does not speak.
    static std::optional<RemoteOutboundResponse> refuseUnsupportedProtocolVersion(
        const RemoteInboundRequest& request, const RPCBodyInspection& inspection);
    TrackedResponse handlePostMCP(const RemoteInboundRequest& request, const ScopedSessionTokenClaims& claims,
                                  const RPCBodyInspection& inspection,
                                  const std::shared_ptr<RemoteDeliveryTracker>& deliveryTracker);
    RemoteOutboundResponse handleGetMCP(const RemoteInboundRequest& request,
                                        const ScopedSessionTokenClaims& claims);
    RemoteOutboundResponse handleDeleteMCP(const RemoteInboundRequest& request,
                                           const ScopedSessionTokenClaims& claims);
    RemoteOutboundResponse handleApprove(const RemoteInboundRequest& request);

    std::string bindSession(const RemoteInboundRequest& request, const ScopedSessionTokenClaims& claims,
                            bool isInitialize);
    std::string createLocalSessionId(const ScopedSessionTokenClaims& claims);
    std::string validateLocalSessionId(const std::optional<std::string>& header,
                                       const ScopedSessionTokenClaims& claims);
    void closeLocalSessionId(const std::string& sessionId, const ScopedSessionTokenClaims& claims);

    int64_t appendSSEBuffer(const std::string& sessionId, const std::string& data);
    std::vector<BufferedEvent> readSSEBuffer(const std::string& sessionId, int64_t after);
    void forgetSessionLocked(const std::string& sessionId);
    void sweepClosedSessionBuffers(bool force);

    // Writes the error's whole text to the error log when it carries local detail.
    void logLocalDetail(const std::exception_ptr& error);

    static RemoteOutboundResponse jsonResponse(int64_t status, const Json& object);
    // The error's status and JSON body; its retry time, when it has one, as "Retry-After".
    static RemoteOutboundResponse remoteErrorResponse(const RemoteError& error,
                                                      const std::optional<JSONRPCId>& requestId);

    const RemoteServeConfig config_;
    const std::shared_ptr<MCPServerEngine> engine_;
    const std::shared_ptr<SessionTokenVerifying> tokenVerifier_;
    const std::shared_ptr<RebindAndBudgetGate> gate_;
    const std::shared_ptr<SignedApprovalVerifying> approvalVerifier_;
    const std::shared_ptr<RemoteSessionLifecycleTracking> lifecycle_;
    const std::shared_ptr<ApprovalStoreProtocol> approvalStore_;
    const Clock& clock_;

    std::mutex replayLock_;
    std::map<std::string, int64_t> nextEventIdBySession_;
    std::map<std::string, std::deque<BufferedEvent>> sseBufferBySession_;
    // The order in which the buffers began (local mode drops the oldest).
    std::map<uint64_t, std::string> bufferOrder_;
    std::map<std::string, uint64_t> bufferSequenceBySession_;
    uint64_t nextBufferSequence_ = 0;
    std::map<std::string, std::string> sessionOwnerById_;
    std::set<std::string> closedLocalSessions_;
    std::optional<double> lastSweepAt_;

    std::mutex logLock_;
    std::function<void(std::string_view)> errorLog_;
    std::optional<double> lastDetailLogAt_;
};

}  // namespace kestrane
