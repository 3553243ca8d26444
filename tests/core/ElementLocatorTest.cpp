#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/DigestEngine.h"
#include "core/ElementLocator.h"
#include "support/Json.h"

namespace kestrane {
namespace {

ElementLocator sampleLocator() {
    return ElementLocator::make("e12", 4242, "com.example.editor", 1717000000.25, "w-3", std::nullopt,
                                {0, 2, 5}, "AXButton", "AXCloseButton", "save", "h1", false, 1717000100.5,
                                1717001000.5);
}

ElementLocator bareLocator(std::vector<int64_t> path, std::string role) {
    return ElementLocator::make("e1", 1, std::nullopt, 0, std::nullopt, std::nullopt, std::move(path),
                                std::move(role), std::nullopt, std::nullopt, std::nullopt, false, 0, 0);
}

// A clock that moves forward by 100 seconds every time it is read.
class TickingClock final : public Clock {
  public:
    [[nodiscard]] double now() const override { return now_ += 100; }

  private:
    mutable double now_ = 1'000'000;
};

TEST(ElementLocatorTest, CanonicalTargetStringJoinsSevenPartsWithoutEscaping) {
    struct CanonicalCase {
        std::string_view name;
        ElementLocator locator;
        std::string_view want;
    };
    ElementLocator noBundle = sampleLocator();
    noBundle.bundleId.reset();
    noBundle.subrole.reset();
    ElementLocator separators = bareLocator({}, "AX|Role/x");
    separators.identifier = "a|b";
    separators.windowId = "w/1";
    const CanonicalCase cases[] = {
        {"example", noBundle, "|w-3|0/2/5|AXButton||save|h1"},
        {"all absent", bareLocator({}, "AXWindow"), "|||AXWindow|||"},
        {"single index", bareLocator({7}, "AXRow"), "||7|AXRow|||"},
        {"negative and extreme indices",
         bareLocator({-1, 0, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}, "r"),
         "||-1/0/-9223372036854775808/9223372036854775807|r|||"},
        {"separators copied", separators, "|w/1||AX|Role/x||a|b|"},
        {"every field", sampleLocator(), "com.example.editor|w-3|0/2/5|AXButton|AXCloseButton|save|h1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.locator.canonicalTargetString(), c.want);
        EXPECT_EQ(computeTargetDigest(c.locator), DigestEngine::sha256(c.want));
    }
}

TEST(ElementLocatorTest, FieldsOutsideTheTargetChangeEqualityButNotTheDigest) {
    const ElementLocator base = sampleLocator();
    std::vector<ElementLocator> variants(8, base);
    variants[0].refId = "e99";
    variants[1].targetPid = 1;
    variants[2].processStartTime = 5;
    variants[3].rootKind = ElementRootKind::application;
    variants[4].isSecure = true;
    variants[5].createdAt = 1;
    variants[6].expiresAt = 2;
    variants[7].label = "Save";
    for (size_t i = 0; i < variants.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(variants[i] == base);
        EXPECT_EQ(computeTargetDigest(variants[i]), computeTargetDigest(base));
    }
    EXPECT_TRUE(sampleLocator() == base);

    ElementLocator emptyBundle = bareLocator({}, "r");
    emptyBundle.bundleId = "";
    EXPECT_FALSE(emptyBundle == bareLocator({}, "r"));
    EXPECT_EQ(emptyBundle.canonicalTargetString(), bareLocator({}, "r").canonicalTargetString());
    EXPECT_EQ(writeJson(toJson(emptyBundle)).find("\"bundleId\":\"\"") != std::string::npos, true);

    ElementLocator nanTime = base;
    nanTime.createdAt = std::nan("");
    EXPECT_FALSE(nanTime == nanTime);
}

TEST(ElementLocatorTest, VisibleLabelIsTheTitleElseTheDescription) {
    using L = std::optional<std::string>;
    struct Case {
        L title, desc, want;
    };
    const Case cases[] = {
        {.title = "Save", .desc = "Saves the file", .want = "Save"},
        {.title = " \t\n", .desc = "Beer", .want = "Beer"},
        {.title = std::nullopt, .desc = "Beer", .want = "Beer"},
        {.title = "", .desc = " ", .want = std::nullopt},
        {.title = std::nullopt, .desc = std::nullopt, .want = std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.value_or("<none>") + "|" + c.desc.value_or("<none>"));
        EXPECT_EQ(ElementLocator::visibleLabel(c.title, c.desc), c.want);
    }
}

TEST(ElementLocatorTest, RootKindDefaultsFromWindowIdOnlyWhenNotGiven) {
    auto make = [](std::optional<std::string> windowId, std::optional<ElementRootKind> kind) {
        return ElementLocator::make("e", 1, std::nullopt, 0, std::move(windowId), kind, {}, "r", std::nullopt,
                                    std::nullopt, std::nullopt, false, 0, 0)
            .rootKind;
    };
    EXPECT_EQ(make("w", std::nullopt), ElementRootKind::window);
    EXPECT_EQ(make(std::nullopt, std::nullopt), ElementRootKind::application);
    EXPECT_EQ(make("w", ElementRootKind::application), ElementRootKind::application);
    EXPECT_EQ(make(std::nullopt, ElementRootKind::window), ElementRootKind::window);
}

TEST(ElementLocatorTest, ExpiryIsStrictlyAfterTheExpiryTime) {
    ManualClock clock(1000);
    ElementLocator locator = sampleLocator().withExpiresAt(1000);
    EXPECT_FALSE(locator.isExpired(clock));
    clock.set(1000.000001);
    EXPECT_TRUE(locator.isExpired(clock));

    const ElementLocator prolonged = locator.withExpiresAt(2000);
    EXPECT_FALSE(prolonged.isExpired(clock));
    EXPECT_EQ(prolonged.createdAt, locator.createdAt);
    EXPECT_TRUE(prolonged.withExpiresAt(locator.expiresAt) == locator);
    EXPECT_TRUE(prolonged.withExpiresAt(500).isExpired(clock));

    clock.set(std::numeric_limits<double>::max());
    EXPECT_FALSE(locator.withExpiresAt(std::nan("")).isExpired(clock));
}

TEST(ElementLocatorTest, JsonFormWritesPresentFieldsOnly) {
    EXPECT_EQ(
        writeJson(toJson(sampleLocator())),
        R"({"bundleId":"com.example.editor","createdAt":1717000100.5,"expiresAt":1717001000.5,)"
        R"("identifier":"save","isSecure":false,"pathIndices":[0,2,5],"processStartTime":1717000000.25,)"
        R"("refId":"e12","role":"AXButton","rootKind":"window","subrole":"AXCloseButton",)"
        R"("targetPid":4242,"titleHash":"h1","windowId":"w-3"})");
    EXPECT_EQ(writeJson(toJson(bareLocator({}, "AXWindow"))),
              R"({"createdAt":0.0,"expiresAt":0.0,"isSecure":false,"pathIndices":[],"processStartTime":0.0,)"
              R"("refId":"e1","role":"AXWindow","rootKind":"application","targetPid":1})");
}

TEST(ElementLocatorTest, EncodingThenDecodingGivesAnEqualLocator) {
    ElementLocator extremes = sampleLocator();
    extremes.targetPid = std::numeric_limits<int32_t>::min();
    extremes.pathIndices = {std::numeric_limits<int64_t>::max(), -3};
    extremes.isSecure = true;
    extremes.bundleId = "";
    extremes.windowId = "w\xC3\xA9/|";
    extremes.label = "Dark \"Theme\"\n";
    for (const ElementLocator& locator : {sampleLocator(), bareLocator({}, "r"), extremes}) {
        const ElementLocator decoded =
            elementLocatorFromJson(parseJson(writeJson(toJson(locator))), ManualClock());
        EXPECT_TRUE(decoded == locator) << writeJson(toJson(decoded));
    }
}

TEST(ElementLocatorTest, DecodingFillsDefaultsAndReadsTheClockTwice) {
    const TickingClock clock;
    const ElementLocator decoded =
        elementLocatorFromJson(parseJson(R"({"refId":"e1","targetPid":7,"role":"AXButton"})"), clock);
    EXPECT_EQ(decoded.processStartTime, 0);
    EXPECT_EQ(decoded.rootKind, ElementRootKind::application);
    EXPECT_TRUE(decoded.pathIndices.empty());
    EXPECT_FALSE(decoded.isSecure);
    EXPECT_FALSE(decoded.bundleId || decoded.windowId || decoded.subrole || decoded.identifier ||
                 decoded.titleHash || decoded.label);
    EXPECT_EQ(decoded.createdAt, 1'000'100);
    EXPECT_EQ(decoded.expiresAt, 1'000'200 + 900);

    const ElementLocator nulls = elementLocatorFromJson(
        parseJson(
            R"({"refId":"e1","targetPid":7,"role":"r","bundleId":null,"windowId":null,"rootKind":null,)"
            R"("pathIndices":null,"isSecure":null,"processStartTime":null,"createdAt":null,"expiresAt":null,)"
            R"("subrole":null,"identifier":null,"titleHash":null,"unknown":[1]})"),
        ManualClock(50));
    EXPECT_TRUE(nulls == ElementLocator::make("e1", 7, std::nullopt, 0, std::nullopt, std::nullopt, {}, "r",
                                              std::nullopt, std::nullopt, std::nullopt, false, 50, 950));
}

TEST(ElementLocatorTest, DecodingRootKindAndNumberForms) {
    const ManualClock clock;
    auto decode = [&](std::string_view extra) {
        return elementLocatorFromJson(
            parseJson(std::string(R"({"refId":"e","role":"r")") + std::string(extra) + "}"), clock);
    };
    EXPECT_EQ(decode(R"(,"targetPid":1,"windowId":"w")").rootKind, ElementRootKind::window);
    EXPECT_EQ(decode(R"(,"targetPid":1,"windowId":"w","rootKind":"application")").rootKind,
              ElementRootKind::application);
    EXPECT_EQ(decode(R"(,"targetPid":2147483647)").targetPid, 2147483647);
    EXPECT_EQ(decode(R"(,"targetPid":-2147483648)").targetPid, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(decode(R"(,"targetPid":12.0)").targetPid, 12);
    const ElementLocator times =
        decode(R"(,"targetPid":1,"createdAt":5,"expiresAt":5.5,"processStartTime":3)");
    EXPECT_EQ(times.createdAt, 5.0);
    EXPECT_EQ(times.expiresAt, 5.5);
    EXPECT_EQ(times.processStartTime, 3.0);
    EXPECT_EQ(decode(R"(,"targetPid":1,"pathIndices":[-9223372036854775808,4.0])").pathIndices,
              (std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 4}));
}

TEST(ElementLocatorTest, DecodingRefusesMissingRequiredKeysWrongTypesAndOutOfRangeValues) {
    struct FailureCase {
        std::string_view json;
        std::string_view mentions;
    };
    constexpr FailureCase cases[] = {
        {R"([1])", "object"},
        {R"({"targetPid":1,"role":"r"})", "'refId' is missing"},
        {R"({"targetPid":1})", "'refId' is missing"},  // the first failure in field order
        {R"({"refId":null,"targetPid":1,"role":"r"})", "'refId'"},
        {R"({"refId":5,"targetPid":1,"role":"r"})", "'refId'"},
        {R"({"refId":"e","role":"r"})", "'targetPid' is missing"},
        {R"({"refId":"e","targetPid":2147483648,"role":"r"})", "'targetPid' is out of range"},
        {R"({"refId":"e","targetPid":-2147483649,"role":"r"})", "'targetPid' is out of range"},
        {R"({"refId":"e","targetPid":18446744073709551615,"role":"r"})", "'targetPid' is out of range"},
        {R"({"refId":"e","targetPid":1e300,"role":"r"})", "'targetPid' is out of range"},
        {R"({"refId":"e","targetPid":1.5,"role":"r"})", "'targetPid' must be an integer"},
        {R"({"refId":"e","targetPid":"1","role":"r"})", "'targetPid'"},
        {R"({"refId":"e","targetPid":true,"role":"r"})", "'targetPid'"},
        {R"({"refId":"e","targetPid":1,"bundleId":3,"role":"r"})", "'bundleId'"},
        {R"({"refId":"e","targetPid":1,"processStartTime":"0","role":"r"})", "'processStartTime'"},
        {R"({"refId":"e","targetPid":1,"rootKind":"desktop","role":"r"})", "'rootKind'"},
        {R"({"refId":"e","targetPid":1,"rootKind":1,"role":"r"})", "'rootKind'"},
        {R"({"refId":"e","targetPid":1,"pathIndices":"0/1","role":"r"})", "'pathIndices'"},
        {R"({"refId":"e","targetPid":1,"pathIndices":[0,0.5],"role":"r"})", "'pathIndices'"},
        {R"({"refId":"e","targetPid":1,"pathIndices":[9223372036854775808],"role":"r"})", "'pathIndices'"},
        {R"({"refId":"e","targetPid":1,"pathIndices":[null],"role":"r"})", "'pathIndices'"},
        {R"({"refId":"e","targetPid":1})", "'role' is missing"},
        {R"({"refId":"e","targetPid":1,"role":["r"]})", "'role'"},
        {R"({"refId":"e","targetPid":1,"role":"r","titleHash":{}})", "'titleHash'"},
        {R"({"refId":"e","targetPid":1,"role":"r","isSecure":"true"})", "'isSecure'"},
        {R"({"refId":"e","targetPid":1,"role":"r","isSecure":1})", "'isSecure'"},
        {R"({"refId":"e","targetPid":1,"role":"r","createdAt":false})", "'createdAt'"},
        {R"({"refId":"e","targetPid":1,"role":"r","expiresAt":"soon"})", "'expiresAt'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            (void)elementLocatorFromJson(parseJson(c.json), ManualClock());
            ADD_FAILURE() << "decoded";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
        }
    }
}

TEST(ElementLocatorTest, RootKindTextForms) {
    EXPECT_EQ(toString(ElementRootKind::application), "application");
    EXPECT_EQ(toString(ElementRootKind::window), "window");
    EXPECT_EQ(elementRootKindFromString("window"), ElementRootKind::window);
    EXPECT_EQ(elementRootKindFromString("application"), ElementRootKind::application);
    EXPECT_EQ(elementRootKindFromString("Window"), std::nullopt);
    EXPECT_EQ(elementRootKindFromString(""), std::nullopt);
}

}  // namespace
}  // namespace kestrane
