#pragma once
// The wire between the server and the approval window's helper process: one
// compact JSON object per line over a socket pair, each with a "type".
//
// Server to helper (commands):
//   {"type":"present","panel":N,"ticketId":..,"title":..,"accessibleName":..,
//    "announcement":..,"rows":[{"label":..,"value":..,"monospaced":b
//    [,"whole":true][,"escapedLine":..]}],"status":..[,"waiting":..][,"queued":K],
//    "offersApprove":b,"approveName":..,"rejectName":..}
//   {"type":"status","panel":N,"text":..,"error":b}
//   {"type":"waiting","panel":N,"text":..,"queued":K}
//   {"type":"enable","panel":N,"enabled":b}
//   {"type":"beep","panel":N}          {"type":"close","panel":N}
// Helper to server (reports):
//   {"type":"ready"}                   {"type":"failed","reason":..}
//   {"type":"shown","panel":N,"at":t}
//   {"type":"target","panel":N,"seen":b,"unseen":K[,"at":t]}
//   {"type":"covered","panel":N,"covered":b[,"at":t]}
//   {"type":"approve","panel":N,"hasCurrentEvent":b,"keyboard":b,"physical":b,
//    "softwareMotion":b[,"at":t]}
//   {"type":"reject","panel":N}
//   {"type":"others","count":K}     (requests of other servers waiting for
//                                     this display while this one shows a panel)
// Times are CLOCK_MONOTONIC seconds; an unknown time is left out. "seen" is
// true exactly when "unseen" (the target's lines not yet seen) is 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ApprovalHUDView.h"

namespace kestrane::platform::hud {

struct Command {
    enum class Kind { present, status, enable, beep, close, waiting };
    Kind kind = Kind::close;
    uint64_t panelId = 0;
    ApprovalPanelContent content = {};  // present
    std::string text = {};              // status, waiting
    size_t count = 0;                   // waiting: this server's requests queued
    bool flag = false;                  // status: error; enable: enabled

    friend bool operator==(const Command&, const Command&) = default;
};

struct Report {
    enum class Kind { ready, failed, shown, approve, reject, target, covered, others };
    Kind kind = Kind::ready;
    uint64_t panelId = 0;
    double at = 0;                  // shown, target, covered
    size_t linesUnseen = 0;         // target
    bool covered = false;           // covered
    size_t count = 0;               // others
    ApprovalInputFacts facts = {};  // approve
    std::string reason = {};        // failed

    friend bool operator==(const Report&, const Report&) = default;
};

// One line each, with its line feed.
[[nodiscard]] std::string encode(const Command& command);
[[nodiscard]] std::string encode(const Report& report);
// One line without its line feed. Throws std::invalid_argument for anything
// but a well-formed message of the other side.
[[nodiscard]] Command decodeCommand(std::string_view line);
[[nodiscard]] Report decodeReport(std::string_view line);

// Splits a byte stream into lines. A line longer than `maxLineBytes` is a
// protocol fault (std::length_error): the peer is not one of ours.
class LineSplitter {
  public:
    explicit LineSplitter(size_t maxLineBytes = 1 << 20) : maxLineBytes_(maxLineBytes) {}
    // Appends bytes and returns the lines they completed, without line feeds.
    std::vector<std::string> feed(std::string_view bytes);
    // Bytes of an unfinished line.
    [[nodiscard]] size_t pendingBytes() const { return buffer_.size(); }

  private:
    size_t maxLineBytes_;
    std::string buffer_ = {};
};

}  // namespace kestrane::platform::hud
