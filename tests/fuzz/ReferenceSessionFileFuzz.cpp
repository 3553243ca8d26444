// A reference session file: the record reader, then the reference store
// loading the session, looking up a locator, saving over it and sweeping.

#include "FuzzSupport.h"
#include "RecordRoundTrip.h"
#include "core/ReferenceStoreError.h"
#include "desktop/ReferenceStore.h"
#include "support/Time.h"

using namespace kestrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    ManualClock clock(1'797'422'100.0);
    fuzz::checkRecordReader(text, [&](const Json& json) { return sessionRecordFromJson(json, clock); },
                            "reference session");

    const std::string dir = fuzz::freshDirectory("references");
    ReferenceStore store(ReferenceStoreConfiguration(dir, 500), clock, ::getuid());
    fuzz::writeFile(dir + "/session-s1.json", text);
    try {
        (void)store.getLocator("@s1:e1");
    } catch (const ReferenceStoreError&) {
    }
    fuzz::writeFile(dir + "/session-s1.json", text);
    try {
        (void)store.loadSession("s1");
    } catch (const ReferenceStoreError&) {
    }
    // Saving over it twice: the first write encodes what the file held, the
    // second copies those members from the file. Both stores read one record,
    // and the file is what the plain writer writes for it.
    fuzz::writeFile(dir + "/session-s1.json", text);
    try {
        ElementLocator added;
        added.refId = "@s1:e9";
        added.role = "AXButton";
        added.createdAt = clock.now();
        added.expiresAt = clock.now() + 60;
        store.saveLocators({added}, "s1");
        added.refId = "@s1:e10";
        store.saveLocators({added}, "s1");
        const SessionRecord ours = store.loadSession("s1");
        const SessionRecord fresh = ReferenceStore(ReferenceStoreConfiguration(dir, 500), clock, ::getuid()).loadSession("s1");
        fuzz::require(ours == fresh, "a reference session reads alike in the store that wrote it and in a fresh one");
        fuzz::require(fuzz::readFile(dir + "/session-s1.json") == writeJson(toJson(fresh)),
                      "a reference session file is written as the plain writer writes it");
    } catch (const ReferenceStoreError&) {
    }
    try {
        (void)store.listActiveSessions();
        clock.advance(3600);
        (void)store.sweepExpiredSessions();
    } catch (const ReferenceStoreError&) {
    }
    return 0;
}
