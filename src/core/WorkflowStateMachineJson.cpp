// The JSON form of workflow phases and checkpoints.

#include "core/WorkflowStateMachine.h"

#include "core/JsonDecoding.h"

namespace kestrane {

Json toJson(WorkflowPhase phase) {
    return std::string(toString(phase));
}

Json toJson(const WorkflowCheckpoint& checkpoint) {
    Json json = {
        {"checkpoint_id", checkpoint.checkpointId()},
        {"run_id", checkpoint.runId()},
        {"phase", toJson(checkpoint.phase)},
        {"step_index", checkpoint.stepIndex},
        {"completed_side_effects", checkpoint.completedSideEffects},
        {"retry_count", checkpoint.retryCount},
        {"max_budget", checkpoint.maxBudget},
        {"updated_at", checkpoint.updatedAt},
    };
    if (checkpoint.lastVerifiedOutcome) {
        json["last_verified_outcome"] = std::string(toString(*checkpoint.lastVerifiedOutcome));
    }
    if (checkpoint.pendingTicketId) json["pending_ticket_id"] = *checkpoint.pendingTicketId;
    return json;
}

WorkflowCheckpoint workflowCheckpointFromJson(const Json& json) {
    jsonread::requireObject(json, "WorkflowCheckpoint");
    std::optional<StateVerificationOutcome> outcome;
    if (jsonread::optionalMember(json, "last_verified_outcome") != nullptr) {
        outcome = jsonread::readEnum<StateVerificationOutcome>(json, "last_verified_outcome",
                                                               stateVerificationOutcomeFromString);
    }
    return WorkflowCheckpoint(
        jsonread::readString(json, "checkpoint_id"), jsonread::readString(json, "run_id"),
        jsonread::readEnum<WorkflowPhase>(json, "phase", workflowPhaseFromString),
        jsonread::readInt64(json, "step_index"), outcome,
        jsonread::readStringArray(json, "completed_side_effects"),
        jsonread::readOptionalString(json, "pending_ticket_id"), jsonread::readInt64(json, "retry_count"),
        jsonread::readInt64(json, "max_budget"), jsonread::readDouble(json, "updated_at"));
}

}  // namespace kestrane
