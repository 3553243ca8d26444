// The load-on-first-use stubs, over the tests' own fixture library
// (tests/support/lazyfixture): it is not linked, only its generated stubs.
#include "support/LazyLibrary.h"

#include "LazyFixture.h"
#include "support/Text.h"

#include <unicode/uvernum.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

extern "C" int kestrane_lazy_probe_nowhere(void);
extern "C" int kestrane_lazy_probe_missing(void);
// The generated records of the fixture's stubs and of the library nothing has.
extern "C" __attribute__((visibility("hidden"))) kestrane::LazyLibrary kestrane_lazy_record_kestrane_lazy_fixture_stubs;
extern "C" __attribute__((visibility("hidden"))) kestrane::LazyLibrary
    kestrane_lazy_record_kestrane_lazy_probe_nowhere_stubs;
extern "C" __attribute__((visibility("hidden")))
kestrane::LazyLibrary kestrane_lazy_record_kestrane_lazy_probe_missing_stubs;

namespace kestrane {
namespace {

constexpr const char* kFixture = "libkestrane_lazy_fixture.so.1";

bool fixtureLoaded() {
    void* handle = ::dlopen(kFixture, RTLD_LAZY | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

std::string formatted() {
    char buffer[64];
    const int n = lazy_fixture_format(buffer, sizeof buffer, "%d %s %.2f %c %ld", 7, "x", 2.5, 'z', 1L << 40);
    return std::to_string(n) + ":" + buffer;
}

// Each case calls one fixture function and gives what it answered; want is
// worked out by hand from the fixture's definitions.
struct CallCase {
    const char* name;
    std::function<std::string()> call;
    std::string want;
};

std::vector<CallCase> callCases() {
    auto number = [](auto value) { return std::to_string(value); };
    return {
        {"two ints", [=] { return number(lazy_fixture_add(40, 2)); }, "42"},
        {"eight integers of mixed widths, two on the stack",
         [=] { return number(lazy_fixture_weigh(1, 2, 3, 4, 5, 6, 7, -8)); }, number(362L - 2 * 8 * 17)},
        {"ten floating arguments, a float among them, two on the stack",
         [=] { return number(lazy_fixture_blend(1, 2.0f, 3, 4, 5, 6, 7, 8, 9, 10)); }, number(385.0)},
        {"variadic integers in registers",
         [=] { return number(lazy_fixture_sum_longs(3, 1L, 2L, 1000000000000L)); }, "1000000000003"},
        {"variadic integers spilling to the stack",
         [=] { return number(lazy_fixture_sum_longs(9, 1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L, 9L)); }, "45"},
        {"variadic doubles (the vector count in rax)",
         [=] { return number(lazy_fixture_sum_doubles(3, 0.5, 0.25, 0.125)); }, number(0.875)},
        {"variadic doubles spilling to the stack",
         [=] {
             return number(lazy_fixture_sum_doubles(10, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0));
         },
         number(27.5)},
        {"variadic mixed, through vsnprintf", formatted, "24:7 x 2.50 z 1099511627776"},
        {"a struct returned through memory",
         [=] {
             const LazyFixtureTriple t = lazy_fixture_triple(5, 1.5);
             return number(t.a) + "," + number(t.b) + "," + number(t.c);
         },
         "5,15," + number(7.5)},
    };
}

TEST(LazyLibraryTest, ArgumentsAndResultsPassThroughTheFirstAndLaterCalls) {
    // The first call of each function goes through the loader, the second
    // straight through its filled slot; both must answer the same.
    for (const CallCase& c : callCases()) {
        EXPECT_EQ(c.call(), c.want) << c.name << " (first call)";
        EXPECT_EQ(c.call(), c.want) << c.name << " (second call)";
    }
    EXPECT_TRUE(fixtureLoaded());
}

// In a fresh process: the fixture is not loaded until called, then threads
// released together make every function's first call at once.
void raceFirstCalls() {
    if (fixtureLoaded()) {
        std::fprintf(stderr, "loaded before the first call\n");
        std::exit(2);
    }
    const std::vector<CallCase> cases = callCases();
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < 200; ++round) {
                // Each thread walks the cases from its own starting point.
                const CallCase& c = cases[(static_cast<size_t>(t) + static_cast<size_t>(round)) % cases.size()];
                const std::string got = c.call();
                if (got != c.want && failures[static_cast<size_t>(t)].empty())
                    failures[static_cast<size_t>(t)] = std::string(c.name) + ": " + got;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) {
        if (!failure.empty()) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            std::exit(1);
        }
    }
    std::exit(fixtureLoaded() ? 0 : 3);
}

TEST(LazyLibraryTest, ThreadsMakingTheFirstCallsAtOnceAllGetTheRightAnswers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(raceFirstCalls(), ::testing::ExitedWithCode(0), "");
}

TEST(LazyLibraryTest, AMissingLibraryOrFunctionEndsTheProcessWithOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        int (*probe)();
        const char* message;
    };
    const Case cases[] = {
        {"library not installed", kestrane_lazy_probe_nowhere,
         "^kestrane: cannot load libkestrane-lazy-nowhere\\.so\\.1: [^\n]*libkestrane-lazy-nowhere[^\n]*\n$"},
        {"function the library lacks", kestrane_lazy_probe_missing,
         "^kestrane: libkestrane_lazy_fixture\\.so\\.1 has no function kestrane_lazy_probe_missing: [^\n]+\n$"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(c.probe(), ::testing::ExitedWithCode(kLazyLibraryExitCode), c.message) << c.name;
    }
}

TEST(LazyLibraryTest, ALoadThatFailsIsAnAnswerNotAnExitAndStaysTheSame) {
    LazyLibrary* const nowhere[] = {&kestrane_lazy_record_kestrane_lazy_probe_nowhere_stubs};
    const std::optional<std::string> first = loadLazyLibraries(nowhere);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->rfind("libkestrane-lazy-nowhere.so.1: ", 0), 0u) << *first;
    EXPECT_EQ(loadLazyLibraries(nowhere), first);
}

// A library that loads under its name but lacks a function of its list (a
// wrong file under the right soname) fails its probe, naming the function:
// the feature answers that instead of a later call ending the process.
TEST(LazyLibraryTest, AProbeLooksUpEveryFunctionAndNamesTheFirstMissingOne) {
    LazyLibrary* const lacking[] = {&kestrane_lazy_record_kestrane_lazy_probe_missing_stubs};
    const std::optional<std::string> failure = loadLazyLibraries(lacking);
    EXPECT_EQ(failure,
              std::optional<std::string>("libkestrane_lazy_fixture.so.1: the loaded file has no function "
                                         "kestrane_lazy_probe_missing"));
    EXPECT_EQ(loadLazyLibraries(lacking), failure);
    EXPECT_EQ(describeUnloadableLibrary("The fixture", *failure),
              "The fixture cannot be loaded (" + *failure +
                  "). Next: install the package that holds "
                  "libkestrane_lazy_fixture.so.1.");
    // The fixture itself has every function of its list: loaded whole, its
    // jump table filled by the probe.
    LazyLibrary* const whole[] = {&kestrane_lazy_record_kestrane_lazy_fixture_stubs};
    EXPECT_EQ(loadLazyLibraries(whole), std::nullopt);
    for (std::uint32_t index = 0; index < kestrane_lazy_record_kestrane_lazy_fixture_stubs.count; ++index) {
        EXPECT_NE(kestrane_lazy_record_kestrane_lazy_fixture_stubs.slots[index], nullptr) << index;
    }
    EXPECT_EQ(lazy_fixture_add(40, 2), 42);
}

// In a fresh process, with the fixture refused: the probe names it, the
// fixture stays unloaded, and a group stops at its first failure.
void probeRefusedFixture(const char* refused) {
    ::setenv(kRefusedLibrariesVariable, refused, 1);
    LazyLibrary* const group[] = {&kestrane_lazy_record_kestrane_lazy_fixture_stubs,
                                  &kestrane_lazy_record_kestrane_lazy_probe_nowhere_stubs};
    const std::optional<std::string> failure = loadLazyLibraries(group);
    std::fprintf(stderr, "[%s]\n", failure.value_or("loaded").c_str());
    std::exit(fixtureLoaded() ? 0 : 3);
}

TEST(LazyLibraryTest, ARefusedLibraryIsNamedAndNotLoaded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(probeRefusedFixture("libother.so.1:libkestrane_lazy_fixture.so.1"), ::testing::ExitedWithCode(3),
                "\\[libkestrane_lazy_fixture\\.so\\.1: refused by KESTRANE_REFUSE_LIBRARIES\\]");
    // A name that only begins like the fixture's refuses nothing.
    EXPECT_EXIT(probeRefusedFixture("libkestrane_lazy_fixture.so"), ::testing::ExitedWithCode(0),
                "\\[libkestrane-lazy-nowhere\\.so\\.1: ");
}

// In a fresh process with ICU refused: every text rule still answers ASCII
// text, and non-ASCII text gets an error naming the library and its package,
// never the end of the process. Exits with the number of wrong answers.
void textRulesWithoutIcu() {
    const std::string soname = "libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM);
    ::setenv(kRefusedLibrariesVariable, soname.c_str(), 1);
    const std::string_view package = packageOfLibrary(soname);
    const std::string refusal = "The Unicode library ICU, needed for non-ASCII text, cannot be loaded (" +
                                soname + ": refused by KESTRANE_REFUSE_LIBRARIES). Next: install " +
                                (package.empty() ? "the package that holds " + soname
                                                 : "the Debian package " + std::string(package)) +
                                ".";
    struct Rule {
        const char* name;
        std::function<std::string(const std::string&)> apply;
    };
    const auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
    const Rule rules[] = {
        {"toLower", [](const std::string& t) { return Text::toLower(t); }},
        {"foldCase", [](const std::string& t) { return Text::foldCase(t); }},
        {"containsCaseInsensitive",
         [=](const std::string& t) { return yes(Text::containsCaseInsensitive(t, t)); }},
        {"equalsCaseInsensitive",
         [=](const std::string& t) { return yes(Text::equalsCaseInsensitive(t, "x")); }},
        {"graphemeCount", [](const std::string& t) { return std::to_string(Text::graphemeCount(t)); }},
        {"graphemePrefix", [](const std::string& t) { return Text::graphemePrefix(t, 1); }},
        {"graphemeClusters", [](const std::string& t) { return Text::join(Text::graphemeClusters(t), "|"); }},
        {"nfc", [](const std::string& t) { return Text::nfc(t); }},
        {"nfd", [](const std::string& t) { return Text::nfd(t); }},
        {"nfcLess", [=](const std::string& t) { return yes(Text::nfcLess(t, "b")); }},
        {"isLetterMarkOrNumber",
         [=](const std::string& t) { return yes(Text::isLetterMarkOrNumber(Text::toScalars(t).front())); }},
        {"isControlFormatOrBreak",
         [=](const std::string& t) { return yes(Text::isControlFormatOrBreak(Text::toScalars(t).front())); }},
        {"isHiddenOrUnassigned",
         [=](const std::string& t) { return yes(Text::isHiddenOrUnassigned(Text::toScalars(t).front())); }},
        {"hasRightToLeft", [=](const std::string& t) { return yes(Text::hasRightToLeft(t)); }},
    };
    int wrong = 0;
    for (const Rule& rule : rules) {
        try {
            (void)rule.apply("Ab\x7F");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s of ASCII text: %s\n", rule.name, e.what());
            ++wrong;
        }
        try {
            (void)rule.apply("\xC3\xA9\xE2\x80\x8B");  // U+00E9 U+200B
            std::fprintf(stderr, "%s of non-ASCII text: no error\n", rule.name);
            ++wrong;
        } catch (const LibraryUnavailableError& e) {
            if (e.what() != refusal) {
                std::fprintf(stderr, "%s: %s\n", rule.name, e.what());
                ++wrong;
            }
        }
    }
    std::exit(wrong);
}

TEST(LazyLibraryTest, TextRulesWithoutIcuAnswerAsciiAndNameTheLibraryForTheRest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(textRulesWithoutIcu(), ::testing::ExitedWithCode(0), "^$");
}

TEST(LazyLibraryTest, AnUnloadableLibraryIsDescribedWithWhatToInstall) {
    // A library the build never listed has no package to name.
    EXPECT_EQ(describeUnloadableLibrary("The thing", "libnothing.so.1: gone"),
              "The thing cannot be loaded (libnothing.so.1: gone). Next: install the package that holds "
              "libnothing.so.1.");
    EXPECT_EQ(packageOfLibrary("libnothing.so.1"), "");
}

}  // namespace
}  // namespace kestrane
