// The avx2 variant's squarings, for the set-up in KernelAvx2.cpp: batches of four candidates in
// limbs of 26 bits, up to four squared side by side (KernelAvx2Chains.cpp). Internal to the kernel.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Both files' vector functions are inlined into their loops, and the loops over limbs unrolled
// in checking builds too, since the limb arrays must stay in registers or near them.
#define VONTAL_AVX2 __attribute__((target("avx2"), always_inline)) inline
// The set-up's loops: unrolled by up to 32 (unrolled only where the count is a constant, the
// set-up ran 6% slower at n = 24 and 2% at n = 50).
#define VONTAL_AVX2_UNROLL _Pragma("GCC unroll 32")
// The squares' loops: unrolled whole where the width is a constant, left as loops where it is
// known at run time only (the rare runs at any width): unrolled by a count, those took the
// squarings file from 20 s to 90 s to compile.
#if defined(__clang__)
#define VONTAL_AVX2_UNROLL_WHOLE _Pragma("clang loop unroll(full)")
#else
#define VONTAL_AVX2_UNROLL_WHOLE _Pragma("GCC unroll 32")
#endif

namespace vontal::avx2 {

inline constexpr uint32_t kLanes4 = 4;
inline constexpr uint32_t kMostVectors = 4;  // the most vectors of four lanes squared side by side
// How many for a width: up to six limbs, four, so that the chains of products and carries of
// one vector's squaring wait less on each other than with two (three limbs 1.12 times as fast,
// four 1.07, five and six 1.03); from seven on, two, as the sixteen registers no longer hold
// more (three or four ran at 0.92 to 1.0 of two's speed).
constexpr uint32_t VectorsFor(uint32_t limbs) { return limbs <= 6 ? 4 : 2; }
inline constexpr uint32_t kMaxLimbs26 = 16;  // p < 2^(26 * 16 - 2): Lp up to 413
// Batches hold up to ten limbs, or up to kMaxLimbs26 for the widths beyond: a frame with room
// for sixteen limbs made n=200 (ten limbs) a tenth slower in whole runs, as larger frames had
// before (see RunBatches).
inline constexpr uint32_t kNarrowLimbs26 = 10;
constexpr uint32_t CapacityFor(uint32_t limbs) { return limbs <= kNarrowLimbs26 ? kNarrowLimbs26 : kMaxLimbs26; }

// Per limb, one value per lane: limb i of lane l is at [i][l]. Residues in Montgomery form with
// R = 2^(26 * limbs), p < R/4.
template <uint32_t Capacity>
struct Batch26 {
    uint32_t limbs = 0, start = 0, first = 0, last = 0, kShift = 0;  // kShift = n / 26, 0 below 26
    alignas(32) uint64_t p[Capacity][kLanes4];
    alignas(32) uint64_t x[Capacity][kLanes4];
    alignas(32) uint64_t target[Capacity][kLanes4];
    alignas(32) uint64_t target2[Capacity][kLanes4];
    alignas(32) uint64_t pinv[kLanes4];  // -p^-1 mod 2^26, for kShift = 0
};

#if defined(__x86_64__)
// The lanes where a and b are equal, as a mask of four bits.
VONTAL_AVX2 uint32_t EqualLanes(__m256i a, __m256i b) {
    return static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(a, b))));
}

// What the last residue says, for both squaring files: which lanes of x (w limbs of 26 bits, in
// [0, 2p)) are -1 (target, in [0, p)) and which +1, as masks of four bits. Limbs is the width,
// a constant or known at run time.
template <typename Limbs>
VONTAL_AVX2 void EndsOf(const __m256i* x, const __m256i* p, const __m256i* target, Limbs w, uint32_t& minus,
                        uint32_t& plus) {
    const __m256i mask = _mm256_set1_epi64x((1ll << 26) - 1), zero = _mm256_setzero_si256();
    // x - p, and whether that leaves no borrow, so that each residue has one form.
    __m256i borrow = zero;
    for (uint32_t i = 0; i < w; ++i) borrow = _mm256_srli_epi64(_mm256_sub_epi64(_mm256_sub_epi64(x[i], p[i]), borrow), 63);
    const __m256i atLeastP = _mm256_cmpeq_epi64(borrow, zero);
    // -1 is target; +1 is p - target, so x = +1 exactly when x + target = p.
    minus = plus = 0xF;
    borrow = zero;
    __m256i carry = zero;
    for (uint32_t i = 0; i < w; ++i) {
        const __m256i less = _mm256_sub_epi64(_mm256_sub_epi64(x[i], p[i]), borrow);
        borrow = _mm256_srli_epi64(less, 63);
        const __m256i v = _mm256_blendv_epi8(x[i], _mm256_and_si256(less, mask), atLeastP);
        minus &= EqualLanes(v, target[i]);
        const __m256i sum = _mm256_add_epi64(_mm256_add_epi64(v, target[i]), carry);
        carry = _mm256_srli_epi64(sum, 26);
        plus &= EqualLanes(_mm256_and_si256(sum, mask), p[i]);
    }
    plus &= EqualLanes(carry, zero);
}
#endif

// Squares vectors (1 to VectorsFor(b[0].limbs), all of one width) from 2^(2^start) to
// 2^(2^last) and sets found[lane] to the m at which a lane meets -1 (from first on), else
// leaves it. False for a width or shift no kernel has (never from the set-up).
bool RunVectors(const Batch26<kNarrowLimbs26>* b, uint32_t vectors, uint32_t* found);
bool RunVectors(const Batch26<kMaxLimbs26>* b, uint32_t vectors, uint32_t* found);

// Wider candidates, beyond kMaxLimbs26 limbs, have one squaring for every width, the width known
// at run time (KernelAvx2Wide.cpp): up to this many limbs, what the widest candidate that is
// handed over several at a time needs (kSideBySideBits: Lp + 3 <= 26 * 1024).
inline constexpr uint32_t kMaxWideLimbs26 = 1024;
inline constexpr uint32_t kWideVectors = 2;  // the most vectors of four lanes squared side by side
// Rows of the square's cross products that one sweep along x keeps in registers; x has as many
// zero limbs above its top.
inline constexpr uint32_t kWideRows = 6;

// One to kWideVectors vectors of four lanes of one width, limbs of 26 bits, in the calling thread's
// own space (WideBatchFor). In each array limb i of lane l is at [i][l].
struct WideBatch {
    uint32_t limbs = 0, vectors = 0, start = 0, last = 0, kShift = 0;  // kShift = n / 26 (p = 1 + K*2^(26 kShift))
    uint64_t (*p[kWideVectors])[kLanes4] = {};
    uint64_t (*x[kWideVectors])[kLanes4] = {};  // 2^(2^start) * R mod p; kWideRows zeros above
    uint64_t (*target[kWideVectors])[kLanes4] = {};  // -1 in Montgomery form, in [0, p)
    // The squarings' own: the square's column sums and the reduction's factors (with zeros on
    // either side), zeros between squarings.
    uint64_t (*sums[kWideVectors])[kLanes4] = {};
    uint64_t (*factors[kWideVectors])[kLanes4] = {};
};

// The calling thread's batch of `limbs` limbs (kMaxLimbs26 < limbs <= kMaxWideLimbs26), with its
// work space and x's top zeroed. The space is had at the thread's first wide batch and kept.
WideBatch& WideBatchFor(uint32_t limbs, uint32_t vectors);
// Squares every lane from 2^(2^start) to 2^(2^last) and sets found[4v + l] to last where lane l of
// vector v ends at -1, leaving the others. False, with found untouched, when a lane ends at +1
// (it met -1 before last, or 2 has a small order modulo a composite p): only comparing every m
// tells which, and the caller runs the batch again that way.
bool RunWide(const WideBatch& b, uint32_t* found);

}  // namespace vontal::avx2
