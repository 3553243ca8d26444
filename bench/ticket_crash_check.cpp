// Kills a process with SIGKILL at random moments while it approves and
// consumes tickets, then checks what every kill left behind: each ticket file
// must decode as a whole ticket (never empty, never torn), hold a status the
// two operations can produce, and a consumed ticket must refuse a second
// consumption. Not a timing: the random delays only spread the kills over
// every step of a ticket update.
//
//   ticket_crash_check [--kills N] [--seed S]
//
// Prints the figures and exits 0 when every kill left sound tickets, 1 when
// one did not, 2 on a usage or set-up error.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "governance/ApprovalStore.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Time.h"

namespace {

using namespace kestrane;

ElementLocator locator() {
    return ElementLocator::make("r1", 4242, std::string("com.example.editor"), 5.0, std::string("w-1"),
                                std::nullopt, {0, 3}, "AXButton", std::nullopt, std::string("save"),
                                std::string("h1"), false, SystemClock::instance().now(),
                                SystemClock::instance().now() + 900);
}

// The child: approve, then consume, the given ticket.
[[noreturn]] void approveAndConsume(const std::string& directory, const std::string& ticketId) {
    try {
        ApprovalStore store(ApprovalStore::Location::explicitDirectory(directory), 900, SystemClock::instance(),
                            ::getuid());
        (void)store.approveTicket(ticketId, std::string("crash-check"));
        (void)store.consumeTicket(ticketId);
    } catch (...) {
        ::_exit(3);
    }
    ::_exit(0);
}

void sleepMicroseconds(long micros) {
    timespec delay{micros / 1'000'000, (micros % 1'000'000) * 1000};
    while (::nanosleep(&delay, &delay) != 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    int kills = 500;
    unsigned seed = std::random_device{}();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--kills" && i + 1 < argc) {
            kills = std::atoi(argv[++i]);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: ticket_crash_check [--kills N] [--seed S]\n");
            return 2;
        }
    }
    char pattern[] = "/tmp/kestrane-crash-check-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string directory = std::string(pattern) + "/approvals";
    ApprovalStore store(ApprovalStore::Location::explicitDirectory(directory), 900, SystemClock::instance(),
                        ::getuid());

    // How long one approve and consume takes here, so that the kills fall
    // anywhere from before the first step to after the last.
    long spanMicros = 0;
    {
        const ApprovalTicket ticket = store.createTicket("click", locator(), {}, {}, "s1", std::nullopt, std::nullopt);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) approveAndConsume(directory, ticket.ticketId);
        int status = 0;
        ::waitpid(pid, &status, 0);
        spanMicros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                         .count();
    }

    std::mt19937 random(seed);
    // The span of one approve and consume varies with the machine's load: the
    // upper bound of the delays follows it, shrinking when a child finished
    // before its kill and growing when it was killed, so that most kills land
    // inside the two updates rather than after them.
    double upperMicros = static_cast<double>(spanMicros);
    long longestDelay = 0;
    std::map<std::string, int> statuses;
    int finishedBeforeKill = 0;
    int unsound = 0;
    for (int i = 0; i < kills; ++i) {
        const ApprovalTicket ticket = store.createTicket("click", locator(), {}, {}, "s1", std::nullopt, std::nullopt);
        const pid_t pid = ::fork();
        if (pid == 0) approveAndConsume(directory, ticket.ticketId);
        const long delay =
            std::uniform_int_distribution<long>(0, static_cast<long>(upperMicros))(random);
        longestDelay = std::max(longestDelay, delay);
        sleepMicroseconds(delay);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status)) {
            ++finishedBeforeKill;
            upperMicros = std::max(200.0, upperMicros * 0.8);
        } else {
            upperMicros *= 1.05;
        }

        // The ticket as every later reader finds it.
        const std::string path = store.ticketFilePath(ticket.ticketId);
        std::string bytes;
        try {
            bytes = readFileNoFollow(path);
            const ApprovalTicket stored = approvalTicketFromJson(parseJson(bytes), SystemClock::instance());
            statuses[std::string(toString(stored.status))]++;
            if (stored.status == TicketStatus::consumed) {
                try {
                    (void)store.consumeTicket(ticket.ticketId);
                    std::printf("kill %d: consumed ticket %s was consumed again\n", i, ticket.ticketId.c_str());
                    ++unsound;
                } catch (const ApprovalError& error) {
                    if (error.kind() != ApprovalError::Case::ticketAlreadyConsumed) throw;
                }
            }
        } catch (const std::exception& error) {
            std::printf("kill %d: ticket %s is unsound (%zu bytes): %s\n", i, ticket.ticketId.c_str(), bytes.size(),
                        error.what());
            ++unsound;
        }
    }

    int temporaries = 0;
    for (const std::string& name : listDirectory(directory).value_or(std::vector<std::string>{})) {
        if (name.find(".tmp.") != std::string::npos) ++temporaries;
    }
    std::printf("kills: %d (seed %u, delays up to %ld us, first span %ld us)\n", kills, seed, longestDelay,
                spanMicros);
    std::printf("  killed during approve or consume: %d, finished before the kill: %d\n",
                kills - finishedBeforeKill, finishedBeforeKill);
    for (const auto& [status, count] : statuses) std::printf("  left %s: %d\n", status.c_str(), count);
    std::printf("  unsound tickets: %d\n  temporaries left for cleanup: %d\n", unsound, temporaries);
    std::filesystem::remove_all(pattern);
    return unsound == 0 ? 0 : 1;
}
