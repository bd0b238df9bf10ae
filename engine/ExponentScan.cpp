// One exponent's candidates, from the sieve through the candidate test, handed back in k order.
#include "ExponentScan.h"

#include <algorithm>

namespace vontal {

ExponentScan::ExponentScan(uint32_t threads, PriorityGroup* priority) : pool_(std::max<uint32_t>(threads, 1), priority) {}

ExponentScan::~ExponentScan() = default;  // the helpers finish what they hold and end

namespace {
constexpr uint32_t kFewestBelowBits = 64 * 52 - 2;  // batches of 64 at least up to here
}

uint32_t ExponentScan::TestSize(uint32_t n, int64_t kMax) {
    const uint32_t bits = n + Log2Floor(kMax > 0 ? static_cast<uint64_t>(kMax) : 1) + 1;
    if (bits > kSideBySideBits) return 1;
    // A squaring of w limbs costs about w^2, and a test about n of them. From 3,327 bits on a
    // candidate takes a millisecond or more: batches of eight (one vector of the widest kernel),
    // so that a stop or the next saved position waits for little.
    const uint64_t w = (bits + 63) / 64;
    const uint64_t cost = static_cast<uint64_t>(n) * w * w;
    const uint64_t fewest = bits > kFewestBelowBits ? 8 : 64;
    return static_cast<uint32_t>(std::clamp<uint64_t>((uint64_t{1} << 22) / cost, fewest, 4096));
}

void ExponentScan::Prepare(uint32_t n, int64_t first, int64_t kMax) {
    // The exponent ends in the first block whose end is at or beyond kMax: before it every
    // multiplier is below kMax, and in it either a survivor or the block end reaches kMax. The
    // sieve is prepared for no block after it.
    const uint64_t span = 2 * uint64_t{kSieveSize};
    const uint64_t from = static_cast<uint64_t>(first);
    pool_.FinishAhead();  // the sieve is the helpers' no more
    job_.lastBlock = kMax > first ? (static_cast<uint64_t>(kMax) - from + span - 1) / span - 1 : 0;
    sieve_.Prepare(n, from, pool_.threads(), job_.lastBlock, kMax);
    job_.sieve = &sieve_;
    job_.n = n;
    job_.kMax = kMax;
    job_.testSize = TestSize(n, kMax);
    job_.publishSize = std::min(kPublishSize, job_.testSize);
    // While this exponent is scanned, a helper computes part of the next one's preparation.
    job_.ahead = pool_.threads() > 1 && sieve_.BeginAhead();
}

bool ExponentScan::Run(IBatchSink& sink) { return pool_.Run(job_, sink); }

}  // namespace vontal
