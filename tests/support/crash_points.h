// Deterministic kills for crash-safety tests: a test program that calls
// crash_before_durable_step takes over rename, link, unlink, remove and fsync
// (its definitions precede the C library's), and the process kills itself
// with SIGKILL right before the n-th of those calls. They are the calls that
// change directory entries or make data durable, so a kill before each in
// turn visits every state a power cut or a kill can leave. POSIX only.
#pragma once

// Kill before the n-th such call from now on (0: the next one); -1 never.
void crash_before_durable_step(long n);
