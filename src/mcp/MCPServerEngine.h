#pragma once
// The one JSON-RPC 2.0 / MCP message processor. It answers the handshake
// ("initialize", then the "initialized" notification), "ping", "tools/list"
// and "tools/call", and runs the stdio read loop of `kestrane mcp`.
//
// "tools/call" goes through the tool-call pipeline: canonical tool name, tool
// filter (the broker gate counts and explains its refusals), a "requested"
// audit record before anything runs (nothing runs when it cannot be written),
// the dispatcher, a "completed" or "failed" record afterwards, and one text
// content item whose text is the result or error object as sorted JSON.
//
// Threads: processMessage may be called from several threads at once (the
// remote transports do). The only state the engine changes is its handshake
// state, changed under a lock and read atomically, and its cache of encoded
// tools, under a lock of its own; the filter, the audit
// emitter, the service and the pack guard their own state.

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/CommanderContracts.h"
#include "core/DesktopServiceProtocol.h"
#include "core/MCPTool.h"
#include "core/MCPToolFilter.h"
#include "governance/AuditEmitter.h"
#include "governance/BrokerContext.h"
#include "mcp/MCPToolDispatcher.h"
#include "mcp/MCPTypes.h"
#include "support/Environment.h"
#include "support/JsonFwd.h"
#include "support/Time.h"

namespace kestrane {

struct MCPServerEngineOptions {
    std::shared_ptr<DesktopServiceProtocol> service;  // required
    std::shared_ptr<MCPExtensionToolPack> extensionPack;
    // Kept as given. Without one, a broker context brings its own gate: a
    // BrokerAllowlistGate over the context's policy with the default kill
    // switch (read through `environment`).
    std::shared_ptr<MCPToolFilter> toolFilter;
    std::optional<BrokerContext> brokerContext;
    std::shared_ptr<AuditEmitterProtocol> auditEmitter;  // none: nothing is audited
    int inputFd = STDIN_FILENO;
    int outputFd = STDOUT_FILENO;
    int errorFd = STDERR_FILENO;
    // Read at every call (KESTRANE_DISABLE_COMMANDER); must outlive the engine.
    const Environment* environment = &ProcessEnvironment::instance();
    // Times the calls and stamps the diagnostics; must outlive the engine.
    const Clock* clock = &SystemClock::instance();
};

class MCPServerEngine {
  public:
    enum class ServerState { uninitialized, initializing, initialized, shutdown };

    // Throws std::invalid_argument without a service.
    explicit MCPServerEngine(MCPServerEngineOptions options);

    MCPServerEngine(const MCPServerEngine&) = delete;
    MCPServerEngine& operator=(const MCPServerEngine&) = delete;

    // The longest line the stdio loop reads: 8 MiB before its line feed.
    static constexpr size_t maxLineBytes = size_t{8} * 1024 * 1024;

    // The stdio loop: reads the input descriptor until its end, splits it at
    // line feeds (one trailing carriage return dropped, empty lines skipped;
    // a last line without a line feed is dropped), answers each message with
    // one line (the answer and its "\n" in one write). A line longer
    // than maxLineBytes is not parsed: its bytes are dropped as they arrive,
    // and once its line feed has come it is answered with the message-too-
    // large error and a null id, so memory stays bounded and the loop goes on
    // with the next line. Ends at the end of input, on a read error, or when a
    // write fails (the client went away; the program ignores SIGPIPE, so that
    // is EPIPE). Never throws.
    void run();

    // One JSON text in; the bytes of one response out (no line feed), or
    // nullopt for a notification or an answer that cannot be serialized.
    // Never throws. Safe to call from several threads. `context` names the
    // caller (a remote transport's session) to the tools that scope by it.
    [[nodiscard]] std::optional<std::string> processMessage(std::string_view data,
                                                            const MCPCallContext& context = {});

    [[nodiscard]] ServerState state() const { return state_.load(); }
    [[nodiscard]] const std::shared_ptr<MCPToolFilter>& toolFilter() const { return toolFilter_; }

    // ----- Steps of the protocol and the pipeline, exposed for their tests -----

    // The fixed "instructions" text of the initialize answer.
    [[nodiscard]] static const std::string& instructions();
    // "2025-06-18" or "2024-11-05" for the requested version (none: 2024-11-05;
    // an unknown text: the nearer one in plain character order).
    [[nodiscard]] static std::string negotiateProtocolVersion(const std::optional<std::string>& requested);

    // The tool table's canonical name, as written (letter case kept), with
    // the names this engine's pack claims kept as they are.
    [[nodiscard]] std::string canonicalizeToolName(std::string_view name) const;

    // For "desktop_snapshot" only: element count, depth and app of the
    // result's "data" as texts under "element_count", "max_depth" and "app".
    [[nodiscard]] static std::optional<std::map<std::string, std::string>> extractSanitizedSummary(
        std::string_view canonicalName, const Json& payload);

    struct MappedError {
        std::string code;
        std::string message;
        bool uncertainOutcome = false;  // an audit failure after the action ran
        bool hasOwnStep = false;        // the message ends with its own "Next:" step
    };
    // The code and message of any error a tool call can throw.
    [[nodiscard]] static MappedError mapServiceError(const std::exception_ptr& error);

    // {"ok": false, "error": {"code", "message"}, "error_code", "message"},
    // with "uncertain_outcome" true and "retryable" false in both places when
    // `uncertainOutcome`.
    [[nodiscard]] static Json errorObject(std::string_view code, std::string_view message,
                                          bool uncertainOutcome = false);

  private:
    void logDiagnostic(std::string_view message) const;
    void setState(ServerState state);

    void handleNotification(const std::string& method);
    [[nodiscard]] std::optional<std::string> handleInitialize(const JSONRPCId& id, const Json* params);
    [[nodiscard]] static std::string pingAnswer(const JSONRPCId& id);
    [[nodiscard]] std::optional<std::string> handleToolsList(const JSONRPCId& id);
    // The listed tools' encodings joined by commas (the inside of the
    // "tools" array) as listed now. Asks the filter and the pack, then takes
    // toolCacheLock_. Throws what encoding throws.
    [[nodiscard]] std::shared_ptr<const std::string> listedToolsText();
    struct EncodedTool;
    // The pack's tools as listed now, each from the cache while it equals
    // the tool last encoded under its name. Takes toolCacheLock_.
    [[nodiscard]] std::vector<std::shared_ptr<const EncodedTool>> packToolEntries();
    [[nodiscard]] std::optional<std::string> handleToolsCall(const JSONRPCId& id, const Json& params,
                                                             const MCPCallContext& context);

    [[nodiscard]] std::optional<std::string> encodeDictionaryResponse(const JSONRPCId& id, Json result) const;
    [[nodiscard]] std::optional<std::string> encodeError(const JSONRPCId& id,
                                                         const JSONRPCError& error) const;
    [[nodiscard]] std::optional<std::string> encodeToolResult(const JSONRPCId& id, bool isError,
                                                              const Json& payload) const;

    // Writes one audit record; throws what the emitter throws.
    void emit(AuditEventType type, const std::string& canonicalName, const std::string& action,
              const std::optional<std::string>& refId, const std::optional<std::string>& targetDigest,
              const AuditScrubbing::Arguments& arguments, std::string outcome,
              std::optional<std::string> errorCode, std::optional<double> executionTimeMs,
              std::optional<std::map<std::string, std::string>> sanitizedSummary);

    std::shared_ptr<DesktopServiceProtocol> service_;
    std::shared_ptr<MCPExtensionToolPack> extensionPack_;
    std::shared_ptr<MCPToolFilter> toolFilter_;
    std::optional<BrokerContext> brokerContext_;
    std::shared_ptr<AuditEmitterProtocol> auditEmitter_;
    int inputFd_;
    int outputFd_;
    int errorFd_;
    const Environment& environment_;
    const Clock& clock_;
    std::unique_ptr<MCPToolDispatcher> dispatcher_;

    // The pack's encoded tools by name, each with the tool it was encoded
    // from and a serial number of its own: an entry is used only while the
    // listed tool is still equal to it, so a pack whose list changes while
    // serving is encoded afresh. The catalogue's encodings are made once.
    struct EncodedTool {
        MCPTool tool;
        std::string text;
        uint64_t serial = 0;
    };
    std::mutex toolCacheLock_;  // guards the members below
    std::map<std::string, std::shared_ptr<const EncodedTool>, std::less<>> toolCache_;
    // Pack serials start far past any catalogue index, so the two never meet
    // in a list's key and the catalogue need not be built to know its size.
    uint64_t nextToolSerial_ = uint64_t{1} << 32;
    // The pack's list as of the revision it named (see toolsRevision).
    std::optional<uint64_t> packRevision_;
    std::vector<std::shared_ptr<const EncodedTool>> packEntries_;
    // The last list: the catalogue indexes and pack serials it was made of,
    // and its text.
    std::vector<uint64_t> listedKey_;
    std::shared_ptr<const std::string> listedText_;

    std::mutex lock_;  // guards changes of state_
    std::atomic<ServerState> state_{ServerState::uninitialized};
};

}  // namespace kestrane
