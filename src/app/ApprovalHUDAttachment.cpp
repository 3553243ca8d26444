#include "app/ApprovalHUDAttachment.h"

#include <mutex>
#include <set>

#include "cli/RemoteCommandHelpers.h"
#include "platform/Platform.h"

namespace kestrane::RemoteCommands {

namespace {

constexpr std::string_view kServingWithout =
    "; serving without it. A person approves tickets with 'kestrane approve <ticketId>'.";

// Dismisses the prompts of tickets that are no longer pending: every
// `interval` on its executor, while any presented ticket is pending, it reads
// them from the store (a ticket the window itself decided is dismissed too,
// which closes nothing). It holds the window and the store weakly, so it
// never keeps them alive. Destruction stops the executor first, so no sweep
// runs on a half-destroyed watch; it must not happen on that executor.
class TicketWatch {
  public:
    TicketWatch(std::weak_ptr<ApprovalHUDPresenter> window, std::weak_ptr<ApprovalStore> store,
                std::unique_ptr<platform::SerialExecutor> executor, double interval)
        : window_(std::move(window)), store_(std::move(store)), interval_(interval), executor_(std::move(executor)) {}
    ~TicketWatch() { executor_.reset(); }
    TicketWatch(const TicketWatch&) = delete;
    TicketWatch& operator=(const TicketWatch&) = delete;

    void add(const std::string& ticketId) {
        const std::lock_guard guard(lock_);
        open_.insert(ticketId);
        if (scheduled_) return;
        scheduled_ = true;
        executor_->postAfter(interval_, [this] { sweep(); });
    }
    void remove(const std::string& ticketId) {
        const std::lock_guard guard(lock_);
        open_.erase(ticketId);
    }

  private:
    void sweep() {
        std::set<std::string> ids;
        {
            const std::lock_guard guard(lock_);
            ids = open_;
        }
        const std::shared_ptr<ApprovalStore> store = store_.lock();
        for (const std::string& id : ids) {
            bool stillPending = true;
            try {
                const std::optional<ApprovalTicket> ticket = store ? store->getTicket(id) : std::nullopt;
                stillPending = ticket && ticket->status == TicketStatus::pending;
            } catch (const std::exception&) {
                // Unreadable for now (a write in progress elsewhere): look again next time.
            }
            if (stillPending) continue;
            if (const std::shared_ptr<ApprovalHUDPresenter> window = window_.lock()) window->dismissPrompt(id);
            remove(id);
        }
        const std::lock_guard guard(lock_);
        scheduled_ = !open_.empty();
        if (scheduled_) executor_->postAfter(interval_, [this] { sweep(); });
    }

    std::weak_ptr<ApprovalHUDPresenter> window_;
    std::weak_ptr<ApprovalStore> store_;
    double interval_;
    std::mutex lock_;
    std::set<std::string> open_;  // under lock_
    bool scheduled_ = false;      // under lock_
    std::unique_ptr<platform::SerialExecutor> executor_;
};

}  // namespace

std::string decidedElsewhereText(const std::optional<ApprovalTicket>& ticket, std::string_view storeError) {
    if (!ticket) return "This ticket no longer exists: nothing was changed here.";
    switch (ticket->status) {
        case TicketStatus::pending:
            return "The decision could not be recorded: " + std::string(storeError);
        case TicketStatus::expired:
            return "This ticket has expired: nothing was changed here.";
        default:
            return "This ticket was already " + std::string(toString(ticket->status)) +
                   " elsewhere: nothing was changed here.";
    }
}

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
    auto watch = std::make_shared<TicketWatch>(
        window, weakStore,
        host.makeWatchExecutor ? host.makeWatchExecutor() : std::make_unique<platform::ThreadSerialExecutor>(),
        host.ticketWatchSeconds);
    store->setOnTicketCreated([window, weakStore, operatorLabel, watch](const ApprovalTicket& ticket) {
        watch->add(ticket.ticketId);
        window->presentApprovalPrompt(
            ticket, operatorLabel,
            [weakStore, ticketId = ticket.ticketId](
                bool approved, const std::string& actor,
                const std::optional<std::string>& reason) -> std::optional<std::string> {
                const std::shared_ptr<ApprovalStore> decided = weakStore.lock();
                if (!decided) return std::nullopt;
                try {
                    if (approved) {
                        (void)decided->approveTicket(ticketId, actor);
                    } else {
                        (void)decided->rejectTicket(ticketId, actor, reason);
                    }
                    return std::nullopt;
                } catch (const std::exception& refused) {
                    // Expired, already decided elsewhere, storage trouble: the
                    // ticket stays as the store has it, and the person is told.
                    try {
                        return decidedElsewhereText(decided->getTicket(ticketId), refused.what());
                    } catch (const std::exception&) {
                        return "The decision could not be recorded: " + std::string(refused.what());
                    }
                }
            });
    });
    return window;
}

}  // namespace kestrane::RemoteCommands
