#include "remote/tunnel/RemoteSessionCoordinator.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "core/JsonDecoding.h"
#include "core/ReadingThreadHandOver.h"
#include "core/ServiceError.h"
#include "core/TicketTarget.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Random.h"
#include "support/Text.h"

namespace kestrane {

namespace {

std::optional<std::string> trimmedId(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    // An id as clients send it (visible ASCII at both ends) has nothing to trim.
    const auto visible = [](char c) { return c > ' ' && c < '\x7f'; };
    if (!id->empty() && visible(id->front()) && visible(id->back())) return *id;
    std::string trimmed = Text::trimWhitespaceAndNewlines(*id);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

const char* const kOperatorMismatch = "Session operator key mismatch for active remote session.";

// Whole seconds, rounded up, at least 1 (also for NaN and the infinities).
int64_t retrySeconds(double seconds) {
    return clampToInt64(std::ceil(seconds), 1, 86400 * 365, 1);
}

std::string secondsText(int64_t seconds) {
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// "pid 4242 (sleep 37)": the program and its arguments quoted as the ticket
// that started it quoted them, whole words only; arguments that would take
// the text past a few hundred bytes are counted instead.
std::string describeRunningProcess(const RemoteSessionCoordinator::RunningProcess& process) {
    constexpr size_t kShownBytes = 240;
    size_t length = TicketTarget::quoteWord(process.program).size();
    size_t shown = 0;
    for (const std::string& argument : process.arguments) {
        length += 1 + TicketTarget::quoteWord(argument).size();
        if (length > kShownBytes) break;
        ++shown;
    }
    const std::vector<std::string> words(process.arguments.begin(),
                                         process.arguments.begin() + static_cast<std::ptrdiff_t>(shown));
    std::string text = "pid " + std::to_string(process.pid) + " (" + TicketTarget::commandLine(process.program, words);
    if (const size_t rest = process.arguments.size() - shown; rest > 0) {
        text += ", and " + TicketTarget::count(rest, "more argument");
    }
    return text + ")";
}

// The request under way on this thread, whether it already found no paused
// latch file, and the sessions it opened.
struct RequestPauseReading {
    const RemoteSessionCoordinator* coordinator = nullptr;
    bool foundNoPausedFile = false;
    std::vector<std::string> openedSessions;
};
thread_local RequestPauseReading requestPauseReading;

}  // namespace

RemoteSessionCoordinator::RemoteSessionCoordinator(std::shared_ptr<SessionLockManager> sessionLockManager,
                                                   std::shared_ptr<AuditEmitterProtocol> auditEmitter,
                                                   Settings settings, const Clock& clock, const Clock& wallClock,
                                                   uid_t uid)
    : maxConcurrentSessions_(std::max<int64_t>(1, settings.maxConcurrentSessions)),
      idleSessionTTLSeconds_(std::isnan(settings.idleSessionTTLSeconds) || settings.idleSessionTTLSeconds < 0
                                 ? 0
                                 : settings.idleSessionTTLSeconds),
      pauseOnDisconnect_(settings.pauseOnDisconnect),
      persistPauseAcrossRestarts_(settings.persistPauseAcrossRestarts),
      coordinatorId_(uuidV4(UuidCase::lower)),
      sessionLockManager_(std::move(sessionLockManager)),
      auditEmitter_(std::move(auditEmitter)),
      clock_(clock),
      wallClock_(wallClock),
      uid_(uid) {
    if (persistPauseAcrossRestarts_) {
        const std::lock_guard guard(lock_);
        (void)syncAndGetPausedRecordLocked();
    }
}

std::string RemoteSessionCoordinator::latchFilePath() const {
    return joinPath(sessionLockManager_->baseDirectory(), latchFileName);
}

RemoteSessionCoordinator::CleanupHook RemoteSessionCoordinator::processCleanupHook() {
    const std::lock_guard guard(lock_);
    return cleanupHook_;
}

void RemoteSessionCoordinator::setProcessCleanupHook(CleanupHook hook) {
    const std::lock_guard guard(lock_);
    cleanupHook_ = std::move(hook);
}

RemoteSessionCoordinator::OperatorValidator RemoteSessionCoordinator::operatorActiveValidator() {
    const std::lock_guard guard(lock_);
    return operatorValidator_ ? *operatorValidator_ : OperatorValidator();
}

void RemoteSessionCoordinator::setOperatorActiveValidator(OperatorValidator validator) {
    const std::lock_guard guard(lock_);
    operatorValidator_ =
        validator ? std::make_shared<const OperatorValidator>(std::move(validator)) : nullptr;
}

void RemoteSessionCoordinator::setRunningProcessQuery(RunningProcessQuery query) {
    const std::lock_guard guard(lock_);
    runningProcessQuery_ = std::move(query);
}

std::vector<RemoteSessionCoordinator::RunningProcess> RemoteSessionCoordinator::runningProcessesLocked(
    const std::string& sessionId) const {
    if (!runningProcessQuery_) return {};
    try {
        return runningProcessQuery_(sessionId);
    } catch (...) {
        // Unknown is not none: a session whose processes cannot be listed
        // is kept like one that owns some.
        return {RunningProcess{.pid = 0, .program = {}, .arguments = {}}};
    }
}

// ---------------------------------------------------------------------------
// Helpers (the caller holds the lock where the name ends in Locked)

void RemoteSessionCoordinator::evictRevokedOperatorSessions() {
    // Only one operator holds sessions at a time as a rule: each operator
    // is asked about once, however many sessions it holds (the first one
    // without a list of its own).
    std::shared_ptr<const OperatorValidator> validator;
    std::string first;
    std::vector<std::string> others;
    {
        const auto guard = lockOrHandOver(lock_);
        if (!operatorValidator_ || sessions_.empty()) return;
        validator = operatorValidator_;
        first = sessions_.begin()->second.operatorKeyId;
        for (const auto& entry : sessions_) {
            const std::string& operatorKeyId = entry.second.operatorKeyId;
            if (operatorKeyId != first &&
                std::find(others.begin(), others.end(), operatorKeyId) == others.end()) {
                others.push_back(operatorKeyId);
            }
        }
    }
    std::vector<std::string> revoked;
    if (!(*validator)(first)) revoked.push_back(std::move(first));
    for (std::string& operatorKeyId : others) {
        if (!(*validator)(operatorKeyId)) revoked.push_back(std::move(operatorKeyId));
    }
    if (revoked.empty()) return;
    std::vector<std::string> ended;
    {
        const auto guard = lockOrHandOver(lock_);
        for (const auto& [id, session] : sessions_) {
            if (std::find(revoked.begin(), revoked.end(), session.operatorKeyId) != revoked.end()) {
                ended.push_back(id);
            }
        }
    }
    for (const std::string& id : ended) terminateSession(id);
}

void RemoteSessionCoordinator::runAfterUnlock(const AfterUnlock& after) {
    if (after.hook) {
        for (const std::string& id : after.cleanupIds) after.hook(id);
    }
    if (after.pauseAudit) emitPauseAudit(*after.pauseAudit);
}

void RemoteSessionCoordinator::acquireDesktopLockLocked(const std::string& lockSessionId,
                                                        const std::string& agentId,
                                                        const std::string& operatorKeyId) {
    try {
        sessionLockManager_->holdLock(lockSessionId, agentId, std::nullopt);
    } catch (const ServiceError& e) {
        throw lockRefusalLocked(lockSessionId, e.errorDescription(), operatorKeyId);
    } catch (const SystemError& e) {
        // The lock store could not be written: a storage failure of the lock
        // manager, refused like any other of its failures.
        throw lockRefusalLocked(lockSessionId, std::string(e.what()), operatorKeyId);
    }
}

double RemoteSessionCoordinator::secondsUntilAbandonedLocked(const ActiveRemoteSession& session, double now) const {
    // A request under way: at best the session has been idle long enough
    // once the full limit has passed after it.
    if (session.inFlightMutatingCount > 0 || hasTurnInFlightLocked(session.sessionId)) return idleSessionTTLSeconds_;
    return session.lastActivityAt + idleSessionTTLSeconds_ - now;
}

RemoteError RemoteSessionCoordinator::lockRefusalLocked(const std::string& lockSessionId, std::string reason,
                                                        const std::string& operatorKeyId) {
    const double now = clock_.now();
    // Nothing says when a person gives control back, nor when an unreadable
    // lock store recovers: ask again after the idle limit.
    double remaining = idleSessionTTLSeconds_;
    try {
        const SessionLockRecord status = sessionLockManager_->getStatus(lockSessionId);
        if (status.controlState == SessionControlState::agentLocked && status.lockedBy) {
            const auto holder = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
                return entry.second.agentId == *status.lockedBy;
            });
            if (holder != sessions_.end() && !operatorKeyId.empty() &&
                holder->second.operatorKeyId == operatorKeyId && !isBetweenRequestsLocked(holder->second)) {
                // The operator's own earlier session, in the middle of a
                // request: it gives way to this one the moment that ends.
                return RemoteError::sessionLocked(
                           "Desktop session '" + lockSessionId + "' is held by remote session '" +
                           holder->first +
                           "' of the same operator, which has a request under way. Retry when that request "
                           "ends; a new session then takes the desktop session over.")
                    .withRetryAfter(1);
            }
            if (holder != sessions_.end()) {
                remaining = secondsUntilAbandonedLocked(holder->second, now);
            } else if (status.expiresAt) {
                remaining = *status.expiresAt - now;
            }
        }
    } catch (...) {
        // The estimate stays the idle limit.
    }
    const int64_t seconds = retrySeconds(remaining);
    return RemoteError::sessionLocked(std::move(reason) + " Retry in " + secondsText(seconds) + ".")
        .withRetryAfter(seconds);
}

void RemoteSessionCoordinator::releaseDesktopLockLocked(const ActiveRemoteSession& session) {
    try {
        (void)sessionLockManager_->releaseLock(session.localLockSessionId, session.agentId);
    } catch (...) {
        // The session ends all the same; the lock expires by itself.
    }
}

void RemoteSessionCoordinator::endDesktopLockLocked(const ActiveRemoteSession& session) {
    releaseDesktopLockLocked(session);
    if (lockFileCreators_.erase(session.sessionId) == 0) return;
    try {
        (void)sessionLockManager_->removeLockFileIfFree(session.localLockSessionId);
    } catch (...) {
        // A file left behind is only clutter: it reads as free.
    }
}

void RemoteSessionCoordinator::recordClosedSessionLocked(const std::string& sessionId) {
    // Its count of plain turns, kept at zero between requests, goes with it.
    if (const auto plain = openPlainTurns_.find(sessionId); plain != openPlainTurns_.end() && plain->second <= 0) {
        openPlainTurns_.erase(plain);
    }
    if (sessionId.empty() || closedSessionIds_.count(sessionId) > 0) return;
    closedSessionIds_.insert(sessionId);
    closedSessionOrder_.push_back(sessionId);
    if (closedSessionOrder_.size() > maxClosedSessionHistory) {
        closedSessionIds_.erase(closedSessionOrder_.front());
        takenOverSessions_.erase(closedSessionOrder_.front());
        closedSessionOrder_.pop_front();
    }
}

RemoteError RemoteSessionCoordinator::closedSessionErrorLocked(const std::string& sessionId) const {
    const auto takenOver = takenOverSessions_.find(sessionId);
    if (takenOver == takenOverSessions_.end()) {
        return RemoteError::sessionNotFound("Mcp-Session-Id '" + sessionId + "' has been closed.");
    }
    // Two clients sharing one operator's entry take the desktop session from
    // each other: the one that lost it learns why, and that the next send
    // works.
    return RemoteError::sessionNotFound("Mcp-Session-Id '" + sessionId +
                                        "' has been closed: another client of the same operator opened a session "
                                        "on desktop session '" +
                                        takenOver->second +
                                        "' and took it over. Sending again opens a new session.");
}

void RemoteSessionCoordinator::throwIfPausedLocked() {
    if (std::optional<InterruptedMutationRecord> record = syncAndGetPausedRecordLocked()) {
        throw RemoteError::sessionPausedOnDisconnect(std::move(*record));
    }
}

std::vector<RemoteSessionCoordinator::InFlightMutatingTurn>::iterator RemoteSessionCoordinator::findTurnLocked(
    const std::string& turnId) {
    return std::find_if(inFlightTurns_.begin(), inFlightTurns_.end(),
                        [&](const InFlightMutatingTurn& turn) { return turn.turnId == turnId; });
}

InterruptedMutationRecord RemoteSessionCoordinator::recordFromTurn(const InFlightMutatingTurn& turn,
                                                                   InterruptedActionOutcome outcome) const {
    InterruptedMutationRecord record;
    record.sessionId = turn.sessionId;
    record.operatorKeyId = turn.operatorKeyId;
    record.toolName = turn.toolName;
    record.ticketId = turn.ticketId;
    record.outcome = outcome;
    record.interruptedAt = wallClock_.now();
    return record;
}

void RemoteSessionCoordinator::retireDepartedSessionsLocked() {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second.wasDisconnectedMidMutation && it->second.inFlightMutatingCount == 0) {
            endDesktopLockLocked(it->second);
            recordClosedSessionLocked(it->first);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::string> RemoteSessionCoordinator::evictStaleIdleSessionsIfAtCapacityLocked(
    const std::string& operatorKeyId, double now) {
    std::vector<std::string> evicted;
    if (static_cast<int64_t>(sessions_.size()) < maxConcurrentSessions_) return evicted;
    std::set<std::string> busy;
    for (const InFlightMutatingTurn& turn : inFlightTurns_) busy.insert(turn.sessionId);
    std::vector<const ActiveRemoteSession*> candidates;
    for (const auto& [id, session] : sessions_) {
        if (session.operatorKeyId == operatorKeyId && session.inFlightMutatingCount == 0 &&
            !session.wasDisconnectedMidMutation && busy.count(id) == 0 &&
            now - session.lastActivityAt >= idleSessionTTLSeconds_ && runningProcessesLocked(id).empty()) {
            candidates.push_back(&session);
        }
    }
    // Oldest activity first; equal times keep the map's order (smaller id first).
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) {
        return a->lastActivityAt < b->lastActivityAt;
    });
    std::vector<std::string> chosen;
    for (const ActiveRemoteSession* candidate : candidates) {
        if (static_cast<int64_t>(sessions_.size() - chosen.size()) < maxConcurrentSessions_) break;
        chosen.push_back(candidate->sessionId);
    }
    for (const std::string& id : chosen) {
        const auto found = sessions_.find(id);
        endDesktopLockLocked(found->second);
        recordClosedSessionLocked(id);
        sessions_.erase(found);
        evicted.push_back(id);
    }
    return evicted;
}

bool RemoteSessionCoordinator::hasTurnInFlightLocked(const std::string& sessionId) const {
    if (const auto plain = openPlainTurns_.find(sessionId); plain != openPlainTurns_.end() && plain->second > 0) {
        return true;
    }
    if (openingSessions_.contains(sessionId)) return true;
    return std::any_of(inFlightTurns_.begin(), inFlightTurns_.end(),
                       [&](const InFlightMutatingTurn& turn) { return turn.sessionId == sessionId; });
}

bool RemoteSessionCoordinator::isBetweenRequestsLocked(const ActiveRemoteSession& session) const {
    return session.inFlightMutatingCount == 0 && !hasTurnInFlightLocked(session.sessionId);
}

bool RemoteSessionCoordinator::isAbandonedLocked(const ActiveRemoteSession& session, double now) const {
    if (!isBetweenRequestsLocked(session)) return false;
    if (now - session.lastActivityAt >= idleSessionTTLSeconds_) return true;
    // Its desktop lock lapsed (or was taken from it) since it last spoke.
    try {
        return sessionLockManager_->getStatus(session.localLockSessionId).lockedBy != session.agentId;
    } catch (...) {
        return false;
    }
}

std::vector<std::string> RemoteSessionCoordinator::endAbandonedSessionsLocked(
    const ScopedSessionTokenClaims& claims, const std::string& localLockSessionId, double now,
    std::map<std::string, std::vector<RunningProcess>>& keptForProcesses) {
    // Another operator's sessions hold the slot together: they end only when
    // every one of them is abandoned (else the newcomer is refused anyway).
    bool othersAllAbandoned = true;
    for (const auto& [id, session] : sessions_) {
        if (session.operatorKeyId != claims.operatorKeyId && !isAbandonedLocked(session, now)) {
            othersAllAbandoned = false;
            break;
        }
    }
    // The operator's own session on the same scope is its earlier client,
    // gone without a DELETE or replaced: between requests it gives way at once.
    std::vector<std::string> ended;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const ActiveRemoteSession& session = it->second;
        bool ends =
            session.operatorKeyId != claims.operatorKeyId
                ? othersAllAbandoned
                : session.localLockSessionId == localLockSessionId && isBetweenRequestsLocked(session);
        if (ends && session.operatorKeyId == claims.operatorKeyId) {
            // Ending it would end the processes a person approved for it.
            if (std::vector<RunningProcess> running = runningProcessesLocked(it->first); !running.empty()) {
                keptForProcesses[it->first] = std::move(running);
                ends = false;
            }
        }
        if (ends) {
            endDesktopLockLocked(session);
            recordClosedSessionLocked(it->first);
            if (session.operatorKeyId == claims.operatorKeyId) takenOverSessions_[it->first] = localLockSessionId;
            ended.push_back(it->first);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

std::string RemoteSessionCoordinator::openNewSessionLocked(const std::string& requestedId,
                                                           const ScopedSessionTokenClaims& claims,
                                                           const std::string& localLockSessionId,
                                                           AfterUnlock& after) {
    retireDepartedSessionsLocked();
    const double now = clock_.now();
    // A session whose client went away without ending it must not keep the
    // operator slot or the lock scope from the next one.
    after.hook = cleanupHook_;
    std::map<std::string, std::vector<RunningProcess>> keptForProcesses;
    after.cleanupIds = endAbandonedSessionsLocked(claims, localLockSessionId, now, keptForProcesses);
    for (const auto& [id, session] : sessions_) {
        if (session.operatorKeyId != claims.operatorKeyId) {
            // They give way together, when the last of them has been idle the limit.
            double remaining = 0;
            for (const auto& [otherId, other] : sessions_) {
                if (other.operatorKeyId != claims.operatorKeyId) {
                    remaining = std::max(remaining, secondsUntilAbandonedLocked(other, now));
                }
            }
            const int64_t seconds = retrySeconds(remaining);
            throw RemoteError::sessionLocked("Remote desktop session is currently locked by active operator '" +
                                             session.operatorKeyId + "'. Retry in " + secondsText(seconds) + ".")
                .withRetryAfter(seconds);
        }
    }
    if (!keptForProcesses.empty()) {
        // No retry time: the processes end when they end, or when a person
        // or the agent stops them.
        // The step names what a person can do from a terminal: the client
        // that asks has no way into the old session.
        const auto& [keptId, running] = *keptForProcesses.begin();
        std::string listed;
        std::string kills;
        size_t known = 0;
        for (const RunningProcess& process : running) {
            if (!listed.empty()) listed += ", ";
            if (process.pid <= 0) {
                listed += "(its processes could not be listed)";
                continue;
            }
            listed += describeRunningProcess(process);
            kills += (kills.empty() ? "kill " : "; kill ") + std::to_string(process.pid);
            ++known;
        }
        const std::string step = known == 0 ? "end them from a terminal (ps lists them)"
                                            : std::string("end ") + (known == 1 ? "it" : "them") +
                                                  " from a terminal (" + kills + ")";
        throw RemoteError::sessionLocked(
            "Remote session '" + keptId +
            "' of the same operator still owns running processes on desktop session '" + localLockSessionId +
            "': " + listed + ". A new session would end them, so it is not opened. Next: " + step +
            ", then initialize again.");
    }
    if (static_cast<int64_t>(sessions_.size()) >= maxConcurrentSessions_) {
        for (std::string& id : evictStaleIdleSessionsIfAtCapacityLocked(claims.operatorKeyId, now)) {
            after.cleanupIds.push_back(std::move(id));
        }
    }
    if (static_cast<int64_t>(sessions_.size()) >= maxConcurrentSessions_) {
        throw RemoteError::rateLimitExceeded("Maximum concurrent remote sessions (" +
                                             std::to_string(maxConcurrentSessions_) + ") reached.");
    }
    const std::string sessionId = requestedId.empty() ? uuidV4(UuidCase::lower) : requestedId;
    const std::string agentId = "remote:" + claims.operatorKeyId + ":" + sessionId;
    // A scope whose lock file this session brings into being (each commander
    // session has one of its own) has its file removed when the session ends.
    const bool lockFileExisted = lstatPath(sessionLockManager_->lockFilePath(localLockSessionId)).has_value();
    acquireDesktopLockLocked(localLockSessionId, agentId, claims.operatorKeyId);
    if (!lockFileExisted) lockFileCreators_.insert(sessionId);
    if (requestPauseReading.coordinator == this) {
        // Busy until its request begins a turn or ends.
        openingSessions_.insert(sessionId);
        requestPauseReading.openedSessions.push_back(sessionId);
    }
    sessions_[sessionId] = ActiveRemoteSession{.sessionId = sessionId,
                                               .agentId = agentId,
                                               .operatorKeyId = claims.operatorKeyId,
                                               .inFlightMutatingCount = 0,
                                               .localLockSessionId = localLockSessionId,
                                               .wasDisconnectedMidMutation = false,
                                               .lastActivityAt = now};
    return sessionId;
}

// ---------------------------------------------------------------------------
// Sessions

void RemoteSessionCoordinator::enterRequest() {
    requestPauseReading =
        RequestPauseReading{.coordinator = this, .foundNoPausedFile = false, .openedSessions = {}};
}

void RemoteSessionCoordinator::leaveRequest() {
    if (requestPauseReading.coordinator != this) return;
    if (!requestPauseReading.openedSessions.empty()) {
        // The request is over, turn or not: its sessions are between requests now.
        const std::lock_guard guard(lock_);
        for (const std::string& id : requestPauseReading.openedSessions) openingSessions_.erase(id);
    }
    requestPauseReading = RequestPauseReading{};
}

void RemoteSessionCoordinator::assertNotPaused() {
    const auto guard = lockOrHandOver(lock_);
    throwIfPausedLocked();
}

bool RemoteSessionCoordinator::hasActiveSessionForDifferentOperator(const std::string& operatorKeyId) {
    evictRevokedOperatorSessions();
    const std::lock_guard guard(lock_);
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const auto& entry) { return entry.second.operatorKeyId != operatorKeyId; });
}

std::string RemoteSessionCoordinator::createSession(const ScopedSessionTokenClaims& claims,
                                                    const std::string& localLockSessionId) {
    evictRevokedOperatorSessions();
    AfterUnlock after;
    std::string sessionId;
    std::exception_ptr failure;
    {
        const std::lock_guard guard(lock_);
        try {
            throwIfPausedLocked();
            sessionId = openNewSessionLocked("", claims, localLockSessionId, after);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    runAfterUnlock(after);
    if (failure) std::rethrow_exception(failure);
    return sessionId;
}

std::string RemoteSessionCoordinator::validateExistingSession(const std::optional<std::string>& sessionId,
                                                              const ScopedSessionTokenClaims& claims) {
    evictRevokedOperatorSessions();
    const std::optional<std::string> id = trimmedId(sessionId);
    const auto guard = lockOrHandOver(lock_);
    throwIfPausedLocked();
    if (!id) throw RemoteError::sessionNotFound("Missing Mcp-Session-Id header; initialize an MCP session first.");
    if (closedSessionIds_.count(*id) > 0) {
        throw closedSessionErrorLocked(*id);
    }
    const auto found = sessions_.find(*id);
    if (found == sessions_.end()) {
        throw RemoteError::sessionNotFound("Unknown or expired Mcp-Session-Id '" + *id + "'.");
    }
    ActiveRemoteSession& session = found->second;
    if (session.operatorKeyId != claims.operatorKeyId) throw RemoteError::authTokenInvalid(kOperatorMismatch);
    acquireDesktopLockLocked(session.localLockSessionId, session.agentId);
    session.lastActivityAt = clock_.now();
    session.wasDisconnectedMidMutation = false;
    return *id;
}

void RemoteSessionCoordinator::closeSession(const std::optional<std::string>& sessionId,
                                            const ScopedSessionTokenClaims& claims) {
    evictRevokedOperatorSessions();
    const std::optional<std::string> id = trimmedId(sessionId);
    AfterUnlock after;
    {
        const std::lock_guard guard(lock_);
        if (!id) throw RemoteError::sessionNotFound("Missing Mcp-Session-Id header on DELETE /mcp.");
        if (closedSessionIds_.count(*id) > 0) {
            throw RemoteError::sessionNotFound("Mcp-Session-Id '" + *id + "' has already been closed.");
        }
        const auto found = sessions_.find(*id);
        if (found == sessions_.end()) throw RemoteError::sessionNotFound("Unknown Mcp-Session-Id '" + *id + "'.");
        if (found->second.operatorKeyId != claims.operatorKeyId) {
            throw RemoteError::authTokenInvalid(kOperatorMismatch);
        }
        const ActiveRemoteSession session = found->second;
        sessions_.erase(found);
        recordClosedSessionLocked(*id);
        endDesktopLockLocked(session);
        after.hook = cleanupHook_;
        after.cleanupIds.push_back(*id);
    }
    runAfterUnlock(after);
}

std::string RemoteSessionCoordinator::registerOrValidateSession(
    const std::optional<std::string>& requestedSessionId, const ScopedSessionTokenClaims& claims) {
    return registerOrValidateSession(requestedSessionId, claims, "default");
}

std::string RemoteSessionCoordinator::registerOrValidateSession(
    const std::optional<std::string>& requestedSessionId, const ScopedSessionTokenClaims& claims,
    const std::string& localLockSessionId) {
    const std::optional<std::string> id = trimmedId(requestedSessionId);
    if (!id) return createSession(claims, localLockSessionId);
    evictRevokedOperatorSessions();
    AfterUnlock after;
    std::string result;
    std::exception_ptr failure;
    {
        const std::lock_guard guard(lock_);
        try {
            throwIfPausedLocked();
            if (closedSessionIds_.count(*id) > 0) {
                throw closedSessionErrorLocked(*id);
            }
            const double now = clock_.now();
            const auto found = sessions_.find(*id);
            if (found != sessions_.end()) {
                ActiveRemoteSession& session = found->second;
                if (session.operatorKeyId != claims.operatorKeyId) {
                    throw RemoteError::authTokenInvalid(kOperatorMismatch);
                }
                acquireDesktopLockLocked(session.localLockSessionId, session.agentId);
                session.lastActivityAt = now;
                session.wasDisconnectedMidMutation = false;
                result = *id;
            } else {
                result = openNewSessionLocked(*id, claims, localLockSessionId, after);
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    runAfterUnlock(after);
    if (failure) std::rethrow_exception(failure);
    return result;
}

void RemoteSessionCoordinator::terminateSession(const std::string& sessionId) {
    AfterUnlock after;
    {
        const std::lock_guard guard(lock_);
        const auto found = sessions_.find(sessionId);
        if (found != sessions_.end()) {
            const ActiveRemoteSession session = found->second;
            sessions_.erase(found);
            endDesktopLockLocked(session);
            after.hook = cleanupHook_;
            after.cleanupIds.push_back(sessionId);
        }
        recordClosedSessionLocked(sessionId);
    }
    runAfterUnlock(after);
}

bool RemoteSessionCoordinator::isSessionOpen(const std::string& sessionId) {
    const std::lock_guard guard(lock_);
    return sessions_.contains(sessionId);
}

int64_t RemoteSessionCoordinator::activeSessionCount() {
    evictRevokedOperatorSessions();
    const std::lock_guard guard(lock_);
    return static_cast<int64_t>(sessions_.size());
}

std::optional<ActiveRemoteSession> RemoteSessionCoordinator::activeSession(const std::string& sessionId) {
    evictRevokedOperatorSessions();
    const std::lock_guard guard(lock_);
    const auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) return std::nullopt;
    return found->second;
}

size_t RemoteSessionCoordinator::inFlightTurnCount() {
    const std::lock_guard guard(lock_);
    return inFlightTurns_.size();
}

// ---------------------------------------------------------------------------
// Turns

void RemoteSessionCoordinator::beginTurn(const std::string& sessionId, bool isMutating) {
    const auto guard = lockOrHandOver(lock_);
    if (isMutating) {
        // Only endTurn can end this turn: its id is not handed out.
        (void)beginMutatingTurnLocked(sessionId, "mutating_tool", std::nullopt, true);
        return;
    }
    throwIfPausedLocked();
    const auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) {
        throw RemoteError::sessionNotFound("Remote session '" + sessionId + "' is missing or closed.");
    }
    found->second.lastActivityAt = clock_.now();
    openPlainTurns_[sessionId] += 1;
    openingSessions_.erase(sessionId);
}

void RemoteSessionCoordinator::endTurn(const std::string& sessionId) {
    const std::lock_guard guard(lock_);
    const auto session = sessions_.find(sessionId);
    const auto touch = [&] {
        if (session != sessions_.end()) session->second.lastActivityAt = clock_.now();
    };
    // A non-mutating turn of the session is open: this ends it.
    if (const auto plain = openPlainTurns_.find(sessionId); plain != openPlainTurns_.end() && plain->second > 0) {
        // An open session's count stays, at zero, for its next turn; an
        // ended session's goes.
        if (--plain->second <= 0 && session == sessions_.end()) openPlainTurns_.erase(plain);
        touch();
        return;
    }
    // Otherwise the oldest turn a mutating beginTurn started, if any.
    const auto marked = std::find_if(inFlightTurns_.begin(), inFlightTurns_.end(), [&](const auto& turn) {
        return turn.beganByTurnCall && turn.sessionId == sessionId;
    });
    if (marked != inFlightTurns_.end()) {
        inFlightTurns_.erase(marked);
        if (session != sessions_.end()) {
            session->second.inFlightMutatingCount = std::max<int64_t>(0, session->second.inFlightMutatingCount - 1);
        }
    }
    touch();
}

std::string RemoteSessionCoordinator::beginMutatingTurn(const std::string& sessionId, const std::string& toolName,
                                                        const std::optional<std::string>& ticketId) {
    const std::lock_guard guard(lock_);
    return beginMutatingTurnLocked(sessionId, toolName, ticketId, false);
}

std::string RemoteSessionCoordinator::beginMutatingTurnLocked(const std::string& sessionId,
                                                              const std::string& toolName,
                                                              const std::optional<std::string>& ticketId,
                                                              bool beganByTurnCall) {
    throwIfPausedLocked();
    const auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) {
        throw RemoteError::sessionNotFound("Remote session '" + sessionId + "' is missing or closed.");
    }
    found->second.inFlightMutatingCount += 1;
    found->second.lastActivityAt = clock_.now();
    openingSessions_.erase(sessionId);
    std::string turnId = uuidV4(UuidCase::lower);
    inFlightTurns_.push_back(InFlightMutatingTurn{.turnId = turnId,
                                                  .sessionId = sessionId,
                                                  .operatorKeyId = found->second.operatorKeyId,
                                                  .toolName = toolName,
                                                  .ticketId = ticketId,
                                                  .recordedOutcome = std::nullopt,
                                                  .interrupted = false,
                                                  .beganByTurnCall = beganByTurnCall});
    return turnId;
}

void RemoteSessionCoordinator::completeMutatingTurnExecution(const std::string& turnId,
                                                             InterruptedActionOutcome outcome) {
    const std::lock_guard guard(lock_);
    const auto turn = findTurnLocked(turnId);
    if (turn == inFlightTurns_.end()) return;
    turn->recordedOutcome = outcome;
    if (turn->interrupted && pausedRecord_ && pausedRecord_->sessionId == turn->sessionId &&
        pausedRecord_->toolName == turn->toolName) {
        InterruptedMutationRecord updated = *pausedRecord_;
        updated.outcome = outcome;
        updateLatchedOutcomeLocked(updated);
    }
}

void RemoteSessionCoordinator::interruptMutatingTurn(const std::string& turnId,
                                                     std::optional<InterruptedActionOutcome> knownOutcome) {
    AfterUnlock after;
    {
        const std::lock_guard guard(lock_);
        const auto turn = findTurnLocked(turnId);
        if (turn == inFlightTurns_.end()) return;
        if (turn->interrupted) {
            if (knownOutcome && pausedRecord_ && pausedRecord_->sessionId == turn->sessionId &&
                pausedRecord_->toolName == turn->toolName) {
                turn->recordedOutcome = *knownOutcome;
                InterruptedMutationRecord updated = *pausedRecord_;
                updated.outcome = *knownOutcome;
                updateLatchedOutcomeLocked(updated);
            }
            return;
        }
        const InterruptedActionOutcome outcome =
            knownOutcome.value_or(turn->recordedOutcome.value_or(InterruptedActionOutcome::unknown));
        turn->recordedOutcome = outcome;
        turn->interrupted = true;
        if (const auto session = sessions_.find(turn->sessionId); session != sessions_.end()) {
            session->second.wasDisconnectedMidMutation = true;
            releaseDesktopLockLocked(session->second);
            after.hook = cleanupHook_;
            after.cleanupIds.push_back(turn->sessionId);
        }
        if (pauseOnDisconnect_) {
            const InterruptedMutationRecord record = recordFromTurn(*turn, outcome);
            latchPauseLocked(record);
            after.pauseAudit = record;
        }
    }
    runAfterUnlock(after);
}

void RemoteSessionCoordinator::finishMutatingTurnDelivery(const std::string& turnId, bool delivered) {
    AfterUnlock after;
    {
        const std::lock_guard guard(lock_);
        const auto found = findTurnLocked(turnId);
        if (found == inFlightTurns_.end()) return;
        const InFlightMutatingTurn turn = *found;
        inFlightTurns_.erase(found);
        if (const auto session = sessions_.find(turn.sessionId); session != sessions_.end()) {
            session->second.inFlightMutatingCount = std::max<int64_t>(0, session->second.inFlightMutatingCount - 1);
            session->second.lastActivityAt = clock_.now();
            if (!delivered) {
                session->second.wasDisconnectedMidMutation = true;
                releaseDesktopLockLocked(session->second);
                after.hook = cleanupHook_;
                after.cleanupIds.push_back(turn.sessionId);
            }
        }
        if (!delivered && !turn.interrupted && pauseOnDisconnect_) {
            const InterruptedMutationRecord record =
                recordFromTurn(turn, turn.recordedOutcome.value_or(InterruptedActionOutcome::unknown));
            latchPauseLocked(record);
            after.pauseAudit = record;
        }
    }
    runAfterUnlock(after);
}

void RemoteSessionCoordinator::handleDisconnect(const std::string& sessionId) {
    AfterUnlock after;
    {
        const std::lock_guard guard(lock_);
        const auto found = sessions_.find(sessionId);
        if (found == sessions_.end()) return;
        const ActiveRemoteSession session = found->second;
        sessions_.erase(found);
        recordClosedSessionLocked(sessionId);
        endDesktopLockLocked(session);
        after.hook = cleanupHook_;
        after.cleanupIds.push_back(sessionId);

        std::vector<InFlightMutatingTurn*> collected;
        for (InFlightMutatingTurn& turn : inFlightTurns_) {
            if (turn.sessionId == sessionId) collected.push_back(&turn);
        }
        if (pauseOnDisconnect_ && (session.inFlightMutatingCount > 0 || !collected.empty())) {
            for (InFlightMutatingTurn* turn : collected) turn->interrupted = true;
            if (!pausedRecord_) {
                // The first tracked turn names the call; a counted call without one is "mutating_tool".
                const InFlightMutatingTurn fallback{
                    .sessionId = sessionId, .operatorKeyId = session.operatorKeyId, .toolName = "mutating_tool"};
                const InFlightMutatingTurn& first = collected.empty() ? fallback : *collected.front();
                InterruptedMutationRecord record =
                    recordFromTurn(first, first.recordedOutcome.value_or(InterruptedActionOutcome::unknown));
                record.operatorKeyId = session.operatorKeyId;
                latchPauseLocked(record);
                after.pauseAudit = record;
            }
        }
    }
    runAfterUnlock(after);
}

// ---------------------------------------------------------------------------
// The pause and its latch file

void RemoteSessionCoordinator::clearPauseLocked() {
    pausedRecord_.reset();
    activeLatchId_.reset();
    heldLatchWritten_ = false;
}

std::optional<InterruptedMutationRecord> RemoteSessionCoordinator::syncAndGetPausedRecordLocked() {
    if (pausedRecord_ && activeLatchId_) {
        // Until the file of this latch exists, nobody can have resumed it:
        // write it again and keep the pause whatever happens.
        if (!heldLatchWritten_) {
            heldLatchWritten_ = writeHeldLatchLocked();
            return pausedRecord_;
        }
        const std::optional<LatchFile> file = readDiskPauseLatchLocked();
        if (!file) {
            clearPauseLocked();
            return std::nullopt;
        }
        if (file->latchId != *activeLatchId_) return pausedRecord_;
        if (file->status == "resumed") {
            clearPauseLocked();
            return std::nullopt;
        }
        return pausedRecord_;
    }
    if (persistPauseAcrossRestarts_) {
        const bool inRequest = requestPauseReading.coordinator == this;
        if (inRequest && requestPauseReading.foundNoPausedFile) return std::nullopt;
        if (const std::optional<LatchFile> file = readDiskPauseLatchLocked(); file && file->status == "paused") {
            pausedRecord_ = file->record;
            activeLatchId_ = file->latchId;
            heldLatchWritten_ = true;
            return pausedRecord_;
        }
        if (inRequest) requestPauseReading.foundNoPausedFile = true;
    }
    return std::nullopt;
}

bool RemoteSessionCoordinator::writeHeldLatchLocked() {
    return writeDiskPauseLatchLocked(LatchFile{.latchId = *activeLatchId_,
                                               .ownerPID = static_cast<int32_t>(::getpid()),
                                               .coordinatorId = coordinatorId_,
                                               .status = "paused",
                                               .record = *pausedRecord_,
                                               .resumedBy = std::nullopt,
                                               .resumedAt = std::nullopt});
}

void RemoteSessionCoordinator::latchPauseLocked(const InterruptedMutationRecord& record) {
    activeLatchId_ = uuidV4(UuidCase::lower);
    pausedRecord_ = record;
    heldLatchWritten_ = writeHeldLatchLocked();
}

void RemoteSessionCoordinator::updateLatchedOutcomeLocked(const InterruptedMutationRecord& record) {
    pausedRecord_ = record;
    if (activeLatchId_) {
        // A failed rewrite leaves the earlier file of this latch in place.
        const bool written = writeHeldLatchLocked();
        heldLatchWritten_ = heldLatchWritten_ || written;
    }
}

bool RemoteSessionCoordinator::writeDiskPauseLatchLocked(const LatchFile& file) {
    const std::string directory = sessionLockManager_->baseDirectory();
    if (!securePrivateDirectory(directory, uid_).ok()) return false;
    Json json = Json::object();
    json["latchId"] = file.latchId;
    json["ownerPID"] = file.ownerPID;
    json["coordinatorId"] = file.coordinatorId;
    json["status"] = file.status;
    json["record"] = toJson(file.record);
    jsonwrite::putOptional(json, "resumedBy", file.resumedBy);
    jsonwrite::putOptional(json, "resumedAt", file.resumedAt);
    std::string bytes;
    try {
        bytes = writeJson(json, JsonStyle::compact);
    } catch (const std::exception&) {
        return false;
    }
    return replaceThroughTemporary(directory, latchFilePath(), bytes).ok();
}

void RemoteSessionCoordinator::useChangeWatch(const std::shared_ptr<FileChangeWatch>& watch) {
    const std::lock_guard guard(lock_);
    watch_.reset();
    latchWatched_.reset();
    keptLatch_.reset();
    if (!watch) return;
    latchWatched_ = watch->watch(sessionLockManager_->baseDirectory(),
                                 [](std::string_view name) { return name == latchFileName; });
    if (latchWatched_) watch_ = watch;
}

std::optional<RemoteSessionCoordinator::LatchFile> RemoteSessionCoordinator::readDiskPauseLatchLocked() const {
    const std::optional<uint64_t> changeCount =
        latchWatched_ ? watch_->changeCount(*latchWatched_) : std::optional<uint64_t>();
    if (changeCount && keptLatch_ && keptLatch_->changeCount == *changeCount) return keptLatch_->file;
    keptLatch_.reset();
    const OwnedFileRead read = readOwnedRegularFile(latchFilePath(), uid_, maxLatchFileBytes);
    // A reading is kept when it shows the file as it is (absent, or read
    // whole), not when the read failed on the way.
    const bool settled = read.ok() || read.failure == OwnedReadFailure::missing;
    const auto keep = [&](const std::optional<LatchFile>& file) {
        if (changeCount && settled) keptLatch_ = KeptLatchReading{*changeCount, file};
        return file;
    };
    if (!read.ok()) return keep(std::nullopt);
    try {
        const Json json = parseJson(read.content);
        jsonread::requireObject(json, "PersistedPauseLatchFile");
        LatchFile file;
        file.latchId = jsonread::readString(json, "latchId");
        file.ownerPID = jsonread::readInt32(json, "ownerPID");
        file.coordinatorId = jsonread::readString(json, "coordinatorId");
        file.status = jsonread::readString(json, "status");
        file.record = interruptedMutationRecordFromJson(jsonread::requiredMember(json, "record"));
        file.resumedBy = jsonread::readOptionalString(json, "resumedBy");
        file.resumedAt = jsonread::readOptionalDouble(json, "resumedAt");
        return keep(file);
    } catch (const std::exception&) {
        return keep(std::nullopt);
    }
}

void RemoteSessionCoordinator::markDiskPauseLatchResumedLocked(const std::string& operatorKeyId) {
    std::optional<LatchFile> file = readDiskPauseLatchLocked();
    if (!file) return;
    file->status = "resumed";
    file->resumedBy = operatorKeyId;
    file->resumedAt = wallClock_.now();
    (void)writeDiskPauseLatchLocked(*file);
}

void RemoteSessionCoordinator::resumeFromDisconnectPause(const std::string& operatorKeyId) {
    {
        const std::lock_guard guard(lock_);
        clearPauseLocked();
        markDiskPauseLatchResumedLocked(operatorKeyId);
        (void)::unlink(latchFilePath().c_str());  // a missing file is fine; a failure is ignored
    }
    if (!auditEmitter_) return;
    AuditRecord record;
    record.eventType = AuditEventType::toolCompleted;
    record.toolName = "remote_session";
    record.action = "resume_from_disconnect_pause";
    record.outcome = "resumed";
    record.sanitizedSummary = std::map<std::string, std::string>{{"operatorKeyId", operatorKeyId}};
    try {
        (void)auditEmitter_->emit(record);
    } catch (...) {
        // The pause is lifted whether or not the trail could be written.
    }
}

void RemoteSessionCoordinator::emitPauseAudit(const InterruptedMutationRecord& record) {
    if (!auditEmitter_) return;
    AuditRecord event;
    event.eventType = AuditEventType::toolFailed;
    event.toolName = record.toolName;
    event.action = "pause_on_disconnect";
    event.outcome = "paused";
    event.errorCode = "ERR_SESSION_PAUSED_ON_DISCONNECT";
    std::map<std::string, std::string> summary = {{"sessionId", record.sessionId},
                                                  {"operatorKeyId", record.operatorKeyId},
                                                  {"tool", record.toolName},
                                                  {"outcome", std::string(toString(record.outcome))}};
    if (record.ticketId) summary["ticketId"] = *record.ticketId;
    event.sanitizedSummary = std::move(summary);
    try {
        (void)auditEmitter_->emit(event);
    } catch (...) {
        // The pause holds whether or not the trail could be written.
    }
}

bool RemoteSessionCoordinator::isPausedOnDisconnect() {
    const std::lock_guard guard(lock_);
    return syncAndGetPausedRecordLocked().has_value();
}

std::optional<InterruptedMutationRecord> RemoteSessionCoordinator::currentInterruptedMutation() {
    const std::lock_guard guard(lock_);
    return syncAndGetPausedRecordLocked();
}

}  // namespace kestrane
