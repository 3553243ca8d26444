// The broker context file: the tolerant parse of its bytes (then what the
// context derives from itself), the loader with its file checks, and the
// record's own strict JSON form.

#include "FuzzSupport.h"
#include "RecordRoundTrip.h"
#include "governance/BrokerContext.h"
#include "support/Environment.h"

using namespace kestrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    fuzz::checkRecordReader(text, [](const Json& json) { return brokerContextFromJson(json); }, "broker context");

    try {
        const BrokerContext context = BrokerContext::parse(text);
        (void)context.fencingTokenInt();
        (void)context.brokerId();
        (void)context.admission();
        (void)context.perTurnCallBudget();
        // What was accepted writes out in a form the strict reader takes back.
        fuzz::require(brokerContextFromJson(toJson(context)) == context, "a parsed context does not write back");
    } catch (const BrokerError&) {
    }

    const std::string dir = fuzz::freshDirectory("broker");
    fuzz::writeFile(dir + "/context.json", text);
    MapEnvironment environment;
    environment.set("HOME", dir);
    try {
        (void)BrokerContext::loadFromFile(dir + "/context.json", ::getuid(), environment);
    } catch (const BrokerError&) {
    }
    return 0;
}
