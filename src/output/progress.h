// The progress line after every class, from the ProgressFormat template.
#pragma once

#include "driver/mystuff.h"

void print_status_line(mystuff_t *ms);
