// Lines of one MCP session over the mock desktop, with the real desktop
// service, approval store, reference store and audit log in a fresh
// directory per input. Each line of the input (at most 16) is one message
// after the handshake. Every answer is one JSON-RPC object, and the audit
// log verifies whatever the lines asked.

#include "MockDesktopEngine.h"

using namespace kestrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MockDesktopEngine desktop("engine", {.audited = true});
    for (std::string_view line : fuzz::linesOf(fuzz::asText(data, size), 16)) {
        if (const std::optional<std::string> answer = desktop.engine->processMessage(line)) {
            fuzz::requireJsonRpcAnswer(*answer);
        }
        desktop.clock.advance(1);
    }
    const AuditVerification verified = desktop.audit->verifyAuditLogIntegrity();
    fuzz::require(verified.isValid, "the audit log does not verify: " + verified.error.value_or(""));
    return 0;
}
