// The avx2 variant's squarings beyond the widths that have code of their own (kMaxLimbs26 limbs of
// 26 bits, n from about 350 on): four candidates a vector, the width known at run time, and two
// vectors squared one after the other, so that one's chain of carries runs while the other's
// products are formed.
//
// One squaring is two passes over the columns of the square, kept as 64-bit sums:
//  - the cross products x_i*x_j (i < j), once each, kWideRows rows at a time: the rows and the
//    sums of the columns they are adding to stay in registers while the rows sweep along x, so
//    that a product costs one multiplication and one addition, and each column one load, one
//    addition and one store per sweep;
//  - one pass from the lowest column up that doubles the sums, adds the diagonal squares and
//    reduces: p = 1 + K*2^(26d), so limb q's factor is m = -t_q (mod 2^26), the m*1 is only the
//    carry out of the limb, and m*K lands at limbs q + d to q + d + 3 at most. The carries run
//    along in the same pass, which leaves the result in limbs of 26 bits.
// Residues stay in [0, 2p) with p < R/4, R = 2^(26W): (x^2 + m*p) / R < (4p^2 + R*p) / R < 2p.
// Every column sum stays below 2^63: at most W products below 2^52 (the cross products doubled),
// the diagonal's and four of the reduction's, and a carry, for W up to kMaxWideLimbs26.
//
// On the AMD family 25 host at n = 1000 (40 limbs) this takes 224 cycles a candidate's squaring,
// the scalar kernel 572: about one vpmuludq per cycle, which is what that processor issues (a run
// of independent ones measured 1.16 cycles each). Sweeps of seven rows took 231 cycles, of five 251.
#include "KernelAvx2.h"

#include <algorithm>
#include <memory>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vontal::avx2 {

#if defined(__x86_64__)

namespace {

constexpr uint32_t kRows = kWideRows;
constexpr uint32_t kFactorPad = 4;  // zero factors on either side: a column reads up to 3 below and above

struct alignas(32) Limbs4 {
    uint64_t lane[kLanes4];
};

// Per vector: p, x (with kRows zeros above), target, the column sums and the factors.
constexpr size_t VectorSpace(size_t w) { return w + (w + kRows) + w + (2 * w + kRows) + (kFactorPad + w + kFactorPad); }

struct WideSpace {
    std::unique_ptr<Limbs4[]> limbs = std::make_unique<Limbs4[]>(kWideVectors * VectorSpace(kMaxWideLimbs26));
    WideBatch batch;
};

// A sweep of kRows rows along x. The sum of column i0 + i0 + j + r (row r, column j of the sweep,
// both counted from i0) is in slot (j + r) mod kRows, so that every slot index is known when the
// code is compiled and the sums never leave their registers; after column j, the column
// 2 i0 + j gets nothing more from these rows and goes to memory.
struct Sweep {
    const __m256i* x;  // from limb i0
    __m256i* c;        // from column 2 i0
    uint32_t w, j;     // w - i0; the sweep's column
    __m256i row[kRows], sum[kRows];

    // Column j with rows 0 to H - 1, j mod kRows = P; or the end of the sweep (false).
    template <uint32_t H, uint32_t P>
    VONTAL_AVX2 bool Step() {
        if (j >= w) {
            VONTAL_AVX2_UNROLL_WHOLE
            for (uint32_t r = 0; r < kRows; ++r) c[j + r] = _mm256_add_epi64(c[j + r], sum[(P + r) % kRows]);
            return false;
        }
        const __m256i xj = _mm256_load_si256(x + j);
        VONTAL_AVX2_UNROLL_WHOLE
        for (uint32_t r = 0; r < H; ++r)
            sum[(P + r) % kRows] = _mm256_add_epi64(sum[(P + r) % kRows], _mm256_mul_epu32(row[r], xj));
        c[j] = _mm256_add_epi64(c[j], sum[P]);
        sum[P] = _mm256_setzero_si256();
        ++j;
        return true;
    }

    // Columns 1 to kRows - 1 meet only the rows below them; from kRows on, every column meets
    // all of them.
    template <uint32_t... H>
    VONTAL_AVX2 bool Triangle(std::integer_sequence<uint32_t, H...>) { return (Step<H + 1, H + 1>() && ...); }
    template <uint32_t... P>
    VONTAL_AVX2 void Rectangle(std::integer_sequence<uint32_t, P...>) {
        while ((Step<kRows, P>() && ...)) {
        }
    }
};

// c += x_i*x_j for i0 <= i < i0 + kRows, i < j < w (at column i + j).
VONTAL_AVX2 void CrossRows(const __m256i* x, __m256i* c, uint32_t w, uint32_t i0) {
    Sweep s;
    s.x = x + i0;
    s.c = c + 2 * i0;
    s.w = w - i0;
    s.j = 1;
    VONTAL_AVX2_UNROLL_WHOLE
    for (uint32_t r = 0; r < kRows; ++r) {
        s.row[r] = _mm256_load_si256(x + i0 + r);  // zeros above the top limb
        s.sum[r] = _mm256_setzero_si256();
    }
    if (s.Triangle(std::make_integer_sequence<uint32_t, kRows - 1>()))
        s.Rectangle(std::make_integer_sequence<uint32_t, kRows>());
}

// The reduction's part of column q: the factors m_i that meet K's limb t there (i = q - d - t);
// the factors below 0 and from w on are the zeros around m.
template <uint32_t NK>
VONTAL_AVX2 __m256i FactorProducts(__m256i a, const __m256i* m, const __m256i* k, uint32_t q, uint32_t d) {
    const __m256i* mq = m + (q - d);  // q >= d
    VONTAL_AVX2_UNROLL_WHOLE
    for (uint32_t t = 0; t < NK; ++t) a = _mm256_add_epi64(a, _mm256_mul_epu32(*(mq - t), k[t]));
    return a;
}

// Column q's square: twice its cross products (taken out of c, which is left zero there) and, in
// an even column, the diagonal's.
VONTAL_AVX2 __m256i ColumnSum(const __m256i* x, __m256i* c, uint32_t q) {
    __m256i a = _mm256_load_si256(c + q);
    _mm256_store_si256(c + q, _mm256_setzero_si256());
    a = _mm256_add_epi64(a, a);
    if (q % 2 == 0) a = _mm256_add_epi64(a, _mm256_mul_epu32(x[q / 2], x[q / 2]));
    return a;
}

// The factor that clears a column of sum a (a + m is a multiple of 2^26) and the carry out of it,
// (a + m) >> 26 = (a + 2^26 - 1) >> 26, with the carry in added last: the carry's chain from
// column to column is one addition and one shift.
VONTAL_AVX2 __m256i Factor(__m256i a, __m256i& carry) {
    const __m256i mask = _mm256_set1_epi64x((1ll << 26) - 1);
    const __m256i m = _mm256_and_si256(_mm256_sub_epi64(_mm256_sub_epi64(_mm256_setzero_si256(), a), carry), mask);
    carry = _mm256_srli_epi64(_mm256_add_epi64(_mm256_add_epi64(a, mask), carry), 26);
    return m;
}

// x = x^2 / R mod p, in [0, 2p) for x in [0, 2p). c holds zeros on entry and on return; m points
// at the factors' slots, with kFactorPad zeros on either side of w of them; k holds the NK = w - d
// limbs of K.
template <uint32_t NK>
VONTAL_AVX2 void Square(__m256i* x, __m256i* c, __m256i* m, const __m256i* k, uint32_t w, uint32_t d) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i mask = _mm256_set1_epi64x((1ll << 26) - 1);
    for (uint32_t i0 = 0; i0 + 1 < w; i0 += kRows) CrossRows(x, c, w, i0);
    // Column q: twice the cross products, the diagonal square, the reduction's products and the
    // carry from below, the only chain from column to column.
    __m256i carry = zero;
    uint32_t q = 0;
    // Below d no factor has met K yet; below w each column makes a factor.
    for (; q < d; ++q) m[q] = Factor(ColumnSum(x, c, q), carry);
    for (; q < w; ++q) m[q] = Factor(FactorProducts<NK>(ColumnSum(x, c, q), m, k, q, d), carry);
    // From w on, column q is limb q - w of the result; the limbs below it are no longer read (the
    // diagonal reads limb q / 2 > q - w).
    for (; q < 2 * w - 1; ++q) {
        const __m256i a = _mm256_add_epi64(FactorProducts<NK>(ColumnSum(x, c, q), m, k, q, d), carry);
        x[q - w] = _mm256_and_si256(a, mask);
        carry = _mm256_srli_epi64(a, 26);
    }
    x[w - 1] = carry;
}

__m256i* Vectors(uint64_t (*limbs)[kLanes4]) { return reinterpret_cast<__m256i*>(limbs); }

template <uint32_t NK, uint32_t V>
__attribute__((target("avx2"))) bool RunWideChains(const WideBatch& b, uint32_t* found) {
    const uint32_t w = b.limbs, d = b.kShift;
    __m256i* x[V];
    __m256i* c[V];
    __m256i* m[V];
    __m256i k[V][NK];
    for (uint32_t v = 0; v < V; ++v) {
        x[v] = Vectors(b.x[v]);
        c[v] = Vectors(b.sums[v]);
        m[v] = Vectors(b.factors[v]) + kFactorPad;
        VONTAL_AVX2_UNROLL_WHOLE
        for (uint32_t t = 0; t < NK; ++t) k[v][t] = _mm256_load_si256(Vectors(b.p[v]) + d + t);
    }
    for (uint32_t j = b.start; j < b.last; ++j) {
        VONTAL_AVX2_UNROLL_WHOLE
        for (uint32_t v = 0; v < V; ++v) Square<NK>(x[v], c[v], m[v], k[v], w, d);
    }
    uint32_t minus[V], plus = 0;
    for (uint32_t v = 0; v < V; ++v) {
        uint32_t p = 0;
        EndsOf(x[v], Vectors(b.p[v]), Vectors(b.target[v]), w, minus[v], p);
        plus |= p;
    }
    if (plus != 0) return false;
    for (uint32_t v = 0; v < V; ++v)
        for (uint32_t hit = minus[v]; hit; hit &= hit - 1) found[kLanes4 * v + __builtin_ctz(hit)] = b.last;
    return true;
}

template <uint32_t V>
bool RunWideVectors(const WideBatch& b, uint32_t* found) {
    // w - d is the number of limbs of K = k*2^(n mod 26) with room above: 1 to 4, as k < 2^64.
    switch (b.limbs - b.kShift) {
        case 1: return RunWideChains<1, V>(b, found);
        case 2: return RunWideChains<2, V>(b, found);
        case 3: return RunWideChains<3, V>(b, found);
        case 4: return RunWideChains<4, V>(b, found);
        default: return false;
    }
}

}  // namespace

WideBatch& WideBatchFor(uint32_t limbs, uint32_t vectors) {
    thread_local WideSpace space;
    WideBatch& b = space.batch;
    b.limbs = limbs;
    b.vectors = vectors;
    Limbs4* at = space.limbs.get();
    for (uint32_t v = 0; v < kWideVectors; ++v) {
        const auto take = [&](size_t count) {
            uint64_t(*const limbs4)[kLanes4] = &at->lane;
            at += count;
            return limbs4;
        };
        b.p[v] = take(limbs);
        b.x[v] = take(limbs + kRows);
        b.target[v] = take(limbs);
        b.sums[v] = take(2 * limbs + kRows);
        b.factors[v] = take(kFactorPad + limbs + kFactorPad);
        // Zeros where the squarings expect them (the sums and factors lie together); the rest
        // the set-up fills.
        std::fill_n(&b.x[v][limbs][0], kRows * kLanes4, 0);
        std::fill_n(&b.sums[v][0][0], (2 * limbs + kRows + kFactorPad + limbs + kFactorPad) * kLanes4, 0);
    }
    return b;
}

bool RunWide(const WideBatch& b, uint32_t* found) {
    if (b.limbs <= kMaxLimbs26 || b.limbs > kMaxWideLimbs26 || b.kShift == 0 || b.kShift >= b.limbs) return false;
    return b.vectors == 1 ? RunWideVectors<1>(b, found) : RunWideVectors<2>(b, found);
}

#else

WideBatch& WideBatchFor(uint32_t limbs, uint32_t vectors) {
    thread_local WideBatch b;
    b.limbs = limbs;
    b.vectors = vectors;
    return b;
}
bool RunWide(const WideBatch&, uint32_t*) { return false; }

#endif

}  // namespace vontal::avx2
