#pragma once
// The MCP engine over the mock desktop with the real desktop service,
// approval store, reference store and session locks in a fresh scratch
// directory, initialized as a client would: what the targets that feed the
// engine (one line, the stdio loop, a tunnel frame) run against.

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "desktop/DesktopStack.h"
#include "desktop/SessionLockManager.h"
#include "governance/ApprovalStore.h"
#include "governance/AuditEmitter.h"
#include "mcp/MCPServerEngine.h"
#include "mock/MockAccessibilityDriver.h"
#include "support/Environment.h"
#include "support/Json.h"
#include "support/Time.h"

namespace kestrane::fuzz {

// Aborts unless `answer` (when there is one) is one JSON-RPC 2.0 object with
// a result or an error.
inline void requireJsonRpcAnswer(std::string_view answer) {
    Json parsed;
    try {
        parsed = parseJson(answer);
    } catch (const JsonParseError& error) {
        fail("an answer is not JSON: " + std::string(error.what()));
    }
    require(parsed.is_object() && parsed.value("jsonrpc", "") == "2.0", "an answer is not JSON-RPC 2.0");
    require(parsed.contains("result") != parsed.contains("error"), "an answer needs result or error");
}

struct MockDesktopEngine {
    struct Options {
        bool audited = false;
        int inputFd = -1;
        int outputFd = -1;
    };

    MockDesktopEngine(std::string_view name, Options options) : dir(freshDirectory(name)) {
        environment.set("TMPDIR", dir);
        environment.set("HOME", dir);
        writeFile(dir + "/stderr.log", "");
        log = UniqueFd(::open((dir + "/stderr.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        const DesktopStack stack = buildDesktopStack(
            {.driver = std::make_shared<MockAccessibilityDriver>(clock),
             .stores = {.approvalDirectory = dir + "/approvals",
                        .sessionDirectory = dir + "/runtime",
                        .referenceCapacity = 500},
             .host = {.environment = &environment, .clock = &clock, .uid = ::getuid()}});
        approvals = stack.approvalStore;
        locks = stack.sessionLockManager;
        const std::shared_ptr<DesktopService>& service = stack.service;
        if (options.audited) {
            audit = std::make_shared<AuditEmitter>(dir + "/audit/audit.jsonl", ::getuid(), clock, environment);
        }
        MCPServerEngineOptions engineOptions;
        engineOptions.service = service;
        engineOptions.auditEmitter = audit;
        engineOptions.errorFd = log.get();
        if (options.inputFd >= 0) engineOptions.inputFd = options.inputFd;
        if (options.outputFd >= 0) engineOptions.outputFd = options.outputFd;
        engineOptions.environment = &environment;
        engineOptions.clock = &clock;
        engine = std::make_shared<MCPServerEngine>(std::move(engineOptions));
        const std::optional<std::string> initialized = engine->processMessage(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
        require(initialized.has_value(), "initialize is not answered");
        requireJsonRpcAnswer(*initialized);
        (void)engine->processMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }

    std::string dir;
    ManualClock clock{1'750'000'000.0};
    MapEnvironment environment;
    UniqueFd log;
    std::shared_ptr<ApprovalStore> approvals;
    std::shared_ptr<SessionLockManager> locks;
    std::shared_ptr<AuditEmitter> audit;
    std::shared_ptr<MCPServerEngine> engine;
};

}  // namespace kestrane::fuzz
