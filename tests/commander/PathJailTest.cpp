#include "commander/fs/PathJail.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"
#include "core/CommanderError.h"
#include "core/ServiceError.h"
#include "support/Environment.h"

namespace kestrane {
namespace {

using testing::TempDir;

// What a refused call must have thrown: a commander code with its reason, or
// (code empty) a ServiceError invalidParameter for "path" with its reason.
struct Refusal {
    std::string code;
    std::string reason;
};

Refusal outsideRefusal(std::string reason = std::string(PathJail::kDefaultOutsideReason)) {
    return {"ERR_FS_OUTSIDE_ALLOW_ROOT", std::move(reason)};
}
const Refusal kSecret{"ERR_FS_SECRET_DENYLIST",
                      "Operation refused: path matches mandatory credential and secret-file denylist."};
const Refusal kSpecial{"ERR_FS_SPECIAL_OR_HARDLINK_DENIED",
                       "Refusing operation on special file node or multi-linked file outside jail proof."};
const std::string kDefaultRootReason =
    "Commander profile requires >=1 canonical --allow-root directory excluding system and unscoped home roots.";

void expectRefusal(const std::function<void()>& call, const Refusal& want) {
    try {
        call();
        ADD_FAILURE() << "expected " << want.code << ": " << want.reason;
    } catch (const CommanderError& e) {
        EXPECT_EQ(toString(e.code), want.code);
        EXPECT_EQ(e.reason, want.reason);
    } catch (const ServiceError& e) {
        EXPECT_EQ(want.code, "") << e.errorDescription();
        EXPECT_EQ(e.kind(), ServiceError::Case::invalidParameter);
        EXPECT_EQ(e.textOr("parameter"), "path");
        EXPECT_EQ(e.textOr("reason"), want.reason);
    }
}

void mkdirOrThrow(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + path);
}
void writeFile(const std::string& path, const std::string& content = "x") {
    testing::writeFile(path, content);
}

// A base directory with a home, a runtime base and one work root inside it.
class PathJailTest : public ::testing::Test {
  protected:
    PathJailTest() {
        mkdirOrThrow(dir / "home");
        mkdirOrThrow(dir / "tmp");
        mkdirOrThrow(root);
        environment.set("HOME", dir / "home");
        environment.set("TMPDIR", dir / "tmp");
    }

    [[nodiscard]] std::unique_ptr<PathJail> jail(std::vector<std::string> roots) const {
        return std::make_unique<PathJail>(roots, environment, 1000);
    }

    TempDir dir{"jail"};
    std::string root = dir / "work";
    MapEnvironment environment;
};

TEST_F(PathJailTest, RefusesForbiddenAndUnusableRoots) {
    mkdirOrThrow(dir / "home/project");
    writeFile(dir / "plain.txt");
    ASSERT_EQ(::symlink(root.c_str(), (dir / "link").c_str()), 0);
    struct RootCase {
        std::string root;
        std::string reason;
    };
    // A forbidden root is named with what it is and what to grant instead.
    const auto wholeHome = [](const std::string& path) {
        return "Allow-root " + path + " is your whole home folder: grant a project folder inside it.";
    };
    const auto containsHome = [](const std::string& path) {
        return "Allow-root " + path + " contains your home folder: grant a project folder inside your home instead.";
    };
    const auto systemFolder = [](const std::string& path) {
        return "Allow-root " + path + " is a system folder: grant a project folder inside your home instead.";
    };
    const RootCase cases[] = {
        {"", "Allow-root path cannot be empty or contain NUL bytes."},
        {"  \n", "Allow-root path cannot be empty or contain NUL bytes."},
        {std::string("a\0b", 3), "Allow-root path cannot be empty or contain NUL bytes."},
        {"~", "Allow-root cannot be the unscoped user home directory."},
        {"~/", wholeHome(dir / "home")},
        {dir / "home", wholeHome(dir / "home")},
        {dir / "home/", wholeHome(dir / "home")},
        {dir.path(), containsHome(dir.path())},  // the home's parent
        {"/", containsHome("/")},
        {"/etc", systemFolder("/etc")},
        {"/etc/ssh", systemFolder("/etc/ssh")},
        {"/usr", systemFolder("/usr")},
        {"/var", systemFolder("/var")},
        {"/proc", systemFolder("/proc")},
        {"/proc/1", systemFolder("/proc/1")},
        {"/sys", systemFolder("/sys")},
        {"/sys/kernel", systemFolder("/sys/kernel")},
        {"/run", systemFolder("/run")},
        {"/boot", systemFolder("/boot")},
        {"/root", ::getuid() == 0 ? wholeHome("/root") : systemFolder("/root")},
        {"/home", systemFolder("/home")},
        {"/dev/shm", systemFolder("/dev/shm")},
        // The trees the system and its package managers own (those present here).
        {"/usr/bin", systemFolder("/usr/bin")},
        {"/usr/sbin", systemFolder("/usr/sbin")},
        {"/usr/lib", systemFolder("/usr/lib")},
        {"/var/lib", systemFolder("/var/lib")},
        {"/var/spool", systemFolder("/var/spool")},
        {"/var/log", systemFolder("/var/log")},
        {"/opt", systemFolder("/opt")},
        {"/srv", systemFolder("/srv")},
        {"/tmp/\xff\xfe", "Allow-root path is not valid UTF-8."},
        {dir / "missing", "Allow-root does not exist or cannot be inspected."},
        {dir / "link", "Allow-root cannot be a symbolic link."},
        {dir / "plain.txt", "Allow-root must be an existing directory."},
    };
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.root);
        expectRefusal([&] { (void)jail({c.root}); }, Refusal{"ERR_INVALID_ALLOW_ROOT", c.reason});
    }
    expectRefusal([&] { (void)jail({}); }, Refusal{"ERR_INVALID_ALLOW_ROOT", kDefaultRootReason});
    // A directory below the home is fine, also written with "~/".
    EXPECT_EQ(jail({"~/project"})->canonicalRoots(), std::vector<std::string>{dir / "home/project"});
    // The shared temporary folder below /var is no system tree, and neither is
    // a home directory a system keeps there.
    EXPECT_EQ(jail({"/var/tmp"})->canonicalRoots(), std::vector<std::string>{"/var/tmp"});
    environment.set("HOME", "/var/lib");
    EXPECT_EQ(jail({"/var/lib/dpkg"})->canonicalRoots(), std::vector<std::string>{"/var/lib/dpkg"});
}

TEST_F(PathJailTest, APathPastTheSystemsLengthLimitIsRefusedAsSuch) {
    // Folders made one by one below the root until their path passes PATH_MAX.
    const std::string name(200, 'd');
    std::string relative;
    UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (root.size() + relative.size() <= PATH_MAX) {
        ASSERT_EQ(::mkdirat(current.get(), name.c_str(), 0700), 0);
        current.reset(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(current);
        relative += (relative.empty() ? "" : "/") + name;
    }
    const UniqueFd file(::openat(current.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    const Refusal tooLong{"", "Path exceeds the system's length limit of " + std::to_string(PATH_MAX) + " bytes."};
    const auto j = jail({root});
    expectRefusal([&] { (void)j->resolveExisting(relative + "/f", false); }, tooLong);
    expectRefusal([&] { (void)j->resolveForCreation(relative + "/g", false); }, tooLong);
    // Just below the limit everything resolves as before.
    EXPECT_TRUE(j->resolveExisting(name, true).isDirectory);
}

TEST_F(PathJailTest, OneBadRootFailsTheWholeConstruction) {
    expectRefusal([&] { (void)jail({root, "/etc"}); },
                  Refusal{"ERR_INVALID_ALLOW_ROOT",
                          "Allow-root /etc is a system folder: grant a project folder inside your home instead."});
}

TEST_F(PathJailTest, PinsEachRealPathOnceFirstOccurrenceFirst) {
    mkdirOrThrow(dir / "other");
    const auto j = jail({root + "/", dir / "other", root, dir / "other/../work"});
    EXPECT_EQ(j->canonicalRoots(), (std::vector<std::string>{root, dir / "other"}));
}

TEST_F(PathJailTest, SelectsTheLongestMatchingRootAndRelativePathsTheFirst) {
    mkdirOrThrow(root + "/b");
    writeFile(root + "/b/c");
    writeFile(root + "/top");
    const auto j = jail({root, root + "/b"});
    const ResolvedJailPath nested = j->resolveExisting(root + "/b/c", false);
    EXPECT_EQ(nested.rootRealPath, root + "/b");
    EXPECT_EQ(nested.relativePath, "c");
    EXPECT_EQ(nested.realPath, root + "/b/c");

    const ResolvedJailPath relative = j->resolveExisting("b/c", false);
    EXPECT_EQ(relative.rootRealPath, root);
    EXPECT_EQ(relative.relativePath, "b/c");

    EXPECT_EQ(j->resolveExisting("./b/../top", false).relativePath, "top");
    expectRefusal([&] { (void)j->resolveExisting("../work/top", false); },
                  outsideRefusal("Parent '..' traversal escapes allow-root."));
    expectRefusal([&] { (void)j->resolveExisting("b/../../top", false); },
                  outsideRefusal("Parent '..' traversal escapes allow-root."));
    expectRefusal([&] { (void)j->resolveExisting(dir / "home", true); }, outsideRefusal());
    // A sibling whose name only starts like the root is outside it.
    mkdirOrThrow(root + "-evil");
    writeFile(root + "-evil/f");
    expectRefusal([&] { (void)j->resolveExisting(root + "-evil/f", false); }, outsideRefusal());
}

TEST_F(PathJailTest, ResolvesTheRootItselfOnlyAsADirectory) {
    ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
    const auto j = jail({root});
    for (const std::string& path : {std::string("."), root, root + "/", std::string("a/..")}) {
        SCOPED_TRACE(path);
        const ResolvedJailPath resolved = j->resolveExisting(path, true);
        EXPECT_EQ(resolved.relativePath, ".");
        EXPECT_EQ(resolved.realPath, root);
        EXPECT_TRUE(resolved.isDirectory);
        EXPECT_EQ(resolved.posixMode, 0750);
        expectRefusal([&] { (void)j->resolveExisting(path, false); },
                      Refusal{"", "Expected regular file, found directory."});
    }
}

TEST_F(PathJailTest, ReportsTheFileRecordFromTheOpenedDescriptor) {
    writeFile(root + "/f.txt", "hello");
    ASSERT_EQ(::chmod((root + "/f.txt").c_str(), 04640), 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1718000000, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/f.txt").c_str(), times, 0), 0);
    const ResolvedJailPath r = jail({root})->resolveExisting("f.txt", false);
    EXPECT_EQ(r.fileSize, 5u);
    EXPECT_EQ(r.posixMode, 04640);
    EXPECT_DOUBLE_EQ(r.modifiedAt, 1718000000.5);
    EXPECT_FALSE(r.isDirectory);
}

TEST_F(PathJailTest, RefusesLinksSpecialFilesAndMissingTargets) {
    mkdirOrThrow(root + "/d");
    writeFile(root + "/d/f");
    mkdirOrThrow(dir / "outside");
    writeFile(dir / "outside/secret");
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/d/f").c_str(), (root + "/filelink").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    writeFile(root + "/linked");
    ASSERT_EQ(::link((root + "/linked").c_str(), (root + "/d/second").c_str()), 0);
    {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = root + "/sock";
        ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
        std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(s);
    }
    const auto j = jail({root});
    struct Case {
        std::string path;
        Refusal want;
    };
    const Case cases[] = {
        {"dirlink/secret", outsideRefusal("Symbolic link directory traversal is forbidden.")},
        {"filelink", outsideRefusal("Symbolic link traversal is forbidden inside PathJail.")},
        {"dirlink", outsideRefusal("Symbolic link traversal is forbidden inside PathJail.")},
        {"fifo", kSpecial},  // refused before any open, so nothing blocks
        {"sock", kSpecial},
        {"linked", {kSpecial.code, "Hardlinked regular files (st_nlink > 1) are forbidden."}},
        {"d/f/..namedfork/rsrc", outsideRefusal()},
        {"d/f/x", outsideRefusal()},  // a file used as a directory
        {"d/..namedfork", outsideRefusal("Parent or resource-fork traversal is forbidden.")},
        {"missing", {"", "Target path does not exist."}},
        {"nodir/f", {"", "Parent directory does not exist."}},
        {"d", {"", "Expected regular file, found directory."}},
        {"", outsideRefusal("Path cannot be empty or contain NUL bytes.")},
        {std::string("d/f\0x", 5), outsideRefusal("Path cannot be empty or contain NUL bytes.")},
        {".ssh/id_rsa", kSecret},
        {"d/server.pem", kSecret},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        expectRefusal([&] { (void)j->resolveExisting(c.path, false); }, c.want);
    }
    if (!testing::isRoot()) GTEST_SKIP() << "a device node can only be made by root";
    ASSERT_EQ(::mknod((root + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    expectRefusal([&] { (void)j->resolveExisting("null", false); }, kSpecial);
}

TEST_F(PathJailTest, CreationChecksTheParentWalkAndTheExistingLeaf) {
    writeFile(root + "/f");
    writeFile(root + "/linked");
    ASSERT_EQ(::link((root + "/linked").c_str(), (root + "/second").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/f").c_str(), (root + "/filelink").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    const auto j = jail({root});
    struct Case {
        std::string path;
        Refusal want;
    };
    const Case cases[] = {
        {"dir/", {"", "Creation path must specify a file name."}},
        {".", {"", "Creation path must specify a file name."}},
        {"new/f.txt", {"", "Parent directory does not exist."}},
        {"filelink", outsideRefusal("Refusing to write through symbolic link.")},
        {"fifo", kSpecial},
        {"linked", kSpecial},
        {"f/x", outsideRefusal()},
        {"a/.env", kSecret},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        expectRefusal([&] { (void)j->resolveForCreation(c.path, false); }, c.want);
    }
    const JailCreationTarget existing = j->resolveForCreation("f", false);
    EXPECT_EQ(existing, (JailCreationTarget{root, "f", root + "/f", root}));
}

TEST_F(PathJailTest, CreationMakesMissingParentsPrivate) {
    ::umask(022);
    const JailCreationTarget target = jail({root})->resolveForCreation("new/dir/file.txt", true);
    EXPECT_EQ(target, (JailCreationTarget{root + "/new/dir", "file.txt", root + "/new/dir/file.txt", root}));
    for (const std::string& d : {root + "/new", root + "/new/dir"}) {
        struct stat st {};
        ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    }
    EXPECT_FALSE(std::filesystem::exists(root + "/new/dir/file.txt"));
}

// A parent swapped for a link to an outside directory after resolution: the
// descriptors still name what the walk verified, so work through them stays
// inside the root.
TEST_F(PathJailTest, HandedOutDescriptorsSurviveAParentSwappedForALink) {
    mkdirOrThrow(root + "/sub");
    writeFile(root + "/sub/file", "inside");
    mkdirOrThrow(dir / "outside");
    const auto j = jail({root});

    PinnedExistingPath existing = j->openExisting("sub/file", false);
    PinnedCreationTarget creation = j->openForCreation("sub/new.txt", false);
    struct stat walked {};
    ASSERT_EQ(::stat((root + "/sub").c_str(), &walked), 0);

    ASSERT_EQ(::rename((root + "/sub").c_str(), (root + "/sub.orig").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/sub").c_str()), 0);

    for (const int fd : {existing.parent.get(), creation.parent.get()}) {
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_dev, walked.st_dev);
        EXPECT_EQ(st.st_ino, walked.st_ino);
    }
    EXPECT_EQ(existing.leafName, "file");
    const int created = ::openat(creation.parent.get(), creation.target.fileName.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(created, 0);
    ::close(created);
    EXPECT_TRUE(std::filesystem::exists(root + "/sub.orig/new.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "outside/new.txt"));
    // And a fresh resolution through the link is refused.
    expectRefusal([&] { (void)j->resolveForCreation("sub/other.txt", false); },
                  outsideRefusal("Symbolic link directory traversal is forbidden."));
}

// Each caller gets the root as a descriptor of its own: reading entries
// through one moves no other's directory position, and closing it leaves the
// root pinned.
TEST_F(PathJailTest, RootDescriptorsAreHandedOutAsNewOpensOfTheRoot) {
    writeFile(root + "/top");
    const auto j = jail({root});
    {
        PinnedExistingPath self = j->openExisting(".", true);
        PinnedCreationTarget top = j->openForCreation("new.txt", false);
        EXPECT_FALSE(self.parent.valid());
        EXPECT_EQ(self.leafName, ".");
        char entries[4096];
        ASSERT_GT(::syscall(SYS_getdents64, self.leaf.get(), entries, sizeof entries), 0);
        ASSERT_NE(::lseek(self.leaf.get(), 0, SEEK_CUR), 0);
        EXPECT_EQ(::lseek(top.parent.get(), 0, SEEK_CUR), 0);
        EXPECT_EQ(::lseek(j->openExisting(".", true).leaf.get(), 0, SEEK_CUR), 0);
    }
    EXPECT_EQ(j->resolveExisting("top", false).relativePath, "top");
}

TEST_F(PathJailTest, ProtectsTheProductDirectoriesWhereverTheyAre) {
    const std::string config = root + "/cfg";
    environment.set("KESTRANE_CONFIG_DIR", config);
    mkdirOrThrow(config);
    writeFile(config + "/grants.json", "{}");
    const auto j = jail({root});
    EXPECT_EQ(j->protectedDirectories().front(), config);
    expectRefusal([&] { (void)j->resolveExisting("cfg/grants.json", false); }, kSecret);
    expectRefusal([&] { (void)j->resolveExisting("cfg", true); }, kSecret);
    expectRefusal([&] { (void)j->resolveForCreation("cfg/grants.json", false); }, kSecret);
    // Refused before any directory is made.
    expectRefusal([&] { (void)j->resolveForCreation("cfg/new/deep/x.txt", true); }, kSecret);
    EXPECT_FALSE(std::filesystem::exists(config + "/new"));
    // A directory that only starts like it is not protected.
    mkdirOrThrow(root + "/cfg2");
    writeFile(root + "/cfg2/x");
    EXPECT_EQ(j->resolveExisting("cfg2/x", false).relativePath, "cfg2/x");

    // Neither product directory, nor a folder inside one, can be a root.
    const std::string runtime = dir / "tmp/orvanto-kestrane-1000";
    mkdirOrThrow(runtime);
    mkdirOrThrow(runtime + "/inner");
    mkdirOrThrow(config + "/inner");
    for (const std::string& bad : {config, config + "/inner", runtime, runtime + "/inner"}) {
        SCOPED_TRACE(bad);
        expectRefusal([&] { (void)jail({bad}); },
                      Refusal{"ERR_INVALID_ALLOW_ROOT", "Allow-root " + bad +
                                                            " holds Orvanto Kestrane's own settings and records: grant "
                                                            "a project folder outside it."});
    }
}

TEST_F(PathJailTest, ProtectsAConfigurationDirectoryThatDoesNotExistYet) {
    environment.set("KESTRANE_CONFIG_DIR", root + "/later/cfg");
    const auto j = jail({root});
    expectRefusal([&] { (void)j->resolveForCreation("later/cfg/grants.json", true); }, kSecret);
    EXPECT_FALSE(std::filesystem::exists(root + "/later"));
}

TEST_F(PathJailTest, TheRootsOwnRealPathMeetsTheDenylist) {
    mkdirOrThrow(dir / "home/.ssh");
    mkdirOrThrow(dir / "home/.ssh/keys");
    writeFile(dir / "home/.ssh/keys/k");
    const auto j = jail({dir / "home/.ssh/keys"});
    expectRefusal([&] { (void)j->resolveExisting(".", true); }, kSecret);
    expectRefusal([&] { (void)j->resolveExisting("k", false); }, kSecret);
}

}  // namespace
}  // namespace kestrane
