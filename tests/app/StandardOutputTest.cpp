#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "app/ProgramEntry.h"

namespace kestrane {
namespace {

TEST(FinishStandardOutputTest, LostOutputIsReportedAndNeverExitsAsDelivered) {
    struct Case {
        const char* label;
        int32_t status;
        bool streamBad;
        int writeError;
        int32_t want;
        const char* line;
    };
    const std::string noSpace = "[ERROR] Could not write to standard output: No space left on device.\n";
    const Case kCases[] = {
        {"delivered", 0, false, 0, 0, ""},
        {"delivered failure", 3, false, 0, 3, ""},
        {"success lost", 0, true, ENOSPC, 1, noSpace.c_str()},
        {"approval ticket lost", 5, true, ENOSPC, 1, noSpace.c_str()},
        {"argument error keeps its status", 2, true, ENOSPC, 2, noSpace.c_str()},
        {"not found keeps its status", 3, true, EPIPE,  3,
         "[ERROR] Could not write to standard output: Broken pipe.\n"},
        {"errno known though the stream looks good", 0, false, EIO, 1,
         "[ERROR] Could not write to standard output: Input/output error.\n"},
        {"stream bad, reason unknown", 0, true, 0, 1,
         "[ERROR] Could not write to standard output: the output stream failed.\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        std::ostringstream out;
        std::ostringstream err;
        out << "{}\n";
        if (c.streamBad) out.setstate(std::ios::badbit);
        EXPECT_EQ(finishStandardOutput(c.status, out, err, c.writeError), c.want);
        EXPECT_EQ(err.str(), c.line);
    }
}

}  // namespace
}  // namespace kestrane
