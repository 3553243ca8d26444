#include "commander/process/CommandPolicyGate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"
#include "commander/ProcessTestSupport.h"
#include "core/JsonDecoding.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using testing::outcome;
using testing::TempDir;

const std::string kDenied =
    "ERR_PROC_COMMAND_DENYLIST: Execution refused: executable or subcommand matches mandatory "
    "privilege/credential denylist.";

std::string realPathOf(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::vector<std::string> envChain(int wrappers, std::vector<std::string> tail) {
    std::vector<std::string> args;
    for (int i = 1; i < wrappers; ++i) args.push_back("env");
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

struct GateCase {
    std::string label;
    std::string executable;
    std::vector<std::string> arguments;
    std::string want;  // "ok" or the outcome line
};

TEST(CommandPolicyGateTest, RefusalsAndInputErrorsComeInTheirOrder) {
    const std::vector<GateCase> cases = {
        {"blocked bare name", "sudo", {}, kDenied},
        {"blocked name in capitals", "SUDO", {}, kDenied},
        {"blocked absolute path", "/usr/bin/sudo", {}, kDenied},
        {"blocked name that does not exist anywhere", "/tmp/nowhere/Security", {}, kDenied},
        {"the program itself", "kestrane", {}, kDenied},
        {"the program's package name", "orvanto-kestrane", {}, kDenied},
        {"persistence on Linux", "systemctl", {"--user", "enable", "x"}, kDenied},
        {"privilege on Linux", "setpriv", {}, kDenied},
        {"desktop automation", "xdotool", {}, kDenied},
        {"credential store", "secret-tool", {}, kDenied},
        {"screen capture", "gnome-screenshot", {}, kDenied},
        {"mkfs exactly", "mkfs", {}, kDenied},
        {"any mkfs. variant", "mkfs.ext4", {"/dev/sda1"}, kDenied},
        {"mkfs lookalike passes the denylist", "mkfsx", {},
         "INVALID_PARAMETER executable: Executable 'mkfsx' was not found in safe system directories."},
        {"dd onto a device", "dd", {"if=/dev/zero", "of=/dev/disk2"}, kDenied},
        {"dd onto a device, capitals and doubled slashes", "dd", {"OF=//dev//rdisk2"}, kDenied},
        {"dd onto the private device tree", "dd", {"of=/private/dev/disk0"}, kDenied},
        {"dd onto /dev itself", "dd", {"of=/dev"}, kDenied},
        {"dd onto a file", "dd", {"if=/dev/zero", "of=/tmp/image", "count=0"}, "ok"},
        {"dd onto a lookalike", "dd", {"of=/devices"}, "ok"},
        {"diskutil erase", "/tmp/nowhere/diskutil", {"eraseDisk"}, kDenied},
        {"diskutil partition", "/tmp/nowhere/diskutil", {"PartitionDisk"}, kDenied},
        {"diskutil apfs", "/tmp/nowhere/diskutil", {"apfs"}, kDenied},
        {"diskutil list is only not found", "/tmp/nowhere/diskutil", {"list"},
         "INVALID_PARAMETER executable: Path '/tmp/nowhere/diskutil' is not an executable regular file."},
        {"empty executable", "", {}, "INVALID_PARAMETER executable: Executable must be non-empty and free of NUL bytes."},
        {"NUL in the executable", std::string("ls\0x", 4), {},
         "INVALID_PARAMETER executable: Executable must be non-empty and free of NUL bytes."},
        {"NUL in an argument comes before the dot check and the denylist", "sudo", {std::string("a\0b", 3)},
         "INVALID_PARAMETER arguments: Arguments must not contain NUL bytes."},
        {"dot", ".", {}, "INVALID_PARAMETER executable: Executable must designate a regular file."},
        {"dot dot", "..", {}, "INVALID_PARAMETER executable: Executable must designate a regular file."},
        {"trailing slash", "/bin/", {}, "INVALID_PARAMETER executable: Executable must designate a regular file."},
        {"a directory", "/bin", {}, "INVALID_PARAMETER executable: Path '/bin' is not an executable regular file."},
        {"a bare name only in PATH elsewhere", "kestrane-no-such-tool", {},
         "INVALID_PARAMETER executable: Executable 'kestrane-no-such-tool' was not found in safe system directories."},
        {"empty argument", "ls", {""}, "ok"},
        {"env with -u", "env", {"-u", "HOME", "ls"},
         "ERR_PROC_COMMAND_DENYLIST: Disallowed env option '-u'."},
        {"env with an assignment", "env", {"A=1", "ls"}, "ERR_PROC_COMMAND_DENYLIST: Env variable assignment is forbidden."},
        {"env wrapping sudo after --", "env", {"--", "sudo"}, kDenied},
        {"env wrapping a missing tool", "env", {"-i", "kestrane-no-such-tool"},
         "INVALID_PARAMETER executable: Executable 'kestrane-no-such-tool' was not found in safe system directories."},
        {"env with nothing", "env", {}, "ok"},
        {"env with only skipped options", "env", {"-", "-i"}, "ok"},
        {"env with -- last", "env", {"--"}, "ok"},
        {"four env wrappers", "env", envChain(4, {"ls"}), "ok"},
        {"five env wrappers", "env", envChain(5, {"ls"}), "ERR_PROC_COMMAND_DENYLIST: Excessive nested env invocation."},
    };
    const CommandPolicyGate gate;
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcome([&] { (void)gate.validate(c.executable, c.arguments); }), c.want);
    }
}

TEST(CommandPolicyGateTest, WrappersFindAndShellScriptsAreLookedThrough) {
    TempDir dir("gate-wrap");
    ASSERT_EQ(::symlink("/usr/bin/su", (dir / "ls").c_str()), 0);  // a harmless name for a blocked tool
    const std::vector<GateCase> cases = {
        {"sh -c, second command", "sh", {"-c", "ls; sudo id"}, kDenied},
        {"bash -c after &&", "bash", {"-c", "echo hi && su -"}, kDenied},
        {"dash -c after an assignment", "dash", {"-c", "X=1 systemctl start x"}, kDenied},
        {"inside if", "bash", {"-c", "if true; then xdotool key a; fi"}, kDenied},
        {"command substitution", "sh", {"-c", "echo $(pkexec id)"}, kDenied},
        {"backquotes", "sh", {"-c", "echo `crontab -l`"}, kDenied},
        {"quotes removed", "sh", {"-c", "\"su\"'do' id"}, kDenied},
        {"option cluster with c, pipe", "sh", {"-ec", "ls | crontab -"}, kDenied},
        {"line break", "bash", {"-c", "true\n  su"}, kDenied},
        {"path in a script", "sh", {"-c", "/usr/bin/su -"}, kDenied},
        {"a link in a script", "sh", {"-c", dir / "ls"}, kDenied},
        {"dd subcommand in a script", "sh", {"-c", "dd if=/dev/zero of=/dev/sda"}, kDenied},
        {"blocked word as an argument", "sh", {"-c", "echo sudo su; ls -l"}, "ok"},
        {"script file, not -c", "sh", {"-e", "/dev/null", "sudo"}, "ok"},
        {"timeout", "timeout", {"5", "sudo", "id"}, kDenied},
        {"timeout with options", "timeout", {"-s", "KILL", "-k", "1", "5", "su"}, kDenied},
        {"nice", "nice", {"-n", "5", "su"}, kDenied},
        {"nice old form", "nice", {"-5", "su"}, kDenied},
        {"nohup", "nohup", {"crontab", "x"}, kDenied},
        {"stdbuf attached", "stdbuf", {"-oL", "su"}, kDenied},
        {"stdbuf separate", "stdbuf", {"-o", "L", "su"}, kDenied},
        {"setsid", "setsid", {"-f", "su"}, kDenied},
        {"ionice", "ionice", {"-c", "3", "su"}, kDenied},
        {"ionice on a pid", "ionice", {"-p", "1"}, "ok"},
        {"taskset", "taskset", {"-c", "0", "su"}, kDenied},
        {"taskset on a pid", "taskset", {"-p", "1", "1"}, "ok"},
        {"chrt", "chrt", {"-f", "10", "su"}, kDenied},
        {"xargs", "xargs", {"-n", "1", "su"}, kDenied},
        {"xargs alone", "xargs", {}, "ok"},
        {"find -exec", "find", {".", "-name", "x", "-exec", "su", ";"}, kDenied},
        {"find -execdir second", "find", {".", "-execdir", "ls", "{}", "+", "-exec", "sudo", ";"}, kDenied},
        {"find -exec harmless", "find", {".", "-exec", "ls", "{}", ";"}, "ok"},
        {"nested wrappers", "nice", {"timeout", "5", "env", "A=1", "--", "sudo"}, kDenied},
        {"dd subcommand behind a wrapper", "nice", {"dd", "of=/dev/sda"}, kDenied},
        {"a link behind a wrapper", "nice", {dir / "ls"}, kDenied},
        {"wrapper around a shell script", "timeout", {"5", "sh", "-c", "ls && su"}, kDenied},
        {"unknown program behind a wrapper", "nice", {"no-such-tool-here"}, "ok"},
        {"harmless wrapper", "timeout", {"5", "ls", "-l"}, "ok"},
    };
    const CommandPolicyGate gate;
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcome([&] { (void)gate.validate(c.executable, c.arguments); }), c.want);
    }
    // What a wrapper runs decides whether the command is an interpreter.
    EXPECT_TRUE(gate.validate("nice", {"python3", "-c", "1"}).isInterpreter);
    EXPECT_TRUE(gate.validate("find", {".", "-exec", "sh", "-c", "x", ";"}).isInterpreter);
    EXPECT_FALSE(gate.validate("timeout", {"5", "ls"}).isInterpreter);
}

TEST(CommandPolicyGateTest, AHardLinkToABlockedToolIsRefusedUnderAnyName) {
    TempDir dir("gate-link");
    if (::link("/usr/bin/su", (dir / "harmless").c_str()) != 0) {
        GTEST_SKIP() << "cannot hard-link /usr/bin/su into " << dir.path() << " (another file system)";
    }
    const CommandPolicyGate gate;
    EXPECT_EQ(outcome([&] { (void)gate.validate(dir / "harmless", {}); }), kDenied);
    EXPECT_EQ(outcome([&] { (void)gate.validate("nice", {dir / "harmless"}); }), kDenied);
}

TEST(CommandPolicyGateTest, BareNamesResolveInTheSafeDirectoriesToRealPaths) {
    const CommandPolicyGate gate;
    const ValidatedCommandSpec ls = gate.validate("ls", {"-la"});
    // Merged /usr: /bin/ls and /usr/bin/ls are one file.
    EXPECT_EQ(ls.executableRealPath, realPathOf("/usr/bin/ls"));
    EXPECT_EQ(ls.basename, "ls");
    EXPECT_EQ(ls.argv, (std::vector<std::string>{ls.executableRealPath, "-la"}));
    EXPECT_FALSE(ls.isInterpreter);
    EXPECT_TRUE(ls.requiresTicket);
}

TEST(CommandPolicyGateTest, ALinkIsJudgedByWhatItResolvesTo) {
    TempDir dir("gate");
    TempDir bin("gate-bin");
    ASSERT_EQ(::symlink("/usr/bin/dd", (dir / "ls").c_str()), 0);
    ASSERT_EQ(::symlink("/usr/bin/env", (dir / "tool").c_str()), 0);
    testing::writeFile(bin / "sudo", "#!/bin/sh\n", 0755);
    ASSERT_EQ(::symlink((bin / "sudo").c_str(), (dir / "harmless").c_str()), 0);
    testing::writeFile(dir / "plain", "data", 0644);
    const CommandPolicyGate gate;
    EXPECT_EQ(outcome([&] { (void)gate.validate(dir / "ls", {"of=/dev/sda"}); }), kDenied);
    EXPECT_EQ(outcome([&] { (void)gate.validate(dir / "harmless", {}); }), kDenied);
    // A link to env is looked through like env itself.
    EXPECT_EQ(outcome([&] { (void)gate.validate(dir / "tool", {"-u", "X"}); }),
              "ERR_PROC_COMMAND_DENYLIST: Disallowed env option '-u'.");
    EXPECT_EQ(outcome([&] { (void)gate.validate(dir / "plain", {}); }),
              "INVALID_PARAMETER executable: Path '" + (dir / "plain") + "' is not an executable regular file.");
}

TEST(CommandPolicyGateTest, InterpretersAlwaysNeedATicket) {
    TempDir dir("gate");
    // Names are what count: a copy of true under interpreter names.
    for (const std::string name : {"python3.12", "nodejs", "ruby", "perl5.36", "bash"}) {
        testing::writeFile(dir / name, "#!/bin/sh\n", 0755);
    }
    const CommandPolicyGate gate({{realPathOf(dir.path()) + "/bash", {{}}}});
    for (const std::string name : {"python3.12", "nodejs", "ruby", "perl5.36", "bash"}) {
        SCOPED_TRACE(name);
        const ValidatedCommandSpec spec = gate.validate(dir / name, {"-c", "true"});
        EXPECT_TRUE(spec.isInterpreter);
        EXPECT_TRUE(spec.requiresTicket);  // even with an allowlist rule for bash
    }
    const ValidatedCommandSpec wrapped = gate.validate("env", {"-i", dir / "bash", "-c", "echo"});
    EXPECT_TRUE(wrapped.isInterpreter);
    EXPECT_EQ(wrapped.executableRealPath, realPathOf("/usr/bin/env"));
    const ValidatedCommandSpec plain = gate.validate("env", {"ls", "-l"});
    EXPECT_FALSE(plain.isInterpreter);
}

TEST(CommandPolicyGateTest, AllowlistPrefixesDecideTheTicket) {
    const std::string ls = realPathOf("/usr/bin/ls");
    struct Case {
        std::string label;
        std::vector<SignedCommandAllowlistRule> rules;
        std::vector<std::string> arguments;
        bool requiresTicket;
    };
    const std::vector<Case> cases = {
        {"prefix matches", {{ls, {{"-l"}}}}, {"-l", "/tmp"}, false},
        {"prefix exactly", {{ls, {{"-l"}}}}, {"-l"}, false},
        {"another first argument", {{ls, {{"-l"}}}}, {"-la"}, true},
        {"no arguments under a one-element prefix", {{ls, {{"-l"}}}}, {}, true},
        {"case matters", {{ls, {{"-L"}}}}, {"-l"}, true},
        {"an empty prefix matches everything", {{ls, {{}}}}, {"-x", "y"}, false},
        {"the second prefix of a rule", {{ls, {{"-a"}, {"-l"}}}}, {"-l"}, false},
        {"a rule for another path", {{"/bin/ls", {{}}}}, {"-l"}, ls != "/bin/ls"},
        {"no rules", {}, {"-l"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(CommandPolicyGate(c.rules).validate("ls", c.arguments).requiresTicket, c.requiresTicket);
    }
    // Through env the rule that counts is the one for env itself.
    const std::string env = realPathOf("/usr/bin/env");
    EXPECT_TRUE(CommandPolicyGate({{ls, {{}}}}).validate("env", {"ls"}).requiresTicket);
    EXPECT_FALSE(CommandPolicyGate({{env, {{"ls"}}}}).validate("env", {"ls"}).requiresTicket);
}

TEST(CommandPolicyGateTest, BasenameAndSlashHelpers) {
    struct Case {
        std::string text;
        std::string basename;
    };
    for (const Case& c : std::vector<Case>{
             {"/usr/bin/SUDO", "sudo"}, {"a//b//", "b"}, {"///", "///"}, {"", ""}, {"Tool", "tool"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CommandPolicyGate::extractBasename(c.text), c.basename);
    }
    EXPECT_EQ(CommandPolicyGate::collapseSlashes("//dev///disk//"), "/dev/disk/");
}

TEST(CommandPolicyGateTest, RulesReadBackFromTheirJson) {
    const SignedCommandAllowlistRule rule{"/usr/bin/make", {{"-C", "x"}, {}}};
    const Json json = toJson(rule);
    EXPECT_EQ(json.size(), 2u);
    EXPECT_EQ(signedCommandAllowlistRuleFromJson(json), rule);
    EXPECT_THROW((void)signedCommandAllowlistRuleFromJson(Json{{"executableRealPath", "/x"}}), JsonDecodeError);
    EXPECT_THROW((void)signedCommandAllowlistRuleFromJson(
                     Json{{"executableRealPath", "/x"}, {"allowedArgPrefixes", Json::array({Json::array({1})})}}),
                 JsonDecodeError);
}

}  // namespace
}  // namespace kestrane
