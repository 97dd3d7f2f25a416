// Candidate and result buffers of the streams, and the teardown of everything
// the device layer owns.
#pragma once

int init_CLstreams(int gpu_sieve_only);
int cleanup_CL(void);
