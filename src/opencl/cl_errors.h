// Names of OpenCL error codes and of tolvan's own run codes, and the one way
// the device layer reports a failed call: "Error <code> (<name>): <what>".
#pragma once

#include <cstdio>

const char *cl_error_name(int code);

// Prints "Error %d (%s): " and then the printf-style text that names the
// failed call (it carries its own line end) to the given stream. Every
// OpenCL failure the program reports, teardown releases included, goes
// through here, so that all have the same form.
void report_cl_error(FILE *stream, int code, const char *what, ...)
    __attribute__((format(printf, 3, 4)));
