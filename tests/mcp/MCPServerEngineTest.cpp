#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "EngineTestSupport.h"
#include "FakeDesktopService.h"
#include "core/KestraneIdentity.h"
#include "mcp/MCPServerEngine.h"
#include "mcp/PlainRequest.h"
#include "mcp/ToolRegistry.h"
#include "support/Files.h"

namespace kestrane {
namespace {

using testing::answerOf;
using testing::FakeDesktopService;
using testing::TempDir;

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
constexpr std::string_view kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

class NameFilter final : public MCPToolFilter {
  public:
    std::set<std::string, std::less<>> refused;
    [[nodiscard]] bool isToolAllowed(std::string_view name) const override { return !refused.contains(name); }
};

class ListedPack final : public MCPExtensionToolPack {
  public:
    [[nodiscard]] std::vector<MCPTool> tools() const override {
        return {makeMCPTool("fs_read", std::nullopt, "Read a file.", MCPToolInputSchema{}),
                makeMCPTool("fs_stat", std::nullopt, "Stat a file.", MCPToolInputSchema{})};
    }
    [[nodiscard]] bool handlesTool(const std::string& name) const override {
        return name == "fs_read" || name == "fs_stat";
    }
    Json dispatchTool(const std::string&, const Json&) override { return Json::object(); }
};

// Owns an engine over files in a per-test directory: input, output and the
// diagnostics log.
class MCPServerEngineTest : public ::testing::Test {
  protected:
    TempDir dir;
    ManualClock clock{1'700'000'000.0};
    MapEnvironment environment;
    std::shared_ptr<FakeDesktopService> service = std::make_shared<FakeDesktopService>();
    UniqueFd log{::open((dir / "stderr.log").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600)};

    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    [[nodiscard]] MCPServerEngineOptions options(int in = -1, int out = -1) {
        MCPServerEngineOptions o;
        o.service = service;
        o.inputFd = in;
        o.outputFd = out;
        o.errorFd = log.get();
        o.environment = &environment;
        o.clock = &clock;
        return o;
    }
    [[nodiscard]] std::unique_ptr<MCPServerEngine> engine(MCPServerEngineOptions o) {
        return std::make_unique<MCPServerEngine>(std::move(o));
    }
    [[nodiscard]] std::unique_ptr<MCPServerEngine> engine() { return engine(options()); }
    // An engine whose tools/list passes through `filter` and lists `pack`'s tools.
    [[nodiscard]] std::unique_ptr<MCPServerEngine> engine(std::shared_ptr<MCPToolFilter> filter,
                                                          std::shared_ptr<MCPExtensionToolPack> pack) {
        auto o = options();
        o.toolFilter = std::move(filter);
        o.extensionPack = std::move(pack);
        return engine(std::move(o));
    }

    [[nodiscard]] std::string logText() const { return readFileNoFollow((dir / "stderr.log")); }

    // Runs the loop over `input` (a file) and returns what it wrote.
    std::string runLoop(MCPServerEngine* existing, const std::string& input) {
        std::string in = (dir / "stdin"), out = (dir / "stdout");
        atomicReplace(in, input);
        UniqueFd inFd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd outFd(::open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
        std::unique_ptr<MCPServerEngine> own;
        if (existing == nullptr) {
            own = engine(options(inFd.get(), outFd.get()));
            existing = own.get();
        } else {
            ADD_FAILURE() << "the loop needs an engine over its own descriptors";
        }
        existing->run();
        return readFileNoFollow(out);
    }
    std::string runLoop(const std::string& input) { return runLoop(nullptr, input); }
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "output ends without a line feed";
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string deepNesting(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(MCPServerEngineTest, MalformedMessagesGetTheirErrorAnswers) {
    struct Case {
        std::string message;
        std::string want;
    };
    const std::string parseError =
        R"({"error":{"code":-32700,"message":"Parse error: Invalid JSON"},"id":null,"jsonrpc":"2.0"})";
    auto invalid = [](std::string_view id) {
        return R"({"error":{"code":-32600,"message":"Invalid Request: Malformed JSON-RPC 2.0 envelope"},"id":)" +
               std::string(id) + R"(,"jsonrpc":"2.0"})";
    };
    const Case cases[] = {
        {"[]", parseError},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", parseError},
        {"   ", parseError},
        {"garbage", parseError},
        {"42", parseError},
        {"\"text\"", parseError},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", parseError},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xC3\x28\"}", parseError},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":" + deepNesting(600) + "}",
         parseError},
        {deepNesting(200000), parseError},
        {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", invalid("3")},
        {R"({"jsonrpc":"2.0"})", invalid("null")},
        {R"({"jsonrpc":2.0,"id":"a","method":"ping"})", invalid("\"a\"")},
        {R"({"jsonrpc":"2.0 ","id":4.5,"method":"ping"})", invalid("4")},
        {R"({"jsonrpc":"2.0","id":1,"method":7})", invalid("1")},
        {R"({"id":1,"method":"ping"})", invalid("1")},
    };
    auto e = engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 80));
        std::optional<std::string> answer = e->processMessage(c.message);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, c.want);
    }
}

TEST_F(MCPServerEngineTest, BeforeInitializeOnlyPingAndInitializeAreServed) {
    auto e = engine();
    EXPECT_EQ(*e->processMessage(R"({"jsonrpc":"2.0","id":"p","method":"ping","params":[1]})"),
              R"({"id":"p","jsonrpc":"2.0","result":{}})");
    const std::string notInitialized =
        R"({"error":{"code":-32002,"message":"Server not initialized: 'initialize' must precede tool requests"},"id":5,"jsonrpc":"2.0"})";
    for (std::string_view method :
         {"tools/list", "tools/call", "no/such/method", "notifications/initialized"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(*e->processMessage(R"({"jsonrpc":"2.0","id":5,"method":")" + std::string(method) + "\"}"),
                  notInitialized);
    }
    EXPECT_TRUE(service->calls().empty());
    EXPECT_EQ(e->state(), MCPServerEngine::ServerState::uninitialized);
}

TEST_F(MCPServerEngineTest, NotificationsNeverAnswerInAnyState) {
    auto e = engine();
    for (std::string_view method :
         {"initialize", "tools/list", "notifications/cancelled", "$/cancelRequest", "something/else"}) {
        SCOPED_TRACE(method);
        EXPECT_FALSE(
            e->processMessage(R"({"jsonrpc":"2.0","method":")" + std::string(method) + "\"}").has_value());
    }
    // "initialize" without an id was absorbed and changed nothing.
    EXPECT_EQ(e->state(), MCPServerEngine::ServerState::uninitialized);

    EXPECT_FALSE(e->processMessage(kInitialized).has_value());
    EXPECT_EQ(e->state(), MCPServerEngine::ServerState::initialized);
    EXPECT_FALSE(e->processMessage(R"({"jsonrpc":"2.0","method":"initialized","params":5})").has_value());

    // With an id it is a request, and there is no such method.
    EXPECT_EQ(answerOf(e->processMessage(
                  R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})"))["error"]["code"],
              -32601);
    // A request whose id is null is answered with the null id.
    EXPECT_EQ(*e->processMessage(R"({"jsonrpc":"2.0","id":null,"method":"ping"})"),
              R"({"id":null,"jsonrpc":"2.0","result":{}})");

    EXPECT_EQ(logText(),
              "[ORVANTO_MCP] [2023-11-14T22:13:20Z] Absorbed notification: initialize\n"
              "[ORVANTO_MCP] [2023-11-14T22:13:20Z] Absorbed notification: tools/list\n"
              "[ORVANTO_MCP] [2023-11-14T22:13:20Z] Request cancellation received.\n"
              "[ORVANTO_MCP] [2023-11-14T22:13:20Z] Request cancellation received.\n"
              "[ORVANTO_MCP] [2023-11-14T22:13:20Z] Absorbed notification: something/else\n"
              "[ORVANTO_MCP] [2023-11-14T22:13:20Z] Received initialized notification. Server is active.\n"
              "[ORVANTO_MCP] [2023-11-14T22:13:20Z] Received initialized notification. Server is active.\n");
}

TEST_F(MCPServerEngineTest, InitializeNegotiatesTheVersion) {
    struct Case {
        std::string_view params;
        std::string_view want;
    };
    constexpr Case cases[] = {
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2025-03-26"})", "2024-11-05"},
        {R"({"protocolVersion":"2026-01-01"})", "2025-06-18"},
        {R"({"protocolVersion":"abc"})", "2025-06-18"},
        {R"({"protocolVersion":""})", "2024-11-05"},
        {R"({"protocolVersion":20250618})", "2024-11-05"},
        {R"({})", "2024-11-05"},
        {R"([1,2])", "2024-11-05"},
        {R"("2025-06-18")", "2024-11-05"},
    };
    auto e = engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        Json answer = answerOf(e->processMessage(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + std::string(c.params) + "}"));
        EXPECT_EQ(answer["result"]["protocolVersion"], c.want);
        EXPECT_EQ(e->state(), MCPServerEngine::ServerState::initializing);
    }
    Json bare = answerOf(e->processMessage(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
    EXPECT_EQ(bare["result"]["protocolVersion"], "2024-11-05");
}

TEST_F(MCPServerEngineTest, InitializeAnswerHasSortedKeysAndTheFixedInstructions) {
    auto e = engine();
    std::string answer = *e->processMessage(kInitialize);
    EXPECT_EQ(
        answer.rfind(
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":")",
            0),
        0u)
        << answer;
    EXPECT_NE(answer.find(
                  R"(","protocolVersion":"2025-06-18","serverInfo":{"icons":[{"mimeType":"image\/svg+xml")"),
              std::string::npos)
        << answer;
    Json result = parseJson(answer)["result"];
    EXPECT_EQ(result["serverInfo"]["name"], "orvanto-kestrane");
    EXPECT_EQ(result["serverInfo"]["title"], "Orvanto Kestrane");
    EXPECT_EQ(result["serverInfo"]["version"], "1.3.0");
    EXPECT_EQ(result["serverInfo"]["websiteUrl"], std::string(KestraneIdentity::page));
    EXPECT_EQ(result["serverInfo"]["icons"].size(), 2u);
    EXPECT_EQ(result["capabilities"].size(), 1u);

    const std::string instructions = result["instructions"];
    EXPECT_EQ(instructions, MCPServerEngine::instructions());
    EXPECT_EQ(instructions.rfind("Handshake: orvanto-kestrane 1.3.0. Orvanto Kestrane is a free local Linux "
                                 "desktop accessibility MCP server. The command is kestrane. Page: ",
                                 0),
              0u);
    // Typing is off in the default mode; the text must not claim otherwise.
    EXPECT_EQ(instructions.find("Typing is enabled."), std::string::npos);
    EXPECT_NE(
        instructions.find(". It starts with no account and no broker file. Typing is off unless the server "
                          "starts with --interaction-mode handover or isolated. Use desktop_snapshot"),
        std::string::npos);
    EXPECT_TRUE(
        instructions.ends_with("A person runs kestrane approve <ticketId>, then the caller retries with "
                               "approval_ticket. This server cannot "
                               "approve its own tickets. Destructive shortcuts stay blocked."));
}

TEST_F(MCPServerEngineTest, IdsAreEchoedInTheirExtractedForm) {
    struct Case {
        std::string_view id;
        std::string_view echoed;
    };
    constexpr Case cases[] = {
        {"7.9", "7"},   {"true", "1"},   {"false", "0"},   {"\"7\"", "\"7\""}, {"null", "null"},
        {"{}", "null"}, {"[3]", "null"}, {"1e19", "null"}, {"-7.9", "-7"},
    };
    auto e = engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(*e->processMessage(R"({"jsonrpc":"2.0","method":"ping","id":)" + std::string(c.id) + "}"),
                  R"({"id":)" + std::string(c.echoed) + R"(,"jsonrpc":"2.0","result":{}})");
    }
}

// Plain requests are answered without the full reading; the same request
// made unplain (a fraction in an extra member sends it to the parser) must
// get the same bytes, before and after the handshake.
TEST_F(MCPServerEngineTest, PlainRequestsGetTheAnswersOfTheFullReading) {
    auto filter = std::make_shared<NameFilter>();
    filter->refused = {"desktop_click", "fs_stat"};
    auto e = engine(filter, std::make_shared<ListedPack>());

    const std::string ids[] = {"0", "-1", "999999999999999999", R"("a/b")", R"("")", R"("7")"};
    std::vector<std::string> plain;
    for (const std::string& id : ids) {
        for (std::string_view method : {"ping", "tools/list", "tools/call", "nope"}) {
            plain.push_back(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + std::string(method) + "\"}");
            plain.push_back(R"( {"method":")" + std::string(method) + R"(","params":{"cursor":[1,null]},"id":)" + id +
                            R"(,"jsonrpc":"2.0"} )");
        }
        plain.push_back(R"({"jsonrpc":"1.0","id":)" + id + R"(,"method":"ping"})");
    }
    for (const bool initialized : {false, true}) {
        if (initialized) (void)e->processMessage(kInitialize);
        for (const std::string& message : plain) {
            SCOPED_TRACE(message);
            const size_t close = message.rfind('}');
            const std::string unplain = message.substr(0, close) + R"(,"pad":0.5)" + message.substr(close);
            ASSERT_TRUE(scanPlainRequest(message).has_value());
            ASSERT_FALSE(scanPlainRequest(unplain).has_value());
            const std::optional<std::string> answer = e->processMessage(message);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer, e->processMessage(unplain));
        }
    }
}

TEST_F(MCPServerEngineTest, ToolsListIsTheCatalogueThenThePackFilteredInOrder) {
    auto filter = std::make_shared<NameFilter>();
    auto e = engine(filter, std::make_shared<ListedPack>());
    (void)e->processMessage(kInitialize);

    auto names = [&] {
        std::vector<std::string> out;
        Json answer = answerOf(e->processMessage(kToolsList));
        for (const Json& tool : answer["result"]["tools"]) out.push_back(tool["name"]);
        return out;
    };
    std::vector<std::string> all;
    for (const MCPTool& tool : ToolRegistry::allTools()) all.push_back(tool.name);
    all.push_back("fs_read");
    all.push_back("fs_stat");
    EXPECT_EQ(names(), all);

    filter->refused = {"desktop_click", "fs_read"};
    std::vector<std::string> kept;
    for (const std::string& name : all) {
        if (!filter->refused.contains(name)) kept.push_back(name);
    }
    EXPECT_EQ(names(), kept);

    // The full records, exactly as the catalogue encodes them.
    Json first = answerOf(e->processMessage(kToolsList))["result"]["tools"][0];
    EXPECT_EQ(first, toJson(ToolRegistry::allTools()[0]));
}

// A pack whose list follows a switch read at every call, and whose one
// tool's description and whose order can change while serving. With
// `namesRevision` it names a revision that moves with each of those.
class SwitchedPack final : public MCPExtensionToolPack {
  public:
    SwitchedPack(const Environment& environment, bool namesRevision)
        : environment_(environment), namesRevision_(namesRevision) {}
    void setDescription(std::string text) {
        description_ = std::move(text);
        ++edits_;
    }
    void setReversed(bool reversed) {
        reversed_ = reversed;
        ++edits_;
    }
    // Runs once at the start of the next tools(), after the caller may have
    // read the revision: a switch flipped between the two reads.
    std::function<void()> duringNextList;
    mutable int lists = 0;

    [[nodiscard]] std::vector<MCPTool> tools() const override {
        ++lists;
        if (duringNextList) std::exchange(const_cast<SwitchedPack*>(this)->duringNextList, {})();
        if (environment_.flag("KESTRANE_DISABLE_COMMANDER")) return {};
        std::vector<MCPTool> listed = {makeMCPTool("fs_read", std::nullopt, description_, MCPToolInputSchema{}),
                                       makeMCPTool("fs_stat", std::nullopt, "Stat a file.", MCPToolInputSchema{})};
        if (reversed_) std::reverse(listed.begin(), listed.end());
        return listed;
    }
    [[nodiscard]] std::optional<uint64_t> toolsRevision() const override {
        if (!namesRevision_) return std::nullopt;
        return edits_ * 2 + (environment_.flag("KESTRANE_DISABLE_COMMANDER") ? 1 : 0);
    }
    [[nodiscard]] bool handlesTool(const std::string& name) const override {
        return name == "fs_read" || name == "fs_stat";
    }
    Json dispatchTool(const std::string&, const Json&) override { return Json::object(); }

  private:
    const Environment& environment_;
    const bool namesRevision_;
    std::string description_ = "Read a file.";
    bool reversed_ = false;
    uint64_t edits_ = 0;
};

// Byte for byte what the plain writer makes of the list at this moment (the
// pack's count of lists is left as it was).
std::string plainToolsList(const Json& id, const SwitchedPack& pack, const MCPToolFilter& filter) {
    Json tools = Json::array();
    std::vector<MCPTool> all = ToolRegistry::allTools();
    const int lists = pack.lists;
    for (const MCPTool& tool : pack.tools()) all.push_back(tool);
    pack.lists = lists;
    for (const MCPTool& tool : all) {
        if (filter.isToolAllowed(tool.name)) tools.push_back(toJson(tool));
    }
    return writeJson(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", {{"tools", tools}}}});
}

// The engine's answer (asked first, so its reads come before the plain
// encoding's) must be the plain encoding.
void expectPlainToolsList(MCPServerEngine& e, int64_t id, const SwitchedPack& pack, const MCPToolFilter& filter) {
    const std::optional<std::string> answer =
        e.processMessage(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})");
    EXPECT_EQ(answer, plainToolsList(id, pack, filter));
}

// The list is served from encodings kept between calls; every answer must
// still be byte for byte the plain encoding of what is listed at that moment,
// whether the pack names revisions of its list or not.
TEST_F(MCPServerEngineTest, ToolsListAnswersFollowEveryChangeBetweenCalls) {
    auto filter = std::make_shared<NameFilter>();
    for (const bool namesRevision : {false, true}) {
        SCOPED_TRACE(namesRevision ? "pack names revisions" : "pack names no revision");
        filter->refused.clear();
        environment.unset("KESTRANE_DISABLE_COMMANDER");
        auto pack = std::make_shared<SwitchedPack>(environment, namesRevision);
        auto e = engine(filter, pack);
        (void)e->processMessage(kInitialize);

        struct Step {
            const char* label;
            std::function<void()> change;
        };
        const Step steps[] = {
            {"first", [] {}},
            {"again, unchanged", [] {}},
            {"switch on", [&] { environment.set("KESTRANE_DISABLE_COMMANDER", "1"); }},
            {"switch off", [&] { environment.unset("KESTRANE_DISABLE_COMMANDER"); }},
            {"description changed", [&] { pack->setDescription("Read a file/directory \"quoted\"."); }},
            {"description changed back", [&] { pack->setDescription("Read a file."); }},
            {"pack order reversed", [&] { pack->setReversed(true); }},
            {"filtered", [&] { filter->refused = {"desktop_click", "fs_stat"}; }},
            {"catalogue tool refused instead", [&] { filter->refused = {"desktop_type", "fs_stat"}; }},
            {"unfiltered", [&] { filter->refused.clear(); }},
        };
        int64_t id = 10;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.label);
            step.change();
            ++id;
            expectPlainToolsList(*e, id, *pack, *filter);
        }
        // A string id is echoed in the same assembled answer.
        EXPECT_EQ(e->processMessage(R"({"jsonrpc":"2.0","id":"a/b","method":"tools/list"})"),
                  plainToolsList("a/b", *pack, *filter));
    }
}

// A pack that names its revision is asked for its list only when the
// revision moves, and a list is kept only under the revision it was read at.
TEST_F(MCPServerEngineTest, APackListIsKeptOnlyUnderItsOwnRevision) {
    auto filter = std::make_shared<NameFilter>();
    auto pack = std::make_shared<SwitchedPack>(environment, true);
    auto e = engine(filter, pack);
    (void)e->processMessage(kInitialize);

    expectPlainToolsList(*e, 1, *pack, *filter);
    expectPlainToolsList(*e, 2, *pack, *filter);
    EXPECT_EQ(pack->lists, 1);

    // The switch flips after the revision was read and before the list is:
    // what comes back belongs to the new revision and must not be kept
    // under the old one, which is current again at the next call.
    pack->duringNextList = [&] { environment.set("KESTRANE_DISABLE_COMMANDER", "1"); };
    pack->setReversed(true);
    expectPlainToolsList(*e, 3, *pack, *filter);
    environment.unset("KESTRANE_DISABLE_COMMANDER");
    expectPlainToolsList(*e, 4, *pack, *filter);
    expectPlainToolsList(*e, 5, *pack, *filter);
    EXPECT_EQ(pack->lists, 3);
}

TEST_F(MCPServerEngineTest, ConcurrentCallersShareOneEngine) {
    auto e = engine();
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const int id = t * 1000 + i;
                std::string ping = R"({"jsonrpc":"2.0","method":"ping","id":)" + std::to_string(id) + "}";
                if (e->processMessage(ping) !=
                    R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})") {
                    ++wrong[t];
                }
                if (i % 3 == 0) (void)e->processMessage(kInitialized);
                if (i % 5 == 0) (void)e->processMessage(kInitialize);
                std::optional<std::string> call =
                    e->processMessage(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                      R"(,"method":"tools/call","params":{"name":"status"}})");
                Json answer = answerOf(call);
                // Either served, or refused before the first handshake step.
                if (!answer.contains("result") && answer["error"]["code"] != -32002) ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    (void)e->processMessage(kInitialized);
    EXPECT_EQ(e->state(), MCPServerEngine::ServerState::initialized);
}

// ----- The stdio loop -----

TEST_F(MCPServerEngineTest, HandshakeAndToolsListPrintExactlyTwoLines) {
    std::string out = runLoop(std::string(kInitialize) + "\n" + std::string(kInitialized) + "\n" +
                              std::string(kToolsList) + "\n");
    std::vector<std::string> lines = linesOf(out);
    ASSERT_EQ(lines.size(), 2u);
    Json init = parseJson(lines[0]);
    EXPECT_EQ(init["id"], 1);
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
    Json list = parseJson(lines[1]);
    ASSERT_EQ(list["result"]["tools"].size(), 17u);
    for (size_t i = 0; i < 17; ++i)
        EXPECT_EQ(list["result"]["tools"][i]["name"], ToolRegistry::allTools()[i].name);
    EXPECT_EQ(logText(),
              "[ORVANTO_MCP] [2023-11-14T22:13:20Z] Starting MCPServerEngine on standard input/output...\n"
              "[ORVANTO_MCP] [2023-11-14T22:13:20Z] Received initialized notification. Server is active.\n"
              "[ORVANTO_MCP] [2023-11-14T22:13:20Z] Standard input EOF reached. Exiting engine loop.\n");
}

// Every answer reaches the client as one write holding the whole line: over a
// packet socket each write is one packet, so a line split across writes shows.
TEST_F(MCPServerEngineTest, EachAnswerIsOneWriteOfTheLineAndItsLineFeed) {
    const std::string stream = std::string(kInitialize) + "\n" + std::string(kInitialized) + "\n" +
                               std::string(kToolsList) + "\n" + R"({"jsonrpc":"2.0","method":"ping","id":7})" +
                               "\n" + "not json\n";
    const std::vector<std::string> want = linesOf(runLoop(stream));
    ASSERT_EQ(want.size(), 4u);

    std::string in = (dir / "stdin-packets");
    atomicReplace(in, stream);
    UniqueFd inFd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    int out[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out), 0);
    UniqueFd reader(out[0]), writer(out[1]);
    auto e = engine(options(inFd.get(), writer.get()));
    e->run();
    writer.reset();

    std::vector<std::string> packets;
    std::string packet(64 * 1024, '\0');
    for (;;) {
        const ssize_t n = ::recv(reader.get(), packet.data(), packet.size(), 0);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        packets.emplace_back(packet.data(), static_cast<size_t>(n));
    }
    ASSERT_EQ(packets.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(packets[i], want[i] + "\n") << i;
}

// A ping with the id `id`, padded to exactly `size` bytes.
std::string pingOfSize(const std::string& id, size_t size) {
    const std::string head = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping","params":{"pad":")";
    const std::string tail = "\"}}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(MCPServerEngineTest, BadLinesGetErrorsAndTheLoopKeepsServing) {
    const std::string hugeGarbage(5 * 1024 * 1024, 'g');
    const std::string hugeValid = pingOfSize("big", MCPServerEngine::maxLineBytes);
    std::string input;
    for (const std::string& line :
         {std::string("[]"), std::string("garbage"), hugeGarbage, deepNesting(100000), hugeValid,
          std::string(R"({"jsonrpc":"2.0","id":6,"method":"ping"})")}) {
        input += line + "\n";
    }
    std::vector<std::string> lines = linesOf(runLoop(input));
    ASSERT_EQ(lines.size(), 6u);
    const std::string parseError =
        R"({"error":{"code":-32700,"message":"Parse error: Invalid JSON"},"id":null,"jsonrpc":"2.0"})";
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i], parseError) << i;
    EXPECT_EQ(lines[4], R"({"id":"big","jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(lines[5], R"({"id":6,"jsonrpc":"2.0","result":{}})");
}

// Lines longer than the limit are answered without being parsed, wherever
// their end falls against the reads, and the loop goes on with the next line.
TEST_F(MCPServerEngineTest, OverlongLinesAreRefusedUnreadAndTheLoopGoesOn) {
    const size_t max = MCPServerEngine::maxLineBytes;
    const std::string tooLarge =
        R"({"error":{"code":-32600,"message":"Invalid Request: Message longer than 8388608 bytes"},"id":null,"jsonrpc":"2.0"})";
    const std::string next = R"({"jsonrpc":"2.0","method":"ping","id":7})";
    const std::string nextAnswer = R"({"id":7,"jsonrpc":"2.0","result":{}})";
    struct Case {
        std::string name;
        std::string line;
    };
    const Case cases[] = {
        {"a valid message one byte over", pingOfSize("over", max + 1)},
        {"ending one byte into a read", std::string(max + 64 * 1024 + 1, 'x')},
        {"ending at the end of a read", std::string(max + 2 * 64 * 1024 - 1, 'x')},
        {"three times the limit", std::string(3 * max, '[')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lead-ins of different lengths move the line's end against the reads.
        for (const std::string& before : {std::string(), std::string(100, ' ') + next}) {
            const std::vector<std::string> lines = linesOf(runLoop(before + "\n" + c.line + "\n" + next + "\n"));
            std::vector<std::string> want;
            if (!before.empty()) want.push_back(nextAnswer);
            want.push_back(tooLarge);
            want.push_back(nextAnswer);
            EXPECT_EQ(lines, want);
        }
    }

    // A message of exactly the limit is read; an overlong last line without
    // its line feed gets no answer, as any unfinished line.
    const std::vector<std::string> lines =
        linesOf(runLoop(pingOfSize("fits", max) + "\n" + std::string(max + 1, 'x')));
    EXPECT_EQ(lines, std::vector<std::string>{R"({"id":"fits","jsonrpc":"2.0","result":{}})"});
}

TEST_F(MCPServerEngineTest, LineEndingsEmptyLinesAndAnUnfinishedLastLine) {
    const std::string ping = R"({"jsonrpc":"2.0","method":"ping","id":)";
    std::string input = "\r\n\n\n" + ping + "1}\r\n" + "\r\r\n" + "\n" + ping + "3}\n" + ping + "4}";
    std::vector<std::string> lines = linesOf(runLoop(input));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","result":{}})");
    // Only one carriage return is dropped: a line of two is a message of one.
    EXPECT_EQ(parseJson(lines[1])["error"]["code"], -32700);
    EXPECT_EQ(lines[2], R"({"id":3,"jsonrpc":"2.0","result":{}})");
}

// A message stream cut into two reads at every byte boundary answers the same.
TEST_F(MCPServerEngineTest, ChunkBoundariesDoNotChangeTheAnswers) {
    const std::string stream = std::string(kInitialize) + "\r\n\n" + std::string(kInitialized) + "\n" +
                               R"({"jsonrpc":"2.0","method":"ping","id":"é"})" + "\n";
    const std::string want = runLoop(stream);
    ASSERT_EQ(linesOf(want).size(), 2u);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        int in[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, in), 0);
        UniqueFd reader(in[0]), writer(in[1]);
        // Each packet is delivered by exactly one read.
        if (cut > 0) {
            ASSERT_EQ(::write(writer.get(), stream.data(), cut), static_cast<ssize_t>(cut));
        }
        if (cut < stream.size()) {
            ASSERT_EQ(::write(writer.get(), stream.data() + cut, stream.size() - cut),
                      static_cast<ssize_t>(stream.size() - cut));
        }
        ASSERT_EQ(::shutdown(writer.get(), SHUT_WR), 0);
        std::string out = (dir / "chunked");
        UniqueFd outFd(::open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
        auto e = engine(options(reader.get(), outFd.get()));
        e->run();
        EXPECT_EQ(readFileNoFollow(out), want);
    }
}

TEST_F(MCPServerEngineTest, ClientThatGoesAwayEndsTheLoop) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);  // nobody will read the answers
    UniqueFd writeEnd(out[1]);
    std::string in = (dir / "stdin");
    atomicReplace(in, R"({"jsonrpc":"2.0","method":"ping","id":1})"
                      "\n"
                      R"({"jsonrpc":"2.0","method":"ping","id":2})"
                      "\n");
    UniqueFd inFd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    auto e = engine(options(inFd.get(), writeEnd.get()));
    e->run();  // returns instead of dying of SIGPIPE or spinning
    // It stopped at the failed write, not at the end of input.
    EXPECT_EQ(logText().find("EOF reached"), std::string::npos);
    EXPECT_NE(logText().find("Starting MCPServerEngine"), std::string::npos);
}

TEST_F(MCPServerEngineTest, ConstructionNeedsAService) {
    MCPServerEngineOptions o = options();
    o.service = nullptr;
    EXPECT_THROW(MCPServerEngine{std::move(o)}, std::invalid_argument);
}

}  // namespace
}  // namespace kestrane
