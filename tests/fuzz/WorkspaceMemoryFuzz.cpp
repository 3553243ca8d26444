// The workspace memory file: the note reader, then the store listing,
// changing and removing notes over whatever the file holds (a corrupt file
// is preserved beside it and refused).

#include "FuzzSupport.h"
#include "RecordRoundTrip.h"
#include "governance/WorkspaceMemorySecretGuard.h"
#include "governance/WorkspaceMemoryStore.h"
#include "support/Environment.h"
#include "support/Time.h"

using namespace kestrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    fuzz::checkRecordReader(text, [](const Json& json) { return workspaceMemoryEntryFromJson(json); },
                            "memory note");

    const std::string dir = fuzz::freshDirectory("memory");
    ManualClock clock(1'750'000'000.0);
    MapEnvironment environment;
    environment.set("HOME", dir);
    WorkspaceMemoryStore store(dir, clock, environment);
    fuzz::writeFile(store.filePath(), text);
    (void)store.list();
    try {
        (void)store.listVerified("global", std::string_view("build"));
        (void)store.upsert("global", "build", "make test", {"build"}, "fuzz", clock.now());
        (void)store.remove("global", "build", clock.now());
    } catch (const WorkspaceMemoryError&) {
    }
    return 0;
}
