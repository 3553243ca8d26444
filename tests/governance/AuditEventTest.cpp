#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/DigestEngine.h"
#include "core/ElementLocator.h"
#include "governance/AuditEvent.h"
#include "support/Json.h"

namespace kestrane {
namespace {

namespace Scrub = AuditScrubbing;

AuditEvent sampleEvent() {
    AuditEvent event;
    event.eventId = "E1";
    event.sequenceNumber = 12;
    event.eventType = AuditEventType::toolCompleted;
    event.timestamp = 1700000000.25;
    event.timestampIso = "2023-11-14T22:13:20Z";
    event.tenantId = "t";
    event.spaceId = "s";
    event.conversationId = "c";
    event.turnId = "u";
    event.runId = "r";
    event.agentId = "a";
    event.correlationId = "k";
    event.toolName = "desktop_click";
    event.action = "click";
    event.outcome = "ok";
    event.previousEventHash = AuditEvent::genesisHash;
    event.eventHash = event.computedHash();
    return event;
}

TEST(AuditEventTest, HashTextJoinsEighteenPartsWithEmptyOptionals) {
    const AuditEvent event = sampleEvent();
    EXPECT_EQ(event.eventHash,
              DigestEngine::sha256(
                  "E1|12|tool.completed|2023-11-14T22:13:20Z|t|s|c|u|r|a|k|desktop_click|click|||ok||" +
                  AuditEvent::genesisHash));
    EXPECT_EQ(AuditEvent::genesisHash, std::string(64, '0'));

    AuditEvent withParts = event;
    withParts.targetDigest = "T";
    withParts.argumentsDigest = "A";
    withParts.errorCode = "E|X";  // not escaped
    EXPECT_EQ(withParts.computedHash(),
              DigestEngine::sha256(
                  "E1|12|tool.completed|2023-11-14T22:13:20Z|t|s|c|u|r|a|k|desktop_click|click|T|A|"
                  "ok|E|X|" +
                  AuditEvent::genesisHash));
}

TEST(AuditEventTest, OnlyTheHashedFieldsMoveTheHash) {
    const AuditEvent base = sampleEvent();
    const std::string hash = base.computedHash();

    struct Change {
        std::string_view field;
        void (*apply)(AuditEvent&);
        bool hashed;
    };
    const Change kChanges[] = {
        {"timestamp", [](AuditEvent& e) { e.timestamp += 1; }, false},
        {"refId", [](AuditEvent& e) { e.refId = "ref"; }, false},
        {"fencingToken", [](AuditEvent& e) { e.fencingToken = "9"; }, false},
        {"executionTimeMs", [](AuditEvent& e) { e.executionTimeMs = 3.5; }, false},
        {"sanitizedSummary",
         [](AuditEvent& e) {
             e.sanitizedSummary = {{{"a", "b"}}};
         },
         false},
        {"eventId", [](AuditEvent& e) { e.eventId = "E2"; }, true},
        {"sequenceNumber", [](AuditEvent& e) { e.sequenceNumber = 13; }, true},
        {"eventType", [](AuditEvent& e) { e.eventType = AuditEventType::toolFailed; }, true},
        {"timestampIso", [](AuditEvent& e) { e.timestampIso = "x"; }, true},
        {"tenantId", [](AuditEvent& e) { e.tenantId = "x"; }, true},
        {"correlationId", [](AuditEvent& e) { e.correlationId = "x"; }, true},
        {"toolName", [](AuditEvent& e) { e.toolName = "x"; }, true},
        {"targetDigest", [](AuditEvent& e) { e.targetDigest = ""; }, false},  // absent hashes as empty
        {"targetDigest set", [](AuditEvent& e) { e.targetDigest = "d"; }, true},
        {"outcome", [](AuditEvent& e) { e.outcome = "x"; }, true},
        {"errorCode", [](AuditEvent& e) { e.errorCode = "x"; }, true},
        {"previousEventHash", [](AuditEvent& e) { e.previousEventHash = "x"; }, true},
    };
    for (const auto& c : kChanges) {
        SCOPED_TRACE(c.field);
        AuditEvent changed = base;
        c.apply(changed);
        EXPECT_EQ(changed.computedHash() != hash, c.hashed);
    }
}

TEST(AuditEventTest, JsonFormRoundTripsAndIsStrict) {
    AuditEvent event = sampleEvent();
    event.executionTimeMs = 12.0;
    event.sanitizedSummary = {{{"limit", "10"}}};
    const Json json = toJson(event);
    EXPECT_FALSE(json.contains("refId"));
    EXPECT_FALSE(json.contains("fencingToken"));
    EXPECT_EQ(writeJson(json["executionTimeMs"]), "12.0");
    EXPECT_EQ(auditEventFromJson(parseJson(writeJson(json))), event);

    for (std::string_view key :
         {"eventId", "sequenceNumber", "eventType", "timestamp", "timestampIso", "tenantId", "spaceId",
          "conversationId", "turnId", "runId", "agentId", "correlationId", "toolName", "action", "outcome",
          "previousEventHash", "eventHash"}) {
        SCOPED_TRACE(key);
        Json missing = json;
        missing.erase(std::string(key));
        EXPECT_THROW((void)auditEventFromJson(missing), std::invalid_argument);
    }
    struct Bad {
        std::string_view key;
        Json value;
    };
    const Bad kBad[] = {
        {"eventType", "tool.unknown"}, {"sequenceNumber", -1}, {"sequenceNumber", 1.5},
        {"sequenceNumber", "1"},       {"timestamp", "now"},   {"sanitizedSummary", Json{{"a", 1}}},
        {"executionTimeMs", "fast"},   {"refId", 3},
    };
    for (const auto& c : kBad) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
        Json bad = json;
        bad[std::string(c.key)] = c.value;
        EXPECT_THROW((void)auditEventFromJson(bad), std::invalid_argument);
    }
    Json spelt = json;
    spelt["sequenceNumber"] = static_cast<double>(event.sequenceNumber);
    EXPECT_EQ(auditEventFromJson(spelt), event) << "a whole double is the same sequence number";
    Json extra = json;
    extra["unknownKey"] = 1;
    EXPECT_EQ(auditEventFromJson(extra), event);
}

// The log line is written without the DOM; it must be byte for byte what the
// generic writer makes of toJson, whatever the fields hold.
TEST(AuditEventTest, EncodedLineIsWhatTheWriterWrites) {
    struct EncodeCase {
        const char* label;
        std::function<void(AuditEvent&)> change;
    };
    const std::string awkward = std::string("q\"b\\s/n\nr\rt\tc\x01\x1f\x7f", 16) + std::string("\0z", 2) +
                                "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80";
    const std::string invalid = "a\xff" "b\xe2\x82" "c\xed\xa0\x80" "d\xc0\xaf";
    const EncodeCase cases[] = {
        {"only the required fields", [](AuditEvent&) {}},
        {"every optional field",
         [](AuditEvent& e) {
             e.fencingToken = "f";
             e.refId = "@s1:e2";
             e.targetDigest = "td";
             e.argumentsDigest = "ad";
             e.errorCode = "E_X";
             e.executionTimeMs = 1.25;
             e.sanitizedSummary = std::map<std::string, std::string>{{"app", "MockEditor"}, {"limit", "3"}};
         }},
        {"escapes and control characters in every text",
         [&](AuditEvent& e) {
             for (std::string* field : {&e.eventId, &e.timestampIso, &e.tenantId, &e.spaceId, &e.conversationId,
                                        &e.turnId, &e.runId, &e.agentId, &e.correlationId, &e.toolName, &e.action,
                                        &e.outcome, &e.previousEventHash, &e.eventHash})
                 *field = awkward;
             e.fencingToken = e.refId = e.targetDigest = e.argumentsDigest = e.errorCode = awkward;
             e.sanitizedSummary = std::map<std::string, std::string>{{awkward, awkward}, {"/", "\\"}};
         }},
        {"invalid UTF-8 replaced",
         [&](AuditEvent& e) {
             e.toolName = invalid;
             e.refId = invalid;
             e.sanitizedSummary = std::map<std::string, std::string>{{"k", invalid}};
         }},
        {"summary keys that move or collide once repaired",
         [](AuditEvent& e) {
             e.sanitizedSummary = std::map<std::string, std::string>{
                 {"\xef\xbf\xbe", "1"}, {"\xff", "2"}, {"\xfe", "3"}, {"a", "4"}, {"", "5"}};
         }},
        {"empty summary and empty texts",
         [](AuditEvent& e) {
             e.sanitizedSummary = std::map<std::string, std::string>{};
             e.toolName.clear();
             e.outcome.clear();
             e.errorCode = "";
         }},
        {"zero, negative zero and the smallest double",
         [](AuditEvent& e) {
             e.timestamp = 0.0;
             e.executionTimeMs = -0.0;
         }},
        {"exponent forms",
         [](AuditEvent& e) {
             e.timestamp = 1e16;
             e.executionTimeMs = 5e-324;
         }},
        {"negative and large",
         [](AuditEvent& e) {
             e.timestamp = -1718000000.125;
             e.executionTimeMs = std::numeric_limits<double>::max();
         }},
        {"plain edges", [](AuditEvent& e) {
             e.timestamp = 999999999999999.9;
             e.executionTimeMs = 0.0001;
         }},
        {"largest sequence number", [](AuditEvent& e) { e.sequenceNumber = UINT64_MAX; }},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.label);
        AuditEvent event = sampleEvent();
        c.change(event);
        EXPECT_EQ(encodeAuditEvent(event), writeJson(toJson(event)));
    }

    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        AuditEvent event = sampleEvent();
        event.executionTimeMs = bad;
        EXPECT_THROW((void)encodeAuditEvent(event), JsonWriteError);
        event.executionTimeMs.reset();
        event.timestamp = -bad;
        EXPECT_THROW((void)encodeAuditEvent(event), JsonWriteError);
    }
}

TEST(AuditScrubbingTest, SafeValues) {
    const std::string long256(256, 'x');
    const std::string long257(257, 'x');
    // 256 user-perceived characters of several bytes each.
    std::string flags256;
    for (int i = 0; i < 256; ++i) flags256 += "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // one flag, two scalars

    struct Case {
        std::string_view label;
        std::string key;
        AnyCodable value;
        std::string safe;
    };
    const Case kCases[] = {
        {"sensitive text", "text", AnyCodable("hello"), "[REDACTED]"},
        {"plain key text", "selector", AnyCodable("#a"), "[REDACTED]"},
        {"verbatim number", "limit", AnyCodable(int64_t{10}), "10"},
        {"verbatim fraction", "limit", AnyCodable(2.5), "2.5"},
        {"verbatim whole double", "limit", AnyCodable(10.0), "10"},
        {"non-verbatim number", "x", AnyCodable(int64_t{10}), "[REDACTED]"},
        {"boolean anywhere", "clearFirst", AnyCodable(true), "true"},
        {"boolean under a plain key", "anything", AnyCodable(false), "false"},
        // The sensitive test runs before the boolean rule.
        {"boolean under a sensitive key", "hasPassword", AnyCodable(true), "[REDACTED]"},
        {"list", "children", AnyCodable(AnyCodable::Array{int64_t{1}}), "[REDACTED]"},
        {"null", "ref", AnyCodable(nullptr), "[REDACTED]"},
        {"object", "ref", AnyCodable(AnyCodable::Object{}), "[REDACTED]"},
        {"verbatim text", "ref", AnyCodable("e12"), "e12"},
        {"verbatim key matched lower-cased", "Status", AnyCodable("done"), "done"},
        {"sensitive word inside an identifier", "windowId", AnyCodable(int64_t{4}), "[REDACTED]"},
        {"author contains auth", "author", AnyCodable("x"), "[REDACTED]"},
        {"messageId contains message", "messageId", AnyCodable("x"), "[REDACTED]"},
        {"256 characters", "identifier", AnyCodable(long256), long256},
        {"257 characters", "identifier", AnyCodable(long257), "[REDACTED]"},
        {"256 characters of several scalars each", "identifier", AnyCodable(flags256), flags256},
        {"257 such characters", "identifier", AnyCodable(flags256 + "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"),
         "[REDACTED]"},
        {"element tree marker", "identifier", AnyCodable("UIElementNode(x)"), "[REDACTED]"},
        {"children marker", "identifier", AnyCodable("{\"children\":[]}"), "[REDACTED]"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Scrub::safeLogValue(c.key, c.value), c.safe);
    }
    EXPECT_EQ(Scrub::verbatimKeys().size(), 36u);
}

TEST(AuditScrubbingTest, ArgumentsKeepEveryKeyAndOneDigestOfTheScrubbedMap) {
    const Scrub::Arguments arguments{
        {"text", AnyCodable("secret words")},
        {"selector", AnyCodable("#b")},
        {"limit", AnyCodable(int64_t{10})},
        {"clearFirst", AnyCodable(true)},
        {"children", AnyCodable(AnyCodable::Array{})},
    };
    const auto scrubbed = Scrub::scrubArgumentsToSafeStrings(arguments);
    const std::map<std::string, std::string> expected{
        {"children", "[REDACTED]"}, {"clearFirst", "true"}, {"limit", "10"},
        {"selector", "[REDACTED]"}, {"text", "[REDACTED]"},
    };
    EXPECT_EQ(scrubbed, expected);
    EXPECT_EQ(Scrub::argumentsDigest(scrubbed), computeArgumentsDigest(expected));

    // Calls differing only in redacted values share their digest.
    Scrub::Arguments other = arguments;
    other["text"] = AnyCodable("different");
    EXPECT_EQ(Scrub::argumentsDigest(Scrub::scrubArgumentsToSafeStrings(other)),
              Scrub::argumentsDigest(scrubbed));

    EXPECT_EQ(Scrub::argumentsDigest({}), std::nullopt);
}

TEST(AuditScrubbingTest, LongNamesAreCutToAPrefixAndTheDigestOfTheWhole) {
    const std::string ellipsis = "\u2026";
    const std::string exact(Scrub::kMaxFieldBytes, 'a');
    const std::string over = exact + "b";
    // "é" is two bytes; here it would straddle the cut, so the cut moves before it.
    const std::string straddling = std::string(Scrub::kMaxFieldBytes - 1, 'r') + "\u00E9tail";
    // "€" is three bytes and ends exactly at the cut: it is kept.
    const std::string fitting = std::string(Scrub::kMaxFieldBytes - 3, 'r') + "\u20AC" + "tail";
    struct Case {
        std::string name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"exactly the limit", exact, exact},
        {"one byte over", over, exact + ellipsis + DigestEngine::sha256(over)},
        {"a character across the cut", straddling,
         straddling.substr(0, Scrub::kMaxFieldBytes - 1) + ellipsis + DigestEngine::sha256(straddling)},
        {"a character ending at the cut", fitting,
         fitting.substr(0, Scrub::kMaxFieldBytes) + ellipsis + DigestEngine::sha256(fitting)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Scrub::boundedField(c.text), c.want);
    }
    // Two long names that share their first kilobyte stay apart.
    EXPECT_NE(Scrub::boundedField(over), Scrub::boundedField(exact + "c"));
}

TEST(AuditScrubbingTest, ArgumentNumbersFromTheWireAreLoggedByValue) {
    struct Case {
        std::string_view number;
        std::string_view safe;
    };
    constexpr Case kCases[] = {
        {"1", "1"}, {"1.0", "1"}, {"1e1", "10"}, {"9.2e18", "9200000000000000000"},
        {"1e19", "1e+19"}, {"1.5", "1.5"}, {"\"1\"", "1"},
    };
    const auto digestOf = [](std::string_view argumentsJson) {
        Scrub::Arguments arguments;
        const Json parsed = parseJson(argumentsJson);
        for (const auto& [key, value] : parsed.items()) {
            arguments.emplace(key, AnyCodable::fromJson(value));
        }
        const auto scrubbed = Scrub::scrubArgumentsToSafeStrings(arguments);
        return std::pair{scrubbed.at("limit"), Scrub::argumentsDigest(scrubbed)};
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.number);
        const auto [safe, digest] = digestOf(R"({"limit":)" + std::string(c.number) + "}");
        EXPECT_EQ(safe, c.safe);
        // Two spellings of one value give one arguments digest.
        EXPECT_EQ(digest, digestOf(R"({"limit":")" + std::string(c.safe) + "\"}").second);
    }
}

TEST(AuditScrubbingTest, SummaryMergesCallerEntriesOverArguments) {
    struct Case {
        std::string_view label;
        std::optional<std::map<std::string, std::string>> caller;
        std::map<std::string, std::string> scrubbed;
        std::optional<std::map<std::string, std::string>> summary;
    };
    const Case kCases[] = {
        {"nothing", std::nullopt, {}, std::nullopt},
        {"empty caller summary", std::map<std::string, std::string>{}, {}, std::nullopt},
        {"arguments only", std::nullopt, {{"limit", "10"}}, {{{"limit", "10"}}}},
        {"caller entry wins over the argument", {{{"limit", "20"}}}, {{"limit", "10"}}, {{{"limit", "20"}}}},
        {"caller entry redacted still wins",
         {{{"ref", "UIElementNode"}}},
         {{"ref", "e1"}},
         {{{"ref", "[REDACTED]"}}}},
        {"caller key kept as written",
         {{{"Status", "ok"}}},
         {{"status", "x"}},
         {{{"Status", "ok"}, {"status", "x"}}}},
        {"caller non-verbatim key", {{{"note", "hi"}}}, {}, {{{"note", "[REDACTED]"}}}},
        {"caller sensitive key", {{{"reason", "x"}}}, {}, {{{"reason", "[REDACTED]"}}}},
        {"caller long value", {{{"ref", std::string(257, 'r')}}}, {}, {{{"ref", "[REDACTED]"}}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Scrub::sanitizedSummary(c.caller, c.scrubbed), c.summary);
    }
}

}  // namespace
}  // namespace kestrane
