// Lines of one MCP session over the mock desktop, with the real desktop
// service, approval store, reference store and audit log in a fresh
// directory per input. Each line of the input (at most 16) is one message
// after the handshake. Every answer is one JSON-RPC object, and the audit
// log verifies whatever the lines asked.

#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "desktop/DesktopService.h"
#include "desktop/ReferenceStore.h"
#include "governance/ApprovalStore.h"
#include "governance/AuditEmitter.h"
#include "mcp/MCPServerEngine.h"
#include "mock/MockAccessibilityDriver.h"
#include "support/Environment.h"
#include "support/Json.h"
#include "support/Time.h"

using namespace kestrane;

namespace {

constexpr size_t kMaxLines = 16;

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty() && lines.size() < kMaxLines) {
        const size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

void checkAnswer(const std::optional<std::string>& answer) {
    if (!answer) return;
    Json parsed;
    try {
        parsed = parseJson(*answer);
    } catch (const JsonParseError& error) {
        fuzz::fail("an answer is not JSON: " + std::string(error.what()));
    }
    fuzz::require(parsed.is_object() && parsed.value("jsonrpc", "") == "2.0", "an answer is not JSON-RPC 2.0");
    fuzz::require(parsed.contains("result") != parsed.contains("error"), "an answer needs result or error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dir = fuzz::freshDirectory("engine");
    ManualClock clock(1'750'000'000.0);
    MapEnvironment environment;
    environment.set("TMPDIR", dir);
    environment.set("HOME", dir);
    fuzz::writeFile(dir + "/stderr.log", "");
    UniqueFd log(::open((dir + "/stderr.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));

    auto approvals = std::make_shared<ApprovalStore>(ApprovalStore::Location::explicitDirectory(dir + "/approvals"),
                                                     900, clock, ::getuid());
    auto references = std::make_shared<ReferenceStore>(ReferenceStoreConfiguration(dir + "/runtime", 500), clock,
                                                        ::getuid());
    auto service = std::make_shared<DesktopService>(
        std::make_shared<MockAccessibilityDriver>(clock), references, approvals, nullptr, nullptr,
        DesktopServiceConfiguration::agentPilot(), clock,
        DesktopServiceHost{.environment = &environment, .uid = ::getuid(), .selfPid = ::getpid()});
    auto audit = std::make_shared<AuditEmitter>(dir + "/audit/audit.jsonl", ::getuid(), clock, environment);

    MCPServerEngineOptions options;
    options.service = service;
    options.auditEmitter = audit;
    options.errorFd = log.get();
    options.environment = &environment;
    options.clock = &clock;
    MCPServerEngine engine(std::move(options));
    checkAnswer(engine.processMessage(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"));
    (void)engine.processMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

    for (std::string_view line : linesOf(fuzz::asText(data, size))) {
        checkAnswer(engine.processMessage(line));
        clock.advance(1);
    }
    const AuditVerification verified = audit->verifyAuditLogIntegrity();
    fuzz::require(verified.isValid, "the audit log does not verify: " + verified.error.value_or(""));
    return 0;
}
