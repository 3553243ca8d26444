// The remote stores' files as they may lie on disk: the first byte picks the
// file (the device identity, the paired operators, the used approval
// nonces, the pause latch), the rest is its content. Each store reads it or
// refuses it with its own error; nothing else escapes, and a refused file is
// left as it was.

#include <memory>

#include "FuzzSupport.h"
#include "core/ApprovalError.h"
#include "core/RemoteError.h"
#include "remote/approval/NonceReplayCache.h"
#include "desktop/SessionLockManager.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "remote/tunnel/RemoteSessionCoordinator.h"
#include "support/Time.h"

using namespace kestrane;

namespace {

constexpr const char* kOperatorKey = "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc=";
const std::string kNonce(32, 'a');

void deviceIdentity(const std::string& dir, std::string_view content) {
    const std::string path = dir + "/device_identity.json";
    fuzz::writeFile(path, content);
    ManualClock clock(1'700'000'000.0);
    DeviceIdentityStore store(DeviceIdentityStore::Location::explicitDirectory(dir), clock, ::getuid());
    try {
        (void)store.loadOrCreateDeviceIdentity();
    } catch (const RemoteError&) {
        fuzz::require(fuzz::readFile(path) == content, "a refused identity file was rewritten");
    }
}

void pairedOperators(const std::string& dir, std::string_view content) {
    const std::string path = dir + "/paired_operators.json";
    fuzz::writeFile(path, content);
    ManualClock clock(1'700'000'000.0);
    DeviceIdentityStore store(DeviceIdentityStore::Location::explicitDirectory(dir), clock, ::getuid());
    try {
        const size_t before = store.listOperators().size();
        // What was read writes back, with the new operator added or replaced.
        (void)store.pairOperator(kOperatorKey, "phone", std::nullopt, 1);
        const size_t after = store.listOperators().size();
        fuzz::require(after == before || after == before + 1, "pairing lost or duplicated records");
        fuzz::require(store.getOperator(DeviceIdentityStore::defaultOperatorKeyId(kOperatorKey)).has_value(),
                      "a paired operator is not found");
    } catch (const RemoteError&) {
        fuzz::require(fuzz::readFile(path) == content, "a refused operators file was rewritten");
    }
}

void usedNonces(const std::string& dir, std::string_view content) {
    const std::string path = dir + "/used-nonces.json";
    fuzz::writeFile(path, content);
    NonceReplayCache cache(64, 300, path, ::getuid());
    try {
        cache.checkAndRecord(kNonce, 1'700'000'000.0);
    } catch (const RemoteError&) {
    } catch (const ApprovalError&) {
    }
    // Whatever the file held, the nonce just recorded is a replay now.
    bool refused = false;
    try {
        cache.checkAndRecord(kNonce, 1'700'000'001.0);
    } catch (const RemoteError&) {
        refused = true;
    }
    fuzz::require(refused, "a nonce was accepted twice");
}

void pauseLatch(const std::string& dir, std::string_view content) {
    fuzz::writeFile(dir + "/" + std::string(RemoteSessionCoordinator::latchFileName), content);
    ManualClock clock(1'700'000'000.0);
    auto locks = std::make_shared<SessionLockManager>(dir, 900, "fuzz-instance", nullptr, nullptr, clock, ::getuid());
    // Adopting a latch from disk never fails; whatever it adopted can be resumed.
    RemoteSessionCoordinator coordinator(locks, nullptr,
                                         RemoteSessionCoordinator::Settings{.pauseOnDisconnect = true,
                                                                            .persistPauseAcrossRestarts = true},
                                         clock, clock, ::getuid());
    if (coordinator.isPausedOnDisconnect()) {
        coordinator.resumeFromDisconnectPause("op_fuzz");
        fuzz::require(!coordinator.isPausedOnDisconnect(), "a resumed pause still holds");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view content = fuzz::asText(data + 1, size - 1);
    const std::string dir = fuzz::freshDirectory("remote");
    switch (data[0] % 4) {
        case 0:
            deviceIdentity(dir, content);
            break;
        case 1:
            pairedOperators(dir, content);
            break;
        case 2:
            usedNonces(dir, content);
            break;
        default:
            pauseLatch(dir, content);
            break;
    }
    return 0;
}
