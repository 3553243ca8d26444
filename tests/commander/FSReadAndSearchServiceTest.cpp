#include "commander/fs/FSReadAndSearchService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileServiceFixture.h"
#include "core/DigestEngine.h"
#include "support/Base64.h"

namespace kestrane {
namespace {

using namespace kestrane::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr size_t kMiB = 1048576;

class FSReadTest : public FileServiceFixture {
  protected:
    FSReadAndSearchService service(FSServiceHooks hooks = {}) { return FSReadAndSearchService(jail(), clock, hooks); }

    std::vector<std::string> listed(const std::string& path, int64_t depth,
                                    const std::optional<std::string>& glob = std::nullopt) {
        std::vector<std::string> out;
        for (const FSListEntry& e : service().listDirectory(path, depth, glob).entries) out.push_back(e.relativePath);
        return out;
    }

    SteppingMonotonicClock clock;
};

TEST_F(FSReadTest, LimitsDigestsAndTruncationAtTheirBoundaries) {
    struct Case {
        std::string label;
        size_t size;
        uint64_t offset;
        std::optional<int64_t> length;
        int64_t wantBytes = 0;
        bool wantTruncated = false;
        bool wantWholeDigest = true;  // else the digest of the returned bytes
        std::string error = {};
    };
    const std::vector<Case> cases = {
        {"empty", 0, 0, std::nullopt, 0, false},
        {"2 MiB whole", 2 * kMiB, 0, std::nullopt, 2 * kMiB, false},
        {"2 MiB + 1 without length", 2 * kMiB + 1, 0, std::nullopt, 0, false, true,
         "ERR_RESOURCE_CAP_EXCEEDED: fs_read exceeds 2 MiB per-call limit; pass offset and length <= 2097152."},
        {"2 MiB + 1 from offset 1", 2 * kMiB + 1, 1, std::nullopt, 2 * kMiB, false},
        {"2 MiB + 1 with length", 2 * kMiB + 1, 0, 2 * kMiB, 2 * kMiB, true},
        {"4 MiB re-read for the digest", 4 * kMiB, 3 * kMiB, std::nullopt, kMiB, false},
        {"4 MiB + 1 digests only the bytes", 4 * kMiB + 1, 3 * kMiB, 10, 10, true, false},
        {"length 0", 10, 0, 0, 0, true},
        {"offset at the end", 10, 10, std::nullopt, 0, false},
        {"offset beyond the end", 10, 99, 5, 0, false},
        {"negative length", 10, 0, -1, 0, false, true, "INVALID_PARAMETER"},
        {"length above 2 MiB", 10, 0, 2 * kMiB + 1, 0, false, true,
         "ERR_RESOURCE_CAP_EXCEEDED: fs_read requested length exceeds 2 MiB per-call limit."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string content(c.size, 'a');
        for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + i / 4096 % 26);
        writeFile(root + "/f.txt", content);
        if (!c.error.empty()) {
            EXPECT_THAT(failureOf([&] { (void)service().readFile("f.txt", c.offset, c.length); }), StartsWith(c.error));
            continue;
        }
        const FSReadOutput out = service().readFile("f.txt", c.offset, c.length);
        EXPECT_EQ(out.byteLength, c.wantBytes);
        EXPECT_EQ(out.truncated, c.wantTruncated);
        EXPECT_EQ(out.totalFileSize, c.size);
        EXPECT_EQ(out.path, realRoot + "/f.txt");
        EXPECT_EQ(out.content, content.substr(std::min<size_t>(c.offset, c.size), c.wantBytes));
        EXPECT_EQ(out.sha256, DigestEngine::sha256(c.wantWholeDigest ? content : out.content));
    }
}

TEST_F(FSReadTest, BytesThatAreNotStrictUtf8ComeBackAsBase64) {
    struct Case {
        std::string label;
        std::string bytes;
        uint64_t offset = 0;
        std::string encoding;
    };
    const std::vector<Case> cases = {
        {"text", "h\xC3\xA9llo\n", 0, "utf-8"},
        {"byte-order mark is content", "\xEF\xBB\xBFhi", 0, "utf-8"},
        {"zero byte", std::string("a\0b", 3), 0, "base64"},
        {"invalid sequence", "a\xFF", 0, "base64"},
        {"offset inside a character", "h\xC3\xA9llo", 2, "base64"},
        {"empty", "", 0, "utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(root + "/f", c.bytes);
        const FSReadOutput out = service().readFile("f", c.offset, std::nullopt);
        EXPECT_EQ(out.encoding, c.encoding);
        const std::string returned = c.bytes.substr(c.offset);
        EXPECT_EQ(out.content, c.encoding == "base64" ? base64Encode(returned) : returned);
    }
}

TEST_F(FSReadTest, RefusesLinksSpecialFilesHardLinksAndSecrets) {
    writeFile(root + "/plain", "x");
    makeLink("/etc/passwd", root + "/passwd-link");
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::link((root + "/plain").c_str(), (root + "/second").c_str()), 0);
    writeFile(root + "/.env", "SECRET=1");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"passwd-link", "ERR_FS_OUTSIDE_ALLOW_ROOT: Symbolic link traversal is forbidden inside PathJail."},
        {"fifo", "ERR_FS_SPECIAL_OR_HARDLINK_DENIED"},
        {"second", "ERR_FS_SPECIAL_OR_HARDLINK_DENIED"},
        {".env", "ERR_FS_SECRET_DENYLIST"},
        {"sub/../.env", "ERR_FS_SECRET_DENYLIST"},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        EXPECT_THAT(failureOf([&] { (void)service().readFile(path, 0, std::nullopt); }), StartsWith(error));
        EXPECT_THAT(failureOf([&] { (void)service().statPath(path); }), StartsWith(error));
    }
}

TEST_F(FSReadTest, StatReportsModeBitsAndDigestsOnlySmallFiles) {
    writeFile(root + "/tool", "#!/bin/sh\n", 04755);
    writeSized(root + "/big", 4 * kMiB + 1);
    writeSized(root + "/edge", 4 * kMiB);
    makeDirectory(root + "/d", 01750);
    ASSERT_EQ(::chmod((root + "/d").c_str(), 01750), 0);

    const FSStatOutput tool = service().statPath("tool");
    EXPECT_EQ(tool.posixPermissions, "4755");
    EXPECT_EQ(tool.sha256, DigestEngine::sha256("#!/bin/sh\n"));
    EXPECT_EQ(tool.sizeBytes, 10u);
    EXPECT_FALSE(tool.isDirectory);
    EXPECT_EQ(service().statPath("big").sha256, std::nullopt);
    EXPECT_EQ(service().statPath("edge").sha256, DigestEngine::sha256(std::string(4 * kMiB, 'x')));
    const FSStatOutput d = service().statPath("d");
    EXPECT_TRUE(d.isDirectory);
    EXPECT_EQ(d.posixPermissions, "1750");
    EXPECT_EQ(d.sha256, std::nullopt);
    EXPECT_EQ(service().statPath(".").path, realRoot);
}

TEST_F(FSReadTest, GlobStarsAndQuestionMarksCrossSlashesWithOneBacktrackPoint) {
    struct Case {
        std::string pattern;
        std::string candidate;
        bool want;
    };
    const std::vector<Case> cases = {
        {"*.txt", "a.txt", true},
        {"*.txt", "a.txt.bak", false},
        {"src/*.c", "src/deep/x.c", true},
        {"?", "/", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"*a*b", "xaybzb", true},
        {"e\xCC\x81?", "e\xCC\x81x", true},  // one cluster per side
        {"??", "e\xCC\x81x", true},
        {"???", "e\xCC\x81x", false},
        // A literal "*" in the candidate is met by the pattern's "*" as an
        // ordinary character and leaves no backtrack point.
        {"a*", "a*b", false},
        {"a?b", "a*b", true},
        {"A*", "a.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " ~ " + c.candidate);
        EXPECT_EQ(FSReadAndSearchService::matchesGlob(c.pattern, c.candidate), c.want);
    }
}

TEST_F(FSReadTest, ListsDepthFirstInNfcOrderWithinTheDepthLimit) {
    makeDirectory(root + "/b");
    makeDirectory(root + "/b/c");
    makeDirectory(root + "/b/c/d");
    writeFile(root + "/b/c/d/deep.txt", "x");
    writeFile(root + "/b/z.txt", "xyz");
    writeFile(root + "/a.txt", "1");
    writeFile(root + "/\xC3\xA9.txt", "1");   // U+00E9
    writeFile(root + "/f.txt", "1");
    writeFile(root + "/.hidden", "1");
    EXPECT_EQ(listed(".", 3), (std::vector<std::string>{".hidden", "a.txt", "b", "b/c", "b/c/d", "b/z.txt", "f.txt",
                                                        "\xC3\xA9.txt"}));
    EXPECT_EQ(listed(".", 0), listed(".", 1));
    EXPECT_EQ(listed(".", -4), (std::vector<std::string>{".hidden", "a.txt", "b", "f.txt", "\xC3\xA9.txt"}));
    EXPECT_EQ(listed(".", 100).size(), 9u);
    EXPECT_EQ(listed("b", 1), (std::vector<std::string>{"b/c", "b/z.txt"}));
    const FSListing sizes = service().listDirectory("b", 1, std::nullopt);
    EXPECT_EQ(sizes.entries[0], (FSListEntry{"b/c", true, 0}));
    EXPECT_EQ(sizes.entries[1], (FSListEntry{"b/z.txt", false, 3}));

    // Names, or relative paths when the glob has "/"; a directory that does
    // not match is still descended.
    EXPECT_EQ(listed(".", 16, "*.txt"), (std::vector<std::string>{"a.txt", "b/c/d/deep.txt", "b/z.txt", "f.txt",
                                                                  "\xC3\xA9.txt"}));
    EXPECT_EQ(listed(".", 16, "b/*.txt"), (std::vector<std::string>{"b/c/d/deep.txt", "b/z.txt"}));
    EXPECT_EQ(listed(".", 16, ""), listed(".", 16));
    EXPECT_EQ(failureOf([&] { (void)service().listDirectory("a.txt", 3, std::nullopt); }),
              "INVALID_PARAMETER: Invalid value for parameter 'path': Target path is not a directory. Next: correct it and "
              "retry.");
}

TEST_F(FSReadTest, ListingLeavesOutLinksSpecialFilesHardLinksSecretsAndProtectedDirectories) {
    writeFile(root + "/keep", "1");
    makeLink("/etc", root + "/etc-link");
    makeLink(root + "/keep", root + "/keep-link");
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    writeFile(root + "/twice", "1");
    ASSERT_EQ(::link((root + "/twice").c_str(), (root + "/twice2").c_str()), 0);
    writeFile(root + "/id_rsa", "k");
    makeDirectory(root + "/.ssh");
    writeFile(root + "/.ssh/config", "Host x");
    writeFile(root + "/bad\xFFname", "1");
    // The product's configuration directory inside the root.
    environment.set("KESTRANE_CONFIG_DIR", root + "/cfg");
    makeDirectory(root + "/cfg");
    writeFile(root + "/cfg/notes.json", "{}");
    EXPECT_EQ(listed(".", 16), (std::vector<std::string>{"keep"}));

    FSSearchResult found = service().searchFiles(".", "{", false, 100);
    EXPECT_TRUE(found.matches.empty());
    EXPECT_EQ(found.filesVisited, 1);  // keep
    EXPECT_EQ(failureOf([&] { (void)service().readFile("cfg/notes.json", 0, std::nullopt); }),
              "ERR_FS_SECRET_DENYLIST: Operation refused: path matches mandatory credential and secret-file "
              "denylist.");
}

TEST_F(FSReadTest, TheListingStopsAfterTwoThousandEntries) {
    for (int i = 0; i < 1999; ++i) writeFile(root + "/f" + std::to_string(10000 + i), "");
    makeDirectory(root + "/zz");
    FSListing listing = service().listDirectory(".", 3, std::nullopt);
    EXPECT_EQ(listing.entries.size(), 2000u);
    EXPECT_FALSE(listing.truncated);
    writeFile(root + "/zz/last", "");
    listing = service().listDirectory(".", 3, std::nullopt);
    EXPECT_EQ(listing.entries.size(), 2000u);
    EXPECT_EQ(listing.entries.back().relativePath, "zz");
    EXPECT_TRUE(listing.truncated);
}

TEST_F(FSReadTest, AnUnreadableSubdirectoryHasNoChildrenWhileAnUnreadableTargetFails) {
    makeDirectory(root + "/a");
    makeDirectory(root + "/a/locked");
    writeFile(root + "/a/locked/inside", "1");
    writeFile(root + "/a/z", "1");
    const auto failing = [](const std::string& name) {
        return [name](int fd) -> std::optional<std::vector<std::string>> {
            if (lastComponent(PathJail::fdRealPath(fd).value_or("")) == name) {
                errno = EACCES;
                return std::nullopt;
            }
            return listDirectoryFd(fd);
        };
    };
    FSServiceHooks hooks;
    hooks.readDirectory = failing("locked");
    const FSReadAndSearchService lockedInside(jail(), clock, hooks);
    std::vector<std::string> names;
    for (const FSListEntry& e : lockedInside.listDirectory("a", 3, std::nullopt).entries) names.push_back(e.relativePath);
    EXPECT_EQ(names, (std::vector<std::string>{"a/locked", "a/z"}));
    EXPECT_EQ(failureOf([&] { (void)lockedInside.listDirectory("a/locked", 3, std::nullopt); }),
              "system: readdir " + realRoot + "/a/locked: Permission denied");
    EXPECT_EQ(lockedInside.searchFiles("a", "1", false, 10).filesVisited, 1);
}

// ----- search -----

TEST_F(FSReadTest, SearchSplitsLinesAtLineFeedsAndKeepsOneMatchPerLine) {
    struct Case {
        std::string label;
        std::string text;
        std::string pattern;
        bool regex = false;
        std::vector<int64_t> lines;
        int64_t visited = 1;
    };
    const std::vector<Case> cases = {
        {"final line feed adds no line", "a\nb\n", "^$", true, {}},
        {"two final line feeds leave an empty line", "a\nb\n\n", "^$", true, {3}},
        {"no final line feed", "x\ny", "y", false, {2}},
        {"carriage returns are dropped", "x\r\nend\r\n", "d$", true, {2}},
        {"only one carriage return is dropped", "x\r\r\n", "\\r$", true, {1}},
        {"empty file has one empty line", "", "^$", true, {1}},
        {"a literal never matches the empty line", "", " ", false, {}},
        {"several occurrences, one match", "aaaa\nb\naa", "a", false, {1, 3}},
        {"regular-expression characters are literal", "a.b\naxb", "a.b", false, {1}},
        {"case-sensitive", "Abc\nabc", "abc", false, {2}},
        {"zero byte yields nothing but counts", std::string("abc\0", 4), "abc", false, {}},
        {"invalid UTF-8 yields nothing but counts", "abc\xFF", "abc", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(root + "/f.txt", c.text);
        const FSSearchResult found = service().searchFiles("f.txt", c.pattern, c.regex, 100);
        std::vector<int64_t> lines;
        for (const FSSearchMatch& m : found.matches) {
            lines.push_back(m.lineNumber);
            EXPECT_EQ(m.relativePath, "f.txt");
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(found.filesVisited, c.visited);
        EXPECT_FALSE(found.truncated);
    }
}

TEST_F(FSReadTest, CarriageReturnLineEndsSplitLikeTheirLineFeedTwins) {
    writeFile(root + "/crlf", "one\r\n\r\nthree\r\n");
    writeFile(root + "/lf", "one\n\nthree\n");
    const auto lines = [&](const std::string& path) {
        std::vector<std::pair<int64_t, std::string>> out;
        for (const FSSearchMatch& m : service().searchFiles(path, ".*", true, 10).matches) {
            out.emplace_back(m.lineNumber, m.linePreview);
        }
        return out;
    };
    EXPECT_EQ(lines("crlf"), lines("lf"));
    EXPECT_EQ(lines("lf"), (std::vector<std::pair<int64_t, std::string>>{{1, "one"}, {2, ""}, {3, "three"}}));
}

TEST_F(FSReadTest, PreviewsAreCutAtTwoHundredFortyGraphemeClusters) {
    const std::string cluster = "e\xCC\x81";  // two code points, one cluster
    std::string exact;
    for (int i = 0; i < 240; ++i) exact += cluster;
    writeFile(root + "/f", exact + "\n" + exact + "zz\n");
    const FSSearchResult found = service().searchFiles("f", "e", false, 10);
    ASSERT_EQ(found.matches.size(), 2u);
    EXPECT_EQ(found.matches[0].linePreview, exact);
    EXPECT_EQ(found.matches[1].linePreview, exact);
}

TEST_F(FSReadTest, SearchBoundsResultsFilesAndSize) {
    // The files of a directory come before its subdirectories, whatever the names.
    makeDirectory(root + "/a");
    writeFile(root + "/a/hit", "needle\n");
    writeFile(root + "/z", "needle\n");
    FSSearchResult found = service().searchFiles(".", "needle", false, 1);
    ASSERT_EQ(found.matches.size(), 1u);
    EXPECT_EQ(found.matches[0].relativePath, "z");
    EXPECT_TRUE(found.truncated);

    found = service().searchFiles(".", "needle", false, 2);
    EXPECT_EQ(found.matches.size(), 2u);
    EXPECT_FALSE(found.truncated);
    EXPECT_EQ(found.matches[0].relativePath, "a/hit");  // sorted by path at the end
    EXPECT_EQ(service().searchFiles(".", "needle", false, 0).matches.size(), 1u);

    std::string many;
    for (int i = 0; i < 600; ++i) many += "needle\n";
    writeFile(root + "/z", many);
    EXPECT_EQ(service().searchFiles("z", "needle", false, 1000).matches.size(), 500u);

    writeSized(root + "/a/huge", 2 * kMiB + 1);
    writeSized(root + "/a/edge", 2 * kMiB);
    found = service().searchFiles("a", "x", false, 10);
    EXPECT_EQ(found.filesVisited, 2);  // hit and edge; huge is neither read nor counted
    EXPECT_EQ(found.matches.size(), 1u);
    EXPECT_EQ(found.matches[0].relativePath, "a/edge");
    EXPECT_EQ(service().searchFiles("a/huge", "x", false, 10).filesVisited, 0);
}

TEST_F(FSReadTest, SearchReadsAtMostTenThousandFiles) {
    makeDirectory(root + "/many");
    for (int i = 0; i < 10001; ++i) writeFile(root + "/many/" + std::to_string(i), "");
    const FSSearchResult found = service().searchFiles("many", "x", false, 10);
    EXPECT_EQ(found.filesVisited, 10000);
    EXPECT_TRUE(found.truncated);
}

TEST_F(FSReadTest, PatternChecksComeBeforeThePath) {
    EXPECT_EQ(failureOf([&] { (void)service().searchFiles("/nowhere", "", false, 1); }),
              "INVALID_PARAMETER: Invalid value for parameter 'pattern': Search pattern must not be empty. Next: correct "
              "it and retry.");
    EXPECT_EQ(failureOf([&] { (void)service().searchFiles("/nowhere", "(", true, 1); }),
              "INVALID_PARAMETER: Invalid value for parameter 'pattern': Invalid regular expression. Next: correct it and "
              "retry.");
    EXPECT_THAT(failureOf([&] { (void)service().searchFiles("/nowhere", "(", false, 1); }),
                StartsWith("ERR_FS_OUTSIDE_ALLOW_ROOT"));
}

TEST_F(FSReadTest, SearchFollowsNoLinkAndSkipsSecrets) {
    writeFile(outside + "/leak", "needle\n");
    makeDirectory(root + "/d");
    makeLink(outside, root + "/d/out");
    makeLink(outside + "/leak", root + "/leak");
    makeDirectory(root + "/.aws");
    writeFile(root + "/.aws/credentials", "needle\n");
    writeFile(root + "/d/ok", "needle\n");
    const FSSearchResult found = service().searchFiles(".", "needle", false, 10);
    ASSERT_EQ(found.matches.size(), 1u);
    EXPECT_EQ(found.matches[0].relativePath, "d/ok");
    EXPECT_EQ(found.filesVisited, 1);
}

TEST_F(FSReadTest, APathologicalExpressionIsCutOffByTheBudget) {
    writeFile(root + "/slow", "short\n" + std::string(40, 'a') + "!\n");
    clock.step = 0.001;  // every read of the clock moves it a millisecond
    FSSearchResult found = service().searchFiles("slow", "(a+)+$|short", true, 10);
    EXPECT_TRUE(found.truncated);
    ASSERT_EQ(found.matches.size(), 1u);
    EXPECT_EQ(found.matches[0].lineNumber, 1);

    // In a tree the budget also stops the walk between entries.
    makeDirectory(root + "/t");
    for (int i = 0; i < 5; ++i) writeFile(root + "/t/" + std::to_string(i), "hit\n");
    clock.step = 1.1;
    found = service().searchFiles("t", "hit", false, 10);
    EXPECT_TRUE(found.truncated);
    EXPECT_LT(found.filesVisited, 5);
    clock.step = 0;
    EXPECT_EQ(service().searchFiles("t", "hit", false, 10).matches.size(), 5u);
}

TEST_F(FSReadTest, ALiteralSearchIsLinearInTheLineAndBoundedInsideAFile) {
    // One long line of 'a' against a needle of half its length that ends in
    // 'b': a position-by-position compare costs line x needle steps (hours at
    // 2 MiB); a linear search takes milliseconds whatever the size.
    for (const size_t size : {size_t{4096}, size_t{262144}, size_t{2097150}}) {
        SCOPED_TRACE(size);
        writeFile(root + "/long", std::string(size, 'a') + "\n");
        const FSSearchResult found = service().searchFiles("long", std::string(size / 2, 'a') + "b", false, 10);
        EXPECT_TRUE(found.matches.empty());
        EXPECT_EQ(found.filesVisited, 1);
        EXPECT_FALSE(found.truncated);
        EXPECT_EQ(service().searchFiles("long", std::string(size / 2, 'a'), false, 10).matches.size(), 1u);
    }
    // The budget is looked at line by line, for a literal as for an expression.
    std::string lines;
    for (int i = 0; i < 20; ++i) lines += "hit\n";
    writeFile(root + "/many", lines);
    clock.step = 1.0;
    const FSSearchResult cut = service().searchFiles("many", "hit", false, 100);
    EXPECT_TRUE(cut.truncated);
    EXPECT_GT(cut.matches.size(), 0u);
    EXPECT_LT(cut.matches.size(), 20u);
}

// ----- a parent swapped for a link after the jail's walk -----

TEST_F(FSReadTest, AParentSwappedForAnOutsideLinkIsNeverFollowed) {
    writeFile(outside + "/f.txt", "OUTSIDE\n");
    writeFile(outside + "/other", "OUTSIDE\n");
    makeDirectory(root + "/sub");
    writeFile(root + "/sub/f.txt", "inside\n");
    struct Case {
        std::string label;
        std::function<void(const FSReadAndSearchService&)> check;
    };
    const std::vector<Case> cases = {
        {"read", [](const auto& s) { EXPECT_EQ(s.readFile("sub/f.txt", 0, std::nullopt).content, "inside\n"); }},
        {"stat", [](const auto& s) { EXPECT_EQ(s.statPath("sub/f.txt").sha256, DigestEngine::sha256("inside\n")); }},
        {"list the swapped directory",
         [](const auto& s) {
             const FSListing listing = s.listDirectory("sub", 3, std::nullopt);
             ASSERT_EQ(listing.entries.size(), 1u);
             EXPECT_EQ(listing.entries[0].relativePath, "sub/f.txt");
         }},
        {"list the root", [](const auto& s) {
             for (const FSListEntry& e : s.listDirectory(".", 3, std::nullopt).entries) {
                 EXPECT_NE(e.relativePath, "sub/other");
             }
         }},
        {"search the swapped directory",
         [](const auto& s) {
             const FSSearchResult found = s.searchFiles("sub", "I", false, 10);
             EXPECT_TRUE(found.matches.empty());
             EXPECT_EQ(found.filesVisited, 1);
         }},
        {"search the root", [](const auto& s) { EXPECT_TRUE(s.searchFiles(".", "OUTSIDE", false, 10).matches.empty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FSServiceHooks hooks;
        hooks.afterResolve = swapForOutsideLink("sub");
        c.check(FSReadAndSearchService(jail(), clock, hooks));
        ASSERT_EQ(::unlink((root + "/sub").c_str()), 0);
        ASSERT_EQ(::rename((root + "/sub-moved").c_str(), (root + "/sub").c_str()), 0);
    }
}


// ----- listings that run at once -----

// Listings and searches of the allow-root itself and of a subfolder, eight at
// a time over one service, as parallel clients of one server make them. The
// folders hold more entries than one read of a directory returns, so two
// readers that shared one directory position would see entries missing or
// twice.
TEST_F(FSReadTest, ConcurrentListingsAndSearchesEachSeeTheWholeFolder) {
    constexpr int kTopFiles = 160;
    constexpr int kSubFiles = 160;
    const std::string padding(200, 'p');
    makeDirectory(root + "/sub");
    for (int i = 0; i < kTopFiles; ++i) writeFile(root + "/" + padding + std::to_string(i), "needle\n");
    for (int i = 0; i < kSubFiles; ++i) writeFile(root + "/sub/" + padding + std::to_string(i), "needle\n");
    const FSReadAndSearchService shared(jail());

    struct Call {
        const char* label;
        std::function<size_t()> count;
        size_t want;
    };
    const std::vector<Call> calls = {
        {"list .", [&] { return shared.listDirectory(".", 1, std::nullopt).entries.size(); }, kTopFiles + 1},
        {"list sub", [&] { return shared.listDirectory("sub", 1, std::nullopt).entries.size(); }, kSubFiles},
        {"search .",
         [&] { return static_cast<size_t>(shared.searchFiles(".", "needle", false, 500).filesVisited); },
         kTopFiles + kSubFiles},
        {"search sub",
         [&] { return static_cast<size_t>(shared.searchFiles("sub", "needle", false, 500).filesVisited); },
         kSubFiles},
    };
    constexpr int kThreads = 8;
    constexpr int kRounds = 3;
    std::mutex lock;
    std::vector<std::string> wrong;
    std::latch ready(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                // Every thread makes every kind of call, each round another.
                const Call& call = calls[static_cast<size_t>(t + round) % calls.size()];
                const size_t got = call.count();
                if (got != call.want) {
                    const std::lock_guard guard(lock);
                    wrong.push_back(std::string(call.label) + ": " + std::to_string(got) + " of " +
                                    std::to_string(call.want));
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrane
