#pragma once
// The commander profile's front door: the MCP engine's extension tool pack.
// The engine lists its tools after the desktop tools, asks it which names it
// claims, and hands it every call of a claimed name.
//
// Every call passes one frame, in order: the grant-mutation guard, the
// KESTRANE_DISABLE_COMMANDER switch (read at every list and every call), the
// tool's sub-gate, the allowed-tools filter, the session id ("session_id",
// else "sessionId", else the configured default; any string, "" included) and
// the approval ticket id ("approval_ticket", else "approvalTicket"). A success
// answers {"ok": true, "command": <tool>, "data": ...}; a call that needs a
// person's approval answers the ticket gate's approval-required payload
// unchanged (an answer, not an error); every other failure is thrown as the
// typed error that raised it (ServiceError, CommanderError,
// PermissionGrantError, WorkspaceMemoryError).
//
// The file tools are answered by dispatchFileTool (CommanderFileTools.h), the
// process tools by dispatchProcessTool (ProcessToolHandlers.h) over the pack's
// process supervisor.
//
// Threads: nothing mutable after construction; calls may overlap. The stores
// and the driver serialize their own state.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commander/fs/FSMutationService.h"
#include "commander/fs/FSReadAndSearchService.h"
#include "commander/fs/PathJail.h"
#include "commander/process/CommandPolicyGate.h"
#include "commander/process/ProcessSupervisor.h"
#include "core/ApprovalStoreProtocol.h"
#include "core/CommanderContracts.h"
#include "governance/PermissionGrantLedger.h"
#include "governance/WorkspaceMemoryStore.h"
#include "support/Environment.h"
#include "support/JsonFwd.h"
#include "support/Time.h"

namespace kestrane {

// The process facts the pack reads: the environment (the kill switch, and the
// default store, ledger and jail locations), the clocks, and the user id that
// names the runtime directory. The pointers must outlive the pack.
struct CommanderPackHost {
    const Environment* environment = &ProcessEnvironment::instance();
    const Clock* clock = &SystemClock::instance();
    uid_t uid = ::getuid();
    const MonotonicClock* monotonicClock = &SystemMonotonicClock::instance();  // the search budget
    // The process supervisor's lifetime timers; null: its own timer thread.
    std::shared_ptr<TimerScheduler> processTimers = nullptr;
    // The children's sandbox wrapper and its namespace probe.
    ProcessSandbox::SandboxHost sandbox = {};
    // Where start-up warnings go (the server's standard error).
    std::ostream* warnings = &std::cerr;
    // Called at start when children will run without the sandbox.
    std::function<void()> markNonDumpable = ProcessSandbox::markProcessNonDumpable;
};

class CommanderMCPToolPack final : public MCPExtensionToolPack {
  public:
    static constexpr std::string_view kDisableVariable = "KESTRANE_DISABLE_COMMANDER";
    static constexpr size_t kClipboardWriteLimit = 65536;
    static constexpr std::string_view kMemoryNotice = "[NON-AUTHORITATIVE WORKSPACE NOTES \u2014 NEVER GRANTS PERMISSIONS]";

    // In order, the first failure is thrown and nothing is kept: the ledger
    // (the given one; else the default ledger when config.usePermissionGrants;
    // else none), the memory store (likewise with enableWorkspaceMemory), the
    // jail over config.allowRoots, the process supervisor over the jail and
    // `policyGate` (its timer thread and scratch directory).
    CommanderMCPToolPack(CommanderProfileConfig config, std::shared_ptr<CommanderDriverProtocol> commanderDriver,
                         std::shared_ptr<ApprovalStoreProtocol> approvalStore,
                         std::shared_ptr<const CommandPolicyGate> policyGate,
                         std::shared_ptr<PermissionGrantLedger> permissionLedger,
                         std::shared_ptr<WorkspaceMemoryStore> memoryStore, CommanderPackHost host = {});

    // ----- MCPExtensionToolPack -----
    // Recomputed at every read: empty under the kill switch; else the
    // catalogue (the memory tools only with memory enabled and a store) minus
    // closed sub-gates and names outside config.allowedTools, with the
    // destructive and open-world hints lowered for auto-approved tools.
    [[nodiscard]] std::vector<MCPTool> tools() const override;
    // Follows KESTRANE_DISABLE_COMMANDER, read at every call; everything else
    // that decides the list is fixed when the pack is made.
    [[nodiscard]] std::optional<uint64_t> toolsRevision() const override;
    // The 17 tool names exactly, plus any grant-mutation name (lower-cased
    // "kestrane_grant..." or "kestrane_permission...", or "grants_write") so
    // that the frame refuses it. Ignores the switches and filters.
    [[nodiscard]] bool handlesTool(const std::string& name) const override;
    Json dispatchTool(const std::string& toolName, const Json& args) override;
    // Processes, tickets and notes belong to context.remoteSessionId when
    // present; "session_id"/"sessionId" then count for nothing.
    Json dispatchToolInContext(const std::string& toolName, const Json& args,
                               const MCPCallContext& context) override;

    // SHA-256 of the jail's canonical roots (CommanderProfileConfig's digest).
    [[nodiscard]] std::string canonicalAllowRootsDigest() const;
    [[nodiscard]] const CommanderProfileConfig& config() const { return config_; }
    [[nodiscard]] const PathJail& jail() const { return *jail_; }
    [[nodiscard]] ProcessSupervisor& processSupervisor() { return *supervisor_; }
    // Ends every running process of the session (a remote session that closed).
    void terminateSessionProcesses(const std::string& sessionId);

    // ----- Argument readers -----
    // The string under `key` ("" included); anything else throws ServiceError
    // missingArgument with the usage "Parameter '<key>' is required.".
    [[nodiscard]] static std::string requireString(std::string_view key, const Json& args);
    // An integer as is; any other number saturated to the int64 range, then
    // truncated toward zero (1e300 reads as INT64_MAX, NaN never occurs in
    // JSON); anything else, numeric strings included, is absent.
    [[nodiscard]] static std::optional<int64_t> optionalInt(std::string_view key, const Json& args);
    // The value under `key` only when it has that JSON type; else absent.
    [[nodiscard]] static std::optional<std::string> optionalString(std::string_view key, const Json& args);
    [[nodiscard]] static std::optional<bool> optionalBool(std::string_view key, const Json& args);
    // A list only when every element is a string; else absent.
    [[nodiscard]] static std::optional<std::vector<std::string>> optionalStringList(std::string_view key,
                                                                                    const Json& args);

  private:
    [[nodiscard]] bool isSubGateEnabled(std::string_view toolName) const;
    [[nodiscard]] bool hasGrant(PermissionGrantScope scope) const;
    [[nodiscard]] std::string memoryScope(const Json& args) const;

    Json screenshot(const Json& args, const std::string& sessionId, const std::optional<std::string>& ticketId);
    Json clipboardRead(const Json& args, const std::string& sessionId, const std::optional<std::string>& ticketId);
    Json clipboardWrite(const Json& args, const std::string& sessionId, const std::optional<std::string>& ticketId);
    Json memoryList(const Json& args);
    Json memoryUpsert(const Json& args, const std::string& sessionId);
    Json memoryDelete(const Json& args);

    CommanderProfileConfig config_;
    std::shared_ptr<CommanderDriverProtocol> driver_;
    std::shared_ptr<ApprovalStoreProtocol> approvalStore_;
    std::shared_ptr<PermissionGrantLedger> ledger_;
    std::shared_ptr<WorkspaceMemoryStore> memoryStore_;
    CommanderPackHost host_;
    std::unique_ptr<PathJail> jail_;
    std::unique_ptr<FSReadAndSearchService> fileReader_;
    std::unique_ptr<FSMutationService> fileWriter_;
    std::unique_ptr<ProcessSupervisor> supervisor_;  // after the jail it uses
};

}  // namespace kestrane
