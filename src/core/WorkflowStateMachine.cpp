#include "core/WorkflowStateMachine.h"

#include <utility>

#include "core/ServiceError.h"

namespace kestrane {

std::string_view toString(WorkflowPhase phase) {
    switch (phase) {
        case WorkflowPhase::requested:
            return "REQUESTED";
        case WorkflowPhase::validated:
            return "VALIDATED";
        case WorkflowPhase::sessionReady:
            return "SESSION_READY";
        case WorkflowPhase::executing:
            return "EXECUTING";
        case WorkflowPhase::awaitingApproval:
            return "AWAITING_APPROVAL";
        case WorkflowPhase::verifying:
            return "VERIFYING";
        case WorkflowPhase::completed:
            return "COMPLETED";
        case WorkflowPhase::blocked:
            return "BLOCKED";
        case WorkflowPhase::failed:
            return "FAILED";
        case WorkflowPhase::cancelled:
            return "CANCELLED";
    }
    return "";
}

std::optional<WorkflowPhase> workflowPhaseFromString(std::string_view text) {
    for (WorkflowPhase phase : kAllWorkflowPhases) {
        if (toString(phase) == text) return phase;
    }
    return std::nullopt;
}

bool isTerminal(WorkflowPhase phase) {
    switch (phase) {
        case WorkflowPhase::completed:
        case WorkflowPhase::blocked:
        case WorkflowPhase::failed:
        case WorkflowPhase::cancelled:
            return true;
        default:
            return false;
    }
}

bool canTransition(WorkflowPhase from, WorkflowPhase to) {
    using P = WorkflowPhase;
    switch (from) {
        case P::requested:
            return to == P::validated || to == P::failed || to == P::cancelled;
        case P::validated:
            return to == P::sessionReady || to == P::failed || to == P::cancelled;
        case P::sessionReady:
            return to == P::executing || to == P::blocked || to == P::cancelled;
        case P::executing:
            return to == P::awaitingApproval || to == P::verifying || to == P::failed || to == P::cancelled;
        case P::awaitingApproval:
            return to == P::executing || to == P::blocked || to == P::cancelled;
        case P::verifying:
            return to == P::executing || to == P::completed || to == P::blocked || to == P::failed;
        case P::completed:
        case P::blocked:
        case P::failed:
        case P::cancelled:
            return false;
    }
    return false;
}

WorkflowCheckpoint::WorkflowCheckpoint(std::string checkpointId, std::string runId, WorkflowPhase phase,
                                       int64_t stepIndex,
                                       std::optional<StateVerificationOutcome> lastVerifiedOutcome,
                                       std::vector<std::string> completedSideEffects,
                                       std::optional<std::string> pendingTicketId, int64_t retryCount,
                                       int64_t maxBudget, double updatedAt)
    : phase(phase),
      stepIndex(stepIndex),
      lastVerifiedOutcome(lastVerifiedOutcome),
      completedSideEffects(std::move(completedSideEffects)),
      pendingTicketId(std::move(pendingTicketId)),
      retryCount(retryCount),
      maxBudget(maxBudget),
      updatedAt(updatedAt),
      checkpointId_(std::move(checkpointId)),
      runId_(std::move(runId)) {}

void WorkflowCheckpoint::transition(WorkflowPhase to, const Clock& clock) {
    if (!canTransition(phase, to)) {
        throw ServiceError::invalidStatusTransition(checkpointId_, std::string(toString(phase)),
                                                    std::string(toString(to)));
    }
    phase = to;
    updatedAt = clock.now();
}

bool operator==(const WorkflowCheckpoint& a, const WorkflowCheckpoint& b) {
    return a.checkpointId_ == b.checkpointId_ && a.runId_ == b.runId_ && a.phase == b.phase &&
           a.stepIndex == b.stepIndex && a.lastVerifiedOutcome == b.lastVerifiedOutcome &&
           a.completedSideEffects == b.completedSideEffects && a.pendingTicketId == b.pendingTicketId &&
           a.retryCount == b.retryCount && a.maxBudget == b.maxBudget && a.updatedAt == b.updatedAt;
}

}  // namespace kestrane
