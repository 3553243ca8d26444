#pragma once
// What the HTTP router holds to check a bearer session token on every
// request. Implemented by ScopedTokenAuthority.

#include <memory>
#include <string_view>

#include "core/RemoteContracts.h"

namespace kestrane {

class SessionTokenVerifying {
  public:
    virtual ~SessionTokenVerifying() = default;
    // The claims of a valid token (bare, or an authorization header value
    // "Bearer <token>"). Throws RemoteError authTokenInvalid, or what the
    // identity store throws. Safe to call from several threads at once.
    [[nodiscard]] virtual ScopedSessionTokenClaims verifyToken(std::string_view token) = 0;
    // verifyToken's answer, shared: a verifier that keeps the claims of the
    // tokens it passed hands out what it keeps rather than a copy per
    // request. The claims never change. By default a copy of verifyToken's.
    [[nodiscard]] virtual std::shared_ptr<const ScopedSessionTokenClaims> verifySharedToken(std::string_view token) {
        return std::make_shared<const ScopedSessionTokenClaims>(verifyToken(token));
    }
};

}  // namespace kestrane
