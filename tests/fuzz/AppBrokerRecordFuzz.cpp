// The local app broker's record, "local-app-broker.json", as the hand-over of
// a stdio session reads it. Whatever lies in the file, the reader answers
// "serve locally" without a word or a plan for the live broker this process
// plays (its port, its lock, its pid); a record written as the daemon writes
// it reads back as that broker.
//
// The input's own "storageDir" is never used: the reader opens the identity
// store there, so it is replaced by this process's scratch folder before the
// lock is held.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <memory>

#include "FuzzSupport.h"
#include "app/LocalAppBrokerBridge.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "remote/auth/RemoteCrypto.h"
#include "support/Environment.h"
#include "support/Json.h"
#include "support/Time.h"

using namespace kestrane;

namespace {

// The broker this process plays: a loopback listener whose queued probes are
// taken off after every input, the identity store with the broker's operator,
// and the configuration directory the record lives in.
struct Broker {
    Broker() {
        listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.get(), SOMAXCONN) != 0) {
            fuzz::fail("loopback listener");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);

        const std::string root = fuzz::freshDirectory("app-broker");
        config = root + "/config";
        storage = root + "/broker";
        if (::mkdir(config.c_str(), 0700) != 0 || ::mkdir(storage.c_str(), 0700) != 0) fuzz::fail("mkdir");
        environment.set("TMPDIR", root);
        environment.set("HOME", root + "/home");
        environment.set("KESTRANE_CONFIG_DIR", config);
        DeviceIdentityStore store(DeviceIdentityStore::Location::explicitDirectory(storage + "/remote"), clock,
                                  ::getuid());
        (void)store.loadOrCreateDeviceIdentity();
        (void)store.pairOperator(RemoteCrypto::generateEd25519KeyPair().publicKeyBase64,
                                 std::string(LocalAppBrokerBridge::kOperatorLabel),
                                 std::string(LocalAppBrokerBridge::kOperatorKeyId), clock.now());
    }

    [[nodiscard]] std::string recordPath() const {
        return config + "/" + std::string(LocalAppBrokerBridge::kRecordFileName);
    }
    [[nodiscard]] std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

    // What a running daemon holds for its whole life.
    [[nodiscard]] UniqueFd holdLock() const {
        const std::string path = config + "/" + std::string(LocalAppBrokerBridge::kLockFileName);
        UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) fuzz::fail("broker lock");
        return lock;
    }

    std::optional<LocalAppBrokerBridge::HandOverPlan> plan(const std::vector<std::string>& arguments) {
        std::optional<LocalAppBrokerBridge::HandOverPlan> plan;
        try {
            plan = LocalAppBrokerBridge::planHandOver(CommandLine(arguments), false, environment, ::getuid(),
                                                      clock);
        } catch (...) {
            fuzz::fail("the hand-over let an exception escape");
        }
        // Every probe of the port waits in the queue: take them off.
        while (true) {
            UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!accepted) break;
        }
        return plan;
    }

    UniqueFd listener;
    uint16_t port = 0;
    std::string config;
    std::string storage;
    MapEnvironment environment;
    ManualClock clock{1'750'000'000.0};
    size_t inputs = 0;
};

Broker& broker() {
    static Broker instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    Broker& live = broker();
    const std::vector<std::string> plain = {"kestrane", "mcp"};
    const std::vector<std::string> withMemory = {"kestrane", "mcp", "--enable-memory"};

    // The file as it lies, with no broker holding the lock: never a plan.
    fuzz::writeFile(live.recordPath(), text);
    fuzz::require(!live.plan(plain), "a record was trusted without a live broker's lock");

    // The same record pointed at this process's identity store, with the lock
    // held: a plan only for this broker's endpoint and pid.
    std::optional<Json> record;
    try {
        record = parseJson(text);
    } catch (const JsonParseError&) {
    }
    if (record && record->is_object()) {
        (*record)["storageDir"] = live.storage;
        fuzz::writeFile(live.recordPath(), writeJson(*record, JsonStyle::pretty));
        const UniqueFd lock = live.holdLock();
        for (const auto& arguments : {plain, withMemory}) {
            const auto plan = live.plan(arguments);
            if (!plan) continue;
            const auto endpoint = record->find("endpoint");
            const auto pid = record->find("pid");
            fuzz::require(endpoint != record->end() && endpoint->is_string() && plan->endpoint == *endpoint,
                          "a plan names another endpoint than the record's");
            fuzz::require(pid != record->end() && pid->is_number_integer() && pid->get<int64_t>() == ::getpid(),
                          "a plan for a record naming another process");
            fuzz::require(!plan->token.empty(), "a plan without a token");
        }
    }

    // The record as the daemon writes it, for this broker, reads back as it.
    // Issuing the token costs most of an input's time: checked on the first
    // input and every 32nd after it.
    if (live.inputs++ % 32 != 0) return 0;
    const bool memory = size > 0 && (data[0] & 1) != 0;
    const Json written = {{"accessibilityTrusted", false},
                          {"enableMemory", memory},
                          {"endpoint", live.endpoint()},
                          {"operatorKeyId", LocalAppBrokerBridge::kOperatorKeyId},
                          {"pid", ::getpid()},
                          {"port", live.port},
                          {"storageDir", live.storage}};
    LocalAppBrokerBridge::writeSecureRegularFile0600(writeJson(written, JsonStyle::pretty), live.recordPath());
    const UniqueFd lock = live.holdLock();
    const auto plan = live.plan(plain);
    fuzz::require(plan && plan->endpoint == live.endpoint() && !plan->token.empty(),
                  "the daemon's own record does not read back");
    fuzz::require(live.plan(withMemory).has_value() == memory, "the memory flag does not read back");
    return 0;
}
