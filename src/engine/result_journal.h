// The result journal: the order of checkpoint records and result appends that
// lets a kill at any moment neither lose nor repeat a result line. A group of
// lines is recorded in the checkpoint before it is appended (and not appended
// when that record cannot be written), appended once, and then dropped from
// the checkpoint again; a resume appends only what does not stand in the
// files. The main loop deletes a finished stage's checkpoint after the work
// file no longer holds the stage, and a start first removes such checkpoints
// whose stage the work file no longer asks for.
#pragma once

#include "checkpoint/checkpoint.h"
#include "driver/mystuff.h"

// A resume from a checkpoint of the stage in mystuff at *last_class with
// *factors: stores the lines it records, takes the factors it names (from the
// results file for a checkpoint of an older version that only counts them,
// each checked; when they cannot all be found there the stage starts again
// from its first class, *last_class = -1 and *factors = 0, without repeating
// the lines that stand). RESULTS_SAVED or RESULTS_NOT_SAVED.
int journal_resume(mystuff_t *ms, int *last_class, int *factors, const checkpoint_extra &extra);
// After live class c with the stage's factor count: writes the checkpoint
// when one is due or factor lines are held, then appends the held lines.
int journal_class_end(mystuff_t *ms, int c, int factors, bool due);
// The summary and JSON lines of the finished stage, last live class last_done.
int journal_stage_end(mystuff_t *ms, int factors, int last_done);
// Start-up: removes the checkpoint of every finished stage that the work file
// no longer asks for (a kill between the work-file update and the deletion),
// or asks for anew (it changed after the stage's last checkpoint write).
void journal_forget_finished_stages(const char *work_file, int verbosity);
