#include <gtest/gtest.h>

#include "core/ServiceError.h"
#include "desktop/IsolationAttestor.h"

namespace kestrane {
namespace {

IsolationAttestor::MachineModelProbe fixedModel(std::vector<std::string> texts) {
    return [texts] { return texts; };
}

struct ModelCase {
    std::vector<std::string> texts;
    bool virtualMachine;
};

TEST(IsolationAttestorTest, MachineModelTextRules) {
    const ModelCase cases[] = {
        {.texts = {"VirtualMac2,1"}, .virtualMachine = true},
        {.texts = {"virtualmac2,1"}, .virtualMachine = false},  // the prefix is case-sensitive
        {.texts = {"VMware Virtual Platform", "VMware, Inc."}, .virtualMachine = true},
        {.texts = {"VMWARE7,1"}, .virtualMachine = true},
        {.texts = {"Parallels Virtual Platform"}, .virtualMachine = true},
        {.texts = {"Standard PC", "parallels software international"},
         .virtualMachine = true},  // vendor decides
        {.texts = {"MacBookPro18,3", "Apple Inc."}, .virtualMachine = false},
        // No hypervisor flag on Linux: these guests are not recognised.
        {.texts = {"KVM", "QEMU"}, .virtualMachine = false},
        {.texts = {"Standard PC (Q35 + ICH9, 2009)", "QEMU"}, .virtualMachine = false},
        {.texts = {"VirtualBox", "innotek GmbH"}, .virtualMachine = false},
        {.texts = {}, .virtualMachine = false},
        {.texts = {"", ""}, .virtualMachine = false},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.texts.empty() ? "<none>" : c.texts.front());
        EXPECT_EQ(IsolationAttestor::isHardwareVirtualMachine(fixedModel(c.texts)), c.virtualMachine);
    }
}

struct ConfirmCase {
    const char* name;
    bool isMock;
    bool flag;
    std::optional<std::string> variable;
    std::vector<std::string> model;
    bool passes;
};

TEST(IsolationAttestorTest, ConfirmationSources) {
    const ConfirmCase cases[] = {
        {.name = "mock",
         .isMock = true,
         .flag = false,
         .variable = std::nullopt,
         .model = {},
         .passes = true},
        {.name = "flag",
         .isMock = false,
         .flag = true,
         .variable = std::nullopt,
         .model = {},
         .passes = true},
        {.name = "variable 1", .isMock = false, .flag = false, .variable = "1", .model = {}, .passes = true},
        {.name = "variable true",
         .isMock = false,
         .flag = false,
         .variable = "true",
         .model = {},
         .passes = false},
        {.name = "variable ' 1'",
         .isMock = false,
         .flag = false,
         .variable = " 1",
         .model = {},
         .passes = false},
        {.name = "variable empty",
         .isMock = false,
         .flag = false,
         .variable = "",
         .model = {},
         .passes = false},
        {.name = "vm",
         .isMock = false,
         .flag = false,
         .variable = std::nullopt,
         .model = {"VMware20,1"},
         .passes = true},
        {.name = "physical",
         .isMock = false,
         .flag = false,
         .variable = std::nullopt,
         .model = {"ThinkPad"},
         .passes = false},
    };
    for (const ConfirmCase& c : cases) {
        SCOPED_TRACE(c.name);
        MapEnvironment env;
        if (c.variable) env.set("KESTRANE_CONFIRM_ISOLATED_SESSION", *c.variable);
        if (c.passes) {
            EXPECT_NO_THROW(IsolationAttestor::assertIsolatedSessionConfirmed(c.isMock, c.flag, env,
                                                                              fixedModel(c.model)));
            continue;
        }
        try {
            IsolationAttestor::assertIsolatedSessionConfirmed(c.isMock, c.flag, env, fixedModel(c.model));
            ADD_FAILURE() << "expected a refusal";
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.kind(), ServiceError::Case::isolatedSessionUnconfirmed);
            EXPECT_EQ(error.code(), "ISOLATED_SESSION_UNCONFIRMED");
            EXPECT_EQ(error.exitCode(), 2);
            EXPECT_EQ(error.text("reason"), "Host is a physical macOS session without VM attestation.");
        }
    }
}

TEST(IsolationAttestorTest, EarlierSourcesSkipTheMachineProbe) {
    int probes = 0;
    const IsolationAttestor::MachineModelProbe counting = [&probes] {
        ++probes;
        return std::vector<std::string>{"VMware"};
    };
    MapEnvironment env;
    env.set("KESTRANE_CONFIRM_ISOLATED_SESSION", "1");
    IsolationAttestor::assertIsolatedSessionConfirmed(true, false, MapEnvironment{}, counting);
    IsolationAttestor::assertIsolatedSessionConfirmed(false, true, MapEnvironment{}, counting);
    IsolationAttestor::assertIsolatedSessionConfirmed(false, false, env, counting);
    EXPECT_EQ(probes, 0);
    IsolationAttestor::assertIsolatedSessionConfirmed(false, false, MapEnvironment{}, counting);
    EXPECT_EQ(probes, 1);
}

}  // namespace
}  // namespace kestrane
