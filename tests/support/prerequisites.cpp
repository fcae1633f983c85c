/*
 * Decides whether this machine can do what a test case needs, mostly by trying it. missing() is
 * the way in: on the first question about a need it calls find(), which hands over to one finder,
 * and it keeps the answer for the life of the process. A finder returns an empty string when the
 * need is met and otherwise the reason, which ends up as the skip message. Attempts that would
 * change the process itself go through probe().
 */
#include "prerequisites.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "child.h"
#include "files.h"

namespace {

// Each probe runs in a child of its own, so that the test process keeps its
// namespaces and capabilities; it returns 0 when the thing works, or an
// errno that says why not.
int probe(const std::function<int()>& body, ChildOptions options = {})
{
    // The folder only serves as the child's working directory. The errno travels back as the exit
    // status, which holds 8 bits, enough for Linux's errno values.
    TempDir dir;
    return runInChild(dir.path(), body, std::move(options)).status;
}

std::string because(const char* what, int error)
{
    return std::string(what) + " (" + std::strerror(error) + ")";
}

std::string findRoot()
{
    return geteuid() == 0 ? "" : "needs root, which alone may give files away, make device nodes and mount";
}

std::string findOtherUser()
{
    if (geteuid() != 0)
        return "giving a file to another user needs root";
    TempDir dir;
    writeFile(dir.file("probe"), "");
    // Root alone does not settle it: in a user namespace that does not map this uid, chown fails
    // even for root.
    if (chown(dir.file("probe").c_str(), kOtherUser, kOtherUser) != 0)
        return because("uid 65534 cannot own a file here, as where it is not mapped into this user namespace", errno);
    return "";
}

std::string findPermissionsCount()
{
    ChildOptions options;
    options.permissionsCount = true;
    // The body does nothing, because the option is what is tested: a child that cannot drop its
    // capabilities exits with kCannotDropPrivileges before the body runs. Any other status counts
    // as success.
    if (probe([] { return 0; }, options) == kCannotDropPrivileges)
        return "running as root without the capability to drop capabilities (CAP_SETPCAP), so permission bits do not count";
    return "";
}

std::string findUserNamespace()
{
    const int error = probe([] { return unshare(CLONE_NEWUSER) == 0 ? 0 : errno; });
    return error == 0 ? "" : because("this system refuses user namespaces, as a chroot or many containers do", error);
}

std::string findMountNamespace()
{
    if (geteuid() != 0)
        return "binding a file over another in a mount namespace of its own needs root";
    // Tried apart from the mount below, so that the reason tells a refused namespace from a root
    // that cannot be made private.
    if (const int error = probe([] { return unshare(CLONE_NEWNS) == 0 ? 0 : errno; }))
        return because("this system refuses mount namespaces", error);
    // Mounts made there must not reach the system's: its root is made private.
    const int error = probe([] {
        // The first child's namespace went with it, so this one needs its own. The && matters: if
        // unshare fails, mount is not reached and cannot change the system's own mounts.
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : errno;
    });
    if (error != 0)
        return because("/ cannot be made private in a mount namespace, as where it is not a mount point (a chroot)", error);
    return "";
}

std::string findAcls()
{
    // An access ACL of version 2: user::rw-, user:65534:r--, group::r--,
    // mask::r--, other::r--.
    const unsigned char acl[] = {
        2, 0, 0, 0,
        1, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 4, 0, 0xFE, 0xFF, 0, 0,
        4, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,
        0x20, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,
    };
    TempDir dir;
    writeFile(dir.file("probe"), "");
    if (setxattr(dir.file("probe").c_str(), "system.posix_acl_access", acl, sizeof acl, 0) != 0)
        return because("the temporary folder's file system keeps no ACLs", errno);
    return "";
}

std::string findDeviceNodes()
{
    TempDir dir;
    if (mknod(dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        return because("making a device node needs root with CAP_MKNOD, which a container may withhold", errno);
    // On a nodev mount mknod may succeed and only opening the node fails, so both are tried.
    const int node = open(dir.file("null").c_str(), O_WRONLY | O_CLOEXEC);
    if (node < 0)
        return because("the temporary folder is mounted without devices (nodev)", errno);
    close(node);
    return "";
}

std::string findProc()
{
    struct stat st;
    return stat("/proc/self/status", &st) == 0 ? "" : "/proc is not mounted, as in a bare chroot";
}

std::string findSyscallHold()
{
    const int error = syscallHoldError();
    return error == 0 ? "" : because("this system gives no filter of system calls that hands a call to the test (SECCOMP_RET_USER_NOTIF, Linux 5.0)", error);
}

std::string findProcessors(std::size_t count, const char* inWords)
{
    // Counts the processors in the affinity mask, not those installed: under "taskset -c 0" the
    // list has one entry, and 1 >= 2 fails.
    if (allowedProcessors().size() >= count)
        return "";
    return std::string("this process may run on fewer than ") + inWords +
           " processors (its affinity, which taskset or a container's limit sets)";
}

std::string find(Need need)
{
    // Without a default label, a compiler that warns about unhandled enumerators points here when
    // Need grows.
    switch (need) {
    case Need::root:
        return findRoot();
    case Need::otherUser:
        return findOtherUser();
    case Need::permissionsCount:
        return findPermissionsCount();
    case Need::userNamespace:
        return findUserNamespace();
    case Need::mountNamespace:
        return findMountNamespace();
    case Need::acls:
        return findAcls();
    case Need::deviceNodes:
        return findDeviceNodes();
    case Need::proc:
        return findProc();
    case Need::syscallHold:
        return findSyscallHold();
    case Need::twoProcessors:
        return findProcessors(2, "two");
    case Need::fourProcessors:
        return findProcessors(4, "four");
    }
    return "unknown prerequisite";
}

} // namespace

const char* missing(Need need)
{
    // Callers get a pointer into a stored string. Map nodes do not move when others are added and
    // nothing is erased, so the pointer stays good.
    static std::map<Need, std::string> found;
    auto known = found.find(need);
    if (known == found.end())
        known = found.emplace(need, find(need)).first;
    return known->second.empty() ? nullptr : known->second.c_str();
}
