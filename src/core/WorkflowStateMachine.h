#pragma once
// Phases of a multi-step workflow run, the legal moves between them, and the
// checkpoint that records where one run stands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ElementQuery.h"
#include "support/JsonFwd.h"
#include "support/Time.h"

namespace kestrane {

enum class WorkflowPhase {
    requested,
    validated,
    sessionReady,
    executing,
    awaitingApproval,
    verifying,
    completed,
    blocked,
    failed,
    cancelled,
};

inline constexpr WorkflowPhase kAllWorkflowPhases[] = {
    WorkflowPhase::requested, WorkflowPhase::validated,        WorkflowPhase::sessionReady,
    WorkflowPhase::executing, WorkflowPhase::awaitingApproval, WorkflowPhase::verifying,
    WorkflowPhase::completed, WorkflowPhase::blocked,          WorkflowPhase::failed,
    WorkflowPhase::cancelled,
};

// "REQUESTED", "SESSION_READY", ...
[[nodiscard]] std::string_view toString(WorkflowPhase phase);
// Exact, case-sensitive match of the raw value; anything else gives nullopt.
[[nodiscard]] std::optional<WorkflowPhase> workflowPhaseFromString(std::string_view text);

// COMPLETED, BLOCKED, FAILED and CANCELLED admit no further move.
[[nodiscard]] bool isTerminal(WorkflowPhase phase);

// Whether a run in `from` may move to `to`. Only the listed moves are legal;
// no phase may move to itself. The gaps are deliberate: SESSION_READY and
// AWAITING_APPROVAL cannot fail (they block instead), and VERIFYING cannot be
// cancelled.
[[nodiscard]] bool canTransition(WorkflowPhase from, WorkflowPhase to);

// Where one workflow run stands. The checkpoint and run ids never change; the
// other fields are whatever the owner stores (no relation between stepIndex,
// retryCount and maxBudget is enforced).
class WorkflowCheckpoint {
  public:
    // Takes all ten values and stores them unchanged; no checks.
    WorkflowCheckpoint(std::string checkpointId, std::string runId, WorkflowPhase phase, int64_t stepIndex,
                       std::optional<StateVerificationOutcome> lastVerifiedOutcome,
                       std::vector<std::string> completedSideEffects,
                       std::optional<std::string> pendingTicketId, int64_t retryCount, int64_t maxBudget,
                       double updatedAt);

    [[nodiscard]] const std::string& checkpointId() const { return checkpointId_; }
    [[nodiscard]] const std::string& runId() const { return runId_; }

    WorkflowPhase phase;
    int64_t stepIndex;
    std::optional<StateVerificationOutcome> lastVerifiedOutcome;
    std::vector<std::string> completedSideEffects;
    std::optional<std::string> pendingTicketId;
    int64_t retryCount;
    int64_t maxBudget;
    double updatedAt;  // seconds since 1970

    // Moves to `to` and stamps updatedAt with clock.now(); nothing else
    // changes. An illegal move throws ServiceError invalidStatusTransition
    // (ticketId = checkpointId, from and to as raw values) and leaves the
    // checkpoint exactly as it was.
    void transition(WorkflowPhase to, const Clock& clock);

    // All ten fields; updatedAt by numeric value.
    friend bool operator==(const WorkflowCheckpoint& a, const WorkflowCheckpoint& b);

  private:
    std::string checkpointId_;
    std::string runId_;
};

// JSON form with snake_case keys; "last_verified_outcome" and
// "pending_ticket_id" are written only when present. Reading requires every
// other key (absent or null optionals read as absent), refuses unknown phase
// and outcome texts, and ignores unknown keys. Throws JsonDecodeError.
[[nodiscard]] Json toJson(WorkflowPhase phase);
[[nodiscard]] Json toJson(const WorkflowCheckpoint& checkpoint);
[[nodiscard]] WorkflowCheckpoint workflowCheckpointFromJson(const Json& json);

}  // namespace kestrane
