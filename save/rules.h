#ifndef SAVE_RULES_H
#define SAVE_RULES_H

#include <sys/stat.h>
#include <sys/types.h>

// The system's rules that decide what an ordinary open, and a rename, may
// do to the files on the way to a name, as functions of those files' stat
// values and of what the system knows of the saver. No rule makes a system
// call: what it needs beyond the files it asks of the facts, only where it
// decides, so that a look pays only for what it needs.

// The protections of files in sticky folders, each at a level: 0 off, 1 in
// world-writable sticky folders, 2 in group-writable ones too.
enum class Protection {
    symlinks, // fs.protected_symlinks: links followed only by their owner or the folder's
    regular,  // fs.protected_regular: regular files of other users opened to create
    fifos,    // fs.protected_fifos: FIFOs of other users opened to create
};

// What the rules ask of the system besides the files.
class Facts {
public:
    virtual ~Facts() = default;
    // The user that the system compares with the owners of files.
    virtual uid_t user() const = 0;
    virtual int level(Protection protection) const = 0;
    // Whether the saver may act as any file's owner (CAP_FOWNER in effect).
    virtual bool actsAsAnyOwner() const = 0;
    // Whether an id is mapped in the saver's user namespace, as it must be
    // for a capability to count for a file of that owner or group.
    virtual bool mapsUser(uid_t id) const = 0;
    virtual bool mapsGroup(gid_t id) const = 0;
};

// Whether the system lets the saver follow link, which is in folder.
bool mayFollow(const struct stat& folder, const struct stat& link, const Facts& facts);

// Whether an ordinary open for writing that may create the file, as a
// shell's redirection opens it, may open file, which is in folder.
bool mayOpenToCreate(const struct stat& folder, const struct stat& file, const Facts& facts);

// Whether the saver may rename a file over file, which is in folder.
bool mayReplace(const struct stat& folder, const struct stat& file, const Facts& facts);

// A folder's flags that bear on renames, as far as the system tells them.
struct FolderFlags {
    bool known = false; // the file system tells them
    bool appendOnly = false;
    bool immutable = false;
};

// Whether the folder refuses to rename or remove its entries, which a save
// needs; one whose flags are not known is taken at its word when the
// rename comes.
bool forbidsRenames(const FolderFlags& folder);

#endif
