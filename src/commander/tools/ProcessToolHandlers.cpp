#include "commander/tools/ProcessToolHandlers.h"

#include "commander/tools/CommanderMCPToolPack.h"
#include "core/CommanderContracts.h"
#include "core/CommanderError.h"
#include "governance/CommanderTicketGate.h"
#include "support/Json.h"

namespace kestrane {

namespace {

namespace tool = CommanderToolNames;

constexpr int64_t kDefaultTTLSeconds = 300;

Json answer(std::string_view toolName, const ProcessCommandResult& result) {
    if (result.kind == ProcessCommandResult::Kind::approvalRequired) {
        return CommanderTicketGate::approvalRequiredPayload(*result.ticket);
    }
    return Json{{"ok", true}, {"command", std::string(toolName)}, {"data", toJson(*result.snapshot)}};
}

Json executed(std::string_view toolName, Json data) {
    return Json{{"ok", true}, {"command", std::string(toolName)}, {"data", std::move(data)}};
}

}  // namespace

bool isProcessToolName(std::string_view toolName) {
    return toolName == tool::procStart || toolName == tool::procStdin || toolName == tool::procStatus ||
           toolName == tool::procList || toolName == tool::procKill;
}

Json dispatchProcessTool(ProcessSupervisor& supervisor, std::string_view toolName, const Json& args,
                         const std::string& sessionId, const std::optional<std::string>& ticketId) {
    using Pack = CommanderMCPToolPack;
    if (toolName == tool::procStart) {
        const std::string executable = Pack::requireString("executable", args);
        const std::vector<std::string> arguments =
            Pack::optionalStringList("arguments", args).value_or(std::vector<std::string>{});
        const std::string cwd = Pack::optionalString("cwd", args).value_or(".");
        const bool pty = Pack::optionalBool("pty", args).value_or(false);
        const int64_t ttl = Pack::optionalInt("ttl_seconds", args).value_or(kDefaultTTLSeconds);
        return answer(toolName, supervisor.startProcess(executable, arguments, cwd, {}, pty, static_cast<double>(ttl),
                                                        sessionId, ticketId));
    }
    if (toolName == tool::procStdin) {
        const std::string procSessionId = Pack::requireString("proc_session_id", args);
        const std::string input = Pack::requireString("input", args);
        return answer(toolName, supervisor.writeStdin(procSessionId, input, sessionId, ticketId));
    }
    if (toolName == tool::procStatus) {
        const std::string procSessionId = Pack::requireString("proc_session_id", args);
        const int64_t cursor = Pack::optionalInt("cursor_offset", args).value_or(0);
        return executed(toolName,
                        toJson(supervisor.getStatus(procSessionId, cursor > 0 ? static_cast<uint64_t>(cursor) : 0,
                                                    sessionId)));
    }
    if (toolName == tool::procList) {
        Json processes = Json::array();
        // Status and counts only: proc_status gives the output.
        for (const ManagedProcessSnapshot& snapshot : supervisor.listProcesses(sessionId)) {
            Json process = toJson(snapshot);
            process.erase("outputText");
            processes.push_back(std::move(process));
        }
        return executed(toolName, Json{{"processes", std::move(processes)}});
    }
    if (toolName == tool::procKill) {
        const std::string procSessionId = Pack::requireString("proc_session_id", args);
        return executed(toolName, toJson(supervisor.killProcess(procSessionId, sessionId)));
    }
    throw CommanderError::profileToolDisabled(toolName);
}

}  // namespace kestrane
