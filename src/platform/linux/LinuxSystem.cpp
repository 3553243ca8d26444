#include "platform/linux/LinuxSystem.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "support/Numbers.h"

namespace kestrane::platform::linux_host {

namespace {

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fields of <pid>/stat after the command name, which may itself hold
// spaces and parentheses: field 3 (state) is the first element.
std::optional<std::vector<std::string>> statFieldsAfterName(int32_t pid, const std::string& procRoot) {
    if (pid <= 0) return std::nullopt;
    const auto text = readWhole(procRoot + "/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text->substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

std::optional<std::string> prettyName(const std::string& path) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        std::string value = line.substr(12);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

}  // namespace

std::string osVersion(const std::string& etcRoot, const std::string& usrLibRoot) {
    if (auto name = prettyName(etcRoot + "/os-release")) return *name;
    if (auto name = prettyName(usrLibRoot + "/os-release")) return *name;
    struct utsname names {};
    if (::uname(&names) != 0) return "unknown";
    return std::string(names.sysname) + " " + names.release;
}

std::string architecture() {
    struct utsname names {};
    if (::uname(&names) != 0) return "unknown";
    return names.machine;
}

double processStartTime(int32_t pid, const std::string& procRoot) {
    const auto fields = statFieldsAfterName(pid, procRoot);
    // Field 22 (starttime) is the 20th after the name: fields 3..22.
    if (!fields || fields->size() < 20) return 0;
    const auto ticks = parseUInt64((*fields)[19]);
    const auto stat = readWhole(procRoot + "/stat");
    if (!ticks || !stat) return 0;
    std::optional<uint64_t> bootTime;
    std::istringstream lines(*stat);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("btime ")) bootTime = parseUInt64(line.substr(6));
    }
    const long tickRate = ::sysconf(_SC_CLK_TCK);
    if (!bootTime || tickRate <= 0) return 0;
    return static_cast<double>(*bootTime) + static_cast<double>(*ticks) / static_cast<double>(tickRate);
}

std::optional<char> processState(int32_t pid, const std::string& procRoot) {
    const auto fields = statFieldsAfterName(pid, procRoot);
    if (!fields || fields->empty() || (*fields)[0].size() != 1) return std::nullopt;
    return (*fields)[0][0];
}

std::optional<std::string> executableName(int32_t pid, const std::string& procRoot) {
    if (pid <= 0) return std::nullopt;
    std::vector<char> buffer(4096);
    const std::string link = procRoot + "/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return std::nullopt;
    std::string path(buffer.data(), static_cast<size_t>(length));
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace kestrane::platform::linux_host
