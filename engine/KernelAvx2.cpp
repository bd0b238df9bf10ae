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
// batches of four run side by side to fill each other's waits.
#include "KernelCompile.h"
#include "KernelScalar.h"
#include "KernelVariants.h"


#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vontal {

#if defined(__x86_64__)

namespace {

#define VONTAL_AVX2 __attribute__((target("avx2"), always_inline)) inline
// Unrolled in checking builds too: the limb arrays must stay in registers or near them.
#define VONTAL_AVX2_UNROLL _Pragma("GCC unroll 32")

constexpr uint32_t kLanes4 = 4;
constexpr uint32_t kMostVectors = 4;  // the most vectors of four lanes squared side by side
// How many for a width: up to six limbs, four, so that the chains of products and carries of
// one vector's squaring wait less on each other than with two (three limbs 1.12 times as fast,
// four 1.07, five and six 1.03); from seven on, two, as the sixteen registers no longer hold
// more (three or four ran at 0.92 to 1.0 of two's speed).
constexpr uint32_t VectorsFor(uint32_t limbs) { return limbs <= 6 ? 4 : 2; }
constexpr uint32_t kMaxLimbs26 = 10;  // p < 2^(26 * 10 - 2): Lp up to 257
// The start 2^(2^j) * R mod p of the set-up without divisions at j = 5 at most: from 2^(R + 32)
// to 2^(R + 64) is one more shift of 32 bits per lane, which costs more than the squaring of four
// lanes it saves.
constexpr uint32_t kMostStartJ = 5;

struct Batch26 {
    uint32_t limbs = 0, start = 0, first = 0, last = 0, kShift = 0;  // kShift = n / 26, 0 below 26
    alignas(32) uint64_t p[kMaxLimbs26][kLanes4];
    alignas(32) uint64_t x[kMaxLimbs26][kLanes4];
    alignas(32) uint64_t target[kMaxLimbs26][kLanes4];
    alignas(32) uint64_t target2[kMaxLimbs26][kLanes4];
    alignas(32) uint64_t pinv[kLanes4];  // -p^-1 mod 2^26, for kShift = 0
};

// x = x^2 / R mod p, in [0, 2p) for x in [0, 2p), for n < 26 (D = 0, every limb of p counts in
// the reduction): row by row, all 2W column sums live (three or four limbs); by columns, as below,
// this ran at 0.96 to 0.98 of the speed.
template <uint32_t W>
VONTAL_AVX2 void SquareByRows(__m256i* x, const __m256i* p, __m256i pinv) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i mask = _mm256_set1_epi64x((1ll << 26) - 1);
    __m256i c[2 * W];
    VONTAL_AVX2_UNROLL
    for (uint32_t i = 0; i < 2 * W; ++i) c[i] = zero;
    VONTAL_AVX2_UNROLL
    for (uint32_t i = 0; i < W; ++i) {
        VONTAL_AVX2_UNROLL
        for (uint32_t j = i + 1; j < W; ++j) c[i + j] = _mm256_add_epi64(c[i + j], _mm256_mul_epu32(x[i], x[j]));
    }
    VONTAL_AVX2_UNROLL
    for (uint32_t i = 1; i < 2 * W - 1; ++i) c[i] = _mm256_add_epi64(c[i], c[i]);
    VONTAL_AVX2_UNROLL
    for (uint32_t i = 0; i < W; ++i) c[2 * i] = _mm256_add_epi64(c[2 * i], _mm256_mul_epu32(x[i], x[i]));
    VONTAL_AVX2_UNROLL
    for (uint32_t i = 0; i < W; ++i) {
        const __m256i m = _mm256_and_si256(_mm256_mul_epu32(c[i], pinv), mask);
        VONTAL_AVX2_UNROLL
        for (uint32_t j = 0; j < W; ++j) c[i + j] = _mm256_add_epi64(c[i + j], _mm256_mul_epu32(m, p[j]));
        c[i + 1] = _mm256_add_epi64(c[i + 1], _mm256_srli_epi64(c[i], 26));
    }
    VONTAL_AVX2_UNROLL
    for (uint32_t i = W; i < 2 * W - 1; ++i) {
        c[i + 1] = _mm256_add_epi64(c[i + 1], _mm256_srli_epi64(c[i], 26));
        x[i - W] = _mm256_and_si256(c[i], mask);
    }
    x[W - 1] = c[2 * W - 1];
}

// The same for n >= 26 (p = 1 + K*2^(26D)), column by column: each column's products, the
// reduction's products of the factors below it and the carry from the column before are summed
// in one register, so that only the limbs and the factors still to be used stay live. Row by
// row, with all 2W column sums live, the squares spilled (in one process, by columns was 1.04
// times as fast at three limbs, 1.10 at four, 1.18 at five and six, 1.13 to 1.26 from seven to
// ten).
template <uint32_t W, uint32_t D>
VONTAL_AVX2 void SquareByColumns(__m256i* x, const __m256i* p) {
    static_assert(D > 0);
    const __m256i mask = _mm256_set1_epi64x((1ll << 26) - 1);
    __m256i twice[W], m[W];
    VONTAL_AVX2_UNROLL
    for (uint32_t j = 1; j < W; ++j) twice[j] = _mm256_add_epi64(x[j], x[j]);  // below 2^26, the top limb too
    __m256i carry = _mm256_setzero_si256();
    VONTAL_AVX2_UNROLL
    for (uint32_t t = 0; t < 2 * W - 1; ++t) {
        const uint32_t low = t < W ? 0 : t - W + 1;  // the lowest limb index of this column
        __m256i a = carry;
        VONTAL_AVX2_UNROLL
        for (uint32_t i = low; 2 * i < t; ++i) a = _mm256_add_epi64(a, _mm256_mul_epu32(x[i], twice[t - i]));
        if (t % 2 == 0) a = _mm256_add_epi64(a, _mm256_mul_epu32(x[t / 2], x[t / 2]));
        // Factor i meets p's limb t - i: p's limbs are 1, then zeros up to D, then K's.
        VONTAL_AVX2_UNROLL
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

template <uint32_t W, uint32_t D>
VONTAL_AVX2 void Square(__m256i* x, const __m256i* p, __m256i pinv) {
    if constexpr (D == 0)
        SquareByRows<W>(x, p, pinv);
    else
        SquareByColumns<W, D>(x, p);
}

VONTAL_AVX2 uint32_t EqualLanes(__m256i a, __m256i b) {
    return static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(a, b))));
}

// Compares with -1 after every squaring from 2^(2^first) on: the m at which a lane meets -1.
template <uint32_t W, uint32_t D>
__attribute__((target("avx2"))) void RunChainsChecked(const Batch26& b, uint32_t* found) {
    __m256i x[W], p[W];
    VONTAL_AVX2_UNROLL
    for (uint32_t i = 0; i < W; ++i) {
        x[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.x[i]));
        p[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.p[i]));
    }
    const __m256i pinv = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.pinv));
    for (uint32_t j = b.start; j < b.first; ++j) Square<W, D>(x, p, pinv);
    for (uint32_t m = b.first;; ++m) {
        uint32_t eq1 = 0xF, eq2 = 0xF;
        VONTAL_AVX2_UNROLL
        for (uint32_t i = 0; i < W; ++i) {
            eq1 &= EqualLanes(x[i], _mm256_load_si256(reinterpret_cast<const __m256i*>(b.target[i])));
            eq2 &= EqualLanes(x[i], _mm256_load_si256(reinterpret_cast<const __m256i*>(b.target2[i])));
        }
        // After -1 every square is 1, so a lane never meets -1 twice.
        for (uint32_t hit = eq1 | eq2; hit; hit &= hit - 1) found[__builtin_ctz(hit)] = m;
        if (m >= b.last) return;
        Square<W, D>(x, p, pinv);
    }
}

// The end of a chain: -1 there is a find at m = last. A lane at +1 met -1 earlier, or has a
// smaller order of 2 (possibly below first, or through a composite p), which is rare: its batch
// is then run again with every m compared.
template <uint32_t W, uint32_t D>
VONTAL_AVX2 void FinalCheck(const Batch26& b, const __m256i* x, uint32_t* found) {
    const __m256i mask = _mm256_set1_epi64x((1ll << 26) - 1), zero = _mm256_setzero_si256();
    // x is below 2p: subtract p where that leaves no borrow, so that each residue has one form.
    __m256i y[W], borrow = zero;
    VONTAL_AVX2_UNROLL
    for (uint32_t i = 0; i < W; ++i) {
        const __m256i p = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.p[i]));
        const __m256i t = _mm256_sub_epi64(_mm256_sub_epi64(x[i], p), borrow);
        borrow = _mm256_srli_epi64(t, 63);
        y[i] = _mm256_and_si256(t, mask);
    }
    const __m256i atLeastP = _mm256_cmpeq_epi64(borrow, zero);
    // -1 is target; +1 is p - target, so x = +1 exactly when x + target = p.
    uint32_t minus = 0xF, plus = 0xF;
    __m256i carry = zero;
    VONTAL_AVX2_UNROLL
    for (uint32_t i = 0; i < W; ++i) {
        const __m256i v = _mm256_blendv_epi8(x[i], y[i], atLeastP);
        const __m256i t = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.target[i]));
        minus &= EqualLanes(v, t);
        const __m256i sum = _mm256_add_epi64(_mm256_add_epi64(v, t), carry);
        carry = _mm256_srli_epi64(sum, 26);
        plus &= EqualLanes(_mm256_and_si256(sum, mask), _mm256_load_si256(reinterpret_cast<const __m256i*>(b.p[i])));
    }
    plus &= EqualLanes(carry, zero);
    if (plus != 0) return RunChainsChecked<W, D>(b, found);
    if (b.last >= b.first)
        for (uint32_t hit = minus; hit; hit &= hit - 1) found[__builtin_ctz(hit)] = b.last;
}

template <uint32_t W, uint32_t D, uint32_t V>
__attribute__((target("avx2"))) void RunChains(const Batch26* b, uint32_t* found) {
    __m256i x[V][W], p[V][W], pinv[V];
    VONTAL_AVX2_UNROLL
    for (uint32_t v = 0; v < V; ++v) {
        VONTAL_AVX2_UNROLL
        for (uint32_t i = 0; i < W; ++i) {
            x[v][i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(b[v].x[i]));
            p[v][i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(b[v].p[i]));
        }
        pinv[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(b[v].pinv));
    }
    for (uint32_t j = b[0].start; j < b[0].last; ++j) {
        // One vector's square after the other: interleaved column by column, they spilled.
        VONTAL_AVX2_UNROLL
        for (uint32_t v = 0; v < V; ++v) Square<W, D>(x[v], p[v], pinv[v]);
    }
    VONTAL_AVX2_UNROLL
    for (uint32_t v = 0; v < V; ++v) FinalCheck<W, D>(b[v], x[v], found + kLanes4 * v);
}

// W - D is the number of limbs of K = k*2^(n mod 26): 1 to 4, since k < 2^64; D = 0 (n < 26)
// only below W = 5. False for any other pair, which never occurs.
template <uint32_t W, uint32_t V>
bool RunWidth(const Batch26* b, uint32_t* found) {
    if constexpr (V > VectorsFor(W)) {
        return false;  // batches of this width are never so many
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

template <uint32_t V>
bool RunVectors(const Batch26* b, uint32_t* found) {
    switch (b[0].limbs) {
        case 2: return RunWidth<2, V>(b, found);
        case 3: return RunWidth<3, V>(b, found);
        case 4: return RunWidth<4, V>(b, found);
        case 5: return RunWidth<5, V>(b, found);
        case 6: return RunWidth<6, V>(b, found);
        case 7: return RunWidth<7, V>(b, found);
        case 8: return RunWidth<8, V>(b, found);
        case 9: return RunWidth<9, V>(b, found);
        case 10: return RunWidth<10, V>(b, found);
        default: return false;
    }
}

// v (w64 limbs of 64 bits) into limbs of 26 bits of one lane.
void To26(const u64* v, uint32_t w64, uint64_t (*out)[kLanes4], uint32_t limbs, uint32_t lane) {
    for (uint32_t i = 0; i < limbs; ++i) {
        const uint32_t bit = 26 * i, word = bit / 64, shift = bit % 64;
        u64 value = word < w64 ? v[word] >> shift : 0;
        if (shift > 38 && word + 1 < w64) value |= v[word + 1] << (64 - shift);
        out[i][lane] = value & ((u64{1} << 26) - 1);
    }
}

uint32_t Limbs26(uint64_t k, uint32_t n) { return (n + Log2Floor(k) + 3 + 25) / 26; }

// The 64-bit words of a number of the set-up without divisions.
VONTAL_INLINE u64 Word(u128 v, uint32_t w) { return static_cast<u64>(w == 0 ? v : v >> 64); }
VONTAL_INLINE u64 Word(const U192& v, uint32_t w) { return v.l[w]; }

// Limbs [0, limbs) of 26 bits of four lanes' numbers at once, from their 64-bit words (words[w]
// holds word w of each lane), by shifts that the compiler knows. Lane by lane, with a store per
// limb and lane, the conversion took two fifths of the set-up's time at n = 50.
template <uint32_t Words>
VONTAL_AVX2 void To26Lanes(const __m256i* words, uint64_t (*out)[kLanes4], uint32_t limbs) {
    const __m256i mask = _mm256_set1_epi64x((1ll << 26) - 1);
    VONTAL_AVX2_UNROLL
    for (uint32_t i = 0; i < (64 * Words + 25) / 26; ++i) {
        if (i >= limbs) return;
        const uint32_t bit = 26 * i, word = bit / 64, shift = bit % 64;
        __m256i v = _mm256_srli_epi64(words[word], static_cast<int>(shift));
        if (shift > 38 && word + 1 < Words)
            v = _mm256_or_si256(v, _mm256_slli_epi64(words[word + 1], static_cast<int>(64 - shift)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out[i]), _mm256_and_si256(v, mask));
    }
}

// The batches' numbers lane by lane from the scalar set-up (64-bit limbs, R = 2^(26W)), in
// limbs of 26 bits; lanes beyond count repeat the last.
void FillLaneByLane(const u64* ks, uint32_t count, const Shape& sh, uint32_t w26, Batch26* b, uint32_t vectors) {
    u64 limbs[4][5];
    Lane lane;
    lane.p = limbs[0], lane.x = limbs[1], lane.target = limbs[2], lane.target2 = limbs[3];
    for (uint32_t v = 0; v < vectors; ++v) {
        Batch26& bv = b[v];
        for (uint32_t l = 0; l < kLanes4; ++l) {
            const uint32_t i = kLanes4 * v + l;
            if (i < count) bv.start = SetUp(lane, ks[i], sh, 26 * w26);  // past count: the last again
            To26(lane.p, sh.w, bv.p, w26, l);
            To26(lane.x, sh.w, bv.x, w26, l);
            To26(lane.target, sh.w, bv.target, w26, l);
            To26(lane.target2, sh.w, bv.target2, w26, l);
            bv.pinv[l] = lane.pinv & ((u64{1} << 26) - 1);
        }
    }
}

// The same for candidates of two or three 64-bit limbs, all lanes at once (DivisionFreeSetUp).
template <typename Num>
__attribute__((target("avx2"))) void FillDivisionFree(const u64* ks, uint32_t count, const Shape& sh, uint32_t w26,
                                                       Batch26* b, uint32_t vectors) {
    using SetUp = DivisionFreeSetUp<Num>;
    constexpr uint32_t kWords = sizeof(Num) / sizeof(u64);
    const SetUp setUp(sh, 26 * w26, kMostStartJ);
    Num p[SetUp::kMostLanes], x[SetUp::kMostLanes], target[SetUp::kMostLanes], target2[SetUp::kMostLanes];
    setUp.Lanes(ks, count, p, x, target);
    for (uint32_t i = 0; i < count; ++i) target2[i] = target[i] + p[i];
    // -p^-1 mod 2^26, for the dense reduction below n = 26 (the only one that reads it).
    alignas(32) u64 pinv[SetUp::kMostLanes] = {};
    if (sh.n < 26)
        for (uint32_t i = 0; i < count; ++i) pinv[i] = NegInverse(LowLimb(p[i]), sh.n) & ((u64{1} << 26) - 1);
    for (uint32_t i = count; i < kLanes4 * vectors; ++i) {  // past count: the last again
        p[i] = p[count - 1], x[i] = x[count - 1], target[i] = target[count - 1], target2[i] = target2[count - 1];
        pinv[i] = pinv[count - 1];
    }
    const Num* numbers[4] = {p, x, target, target2};
    for (uint32_t v = 0; v < vectors; ++v) {
        Batch26& bv = b[v];
        bv.start = setUp.start();
        uint64_t (*outs[4])[kLanes4] = {bv.p, bv.x, bv.target, bv.target2};
        const uint32_t l = kLanes4 * v;
        VONTAL_AVX2_UNROLL
        for (uint32_t number = 0; number < 4; ++number) {
            const Num* a = numbers[number] + l;
            __m256i words[kWords];
            VONTAL_AVX2_UNROLL
            for (uint32_t w = 0; w < kWords; ++w)
                words[w] = _mm256_set_epi64x(static_cast<long long>(Word(a[3], w)), static_cast<long long>(Word(a[2], w)),
                                             static_cast<long long>(Word(a[1], w)), static_cast<long long>(Word(a[0], w)));
            To26Lanes<kWords>(words, outs[number], w26);
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(bv.pinv), _mm256_load_si256(reinterpret_cast<const __m256i*>(pinv + l)));
    }
}

// Up to VectorsFor(w26) batches of four of one shape, handed over in limbs of 26 bits, in a frame
// with room for MostVectors of them: the widths squared two vectors at a time get a frame sized
// for two (in the one with room for four, n=200 ran 7% slower on two threads, with the squaring
// code unchanged).
template <uint32_t MostVectors>
void RunBatches(const u64* ks, uint32_t count, const Shape& sh, uint32_t w26, uint32_t* ms, KernelScratch& scratch) {
    alignas(32) Batch26 b[MostVectors];
    const uint32_t vectors = (count + kLanes4 - 1) / kLanes4;
    for (uint32_t v = 0; v < vectors; ++v) {
        b[v].limbs = w26;
        b[v].first = sh.first;
        b[v].last = sh.last;
        b[v].kShift = sh.n / 26;
    }
    // The set-up without divisions takes so many vectors' lanes at a time.
    constexpr uint32_t kSetUpVectors = DivisionFreeSetUp<u128>::kMostLanes / kLanes4;
    for (uint32_t v = 0; v < vectors; v += kSetUpVectors) {
        const uint32_t from = kLanes4 * v, lanes = std::min(count - from, kSetUpVectors * kLanes4);
        const uint32_t vs = std::min(kSetUpVectors, vectors - v);
        if (sh.w == 2) {
            FillDivisionFree<u128>(ks + from, lanes, sh, w26, b + v, vs);
        } else if (sh.w == 3) {
            FillDivisionFree<U192>(ks + from, lanes, sh, w26, b + v, vs);
        } else {
            FillLaneByLane(ks + from, lanes, sh, w26, b + v, vs);
        }
    }
    uint32_t found[MostVectors * kLanes4] = {};
    bool ran = false;
    switch (vectors) {
        case 1: ran = RunVectors<1>(b, found); break;
        case 2: ran = RunVectors<2>(b, found); break;
        case 3: if constexpr (MostVectors >= 3) ran = RunVectors<3>(b, found); break;
        default: if constexpr (MostVectors >= 4) ran = RunVectors<4>(b, found); break;
    }
    if (!ran) return TestCandidatesBmi2(ks, count, sh.n, ms, scratch);
    std::copy(found, found + count, ms);
}

void RunShapeAvx2(const u64* ks, uint32_t count, const Shape& sh, uint32_t* ms, KernelScratch& scratch) {
    // The widest candidate's limbs: Limbs26 grows with k, so the largest k's.
    u64 largest = 0;
    for (uint32_t l = 0; l < count; ++l) largest = std::max(largest, ks[l]);
    const uint32_t w26 = std::max<uint32_t>(Limbs26(largest, sh.n), 2);
    // Every processor this variant runs on has BMI2 and ADX (its CPU check asks for them).
    // Candidates of one 64-bit limb too: with so few squarings the lane-by-lane set-up cost more
    // than four lanes saved (n=20 with k near 10^9 ran at 0.7 of the scalar kernel's speed).
    if (w26 > kMaxLimbs26 || sh.w == 1) return TestCandidatesBmi2(ks, count, sh.n, ms, scratch);
    const uint32_t most = kLanes4 * VectorsFor(w26);
    for (uint32_t i = 0; i < count; i += most) {
        const uint32_t c = std::min(most, count - i);
        if (VectorsFor(w26) > 2)
            RunBatches<kMostVectors>(ks + i, c, sh, w26, ms + i, scratch);
        else
            RunBatches<2>(ks + i, c, sh, w26, ms + i, scratch);
    }
}

struct Avx2Run {
    static void Test(const u64* ks, uint32_t count, const Shape& sh, uint32_t* ms, KernelScratch& scratch) {
        RunShapeAvx2(ks, count, sh, ms, scratch);
    }
};

}  // namespace

void TestCandidatesAvx2(const uint64_t* ks, uint32_t count, uint32_t n, uint32_t* ms, KernelScratch& scratch) {
    ForEachShapeRun<Avx2Run>(ks, count, n, kLanes4 * kMostVectors, ms, scratch);
}

#endif

}  // namespace vontal
