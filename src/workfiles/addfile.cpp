// Add-file merge: the add-file is first renamed aside to a fixed name beside
// it ("worktodo.add.merging"), then its lines are appended to the work file in
// one write and made durable, then the renamed file is deleted. A kill at any
// moment leaves the lines in the add-file, or in the renamed file, or in the
// work file, and the next merge (the first thing a start does) finishes an
// interrupted one from the renamed file: its lines are appended unless the
// work file holds them already. So nothing is lost and nothing merged twice.
// An append that fails is taken back and the add-file kept for the user. A
// line feed is put between the two files when the work file lacks its last
// one, and after the added text when the add-file lacks its own, so that no
// assignment ever runs into its neighbour.
#include "workfiles/addfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  struct stat st;
  if (fflush(work) != 0 || fstat(fd, &st) != 0)
    return errno ? errno : EIO;
  if (content.empty())
    return 0;
  if (content.back() != '\n')
    content += '\n';
  if (st.st_size > 0) {
    char last = '\n';
    if (pread(fd, &last, 1, st.st_size - 1) != 1)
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
  if (done == content.size() && fsync(fd) == 0)
    return 0;
  int err = errno ? errno : EIO;
  if (ftruncate(fd, st.st_size) != 0)
    perror("Failed to take back the partial append");
  return err;
}

// The add-file is renamed, never copied: its lines are in one place at every moment.
bool move_aside(const std::string &from, const std::string &to)
{
  return rename(from.c_str(), to.c_str()) == 0;
}

// The rename aside must be on disk before the append is: after a power cut
// the add-file must not come back beside the lines already appended.
void sync_directory_of(const std::string &path)
{
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  fsync(fd);
  close(fd);
}

bool read_stream(FILE *f, std::string *content)
{
  char piece[WORKTODO_LINE_MAX];
  size_t n;
  while ((n = fread(piece, 1, sizeof(piece), f)) > 0)
    content->append(piece, n);
  return !ferror(f);
}

// The name an add-file has while it is being merged: fixed, so that a start
// finds an interrupted merge without searching.
std::string merging_name(const char *work_file)
{
  return add_file_candidate(work_file, ".add.merging");
}

// Whether the work file holds `added` as whole lines already (the append of
// an interrupted merge was done). Lines that are there already would only be
// worked twice if added again.
bool holds_lines(FILE *work, std::string added)
{
  if (added.empty())
    return true;
  if (added.back() != '\n')
    added += '\n';
  std::string content;
  if (fseeko(work, 0, SEEK_SET) != 0 || !read_stream(work, &content))
    return false;
  for (size_t at = content.find(added); at != std::string::npos; at = content.find(added, at + 1))
    if (at == 0 || content[at - 1] == '\n')
      return true;
  return false;
}

void report_append_error(int err, const std::string &from, const char *work_file,
                         const std::string &kept)
{
  fprintf(stderr, "Error %d appending \"%s\" to \"%s\"\n", err, from.c_str(), work_file);
  fprintf(stderr,
          "WARNING: \"%s\" was not (completely) merged into \"%s\"; it is kept, please merge it "
          "by hand.\n",
          kept.c_str(), work_file);
  merge_error = true;
}

// An earlier merge that was cut off after the rename aside: append what the
// work file does not hold yet, then delete the renamed file.
void finish_interrupted_merge(FILE *work, const char *work_file, const std::string &merging)
{
  FILE *f = fopen(merging.c_str(), "r");
  if (f == nullptr)
    return; // somebody else finished it meanwhile
  std::string content;
  bool read_ok = read_stream(f, &content);
  fclose(f);
  int err = read_ok ? 0 : EIO;
  if (err == 0 && holds_lines(work, content)) {
    printf("\n\"%s\" was added to \"%s\" already; removing it.\n", merging.c_str(), work_file);
  } else if (err == 0) {
    printf("\nAdding \"%s\" to \"%s\".\n", merging.c_str(), work_file);
    err = append_durably(work, content);
  }
  if (err != 0) {
    report_append_error(err, merging, work_file, merging);
  } else if (remove(merging.c_str()) != 0) {
    perror("Failed to delete add_file");
    merge_error = true;
  }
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
  const std::string merging = merging_name(work_file);
  const bool interrupted = merging != work_file && file_exists(merging.c_str());
  std::string add_file;
  const bool found = find_add_file(work_file, &add_file);
  if (!interrupted && !found)
    return 0;

  FILE *work = fopen_and_lock(work_file, "a+");
  if (work == nullptr)
    return 1;
  if (interrupted)
    finish_interrupted_merge(work, work_file, merging);
  if (!found || merge_error) {
    unlock_and_fclose(work);
    return merge_error ? 1 : 0;
  }
  FILE *add = fopen_and_lock(add_file.c_str(), "r");
  if (add == nullptr) {
    unlock_and_fclose(work);
    return 1;
  }
  printf("\nAdding \"%s\" to \"%s\".\n", add_file.c_str(), work_file);

  std::string content;
  errno = 0;
  int err = read_stream(add, &content) ? 0 : (errno ? errno : EIO);
  // Renamed aside before anything is appended, and still under its lock: a
  // writer waiting for that lock then makes a new add-file, and a kill from
  // here on leaves the lines where the next merge finds them exactly once.
  if (err == 0 && !move_aside(add_file, merging)) {
    // Nothing was appended; the add-file stays as it was.
    perror("Failed to delete add_file");
    merge_error = true;
  } else if (err == 0) {
    sync_directory_of(merging);
    err = append_durably(work, content);
    if (err == 0 && remove(merging.c_str()) != 0) {
      perror("Failed to delete add_file");
      merge_error = true;
    } else if (err != 0) {
      // The lines go back under the add-file's name, for the user.
      bool back = move_aside(merging, add_file);
      report_append_error(err, add_file, work_file, back ? add_file : merging);
    }
  } else {
    report_append_error(err, add_file, work_file, add_file);
  }
  unlock_and_fclose(add);
  unlock_and_fclose(work);
  return merge_error ? 1 : 0;
}

void remove_stale_work_file_locks(const char *work_file)
{
  std::string real, temp;
  worktodo_paths(work_file, &real, &temp);
  for (const std::string &name : {std::string(work_file), add_file_candidate(work_file, ".add"),
                                  add_file_candidate(work_file, ".add.txt"), temp})
    remove_lock_if_stale(name.c_str());
}

int add_file_exists(const char *work_file)
{
  if (merge_error)
    return 0;
  std::string add_file;
  return find_add_file(work_file, &add_file) ? 1 : 0;
}
