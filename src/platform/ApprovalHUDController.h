#pragma once
// The approval window: one panel per pending ticket with the ticket's
// operator, action, role, reference, target digest and target text, an
// Approve and a Reject button. The target text is shown whole; a ticket whose
// text is too long for that gets a panel without Approve that names the
// commands that print and approve it. Approve is armed only once every
// character of the target has been on screen (the view says so: at once when
// it all fits, else when the person has scrolled to its end, the status line
// saying until then that the target continues), and counts only for a
// physical pointer click at least 0.6 seconds after both the panel appeared
// and the target's end was seen (ApprovalHUDGate); a refused click turns the
// status line red, beeps, and leaves the prompt open. Reject (or Escape)
// always rejects. The decision handler is called exactly once per decided
// prompt, with actor "hud_operator"; a prompt that is replaced or dismissed
// never calls it. When the handler says the decision did not take effect
// (the ticket was decided elsewhere), the panel shows that sentence in red,
// without Approve, for a few seconds, then closes.
//
// Threads: all state lives on the controller's serial executor.
// presentApprovalPrompt, dismissPrompt and the view's reports may come from
// any thread and only queue work there; the panels, the arming timer and the
// decision handlers run on it. When the view is lost, the controller reports
// it once and presents nothing more.

#include <cstdint>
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
    // The status while the end of the target is out of view.
    static constexpr std::string_view continuesStatus = "The target continues below: scroll to its end to approve.";
    // How long a panel stays to show why a decision did not take effect.
    static constexpr double refusedPanelSeconds = 5.0;
    // The status of a panel whose target is too long to show whole.
    static constexpr std::string_view withheldStatus =
        "Approve is not offered here: read the whole target in a terminal first.";
    // The longest target text (in code points) a panel shows whole; a longer
    // one gets a panel without Approve that names the commands to use.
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
    void targetSeen(uint64_t panelId, bool seen, double at) override;
    void viewLost(const std::string& reason) override;

    // The ticket's action trimmed of white space and line breaks, "action"
    // when that leaves nothing: the word of the accessible texts.
    [[nodiscard]] static std::string ticketActionOf(const ApprovalTicket& ticket);
    // The Target row of a panel whose target is too long to show whole.
    [[nodiscard]] static std::string tooLongTarget(const std::string& ticketId, size_t length);
    // Every text of the panel for `ticket` (status: the arming text, or the
    // withheld text when the target is too long to show whole).
    [[nodiscard]] static ApprovalPanelContent makePanelContent(
        const ApprovalTicket& ticket, const std::optional<std::string>& operatorLabel, uint64_t panelId);

  private:
    struct PromptSession {
        std::string ticketId;
        uint64_t panelId = 0;
        ApprovalDecisionHandler decisionHandler;
        double presentedAt = 0;
        bool hasResolved = false;
        bool approveWithheld = false;  // the panel offers no Approve
        bool targetSeen = false;       // every character of the target has been on screen
        double targetSeenAt = 0;       // since when
        bool armed = false;
        bool toldContinues = false;  // the status says the target continues below

        // The time the arming delay counts from: the later of the panel's
        // appearance and the sight of the target's end.
        [[nodiscard]] double armingFrom() const { return targetSeenAt > presentedAt ? targetSeenAt : presentedAt; }
    };

    // Executor only.
    void present(const ApprovalTicket& ticket, const std::optional<std::string>& operatorLabel,
                 ApprovalDecisionHandler decisionHandler);
    void closeWithoutDecision(const std::string& ticketId);
    [[nodiscard]] std::shared_ptr<PromptSession> sessionOfPanel(uint64_t panelId) const;
    void completeDecision(PromptSession& session, bool approved, std::optional<std::string> reason);
    // Enables Approve once the delay after armingFrom() has passed; posts
    // itself again while it has not.
    void scheduleArming(const std::shared_ptr<PromptSession>& session);

    std::shared_ptr<ApprovalHUDView> view_;
    const MonotonicClock& clock_;
    LostHandler onViewLost_;
    // Executor only.
    std::map<std::string, std::shared_ptr<PromptSession>> activeSessions_;
    uint64_t nextPanelId_ = 1;
    bool viewLost_ = false;
    // Last: queued work that refers to the fields above goes first.
    std::unique_ptr<SerialExecutor> executor_;
};

}  // namespace kestrane::platform
