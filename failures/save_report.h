#ifndef SAVE_REPORT_H
#define SAVE_REPORT_H

#include "durable_save.h"

// The one wording of a save's outcome, for every caller that saves, whatever
// it writes: 1 when the name holds the new bytes on the disk; otherwise the
// error line of the failure is written and its code returned (L260 when
// nothing was written, L290 when the bytes or the folder's sync failed).
int reportSaveOutcome(const SaveOutcome& outcome);

#endif
