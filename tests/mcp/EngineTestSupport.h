#pragma once
// Helpers of the MCP engine tests: a per-test temporary directory, and the
// unwrapping of answers (the tool result's text is itself JSON).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"
#include "support/Json.h"

namespace kestrane::testing {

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
