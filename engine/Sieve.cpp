// The small-prime sieve that feeds the candidate test.
#include "Sieve.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vontal {

namespace {

constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr uint32_t kBlockWords = kSieveSize / 64;  // 16,000: a block is whole words
static_assert(kSieveSize % 64 == 0);
// Segments of a block that fit the first-level cache (32 KiB), and the primes that strike each
// often enough to be struck segment by segment; longer ones go through the whole block at once
// (a visit of a prime costs more than its few strikes in the second-level cache), and from
// kFewLimit on they strike a block at most kMaxFew + 1 times. Only the primes struck segment by
// segment skip along the wheel: for the longer ones, finding a prime's place on the wheel each
// block cost more than the strikes it saves (through the block, a fifth more time than a plain
// step).
constexpr uint32_t kSegmentWords = 4000;
static_assert(kBlockWords % kSegmentWords == 0);
constexpr uint32_t kSegmentPrimeLimit = 16384;
constexpr uint32_t kFewLimit = 128000;
constexpr uint32_t kMaxFew = kSieveSize / kFewLimit - 1;
static_assert(kMaxFew == 7);
// Primes whose first strikes are computed side by side.
constexpr uint32_t kRootChunk = 256;
// Below this many primes a second thread costs more than it saves in the preparation.
constexpr uint32_t kParallelPrimes = 200'000;
// The vector look-up of the bucket primes' first kept strikes takes primes below this (every
// table's: the 10,000,000th odd prime is 179,424,691).
constexpr uint64_t kVectorWheelPrimes = uint64_t{1} << 28;
// Primes below this are taken by whole words from a pattern of their own.
constexpr uint32_t kWordPatternLimit = 128;
constexpr uint32_t kPatternPeriodBits = 3 * 5 * 7 * 11 * 13 * 17;  // the class's kPatternPeriod

inline void Strike(uint64_t* bits, uint32_t i) { bits[i / 64] |= uint64_t{1} << (i % 64); }

// Strikes the wheel's kept indices of a prime q from i (one of them) below end and returns the
// first at or beyond end; steps holds the 8 steps of the cycle from i on (in units of q, 4 bits
// each). A whole cycle of 8 strikes per round, then what is left of one.
inline uint32_t WheelRun(uint64_t* bits, uint32_t i, uint32_t q, uint32_t steps, uint32_t end) {
    const uint32_t a1 = (steps & 15) * q;
    const uint32_t a2 = a1 + (steps >> 4 & 15) * q;
    const uint32_t a3 = a2 + (steps >> 8 & 15) * q;
    const uint32_t a4 = a3 + (steps >> 12 & 15) * q;
    const uint32_t a5 = a4 + (steps >> 16 & 15) * q;
    const uint32_t a6 = a5 + (steps >> 20 & 15) * q;
    const uint32_t a7 = a6 + (steps >> 24 & 15) * q;
    const uint32_t cycle = 15 * q;
    if (end > a7) {
        for (const uint32_t last = end - a7; i < last; i += cycle) {
            Strike(bits, i);
            Strike(bits, i + a1);
            Strike(bits, i + a2);
            Strike(bits, i + a3);
            Strike(bits, i + a4);
            Strike(bits, i + a5);
            Strike(bits, i + a6);
            Strike(bits, i + a7);
        }
    }
    // Fewer than 8 are left below end.
    if (i >= end) return i;
    Strike(bits, i);
    if (i + a1 >= end) return i + a1;
    Strike(bits, i + a1);
    if (i + a2 >= end) return i + a2;
    Strike(bits, i + a2);
    if (i + a3 >= end) return i + a3;
    Strike(bits, i + a3);
    if (i + a4 >= end) return i + a4;
    Strike(bits, i + a4);
    if (i + a5 >= end) return i + a5;
    Strike(bits, i + a5);
    if (i + a6 >= end) return i + a6;
    Strike(bits, i + a6);
    return i + a7;
}

// The word patterns of 19 to 127 into the `length` words of a segment whose first word is word
// `firstWord` of the exponent: each pattern's words in runs up to the end of its period.
template <class Pattern>
[[gnu::always_inline]] inline void OrWordPatterns(uint64_t* __restrict segment, uint32_t length, const Pattern* patterns,
                                                  size_t count, const uint64_t* __restrict words, uint64_t firstWord) {
    for (size_t j = 0; j < count; ++j) {
        const uint64_t* __restrict from = words + patterns[j].start;
        const uint32_t q = patterns[j].prime;
        uint32_t at = static_cast<uint32_t>(firstWord % q);
        for (uint32_t w = 0; w < length;) {
            const uint32_t run = std::min(q - at, length - w);
            for (uint32_t i = 0; i < run; ++i) segment[w + i] |= from[at + i];
            w += run;
            at = 0;
        }
    }
}

// What the processor has for the sieve's faster paths, found once: BMI2's shifts (the small
// primes' step, see StrikeSmallPrimesIn); 256-bit steps; AVX-512 (the 512-bit forms of the
// 256-bit instructions, with 64-bit products and conversions: every part the AVX-512 functions
// below are compiled for); and instructions that count and find bits (popcnt, tzcnt, blsr).
struct SieveCpu {
    bool bmi2 = false, avx2 = false, avx512 = false, bitInstructions = false;
};
const SieveCpu kCpu = [] {
    SieveCpu c;
#if defined(__x86_64__)
    __builtin_cpu_init();
    c.bmi2 = __builtin_cpu_supports("bmi2");
    c.avx2 = __builtin_cpu_supports("avx2");
    c.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
    c.bitInstructions = __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
#endif
    return c;
}();
// A segment's words from the patterns, kFillWords at a time, each chunk's words kept in registers
// while every pattern is ORed into them and stored once: the 3-to-17 pattern from bit `pos` of
// its period on (read across two words, whatever the shift), then each word pattern from its
// place, which moves on by kFillWords mod its prime a chunk (the patterns' words go on for
// kFillWords past their period, so that a chunk's words are read in one run). `length` is taken
// up to a whole chunk: the words after it, up to the chunk's end, are written too.
constexpr uint32_t kFillWords = 32;
static_assert(kSegmentWords % kFillWords == 0);
constexpr uint32_t kMaxWordPatterns = 64;

template <class Pattern>
[[gnu::always_inline]] inline void FillSegment(uint64_t* __restrict segment, uint32_t length,
                                               const uint64_t* __restrict pattern, uint32_t pos,
                                               const Pattern* patterns, size_t count,
                                               const uint64_t* __restrict words, uint64_t firstWord) {
    uint32_t at[kMaxWordPatterns];
    for (size_t j = 0; j < count; ++j) at[j] = static_cast<uint32_t>(firstWord % patterns[j].prime);
    for (uint32_t w = 0; w < length; w += kFillWords) {
        uint64_t acc[kFillWords];
        const uint64_t* from = pattern + pos / 64;
        const uint32_t shift = pos % 64;
        for (uint32_t t = 0; t < kFillWords; ++t) acc[t] = (from[t] >> shift) | ((from[t + 1] << 1) << (63 - shift));
        pos += kFillWords * 64;
        if (pos >= kPatternPeriodBits) pos -= kPatternPeriodBits;
        for (size_t j = 0; j < count; ++j) {
            const uint64_t* __restrict p = words + patterns[j].start + at[j];
            for (uint32_t t = 0; t < kFillWords; ++t) acc[t] |= p[t];
            const uint32_t q = patterns[j].prime;
            at[j] += kFillWords % q;
            if (at[j] >= q) at[j] -= q;
        }
        for (uint32_t t = 0; t < kFillWords; ++t) segment[w + t] = acc[t];
    }
}

#define VONTAL_FILL_SEGMENT(name, target)                                                                      \
    template <class Pattern>                                                                                   \
    target void name(uint64_t* segment, uint32_t length, const uint64_t* pattern, uint32_t pos,                \
                     const Pattern* patterns, size_t count, const uint64_t* words, uint64_t firstWord) {       \
        FillSegment(segment, length, pattern, pos, patterns, count, words, firstWord);                         \
    }
VONTAL_FILL_SEGMENT(FillSegmentPlain, )
#if defined(__x86_64__)
VONTAL_FILL_SEGMENT(FillSegmentAvx2, __attribute__((target("avx2"))))
VONTAL_FILL_SEGMENT(FillSegmentAvx512, __attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw"))))
#else
VONTAL_FILL_SEGMENT(FillSegmentAvx2, )
VONTAL_FILL_SEGMENT(FillSegmentAvx512, )
#endif
#undef VONTAL_FILL_SEGMENT

// Index 0 of block b mod 15, for the wheel.
inline uint32_t BlockStart15(uint64_t b) { return static_cast<uint32_t>(b % 15 * (kSieveSize % 15) % 15); }

template <uint32_t C>
inline void StrikeFew(uint64_t* bits, uint32_t* offsets, const uint32_t* primes, size_t from, size_t to) {
    for (size_t j = from; j < to; ++j) {
        const uint32_t q = primes[j];
        uint32_t i = offsets[j];
        for (uint32_t t = 0; t < C; ++t, i += q) Strike(bits, i);
        const bool inside = i < kSieveSize;
        Strike(bits, inside ? i : kSieveSize);
        offsets[j] = (inside ? i + q : i) - kSieveSize;
    }
}

}  // namespace

// A page of bucket entries, aligned to its size, so that an entry pointer tells by its low bits
// when its page is full. Buckets are lists of pages; used pages go back to a free list, so that
// after the first blocks of an exponent no page is allocated.
struct alignas(Sieve::kPageBytes) Sieve::BucketPage {
    static constexpr uint32_t kEntries = (kPageBytes - sizeof(void*)) / sizeof(BucketEntry);
    BucketEntry entries[kEntries];
    BucketPage* next;
};
static_assert(sizeof(Sieve::BucketPage) == Sieve::kPageBytes);

namespace {
inline bool PageFull(const void* end) {
    return (reinterpret_cast<uintptr_t>(end) & (Sieve::kPageBytes - 1)) == Sieve::kPageBytes - sizeof(void*);
}
}  // namespace

// Bucket pages come in slabs of 2 MiB, aligned to their size: one allocation for 256 pages, and
// on Linux one huge page of memory where the system gives them on request (the bucket step
// writes all over the ring's pages, which took a translation miss and a page fault per 4 KiB).
namespace {
constexpr size_t kSlabBytes = size_t{2} << 20;
static_assert(kSlabBytes % Sieve::kPageBytes == 0);
}

Sieve::~Sieve() {
    for (const BucketStore* store : {&buckets_, &aheadBuckets_})
        for (void* slab : store->slabs) ::operator delete(slab, std::align_val_t{kSlabBytes});
}

uint32_t PrimeCountFor(uint32_t n) {
    if (n <= 20) return 10'000;
    const uint64_t count = static_cast<uint64_t>(n / 50) * 300'000 + 800'000;
    return static_cast<uint32_t>(std::min<uint64_t>(count, 10'000'000));
}

std::vector<uint64_t> Sieve::TablePrimes() const {
    std::vector<uint64_t> primes;
    uint64_t q = 1;
    for (uint32_t j = 0; j < primeCount_; ++j) {
        q += 2 * primeGaps_[j];
        primes.push_back(q);
    }
    return primes;
}

namespace {

// Runs upper() on a thread of its own while lower() runs on this one, and returns once both have
// ended, rethrowing a failure of either. Where no thread can be had it runs neither and returns
// false: the caller then does the whole on this thread.
template <class Upper, class Lower>
bool RunBesides(Upper&& upper, Lower&& lower) {
    std::exception_ptr failure;
    std::thread thread;
    try {
        thread = std::thread([&] {
            try {
                upper();
            } catch (...) {
                failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    try {
        lower();
    } catch (...) {
        thread.join();
        throw;
    }
    thread.join();
    if (failure) std::rethrow_exception(failure);
    return true;
}

// The odd numbers that 3, 5, 7, 11 or 13 divide: bit t stands for the odd number 2t + 1 (mod
// 30,030), over one period of 15,015 bits and then its first bits again, so that 64 bits from any
// place of the period can be read as one word. A segment takes these primes' strikes from it a
// word at a time: they are 42% of the strikes of the odd numbers up to 180,000,000.
constexpr std::array<uint32_t, 5> kOddPatternPrimes = {3, 5, 7, 11, 13};
constexpr uint32_t kOddPatternPeriod = 3 * 5 * 7 * 11 * 13;
const std::array<uint64_t, kOddPatternPeriod / 64 + 3> kOddPattern = [] {
    std::array<uint64_t, kOddPatternPeriod / 64 + 3> words{};
    for (uint32_t t = 0; t < 64 * words.size(); ++t)
        for (const uint32_t p : kOddPatternPrimes)
            if ((2 * (t % kOddPatternPeriod) + 1) % p == 0) words[t / 64] |= uint64_t{1} << (t % 64);
    return words;
}();
// The 64 bits of the pattern from bit t (t below the period) on.
inline uint64_t OddPatternWord(uint32_t t) {
    const uint32_t w = t / 64, s = t % 64;
    return s ? kOddPattern[w] >> s | kOddPattern[w + 1] << (64 - s) : kOddPattern[w];
}

// The odd primes of [lo, hi) (lo odd, from 3 on), by a sieve of Eratosthenes a first-level-cache
// segment at a time (bit b of a segment stands for lo + 2b): 3 to 13 from the pattern above, the
// other odd primes whose square is below hi one by one. Appends to gaps the half-gap of each prime
// found from the one before it, the first from `last` (an odd number below lo), until gaps holds
// `size` of them; last becomes the last prime appended.
void AppendOddPrimes(uint64_t lo, uint64_t hi, const std::vector<uint64_t>& sieving, uint64_t& last,
                     std::vector<uint8_t>& gaps, size_t size) {
    constexpr uint32_t kBits = uint32_t{1} << 18;
    std::vector<uint64_t> composite(kBits / 64);
    // The primes struck one by one, and the bit of each one's next odd multiple (from its square
    // on), counted from the segment in hand. Every bit index stays below 2^32: hi − lo is at
    // most a few hundred million here.
    std::vector<uint32_t> primes, next;
    for (const uint64_t p : sieving) {
        if (p <= kOddPatternPrimes.back()) continue;
        uint64_t c = std::max(p * p, (lo + p - 1) / p * p);
        if (c % 2 == 0) c += p;
        if (c >= hi) continue;
        primes.push_back(static_cast<uint32_t>(p));
        next.push_back(static_cast<uint32_t>((c - lo) / 2));
    }
    uint32_t phase = static_cast<uint32_t>((lo - 1) / 2 % kOddPatternPeriod);  // of the segment's bit 0
    for (uint64_t segment = lo; segment < hi && gaps.size() < size; segment += 2 * uint64_t{kBits}) {
        for (uint32_t w = 0; w < kBits / 64; ++w) {
            composite[w] = OddPatternWord(phase);
            phase += 64;
            if (phase >= kOddPatternPeriod) phase -= kOddPatternPeriod;
        }
        // The pattern strikes 3 to 13 themselves.
        if (segment <= kOddPatternPrimes.back())
            for (const uint64_t p : kOddPatternPrimes)
                if (p >= segment) composite[(p - segment) / 2 / 64] &= ~(uint64_t{1} << ((p - segment) / 2 % 64));
        uint64_t* __restrict bits = composite.data();
        for (size_t i = 0; i < primes.size(); ++i) {
            const uint32_t p = primes[i];
            uint32_t b = next[i];
            for (; b < kBits; b += p) bits[b / 64] |= uint64_t{1} << (b % 64);
            next[i] = b - kBits;
        }
        const uint64_t end = std::min(segment + 2 * uint64_t{kBits}, hi);  // exclusive
        for (uint32_t w = 0; w < kBits / 64; ++w) {
            for (uint64_t free = ~composite[w]; free; free &= free - 1) {
                const uint64_t q = segment + 2 * (64 * uint64_t{w} + static_cast<uint64_t>(__builtin_ctzll(free)));
                if (q >= end || gaps.size() == size) return;
                gaps.push_back(static_cast<uint8_t>((q - last) / 2));
                last = q;
            }
        }
    }
}

}  // namespace

void Sieve::BuildPrimeTable(uint32_t count, uint32_t threads) {
    const bool built = primeCount_ > 0 && primeGaps_.size() == static_cast<size_t>(primeCount_) + 1;
    if (built && count == primeCount_) return;  // as before
    if (built && count < primeCount_) {  // the first count primes of the table in hand
        primeGaps_.resize(static_cast<size_t>(count) + 1);
        primeGaps_[count] = 0;
        primeCount_ = count;
        return;
    }
    // A longer table goes on after the last prime of the one in hand (from n = 50 on, every 50
    // exponents add 300,000 primes to the millions before them); else it begins at 3.
    uint64_t found = 0, previous = 1;  // primes in the table, and the last of them
    if (built) {
        found = primeCount_;
        for (uint32_t j = 0; j < primeCount_; ++j) previous += 2 * static_cast<uint64_t>(primeGaps_[j]);
    }
    primeCount_ = count;
    // N (ln N + 0.67 ln ln N) exceeds the (N+1)-th prime for every N that occurs here.
    const long double nl = count < 16 ? 16.0L : static_cast<long double>(count);
    const uint64_t limit =
        static_cast<uint64_t>((0.67L * std::log(std::log(nl)) + std::log(nl)) * nl) + 200;
    // The odd primes up to the square root of the limit, by a plain sieve of Eratosthenes.
    uint64_t root = static_cast<uint64_t>(std::sqrt(static_cast<double>(limit))) + 2;
    std::vector<uint8_t> small(root + 1, 1);
    std::vector<uint64_t> sieving;  // odd primes p with p^2 <= limit
    for (uint64_t i = 3; i <= root; i += 2) {
        if (!small[i]) continue;
        if (i * i <= limit) sieving.push_back(i);
        for (uint64_t c = i * i; c <= root; c += 2 * i) small[c] = 0;
    }
    // Then the odd numbers after the last prime up to the limit, in two halves on two threads
    // where there are two and the primes to find are many enough to repay a thread. The lower
    // half goes straight into the table; the upper half's gaps are counted from the odd number
    // before its first, and its first gap is set again from the lower half's last prime.
    constexpr uint32_t kParallelCount = 1'000'000;
    const uint64_t lo = previous + 2, hi = limit + 1, middle = (lo + hi) / 2 | 1;
    primeGaps_.resize(found);  // without its 0
    primeGaps_.reserve(static_cast<size_t>(count) + 1);
    std::vector<uint8_t> upperGaps;
    uint64_t upperLast = middle - 2;
    const bool halves =
        threads >= 2 && count - found >= kParallelCount &&
        RunBesides(
            [&] {
                upperGaps.reserve(count - found);
                AppendOddPrimes(middle, hi, sieving, upperLast, upperGaps, count - found);
            },
            [&] { AppendOddPrimes(lo, middle, sieving, previous, primeGaps_, count); });
    if (!halves) {
        AppendOddPrimes(lo, hi, sieving, previous, primeGaps_, count);
    } else if (primeGaps_.size() < count && !upperGaps.empty()) {
        const uint64_t upperFirst = middle - 2 + 2 * uint64_t{upperGaps[0]};
        primeGaps_.push_back(static_cast<uint8_t>((upperFirst - previous) / 2));
        const size_t take = std::min(upperGaps.size() - 1, count - primeGaps_.size());
        primeGaps_.insert(primeGaps_.end(), upperGaps.begin() + 1, upperGaps.begin() + 1 + static_cast<ptrdiff_t>(take));
    }
    if (primeGaps_.size() != count) throw std::logic_error("prime table: fewer primes than its bound promises");
    primeGaps_.push_back(0);
}

void Sieve::Prepare(uint32_t n, uint64_t first, uint32_t threads, uint64_t lastBlock, int64_t kMax) {
    const uint32_t previous = preparedExponent_;
    preparedExponent_ = 0;  // until this preparation has ended
    BuildPrimeTable(PrimeCountFor(n), threads);
    first_ = first;
    lastBlock_ = lastBlock;
    exactEnd_ = kSieveSize;
    if (lastBlock != kNoLastBlock) {
        // The index of the first multiplier at or beyond kMax in the last block (0 when kMax lies
        // before it), and the margin after it.
        const uint64_t start = BlockStartK(lastBlock), bound = kMax > 0 ? static_cast<uint64_t>(kMax) : 0;
        const uint64_t endIndex = bound > start ? (bound - start + 1) / 2 : 0;
        if (endIndex + endMargin_ < kSieveSize) exactEnd_ = static_cast<uint32_t>(endIndex + endMargin_);
    }
    ++generation_;
    SplitPrimes();
    BuildWheel(n, first);
    const bool follows = previous != 0 && n == previous + 1;
    if (!TakeAhead(first, follows)) {
        ResetBuckets(buckets_);
        ComputeRoots(n, first, threads, follows);
    }
    bucketBlock_.store(0, std::memory_order_release);
    BuildWordPatterns();
    nextBlock_ = 0;
    pos_ = kSieveSize;
    preparedExponent_ = n;
}

// Which table primes are taken how: see the class comment. It depends on the table alone, and so
// on its length: an exponent whose table is the last one's keeps the split.
void Sieve::SplitPrimes() {
    if (splitCount_ == primeCount_) return;
    splitCount_ = primeCount_;
    uint32_t q = 1, j = 0;
    for (; j < kPatternPrimes && j < primeCount_; ++j) q += 2 * primeGaps_[j];
    for (; j < primeCount_ && q + 2 * primeGaps_[j] < kWordPatternLimit; ++j) q += 2 * primeGaps_[j];
    firstStruck_ = j;
    struckPrimes_.clear();
    blockRemainders_.clear();
    for (; j < primeCount_ && q + 2 * primeGaps_[j] < kSieveSize; ++j) {
        q += 2 * primeGaps_[j];
        struckPrimes_.push_back(q);
        blockRemainders_.push_back(kSieveSize % q);
    }
    firstBucket_ = j;
    for (; j < primeCount_; ++j) q += 2 * primeGaps_[j];
    largestPrime_ = q;
    segmentPrimes_ = 0;
    while (segmentPrimes_ < struckPrimes_.size() && struckPrimes_[segmentPrimes_] < kSegmentPrimeLimit) ++segmentPrimes_;
    wheelPrimes_ = segmentPrimes_;
    blockPrimes_ = segmentPrimes_;
    while (blockPrimes_ < struckPrimes_.size() && struckPrimes_[blockPrimes_] < kFewLimit) ++blockPrimes_;
    size_t to = blockPrimes_;
    for (uint32_t few = kMaxFew; few >= 1; --few) {
        while (to < struckPrimes_.size() && kSieveSize / struckPrimes_[to] >= few) ++to;
        fewEnds_[few] = to;
    }
}

// The index that q strikes (mod q), for q = 3, 5 or 7: (first + 2i)·2^n + 1 = 0 (mod q).
uint32_t Sieve::WheelRoot(uint32_t n, uint64_t first, uint32_t q) {
    uint32_t power = 1;
    for (uint32_t e = 0; e < n % (q - 1); ++e) power = power * 2 % q;  // 2^(q-1) = 1 (mod q)
    for (uint32_t i = 0;; ++i)
        if ((static_cast<uint32_t>(first % q) + 2 * i) % q * power % q == q - 1) return i;
}

// The wheels for exponent n from `first` on: of 3 and 5 for the segment primes (which indices
// mod 15 neither strikes, and the steps from each of them), and of 3, 5 and 7 for the bucket
// primes.
void Sieve::BuildWheel(uint32_t n, uint64_t first) {
    const uint32_t r3 = WheelRoot(n, first, 3), r5 = WheelRoot(n, first, 5);
    wheelKept_ = 0;
    for (uint32_t u = 0; u < 15; ++u)
        if (u % 3 != r3 && u % 5 != r5) wheelKept_ |= uint32_t{1} << u;
    std::fill(std::begin(wheelSteps_), std::end(wheelSteps_), 0);
    std::fill(std::begin(wheelToKept_), std::end(wheelToKept_), 0);
    for (uint32_t qm = 1; qm < 15; ++qm) {
        if (qm % 3 == 0 || qm % 5 == 0) continue;  // no prime above 5
        for (uint32_t u = 0; u < 15; ++u) {
            uint8_t steps = 0;
            for (uint32_t v = u; !(wheelKept_ >> v & 1); v = (v + qm) % 15) ++steps;
            wheelToKept_[qm * 16 + u] = steps;
        }
        for (uint32_t u = 0; u < 15; ++u) {
            if (!(wheelKept_ >> u & 1)) continue;
            uint32_t steps = 0, v = u;
            for (uint32_t s = 0; s < 8; ++s) {
                uint32_t d = 0;
                do {
                    v = (v + qm) % 15;
                    ++d;
                } while (!(wheelKept_ >> v & 1));
                steps |= d << (4 * s);
            }
            wheelSteps_[qm * 16 + u] = steps;
        }
    }
    BuildBucketWheel(r3, r5, WheelRoot(n, first, 7), bucketWheel_);
}

// The bucket primes' wheel of 3, 5 and 7, which strike the indices r3, r5 and r7 modulo each.
void Sieve::BuildBucketWheel(uint32_t r3, uint32_t r5, uint32_t r7, BucketWheel& wheel) {
    bool keptIndex[kBucketWheel];  // looked up, not computed with three divisions each time
    for (uint32_t u = 0; u < kBucketWheel; ++u) keptIndex[u] = u % 3 != r3 && u % 5 != r5 && u % 7 != r7;
    const auto kept = [&](uint32_t u) { return keptIndex[u]; };
    uint32_t order = 0;
    for (uint32_t u = 0; u < kBucketWheel; ++u) wheel.keptOrder[u] = static_cast<uint8_t>(kept(u) ? order++ : 0);
    for (uint32_t qm = 0; qm < kBucketWheel; ++qm) {
        if (!(qm % 3 && qm % 5 && qm % 7)) continue;
        const uint32_t c = kPrimeClass[qm];
        uint8_t* const toKept = wheel.toKept + qm * kBucketWheel;
        for (uint32_t u = 0; u < kBucketWheel; ++u) {
            uint8_t steps = 0;
            for (uint32_t v = u; !kept(v); v = (v + qm) % kBucketWheel) ++steps;
            toKept[u] = steps;
        }
        // From a kept index: one step, then on to the next kept one (three residues struck out
        // of 3, 5 and 7 cover at most four indices in a row).
        for (uint32_t u = 0; u < kBucketWheel; ++u) {
            if (!kept(u)) continue;
            const uint32_t steps = 1 + toKept[(u + qm) % kBucketWheel];
            if (steps > kBucketLongestStep) throw std::logic_error("a step of the bucket wheel is too long");
            const uint32_t v = (u + steps * qm) % kBucketWheel;
            wheel.next[c * kBucketKept + wheel.keptOrder[u]] = steps | (c * kBucketKept + wheel.keptOrder[v]) << kIndexBits;
        }
    }
}

namespace {

// Montgomery arithmetic modulo an odd q < 2^31 with R = 2^32, written element by element over
// arrays so that the compiler runs it on several primes per instruction.
inline uint32_t MontgomeryInverse(uint32_t q) {  // -q^-1 mod 2^32
    uint32_t inv = q;  // right to 3 bits; each Newton step doubles that
    for (int i = 0; i < 4; ++i) inv *= 2 - q * inv;
    return 0 - inv;
}
inline uint32_t MontgomeryReduce(uint64_t t, uint32_t q, uint32_t inv) {  // t / R mod q, t < q * R
    const uint32_t m = static_cast<uint32_t>(t) * inv;
    const uint64_t u = (t + static_cast<uint64_t>(m) * q) >> 32;
    return static_cast<uint32_t>(u >= q ? u - q : u);
}

// v mod q, as a double, for integers v < 2^50 and 3 <= q < 2^31, with no division of integers
// (several primes per instruction, where 64-bit integer division takes one at a time). The double
// quotient is within 2^-3 of v / q, so t, that rounded to an integer (adding and taking away
// 1.5·2^52, below which doubles are whole numbers: no call to floor on a processor without a
// rounding instruction), is the quotient or one more; v − t·q is exact (an integer of less than
// 53 bits), and adding q where it is negative ends it.
__attribute__((always_inline)) inline double ModDouble(double v, double q) {
    constexpr double kRound = 6755399441055744.0;  // 1.5·2^52
    const double t = (v / q + kRound) - kRound;
    const double r = v - t * q;
    return r < 0 ? r + q : r;
}

// For each of count odd primes q < 2^28: the index i in [0, q) with (first + 2i)·2^n = −1 (mod q).
// 2^-n in Montgomery form, from 1 in it (2^32 mod q): from the top bit of n down, square, and for
// a 1 bit halve (multiply by 2^-1; halving commutes with the Montgomery form). Written element by
// element so that the compiler runs it on several primes per instruction (eight with AVX-512,
// four with AVX2): there, 2^32 mod q and first mod q (in one step below 2^50, else three of 21
// bits) come from double divisions; the plain form, one prime at a time, keeps the integer
// division, the faster of the two on its own.
//
// powers, where not null, holds 2^-n mod q of each prime on return; with `halve`, it holds
// 2^-(n-1) mod q on entry, and 2^-n comes from halving that instead of from the squarings.
template <bool kVector>
[[gnu::always_inline]] inline void ChunkRoots(const uint32_t* __restrict qs, uint32_t count, uint32_t n,
                                              uint64_t first, uint32_t* __restrict roots,
                                              uint32_t* __restrict powers, bool halve) {
    uint32_t inv[kRootChunk], x[kRootChunk], e[kRootChunk], d[kRootChunk];
    const double high = static_cast<double>(first >> 42), middle = static_cast<double>(first >> 21 & 0x1fffff),
                 low = static_cast<double>(first & 0x1fffff);
    if (first < qs[0]) {  // below every prime of the chunk (a range from a small k): itself
        for (uint32_t i = 0; i < count; ++i) e[i] = static_cast<uint32_t>(first);
    } else if constexpr (kVector) {
        if (first >> 50 == 0) {  // one division does (the usual case)
            const double whole = static_cast<double>(first);
            for (uint32_t i = 0; i < count; ++i)
                e[i] = static_cast<uint32_t>(
                    static_cast<int32_t>(ModDouble(whole, static_cast<double>(static_cast<int32_t>(qs[i])))));
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                const double q = static_cast<double>(static_cast<int32_t>(qs[i]));
                double r = ModDouble(high, q);
                r = ModDouble(r * 2097152.0 + middle, q);
                e[i] = static_cast<uint32_t>(static_cast<int32_t>(ModDouble(r * 2097152.0 + low, q)));
            }
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) e[i] = static_cast<uint32_t>(first % qs[i]);
    }
    if (halve) {
        for (uint32_t i = 0; i < count; ++i) d[i] = (powers[i] + (qs[i] & (0 - (powers[i] & 1)))) >> 1;
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            inv[i] = MontgomeryInverse(qs[i]);
            if constexpr (kVector)
                x[i] = static_cast<uint32_t>(static_cast<int32_t>(
                    ModDouble(4294967296.0, static_cast<double>(static_cast<int32_t>(qs[i])))));
            else
                x[i] = static_cast<uint32_t>((uint64_t{1} << 32) % qs[i]);
        }
        const int top = n ? 31 - __builtin_clz(n) : -1;
        for (int bit = top; bit >= 0; --bit) {
            for (uint32_t i = 0; i < count; ++i)
                x[i] = MontgomeryReduce(static_cast<uint64_t>(x[i]) * x[i], qs[i], inv[i]);
            if (n >> bit & 1)
                for (uint32_t i = 0; i < count; ++i) x[i] = (x[i] + (qs[i] & (0 - (x[i] & 1)))) >> 1;
        }
        for (uint32_t i = 0; i < count; ++i) d[i] = MontgomeryReduce(x[i], qs[i], inv[i]);
    }
    if (powers)
        for (uint32_t i = 0; i < count; ++i) powers[i] = d[i];
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t p = qs[i];
        // f = -d - e mod p: (first + f)·2^n = -1 (mod p); then i = f / 2 mod p.
        uint32_t f = p - d[i];  // in [1, p]: d is 2^-n mod p
        f = f >= e[i] ? f - e[i] : f + p - e[i];
        f = f == p ? 0 : f;
        roots[i] = (f & 1) ? (f + p) / 2 : f / 2;
    }
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void ChunkRootsAvx2(const uint32_t* qs, uint32_t count, uint32_t n, uint64_t first,
                                                        uint32_t* roots, uint32_t* powers, bool halve) {
    ChunkRoots<true>(qs, count, n, first, roots, powers, halve);
}
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"))) void ChunkRootsAvx512(
    const uint32_t* qs, uint32_t count, uint32_t n, uint64_t first, uint32_t* roots, uint32_t* powers, bool halve) {
    ChunkRoots<true>(qs, count, n, first, roots, powers, halve);
}
#endif
void ChunkRootsPlain(const uint32_t* qs, uint32_t count, uint32_t n, uint64_t first, uint32_t* roots,
                     uint32_t* powers, bool halve) {
    ChunkRoots<false>(qs, count, n, first, roots, powers, halve);
}

// The positions i from `from` to count whose values[i] is below limit, in increasing order, into
// out (room for count + 16); returns how many. Without a branch on each.
inline uint32_t PositionsBelow(const uint32_t* values, uint32_t from, uint32_t count, uint32_t limit, uint32_t* out) {
    uint32_t found = 0;
    for (uint32_t i = from; i < count; ++i) {
        out[found] = i;
        found += values[i] < limit;
    }
    return found;
}
#if defined(__x86_64__)
// The same sixteen at a time: the positions compressed in a register and stored whole (a
// compressing store to memory is slow on some processors).
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"))) uint32_t PositionsBelowAvx512(
    const uint32_t* values, uint32_t from, uint32_t count, uint32_t limit, uint32_t* out) {
    uint32_t found = 0, i = from;
    const __m512i bound = _mm512_set1_epi32(static_cast<int>(limit));
    __m512i positions = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(from)),
                                         _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    for (; i + 16 <= count; i += 16) {
        const __mmask16 below = _mm512_cmplt_epu32_mask(_mm512_loadu_si512(values + i), bound);
        _mm512_storeu_si512(out + found, _mm512_maskz_compress_epi32(below, positions));
        found += static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(below)));
        positions = _mm512_add_epi32(positions, _mm512_set1_epi32(16));
    }
    return found + PositionsBelow(values, i, count, limit, out + found);
}
#endif
inline uint32_t PositionsBelowAny(const uint32_t* values, uint32_t from, uint32_t count, uint32_t limit,
                                  uint32_t* out) {
#if defined(__x86_64__)
    if (kCpu.avx512) return PositionsBelowAvx512(values, from, count, limit, out);
#endif
    return PositionsBelow(values, from, count, limit, out);
}

#if defined(__x86_64__)
// x mod 105 in each lane, for x below 2^28: the quotient is x·m >> 36 with m = ⌈2^36 / 105⌉
// (m·105 − 2^36 = 104, and 104·x < 2^36), taken in the even and the odd lanes apart.
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"))) inline __m512i Mod105Avx512(__m512i x) {
    const __m512i m = _mm512_set1_epi64(654'471'208);
    const __m512i even = _mm512_srli_epi64(_mm512_mul_epu32(x, m), 36);
    const __m512i odd = _mm512_srli_epi64(_mm512_mul_epu32(_mm512_srli_epi64(x, 32), m), 36);
    const __m512i quotient = _mm512_or_si512(even, _mm512_slli_epi64(odd, 32));
    return _mm512_sub_epi32(x, _mm512_mullo_epi32(quotient, _mm512_set1_epi32(105)));
}

// Of the primes qs[from .. count − 1] with first strikes roots (all below 2^28): the first strike
// from each root on that the wheel of 105 keeps (root + toKept[(q mod 105)·105 + root mod 105]·q),
// and of those the ones below limit, sixteen at a time: their positions in increasing order into
// due, the strikes into kept (each with room for count + 16); returns how many. A strike at or
// beyond limit also means a root at or beyond it, so the roots need no look of their own.
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"))) uint32_t DueStrikesAvx512(
    const uint8_t* toKept, const uint32_t* qs, const uint32_t* roots, uint32_t from, uint32_t count, uint32_t limit,
    uint32_t* due, uint32_t* kept) {
    uint32_t found = 0;
    const __m512i bound = _mm512_set1_epi32(static_cast<int>(limit));
    const __m512i byte = _mm512_set1_epi32(0xFF);
    const __m512i wheel = _mm512_set1_epi32(105);
    __m512i positions = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(from)),
                                         _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    for (uint32_t i = from; i < count; i += 16) {
        const __mmask16 live = count - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (count - i)) - 1);
        const __m512i q = _mm512_maskz_loadu_epi32(live, qs + i);
        const __m512i root = _mm512_maskz_loadu_epi32(live, roots + i);
        const __m512i at = _mm512_add_epi32(_mm512_mullo_epi32(Mod105Avx512(q), wheel), Mod105Avx512(root));
        const __m512i steps =
            _mm512_and_si512(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), live, at, toKept, 1), byte);
        const __m512i strike = _mm512_add_epi32(root, _mm512_mullo_epi32(steps, q));
        const __mmask16 below = _mm512_mask_cmplt_epu32_mask(live, strike, bound);
        _mm512_storeu_si512(due + found, _mm512_maskz_compress_epi32(below, positions));
        _mm512_storeu_si512(kept + found, _mm512_maskz_compress_epi32(below, strike));
        found += static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(below)));
        positions = _mm512_add_epi32(positions, _mm512_set1_epi32(16));
    }
    return found;
}
#endif

// The primes that the half-gaps gaps[0 .. count − 1] lead to from q, into qs; returns the last.
inline uint64_t PrimesFromGaps(const uint8_t* gaps, uint32_t count, uint64_t q, uint32_t* qs) {
    for (uint32_t i = 0; i < count; ++i) {
        q += 2 * static_cast<uint64_t>(gaps[i]);
        qs[i] = static_cast<uint32_t>(q);
    }
    return q;
}
#if defined(__x86_64__)
// The same sixteen at a time: the sums of the gaps within sixteen in four shifted additions, and
// the prime before the next sixteen from the sum of their gaps (one instruction on bytes), so that
// each sixteen waits on the one before for a single addition (one prime after the other, each
// waited on the one before it: a cycle a prime, a tenth of a short range's preparation). The
// primes stay below 2^32.
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"))) uint64_t PrimesFromGapsAvx512(
    const uint8_t* gaps, uint32_t count, uint64_t q, uint32_t* qs) {
    uint32_t i = 0;
    if (count >= 16) {
        const __m512i zero = _mm512_setzero_si512();
        __m512i before = _mm512_set1_epi32(static_cast<int>(q));
        for (; i + 16 <= count; i += 16) {
            const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gaps + i));
            __m512i x = _mm512_cvtepu8_epi32(g);
            x = _mm512_add_epi32(x, x);
            // x[l] += x[l − s] for s = 1, 2, 4, 8 (the lanes shifted up by s, zeros below).
            x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 15));
            x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 14));
            x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 12));
            x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 8));
            _mm512_storeu_si512(qs + i, _mm512_add_epi32(x, before));
            const __m128i halves = _mm_sad_epu8(g, _mm_setzero_si128());  // the gaps of each eight
            __m128i sum = _mm_add_epi32(halves, _mm_unpackhi_epi64(halves, halves));
            sum = _mm_add_epi32(sum, sum);
            before = _mm512_add_epi32(before, _mm512_broadcastd_epi32(sum));
        }
        q = qs[i - 1];
    }
    return PrimesFromGaps(gaps + i, count - i, q, qs + i);
}
#endif

}  // namespace

void Sieve::LargeWords::Assign(size_t size, size_t room) {
    if (size <= bytes_ / sizeof(uint32_t)) {
        size_ = size;
        return;
    }
    Release();
    const size_t bytes = (std::max(size, room) * sizeof(uint32_t) + kSlabBytes - 1) / kSlabBytes * kSlabBytes;
    words_ = static_cast<uint32_t*>(::operator new(bytes, std::align_val_t{kSlabBytes}));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(words_, bytes, MADV_HUGEPAGE);  // a request only
#endif
    bytes_ = bytes;
    size_ = size;
}

bool Sieve::LargeWords::Grow(size_t size) {
    if (size < size_ || size > bytes_ / sizeof(uint32_t)) return false;
    size_ = size;
    return true;
}

void Sieve::LargeWords::Release() {
    if (words_) ::operator delete(words_, std::align_val_t{kSlabBytes});
    words_ = nullptr;
    size_ = bytes_ = 0;
}

uint32_t Sieve::RememberPowers(bool follows) {
    // A long range spends little of its time on the first strikes, and a long table would take
    // tens of megabytes more: the powers are not kept for those. Nor for an exponent that does
    // not follow the one before (the first of a task, which may be its only one).
    if (!follows || lastBlock_ >= kRememberBlocks || primeCount_ > kRememberPrimes) {
        powers_.Release();
        return 0;
    }
    // Kept powers are those of the exponent before, which ended its preparation (one that fails
    // part of the way is followed by none), for the first powers_.size() primes of the table: all
    // of them, or, where the table has grown since (every 50 exponents from n = 50 on), those
    // before the primes it gained, which are computed afresh.
    const uint32_t kept = static_cast<uint32_t>(powers_.size());
    if (kept == primeCount_) return kept;
    if (kept > 0 && powers_.Grow(primeCount_)) return kept;
    // A shorter table (or one without room): all of them afresh. Room for the longest table whose
    // powers are kept, so that the table grows into it (pages untouched until then take no memory).
    powers_.Assign(primeCount_, kRememberPrimes);
    return 0;
}

// For each table prime q: the index i in [0, q) with first + 2i = -2^-n (mod q), so that q
// divides (first + 2i)·2^n + 1. Kept for the primes below a block's length; the longer ones go
// straight into the bucket of the block they strike first.
//
// With two threads or more, the upper part of the table is computed on a thread started for it,
// beside the lower part. That thread lists its bucket primes that strike the range with their
// first strikes, and the calling thread appends their entries after the lower part's, so that
// every bucket holds the same entries in the same order as when one thread computes them all.
// (Where the first strikes were computed ahead, Prepare takes them instead: TakeAhead.)
void Sieve::ComputeRoots(uint32_t n, uint64_t first, uint32_t threads, bool follows) {
    roots_.resize(firstBucket_);
    const uint32_t rootLimit = RootLimit();
    const RootsOut own{roots_.data(), &buckets_, &bucketWheel_, nullptr};
    // For a short range, each prime's 2^-n is kept, and the next exponent's taken from it.
    const uint32_t halveBelow = RememberPowers(follows);
    if (threads < 2 || primeCount_ < kParallelPrimes) {
        ComputeRootRange(n, first, 0, primeCount_, 1, own, halveBelow, rootLimit);
        return;
    }
    // The lower part (which also appends its entries to the buckets as it goes) a little larger
    // than the upper one; where the powers are halved, three fifths of the work, as each part
    // then takes a fraction of a millisecond and the second thread's start is a good part of that
    // (two threads on many short exponents at n = 121 to 400 took 7% longer with half). A prime
    // whose power is computed afresh counts as about six halved ones.
    constexpr uint64_t kFreshWork = 6;
    const uint64_t work = halveBelow + kFreshWork * (primeCount_ - halveBelow);
    const uint64_t lowerWork = work * (halveBelow > 0 ? 60 : 50) / 100;
    const uint32_t split = SplitIndex(static_cast<uint32_t>(
        lowerWork <= halveBelow ? lowerWork : halveBelow + (lowerWork - halveBelow) / kFreshWork));
    const uint64_t q = PrimeBefore(split);
    upperStriking_.clear();
    const auto upper = [&] {
        ComputeRootRange(n, first, split, primeCount_, q, {roots_.data(), nullptr, nullptr, &upperStriking_}, halveBelow,
                         rootLimit);
    };
    const auto lower = [&] { ComputeRootRange(n, first, 0, split, 1, own, halveBelow, rootLimit); };
    if (!RunBesides(upper, lower)) {
        ComputeRootRange(n, first, 0, primeCount_, 1, own, halveBelow, rootLimit);  // no thread to be had: alone
        return;
    }
    AppendUpperStriking();
}

// The table index where the upper part of the preparation begins: about `index`, on a chunk
// boundary, and every prime below a block's length below it.
uint32_t Sieve::SplitIndex(uint32_t index) const {
    const uint32_t buckets = (firstBucket_ + kRootChunk - 1) / kRootChunk * kRootChunk;
    return std::min(std::max(buckets, index / kRootChunk * kRootChunk), primeCount_);
}

// The upper part's entries after the lower part's, in table order: of its primes that strike the
// range (upperStriking_), those whose first strike that the wheel keeps lies in it too.
void Sieve::AppendUpperStriking() {
    const uint32_t rootLimit = RootLimit();
    for (const StrikingPrime& p : upperStriking_) {
        const uint32_t kept = FirstKeptStrike(bucketWheel_, p.prime, p.root);
        if (kept < rootLimit) AppendKept(buckets_, bucketWheel_, p.j, p.prime, kept);
    }
}

// Whether the exponent after the one prepared last, from the same multiplier on, can have
// its first strikes computed ahead (see Sieve.h); if so, makes it ready for ComputeRootsAhead.
bool Sieve::BeginAhead() {
    ahead_.state = Ahead::State::None;
    const bool kept = !powers_.empty() && powers_.size() == primeCount_;
    const uint32_t n = preparedExponent_ + 1;
    if (preparedExponent_ == 0 || !kept || primeCount_ < kParallelPrimes || PrimeCountFor(n) != primeCount_)
        return false;
    ahead_ = {Ahead::State::Begun, first_, RootLimit()};
    return true;
}

// The next exponent's first strikes: those of the primes below a block's length into aheadRoots_,
// the bucket primes' entries into aheadBuckets_, in table order, by that exponent's wheel.
void Sieve::ComputeRootsAhead() {
    if (ahead_.state != Ahead::State::Begun) return;
    ahead_.state = Ahead::State::Running;  // from here on the powers are no longer the prepared exponent's
    const uint32_t n = preparedExponent_ + 1;
    const uint64_t first = ahead_.first;
    BuildBucketWheel(WheelRoot(n, first, 3), WheelRoot(n, first, 5), WheelRoot(n, first, 7), aheadWheel_);
    ResetBuckets(aheadBuckets_);
    aheadRoots_.resize(firstBucket_);
    ComputeRootRange(n, first, 0, primeCount_, 1, {aheadRoots_.data(), &aheadBuckets_, &aheadWheel_, nullptr},
                     primeCount_, ahead_.rootLimit);
    ahead_.state = Ahead::State::Done;
}

// Takes the first strikes computed ahead (ComputeRootsAhead) where they are the exponent's in
// preparation from `first` to this range's end on this table, in place of computing them; work
// ahead for any other exponent (or begun and not ended) has moved the powers on to that one, and
// they are let go.
bool Sieve::TakeAhead(uint64_t first, bool follows) {
    const bool done = ahead_.state == Ahead::State::Done;
    const bool moved = done || ahead_.state == Ahead::State::Running;
    ahead_.state = Ahead::State::None;
    // BeginAhead was for the exponent after the one then prepared, on its table: where this one
    // follows it, that is this exponent, on the same table (the length depends on n alone).
    const bool take = done && follows && ahead_.first == first && ahead_.rootLimit == RootLimit();
    if (!take) {
        if (moved) powers_.Release();
        return false;
    }
    // The powers, moved on to n by the work ahead, are this exponent's now: kept as ever.
    if (RememberPowers(follows) != primeCount_) return false;
    roots_.swap(aheadRoots_);
    std::swap(buckets_, aheadBuckets_);
    return true;
}

// The prime before table index j (1 for 0). The last one asked for is kept (the prime does not
// depend on the table's length): the two-thread preparation asks for the one before its split for
// every exponent, and summing the gaps up to it each time took its second thread longer than the
// calling thread took for its part.
uint64_t Sieve::PrimeBefore(uint32_t j) {
    if (primeBeforeIndex_ != j) {
        uint64_t q = 1;
        for (uint32_t i = 0; i < j; ++i) q += 2 * static_cast<uint64_t>(primeGaps_[i]);
        primeBefore_ = q;
        primeBeforeIndex_ = j;
    }
    return primeBefore_;
}

// Table primes j0 to j0 + count − 1 into qs, q being the prime before j0; returns the last.
uint64_t Sieve::ChunkPrimes(uint32_t j0, uint32_t count, uint64_t q, uint32_t* qs) const {
#if defined(__x86_64__)
    if (kCpu.avx512) return PrimesFromGapsAvx512(primeGaps_.data() + j0, count, q, qs);
#endif
    return PrimesFromGaps(primeGaps_.data() + j0, count, q, qs);
}

// The first strike of bucket prime p from index root on that the wheel of 105 keeps: below 5p.
uint32_t Sieve::FirstKeptStrike(const BucketWheel& wheel, uint32_t p, uint32_t root) {
    return root + wheel.toKept[p % kBucketWheel * kBucketWheel + root % kBucketWheel] * p;
}

// The bucket entry of table prime j (= p, a bucket prime) whose first kept strike is at index
// kept, in the last block or before it.
void Sieve::AppendKept(BucketStore& store, const BucketWheel& wheel, uint32_t j, uint32_t p, uint32_t kept) {
    const uint32_t bucket = static_cast<uint32_t>((kept / kSieveSize) & store.mask) * kBucketLanes + j % kBucketLanes;
    const uint32_t key = kPrimeClass[p % kBucketWheel] * kBucketKept + wheel.keptOrder[kept % kBucketWheel];
    Append(store, store.lists[bucket], {p, kept % kSieveSize | key << kIndexBits});
}

// A first strike strikes a block up to the last one when it is below this.
uint32_t Sieve::RootLimit() const {
    constexpr uint64_t kAllBlocks = (uint64_t{1} << 32) / kSieveSize - 1;
    return lastBlock_ < kAllBlocks ? static_cast<uint32_t>(lastBlock_ * kSieveSize + exactEnd_) : ~uint32_t{0};
}

// The roots of table primes [from, to), q being the prime before `from` (1 for the first), the
// powers of those below halveBelow halved from the exponent before's, put where `out` says;
// rootLimit is RootLimit() of the range they are for.
void Sieve::ComputeRootRange(uint32_t n, uint64_t first, uint32_t from, uint32_t to, uint64_t q, const RootsOut& out,
                             uint32_t halveBelow, uint32_t rootLimit) {
    uint32_t qs[kRootChunk];
    alignas(64) uint32_t roots[kRootChunk];
    for (uint32_t j0 = from, count; j0 < to; j0 += count) {
        const bool halve = j0 < halveBelow;  // a chunk ends where the halved powers end
        count = std::min({kRootChunk, to - j0, halve ? halveBelow - j0 : kRootChunk});
        q = ChunkPrimes(j0, count, q, qs);
        uint32_t* const powers = powers_.empty() ? nullptr : powers_.data() + j0;
#if defined(__x86_64__)
        if (kCpu.avx512)
            ChunkRootsAvx512(qs, count, n, first, roots, powers, halve);
        else if (kCpu.avx2)
            ChunkRootsAvx2(qs, count, n, first, roots, powers, halve);
        else
#endif
            ChunkRootsPlain(qs, count, n, first, roots, powers, halve);
        // The primes below a block's length keep their first strike.
        const uint32_t bucketsFrom = std::clamp(firstBucket_, j0, j0 + count) - j0;
        if (bucketsFrom) std::copy_n(roots, bucketsFrom, out.blockRoots + j0);
        if (out.striking) {
            alignas(64) uint32_t at[kRootChunk + 16];
            const uint32_t atCount = PositionsBelowAny(roots, bucketsFrom, count, rootLimit, at);
            for (uint32_t t = 0; t < atCount; ++t) out.striking->push_back({j0 + at[t], qs[at[t]], roots[at[t]]});
        } else {
            AppendStriking(*out.store, *out.wheel, j0, count, qs, roots, rootLimit);
        }
    }
}

// The bucket entries of table primes j0 to j0 + count − 1 (the primes qs, their first strikes
// roots): of the bucket primes, those whose first strike falls after the last block are passed
// over (at a large n and a short range, most of them, and the others at random: picked out
// without a branch on each), and so are those whose first strike that the wheel keeps lies after
// it in turn.
void Sieve::AppendStriking(BucketStore& store, const BucketWheel& wheel, uint32_t j0, uint32_t count, const uint32_t* qs,
                           const uint32_t* roots, uint32_t rootLimit) const {
    const uint32_t bucketsFrom = std::clamp(firstBucket_, j0, j0 + count) - j0;
    alignas(64) uint32_t striking[kRootChunk + 16], kept[kRootChunk + 16], due[kRootChunk + 16];
#if defined(__x86_64__)
    if (kCpu.avx512 && largestPrime_ < kVectorWheelPrimes) {
        const uint32_t dueCount = DueStrikesAvx512(wheel.toKept, qs, roots, bucketsFrom, count, rootLimit, due, kept);
        for (uint32_t u = 0; u < dueCount; ++u) AppendKept(store, wheel, j0 + due[u], qs[due[u]], kept[u]);
        return;
    }
#endif
    const uint32_t strikingCount = PositionsBelowAny(roots, bucketsFrom, count, rootLimit, striking);
    for (uint32_t t = 0; t < strikingCount; ++t) kept[t] = FirstKeptStrike(wheel, qs[striking[t]], roots[striking[t]]);
    const uint32_t dueCount = PositionsBelowAny(kept, 0, strikingCount, rootLimit, due);
    for (uint32_t u = 0; u < dueCount; ++u) {
        const uint32_t i = striking[due[u]];
        AppendKept(store, wheel, j0 + i, qs[i], kept[due[u]]);
    }
}

void Sieve::BuildWordPatterns() {
    // Every prime to 127: q words each, so that a whole word is a word of the pattern.
    wordPatterns_.clear();
    words_.clear();
    uint32_t q = 1;
    for (uint32_t j = 0; j < firstStruck_; ++j) {
        q += 2 * primeGaps_[j];
        const uint32_t start = static_cast<uint32_t>(words_.size());
        words_.resize(start + q + kFillWords, 0);
        uint64_t* pattern = words_.data() + start;
        for (uint32_t i = roots_[j]; i < 64 * q; i += q) Strike(pattern, i);
        for (uint32_t t = q; t < q + kFillWords; ++t) pattern[t] = pattern[t - q];  // a chunk's read past the period
        wordPatterns_.push_back({q, start});
    }
    if (wordPatterns_.size() > kPatternPrimes + kMaxWordPatterns) throw std::logic_error("too many word patterns");
    // 3 to 17: one period, and then the words that a chunk read from its last bit reaches,
    // ORed from their word patterns (a strike at a time, it took 230,000 strikes an exponent);
    // the segments take the others' word patterns.
    const uint32_t length = kPatternPeriod / 64 + kFillWords + 3;
    const size_t patternPrimes = std::min<size_t>(kPatternPrimes, wordPatterns_.size());
    pattern_.assign(length, 0);
    OrWordPatterns(pattern_.data(), length, wordPatterns_.data(), patternPrimes, words_.data(), 0);
    wordPatterns_.erase(wordPatterns_.begin(), wordPatterns_.begin() + static_cast<std::ptrdiff_t>(patternPrimes));
}

Sieve::BucketPage* Sieve::NewPage(BucketStore& store) {
    if (!store.freePages) {
        store.slabs.reserve(store.slabs.size() + 1);  // before the slab: nothing to let go if this throws
        void* slab = ::operator new(kSlabBytes, std::align_val_t{kSlabBytes});
        store.slabs.push_back(slab);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(slab, kSlabBytes, MADV_HUGEPAGE);  // a request only: without it, pages of 4 KiB
#endif
        // Onto the free list last page first, so that they are taken in address order.
        auto* pages = static_cast<BucketPage*>(slab);
        for (size_t i = kSlabBytes / kPageBytes; i-- > 0;) {
            BucketPage* page = new (pages + i) BucketPage;
            page->next = store.freePages;
            store.freePages = page;
        }
    }
    BucketPage* page = store.freePages;
    store.freePages = page->next;
    page->next = nullptr;
    return page;
}

// The bucket's last page is full: a new one after it.
void Sieve::Extend(BucketStore& store, Bucket& bucket) {
    BucketPage* page = NewPage(store);
    reinterpret_cast<BucketPage*>(reinterpret_cast<uintptr_t>(bucket.end) & ~uintptr_t{kPageBytes - 1})->next = page;
    bucket.end = page->entries;
}

inline void Sieve::Append(BucketStore& store, Bucket& bucket, BucketEntry entry) {
    BucketEntry* end = bucket.end;  // in a register: the test below need not read it back
    *end++ = entry;
    bucket.end = end;
    if (PageFull(end)) [[unlikely]]
        Extend(store, bucket);
}

// Every page back to the free list, and a ring of buckets that covers the longest step of the
// largest prime (kBucketLongestStep times the prime, so that it strikes at most
// 5·largestPrime_ / kSieveSize + 1 blocks ahead), kBucketLanes buckets per block, each with an
// empty page.
void Sieve::ResetBuckets(BucketStore& store) const {
    for (Bucket& bucket : store.lists) {
        for (BucketPage* page = bucket.head; page;) {
            BucketPage* next = page->next;
            page->next = store.freePages;
            store.freePages = page;
            page = next;
        }
        bucket = Bucket{};
    }
    uint64_t ring = 1;
    while (ring < kBucketLongestStep * largestPrime_ / kSieveSize + 2) ring *= 2;
    if (store.lists.size() != ring * kBucketLanes) store.lists.assign(ring * kBucketLanes, Bucket{});
    for (Bucket& bucket : store.lists) {
        bucket.head = NewPage(store);
        bucket.end = bucket.head->entries;
    }
    store.mask = ring - 1;
}

uint64_t Sieve::BlockStartK(uint64_t b) const {
    const unsigned __int128 k = first_ + static_cast<unsigned __int128>(2 * uint64_t{kSieveSize}) * b;
    return k > kInt64Max ? kInt64Max : static_cast<uint64_t>(k);
}

// Brings the cursor's offsets to block b: from the roots for a new exponent (or a block behind
// it), else moved on past the blocks other threads took meanwhile.
void Sieve::MoveCursor(Cursor& cursor, uint64_t b) const {
    const size_t count = struckPrimes_.size();
    if (cursor.bits_.size() != kBlockWords + 1) cursor.bits_.assign(kBlockWords + 1, 0);  // and a spare word
    uint32_t* offsets = nullptr;
    if (cursor.owner_ != this || cursor.generation_ != generation_ || b < cursor.next_) {
        cursor.owner_ = this;
        cursor.generation_ = generation_;
        cursor.offsets_.resize(count);
        offsets = cursor.offsets_.data();
        const uint64_t start = b * kSieveSize;
        const uint32_t start15 = BlockStart15(b);
        const uint32_t* const roots = roots_.data() + firstStruck_;
        if (b == 0) {
            // The first block's offsets are the roots (a division a prime cost more than the
            // sieve of a short range's block).
            for (size_t j = 0; j < wheelPrimes_; ++j) offsets[j] = WheelKept(roots[j], struckPrimes_[j], start15);
            std::copy(roots + wheelPrimes_, roots + count, offsets + wheelPrimes_);
        } else {
            for (size_t j = 0; j < count; ++j) {
                const uint32_t q = struckPrimes_[j];
                const uint32_t shift = static_cast<uint32_t>(start % q), root = roots[j];
                const uint32_t o = root >= shift ? root - shift : root + q - shift;
                offsets[j] = j < wheelPrimes_ ? WheelKept(o, q, start15) : o;
            }
        }
    } else if (b > cursor.next_) {
        offsets = cursor.offsets_.data();
        const uint64_t skipped = b - cursor.next_;
        const uint32_t start15 = BlockStart15(b);
        // A block further on each time: as many threads as there are, less one, are skipped,
        // so a few subtractions of kSieveSize mod q do; a longer way takes a division. The
        // wheel's primes first go back to their first strike of any kind (their offsets are
        // below 3q), and on to the first kept one at the end; the others in a loop of their own,
        // which the compiler runs on several primes at once.
        const auto back = [skipped](uint32_t o, uint32_t q, uint32_t step) {
            if (skipped <= 8) {
                // Without a branch: whether o is below the step is a coin toss.
                for (uint64_t s = 0; s < skipped; ++s) o = o - step + (q & (0u - static_cast<uint32_t>(o < step)));
            } else {
                const uint32_t shift = static_cast<uint32_t>(skipped * kSieveSize % q);
                o = o >= shift ? o - shift : o + q - shift;
            }
            return o;
        };
        const uint32_t* const primes = struckPrimes_.data();
        const uint32_t* const steps = blockRemainders_.data();
        for (size_t j = 0; j < wheelPrimes_; ++j) {
            const uint32_t q = primes[j];
            uint32_t o = offsets[j];
            o -= o >= q ? q : 0;
            o -= o >= q ? q : 0;
            offsets[j] = WheelKept(back(o, q, steps[j]), q, start15);
        }
        if (skipped <= 8) {
            // One pass per skipped block, each a plain loop over the primes that the compiler
            // runs on several at once (with the test of `skipped` inside, it ran them one by one).
            uint32_t* __restrict const out = offsets;
            const uint32_t* __restrict const q = primes;
            const uint32_t* __restrict const step = steps;
            for (uint64_t s = 0; s < skipped; ++s)
                for (size_t j = wheelPrimes_; j < count; ++j) {
                    const uint32_t o = out[j];
                    out[j] = o - step[j] + (q[j] & (0u - static_cast<uint32_t>(o < step[j])));
                }
        } else {
            for (size_t j = wheelPrimes_; j < count; ++j) offsets[j] = back(offsets[j], primes[j], steps[j]);
        }
    }
    cursor.next_ = b;
}

[[gnu::always_inline]] inline void Sieve::StrikeSmallPrimesIn(uint64_t b, Cursor& cursor) {
    // A cursor's offsets after the last block are not moved on (see below): no block after it.
    if (b > lastBlock_) throw std::logic_error("a block after the last one prepared was sieved");
    MoveCursor(cursor, b);
    uint64_t* bits = cursor.bits_.data();
    uint32_t* offsets = cursor.offsets_.data();
    const uint32_t* primes = struckPrimes_.data();
    const size_t segmentPrimes = segmentPrimes_, blockPrimes = blockPrimes_;
    const uint32_t start15 = BlockStart15(b);
    const uint32_t* const wheel = wheelSteps_;
    const uint64_t firstWord = b * kBlockWords;
    // The last block is wanted up to exactEnd_ only (Survivors checks every clear bit after it):
    // the segments up to the one that holds it, and the other primes up to its word's end.
    const bool partial = b == lastBlock_ && exactEnd_ < kSieveSize;
    const uint32_t endWord = partial ? (exactEnd_ + 63) / 64 : kBlockWords;
    for (uint32_t w0 = 0; w0 < endWord; w0 += kSegmentWords) {
        uint64_t* segment = bits + w0;
        // The whole segment, but in the last block not past exactEnd_'s word.
        const uint32_t length = std::min(kSegmentWords, endWord - w0);
        // 3 to 17 from their pattern at this segment's phase, and 19 to 127 from theirs.
        static_assert(kPatternPeriod == kPatternPeriodBits);
        const uint32_t pos = static_cast<uint32_t>((firstWord + w0) * 64 % kPatternPeriod);
        const auto fill = kCpu.avx512 ? FillSegmentAvx512<WordPattern>
                          : kCpu.avx2 ? FillSegmentAvx2<WordPattern>
                                      : FillSegmentPlain<WordPattern>;
        fill(segment, length, pattern_.data(), pos, wordPatterns_.data(), wordPatterns_.size(), words_.data(),
             firstWord + w0);
        // Primes that strike each segment many times, while it is in the first-level cache.
        const uint32_t end = (w0 + length) * 64;
        for (size_t j = 0; j < segmentPrimes; ++j) {
            const uint32_t q = primes[j], i = offsets[j];
            offsets[j] = WheelRun(bits, i, q, wheel[q % 15 * 16 + (start15 + i) % 15], end);
        }
    }
    if (partial) {
        // The rest all ones (Survivors reads no bit there, and the clear bits are the room that
        // a caller makes for the survivors), and the offsets left where they are.
        std::fill(bits + endWord, bits + kBlockWords, ~uint64_t{0});
        const uint32_t end = endWord * 64;
        const size_t count = struckPrimes_.size();
        size_t j = segmentPrimes;
        for (; j < count && primes[j] < end; ++j)
            for (uint32_t i = offsets[j]; i < end; i += primes[j]) Strike(bits, i);
        // The longer primes strike it at most once, and whether they do is a coin toss: those that
        // do are picked out without a branch, a chunk at a time, then struck.
        for (; j < count; j += kRootChunk) {
            const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(kRootChunk, count - j));
            alignas(64) uint32_t striking[kRootChunk + 16];
            const uint32_t found = PositionsBelowAny(offsets + j, 0, chunk, end, striking);
            for (uint32_t t = 0; t < found; ++t) Strike(bits, offsets[j + striking[t]]);
        }
        cursor.next_ = b + 1;
        cursor.block_ = b;
        return;
    }
    for (size_t j = segmentPrimes; j < blockPrimes; ++j) {
        const uint32_t q = primes[j];
        uint32_t i = offsets[j];
        for (; i < kSieveSize; i += q) Strike(bits, i);
        offsets[j] = i;
    }
    for (size_t j = 0; j < blockPrimes; ++j) offsets[j] -= kSieveSize;
    // Up to a block's length: a few strikes each, through the whole block.
    size_t j = blockPrimes;
    for (uint32_t few = kMaxFew; few >= 1; --few) {
        const size_t to = fewEnds_[few];
        switch (few) {
            case 7: StrikeFew<7>(bits, offsets, primes, j, to); break;
            case 6: StrikeFew<6>(bits, offsets, primes, j, to); break;
            case 5: StrikeFew<5>(bits, offsets, primes, j, to); break;
            case 4: StrikeFew<4>(bits, offsets, primes, j, to); break;
            case 3: StrikeFew<3>(bits, offsets, primes, j, to); break;
            case 2: StrikeFew<2>(bits, offsets, primes, j, to); break;
            default: StrikeFew<1>(bits, offsets, primes, j, to); break;
        }
        j = to;
    }
    cursor.next_ = b + 1;
    cursor.block_ = b;
}

void Sieve::StrikeSmallPrimes(uint64_t b, Cursor& cursor) {
    if (kCpu.bmi2)
        StrikeSmallPrimesBmi2(b, cursor);
    else
        StrikeSmallPrimesPlain(b, cursor);
}

void Sieve::StrikeSmallPrimesPlain(uint64_t b, Cursor& cursor) { StrikeSmallPrimesIn(b, cursor); }

#if defined(__x86_64__)
__attribute__((target("bmi2")))
#endif
void Sieve::StrikeSmallPrimesBmi2(uint64_t b, Cursor& cursor) {
    StrikeSmallPrimesIn(b, cursor);
}

void Sieve::SieveBlock(uint64_t b, Cursor& cursor) {
    StrikeSmallPrimes(b, cursor);
    StrikeBucketsInTurn(cursor);
}

// The bucket step of block b, by the thread whose turn it is; the next block's turn comes even
// if this one fails (a page that cannot be had), so that no thread waits for it for ever.
void Sieve::TakeTurn(uint64_t b, uint64_t* bits) {
    struct Turn {
        Sieve& sieve;
        uint64_t b;
        ~Turn() {
            sieve.bucketBlock_.store(b + 1, std::memory_order_release);
            // Under the mutex, so that a thread between its check and its wait cannot miss it.
            { std::lock_guard lock(sieve.bucketMutex_); }
            sieve.bucketTurn_.notify_all();
        }
    } turn{*this, b};
    StrikeBuckets(b, bits);
}

bool Sieve::TryStrikeBuckets(Cursor& cursor) {
    const uint64_t b = cursor.block_;
    if (firstBucket_ >= primeCount_) return true;
    if (bucketBlock_.load(std::memory_order_acquire) != b) return false;
    TakeTurn(b, cursor.bits_.data());
    return true;
}

void Sieve::StrikeBucketsInto(uint64_t b, uint64_t* bits) {
    if (!hasBuckets()) return;
    if (bucketBlock_.load(std::memory_order_acquire) != b)
        throw std::logic_error("the bucket step of a block was taken out of turn");
    TakeTurn(b, bits);
}

void Sieve::StrikeBucketsInTurn(Cursor& cursor) {
    const uint64_t b = cursor.block_;
    if (firstBucket_ >= primeCount_) return;
    if (bucketBlock_.load(std::memory_order_acquire) != b) {
        std::unique_lock lock(bucketMutex_);
        const auto start = std::chrono::steady_clock::now();
        bucketTurn_.wait(lock, [&] { return bucketBlock_.load(std::memory_order_acquire) == b; });
        turnWait_ += std::chrono::steady_clock::now() - start;
    }
    TakeTurn(b, cursor.bits_.data());
}

namespace {

// Where each entry of a page of bucket entries strikes block b (in at), and the entry it becomes
// for the block it strikes next (in moved), which goes into lane (t mod kLanes) of that block's
// bucket (in to; `mask` is the ring's). Apart from the loop that appends, so that the compiler
// runs it on several entries per instruction.
template <uint32_t kLanes, uint32_t kIndexBits, class Entry>
[[gnu::always_inline]] inline void PrepareMoves(const Entry* __restrict entries, uint32_t count,
                                                const uint32_t* __restrict wheel, uint64_t b, uint64_t mask,
                                                uint32_t* __restrict at, uint32_t* __restrict to,
                                                Entry* __restrict moved) {
    constexpr uint32_t kIndexMask = (uint32_t{1} << kIndexBits) - 1;
    for (uint32_t t = 0; t < count; ++t) {
        const uint32_t prime = entries[t].prime, index = entries[t].index;
        const uint32_t i = index & kIndexMask;
        at[t] = i;
        const uint32_t step = wheel[index >> kIndexBits];  // the step in units of the prime, and the next key
        const uint32_t next = i + (step & kIndexMask) * prime;  // below 2^31: prime < 2^28
        const uint32_t ahead = next / kSieveSize;
        to[t] = static_cast<uint32_t>((b + ahead) & mask) * kLanes + t % kLanes;
        moved[t] = {prime, (next - ahead * kSieveSize) | (step & ~kIndexMask)};
    }
}
#define VONTAL_PREPARE_MOVES(name, target)                                                                  \
    template <uint32_t kLanes, uint32_t kIndexBits, class Entry>                                          \
    target void name(const Entry* entries, uint32_t count, const uint32_t* wheel, uint64_t b, uint64_t mask, \
                     uint32_t* at, uint32_t* to, Entry* moved) {                                            \
        PrepareMoves<kLanes, kIndexBits>(entries, count, wheel, b, mask, at, to, moved);                   \
    }
VONTAL_PREPARE_MOVES(PrepareMovesPlain, )
#if defined(__x86_64__)
VONTAL_PREPARE_MOVES(PrepareMovesAvx2, __attribute__((target("avx2"))))
VONTAL_PREPARE_MOVES(PrepareMovesAvx512, __attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw"))))
#endif
#undef VONTAL_PREPARE_MOVES

}  // namespace

// The primes waiting for block b; each moves on to the bucket of its next block, never this one
// again (a prime is at least a block long). The bucket starts afresh with an empty page.
//
// A page at a time: first where its entries strike and where they go (PrepareMoves), then the
// strikes and appends. Each append reads the end of its list that the last append to that list
// stored; when entries in a row go to the same list, that chains them one after the other, so
// entries in a row go to different lanes of their block's bucket.
void Sieve::StrikeBuckets(uint64_t b, uint64_t* bits) {
    // The buckets lack the primes that first strike after the last block.
    if (b > lastBlock_) throw std::logic_error("a block after the last one prepared was sieved");
    BucketStore& store = buckets_;
    Bucket* const ring = store.lists.data();
    const uint64_t mask = store.mask;
    const uint32_t* const wheel = bucketWheel_.next;
    constexpr uint32_t kEntries = BucketPage::kEntries;
    constexpr uint32_t kIndexMask = (uint32_t{1} << kIndexBits) - 1;
    alignas(64) uint32_t at[kEntries], to[kEntries];
    alignas(64) BucketEntry moved[kEntries];
    for (uint32_t lane = 0; lane < kBucketLanes; ++lane) {
        Bucket& due = ring[(b & mask) * kBucketLanes + lane];
        BucketPage* page = due.head;
        const BucketEntry* const last = due.end;
        due.head = NewPage(store);
        due.end = due.head->entries;
        while (page) {
            const uint32_t count = page->next ? kEntries : static_cast<uint32_t>(last - page->entries);
            const BucketEntry* const entries = page->entries;
            if (b == lastBlock_) {
                // No block after this one is sieved: the entries strike and go nowhere (for a
                // range of one block, every entry of the exponent).
                for (uint32_t t = 0; t < count; ++t) Strike(bits, entries[t].index & kIndexMask);
            } else {
#if defined(__x86_64__)
                if (kCpu.avx512)
                    PrepareMovesAvx512<kBucketLanes, kIndexBits>(entries, count, wheel, b, mask, at, to, moved);
                else if (kCpu.avx2)
                    PrepareMovesAvx2<kBucketLanes, kIndexBits>(entries, count, wheel, b, mask, at, to, moved);
                else
#endif
                    PrepareMovesPlain<kBucketLanes, kIndexBits>(entries, count, wheel, b, mask, at, to, moved);
                for (uint32_t t = 0; t < count; ++t) {
                    Strike(bits, at[t]);
                    Append(store, ring[to[t]], moved[t]);
                }
            }
            BucketPage* used = page;
            page = page->next;
            used->next = store.freePages;
            store.freePages = used;
        }
    }
}

namespace {

// The survivors of words w on (the first one's bits still free in `free`) as long as a whole
// word's survivors fit below limit: a word at a time without a branch on its bits, eight
// survivors written whether they are there or not (a word seldom holds more; the room is
// there), the count moved on by as many as there are. Returns the count; w and free are where
// it stopped (w = kBlockWords at the block's end).
#if defined(__x86_64__)
__attribute__((target("popcnt,bmi")))
#endif
uint32_t TakeWords(const uint64_t* bits, uint64_t base, uint32_t& w, uint64_t& free, uint64_t* out,
                   uint32_t count, uint32_t limit) {
    uint64_t f = free;
    uint32_t at = w;
    while (count + 64 <= limit) {
        uint64_t* const to = out + count;
        const uint64_t wordK = base + 128 * uint64_t{at};
        const uint32_t bitCount = static_cast<uint32_t>(std::popcount(f));
        for (uint32_t t = 0; t < 8; ++t) {
            to[t] = wordK + 2 * static_cast<uint64_t>(std::countr_zero(f));
            f &= f - 1;
        }
        for (uint32_t t = 8; t < bitCount; ++t) {
            to[t] = wordK + 2 * static_cast<uint64_t>(std::countr_zero(f));
            f &= f - 1;
        }
        count += bitCount;
        if (++at == kBlockWords) break;
        f = ~bits[at];
    }
    w = at;
    free = f;
    return count;
}

}  // namespace

Sieve::Take Sieve::Survivors(const Cursor& cursor, int64_t kMax, uint32_t& from, uint64_t* out,
                             uint32_t limit) const {
    Take take;
    const uint64_t bound = kMax > 0 ? static_cast<uint64_t>(kMax) : 0;
    const uint64_t base = first_ + 2 * uint64_t{kSieveSize} * cursor.block_;  // below 2^64: see BlockStartK
    const uint64_t* bits = cursor.bits_.data();
    uint32_t i = from;
    // From exactEnd_ on in the last block, a clear bit may still be a table prime's, and from the
    // end of its word on the bits are not sieved: every multiplier there is checked.
    const uint32_t exactEnd = cursor.block_ == lastBlock_ ? exactEnd_ : kSieveSize;
    const uint32_t sievedEnd = exactEnd == kSieveSize ? kSieveSize : (exactEnd + 63) / 64 * 64;
    if (i < kSieveSize && base + 2 * uint64_t{kSieveSize - 1} < std::min(bound, kInt64Max) && exactEnd == kSieveSize) {
        // No multiplier of the block reaches kMax or 2^63: each clear bit is a survivor.
        uint32_t w = i / 64;
        uint64_t free = ~bits[w] & (~uint64_t{0} << (i % 64));
        if (kCpu.bitInstructions) take.count = TakeWords(bits, base, w, free, out, take.count, limit);
        for (; w < kBlockWords;) {
            while (!free) {
                if (++w == kBlockWords) break;
                free = ~bits[w];
            }
            if (w == kBlockWords) break;
            const uint32_t at = 64 * w + static_cast<uint32_t>(__builtin_ctzll(free));
            free &= free - 1;
            out[take.count++] = base + 2 * static_cast<uint64_t>(at);
            if (take.count == limit) {
                from = at + 1;
                return take;
            }
        }
        i = kSieveSize;
    }
    while (i < kSieveSize) {
        if (i < sievedEnd) {
            const uint64_t free = ~bits[i / 64] >> (i % 64);
            if (!free) {
                i = (i | 63) + 1;
                continue;
            }
            i += static_cast<uint32_t>(__builtin_ctzll(free));
        }
        const uint64_t k = base + 2 * static_cast<uint64_t>(i);
        if (k > kInt64Max) {  // multipliers of 2^63 and more are never searched
            from = kSieveSize;
            take.done = take.ends = true;
            take.endK = kInt64Max;
            return take;
        }
        if (i >= exactEnd && StruckByTablePrime(i)) [[unlikely]] {
            ++i;
            continue;
        }
        out[take.count++] = k;
        ++i;
        if (k >= bound) {
            from = i;
            take.done = take.ends = true;
            return take;
        }
        if (take.count == limit) {
            from = i;
            return take;
        }
    }
    from = kSieveSize;
    take.done = true;
    const uint64_t end = BlockStartK(cursor.block_ + 1);
    if (end >= bound) {
        take.ends = true;
        take.endK = end;
    }
    return take;
}

// Whether a table prime strikes index i of the last block, by each prime's own arithmetic: the
// primes below a block's length from their first strikes, the longer ones as q strikes
// k = first + 2i when k·2^n = −1 (mod q). Slow (milliseconds for a multiplier that no prime
// strikes), and only asked for the clear bits that lie kEndMargin or more after kMax: in practice
// never.
bool Sieve::StruckByTablePrime(uint32_t i) const {
    const uint64_t index = uint64_t{kSieveSize} * lastBlock_ + i;
    const uint64_t k = first_ + 2 * index;  // below 2^63: see Survivors
    const uint32_t n = preparedExponent_;
    uint64_t q = 1;
    for (uint32_t j = 0; j < primeCount_; ++j) {
        q += 2 * static_cast<uint64_t>(primeGaps_[j]);
        if (j < firstBucket_) {
            if (index % q == roots_[j]) return true;
            continue;
        }
        uint64_t power = 1, x = 2;  // 2^n mod q, q below 2^32
        for (uint32_t e = n; e; e >>= 1, x = x * x % q)
            if (e & 1) power = power * x % q;
        if (k % q * power % q == q - 1) return true;
    }
    return false;
}

bool Sieve::NextSurvivor(uint64_t& out) {
    if (pos_ >= kSieveSize) {
        SieveBlock(nextBlock_++, cursor_);
        pos_ = 0;
    }
    uint32_t from = pos_;
    const Take take = Survivors(cursor_, std::numeric_limits<int64_t>::max(), from, &out, 1);
    if (take.count == 1) {
        pos_ = from;
        return true;
    }
    // Used up: the next block's first k (or 2^63 - 1, where the multipliers end).
    out = take.endK ? take.endK : BlockStartK(cursor_.block_ + 1);
    pos_ = kSieveSize + 1;
    return false;
}

uint32_t Sieve::Fill(int64_t kMax, uint64_t* out, uint32_t limit, uint64_t& endK) {
    uint32_t count = 0;
    endK = 0;
    const uint64_t bound = kMax > 0 ? static_cast<uint64_t>(kMax) : 0;
    while (count < limit) {
        uint64_t k;
        if (NextSurvivor(k)) {
            out[count++] = k;
            if (k >= bound) break;
        } else if (k >= bound) {
            endK = k;
            break;
        }
    }
    return count;
}

}  // namespace vontal
