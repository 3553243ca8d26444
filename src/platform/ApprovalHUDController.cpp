#include "platform/ApprovalHUDController.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/KestraneIdentity.h"
#include "core/TicketTarget.h"
#include "support/Text.h"
#include "support/Utf8.h"

namespace kestrane::platform {

namespace {

constexpr size_t kDigestPrefix = 12;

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

std::string ApprovalHUDController::unseenStatus(size_t lines) {
    return TicketTarget::count(lines, "line") + " not yet seen: scroll through the target to approve.";
}

std::string ApprovalHUDController::waitingText(size_t count) {
    if (count == 0) return {};
    return std::to_string(count) + (count == 1 ? " more request waits" : " more requests wait") + " after this one.";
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
    // The escaped line under a right-to-left target is read as well: it
    // counts toward what one panel shows whole.
    std::string target = TicketTarget::of(ticket).value_or("\u2014");
    std::string escaped = TicketTarget::escapeRightToLeft(target);
    if (escaped == target) escaped.clear();  // only where it differs: the target holds a right-to-left letter
    const size_t targetLength = utf8::codePointCount(target);  // valid UTF-8: the target text always is
    const bool shownWhole = targetLength + utf8::codePointCount(escaped) <= maxTargetShownWhole;
    if (!shownWhole) {
        target = tooLongTarget(ticket.ticketId, targetLength);
        escaped.clear();
    }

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
        {"Target:", target, false, true, escaped},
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
    if (viewLost_) return;
    auto session = std::make_shared<PromptSession>();
    session->ticketId = ticket.ticketId;
    session->ticket = ticket;
    session->operatorLabel = operatorLabel;
    session->decisionHandler = std::move(decisionHandler);

    // A new prompt for a ticket replaces its old one where that stood: on
    // screen, or at its place in the queue.
    const auto found = activeSessions_.find(ticket.ticketId);
    if (found != activeSessions_.end()) {
        const std::shared_ptr<PromptSession> old = found->second;
        old->hasResolved = true;
        found->second = session;
        if (old == shown_) {
            view_->closePanel(old->panelId);
            shown_.reset();
            panelOnScreen_ = 0;
            show(session);
        } else {
            std::replace(waiting_.begin(), waiting_.end(), old, session);
        }
        return;
    }
    activeSessions_[ticket.ticketId] = session;
    waiting_.push_back(session);
    showNextIfFree();
    updateWaiting();
}

void ApprovalHUDController::showNextIfFree() {
    if (panelOnScreen_ != 0 || viewLost_ || waiting_.empty()) return;
    const std::shared_ptr<PromptSession> next = waiting_.front();
    waiting_.pop_front();
    show(next);
}

void ApprovalHUDController::show(const std::shared_ptr<PromptSession>& session) {
    session->panelId = nextPanelId_++;
    ApprovalPanelContent content = makePanelContent(session->ticket, session->operatorLabel, session->panelId);
    waitingShown_ = waiting_.size() + othersWaiting_;
    queuedShown_ = waiting_.size();
    content.waiting = waitingText(waitingShown_);
    content.queued = queuedShown_;
    session->approveWithheld = !content.offersApprove;
    session->status = content.status;
    session->ticket = {};
    shown_ = session;
    panelOnScreen_ = session->panelId;
    view_->showPanel(content);
    session->presentedAt = clock_.seconds();
    // Arming waits for the view's word that every line of the target has
    // been seen (targetSeen), uncovered.
}

void ApprovalHUDController::panelGone(uint64_t panelId) {
    if (panelId != panelOnScreen_) return;
    panelOnScreen_ = 0;
    if (shown_ && shown_->panelId == panelId) shown_.reset();
    showNextIfFree();
    updateWaiting();
}

void ApprovalHUDController::updateWaiting() {
    if (panelOnScreen_ == 0) return;
    if (waitingShown_ == waiting_.size() + othersWaiting_ && queuedShown_ == waiting_.size()) return;
    waitingShown_ = waiting_.size() + othersWaiting_;
    queuedShown_ = waiting_.size();
    view_->setWaiting(panelOnScreen_, waitingText(waitingShown_), queuedShown_);
}

void ApprovalHUDController::scheduleArming(const std::shared_ptr<PromptSession>& session) {
    // From now exactly when the arming starts now (the usual case), so the
    // delay is not shortened by rounding.
    const double now = clock_.seconds();
    const double from = session->armingFrom();
    const double delay = ApprovalHUDGate::minimumArmingDelaySeconds;
    const double wait = from >= now ? (from - now) + delay : std::max(0.0, from + delay - now);
    executor_->postAfter(wait, [this, weak = std::weak_ptr<PromptSession>(session)] {
        const std::shared_ptr<PromptSession> due = weak.lock();
        if (!due || due->hasResolved || due->armed || !due->targetSeen || due->covered) return;
        // Shown, seen or uncovered later than this timer knew: wait for the rest.
        if (clock_.seconds() + 1e-9 < due->armingFrom() + ApprovalHUDGate::minimumArmingDelaySeconds) {
            scheduleArming(due);
            return;
        }
        due->armed = true;
        view_->setApproveEnabled(due->panelId, true);
        refreshStatus(*due);
    });
}

void ApprovalHUDController::disarm(PromptSession& session) {
    if (!session.armed) return;
    session.armed = false;
    view_->setApproveEnabled(session.panelId, false);
}

void ApprovalHUDController::setStatus(PromptSession& session, std::string text, bool red) {
    session.status = std::move(text);
    session.statusRed = red;
    view_->setStatus(session.panelId, session.status, red);
}

void ApprovalHUDController::refreshStatus(PromptSession& session) {
    if (session.approveWithheld) return;
    std::string text;
    if (session.covered) {
        text = coveredStatus;
    } else if (!session.targetSeen && session.linesUnseen > 0) {
        text = unseenStatus(session.linesUnseen);
    } else {
        text = session.armed ? armedStatus : armingStatus;
    }
    if (text != session.status || session.statusRed) setStatus(session, std::move(text), false);
}

void ApprovalHUDController::refuse(PromptSession& session, std::string reason) {
    setStatus(session, std::move(reason), true);
    view_->beep(session.panelId);
}

void ApprovalHUDController::targetSeen(uint64_t panelId, size_t linesUnseen, double at) {
    executor_->post([this, panelId, linesUnseen, at] {
        const std::shared_ptr<PromptSession> session = sessionOfPanel(panelId);
        if (!session || session->approveWithheld) return;
        session->linesUnseen = linesUnseen;
        if (linesUnseen > 0) {
            // Laid out anew, or not yet all seen.
            session->targetSeen = false;
            disarm(*session);
        } else if (!session->targetSeen) {
            session->targetSeen = true;
            session->targetSeenAt = std::isfinite(at) ? at : clock_.seconds();
            scheduleArming(session);
        }
        refreshStatus(*session);
    });
}

void ApprovalHUDController::panelCovered(uint64_t panelId, bool covered, double at) {
    executor_->post([this, panelId, covered, at] {
        const std::shared_ptr<PromptSession> session = sessionOfPanel(panelId);
        if (!session || session->approveWithheld || session->covered == covered) return;
        session->covered = covered;
        if (covered) {
            disarm(*session);
        } else {
            session->uncoveredAt = std::isfinite(at) ? at : clock_.seconds();
            if (session->targetSeen) scheduleArming(session);
        }
        refreshStatus(*session);
    });
}

void ApprovalHUDController::othersWaiting(size_t count) {
    executor_->post([this, count] {
        othersWaiting_ = count;
        updateWaiting();
    });
}

void ApprovalHUDController::closeWithoutDecision(const std::string& ticketId) {
    const auto found = activeSessions_.find(ticketId);
    if (found == activeSessions_.end()) return;
    const std::shared_ptr<PromptSession> session = found->second;
    activeSessions_.erase(found);
    if (session->hasResolved) return;
    session->hasResolved = true;
    if (session == shown_) {
        view_->closePanel(session->panelId);
        panelGone(session->panelId);
        return;
    }
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), session), waiting_.end());
    updateWaiting();
}

std::shared_ptr<ApprovalHUDController::PromptSession> ApprovalHUDController::sessionOfPanel(
    uint64_t panelId) const {
    if (shown_ && shown_->panelId == panelId && !shown_->hasResolved) return shown_;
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
        // Nor one that another window covers, or whose target the person has
        // not seen whole.
        if (session->covered) {
            refuse(*session, std::string(coveredStatus));
            return;
        }
        if (!session->targetSeen) {
            refuse(*session, unseenStatus(std::max<size_t>(session->linesUnseen, 1)));
            return;
        }
        // Without a current event nothing physical caused the activation
        // (an accessibility action, for one): refused as synthetic.
        const ApprovalInputDecision decision =
            facts.hasCurrentEvent
                ? ApprovalHUDGate::shouldAcceptApprovalInput(session->armingFrom(), facts.eventTimestamp,
                                                             facts.isKeyboardTrigger, facts.isPhysicalHIDSource,
                                                             facts.pointerMovedBySoftware)
                : ApprovalHUDGate::shouldAcceptApprovalInput(session->armingFrom(), facts.eventTimestamp, false,
                                                             false);
        if (decision.accepted) {
            completeDecision(*session, true, std::nullopt);
            return;
        }
        refuse(*session, decision.rejectionReason.value_or(""));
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
        waiting_.clear();
        shown_.reset();
        panelOnScreen_ = 0;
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
        panelGone(panelId);
        return;
    }
    // The decision changed nothing (the ticket was decided elsewhere): the
    // person reads why on the panel, which then goes and makes room for the
    // next. The panel is resolved, so nothing on it decides again.
    view_->setApproveEnabled(panelId, false);
    view_->setStatus(panelId, *refusal, true);
    view_->beep(panelId);
    executor_->postAfter(refusedPanelSeconds, [this, panelId] {
        view_->closePanel(panelId);
        panelGone(panelId);
    });
}

}  // namespace kestrane::platform
