// The JSON form of the cleanup summary.

#include "core/DesktopServiceProtocol.h"

#include "core/JsonDecoding.h"

namespace kestrane {

Json toJson(const CleanupSummary& summary) {
    return Json{{"purgedTickets", summary.purgedTickets}, {"sweptSessions", summary.sweptSessions}};
}

CleanupSummary cleanupSummaryFromJson(const Json& json) {
    jsonread::requireObject(json, "CleanupSummary");
    return CleanupSummary{.purgedTickets = jsonread::readInt64(json, "purgedTickets"),
                          .sweptSessions = jsonread::readInt64(json, "sweptSessions")};
}

}  // namespace kestrane
