#ifndef SAVE_TARGET_H
#define SAVE_TARGET_H

#include <string>

#include <sys/types.h>

#include "descriptor.h"

// What a save writes: the regular file that it replaces or creates, as a
// name in a folder, or a file of another kind (a FIFO, a device), opened for
// writing in place.
struct Target {
    Descriptor folder;
    std::string name;
    bool replacing = false; // a file is there, whose permissions are kept;
                            // otherwise the name is free
    mode_t mode = 0;        // the replaced file's permission bits
    uid_t owner = 0;        // its owner
    gid_t group = 0;        // its group
    std::string acl;        // its access ACL, as kAccessAcl holds it, or empty
    Descriptor inPlace;
};

// The extended attribute that holds a file's access ACL.
inline constexpr char kAccessAcl[] = "system.posix_acl_access";

// Finds what a save of name writes. The system decides which file an
// ordinary open for writing of name reaches, and whether it may follow the
// links on the way (some systems refuse to follow links of other users in
// sticky world-writable folders); the save replaces only that file. Where
// there is none, the file is new, in the folder where a shell's redirection
// would create it: beside name, or where a dangling link points. The save
// follows those links itself, each judged as the system judges links where
// it was found; a protection whose setting cannot be read (no /proc) is
// taken as the strictest, here and for the files below. False where
// an ordinary open for writing of name would fail, and where the file
// reached cannot be replaced: a sticky folder's file that this user may not
// replace, a folder that forbids renames, a file that is a mount point.
bool findTarget(const char* name, Target* target);

#endif
