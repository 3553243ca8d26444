#pragma once
// Shared by the process tests: how a call ended, as one comparable line, and
// waits that end when a child exits.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <functional>
#include <sstream>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "commander/process/ProcessSupervisor.h"
#include "core/CommanderError.h"
#include "core/ServiceError.h"

namespace kestrane::testing {

// "ok"; "<CODE>: <reason>" for a CommanderError; "<CODE> <parameter>: <reason>"
// for a ServiceError with those payloads, else its description.
inline std::string outcome(const std::function<void()>& call) {
    try {
        call();
    } catch (const CommanderError& e) {
        return std::string(toString(e.code)) + ": " + e.reason;
    } catch (const ServiceError& e) {
        if (e.text("parameter") && e.text("reason")) {
            return std::string(e.code()) + " " + *e.text("parameter") + ": " + *e.text("reason");
        }
        return e.errorDescription();  // it opens with the code
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "ok";
}

// Blocks until `pid` has exited (it stays unreaped) or `seconds` pass;
// true when it exited. A pid that is already gone counts as exited.
inline bool waitForExit(pid_t pid, int seconds = 30) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, seconds * 1000);
    ::close(fd);
    return ready == 1;
}

// The descriptors this process holds.
inline int openDescriptorCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

// The live (not zombie) processes in process group `pgid`: a scan of /proc.
// Zombies are left out because an orphan's reaping depends on the machine's
// init.
inline std::vector<pid_t> liveMembers(pid_t pgid) {
    std::vector<pid_t> members;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return members;
    while (const dirent* entry = ::readdir(dir)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 1));
        char state = 0;
        long parent = 0;
        long group = 0;
        if (!(fields >> state >> parent >> group)) continue;
        if (group == pgid && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return members;
}

// Waits until group `pgid` has no live member: a signalled member may still be
// on its way out when its leader has been collected. Each wait is on a pidfd,
// so it ends when the member exits; false when one outlives `seconds`.
inline bool waitGroupGone(pid_t pgid, int seconds = 30) {
    for (int round = 0; round < 100; ++round) {
        const std::vector<pid_t> members = liveMembers(pgid);
        if (members.empty()) return true;
        for (const pid_t member : members) {
            if (!waitForExit(member, seconds)) return false;
        }
    }
    return false;
}

// The status once the child has ended and `done` holds (each call waits for
// the reader to finish, so this ends as soon as the output is in).
inline ManagedProcessSnapshot endedStatus(
    ProcessSupervisor& supervisor, const ManagedProcessSnapshot& first, const std::string& session,
    const std::function<bool(const ManagedProcessSnapshot&)>& done = [](const ManagedProcessSnapshot&) {
        return true;
    }) {
    // The group's leader: under the sandbox a guard that outlives the program a little.
    EXPECT_TRUE(waitForExit(first.pgid));
    ManagedProcessSnapshot status;
    for (int i = 0; i < 100; ++i) {
        status = supervisor.getStatus(first.procSessionId, 0, session);
        if (!status.isRunning && done(status)) break;
    }
    return status;
}

// Exchanges two names (renameat2 RENAME_EXCHANGE) over and over on a thread
// of its own, from construction to destruction.
class ExchangeLoop {
  public:
    ExchangeLoop(std::string a, std::string b)
        : a_(std::move(a)), b_(std::move(b)), thread_([this] {
              while (!stop_.load()) {
                  if (::syscall(SYS_renameat2, AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) {
                      exchanges_.fetch_add(1);
                  }
                  ::sched_yield();
              }
          }) {}
    ~ExchangeLoop() {
        stop_.store(true);
        thread_.join();
    }
    ExchangeLoop(const ExchangeLoop&) = delete;
    ExchangeLoop& operator=(const ExchangeLoop&) = delete;
    [[nodiscard]] uint64_t exchanges() const { return exchanges_.load(); }

  private:
    std::string a_;
    std::string b_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> exchanges_{0};
    std::thread thread_;
};

// How starts of `folder`/prog went while prog was exchanged with a link to
// `folder`/other over and over: prog is a copy of echo, other a copy of
// false. A start that names prog must print its argument; one that names
// other (the check saw the link) must fail; or the start is refused, saying
// the program was replaced.
struct ExchangeOutcome {
    int refused = 0;
    int shown = 0;
    int other = 0;
    uint64_t exchanges = 0;
};

inline ExchangeOutcome startDuringExchanges(ProcessSupervisor& supervisor, const std::string& folder, int starts) {
    const std::string prog = folder + "/prog";
    const std::string other = folder + "/other";
    std::filesystem::copy_file("/usr/bin/echo", prog);
    std::filesystem::copy_file("/usr/bin/false", other);
    std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
    std::filesystem::permissions(other, std::filesystem::perms::owner_all);
    std::filesystem::create_symlink("other", folder + "/link");
    ExchangeOutcome out;
    ExchangeLoop loop(prog, folder + "/link");
    for (int i = 0; i < starts; ++i) {
        std::optional<ProcessCommandResult> result;
        const std::string refusal =
            outcome([&] { result = supervisor.startProcess(prog, {"shown"}, folder, {}, false, 300, "s1", std::nullopt); });
        if (!result) {
            SCOPED_TRACE(refusal);
            // Replaced as the check or the spawn saw it.
            EXPECT_NE(refusal.find("' was replaced or moved after it was checked; it did not run. Next: "),
                      std::string::npos);
            ++out.refused;
            continue;
        }
        const ManagedProcessSnapshot status = endedStatus(supervisor, *result->snapshot, "s1");
        if (status.executable == prog) {
            EXPECT_EQ(status.outputText, "shown\n") << "another program ran as " << prog;
            EXPECT_EQ(status.exitCode, 0);
            ++out.shown;
        } else {
            EXPECT_EQ(status.executable, other);
            EXPECT_EQ(status.outputText, "");
            EXPECT_EQ(status.exitCode, 1);
            ++out.other;
        }
    }
    out.exchanges = loop.exchanges();
    return out;
}

}  // namespace kestrane::testing
