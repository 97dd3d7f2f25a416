// Program entry (being written).
#include "driver/entry.h"

int tolvan_main(int, char **)
{
  return 0;
}
