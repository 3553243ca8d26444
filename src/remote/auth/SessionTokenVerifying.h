#pragma once
// What the HTTP router holds to check a bearer session token on every
// request. Implemented by ScopedTokenAuthority.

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
};

}  // namespace kestrane
