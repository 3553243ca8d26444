// Frames arriving through the tunnel, one per line of the input (at most 8),
// handled by the connector over the real engine and the mock desktop. Every
// reply is one JSON-RPC object, and every request (an object with a method
// and a number or text id) gets one.

#include <memory>

#include "MockDesktopEngine.h"
#include "core/RemoteError.h"
#include "remote/transport/MockRemoteTransportDriver.h"
#include "remote/tunnel/RemoteSessionCoordinator.h"
#include "remote/tunnel/ReverseWebSocketConnector.h"

using namespace kestrane;

namespace {

ScopedSessionTokenClaims tunnelClaims(double now) {
    ScopedSessionTokenClaims claims;
    claims.tokenId = "tok_fuzz";
    claims.deviceId = "dev_ff73a0647bbc29aa";
    claims.operatorKeyId = "op_tunnel";
    claims.profile = CapabilityProfile::accessibility;
    claims.maxTurns = 200;
    claims.issuedAt = now;
    claims.expiresAt = now + 900;
    return claims;
}

bool isRequest(std::string_view frame) {
    try {
        const Json json = parseJson(frame);
        return json.is_object() && json.value("jsonrpc", Json()) == "2.0" && json.contains("method") &&
               json["method"].is_string() && json.contains("id") &&
               (json["id"].is_number_integer() || json["id"].is_string());
    } catch (const JsonParseError&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MockDesktopEngine desktop("tunnel", {});
    auto coordinator = std::make_shared<RemoteSessionCoordinator>(
        desktop.locks, nullptr,
        RemoteSessionCoordinator::Settings{.pauseOnDisconnect = false,
                                           .persistPauseAcrossRestarts = false,
                                           .maxConcurrentSessions = 4,
                                           .idleSessionTTLSeconds = 15},
        desktop.clock, desktop.clock, ::getuid());
    coordinator->setOperatorActiveValidator([](const std::string&) { return true; });
    auto driver = std::make_shared<MockRemoteTransportDriver>();
    auto connector = ReverseWebSocketConnector::create(
        RemoteConnectConfig("wss://relay.example/t", "zvt_sess_x", false, true, 0.5, 15, std::nullopt), driver,
        desktop.engine, coordinator, desktop.approvals, 200);
    connector->connect(tunnelClaims(desktop.clock.now()), std::nullopt, nullptr);

    for (std::string_view frame : fuzz::linesOf(fuzz::asText(data, size), 8)) {
        std::optional<std::string> reply;
        try {
            reply = driver->simulateTunnelMessage(std::string(frame), RemotePeerContext{});
        } catch (const RemoteError&) {
            fuzz::fail("a frame closed the tunnel");
        }
        if (reply) fuzz::requireJsonRpcAnswer(*reply);
        if (isRequest(frame)) fuzz::require(reply.has_value(), "a request got no reply");
        desktop.clock.advance(1);
    }
    connector->disconnect();
    return 0;
}
