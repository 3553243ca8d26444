#include "platform/ApprovalHUDController.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/KestraneIdentity.h"
#include "core/TicketTarget.h"
#include "support/Text.h"

namespace kestrane::platform {

namespace {

constexpr size_t kDigestPrefix = 12;

// Code points of valid UTF-8 (the target text always is): no ICU needed.
size_t codePointCount(std::string_view text) {
    size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

std::string trimmedOr(std::string_view text, std::string_view fallback) {
    std::string trimmed = Text::trimWhitespaceAndNewlines(text);
    return trimmed.empty() ? std::string(fallback) : trimmed;
}

std::string displayName() {
    return std::string(KestraneIdentity::displayName);
}

}  // namespace

ApprovalHUDController::ApprovalHUDController(std::shared_ptr<ApprovalHUDView> view,
                                             std::unique_ptr<SerialExecutor> executor,
                                             const MonotonicClock& clock, LostHandler onViewLost)
    : view_(std::move(view)),
      clock_(clock),
      onViewLost_(std::move(onViewLost)),
      executor_(std::move(executor)) {
    view_->setEvents(this);
}

ApprovalHUDController::~ApprovalHUDController() {
    view_->setEvents(nullptr);
    executor_.reset();
}

std::string ApprovalHUDController::tooLongTarget(const std::string& ticketId, size_t length) {
    return "Too long to show here (" + TicketTarget::count(length, "character") +
           ").\nRead it whole in a terminal:\nkestrane ticket " + ticketId +
           "\nthen approve it there:\nkestrane approve " + ticketId + "\nor reject it here.";
}

std::string ApprovalHUDController::ticketActionOf(const ApprovalTicket& ticket) {
    return trimmedOr(ticket.action, "action");
}

ApprovalPanelContent ApprovalHUDController::makePanelContent(const ApprovalTicket& ticket,
                                                             const std::optional<std::string>& operatorLabel,
                                                             uint64_t panelId) {
    const std::string action = ticketActionOf(ticket);
    const std::string actionRow = trimmedOr(ticket.action, "unknown");
    std::string refId = Text::trimWhitespaceAndNewlines(ticket.refId);
    if (refId.empty()) refId = ticket.locator.refId;
    const std::string digest = ticket.targetDigest.empty()
                                   ? std::string("\u2014")
                                   : Text::graphemePrefix(ticket.targetDigest, kDigestPrefix);

    // What the ticket is for, in words; the digests stay the binding. The
    // person approves only what the panel shows whole: a longer text is
    // named, and Approve is left to the command line, which prints it all.
    std::string target = TicketTarget::of(ticket).value_or("\u2014");
    const size_t targetLength = codePointCount(target);
    const bool shownWhole = targetLength <= maxTargetShownWhole;
    if (!shownWhole) target = tooLongTarget(ticket.ticketId, targetLength);

    ApprovalPanelContent content;
    content.panelId = panelId;
    content.ticketId = ticket.ticketId;
    content.title = displayName() + " Approval Request";
    content.accessibleName = displayName() + " approval request for " + action;
    content.announcement = displayName() + " approval requested for " + action +
                           ". Press Escape to reject or click Approve with a physical pointer.";
    content.rows = {
        {"Operator:", trimmedOr(operatorLabel.value_or(""), "Local Operator"), false},
        {"Action:", actionRow, true},
        {"Role:", trimmedOr(ticket.locator.role, "unknown"), true},
        {"Ref ID:", refId, true},
        {"Target Digest:", digest, true},
        {"Target:", std::move(target), false, true},
    };
    content.status = std::string(shownWhole ? armingStatus : withheldStatus);
    content.offersApprove = shownWhole;
    content.approveAccessibleName = "Approve " + actionRow;
    content.rejectAccessibleName = "Reject " + actionRow;
    return content;
}

void ApprovalHUDController::presentApprovalPrompt(const ApprovalTicket& ticket,
                                                  const std::optional<std::string>& operatorLabel,
                                                  ApprovalDecisionHandler decisionHandler) {
    executor_->post([this, ticket, operatorLabel, handler = std::move(decisionHandler)]() mutable {
        present(ticket, operatorLabel, std::move(handler));
    });
}

void ApprovalHUDController::dismissPrompt(const std::string& ticketId) {
    executor_->post([this, ticketId] { closeWithoutDecision(ticketId); });
}

void ApprovalHUDController::present(const ApprovalTicket& ticket,
                                    const std::optional<std::string>& operatorLabel,
                                    ApprovalDecisionHandler decisionHandler) {
    closeWithoutDecision(ticket.ticketId);
    if (viewLost_) return;
    auto session = std::make_shared<PromptSession>();
    session->ticketId = ticket.ticketId;
    session->panelId = nextPanelId_++;
    session->decisionHandler = std::move(decisionHandler);
    activeSessions_[ticket.ticketId] = session;

    const ApprovalPanelContent content = makePanelContent(ticket, operatorLabel, session->panelId);
    session->approveWithheld = !content.offersApprove;
    view_->showPanel(content);
    session->presentedAt = clock_.seconds();
    // Arming waits for the view's word that the whole target has been seen
    // (targetSeen).
}

void ApprovalHUDController::scheduleArming(const std::shared_ptr<PromptSession>& session) {
    // From now exactly when the arming starts now (the usual case), so the
    // delay is not shortened by rounding.
    const double now = clock_.seconds();
    const double from = session->armingFrom();
    const double delay = ApprovalHUDGate::minimumArmingDelaySeconds;
    const double wait = from >= now ? (from - now) + delay : std::max(0.0, from + delay - now);
    executor_->postAfter(wait,
                         [this, weak = std::weak_ptr<PromptSession>(session)] {
                             const std::shared_ptr<PromptSession> due = weak.lock();
                             if (!due || due->hasResolved || due->armed) return;
                             // The panel was shown later than asked: wait for the rest.
                             if (clock_.seconds() + 1e-9 <
                                 due->armingFrom() + ApprovalHUDGate::minimumArmingDelaySeconds) {
                                 scheduleArming(due);
                                 return;
                             }
                             due->armed = true;
                             view_->setApproveEnabled(due->panelId, true);
                             view_->setStatus(due->panelId, std::string(armedStatus), false);
                         });
}

void ApprovalHUDController::targetSeen(uint64_t panelId, bool seen, double at) {
    executor_->post([this, panelId, seen, at] {
        const std::shared_ptr<PromptSession> session = sessionOfPanel(panelId);
        if (!session || session->approveWithheld || session->targetSeen) return;
        if (!seen) {
            session->toldContinues = true;
            view_->setStatus(panelId, std::string(continuesStatus), false);
            return;
        }
        session->targetSeen = true;
        session->targetSeenAt = std::isfinite(at) ? at : clock_.seconds();
        if (session->toldContinues) view_->setStatus(panelId, std::string(armingStatus), false);
        scheduleArming(session);
    });
}

void ApprovalHUDController::closeWithoutDecision(const std::string& ticketId) {
    const auto found = activeSessions_.find(ticketId);
    if (found == activeSessions_.end()) return;
    const std::shared_ptr<PromptSession> session = found->second;
    activeSessions_.erase(found);
    if (session->hasResolved) return;
    session->hasResolved = true;
    view_->closePanel(session->panelId);
}

std::shared_ptr<ApprovalHUDController::PromptSession> ApprovalHUDController::sessionOfPanel(
    uint64_t panelId) const {
    for (const auto& [ticketId, session] : activeSessions_) {
        if (session->panelId == panelId && !session->hasResolved) return session;
    }
    return nullptr;
}

void ApprovalHUDController::panelShown(uint64_t panelId, double shownAt) {
    executor_->post([this, panelId, shownAt] {
        const std::shared_ptr<PromptSession> session = sessionOfPanel(panelId);
        // The arming delay counts from when a person could first see the
        // panel, which may be later than when it was asked for.
        if (session && std::isfinite(shownAt) && shownAt > session->presentedAt)
            session->presentedAt = shownAt;
    });
}

void ApprovalHUDController::approveActivated(uint64_t panelId, const ApprovalInputFacts& facts) {
    executor_->post([this, panelId, facts] {
        const std::shared_ptr<PromptSession> session = sessionOfPanel(panelId);
        // A panel that offers no Approve cannot approve, whatever a view reports.
        if (!session || session->approveWithheld) return;
        // Nor one whose target the person has not seen to its end.
        if (!session->targetSeen) {
            view_->setStatus(session->panelId, std::string(continuesStatus), true);
            view_->beep(session->panelId);
            return;
        }
        // Without a current event nothing physical caused the activation
        // (an accessibility action, for one): refused as synthetic.
        const ApprovalInputDecision decision =
            facts.hasCurrentEvent ? ApprovalHUDGate::shouldAcceptApprovalInput(
                                        session->armingFrom(), facts.eventTimestamp, facts.isKeyboardTrigger,
                                        facts.isPhysicalHIDSource)
                                  : ApprovalHUDGate::shouldAcceptApprovalInput(
                                        session->armingFrom(), facts.eventTimestamp, false, false);
        if (decision.accepted) {
            completeDecision(*session, true, std::nullopt);
            return;
        }
        view_->setStatus(session->panelId, decision.rejectionReason.value_or(""), true);
        view_->beep(session->panelId);
    });
}

void ApprovalHUDController::rejectActivated(uint64_t panelId) {
    executor_->post([this, panelId] {
        const std::shared_ptr<PromptSession> session = sessionOfPanel(panelId);
        if (session) completeDecision(*session, false, std::string(rejectionReason));
    });
}

void ApprovalHUDController::viewLost(const std::string& reason) {
    executor_->post([this, reason] {
        if (viewLost_) return;
        viewLost_ = true;
        for (auto& [ticketId, session] : activeSessions_) session->hasResolved = true;
        activeSessions_.clear();
        if (onViewLost_) onViewLost_(reason);
    });
}

void ApprovalHUDController::completeDecision(PromptSession& session, bool approved,
                                             std::optional<std::string> reason) {
    session.hasResolved = true;
    activeSessions_.erase(session.ticketId);
    const uint64_t panelId = session.panelId;
    const ApprovalDecisionHandler handler = std::move(session.decisionHandler);
    std::optional<std::string> refusal;
    if (handler) {
        try {
            refusal = handler(approved, std::string(decisionActor), reason);
        } catch (...) {
            // The handler owns its errors; the window goes on serving the others.
        }
    }
    if (!refusal) {
        view_->closePanel(panelId);
        return;
    }
    // The decision changed nothing (the ticket was decided elsewhere): the
    // person reads why on the panel, which then goes. The panel is resolved,
    // so nothing on it decides again.
    view_->setApproveEnabled(panelId, false);
    view_->setStatus(panelId, *refusal, true);
    view_->beep(panelId);
    executor_->postAfter(refusedPanelSeconds, [this, panelId] { view_->closePanel(panelId); });
}

}  // namespace kestrane::platform
