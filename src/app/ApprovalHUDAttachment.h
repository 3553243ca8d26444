#pragma once
// The approval window for the servers that ask for it (--approval-hud, or
// KESTRANE_APPROVAL_HUD=1, and not --mock): every new ticket of the approval
// store is presented on screen, and the person's decision approves or
// rejects it in the store.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/CommandLine.h"
#include "core/ApprovalHUDPresenter.h"
#include "governance/ApprovalStore.h"
#include "platform/SerialExecutor.h"
#include "support/Environment.h"

namespace kestrane::RemoteCommands {

// The operator labels of the servers.
inline constexpr std::string_view kLocalMCPOperatorLabel = "Local MCP Operator";     // kestrane mcp
inline constexpr std::string_view kAppBrokerOperatorLabel = "Orvanto Kestrane App";  // the app broker daemon
inline constexpr std::string_view kRemoteServeOperatorLabel = "Remote Serve Operator";  // kestrane serve

// The window, or the reason it cannot be shown. `onLost` is to be called
// once, on any thread, with the reason when the window stops for good.
using ApprovalWindowFactory = std::function<std::variant<std::shared_ptr<ApprovalHUDPresenter>, std::string>(
    std::function<void(const std::string& reason)> onLost)>;

struct ApprovalHUDHost {
    const Environment* environment = &ProcessEnvironment::instance();
    // Writes one diagnostic line (given without its line feed). May be
    // called from the window's thread.
    std::function<void(const std::string& line)> warn = {};
    // Absent: the helper-process window of this platform (needs DISPLAY).
    ApprovalWindowFactory makeWindow = {};
    // Where the open prompts' tickets are looked at, every
    // ticketWatchSeconds, so that a prompt goes when its ticket was decided,
    // consumed or expired elsewhere. Absent: a thread of its own.
    std::function<std::unique_ptr<platform::SerialExecutor>()> makeWatchExecutor = {};
    double ticketWatchSeconds = 0.5;
};

// The line written when the window cannot be shown, and the one written
// when it stops while the server runs.
[[nodiscard]] std::string approvalWindowUnavailableLine(std::string_view reason);
[[nodiscard]] std::string approvalWindowStoppedLine(std::string_view reason);
// What a panel says when its decision did not take effect: the ticket as the
// store now has it (nullopt: gone), or else the store's error.
[[nodiscard]] std::string decidedElsewhereText(const std::optional<ApprovalTicket>& ticket,
                                               std::string_view storeError);

// When mocked or not requested: nothing, and nullptr. Otherwise builds the
// window and installs the store's new-ticket hook: each new ticket is
// presented with `operatorLabel`; an approval calls approveTicket (approver:
// the reported actor), a rejection rejectTicket (rejecter: the reported
// actor, with the reported reason). When the store refuses the decision, the
// ticket stays as the store has it and the handler answers the sentence the
// panel shows (decidedElsewhereText). A prompt whose ticket is no longer
// pending in the store (another process decided or consumed it, or it
// expired) is dismissed within ticketWatchSeconds. The hook holds the window
// and the watch; the decisions hold the store weakly. When the window
// cannot be shown, writes approvalWindowUnavailableLine through host.warn and
// returns nullptr: the server serves without it.
//
// The caller clears the store's hook (setOnTicketCreated({})) before it lets
// the store go, on a thread of its own: the window then ends there.
std::shared_ptr<ApprovalHUDPresenter> attachLiveApprovalHUDIfRequested(
    const CommandLine& commandLine, bool isMock, const std::shared_ptr<ApprovalStore>& store,
    const std::optional<std::string>& operatorLabel, const ApprovalHUDHost& host);

}  // namespace kestrane::RemoteCommands
