// The avx2 variant's set-up and entry point: each run of candidates of one shape is cut into
// batches of four lanes, set up in limbs of 26 bits (for two and three 64-bit limbs without
// divisions, all lanes at once; wider ones lane by lane through the scalar set-up) and squared
// in KernelAvx2Chains.cpp up to 16 limbs and in KernelAvx2Wide.cpp beyond, which the comments
// there describe.
#include "KernelAvx2.h"
#include "KernelCompile.h"
#include "KernelScalar.h"
#include "KernelVariants.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vontal {

#if defined(__x86_64__)

namespace {

using avx2::Batch26;
using avx2::kLanes4;
using avx2::kMaxLimbs26;
using avx2::kMostVectors;
using avx2::VectorsFor;

// The start 2^(2^j) * R mod p of the set-up without divisions at j = 5 at most: from 2^(R + 32)
// to 2^(R + 64) is one more shift of 32 bits per lane, which costs more than the squaring of four
// lanes it saves.
constexpr uint32_t kMostStartJ = 5;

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
template <typename Batch>
void FillLaneByLane(const u64* ks, uint32_t count, const Shape& sh, uint32_t w26, Batch* b, uint32_t vectors) {
    constexpr uint32_t kMostWords = (26 * kMaxLimbs26 + 63) / 64;  // 64-bit limbs of the widest p
    u64 limbs[4][kMostWords];
    Lane lane;
    lane.p = limbs[0], lane.x = limbs[1], lane.target = limbs[2], lane.target2 = limbs[3];
    for (uint32_t v = 0; v < vectors; ++v) {
        Batch& bv = b[v];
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
template <typename Num, typename Batch>
__attribute__((target("avx2"))) void FillDivisionFree(const u64* ks, uint32_t count, const Shape& sh, uint32_t w26,
                                                       Batch* b, uint32_t vectors) {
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
        Batch& bv = b[v];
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
template <uint32_t MostVectors, uint32_t Capacity>
void RunBatches(const u64* ks, uint32_t count, const Shape& sh, uint32_t w26, uint32_t* ms, KernelScratch& scratch) {
    alignas(32) Batch26<Capacity> b[MostVectors];
    // The widths squared two vectors at a time always take two (the second repeating the last
    // candidate where there are four or fewer), which halves their kernels' compile time.
    const uint32_t vectors = std::max((count + kLanes4 - 1) / kLanes4, VectorsFor(w26) == 2 ? 2u : 1u);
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
    if (!avx2::RunVectors(b, vectors, found)) return TestCandidatesBmi2(ks, count, sh.n, ms, scratch);
    std::copy(found, found + count, ms);
}

// Candidates beyond kMaxLimbs26 limbs, eight at a time in two vectors of four (one vector when
// four or fewer are left), set up lane by lane through the scalar set-up and squared in
// KernelAvx2Wide.cpp. A batch with a lane that ends
// at +1 goes to the scalar kernel, which compares every m.
void RunWideBatches(const u64* ks, uint32_t count, const Shape& sh, uint32_t w26, uint32_t* ms, KernelScratch& scratch) {
    constexpr uint32_t kMostWords = (26 * avx2::kMaxWideLimbs26 + 63) / 64;  // 64-bit limbs of the widest p
    u64 limbs[4][kMostWords];
    Lane lane;
    lane.p = limbs[0], lane.x = limbs[1], lane.target = limbs[2], lane.target2 = limbs[3];
    constexpr uint32_t kMost = kLanes4 * avx2::kWideVectors;
    for (uint32_t i = 0; i < count; i += kMost) {
        const uint32_t c = std::min(kMost, count - i);
        avx2::WideBatch& b = avx2::WideBatchFor(w26, (c + kLanes4 - 1) / kLanes4);
        b.kShift = sh.n / 26;
        b.last = sh.last;
        for (uint32_t l = 0; l < kLanes4 * b.vectors; ++l) {
            if (l < c) b.start = SetUp(lane, ks[i + l], sh, 26 * w26);  // past c: the last again
            To26(lane.p, sh.w, b.p[l / kLanes4], w26, l % kLanes4);
            To26(lane.x, sh.w, b.x[l / kLanes4], w26, l % kLanes4);
            To26(lane.target, sh.w, b.target[l / kLanes4], w26, l % kLanes4);
        }
        uint32_t found[kMost] = {};
        if (avx2::RunWide(b, found))
            std::copy(found, found + c, ms + i);
        else
            TestCandidatesBmi2(ks + i, c, sh.n, ms + i, scratch);
    }
}

void RunShapeAvx2(const u64* ks, uint32_t count, const Shape& sh, uint32_t* ms, KernelScratch& scratch) {
    // The widest candidate's limbs: Limbs26 grows with k, so the largest k's.
    u64 largest = 0;
    for (uint32_t l = 0; l < count; ++l) largest = std::max(largest, ks[l]);
    const uint32_t w26 = std::max<uint32_t>(Limbs26(largest, sh.n), 2);
    // Every processor this variant runs on has BMI2 and ADX (its CPU check asks for them).
    // Candidates of one 64-bit limb too: with so few squarings the lane-by-lane set-up cost more
    // than four lanes saved (n=20 with k near 10^9 ran at 0.7 of the scalar kernel's speed).
    if (sh.w == 1 || w26 > avx2::kMaxWideLimbs26) return TestCandidatesBmi2(ks, count, sh.n, ms, scratch);
    // A lone wide candidate is squared faster alone by the scalar kernel than in a vector of
    // four (at n = 1000, 570 cycles a squaring against 900); two are already faster in the vector.
    if (w26 > kMaxLimbs26)
        return count == 1 ? TestCandidatesBmi2(ks, count, sh.n, ms, scratch) : RunWideBatches(ks, count, sh, w26, ms, scratch);
    const uint32_t most = kLanes4 * VectorsFor(w26);
    for (uint32_t i = 0; i < count; i += most) {
        const uint32_t c = std::min(most, count - i);
        if (VectorsFor(w26) > 2)
            RunBatches<kMostVectors, avx2::kNarrowLimbs26>(ks + i, c, sh, w26, ms + i, scratch);
        else if (w26 <= avx2::kNarrowLimbs26)
            RunBatches<2, avx2::kNarrowLimbs26>(ks + i, c, sh, w26, ms + i, scratch);
        else
            RunBatches<2, kMaxLimbs26>(ks + i, c, sh, w26, ms + i, scratch);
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
