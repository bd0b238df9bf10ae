// The small-prime sieve: the prime table, the start offsets and the survivors handed out,
// checked against a direct computation of which multipliers each table prime strikes.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "Reference.h"
#include "SearchState.h"
#include "Sieve.h"

namespace vontal {
namespace {

// Prepares the sieve for exponent n starting at k, as the computation thread does (with two
// threads or more, the first strikes are computed on two).
void Prime(Sieve& s, uint32_t n, int64_t k, uint32_t threads = 1) { s.Prepare(n, static_cast<uint64_t>(k), threads); }

uint64_t PowMod(uint64_t b, uint64_t e, uint64_t m) {  // m < 2^32
    uint64_t r = 1, x = b % m;
    for (; e; e >>= 1, x = x * x % m)
        if (e & 1) r = r * x % m;
    return r;
}

// Which of the indices 0 to span − 1 the table primes strike, by the primes' own arithmetic: q
// strikes first + 2i when that is −2^-n (mod q), 2^-1 being (q + 1) / 2. Only the primes below
// `below`, where given.
std::vector<uint8_t> StruckIndices(const Sieve& s, uint32_t n, uint64_t first, uint64_t span,
                                   uint64_t below = std::numeric_limits<uint64_t>::max()) {
    std::vector<uint8_t> struck(span, 0);
    for (uint64_t q : s.TablePrimes()) {
        if (q >= below) break;
        const uint64_t target = q - PowMod((q + 1) / 2, n, q);  // -2^-n
        const uint64_t diff = (target + q - first % q) % q;
        for (uint64_t i = diff % 2 == 0 ? diff / 2 : (diff + q) / 2; i < span; i += q) struck[i] = 1;
    }
    return struck;
}

// The bits of a cursor holding block b that differ from those indices.
size_t BlockMismatches(const Sieve::Cursor& c, const std::vector<uint8_t>& struck, uint64_t b) {
    size_t mismatches = 0;
    for (uint32_t i = 0; i < kSieveSize; ++i)
        mismatches += (c.bits()[i / 64] >> (i % 64) & 1) != struck[b * kSieveSize + i];
    return mismatches;
}

TEST(Sieve, PrimeTables) {
    // Long tables are built in two halves on two threads: the table must not show it.
    struct Row { uint32_t count; uint64_t last; };
    for (const Row& r : {Row{10'000, 104'743}, Row{800'000, 12'195'263}, Row{10'000'000, 179'424'691}})
        for (const uint32_t threads : {1u, 2u}) {
            Sieve s;
            s.BuildPrimeTable(r.count, threads);
            ASSERT_EQ(s.primeGaps().size(), r.count + 1u);
            EXPECT_EQ(s.primeGaps()[r.count], 0);
            const uint8_t head[] = {1, 1, 1, 2, 1};  // 3, 5, 7, 11, 13
            for (int i = 0; i < 5; ++i) EXPECT_EQ(s.primeGaps()[i], head[i]);
            uint64_t q = 1;
            for (uint32_t j = 0; j < r.count; ++j) q += 2 * s.primeGaps()[j];
            EXPECT_EQ(q, r.last) << r.count << " primes, " << threads << " threads";
        }
    // Every prime of a table, against a plain sieve of Eratosthenes over the odd numbers.
    {
        constexpr uint32_t kCount = 800'000;
        constexpr uint64_t kLimit = 12'195'263;  // its last prime
        std::vector<bool> composite(kLimit + 1, false);
        std::vector<uint64_t> expected;
        for (uint64_t i = 3; i <= kLimit; i += 2) {
            if (composite[i]) continue;
            expected.push_back(i);
            for (uint64_t c = i * i; c <= kLimit; c += 2 * i) composite[c] = true;
        }
        ASSERT_EQ(expected.size(), kCount);
        for (const uint32_t threads : {1u, 2u}) {
            Sieve s;
            s.BuildPrimeTable(kCount, threads);
            EXPECT_EQ(s.TablePrimes(), expected) << threads << " threads";
        }
    }
    // Where the halves meet, for table lengths around the two-thread threshold.
    for (const uint32_t count : {999'999u, 1'000'000u, 1'400'000u, 4'123'457u}) {
        Sieve one, two;
        one.BuildPrimeTable(count, 1);
        two.BuildPrimeTable(count, 2);
        EXPECT_EQ(one.primeGaps(), two.primeGaps()) << count;
    }
    // A table made longer goes on after its last prime (in halves, where they pay), and one made
    // shorter keeps its first primes: both are the table built afresh.
    struct Change { uint32_t from, to, threads; };
    for (const Change c : {Change{10'000, 800'000, 1}, Change{800'000, 1'100'000, 2}, Change{1'100'000, 2'600'000, 2},
                           Change{10, 11, 1}, Change{1'400'000, 800'000, 1}, Change{800'000, 10'000, 2}}) {
        Sieve changed, fresh;
        changed.BuildPrimeTable(c.from, c.threads);
        changed.BuildPrimeTable(c.to, c.threads);
        fresh.BuildPrimeTable(c.to, 1);
        EXPECT_EQ(changed.primeGaps(), fresh.primeGaps()) << c.from << " then " << c.to << " primes";
    }
}

TEST(Sieve, PrimeCountAndLimbCount) {
    EXPECT_EQ(PrimeCountFor(20), 10'000u);
    EXPECT_EQ(PrimeCountFor(21), 800'000u);
    EXPECT_EQ(PrimeCountFor(100), 1'400'000u);
    EXPECT_EQ(PrimeCountFor(1549), 9'800'000u);
    EXPECT_EQ(PrimeCountFor(1550), 10'000'000u);
    EXPECT_EQ(PrimeCountFor(4'000'000'000u), 10'000'000u);
    EXPECT_EQ(LimbCountFor(30'000'000'000'000, 50), 3u);
}

TEST(Sieve, StartOffsetExample) {
    // n = 8, k = 3, prime 5: 2^-8 = 1 (mod 5), so k = 9 is the first struck (9*256+1 = 5*461).
    Sieve s;
    Prime(s, 8, 3);
    EXPECT_EQ(s.FirstStrike(1), 3u);
}

// Every bit of the first blocks against the primes' own arithmetic: q strikes k exactly
// when k = -2^-n (mod q). Long runs of blocks cover the primes that wait several blocks.
TEST(Sieve, BlocksStrikeExactlyTheTablePrimeMultiples) {
    struct Row { uint32_t n; int64_t k; uint32_t blocks; uint32_t threads; };
    for (const Row& r : {Row{8, 3, 2, 1}, Row{20, 1'000'001, 2, 2}, Row{21, 5, 3, 1}, Row{100, 1'000'000'000'001, 20, 2},
                         Row{64, 7'777'777'777'777'777, 2, 3}, Row{50, 20'000'000'000'001, 24, 2}}) {
        const uint32_t kSpan = r.blocks * kSieveSize;  // sieve indices covered
        Sieve s;
        Prime(s, r.n, r.k, r.threads);
        const auto primes = s.TablePrimes();
        const uint64_t base = static_cast<uint64_t>(r.k);
        std::vector<bool> struck(kSpan, false);
        for (uint64_t q : primes) {
            const uint64_t target = (q - PowMod(PowMod(2, r.n, q), q - 2, q)) % q;  // -2^-n
            // base + 2i = target (mod q)  =>  i = (target - base) / 2 (mod q).
            const uint64_t diff = (target + q - base % q) % q;
            const uint64_t i0 = diff % 2 == 0 ? diff / 2 : (diff + q) / 2;
            for (uint64_t i = i0; i < kSpan; i += q) struck[i] = true;
        }
        // Hand out survivors until the two blocks are passed; a call that finds a block empty
        // to its end returns nothing but the next block's first k.
        std::vector<bool> handed(kSpan, false);
        for (;;) {
            uint64_t k = 0;
            const bool got = s.NextSurvivor(k);
            ASSERT_GE(k, base);
            ASSERT_EQ((k - base) % 2, 0u);
            if ((k - base) / 2 >= kSpan) break;
            if (got) {
                handed[(k - base) / 2] = true;
            } else {
                EXPECT_EQ((k - base) % (2 * uint64_t{kSieveSize}), 0u);
            }
        }
        size_t mismatches = 0;  // a survivor that should be struck, or the other way round
        for (uint32_t i = 0; i < kSpan; ++i) mismatches += handed[i] == struck[i];
        EXPECT_EQ(mismatches, 0u) << "n=" << r.n << " k=" << r.k << " threads=" << r.threads;
        // Spot-check against GMP: a multiplier whose candidate a small table prime divides is struck.
        for (uint32_t i = 0; i < 3000; i += 7) {
            bool divisible = false;
            for (size_t j = 0; j < 40 && !divisible; ++j) divisible = reference::Divides(primes[j], base + 2 * i, r.n);
            if (divisible) {
                EXPECT_TRUE(struck[i]) << base + 2 * i;
                EXPECT_FALSE(handed[i]) << base + 2 * i;
            }
        }
    }
}

// The bits of blocks sieved by cursors that take turns (a cursor's first block after block 0,
// one block skipped, ten skipped) against the table primes' own arithmetic. The primes from 131
// on skip the indices that 3 and 5 strike (the bucket primes those that 7 strikes too), whose
// residues depend on n and the first multiplier: fifteen consecutive odd first multipliers give
// every pair of them mod 3 and mod 5, and every residue mod 7. A sieve prepared for a last block
// (its buckets without the primes that first strike after it) strikes the blocks up to it the
// same, and refuses the block after it.
TEST(Sieve, BlocksOfCursorsTakingTurnsAreExact) {
    struct Row { uint32_t n; uint64_t first; uint32_t blocks; uint32_t threads; bool last = false; };
    std::vector<Row> rows;
    for (uint64_t j = 0; j < 15; ++j) rows.push_back({j % 2 ? 50u : 51u, 20'000'000'000'001 + 2 * j, 3, static_cast<uint32_t>(1 + j % 3)});
    const uint64_t top = uint64_t{1} << 63;
    rows.push_back({64, top - 1 - 3 * uint64_t{kSieveSize}, 12, 2});  // the last blocks below 2^63, and past it
    rows.push_back({300, top - 1 - 40 * uint64_t{kSieveSize} - 2 * 7, 12, 3});
    rows.push_back({100, 1'000'000'000'001, 12, 1});
    rows.push_back({100, 1'000'000'000'001, 12, 1, true});
    rows.push_back({1000, 1'000'000'001, 3, 2, true});
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "n=" << r.n << " first=" << r.first << " threads=" << r.threads
                                        << (r.last ? " with a last block" : ""));
        Sieve s;
        s.Prepare(r.n, r.first, r.threads, r.last ? r.blocks - 1 : Sieve::kNoLastBlock);
        const std::vector<uint8_t> struck = StruckIndices(s, r.n, r.first, uint64_t{r.blocks} * kSieveSize);
        // Cursor 2 takes block 0 and the last one (ten skipped when there are twelve), cursor 1
        // begins at block 2, and cursors 0 and 1 take turns in between.
        Sieve::Cursor cursors[3];
        for (uint32_t b = 0; b < r.blocks; ++b) {
            Sieve::Cursor& c = cursors[b == 0 || b + 1 == r.blocks ? 2 : b % 2];
            s.SieveBlock(b, c);
            ASSERT_EQ(BlockMismatches(c, struck, b), 0u) << "block " << b;
        }
        if (r.last) EXPECT_THROW(s.SieveBlock(r.blocks, cursors[0]), std::logic_error);
    }
}

// A sieve prepared with kMax leaves out of the last block the strikes that fall well after kMax,
// and checks a clear bit from there on one by one: the survivors handed out, up to and with the
// first at or beyond kMax, are those of the table primes' own arithmetic. With no margin, the
// checks decide: kMax falls on a multiplier that only a bucket prime strikes (which then gets no
// entry), or at a segment's end, after which the block is not sieved at all (its cursor held
// another block before).
TEST(Sieve, LastBlockEndsWithTheFirstSurvivorAfterKMax) {
    struct Row { uint32_t n; uint64_t first; uint32_t blocks; uint32_t threads; uint32_t margin; bool onBucketStrike; uint64_t kMaxIndex; };
    const Row rows[] = {
        {50, 20'000'000'000'001, 1, 1, 0, true, 60'000},        {50, 20'000'000'000'001, 1, 2, 0, true, 900'000},
        {51, 7, 2, 1, 0, true, kSieveSize + 300'000},          {51, 7, 2, 2, 0, true, kSieveSize + 5'000},
        {50, 20'000'000'000'001, 1, 2, 0, false, 99'999},      {50, 20'000'000'000'001, 1, 1, Sieve::kEndMargin, true, 60'000},
        {50, 3, 1, 1, 0, false, 0},                            {60, 1'000'001, 2, 2, 0, false, 2 * kSieveSize - 1},
        {50, 20'000'000'000'001, 1, 1, 0, true, kSieveSize - 200}, {51, 7, 2, 2, 0, false, kSieveSize + 255'999},
        {20, 1, 1, 1, 0, false, 255'999},                      {8, 1, 1, 2, 0, false, 700'001},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "n=" << r.n << " first=" << r.first << " threads=" << r.threads
                                        << " margin " << r.margin << " from index " << r.kMaxIndex);
        Sieve s;
        s.BuildPrimeTable(PrimeCountFor(r.n));
        const uint64_t span = uint64_t{r.blocks} * kSieveSize;
        const std::vector<uint8_t> struck = StruckIndices(s, r.n, r.first, span);
        uint64_t x = r.kMaxIndex;
        if (r.onBucketStrike) {  // the next multiplier that a bucket prime strikes and no smaller prime
            const std::vector<uint8_t> small = StruckIndices(s, r.n, r.first, span, kSieveSize);
            while (x < span && !(struck[x] && !small[x])) ++x;
            ASSERT_LT(x, span);
        }
        const int64_t kMax = static_cast<int64_t>(r.first + 2 * x);
        std::vector<uint64_t> expected;
        bool ends = false;
        for (uint64_t i = 0; i < span && !ends; ++i)
            if (!struck[i]) {
                expected.push_back(r.first + 2 * i);
                ends = r.first + 2 * i >= static_cast<uint64_t>(kMax);
            }
        s.SetEndMargin(r.margin);
        s.Prepare(r.n, r.first, r.threads, r.blocks - 1, kMax);
        std::vector<uint64_t> got;
        Sieve::Cursor cursor;
        bool ended = false;
        for (uint32_t b = 0; b < r.blocks && !ended; ++b) {
            s.SieveBlock(b, cursor);
            std::vector<uint64_t> out(500);
            for (uint32_t from = 0;;) {
                const Sieve::Take take = s.Survivors(cursor, kMax, from, out.data(), 500);
                got.insert(got.end(), out.begin(), out.begin() + take.count);
                ended = take.ends;
                if (take.done) break;
            }
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "last handed out " << (got.empty() ? 0 : got.back()) << ", expected "
                                     << (expected.empty() ? 0 : expected.back());
        // Asked for the last block's survivors with no end, the sieve hands out no multiplier
        // that a left-out prime strikes (where few bits after kMax are clear: each is checked).
        if (span - x < 1000) {
            const uint64_t last = span - kSieveSize;
            std::vector<uint64_t> all, out(kSieveSize);
            for (uint64_t i = last; i < span; ++i)
                if (!struck[i]) all.push_back(r.first + 2 * i);
            uint32_t from = 0;
            const Sieve::Take take = s.Survivors(cursor, std::numeric_limits<int64_t>::max(), from, out.data(), kSieveSize);
            EXPECT_TRUE(std::vector<uint64_t>(out.begin(), out.begin() + take.count) == all);
        }
    }
}

// A task of many exponents with a short range each prepares one sieve for one exponent after
// the other; where the range is short, each prime's 2^-n is kept from the second exponent on and
// the next exponent's taken from it. Every step strikes its blocks as the primes' own arithmetic
// says: the next exponent (from another first multiplier, one of 2^50 or more, on two threads,
// which split the table where its length puts the split, before and after it grows), one whose
// table is longer (the primes it gained computed afresh, on one thread and on two) or which does
// not follow the last (all computed afresh), and a long range between short ones.
TEST(Sieve, ConsecutiveExponentsOfShortRanges) {
    struct Step { uint32_t n; uint64_t first; uint32_t threads; uint32_t lastBlock; };
    const uint64_t big = (uint64_t{1} << 55) + 1;
    const Step steps[] = {{48, 1, 2, 0},   {49, 1, 1, 0},   {50, 1, 1, 0},    {51, 7, 1, 0},
                          {52, big, 2, 1}, {53, big, 2, 1}, {55, big, 1, 0},  {56, 3, 1, 20},
                          {57, 3, 2, 0},   {58, 3, 2, 0},   {57, 3, 1, 0},    {58, 1'000'001, 1, 2},
                          {98, 5, 1, 0},   {99, 5, 2, 0},   {100, 5, 2, 6},   {101, 5, 2, 0}};
    Sieve s;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "n=" << step.n << " first=" << step.first << " threads=" << step.threads
                                        << " last block " << step.lastBlock);
        s.Prepare(step.n, step.first, step.threads, step.lastBlock);
        const std::vector<uint8_t> struck =
            StruckIndices(s, step.n, step.first, uint64_t{step.lastBlock + 1} * kSieveSize);
        Sieve::Cursor cursor;
        for (uint32_t b = 0; b <= step.lastBlock; ++b) {
            s.SieveBlock(b, cursor);
            ASSERT_EQ(BlockMismatches(cursor, struck, b), 0u) << "block " << b;
        }
    }
}

// A block's survivors taken in pieces of any size (by the word, a word's worth and a little
// more or less, or all at once), from any index, are the same as one at a time.
TEST(Sieve, SurvivorsInPiecesOfAnySize) {
    Sieve s;
    s.Prepare(50, 20'000'000'000'001);
    Sieve::Cursor cursor;
    s.SieveBlock(0, cursor);
    const int64_t kNoEnd = std::numeric_limits<int64_t>::max();
    std::vector<uint64_t> one;
    for (uint32_t from = 0;;) {
        uint64_t k = 0;
        const Sieve::Take take = s.Survivors(cursor, kNoEnd, from, &k, 1);
        if (take.count) one.push_back(k);
        if (take.done) break;
    }
    ASSERT_GT(one.size(), 10'000u);
    for (uint32_t limit : {2u, 63u, 64u, 65u, 71u, 1000u, 4099u, kSieveSize}) {
        for (uint32_t start : {0u, 37u}) {
            std::vector<uint64_t> got, piece(limit);
            uint32_t from = start;
            for (;;) {
                const Sieve::Take take = s.Survivors(cursor, kNoEnd, from, piece.data(), limit);
                ASSERT_LE(take.count, limit);
                got.insert(got.end(), piece.begin(), piece.begin() + take.count);
                if (take.done) break;
            }
            const auto expected = std::vector<uint64_t>(
                std::lower_bound(one.begin(), one.end(), 20'000'000'000'001 + 2 * uint64_t{start}), one.end());
            EXPECT_TRUE(got == expected) << "limit " << limit << " from " << start;
        }
    }
}

TEST(Sieve, SmallCandidatesAreAllStruck) {
    // For n <= 20 every p below 2^16 is a table prime or has a factor below 256.
    Sieve s;
    Prime(s, 8, 3);
    uint64_t k = 0;
    ASSERT_TRUE(s.NextSurvivor(k));
    EXPECT_GE(k << 8, uint64_t{1} << 16);
}

TEST(Sieve, EmptyBlockMovesToTheNextBlock) {
    Sieve s;
    Prime(s, 30, 1'000'001);
    uint64_t k = 0;
    ASSERT_TRUE(s.NextSurvivor(k));  // fills the first block
    std::fill(s.blockBits(), s.blockBits() + kSieveSize / 64, ~uint64_t{0});  // nothing left in it
    EXPECT_FALSE(s.NextSurvivor(k));
    EXPECT_EQ(k, 1'000'001 + 2 * uint64_t{kSieveSize});
    EXPECT_EQ(s.position(), kSieveSize + 1);
    ASSERT_TRUE(s.NextSurvivor(k));  // the next call refills
    EXPECT_GE(k, 1'000'001 + 2 * uint64_t{kSieveSize});
}

TEST(Sieve, NeverHandsOutMultipliersOfTwoToTheSixtyThree) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    Sieve s;
    Prime(s, 50, max - 2 * 5000);
    uint64_t last = 0, k = 0;
    int count = 0;
    while (s.NextSurvivor(k)) {
        ASSERT_GT(k, last);
        last = k;
        ++count;
    }
    EXPECT_GT(count, 0);
    EXPECT_EQ(k, static_cast<uint64_t>(max));  // the end of the exponent, without passing 2^63 - 1
}

}  // namespace
}  // namespace vontal
