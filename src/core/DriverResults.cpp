#include "core/DriverResults.h"

#include <array>
#include <utility>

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

}  // namespace kestrane
