#include "core/ElementQuery.h"

#include "core/ModelEquality.h"

namespace kestrane {

bool operator==(const ElementQueryCriteria& a, const ElementQueryCriteria& b) {
    return modeleq::text(a.role, b.role) && modeleq::text(a.titleContains, b.titleContains) &&
           modeleq::text(a.descContains, b.descContains) && modeleq::text(a.textContains, b.textContains) &&
           modeleq::text(a.valueContains, b.valueContains) &&
           modeleq::text(a.identifier, b.identifier) && a.isFocused == b.isFocused &&
           a.isEnabled == b.isEnabled && a.maxResults == b.maxResults;
}

bool operator==(const ElementQueryResult& a, const ElementQueryResult& b) {
    return modeleq::text(a.refId, b.refId) && modeleq::text(a.role, b.role) &&
           modeleq::text(a.title, b.title) && modeleq::text(a.desc, b.desc) &&
           modeleq::text(a.value, b.value) && a.bounds == b.bounds && a.matchScore == b.matchScore &&
           modeleq::text(a.reason, b.reason);
}

bool operator==(const StateVerificationResult& a, const StateVerificationResult& b) {
    return a.outcome == b.outcome && modeleq::text(a.targetRefId, b.targetRefId) &&
           modeleq::text(a.message, b.message) && modeleq::textMap(a.verifiedState, b.verifiedState) &&
           a.durationMs == b.durationMs;
}

bool operator==(const PermissionStatus& a, const PermissionStatus& b) {
    return modeleq::text(a.accessibility, b.accessibility) && modeleq::text(a.platform, b.platform) &&
           modeleq::text(a.osVersion, b.osVersion) && modeleq::text(a.architecture, b.architecture);
}

std::string_view toString(StateVerificationOutcome outcome) {
    switch (outcome) {
        case StateVerificationOutcome::confirmed:
            return "confirmed";
        case StateVerificationOutcome::notCompleted:
            return "not_completed";
        case StateVerificationOutcome::outcomeUnknown:
            return "outcome_unknown";
    }
    return "outcome_unknown";
}

std::optional<StateVerificationOutcome> stateVerificationOutcomeFromString(std::string_view text) {
    for (auto o : {StateVerificationOutcome::confirmed, StateVerificationOutcome::notCompleted,
                   StateVerificationOutcome::outcomeUnknown}) {
        if (toString(o) == text) return o;
    }
    return std::nullopt;
}

}  // namespace kestrane
