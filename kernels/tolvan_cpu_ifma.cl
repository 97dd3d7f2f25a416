// Included by tolvan_Kernels.cl inside TOLVAN_CPU_PATH: the AVX-512 IFMA chunk (ifma_chunk, two
// 52-bit limbs in 8-lane vectors), built only with TOLVAN_IFMA on a compiler that targets AVX-512.

// ---- AVX-512 IFMA: two 52-bit limbs, R = 2^104 ----
// Only when the host has told the compiler (TOLVAN_IFMA) that this x86-64 CPU runs
// vpmadd52luq/vpmadd52huq: the device compiler's own target lacks them, so they are reached
// through inline assembly. The operands are 512-bit vectors, so a compiler that does not target
// AVX-512 at all keeps the plain CPU path. Each instruction adds the low or the high 52 bits of
// the 104-bit product of two lanes' low 52 bits to a 64-bit accumulator, so columns need no
// carry chains. A chunk is IFMA_VECTORS vectors of 8 lanes, squared side by side: one squaring is
// a chain of about 25 cycles of latency through its multiplies, and six vectors keep the two
// IFMA units fed (measured on Zen 5: 4 vectors 32, 6 vectors 29, 8 vectors 30.5 cycles per
// candidate). q < 2^96 keeps every value below 4q < 2^98, so 2 x (top limb) still fits 52 bits
// and the squaring needs no separate doubling of its cross product.
#if defined(TOLVAN_IFMA) && defined(__x86_64__) && defined(__AVX512F__)
#define TOLVAN_IFMA_PATH 1
#elif defined(TOLVAN_IFMA) && defined(TOLVAN_RECORD_RESIDUES)
// A test build of the IFMA path must not pass by quietly testing the other one.
#error "TOLVAN_IFMA is defined, but this compiler does not target x86-64 with AVX-512"
#endif

#ifdef TOLVAN_IFMA_PATH
typedef ulong8 v52;
typedef long8 v52s;
#define IFMA_VECTORS 6
#define IFMA_LANES (8 * IFMA_VECTORS)
#define M52 0xFFFFFFFFFFFFFul
// Largest start power: 2^(top + 104) mod q costs a division step per 48 bits, a squaring saved
// per bit of top.
#define IFMA_TOP_MAX 63u
#define IFMA_STEP_BITS 48u

#define FOR_EACH_VECTOR(statement)                                                                 \
  _Pragma("unroll") for (int v = 0; v < IFMA_VECTORS; v++) statement
#define VEC(statement) FOR_EACH_VECTOR({ statement; })

// acc + low / high 52 bits of a * b (the low 52 bits of each lane of a and b).
inline v52 madd52lo(v52 acc, v52 a, v52 b)
{
  __asm__("vpmadd52luq %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
  return acc;
}

inline v52 madd52hi(v52 acc, v52 a, v52 b)
{
  __asm__("vpmadd52huq %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
  return acc;
}

// x^2 2^d / 2^104 mod q for x = a0 + a1 2^52 < 4q, d in {0, 1}, in every vector: the result is
// below 16q^2/2^104 + q < 2q, times 2^d below 4q, with a0 < 2^52 again.
// m_i = t_i (-q^-1) mod 2^52 clears column i; t_i + lo(m_i q0) is a multiple of 2^52, so its
// carry is (t_i + 2^52 - 1) >> 52 and the product itself is never formed. Columns are split into
// two accumulators where that shortens the chain of dependent multiplies, and every step is
// written for all vectors at once: one vector's squaring is a chain of about 25 cycles, and the
// core overlaps the vectors only when their instructions arrive interleaved.
__attribute__((always_inline)) inline void ifma_sqr(v52 *a0, v52 *a1, const v52 *q0, const v52 *q1, const v52 *qinv, uint d)
{
  v52 z = 0ul, t0[IFMA_VECTORS], t1[IFMA_VECTORS], t2[IFMA_VECTORS], t3[IFMA_VECTORS],
      m[IFMA_VECTORS], u[IFMA_VECTORS];
  VEC(t0[v] = madd52lo(z, a0[v], a0[v]));
  VEC(t1[v] = madd52hi(z, a0[v], a0[v]));
  VEC(m[v] = a1[v] + a1[v]);
  VEC(t1[v] = madd52lo(t1[v], a0[v], m[v]));
  VEC(t2[v] = madd52hi(z, a0[v], m[v]));
  VEC(m[v] = madd52lo(z, t0[v], qinv[v]));
  VEC(t2[v] = madd52lo(t2[v], a1[v], a1[v]));
  VEC(t3[v] = madd52hi(z, a1[v], a1[v]));
  VEC(u[v] = madd52hi((t0[v] + M52) >> 52, m[v], q0[v]));
  VEC(t1[v] = madd52lo(t1[v], m[v], q1[v]));
  VEC(t2[v] = madd52hi(t2[v], m[v], q1[v]));
  VEC(t1[v] += u[v]);
  VEC(m[v] = madd52lo(z, t1[v], qinv[v]));
  VEC(u[v] = madd52hi((t1[v] + M52) >> 52, m[v], q0[v]));
  VEC(t2[v] = madd52lo(t2[v], m[v], q1[v]));
  VEC(t3[v] = madd52hi(t3[v], m[v], q1[v]));
  VEC(t2[v] += u[v]);
  VEC(a0[v] = (t2[v] << d) & M52);
  VEC(a1[v] = (t3[v] << d) + (t2[v] >> (52u - d)));
}

// x / 2^104 mod q for x < 4q: at most q, and q only for x = 0 mod q.
inline void ifma_leave(v52 a0, v52 a1, v52 q0, v52 q1, v52 qinv, v52 *r0, v52 *r1)
{
  v52 z = 0ul;
  v52 m0 = madd52lo(z, a0, qinv);
  v52 t1 = madd52lo(madd52hi((a0 + M52) >> 52, m0, q0), m0, q1) + a1;
  v52 t2 = madd52hi(z, m0, q1);
  v52 m1 = madd52lo(z, t1, qinv);
  t2 = madd52lo(madd52hi(t2 + ((t1 + M52) >> 52), m1, q0), m1, q1);
  *r0 = t2 & M52;
  *r1 = madd52hi(t2 >> 52, m1, q1);
}

// 2^e mod q, below 2q, for q >= 2^b, b < e: from 2^b, steps x <- x 2^c mod q with c <= 45. The
// quotient of x 2^c / q < 2^46 comes from doubles, whose rounding errors stay below 2^-4 of it;
// biased down by 1/2 it is exact or one too small, so the remainder lies in [0, 2q) < 2^104 and
// can be computed modulo 2^104. The steps form a chain of long latency: all vectors go together.
__attribute__((always_inline)) inline void ifma_start(const v52 *q0, const v52 *q1, uint b, uint e,
                                                      v52 *x0, v52 *x1)
{
  v52 z = 0ul, quot[IFMA_VECTORS];
  double8 inv[IFMA_VECTORS];
  VEC(inv[v] = 1.0 / (convert_double8(q0[v]) + convert_double8(q1[v]) * 0x1p52));
  VEC(x0[v] = b < 52u ? 1ul << b : 0ul);
  VEC(x1[v] = b < 52u ? 0ul : 1ul << (b - 52u));
  while (b < e) {
    uint c = min(e - b, IFMA_STEP_BITS);
    double scale = pow2_double(c);
    VEC(quot[v] = convert_ulong8(fmax((convert_double8(x0[v]) + convert_double8(x1[v]) * 0x1p52) *
                                          inv[v] * scale - 0.5,
                                      0.0)));  // truncation floors
    VEC({
      v52 p0 = madd52lo(z, quot[v], q0[v]);
      v52 p1 = madd52hi(madd52lo(z, quot[v], q1[v]), quot[v], q0[v]);
      v52s d0 = as_long8(((x0[v] << c) & M52) - p0);
      v52s d1 = as_long8((((x1[v] << c) | (x0[v] >> (52u - c))) & M52) - p1) + (d0 >> 52);
      x0[v] = as_ulong8(d0) & M52;
      x1[v] = as_ulong8(d1) & M52;
    });
    b += c;
  }
}

// -q^-1 mod 2^52 for odd q0: (3q) xor 2 is right in 5 bits, four Newton steps make 80.
inline v52 ifma_neg_inverse(v52 q0)
{
  v52 x = (3ul * q0) ^ 2ul;
  x *= 2ul - q0 * x;
  x *= 2ul - q0 * x;
  x *= 2ul - q0 * x;
  x *= 2ul - q0 * x;
  return (0ul - x) & M52;
}

// 2^exp mod q in every lane of the chunk (q >= 2^qlo_bits), fully reduced (or q for a residue 0).
inline void ifma_core(uint exp, const v52 *q0, const v52 *q1, uint qlo_bits, v52 *r0, v52 *r1)
{
  v52 qinv[IFMA_VECTORS], a0[IFMA_VECTORS], a1[IFMA_VECTORS];
  uint s = squarings_for(exp, IFMA_TOP_MAX);
  uint top = exp >> s;
  VEC(qinv[v] = ifma_neg_inverse(q0[v]));
  ifma_start(q0, q1, qlo_bits, top + 104u, a0, a1);
  for (uint i = s; i > 0u; i--) ifma_sqr(a0, a1, q0, q1, qinv, (exp >> (i - 1u)) & 1u);
  FOR_EACH_VECTOR(ifma_leave(a0[v], a1[v], q0[v], q1[v], qinv[v], &r0[v], &r1[v]));
}

// Tests the candidates k_base + NUM_CLASSES * t[j], j < count <= IFMA_LANES (t[] holds IFMA_LANES
// offsets; those past count repeat the last and are never reported), for any caller that has
// gathered its offsets into private memory. Moduli are formed in vector registers for a full
// chunk inside the range, lane by lane otherwise; only a chunk with a hit (or a recording build)
// turns its residues back into numbers. Recorded residues go to slots first, first + 1, ...
inline void ifma_lanes(uint exp, ulong k_base, const uint *t, uint count, __global uint *RES,
                       uint format, uint max_bits, uint first RESIDUE_PARAM)
{
  u128 q[IFMA_LANES], res[IFMA_LANES];
  int live[IFMA_LANES];
  v52 q0[IFMA_VECTORS], q1[IFMA_VECTORS], r0[IFMA_VECTORS], r1[IFMA_VECTORS];
  u128 base = (((u128)k_base * exp) << 1) | 1u;
  ulong step = 2ul * NUM_CLASSES * exp;
  uint qlo_bits = 0u;
  int regular = 0;
  if (count == IFMA_LANES) {
    uint8 lo = vload8(0, t), hi = lo;
    FOR_EACH_VECTOR({
      lo = min(lo, vload8(v, t));
      hi = max(hi, vload8(v, t));
    });
    uint t_min = vmin_all((uint16)(lo, lo)), t_max = vmax_all((uint16)(hi, hi));
    uint lo_bits = bit_length128(base + (u128)step * t_min);
    regular = (u128)k_base + (u128)NUM_CLASSES * t_max < ((u128)1 << 64) &&
              bit_length128(base + (u128)step * t_max) <= max_bits && lo_bits > CPU_Q_MIN_BITS;
    if (regular) {
      // q = base + step t: step t < 2^79 as one IFMA pair, since t < 2^32 and step < 2^47.
      v52 b0 = (ulong)base & M52, b1 = (ulong)(base >> 52);
      FOR_EACH_VECTOR({
        v52 tv = convert_ulong8(vload8(v, t));
        v52 l0 = madd52lo(b0, tv, (v52)step);
        q1[v] = madd52hi(b1, tv, (v52)step) + (l0 >> 52);
        q0[v] = l0 & M52;
      });
      for (int j = 0; j < IFMA_LANES; j++) live[j] = 1;
      qlo_bits = lo_bits - 1u;
    }
  }
  if (!regular) {
    u128 qmax = lane_moduli(k_base, t, count, max_bits, base, step, IFMA_LANES, q, live);
    u128 qmin = qmax;
    for (int j = 0; j < IFMA_LANES; j++) {
      if (!live[j]) q[j] = qmax;
      if (q[j] < qmin) qmin = q[j];
    }
    qlo_bits = bit_length128(qmin) - 1u;
    ulong l0[IFMA_LANES], l1[IFMA_LANES];
    for (int j = 0; j < IFMA_LANES; j++) {
      l0[j] = (ulong)q[j] & M52;
      l1[j] = (ulong)(q[j] >> 52);
    }
    FOR_EACH_VECTOR({
      q0[v] = vload8(v, l0);
      q1[v] = vload8(v, l1);
    });
  }
  ifma_core(exp, q0, q1, qlo_bits, r0, r1);
  int any_hit = 0;
  FOR_EACH_VECTOR(any_hit |= any((r0[v] == 1ul) & (r1[v] == 0ul)));
#ifndef TOLVAN_RECORD_RESIDUES
  if (!any_hit) return;
#endif
  ulong l0[IFMA_LANES], l1[IFMA_LANES];
  FOR_EACH_VECTOR({
    vstore8(r0[v], v, l0);
    vstore8(r1[v], v, l1);
  });
  for (int j = 0; j < IFMA_LANES; j++) {
    res[j] = (u128)l0[j] | ((u128)l1[j] << 52);
    if (regular) q[j] = base + (u128)step * t[j];
  }
  report_lanes(q, res, live, first, count, RES, format RESIDUE_ARG);
}

// The CPU sieve's chunk of the launch's offsets k_tab[first ...].
inline void ifma_chunk(uint exp, ulong k_base, __global const uint *k_tab, uint first, uint count,
                       __global uint *RES, uint format, uint max_bits RESIDUE_PARAM)
{
  uint t[IFMA_LANES];
  if (count == IFMA_LANES) {
    FOR_EACH_VECTOR(vstore8(vload8(v, k_tab + first), v, t));
  } else {
    for (int j = 0; j < IFMA_LANES; j++) t[j] = k_tab[first + min((uint)j, count - 1u)];
  }
  ifma_lanes(exp, k_base, t, count, RES, format, max_bits, first RESIDUE_ARG);
}
#define CHUNK_LANES IFMA_LANES
#define CHUNK_TEST ifma_chunk
#endif  // TOLVAN_IFMA_PATH
