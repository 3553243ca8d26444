#include "platform/ApprovalHUDProtocol.h"

#include <cmath>
#include <stdexcept>

#include "support/Json.h"

namespace kestrane::platform::hud {

namespace {

struct KindName {
    std::string_view name;
    int kind;
};

constexpr KindName kCommandKinds[] = {
    {"present", static_cast<int>(Command::Kind::present)},
    {"status", static_cast<int>(Command::Kind::status)},
    {"enable", static_cast<int>(Command::Kind::enable)},
    {"beep", static_cast<int>(Command::Kind::beep)},
    {"close", static_cast<int>(Command::Kind::close)},
    {"waiting", static_cast<int>(Command::Kind::waiting)},
};
constexpr KindName kReportKinds[] = {
    {"ready", static_cast<int>(Report::Kind::ready)},   {"failed", static_cast<int>(Report::Kind::failed)},
    {"shown", static_cast<int>(Report::Kind::shown)},   {"approve", static_cast<int>(Report::Kind::approve)},
    {"reject", static_cast<int>(Report::Kind::reject)}, {"target", static_cast<int>(Report::Kind::target)},
    {"covered", static_cast<int>(Report::Kind::covered)}, {"others", static_cast<int>(Report::Kind::others)},
};

template <size_t N>
std::string_view nameOf(const KindName (&table)[N], int kind) {
    for (const KindName& entry : table) {
        if (entry.kind == kind) return entry.name;
    }
    throw std::invalid_argument("unknown message kind");
}

template <size_t N>
int kindOf(const KindName (&table)[N], const std::string& name) {
    for (const KindName& entry : table) {
        if (entry.name == name) return entry.kind;
    }
    throw std::invalid_argument("unknown message type '" + name + "'");
}

Json parseObject(std::string_view line) {
    Json json;
    try {
        json = parseJson(line);
    } catch (const JsonParseError& e) {
        throw std::invalid_argument(std::string("not JSON: ") + e.what());
    }
    if (!json.is_object()) throw std::invalid_argument("not a JSON object");
    return json;
}

const Json& field(const Json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end()) throw std::invalid_argument(std::string("missing \"") + key + "\"");
    return *found;
}

std::string text(const Json& json, const char* key) {
    const Json& value = field(json, key);
    if (!value.is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a string");
    return value.get<std::string>();
}

bool boolean(const Json& json, const char* key) {
    const Json& value = field(json, key);
    if (!value.is_boolean()) throw std::invalid_argument(std::string("\"") + key + "\" is not a boolean");
    return value.get<bool>();
}

// `what` names the number in the error: "a count".
uint64_t unsignedNumber(const Json& json, const char* key, std::string_view what) {
    const Json& value = field(json, key);
    if (!value.is_number_unsigned())
        throw std::invalid_argument(std::string("\"") + key + "\" is not " + std::string(what));
    return value.get<uint64_t>();
}

uint64_t panel(const Json& json) {
    return unsignedNumber(json, "panel", "a panel number");
}

double seconds(const Json& value, const char* key) {
    if (!value.is_number()) throw std::invalid_argument(std::string("\"") + key + "\" is not a number");
    const double number = value.get<double>();
    if (!std::isfinite(number)) throw std::invalid_argument(std::string("\"") + key + "\" is not finite");
    return number;
}

std::string line(const Json& json) {
    return writeJson(json) + "\n";
}

}  // namespace

std::string encode(const Command& command) {
    Json json = Json::object();
    json["type"] = nameOf(kCommandKinds, static_cast<int>(command.kind));
    json["panel"] = command.panelId;
    switch (command.kind) {
        case Command::Kind::present: {
            const ApprovalPanelContent& c = command.content;
            json["ticketId"] = c.ticketId;
            json["title"] = c.title;
            json["accessibleName"] = c.accessibleName;
            json["announcement"] = c.announcement;
            Json rows = Json::array();
            for (const ApprovalHUDDetailRow& row : c.rows) {
                Json entry = Json{{"label", row.label}, {"value", row.value}, {"monospaced", row.monospaced}};
                if (row.whole) entry["whole"] = true;
                if (!row.escapedLine.empty()) entry["escapedLine"] = row.escapedLine;
                rows.push_back(std::move(entry));
            }
            json["rows"] = std::move(rows);
            json["status"] = c.status;
            if (!c.waiting.empty()) json["waiting"] = c.waiting;
            if (c.queued != 0) json["queued"] = c.queued;
            json["offersApprove"] = c.offersApprove;
            json["approveName"] = c.approveAccessibleName;
            json["rejectName"] = c.rejectAccessibleName;
            break;
        }
        case Command::Kind::status:
            json["text"] = command.text;
            json["error"] = command.flag;
            break;
        case Command::Kind::enable:
            json["enabled"] = command.flag;
            break;
        case Command::Kind::waiting:
            json["text"] = command.text;
            json["queued"] = command.count;
            break;
        case Command::Kind::beep:
        case Command::Kind::close:
            break;
    }
    return line(json);
}

std::string encode(const Report& report) {
    Json json = Json::object();
    json["type"] = nameOf(kReportKinds, static_cast<int>(report.kind));
    switch (report.kind) {
        case Report::Kind::ready:
            break;
        case Report::Kind::failed:
            json["reason"] = report.reason;
            break;
        case Report::Kind::shown:
            json["panel"] = report.panelId;
            if (std::isfinite(report.at)) json["at"] = report.at;
            break;
        case Report::Kind::approve:
            json["panel"] = report.panelId;
            json["hasCurrentEvent"] = report.facts.hasCurrentEvent;
            json["keyboard"] = report.facts.isKeyboardTrigger;
            json["physical"] = report.facts.isPhysicalHIDSource;
            json["softwareMotion"] = report.facts.pointerMovedBySoftware;
            if (std::isfinite(report.facts.eventTimestamp)) json["at"] = report.facts.eventTimestamp;
            break;
        case Report::Kind::reject:
            json["panel"] = report.panelId;
            break;
        case Report::Kind::target:
            json["panel"] = report.panelId;
            json["seen"] = report.linesUnseen == 0;
            json["unseen"] = report.linesUnseen;
            if (std::isfinite(report.at)) json["at"] = report.at;
            break;
        case Report::Kind::covered:
            json["panel"] = report.panelId;
            json["covered"] = report.covered;
            if (std::isfinite(report.at)) json["at"] = report.at;
            break;
        case Report::Kind::others:
            json["count"] = report.count;
            break;
    }
    return line(json);
}

Command decodeCommand(std::string_view bytes) {
    const Json json = parseObject(bytes);
    Command command;
    command.kind = static_cast<Command::Kind>(kindOf(kCommandKinds, text(json, "type")));
    command.panelId = panel(json);
    switch (command.kind) {
        case Command::Kind::present: {
            ApprovalPanelContent& c = command.content;
            c.panelId = command.panelId;
            c.ticketId = text(json, "ticketId");
            c.title = text(json, "title");
            c.accessibleName = text(json, "accessibleName");
            c.announcement = text(json, "announcement");
            const Json& rows = field(json, "rows");
            if (!rows.is_array()) throw std::invalid_argument("\"rows\" is not an array");
            for (const Json& row : rows) {
                if (!row.is_object()) throw std::invalid_argument("a row is not an object");
                ApprovalHUDDetailRow detail{text(row, "label"), text(row, "value"), boolean(row, "monospaced")};
                if (row.contains("whole")) detail.whole = boolean(row, "whole");
                if (row.contains("escapedLine")) detail.escapedLine = text(row, "escapedLine");
                c.rows.push_back(std::move(detail));
            }
            c.status = text(json, "status");
            if (json.contains("waiting")) c.waiting = text(json, "waiting");
            if (json.contains("queued")) c.queued = static_cast<size_t>(unsignedNumber(json, "queued", "a count"));
            c.offersApprove = boolean(json, "offersApprove");
            c.approveAccessibleName = text(json, "approveName");
            c.rejectAccessibleName = text(json, "rejectName");
            break;
        }
        case Command::Kind::status:
            command.text = text(json, "text");
            command.flag = boolean(json, "error");
            break;
        case Command::Kind::enable:
            command.flag = boolean(json, "enabled");
            break;
        case Command::Kind::waiting:
            command.text = text(json, "text");
            command.count = static_cast<size_t>(unsignedNumber(json, "queued", "a count"));
            break;
        case Command::Kind::beep:
        case Command::Kind::close:
            break;
    }
    return command;
}

Report decodeReport(std::string_view bytes) {
    const Json json = parseObject(bytes);
    Report report;
    report.kind = static_cast<Report::Kind>(kindOf(kReportKinds, text(json, "type")));
    switch (report.kind) {
        case Report::Kind::ready:
            break;
        case Report::Kind::failed:
            report.reason = text(json, "reason");
            break;
        case Report::Kind::shown:
            report.panelId = panel(json);
            report.at = json.contains("at") ? seconds(json["at"], "at") : INFINITY;
            break;
        case Report::Kind::approve:
            report.panelId = panel(json);
            report.facts.hasCurrentEvent = boolean(json, "hasCurrentEvent");
            report.facts.isKeyboardTrigger = boolean(json, "keyboard");
            report.facts.isPhysicalHIDSource = boolean(json, "physical");
            report.facts.pointerMovedBySoftware = boolean(json, "softwareMotion");
            report.facts.eventTimestamp = json.contains("at") ? seconds(json["at"], "at") : INFINITY;
            break;
        case Report::Kind::reject:
            report.panelId = panel(json);
            break;
        case Report::Kind::target: {
            report.panelId = panel(json);
            const bool seen = boolean(json, "seen");
            report.linesUnseen = static_cast<size_t>(unsignedNumber(json, "unseen", "a count"));
            if (seen != (report.linesUnseen == 0))
                throw std::invalid_argument("\"seen\" and \"unseen\" disagree");
            report.at = json.contains("at") ? seconds(json["at"], "at") : INFINITY;
            break;
        }
        case Report::Kind::covered:
            report.panelId = panel(json);
            report.covered = boolean(json, "covered");
            report.at = json.contains("at") ? seconds(json["at"], "at") : INFINITY;
            break;
        case Report::Kind::others:
            report.count = static_cast<size_t>(unsignedNumber(json, "count", "a count"));
            break;
    }
    return report;
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        const std::string_view part = bytes.substr(0, end);
        if (buffer_.size() + part.size() > maxLineBytes_) {
            buffer_.clear();
            throw std::length_error("a line longer than " + std::to_string(maxLineBytes_) + " bytes");
        }
        buffer_.append(part);
        if (end == std::string_view::npos) break;
        lines.push_back(std::move(buffer_));
        buffer_.clear();
        bytes.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace kestrane::platform::hud
