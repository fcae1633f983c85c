#ifndef DURABLE_SAVE_H
#define DURABLE_SAVE_H

#include <cstddef>
#include <functional>

// A save that never leaves a partial file nor loses the one it replaces.
// The bytes go to a temporary file NAME.tmp-XXXXXX beside the file they
// replace, which takes its name once complete and synced, and then the
// folder is synced; a save that cannot finish removes its temporary file,
// also when a signal that ends the process arrives. A target that is not a
// regular file (a FIFO, a device) is written in place, as any program writes
// to it. It prints nothing: the caller words the failure.

enum class SaveStatus {
    saved,        // the name holds the new bytes, which are on the disk
    refused,      // nothing was written: an ordinary open for writing of the
                  // name would fail, or the file it reaches may not be replaced
    failed,       // the bytes could not all be written, synced or given the
                  // name; whatever the name held stays
    folderUnsynced, // the name holds the new bytes, but its folder could not
                    // be synced, so that a crash could still lose the name
};

struct SaveOutcome {
    SaveStatus status;
    int error; // the system's errno for the failure, 0 when saved
};

// Writes the file's bytes, in order, to fd; false, with errno set, when they
// could not all be written. It may be called once or not at all.
using SaveWriter = std::function<bool(int fd)>;

SaveOutcome saveDurably(const char* name, const SaveWriter& writer);

// Removes the temporary files of every save in progress, in any thread. For
// code that ends the process without returning to the save, such as a
// new-handler that exits; it is async-signal-safe.
void removePendingTemporaryFiles();

// Writes len bytes to fd, however many calls that takes; false, with errno
// set, when they cannot all be written.
bool writeAll(int fd, const void* bytes, std::size_t len);

#endif
