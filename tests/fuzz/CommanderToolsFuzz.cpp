// The commander's tools as a client calls them: the first byte picks the
// tool (any of the pack's names), the rest is its arguments as JSON. The
// pack runs over a small jail with nothing approved in advance, so every
// write, edit and process start waits for a person (an answer, not an
// action). Whatever the arguments, the tool answers or refuses with one of
// the pack's own error types or the ticket store's; the pack's argument readers never throw but
// for a required string.

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "commander/tools/CommanderMCPToolPack.h"
#include "commander/tools/CommanderToolRegistry.h"
#include "core/ApprovalError.h"
#include "core/CommanderError.h"
#include "governance/PermissionGrant.h"
#include "core/ServiceError.h"
#include "governance/ApprovalStore.h"
#include "mock/MockCommanderDriver.h"
#include "support/Environment.h"
#include "support/Json.h"
#include "support/MonotonicClock.h"
#include "support/Time.h"

using namespace kestrane;

namespace {

class FixedMonotonicClock final : public MonotonicClock {
  public:
    [[nodiscard]] double seconds() const override { return 100; }
};

struct Pack {
    Pack() {
        const std::string root = fuzz::freshDirectory("commander-root");
        tickets = fuzz::freshDirectory("commander-tickets");
        if (::mkdir((root + "/src").c_str(), 0700) != 0) fuzz::fail("mkdir src");
        fuzz::writeFile(root + "/src/main.c", "int main(void) { return 0; }\n");
        fuzz::writeFile(root + "/notes.txt", "alpha\nbeta\ngamma\n");
        fuzz::writeFile(root + "/.env", "TOKEN=x\n");
        environment.set("HOME", fuzz::scratch());
        environment.set("TMPDIR", fuzz::scratch());
        store = std::make_shared<ApprovalStore>(ApprovalStore::Location::explicitDirectory(tickets), 900, clock,
                                                ::getuid());
        CommanderProfileConfig config =
            CommanderProfileConfig::make({root}, false, false, std::nullopt, 1, "default", true, true, true,
                                         ProcessSandboxMode::automatic, false, false);
        pack = std::make_unique<CommanderMCPToolPack>(std::move(config), std::make_shared<MockCommanderDriver>(), store,
                                                      nullptr, nullptr, nullptr,
                                                      CommanderPackHost{&environment, &clock, ::getuid(), &monotonic});
        for (const MCPTool& tool : CommanderToolRegistry::allTools()) names.push_back(tool.name);
    }

    // The tickets of waiting writes pile up: they go every few hundred calls.
    void clearTickets() {
        if (++calls % 256 != 0) return;
        (void)fuzz::freshDirectory("commander-tickets");
    }

    std::string tickets;
    MapEnvironment environment;
    ManualClock clock{1'750'000'000.0};
    FixedMonotonicClock monotonic;
    std::shared_ptr<ApprovalStore> store;
    std::unique_ptr<CommanderMCPToolPack> pack;
    std::vector<std::string> names;
    size_t calls = 0;
};

Pack& pack() {
    static Pack instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Pack& live = pack();
    const std::string& tool = live.names[data[0] % live.names.size()];
    Json args;
    try {
        args = parseJson(fuzz::asText(data + 1, size - 1));
    } catch (const JsonParseError&) {
        return 0;
    }
    if (!args.is_object()) args = Json{{"path", args}};

    // The readers alone, over every key the arguments hold.
    for (const auto& [key, value] : args.items()) {
        (void)value;
        (void)CommanderMCPToolPack::optionalInt(key, args);
        (void)CommanderMCPToolPack::optionalString(key, args);
        (void)CommanderMCPToolPack::optionalBool(key, args);
        (void)CommanderMCPToolPack::optionalStringList(key, args);
        try {
            (void)CommanderMCPToolPack::requireString(key, args);
            fuzz::require(args[key].is_string(), "a required string read a value of another type");
        } catch (const ServiceError&) {
            fuzz::require(!args[key].is_string(), "a string was refused as a required string");
        }
    }

    try {
        const Json answer = live.pack->dispatchTool(tool, args);
        fuzz::require(answer.is_object(), "a tool answered with something else than an object");
    } catch (const ServiceError&) {
    } catch (const CommanderError&) {
    } catch (const PermissionGrantError&) {
    } catch (const ApprovalError&) {
        // the ticket store's refusal of an approval ticket id it cannot hold
    }
    live.clearTickets();
    return 0;
}
