// A session lock file: the record reader, then the lock manager reading the
// status, taking and releasing the lock over whatever the file holds.

#include "FuzzSupport.h"
#include "RecordRoundTrip.h"
#include "core/ServiceError.h"
#include "core/SessionLockRecord.h"
#include "desktop/SessionLockManager.h"
#include "support/Time.h"

using namespace kestrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    fuzz::checkRecordReader(text, [](const Json& json) { return sessionLockRecordFromJson(json); },
                            "session lock");

    const std::string dir = fuzz::freshDirectory("locks");
    ManualClock clock(1'750'000'000.0);
    SessionLockManager locks(dir, 300, "fuzz-server", [] { return int32_t{4242}; },
                             [](int32_t pid) { return pid == 4242; }, clock, ::getuid());
    fuzz::writeFile(locks.lockFilePath("s1"), text);
    try {
        (void)locks.getStatus("s1");
    } catch (const ServiceError&) {
    }
    try {
        (void)locks.acquireLock("s1", "agent-a");
        (void)locks.releaseLock("s1", "agent-a");
    } catch (const ServiceError&) {
    }
    return 0;
}
