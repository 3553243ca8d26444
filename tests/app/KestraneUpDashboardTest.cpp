// The dashboard helpers of `up` and `down`: which server.py may run, how a
// probe answer is judged, the loopback probe itself and the pid record.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/AppTestSupport.h"
#include "app/CurlLibrary.h"
#include "app/KestraneUpCommand.h"
#include "core/ServiceError.h"
#include "support/Files.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::OperatorFixture;
using testing::TempDir;

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Without libcurl no dashboard can be seen to answer: `up` says which library
// is missing instead of starting one and blaming the port.
TEST(KestraneUpDashboardTest, AMissingProbeLibraryIsNamed) {
    std::string failure;
    const CurlApi* api = loadCurlApi("libcurl-missing-for-test.so.4", failure);
    ASSERT_EQ(api, nullptr);
    try {
        KestraneUpCommand::requireProbeLibrary(api, failure);
        FAIL() << "no error";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.code(), "UNSUPPORTED_OPERATION");
        EXPECT_EQ(e.errorDescription().find("Invalid value"), std::string::npos) << "no option was wrong";
        EXPECT_NE(e.errorDescription().find("needs libcurl, which cannot be loaded (libcurl-missing-for-test.so.4: "),
                  std::string::npos)
            << e.errorDescription();
        EXPECT_NE(e.errorDescription().find("--no-dashboard"), std::string::npos);
    }
}

TEST(KestraneUpDashboardTest, TheLastLogLineIsTheLastNonBlankOneWrittenSinceTheStart) {
    TempDir dir{"uplog"};
    const std::string log = dir / "dashboard.log";
    const std::string old = "old run: fine\n";
    struct Case {
        std::string name;
        std::string written;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"nothing new", "", std::nullopt},
        {"trailing blank lines", "Traceback\nModuleNotFoundError: No module named 'x'\n\n  \n",
         "ModuleNotFoundError: No module named 'x'"},
        {"no final line feed", "/usr/bin/env: 'python3': No such file or directory",
         "/usr/bin/env: 'python3': No such file or directory"},
        {"a long line is cut", std::string(1000, 'a') + "\n", std::string(300, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(log, old + c.written);
        EXPECT_EQ(KestraneUpCommand::lastLogLine(log, old.size()), c.want);
    }
    EXPECT_EQ(KestraneUpCommand::lastLogLine(dir / "missing.log", 0), std::nullopt);
}

TEST(KestraneUpDashboardTest, TheRecordedIdIsATrimmedThirtyTwoBitInteger) {
    struct Case {
        std::string_view text;
        std::optional<int32_t> want;
    };
    const Case cases[] = {
        {"4242\n", 4242}, {" +7 ", 7},        {"-3", -3},           {"2147483647", 2147483647},
        {"2147483648", {}}, {"abc", {}},      {"", {}},             {"1.5", {}},
        {"12 34", {}},     {"0x10", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(KestraneUpCommand::parseDashboardPid(c.text), c.want);
    }
}

TEST(KestraneUpDashboardTest, OnlyALiveAnswerForTheSameDirectoryCounts) {
    TempDir dir;
    const std::string config = dir / "config";
    fs::create_directories(config);
    fs::create_symlink(config, dir / "link");
    struct Case {
        std::string_view name;
        long status;
        std::string body;
        bool live;
    };
    const Case cases[] = {
        {"same directory", 200, R"({"ok": true, "mode": "live", "config_dir": ")" + config + R"("})", true},
        {"same directory through a link and a slash", 200,
         R"({"ok": true, "mode": "live", "config_dir": ")" + dir / "link/" + R"("})", true},
        {"no directory named", 200, R"({"ok": true, "mode": "live"})", true},
        {"directory not text", 200, R"({"ok": true, "mode": "live", "config_dir": 7})", true},
        {"another directory", 200, R"({"ok": true, "mode": "live", "config_dir": ")" + dir / "other" + R"("})",
         false},
        {"not 200", 503, R"({"ok": true, "mode": "live"})", false},
        {"ok as text", 200, R"({"ok": "true", "mode": "live"})", false},
        {"not ok", 200, R"({"ok": false, "mode": "live"})", false},
        {"another mode", 200, R"({"ok": true, "mode": "demo"})", false},
        {"no mode", 200, R"({"ok": true})", false},
        {"an array", 200, R"([{"ok": true, "mode": "live"}])", false},
        {"not JSON", 200, "<html>live</html>", false},
        {"empty", 200, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KestraneUpCommand::isLiveDashboardAnswer(c.status, c.body, config), c.live);
    }
}

// A program tree: <prefix>/bin/kestrane and the dashboard candidates around it.
class ServerLocationTest : public ::testing::Test {
  protected:
    ServerLocationTest() { writeFile(program, "", 0755); }

    TempDir dir;
    std::string prefix = dir / "prefix";
    std::string program = prefix + "/bin/kestrane";
    std::string shared = prefix + "/share/kestrane-web/server.py";
    std::string beside = prefix + "/kestrane-web/server.py";
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
};

TEST_F(ServerLocationTest, TheFirstSafeCandidateIsTakenAndUnsafeOnesAreSkipped) {
    EXPECT_EQ(KestraneUpCommand::locateDashboardServerPyFrom(program, uid, gid), std::nullopt);
    writeFile(beside, "# beside\n");
    EXPECT_EQ(KestraneUpCommand::locateDashboardServerPyFrom(program, uid, gid), fs::canonical(beside).string());
    writeFile(shared, "# shared\n");
    EXPECT_EQ(KestraneUpCommand::locateDashboardServerPyFrom(program, uid, gid), fs::canonical(shared).string());

    // A folder anyone may write to: another user could put their own server.py there.
    ::chmod((prefix + "/share").c_str(), 0777);
    EXPECT_EQ(KestraneUpCommand::locateDashboardServerPyFrom(program, uid, gid), fs::canonical(beside).string());
    ::chmod((prefix + "/share").c_str(), 0755);
    // A candidate that is a link to a file in such a folder is judged by where it leads.
    fs::remove(shared);
    writeFile(dir / "open/server.py", "# planted\n");
    ::chmod((dir / "open").c_str(), 0777);
    fs::create_symlink(dir / "open/server.py", shared);
    EXPECT_EQ(KestraneUpCommand::locateDashboardServerPyFrom(program, uid, gid), fs::canonical(beside).string());
}

TEST_F(ServerLocationTest, WritableByOthersIsRefusedUnlessOnlyThisUsersGroupMayWrite) {
    writeFile(shared, "# shared\n");
    EXPECT_EQ(KestraneUpCommand::whyChangeableByOthers(shared, uid, gid), std::nullopt);
    ::chmod(shared.c_str(), 0666);
    EXPECT_EQ(KestraneUpCommand::whyChangeableByOthers(shared, uid, gid),
              "'" + fs::canonical(shared).string() + "' is writable by others");
    ::chmod(shared.c_str(), 0664);
    EXPECT_EQ(KestraneUpCommand::whyChangeableByOthers(shared, uid, gid), std::nullopt);
    EXPECT_NE(KestraneUpCommand::whyChangeableByOthers(shared, uid, gid + 1), std::nullopt);
    ::chmod(shared.c_str(), 0644);
    ::chmod(prefix.c_str(), 0775);
    EXPECT_NE(KestraneUpCommand::whyChangeableByOthers(shared, uid, gid + 1), std::nullopt);
    ::chmod(prefix.c_str(), 0755);
    // The temporary directory sits in /tmp: a root-owned sticky folder is fine.
    EXPECT_EQ(KestraneUpCommand::whyChangeableByOthers(shared, uid, gid), std::nullopt);
    EXPECT_NE(KestraneUpCommand::whyChangeableByOthers(prefix + "/share", uid, gid), std::nullopt)
        << "a folder is not a server.py";
    EXPECT_NE(KestraneUpCommand::whyChangeableByOthers(dir / "missing.py", uid, gid), std::nullopt);
}

TEST_F(ServerLocationTest, AFolderOfAnotherUserIsRefused) {
    if (!testing::isRoot()) GTEST_SKIP() << "chown to another user needs root";
    writeFile(shared, "# shared\n");
    ASSERT_EQ(::chown((prefix + "/share").c_str(), 65534, 65534), 0);
    EXPECT_EQ(KestraneUpCommand::whyChangeableByOthers(shared, uid, gid),
              "'" + fs::canonical(prefix + "/share").string() + "' is owned by UID 65534, neither this user nor root");
    EXPECT_EQ(KestraneUpCommand::locateDashboardServerPyFrom(program, uid, gid), std::nullopt);
}

TEST_F(ServerLocationTest, AWebRootAnotherUserCanChangeStopsUpInsteadOfBeingSkipped) {
    OperatorFixture fixture;
    const std::string webRoot = dir / "web";
    writeFile(webRoot + "/server.py", "# web root\n");
    fixture.environment.set("KESTRANE_WEB_ROOT", " " + webRoot + " ");
    EXPECT_EQ(KestraneUpCommand::locateDashboardServerPy(fixture.context()),
              fs::canonical(webRoot + "/server.py").string());
    ::chmod(webRoot.c_str(), 0777);
    try {
        (void)KestraneUpCommand::locateDashboardServerPy(fixture.context());
        FAIL() << "no error";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.messageText(), "INVALID_PARAMETER: Invalid value for parameter 'KESTRANE_WEB_ROOT': Refusing to run " +
                                       fs::canonical(webRoot + "/server.py").string() +
                                       ": it, or a folder above it, can be changed by another user. Next: correct "
                                       "it and retry.");
    }
}

// A loopback listener that answers one request with a canned reply, or never
// answers; it records the request it read.
class OneShotServer {
  public:
    explicit OneShotServer(std::string reply, bool answer = true) : reply_(std::move(reply)) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_.get(), 4) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("loopback listener");
        }
        port_ = ntohs(address.sin_port);
        if (answer) thread_ = std::thread([this] { serveOnce(); });
    }
    ~OneShotServer() {
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] uint16_t port() const { return port_; }
    [[nodiscard]] const std::string& request() const { return request_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    // Waits at most two seconds for the client, then for its request.
    void serveOnce() {
        pollfd listening{fd_.get(), POLLIN, 0};
        if (::poll(&listening, 1, 2000) != 1) return;
        UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) return;
        char buffer[4096];
        while (request_.find("\r\n\r\n") == std::string::npos) {
            pollfd readable{client.get(), POLLIN, 0};
            if (::poll(&readable, 1, 2000) != 1) return;
            const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
            if (n <= 0) return;
            request_.append(buffer, static_cast<size_t>(n));
        }
        // The probe may hang up early (a body over its limit): no SIGPIPE.
        for (size_t sent = 0; sent < reply_.size();) {
            const ssize_t n = ::send(client.get(), reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    std::string reply_;
    UniqueFd fd_;
    uint16_t port_ = 0;
    std::string request_;
    std::thread thread_;
};

std::string httpReply(std::string_view status, const std::string& body, std::string_view extra = {}) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + body;
}

TEST(KestraneUpProbeTest, TheProbeAsksTheStateRouteWithTheLoopbackHostHeader) {
    TempDir dir;
    const std::string body = R"({"ok": true, "mode": "live", "config_dir": ")" + dir.path() + R"("})";
    OneShotServer server(httpReply("200 OK", body));
    EXPECT_TRUE(KestraneUpCommand::probeLocalDashboardLive(server.port(), dir.path()));
    server.join();
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(server.request().rfind("GET /api/local/state HTTP/1.1\r\n", 0), 0u) << server.request();
    EXPECT_NE(server.request().find("\r\nHost: 127.0.0.1:" + port + "\r\n"), std::string::npos) << server.request();
}

TEST(KestraneUpProbeTest, RedirectsSilenceAndClosedPortsAreNotLive) {
    TempDir dir;
    const std::string live = R"({"ok": true, "mode": "live"})";
    {
        OneShotServer target(httpReply("200 OK", live));
        OneShotServer redirect(
            httpReply("302 Found", "", "Location: http://127.0.0.1:" + std::to_string(target.port()) + "/\r\n"));
        EXPECT_FALSE(KestraneUpCommand::probeLocalDashboardLive(redirect.port(), dir.path()));
    }
    {
        // Accepted by the kernel, never answered: the probe gives up by itself.
        OneShotServer silent("", false);
        EXPECT_FALSE(KestraneUpCommand::probeLocalDashboardLive(silent.port(), dir.path()));
    }
    {
        // More than 64 KiB of body is not a state answer.
        OneShotServer large(httpReply("200 OK", live + std::string(70 * 1024, ' ')));
        EXPECT_FALSE(KestraneUpCommand::probeLocalDashboardLive(large.port(), dir.path()));
    }
    uint16_t closedPort = 0;
    {
        OneShotServer gone("", false);
        closedPort = gone.port();
    }
    EXPECT_FALSE(KestraneUpCommand::probeLocalDashboardLive(closedPort, dir.path()));
}

}  // namespace
}  // namespace kestrane
