// The hand-over of a stdio `mcp` to a running app broker: every reason to
// serve locally instead, the token it gets, and the broker's record file.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "TestSupport/TempDir.h"
#include "app/AppTestSupport.h"
#include "app/LocalAppBrokerBridge.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "remote/auth/RemoteCrypto.h"
#include "remote/auth/ScopedTokenAuthority.h"
#include "support/Files.h"
#include "support/Json.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::argv;
using testing::TempDir;

// A loopback port with a listener (connections wait in its backlog), or a
// closed one.
class LoopbackPort {
  public:
    explicit LoopbackPort(bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (listening) {
            ::listen(fd_, SOMAXCONN);  // never accepted: every probe waits in the queue
        } else {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LoopbackPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] uint16_t port() const { return port_; }
    [[nodiscard]] int fd() const { return fd_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The pid of a process that has ended and been reaped.
pid_t endedProcessId() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

class HandOverTest : public ::testing::Test {
  protected:
    HandOverTest() {
        environment.set("TMPDIR", dir.path());
        environment.set("HOME", dir / "home");
        environment.set("KESTRANE_CONFIG_DIR", dir / "config");
        fs::create_directories(dir / "config");
        fs::permissions(dir / "config", fs::perms::owner_all, fs::perm_options::replace);
        store = std::make_shared<DeviceIdentityStore>(
            DeviceIdentityStore::Location::explicitDirectory(dir / "broker/remote"), clock, ::getuid());
        (void)store->loadOrCreateDeviceIdentity();
        (void)store->pairOperator(RemoteCrypto::generateEd25519KeyPair().publicKeyBase64, "LocalAppBroker",
                                  std::string("op_local_app_broker"), clock.now());
        record = Json{{"accessibilityTrusted", false},
                      {"enableMemory", false},
                      {"endpoint", "http://127.0.0.1:" + std::to_string(broker.port()) + "/mcp"},
                      {"operatorKeyId", "op_local_app_broker"},
                      {"pid", ::getpid()},
                      {"port", broker.port()},
                      {"storageDir", dir / "broker"}};
        holdBrokerLock();
    }

    [[nodiscard]] std::string recordPath() const { return dir / "config/local-app-broker.json"; }

    // What a running daemon holds: an exclusive flock on the lock file.
    void holdBrokerLock() {
        brokerLock = UniqueFd(::open((dir / "config/local-app-broker.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(brokerLock.valid());
        ASSERT_EQ(::flock(brokerLock.get(), LOCK_EX | LOCK_NB), 0);
    }

    void writeRecord(const std::string& text, mode_t mode = 0600) {
        const std::string path = recordPath();
        fs::remove(path);
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
    }

    std::optional<LocalAppBrokerBridge::HandOverPlan> plan(const std::vector<std::string>& arguments,
                                                           bool isMock = false) {
        return LocalAppBrokerBridge::planHandOver(CommandLine(arguments), isMock, environment, ::getuid(),
                                                  clock);
    }

    TempDir dir;
    MapEnvironment environment;
    ManualClock clock{1'750'000'000.0};
    LoopbackPort broker{true};
    UniqueFd brokerLock;
    std::shared_ptr<DeviceIdentityStore> store;
    Json record;
};

TEST_F(HandOverTest, ALiveBrokerGetsTheSessionWithATokenForItsOperator) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        CapabilityProfile profile;
    };
    const Case cases[] = {
        {"plain mcp", argv({"mcp"}), CapabilityProfile::accessibility},
        {"commander profile", argv({"mcp", "--profile", "commander"}), CapabilityProfile::commander},
        {"grants", argv({"mcp", "--use-grants"}), CapabilityProfile::commander},
        {"a root with grants", argv({"mcp", "--allow-root", "/srv", "--use-grants"}), CapabilityProfile::commander},
        {"remote switch does not matter", argv({"mcp"}), CapabilityProfile::accessibility},
    };
    environment.set("KESTRANE_DISABLE_REMOTE", "1");
    environment.set("KESTRANE_DISABLE_APP_BROKER", "true");  // only "1" switches it off
    writeRecord(writeJson(record, JsonStyle::pretty));
    ScopedTokenAuthority verifier(store, clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto relay = plan(c.arguments);
        ASSERT_TRUE(relay.has_value());
        EXPECT_EQ(relay->endpoint, record["endpoint"]);
        const ScopedSessionTokenClaims claims = verifier.verifyToken(relay->token);
        EXPECT_EQ(claims.operatorKeyId, "op_local_app_broker");
        EXPECT_EQ(claims.profile, c.profile);
        EXPECT_EQ(claims.maxTurns, 1'000'000);
        EXPECT_EQ(claims.expiresAt - claims.issuedAt, 2'592'000);
        EXPECT_EQ(claims.allowRootsSha256, "");
    }
}

TEST_F(HandOverTest, EveryReasonToServeLocally) {
    LoopbackPort closed(false);
    const pid_t ended = endedProcessId();
    // A live process of ours that does not hold the listening socket.
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        // Holding nothing of ours: not the lock, not the listening socket.
        ::closefrom(3);
        ::pause();
        ::_exit(0);
    }
    const std::shared_ptr<void> reapStranger(nullptr, [stranger](void*) {
        ::kill(stranger, SIGKILL);
        int status = 0;
        ::waitpid(stranger, &status, 0);
    });
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::vector<std::string> arguments = argv({"mcp"});
        bool isMock = false;
    };
    const auto with = [this](const char* key, Json value) {
        return [this, key, value] {
            record[key] = value;
            writeRecord(writeJson(record));
        };
    };
    const auto without = [this](const char* key) {
        return [this, key] {
            record.erase(key);
            writeRecord(writeJson(record));
        };
    };
    const auto good = [this] { writeRecord(writeJson(record)); };
    const Case cases[] = {
        {.name = "mocked", .arrange = good, .isMock = true},
        {.name = "--no-app-broker", .arrange = good, .arguments = argv({"mcp", "--no-app-broker"})},
        {.name = "switched off",
         .arrange = [&] {
             good();
             environment.set("KESTRANE_DISABLE_APP_BROKER", "1");
         }},
        {.name = "a root without grants", .arrange = good, .arguments = argv({"mcp", "--allow-root", "/srv"})},
        {.name = "memory the broker lacks", .arrange = good, .arguments = argv({"mcp", "--enable-memory"})},
        {.name = "no record", .arrange = [] {}},
        {.name = "group-readable record", .arrange = [&] { writeRecord(writeJson(record), 0640); }},
        {.name = "record through a link",
         .arrange =
             [&] {
                 std::ofstream(dir / "real.json") << writeJson(record);
                 ::chmod((dir / "real.json").c_str(), 0600);
                 fs::remove(recordPath());
                 fs::create_symlink(dir / "real.json", recordPath());
             }},
        {.name = "record is a directory", .arrange = [&] { fs::create_directory(recordPath()); }},
        {.name = "not JSON", .arrange = [&] { writeRecord("{\"pid\":"); }},
        {.name = "not an object", .arrange = [&] { writeRecord("[]"); }},
        {.name = "pid 0", .arrange = with("pid", 0)},
        {.name = "pid 1", .arrange = with("pid", 1)},
        {.name = "pid -5", .arrange = with("pid", -5)},
        {.name = "pid 2^40", .arrange = with("pid", int64_t{1} << 40)},
        {.name = "pid as text", .arrange = with("pid", std::to_string(::getpid()))},
        {.name = "pid with a fraction", .arrange = with("pid", ::getpid() + 0.5)},
        {.name = "pid of an ended process", .arrange = with("pid", ended)},
        {.name = "no pid", .arrange = without("pid")},
        {.name = "localhost endpoint",
         .arrange = with("endpoint", "http://localhost:" + std::to_string(broker.port()) + "/mcp")},
        {.name = "https endpoint",
         .arrange = with("endpoint", "https://127.0.0.1:" + std::to_string(broker.port()) + "/mcp")},
        {.name = "nothing listens on the port",
         .arrange = with("endpoint", "http://127.0.0.1:" + std::to_string(closed.port()) + "/mcp")},
        {.name = "no port", .arrange = with("endpoint", "http://127.0.0.1:/mcp")},
        {.name = "empty storage directory", .arrange = with("storageDir", "")},
        {.name = "storage directory not text", .arrange = with("storageDir", 5)},
        {.name = "storage without the broker's operator", .arrange = with("storageDir", dir / "elsewhere")},
        {.name = "the broker lock is free (its daemon is gone)",
         .arrange =
             [&] {
                 good();
                 brokerLock.reset();
             }},
        {.name = "no lock file",
         .arrange =
             [&] {
                 good();
                 brokerLock.reset();
                 fs::remove(dir / "config/local-app-broker.lock");
             }},
        {.name = "the listener belongs to another process", .arrange = with("pid", stranger)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_FALSE(plan(c.arguments, c.isMock).has_value());
        // Back to a good state for the next case.
        environment.unset("KESTRANE_DISABLE_APP_BROKER");
        fs::remove_all(recordPath());
        record["pid"] = ::getpid();
        record["endpoint"] = "http://127.0.0.1:" + std::to_string(broker.port()) + "/mcp";
        record["storageDir"] = dir / "broker";
        if (!brokerLock.valid()) holdBrokerLock();
        // Each refusal is its case's own: the state it left behind is relayed.
        good();
        EXPECT_TRUE(plan(argv({"mcp"})).has_value());
        fs::remove(recordPath());
    }
    // And the good state itself is relayed, with memory when the broker has it.
    record["enableMemory"] = true;
    writeRecord(writeJson(record));
    EXPECT_TRUE(plan(argv({"mcp", "--enable-memory"})).has_value());
}

TEST_F(HandOverTest, ARecordOwnedBySomeoneElseIsIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    writeRecord(writeJson(record));
    ASSERT_TRUE(plan(argv({"mcp"})).has_value());
    ASSERT_EQ(::chown(recordPath().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(plan(argv({"mcp"})).has_value());
}

// Serves the broker's listening socket on a thread: each accepted
// connection gets `reply` (or is closed at once when it is empty) after its
// request was read; stops when the socket is shut down.
class BrokerResponder {
  public:
    BrokerResponder(int listeningFd, std::string reply) : fd_(listeningFd) {
        thread_ = std::thread([this, reply = std::move(reply)] {
            for (;;) {
                const int connection = ::accept(fd_, nullptr, nullptr);
                if (connection < 0) return;
                std::string request;
                char chunk[4096];
                while (!reply.empty() && !requestComplete(request)) {
                    const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
                    if (n <= 0) break;
                    request.append(chunk, static_cast<size_t>(n));
                }
                if (!reply.empty()) (void)::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(connection);
                ++served_;
            }
        });
    }
    ~BrokerResponder() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }
    [[nodiscard]] int served() const { return served_.load(); }

  private:
    static bool requestComplete(const std::string& request) {
        const size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const size_t length = request.find("Content-Length: ");
        if (length == std::string::npos || length > end) return true;
        return request.size() >= end + 4 + std::stoul(request.substr(length + 16));
    }
    int fd_;
    std::atomic<int> served_{0};
    std::thread thread_;
};

TEST_F(HandOverTest, TheRelayIsProvenWithAnInitializeBeforeItTakesTheStreams) {
    writeRecord(writeJson(record));
    struct Case {
        const char* name;
        std::string reply;
        std::optional<int32_t> status;
        bool warned;
    };
    const Case cases[] = {
        {"a broker that answers", "HTTP/1.1 200 OK\r\nMcp-Session-Id: s-1\r\nContent-Length: 2\r\n\r\n{}", 0,
         false},
        {"a broker that hangs up", "", std::nullopt, true},
        {"a broker without a session", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPort port(true);
        record["endpoint"] = "http://127.0.0.1:" + std::to_string(port.port()) + "/mcp";
        writeRecord(writeJson(record));
        int input[2];
        int output[2];
        ASSERT_EQ(::pipe(input), 0);
        ASSERT_EQ(::pipe(output), 0);
        ::close(input[1]);  // standard input ends at once: nothing is relayed
        std::ostringstream err;
        std::optional<int32_t> status;
        {
            BrokerResponder responder(port.fd(), c.reply);
            status = LocalAppBrokerBridge::maybeDelegateMCPToRunningAppBroker(
                CommandLine(argv({"mcp"})), false, environment, ::getuid(), input[0], output[1], err);
        }
        EXPECT_EQ(status, c.status);
        const std::string warned = err.str();
        if (c.warned) {
            EXPECT_TRUE(warned.starts_with("[WARN] The app broker at " + record["endpoint"].get<std::string>()))
                << warned;
            EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1);
        } else {
            EXPECT_EQ(warned, "");
        }
        ::close(input[0]);
        ::close(output[0]);
        ::close(output[1]);
    }

    // A declined hand-over touches neither stream.
    std::ostringstream err;
    EXPECT_EQ(LocalAppBrokerBridge::maybeDelegateMCPToRunningAppBroker(
                  CommandLine(argv({"mcp", "--no-app-broker"})), false, environment, ::getuid(), -1, -1, err),
              std::nullopt);
    EXPECT_EQ(err.str(), "");
}

TEST(BrokerLockTest, HeldOnlyWhileSomeOpenFileHoldsIt) {
    TempDir dir;
    const std::string path = dir / "local-app-broker.lock";
    EXPECT_FALSE(LocalAppBrokerBridge::brokerLockIsHeld(path, ::getuid()));  // no file
    UniqueFd holder(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_FALSE(LocalAppBrokerBridge::brokerLockIsHeld(path, ::getuid()));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    EXPECT_TRUE(LocalAppBrokerBridge::brokerLockIsHeld(path, ::getuid()));
    EXPECT_FALSE(LocalAppBrokerBridge::brokerLockIsHeld(path, ::getuid() + 1));  // not the user's
    holder.reset();
    EXPECT_FALSE(LocalAppBrokerBridge::brokerLockIsHeld(path, ::getuid()));
}

TEST(BrokerRecordFileTest, WrittenOwnerOnlyAndReplacedWhole) {
    TempDir dir;
    const std::string path = dir / "config/local-app-broker.json";
    LocalAppBrokerBridge::writeSecureRegularFile0600("first", path);
    // A leftover temporary of an earlier writer never becomes the record.
    std::ofstream(dir / "config/.local-app-broker.json.tmp.LEFTOVER") << "stale";
    ::umask(022);
    LocalAppBrokerBridge::writeSecureRegularFile0600("second", path);
    EXPECT_EQ(readFileNoFollow(path), "second");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    ASSERT_EQ(::stat((dir / "config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir / "config")) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2U);  // the record and the leftover, no temporary of ours
}

TEST(BrokerRecordFileTest, ARenameThatFailsIsErrorThreeAndLeavesNoTemporary) {
    TempDir dir;
    const std::string config = dir / "config";
    fs::create_directories(config);
    ::chmod(config.c_str(), 0700);
    // The name is taken by a directory that a rename cannot replace (a
    // folder without write permission would not stop root).
    fs::create_directories(dir / "config/local-app-broker.json/inside");
    try {
        LocalAppBrokerBridge::writeSecureRegularFile0600("x", dir / "config/local-app-broker.json");
        ADD_FAILURE() << "written";
    } catch (const LocalAppBrokerBridge::BrokerStateFileError& e) {
        EXPECT_EQ(e.code(), 3);
        EXPECT_STREQ(e.what(), "Atomic rename failed for broker state file");
    }
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(config)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1U);  // the temporary was removed
}

}  // namespace
}  // namespace kestrane
