// Single squaring steps of the scalar kernel against GMP, on values chosen to reach the cases
// that random candidates almost never meet but a long search does: for the three-limb reduction,
// carries that run through every limb (a carry out of the top limb happens for about one value
// in 2^52 at random); for the two-limb short Proth reduction, the n low bits that a step clears
// being zero already (one step in 2^n).
#include <gtest/gtest.h>

#include <gmp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "KernelScalar.h"
#include "Reference.h"

// This file compiles the kernel's scalar header itself, without VONTAL_HAVE_GMP: its wide steps
// (the any-width square and the Proth reduction's own loop) are those of an engine built without
// GMP, which the engine's other tests, through the library built with GMP, never reach.
#if defined(VONTAL_HAVE_GMP)
#error "the wide steps below are meant to be the code built without GMP"
#endif

namespace vontal {
namespace {

struct StepCase {
    u64 x[3];
};

using TwoLimbs = std::array<u64, 2>;

TwoLimbs LimbsOf(const mpz_t x) {  // x below 2^128
    TwoLimbs limbs{};
    mpz_export(limbs.data(), nullptr, -1, sizeof(u64), 0, 0, x);
    return limbs;
}

// p = k*2^n + 1.
void SetCandidate(mpz_t p, u64 k, uint32_t n) {
    mpz_set_ui(p, k);
    mpz_mul_2exp(p, p, n);
    mpz_add_ui(p, p, 1);
}

// A step's result got (`limbs` limbs) for x against GMP: x^2 / 2^rBits mod p up to a multiple of
// p, and below 2p.
void ExpectMontgomerySquare(u64 k, uint32_t n, uint32_t rBits, const u64* x, const u64* got, size_t limbs) {
    mpz_t p, v, want, result;
    mpz_inits(p, v, want, result, nullptr);
    SetCandidate(p, k, n);
    mpz_import(v, limbs, -1, sizeof(u64), 0, 0, x);
    mpz_mul(want, v, v);
    mpz_set_ui(v, 0);
    mpz_setbit(v, rBits);
    mpz_invert(v, v, p);
    mpz_mul(want, want, v);
    mpz_mod(want, want, p);
    mpz_import(result, limbs, -1, sizeof(u64), 0, 0, got);
    mpz_mul_2exp(v, p, 1);
    EXPECT_LT(mpz_cmp(result, v), 0) << "not below 2p";
    mpz_mod(result, result, p);
    std::ostringstream text;
    for (size_t i = limbs; i-- > 0;) text << std::hex << x[i] << (i ? ":" : "");
    EXPECT_EQ(mpz_cmp(result, want), 0) << "x = " << text.str();
    mpz_clears(p, v, want, result, nullptr);
}

// One three-limb step: x^2 / 2^192 mod p.
template <bool Narrow, bool ProductOfK>
void CheckStep(u64 k, uint32_t n, const u64 (&x)[3]) {
    // p's limbs above the lowest (which is 1)
    const unsigned __int128 high = static_cast<unsigned __int128>(k) << (n - 64);
    u64 a = x[0], b = x[1], c = x[2];
    StepThreeLimbsProth<Narrow, ProductOfK>(a, b, c, ProductOfK ? k : static_cast<u64>(high),
                                            static_cast<u64>(high >> 64), n - 64);
    const u64 out[3] = {a, b, c};
    ExpectMontgomerySquare(k, n, 192, x, out, 3);
}

template <bool Narrow>
void CheckBothForms(u64 k, uint32_t n, const u64 (&x)[3]) {
    SCOPED_TRACE(std::to_string(k) + "*2^" + std::to_string(n) + "+1");
    CheckStep<Narrow, false>(k, n, x);
    CheckStep<Narrow, true>(k, n, x);
}

TEST(ThreeLimbStep, MatchesGmpWhereCarriesRunThroughEveryLimb) {
    std::mt19937_64 rng(3);
    for (uint32_t n : {65u, 80u, 100u, 117u, 127u}) {
        for (uint32_t kBits : {1u, 20u, 40u, 63u}) {
            if (n + kBits > 190) continue;
            const u64 k = kBits == 1 ? 1 : (u64{1} << (kBits - 1)) | (rng() >> (65 - kBits)) | 1;
            // p = k*2^n + 1; 2p - 1 is the largest residue the step takes.
            mpz_t p, v;
            mpz_inits(p, v, nullptr);
            SetCandidate(p, k, n);
            std::vector<StepCase> cases;
            const auto add = [&](const mpz_t value) {  // below 2p, or skipped
                mpz_mul_2exp(v, p, 1);
                if (mpz_sgn(value) < 0 || mpz_cmp(value, v) >= 0) return;
                StepCase c{};
                mpz_export(c.x, nullptr, -1, sizeof(u64), 0, 0, value);
                cases.push_back(c);
            };
            // Values of all ones in their low limbs: their squares have limbs of all ones where
            // the reductions add into them (2^128 - 1 squared is 2^256 - 2^129 + 1).
            for (uint32_t bits : {64u, 128u, 129u, 160u, 191u}) {
                mpz_set_ui(v, 0);
                mpz_setbit(v, bits);
                mpz_sub_ui(v, v, 1);
                mpz_t value;
                mpz_init_set(value, v);
                add(value);
                mpz_clear(value);
            }
            mpz_t value;
            mpz_init(value);
            for (int i = 1; i <= 3; ++i) {  // p - i, 2p - i, p + i
                mpz_sub_ui(value, p, i), add(value);
                mpz_mul_2exp(value, p, 1), mpz_sub_ui(value, value, i), add(value);
                mpz_add_ui(value, p, i), add(value);
            }
            for (int i = 0; i < 200; ++i) {  // and random residues below 2p
                StepCase c{{rng(), rng(), rng()}};
                mpz_import(value, 3, -1, sizeof(u64), 0, 0, c.x);
                mpz_mul_2exp(v, p, 1);
                mpz_mod(value, value, v);
                add(value);
            }
            mpz_clear(value);
            const bool narrow = n + kBits - 1 <= 158;
            for (const StepCase& c : cases) {
                if (narrow) CheckBothForms<true>(k, n, c.x);
                CheckBothForms<false>(k, n, c.x);
            }
            mpz_clears(p, v, nullptr);
        }
    }
}

// One short Proth step: x^2 / 2^(2n) mod p.
template <bool Narrow>
void CheckShortProthStep(u64 k, uint32_t n, const TwoLimbs& x) {
    TwoLimbs out = x;
    StepTwoLimbsShortProth<Narrow>(out[0], out[1], k, ShortProth(n));
    ExpectMontgomerySquare(k, n, 2 * n, x.data(), out.data(), 2);
}

// The residues x below 2p whose square leaves the second half-step with its n low bits zero:
// x^2 = -M*p (mod 2^(2n)) for a first factor M = 7 (mod 8), which makes -M*p a square modulo
// 2^(2n). Its square roots are found bit by bit; the smallest, below 2^(2n - 2), is kept when
// below 2p too, which is likely only where 2n is close to the bit length of p.
std::vector<TwoLimbs> SecondStepZeros(uint32_t n, const mpz_t p, int wanted) {
    std::vector<TwoLimbs> found;
    mpz_t c, x, sq, twoP;
    mpz_inits(c, x, sq, twoP, nullptr);
    mpz_mul_2exp(twoP, p, 1);
    for (u64 m = 7; m < 8 * 1000 && static_cast<int>(found.size()) < wanted; m += 8) {
        mpz_mul_ui(c, p, m);
        mpz_neg(c, c);
        mpz_fdiv_r_2exp(c, c, 2 * n);  // odd and 1 (mod 8): a square modulo 2^(2n)
        mpz_set_ui(x, 1);
        for (uint32_t bit = 3; bit < 2 * n; ++bit) {  // x^2 = c (mod 2^bit) -> (mod 2^(bit + 1))
            mpz_mul(sq, x, x);
            mpz_sub(sq, sq, c);
            if (mpz_tstbit(sq, bit)) mpz_setbit(x, bit - 1);
        }
        mpz_fdiv_r_2exp(x, x, 2 * n - 1);  // the roots are +-x modulo 2^(2n - 1)
        mpz_set_ui(sq, 0);
        mpz_setbit(sq, 2 * n - 1);
        mpz_sub(sq, sq, x);
        if (mpz_cmp(sq, x) < 0) mpz_swap(sq, x);
        if (mpz_cmp(x, twoP) < 0) found.push_back(LimbsOf(x));
    }
    mpz_clears(c, x, sq, twoP, nullptr);
    return found;
}

TEST(ShortProthStep, MatchesGmpWhereTheClearedBitsAreZeroAlready) {
    // Shapes the short Proth form takes (n < 64, 2n >= Lp + 4), the tight ones near 2n = Lp + 4.
    struct Shape {
        uint32_t n;
        u64 k;
    };
    const Shape shapes[] = {
        {26, 3},         {26, 0x3ffff1},       {30, 0x3fffffb},         {40, 12345},
        {50, 0xfffffffffff},  {50, 20000000000001}, {61, 0x3fffffffffffff5}, {63, 0xfffffffffffffff},
    };
    std::mt19937_64 rng(5);
    for (const Shape& s : shapes) {
        const uint32_t lp = s.n + (63 - static_cast<uint32_t>(__builtin_clzll(s.k)));
        ASSERT_TRUE(TakesShortProth(s.n, lp)) << s.n << " " << s.k;
        SCOPED_TRACE(std::to_string(s.k) + "*2^" + std::to_string(s.n) + "+1");
        mpz_t p, x, twoP;
        mpz_inits(p, x, twoP, nullptr);
        SetCandidate(p, s.k, s.n);
        mpz_mul_2exp(twoP, p, 1);
        std::vector<TwoLimbs> xs = SecondStepZeros(s.n, p, 4);
        if (2 * s.n <= lp + 6) EXPECT_FALSE(xs.empty()) << "no residue reaches the second step with zero low bits";
        // The first half-step meets zero low bits when x is a multiple of 2^ceil(n/2), among
        // them 0; and the largest residues, and random ones.
        const uint32_t half = (s.n + 1) / 2;
        for (u64 i : {u64{0}, u64{1}, u64{3}, rng() >> 40}) {
            mpz_set_ui(x, i);
            mpz_mul_2exp(x, x, half);
            if (mpz_cmp(x, twoP) < 0) xs.push_back(LimbsOf(x));
        }
        for (u64 i : {1, 2}) {
            mpz_sub_ui(x, twoP, i);
            xs.push_back(LimbsOf(x));
        }
        for (int i = 0; i < 100; ++i) {
            const u64 r[2] = {rng(), rng()};
            mpz_import(x, 2, -1, sizeof(u64), 0, 0, r);
            mpz_mod(x, x, twoP);
            xs.push_back(LimbsOf(x));
        }
        for (const TwoLimbs& limbs : xs) {
            if (lp <= 94) CheckShortProthStep<true>(s.k, s.n, limbs);
            CheckShortProthStep<false>(s.k, s.n, limbs);
        }
        mpz_clears(p, x, twoP, nullptr);
    }
}

// The set-up of a batch without divisions against SetUp (quotients by k), lane by lane: p, the
// start and -1 in Montgomery form, and the start's exponent, for two and three 64-bit limbs and
// the R of each kernel that takes it: 2^(2n) (short Proth), 2^(64w) (scalar), 2^(26w') (avx2).
// With mostJ below SetUp's exponent (avx2's), the start is checked against GMP at mostJ.
template <typename Num>
void CheckDivisionFreeSetUp(const std::vector<u64>& ks, uint32_t n, uint32_t rBits, uint32_t mostJ = 31) {
    u64 widest = 0;
    for (u64 k : ks) widest = std::max(widest, k);
    const Shape sh = ShapeOf(widest, n);
    const uint32_t limbs = sizeof(Num) / sizeof(u64);
    ASSERT_EQ(sh.w, limbs);
    SCOPED_TRACE("n=" + std::to_string(n) + " R=2^" + std::to_string(rBits) + " k up to " + std::to_string(widest));
    const DivisionFreeSetUp<Num> setUp(sh, rBits, mostJ);
    Num p[8], x[8], target[8];
    setUp.Lanes(ks.data(), static_cast<uint32_t>(ks.size()), p, x, target);
    for (size_t l = 0; l < ks.size(); ++l) {
        u64 wantP[3] = {}, wantX[3] = {}, wantTarget[3] = {}, target2[3] = {}, t[7] = {};
        Lane lane;
        lane.p = wantP, lane.x = wantX, lane.target = wantTarget, lane.target2 = target2, lane.t = t;
        const uint32_t j = SetUp(lane, ks[l], sh, rBits);
        EXPECT_EQ(std::min(j, mostJ), setUp.start());
        if (setUp.start() < j) {  // 2^(2^start) * R mod p
            mpz_t pz, xz;
            mpz_inits(pz, xz, nullptr);
            mpz_import(pz, limbs, -1, sizeof(u64), 0, 0, wantP);
            mpz_set_ui(xz, 0);
            mpz_setbit(xz, rBits + (1u << setUp.start()));
            mpz_mod(xz, xz, pz);
            std::fill(std::begin(wantX), std::end(wantX), 0);
            mpz_export(wantX, nullptr, -1, sizeof(u64), 0, 0, xz);
            mpz_clears(pz, xz, nullptr);
        }
        u64 got[3][3] = {};
        std::memcpy(got[0], &p[l], sizeof(Num));
        std::memcpy(got[1], &x[l], sizeof(Num));
        std::memcpy(got[2], &target[l], sizeof(Num));
        for (uint32_t i = 0; i < limbs; ++i) {
            EXPECT_EQ(got[0][i], wantP[i]) << "p, k=" << ks[l] << " limb " << i;
            EXPECT_EQ(got[1][i], wantX[i]) << "start, k=" << ks[l] << " limb " << i;
            EXPECT_EQ(got[2][i], wantTarget[i]) << "-1, k=" << ks[l] << " limb " << i;
        }
    }
}

TEST(DivisionFreeSetUp, MatchesTheSetUpByQuotientsOfK) {
    std::mt19937_64 rng(7);
    // Up to eight multipliers from lowBits to highBits bits, the first of highBits, all of the
    // given width in 64-bit limbs, as in one run of the kernels; the shortest sets where the
    // shifts start, and a k of 64 bits takes the top bit, read wrongly as a sign once.
    const auto batch = [&](uint32_t n, uint32_t limbs, uint32_t lowBits, uint32_t highBits, uint32_t count) {
        std::vector<u64> ks;
        while (ks.size() < count) {
            const uint32_t bits = ks.empty() ? highBits : lowBits + static_cast<uint32_t>(rng() % (highBits - lowBits + 1));
            const u64 top = u64{1} << (bits - 1);
            const u64 k = top | (rng() & (top - 1)) | 1;
            if (ShapeOf(k, n).w == limbs) ks.push_back(k);
        }
        return ks;
    };
    const auto w26 = [](uint32_t n, uint32_t kBits) { return 26 * ((n + kBits - 1 + 3 + 25) / 26); };
    struct Case {
        uint32_t n, lowBits, highBits;
    };
    // Two limbs: n + bits of k + 2 from 65 to 128.
    for (const Case& c : {Case{26, 40, 40}, Case{26, 38, 60}, Case{30, 60, 64}, Case{50, 44, 45}, Case{50, 2, 45},
                          Case{61, 58, 58}, Case{63, 1, 60}, Case{64, 30, 62}, Case{80, 20, 46}, Case{100, 20, 26},
                          Case{120, 1, 6}}) {
        for (uint32_t count : {1u, 4u, 8u}) {
            const std::vector<u64> ks = batch(c.n, 2, c.lowBits, c.highBits, count);
            if (TakesShortProth(c.n, c.n + c.highBits - 1)) CheckDivisionFreeSetUp<u128>(ks, c.n, 2 * c.n);
            CheckDivisionFreeSetUp<u128>(ks, c.n, 128);
            CheckDivisionFreeSetUp<u128>(ks, c.n, w26(c.n, c.highBits));
            CheckDivisionFreeSetUp<u128>(ks, c.n, w26(c.n, c.highBits), 5);
        }
    }
    // Three limbs: from 129 to 192.
    for (const Case& c : {Case{63, 64, 64}, Case{64, 63, 64}, Case{70, 60, 64}, Case{100, 40, 41}, Case{100, 27, 40},
                          Case{127, 1, 60}, Case{128, 1, 60}, Case{150, 20, 39}, Case{186, 1, 3}}) {
        for (uint32_t count : {1u, 4u, 8u}) {
            const std::vector<u64> ks = batch(c.n, 3, c.lowBits, c.highBits, count);
            CheckDivisionFreeSetUp<U192>(ks, c.n, 192);
            CheckDivisionFreeSetUp<U192>(ks, c.n, w26(c.n, c.highBits));
            CheckDivisionFreeSetUp<U192>(ks, c.n, w26(c.n, c.highBits), 5);
        }
    }
}

// One wide step (any width, p = k*2^n + 1 with n >= 64) as an engine without GMP takes it: the
// square by the any-width loop, then the Proth reduction's loop over the low n / 64 limbs, whose
// carries (the factors' and the products') run along it. Values whose square has those limbs all
// zero (the reduction then adds nothing there), of all ones (carries through every limb), at p and
// 2p, and random ones below 2p, against GMP.
TEST(WideStepWithoutGmp, MatchesGmp) {
    std::mt19937_64 rng(11);
    struct Case {
        u64 k;
        uint32_t n;
    };
    for (const Case& c : {Case{3, 530}, Case{(u64{1} << 40) + 1, 520}, Case{5, 1947}, Case{(u64{1} << 62) | 7, 640},
                          Case{541664191, 976}, Case{(u64{1} << 63) | 1, 1000}}) {
        SCOPED_TRACE(std::to_string(c.k) + "*2^" + std::to_string(c.n) + "+1");
        const Shape sh = ShapeOf(c.k, c.n);
        ASSERT_GT(sh.w, 8u);  // past the fixed widths
        const uint32_t w = sh.w;
        std::vector<u64> base(KernelScratch::LimbsFor(w));
        mpz_t p, v, twoP;
        mpz_inits(p, v, twoP, nullptr);
        SetCandidate(p, c.k, c.n);
        mpz_mul_2exp(twoP, p, 1);
        std::vector<std::vector<u64>> values;
        const auto add = [&](const mpz_t value) {  // below 2p, or skipped
            if (mpz_sgn(value) < 0 || mpz_cmp(value, twoP) >= 0) return;
            std::vector<u64> limbs(w, 0);
            mpz_export(limbs.data(), nullptr, -1, sizeof(u64), 0, 0, value);
            values.push_back(limbs);
        };
        for (uint32_t bits : {32u * sh.limbShift, 32u * sh.limbShift + 5, 64u, 64u * sh.limbShift, 64u * sh.limbShift + 64,
                              c.n}) {
            mpz_set_ui(v, 0);  // 2^bits: its square has 2*bits low zero bits
            mpz_setbit(v, bits);
            add(v);
            mpz_sub_ui(v, v, 1);  // all ones
            add(v);
        }
        for (int i = 1; i <= 3; ++i) {
            mpz_sub_ui(v, p, i), add(v);
            mpz_add_ui(v, p, i), add(v);
            mpz_sub_ui(v, twoP, i), add(v);
        }
        for (int i = 0; i < 40; ++i) {
            std::vector<u64> limbs(w);
            for (u64& limb : limbs) limb = rng();
            mpz_import(v, w, -1, sizeof(u64), 0, 0, limbs.data());
            mpz_mod(v, v, twoP);
            add(v);
        }
        for (const std::vector<u64>& x : values) {
            Lane lane;
            lane.k = c.k;
            lane.p = base.data(), lane.target = lane.p + w, lane.target2 = lane.p + 2 * w;
            lane.t = lane.p + 3 * w;
            lane.x = lane.p + 5 * w + 1 + w;  // as the wide kernel lays them out
            mpz_export(lane.p, nullptr, -1, sizeof(u64), 0, 0, p);
            std::copy(x.begin(), x.end(), lane.x);
            Step<0, 0>(lane, sh);
            ExpectMontgomerySquare(c.k, c.n, 64 * w, x.data(), lane.x, w);
        }
        mpz_clears(p, v, twoP, nullptr);
    }
}

// Whole wide candidates as an engine without GMP squares them: the scalar set-up, then the wide
// step from its start 2^(2^j) to the last m, compared with -1 (either form below 2p) after each;
// published divisors and their neighbours against the reference. (The kernel's own loop around
// the step is the same with GMP or without, and the engine's tests cover it; instantiating it here
// made this file take a minute to compile.)
TEST(WideStepWithoutGmp, CandidatesMatchTheReference) {
    struct Known {
        u64 k;
        uint32_t n, m;
    };
    for (const Known& c : {Known{17, 747, 744}, Known{541664191, 976, 971}, Known{5, 1947, 1945}, Known{29, 2027, 2023}}) {
        for (const u64 k : {c.k, c.k + 2, c.k + 4, c.k + 6}) {
            const Shape sh = ShapeOf(k, c.n);
            ASSERT_GT(sh.w, 8u);  // past the fixed widths
            const uint32_t w = sh.w;
            std::vector<u64> base(KernelScratch::LimbsFor(w));
            Lane lane;
            lane.p = base.data(), lane.target = lane.p + w, lane.target2 = lane.p + 2 * w;
            lane.t = lane.p + 3 * w;
            lane.x = lane.p + 5 * w + 1 + w;
            uint32_t found = 0;
            for (uint32_t e = ::vontal::SetUp(lane, k, sh, 64 * w);; ++e) {
                if (e >= sh.first && (std::equal(lane.x, lane.x + w, lane.target) ||
                                      std::equal(lane.x, lane.x + w, lane.target2))) {
                    found = e;  // after -1 every square is 1
                    break;
                }
                if (e >= sh.last) break;
                Step<0, 0>(lane, sh);
            }
            const uint32_t want = k == c.k ? c.m : reference::TestCandidate(k, c.n, sh.first, sh.last);
            EXPECT_EQ(found, want) << k << "*2^" << c.n << "+1";
        }
    }
}

}  // namespace
}  // namespace vontal
