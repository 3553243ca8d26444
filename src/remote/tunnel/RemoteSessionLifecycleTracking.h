#pragma once
// What the HTTP router holds to open, validate and close remote sessions and
// to bracket their turns. Implemented by RemoteSessionCoordinator; its
// header states each operation's contract.

#include <optional>
#include <string>

#include "core/RemoteContracts.h"
#include "core/RemoteError.h"

namespace kestrane {

class RemoteSessionLifecycleTracking {
  public:
    virtual ~RemoteSessionLifecycleTracking() = default;

    virtual void assertNotPaused() = 0;
    // Bracket one request on the calling thread (the router does, through
    // RequestScope): a tracker may answer the request's later pause checks
    // from what its first one read on disk. The defaults do nothing.
    virtual void enterRequest() {}
    virtual void leaveRequest() {}
    class RequestScope {
      public:
        explicit RequestScope(RemoteSessionLifecycleTracking* tracker) : tracker_(tracker) {
            if (tracker_) tracker_->enterRequest();
        }
        ~RequestScope() {
            if (tracker_) tracker_->leaveRequest();
        }
        RequestScope(const RequestScope&) = delete;
        RequestScope& operator=(const RequestScope&) = delete;

      private:
        RemoteSessionLifecycleTracking* tracker_;
    };
    [[nodiscard]] virtual bool hasActiveSessionForDifferentOperator(const std::string& operatorKeyId) = 0;
    virtual std::string createSession(const ScopedSessionTokenClaims& claims,
                                      const std::string& localLockSessionId) = 0;
    virtual std::string validateExistingSession(const std::optional<std::string>& sessionId,
                                                const ScopedSessionTokenClaims& claims) = 0;
    virtual void closeSession(const std::optional<std::string>& sessionId,
                              const ScopedSessionTokenClaims& claims) = 0;
    // Opens under the local lock session "default" when the id is new.
    virtual std::string registerOrValidateSession(const std::optional<std::string>& requestedSessionId,
                                                  const ScopedSessionTokenClaims& claims) = 0;
    virtual void beginTurn(const std::string& sessionId, bool isMutating) = 0;
    virtual void endTurn(const std::string& sessionId) = 0;
    // The turn id: a lower-case UUID text.
    virtual std::string beginMutatingTurn(const std::string& sessionId, const std::string& toolName,
                                          const std::optional<std::string>& ticketId) = 0;
    virtual void interruptMutatingTurn(const std::string& turnId,
                                       std::optional<InterruptedActionOutcome> knownOutcome) = 0;
    virtual void completeMutatingTurnExecution(const std::string& turnId, InterruptedActionOutcome outcome) = 0;
    virtual void finishMutatingTurnDelivery(const std::string& turnId, bool delivered) = 0;
    virtual void terminateSession(const std::string& sessionId) = 0;
    // Whether the session is still open; one marked disconnected is (its
    // client may come back). The router forgets the replay buffers of
    // sessions that are not. Trackers that cannot tell answer true.
    [[nodiscard]] virtual bool isSessionOpen(const std::string& sessionId) {
        (void)sessionId;
        return true;
    }
};

}  // namespace kestrane
