#include "core/JsonDecoding.h"
#include "core/RemoteTransportContract.h"

namespace kestrane {

Json toJson(const RemotePeerContext& peer) {
    return Json{{"sessionId", peer.sessionId},
                {"deviceId", peer.deviceId},
                {"operatorKeyId", peer.operatorKeyId},
                {"transportKind", std::string(toString(peer.transportKind))},
                {"remoteAddress", peer.remoteAddress},
                {"turnBudgetRemaining", peer.turnBudgetRemaining}};
}

RemotePeerContext remotePeerContextFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "RemotePeerContext");
    return RemotePeerContext{
        .sessionId = readString(json, "sessionId"),
        .deviceId = readString(json, "deviceId"),
        .operatorKeyId = readString(json, "operatorKeyId"),
        .transportKind = readEnum<TransportKind>(json, "transportKind", transportKindFromString),
        .remoteAddress = readString(json, "remoteAddress"),
        .turnBudgetRemaining = readInt64(json, "turnBudgetRemaining"),
    };
}

}  // namespace kestrane
