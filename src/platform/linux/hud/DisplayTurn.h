#pragma once
// One approval panel on a display at a time, across every server of this
// user: the helper whose panel is on screen holds an exclusive flock on a
// file named for the display in the runtime directory; a helper with a panel
// to show meanwhile holds one of its own beside it (so the holder can count
// who waits) and tries again. The kernel drops both when a helper dies. Where
// the runtime directory fails its check, or the lock file is not a regular
// file of this user, the rule is not kept across servers (each server still
// shows one panel at a time) rather than no panel shown at all.

#include <cstddef>
#include <string>
#include <string_view>

#include "support/Files.h"

namespace kestrane::platform::linux_host {

class DisplayTurn {
  public:
    explicit DisplayTurn(std::string_view displayName);
    DisplayTurn(const DisplayTurn&) = delete;
    DisplayTurn& operator=(const DisplayTurn&) = delete;
    ~DisplayTurn() { release(); }

    // Takes the turn when no other helper holds it; true while this one
    // does (or the rule cannot be kept). Never blocks.
    bool take();

    // Gives the turn up (and stops waiting for it).
    void release();

    [[nodiscard]] bool held() const { return usable_ && held_; }

    // How many other helpers wait for the turn: their waiting files are
    // locked (one left by a helper that died is not).
    [[nodiscard]] size_t othersWaiting() const;

    // The display's name without its screen number, "unix" host dropped,
    // each byte but letters, digits, '.', '-' and '_' as %XX.
    [[nodiscard]] static std::string keyOf(std::string_view display);

  private:
    // Opened read-write (created 0600), never through a link or on a FIFO;
    // a regular file of this user, or nothing.
    static UniqueFd openLockFile(const std::string& path);
    void startWaiting();
    void stopWaiting();

    std::string directory_;
    std::string stem_;
    bool usable_ = false;
    UniqueFd turn_;
    bool held_ = false;
    UniqueFd wait_;
    std::string waitName_;
};

}  // namespace kestrane::platform::linux_host
