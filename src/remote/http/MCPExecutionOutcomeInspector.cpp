#include "remote/http/MCPExecutionOutcomeInspector.h"

#include "core/ApprovalTicket.h"
#include "support/Json.h"

namespace kestrane::MCPExecutionOutcomeInspector {

namespace {

// Whether the answer's tool result says {"ok": true}.
bool answerReportsSuccess(const std::string& responseBytes) {
    try {
        const Json answer = parseJson(responseBytes);
        if (!answer.is_object()) return false;
        const auto result = answer.find("result");
        if (result == answer.end() || !result->is_object()) return false;
        const auto isError = result->find("isError");
        if (isError != result->end() && isError->is_boolean() && isError->get<bool>()) return false;
        const auto content = result->find("content");
        if (content == result->end() || !content->is_array() || content->empty()) return false;
        for (const Json& item : *content) {
            if (!item.is_object()) return false;
        }
        const auto text = content->front().find("text");
        if (text == content->front().end() || !text->is_string()) return false;
        const Json payload = parseJson(text->get<std::string>());
        if (!payload.is_object()) return false;
        const auto ok = payload.find("ok");
        return ok != payload.end() && ok->is_boolean() && ok->get<bool>();
    } catch (const std::exception&) {
        return false;
    }
}

bool ticketWasConsumed(const std::string& ticketId, ApprovalStoreProtocol& store) {
    try {
        const std::optional<ApprovalTicket> ticket = store.getTicket(ticketId);
        return ticket && ticket->status == TicketStatus::consumed;
    } catch (...) {
        return false;
    }
}

}  // namespace

InterruptedActionOutcome classifyOutcome(const std::optional<std::string>& responseBytes,
                                         const std::optional<std::string>& ticketId,
                                         ApprovalStoreProtocol* approvalStore) {
    if (responseBytes && answerReportsSuccess(*responseBytes)) return InterruptedActionOutcome::completed;
    if (ticketId && !ticketId->empty() && approvalStore != nullptr && ticketWasConsumed(*ticketId, *approvalStore)) {
        return InterruptedActionOutcome::completed;
    }
    return InterruptedActionOutcome::unknown;
}

}  // namespace kestrane::MCPExecutionOutcomeInspector
