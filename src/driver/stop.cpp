// The Ctrl-C / SIGTERM handler. It only counts requests in mystuff.quit, which
// the main loop, the assignment run and the selftest read at their safe points
// (end of a class or test, where a checkpoint is valid). Everything here must
// be async-signal-safe: no stdio (the handler may interrupt a printf holding
// the stdout lock), only unbuffered writes of constant texts and an immediate
// exit. How requests arrive (signals, console events) is the platform unit's.
#include "driver/stop.h"

#include "platform/platform.h"

namespace {

// Set once before the handler is installed; read only by the handler.
mystuff_t *volatile stop_target = nullptr;

void write_text(const char *text, size_t length)
{
  os_write_stdout_raw(text, length);
}

#define WRITE_LITERAL(text) write_text(text, sizeof(text) - 1)

} // namespace

void on_stop_signal(int signal_number)
{
  (void)signal_number;
  // The platform keeps this handler installed (nothing to re-register) and
  // holds back further requests while it runs, so the read-modify-write of
  // quit cannot be interleaved with a second request.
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
    os_exit_now(1);
  }
}

void install_stop_handler(mystuff_t *ms)
{
  stop_target = ms;
  os_install_stop_handler(on_stop_signal);
}

int stop_requested(void)
{
  const mystuff_t *ms = stop_target != nullptr ? stop_target : &mystuff;
  return ms->quit;
}
