#pragma once
// What the HTTP router and the approve-signed command hold to turn an
// operator's signed approval into an approved ticket. Implemented by
// SignedApprovalVerifier.

#include "core/ApprovalTicket.h"
#include "core/RemoteContracts.h"

namespace kestrane {

class SignedApprovalVerifying {
  public:
    virtual ~SignedApprovalVerifying() = default;
    // The ticket as approved. Throws RemoteError signatureVerifyFailed, or
    // what the stores throw. Safe to call from several threads at once.
    virtual ApprovalTicket verifyAndApprove(const SignedApprovalRequest& request) = 0;
};

}  // namespace kestrane
