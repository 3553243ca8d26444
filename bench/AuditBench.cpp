// Audit log cost per event: appending one hash-chained event (lock, tail read,
// hash, write, fsync), the same from eight threads sharing one emitter, and
// verifying a whole log, reported per event. The emit
// benchmark runs on the temporary directory's file system (where the real log
// lives) and on /dev/shm, where fsync costs next to nothing, so the two figures
// split the durable write from the CPU work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "governance/AuditEmitter.h"

namespace {

using namespace kestrane;

// A fresh directory under `base`, removed with everything in it at scope end.
class ScratchDirectory {
  public:
    explicit ScratchDirectory(const std::string& base) {
        std::string pattern = base + "/kestrane-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + base);
        path_ = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string temporaryBase() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// What the tool-call pipeline records for a completed snapshot call.
AuditRecord typicalRecord() {
    AuditRecord record;
    record.eventType = AuditEventType::toolCompleted;
    record.toolName = "desktop_snapshot";
    record.action = "snapshot";
    record.refId = "@s1:e2";
    record.arguments = AuditScrubbing::Arguments{{"app", AnyCodable(std::string("MockEditor"))},
                                                 {"max_depth", AnyCodable(int64_t{12})}};
    record.outcome = "completed";
    record.executionTimeMs = 1.25;
    record.sanitizedSummary = std::map<std::string, std::string>{{"app", "MockEditor"}, {"element_count", "6"}};
    return record;
}

void BM_AuditEmit(benchmark::State& state) {
    const std::string base = state.range(0) ? "/dev/shm" : temporaryBase();
    state.SetLabel(base);
    ScratchDirectory directory(base);
    AuditEmitter emitter(directory.path() + "/audit.jsonl", ::getuid());
    const AuditRecord record = typicalRecord();
    for (auto _ : state) benchmark::DoNotOptimize(emitter.emit(record));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditEmit)->ArgName("shm")->Arg(0)->Arg(1)->UseRealTime();

// Calls from several threads into one emitter, on the temporary directory's
// file system: calls that wait while a write is under way share the next
// write and its fsync, so events per second grow with the threads while one
// thread is bound by fsync.
void BM_AuditEmitShared(benchmark::State& state) {
    static std::unique_ptr<ScratchDirectory> directory;
    static std::unique_ptr<AuditEmitter> emitter;
    if (state.thread_index() == 0) {
        directory = std::make_unique<ScratchDirectory>(temporaryBase());
        emitter = std::make_unique<AuditEmitter>(directory->path() + "/audit.jsonl", ::getuid());
    }
    const AuditRecord record = typicalRecord();
    for (auto _ : state) benchmark::DoNotOptimize(emitter->emit(record));
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        emitter.reset();
        directory.reset();
    }
}
BENCHMARK(BM_AuditEmitShared)->Threads(1)->Threads(8)->UseRealTime();

void BM_AuditVerify(benchmark::State& state) {
    ScratchDirectory directory("/dev/shm");
    AuditEmitter emitter(directory.path() + "/audit.jsonl", ::getuid());
    const AuditRecord record = typicalRecord();
    for (int64_t i = 0; i < state.range(0); ++i) (void)emitter.emit(record);
    for (auto _ : state) {
        const AuditVerification verification = emitter.verifyAuditLogIntegrity();
        if (!verification.isValid) {
            state.SkipWithError("the freshly written log does not verify");
            break;
        }
        benchmark::DoNotOptimize(verification);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AuditVerify)->ArgName("events")->Arg(100)->Arg(1000);

// The console output, plus the CPU time per event of every run of the
// /dev/shm emit benchmark, for the goal line printed at the end.
class GoalReporter : public benchmark::ConsoleReporter {
  public:
    using benchmark::ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            if (run.run_name.function_name != "BM_AuditEmit" || run.run_name.args != "shm:1") continue;
            shmMicroseconds_.push_back(run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) *
                                       1e6);
        }
    }

    // "audit CPU per event on /dev/shm  X us (goal at most 20 us) met|MISSED",
    // the median of the runs; nothing when the benchmark did not run.
    void printGoal() const {
        if (shmMicroseconds_.empty()) return;
        std::vector<double> sorted = shmMicroseconds_;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        constexpr double kGoalMicroseconds = 20.0;
        std::printf("audit CPU per event on /dev/shm  %.1f us (goal at most %.0f us) %s\n", median, kGoalMicroseconds,
                    median <= kGoalMicroseconds ? "met" : "MISSED");
    }

  private:
    std::vector<double> shmMicroseconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    reporter.printGoal();
    return 0;
}
