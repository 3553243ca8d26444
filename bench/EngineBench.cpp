// The engine's processMessage in-process, over the mock desktop: the cost of
// a message without the pipes. tools/call runs without an audit log, and with
// one on /dev/shm (the log's CPU work; the durable fsync is measured by the
// audit benchmark and the stdio driver). The runtime directory, which holds
// the reference store's session files and the audit log, is on /dev/shm too;
// each row's label says whether that is a tmpfs.
#include <benchmark/benchmark.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "desktop/DesktopStack.h"
#include "governance/AuditEmitter.h"
#include "mcp/MCPServerEngine.h"
#include "mock/MockAccessibilityDriver.h"
#include "support/Environment.h"
#include "support/Time.h"

namespace {

using namespace kestrane;

// The stdio server's object graph over the mock driver, with its runtime
// directory in a scratch directory of its own.
class EngineFixture {
  public:
    explicit EngineFixture(bool audited) {
        std::string pattern = "/dev/shm/kestrane-engine-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        directory_ = pattern;
        environment_.set("TMPDIR", directory_);
        environment_.set("HOME", directory_);
        const uid_t uid = ::getuid();
        const std::shared_ptr<DesktopService> service =
            buildDesktopStack(
                DesktopStackOptions{.driver = std::make_shared<MockAccessibilityDriver>(clock_),
                                    .host = {.environment = &environment_, .clock = &clock_, .uid = uid}})
                .service;
        std::shared_ptr<AuditEmitter> audit;
        if (audited) audit = std::make_shared<AuditEmitter>(std::nullopt, uid, clock_, environment_);
        engine_ = std::make_unique<MCPServerEngine>(MCPServerEngineOptions{.service = service,
                                                                           .extensionPack = nullptr,
                                                                           .toolFilter = nullptr,
                                                                           .brokerContext = std::nullopt,
                                                                           .auditEmitter = audit,
                                                                           .environment = &environment_,
                                                                           .clock = &clock_});
        (void)engine_->processMessage(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
        (void)engine_->processMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }
    ~EngineFixture() {
        engine_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    EngineFixture(const EngineFixture&) = delete;
    EngineFixture& operator=(const EngineFixture&) = delete;

    MCPServerEngine& engine() { return *engine_; }
    // Where the session files and the audit log live.
    [[nodiscard]] std::string fileSystemLabel() const {
        struct statfs info {};
        if (::statfs(directory_.c_str(), &info) != 0) return "files: statfs failed";
        return info.f_type == TMPFS_MAGIC ? "files on tmpfs" : "files NOT on tmpfs";
    }

  private:
    std::string directory_;
    MapEnvironment environment_;
    const Clock& clock_ = SystemClock::instance();
    std::unique_ptr<MCPServerEngine> engine_;
};

void run(benchmark::State& state, bool audited, const std::string& message) {
    EngineFixture fixture(audited);
    // The answer is checked once, outside the timed loop: a search of a
    // 13 KB answer costs more than the engine's work for it.
    const std::optional<std::string> first = fixture.engine().processMessage(message);
    if (!first || first->find("\"error\":{") != std::string::npos ||
        first->find("\"isError\":true") != std::string::npos) {
        state.SkipWithError(first ? first->c_str() : "no answer");
        return;
    }
    for (auto _ : state) {
        std::optional<std::string> answer = fixture.engine().processMessage(message);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["answer_bytes"] = static_cast<double>(first->size());
    state.SetLabel(fixture.fileSystemLabel());
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
const std::string kListApps =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"desktop_list_apps","arguments":{}}})";
const std::string kSnapshot =
    R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"desktop_snapshot","arguments":{"app":"MockEditor"}}})";

void BM_Ping(benchmark::State& state) { run(state, false, kPing); }
BENCHMARK(BM_Ping);

void BM_ToolsList(benchmark::State& state) { run(state, false, kToolsList); }
BENCHMARK(BM_ToolsList);

void BM_CallListApps(benchmark::State& state) { run(state, state.range(0) != 0, kListApps); }
BENCHMARK(BM_CallListApps)->ArgName("audited")->Arg(0)->Arg(1);

void BM_CallSnapshot(benchmark::State& state) { run(state, state.range(0) != 0, kSnapshot); }
BENCHMARK(BM_CallSnapshot)->ArgName("audited")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
