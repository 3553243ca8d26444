#pragma once
// The first line of defence of the Streamable HTTP listener: the Host header
// must name this listener (DNS-rebinding protection), a browser's cross-site
// request or an Origin outside the allowlist is refused, bodies above the
// size limit are refused, and requests are counted in sliding windows.
// Requests that carry a tool call also count one turn against the budget of
// their session token.
//
// The router calls validateHostAndOrigin, then checkPayload, then verifies
// the bearer token. A request that fails the token check is counted against
// its client address (checkAddressRate); a verified one against its
// operator (checkOperatorRate). So token-less or forged traffic throttles
// only its own address, and never the token holder who shares it (every
// loopback client has the same address). Then consumeTurnBudget for a tool
// call, and clearSessionBudget when a session is deleted. Every refusal is a
// thrown RemoteError; refused requests are never counted.
//
// Address windows: the key is the client address without its port (a
// listener reports "host:port" and opens one connection per request, so the
// port would give every request a window of its own). Keys whose newest
// request has left the window are swept at most once per window, so the
// tables hold only the keys seen within about two windows.
//
// Threads: validateHostAndOrigin reads only what the constructor built and
// takes no lock; the other operations hold one mutex for their
// read-modify-write. The clock is read before the lock is taken.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/RemoteContracts.h"
#include "core/RemoteTransportContract.h"
#include "support/Time.h"

namespace kestrane {

class RebindAndBudgetGate {
  public:
    // `clock` (the wall clock when absent) must outlive the gate; it is read
    // only by the rate window. Builds the host and origin sets; never fails.
    explicit RebindAndBudgetGate(RemoteServeConfig config, const Clock& clock = SystemClock::instance());

    RebindAndBudgetGate(const RebindAndBudgetGate&) = delete;
    RebindAndBudgetGate& operator=(const RebindAndBudgetGate&) = delete;

    [[nodiscard]] const RemoteServeConfig& config() const { return config_; }

    // Host, then "Sec-Fetch-Site", then Origin. A configured "*" origin
    // admits every Origin of a request that passed the first two rules (a
    // bearer token is still required after this gate). Throws
    // hostRebindBlocked or originForbidden.
    void validateHostAndOrigin(const RemoteInboundRequest& request) const;

    // The body size: 413 above the limit.
    void checkPayload(const RemoteInboundRequest& request) const;

    // Counts one request in the window of the request's address, 429 (not
    // counted) when the window is full. For requests that failed the token check.
    void checkAddressRate(const RemoteInboundRequest& request);

    // Counts one request in the window of `operatorKeyId`, 429 (not counted)
    // when full. For requests whose token verified.
    void checkOperatorRate(const std::string& operatorKeyId);

    // Counts one turn of `sessionKey`; returns the turns left after it (0
    // after the last one). `maxTurns` below 1 is taken as 1. Throws
    // turnBudgetExhausted without counting.
    int64_t consumeTurnBudget(const std::string& sessionKey, int64_t maxTurns);

    // Forgets the turns of `sessionKey`.
    void clearSessionBudget(const std::string& sessionKey);

    // The rate window's key of a transport address: a trailing ":" and 1-5
    // digits removed when what is left is not empty and does not end in ":",
    // then one pair of surrounding brackets; empty gives "unknown".
    // "10.0.0.1:50000" -> "10.0.0.1", "[::1]:8765" and "::1:8765" -> "::1",
    // "fe80::1" stays.
    [[nodiscard]] static std::string addressKey(std::string_view remoteAddress);

    // How many addresses the rate table holds.
    [[nodiscard]] size_t trackedAddressCount() const;

  private:
    using Windows = std::map<std::string, std::deque<double>>;
    void countInWindow(Windows& windows, const std::string& key);
    void sweepLocked(double now, double cutoff);

    const RemoteServeConfig config_;
    const Clock& clock_;
    std::set<std::string, std::less<>> permittedHostsLowercased_;
    bool hasWildcardOrigin_ = false;
    std::set<std::string, std::less<>> exactAllowedOrigins_;

    mutable std::mutex lock_;
    Windows requestWindowsByAddress_;
    Windows requestWindowsByOperator_;
    std::optional<double> lastSweepAt_;
    std::map<std::string, int64_t> turnCountsBySession_;
};

}  // namespace kestrane
