// Candidate and result buffers of the streams, with the GPU sieve its tables
// and buffers bound to the sieve kernels, and the teardown of everything the
// device layer owns.
#pragma once

// gpu_sieve_only = 1 makes only the GPU-sieve part (the performance test
// rebuilds the sieve tables this way). 0, or 1 after a message.
int init_CLstreams(int gpu_sieve_only);
// Releases in reverse order of creation; 0, or 1 at the first failed release.
int cleanup_CL(void);
