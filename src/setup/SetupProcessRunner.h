#pragma once
// How the setup app runs programs: the seam the engine is tested through.
// Children start with default signal dispositions, an empty signal mask and
// no descriptors beyond the three standard ones.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrane::setup {

struct ChildCommand {
    std::string program;                 // a path; never looked up on PATH
    std::vector<std::string> arguments;  // without the program itself
    std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
    // With a captured output, standard error goes into the same capture.
    bool errorToOutput = false;
};

struct ChildCompletion {
    // The exit status, or 128 + the signal number when a signal ended it.
    int exitStatus = 0;
    std::string standardOutput;  // empty unless captured
};

// A child that runs on its own (the broker daemon). Move-free: owned through
// unique_ptr by whoever started it.
class SetupChildProcess {
public:
    virtual ~SetupChildProcess() = default;
    // Whether it still runs. A child that has ended is reaped here, so a
    // zombie counts as ended (kill(pid, 0) would still answer for it).
    [[nodiscard]] virtual bool isRunning() = 0;
    // SIGTERM when it runs, then reaps it; blocks until it has ended.
    virtual void terminate() = 0;
    [[nodiscard]] virtual pid_t pid() const = 0;
};

class SetupProcessRunner {
public:
    virtual ~SetupProcessRunner() = default;
    // Runs `command` to its end on the caller's thread. Standard input and
    // standard error are the null device; standard output is captured and
    // returned (read to its end before the wait) when `captureOutput`, else the
    // null device too. Throws SystemError("posix_spawn", program, errno) when
    // the program cannot be started.
    [[nodiscard]] virtual ChildCompletion run(const ChildCommand& command, bool captureOutput) = 0;
    // Starts `command` with every standard stream on the null device and
    // returns without waiting; nullptr when it cannot be started.
    [[nodiscard]] virtual std::unique_ptr<SetupChildProcess> start(const ChildCommand& command) = 0;
    // Starts `name`, looked up on the PATH of this process, with `arguments`
    // and this process's environment, and never waits for it (it is reaped
    // later by this runner). A failure to start is ignored.
    virtual void launchDetached(const std::string& name, const std::vector<std::string>& arguments) = 0;
};

// The runner over posix_spawn.
class PosixSetupProcessRunner final : public SetupProcessRunner {
public:
    PosixSetupProcessRunner() = default;
    PosixSetupProcessRunner(const PosixSetupProcessRunner&) = delete;
    PosixSetupProcessRunner& operator=(const PosixSetupProcessRunner&) = delete;
    ~PosixSetupProcessRunner() override;

    [[nodiscard]] ChildCompletion run(const ChildCommand& command, bool captureOutput) override;
    [[nodiscard]] std::unique_ptr<SetupChildProcess> start(const ChildCommand& command) override;
    void launchDetached(const std::string& name, const std::vector<std::string>& arguments) override;

private:
    void reapDetached();
    std::vector<pid_t> detached_;
};

// This process's environment as "NAME=value" entries.
[[nodiscard]] std::vector<std::string> currentEnvironment();

}  // namespace kestrane::setup
