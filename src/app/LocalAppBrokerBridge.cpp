#include "app/LocalAppBrokerBridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/StdioHTTPProxy.h"
#include "core/KestraneIdentity.h"
#include "core/POSIXFileLock.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "remote/auth/ScopedTokenAuthority.h"
#include "support/FdOutputBuffer.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Url.h"

namespace kestrane::LocalAppBrokerBridge {

namespace {

constexpr std::string_view kEndpointPrefix = "http://127.0.0.1:";
constexpr double kTokenLifetimeSeconds = 2'592'000;
constexpr int64_t kTokenTurns = 1'000'000;
constexpr int kConnectTimeoutMs = 500;
constexpr long kProbeTimeoutMs = 5'000;

// The record as a JSON object, when it is a regular file of `uid`'s that no
// one else may read or write. Not followed through a symbolic link; the
// checks are repeated on the opened descriptor.
std::optional<Json> readRecord(const std::string& path, uid_t uid) {
    const CheckedRead read = readCheckedFile(
        path,
        [uid](const struct stat& st) {
            return S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
        },
        kMaxRecordFileBytes);
    if (!read.ok()) return std::nullopt;
    try {
        Json record = parseJson(read.content);
        if (record.is_object()) return record;
    } catch (const JsonParseError&) {
    }
    return std::nullopt;
}

// A live process id of at least 2 that fits a pid_t.
std::optional<int32_t> liveProcess(const Json& pid) {
    if (!pid.is_number_integer()) return std::nullopt;
    int64_t value = 0;
    if (pid.is_number_unsigned()) {
        if (pid.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
        value = static_cast<int64_t>(pid.get<uint64_t>());
    } else {
        value = pid.get<int64_t>();
    }
    if (value < 2 || value > INT32_MAX) return std::nullopt;
    if (::kill(static_cast<pid_t>(value), 0) != 0) return std::nullopt;
    return static_cast<int32_t>(value);
}

// The inodes of the IPv4 sockets listening at `port` on the loopback or any address.
std::set<std::string> listeningSocketInodes(uint16_t port) {
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    char wantPort[8];
    std::snprintf(wantPort, sizeof wantPort, "%04X", static_cast<unsigned>(port));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, owner, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner >> timeout >>
              inode)) {
            continue;
        }
        const size_t colon = local.find(':');
        if (colon == std::string::npos || state != "0A" || local.substr(colon + 1) != wantPort) continue;
        const std::string address = local.substr(0, colon);
        if (address != "0100007F" && address != "00000000") continue;
        if (inode != "0") inodes.insert(inode);
    }
    return inodes;
}

}  // namespace

bool processOwnsListeningSocket(int32_t pid, uint16_t port) {
    const std::set<std::string> inodes = listeningSocketInodes(port);
    if (inodes.empty()) return false;
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error) return false;
    for (const auto& entry : entries) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (error) continue;
        const std::string text = target.string();
        if (text.starts_with("socket:[") && text.ends_with("]") &&
            inodes.contains(text.substr(8, text.size() - 9))) {
            return true;
        }
    }
    return false;
}

bool brokerLockIsHeld(const std::string& path, uid_t uid) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    const std::optional<struct stat> st = fstatFd(fd.get());
    if (!st || !S_ISREG(st->st_mode) || st->st_uid != uid) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;  // free: released when fd closes
    return errno == EWOULDBLOCK;
}

namespace {

// Whether something accepts a TCP connection on 127.0.0.1:`port` within the
// time limit.
bool acceptsConnections(uint16_t port) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd waiting{socket.get(), POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&waiting, 1, kConnectTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

std::optional<std::string> text(const Json& record, std::string_view key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

bool processHoldsAccessibilityPermission() {
    return false;
}

std::optional<HandOverPlan> planHandOver(const CommandLine& commandLine, bool isMock,
                                         const Environment& environment, uid_t uid, const Clock& clock) {
    if (isMock || commandLine.has("--no-app-broker")) return std::nullopt;
    if (environment.flag("KESTRANE_DISABLE_APP_BROKER")) return std::nullopt;
    if (processHoldsAccessibilityPermission()) return std::nullopt;
    const bool useGrants = commandLine.has("--use-grants");
    if (commandLine.has("--allow-root") && !useGrants) return std::nullopt;

    std::optional<Json> record;
    try {
        record = readRecord(joinPath(KestraneIdentity::persistentConfigDirectoryURL(environment), kRecordFileName),
                            uid);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!record) return std::nullopt;
    const auto pidMember = record->find("pid");
    const std::optional<int32_t> pid = pidMember == record->end() ? std::nullopt : liveProcess(*pidMember);
    if (!pid) return std::nullopt;
    const std::optional<std::string> endpoint = text(*record, "endpoint");
    if (!endpoint || !endpoint->starts_with(kEndpointPrefix)) return std::nullopt;
    const std::optional<std::string> storageDir = text(*record, "storageDir");
    if (!storageDir || storageDir->empty()) return std::nullopt;
    const auto memory = record->find("enableMemory");
    const bool brokerHasMemory = memory != record->end() && memory->is_boolean() && memory->get<bool>();
    if (commandLine.has("--enable-memory") && !brokerHasMemory) return std::nullopt;

    // The pid alone does not prove a broker: it may have been reused, and a
    // mock broker records a port it never opened. A live broker holds its
    // lock, and the listener on the port is its own; only then does it get a
    // token.
    const std::optional<UrlAuthority> authority = parseUrlAuthority(*endpoint);
    if (!authority || !authority->port || !acceptsConnections(*authority->port)) return std::nullopt;
    try {
        const std::string lockPath =
            joinPath(KestraneIdentity::persistentConfigDirectoryURL(environment), kLockFileName);
        if (!brokerLockIsHeld(lockPath, uid)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!processOwnsListeningSocket(*pid, *authority->port)) return std::nullopt;

    const CapabilityProfile profile = commandLine.has("commander") || useGrants
                                          ? CapabilityProfile::commander
                                          : CapabilityProfile::accessibility;
    try {
        auto store = std::make_shared<DeviceIdentityStore>(
            DeviceIdentityStore::Location::explicitDirectory(joinPath(*storageDir, "remote")), clock, uid);
        ScopedTokenAuthority tokens(store, clock);
        std::string token = tokens
                                .issueToken(kOperatorKeyId, profile, "", kTokenLifetimeSeconds, kTokenTurns,
                                            /*allowExtendedTTL=*/true)
                                .token;
        return HandOverPlan{*endpoint, std::move(token)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<int32_t> maybeDelegateMCPToRunningAppBroker(const CommandLine& commandLine, bool isMock,
                                                          const Environment& environment, uid_t uid,
                                                          int inputFd, int outputFd, std::ostream& err) {
    const std::optional<HandOverPlan> plan = planHandOver(commandLine, isMock, environment, uid);
    if (!plan) return std::nullopt;
    // A stopped or hung broker must not cost the client its session: the
    // relay is tried before any input is taken.
    if (const std::optional<std::string> failure =
            AgentIntegrationCommands::probeEndpoint(plan->endpoint, plan->token, kProbeTimeoutMs)) {
        err << "[WARN] The app broker at " << plan->endpoint << " did not answer (" << *failure
            << "); serving this session locally.\n";
        err.flush();
        return std::nullopt;
    }
    FdOutputBuffer buffer(outputFd);
    std::ostream out(&buffer);
    try {
        const CommandLine options({"kestrane", "proxy", "--url", plan->endpoint, "--token", plan->token});
        return AgentIntegrationCommands::runProxy(options, environment, inputFd, out);
    } catch (const std::exception&) {
        // Refused before relaying anything: serve locally.
        return std::nullopt;
    }
}

void writeSecureRegularFile0600(std::string_view data, const std::string& path) {
    const std::string directory = parentPath(path);
    POSIXFileLock::ensureSecureDirectory(directory);
    const TemporaryWrite write = replaceThroughTemporary(directory, path, data);
    switch (write.failure) {
        case TemporaryWriteFailure::none:
            break;
        case TemporaryWriteFailure::create:
            throw BrokerStateFileError(1, "Failed creating broker state temp file");
        case TemporaryWriteFailure::write:
            throw BrokerStateFileError(2, "Short write on broker state file");
        case TemporaryWriteFailure::rename:
            throw BrokerStateFileError(3, "Atomic rename failed for broker state file");
    }
    (void)::chmod(path.c_str(), 0600);
}

}  // namespace kestrane::LocalAppBrokerBridge
