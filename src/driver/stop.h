// Stop requests: the first Ctrl-C or SIGTERM lets the current class or test
// finish; the second ends the process with status 1.
#pragma once

#include "driver/mystuff.h"

void install_stop_handler(mystuff_t *ms);
void on_stop_signal(int signal_number);
// Nonzero once a stop was requested: for waits outside the driver's loops
// (a lock held by another program) that must end on a stop too.
int stop_requested(void);
