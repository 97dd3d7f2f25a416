// --CLtest: lists platforms and devices, builds the kernels with their log and
// runs the small test kernel test_k ten times, dumping its result buffer.
#pragma once

#include "driver/mystuff.h"

void cl_test(mystuff_t *ms, int device_number);
