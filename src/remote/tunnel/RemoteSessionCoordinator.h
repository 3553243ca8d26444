#pragma once
// The bookkeeping behind every remote MCP session (the "Mcp-Session-Id"
// sessions of the HTTP router and the one session of each tunnel
// connection), and the pause that stops all remote work when a connection
// drops in the middle of a mutating tool call.
//
// Sessions: only one operator key id holds remote sessions at a time; each
// open session holds the desktop agent lock of its local lock session under
// "remote:" + operator key id + ":" + session id (renewed on validation), so
// a remote session is refused while another agent or a person holds that
// lock. A session is abandoned when no turn of it is in flight and it has
// been idle at least `idleSessionTTLSeconds` or its desktop lock is no longer
// held by it (lapsed, or taken by a person): clients often vanish without a
// DELETE. Opening a session first ends another operator's sessions when all
// of them are abandoned, and the same operator's sessions holding the lock
// scope it asks for that have no turn in flight (lock released, id
// remembered as ended, cleanup hook run): the operator's client that left
// without DELETE gives way to its next one at once, another operator's only
// once abandoned. A later request of a session taken over that way is told
// so (404, sessionNotFound): another client of the same operator took its
// desktop session, and sending again opens a new session. A session that owns running child processes is not ended
// that way (see setRunningProcessQuery). Each sessionLocked refusal (409)
// says in its text how many seconds remain and carries them as its retry
// time; for the same operator's session with a request under way that is
// 1 second, the request's end. At most
// `maxConcurrentSessions` are open; at the limit, the oldest idle session of
// the same operator (idle at least the TTL, no mutating call in flight, not
// marked disconnected) is evicted to free one
// slot. The ids of the last 4096 ended sessions cannot be used again.
//
// Turns: a non-mutating request is bracketed by beginTurn(false)/endTurn; a
// mutating tool call by beginMutatingTurn -> completeMutatingTurnExecution
// -> finishMutatingTurnDelivery (interruptMutatingTurn when its connection
// drops first); a mutating beginTurn(true) is ended by endTurn. endTurn
// undoes only what beginTurn did: it closes an open non-mutating turn of the
// session first, else the oldest turn begun by a mutating beginTurn; it never
// ends a turn of beginMutatingTurn, so a read finishing beside a mutating
// call cannot hide that call from the pause.
//
// The pause: an interrupted or undelivered mutating call (or a disconnect of
// a session with one in flight) latches a pause when `pauseOnDisconnect`;
// while it holds, opening, validating and beginning turns throw
// ERR_SESSION_PAUSED_ON_DISCONNECT carrying the record of the call. The pause
// is also written to "remote-pause-latch.json" in the lock manager's base
// directory (one compact line, sorted keys, 0600, replaced atomically), where
// `kestrane resume` in another process marks it resumed and deletes it; each
// pause check of a coordinator reconciles with that file, and one with
// `persistPauseAcrossRestarts` adopts a paused file it finds. Until the file
// of a held latch has been written, each pause check retries the write and
// keeps the pause: a failed write never lifts the safety stop.
//
// Threads: one non-recursive mutex guards all state and is held for each
// operation's bookkeeping, the latch file work and the calls into the lock
// manager (order: this lock, then the lock manager's). The operator
// validator, the cleanup hook and the audit emitter run after it is
// released, so they may call back in. On the thread that reads connections
// (RemoteReadingThread) the steps a quick request takes before its turn
// begins (the pause check, the session check with its lock renewal, the
// operator check, beginTurn) never wait for this lock nor for a file lock:
// they throw HandOverToPool (core/ReadingThreadHandOver.h) instead. The step
// that throws changes nothing; what the steps before it did (sessions of an
// operator no longer paired ended, the session's lock renewal and activity
// time) the pool does again, to the same effect. beginTurn is the last step
// that may hand over: endTurn and the rest wait. Two clocks are injected: `clock` for
// session activity and idleness, `wallClock` for the interruptedAt and
// resumedAt stamps.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/RemoteError.h"
#include "desktop/SessionLockManager.h"
#include "governance/AuditEmitter.h"
#include "remote/tunnel/RemoteSessionLifecycleTracking.h"
#include "support/FileChangeWatch.h"
#include "support/Time.h"

namespace kestrane {

struct ActiveRemoteSession {
    std::string sessionId;
    std::string agentId;  // "remote:" + operatorKeyId + ":" + sessionId
    std::string operatorKeyId;
    int64_t inFlightMutatingCount = 0;
    std::string localLockSessionId;
    bool wasDisconnectedMidMutation = false;
    double lastActivityAt = 0;

    friend bool operator==(const ActiveRemoteSession&, const ActiveRemoteSession&) = default;
};

class RemoteSessionCoordinator final : public RemoteSessionLifecycleTracking {
  public:
    using CleanupHook = std::function<void(const std::string& sessionId)>;
    using OperatorValidator = std::function<bool(const std::string& operatorKeyId)>;
    // One child process a session owns that still runs: its pid, its
    // program as ps names it (the base name) and its arguments, as the agent
    // gave them. A refusal names it as the ticket did: each word quoted with
    // TicketTarget::quoteWord, so none of its text stands outside quotes or
    // breaks the line; arguments past a few hundred bytes are counted, not
    // shown (the pid names the process). A pid of 0: the processes could not
    // be listed.
    struct RunningProcess {
        int64_t pid = 0;
        std::string program;
        std::vector<std::string> arguments;
    };
    // The child processes a session owns that still run; empty for none.
    using RunningProcessQuery = std::function<std::vector<RunningProcess>(const std::string& sessionId)>;

    static constexpr size_t maxClosedSessionHistory = 4096;
    static constexpr double defaultIdleSessionTTLSeconds = 15;
    static constexpr std::string_view latchFileName = "remote-pause-latch.json";
    // The largest latch file read: one interrupted-call record; a larger file
    // is read as no latch, unread.
    static constexpr size_t maxLatchFileBytes = 64 * 1024;

    struct Settings {
        bool pauseOnDisconnect = true;
        bool persistPauseAcrossRestarts = true;
        int64_t maxConcurrentSessions = 4;  // below 1 becomes 1
        double idleSessionTTLSeconds = defaultIdleSessionTTLSeconds;  // below 0 or NaN becomes 0
    };

    // `auditEmitter` may be null. Both clocks must outlive the coordinator;
    // `uid` owns the latch file it reads. With persistence, a paused latch
    // file is adopted before the constructor returns. Never fails.
    RemoteSessionCoordinator(std::shared_ptr<SessionLockManager> sessionLockManager,
                             std::shared_ptr<AuditEmitterProtocol> auditEmitter, Settings settings,
                             const Clock& clock = SystemClock::instance(),
                             const Clock& wallClock = SystemClock::instance(), uid_t uid = ::getuid());

    RemoteSessionCoordinator(const RemoteSessionCoordinator&) = delete;
    RemoteSessionCoordinator& operator=(const RemoteSessionCoordinator&) = delete;

    [[nodiscard]] const std::string& coordinatorId() const { return coordinatorId_; }
    [[nodiscard]] std::string latchFilePath() const;

    [[nodiscard]] CleanupHook processCleanupHook();
    void setProcessCleanupHook(CleanupHook hook);
    [[nodiscard]] OperatorValidator operatorActiveValidator();
    void setOperatorActiveValidator(OperatorValidator validator);
    // Asked, under this coordinator's lock (order: this lock, then the
    // query's own), before a session would be ended for a newcomer: a
    // session that owns running child processes is never taken over by the
    // same operator's next session on its scope, nor evicted for idleness.
    // The newcomer gets sessionLocked (409) naming the processes and the
    // step a person can take from a terminal (`kill <pid>` for each, then
    // initialize again); they keep running until they end, are killed or
    // their session is closed, terminated or cut off. Without a query (no
    // commander profile) no session owns any.
    void setRunningProcessQuery(RunningProcessQuery query);

    // From now on the pause latch file is read again only when `watch` shows
    // a change to it since the last reading (or can no longer vouch for its
    // directory); until then the last reading stands. Call before the
    // coordinator is shared.
    void useChangeWatch(const std::shared_ptr<FileChangeWatch>& watch);

    // Throws sessionPausedOnDisconnect while a pause is in force.
    void assertNotPaused() override;
    // Within a request on this thread, once a check found no paused latch
    // file (and no pause held), the request's later checks do not read the
    // file again: one reading per request.
    void enterRequest() override;
    void leaveRequest() override;
    [[nodiscard]] bool hasActiveSessionForDifferentOperator(const std::string& operatorKeyId) override;
    // A new lower-case UUID session. Throws sessionPausedOnDisconnect,
    // sessionLocked (another operator's sessions, or the desktop lock
    // refused), rateLimitExceeded (limit reached, nothing evictable).
    std::string createSession(const ScopedSessionTokenClaims& claims,
                              const std::string& localLockSessionId) override;
    // Renews the desktop lock and the activity of an open session of the
    // claims' operator; clears its disconnected mark. Throws
    // sessionPausedOnDisconnect, sessionNotFound, authTokenInvalid,
    // sessionLocked.
    std::string validateExistingSession(const std::optional<std::string>& sessionId,
                                        const ScopedSessionTokenClaims& claims) override;
    // Works while paused. Throws sessionNotFound, authTokenInvalid.
    void closeSession(const std::optional<std::string>& sessionId, const ScopedSessionTokenClaims& claims) override;
    std::string registerOrValidateSession(const std::optional<std::string>& requestedSessionId,
                                          const ScopedSessionTokenClaims& claims) override;
    // An absent or blank id opens a new session; an open one is validated; an
    // unknown one that never ended is opened under exactly that id.
    std::string registerOrValidateSession(const std::optional<std::string>& requestedSessionId,
                                          const ScopedSessionTokenClaims& claims,
                                          const std::string& localLockSessionId);
    void beginTurn(const std::string& sessionId, bool isMutating) override;
    void endTurn(const std::string& sessionId) override;
    std::string beginMutatingTurn(const std::string& sessionId, const std::string& toolName,
                                  const std::optional<std::string>& ticketId) override;
    void interruptMutatingTurn(const std::string& turnId,
                               std::optional<InterruptedActionOutcome> knownOutcome) override;
    void completeMutatingTurnExecution(const std::string& turnId, InterruptedActionOutcome outcome) override;
    void finishMutatingTurnDelivery(const std::string& turnId, bool delivered) override;
    void terminateSession(const std::string& sessionId) override;
    [[nodiscard]] bool isSessionOpen(const std::string& sessionId) override;

    // The connection carrying an open session is gone: ends it, marks its
    // mutating turns interrupted and, when it had one in flight and no pause
    // is held, latches one. Never throws.
    void handleDisconnect(const std::string& sessionId);
    // Lifts any pause in memory, marks the latch file resumed by
    // `operatorKeyId` and deletes it, then audits the resume. Never throws.
    void resumeFromDisconnectPause(const std::string& operatorKeyId);

    [[nodiscard]] bool isPausedOnDisconnect();
    [[nodiscard]] std::optional<InterruptedMutationRecord> currentInterruptedMutation();
    [[nodiscard]] int64_t activeSessionCount();
    [[nodiscard]] std::optional<ActiveRemoteSession> activeSession(const std::string& sessionId);
    // Mutating turns in flight (tests).
    [[nodiscard]] size_t inFlightTurnCount();

  private:
    struct InFlightMutatingTurn {
        std::string turnId{};
        std::string sessionId{};
        std::string operatorKeyId{};
        std::string toolName{};
        std::optional<std::string> ticketId{};
        std::optional<InterruptedActionOutcome> recordedOutcome{};
        bool interrupted = false;
        bool beganByTurnCall = false;  // a mutating beginTurn: endTurn may end it
    };
    struct LatchFile {
        std::string latchId;
        int32_t ownerPID = 0;
        std::string coordinatorId;
        std::string status;
        InterruptedMutationRecord record;
        std::optional<std::string> resumedBy;
        std::optional<double> resumedAt;
    };
    // What an operation does after the lock is released.
    struct AfterUnlock {
        CleanupHook hook;
        std::vector<std::string> cleanupIds;
        std::optional<InterruptedMutationRecord> pauseAudit;
    };

    void evictRevokedOperatorSessions();
    void runAfterUnlock(const AfterUnlock& after);
    std::string openNewSessionLocked(const std::string& requestedId, const ScopedSessionTokenClaims& claims,
                                     const std::string& localLockSessionId, AfterUnlock& after);
    void retireDepartedSessionsLocked();
    [[nodiscard]] bool hasTurnInFlightLocked(const std::string& sessionId) const;
    // No turn of it in flight.
    [[nodiscard]] bool isBetweenRequestsLocked(const ActiveRemoteSession& session) const;
    // Idle at least the TTL, or its desktop lock no longer held by it, with no turn in flight.
    [[nodiscard]] bool isAbandonedLocked(const ActiveRemoteSession& session, double now) const;
    // The least time before the session counts as abandoned by idleness.
    [[nodiscard]] double secondsUntilAbandonedLocked(const ActiveRemoteSession& session, double now) const;
    // sessionLocked for a refused desktop lock on `lockSessionId`: the reason,
    // then how long until it may be free (the holding session's idle limit,
    // another agent's lock expiry, else the idle limit) in its text and as
    // the retry time.
    // A holder that is a session of `operatorKeyId` with a request under
    // way is said as such, retry time 1 second: the scope is free the moment
    // that request ends.
    [[nodiscard]] RemoteError lockRefusalLocked(const std::string& lockSessionId, std::string reason,
                                                const std::string& operatorKeyId = {});
    // Ends the sessions of other operators when all of them are abandoned, and
    // this operator's sessions holding `localLockSessionId` that have no turn
    // in flight, except those that own running child processes: those stay,
    // with the processes' descriptions in `keptForProcesses`.
    std::vector<std::string> endAbandonedSessionsLocked(
        const ScopedSessionTokenClaims& claims, const std::string& localLockSessionId, double now,
        std::map<std::string, std::vector<RunningProcess>>& keptForProcesses);
    [[nodiscard]] std::vector<RunningProcess> runningProcessesLocked(const std::string& sessionId) const;
    std::vector<std::string> evictStaleIdleSessionsIfAtCapacityLocked(const std::string& operatorKeyId, double now);
    // `operatorKeyId`, when given, words a refusal by the same operator's busy session (lockRefusalLocked).
    void acquireDesktopLockLocked(const std::string& lockSessionId, const std::string& agentId,
                                  const std::string& operatorKeyId = {});
    void releaseDesktopLockLocked(const ActiveRemoteSession& session);
    // The session ends: releases its lock and, when its opening created the
    // scope's lock file, removes that file if it is free.
    void endDesktopLockLocked(const ActiveRemoteSession& session);
    void recordClosedSessionLocked(const std::string& sessionId);
    // sessionNotFound for a remembered ended id: "has been closed.", or, for
    // one the same operator's next client took over, why and what to do.
    [[nodiscard]] RemoteError closedSessionErrorLocked(const std::string& sessionId) const;
    void throwIfPausedLocked();
    std::string beginMutatingTurnLocked(const std::string& sessionId, const std::string& toolName,
                                        const std::optional<std::string>& ticketId, bool beganByTurnCall);
    std::vector<InFlightMutatingTurn>::iterator findTurnLocked(const std::string& turnId);
    [[nodiscard]] InterruptedMutationRecord recordFromTurn(const InFlightMutatingTurn& turn,
                                                           InterruptedActionOutcome outcome) const;

    std::optional<InterruptedMutationRecord> syncAndGetPausedRecordLocked();
    void latchPauseLocked(const InterruptedMutationRecord& record);
    void updateLatchedOutcomeLocked(const InterruptedMutationRecord& record);
    [[nodiscard]] bool writeHeldLatchLocked();
    [[nodiscard]] bool writeDiskPauseLatchLocked(const LatchFile& file);
    void markDiskPauseLatchResumedLocked(const std::string& operatorKeyId);
    [[nodiscard]] std::optional<LatchFile> readDiskPauseLatchLocked() const;
    void emitPauseAudit(const InterruptedMutationRecord& record);
    void clearPauseLocked();

    const int64_t maxConcurrentSessions_;
    const double idleSessionTTLSeconds_;
    const bool pauseOnDisconnect_;
    const bool persistPauseAcrossRestarts_;
    const std::string coordinatorId_;
    const std::shared_ptr<SessionLockManager> sessionLockManager_;
    const std::shared_ptr<AuditEmitterProtocol> auditEmitter_;
    const Clock& clock_;
    const Clock& wallClock_;
    const uid_t uid_;

    std::mutex lock_;
    std::map<std::string, ActiveRemoteSession> sessions_;
    std::set<std::string> closedSessionIds_;
    std::deque<std::string> closedSessionOrder_;
    // Ended ids a newer session of the same operator took the place of, with
    // the desktop session it took; forgotten with the id.
    std::map<std::string, std::string> takenOverSessions_;
    std::vector<InFlightMutatingTurn> inFlightTurns_;  // oldest first
    // Non-mutating turns begun and not ended, per session; an open session's
    // count stays at zero between its turns and goes when the session ends.
    std::map<std::string, int64_t> openPlainTurns_;
    // Sessions opened by a request that is still under way and has not begun
    // its turn yet: busy like a session with a turn in flight, so another
    // opening never ends one between its creation and its first turn.
    std::set<std::string> openingSessions_;
    std::set<std::string> lockFileCreators_;           // open sessions whose opening created their lock file
    std::optional<InterruptedMutationRecord> pausedRecord_;
    std::optional<std::string> activeLatchId_;
    bool heldLatchWritten_ = false;  // the file of the held latch id has been written at least once
    CleanupHook cleanupHook_;
    std::shared_ptr<const OperatorValidator> operatorValidator_;  // shared with the checks under way
    RunningProcessQuery runningProcessQuery_;
    // The latch file's last reading and the watch's count taken before it.
    struct KeptLatchReading {
        uint64_t changeCount = 0;
        std::optional<LatchFile> file;
    };
    std::shared_ptr<FileChangeWatch> watch_;
    std::shared_ptr<const FileChangeWatch::Subject> latchWatched_;
    mutable std::optional<KeptLatchReading> keptLatch_;
};

}  // namespace kestrane
