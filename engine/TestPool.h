// The cores of one exponent's scan: the computation thread and its helpers sieve blocks and test
// batches of candidates, and the computation thread hands the tested batches on in k order.
//
// Every thread takes whatever is most urgent: the oldest batch nobody is testing yet, or, when
// few are left, the next block to sieve. Blocks are sieved by several threads at once, each with
// its own cursor, but the computation thread takes every block's bucket step, in block order:
// the buckets then stay in its core's cache (taken by the threads in turn, half of them came from
// the other core's, and the sieve took a third longer), and a helper ORs its block's bucket
// strikes into its bits, testing batches while it waits for them. The survivors are cut into
// batches, and the batches go back to the computation thread in block and batch order. So
// records stay in increasing k, and a saved position never passes a candidate whose test has
// not finished.
//
// Where the sieve can compute part of the next exponent's preparation ahead (Job::ahead), the
// first helper to come free takes that before anything else; it may go on after the exponent's
// last batch, and FinishAhead waits for it before the sieve is prepared again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "BatchSink.h"
#include "Kernel.h"
#include "Sieve.h"
#include "ThreadPriority.h"

namespace vontal {

class TestPool {
public:
    // One exponent's work.
    struct Job {
        Sieve* sieve = nullptr;   // prepared for the exponent
        uint32_t n = 0;
        int64_t kMax = 0;
        uint64_t lastBlock = 0;   // the block in which the exponent ends: its end is at or beyond kMax
        uint32_t testSize = 1;    // candidates a thread tests at a time
        uint32_t publishSize = 1; // candidates handed to the sink at a time (at most testSize)
        // A helper computes the next exponent's first strikes ahead (Sieve::ComputeRootsAhead,
        // made ready with BeginAhead) before it takes other work.
        bool ahead = false;
    };

    // threads: cores that work, the calling thread included (helpers are started for the
    // others, and join `priority` while they run where there is one).
    TestPool(uint32_t threads, PriorityGroup* priority);
    ~TestPool();  // helpers finish what they hold, then end
    TestPool(const TestPool&) = delete;
    TestPool& operator=(const TestPool&) = delete;

    // Runs the job to the end of its exponent on every core, handing the tested batches to the
    // sink on this thread. False when the sink asked to stop: every thread has then finished what
    // it held, and the rest of the exponent is left.
    bool Run(const Job& job, IBatchSink& sink);

    // Waits until the work ahead that a helper took in the last Run has ended, and drops it
    // where none took it: before the sieve is prepared again.
    void FinishAhead();

    uint32_t threads() const { return static_cast<uint32_t>(workers_.size()); }
    // Time the threads spent waiting for work while a job ran, added up (for the benchmark).
    std::chrono::nanoseconds idle() {
        std::lock_guard lock(mutex_);
        return idle_;
    }

private:
    // A block's survivors and, once tested, their m. The memory goes back to the thread that
    // sieved the block when the block is handed on, so that each thread writes its survivors
    // where it wrote them before, not into lines another core holds.
    struct Candidates {
        std::vector<uint64_t> k;
        std::vector<uint32_t> m;
    };
    // A block on its way: sieved into survivors, tested batch by batch, handed on.
    struct Slot {
        enum class State { Free, Sieving, Sieved };
        State state = State::Free;
        uint64_t block = 0;
        Candidates candidates;
        uint32_t count = 0;           // survivors
        bool ends = false;            // the exponent ends in this block
        uint64_t endK = 0;            // ... at this block end (0: at its last survivor)
        uint32_t batches = 0;         // of testSize candidates
        uint32_t claimed = 0;         // batches taken for testing, in order
        uint32_t sievedBy = 0;        // the worker that sieved it: its survivors are in that core's cache
        std::vector<uint8_t> tested;  // by batch: kUntested, or tested with a divisor or without
        // A helper's block: its bucket step's strikes, which the computation thread takes, and
        // whether they are there.
        std::vector<uint64_t> bucketBits;
        bool bucketsDone = false;
    };
    // What a thread holds of its own: its sieve cursor and its kernel's work space.
    struct Worker {
        Sieve::Cursor cursor;
        KernelScratch scratch;
        std::vector<Candidates> spare;  // of the blocks it sieved, handed on (under the lock)
    };
    static constexpr uint8_t kUntested = 0, kWithoutDivisor = 1, kWithDivisor = 2;
    struct Task {
        enum class Kind { None, Sieve, Test, Buckets, Ahead };
        Kind kind = Kind::None;
        Slot* slot = nullptr;
        uint32_t batch = 0;
    };

    Task PickTask(uint32_t worker);              // under the lock
    void FreeSlot(Slot& slot);                   // under the lock
    bool ClaimBatch(Task& task, uint32_t worker);  // under the lock
    bool Perform(const Task& task, Worker& worker);  // without it; true: a tested batch holds a divisor
    void Complete(const Task& task, bool divisor);  // under the lock
    bool CanSieve() const;                   // under the lock
    void StrikeBucketsFor(Slot& slot);       // the computation thread, without the lock
    void CompleteBuckets(Slot& slot);        // under the lock
    bool MergeBuckets(Slot& slot, Worker& worker);  // a helper, without the lock
    void Work(uint32_t index, PriorityGroup* priority);
    void WaitForChange(std::unique_lock<std::mutex>& lock);

    std::vector<std::unique_ptr<Worker>> workers_;  // [0] is the computation thread's
    std::vector<Slot> slots_;                       // block b in slot b mod size
    std::mutex mutex_;
    std::condition_variable changed_;  // work to take, a batch tested, a slot free
    uint32_t waiting_ = 0;             // threads waiting on changed_
    Job job_;
    bool active_ = false;    // a job runs
    bool stopping_ = false;  // the sink asked to stop: nothing new is taken
    bool quit_ = false;
    uint32_t busy_ = 0;      // tasks in hand
    uint64_t nextBlock_ = 0; // the next block to sieve
    uint64_t bucketNext_ = 0;  // the next block whose bucket step is due (the computation thread's)
    uint32_t unclaimed_ = 0; // batches of sieved blocks that nobody tests yet
    uint32_t sieving_ = 0;   // blocks being sieved
    bool aheadPending_ = false;  // the job's work ahead, not taken yet
    bool aheadRunning_ = false;  // taken and not ended (it may outlast its Run)
    std::vector<uint32_t> noDivisors_;  // publishSize zeros: the m of a part without a divisor
    std::chrono::nanoseconds idle_{0};
    std::vector<std::thread> helpers_;
};

}  // namespace vontal
