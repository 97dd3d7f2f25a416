// Runs a program as a child process in a given directory and collects its
// exit status and output, for tests that check tolvan end to end.
#pragma once

#include <string>
#include <vector>

struct program_result {
  int exit_code = -1;   // -1 when the child did not exit normally
  int signal = 0;       // the signal that ended it, if any
  std::string out;
  std::string err;
};

program_result run_program(const std::string &program, const std::vector<std::string> &args,
                           const std::string &directory, const std::vector<std::string> &env = {});

// A fresh empty directory under the system's temp directory.
std::string make_temp_dir(const char *tag);
void remove_tree(const std::string &path);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
// Writes a kernel file into dir as tolvan_Kernels.cl together with every file
// it includes with quotes (found beside it, depth first: the parts of the real
// kernel file), so that the program builds the copy from dir alone.
void copy_kernel_files(const std::string &kernel_file, const std::string &dir);
