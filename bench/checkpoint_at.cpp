// Writes the checkpoint a stage would leave after finishing class `class`, in
// the current directory (4620 classes, as with the CPU sieve), so that a bench script can run only the classes
// after it: a fraction of a stage too long to run whole.
//   usage: checkpoint_at <exponent> <bit_min> <bit_max> <class>
#include <cstdio>
#include <cstdlib>

#include "checkpoint/checkpoint.h"
#include "driver/mystuff.h"

int main(int argc, char **argv)
{
  if (argc != 5) {
    fprintf(stderr, "usage: %s <exponent> <bit_min> <bit_max> <class>\n", argv[0]);
    return 1;
  }
  mystuff.num_classes = 4620; // the CPU sieve's classes
  checkpoint_write((unsigned)strtoul(argv[1], NULL, 10), atoi(argv[2]), atoi(argv[3]),
                   atoi(argv[4]), 0);
  return 0;
}
