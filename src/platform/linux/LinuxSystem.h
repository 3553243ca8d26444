#pragma once
// Facts about this machine and its processes read from procfs and uname.
// Pure reads; `procRoot` is "/proc" outside tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::platform::linux_host {

// PRETTY_NAME of os-release (/etc/os-release, else /usr/lib/os-release),
// else "<sysname> <release>" of uname.
[[nodiscard]] std::string osVersion(const std::string& etcRoot = "/etc",
                                    const std::string& usrLibRoot = "/usr/lib");
// uname's machine ("x86_64", "aarch64").
[[nodiscard]] std::string architecture();
// Seconds since 1970: btime of <procRoot>/stat plus field 22 of
// <procRoot>/<pid>/stat (counted after the last ")") over the clock tick
// rate. 0 when either cannot be read. Every process computes the same value.
[[nodiscard]] double processStartTime(int32_t pid, const std::string& procRoot = "/proc");
// The state letter of <pid>/stat ('Z' for a zombie); absent when unreadable.
[[nodiscard]] std::optional<char> processState(int32_t pid, const std::string& procRoot = "/proc");
// The basename of the <pid>/exe link; absent when unreadable.
[[nodiscard]] std::optional<std::string> executableName(int32_t pid, const std::string& procRoot = "/proc");

}  // namespace kestrane::platform::linux_host
