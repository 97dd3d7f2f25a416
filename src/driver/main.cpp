// Program entry: everything lives in tolvan_main so that tests can drive it.
#include "driver/entry.h"

int main(int argc, char **argv)
{
  return tolvan_main(argc, argv);
}
