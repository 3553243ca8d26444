// The app broker daemon: the commander stack on 127.0.0.1, its record file,
// and the wait for a termination signal.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "app/LocalAppBrokerBridge.h"
#include "app/RemoteServeStack.h"
#include "cli/RemoteCommandHelpers.h"
#include "core/KestraneIdentity.h"
#include "core/POSIXFileLock.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "remote/auth/RemoteCrypto.h"
#include "remote/transport/MockRemoteTransportDriver.h"
#include "remote/transport/NWRemoteTransportDriver.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/StoredRecord.h"
#include "support/Time.h"

namespace kestrane::LocalAppBrokerBridge {

namespace {

constexpr std::string_view kApprovalHUDLabel = "Orvanto Kestrane App";

// "--port" as an unsigned 16-bit decimal number; anything else is 0.
uint16_t requestedPort(const CommandLine& commandLine) {
    const std::optional<std::string> text = commandLine.value("--port");
    if (!text || text->empty() || !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    const std::optional<int64_t> value = parseInt64(*text);
    return value && *value <= UINT16_MAX ? static_cast<uint16_t>(*value) : 0;
}

// Pairs the broker's own operator on first start with a fresh key whose
// private half is dropped: the broker never signs, the record only makes the
// operator known to the token checks. Later starts reuse it.
void ensureBrokerOperator(const DaemonHost& host) {
    DeviceIdentityStore store(DeviceIdentityStore::Location::runtimeDirectory(*host.environment, host.uid),
                              *host.clock, host.uid);
    (void)store.loadOrCreateDeviceIdentity();
    if (store.getOperator(kOperatorKeyId)) return;
    (void)store.pairOperator(RemoteCrypto::generateEd25519KeyPair().publicKeyBase64, kOperatorLabel,
                             std::string(kOperatorKeyId), host.clock->now());
}

// Removes the record unless a newer daemon has replaced it with its own.
void removeRecordIfOurs(const std::string& path, uid_t uid) {
    const CheckedRead read = readCheckedFile(
        path, [uid](const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == uid; },
        LocalAppBrokerBridge::kMaxRecordFileBytes);
    if (!read.ok()) return;
    try {
        const Json record = parseJson(read.content);
        const auto pid = record.find("pid");
        if (pid == record.end() || !pid->is_number_integer() || pid->get<int64_t>() != ::getpid()) return;
    } catch (const JsonParseError&) {
        return;
    }
    (void)::unlink(path.c_str());
}

// The broker lock, held until the daemon ends. Throws when another daemon
// holds it or the file is not a regular file of `uid`'s; a lock file that
// cannot be opened is named with the cause and the step (another user's
// file, a full or read-only disk, a folder this user cannot write).
UniqueFd takeBrokerLock(const std::string& path, uid_t uid) {
    OpenResult opened = openFile(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!opened.fd) {
        if (std::optional<std::string> reason = unopenableLockFileFailure("app broker lock file", path, opened.error)) {
            throw std::runtime_error(*reason);
        }
        if (isStorageWriteError(opened.error)) {
            throw std::runtime_error(storageWriteFailure("app broker lock file", path, parentPath(path), opened.error));
        }
        throw std::runtime_error("The app broker lock file could not be opened: " + path + " (" +
                                 errnoDescription(opened.error) + ", errno " + std::to_string(opened.error) + ").");
    }
    UniqueFd fd = std::move(opened.fd);
    const std::optional<struct stat> st = fstatFd(fd.get());
    if (!st || !S_ISREG(st->st_mode) || st->st_uid != uid) {
        throw std::runtime_error("The app broker lock file is not a private regular file: " + path);
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) throw std::runtime_error("Another app broker is already running.");
        throw std::runtime_error("The app broker lock could not be taken: " + path);
    }
    return fd;
}

void writeStartupFailure(std::ostream& err, std::string_view message) {
    const Json line = {{"ok", false}, {"error_code", "ERR_APP_BROKER_STARTUP"}, {"message", message}};
    err << writeJson(line) << '\n';
    err.flush();
}

}  // namespace

int32_t runDaemon(const CommandLine& commandLine, const std::shared_ptr<PlatformAccessibilityDriver>& driver,
                  bool isMock, const DaemonHost& host) {
    std::ostream& out = host.out != nullptr ? *host.out : std::cout;
    std::ostream& err = host.err != nullptr ? *host.err : std::cerr;
    const Environment& environment = *host.environment;

    // Before any thread starts, so every thread inherits the mask and the
    // signals wait for sigwait below.
    sigset_t stopSignals;
    ::sigemptyset(&stopSignals);
    ::sigaddset(&stopSignals, SIGTERM);
    ::sigaddset(&stopSignals, SIGINT);
    std::unique_ptr<RemoteTransportDriver> transport;
    std::shared_ptr<RemoteServeStack> stack;
    sigset_t previousMask;
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask);
    const auto fail = [&](std::string_view message) {
        if (transport) transport->stop();
        writeStartupFailure(err, message);
        ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        return 1;
    };

    std::string recordPath;
    std::string recordText;
    UniqueFd brokerLock;
    try {
        if (const std::optional<std::string> missing = unloadableRemoteLibrary()) {
            return fail("The app broker cannot start: " + *missing);
        }
        const uint16_t port = requestedPort(commandLine);
        const bool enableMemory = commandLine.has("--enable-memory");

        const std::string configDirectory = KestraneIdentity::persistentConfigDirectoryURL(environment);
        POSIXFileLock::ensureSecureDirectory(configDirectory);
        brokerLock = takeBrokerLock(joinPath(configDirectory, kLockFileName), host.uid);
        // Under the broker's lock no write of the record is in progress: a
        // temporary of it is what a killed broker left.
        (void)sweepStaleTemporaries(
            configDirectory, [](std::string_view name) { return isTemporaryOf(name, kRecordFileName); }, 0,
            SystemClock::instance().now(), host.uid);
        ensureBrokerOperator(host);

        RemoteServeStackOptions options;
        std::vector<std::string> packArguments = {"kestrane", "--profile", "commander", "--use-grants"};
        if (enableMemory) packArguments.emplace_back("--enable-memory");
        options.packArguments = CommandLine(std::move(packArguments));
        options.isMock = isMock;
        options.interaction = InteractionSettings{.interactionMode = DesktopInteractionMode::background,
                                                  .allowPhysicalKeyboard = true,
                                                  .allowedApps = {}};
        options.coordinatorSettings = {.pauseOnDisconnect = false,
                                       .persistPauseAcrossRestarts = false,
                                       .maxConcurrentSessions = 32,
                                       .idleSessionTTLSeconds = 15};
        options.checkOperatorStillPaired = false;
        options.withSignedApprovalVerifier = false;
        options.approvalHUDRequested = RemoteCommands::isApprovalHUDRequested(commandLine, environment);
        options.approvalHUDLabel = std::string(kApprovalHUDLabel);

        const RemoteServeConfig config("127.0.0.1", port, std::nullopt, std::nullopt, {}, {},
                                       CapabilityProfile::commander, /*pauseOnDisconnect=*/false, 2000, 10.0,
                                       1'048'576);
        // The test switch: the real listener over the mock desktop.
        const bool realTransport = !isMock || environment.flag("KESTRANE_TEST_REAL_TRANSPORT");
        if (realTransport) {
            transport = std::make_unique<NWRemoteTransportDriver>();
        } else {
            transport = std::make_unique<MockRemoteTransportDriver>();
        }
        stack = startRemoteServeStack(config, driver, *transport, options,
                                      RemoteServeHost{.environment = host.environment, .clock = host.clock,
                                                      .uid = host.uid, .err = &err});

        const uint16_t fallbackPort = port == 0 ? kMockPort : port;
        const uint16_t recordedPort = realTransport ? transport->boundPort().value_or(fallbackPort) : fallbackPort;
        const Json record = {
            {"accessibilityTrusted", processHoldsAccessibilityPermission()},
            {"enableMemory", enableMemory},
            {"endpoint", "http://127.0.0.1:" + std::to_string(recordedPort) + "/mcp"},
            {"operatorKeyId", kOperatorKeyId},
            {"pid", ::getpid()},
            {"port", recordedPort},
            {"storageDir", KestraneIdentity::storageDirectoryURL(host.uid, environment)},
        };
        recordText = writeJson(record, JsonStyle::pretty);
        recordPath = joinPath(configDirectory, kRecordFileName);
        writeSecureRegularFile0600(recordText, recordPath);
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("An unknown error occurred.");
    }

    out << recordText << '\n';
    out.flush();

    int received = 0;
    (void)::sigwait(&stopSignals, &received);  // fails only for an invalid set
    transport->stop();
    removeRecordIfOurs(recordPath, host.uid);
    return 0;
}

}  // namespace kestrane::LocalAppBrokerBridge
