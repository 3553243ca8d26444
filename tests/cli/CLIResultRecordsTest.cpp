#include <gtest/gtest.h>

#include "cli/CLIResultRecords.h"
#include "core/JsonDecoding.h"

namespace kestrane {
namespace {

TEST(CLIResultRecords, RoundTripWithTheFieldNamesAsKeys) {
    const CLIStatusData status{"granted", "linux", "6.1", "x86_64", true};
    EXPECT_EQ(
        writeJson(toJson(status)),
        R"({"accessibility":"granted","architecture":"x86_64","isTrusted":true,"osVersion":"6.1","platform":"linux"})");
    EXPECT_EQ(cliStatusDataFromJson(toJson(status)), status);

    const CLIDoctorData doctor{"/usr/bin/kestrane", "denied", false};
    EXPECT_EQ(cliDoctorDataFromJson(toJson(doctor)), doctor);
    const CLIPermissionsData permissions{"denied", false, true, "Accessibility permission denied"};
    EXPECT_EQ(cliPermissionsDataFromJson(toJson(permissions)), permissions);
    const CLIApproveData approve{"T-1", "approved"};
    EXPECT_EQ(cliApproveDataFromJson(toJson(approve)), approve);
    const CLIRejectData reject{"T-1", "rejected", ""};
    EXPECT_EQ(cliRejectDataFromJson(toJson(reject)), reject);
    const CLIAuditVerifyData audit{false, 3, "line 2: broken chain"};
    EXPECT_EQ(cliAuditVerifyDataFromJson(toJson(audit)), audit);
}

TEST(CLIResultRecords, AuditErrorIsWrittenOnlyWhenPresent) {
    const Json j = toJson(CLIAuditVerifyData{true, 0, std::nullopt});
    EXPECT_FALSE(j.contains("error"));
    EXPECT_EQ(cliAuditVerifyDataFromJson(Json{{"isValid", true}, {"eventCount", 0}}).error, std::nullopt);
}

TEST(CLIResultRecords, DecodingRefusesMissingOrMistypedMembers) {
    EXPECT_THROW((void)cliRejectDataFromJson(Json{{"ticketId", "t"}, {"status", "rejected"}}),
                 JsonDecodeError);
    EXPECT_THROW((void)cliApproveDataFromJson(Json{{"ticketId", "t"}, {"status", 1}}), JsonDecodeError);
    EXPECT_THROW((void)cliAuditVerifyDataFromJson(Json{{"isValid", true}, {"eventCount", 1.5}}),
                 JsonDecodeError);
    EXPECT_THROW((void)cliStatusDataFromJson(Json::array()), JsonDecodeError);
}

TEST(CLIResultRecords, EqualityComparesEveryField) {
    CLIStatusData a{"granted", "linux", "6.1", "x86_64", true};
    CLIStatusData b = a;
    b.isTrusted = false;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kestrane
