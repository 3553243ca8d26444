#include "core/DriverResults.h"

#include <array>
#include <utility>

#include "core/JsonDecoding.h"

namespace kestrane {

namespace {

using PermState = DriverPermissionStatus::State;
using VStatus = VerificationOutcome::Status;

constexpr std::array<std::pair<PermState, std::string_view>, 4> kPermStates{{
    {PermState::granted, "granted"},
    {PermState::denied, "denied"},
    {PermState::notDetermined, "not_determined"},
    {PermState::unsupported, "unsupported"},
}};

constexpr std::array<std::pair<ActionOutcomeStatus, std::string_view>, 5> kOutcomes{{
    {ActionOutcomeStatus::confirmed, "confirmed"},
    {ActionOutcomeStatus::acknowledged, "acknowledged"},
    {ActionOutcomeStatus::attempted, "attempted"},
    {ActionOutcomeStatus::noEffect, "noEffect"},
    {ActionOutcomeStatus::failed, "failed"},
}};

constexpr std::array<std::pair<VStatus, std::string_view>, 10> kStatuses{{
    {VStatus::verified, "verified"},
    {VStatus::valid, "valid"},
    {VStatus::targetNotFound, "target_not_found"},
    {VStatus::targetMutated, "target_mutated"},
    {VStatus::targetChanged, "target_changed"},
    {VStatus::targetMoved, "target_moved"},
    {VStatus::processRecycled, "process_recycled"},
    {VStatus::processExited, "process_exited"},
    {VStatus::windowClosed, "window_closed"},
    {VStatus::appTerminated, "app_terminated"},
}};

template <class E, size_t N>
std::string_view textOf(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [e, text] : table) {
        if (e == value) return text;
    }
    return {};
}

template <class E, size_t N>
std::optional<E> valueOf(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [e, t] : table) {
        if (t == text) return e;
    }
    return std::nullopt;
}

}  // namespace

std::string_view toString(PermState state) {
    return textOf(kPermStates, state);
}
std::optional<PermState> driverPermissionStateFromString(std::string_view text) {
    return valueOf(kPermStates, text);
}
std::string_view toString(ActionOutcomeStatus status) {
    return textOf(kOutcomes, status);
}
std::optional<ActionOutcomeStatus> actionOutcomeStatusFromString(std::string_view text) {
    return valueOf(kOutcomes, text);
}
std::string_view toString(VStatus status) {
    return textOf(kStatuses, status);
}
std::optional<VStatus> verificationStatusFromString(std::string_view text) {
    return valueOf(kStatuses, text);
}

DriverPermissionStatus DriverPermissionStatus::fromGrant(bool isGranted, bool canPrompt,
                                                         std::string statusDescription, std::string platform,
                                                         std::string osVersion, std::string architecture) {
    return DriverPermissionStatus{isGranted ? State::granted : State::denied,
                                  isGranted,
                                  canPrompt,
                                  std::move(platform),
                                  std::move(osVersion),
                                  std::move(architecture),
                                  std::move(statusDescription)};
}

std::string DriverPermissionStatus::statusDescription() const {
    if (guidance) return *guidance;
    return "Accessibility permission " + std::string(toString(state));
}

ActionExecutionResult ActionExecutionResult::withStatus(ActionOutcomeStatus status, std::string action,
                                                        std::optional<std::string> refId, std::string message,
                                                        bool isRetryable, std::string sideEffectState,
                                                        double durationMs,
                                                        std::map<std::string, std::string> metadata) {
    if (message.empty()) {
        message = "Action '" + action + "' executed with status " + std::string(toString(status)) + ".";
    }
    return ActionExecutionResult{
        status,      std::move(action),          std::move(refId), std::move(message),
        isRetryable, std::move(sideEffectState), durationMs,       std::move(metadata)};
}

bool VerificationOutcome::statusIsVerified(Status status) {
    return status == Status::verified || status == Status::valid;
}

VerificationOutcome VerificationOutcome::make(Status status, std::string refId, std::string reason,
                                              std::optional<std::string> liveTargetDigest,
                                              std::optional<std::string> expectedTargetDigest) {
    return VerificationOutcome{status,
                               statusIsVerified(status),
                               std::move(refId),
                               std::move(reason),
                               std::move(liveTargetDigest),
                               std::move(expectedTargetDigest)};
}

VerificationOutcome VerificationOutcome::match(std::string refId, std::string digest) {
    return make(Status::verified, std::move(refId), "Target verified successfully matching locator digest.",
                digest, digest);
}

VerificationOutcome VerificationOutcome::valid(std::string refId, std::optional<std::string> digest) {
    return make(Status::valid, std::move(refId), "Target verified successfully.", digest, digest);
}

VerificationOutcome VerificationOutcome::mismatch(Status status, std::string refId, std::string reason,
                                                  std::optional<std::string> liveDigest,
                                                  std::optional<std::string> expectedDigest) {
    return make(status, std::move(refId), std::move(reason), std::move(liveDigest),
                std::move(expectedDigest));
}

// ---- JSON ----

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
