#pragma once
// The emergency stop of a brokered server: engaged in memory, by an owner's
// checker, or by the mere existence of a kill file.

#include <unistd.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/Error.h"
#include "support/Environment.h"

namespace kestrane {

class KillSwitchError : public Error {
  public:
    enum class Case { invalidPath, fileCreationFailed, permissionDenied };

    [[nodiscard]] static KillSwitchError invalidPath(std::string text);
    [[nodiscard]] static KillSwitchError fileCreationFailed(std::string path, int error);
    [[nodiscard]] static KillSwitchError permissionDenied(std::string path);

    [[nodiscard]] Case errorCase() const { return case_; }
    [[nodiscard]] const std::string& path() const { return text_; }  // the text for invalidPath
    [[nodiscard]] int error() const { return error_; }
    [[nodiscard]] const std::string& errorDescription() const { return description_; }
    [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }
    // No boundary shows this family as itself: it is reported as an internal
    // error with what(). The code names the case; the exit status is 1.
    [[nodiscard]] ErrorFamily family() const noexcept override { return ErrorFamily::killSwitch; }
    [[nodiscard]] std::string_view codeText() const override;
    [[nodiscard]] std::string messageText() const override { return description_; }
    [[nodiscard]] int32_t exitCode() const override { return 1; }

    friend bool operator==(const KillSwitchError& a, const KillSwitchError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.error_ == b.error_;
    }

  private:
    KillSwitchError(Case c, std::string text, int error);
    Case case_;
    std::string text_;
    int error_;
    std::string description_;
};

// Thread-safe. Lock order: a caller that holds its own lock (the allowlist
// gate) calls in here, never the other way round; the checker runs under this
// controller's lock and must not call back into it.
class KillSwitchController {
  public:
    using ContextChecker = std::function<bool()>;

    // The kill file is `killFilePath` when given; else ORVANTO_KILL_SWITCH_FILE
    // from `environment` when present and not empty (untrimmed, a relative
    // path made absolute against the current directory now); else
    // "kill_switch" in the runtime storage directory of `realUid` (TMPDIR read
    // from `environment`). The location is fixed for the controller's life.
    explicit KillSwitchController(std::optional<std::string> killFilePath = std::nullopt,
                                  ContextChecker contextChecker = {},
                                  const Environment& environment = ProcessEnvironment::instance(),
                                  uint32_t realUid = ::getuid());

    KillSwitchController(const KillSwitchController&) = delete;
    KillSwitchController& operator=(const KillSwitchController&) = delete;

    // In memory, then the checker, then the kill file. The file counts when
    // anything is there (links followed; a directory counts). A dangling link
    // or a missing parent (ENOENT, ENOTDIR) is "not engaged"; any other error
    // of the existence test (EACCES, ENAMETOOLONG, ELOOP…) reads as engaged,
    // because a stop that cannot be checked must not be ignored.
    [[nodiscard]] bool isEngaged() const;
    // The reason for the first source that is engaged, else nullopt.
    [[nodiscard]] std::optional<std::string> engagementReason() const;

    void engage(std::optional<std::string> reason = std::nullopt);
    void disarm();

    // Creates the kill file (and its parent, 0700) without truncating or
    // following a link at the path; the file is left 0600. Throws
    // KillSwitchError, or SystemError when the parent cannot be created.
    void createKillFile() const;
    // Removes whatever is at the kill path when something exists there
    // (links followed for the test). Throws SystemError on failure.
    void removeKillFile() const;

    [[nodiscard]] const std::optional<std::string>& killFilePath() const { return killFilePath_; }

  private:
    enum class FileState { absent, present, unknown };
    struct FileCheck {
        FileState state = FileState::absent;
        int error = 0;
    };
    [[nodiscard]] FileCheck checkKillFile() const;

    std::optional<std::string> killFilePath_;
    mutable std::mutex mutex_;
    bool inMemoryEngaged_ = false;
    std::optional<std::string> manualEngagementReason_;
    ContextChecker contextChecker_;
};

}  // namespace kestrane
