/*
 * Maps a save's status to 1, silently, or to a single reportFailure call whose negative code it
 * passes back.
 */
#include "save_report.h"

#include "failures.h"

int reportSaveOutcome(const SaveOutcome& outcome, Failure stoppedBy)
{
    switch (outcome.status) {
    case SaveStatus::saved:
        return 1;
    case SaveStatus::refused:
        return reportFailure(Failure::saveOpen);
    case SaveStatus::failed:
        return reportFailure(stoppedBy);
    case SaveStatus::folderUnsynced:
        break;
    }
    // An unsynced folder ends here, with L290 and -4 even when stoppedBy names another failure.
    return reportFailure(Failure::write);
}
