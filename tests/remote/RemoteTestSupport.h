#pragma once
// Fixed key material of the remote trust tests: the device key pair from the
// seed 00..1f, an operator key pair from the seed 20..3f, the token secret
// 40..5f, and a store over a private directory holding that identity.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "TestSupport/Eventually.h"
#include "TestSupport/TempDir.h"
#include "core/RemoteError.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "support/Json.h"
#include "support/Time.h"

namespace kestrane::testing {

inline constexpr const char* kDevicePrivate = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* kDevicePublic = "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=";
inline constexpr const char* kDeviceId = "dev_ff73a0647bbc29aa";
inline constexpr const char* kOperatorPrivate = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
inline constexpr const char* kOperatorPublic = "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc=";
inline constexpr const char* kOperatorId = "op_e64f81b24130";

inline std::string bytesFrom(unsigned char first, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(first + i));
    return out;
}


// Runs `action` and expects exactly the error `want` (code, statuses, reason).
inline void expectRemoteError(const std::function<void()>& action, const RemoteError& want) {
    try {
        action();
        ADD_FAILURE() << "no error; expected " << want.reason();
    } catch (const RemoteError& e) {
        EXPECT_EQ(e, want) << e.reason();
    }
}

// The identity file of the fixed device key pair.
inline std::string vectorIdentityFile(double createdAt = 1600000000.0) {
    return writeJson(Json{{"createdAt", createdAt},
                          {"deviceId", kDeviceId},
                          {"privateKeyBase64", kDevicePrivate},
                          {"publicKeyBase64", kDevicePublic}},
                     JsonStyle::pretty);
}

// A private directory "remote" inside a temporary directory, seeded with the
// fixed identity and secret when asked.
struct RemoteDirectory {
    explicit RemoteDirectory(bool seeded) {
        if (seeded) {
            ::mkdir(path().c_str(), 0700);
            writeFile(file("device_identity.json"), vectorIdentityFile());
            writeFile(file("token_secret.key"), bytesFrom(0x40, 32));
        }
    }
    [[nodiscard]] std::string path() const { return root / "remote"; }
    [[nodiscard]] std::string file(const std::string& name) const { return path() + "/" + name; }
    [[nodiscard]] std::shared_ptr<DeviceIdentityStore> open(const Clock& clock) const {
        return std::make_shared<DeviceIdentityStore>(DeviceIdentityStore::Location::explicitDirectory(path()),
                                                     clock, ::getuid());
    }

    TempDir root{"remote"};
};

}  // namespace kestrane::testing
