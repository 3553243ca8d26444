#include "commander/process/ManagedProcess.h"
#include "core/JsonDecoding.h"
#include "support/Json.h"

namespace kestrane {

Json toJson(const ManagedProcessSnapshot& snapshot) {
    Json json = {
        {"procSessionId", snapshot.procSessionId},
        {"ownerSessionId", snapshot.ownerSessionId},
        {"pid", snapshot.pid},
        {"pgid", snapshot.pgid},
        {"executable", snapshot.executable},
        {"arguments", snapshot.arguments},
        {"cwd", snapshot.cwd},
        {"isPTY", snapshot.isPTY},
        {"isRunning", snapshot.isRunning},
        {"outputText", snapshot.outputText},
        {"nextOffset", snapshot.nextOffset},
        {"droppedBytes", snapshot.droppedBytes},
    };
    jsonwrite::putOptional(json, "exitCode", snapshot.exitCode);
    return json;
}

ManagedProcessSnapshot managedProcessSnapshotFromJson(const Json& json) {
    using namespace jsonread;
    ManagedProcessSnapshot snapshot;
    snapshot.procSessionId = readString(json, "procSessionId");
    snapshot.ownerSessionId = readString(json, "ownerSessionId");
    snapshot.pid = readInt32(json, "pid");
    snapshot.pgid = readInt32(json, "pgid");
    snapshot.executable = readString(json, "executable");
    snapshot.arguments = readStringArray(json, "arguments");
    snapshot.cwd = readString(json, "cwd");
    snapshot.isPTY = readBool(json, "isPTY");
    snapshot.isRunning = readBool(json, "isRunning");
    snapshot.exitCode = readOptionalInt32(json, "exitCode");
    snapshot.outputText = readString(json, "outputText");
    snapshot.nextOffset = asUnsigned(requiredMember(json, "nextOffset"), "nextOffset", UINT64_MAX);
    snapshot.droppedBytes = asUnsigned(requiredMember(json, "droppedBytes"), "droppedBytes", UINT64_MAX);
    return snapshot;
}

}  // namespace kestrane
