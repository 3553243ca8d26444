#include "setup/SetupProcessRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "support/Files.h"

extern char** environ;

namespace kestrane::setup {

namespace {

int statusOf(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return WEXITSTATUS(waitStatus);
}

struct WaitOutcome {
    enum { ended, running, notOurs } state;
    int status = 0;  // the raw wait status when ended
};

// waitpid retrying EINTR. `notOurs` (ECHILD) means it was reaped elsewhere or
// never was our child: either way it does not run for us any more.
WaitOutcome waitFor(pid_t pid, int options) {
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(pid, &status, options);
    } while (result < 0 && errno == EINTR);
    if (result == pid) return {WaitOutcome::ended, status};
    if (result == 0) return {WaitOutcome::running};
    return {WaitOutcome::notOurs};
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Spawn attributes and file actions that are destroyed with this object.
class SpawnSetup {
public:
    // Standard input from the null device; standard output to `outputFd`
    // (the null device when -1); standard error to the null device, or to
    // `outputFd` too when `errorToOutput`; every other descriptor closed;
    // default signal dispositions, empty mask.
    explicit SpawnSetup(int outputFd, bool errorToOutput = false) {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
        ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (outputFd >= 0) {
            ::posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO);
        } else {
            ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
        if (outputFd >= 0 && errorToOutput) {
            ::posix_spawn_file_actions_adddup2(&actions_, outputFd, STDERR_FILENO);
        } else {
            ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        sigset_t all;
        sigset_t none;
        ::sigfillset(&all);
        ::sigemptyset(&none);
        ::posix_spawnattr_setsigdefault(&attributes_, &all);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }

    // posix_spawn (or posix_spawnp with `searchPath`); 0 or the error number.
    int spawn(pid_t& pid, const std::string& program, std::vector<std::string> argv,
              std::vector<std::string>* environment, bool searchPath) {
        std::vector<char*> argvPointers = pointers(argv);
        std::vector<char*> envPointers;
        char* const* envp = environ;
        if (environment != nullptr) {
            envPointers = pointers(*environment);
            envp = envPointers.data();
        }
        return searchPath ? ::posix_spawnp(&pid, program.c_str(), &actions_, &attributes_, argvPointers.data(), envp)
                          : ::posix_spawn(&pid, program.c_str(), &actions_, &attributes_, argvPointers.data(), envp);
    }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
};

std::vector<std::string> argvOf(const ChildCommand& command) {
    std::vector<std::string> argv{command.program};
    argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
    return argv;
}

class PosixChildProcess final : public SetupChildProcess {
public:
    explicit PosixChildProcess(pid_t pid) : pid_(pid) {}
    PosixChildProcess(const PosixChildProcess&) = delete;
    PosixChildProcess& operator=(const PosixChildProcess&) = delete;
    // A child still running when its owner goes away is left running (the
    // owner terminates it first when that is wanted); an ended one is reaped.
    ~PosixChildProcess() override { (void)isRunning(); }

    bool isRunning() override {
        if (ended_) return false;
        ended_ = waitFor(pid_, WNOHANG).state != WaitOutcome::running;
        return !ended_;
    }

    // SIGTERM, then up to five seconds for it to end; a daemon that ignores
    // the request is killed so that quitting never hangs. Reaped either way.
    void terminate() override {
        if (!isRunning()) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!isRunning()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        (void)waitFor(pid_, 0);
        ended_ = true;
    }

    pid_t pid() const override { return pid_; }

private:
    pid_t pid_;
    bool ended_ = false;
};

}  // namespace

PosixSetupProcessRunner::~PosixSetupProcessRunner() {
    reapDetached();
}

void PosixSetupProcessRunner::reapDetached() {
    std::erase_if(detached_, [](pid_t pid) { return waitFor(pid, WNOHANG).state != WaitOutcome::running; });
}

ChildCompletion PosixSetupProcessRunner::run(const ChildCommand& command, bool captureOutput) {
    reapDetached();
    UniqueFd readEnd;
    UniqueFd writeEnd;
    if (captureOutput) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throwSystemError("pipe", command.program, errno);
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
    }
    SpawnSetup setup(captureOutput ? writeEnd.get() : -1, command.errorToOutput);
    std::vector<std::string> environment = command.environment;
    pid_t pid = 0;
    if (const int error = setup.spawn(pid, command.program, argvOf(command), &environment, false); error != 0) {
        throwSystemError("posix_spawn", command.program, error);
    }
    ChildCompletion completion;
    if (captureOutput) {
        writeEnd.reset();
        (void)readAll(readEnd.get(), completion.standardOutput);
        readEnd.reset();
    }
    const WaitOutcome outcome = waitFor(pid, 0);
    completion.exitStatus = outcome.state == WaitOutcome::ended ? statusOf(outcome.status) : 255;
    return completion;
}

std::unique_ptr<SetupChildProcess> PosixSetupProcessRunner::start(const ChildCommand& command) {
    reapDetached();
    SpawnSetup setup(-1);
    std::vector<std::string> environment = command.environment;
    pid_t pid = 0;
    if (setup.spawn(pid, command.program, argvOf(command), &environment, false) != 0) return nullptr;
    return std::make_unique<PosixChildProcess>(pid);
}

void PosixSetupProcessRunner::launchDetached(const std::string& name, const std::vector<std::string>& arguments) {
    reapDetached();
    SpawnSetup setup(-1);
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_t pid = 0;
    if (setup.spawn(pid, name, std::move(argv), nullptr, true) == 0) detached_.push_back(pid);
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

}  // namespace kestrane::setup
