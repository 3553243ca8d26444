#pragma once
// The contract between the desktop service and everything that drives it (the
// MCP engine for every desktop tool, the command line for every desktop
// command), and the three value types that cross it. Every failing operation
// throws ServiceError.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ApprovalTicket.h"
#include "core/DesktopAction.h"
#include "core/DesktopModel.h"
#include "core/DriverInputs.h"
#include "core/DriverResults.h"
#include "core/ElementLocator.h"
#include "core/ElementQuery.h"
#include "core/ElementTree.h"
#include "core/InteractionMode.h"
#include "core/SessionLockRecord.h"
#include "support/JsonFwd.h"

namespace kestrane {

struct DesktopServiceConfiguration {
    // When true, the element actions and press answer with a new approval
    // ticket instead of acting.
    bool requireApprovalForMutations = false;
    // Keyboard input may be sent; make() forces it off in background mode.
    bool allowPhysicalKeyboard = false;
    DesktopInteractionMode interactionMode = DesktopInteractionMode::background;
    // The applications actions may target; empty puts no limit.
    std::vector<std::string> allowedApps;
    std::string defaultSessionId = "default";
    double defaultApprovalTTL = 900;   // seconds
    double defaultReferenceTTL = 900;  // seconds
    // Ticket without typing (the command line's service): with approval
    // required, `type` makes its ticket from the element reference alone, so
    // a person can approve the text before typing is switched on. The
    // takeover, allow-scope, interaction-mode and keyboard checks then run
    // when the ticket is executed. Errors of the reference and approval
    // stores pass through unconverted on this road, as the command line
    // reports them by family.
    bool ticketTypingBeforeInputChecks = false;

    // Trims each allowed app of white space and line breaks and drops the
    // empty ones (order and duplicates kept); allowPhysicalKeyboard is false in
    // background mode and kept otherwise. Any TTL is accepted. Assigning a
    // field later stores it as given.
    [[nodiscard]] static DesktopServiceConfiguration make(
        bool requireApprovalForMutations, bool allowPhysicalKeyboard, DesktopInteractionMode interactionMode,
        std::vector<std::string> allowedApps, std::string defaultSessionId, double defaultApprovalTTL,
        double defaultReferenceTTL);

    // The two presets, built once: no approval / approval for mutations; both
    // background, no keyboard, no app limit, session "default", 900 s TTLs.
    [[nodiscard]] static const DesktopServiceConfiguration& defaults();
    [[nodiscard]] static const DesktopServiceConfiguration& agentPilot();

    friend bool operator==(const DesktopServiceConfiguration&, const DesktopServiceConfiguration&) = default;
};

// The answer of a mutating action: it ran (with its result), or it did not
// and a pending ticket now awaits a person.
class ServiceActionResult {
  public:
    enum class Kind { executed, approvalRequired };

    [[nodiscard]] static ServiceActionResult executed(ActionExecutionResult result) {
        return ServiceActionResult(std::move(result));
    }
    [[nodiscard]] static ServiceActionResult approvalRequired(ApprovalTicket ticket) {
        return ServiceActionResult(std::move(ticket));
    }

    [[nodiscard]] Kind kind() const { return value_.index() == 0 ? Kind::executed : Kind::approvalRequired; }
    // The payload of the case; nullptr for the other case.
    [[nodiscard]] const ActionExecutionResult* execution() const { return std::get_if<0>(&value_); }
    [[nodiscard]] const ApprovalTicket* ticket() const { return std::get_if<1>(&value_); }

    // Same case and equal payloads.
    friend bool operator==(const ServiceActionResult&, const ServiceActionResult&) = default;

  private:
    explicit ServiceActionResult(std::variant<ActionExecutionResult, ApprovalTicket> value)
        : value_(std::move(value)) {}
    std::variant<ActionExecutionResult, ApprovalTicket> value_;
};

// The answer of cleanupExpiredState.
struct CleanupSummary {
    int64_t purgedTickets = 0;  // expired approval tickets removed
    int64_t sweptSessions = 0;  // expired element-reference sessions removed

    friend bool operator==(const CleanupSummary&, const CleanupSummary&) = default;
};

// {"purgedTickets": n, "sweptSessions": n}; reading requires both as JSON
// integers (throws JsonDecodeError).
[[nodiscard]] Json toJson(const CleanupSummary& summary);
[[nodiscard]] CleanupSummary cleanupSummaryFromJson(const Json& json);

// The desktop automation service. Every operation but diffSnapshots and
// queryElements may throw ServiceError.
//
// The shorter forms below are the interface's own and call the full
// operations; an implementation that overrides a name should add
// `using DesktopServiceProtocol::<name>;` to keep them visible.
class DesktopServiceProtocol {
  public:
    using StringMap = std::map<std::string, std::string>;

    virtual ~DesktopServiceProtocol() = default;

    // Platform permissions, optionally asking the operating system to prompt.
    virtual DriverPermissionStatus status(bool promptIfNeeded) = 0;
    virtual DriverPermissionStatus permissions(bool promptIfNeeded) = 0;

    // Reading the desktop. `app` is the application query text; the snapshot
    // hands out the element references the actions use.
    virtual std::vector<AppInfo> listApplications() = 0;
    virtual std::vector<WindowInfo> listWindows() = 0;
    virtual SnapshotResult snapshot(const std::string& app, const SnapshotOptions& options,
                                    const std::optional<std::string>& sessionId) = 0;
    // The fresh capture behind a find or a diff, with the default options.
    // Its references are handed out and resolve like a snapshot's, but it
    // does not take the place of the user's snapshot, whose references the
    // session keeps first. The default is a plain snapshot.
    virtual SnapshotResult inspectionSnapshot(const std::string& app, const std::optional<std::string>& sessionId) {
        return snapshot(app, SnapshotOptions::defaults(), sessionId);
    }

    // Mutating actions: executed, or approvalRequired with a new ticket.
    // One action on one element reference (any element action of
    // core/DesktopAction.h), with the request's own arguments. A type that
    // runs now uses the request's typing interval and return press; its
    // ticket approves only the text and clearExisting.
    virtual ServiceActionResult performElementAction(const DesktopActionRequest& request,
                                                     const std::optional<std::string>& sessionId) = 0;
    virtual ServiceActionResult press(const std::string& combo, const std::optional<std::string>& app,
                                      const std::optional<std::string>& windowId,
                                      const std::optional<std::string>& sessionId) = 0;

    // Approval tickets. executeTicket runs the action of an approved ticket
    // once, after comparing the caller's (optional) expectations with it.
    virtual ApprovalTicket approveTicket(const std::string& ticketId,
                                         const std::optional<std::string>& approvedBy) = 0;
    virtual ApprovalTicket rejectTicket(const std::string& ticketId,
                                        const std::optional<std::string>& rejectedBy,
                                        const std::optional<std::string>& reason) = 0;
    virtual ActionExecutionResult executeTicket(const std::string& ticketId,
                                                const std::optional<std::string>& expectedAction,
                                                const std::optional<std::string>& expectedRefId,
                                                const std::optional<StringMap>& expectedArguments,
                                                const std::optional<std::string>& sessionId,
                                                const std::optional<std::string>& callerId,
                                                const std::optional<std::string>& spaceId) = 0;
    // nullopt when there is no such ticket.
    virtual std::optional<ApprovalTicket> getTicket(const std::string& ticketId) = 0;
    virtual std::vector<ApprovalTicket> listTickets(const std::optional<TicketStatus>& status) = 0;

    // Pure computations over snapshots; never fail.
    virtual SnapshotDiffResult diffSnapshots(const SnapshotResult& base, const SnapshotResult& target) = 0;
    virtual std::vector<ElementQueryResult> queryElements(const SnapshotResult& snapshot,
                                                          const ElementQueryCriteria& criteria) = 0;

    // Checks the live element behind a reference against optional expectations.
    virtual StateVerificationResult verifyState(const std::string& refId,
                                                const std::optional<std::string>& expectedRole,
                                                const std::optional<std::string>& expectedValue,
                                                const std::optional<std::string>& expectedDesc,
                                                const std::optional<std::string>& sessionId) = 0;

    // The human takeover lock of a session.
    virtual SessionLockRecord initiateTakeover(const std::string& sessionId, const std::string& operatorId,
                                               const std::optional<std::string>& reason) = 0;
    virtual SessionLockRecord releaseTakeover(const std::string& sessionId,
                                              const std::optional<std::string>& checkpoint) = 0;
    virtual SessionLockRecord getSessionControlStatus(const std::string& sessionId) = 0;

    // A replacement locator for one whose element can no longer be reached
    // directly; refused unless the element is found again unambiguously.
    virtual ElementLocator selfHealLocator(const ElementLocator& locator,
                                           const std::optional<std::string>& sessionId) = 0;

    // Removes expired tickets and reference sessions and counts them.
    virtual CleanupSummary cleanupExpiredState() = 0;

    // ----- Shorter forms -----

    // Never prompts.
    DriverPermissionStatus status() { return status(false); }
    // Always asks for the prompt.
    DriverPermissionStatus permissions() { return permissions(true); }
    SnapshotResult snapshot(const std::string& app) {
        return snapshot(app, SnapshotOptions::defaults(), std::nullopt);
    }
    // One form per element action, for callers that name the action in
    // code. A new element action needs none: its requests go through
    // performElementAction.
    ServiceActionResult click(const std::string& refId, bool headed,
                              const std::optional<std::string>& sessionId) {
        return performElementAction({.action = DesktopAction::click, .refId = refId, .headed = headed},
                                    sessionId);
    }
    ServiceActionResult setValue(const std::string& refId, const std::string& value,
                                 const std::optional<std::string>& sessionId) {
        return performElementAction({.action = DesktopAction::setValue, .refId = refId, .value = value},
                                    sessionId);
    }
    ServiceActionResult focus(const std::string& refId, const std::optional<std::string>& sessionId) {
        return performElementAction({.action = DesktopAction::focus, .refId = refId}, sessionId);
    }
    ServiceActionResult type(const std::string& refId, const std::string& text, const TypeOptions& options,
                             const std::optional<std::string>& sessionId) {
        return performElementAction({.action = DesktopAction::type,
                                     .refId = refId,
                                     .text = text,
                                     .clearExisting = options.clearExisting,
                                     .typingIntervalMs = options.typingIntervalMs,
                                     .pressReturnAfter = options.pressReturnAfter},
                                    sessionId);
    }
    ServiceActionResult click(const std::string& refId) { return click(refId, false, std::nullopt); }
    ServiceActionResult setValue(const std::string& refId, const std::string& value) {
        return setValue(refId, value, std::nullopt);
    }
    ServiceActionResult focus(const std::string& refId) { return focus(refId, std::nullopt); }
    // 15 ms between keys, no clearing first, no return afterwards.
    ServiceActionResult type(const std::string& refId, const std::string& text) {
        return type(refId, text,
                    TypeOptions{.clearExisting = false, .typingIntervalMs = 15, .pressReturnAfter = false},
                    std::nullopt);
    }
    ServiceActionResult press(const std::string& combo, const std::optional<std::string>& app) {
        return press(combo, app, std::nullopt, std::nullopt);
    }
    ActionExecutionResult executeTicket(const std::string& ticketId) {
        return executeTicket(ticketId, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt);
    }
};

}  // namespace kestrane
