// The handover consent file: the grant record reader, then the store reading
// the file, matching a target against it and marking it interrupted.

#include "FuzzSupport.h"
#include "RecordRoundTrip.h"
#include "core/ServiceError.h"
#include "desktop/HandoverConsentStore.h"
#include "support/Files.h"
#include "support/Time.h"

using namespace kestrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    fuzz::checkRecordReader(text, [](const Json& json) { return handoverGrantFromJson(json); }, "handover grant");

    const std::string dir = fuzz::freshDirectory("handover");
    ManualClock clock(1'750'000'000.0);
    HandoverConsentStore store(dir, clock, ::getuid());
    fuzz::writeFile(store.filePath(), text);
    try {
        (void)store.currentGrant("s1");
        (void)store.requireMatchingActiveGrant("s1", 4242, std::string("com.example.editor"),
                                               std::string("MockEditor"), std::string("w-1"), "click");
    } catch (const ServiceError&) {
    } catch (const SystemError&) {
    }
    (void)store.markInterrupted("s1", "fuzz");
    return 0;
}
