// What the commander reads from a caller before touching anything: the
// input split at NUL bytes is a path, then an executable and its arguments.
// The jail (over a small tree with links inside and out) resolves the path
// to somewhere under its root that it does not refuse, or refuses it with a
// commander error; the command policy accepts or refuses the command the
// same way; the secret-file denylist answers for any text.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "commander/fs/PathJail.h"
#include "commander/fs/SecretFileDenylist.h"
#include "commander/process/CommandPolicyGate.h"
#include "core/CommanderError.h"
#include "core/ServiceError.h"
#include "support/Environment.h"

using namespace kestrane;

namespace {

struct Jail {
    Jail() : root(fuzz::freshDirectory("jail")) {
        const std::string outside = fuzz::freshDirectory("outside");
        fuzz::writeFile(outside + "/secret.txt", "outside");
        if (::mkdir((root + "/src").c_str(), 0700) != 0) fuzz::fail("mkdir src");
        fuzz::writeFile(root + "/src/main.c", "int main(void) { return 0; }\n");
        fuzz::writeFile(root + "/.env", "TOKEN=x\n");
        if (::symlink("main.c", (root + "/src/inside-link").c_str()) != 0 ||
            ::symlink(outside.c_str(), (root + "/out-link").c_str()) != 0 ||
            ::symlink((outside + "/secret.txt").c_str(), (root + "/src/secret-link").c_str()) != 0) {
            fuzz::fail("symlink");
        }
        environment.set("HOME", fuzz::scratch());
        environment.set("TMPDIR", fuzz::scratch());
        jail = std::make_unique<PathJail>(std::vector<std::string>{root}, environment, ::getuid());
    }
    std::string root;
    MapEnvironment environment;
    std::unique_ptr<PathJail> jail;
};

Jail& jail() {
    static Jail instance;
    return instance;
}

void requireInside(const PathJail& jail, const std::string& realPath, const std::string& rootRealPath) {
    const std::string& root = jail.canonicalRoots().front();
    fuzz::require(rootRealPath == root, "resolved under a root that is not the jail's");
    fuzz::require(realPath == root || realPath.rfind(root + "/", 0) == 0, "resolved outside the jail");
    fuzz::require(!jail.isRefusedRealPath(realPath), "resolved to a refused path");
}

// A path that names nothing, an executable that is not there: the caller's
// parameter is refused.
void requireBadParameter(const ServiceError& error) {
    fuzz::require(error.kind() == ServiceError::Case::invalidParameter, "a refusal other than a bad parameter");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string_view> split = fuzz::splitAt(fuzz::asText(data, size), '\0', 16);
    std::vector<std::string> pieces(split.begin(), split.end());
    if (pieces.empty()) pieces.emplace_back();
    const PathJail& paths = *jail().jail;
    const std::string& path = pieces.front();
    (void)SecretFileDenylist::isDenied(path);
    try {
        const ResolvedJailPath resolved = paths.resolveExisting(path, true);
        requireInside(paths, resolved.realPath, resolved.rootRealPath);
    } catch (const CommanderError&) {
    } catch (const ServiceError& error) {
        requireBadParameter(error);
    }
    try {
        const JailCreationTarget target = paths.resolveForCreation(path, false);
        requireInside(paths, target.parentDirPath, target.rootRealPath);
        fuzz::require(!paths.isRefusedRealPath(target.fullTargetPath), "a refused path may be created");
    } catch (const CommanderError&) {
    } catch (const ServiceError& error) {
        requireBadParameter(error);
    }

    if (pieces.size() < 2) return 0;
    const CommandPolicyGate gate;
    try {
        (void)gate.validate(pieces[1], std::vector<std::string>(pieces.begin() + 2, pieces.end()));
    } catch (const CommanderError&) {
    } catch (const ServiceError& error) {
        requireBadParameter(error);
    }
    const std::string collapsed = CommandPolicyGate::collapseSlashes(pieces[1]);
    fuzz::require(collapsed.find("//") == std::string::npos, "collapsed text keeps a double slash");
    fuzz::require(CommandPolicyGate::collapseSlashes(collapsed) == collapsed, "collapsing twice changes the text");
    return 0;
}
