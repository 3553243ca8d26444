// An approval ticket file: the record reader, then the store reading,
// consuming and sweeping the file as it lies in its directory.

#include "FuzzSupport.h"
#include "RecordRoundTrip.h"
#include "core/ApprovalError.h"
#include "core/ApprovalTicket.h"
#include "governance/ApprovalStore.h"
#include "support/Time.h"

using namespace kestrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    ManualClock clock(1'797'422'100.0);
    fuzz::checkRecordReader(text, [&](const Json& json) { return approvalTicketFromJson(json, clock); },
                            "ticket");

    const std::string dir = fuzz::freshDirectory("tickets");
    const std::string id = "C2350AF9-C267-4B17-A3DF-E4ABC87E97F8";
    fuzz::writeFile(dir + "/ticket-" + id + ".json", text);
    ApprovalStore store(ApprovalStore::Location::explicitDirectory(dir), 900, clock, ::getuid());
    try {
        (void)store.getTicket(id);
    } catch (const ApprovalError&) {
    }
    try {
        (void)store.consumeTicket(id);
    } catch (const ApprovalError&) {
    }
    clock.advance(3600);
    try {
        (void)store.purgeExpiredTickets();
    } catch (const ApprovalError&) {
    }
    return 0;
}
