// Names of OpenCL error codes and of tolvan's own run codes, and the one way
// the device layer reports a failed call: "Error <code> (<name>): <what>".
#pragma once

#include <cstdio>

const char *cl_error_name(int code);

// Prints "Error %d (%s): " followed by what (which names the call and carries
// its own line end) to the given stream.
void report_cl_error(FILE *stream, int code, const char *what);
