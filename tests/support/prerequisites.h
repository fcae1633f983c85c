#ifndef SUPPORT_PREREQUISITES_H
#define SUPPORT_PREREQUISITES_H

#include <gtest/gtest.h>

// What a case may need that a machine may lack (a container, a chroot, an
// ordinary user), each found out once, with the reason it is missing. A case
// names what it needs before it starts, and skips through here:
//   SKIP_UNLESS(Need::userNamespace);
enum class Need {
    root,              // running as root (uid 0)
    otherUser,         // files can be given to kOtherUser (child.h)
    permissionsCount,  // a child can drop the capabilities that let root ignore permission bits
    userNamespace,     // a child can have a user namespace of its own
    mountNamespace,    // a child can bind files in a mount namespace of its own
    acls,              // the temporary folder's file system keeps POSIX ACLs
    deviceNodes,       // a device node made in the temporary folder can be opened
    proc,              // /proc is mounted, with the processes' maps and the system's settings
    syscallHold,       // a child's system calls can be held for the test (HeldProgram at its first sync)
    twoProcessors,     // this process may run on two processors or more (its affinity)
    fourProcessors,    // this process may run on four processors or more
};

// Null when this machine has what is needed; otherwise why it has not.
const char* missing(Need need);

#define SKIP_UNLESS(need)                           \
    do {                                            \
        if (const char* why_ = missing(need))       \
            GTEST_SKIP() << why_;                   \
    } while (false)

#endif
