// Live state verification and locator self-healing. Both only read: they
// change nothing on the desktop or in a store, and consult neither approval,
// allow-scope, takeover nor interaction mode.

#include "core/RemoteError.h"
#include "desktop/DesktopService.h"
#include "desktop/DesktopServiceErrors.h"
#include "support/Text.h"

namespace kestrane {

using detail::convertingErrors;

namespace {

constexpr std::string_view kProtectedValue = "[PROTECTED_SECURE_FIELD]";
constexpr std::string_view kSecureRefusal = "value matching refused on protected secure field";

// Case-insensitive containment; an empty text is contained in nothing.
bool contains(const std::string& haystack, const std::string& needle) {
    return !needle.empty() && Text::containsCaseInsensitive(haystack, needle);
}

// The description of whatever a call threw, for results that report it.
std::string describe(const std::exception& error) {
    if (const auto* driverError = dynamic_cast<const DriverError*>(&error)) return driverError->description();
    if (const auto* remoteError = dynamic_cast<const RemoteError*>(&error)) return remoteError->reason();
    return error.what();
}

const UIElementNode* fallbackSearch(const UIElementNode& node, const ElementLocator& locator) {
    if (node.role == locator.role && locator.identifier && !locator.identifier->empty() &&
        node.identifier == locator.identifier) {
        return &node;
    }
    for (const UIElementNode& child : node.children) {
        if (const UIElementNode* found = fallbackSearch(child, locator)) return found;
    }
    return nullptr;
}

}  // namespace

const UIElementNode* DesktopService::findLiveNode(const UIElementNode* root, const ElementLocator& locator) {
    if (root == nullptr) return nullptr;
    const UIElementNode* node = root;
    for (const int64_t index : locator.pathIndices) {
        if (index < 0 || static_cast<uint64_t>(index) >= node->children.size())
            return fallbackSearch(*root, locator);
        node = &node->children[static_cast<size_t>(index)];
    }
    if (node->role == locator.role) return node;
    return fallbackSearch(*root, locator);
}

StateVerificationResult DesktopService::verifyState(const std::string& refId,
                                                    const std::optional<std::string>& expectedRole,
                                                    const std::optional<std::string>& expectedValue,
                                                    const std::optional<std::string>& expectedDesc,
                                                    const std::optional<std::string>& sessionId) {
    const double start = clock_.now();
    const std::string session = sessionOrDefault(configuration(), sessionId);
    const bool hasExpectation = expectedRole || expectedValue || expectedDesc;

    const auto result = [&](StateVerificationOutcome outcome, std::string message,
                            std::map<std::string, std::string> state) {
        StateVerificationResult answer;
        answer.outcome = outcome;
        answer.targetRefId = refId;
        answer.message = std::move(message);
        answer.verifiedState = std::move(state);
        answer.durationMs = (clock_.now() - start) * 1000.0;
        return answer;
    };
    const auto driverErrorResult = [&](const std::exception& error) {
        const std::string description = describe(error);
        return result(StateVerificationOutcome::outcomeUnknown,
                      "Verification could not complete due to driver error: " + description,
                      {{"error", description}});
    };

    // Only a reference or session that is missing or expired is a verdict
    // about the element. Anything else (an unreadable or insecure store, an
    // invalid session id, a refused self target) says nothing about it.
    ElementLocator locator;
    try {
        locator = resolveLocator(refId, session);
    } catch (const ServiceError& error) {
        const ServiceError::Case kind = error.kind();
        const bool missingOrExpired =
            kind == ServiceError::Case::elementNotFound || kind == ServiceError::Case::sessionNotFound ||
            kind == ServiceError::Case::sessionExpired || kind == ServiceError::Case::locatorExpired;
        if (!missingOrExpired) {
            return result(StateVerificationOutcome::outcomeUnknown,
                          "Verification could not complete: " + error.errorDescription(),
                          {{"error", error.errorDescription()}});
        }
        if (hasExpectation) {
            return result(StateVerificationOutcome::notCompleted,
                          "Target locator '" + refId + "' not found in session '" + session + "'.",
                          {{"status", "locator_not_found"}});
        }
        return result(StateVerificationOutcome::confirmed,
                      "Target element '" + refId + "' confirmed absent from session.",
                      {{"status", "absent"}});
    } catch (const std::exception& error) {
        const std::string description = describe(error);
        return result(StateVerificationOutcome::outcomeUnknown,
                      "Verification could not complete: " + description, {{"error", description}});
    }

    VerificationOutcome outcome;
    try {
        outcome = driver_->verifyElement(locator);
    } catch (const std::exception& error) {
        return driverErrorResult(error);
    }

    const std::string statusText(toString(outcome.status));
    if (!outcome.isVerified) {
        const bool gone = outcome.status == VerificationOutcome::Status::targetNotFound ||
                          outcome.status == VerificationOutcome::Status::windowClosed ||
                          outcome.status == VerificationOutcome::Status::appTerminated;
        if (!hasExpectation && gone) {
            return result(StateVerificationOutcome::confirmed,
                          "Target element '" + refId + "' confirmed dismissed (" + statusText + ").",
                          {{"status", statusText}});
        }
        return result(StateVerificationOutcome::notCompleted,
                      "Target element '" + refId + "' live verification failed: " + outcome.reason,
                      {{"status", statusText}});
    }

    std::map<std::string, std::string> state{{"status", "live"}, {"role", locator.role}};
    std::vector<std::string> mismatches;
    if (expectedRole && !contains(locator.role, *expectedRole)) {
        mismatches.push_back("role expected '" + *expectedRole + "', actual '" + locator.role + "'");
    }

    if (expectedValue && locator.isSecure) {
        // Never read a secure field's value, not even to compare it.
        state["is_secure"] = "true";
        mismatches.emplace_back(kSecureRefusal);
    } else if (expectedValue || expectedDesc) {
        SnapshotCapture capture;
        try {
            const ResolvedApp app = driver_->resolveApplication(AppQuery::byPid(locator.targetPid));
            capture = driver_->captureSnapshot(
                app, SnapshotOptions::make(false, 50, 1000, 256, true, locator.windowId));
        } catch (const std::exception& error) {
            return driverErrorResult(error);
        }
        const UIElementNode* live = findLiveNode(&capture.snapshot.tree, locator);

        if (expectedValue) {
            const std::string actual = live && live->value ? *live->value : std::string();
            if (actual == kProtectedValue) {
                state["is_secure"] = "true";
                mismatches.emplace_back(kSecureRefusal);
            } else {
                state["value"] = actual;
                if (!contains(actual, *expectedValue)) {
                    mismatches.push_back("value expected '" + *expectedValue + "', actual '" + actual + "'");
                }
            }
        }
        if (expectedDesc) {
            const std::string actual = live && live->desc ? *live->desc : std::string();
            state["description"] = actual;
            if (!contains(actual, *expectedDesc)) {
                mismatches.push_back("description expected '" + *expectedDesc + "', actual '" + actual + "'");
            }
        }
    }

    if (!mismatches.empty()) {
        return result(StateVerificationOutcome::notCompleted,
                      "Element '" + refId + "' state mismatch: " + Text::join(mismatches, ", "),
                      std::move(state));
    }
    return result(StateVerificationOutcome::confirmed,
                  "Element '" + refId + "' state confirmed: live and verified.", std::move(state));
}

ElementLocator DesktopService::selfHealLocator(const ElementLocator& locator,
                                               const std::optional<std::string>& /*sessionId*/) {
    return convertingErrors([&] {
        const VerificationOutcome outcome = driver_->verifyElement(locator);
        if (outcome.isVerified) return locator;
        if (!locator.windowId || locator.windowId->empty()) {
            throw ServiceError::targetVerificationFailed(
                "Cannot self-heal element without bound window context: " + outcome.reason,
                std::string(toString(outcome.status)));
        }

        const ResolvedApp app = driver_->resolveApplication(AppQuery::byPid(locator.targetPid));
        const SnapshotCapture capture = driver_->captureSnapshot(
            app, SnapshotOptions::make(false, 35, 1000, 256, true, locator.windowId));

        // Path, start time and title are free to differ: that is what drifted.
        const bool hasIdentifier = locator.identifier && !locator.identifier->empty();
        std::vector<const ElementLocator*> candidates;
        for (const ElementLocator& candidate : capture.locators) {
            if (candidate.targetPid != locator.targetPid || candidate.bundleId != locator.bundleId ||
                candidate.windowId != locator.windowId || candidate.role != locator.role) {
                continue;
            }
            const bool sameIdentifier = hasIdentifier && candidate.identifier == locator.identifier;
            const bool sameTitle =
                locator.titleHash && candidate.titleHash && *candidate.titleHash == *locator.titleHash;
            if (sameIdentifier || sameTitle) candidates.push_back(&candidate);
        }
        if (candidates.size() != 1) {
            throw ServiceError::targetVerificationFailed("Controlled self-healing refused: found " +
                                                             std::to_string(candidates.size()) +
                                                             " candidates. Expected exactly 1.",
                                                         "self_heal_ambiguous");
        }

        const ElementLocator& healed = *candidates.front();
        const VerificationOutcome healedOutcome = driver_->verifyElement(healed);
        if (!healedOutcome.isVerified) {
            throw ServiceError::targetVerificationFailed(
                "Self-healed candidate failed verification: " + healedOutcome.reason,
                std::string(toString(healedOutcome.status)));
        }
        return healed;
    });
}

}  // namespace kestrane
