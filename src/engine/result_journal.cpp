// The result journal. The states a kill can leave, and what the next start
// does with them:
//   lines recorded in the checkpoint, not appended   -> appends them
//   appended, still recorded                         -> finds them, appends nothing
//   appended, record dropped                         -> nothing to do
//   stage recorded as complete, work file not updated -> only updates the work file
//   work file updated, checkpoint not yet deleted    -> removes the checkpoint at start-up
//                                                       (also when the range was queued
//                                                       anew meanwhile: then the work
//                                                       file is newer than it)
// A line is never appended before a record of it is on disk, so a run that
// cannot write its checkpoint (a full folder, results elsewhere) appends
// nothing, says so and ends with 5: the rerun writes every line once. The
// file lengths recorded with a group are taken and read back here only.
#include "engine/result_journal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "engine/factor_check.h"
#include "output/results.h"
#include "platform/platform.h"
#include "workfiles/locking.h"
#include "workfiles/worktodo.h"

namespace {

const char *const NOT_RECORDED =
    "could not write the checkpoint that records these lines before they are appended";

// The stage in progress: whether its factor lines wait for the class's
// checkpoint, the lines waiting, and the factors whose lines stand in the
// results file already although the stage runs their classes again (a resume
// from an older checkpoint that could not name them all).
bool holding = false;
std::string held_text;
std::vector<std::string> written_factors;

// The length of a results file as recorded with a group; 0 when it does not
// exist or is no regular file.
long long recorded_length(const char *file)
{
  struct stat st;
  if (stat(file, &st) != 0 || !S_ISREG(st.st_mode))
    return 0;
  return (long long)st.st_size;
}

// The group was written with one write(2), so it stands whole, as whole
// lines, or not at all. Where it may stand: a group with a line of its own
// (the JSON line's time stamp and key) anywhere; any other group after the
// length the file had when the group was recorded, which tells it from the
// same lines of an earlier run of the same range, unless the file is now
// shorter than that: then older lines were removed, and the group, if
// written, moved up with the rest.
bool group_stands(const std::string &content, const std::string &text, long long offset,
                  bool unique)
{
  if (text.empty())
    return false;
  size_t from = 0;
  if (!unique && offset > 0 && (unsigned long long)offset <= content.size())
    from = (size_t)offset;
  return ("\n" + content.substr(from)).find("\n" + text) != std::string::npos;
}

int mark(mystuff_t *ms, int code)
{
  if (code != RESULTS_SAVED)
    ms->results_not_saved = 1;
  return code;
}

// The factors of an older checkpoint that only counts them: those of the
// stage's lines in the results file that check out as found up to last_class.
std::vector<std::string> checked_factors_in_results(const mystuff_t *ms, int last_class)
{
  std::vector<std::string> found;
  for (const std::string &f :
       factors_in_results_file(ms->results_file, ms->exponent, ms->bit_min, ms->bit_max_stage))
    if (check_recorded_factor(f, ms->exponent, ms->bit_min, ms->bit_max_stage, last_class,
                              ms->num_classes) == FACTOR_OK)
      found.push_back(f);
  return found;
}

// True when a line of the work file asks for the stage: the exponent with the
// stage's lower bit level and at least its upper one (the update of a
// finished stage raises the lower level or removes the line).
bool work_file_asks_for(const char *work_file, unsigned exponent, int bit_min, int bit_max,
                        bool *readable)
{
  FILE *f = fopen_and_lock(work_file, "r");
  *readable = f != nullptr;
  if (f == nullptr)
    return false;
  bool asked = false;
  worktodo_line line;
  char *tail;
  for (;;) {
    const int code = parse_worktodo_line(f, &line, nullptr, &tail);
    if (code == WORKTODO_END_OF_FILE)
      break;
    if (code == WORKTODO_VALID && line.exponent == exponent && line.bit_min == bit_min &&
        line.bit_max >= bit_max)
      asked = true;
  }
  unlock_and_fclose(f);
  return asked;
}

// True when file a was modified after file b (both must exist).
bool newer_than(const char *a, const char *b)
{
  long long ta = 0, tb = 0;
  if (os_modified_ns(a, &ta) != 0 || os_modified_ns(b, &tb) != 0)
    return false;
  return ta > tb;
}

} // namespace

namespace {

// A resume from a checkpoint of the stage at *last_class with *factors.
int resume(mystuff_t *ms, int *last_class, int *factors, const checkpoint_extra &extra)
{
  std::vector<std::string> named = extra.factors;
  if (*factors > 0 && named.empty()) {
    // A checkpoint of an older version: its factor lines are in the results
    // file, unless somebody removed them.
    named = checked_factors_in_results(ms, *last_class);
    if (named.size() != (size_t)*factors) {
      printf("WARNING: checkpoint file \"M%u.ckp\" counts %d factor%s without naming them, and "
             "\"%s\" shows %u of them: running the stage again from its first class.\n",
             ms->exponent, *factors, *factors == 1 ? "" : "s", ms->results_file,
             (unsigned)named.size());
      written_factors = named;
      *last_class = -1;
      *factors = 0;
      return RESULTS_SAVED;
    }
  }
  results_set_stage_factors(named);

  int code = RESULTS_SAVED;
  if (!extra.text.empty() &&
      journal_append_missing(ms->results_file, extra.text, extra.text_offset, false) !=
          RESULTS_SAVED)
    code = RESULTS_NOT_SAVED;
  if (!extra.json.empty() && ms->json_results_file[0] != '\0' &&
      journal_append_missing(ms->json_results_file, extra.json, extra.json_offset, true) !=
          RESULTS_SAVED)
    code = RESULTS_NOT_SAVED;
  if (code != RESULTS_SAVED)
    return mark(ms, code);
  if (!extra.text.empty() || !extra.json.empty()) {
    // The lines stand: a later resume must not look for them again (the
    // user may submit and remove them meanwhile).
    checkpoint_extra kept;
    kept.stage_complete = extra.stage_complete;
    kept.factors = named;
    checkpoint_write_extra(ms->exponent, ms->bit_min, ms->bit_max_stage, *last_class, *factors,
                           kept);
  }
  return RESULTS_SAVED;
}

} // namespace

int journal_stage_begin(mystuff_t *ms, int *last_class, int *factors, bool *complete)
{
  const bool checkpointing = ms->mode == MODE_NORMAL && ms->checkpoints > 0;
  results_stage_begin(ms);
  holding = checkpointing;
  held_text.clear();
  written_factors.clear();
  *last_class = -1;
  *factors = 0;
  *complete = false;

  int found_class, found;
  checkpoint_extra extra;
  if (!checkpointing || checkpoint_read_extra(ms->exponent, ms->bit_min, ms->bit_max_stage,
                                              &found_class, &found, ms->verbosity, &extra) != 1)
    return RESULTS_SAVED;
  printf("\nFound a valid checkpoint file.\n");
  if (ms->verbosity >= 1)
    printf("  last finished class was: %d\n", found_class);
  if (ms->verbosity >= 2)
    printf("  found %d factor%s already\n", found, found == 1 ? "" : "s");
  printf("\n");
  if (resume(ms, &found_class, &found, extra) != RESULTS_SAVED)
    return RESULTS_NOT_SAVED;
  *last_class = found_class;
  *factors = found;
  *complete = extra.stage_complete && found_class >= 0;
  return RESULTS_SAVED;
}

int journal_factor_line(mystuff_t *ms, int n, const char *factor)
{
  const std::string text = factor_line_text(ms, n, factor);
  if (text.empty())
    return RESULTS_SAVED;
  if (n < RES_MAX_FACTORS)
    for (const std::string &w : written_factors)
      if (w == factor)
        return RESULTS_SAVED;
  if (holding) {
    held_text += text;
    return RESULTS_SAVED;
  }
  return mark(ms, append_result_text(ms->results_file, text));
}

int journal_class_end(mystuff_t *ms, int c, int factors, bool due, bool *checkpointed)
{
  *checkpointed = due || !held_text.empty();
  if (!*checkpointed)
    return RESULTS_SAVED;
  checkpoint_extra extra;
  extra.factors = results_stage_factors();
  extra.text = held_text;
  extra.text_offset = recorded_length(ms->results_file);
  held_text.clear();
  const int r =
      checkpoint_write_extra(ms->exponent, ms->bit_min, ms->bit_max_stage, c, factors, extra);
  if (extra.text.empty())
    return RESULTS_SAVED; // a plain checkpoint: its failure was a warning
  if (r != CHECKPOINT_WRITTEN) {
    report_lines_not_saved(ms->results_file, NOT_RECORDED, extra.text);
    return mark(ms, RESULTS_NOT_SAVED);
  }
  if (append_result_text(ms->results_file, extra.text) != RESULTS_SAVED)
    return mark(ms, RESULTS_NOT_SAVED);
  extra.text.clear();
  checkpoint_write_extra(ms->exponent, ms->bit_min, ms->bit_max_stage, c, factors, extra);
  return RESULTS_SAVED;
}

int journal_stage_end(mystuff_t *ms, int factors, int last_done)
{
  checkpoint_extra extra;
  extra.stage_complete = true;
  extra.factors = results_stage_factors();
  extra.text = summary_file_text(ms, factors);
  extra.text_offset = recorded_length(ms->results_file);
  if (ms->json_results_file[0] != '\0') {
    extra.json = stage_json_line(ms, factors, (long long)time(NULL));
    extra.json_offset = recorded_length(ms->json_results_file);
  }
  if (ms->checkpoints > 0 &&
      checkpoint_write_extra(ms->exponent, ms->bit_min, ms->bit_max_stage, last_done, factors,
                             extra) != CHECKPOINT_WRITTEN) {
    report_lines_not_saved(ms->results_file, NOT_RECORDED, extra.text);
    if (!extra.json.empty())
      report_lines_not_saved(ms->json_results_file, NOT_RECORDED, extra.json);
    return mark(ms, RESULTS_NOT_SAVED);
  }
  int code = RESULTS_SAVED;
  if (append_result_text(ms->results_file, extra.text) != RESULTS_SAVED)
    code = RESULTS_NOT_SAVED;
  if (!extra.json.empty() && append_result_text(ms->json_results_file, extra.json) != RESULTS_SAVED)
    code = RESULTS_NOT_SAVED;
  if (code != RESULTS_SAVED)
    return mark(ms, code);
  if (ms->checkpoints > 0) {
    extra.text.clear();
    extra.json.clear();
    checkpoint_write_extra(ms->exponent, ms->bit_min, ms->bit_max_stage, last_done, factors, extra);
  }
  return RESULTS_SAVED;
}

void journal_stage_settled(mystuff_t *ms, bool settled)
{
  if (ms->checkpoints > 0 && settled)
    checkpoint_delete(ms->exponent);
}

int journal_append_missing(const char *file, const std::string &text, long long offset,
                           bool unique)
{
  return append_result_text_unless(file, text, [&](const std::string &content) {
    return group_stands(content, text, offset, unique);
  });
}

void journal_forget_finished_stages(const char *work_file, int verbosity)
{
  DIR *d = opendir(".");
  if (d == nullptr)
    return;
  std::vector<unsigned> exponents;
  while (struct dirent *e = readdir(d)) {
    const char *name = e->d_name;
    const size_t digits = strspn(name + 1, "0123456789");
    if (name[0] != 'M' || digits == 0 || digits > 10 || strcmp(name + 1 + digits, ".ckp") != 0)
      continue;
    const unsigned long p = strtoul(name + 1, nullptr, 10);
    if (p <= 0xFFFFFFFFul)
      exponents.push_back((unsigned)p);
  }
  closedir(d);

  for (unsigned p : exponents) {
    int bit_min, bit_max, last_class, factors;
    checkpoint_extra extra;
    if (checkpoint_peek(p, &bit_min, &bit_max, &last_class, &factors, &extra) != 1 ||
        !extra.stage_complete)
      continue;
    bool readable;
    const bool asked = work_file_asks_for(work_file, p, bit_min, bit_max, &readable);
    if (!readable)
      continue;
    // A line that asks for the stage is the one it finished, unless the work
    // file changed after the stage ended: the update of a finished stage
    // comes right after its last checkpoint write, so a newer work file was
    // updated already and its line for the stage was queued anew.
    const bool anew = asked && newer_than(work_file, ("M" + std::to_string(p) + ".ckp").c_str());
    if (asked && !anew)
      continue;
    checkpoint_delete(p);
    if (verbosity >= 1 && !anew)
      printf("Removed checkpoint file \"M%u.ckp\" of the finished stage M%u from 2^%d to 2^%d: "
             "\"%s\" no longer asks for it.\n",
             p, p, bit_min, bit_max, work_file);
    if (verbosity >= 1 && anew)
      printf("Removed checkpoint file \"M%u.ckp\" of the finished stage M%u from 2^%d to 2^%d: "
             "\"%s\" changed after the stage ended and asks for it anew.\n",
             p, p, bit_min, bit_max, work_file);
  }
}
