#pragma once
// The contract of an on-screen approval presenter: it shows a pending ticket
// to the person at the machine and reports their decision through the
// handler given with the prompt. It never talks to the approval store.

#include <functional>
#include <optional>
#include <string>

#include "core/ApprovalTicket.h"

namespace kestrane {

// Called at most once per prompt, from any thread, with (approved, actor,
// reason). A rejection carries a reason; an approval none. Returns nothing
// when the decision took effect; otherwise the sentence that tells the person
// why not (the ticket was decided, consumed or expired elsewhere), which the
// prompt shows before it closes.
using ApprovalDecisionHandler = std::function<std::optional<std::string>(
    bool approved, const std::string& actor, const std::optional<std::string>& reason)>;

class ApprovalHUDPresenter {
  public:
    virtual ~ApprovalHUDPresenter() = default;
    // Shows a prompt for `ticket`, replacing an open prompt of the same
    // ticket (whose handler is then never called). `operatorLabel` names who
    // asks; absent or blank shows a default. May be called from any thread;
    // returns at once and never throws.
    virtual void presentApprovalPrompt(const ApprovalTicket& ticket,
                                       const std::optional<std::string>& operatorLabel,
                                       ApprovalDecisionHandler decisionHandler) = 0;
    // Closes the open prompt of `ticketId` without a decision (its ticket was
    // decided, consumed or expired elsewhere). May be called from any thread;
    // returns at once and never throws.
    virtual void dismissPrompt(const std::string& ticketId) = 0;
};

}  // namespace kestrane
