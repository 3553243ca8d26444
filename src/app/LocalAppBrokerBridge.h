#pragma once
// The local app broker: a long-running daemon that serves the commander MCP
// stack to local clients over Streamable HTTP on 127.0.0.1 and records how to
// reach it in "local-app-broker.json" (persistent configuration directory),
// and the hand-over of a stdio `kestrane mcp` to a running one: the session
// is relayed through the stdio-to-HTTP proxy with a token for the broker's
// own operator, so every desktop action is performed by the broker process.
//
// The record (pretty-printed, sorted keys, mode 0600):
//   "accessibilityTrusted"  whether the daemon held the accessibility
//                           permission (always false on Linux)
//   "enableMemory"          whether the workspace memory tools are served
//   "endpoint"              "http://127.0.0.1:<port>/mcp"
//   "operatorKeyId"         "op_local_app_broker"
//   "pid"                   the daemon's process id
//   "port"                  the bound port
//   "storageDir"            the daemon's runtime directory, whose "remote"
//                           folder holds the identity and the token secret

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CommandLine.h"
#include "core/KestraneIdentity.h"
#include "core/PlatformAccessibilityDriver.h"
#include "support/Environment.h"
#include "support/Time.h"

namespace kestrane::LocalAppBrokerBridge {

inline constexpr std::string_view kRecordFileName = "local-app-broker.json";
// The largest record file read: a port, a pid and a token; a larger file is
// read as no record, unread.
inline constexpr size_t kMaxRecordFileBytes = 64 * 1024;
// Beside the record: the daemon holds an exclusive flock on it for its whole
// life, so a record whose lock is free names no live broker.
inline constexpr std::string_view kLockFileName = KestraneIdentity::localAppBrokerLockFileName;
inline constexpr std::string_view kOperatorKeyId = "op_local_app_broker";
inline constexpr std::string_view kOperatorLabel = "LocalAppBroker";
// The mock transport listens nowhere; its record names this port.
inline constexpr uint16_t kMockPort = 8767;

// Whether this process holds the operating system's accessibility permission.
// Linux has no per-application grant, so always false.
[[nodiscard]] bool processHoldsAccessibilityPermission();

// ---- the daemon -----------------------------------------------------------------

// What the daemon runs against; the defaults are the process's own.
struct DaemonHost {
    const Environment* environment = &ProcessEnvironment::instance();
    const Clock* clock = &SystemClock::instance();
    uid_t uid = ::getuid();
    std::ostream* out = nullptr;  // the record line; standard output when null
    std::ostream* err = nullptr;  // the start-up failure line; standard error when null
};

// Runs the daemon: reads "--port" (an unsigned 16-bit decimal number, else 0:
// the system chooses), "--enable-memory", "--approval-hud" (or
// KESTRANE_APPROVAL_HUD=1); takes the broker lock without waiting (held by
// another daemon: a start-up failure, so concurrent starts leave one record
// naming the live broker); pairs the broker's operator when it is missing;
// starts the stack on 127.0.0.1 (the in-memory transport when `isMock`);
// writes the record and prints it with a line feed; then waits for SIGTERM or
// SIGINT, stops the transport, removes the record when it is still this
// process's, and returns 0.
//
// SIGTERM and SIGINT are blocked in the calling thread before any thread
// starts, so every thread inherits the mask and the signal is taken by
// sigwait here. Any start-up failure writes {"error_code":
// "ERR_APP_BROKER_STARTUP","message": ...,"ok":false} compactly with a line
// feed to the error stream, writes nothing else, leaves no record, restores
// the signal mask and returns 1. Never throws.
[[nodiscard]] int32_t runDaemon(const CommandLine& commandLine,
                                const std::shared_ptr<PlatformAccessibilityDriver>& driver, bool isMock,
                                const DaemonHost& host = {});

// The error of writeSecureRegularFile0600: 1 the temporary file could not be
// created, 2 the write failed, 3 flushing or renaming failed.
class BrokerStateFileError : public std::runtime_error {
  public:
    BrokerStateFileError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}
    [[nodiscard]] int code() const { return code_; }

  private:
    int code_;
};

// Writes `data` to `path` atomically with owner-only permissions: the
// directory is secured (created 0700, own, no link), the data goes to a
// temporary dot-file beside it (O_EXCL|O_NOFOLLOW, 0600) that is fsync'ed and
// renamed over `path`. Throws BrokerStateFileError ("Failed creating broker
// state temp file", "Short write on broker state file", "Atomic rename failed
// for broker state file"; the temporary is removed) and the directory check's
// errors.
void writeSecureRegularFile0600(std::string_view data, const std::string& path);

// ---- the hand-over ---------------------------------------------------------------

// A relay to a live broker: its endpoint and a session token for its operator.
struct HandOverPlan {
    std::string endpoint;
    std::string token;
};

// Whether this `mcp` start should relay to a running broker, and how. nullopt
// (silently) when mocked, with "--no-app-broker" or
// KESTRANE_DISABLE_APP_BROKER=1, when this process holds the accessibility
// permission, for "--allow-root" without "--use-grants" (the broker serves
// only grant roots), and when the record is not a regular file of `uid`'s
// with no group or other permission bits, does not parse, names a pid that
// is not a live process between 2 and 2^31-1, an endpoint that does not start
// with "http://127.0.0.1:", an empty "storageDir", or a broker without memory
// for "--enable-memory"; when nothing accepts a TCP connection on the
// endpoint's port within 0.5 s (a stale record whose pid was reused, or a
// mock broker's); and when no token can be issued from the identity store in
// "storageDir"/remote; and unless the broker is proven: its lock file is
// held (a non-blocking flock probe fails) and the loopback socket listening
// on the endpoint's port belongs to the recorded pid (its inode is among
// /proc/<pid>/fd). The token: operator "op_local_app_broker", profile
// "commander" with "--use-grants" or a "commander" argument, else
// "accessibility", 30 days (extended lifetime), 1000000 turns.
[[nodiscard]] std::optional<HandOverPlan> planHandOver(const CommandLine& commandLine, bool isMock,
                                                       const Environment& environment, uid_t uid,
                                                       const Clock& clock = SystemClock::instance());

// The exit status of a stdio session relayed to a running broker, or nullopt
// to serve locally: planHandOver, then an initialize relayed to the broker
// (and its session deleted) before any input is read, then the proxy in this
// process over `inputFd` and `outputFd` until the input ends. When that
// initialize fails (no answer within 5 s, or no session), one "[WARN] ..."
// line goes to `err` and the session is served locally; a proxy that refuses
// its configuration before relaying also means serving locally. Never throws
// and otherwise writes nothing when it declines.
[[nodiscard]] std::optional<int32_t> maybeDelegateMCPToRunningAppBroker(const CommandLine& commandLine,
                                                                        bool isMock,
                                                                        const Environment& environment,
                                                                        uid_t uid, int inputFd, int outputFd,
                                                                        std::ostream& err);

// Whether some process holds the broker lock at `path` (a regular file of
// `uid`'s): a non-blocking flock on it fails.
[[nodiscard]] bool brokerLockIsHeld(const std::string& path, uid_t uid);
// Whether process `pid` has open the socket listening on 127.0.0.1 (or any
// IPv4 address) at `port`, as /proc shows it.
[[nodiscard]] bool processOwnsListeningSocket(int32_t pid, uint16_t port);

}  // namespace kestrane::LocalAppBrokerBridge
