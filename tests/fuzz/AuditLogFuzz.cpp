// The audit log: each line through the event reader, then the whole input as
// the log file, verified (in large reads and in small ones, with the same
// answer) and then appended to. An append either refuses the
// log with an audit error or leaves a log that still verifies as far as the
// verification did before.

#include "FuzzSupport.h"
#include "RecordRoundTrip.h"
#include "governance/AuditEmitter.h"
#include "governance/AuditEvent.h"
#include "support/Environment.h"
#include "support/Time.h"

using namespace kestrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    for (std::string_view rest = text; !rest.empty();) {
        const size_t end = rest.find('\n');
        fuzz::checkRecordReader(rest.substr(0, end), [](const Json& json) { return auditEventFromJson(json); },
                                "audit event");
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }

    const std::string dir = fuzz::freshDirectory("audit");
    const std::string path = dir + "/audit.jsonl";
    fuzz::writeFile(path, text);
    ManualClock clock(1'750'000'000.0);
    MapEnvironment environment;
    AuditEmitter emitter(path, ::getuid(), clock, environment);
    const AuditVerification before = emitter.verifyAuditLogIntegrity();
    // Read in small pieces, the log gets the same answer.
    emitter.setVerificationLimits({.chunkBytes = 1 + size % 13});
    fuzz::require(emitter.verifyAuditLogIntegrity() == before, "the answer changed with the size of the reads");
    emitter.setVerificationLimits({});
    AuditRecord record;
    record.toolName = "desktop_click";
    record.action = "click";
    record.outcome = "requested";
    record.arguments = AuditScrubbing::Arguments{{"ref", AnyCodable("@s1:e1")}};
    try {
        (void)emitter.emit(record);
    } catch (const AuditError&) {
        return 0;
    }
    // The append continued the chain; a log that verified still verifies.
    if (before.isValid) {
        const AuditVerification after = emitter.verifyAuditLogIntegrity();
        fuzz::require(after.isValid, "an append broke a valid log: " + after.error.value_or(""));
        fuzz::require(after.eventCount == before.eventCount + 1, "an append did not add exactly one event");
    }
    return 0;
}
