// End-to-end stdio benchmark driver. Starts MCP servers over pipes and
// measures what a client sees:
//   - cold start: from spawning the process to reading its initialize answer;
//   - N sequential requests of each kind (ping, tools/list, tools/call of
//     desktop_list_apps): calls per second (requests over the sum of their
//     round trips) and p50/p95/p99 latency;
//   - the server's peak resident set (VmHWM), read just before its input closes;
//   - the machine's fsync time for a small append, the floor under any durable
//     per-call log;
//   - for the subject alone, in a fresh process with its TMPDIR and HOME on
//     /dev/shm (so the audit log's fsync costs next to nothing): the round
//     trip of its first desktop_snapshot (of the mock editor) and its peak
//     resident set after --snapshots of them (1000 by default), beside the
//     floor's peak.
// The servers take turns: cold starts go round them, and the requests go in
// blocks (--block, 100 by default) round servers that are all started and
// idle but for their turn, with fsync samples between the rounds; a drift of
// the machine's load or disk then touches every figure alike. The first server
// named is the subject; its figures are put beside those of the servers named
// "floor" and "peer" as ratios.
//
//   stdio_bench [--requests N] [--warmup N] [--block N] [--cold-starts N]
//               [--fsync-samples N] [--kinds KIND[,KIND...]] [--snapshots N]
//               --server NAME=PROGRAM[ ARG...] [--server ...]
//
// --kinds keeps only the named request kinds ("ping", "tools/list",
// "tools/call"; all by default), e.g. to profile a server under one load.
//
// Each server runs with TMPDIR and HOME set to a fresh scratch directory of
// its own (removed at the end), so no run reads or leaves per-user state.
// Exit status: 0, or 1 when a server failed to start, answered with an error,
// or stopped answering (30 s per answer).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

extern char** environ;

namespace {

constexpr int kAnswerTimeoutMs = 30'000;

double monotonicSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// Where `needle` starts in `text`, or null. memmem, not std::string::find:
// find stops at every '"' of a JSON text to compare, which costs more than
// 10 us per search of a 13 KB answer and would be billed to the server.
const char* contains(std::string_view text, std::string_view needle) {
    return static_cast<const char*>(::memmem(text.data(), text.size(), needle.data(), needle.size()));
}

struct ServerSpec {
    std::string name;
    std::vector<std::string> argv;
};

struct Options {
    int requests = 2000;
    int warmup = 200;
    int coldStarts = 10;
    int fsyncSamples = 200;
    int block = 100;
    int snapshots = 1000;
    bool kinds[3] = {true, true, true};  // ping, tools/list, tools/call; see kKinds
    std::vector<ServerSpec> servers;
};

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        if (j > i) words.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return words;
}

int positiveNumber(std::string_view flag, const char* text) {
    int value = 0;
    const std::string_view s(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value < 1) {
        fail(std::string(flag) + " needs a positive whole number, not '" + std::string(s) + "'");
    }
    return value;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) fail("missing value after " + std::string(arg));
        const char* value = argv[++i];
        if (arg == "--requests") {
            options.requests = positiveNumber(arg, value);
        } else if (arg == "--warmup") {
            options.warmup = positiveNumber(arg, value);
        } else if (arg == "--cold-starts") {
            options.coldStarts = positiveNumber(arg, value);
        } else if (arg == "--block") {
            options.block = positiveNumber(arg, value);
        } else if (arg == "--snapshots") {
            options.snapshots = positiveNumber(arg, value);
        } else if (arg == "--fsync-samples") {
            options.fsyncSamples = positiveNumber(arg, value);
        } else if (arg == "--kinds") {
            std::fill(std::begin(options.kinds), std::end(options.kinds), false);
            std::string_view list = value;
            while (!list.empty()) {
                const size_t comma = list.find(',');
                const std::string_view kind = list.substr(0, comma);
                if (kind == "ping") {
                    options.kinds[0] = true;
                } else if (kind == "tools/list") {
                    options.kinds[1] = true;
                } else if (kind == "tools/call") {
                    options.kinds[2] = true;
                } else {
                    fail("--kinds takes ping, tools/list and tools/call, not '" + std::string(kind) + "'");
                }
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
        } else if (arg == "--server") {
            const std::string_view spec = value;
            const size_t eq = spec.find('=');
            if (eq == 0 || eq == std::string_view::npos) fail("--server needs NAME=PROGRAM[ ARG...]");
            ServerSpec server{std::string(spec.substr(0, eq)), splitWords(spec.substr(eq + 1))};
            if (server.argv.empty()) fail("--server " + server.name + " names no program");
            options.servers.push_back(std::move(server));
        } else {
            fail("unknown option " + std::string(arg));
        }
    }
    if (options.servers.empty()) fail("name at least one --server NAME=PROGRAM");
    return options;
}

// A scratch directory under the temporary directory, removed at scope end.
class ScratchDirectory {
  public:
    // Under TMPDIR (else /tmp), or under `base` when given.
    explicit ScratchDirectory(const char* base = nullptr) {
        const char* tmp = base != nullptr ? base : std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/stdio-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp: " + std::string(std::strerror(errno)));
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

// One running server on two pipes.
class ServerProcess {
  public:
    ServerProcess(const ServerSpec& spec, const std::string& home) {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
            fail("pipe2: " + std::string(std::strerror(errno)));
        }
        // The child's environment: ours with TMPDIR and HOME replaced.
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("TMPDIR=") || entry.starts_with("HOME=")) continue;
            environment.emplace_back(entry);
        }
        environment.push_back("TMPDIR=" + home);
        environment.push_back("HOME=" + home);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = spec.argv;
        std::vector<char*> argvp;
        for (auto& a : args) argvp.push_back(a.data());
        argvp.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ < 0) fail("fork: " + std::string(std::strerror(errno)));
        if (pid_ == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) ::dup2(devnull, 2);  // diagnostics are not measured
            ::execvpe(argvp[0], argvp.data(), envp.data());
            _exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
    }

    ~ServerProcess() { finish(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    void send(std::string_view line) {
        std::string data(line);
        data.push_back('\n');
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("the server closed its input");
            done += static_cast<size_t>(n);
        }
    }

    // The next line the server writes, without its line feed.
    std::string readLine() {
        for (;;) {
            const size_t lf = buffer_.find('\n', scanned_);
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                scanned_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty()) continue;
                return line;
            }
            scanned_ = buffer_.size();
            pollfd p{out_, POLLIN, 0};
            const int ready = ::poll(&p, 1, kAnswerTimeoutMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) fail("no answer within 30 s");
            char chunk[65536];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("the server ended its output");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Reads lines until the answer to `id`; server-initiated lines are skipped.
    std::string awaitAnswer(long id) {
        const std::string key = "\"id\":" + std::to_string(id);
        for (;;) {
            std::string line = readLine();
            const char* at = contains(line, key);
            if (at == nullptr) continue;
            const size_t after = static_cast<size_t>(at - line.data()) + key.size();
            if (after < line.size() && (line[after] == ',' || line[after] == '}')) return line;
        }
    }

    // VmHWM of the running server in KiB, or -1.
    [[nodiscard]] long peakResidentKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
        }
        return -1;
    }

    // Closes the server's input and reaps it; its exit status or -1.
    int finish() {
        if (pid_ <= 0) return -1;
        ::close(in_);
        // Drain what is left so a server blocked on a full pipe can exit.
        char chunk[4096];
        while (::read(out_, chunk, sizeof chunk) > 0) {
        }
        ::close(out_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    size_t scanned_ = 0;
};

bool isErrorAnswer(const std::string& line) {
    return contains(line, "\"error\":{") != nullptr || contains(line, "\"isError\":true") != nullptr;
}

const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"stdio-bench","version":"1.0.0"}}})";
const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

struct Kind {
    const char* label;
    std::string (*request)(long id);
};

const Kind kKinds[] = {
    {"ping", [](long id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }},
    {"tools/list",
     [](long id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})"; }},
    {"tools/call list_apps",
     [](long id) {
         return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                R"(,"method":"tools/call","params":{"name":"desktop_list_apps","arguments":{}}})";
     }},
};
constexpr size_t kKindCount = std::size(kKinds);
static_assert(std::extent_v<decltype(Options::kinds)> == kKindCount);

struct Latencies {
    double callsPerSecond = 0;
    double p50 = 0, p95 = 0, p99 = 0;  // seconds
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

Latencies summarize(std::vector<double> samples, double elapsed) {
    std::sort(samples.begin(), samples.end());
    return {static_cast<double>(samples.size()) / elapsed, percentile(samples, 50), percentile(samples, 95),
            percentile(samples, 99)};
}

struct ServerFigures {
    std::string name;
    double coldStartMedian = 0;  // seconds
    double coldStartMin = 0;
    Latencies kinds[kKindCount];
    long peakKiB = -1;
    long errors = 0;
};

// Spawn to initialize answer; the process then sees its input close.
double coldStart(const ServerSpec& spec, const std::string& home, long& errors) {
    const double start = monotonicSeconds();
    ServerProcess server(spec, home);
    server.send(kInitialize);
    const std::string answer = server.awaitAnswer(0);
    const double elapsed = monotonicSeconds() - start;
    if (isErrorAnswer(answer)) ++errors;
    server.finish();
    return elapsed;
}

// The appends of a durable log: a small write followed by fsync, on the file
// system of the temporary directory (where the audit log lives). Sampled in
// turns with the request blocks, so the disk's drift touches both alike.
class FsyncProbe {
  public:
    FsyncProbe() {
        path_ = directory_.path() + "/append.log";
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd_ < 0) fail("open " + path_ + ": " + std::strerror(errno));
    }
    ~FsyncProbe() { ::close(fd_); }
    FsyncProbe(const FsyncProbe&) = delete;
    FsyncProbe& operator=(const FsyncProbe&) = delete;

    void sample(int count) {
        const std::string line(300, 'x');
        for (int i = 0; i < count; ++i) {
            const double t0 = monotonicSeconds();
            if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd_) != 0) {
                fail("append and fsync failed: " + std::string(std::strerror(errno)));
            }
            times_.push_back(monotonicSeconds() - t0);
        }
    }
    [[nodiscard]] std::vector<double> sorted() const {
        std::vector<double> times = times_;
        std::sort(times.begin(), times.end());
        return times;
    }

  private:
    ScratchDirectory directory_;
    std::string path_;
    int fd_ = -1;
    std::vector<double> times_;
};

// One server, initialized and kept running while the others take their turns.
struct Session {
    const ServerSpec* spec = nullptr;
    std::unique_ptr<ServerProcess> process;
    long nextId = 1;
    std::vector<double> samples[kKindCount];
    double busy[kKindCount] = {};  // seconds of measured round trips

    // `count` sequential requests of kind `k`; measured unless a warm-up.
    // A round trip runs from sending the request to reading its answer; the
    // driver's own work around it (making the request, checking the answer)
    // is not counted.
    void run(size_t k, int count, bool measured, long& errors) {
        for (int i = 0; i < count; ++i, ++nextId) {
            const std::string request = kKinds[k].request(nextId);
            const double t0 = monotonicSeconds();
            process->send(request);
            const std::string answer = process->awaitAnswer(nextId);
            const double roundTrip = monotonicSeconds() - t0;
            if (measured) {
                samples[k].push_back(roundTrip);
                busy[k] += roundTrip;
            }
            if (isErrorAnswer(answer)) ++errors;
        }
    }
};

// Every server runs at once, idle but for its turn: for each kind, a warm-up,
// then blocks of requests that go round the servers until each has answered
// `requests`. A server's calls per second is its requests over the sum of
// their round trips.
void measureRequests(const Options& options, const std::vector<std::unique_ptr<ScratchDirectory>>& homes,
                     std::vector<ServerFigures>& figures, FsyncProbe& fsync) {
    std::vector<Session> sessions(options.servers.size());
    for (size_t s = 0; s < sessions.size(); ++s) {
        Session& session = sessions[s];
        session.spec = &options.servers[s];
        session.process = std::make_unique<ServerProcess>(options.servers[s], homes[s]->path());
        session.process->send(kInitialize);
        if (isErrorAnswer(session.process->awaitAnswer(0))) {
            fail(session.spec->name + ": initialize was answered with an error");
        }
        session.process->send(kInitialized);
    }
    const int rounds = (options.requests + options.block - 1) / options.block;
    const int fsyncPerRound = std::max(1, (options.fsyncSamples + rounds * static_cast<int>(kKindCount) - 1) /
                                              (rounds * static_cast<int>(kKindCount)));
    for (size_t k = 0; k < kKindCount; ++k) {
        if (!options.kinds[k]) continue;
        std::fprintf(stderr, "stdio_bench: %s\n", kKinds[k].label);
        for (size_t s = 0; s < sessions.size(); ++s) sessions[s].run(k, options.warmup, false, figures[s].errors);
        for (int done = 0; done < options.requests; done += options.block) {
            const int count = std::min(options.block, options.requests - done);
            for (size_t s = 0; s < sessions.size(); ++s) sessions[s].run(k, count, true, figures[s].errors);
            fsync.sample(fsyncPerRound);
        }
        for (size_t s = 0; s < sessions.size(); ++s) {
            figures[s].kinds[k] = summarize(std::move(sessions[s].samples[k]), sessions[s].busy[k]);
        }
    }
    for (size_t s = 0; s < sessions.size(); ++s) {
        figures[s].peakKiB = sessions[s].process->peakResidentKiB();
        const int status = sessions[s].process->finish();
        if (status != 0) {
            fail(sessions[s].spec->name + ": exited with status " + std::to_string(status) + " after its input closed");
        }
    }
}

struct SnapshotFigures {
    double first = 0;      // seconds, the first snapshot's round trip
    double median = 0;     // seconds, of the rest
    long peakKiB = -1;     // after all of them
};

// A fresh subject process takes `count` snapshots of the mock editor.
SnapshotFigures measureSnapshots(const ServerSpec& subject, const std::string& home, int count, long& errors) {
    ServerProcess process(subject, home);
    process.send(kInitialize);
    if (isErrorAnswer(process.awaitAnswer(0))) fail(subject.name + ": initialize was answered with an error");
    process.send(kInitialized);
    SnapshotFigures figures;
    std::vector<double> times;
    for (long id = 1; id <= count; ++id) {
        const std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                    R"(,"method":"tools/call","params":{"name":"desktop_snapshot",)"
                                    R"("arguments":{"app":"MockEditor"}}})";
        const double t0 = monotonicSeconds();
        process.send(request);
        const std::string answer = process.awaitAnswer(id);
        times.push_back(monotonicSeconds() - t0);
        if (isErrorAnswer(answer)) ++errors;
    }
    figures.first = times.front();
    std::vector<double> rest(times.begin() + 1, times.end());
    std::sort(rest.begin(), rest.end());
    figures.median = rest.empty() ? figures.first : percentile(rest, 50);
    figures.peakKiB = process.peakResidentKiB();
    if (process.finish() != 0) fail(subject.name + ": exited with an error after the snapshots");
    return figures;
}

struct FsyncFigures {
    double median = 0, p95 = 0;  // seconds
};

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string ratio(double subject, double other, bool higherIsBetter) {
    if (other <= 0 || subject <= 0) return "-";
    return fixed(higherIsBetter ? subject / other : other / subject, 2) + "x";
}

void printRow(const std::string& metric, const std::vector<std::string>& cells) {
    std::printf("%-30s", metric.c_str());
    for (const auto& c : cells) std::printf(" %14s", c.c_str());
    std::printf("\n");
}

void report(const Options& options, const std::vector<ServerFigures>& all, const FsyncFigures& fsync,
            const std::optional<SnapshotFigures>& snapshots) {
    const ServerFigures& subject = all.front();
    const ServerFigures* floor = nullptr;
    const ServerFigures* peer = nullptr;
    for (size_t i = 1; i < all.size(); ++i) {
        if (all[i].name == "floor") floor = &all[i];
        if (all[i].name == "peer") peer = &all[i];
    }
    std::printf(
        "stdio round trips: %d measured requests per kind in blocks of %d after %d warm-up, %d cold starts, %ld cores\n\n",
        options.requests, options.block, options.warmup, options.coldStarts, ::sysconf(_SC_NPROCESSORS_ONLN));

    std::vector<std::string> header;
    for (const auto& f : all) header.push_back(f.name);
    if (floor) header.push_back(subject.name + "/floor");
    if (peer) header.push_back(subject.name + "/peer");
    printRow("", header);

    // Ratios read "how many times better the subject is" (speed: subject over
    // other; time and memory: other over subject), so above 1 is better.
    auto row = [&](const std::string& metric, auto value, int decimals, bool higherIsBetter) {
        std::vector<std::string> cells;
        for (const auto& f : all) cells.push_back(fixed(value(f), decimals));
        if (floor) cells.push_back(ratio(value(subject), value(*floor), higherIsBetter));
        if (peer) cells.push_back(ratio(value(subject), value(*peer), higherIsBetter));
        printRow(metric, cells);
    };
    row("cold start median (ms)", [](const ServerFigures& f) { return f.coldStartMedian * 1e3; }, 2, false);
    row("cold start best (ms)", [](const ServerFigures& f) { return f.coldStartMin * 1e3; }, 2, false);
    for (size_t k = 0; k < kKindCount; ++k) {
        if (!options.kinds[k]) continue;
        const std::string label = kKinds[k].label;
        row(label + " calls/s", [k](const ServerFigures& f) { return f.kinds[k].callsPerSecond; }, 0, true);
        row(label + " p50 (us)", [k](const ServerFigures& f) { return f.kinds[k].p50 * 1e6; }, 1, false);
        row(label + " p95 (us)", [k](const ServerFigures& f) { return f.kinds[k].p95 * 1e6; }, 1, false);
        row(label + " p99 (us)", [k](const ServerFigures& f) { return f.kinds[k].p99 * 1e6; }, 1, false);
    }
    row("peak RSS VmHWM (MiB)", [](const ServerFigures& f) { return static_cast<double>(f.peakKiB) / 1024.0; }, 2,
        false);

    const double twoFsyncRate = fsync.median > 0 ? 1.0 / (2.0 * fsync.median) : 0;
    std::printf("\nfsync of a 300-byte append: median %s us, p95 %s us; two per call allow %s calls/s\n",
                fixed(fsync.median * 1e6, 1).c_str(), fixed(fsync.p95 * 1e6, 1).c_str(),
                fixed(twoFsyncRate, 0).c_str());

    std::printf("\nGoals for %s (measured, informational):\n", subject.name.c_str());
    auto goal = [](const char* text, bool known, double value, double want, const char* unit) {
        if (!known) {
            std::printf("  %-44s not measured\n", text);
            return;
        }
        std::printf("  %-44s %8s%s (goal %s%s) %s\n", text, fixed(value, 2).c_str(), unit, fixed(want, 2).c_str(), unit,
                    value >= want ? "met" : "MISSED");
    };
    goal("ping rate / floor's", floor != nullptr && options.kinds[0],
         floor ? subject.kinds[0].callsPerSecond / floor->kinds[0].callsPerSecond : 0, 0.80, "");
    goal("tools/list rate / floor's", floor != nullptr && options.kinds[1],
         floor ? subject.kinds[1].callsPerSecond / floor->kinds[1].callsPerSecond : 0, 0.50, "");
    goal("tools/list rate / peer's", peer != nullptr && options.kinds[1],
         peer ? subject.kinds[1].callsPerSecond / peer->kinds[1].callsPerSecond : 0, 1.0, "x");
    // At most twice the floor's cold start: the floor's time over ours.
    goal("cold start speed / floor's", floor != nullptr,
         floor ? floor->coldStartMedian / subject.coldStartMedian : 0, 0.50, "");
    goal("audited tools/call / two-fsync rate", twoFsyncRate > 0 && options.kinds[2], subject.kinds[2].callsPerSecond / twoFsyncRate, 0.80,
         "");
    std::printf("  %-44s %8s MiB (goal at most 8.00 MiB) %s\n", "peak RSS",
                fixed(static_cast<double>(subject.peakKiB) / 1024.0, 2).c_str(),
                subject.peakKiB >= 0 && subject.peakKiB <= 8 * 1024 ? "met" : "MISSED");
    if (snapshots) {
        const std::string label = "peak RSS after " + std::to_string(options.snapshots) + " mock snapshots";
        std::printf("  %-44s %8s MiB (goal at most 8.00 MiB; the floor's %s MiB) %s\n", label.c_str(),
                    fixed(static_cast<double>(snapshots->peakKiB) / 1024.0, 2).c_str(),
                    floor ? fixed(static_cast<double>(floor->peakKiB) / 1024.0, 2).c_str() : "-",
                    snapshots->peakKiB >= 0 && snapshots->peakKiB <= 8 * 1024 ? "met" : "MISSED");
        std::printf("  %-44s %8s ms (goal at most 2.00 ms; later ones %s ms) %s\n", "first mock snapshot",
                    fixed(snapshots->first * 1e3, 2).c_str(), fixed(snapshots->median * 1e3, 2).c_str(),
                    snapshots->first <= 0.002 ? "met" : "MISSED");
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    try {
        const Options options = parseOptions(argc, argv);
        std::vector<ServerFigures> figures(options.servers.size());
        std::vector<std::unique_ptr<ScratchDirectory>> homes;
        for (size_t s = 0; s < options.servers.size(); ++s) {
            figures[s].name = options.servers[s].name;
            homes.push_back(std::make_unique<ScratchDirectory>());
        }
        // Cold starts in turns, so a drift of the machine touches every server alike.
        std::vector<std::vector<double>> starts(options.servers.size());
        for (int round = 0; round < options.coldStarts; ++round) {
            for (size_t s = 0; s < options.servers.size(); ++s) {
                starts[s].push_back(coldStart(options.servers[s], homes[s]->path(), figures[s].errors));
            }
        }
        for (size_t s = 0; s < options.servers.size(); ++s) {
            std::sort(starts[s].begin(), starts[s].end());
            figures[s].coldStartMedian = percentile(starts[s], 50);
            figures[s].coldStartMin = starts[s].front();
        }
        FsyncProbe probe;
        measureRequests(options, homes, figures, probe);
        const std::vector<double> fsyncTimes = probe.sorted();
        const FsyncFigures fsync{percentile(fsyncTimes, 50), percentile(fsyncTimes, 95)};
        std::optional<SnapshotFigures> snapshots;
        if (options.servers.front().name == "kestrane") {
            std::fprintf(stderr, "stdio_bench: mock snapshots\n");
            // On /dev/shm where there is one: each snapshot is audited, and the
            // two fsyncs (measured above) would hide the snapshot's own time.
            const ScratchDirectory home(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr);
            snapshots = measureSnapshots(options.servers.front(), home.path(), options.snapshots, figures.front().errors);
        }
        report(options, figures, fsync, snapshots);
        long errors = 0;
        for (const auto& f : figures) {
            if (f.errors > 0) std::fprintf(stderr, "stdio_bench: %s answered %ld requests with an error\n",
                                           f.name.c_str(), f.errors);
            errors += f.errors;
        }
        return errors == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stdio_bench: %s\n", e.what());
        return 1;
    }
}
