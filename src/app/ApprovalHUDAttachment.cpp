#include "app/ApprovalHUDAttachment.h"

#include "cli/RemoteCommandHelpers.h"
#include "platform/Platform.h"

namespace kestrane::RemoteCommands {

namespace {

constexpr std::string_view kServingWithout =
    "; serving without it. A person approves tickets with 'kestrane approve <ticketId>'.";

}  // namespace

std::string approvalWindowUnavailableLine(std::string_view reason) {
    return "[WARN] The approval window cannot be shown: " + std::string(reason) +
           std::string(kServingWithout);
}

std::string approvalWindowStoppedLine(std::string_view reason) {
    return "[WARN] The approval window stopped: " + std::string(reason) + std::string(kServingWithout);
}

std::shared_ptr<ApprovalHUDPresenter> attachLiveApprovalHUDIfRequested(
    const CommandLine& commandLine, bool isMock, const std::shared_ptr<ApprovalStore>& store,
    const std::optional<std::string>& operatorLabel, const ApprovalHUDHost& host) {
    if (isMock || !isApprovalHUDRequested(commandLine, *host.environment)) return nullptr;
    auto onLost = [warn = host.warn](const std::string& reason) {
        if (warn) warn(approvalWindowStoppedLine(reason));
    };
    auto made = host.makeWindow ? host.makeWindow(onLost)
                                : platform::Platform::pick(false, *host.environment).approvalWindow(onLost);
    if (auto* reason = std::get_if<std::string>(&made)) {
        if (host.warn) host.warn(approvalWindowUnavailableLine(*reason));
        return nullptr;
    }
    std::shared_ptr<ApprovalHUDPresenter> window = std::get<0>(std::move(made));
    std::weak_ptr<ApprovalStore> weakStore = store;
    store->setOnTicketCreated([window, weakStore, operatorLabel](const ApprovalTicket& ticket) {
        window->presentApprovalPrompt(
            ticket, operatorLabel,
            [weakStore, ticketId = ticket.ticketId](bool approved, const std::string& actor,
                                                    const std::optional<std::string>& reason) {
                const std::shared_ptr<ApprovalStore> decided = weakStore.lock();
                if (!decided) return;
                try {
                    if (approved) {
                        (void)decided->approveTicket(ticketId, actor);
                    } else {
                        (void)decided->rejectTicket(ticketId, actor, reason);
                    }
                } catch (...) {
                    // Expired, already decided elsewhere, storage trouble: the
                    // ticket stays as the store has it.
                }
            });
    });
    return window;
}

}  // namespace kestrane::RemoteCommands
