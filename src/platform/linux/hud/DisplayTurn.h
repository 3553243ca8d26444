#pragma once
// One approval panel on a display at a time, across every server of this
// user, in the order their requests came: the helper whose panel is on
// screen holds an exclusive flock on "approval-panel-<display>.lock" in the
// runtime directory; a helper with a panel to show meanwhile holds one on a
// waiting file of its own beside it, "approval-panel-<display>.wait-<pid>",
// which says how many of its server's requests wait and since when it
// waits. The turn goes to the helper that has waited longest: one that
// finds the turn free while an older waiter waits leaves it to that one, so
// a helper that gives the turn up and has more to show waits behind the
// others. The kernel drops every lock of a helper that dies; the holder
// removes the waiting files no live helper holds. Where the runtime
// directory fails its check, or the lock file is not a regular file of this
// user, the rule is not kept across servers (each server still shows one
// panel at a time) rather than no panel shown at all.
//
// Helpers of the last version share the files: theirs are empty (counted as
// one request, waiting since the file's modification time), and they take a
// free turn whenever they look, which the others let them do when they
// waited longer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Files.h"
#include "support/Time.h"

namespace kestrane::platform::linux_host {

class DisplayTurn {
  public:
    // How long a free turn is left to an older waiter that does not take it
    // (its process stopped, for one) before a younger one takes it.
    static constexpr double kPassOverSeconds = 2.0;

    // The turn of the display `displayName` among the helpers that share
    // the runtime directory `directory`; `self` names this helper's waiting
    // file (its process id) and `clock` (wall time: a waiting file's
    // modification time is compared with it) stamps when it began to wait.
    DisplayTurn(std::string directory, std::string_view displayName, std::string self, const Clock& clock);
    // This process's turn of `displayName` in this user's runtime directory.
    explicit DisplayTurn(std::string_view displayName);
    DisplayTurn(const DisplayTurn&) = delete;
    DisplayTurn& operator=(const DisplayTurn&) = delete;
    ~DisplayTurn() { release(); }

    // Takes the turn when no other helper holds it and none that waits
    // began waiting before this one; otherwise waits for it with `requests`
    // (at least 1: the panels this helper has to show and those its server
    // has queued behind them) written in its waiting file. True while this
    // helper holds the turn (or the rule cannot be kept). Never blocks.
    bool take(size_t requests);

    // Gives the turn up (and stops waiting for it).
    void release();

    [[nodiscard]] bool held() const { return usable_ && held_; }

    // How many requests of other helpers wait for the turn: the number in
    // each live waiting file (an empty or unreadable one counts as 1).
    // Removes the waiting files that no live helper holds.
    [[nodiscard]] size_t requestsWaiting();

    // The display's name without its screen number, "unix" host dropped,
    // each byte but letters, digits, '.', '-' and '_' as %XX.
    [[nodiscard]] static std::string keyOf(std::string_view display);

  private:
    struct Waiter {
        std::string name;
        size_t requests = 1;
        double since = 0;
    };

    // Opened read-write (created 0600), never through a link or on a FIFO;
    // a regular file of this user, or nothing.
    static UniqueFd openLockFile(const std::string& path);
    // The waiting files of other helpers that a live helper holds; with
    // `removeStale`, the others are removed.
    std::vector<Waiter> waiters(bool removeStale) const;
    // Whether another helper began waiting before this one (or before now,
    // when this one does not wait).
    [[nodiscard]] bool olderWaiterExists() const;
    void startWaiting(size_t requests);
    // Writes this helper's waiting file anew, locked before it takes its
    // name, so no one sees it unlocked (or counts it out) between the two.
    bool writeWaitingFile(size_t requests, double since);
    void stopWaiting();

    std::string directory_;
    std::string stem_;
    std::string waitName_;  // this helper's waiting file
    const Clock& clock_;
    bool usable_ = false;
    UniqueFd turn_;
    bool held_ = false;
    UniqueFd wait_;  // held while waiting
    size_t written_ = 0;             // the requests the waiting file says
    double since_ = 0;               // when this helper began waiting
    std::optional<double> freeSince_;  // the turn first seen free while an older waiter waited
};

}  // namespace kestrane::platform::linux_host
