// The result journal: the one place that orders result appends, checkpoint
// records and the end of a stage's checkpoint, so that a kill at any moment
// neither loses nor repeats a result line. A group of lines is recorded in
// the checkpoint before it is appended (and not appended when that record
// cannot be written), appended once, and then dropped from the checkpoint
// again; a resume appends only what does not stand in the files. A finished
// stage's checkpoint outlives its lines until the work file no longer holds
// the stage, and a start first removes such checkpoints whose stage the work
// file no longer asks for. The results unit formats and appends the lines,
// the checkpoint unit reads and writes the records; this unit decides when.
#pragma once

#include <string>

#include "driver/mystuff.h"

// Starts the journal of the stage in mystuff (a normal run): factor lines are
// held for the checkpoint when checkpoints are written, and a checkpoint of
// the stage is resumed: the lines it records are stored, the factors it names
// taken (from the results file for a checkpoint of an older version that only
// counts them, each checked; when they cannot all be found there the stage
// starts again from its first class without repeating the lines that stand).
// *last_class is the last class it finished (-1: none), *factors the factors
// found so far, *complete whether only the work-file update is left.
// RESULTS_SAVED or RESULTS_NOT_SAVED.
int journal_stage_begin(mystuff_t *ms, int *last_class, int *factors, bool *complete);
// Factor n of the class run (n >= 10: the count of those not shown): on the
// screen, and held for the class's checkpoint or appended (nothing for a
// factor whose line stands already from an earlier run of its class).
int journal_factor_line(mystuff_t *ms, int n, const char *factor);
// After live class c with the stage's factor count: writes the checkpoint
// when one is due or factor lines are held (*checkpointed then), and then
// appends the held lines.
int journal_class_end(mystuff_t *ms, int c, int factors, bool due, bool *checkpointed);
// The summary and JSON lines of the finished stage, last live class last_done.
int journal_stage_end(mystuff_t *ms, int factors, int last_done);
// After the main loop's work-file update for a finished stage: removes the
// stage's checkpoint once no work file holds the stage any more (`settled`:
// the update succeeded, or the assignment came from the command line); else
// the next start only repeats the update.
void journal_stage_settled(mystuff_t *ms, bool settled);
// Start-up: removes the checkpoint of every finished stage that the work file
// no longer asks for (a kill between the work-file update and the deletion),
// or asks for anew (it changed after the stage's last checkpoint write).
void journal_forget_finished_stages(const char *work_file, int verbosity);

// Appends a recorded group of lines unless it stands in the file already (a
// run killed between recording and appending it, or between appending it and
// dropping the record). `offset` is the file's length when the group was
// recorded; a `unique` group (the JSON line) is looked for in the whole file,
// any other after offset, or in the whole file when it has become too short
// for that (older lines removed by the user).
int journal_append_missing(const char *file, const std::string &text, long long offset,
                           bool unique);
