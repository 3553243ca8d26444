#pragma once
// What a platform driver answers to the desktop service: the accessibility
// permission state, the result of one performed action, and the verdict of
// verifying an element against its locator. Plain values with exact equality
// (doubles numerically); keys of the JSON forms are the field names.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/JsonFwd.h"

namespace kestrane {

struct DriverPermissionStatus {
    enum class State { granted, denied, notDetermined, unsupported };

    State state = State::notDetermined;
    bool isGranted = false;
    bool canPrompt = false;
    std::string platform;
    std::string osVersion;
    std::string architecture;
    std::optional<std::string> guidance;

    // state is granted when isGranted, else denied (never notDetermined);
    // `statusDescription` is kept as the guidance.
    [[nodiscard]] static DriverPermissionStatus fromGrant(bool isGranted, bool canPrompt,
                                                          std::string statusDescription, std::string platform,
                                                          std::string osVersion, std::string architecture);

    // The guidance when present, else "Accessibility permission <state text>".
    [[nodiscard]] std::string statusDescription() const;

    friend bool operator==(const DriverPermissionStatus& a, const DriverPermissionStatus& b) = default;
};

// "granted", "denied", "not_determined", "unsupported".
[[nodiscard]] std::string_view toString(DriverPermissionStatus::State state);
[[nodiscard]] std::optional<DriverPermissionStatus::State> driverPermissionStateFromString(
    std::string_view text);

// How far an action is known to have taken effect. Note the camelCase text of
// noEffect ("noEffect"), unlike the snake_case texts elsewhere.
enum class ActionOutcomeStatus { confirmed, acknowledged, attempted, noEffect, failed };

[[nodiscard]] std::string_view toString(ActionOutcomeStatus status);
[[nodiscard]] std::optional<ActionOutcomeStatus> actionOutcomeStatusFromString(std::string_view text);

struct ActionExecutionResult {
    ActionOutcomeStatus outcome = ActionOutcomeStatus::attempted;
    std::string action;
    std::optional<std::string> targetRefId;
    std::string message;
    bool isRetryable = false;
    std::string sideEffectState;
    double durationMs = 0;
    std::map<std::string, std::string> metadata;

    // Like the memberwise form, except that an empty message (zero characters;
    // blanks are kept) becomes "Action '<action>' executed with status <status>.".
    [[nodiscard]] static ActionExecutionResult withStatus(ActionOutcomeStatus status, std::string action,
                                                          std::optional<std::string> refId,
                                                          std::string message, bool isRetryable,
                                                          std::string sideEffectState, double durationMs,
                                                          std::map<std::string, std::string> metadata);

    [[nodiscard]] ActionOutcomeStatus status() const { return outcome; }
    [[nodiscard]] const std::optional<std::string>& refId() const { return targetRefId; }

    friend bool operator==(const ActionExecutionResult& a, const ActionExecutionResult& b) = default;
};

struct VerificationOutcome {
    enum class Status {
        verified,
        valid,
        targetNotFound,
        targetMutated,
        targetChanged,
        targetMoved,
        processRecycled,
        processExited,
        windowClosed,
        appTerminated,
    };

    Status status = Status::targetNotFound;
    // Derived from status by every factory; taken unchanged from JSON.
    bool isVerified = false;
    std::string refId;
    std::string reason;
    std::optional<std::string> liveTargetDigest;
    std::optional<std::string> expectedTargetDigest;

    // True for verified and valid.
    [[nodiscard]] static bool statusIsVerified(Status status);

    // Memberwise construction with isVerified derived from the status.
    [[nodiscard]] static VerificationOutcome make(Status status, std::string refId, std::string reason,
                                                  std::optional<std::string> liveTargetDigest,
                                                  std::optional<std::string> expectedTargetDigest);
    // Every check passed: status verified, both digests the given one.
    [[nodiscard]] static VerificationOutcome match(std::string refId, std::string digest);
    // Status valid, both digests the given optional one.
    [[nodiscard]] static VerificationOutcome valid(std::string refId, std::optional<std::string> digest);
    // Every field from the arguments; isVerified derived as in make.
    [[nodiscard]] static VerificationOutcome mismatch(Status status, std::string refId, std::string reason,
                                                      std::optional<std::string> liveDigest,
                                                      std::optional<std::string> expectedDigest);

    friend bool operator==(const VerificationOutcome& a, const VerificationOutcome& b) = default;
};

// "verified", "valid", "target_not_found", "target_mutated", "target_changed",
// "target_moved", "process_recycled", "process_exited", "window_closed",
// "app_terminated".
[[nodiscard]] std::string_view toString(VerificationOutcome::Status status);
[[nodiscard]] std::optional<VerificationOutcome::Status> verificationStatusFromString(std::string_view text);

// JSON forms. Optional fields only when present; readers require every other
// key, apply no defaults and throw JsonDecodeError. A NaN or infinite
// durationMs fails in writeJson.
[[nodiscard]] Json toJson(const DriverPermissionStatus& status);
[[nodiscard]] DriverPermissionStatus driverPermissionStatusFromJson(const Json& json);
[[nodiscard]] Json toJson(const ActionExecutionResult& result);
[[nodiscard]] ActionExecutionResult actionExecutionResultFromJson(const Json& json);
[[nodiscard]] Json toJson(const VerificationOutcome& outcome);
[[nodiscard]] VerificationOutcome verificationOutcomeFromJson(const Json& json);

}  // namespace kestrane
