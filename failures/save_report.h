#ifndef SAVE_REPORT_H
#define SAVE_REPORT_H

#include "durable_save.h"
#include "failures.h"

// The one wording of a save's outcome, for every caller that saves, whatever
// it writes: 1 when the name holds the new bytes on the disk; otherwise the
// error line of the failure is written and its code returned (L260 when
// nothing was written, L290 when the bytes or the folder's sync failed).
// A writer stopped by a failure of its own (its input changed) has that
// failure given as stoppedBy, which a failed save reports instead of L290.
int reportSaveOutcome(const SaveOutcome& outcome, Failure stoppedBy = Failure::write);

#endif
