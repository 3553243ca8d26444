#pragma once
// Helpers of the MCP engine tests: a per-test temporary directory, and the
// unwrapping of answers (the tool result's text is itself JSON).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Json.h"

namespace kestrane::testing {

// A fresh directory under /tmp, removed with everything in it afterwards.
class TempDir {
  public:
    TempDir() {
        std::string pattern = "/tmp/kestrane-mcp-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = buffer.data();
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The parsed JSON-RPC answer; fails the test when there is none.
inline Json answerOf(const std::optional<std::string>& bytes) {
    if (!bytes) {
        ADD_FAILURE() << "no answer";
        return Json();
    }
    return parseJson(*bytes);
}

// The parsed text of a tools/call answer's single content item.
inline Json toolPayload(const Json& answer) {
    const Json& content = answer.at("result").at("content");
    EXPECT_EQ(content.size(), 1u);
    EXPECT_EQ(content.at(0).at("type"), "text");
    return parseJson(content.at(0).at("text").get<std::string>());
}

inline bool toolIsError(const Json& answer) {
    return answer.at("result").at("isError").get<bool>();
}

}  // namespace kestrane::testing
