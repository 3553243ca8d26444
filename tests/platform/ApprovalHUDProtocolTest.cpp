#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ApprovalHUDProtocol.h"

namespace kestrane::platform::hud {
namespace {

ApprovalPanelContent fullContent() {
    return {.panelId = 42,
            .ticketId = "T-1",
            .title = "Orvanto Kestrane Approval Request",
            .accessibleName = "Orvanto Kestrane approval request for click",
            .announcement = "line one\nline \"two\" / \u2014",
            .rows = {{"Operator:", "Local MCP Operator", false},
                     {"Target Digest:", "\u2014", true},
                     {"Target:", "rm -rf '/srv/\u05D9/x'", false, true, "rm -rf '/srv/\\u{05D9}/x'"}},
            .status = "Arming physical approval button (600ms)...",
            .approveAccessibleName = "Approve click",
            .rejectAccessibleName = "Reject click"};
}

TEST(ApprovalHUDProtocol, EveryMessageRoundTripsOnOneLine) {
    ApprovalPanelContent withheld = fullContent();
    withheld.offersApprove = false;
    withheld.rows.back() = {"Target:", "click AXButton in 'a b' (pid 7)", false, true};
    withheld.waiting = "2 more requests wait after this one.";
    withheld.queued = 1;
    const std::vector<Command> commands = {
        {.kind = Command::Kind::present, .panelId = 42, .content = fullContent()},
        {.kind = Command::Kind::present, .panelId = 42, .content = withheld},
        {.kind = Command::Kind::status, .panelId = 3, .text = "Synthetic\nnon-HID", .flag = true},
        {.kind = Command::Kind::status, .panelId = 3, .text = "", .flag = false},
        {.kind = Command::Kind::enable, .panelId = 3, .flag = true},
        {.kind = Command::Kind::beep, .panelId = 3},
        {.kind = Command::Kind::waiting, .panelId = 3, .text = "1 more request waits after this one.", .count = 1},
        {.kind = Command::Kind::waiting, .panelId = 3, .text = "", .count = 0},
        {.kind = Command::Kind::close, .panelId = std::numeric_limits<uint64_t>::max()},
    };
    for (const Command& command : commands) {
        const std::string line = encode(command);
        SCOPED_TRACE(line);
        ASSERT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_EQ(decodeCommand(std::string_view(line).substr(0, line.size() - 1)), command);
    }
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Report> reports = {
        {.kind = Report::Kind::ready},
        {.kind = Report::Kind::failed, .reason = "cannot open display ':9'"},
        {.kind = Report::Kind::shown, .panelId = 7, .at = 12345.678901},
        {.kind = Report::Kind::shown, .panelId = 7, .at = inf},
        {.kind = Report::Kind::approve, .panelId = 7, .facts = {true, false, true, false, 99.5}},
        {.kind = Report::Kind::approve, .panelId = 7, .facts = {false, false, false, false, inf}},
        {.kind = Report::Kind::approve, .panelId = 7, .facts = {true, true, false, false, 1.0}},
        {.kind = Report::Kind::approve, .panelId = 7, .facts = {true, false, true, true, 2.0}},
        {.kind = Report::Kind::reject, .panelId = 7},
        {.kind = Report::Kind::target, .panelId = 7, .at = 3.25, .linesUnseen = 0},
        {.kind = Report::Kind::target, .panelId = 7, .at = inf, .linesUnseen = 12},
        {.kind = Report::Kind::covered, .panelId = 7, .at = 4.5, .covered = true},
        {.kind = Report::Kind::covered, .panelId = 7, .at = inf, .covered = false},
        {.kind = Report::Kind::others, .count = 2},
        {.kind = Report::Kind::others, .count = 0},
    };
    for (const Report& report : reports) {
        const std::string line = encode(report);
        SCOPED_TRACE(line);
        ASSERT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_EQ(decodeReport(std::string_view(line).substr(0, line.size() - 1)), report);
    }
}

TEST(ApprovalHUDProtocol, MalformedLinesAreRefused) {
    const char* commandLines[] = {
        "",
        "not json",
        "[1]",
        "{\"type\":\"present\",\"panel\":1}",
        "{\"type\":\"warp\",\"panel\":1}",
        "{\"panel\":1}",
        "{\"type\":\"beep\"}",
        "{\"type\":\"beep\",\"panel\":-1}",
        "{\"type\":\"beep\",\"panel\":1.5}",
        "{\"type\":\"beep\",\"panel\":\"1\"}",
        "{\"type\":\"status\",\"panel\":1,\"text\":3,\"error\":true}",
        "{\"type\":\"enable\",\"panel\":1,\"enabled\":1}",
        "{\"type\":\"waiting\",\"panel\":1}",
        "{\"type\":\"waiting\",\"panel\":1,\"text\":\"\"}",
        "{\"type\":\"waiting\",\"panel\":1,\"text\":\"\",\"queued\":-1}",
        "{\"type\":\"present\",\"panel\":1,\"ticketId\":\"t\",\"title\":\"\",\"accessibleName\":\"\","
        "\"announcement\":\"\","
        "\"rows\":[\"row\"],\"status\":\"\",\"approveName\":\"\",\"rejectName\":\"\"}",
    };
    for (const char* line : commandLines) {
        SCOPED_TRACE(line);
        EXPECT_THROW((void)decodeCommand(line), std::invalid_argument);
    }
    const char* reportLines[] = {
        "{\"type\":\"ready\"",
        "{\"type\":\"shown\"}",
        "{\"type\":\"target\",\"panel\":1}",
        "{\"type\":\"target\",\"panel\":1,\"seen\":1}",
        "{\"type\":\"target\",\"panel\":1,\"seen\":true}",
        "{\"type\":\"target\",\"panel\":1,\"seen\":true,\"unseen\":3}",
        "{\"type\":\"target\",\"panel\":1,\"seen\":false,\"unseen\":0}",
        "{\"type\":\"target\",\"panel\":1,\"seen\":false,\"unseen\":-2}",
        "{\"type\":\"covered\",\"panel\":1}",
        "{\"type\":\"others\"}",
        "{\"type\":\"others\",\"count\":-1}",
        "{\"type\":\"approve\",\"panel\":1,\"hasCurrentEvent\":true,\"keyboard\":false,\"physical\":true}",
        "{\"type\":\"shown\",\"panel\":1,\"at\":\"now\"}",
        "{\"type\":\"approve\",\"panel\":1,\"keyboard\":false,\"physical\":true}",
        "{\"type\":\"failed\"}",
        "{\"type\":\"present\",\"panel\":1}",
    };
    for (const char* line : reportLines) {
        SCOPED_TRACE(line);
        EXPECT_THROW((void)decodeReport(line), std::invalid_argument);
    }
}

TEST(ApprovalHUDProtocol, AStreamSplitAtEveryByteGivesTheSameLines) {
    const std::string stream =
        encode(Report{.kind = Report::Kind::ready}) +
        encode(Report{.kind = Report::Kind::shown, .panelId = 1, .at = 2.5}) +
        encode(Command{.kind = Command::Kind::present, .panelId = 42, .content = fullContent()});
    LineSplitter whole;
    const std::vector<std::string> expected = whole.feed(stream);
    ASSERT_EQ(expected.size(), 3u);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        for (size_t cut2 = cut; cut2 <= stream.size(); cut2 += 7) {
            LineSplitter splitter;
            std::vector<std::string> lines = splitter.feed(std::string_view(stream).substr(0, cut));
            for (std::string& more : splitter.feed(std::string_view(stream).substr(cut, cut2 - cut)))
                lines.push_back(std::move(more));
            for (std::string& more : splitter.feed(std::string_view(stream).substr(cut2)))
                lines.push_back(std::move(more));
            ASSERT_EQ(lines, expected) << "cut at " << cut << " and " << cut2;
            EXPECT_EQ(splitter.pendingBytes(), 0u);
        }
    }
}

TEST(ApprovalHUDProtocol, AnOverlongLineIsAFault) {
    LineSplitter splitter(8);
    EXPECT_EQ(splitter.feed("12345678\nab"), std::vector<std::string>{"12345678"});
    EXPECT_THROW((void)splitter.feed("cdefghi"), std::length_error);
}

}  // namespace
}  // namespace kestrane::platform::hud
