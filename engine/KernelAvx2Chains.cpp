// The candidate test on four candidates at once with AVX2, for processors without AVX-512 IFMA.
//
// Numbers are held in limbs of 26 bits, one candidate per 64-bit lane. vpmuludq multiplies the
// low 32 bits of each lane into a full 64-bit product, so a 26x26-bit product (below 2^52) is
// one instruction, and a column of a square sums dozens of them without a carry: where the
// scalar kernels spend most of their time on add-with-carry chains that the processor cannot
// run side by side, this runs only multiplications and additions, and carries once per limb.
//
// Residues are in Montgomery form with R = 2^(26W), p < R/4, kept in [0, 2p). For n >= 26,
// p = 1 + K*2^(26D) with D = n / 26: limb i's factor is m = -t_i mod 2^26, and m*K lands D
// limbs up (the Proth form), so the reduction costs W times the few limbs of K instead of W^2
// products. Below that, the factor is t_i * (-p^-1) mod 2^26 and the reduction is dense.
// The chains are only looked at after the last squaring, as in the IFMA kernel; up to four
// batches of four run side by side to fill each other's waits. Each width from 2 to 16 limbs
// (p up to 414 bits) has code of its own, unrolled whole; wider ones are squared in
// KernelAvx2Wide.cpp, and the set-up is in KernelAvx2.cpp.
#include "KernelAvx2.h"

#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vontal::avx2 {

#if defined(__x86_64__)

namespace {

// The loops of the run-time width stay loops (see VONTAL_AVX2_UNROLL_WHOLE): not a fault.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpass-failed"
#endif

// The squares take the width W and the shift D either as constants (Fixed<W>), unrolled whole,
// for the squaring loops, or as run-time values for the rare runs that compare after every
// squaring: one copy of those for every width keeps this file's compile time down (unrolled
// copies per width and shift were about a third of it).
template <uint32_t N>
using Fixed = std::integral_constant<uint32_t, N>;

// Rows are used up to this many limbs (n < 26 with k < 2^64).
inline constexpr uint32_t kMostRowLimbs = 4;

// x = x^2 / R mod p, in [0, 2p) for x in [0, 2p), for n < 26 (D = 0, every limb of p counts in
// the reduction): row by row, all 2W column sums live (three or four limbs); by columns, as below,
// this ran at 0.96 to 0.98 of the speed.
template <typename Limbs>
VONTAL_AVX2 void SquareByRows(__m256i* x, const __m256i* p, __m256i pinv, Limbs W) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i mask = _mm256_set1_epi64x((1ll << 26) - 1);
    __m256i c[2 * kMostRowLimbs];
    VONTAL_AVX2_UNROLL_WHOLE
    for (uint32_t i = 0; i < 2 * W; ++i) c[i] = zero;
    VONTAL_AVX2_UNROLL_WHOLE
    for (uint32_t i = 0; i < W; ++i) {
        VONTAL_AVX2_UNROLL_WHOLE
        for (uint32_t j = i + 1; j < W; ++j) c[i + j] = _mm256_add_epi64(c[i + j], _mm256_mul_epu32(x[i], x[j]));
    }
    VONTAL_AVX2_UNROLL_WHOLE
    for (uint32_t i = 1; i < 2 * W - 1; ++i) c[i] = _mm256_add_epi64(c[i], c[i]);
    VONTAL_AVX2_UNROLL_WHOLE
    for (uint32_t i = 0; i < W; ++i) c[2 * i] = _mm256_add_epi64(c[2 * i], _mm256_mul_epu32(x[i], x[i]));
    VONTAL_AVX2_UNROLL_WHOLE
    for (uint32_t i = 0; i < W; ++i) {
        const __m256i m = _mm256_and_si256(_mm256_mul_epu32(c[i], pinv), mask);
        VONTAL_AVX2_UNROLL_WHOLE
        for (uint32_t j = 0; j < W; ++j) c[i + j] = _mm256_add_epi64(c[i + j], _mm256_mul_epu32(m, p[j]));
        c[i + 1] = _mm256_add_epi64(c[i + 1], _mm256_srli_epi64(c[i], 26));
    }
    VONTAL_AVX2_UNROLL_WHOLE
    for (uint32_t i = W; i < 2 * W - 1; ++i) {
        c[i + 1] = _mm256_add_epi64(c[i + 1], _mm256_srli_epi64(c[i], 26));
        x[i - W] = _mm256_and_si256(c[i], mask);
    }
    x[W - 1] = c[2 * W - 1];
}

// The same for n >= 26 (p = 1 + K*2^(26D), D > 0), column by column: each column's products, the
// reduction's products of the factors below it and the carry from the column before are summed
// in one register, so that only the limbs and the factors still to be used stay live. Row by
// row, with all 2W column sums live, the squares spilled (in one process, by columns was 1.04
// times as fast at three limbs, 1.10 at four, 1.18 at five and six, 1.13 to 1.26 from seven to
// ten). Column t >= W writes limb t - W of the result over x: later columns read only limbs above.
template <typename Limbs, typename Shift>
VONTAL_AVX2 void SquareByColumns(__m256i* x, const __m256i* p, Limbs W, Shift D) {
    const __m256i mask = _mm256_set1_epi64x((1ll << 26) - 1);
    __m256i twice[kMaxLimbs26], m[kMaxLimbs26];
    VONTAL_AVX2_UNROLL_WHOLE
    for (uint32_t j = 1; j < W; ++j) twice[j] = _mm256_add_epi64(x[j], x[j]);  // below 2^26, the top limb too
    __m256i carry = _mm256_setzero_si256();
    VONTAL_AVX2_UNROLL_WHOLE
    for (uint32_t t = 0; t < 2 * W - 1; ++t) {
        const uint32_t low = t < W ? 0 : t - W + 1;  // the lowest limb index of this column
        __m256i a = carry;
        VONTAL_AVX2_UNROLL_WHOLE
        for (uint32_t i = low; 2 * i < t; ++i) a = _mm256_add_epi64(a, _mm256_mul_epu32(x[i], twice[t - i]));
        if (t % 2 == 0) a = _mm256_add_epi64(a, _mm256_mul_epu32(x[t / 2], x[t / 2]));
        // Factor i meets p's limb t - i: p's limbs are 1, then zeros up to D, then K's.
        VONTAL_AVX2_UNROLL_WHOLE
        for (uint32_t i = low; i + D <= t && i < W; ++i) a = _mm256_add_epi64(a, _mm256_mul_epu32(m[i], p[t - i]));
        if (t < W) {
            // The factor that clears this column (times p's limb 1): a + m is a multiple of
            // 2^26, and (a + m) >> 26 = (a + 2^26 - 1) >> 26.
            m[t] = _mm256_and_si256(_mm256_sub_epi64(_mm256_setzero_si256(), a), mask);
            carry = _mm256_srli_epi64(_mm256_add_epi64(a, mask), 26);
        } else {
            // Column t is limb t - W of the result; limbs below t - W + 1 are no longer read.
            x[t - W] = _mm256_and_si256(a, mask);
            carry = _mm256_srli_epi64(a, 26);
        }
    }
    x[W - 1] = carry;
}

template <typename Limbs, typename Shift>
VONTAL_AVX2 void Square(__m256i* x, const __m256i* p, __m256i pinv, Limbs W, Shift D) {
    if constexpr (std::is_integral_v<Shift>) {  // known at run time only
        if (D == 0) return SquareByRows(x, p, pinv, W);
        return SquareByColumns(x, p, W, D);
    } else if constexpr (Shift::value == 0) {
        SquareByRows(x, p, pinv, W);
    } else {
        SquareByColumns(x, p, W, D);
    }
}

// Compares with -1 after every squaring from 2^(2^first) on: the m at which a lane meets -1.
// For the rare batches that need it (see FinalCheck).
template <typename Batch, typename Limbs, typename Shift>
__attribute__((target("avx2"))) void RunChainsChecked(const Batch& b, uint32_t* found, Limbs W, Shift D) {
    __m256i x[kMaxLimbs26], p[kMaxLimbs26];
    VONTAL_AVX2_UNROLL_WHOLE
    for (uint32_t i = 0; i < W; ++i) {
        x[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.x[i]));
        p[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.p[i]));
    }
    const __m256i pinv = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.pinv));
    for (uint32_t j = b.start; j < b.first; ++j) Square(x, p, pinv, W, D);
    for (uint32_t m = b.first;; ++m) {
        uint32_t eq1 = 0xF, eq2 = 0xF;
        VONTAL_AVX2_UNROLL_WHOLE
        for (uint32_t i = 0; i < W; ++i) {
            eq1 &= EqualLanes(x[i], _mm256_load_si256(reinterpret_cast<const __m256i*>(b.target[i])));
            eq2 &= EqualLanes(x[i], _mm256_load_si256(reinterpret_cast<const __m256i*>(b.target2[i])));
        }
        // After -1 every square is 1, so a lane never meets -1 twice.
        for (uint32_t hit = eq1 | eq2; hit; hit &= hit - 1) found[__builtin_ctz(hit)] = m;
        if (m >= b.last) return;
        Square(x, p, pinv, W, D);
    }
}

// The end of a chain: -1 there is a find at m = last. A lane at +1 met -1 earlier, or has a
// smaller order of 2 (possibly below first, or through a composite p), which is rare: its batch
// is then run again with every m compared.
template <uint32_t W, uint32_t D>
VONTAL_AVX2 void FinalCheck(const Batch26<CapacityFor(W)>& b, const __m256i* x, uint32_t* found) {
    uint32_t minus, plus;
    EndsOf(x, reinterpret_cast<const __m256i*>(b.p), reinterpret_cast<const __m256i*>(b.target), Fixed<W>{}, minus, plus);
    if (plus != 0) {
        // Below n = 26 at the batch's width unrolled, as the squares there are cheap and a copy
        // for each of three widths is small; from n = 26 on at any width.
        if constexpr (D == 0)
            return RunChainsChecked(b, found, Fixed<W>{}, Fixed<0>{});
        else
            return RunChainsChecked(b, found, b.limbs, b.kShift);
    }
    if (b.last >= b.first)
        for (uint32_t hit = minus; hit; hit &= hit - 1) found[__builtin_ctz(hit)] = b.last;
}

template <uint32_t W, uint32_t D, uint32_t V>
__attribute__((target("avx2"))) void RunChains(const Batch26<CapacityFor(W)>* b, uint32_t* found) {
    __m256i x[V][W], p[V][W], pinv[V];
    VONTAL_AVX2_UNROLL_WHOLE
    for (uint32_t v = 0; v < V; ++v) {
        VONTAL_AVX2_UNROLL_WHOLE
        for (uint32_t i = 0; i < W; ++i) {
            x[v][i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(b[v].x[i]));
            p[v][i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(b[v].p[i]));
        }
        pinv[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(b[v].pinv));
    }
    for (uint32_t j = b[0].start; j < b[0].last; ++j) {
        // One vector's square after the other: interleaved column by column, they spilled.
        VONTAL_AVX2_UNROLL_WHOLE
        for (uint32_t v = 0; v < V; ++v) Square(x[v], p[v], pinv[v], Fixed<W>{}, Fixed<D>{});
    }
    VONTAL_AVX2_UNROLL_WHOLE
    for (uint32_t v = 0; v < V; ++v) FinalCheck<W, D>(b[v], x[v], found + kLanes4 * v);
}

// W - D is the number of limbs of K = k*2^(n mod 26): 1 to 4, since k < 2^64; D = 0 (n < 26)
// only below W = 5. False for any other pair, which never occurs.
template <uint32_t W, uint32_t V, uint32_t Capacity>
bool RunWidth(const Batch26<Capacity>* b, uint32_t* found) {
    if constexpr (V > VectorsFor(W) || (V == 1 && VectorsFor(W) == 2) || Capacity != CapacityFor(W)) {
        return false;  // batches of this width are never so many, nor alone (see RunBatches), nor in another size
    } else {
        const uint32_t d = b[0].kShift;
        if constexpr (W <= 4)
            if (d == 0) return RunChains<W, 0, V>(b, found), true;
        if (d == W - 1) return RunChains<W, W - 1, V>(b, found), true;
        if constexpr (W >= 3)
            if (d == W - 2) return RunChains<W, W - 2, V>(b, found), true;
        if constexpr (W >= 4)
            if (d == W - 3) return RunChains<W, W - 3, V>(b, found), true;
        if constexpr (W >= 5)
            if (d == W - 4) return RunChains<W, W - 4, V>(b, found), true;
        return false;
    }
}

template <uint32_t V, uint32_t Capacity>
bool RunVectors(const Batch26<Capacity>* b, uint32_t* found) {
    switch (b[0].limbs) {
        case 2: return RunWidth<2, V, Capacity>(b, found);
        case 3: return RunWidth<3, V, Capacity>(b, found);
        case 4: return RunWidth<4, V, Capacity>(b, found);
        case 5: return RunWidth<5, V, Capacity>(b, found);
        case 6: return RunWidth<6, V, Capacity>(b, found);
        case 7: return RunWidth<7, V, Capacity>(b, found);
        case 8: return RunWidth<8, V, Capacity>(b, found);
        case 9: return RunWidth<9, V, Capacity>(b, found);
        case 10: return RunWidth<10, V, Capacity>(b, found);
        case 11: return RunWidth<11, V, Capacity>(b, found);
        case 12: return RunWidth<12, V, Capacity>(b, found);
        case 13: return RunWidth<13, V, Capacity>(b, found);
        case 14: return RunWidth<14, V, Capacity>(b, found);
        case 15: return RunWidth<15, V, Capacity>(b, found);
        case 16: return RunWidth<16, V, Capacity>(b, found);
        default: return false;
    }
}

template <uint32_t Capacity>
bool RunSomeVectors(const Batch26<Capacity>* b, uint32_t vectors, uint32_t* found) {
    switch (vectors) {
        case 1: return RunVectors<1>(b, found);
        case 2: return RunVectors<2>(b, found);
        case 3: return RunVectors<3>(b, found);
        case 4: return RunVectors<4>(b, found);
        default: return false;
    }
}

}  // namespace

bool RunVectors(const Batch26<kNarrowLimbs26>* b, uint32_t vectors, uint32_t* found) {
    return RunSomeVectors(b, vectors, found);
}
bool RunVectors(const Batch26<kMaxLimbs26>* b, uint32_t vectors, uint32_t* found) {
    return RunSomeVectors(b, vectors, found);
}

#else

bool RunVectors(const Batch26<kNarrowLimbs26>*, uint32_t, uint32_t*) { return false; }
bool RunVectors(const Batch26<kMaxLimbs26>*, uint32_t, uint32_t*) { return false; }

#endif

}  // namespace vontal::avx2
