// Stand-in kernels for the host-side tests of the device layer. Every kernel
// the CPU-sieve build creates exists here with the argument list the host
// sets (sizes matter: the runtime checks them), but instead of factoring, work
// item 0 writes a scripted result buffer chosen by the exponent modulo 4:
//   0: no factor;  1: twelve entries with a duplicate and a value 1;
//   2: one entry 0:0:12345;  3: an echo of the arguments (count word 0).
// Macros: VECTOR_SIZE (unused here), MORE_CLASSES (unused).

typedef struct {
  uint d0, d1, d2;
} k_3x;
typedef struct {
  uint d0, d1, d2, d3, d4;
} k_5x;

// Echo layout (exponent % 4 == 3): RES[1] exp, RES[2] shiftcount, RES[3..10]
// the start power words, RES[11] argument 6 (0xFFFFFFFF when the kernel has
// none), RES[12..16] k_base limbs, RES[17] k_tab[0], RES[18] global size,
// RES[19] local size.
void report(uint exp, __global uint *RES, uint shiftcount, uint8 b, uint arg6, uint k0, uint k1,
            uint k2, uint k3, uint k4, __global const uint *k_tab)
{
  if (get_global_id(0) != 0)
    return;
  uint mode = exp % 4;
  if (mode == 1) {
    RES[0] = 12;
    for (uint i = 0; i < 10; i++) {
      RES[1 + 3 * i] = 0;
      RES[2 + 3 * i] = 0;
      RES[3 + 3 * i] = 1000 + i;
    }
    RES[3 + 3 * 1] = 1000;  // entry 1 repeats entry 0
    RES[3 + 3 * 3] = 1;     // entry 3 is the value 1
  } else if (mode == 2) {
    RES[0] = 1;
    RES[1] = 0;
    RES[2] = 0;
    RES[3] = 12345;
  } else if (mode == 3) {
    RES[1] = exp;
    RES[2] = shiftcount;
    RES[3] = b.s0;
    RES[4] = b.s1;
    RES[5] = b.s2;
    RES[6] = b.s3;
    RES[7] = b.s4;
    RES[8] = b.s5;
    RES[9] = b.s6;
    RES[10] = b.s7;
    RES[11] = arg6;
    RES[12] = k0;
    RES[13] = k1;
    RES[14] = k2;
    RES[15] = k3;
    RES[16] = k4;
    RES[17] = k_tab[0];
    RES[18] = (uint)get_global_size(0);
    RES[19] = (uint)get_local_size(0);
  }
}

#define FAKE_24(name)                                                                              \
  __kernel void name(uint exp, k_3x k_base, __global const uint *k_tab, uint shiftcount,           \
                     uint8 b_preinit, __global uint *RES)                                          \
  {                                                                                                \
    report(exp, RES, shiftcount, b_preinit, 0xFFFFFFFFu, k_base.d0, k_base.d1, k_base.d2, 0, 0,    \
           k_tab);                                                                                 \
  }

#define FAKE_3X_ARG6(name)                                                                         \
  __kernel void name(uint exp, k_3x k_base, __global const uint *k_tab, uint shiftcount,           \
                     uint8 b_preinit, __global uint *RES, int arg6)                                \
  {                                                                                                \
    report(exp, RES, shiftcount, b_preinit, (uint)arg6, k_base.d0, k_base.d1, k_base.d2, 0, 0,     \
           k_tab);                                                                                 \
  }

#define FAKE_15(name)                                                                              \
  __kernel void name(uint exp, k_5x k_base, __global const uint *k_tab, uint shiftcount,           \
                     uint8 b_in, __global uint *RES, int bit_max65)                                \
  {                                                                                                \
    report(exp, RES, shiftcount, b_in, (uint)bit_max65, k_base.d0, k_base.d1, k_base.d2,           \
           k_base.d3, k_base.d4, k_tab);                                                           \
  }

__kernel void test_k(ulong hi, ulong lo, ulong q, float qr, __global uint *res, int unused)
{
  if (get_global_id(0) == 0 && get_global_id(1) == 0)
    res[0] = (uint)(hi + lo + q) + (uint)(qr * 0.0f) + (uint)unused;
}

FAKE_24(tolvan_cl_71)
FAKE_24(tolvan_cl_63)
FAKE_3X_ARG6(cl_barrett24_70)
FAKE_3X_ARG6(cl_barrett32_79)
FAKE_3X_ARG6(cl_barrett32_77)
FAKE_3X_ARG6(cl_barrett32_76)
FAKE_3X_ARG6(cl_barrett32_92)
FAKE_3X_ARG6(cl_barrett32_88)
FAKE_3X_ARG6(cl_barrett32_87)
FAKE_15(cl_barrett15_73)
FAKE_15(cl_barrett15_69)
FAKE_15(cl_barrett15_70)
FAKE_15(cl_barrett15_71)
FAKE_15(cl_barrett15_88)
FAKE_15(cl_barrett15_83)
FAKE_15(cl_barrett15_82)
FAKE_3X_ARG6(cl_mg62)
FAKE_15(cl_mg88)
