#include "remote/http/RebindAndBudgetGate.h"

#include <algorithm>
#include <cmath>

#include "core/RemoteError.h"
#include "support/Text.h"

namespace kestrane {

namespace {

std::string normalized(std::string_view text) {
    return Text::toLower(Text::trimWhitespaceAndNewlines(text));
}

// Whether `text` is already what normalized() and the trim make of it:
// visible ASCII at both ends (nothing to trim) and, when `lowerCase`, no
// upper-case letter (ASCII lower-cases letter by letter).
bool alreadyNormal(std::string_view text, bool lowerCase) {
    const auto visible = [](char c) { return c > ' ' && c < '\x7f'; };
    if (text.empty() || !visible(text.front()) || !visible(text.back())) return false;
    if (!lowerCase) return true;
    return std::none_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
    });
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

RebindAndBudgetGate::RebindAndBudgetGate(RemoteServeConfig config, const Clock& clock)
    : config_(std::move(config)), clock_(clock) {
    const std::string host = normalized(config_.host());
    const std::string port = std::to_string(config_.port());
    auto add = [this](std::string value) { permittedHostsLowercased_.insert(std::move(value)); };
    if (host == "127.0.0.1") {
        add("127.0.0.1");
        add("127.0.0.1:" + port);
    } else if (host == "::1" || host == "[::1]") {
        add("::1");
        add("[::1]");
        add("[::1]:" + port);
    } else if (host == "localhost") {
        add("localhost");
        add("localhost:" + port);
        add("127.0.0.1");
        add("127.0.0.1:" + port);
    } else if (!host.empty() && host != "0.0.0.0" && host != "::") {
        add(host);
        add(host + ":" + port);
    }
    for (const std::string& extra : config_.allowedHosts()) {
        std::string value = normalized(extra);
        if (!value.empty()) add(std::move(value));
    }
    for (const std::string& origin : config_.allowedOrigins()) {
        std::string value = Text::trimWhitespaceAndNewlines(origin);
        if (value == "*") {
            hasWildcardOrigin_ = true;
        } else if (!value.empty()) {
            exactAllowedOrigins_.insert(std::move(value));
        }
    }
}

void RebindAndBudgetGate::validateHostAndOrigin(const RemoteInboundRequest& request) const {
    const std::optional<std::string_view> host = request.headerView("Host");
    if (!host) throw RemoteError::hostRebindBlocked();
    const bool hostPermitted = alreadyNormal(*host, true) ? permittedHostsLowercased_.contains(*host)
                                                          : permittedHostsLowercased_.contains(normalized(*host));
    if (!hostPermitted) throw RemoteError::hostRebindBlocked();
    if (const std::optional<std::string_view> site = request.headerView("Sec-Fetch-Site")) {
        if (normalized(*site) == "cross-site") throw RemoteError::originForbidden();
    }
    const std::optional<std::string_view> origin = request.headerView("Origin");
    if (!origin) return;
    if (hasWildcardOrigin_) return;
    const bool originPermitted = alreadyNormal(*origin, false)
                                     ? exactAllowedOrigins_.contains(*origin)
                                     : exactAllowedOrigins_.contains(Text::trimWhitespaceAndNewlines(*origin));
    if (!originPermitted) throw RemoteError::originForbidden();
}

std::string RebindAndBudgetGate::addressKey(std::string_view remoteAddress) {
    std::string_view key = remoteAddress;
    size_t digits = 0;
    while (digits < key.size() && digits < 6 && isDigit(key[key.size() - 1 - digits])) ++digits;
    if (digits >= 1 && digits <= 5 && key.size() > digits && key[key.size() - 1 - digits] == ':') {
        const std::string_view rest = key.substr(0, key.size() - 1 - digits);
        if (!rest.empty() && rest.back() != ':') key = rest;
    }
    if (key.size() >= 2 && key.front() == '[' && key.back() == ']') key = key.substr(1, key.size() - 2);
    return key.empty() ? "unknown" : std::string(key);
}

void RebindAndBudgetGate::sweepLocked(double now, double cutoff) {
    if (lastSweepAt_ && !(now - *lastSweepAt_ >= config_.rateWindowSeconds())) return;
    lastSweepAt_ = now;
    for (Windows* windows : {&requestWindowsByAddress_, &requestWindowsByOperator_}) {
        for (auto it = windows->begin(); it != windows->end();) {
            if (it->second.empty() || it->second.back() <= cutoff) {
                it = windows->erase(it);
            } else {
                ++it;
            }
        }
    }
}

void RebindAndBudgetGate::checkPayload(const RemoteInboundRequest& request) const {
    if (static_cast<int64_t>(request.body().size()) > config_.maxBodyBytes()) {
        throw RemoteError(RemoteErrorCode::rateLimitExceeded, 413, -32005, 75, "Payload exceeds 1 MiB cap.");
    }
}

void RebindAndBudgetGate::countInWindow(Windows& windows, const std::string& key) {
    const double now = clock_.now();
    const double cutoff = now - config_.rateWindowSeconds();
    const std::lock_guard guard(lock_);
    sweepLocked(now, cutoff);
    std::deque<double>& times = windows[key];
    while (!times.empty() && times.front() <= cutoff) times.pop_front();
    if (static_cast<int64_t>(times.size()) < config_.maxRequestsPerWindow()) {
        times.push_back(now);
        return;
    }
    throw RemoteError::rateLimitExceeded();
}

void RebindAndBudgetGate::checkAddressRate(const RemoteInboundRequest& request) {
    countInWindow(requestWindowsByAddress_, addressKey(request.remoteAddress()));
}

void RebindAndBudgetGate::checkOperatorRate(const std::string& operatorKeyId) {
    countInWindow(requestWindowsByOperator_, operatorKeyId);
}

int64_t RebindAndBudgetGate::consumeTurnBudget(const std::string& sessionKey, int64_t maxTurns) {
    const std::lock_guard guard(lock_);
    const auto found = turnCountsBySession_.find(sessionKey);
    const int64_t used = found == turnCountsBySession_.end() ? 0 : found->second;
    const int64_t limit = maxTurns < 1 ? 1 : maxTurns;
    if (used >= limit) throw RemoteError::turnBudgetExhausted();
    turnCountsBySession_[sessionKey] = used + 1;
    return limit - (used + 1);
}

void RebindAndBudgetGate::clearSessionBudget(const std::string& sessionKey) {
    const std::lock_guard guard(lock_);
    turnCountsBySession_.erase(sessionKey);
}

size_t RebindAndBudgetGate::trackedAddressCount() const {
    const std::lock_guard guard(lock_);
    return requestWindowsByAddress_.size();
}

}  // namespace kestrane
