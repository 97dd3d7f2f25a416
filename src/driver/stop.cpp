// The Ctrl-C / SIGTERM handler. It only counts requests in mystuff.quit, which
// the main loop, the assignment run and the selftest read at their safe points
// (end of a class or test, where a checkpoint is valid). Everything here must
// be async-signal-safe: no stdio (the handler may interrupt a printf holding
// the stdout lock), only write(2) of constant texts and _exit(2).
#include "driver/stop.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

// Set once before the handler is installed; read only by the handler.
mystuff_t *volatile stop_target = nullptr;

void write_text(const char *text, size_t length)
{
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, text, length);
    if (n <= 0)
      return; // nothing sensible to do about a broken stdout inside a handler
    text += n;
    length -= (size_t)n;
  }
}

#define WRITE_LITERAL(text) write_text(text, sizeof(text) - 1)

} // namespace

void on_stop_signal(int signal_number)
{
  (void)signal_number;
  // sigaction without SA_RESETHAND keeps this handler installed: nothing to
  // re-register. Both stop signals are blocked while it runs (sa_mask), so the
  // read-modify-write of quit cannot be interleaved with a second request.
  mystuff_t *ms = stop_target != nullptr ? stop_target : &mystuff;
  ms->quit = ms->quit + 1;
  if (ms->quit == 1) {
    if (ms->mode == MODE_NORMAL)
      WRITE_LITERAL("\ntolvan will exit once the current class is finished.\n");
    else
      WRITE_LITERAL("\ntolvan will exit once the current test is finished.\n");
    WRITE_LITERAL("press ^C again to exit immediately\n");
  } else {
    WRITE_LITERAL("tolvan will exit NOW!\n");
    _exit(1);
  }
}

void install_stop_handler(mystuff_t *ms)
{
  stop_target = ms;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = on_stop_signal;
  // SA_RESTART: a request must not make a blocking read or write of the work,
  // results or checkpoint files fail with EINTR half way.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int stop_requested(void)
{
  const mystuff_t *ms = stop_target != nullptr ? stop_target : &mystuff;
  return ms->quit;
}
