// The JSON form of the driver result records: permission status, action results, verification outcomes.

#include "core/DriverResults.h"

#include "core/JsonDecoding.h"

namespace kestrane {

namespace {

using PermState = DriverPermissionStatus::State;
using VStatus = VerificationOutcome::Status;

}  // namespace

Json toJson(const DriverPermissionStatus& s) {
    Json j = {{"state", std::string(toString(s.state))},
              {"isGranted", s.isGranted},
              {"canPrompt", s.canPrompt},
              {"platform", s.platform},
              {"osVersion", s.osVersion},
              {"architecture", s.architecture}};
    jsonwrite::putOptional(j, "guidance", s.guidance);
    return j;
}

DriverPermissionStatus driverPermissionStatusFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "DriverPermissionStatus");
    DriverPermissionStatus s;
    s.state = readEnum<PermState>(json, "state", driverPermissionStateFromString);
    s.isGranted = readBool(json, "isGranted");
    s.canPrompt = readBool(json, "canPrompt");
    s.platform = readString(json, "platform");
    s.osVersion = readString(json, "osVersion");
    s.architecture = readString(json, "architecture");
    s.guidance = readOptionalString(json, "guidance");
    return s;
}

Json toJson(const ActionExecutionResult& r) {
    Json j = {{"outcome", std::string(toString(r.outcome))},
              {"action", r.action},
              {"message", r.message},
              {"isRetryable", r.isRetryable},
              {"sideEffectState", r.sideEffectState},
              {"durationMs", r.durationMs},
              {"metadata", jsonwrite::stringMap(r.metadata)}};
    jsonwrite::putOptional(j, "targetRefId", r.targetRefId);
    return j;
}

ActionExecutionResult actionExecutionResultFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "ActionExecutionResult");
    ActionExecutionResult r;
    r.outcome = readEnum<ActionOutcomeStatus>(json, "outcome", actionOutcomeStatusFromString);
    r.action = readString(json, "action");
    r.targetRefId = readOptionalString(json, "targetRefId");
    r.message = readString(json, "message");
    r.isRetryable = readBool(json, "isRetryable");
    r.sideEffectState = readString(json, "sideEffectState");
    r.durationMs = readDouble(json, "durationMs");
    r.metadata = readStringMap(json, "metadata");
    return r;
}

Json toJson(const VerificationOutcome& o) {
    Json j = {{"status", std::string(toString(o.status))},
              {"isVerified", o.isVerified},
              {"refId", o.refId},
              {"reason", o.reason}};
    jsonwrite::putOptional(j, "liveTargetDigest", o.liveTargetDigest);
    jsonwrite::putOptional(j, "expectedTargetDigest", o.expectedTargetDigest);
    return j;
}

VerificationOutcome verificationOutcomeFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "VerificationOutcome");
    VerificationOutcome o;
    o.status = readEnum<VStatus>(json, "status", verificationStatusFromString);
    o.isVerified = readBool(json, "isVerified");  // as written, never recomputed
    o.refId = readString(json, "refId");
    o.reason = readString(json, "reason");
    o.liveTargetDigest = readOptionalString(json, "liveTargetDigest");
    o.expectedTargetDigest = readOptionalString(json, "expectedTargetDigest");
    return o;
}

}  // namespace kestrane
