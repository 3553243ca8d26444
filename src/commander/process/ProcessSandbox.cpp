#include "commander/process/ProcessSandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <spawn.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/CommanderError.h"
#include "support/Files.h"
#include "support/LazyLibrary.h"

extern char** environ;

namespace kestrane::ProcessSandbox {

SandboxDecision decide(bool disabled, bool strict, const std::function<bool()>& wrapperPresent,
                       const std::function<bool()>& probeSucceeded) {
    if (disabled) return SandboxDecision::direct;
    if (!wrapperPresent()) return strict ? SandboxDecision::refuseMissing : SandboxDecision::direct;
    if (!probeSucceeded()) return strict ? SandboxDecision::refuseNesting : SandboxDecision::direct;
    return SandboxDecision::wrap;
}

const std::vector<std::string>& baseArguments() {
    // No --new-session: the child's session and group are the supervisor's
    // (it starts the wrapper as a group leader), and a new session would keep
    // the group's SIGTERM from the program inside.
    static const std::vector<std::string> arguments = {
        "--ro-bind",     "/",           "/",                 //
        "--dev",         "/dev",                             //
        "--proc",        "/proc",                            //
        "--unshare-all", "--share-net", "--die-with-parent", //
        "--cap-drop",    "ALL",
    };
    return arguments;
}

std::vector<std::string> privateTemporaryFolders(uid_t uid) {
    return {"/tmp", "/var/tmp", "/dev/shm", "/run/user/" + std::to_string(uid)};
}

SandboxPaths buildPaths(const std::vector<std::string>& canonicalRoots, const std::string& scratchDirectory,
                        const std::string& runtimeDirectory, const std::vector<std::string>& homeDirectories,
                        const std::string& configDirectory, const std::string& xauthorityFile) {
    SandboxPaths paths;
    std::set<std::string> writable(canonicalRoots.begin(), canonicalRoots.end());
    if (!scratchDirectory.empty()) writable.insert(scratchDirectory);
    paths.writable.assign(writable.begin(), writable.end());  // std::set of std::string: byte order

    const auto real = [](const std::string& path) { return path.empty() ? path : realPathOf(path).value_or(path); };
    paths.own = {real(runtimeDirectory), real(configDirectory)};
    paths.ownNamed = {{runtimeDirectory, OwnFolder::Kind::runtime}, {configDirectory, OwnFolder::Kind::configuration}};
    for (const std::string& home : homeDirectories) {
        // Without a home directory there is nothing to join the subpaths to (a
        // bare ".ssh" would name a folder of the server's working directory).
        if (home.empty() || std::find(paths.homes.begin(), paths.homes.end(), home) != paths.homes.end()) continue;
        paths.homes.push_back(home);
        for (const std::string_view subpath : kProtectedHomeSubpaths) paths.person.push_back(joinPath(home, subpath));
        for (const std::string_view prefix : kProtectedHomeFilePrefixes) {
            paths.personPrefixes.push_back(joinPath(home, prefix));
        }
    }
    if (!xauthorityFile.empty() && xauthorityFile.front() == '/') paths.person.push_back(xauthorityFile);
    return paths;
}

namespace {

bool isInside(const std::string& path, const std::string& folder) {
    if (folder == "/") return !path.empty() && path.front() == '/';
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

bool isStrictlyInside(const std::string& path, const std::string& folder) {
    return path != folder && isInside(path, folder);
}

size_t depthOf(const std::string& path) {
    return static_cast<size_t>(std::count(path.begin(), path.end(), '/')) - (path == "/" ? 1 : 0);
}

// mkdir -p with mode 0700 for every folder it makes; true when `path` is a
// directory at the end.
bool makeDirectories(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash))) return false;
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// One path a child must not see: a name, or with `prefix` every name in the
// path's folder that begins with its last component.
struct Hidden {
    std::string path;
    bool prefix = false;
    bool own = false;  // the server's own folder, not the person's

    [[nodiscard]] std::string folder() const { return parentPath(path); }
    [[nodiscard]] std::string name() const { return lastComponent(path); }
    // Whether `name` in this path's folder is hidden by it.
    [[nodiscard]] bool matches(std::string_view entry) const {
        const std::string last = name();
        return prefix ? entry.substr(0, last.size()) == last : entry == last;
    }
    // Whether `other` is this hidden path or lies inside it.
    [[nodiscard]] bool covers(const std::string& other) const {
        if (!prefix) return isInside(other, path);
        const std::string parent = folder();
        if (!isStrictlyInside(other, parent)) return false;
        const size_t from = parent == "/" ? 1 : parent.size() + 1;
        return matches(std::string_view(other).substr(from, other.find('/', from) - from));
    }
    // Whether this hidden path lies inside `other` (and is not `other` itself).
    [[nodiscard]] bool liesInside(const std::string& other) const {
        return prefix ? isInside(folder(), other) : isStrictlyInside(path, other);
    }
    friend bool operator==(const Hidden&, const Hidden&) = default;
};

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// How many symbolic links one walk follows before it stops, as the kernel
// does (ELOOP).
constexpr int kMostLinks = 40;

// Where a path leads, walked one name at a time from "/" following every
// link as the person's own programs would.
struct Walk {
    // The locations, every link resolved, of the links the walk met as the
    // last name of what it was resolving: a protected name that is a link,
    // the link that one names, and so on.
    std::vector<std::string> finalLinks;
    // Where the walk ended, every link resolved: the path itself when it
    // exists; else the deepest folder that exists joined with the next name,
    // which is missing (or no folder, unreadable, or a link past the limit).
    std::string end;
    bool complete = false;  // the whole path exists
};

// One name a walk looks up: `name` in `folder` (every link resolved), what
// that entry is, and whether it is the last name left to resolve.
struct WalkStep {
    enum class Kind { missing, link, folder, other };
    const std::string& folder;
    const std::string& name;
    Kind kind;
    bool last;
};

Walk walkPath(const std::string& path, const std::function<void(const WalkStep&)>& onStep = {}) {
    Walk walk;
    std::vector<std::string> rest;  // the names still to resolve, the next one last
    const auto push = [&](std::string_view text) {
        std::vector<std::string> names;
        size_t from = 0;
        while (from <= text.size()) {
            const size_t slash = text.find('/', from);
            const std::string_view name = text.substr(from, slash == std::string_view::npos ? slash : slash - from);
            if (!name.empty() && name != ".") names.emplace_back(name);
            if (slash == std::string_view::npos) break;
            from = slash + 1;
        }
        rest.insert(rest.end(), names.rbegin(), names.rend());
    };
    push(path);
    std::string current = "/";
    int links = 0;
    while (!rest.empty()) {
        const std::string name = std::move(rest.back());
        rest.pop_back();
        if (name == "..") {
            current = parentPath(current);
            continue;
        }
        const std::string next = joinPath(current, name);
        struct stat st {};
        const bool found = ::lstat(next.c_str(), &st) == 0;
        if (onStep) {
            const WalkStep::Kind kind = !found                 ? WalkStep::Kind::missing
                                        : S_ISLNK(st.st_mode) ? WalkStep::Kind::link
                                        : S_ISDIR(st.st_mode) ? WalkStep::Kind::folder
                                                              : WalkStep::Kind::other;
            onStep({current, name, kind, rest.empty()});
        }
        if (!found) {
            walk.end = next;
            return walk;
        }
        if (S_ISLNK(st.st_mode)) {
            if (rest.empty()) walk.finalLinks.push_back(next);
            char text[PATH_MAX];
            const ssize_t n = ::readlink(next.c_str(), text, sizeof text - 1);
            if (++links > kMostLinks || n <= 0) {
                walk.end = next;  // the link itself, left out of its folder
                return walk;
            }
            if (text[0] == '/') current = "/";
            push(std::string_view(text, static_cast<size_t>(n)));
            continue;
        }
        if (!rest.empty() && !S_ISDIR(st.st_mode)) {
            walk.end = next;
            return walk;
        }
        current = next;
    }
    walk.end = current;
    walk.complete = true;
    return walk;
}

// The hidden paths, each also where links lead. A hidden path is walked as
// the person's programs would walk it, and what the walk ends at is hidden
// too: the path's real location, or where it misses a name, that name in the
// deepest folder that exists, so that nothing made below it later shows. A
// hidden name that is a link keeps hiding each link it leads through.
std::vector<Hidden> hiddenPaths(const SandboxPaths& paths) {
    std::vector<Hidden> hidden;
    const auto add = [&](Hidden h) {
        if (h.path.empty() || h.path.front() != '/' || h.path == "/") return;
        if (std::find(hidden.begin(), hidden.end(), h) == hidden.end()) hidden.push_back(std::move(h));
    };
    for (const std::string& path : paths.own) add({path, false, true});
    for (const std::string& path : paths.person) add({path, false, false});
    for (const std::string& path : paths.personPrefixes) add({path, true, false});
    const auto addWalk = [&](const Walk& walk, bool own) {
        for (const std::string& link : walk.finalLinks) add({link, false, own});
        // A name missing from "/" itself: no private copy of the root folder
        // is made, and only a user who may write there could make it.
        if (!walk.complete && parentPath(walk.end) == "/" && ::access("/", W_OK) != 0) return;
        add({walk.end, false, own});
    };
    const size_t named = hidden.size();
    for (size_t i = 0; i < named; ++i) {
        const Hidden h = hidden[i];
        if (!h.prefix) {
            addWalk(walkPath(h.path), h.own);
            continue;
        }
        // Every name in the folder that begins with the prefix: the folder
        // is walked (it is no protected name itself), then each such name
        // that is a link.
        const Walk folder = walkPath(h.folder());
        if (!folder.complete) {
            addWalk({{}, folder.end, false}, h.own);
            continue;
        }
        add({joinPath(folder.end, h.name()), true, h.own});
        if (const std::optional<std::vector<std::string>> names = listDirectory(folder.end)) {
            for (const std::string& name : *names) {
                const std::string entry = joinPath(folder.end, name);
                if (h.matches(name) && isLink(entry)) addWalk(walkPath(entry), h.own);
            }
        }
    }
    return hidden;
}

// The folders of the private copies: which names each hides, and which of
// its entries are copies themselves.
struct ViewNode {
    std::vector<Hidden> hidden;
    std::set<std::string> levels;
};

void linkLevels(std::map<std::string, ViewNode>& nodes, const std::string& root, const std::string& folder) {
    std::string current = root;
    nodes[current];
    while (current != folder) {
        const size_t from = current == "/" ? 1 : current.size() + 1;
        const size_t end = folder.find('/', from);
        const std::string component = folder.substr(from, end == std::string::npos ? std::string::npos : end - from);
        nodes[current].levels.insert(component);
        current = joinPath(current, component);
        nodes[current];
    }
}

void planView(const std::map<std::string, ViewNode>& nodes, const std::string& path, UniqueFd folder,
              std::vector<FolderView>& out) {
    const ViewNode& node = nodes.at(path);
    FolderView view;
    view.path = path;
    struct stat st {};
    if (::fstat(folder.get(), &st) == 0) view.mode = st.st_mode & 07777;
    // A folder that cannot be listed becomes an empty copy: what it hides
    // stays hidden, and the child could not list it either.
    std::vector<std::string> names = listDirectoryFd(folder.get()).value_or(std::vector<std::string>{});
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, UniqueFd>> inner;
    for (const std::string& name : names) {
        if (std::any_of(node.hidden.begin(), node.hidden.end(), [&](const Hidden& h) { return h.matches(name); })) {
            continue;
        }
        struct stat entry {};
        if (::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (S_ISLNK(entry.st_mode)) {
            char text[PATH_MAX];
            const ssize_t n = ::readlinkat(folder.get(), name.c_str(), text, sizeof text - 1);
            if (n < 0) continue;
            view.entries.push_back({name, FolderView::Entry::Kind::link, std::string(text, static_cast<size_t>(n))});
            continue;
        }
        if (S_ISDIR(entry.st_mode) && node.levels.contains(name)) {
            UniqueFd level(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (level) {
                view.entries.push_back({name, FolderView::Entry::Kind::view, {}});
                inner.emplace_back(name, std::move(level));
                continue;
            }
            // Not readable: an empty copy in its place hides what it holds.
            view.entries.push_back({name, FolderView::Entry::Kind::view, {}});
            inner.emplace_back(name, UniqueFd());
            continue;
        }
        view.entries.push_back({name, FolderView::Entry::Kind::bind, {}});
    }
    view.folder = std::move(folder);
    out.push_back(std::move(view));
    for (auto& [name, level] : inner) planView(nodes, joinPath(path, name), std::move(level), out);
}

bool contains(const std::vector<std::string>& list, const std::string& path) {
    return std::find(list.begin(), list.end(), path) != list.end();
}

std::string ownFolderRefusal(const std::string& holder, const std::string& entry, const OwnFolder& own) {
    const bool runtime = own.kind == OwnFolder::Kind::runtime;
    return "The allow-root '" + holder + "' holds '" + entry + "' on the way to the server's " +
           (runtime ? "runtime folder '" : "configuration folder '") + own.path +
           "': a sandboxed child could rename or replace it while it runs and put a folder of its own there, "
           "with " + (runtime ? "approval tickets" : "grants and a ledger key") +
           " it wrote; start refused. Next: set " + (runtime ? "TMPDIR" : "KESTRANE_CONFIG_DIR") +
           " to a folder outside '" + holder + "' and restart the server.";
}

// Whether a child of this user, without capabilities, may rename, remove or
// replace `entry` in `folder`: it may write a folder it owns (or make it
// writable), and one whose group or other bits allow writing (counted for
// any group: an ACL that grants a user write shows there), where a sticky
// folder it does not own lets it move only its own entries (a missing one is
// the server's to make, so its own). What cannot be inspected counts as
// replaceable.
bool childMayReplace(const std::string& folder, const std::string& entry) {
    struct stat parent {};
    if (::stat(folder.c_str(), &parent) != 0 || parent.st_uid == ::geteuid()) return true;
    if ((parent.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
    if ((parent.st_mode & S_ISVTX) == 0) return true;
    struct stat st {};
    return ::lstat(entry.c_str(), &st) != 0 || st.st_uid == ::geteuid();
}

// Each own folder walked as the server's own opens walk it: every entry met in
// a folder the child may write must be one it cannot replace: a mount point in
// its view (EBUSY), that is an allow-root or an own folder covered in place,
// or one the folder's permissions keep from it. The own folder itself, as the
// last name, is covered (made first when missing) unless it is a link.
void refuseReplaceableWaysToOwnFolders(const SandboxPaths& paths) {
    // The deepest writable path that holds `folder`.
    const auto holderOf = [&](const std::string& folder) {
        const std::string* holder = nullptr;
        for (const std::string& writable : paths.writable) {
            if (isInside(folder, writable) && (holder == nullptr || writable.size() > holder->size())) {
                holder = &writable;
            }
        }
        return holder;
    };
    for (const OwnFolder& own : paths.ownNamed) {
        if (own.path.empty() || own.path.front() != '/') continue;
        (void)walkPath(own.path, [&](const WalkStep& step) {
            const std::string* holder = holderOf(step.folder);
            // Inside a covered own folder the child sees an empty read-only one.
            if (holder == nullptr || std::any_of(paths.own.begin(), paths.own.end(), [&](const std::string& covered) {
                    return isInside(step.folder, covered);
                })) {
                return;
            }
            const std::string entry = joinPath(step.folder, step.name);
            if (contains(paths.writable, entry) || contains(paths.own, entry)) return;
            if (step.last && step.kind != WalkStep::Kind::link) return;
            if (!childMayReplace(step.folder, entry)) return;
            throw CommanderError::invalidAllowRoot(ownFolderRefusal(*holder, entry, own));
        });
    }
}

void refuseAllowRoots(const SandboxPaths& paths, const std::vector<Hidden>& hidden) {
    for (const Hidden& h : hidden) {
        for (const std::string& writable : paths.writable) {
            if (h.covers(writable)) {
                throw CommanderError::invalidAllowRoot(
                    "The allow-root '" + writable + "' lies inside '" + h.path + (h.prefix ? "*" : "") +
                    "', which a sandboxed child must not see; start refused. Next: restart the server without "
                    "that allow-root, or with one outside '" + h.path + (h.prefix ? "*" : "") + "'.");
            }
        }
        if (h.own && !h.prefix) continue;  // covered in place where an allow-root holds it
        const auto holder = std::find_if(paths.writable.begin(), paths.writable.end(),
                                         [&](const std::string& writable) { return h.liesInside(writable); });
        if (holder != paths.writable.end()) {
            throw CommanderError::invalidAllowRoot(
                "The allow-root '" + *holder + "' holds '" + h.path + (h.prefix ? "*" : "") +
                "', which a sandboxed child must not see: in a folder the child may write, that name could be "
                "replaced or made while it runs; start refused. Next: restart the server with allow-roots inside '" +
                *holder + "' that do not hold it.");
        }
    }
    refuseReplaceableWaysToOwnFolders(paths);
}

}  // namespace

void checkAllowRoots(const SandboxPaths& paths) {
    refuseAllowRoots(paths, hiddenPaths(paths));
}

MountLayout planMounts(const SandboxPaths& paths) {
    MountLayout layout;
    std::map<std::string, ViewNode> nodes;
    std::set<std::string> roots;
    const std::vector<Hidden> hidden = hiddenPaths(paths);
    refuseAllowRoots(paths, hidden);
    for (const Hidden& h : hidden) {
        // What an allow-root holds that got past the refusals: an own folder.
        if (std::any_of(paths.writable.begin(), paths.writable.end(),
                        [&](const std::string& writable) { return h.liesInside(writable); })) {
            if (!contains(layout.covered, h.path)) layout.covered.push_back(h.path);
            continue;
        }
        const std::string folder = h.folder();
        if (std::any_of(paths.privateTemporary.begin(), paths.privateTemporary.end(),
                        [&](const std::string& temporary) { return isInside(folder, temporary); })) {
            continue;  // the child sees an empty private folder there
        }
        std::string root = folder;
        for (const std::string& home : paths.homes) {
            if (isInside(folder, home) && home != h.path && isInside(root, home)) root = home;
        }
        if (root == "/") {
            throw CommanderError::procCommandDenylist(
                "The sandbox cannot hide '" + h.path + (h.prefix ? "*" : "") +
                "': it makes no private copy of the root folder; start refused. Next: move it out of '/', or set "
                "TMPDIR, HOME, XAUTHORITY or KESTRANE_CONFIG_DIR so that it lies in a folder of its own.");
        }
        roots.insert(root);
        linkLevels(nodes, root, folder);
        nodes[folder].hidden.push_back(h);
    }
    // A copy inside another copy (a home inside a home) is one of its levels.
    for (auto it = roots.begin(); it != roots.end();) {
        const auto outer = std::find_if(roots.begin(), roots.end(), [&](const std::string& other) {
            return isStrictlyInside(*it, other);
        });
        if (outer == roots.end()) {
            ++it;
            continue;
        }
        linkLevels(nodes, *outer, *it);
        it = roots.erase(it);
    }
    for (const std::string& root : roots) {
        // A root that is missing or no directory holds nothing to hide.
        UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) continue;
        planView(nodes, root, std::move(folder), layout.views);
    }
    return layout;
}

namespace {

std::optional<std::string> holding(const std::vector<Hidden>& hidden, const std::string& path) {
    for (const Hidden& h : hidden) {
        if (h.covers(path)) return h.path + (h.prefix ? "*" : "");
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> hiddenFolderHolding(const SandboxPaths& paths, const std::string& path) {
    return holding(hiddenPaths(paths), path);
}

std::optional<std::string> checkAllowRootsFor(const SandboxPaths& paths, const std::string& program) {
    const std::vector<Hidden> hidden = hiddenPaths(paths);
    refuseAllowRoots(paths, hidden);
    return holding(hidden, program);
}

void createOwnDirectories(const SandboxPaths& paths) {
    for (const std::string& path : paths.own) {
        if (path.empty() || path.front() != '/') continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) continue;  // there: hidden as it is (a dangling link stays)
        if (!makeDirectories(path)) {
            const SystemError failure("mkdir", path, errno);
            throw CommanderError::procCommandDenylist(
                std::string("The sandbox cannot hide a protected folder that does not exist yet (") +
                failure.what() + "); start refused.");
        }
    }
}

namespace {

void appendViewSteps(const MountLayout& layout, size_t index, std::vector<ViewStep>& out) {
    const FolderView& view = layout.views[index];
    out.push_back({ViewStep::Kind::tmpfs, view.path, index, {}, view.mode});
    for (const FolderView::Entry& entry : view.entries) {
        const std::string path = joinPath(view.path, entry.name);
        switch (entry.kind) {
            case FolderView::Entry::Kind::bind:
                out.push_back({ViewStep::Kind::bind, path, index, entry.name, 0});
                break;
            case FolderView::Entry::Kind::link:
                out.push_back({ViewStep::Kind::link, path, index, entry.linkTarget, 0});
                break;
            case FolderView::Entry::Kind::view:
                for (size_t inner = index + 1; inner < layout.views.size(); ++inner) {
                    if (layout.views[inner].path == path) appendViewSteps(layout, inner, out);
                }
                break;
        }
    }
    out.push_back({ViewStep::Kind::readOnly, view.path, index, {}, view.mode});
}

}  // namespace

std::vector<size_t> outermostViews(const MountLayout& layout) {
    std::vector<size_t> out;
    for (size_t i = 0; i < layout.views.size(); ++i) {
        const std::string& path = layout.views[i].path;
        if (std::none_of(layout.views.begin(), layout.views.begin() + static_cast<std::ptrdiff_t>(i),
                         [&](const FolderView& outer) { return isStrictlyInside(path, outer.path); })) {
            out.push_back(i);
        }
    }
    return out;
}

std::vector<ViewStep> viewSteps(const MountLayout& layout, size_t index) {
    std::vector<ViewStep> out;
    appendViewSteps(layout, index, out);
    return out;
}

std::string programLinkFor(const std::string& programPath) {
    return joinPath(std::string(kProgramLinkFolder), lastComponent(programPath));
}

std::vector<std::string> wrapperArguments(const SandboxPaths& paths, const MountLayout& layout,
                                          bool viewsInArguments, const WrappedStart& start) {
    std::vector<std::string> out = baseArguments();
    for (const std::string_view file : kKernelKeyLists) {
        // The child's /proc is the same kernel's: what exists here exists there.
        struct stat st {};
        if (::stat(std::string(file).c_str(), &st) == 0) out.insert(out.end(), {"--ro-bind", "/dev/null", std::string(file)});
    }
    enum class Kind { temporary, view, bind };
    struct Mount {
        std::string path;
        Kind kind;
        size_t view = 0;
    };
    std::vector<Mount> mounts;
    for (const std::string& path : paths.privateTemporary) {
        // A missing folder is left out: its mount point would have to be made
        // on the read-only root.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) mounts.push_back({path, Kind::temporary});
    }
    if (viewsInArguments) {
        for (const size_t i : outermostViews(layout)) mounts.push_back({layout.views[i].path, Kind::view, i});
    }
    for (const std::string& path : paths.writable) mounts.push_back({path, Kind::bind});
    std::stable_sort(mounts.begin(), mounts.end(), [](const Mount& a, const Mount& b) {
        const size_t da = depthOf(a.path);
        const size_t db = depthOf(b.path);
        if (da != db) return da < db;
        return a.path == b.path && a.kind < b.kind;
    });
    for (const Mount& mount : mounts) {
        switch (mount.kind) {
            case Kind::temporary:
                out.insert(out.end(), {"--tmpfs", mount.path});
                break;
            case Kind::view:
                for (const ViewStep& step : viewSteps(layout, mount.view)) {
                    switch (step.kind) {
                        case ViewStep::Kind::tmpfs: {
                            char mode[8];
                            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(step.mode));
                            out.insert(out.end(), {"--perms", mode, "--tmpfs", step.path});
                            break;
                        }
                        case ViewStep::Kind::bind:
                            // The entry may go between the planning and the wrapper's set-up.
                            out.insert(out.end(), {"--ro-bind-try", step.path, step.path});
                            break;
                        case ViewStep::Kind::link:
                            out.insert(out.end(), {"--symlink", step.name, step.path});
                            break;
                        case ViewStep::Kind::readOnly:
                            out.insert(out.end(), {"--remount-ro", step.path});
                            break;
                    }
                }
                break;
            case Kind::bind:
                out.insert(out.end(), {"--bind", mount.path, mount.path});
                break;
        }
    }
    for (const std::string& path : layout.covered) {
        // A read-only empty directory: the contents are gone and nothing can
        // be written there. Mode bits alone would not stop root.
        out.insert(out.end(), {"--tmpfs", path, "--remount-ro", path});
    }
    if (start.programDescriptor) {
        const std::string folder(kProgramLinkFolder);
        const std::string target = "/proc/self/fd/" + std::to_string(*start.programDescriptor);
        out.insert(out.end(), {"--tmpfs", folder, "--symlink", target, start.programLink, "--remount-ro", folder});
    }
    if (start.filterDescriptor) out.insert(out.end(), {"--seccomp", std::to_string(*start.filterDescriptor)});
    if (start.reportDescriptor) out.insert(out.end(), {"--info-fd", std::to_string(*start.reportDescriptor)});
    out.insert(out.end(), {"--chdir", start.workingDirectory, "--", start.programPath});
    out.insert(out.end(), start.arguments.begin(), start.arguments.end());
    return out;
}

namespace {

// One comparison of an argument: (value & mask) == datum. The mask never
// reaches the upper 32 bits.
struct MaskedValue {
    uint32_t mask;
    uint32_t datum;
};

void collectOthers(const std::vector<uint32_t>& values, uint32_t mask, uint32_t prefix, int bit,
                   std::vector<MaskedValue>& out) {
    if (bit < 0) return;  // every bit fixed: an allowed value itself
    const uint32_t flag = uint32_t{1} << bit;
    for (const uint32_t side : {uint32_t{0}, flag}) {
        std::vector<uint32_t> taken;
        for (const uint32_t value : values) {
            if ((value & flag) == side) taken.push_back(value);
        }
        if (taken.empty()) {
            out.push_back({mask | flag, prefix | side});
        } else {
            collectOthers(taken, mask | flag, prefix | side, bit - 1, out);
        }
    }
}

// Comparisons that together match exactly the values of the low `width` bits
// that are not in `allowed`. A seccomp rule can only name what it refuses, so
// an allow-list becomes its complement: walking the bits from the top, each
// branch that no allowed value takes is one comparison (the bits above it as
// the allowed values there have them, that bit as none has it). The bits above
// `width` are in no mask, so nothing there can change the answer.
std::vector<MaskedValue> everyValueBut(const std::vector<uint32_t>& allowed, int width) {
    std::vector<MaskedValue> out;
    collectOthers(allowed, 0, 0, width - 1, out);
    return out;
}

}  // namespace

UniqueFd socketFilterProgram() {
    if (loadSandboxLibraries()) return {};  // libseccomp cannot be loaded
    scmp_filter_ctx context = ::seccomp_init(SCMP_ACT_ALLOW);
    if (context == nullptr) return {};
    const auto release = [&] { ::seccomp_release(context); };
    constexpr uint32_t kRefused = SCMP_ACT_ERRNO(EACCES);
    constexpr uint64_t kLow32 = 0xffffffff;
    // The kernel reads the family, the type and the ioctl request as 32-bit
    // integers, whatever the upper half of the register holds: every rule
    // compares the low 32 bits only (a socket type's low four bits).
    bool built =
        // A call through another system-call table (int 0x80 or the x32 bit
        // from an x86-64 child) would meet none of the rules below: the
        // calling process is killed with SIGSYS instead (kernels before 4.14
        // can only kill the calling thread, libseccomp's own default).
        (::seccomp_attr_set(context, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0 ||
         ::seccomp_attr_set(context, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL) == 0) &&
        ::seccomp_rule_add(context, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), 0) == 0;
    for (const MaskedValue& family : everyValueBut({AF_INET, AF_INET6}, 32)) {
        built = built && ::seccomp_rule_add(context, kRefused, SCMP_SYS(socket), 1,
                                            SCMP_A0(SCMP_CMP_MASKED_EQ, family.mask, family.datum)) == 0;
    }
    for (const MaskedValue& family : everyValueBut({AF_UNIX}, 32)) {
        built = built && ::seccomp_rule_add(context, kRefused, SCMP_SYS(socketpair), 1,
                                            SCMP_A0(SCMP_CMP_MASKED_EQ, family.mask, family.datum)) == 0;
    }
    // The type carries SOCK_NONBLOCK and SOCK_CLOEXEC above its low four bits.
    for (const MaskedValue& type : everyValueBut({SOCK_STREAM, SOCK_SEQPACKET}, 4)) {
        built = built && ::seccomp_rule_add(context, kRefused, SCMP_SYS(socketpair), 2,
                                            SCMP_A0(SCMP_CMP_MASKED_EQ, kLow32, AF_UNIX),
                                            SCMP_A1(SCMP_CMP_MASKED_EQ, type.mask, type.datum)) == 0;
    }
    for (const unsigned long request : {TIOCSTI, TIOCLINUX}) {
        built = built && ::seccomp_rule_add(context, kRefused, SCMP_SYS(ioctl), 1,
                                            SCMP_A1(SCMP_CMP_MASKED_EQ, kLow32, request)) == 0;
    }
    // The kernel's keyrings (the session keyring the child would inherit, the
    // user's, the process's) are refused whole: a child neither reads the
    // person's keys nor plants its own.
    for (const int call : {SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key)}) {
        built = built && ::seccomp_rule_add(context, kRefused, call, 0) == 0;
    }
    if (!built) {
        release();
        return {};
    }
    UniqueFd file(::memfd_create("kestrane-seccomp", MFD_CLOEXEC));
    const bool exported = file && ::seccomp_export_bpf(context, file.get()) == 0 &&
                          ::lseek(file.get(), 0, SEEK_SET) == 0;
    release();
    if (!exported) return {};
    return file;
}

void markProcessNonDumpable() {
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool runProbe(const std::string& wrapperPath) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<std::string> arguments = baseArguments();
    arguments.insert(arguments.end(), {"--", "/bin/true"});
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(wrapperPath.c_str()));
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, wrapperPath.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool privateMountsWork() {
    static const bool works = [] {
        // Prepared here: between fork and exit the child makes system calls only.
        const std::string uidMap = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
        const std::string gidMap = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            const auto write = [](const char* path, const std::string& text) {
                const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
                const bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                if (fd >= 0) ::close(fd);
                return done;
            };
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(1);
            (void)write("/proc/self/setgroups", "deny");
            if (!write("/proc/self/uid_map", uidMap) || !write("/proc/self/gid_map", gidMap)) ::_exit(1);
            // A tmpfs over "/" in this private namespace hides nothing of
            // this process's own root, which stays where it is.
            ::_exit(::mount("tmpfs", "/", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") == 0 ? 0 : 1);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return works;
}

bool probeOnce(const std::string& wrapperPath) {
    static std::mutex lock;
    static std::map<std::string, bool> answers;
    const std::lock_guard guard(lock);
    const auto it = answers.find(wrapperPath);
    if (it != answers.end()) return it->second;
    const bool answer = runProbe(wrapperPath);
    answers.emplace(wrapperPath, answer);
    return answer;
}

}  // namespace kestrane::ProcessSandbox
