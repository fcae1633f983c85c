#ifndef SAVE_LINK_WALK_H
#define SAVE_LINK_WALK_H

#include <string>

#include <sys/stat.h>

#include "descriptor.h"
#include "rules.h"

// What a walk of a name's links pinned: the folder that holds the entry the
// links lead to, the entry's name there, and the entry itself, which is not
// a link, with its stat, or none where the name is free.
struct Pinned {
    Descriptor folder; // readable where it can be, so that it can be synced
    struct stat folderStat = {};
    std::string name;
    Descriptor entry;  // a place only (O_PATH), or -1 where the name is free
    struct stat entryStat = {};
};

// Follows the links at name in folder one entry at a time, as the system
// walks a path, to the entry they lead to. The system cannot be asked about
// one link: an open that follows a name judges whatever link is there by
// then, so that the walk applies the system's rule itself. Every link on the
// way, also one that leads to a folder, is judged as the system would judge
// it at that hop (mayFollow), and read through the descriptor that was
// judged, so that a link put in its place meanwhile is never followed
// unjudged; the entry at the end is pinned, so that what the look finds is
// what the caller acts on. No path is built, so that any depth works. False,
// with errno set, where an ordinary open for writing that may create the
// file would fail on the way, or a link may not be followed (EACCES).
bool walkLinks(int folder, const std::string& name, const Facts& facts, Pinned* pinned);

// Opens a folder, readable where it can be so that it can be synced, and
// otherwise as a place only. A relative path is taken from at.
int openFolder(int at, const char* path);

bool sameFile(const struct stat& a, const struct stat& b);

#endif
