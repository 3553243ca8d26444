#pragma once
// The one way a test builds the desktop service around parts of its own (a
// wrapped approval store, session locks with a scripted owner check, a
// configuration without approval, a fixed pid of its own), each part named.
// A test that wants the service as the front ends get it builds it through
// buildDesktopStack (desktop/DesktopStack.h) instead.

#include <memory>
#include <utility>

#include "desktop/DesktopService.h"

namespace kestrane::testing {

struct DesktopServiceParts {
    std::shared_ptr<PlatformAccessibilityDriver> driver = nullptr;
    std::shared_ptr<ReferenceStore> references = nullptr;
    // Left null, the service makes its own approval store, session locks and
    // consent store (DesktopService's constructor says where).
    std::shared_ptr<ApprovalStoreProtocol> approvals = nullptr;
    std::shared_ptr<SessionLockManager> locks = nullptr;
    std::shared_ptr<HandoverConsentStore> consent = nullptr;
    DesktopServiceConfiguration configuration = {};
    const Clock& clock;  // must outlive the service
    DesktopServiceHost host = {};
};

inline std::unique_ptr<DesktopService> makeDesktopService(DesktopServiceParts parts) {
    return std::make_unique<DesktopService>(std::move(parts.driver), std::move(parts.references),
                                            std::move(parts.approvals), std::move(parts.locks),
                                            std::move(parts.consent), std::move(parts.configuration), parts.clock,
                                            parts.host);
}

}  // namespace kestrane::testing
