// Add-file merge: the add-file's lines are appended to the work file in one
// write and made durable before the add-file is deleted, so a crash may at worst
// leave its lines in both files, never lose them or leave half of a line. An
// append that fails is taken back and the add-file kept for the user. A line
// feed is put between the two files when the work file lacks its last one, and
// after the added text when the add-file lacks its own, so that no assignment
// ever runs into its neighbour.
#include "workfiles/addfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/platform.h"
#include "workfiles/locking.h"
#include "workfiles/worktodo.h"

namespace {

bool merge_error = false;

// Room for the longest work-file name plus ".add.txt" within the 250
// characters a lock file name allows.
constexpr size_t ADD_FILE_BASE_MAX = 245;

std::string add_file_candidate(const char *work_file, const char *suffix)
{
  std::string name(work_file, strnlen(work_file, ADD_FILE_BASE_MAX));
  size_t dot = name.rfind('.');
  if (dot != std::string::npos)
    name.erase(dot);
  return name + suffix;
}

bool find_add_file(const char *work_file, std::string *name)
{
  for (const char *suffix : {".add", ".add.txt"}) {
    *name = add_file_candidate(work_file, suffix);
    // A work file named like its own add-file ("tasks.add") would wait for
    // ever on its own lock; it is not an add-file of itself.
    if (*name == work_file)
      continue;
    if (file_exists(name->c_str()))
      return true;
  }
  return false;
}

// Appends everything in one write (the common case for a few lines) and syncs
// it. Returns 0 or the errno of the failure, after cutting the work file back
// to its old length so that no partial content stays behind. The work file's
// last byte decides whether a line feed must come first.
int append_durably(FILE *work, std::string content)
{
  int fd = fileno(work);
  long long size = 0;
  bool regular = false;
  if (fflush(work) != 0 || os_file_size(fd, &size, &regular) != 0)
    return errno ? errno : EIO;
  if (content.empty())
    return 0;
  if (content.back() != '\n')
    content += '\n';
  if (size > 0) {
    char last = '\n';
    if (os_pread(fd, &last, 1, size - 1) != 1)
      return errno ? errno : EIO;
    if (last != '\n')
      content.insert(content.begin(), '\n');
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += (size_t)n;
  }
  if (done == content.size() && os_sync(fd) == 0)
    return 0;
  int err = errno ? errno : EIO;
  if (os_truncate(fd, size) != 0)
    perror("Failed to take back the partial append");
  return err;
}

} // namespace

void forget_add_file_merge_error(void)
{
  merge_error = false;
}

int process_add_file(const char *work_file)
{
  if (merge_error)
    return 1;
  std::string add_file;
  if (!find_add_file(work_file, &add_file))
    return 0;

  FILE *work = fopen_and_lock(work_file, "a+");
  if (work == nullptr)
    return 1;
  FILE *add = fopen_and_lock(add_file.c_str(), "r");
  if (add == nullptr) {
    unlock_and_fclose(work);
    return 1;
  }
  printf("\nAdding \"%s\" to \"%s\".\n", add_file.c_str(), work_file);

  std::string content;
  char piece[WORKTODO_LINE_MAX];
  size_t n;
  errno = 0;
  while ((n = fread(piece, 1, sizeof(piece), add)) > 0)
    content.append(piece, n);
  int err = ferror(add) ? (errno ? errno : EIO) : append_durably(work, content);

  // The add-file is deleted while its lock is still held: a writer waiting for
  // that lock cannot append lines that would then vanish with the file. Its
  // stream is closed first: Windows deletes no file that is open.
  fclose_keeping_lock(add);
  if (err != 0) {
    fprintf(stderr, "Error %d appending \"%s\" to \"%s\"\n", err, add_file.c_str(), work_file);
    fprintf(stderr,
            "WARNING: \"%s\" was not (completely) merged into \"%s\"; it is kept, please merge it "
            "by hand.\n",
            add_file.c_str(), work_file);
    merge_error = true;
  } else if (remove(add_file.c_str()) != 0) {
    perror("Failed to delete add_file");
    merge_error = true;
  }
  unlock_and_fclose(add);
  unlock_and_fclose(work);
  return merge_error ? 1 : 0;
}

int add_file_exists(const char *work_file)
{
  if (merge_error)
    return 0;
  std::string add_file;
  return find_add_file(work_file, &add_file) ? 1 : 0;
}
