#pragma once
// Phases of a multi-step workflow run, the legal moves between them, and the
// checkpoint that records where one run stands.

#include "support/Json.h"
#include "support/Time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace kestrane
