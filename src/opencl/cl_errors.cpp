// Short English names for OpenCL status codes and for tolvan's two run codes,
// so that every failure report reads "Error <code> (<name>): <call>". The
// OpenCL 1.2 codes run from 0 down to -68 with a gap at -20 ... -29; a table
// indexed by the negated code covers them, the gap holds null entries.
#include "opencl/cl_errors.h"

#include <cstdarg>

#include "driver/mystuff.h"

namespace {

// Shared fallback for two cases in cl_error_name: a code outside the table, and a code inside it
// whose entry is null.
const char *const unknown_code_name = "Unknown errorcode (not an OpenCL error)";

// Index = -code.
const char *const opencl_code_names[] = {
    "Success",                                   //   0
    "Device not found",                          //  -1
    "Device not available",                      //  -2
    "Compiler not available",                    //  -3
    "Memory object allocation failure",          //  -4
    "Out of resources",                          //  -5
    "Out of host memory",                        //  -6
    "Profiling information not available",       //  -7
    "Memory copy overlap",                       //  -8
    "Image format mismatch",                     //  -9
    "Image format not supported",                // -10
    "Build program failure",                     // -11
    "Map failure",                               // -12
    "Misaligned sub-buffer offset",              // -13
    "Exec status error for events in wait list", // -14
    "Compile program failure",                   // -15
    "Linker not available",                      // -16
    "Link program failure",                      // -17
    "Device partition failed",                   // -18
    "Kernel argument info not available",        // -19
    nullptr, nullptr, nullptr, nullptr, nullptr, // -20 ... -24: not assigned
    nullptr, nullptr, nullptr, nullptr, nullptr, // -25 ... -29: not assigned
    "Invalid value",                             // -30
    "Invalid device type",                       // -31
    "Invalid platform",                          // -32
    "Invalid device",                            // -33
    "Invalid context",                           // -34
    "Invalid queue properties",                  // -35
    "Invalid command queue",                     // -36
    "Invalid host pointer",                      // -37
    "Invalid memory object",                     // -38
    "Invalid image format descriptor",           // -39
    "Invalid image size",                        // -40
    "Invalid sampler",                           // -41
    "Invalid binary",                            // -42
    "Invalid build options",                     // -43
    "Invalid program",                           // -44
    "Invalid program executable",                // -45
    "Invalid kernel name",                       // -46
    "Invalid kernel definition",                 // -47
    "Invalid kernel",                            // -48
    "Invalid argument index",                    // -49
    "Invalid argument size",                     // -50 (CL_INVALID_ARG_VALUE)
    "Invalid argument size",                     // -51
    "Invalid kernel arguments",                  // -52
    "Invalid work dimension",                    // -53
    "Invalid work group size",                   // -54
    "Invalid work item size",                    // -55
    "Invalid global offset",                     // -56
    "Invalid event wait list",                   // -57
    "Invalid event",                             // -58
    "Invalid operation",                         // -59
    "Invalid OpenGL object",                     // -60
    "Invalid buffer size",                       // -61
    "Invalid miplevel",                          // -62
    "Invalid global work size",                  // -63
    "Invalid property",                          // -64
    "Invalid image descriptor",                  // -65
    "Invalid compiler options",                  // -66
    "Invalid linker options",                    // -67
    "Invalid device partition count",            // -68
};

// The cast to int matters: sizeof gives an unsigned size_t, and negating that in the range check
// of cl_error_name would wrap to a huge value, so even code 0 would count as out of range.
constexpr int opencl_code_count = (int)(sizeof(opencl_code_names) / sizeof(opencl_code_names[0]));
// Entries are found by position alone, so one dropped or added line would shift every name after
// it; this stops the build then. It checks only the count: two swapped entries still compile.
static_assert(opencl_code_count == 69, "one name per code 0 ... -68");

} // namespace

// Maps a status to a string literal, never null, so the result can go straight to a %s and must
// not be freed. The program's own run codes are compared first and so keep their names whatever
// the table holds; anything else has to pass the range check before it becomes an index.
const char *cl_error_name(int code)
{
  if (code == RET_ERROR)
    return "Internal tolvan error";
  if (code == RET_QUIT)
    return "Exit due to Ctrl-C or signal";
  // With 69 entries this lets through 0 down to -68; -69 is the first code rejected. It has to
  // come before the negation below, which would otherwise read outside the array.
  if (code > 0 || code <= -opencl_code_count)
    return unknown_code_name;
  // For example, -5 reads entry 5, "Out of resources", while -25 falls in the gap and reads a
  // null.
  const char *name = opencl_code_names[-code];
  return name != nullptr ? name : unknown_code_name;
}

// The arguments after `what` are consumed as its printf conversions, so their types must match it,
// and literal text containing a percent sign needs it doubled. No newline is added: the caller's
// format has to end the line.
void report_cl_error(FILE *stream, int code, const char *what, ...)
{
  // Prefix and message go out in two separate writes, so output from another thread to the same
  // stream can land between them.
  fprintf(stream, "Error %d (%s): ", code, cl_error_name(code));
  va_list args;
  va_start(args, what);
  vfprintf(stream, what, args);
  va_end(args);
}
