// Every setting of the ini file into the run-state record, with defaults,
// limits, warnings and the "Runtime options" summary.
#pragma once

#include "driver/mystuff.h"

int read_settings(mystuff_t *ms);
