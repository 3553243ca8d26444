// Session tokens: any text an operator presents is a verified token or an
// invalid-token refusal. A token issued here verifies to its claims, and the
// fuzzed bytes spliced into it never verify to other claims.

#include <memory>

#include "FuzzSupport.h"
#include "core/RemoteError.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "remote/auth/ScopedTokenAuthority.h"
#include "support/Time.h"

using namespace kestrane;

namespace {

struct Authority {
    Authority() {
        const std::string dir = fuzz::freshDirectory("token-remote");
        store = std::make_shared<DeviceIdentityStore>(DeviceIdentityStore::Location::explicitDirectory(dir), clock,
                                                      ::getuid());
        (void)store->pairOperator("Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc=", "phone", std::nullopt, 1);
        authority = std::make_unique<ScopedTokenAuthority>(store, clock);
        issued = authority->issueToken(DeviceIdentityStore::defaultOperatorKeyId(
                                           "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc="),
                                       CapabilityProfile::accessibility, "", 900, 200, false);
    }
    ManualClock clock{1'700'000'000.5};
    std::shared_ptr<DeviceIdentityStore> store;
    std::unique_ptr<ScopedTokenAuthority> authority;
    ScopedTokenAuthority::IssuedToken issued;
};

Authority& authority() {
    static Authority instance;
    return instance;
}

void verify(std::string_view token) {
    Authority& a = authority();
    try {
        const ScopedSessionTokenClaims claims = a.authority->verifyToken(token);
        // Only the issued token's signature is known: anything that verifies
        // carries its claims.
        fuzz::require(claims == a.issued.claims, "a token verified to claims that were never issued");
    } catch (const RemoteError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    verify(text);
    const std::string& token = authority().issued.token;
    // The bytes in place of the payload, and in place of the signature.
    const size_t dot = token.rfind('.');
    verify(token.substr(0, 9) + std::string(text) + token.substr(dot));
    verify(token.substr(0, dot + 1) + std::string(text));
    return 0;
}
