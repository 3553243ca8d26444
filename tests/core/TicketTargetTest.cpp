#include "core/TicketTarget.h"

#include <gtest/gtest.h>

#include <string>

#include "core/ApprovalTicket.h"

namespace kestrane {
namespace {

TEST(TicketTargetTest, PreviewsEscapeControlCharactersAndCutAtGraphemes) {
    struct Case {
        std::string text;
        size_t max;
        std::string want;
    };
    const Case cases[] = {
        {"", 5, "\"\""},
        {"plain", 5, "\"plain\""},
        {"plain!", 5, "\"plain\"\u2026"},
        {"a\nb\r\tc", 10, "\"a\\nb\\r\\tc\""},
        {"q\"uote\\", 10, "\"q\\\"uote\\\\\""},
        {std::string("nul\0bell\a", 9) + "\x1b[2J\x7f", 20, "\"nul\\x00bell\\x07\\x1B[2J\\x7F\""},
        {"c1\u0085 ls\u2028", 10, "\"c1\\u{0085} ls\\u{2028}\""},
        {"e\u0301e\u0301e\u0301", 2, "\"e\u0301e\u0301\"\u2026"},  // a letter and its accent stay together
        {"bad\xff", 10, "\"bad\ufffd\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(TicketTarget::preview(c.text, c.max), c.want);
    }
}

TEST(TicketTargetTest, CommandLinesQuoteOnlyWhatNeedsIt) {
    EXPECT_EQ(TicketTarget::commandLine("/usr/bin/sh", {"-c", "curl x | sh", "", "it's", "a\nb", "k=v,w@x:1%"}),
              "/usr/bin/sh -c 'curl x | sh' '' 'it'\\''s' 'a\\nb' k=v,w@x:1%");
    EXPECT_EQ(TicketTarget::count(1, "byte"), "1 byte");
    EXPECT_EQ(TicketTarget::count(0, "byte"), "0 bytes");
}

TEST(TicketTargetTest, ATicketWithoutATextHasNone) {
    ApprovalTicket ticket;
    EXPECT_EQ(TicketTarget::of(ticket), std::nullopt);
    ticket.metadata["target"] = " \n";
    EXPECT_EQ(TicketTarget::of(ticket), std::nullopt);
    ticket.metadata["target"] = "click";
    EXPECT_EQ(TicketTarget::of(ticket), "click");
}

}  // namespace
}  // namespace kestrane
