// The JSON form of the driver input records: snapshot options, application queries, typing options.

#include "core/DriverInputs.h"

#include "core/JsonDecoding.h"

namespace kestrane {

Json toJson(const SnapshotOptions& o) {
    Json j = {{"skeleton", o.skeleton},
              {"maxDepth", o.maxDepth},
              {"maxElementCount", o.maxElementCount},
              {"maxStringLength", o.maxStringLength},
              {"includeBounds", o.includeBounds}};
    jsonwrite::putOptional(j, "targetWindowId", o.targetWindowId);
    jsonwrite::putOptional(j, "snapshotNumber", o.snapshotNumber);
    return j;
}

SnapshotOptions snapshotOptionsFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "SnapshotOptions");
    SnapshotOptions o;  // fields assigned directly: decoded values are never clamped
    o.skeleton = readBool(json, "skeleton");
    o.maxDepth = readInt64(json, "maxDepth");
    o.maxElementCount = readInt64(json, "maxElementCount");
    o.maxStringLength = readInt64(json, "maxStringLength");
    o.includeBounds = readBool(json, "includeBounds");
    o.targetWindowId = readOptionalString(json, "targetWindowId");
    o.snapshotNumber = readOptionalInt64(json, "snapshotNumber");
    return o;
}

Json toJson(const AppQuery& q) {
    Json j = Json::object();
    jsonwrite::putOptional(j, "name", q.name);
    jsonwrite::putOptional(j, "pid", q.pid);
    jsonwrite::putOptional(j, "bundleId", q.bundleId);
    return j;
}

AppQuery appQueryFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "AppQuery");
    return AppQuery{readOptionalString(json, "name"), readOptionalInt32(json, "pid"),
                    readOptionalString(json, "bundleId")};
}

Json toJson(const TypeOptions& o) {
    return Json{{"clearExisting", o.clearExisting},
                {"typingIntervalMs", o.typingIntervalMs},
                {"pressReturnAfter", o.pressReturnAfter}};
}

TypeOptions typeOptionsFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "TypeOptions");
    TypeOptions o;
    o.clearExisting = readBool(json, "clearExisting");
    o.typingIntervalMs = readDouble(json, "typingIntervalMs");
    o.pressReturnAfter = readBool(json, "pressReturnAfter");
    return o;
}

}  // namespace kestrane
