// The waits and time stamps of the lock, the host gate and the change hub while the system
// clock is set back, as time synchronisation at start-up or a resume does.
//
// This executable defines the process's clock_gettime, gettimeofday and time. Its definitions
// take precedence over the C library's for every caller in the process, the C++ library's
// clocks among them: the real-time clocks read the kernel's time less an offset that a test
// sets, every other clock is the kernel's. The first test checks that this holds in the tree
// it runs in, so that a toolchain which routes a clock around these definitions fails it
// instead of letting the others pass without a step.

#include "MessageHandler.h"
#include "Parameters.h"
#include "uLocker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <future>
#include <thread>

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{
std::atomic<int64_t> setBackNs { 0 };

// Clock reads on the threads that asked for them to be counted: tells a test that a wait has
// started, whatever clock it reads.
thread_local bool countReads = false;
std::atomic<int> countedReads { 0 };

constexpr int64_t kNsPerSecond = 1'000'000'000;
} // namespace

extern "C" int clock_gettime (clockid_t id, timespec* ts) noexcept
{
    if (syscall (SYS_clock_gettime, id, ts) != 0)
        return -1; // errno is set

    if (countReads)
        ++countedReads;

    if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)
    {
        const auto ns = ts->tv_sec * kNsPerSecond + ts->tv_nsec - setBackNs.load (std::memory_order_relaxed);
        ts->tv_sec = ns / kNsPerSecond;
        ts->tv_nsec = ns % kNsPerSecond;
    }
    return 0;
}

extern "C" int gettimeofday (timeval* tv, void* tz) noexcept
{
    timespec ts {};
    clock_gettime (CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    if (tz != nullptr)
        *static_cast<struct timezone*> (tz) = {};
    return 0;
}

extern "C" time_t time (time_t* out) noexcept
{
    timespec ts {};
    clock_gettime (CLOCK_REALTIME, &ts);
    if (out != nullptr)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

namespace
{
using namespace std::chrono_literals;
using quorv::DataChangeSource;
using quorv::DataChangeType;
using quorv::HostGate;
using quorv::QV_MessageHandler;
using Steady = std::chrono::steady_clock;

constexpr auto kStep = 1h;
// Far beyond a 2 s time-out, even on a loaded two-core machine.
constexpr auto kHold = 10s;

bool pollUntil (const std::function<bool()>& cond, std::chrono::milliseconds limit)
{
    for (const auto end = Steady::now() + limit; ! cond();)
    {
        if (Steady::now() >= end)
            return false;
        std::this_thread::sleep_for (1ms);
    }
    return true;
}

class WallClockSetBack : public ::testing::Test
{
protected:
    void TearDown() override { setBackNs = 0; }

    static void setBack (std::chrono::nanoseconds by) { setBackNs = by.count(); }

    struct Outcome
    {
        bool started = false;   // the wait read a clock before the step
        bool ended = false;     // it returned before what blocks it was let go
        bool succeeded = false; // what it returned
    };

    // Runs wait on a thread of its own, sets the wall clock back as soon as the wait has read a
    // clock, and lets go of what blocks it (letGo) once the wait returns or kHold has passed.
    static Outcome waitThroughStep (const std::function<bool()>& wait, const std::function<void()>& letGo)
    {
        Outcome outcome;
        std::atomic<bool> returned { false };
        countedReads = 0;
        std::thread waiter ([&] {
            countReads = true;
            outcome.succeeded = wait();
            returned = true;
        });

        outcome.started = pollUntil ([] { return countedReads.load() > 0; }, kHold);
        setBack (kStep);
        outcome.ended = pollUntil ([&] { return returned.load(); }, kHold);
        letGo();
        waiter.join();
        return outcome;
    }
};

TEST_F (WallClockSetBack, EveryWayOfReadingItSeesTheStep)
{
    const auto seconds = [] (auto timePoint) { return std::chrono::duration_cast<std::chrono::seconds> (timePoint.time_since_epoch()).count(); };
    const auto fromSpec = [] (clockid_t id) {
        timespec ts {};
        ::clock_gettime (id, &ts);
        return static_cast<int64_t> (ts.tv_sec);
    };
    struct Reader
    {
        const char* name;
        std::function<int64_t()> read;
        bool wall;
    };
    const Reader readers[] = {
        { "std::time", [] { return static_cast<int64_t> (std::time (nullptr)); }, true },
        { "gettimeofday", [] { timeval tv {}; ::gettimeofday (&tv, nullptr); return static_cast<int64_t> (tv.tv_sec); }, true },
        { "CLOCK_REALTIME", [&] { return fromSpec (CLOCK_REALTIME); }, true },
        { "CLOCK_REALTIME_COARSE", [&] { return fromSpec (CLOCK_REALTIME_COARSE); }, true },
        { "std::chrono::system_clock", [&] { return seconds (std::chrono::system_clock::now()); }, true },
        { "std::chrono::steady_clock", [&] { return seconds (Steady::now()); }, false },
        { "CLOCK_MONOTONIC", [&] { return fromSpec (CLOCK_MONOTONIC); }, false },
    };

    const auto stepSeconds = std::chrono::duration_cast<std::chrono::seconds> (kStep).count();
    for (const auto& r : readers)
    {
        const auto before = r.read();
        setBack (kStep);
        const auto after = r.read();
        setBack (0s);
        EXPECT_NEAR (after - before, r.wall ? -stepSeconds : 0, 5) << r.name;
    }
}

TEST_F (WallClockSetBack, ATimedLockStillGivesUp)
{
    uLocker lock;
    std::promise<bool> taken;
    std::promise<void> release;
    std::thread holder ([&] {
        const bool held = lock.try_lock ("holder");
        taken.set_value (held);
        release.get_future().wait();
        if (held)
            lock.unlock();
    });
    ASSERT_TRUE (taken.get_future().get());

    const auto outcome = waitThroughStep (
        [&] {
            const bool obtained = lock.lock ("waiter");
            if (obtained)
                lock.unlock();
            return obtained;
        },
        [&] { release.set_value(); });
    holder.join();

    ASSERT_TRUE (outcome.started) << "the lock never read a clock";
    EXPECT_TRUE (outcome.ended) << "lock() was still waiting " << kHold.count() << " s after the wall clock was set back an hour";
    EXPECT_FALSE (outcome.succeeded) << "lock() took the lock once its holder let go instead of giving up";
}

TEST_F (WallClockSetBack, ABoundedCloseOfTheHostGateStillGivesUp)
{
    HostGate gate;
    gate.open();
    std::promise<bool> entered;
    std::promise<void> leave;
    std::thread call ([&] {
        const bool in = gate.enter();
        entered.set_value (in);
        leave.get_future().wait();
        if (in)
            gate.leave();
    });
    ASSERT_TRUE (entered.get_future().get());

    const auto outcome = waitThroughStep ([&] { return gate.close (HostGate::Wait::bounded); }, [&] { leave.set_value(); });
    call.join();

    ASSERT_TRUE (outcome.started) << "the close never read a clock";
    EXPECT_TRUE (outcome.ended) << "close() was still waiting " << kHold.count() << " s after the wall clock was set back an hour";
    EXPECT_FALSE (outcome.succeeded) << "close() saw the call leave instead of giving up";
}

TEST_F (WallClockSetBack, TheHubStillSortsAChangePostedJustBefore)
{
    QV_MessageHandler hub;
    hub.setParameterChanged (DataChangeSource::Editor, DataChangeType::Width);
    setBack (kStep);

    EXPECT_TRUE (pollUntil ([&] { return hub.isParameterChanged (quorv::kEngineLinkSet, DataChangeType::Width); }, 5s))
        << "the change was not sorted within 5 s of the wall clock being set back an hour";
}
} // namespace
