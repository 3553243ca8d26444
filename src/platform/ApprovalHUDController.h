#pragma once
// The approval window: one panel at a time, for one pending ticket, with the
// ticket's operator, action, role, reference, target digest and target text,
// an Approve and a Reject button. Tickets that arrive while a panel is up
// wait in arrival order (the panel says how many, with those of other
// servers waiting for the same display); a waiting ticket that is
// dismissed (decided, consumed or expired elsewhere) leaves the queue, and a
// decision or dismissal of the panel on screen shows the next, which arms
// from its own showing. The target text is shown whole; a ticket whose text
// is too long for that gets a panel without Approve that names the commands
// that print and approve it. Approve is armed only while the view says that
// every wrapped line of the target has been drawn in view and that no other
// window covers the panel (the status line saying until then how many lines
// are not yet seen, or that the panel is covered), and counts only for a
// physical pointer click, with the pointer brought there by a person, at
// least 0.6 seconds after the latest of: the panel appeared, its last line
// was seen, it was last uncovered (ApprovalHUDGate); a refused click turns
// the status line red, beeps, and leaves the prompt open. Reject (or
// Escape) always rejects. The decision handler is called exactly once per
// decided prompt, with actor "hud_operator"; a prompt that is replaced or
// dismissed never calls it. When the handler says the decision did not take
// effect (the ticket was decided elsewhere), the panel shows that sentence in
// red, without Approve, for a few seconds, then closes.
//
// Threads: all state lives on the controller's serial executor.
// presentApprovalPrompt, dismissPrompt and the view's reports may come from
// any thread and only queue work there; the panels, the arming timer and the
// decision handlers run on it. When the view is lost, the controller reports
// it once and presents nothing more.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ApprovalHUDPresenter.h"
#include "platform/ApprovalHUDGate.h"
#include "platform/ApprovalHUDView.h"
#include "platform/SerialExecutor.h"
#include "support/MonotonicClock.h"

namespace kestrane::platform {

class ApprovalHUDController final : public ApprovalHUDPresenter, public ApprovalHUDViewEvents {
  public:
    using LostHandler = std::function<void(const std::string& reason)>;

    static constexpr std::string_view decisionActor = "hud_operator";
    static constexpr std::string_view rejectionReason = "Rejected by operator on approval HUD.";
    static constexpr std::string_view armingStatus = "Arming physical approval button (600ms)...";
    static constexpr std::string_view armedStatus =
        "Verify target digest and click Approve with a physical pointer (or press Escape to reject).";
    // The status while another window covers the panel.
    static constexpr std::string_view coveredStatus = "Another window covers this panel: move it away to approve.";
    // How long a panel stays to show why a decision did not take effect.
    static constexpr double refusedPanelSeconds = 5.0;
    // The status of a panel whose target is too long to show whole.
    static constexpr std::string_view withheldStatus =
        "Approve is not offered here: read the whole target in a terminal first.";
    // The most a panel shows whole, in code points: the target text and,
    // under a right-to-left one, its escaped line. More gets a panel without
    // Approve that names the commands to use.
    static constexpr size_t maxTargetShownWhole = 4000;

    // Becomes the view's report sink. `clock` (monotonic seconds, the clock
    // of the view's times) outlives the controller. `onViewLost` runs on the
    // executor, once, when the view reports it is gone.
    ApprovalHUDController(std::shared_ptr<ApprovalHUDView> view, std::unique_ptr<SerialExecutor> executor,
                          const MonotonicClock& clock, LostHandler onViewLost = {});
    // Stops the view's reports, then the executor (queued work is dropped;
    // open panels stay to the view's owner). Must not run on the executor.
    ~ApprovalHUDController() override;
    ApprovalHUDController(const ApprovalHUDController&) = delete;
    ApprovalHUDController& operator=(const ApprovalHUDController&) = delete;

    void presentApprovalPrompt(const ApprovalTicket& ticket, const std::optional<std::string>& operatorLabel,
                               ApprovalDecisionHandler decisionHandler) override;
    void dismissPrompt(const std::string& ticketId) override;

    void panelShown(uint64_t panelId, double shownAt) override;
    void approveActivated(uint64_t panelId, const ApprovalInputFacts& facts) override;
    void rejectActivated(uint64_t panelId) override;
    void targetSeen(uint64_t panelId, size_t linesUnseen, double at) override;
    void panelCovered(uint64_t panelId, bool covered, double at) override;
    void othersWaiting(size_t count) override;
    void viewLost(const std::string& reason) override;

    // The ticket's action trimmed of white space and line breaks, "action"
    // when that leaves nothing: the word of the accessible texts.
    [[nodiscard]] static std::string ticketActionOf(const ApprovalTicket& ticket);
    // The status while `lines` (> 0) lines of the target have not been seen.
    [[nodiscard]] static std::string unseenStatus(size_t lines);
    // The waiting text of a panel after which `count` more wait.
    [[nodiscard]] static std::string waitingText(size_t count);
    // The Target row of a panel whose target is too long to show whole.
    [[nodiscard]] static std::string tooLongTarget(const std::string& ticketId, size_t length);
    // Every text of the panel for `ticket` (status: the arming text, or the
    // withheld text when the target is too long to show whole; no waiting
    // text).
    [[nodiscard]] static ApprovalPanelContent makePanelContent(
        const ApprovalTicket& ticket, const std::optional<std::string>& operatorLabel, uint64_t panelId);

  private:
    struct PromptSession {
        std::string ticketId;
        ApprovalTicket ticket;  // until shown
        std::optional<std::string> operatorLabel;
        uint64_t panelId = 0;  // 0 while waiting
        ApprovalDecisionHandler decisionHandler;
        double presentedAt = 0;
        bool hasResolved = false;
        bool approveWithheld = false;  // the panel offers no Approve
        bool targetSeen = false;       // every line of the target has been seen
        size_t linesUnseen = 0;        // as the view last said; 0 before it said anything
        double targetSeenAt = 0;       // since when
        bool covered = false;
        double uncoveredAt = 0;  // when another window last stopped covering it
        bool armed = false;
        std::string status;  // as last set on the view
        bool statusRed = false;

        // The time the arming delay counts from: the panel's appearance, the
        // sight of the target's last line or its last uncovering, whichever
        // came last.
        [[nodiscard]] double armingFrom() const { return std::max({presentedAt, targetSeenAt, uncoveredAt}); }
    };

    // Executor only.
    void present(const ApprovalTicket& ticket, const std::optional<std::string>& operatorLabel,
                 ApprovalDecisionHandler decisionHandler);
    void closeWithoutDecision(const std::string& ticketId);
    // Shows the first waiting prompt when no panel is on screen.
    void showNextIfFree();
    void show(const std::shared_ptr<PromptSession>& session);
    // The panel on screen is gone: the next may come.
    void panelGone(uint64_t panelId);
    void updateWaiting();
    [[nodiscard]] std::shared_ptr<PromptSession> sessionOfPanel(uint64_t panelId) const;
    void completeDecision(PromptSession& session, bool approved, std::optional<std::string> reason);
    // Enables Approve once the delay after armingFrom() has passed while the
    // target is seen and the panel uncovered; posts itself again while the
    // delay has not passed.
    void scheduleArming(const std::shared_ptr<PromptSession>& session);
    void disarm(PromptSession& session);
    // Sets the status the session's state calls for, unless already shown.
    void refreshStatus(PromptSession& session);
    void setStatus(PromptSession& session, std::string text, bool red);
    void refuse(PromptSession& session, std::string reason);

    std::shared_ptr<ApprovalHUDView> view_;
    const MonotonicClock& clock_;
    LostHandler onViewLost_;
    // Executor only.
    // Every prompt not yet resolved, shown or waiting.
    std::map<std::string, std::shared_ptr<PromptSession>> activeSessions_;
    std::deque<std::shared_ptr<PromptSession>> waiting_;  // in arrival order
    std::shared_ptr<PromptSession> shown_;                // the live prompt on screen, if any
    uint64_t panelOnScreen_ = 0;  // the panel on screen (a decided one may stay a moment); 0: none
    size_t waitingShown_ = 0;     // the count the panel on screen says
    size_t queuedShown_ = 0;      // of which this server's own, as the view was told
    size_t othersWaiting_ = 0;    // other servers' requests waiting for the display, as the view said
    uint64_t nextPanelId_ = 1;
    bool viewLost_ = false;
    // Last: queued work that refers to the fields above goes first.
    std::unique_ptr<SerialExecutor> executor_;
};

}  // namespace kestrane::platform
