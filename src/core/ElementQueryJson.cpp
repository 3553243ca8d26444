// The JSON form of the element query records: criteria, results, state verification, permission status.

#include "core/ElementQuery.h"

#include "core/JsonDecoding.h"

namespace kestrane {

Json toJson(const ElementQueryCriteria& c) {
    Json j = Json::object();
    jsonwrite::putOptional(j, "role", c.role);
    jsonwrite::putOptional(j, "title_contains", c.titleContains);
    jsonwrite::putOptional(j, "desc_contains", c.descContains);
    jsonwrite::putOptional(j, "text_contains", c.textContains);
    jsonwrite::putOptional(j, "value_contains", c.valueContains);
    jsonwrite::putOptional(j, "identifier", c.identifier);
    jsonwrite::putOptional(j, "is_focused", c.isFocused);
    jsonwrite::putOptional(j, "is_enabled", c.isEnabled);
    jsonwrite::putOptional(j, "max_results", c.maxResults);
    return j;
}

ElementQueryCriteria elementQueryCriteriaFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "ElementQueryCriteria");
    ElementQueryCriteria c;
    c.role = readOptionalString(json, "role");
    c.titleContains = readOptionalString(json, "title_contains");
    c.descContains = readOptionalString(json, "desc_contains");
    c.textContains = readOptionalString(json, "text_contains");
    c.valueContains = readOptionalString(json, "value_contains");
    c.identifier = readOptionalString(json, "identifier");
    c.isFocused = readOptionalBool(json, "is_focused");
    c.isEnabled = readOptionalBool(json, "is_enabled");
    c.maxResults = readOptionalInt64(json, "max_results");
    return c;
}

Json toJson(const ElementQueryResult& r) {
    Json j = {{"ref_id", r.refId}, {"role", r.role}, {"match_score", r.matchScore}, {"reason", r.reason}};
    jsonwrite::putOptional(j, "title", r.title);
    jsonwrite::putOptional(j, "description", r.desc);
    jsonwrite::putOptional(j, "value", r.value);
    if (r.bounds) j["bounds"] = toJson(*r.bounds);
    return j;
}

ElementQueryResult elementQueryResultFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "ElementQueryResult");
    ElementQueryResult r;
    r.refId = readString(json, "ref_id");
    r.role = readString(json, "role");
    r.title = readOptionalString(json, "title");
    r.desc = readOptionalString(json, "description");
    r.value = readOptionalString(json, "value");
    if (const Json* b = optionalMember(json, "bounds")) r.bounds = windowBoundsFromJson(*b);
    r.matchScore = readDouble(json, "match_score");
    r.reason = readString(json, "reason");
    return r;
}

Json toJson(StateVerificationOutcome outcome) {
    return std::string(toString(outcome));
}

Json toJson(const StateVerificationResult& r) {
    return Json{{"outcome", std::string(toString(r.outcome))},
                {"target_ref_id", r.targetRefId},
                {"message", r.message},
                {"verified_state", jsonwrite::stringMap(r.verifiedState)},
                {"duration_ms", r.durationMs}};
}

StateVerificationResult stateVerificationResultFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "StateVerificationResult");
    StateVerificationResult r;
    r.outcome = readEnum<StateVerificationOutcome>(json, "outcome", stateVerificationOutcomeFromString);
    r.targetRefId = readString(json, "target_ref_id");
    r.message = readString(json, "message");
    r.verifiedState = readStringMap(json, "verified_state");
    r.durationMs = readDouble(json, "duration_ms");
    return r;
}

Json toJson(const PermissionStatus& s) {
    return Json{{"accessibility", s.accessibility},
                {"platform", s.platform},
                {"os_version", s.osVersion},
                {"architecture", s.architecture}};
}

PermissionStatus permissionStatusFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "PermissionStatus");
    return PermissionStatus{readString(json, "accessibility"), readString(json, "platform"),
                            readString(json, "os_version"), readString(json, "architecture")};
}

}  // namespace kestrane
