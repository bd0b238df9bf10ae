// The small-prime sieve: which odd multipliers k of an exponent n survive division of
// k·2^n + 1 by the first odd primes, block by block, on one thread or several.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace vontal {

inline constexpr uint32_t kSieveSize = 1'024'000;  // odd multipliers per sieve block

// Number of small odd primes the sieve uses for exponent n.
uint32_t PrimeCountFor(uint32_t n);

// For exponent n the sieve keeps the first PrimeCountFor(n) odd primes q. Sieve index i stands
// for the odd multiplier k = first + 2i, and q strikes every q-th index, those with
// k·2^n + 1 = 0 (mod q). Indices are handled in blocks of kSieveSize, one bit each (1 = struck);
// block b holds the indices b·kSieveSize to (b + 1)·kSieveSize − 1.
//
// The primes are split by size, as each size is struck fastest:
//  - 3 to 17: one pattern, their strikes repeat every 255,255 indices;
//  - 19 to 127: a pattern per prime one machine word per index of the period long (q words of
//    64 bits), so that a block takes each by whole words; a segment's words are made from all of
//    these patterns (and 3 to 17's) in one pass, a few registers' worth at a time;
//  - up to a block's length: struck one by one, the small ones one first-level-cache-sized
//    segment at a time; each thread keeps their positions in its own Cursor;
//  - longer ones strike a block once at most, and most blocks not at all: each waits in the
//    bucket of the block it strikes next, so that a block touches only the primes that strike it.
//    The buckets are shared: their step runs for one block after the other, in block order,
//    either on the thread that sieves the block or on one thread for every block.
//
// Every index that 3, 5 or 7 strikes is struck by the pattern before the larger primes come, so
// the primes struck segment by segment skip those of 3 and 5: of 15 consecutive strikes of a
// prime q, the 8 whose index is neither the root of 3 (mod 3) nor that of 5 (mod 5), the steps
// between them q, 2q or 3q, fixed by q mod 15 and the index mod 15 (the wheel of 15). The bucket
// primes skip those of 7 too: 48 strikes in 105, steps of up to 5q (the wheel of 105). The bits
// are the same either way.
//
// Prepare runs alone; then several threads may sieve blocks at once, each with its own Cursor,
// as long as every block from 0 on is sieved exactly once and each block's sieving begins after
// the previous block's has begun (the bucket step of a block waits for the previous one's). A
// block is sieved in two steps: the primes below a block's length, at any time on any thread,
// then the bucket step, in block order; a thread whose block's turn has not come yet may do
// other work meanwhile (TryStrikeBuckets) instead of waiting.
class Sieve {
public:
    // One thread's sieving state: the bits of the block in hand, and where each prime of less
    // than a block's length strikes next.
    class Cursor {
    public:
        const uint64_t* bits() const { return bits_.data(); }  // 1 = struck
        uint64_t* bits() { return bits_.data(); }
        uint64_t block() const { return block_; }               // the block whose bits these are

    private:
        friend class Sieve;
        std::vector<uint64_t> bits_;
        std::vector<uint32_t> offsets_;  // relative to block next_; one per struck prime
        uint64_t next_ = 0;              // the block that the offsets are for
        uint64_t block_ = ~uint64_t{0};
        const Sieve* owner_ = nullptr;
        uint64_t generation_ = 0;        // of the owner's Prepare the offsets belong to
    };

    Sieve() = default;
    Sieve(const Sieve&) = delete;
    Sieve& operator=(const Sieve&) = delete;

    // Makes the sieve ready for exponent n from the odd multiplier `first` on, for blocks 0 to
    // lastBlock. The prime table is the previous exponent's, made longer or shorter where the
    // size differs; for a short range each prime's 2^-n is the previous exponent's halved where n
    // follows it (see powers_). With threads >= 2 the primes' first strikes are computed on two
    // threads (the calling one and one started for it), or ahead of Prepare on another one
    // (BeginAhead); the result is the same. A bucket prime whose first strike lies after
    // lastBlock is left out of the buckets: a short range at a large n would
    // otherwise fill them with the entries of millions of primes that never strike it. Sieving a
    // block after lastBlock is then refused (std::logic_error).
    //
    // kMax, where the exponent ends at the first survivor at or beyond it (ExponentScan's), lets
    // the last block leave out more: from kEndMargin indices after kMax's on, a bucket prime
    // whose first strike lies there gets no entry either, the primes below a block's length
    // strike no more (after that index's word the bits are not sieved at all), and a multiplier
    // there is checked against every table prime by its own arithmetic before it is handed out
    // (Survivors), in practice never. In a range shorter
    // than a block, most strikes had fallen after its end, where the first survivor after kMax is
    // all that is wanted, and it comes long before that margin's end.
    static constexpr uint64_t kNoLastBlock = ~uint64_t{0};
    static constexpr uint32_t kEndMargin = 32'768;
    void Prepare(uint32_t n, uint64_t first, uint32_t threads = 1, uint64_t lastBlock = kNoLastBlock,
                 int64_t kMax = std::numeric_limits<int64_t>::max());
    // Two threads or more on a short range: while the exponent prepared last is scanned, another
    // thread computes the next exponent's first strikes (its powers halved) and fills a second
    // set of buckets with its bucket primes' entries, and Prepare then takes them as they are,
    // the same entries as ever. BeginAhead, on the preparing thread after Prepare, says whether
    // the exponent after the prepared one can be had that way (its table is the same and the
    // powers are kept) and makes it ready; ComputeRootsAhead, on any one thread, may then run
    // beside the sieving of blocks (it touches only the powers, the second set of buckets, a
    // table of first strikes and a bucket wheel of its own, none of which sieving reads), and
    // must have ended before the next Prepare. The next Prepare takes it when it is for that
    // exponent from the same multiplier to the same range's end; any other leaves the powers to
    // be computed afresh.
    bool BeginAhead();
    void ComputeRootsAhead();

    // The margin above, for the preparations that follow (tests: 0 has every multiplier after
    // kMax checked one by one).
    void SetEndMargin(uint32_t margin) { endMargin_ = margin; }

    // Strikes block b into the cursor's bits: both steps below, waiting for the block's turn.
    void SieveBlock(uint64_t b, Cursor& cursor);
    // The first step: every prime below a block's length.
    void StrikeSmallPrimes(uint64_t b, Cursor& cursor);
    // The second step, the shared buckets, once the previous block's bucket step is done: when
    // it is block b's turn, takes the step and returns true; otherwise returns false at once.
    // The cursor must hold block b from the first step.
    bool TryStrikeBuckets(Cursor& cursor);
    // The same, waiting for the turn.
    void StrikeBucketsInTurn(Cursor& cursor);
    // Whether the sieve has primes of a block's length or more: without them the bucket step
    // strikes nothing.
    bool hasBuckets() const { return firstBucket_ < primeCount_; }
    // The bucket step of block b into bits: a cursor's after its first step, or a block of zeros
    // that is ORed into that cursor's bits later. Block b's turn must have come (the steps of the
    // blocks before it are done); otherwise std::logic_error. For a caller that takes every
    // block's bucket step on one thread, so that the buckets stay in that core's cache.
    void StrikeBucketsInto(uint64_t b, uint64_t* bits);

    // The survivors of the cursor's block that the loop "while k < kMax: next survivor" hands out,
    // in increasing k, into out (room for a whole block's survivors is not needed: at most
    // `limit`, from index `from` on; `from` is moved past them). done is set when the block has no
    // more to give: either the exponent ends in it (ends, with endK the block's end when that end
    // at or beyond kMax is what ends it, 0 when a survivor at or beyond kMax does) or it is used
    // up. Multipliers of 2^63 and more are never handed out.
    struct Take {
        uint32_t count = 0;
        bool done = false, ends = false;
        uint64_t endK = 0;
    };
    Take Survivors(const Cursor& cursor, int64_t kMax, uint32_t& from, uint64_t* out, uint32_t limit) const;

    // k of index 0 of block b, at most 2^63 − 1.
    uint64_t BlockStartK(uint64_t b) const;

    // The same one survivor at a time, on the calling thread, for the tests and benchmarks:
    // the next survivor in out (true), or, when the block holds no more, the first k of the next
    // block, capped at 2^63 − 1 (false).
    bool NextSurvivor(uint64_t& out);
    // The survivors that the loop "while k < kMax: next survivor" would hand out next, up to
    // `limit` of them, into out, ending after the first one at or beyond kMax; a block end at or
    // beyond kMax ends it too and is returned in endK (0 otherwise). Returns the count.
    uint32_t Fill(int64_t kMax, uint64_t* out, uint32_t limit, uint64_t& endK);

    // Time the threads spent waiting for the previous block's bucket step (for the benchmark).
    std::chrono::nanoseconds turnWait() {
        std::lock_guard lock(bucketMutex_);
        return turnWait_;
    }

    uint32_t primeCount() const { return primeCount_; }
    uint32_t blockSize() const { return kSieveSize; }
    // Half-gaps of consecutive odd primes from 1 on (3 = 1 + 2·1), primeCount() of them and a 0.
    const std::vector<uint8_t>& primeGaps() const { return primeGaps_; }
    // The table's primes, for tests.
    std::vector<uint64_t> TablePrimes() const;
    // Sets the table size and builds the table (tests; Prepare does it for an exponent), on two
    // threads when threads >= 2 and the table is long; the table is the same. A longer table goes
    // on from the one in hand, a shorter one keeps its first primes.
    void BuildPrimeTable(uint32_t count, uint32_t threads = 1);
    // The first sieve index that table prime j strikes, for the primes below a block's length
    // (tests).
    uint32_t FirstStrike(uint32_t j) const { return roots_[j]; }
    // The bits of the block that NextSurvivor is in (1 = struck), and the index of the next one it
    // looks at; tests use them to empty a block.
    uint64_t* blockBits() { return cursor_.bits(); }
    uint32_t position() const { return pos_; }

private:
    struct BucketEntry {
        uint32_t prime;
        uint32_t index;  // in the block of the bucket (low 20 bits), and the wheel key above them
    };
public:
    static constexpr uint32_t kPageBytes = 8192;
    struct BucketPage;

private:
    struct Bucket {
        BucketPage* head = nullptr;  // pages in order; all but the last full
        BucketEntry* end = nullptr;  // the next free entry, in the last page
    };
    // Each block has this many buckets (lanes), which entries in a row take in turn.
    static constexpr uint32_t kBucketLanes = 2;

    // The bucket primes' entries in their buckets, with the pages that hold them: block b's lanes
    // are lists (b mod the ring's size)·kBucketLanes on, each a list of pages of entries.
    struct BucketStore {
        std::vector<Bucket> lists;
        uint64_t mask = 0;
        std::vector<void*> slabs;  // the memory of every page of this store, in slabs of pages
        BucketPage* freePages = nullptr;
    };

    // 32-bit words in memory that is not filled when it is had and that asks for large pages:
    // for the kept powers, millions of words each written before it is read, where
    // a vector's filling and its small pages' faults cost a tenth of a short range's exponents.
    class LargeWords {
    public:
        LargeWords() = default;
        LargeWords(const LargeWords&) = delete;
        LargeWords& operator=(const LargeWords&) = delete;
        ~LargeWords() { Release(); }
        // Room for `size` words, and for `room` in all where it is more; what the words held
        // before is not kept.
        void Assign(size_t size, size_t room = 0);
        // Takes `size` words (no fewer than now) where the room allows, the words held before
        // kept; false where it does not.
        bool Grow(size_t size);
        void Release();
        size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        uint32_t* data() { return words_; }

    private:
        uint32_t* words_ = nullptr;
        size_t size_ = 0, bytes_ = 0;
    };

    struct BucketWheel;  // the bucket primes' wheel (see bucketWheel_)

    void SplitPrimes();
    void ResetBuckets(BucketStore& store) const;
    bool TakeAhead(uint64_t first, bool follows);
    void ComputeRoots(uint32_t n, uint64_t first, uint32_t threads, bool follows);
    // A bucket prime that strikes the range: its table index, the prime, its first strike.
    struct StrikingPrime {
        uint32_t j, prime, root;
    };
    // Where ComputeRootRange puts what it computes: the first strikes of the primes below a
    // block's length into blockRoots (by table index); the bucket primes' entries into store,
    // by wheel, or where striking is given, the bucket primes that strike the range into it.
    struct RootsOut {
        uint32_t* blockRoots;
        BucketStore* store;
        const BucketWheel* wheel;
        std::vector<StrikingPrime>* striking;
    };
    void ComputeRootRange(uint32_t n, uint64_t first, uint32_t from, uint32_t to, uint64_t q, const RootsOut& out,
                          uint32_t halveBelow, uint32_t rootLimit);
    void AppendStriking(BucketStore& store, const BucketWheel& wheel, uint32_t j0, uint32_t count, const uint32_t* qs,
                        const uint32_t* roots, uint32_t rootLimit) const;
    void AppendUpperStriking();
    uint32_t SplitIndex(uint32_t index) const;
    uint32_t RootLimit() const;
    uint32_t RememberPowers(bool follows);
    uint64_t ChunkPrimes(uint32_t j0, uint32_t count, uint64_t q, uint32_t* qs) const;
    uint64_t PrimeBefore(uint32_t j);
    static uint32_t FirstKeptStrike(const BucketWheel& wheel, uint32_t p, uint32_t root);
    bool StruckByTablePrime(uint32_t i) const;
    static void AppendKept(BucketStore& store, const BucketWheel& wheel, uint32_t j, uint32_t p, uint32_t kept);
    void BuildWordPatterns();
    void BuildWheel(uint32_t n, uint64_t first);
    static uint32_t WheelRoot(uint32_t n, uint64_t first, uint32_t q);
    static void BuildBucketWheel(uint32_t r3, uint32_t r5, uint32_t r7, BucketWheel& wheel);
    // The first index from i on (relative to a block that begins at index start15 mod 15) of
    // prime q's strikes that the wheel keeps; i is one of the prime's strikes. Without a branch:
    // a cursor whose thread skipped blocks moves every prime's offset this way.
    uint32_t WheelKept(uint32_t i, uint32_t q, uint32_t start15) const {
        return i + wheelToKept_[q % 15 * 16 + (start15 + i) % 15] * q;
    }
    void MoveCursor(Cursor& cursor, uint64_t b) const;
    // StrikeSmallPrimes' body, compiled twice: for any processor, and with BMI2, whose shift
    // takes its count from any register and leaves the flags alone (a strike's bit in one
    // instruction instead of two); the second where the processor has it.
    void StrikeSmallPrimesIn(uint64_t b, Cursor& cursor);
    void StrikeSmallPrimesPlain(uint64_t b, Cursor& cursor);
    void StrikeSmallPrimesBmi2(uint64_t b, Cursor& cursor);
    void StrikeBuckets(uint64_t b, uint64_t* bits);
    void TakeTurn(uint64_t b, uint64_t* bits);
    static void Append(BucketStore& store, Bucket& bucket, BucketEntry entry);
    static void Extend(BucketStore& store, Bucket& bucket);
    static BucketPage* NewPage(BucketStore& store);

    uint32_t primeCount_ = 0;
    std::vector<uint8_t> primeGaps_;
    uint64_t first_ = 0;
    uint64_t lastBlock_ = kNoLastBlock;  // the last block the buckets hold entries for
    // In the last block, the bucket primes strike below this index only (see Prepare).
    uint32_t exactEnd_ = kSieveSize;
    uint32_t endMargin_ = kEndMargin;
    uint64_t generation_ = 0;      // Prepare calls, so that a cursor knows its offsets are old
    std::vector<uint32_t> roots_;  // first index each prime below a block's length strikes, in [0, q)
    // 2^-n mod q of every table prime for the exponent last prepared (or none), kept where an
    // exponent follows the one prepared before it, its range is shorter than kRememberBlocks
    // blocks and the table holds at most kRememberPrimes primes (n below 550; four bytes a prime):
    // tasks of many exponents with a short range each spent most of their time on the primes'
    // first strikes, and 2^-(n+1) is 2^-n halved (where the table grows, for the primes it had).
    // Otherwise the memory is let go.
    static constexpr uint64_t kRememberBlocks = 16;
    static constexpr uint32_t kRememberPrimes = 4'000'000;
    LargeWords powers_;
    uint32_t preparedExponent_ = 0;  // of the last preparation that ended (0: none)
    // The upper part's primes that strike the range (see ComputeRoots), in table order.
    std::vector<StrikingPrime> upperStriking_;
    // The next exponent's first strikes, computed ahead (BeginAhead): Begun when they may be,
    // Running once the powers are being moved on, Done when they are all there: those of the
    // primes below a block's length in aheadRoots_, the bucket primes' entries in aheadBuckets_
    // (by aheadWheel_, the next exponent's), which Prepare takes in place of its own.
    struct Ahead {
        enum class State { None, Begun, Running, Done };
        State state = State::None;
        uint64_t first = 0;
        uint32_t rootLimit = 0;  // the range's end it was computed for (RootLimit)
    };
    Ahead ahead_;
    std::vector<uint32_t> aheadRoots_;

    // 3 to 17: the strikes of one period of 255,255 indices, then its first 128 bits again.
    static constexpr uint32_t kPatternPrimes = 6;
    static constexpr uint32_t kPatternPeriod = 3 * 5 * 7 * 11 * 13 * 17;
    std::vector<uint64_t> pattern_;
    // 19 to 127: for each, q words whose bit b of word w is set when the index 64w + b is struck
    // (mod 64q), and then its first words again, so that the run of words a segment takes at a
    // time can be read from any word of the period; block b begins at word (b·kSieveSize / 64) mod q.
    struct WordPattern {
        uint32_t prime;
        uint32_t start;  // in words_
    };
    std::vector<WordPattern> wordPatterns_;
    std::vector<uint64_t> words_;  // also 3 to 17's, from which pattern_ is made
    uint32_t firstStruck_ = 0;    // table index of the first prime struck one by one
    uint32_t firstBucket_ = 0;    // table index of the first prime of a block's length or more
    uint64_t largestPrime_ = 0;
    std::vector<uint32_t> struckPrimes_;  // the primes from there up to a block's length
    std::vector<uint32_t> blockRemainders_;  // kSieveSize mod q of each of them
    size_t segmentPrimes_ = 0;  // how many of them are struck segment by segment,
    size_t wheelPrimes_ = 0;    // how many skip along the wheel (the same ones),
    size_t blockPrimes_ = 0;    // and how many (those and more) are struck through the whole block;
    size_t fewEnds_[8] = {};    // the end of those that strike a block C times or C + 1, by C
    uint32_t splitCount_ = 0;   // the table length the split above is for
    uint32_t primeBeforeIndex_ = 0;  // PrimeBefore's last question and answer
    uint64_t primeBefore_ = 1;

    // The wheel of 3 and 5 for the segment primes: bit u of wheelKept_ is set for the indices
    // i = u (mod 15) that neither strikes. For key = (q mod 15)·16 + u of a kept u, wheelSteps_
    // holds the 8 steps (in units of q, 4 bits each, the first in the low bits) from u round the
    // prime's cycle of 15q.
    static constexpr uint32_t kIndexBits = 20;
    static_assert(kSieveSize <= (uint32_t{1} << kIndexBits));
    uint32_t wheelKept_ = 0;
    uint32_t wheelSteps_[256] = {};
    uint8_t wheelToKept_[256] = {};  // for key = (q mod 15)·16 + u: the steps of q from u to a kept index

    // The bucket primes skip along a wheel of 3, 5 and 7 (48 kept indices in 105 against 8 in 15:
    // 14% fewer entries), the key of an entry being c·48 + o, c the prime's class (the order of
    // q mod 105 among the 48 residues prime to 105) and o the order of its index mod 105 among the
    // kept ones. bucketNext_[key] holds the steps (in units of q, at most 5) to the next kept index
    // (low bits) and that index's key (from bit 20); toKept[(q mod 105)·105 + u] the steps from any u.
    static constexpr uint32_t kBucketWheel = 105;
    static constexpr uint32_t kBucketKept = 48;
    static constexpr uint32_t kBucketLongestStep = 5;
    static constexpr std::array<uint8_t, kBucketWheel> kPrimeClass = [] {
        std::array<uint8_t, kBucketWheel> classes{};
        uint8_t next = 0;
        for (uint32_t u = 0; u < kBucketWheel; ++u)
            if (u % 3 && u % 5 && u % 7) classes[u] = next++;
        return classes;
    }();
    // keptOrder[u] is o for a kept u, next[key] and toKept[(q mod 105)·105 + u] as above (by q
    // mod 105 rather than by class: one look-up instead of two; the three bytes after it are there
    // for the vector look-up, which reads four bytes from each place).
    struct BucketWheel {
        uint8_t keptOrder[kBucketWheel] = {};
        uint32_t next[kBucketKept * kBucketKept] = {};
        uint8_t toKept[kBucketWheel * kBucketWheel + 3] = {};
    };
    BucketWheel bucketWheel_;
    BucketWheel aheadWheel_;  // the next exponent's, for the work ahead

    // The primes of a block's length and more, in the buckets of the blocks they strike next;
    // the next exponent's filled ahead in aheadBuckets_ (see BeginAhead), and the two swapped.
    BucketStore buckets_;
    BucketStore aheadBuckets_;
    // The next block whose bucket step may run. Only the thread that holds that block takes the
    // step, so the turn itself is the exclusive right to the buckets: it is handed on with
    // release and taken with acquire. The mutex and condition serve the threads that wait for it.
    std::atomic<uint64_t> bucketBlock_{0};
    std::mutex bucketMutex_;
    std::condition_variable bucketTurn_;
    std::chrono::nanoseconds turnWait_{0};  // spent waiting for the turn, added up (under the mutex)

    // NextSurvivor's own state.
    Cursor cursor_;
    uint64_t nextBlock_ = 0;
    uint32_t pos_ = kSieveSize;

public:
    ~Sieve();
};

}  // namespace vontal
