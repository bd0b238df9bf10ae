// The run-time model: its shape with fixed prices, and its estimate with this machine's measured
// prices against the processor time of a real run.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

#include "engine/Records.h"
#include "session/RunTime.h"
#include "session/SearchSession.h"
#include "session/TaskEstimate.h"
#include "settings/IniFile.h"

namespace vontal {
namespace {

using namespace std::chrono_literals;

// Prices chosen by hand: a squaring costs 1 ns per 64-bit word squared, sieving 2 ns per odd k,
// preparing 10 ns per table prime, and 7 % of the odd k survive the table of 800,000 primes.
class FixedPrices : public ICostSource {
public:
    int squaringsAsked = 0;
    SieveCost Sieve() override { return {1e-8, 2e-9, 0.07, 800'000}; }
    double SquaringSeconds(uint32_t n, uint64_t k) override {
        ++squaringsAsked;
        const double words = (n + std::log2(static_cast<double>(k)) + 1) / 64;
        return 1e-9 * words * words;
    }
};

TEST(RunTime, ShapeInKAndN) {
    FixedPrices prices;
    // One exponent: twice the k, twice the time but for the one preparation.
    const RunTimeModel one(100, 100, 1'000'000'000'001, 1'000'002'000'001, prices);
    const RunTimeModel two(100, 100, 1'000'000'000'001, 1'000'004'000'001, prices);
    const double prepare = one.ExponentSeconds(100, 5, 5, true);
    EXPECT_NEAR(prepare, 1e-8 * 1'400'000, 1e-9);  // 1.4 million table primes at n = 100
    EXPECT_NEAR(two.TaskSeconds() - prepare, 2 * (one.TaskSeconds() - prepare), 1e-9);
    // Seconds per k: the sieve's share and the survivors' tests, for half of the k (the odd ones).
    const double perK = one.SecondsPerK(100, 1'000'000'000'001);
    EXPECT_NEAR(one.TaskSeconds() - prepare, 2'000'000 * perK, 1e-9);
    // A later exponent costs more: more squarings of wider candidates, fewer survivors.
    const RunTimeModel later(200, 200, 1'000'000'000'001, 1'000'002'000'001, prices);
    EXPECT_GT(later.SecondsPerK(200, 1'000'000'000'001), 1.5 * perK);
    // A range of exponents is the sum of its exponents.
    const RunTimeModel both(100, 101, 1'000'000'000'001, 1'000'002'000'001, prices);
    EXPECT_NEAR(both.TaskSeconds(), both.ExponentSeconds(100, 1'000'000'000'001, 1'000'002'000'001, true) +
                                        both.ExponentSeconds(101, 1'000'000'000'001, 1'000'002'000'001, true),
                1e-9);
    // Two cores halve it.
    EXPECT_NEAR(TaskSeconds(100, 101, 1'000'000'000'001, 1'000'002'000'001, 2, prices), both.TaskSeconds() / 2, 1e-9);
}

TEST(RunTime, FewWidthsAreAskedForAWideTask) {
    // Every exponent the boxes take and every k: the prices of a few dozen widths, no more, and
    // no overflow in the sum.
    FixedPrices prices;
    const RunTimeModel widest(8, 99'999, 1, INT64_MAX, prices);
    EXPECT_LE(prices.squaringsAsked, 24);
    EXPECT_TRUE(std::isfinite(widest.TaskSeconds()));
    EXPECT_GT(widest.TaskSeconds(), 1e15);
    // Pasted signs and a k range of one value.
    EXPECT_TRUE(std::isfinite(RunTimeModel(50, 50, INT64_MIN, INT64_MAX, prices).TaskSeconds()));
    EXPECT_GE(RunTimeModel(50, 50, 7, 7, prices).TaskSeconds(), 0);
}

TEST(RunTime, ProgressAndTimeLeft) {
    FixedPrices prices;
    const int64_t kLow = 1'000'000'000'001, kHigh = 1'000'100'000'001;
    const RunTimeModel model(100, 102, kLow, kHigh, prices);
    struct Case {
        uint32_t n;
        int64_t k;
        double shareLow, shareHigh;
    } cases[] = {
        {100, kLow, 0, 0.01},               // only the first preparation done
        {101, kLow + 50'000'000, 0.48, 0.50},  // the middle exponent half done, later ones cost more
        {102, kHigh, 1, 1},
        {99, kLow, 0, 0.01},                // outside the task: held to its ends
        {103, kHigh + 1, 1, 1},
    };
    for (const Case& c : cases) {
        const RunTimeModel::Progress p = model.At(c.n, c.k);
        EXPECT_GE(p.share(), c.shareLow) << c.n << " " << c.k;
        EXPECT_LE(p.share(), c.shareHigh) << c.n << " " << c.k;
        EXPECT_NEAR(p.doneSeconds + p.leftSeconds, model.TaskSeconds(), 1e-6);
    }
    // In the last exponent, with a measured rate, the time left is the k left over that rate.
    const int64_t k = kLow + 30'000'000;
    EXPECT_NEAR(WallSecondsLeft(model, 102, k, 1e6, 1), static_cast<double>(kHigh - k) / 1e6, 0.01);
    // With no rate yet, the modelled time on the run's cores.
    EXPECT_NEAR(WallSecondsLeft(model, 102, k, 0, 2), model.At(102, k).leftSeconds / 2, 1e-9);
}

TEST(RunTime, DurationForAStatusLine) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {{0, "0m 00s"},         {59.4, "0m 59s"},       {3599, "59m 59s"}, {3600, "1h 00m"},
                 {86399, "23h 59m"},    {86400, "1d 00h"},      {-1, "unknown"},   {NAN, "unknown"},
                 {1e13, "unknown"}};
    for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}

double ProcessSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A search session on a directory of its own, worked until its task ends.
class TimedRun : public SessionListener {
public:
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vontal-run-time-" + std::to_string(::getpid()));
    std::optional<SearchSession> session;

    TimedRun() {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        IniFile ini(dir / kSettingsFileName);
        ini.WriteInteger("f", "Priority", -1);  // the test's own priority: idle could starve
        SessionOptions options;
        options.dir = dir;
        options.cpuMHz = 2400;
        options.threads = 1;
        session.emplace(options, *this);
        EXPECT_EQ(session->Open(), "");
    }
    ~TimedRun() override {
        session.reset();
        std::filesystem::remove_all(dir);
    }
    // True when the task ran to its end.
    bool Search(const TaskTexts& task) {
        session->SetTaskTexts(task);
        if (!session->StartNewTask().started) return false;
        const auto deadline = std::chrono::steady_clock::now() + 600s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, 200ms, [&] { return waiting_; });
                waiting_ = false;
            }
            session->ProcessEvents();
            if (ended_) return *ended_ == SearchEventKind::TaskFinished;
        }
        return false;
    }

private:
    void EventQueued(const SearchEvent&) override {
        {
            std::lock_guard lock(mutex_);
            waiting_ = true;
        }
        wake_.notify_one();
    }
    void SearchEventHandled(const SearchEvent& e, bool current) override {
        if (current && (e.kind == SearchEventKind::TaskFinished || e.kind == SearchEventKind::Stopped ||
                        e.kind == SearchEventKind::Failed))
            ended_ = e.kind;
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    bool waiting_ = false;
    std::optional<SearchEventKind> ended_;
};

// The estimate of a task against the processor time its search really takes on one core here.
// Processor time, not wall time, so that a busy machine does not change the figure. The prices
// are measured in a few milliseconds each, the run takes half a minute: where the machine's speed
// moves between the two (a virtual machine's moved by a third from one minute to the next, and
// more while another process ran beside it), a ratio outside the bounds is measured once more,
// prices and run afresh. A model that is wrong is wrong both times.
TEST(RunTime, EstimateAgainstARealRun) {
    constexpr uint32_t nFirst = 100, nLast = 101;
    constexpr int64_t kLow = 1'000'000'000'001;
    // The task is sized by this machine's own prices, so that it takes about the same time on
    // any processor and with any kernel.
#ifdef VONTAL_CHECKING_BUILD
    // The instrumented search is several times slower, so the task is kept short, and its
    // proportions (memory checks on every access of the sieve, fewer on the kernel's arithmetic)
    // are not those of the program users run: the estimate is only checked to be made and the
    // task to finish. (Here the ratio came out at 1.09 all the same.)
    constexpr double kTarget = 1.5;
    constexpr int kAttempts = 1;
#else
    constexpr double kTarget = 24;
    constexpr int kAttempts = 2;
#endif
    constexpr double kBound = 1.5;
    double ratio = 0;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const std::unique_ptr<ICostSource> costs = FreshMachineCosts();
        const double perK = RunTimeModel(nFirst, nLast, kLow, kLow + 2'000'000'000, *costs).SecondsPerK(nFirst, kLow);
        ASSERT_GT(perK, 0);
        const int64_t span = static_cast<int64_t>(kTarget / 2 / perK) / 2 * 2;
        const int64_t kHigh = kLow + span;
        const double estimate = TaskSeconds(nFirst, nLast, kLow, kHigh, 1, *costs);
        ASSERT_GT(estimate, 0);

        TimedRun run;
        const double before = ProcessSeconds();
        ASSERT_TRUE(run.Search({std::to_string(nFirst), std::to_string(nLast), std::to_string(kLow), std::to_string(kHigh)}));
        const double measured = ProcessSeconds() - before;
        ratio = measured / estimate;
        RecordProperty("estimate_seconds_" + std::to_string(attempt), std::to_string(estimate));
        RecordProperty("measured_seconds_" + std::to_string(attempt), std::to_string(measured));
        std::printf("n=%u to %u, k=%lld to %lld: estimated %.2f s, measured %.2f s of processor time (ratio %.2f)\n",
                    nFirst, nLast, static_cast<long long>(kLow), static_cast<long long>(kHigh), estimate, measured, ratio);
        if (ratio < kBound && ratio > 1 / kBound) break;
    }
#ifndef VONTAL_CHECKING_BUILD
    EXPECT_LT(ratio, kBound);
    EXPECT_GT(ratio, 1 / kBound);
#endif
}

}  // namespace
}  // namespace vontal
