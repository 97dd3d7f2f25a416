// Temporary working directories and output capture for the work-file tests.
#include "support/workfile_helpers.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include "support/run_program.h"
#include "workfiles/addfile.h"
#include "workfiles/locking.h"

// Moves the process into a fresh directory for the life of the object, and clears the remembered
// start directory and merge error on entry and exit so that neither reaches the next test.
work_dir::work_dir(const char *tag)
{
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof(buf)) != nullptr)
    previous_ = buf;
  path_ = make_temp_dir(tag);
  if (path_.empty() || chdir(path_.c_str()) != 0)
    ADD_FAILURE() << "cannot make or enter a temporary directory";
  forget_start_directory();
  forget_add_file_merge_error();
}

work_dir::~work_dir()
{
  // The process leaves the directory before remove_tree deletes it; previous_ is empty when getcwd
  // failed.
  if (previous_.empty() || chdir(previous_.c_str()) != 0) {
    if (chdir("/tmp") != 0)
      perror("chdir");
  }
  forget_start_directory();
  forget_add_file_merge_error();
  remove_tree(path_);
}

bool work_dir::exists(const std::string &name) const
{
  struct stat st;
  return stat((path_ + "/" + name).c_str(), &st) == 0;
}

std::string padded_line(const std::string &start, size_t length)
{
  std::string s = start;
  // The letter follows the position: a 3-character start gets 'd' next.
  while (s.size() < length)
    s += (char)('a' + s.size() % 26);
  s.resize(length);
  return s;
}
