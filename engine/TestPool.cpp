// The cores of one exponent's scan.
#include "TestPool.h"

#include <algorithm>
#include <chrono>

#include "ThreadPriority.h"

namespace vontal {

namespace {
constexpr uint32_t kSieveAhead = 4;  // batches waiting for each thread below which sieving comes first
constexpr uint32_t kLocalTestSize = 1024;  // batches at least this large are tested where sieved first
}  // namespace

TestPool::TestPool(uint32_t threads, PriorityGroup* priority) {
    threads = std::max<uint32_t>(threads, 1);
    // Each thread may sieve a block while the blocks before it are tested and handed on.
    slots_.resize(2 * static_cast<size_t>(threads) + 1);
    for (uint32_t i = 0; i < threads; ++i) {
        workers_.push_back(std::make_unique<Worker>());
        workers_.back()->spare.reserve(slots_.size());
    }
    for (uint32_t i = 1; i < threads; ++i) helpers_.emplace_back([this, i, priority] { Work(i, priority); });
}

TestPool::~TestPool() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    for (auto& t : helpers_) t.join();
}

bool TestPool::CanSieve() const {
    return active_ && !stopping_ && nextBlock_ <= job_.lastBlock &&
           slots_[nextBlock_ % slots_.size()].state == Slot::State::Free;
}

// The oldest batch nobody tests yet, if any (under the lock). Where a block's candidates are
// tested in a few milliseconds (batches of kLocalTestSize or more), of a block this worker sieved
// itself, whose survivors are still in its core's cache, where there is one; else of any block.
// (Taking the oldest of any block, each core read about half of its candidates from the other
// core's cache: two cores searched 1.87 times as fast as one at n = 50, now 1.94.) Blocks whose
// test takes long are tested by every thread, the oldest first, so that each is handed on as
// soon as it can be: with each thread on its own block, every block took twice as long to
// complete at n = 1000, and the saved position moved on half as often.
bool TestPool::ClaimBatch(Task& task, uint32_t worker) {
    if (unclaimed_ == 0 || !active_ || stopping_) return false;
    // Blocks are sieved in order but may finish out of it.
    const size_t size = slots_.size();
    const uint64_t oldest = nextBlock_ > size ? nextBlock_ - size : 0;
    Slot* found = nullptr;
    for (uint64_t b = oldest; b < nextBlock_; ++b) {
        Slot& slot = slots_[b % size];
        if (slot.state == Slot::State::Sieved && slot.block == b && slot.claimed < slot.batches) {
            if (slot.sievedBy == worker || job_.testSize < kLocalTestSize) {
                found = &slot;
                break;
            }
            if (!found) found = &slot;
        }
    }
    if (!found) return false;
    task.kind = Task::Kind::Test;
    task.slot = found;
    task.batch = found->claimed++;
    --unclaimed_;
    ++busy_;
    return true;
}

// The oldest untested batch; but when fewer batches wait than four for each thread, the next
// block first, so that the threads do not run dry while it is sieved. (With one batch for each
// thread, a thread that found none often had to wait for the block that another had just begun
// to sieve: two cores searched 1.74 times as fast as one at n = 50; with four, 1.85 to 1.9.)
TestPool::Task TestPool::PickTask(uint32_t worker) {
    Task task;
    if (!active_ || stopping_) return task;
    // A helper takes the next exponent's work ahead first: the computation thread sieves the
    // first block meanwhile, and the batches are shared out as the threads come free.
    if (worker != 0 && aheadPending_) {
        aheadPending_ = false;
        aheadRunning_ = true;
        task.kind = Task::Kind::Ahead;
        return task;
    }
    // The computation thread takes the bucket step of a block that another thread sieves first:
    // that thread waits for it. (Its own blocks' steps it takes as it sieves them, so the next
    // step due is never one of its blocks here.)
    if (worker == 0 && bucketNext_ < nextBlock_ && job_.sieve->hasBuckets()) {
        Slot& slot = slots_[bucketNext_ % slots_.size()];
        if (slot.state == Slot::State::Sieving && slot.block == bucketNext_ && slot.sievedBy != 0) {
            task.kind = Task::Kind::Buckets;
            task.slot = &slot;
            ++busy_;
            return task;
        }
    }
    const bool canSieve = CanSieve();
    if (canSieve && unclaimed_ < kSieveAhead * workers_.size() && sieving_ < workers_.size()) {
        task.kind = Task::Kind::Sieve;
    } else if (ClaimBatch(task, worker)) {
        return task;
    } else if (canSieve) {
        task.kind = Task::Kind::Sieve;
    }
    if (task.kind == Task::Kind::Sieve) {
        Slot& slot = slots_[nextBlock_ % slots_.size()];
        slot.state = Slot::State::Sieving;
        slot.block = nextBlock_++;
        slot.sievedBy = worker;
        std::vector<Candidates>& spare = workers_[worker]->spare;
        if (!spare.empty()) {
            slot.candidates = std::move(spare.back());
            spare.pop_back();
        }
        slot.bucketsDone = false;
        if (worker != 0 && job_.sieve->hasBuckets()) {
            if (slot.bucketBits.size() != kSieveSize / 64) slot.bucketBits.assign(kSieveSize / 64, 0);
            if (waiting_ > 0) changed_.notify_all();  // the computation thread may be waiting
        }
        task.slot = &slot;
        ++sieving_;
        ++busy_;
    }
    return task;
}

bool TestPool::Perform(const Task& task, Worker& worker) {
    if (task.kind == Task::Kind::Ahead) {
        try {
            job_.sieve->ComputeRootsAhead();
        } catch (...) {
            // Not taken then: the next preparation computes the whole afresh.
        }
        return false;
    }
    Slot& slot = *task.slot;
    if (task.kind == Task::Kind::Sieve) {
        Sieve& sieve = *job_.sieve;
        sieve.StrikeSmallPrimes(slot.block, worker.cursor);
        if (sieve.hasBuckets()) {
            if (&worker == workers_[0].get()) {
                // The computation thread takes every block's bucket step: those before this one
                // that other threads sieve, then this one's into its own bits.
                while (bucketNext_ < slot.block) {
                    Slot& other = slots_[bucketNext_ % slots_.size()];
                    StrikeBucketsFor(other);
                    std::lock_guard lock(mutex_);
                    CompleteBuckets(other);
                }
                sieve.StrikeBucketsInto(slot.block, worker.cursor.bits());
                ++bucketNext_;
            } else if (!MergeBuckets(slot, worker)) {
                // The scan is being left before this block's bucket step came: it is not handed on.
                slot.count = slot.batches = slot.claimed = 0;
                slot.ends = false;
                return false;
            }
        }
        // Room for every survivor: at most the clear bits.
        uint32_t clear = 0;
        const uint64_t* bits = worker.cursor.bits();
        for (uint32_t w = 0; w < kSieveSize / 64; ++w) clear += static_cast<uint32_t>(__builtin_popcountll(~bits[w]));
        Candidates& out = slot.candidates;
        if (out.k.size() < clear) {
            out.k.resize(clear);
            out.m.resize(clear);
        }
        uint32_t from = 0;
        const Sieve::Take take = sieve.Survivors(worker.cursor, job_.kMax, from, out.k.data(), clear + 1);
        slot.count = take.count;
        slot.ends = take.ends;
        slot.endK = take.endK;
        slot.batches = (take.count + job_.testSize - 1) / job_.testSize;
        slot.claimed = 0;
        if (slot.tested.size() < slot.batches) slot.tested.resize(slot.batches);
        std::fill(slot.tested.begin(), slot.tested.begin() + slot.batches, kUntested);
        return false;
    }
    if (task.kind == Task::Kind::Buckets) {
        StrikeBucketsFor(slot);
        return false;
    }
    const uint32_t first = task.batch * job_.testSize;
    const uint32_t count = std::min(job_.testSize, slot.count - first);
    uint32_t* const ms = slot.candidates.m.data() + first;
    TestCandidates(slot.candidates.k.data() + first, count, job_.n, ms, worker.scratch);
    // Whether any divisor is among them, while the m are in this core's cache: the batches
    // without one are handed on without reading them there (divisors are rare).
    uint32_t any = 0;
    for (uint32_t i = 0; i < count; ++i) any |= ms[i];
    return any != 0;
}

// The bucket step of another thread's block into the slot's own bits (the computation thread,
// without the lock; the block is the next whose step is due).
void TestPool::StrikeBucketsFor(Slot& slot) {
    std::fill(slot.bucketBits.begin(), slot.bucketBits.end(), 0);
    job_.sieve->StrikeBucketsInto(slot.block, slot.bucketBits.data());
    ++bucketNext_;
}

void TestPool::CompleteBuckets(Slot& slot) {
    slot.bucketsDone = true;
    if (waiting_ > 0) changed_.notify_all();
}

// A helper's block, its first step done: testing batches while the computation thread takes the
// block's bucket step, then its strikes ORed into the helper's bits. False when the scan is
// left first.
bool TestPool::MergeBuckets(Slot& slot, Worker& worker) {
    {
        std::unique_lock lock(mutex_);
        while (!slot.bucketsDone) {
            if (stopping_) return false;
            Task batch;
            if (!ClaimBatch(batch, slot.sievedBy)) {
                WaitForChange(lock);
                continue;
            }
            lock.unlock();
            bool divisor = false;
            try {
                divisor = Perform(batch, worker);
            } catch (...) {
                lock.lock();
                --busy_;  // the batch is not tested, and never will be: the exponent is left
                throw;
            }
            lock.lock();
            Complete(batch, divisor);
        }
    }
    uint64_t* __restrict const bits = worker.cursor.bits();
    const uint64_t* __restrict const struck = slot.bucketBits.data();
    for (uint32_t w = 0; w < kSieveSize / 64; ++w) bits[w] |= struck[w];
    return true;
}

void TestPool::FreeSlot(Slot& slot) {
    slot.state = Slot::State::Free;
    if (!slot.candidates.k.empty()) workers_[slot.sievedBy]->spare.push_back(std::move(slot.candidates));
    slot.candidates = {};
}

void TestPool::Complete(const Task& task, bool divisor) {
    if (task.kind == Task::Kind::Ahead) {
        aheadRunning_ = false;
        if (waiting_ > 0) changed_.notify_all();
        return;
    }
    Slot& slot = *task.slot;
    if (task.kind == Task::Kind::Buckets) {
        CompleteBuckets(slot);
        --busy_;
        return;
    }
    if (task.kind == Task::Kind::Sieve) {
        slot.state = Slot::State::Sieved;
        unclaimed_ += slot.batches;
        --sieving_;
    } else {
        slot.tested[task.batch] = divisor ? kWithDivisor : kWithoutDivisor;
    }
    --busy_;
    if (waiting_ > 0) changed_.notify_all();
}

// Waits for another thread's progress; the time it takes, with nothing to do, is counted (the
// benchmark reports it as the share of the cores left idle).
void TestPool::WaitForChange(std::unique_lock<std::mutex>& lock) {
    const auto start = std::chrono::steady_clock::now();
    ++waiting_;
    changed_.wait(lock);
    --waiting_;
    if (active_) idle_ += std::chrono::steady_clock::now() - start;
}

void TestPool::Work(uint32_t index, PriorityGroup* priority) {
    if (priority) {
        try {
            priority->Join();
        } catch (...) {
            // The computation thread reports a refused priority; a helper just runs on.
        }
    }
    Worker& worker = *workers_[index];
    std::unique_lock lock(mutex_);
    for (;;) {
        const Task task = PickTask(index);
        if (task.kind != Task::Kind::None) {
            lock.unlock();
            const bool divisor = Perform(task, worker);
            lock.lock();
            Complete(task, divisor);
            continue;
        }
        if (quit_) {
            lock.unlock();
            if (priority) priority->Leave();
            return;
        }
        WaitForChange(lock);
    }
}

void TestPool::FinishAhead() {
    std::unique_lock lock(mutex_);
    aheadPending_ = false;
    while (aheadRunning_) {
        ++waiting_;
        changed_.wait(lock);
        --waiting_;
    }
}

bool TestPool::Run(const Job& job, IBatchSink& sink) {
    Worker& self = *workers_[0];
    std::unique_lock lock(mutex_);
    job_ = job;
    job_.testSize = std::max<uint32_t>(job_.testSize, 1);
    job_.publishSize = std::clamp<uint32_t>(job_.publishSize, 1, job_.testSize);
    noDivisors_.assign(job_.publishSize, 0);
    for (auto& worker : workers_) worker->scratch.reserveFor(job_.n);
    for (Slot& slot : slots_)
        if (slot.state != Slot::State::Free) FreeSlot(slot);
    nextBlock_ = bucketNext_ = 0;
    unclaimed_ = sieving_ = 0;
    aheadPending_ = job_.ahead && workers_.size() > 1;
    stopping_ = false;
    active_ = true;
    if (waiting_ > 0) changed_.notify_all();
    // However this ends (a stop, the exponent's end, an exception from the sink), nothing new is
    // taken and what is in hand is finished before the job's state goes.
    struct Settle {
        TestPool& pool;
        std::unique_lock<std::mutex>& lock;
        ~Settle() {
            if (!lock.owns_lock()) lock.lock();
            pool.stopping_ = true;
            pool.changed_.notify_all();  // helpers waiting for a bucket step leave their block
            while (pool.busy_ > 0) {
                ++pool.waiting_;
                pool.changed_.wait(lock);
                --pool.waiting_;
            }
            pool.active_ = false;
        }
    } settle{*this, lock};
    uint64_t block = 0;   // the next to hand on ...
    uint32_t at = 0;      // ... from this candidate on
    bool stop = false, finished = false;
    while (!stop && !finished) {
        // Hand on what is tested, in order; a block's last part carries its end.
        Slot& slot = slots_[block % slots_.size()];
        if (slot.state == Slot::State::Sieved && slot.block == block &&
            (at == slot.count || slot.tested[at / job_.testSize] != kUntested)) {
            // The tested batch's parts one after the other without taking the lock between them
            // (the slot stays as it is until it is freed below): taking it for each part of
            // sixteen cost 2% of the search at n = 50.
            // A batch without a divisor is handed on with m = 0 from this thread's own zeros, not
            // read where another core tested it: those lines would move to this core and back to
            // that one when it tests into them again.
            const bool divisor = at < slot.count && slot.tested[at / job_.testSize] == kWithDivisor;
            lock.unlock();
            bool last = false;
            do {
                const uint32_t count = std::min({job_.publishSize, slot.count - at, job_.testSize - at % job_.testSize});
                last = at + count == slot.count;
                if (count > 0 || slot.ends)
                    stop = sink.Publish(slot.candidates.k.data() + at,
                                        divisor ? slot.candidates.m.data() + at : noDivisors_.data(), count,
                                        last && slot.ends ? slot.endK : 0);
                at += count;
            } while (!stop && !last && at % job_.testSize != 0);
            lock.lock();
            if (last) {
                finished = slot.ends;
                FreeSlot(slot);
                ++block;
                at = 0;
                if (waiting_ > 0) changed_.notify_all();
            }
            continue;
        }
        const Task task = PickTask(0);
        if (task.kind != Task::Kind::None) {
            lock.unlock();
            bool divisor = false;
            try {
                divisor = Perform(task, self);
            } catch (...) {
                lock.lock();
                --busy_;  // not finished, and never will be: the exponent is left
                throw;
            }
            lock.lock();
            Complete(task, divisor);
            continue;
        }
        WaitForChange(lock);
    }
    return !stop;
}

}  // namespace vontal
