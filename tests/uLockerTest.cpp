/*
 * Unit tests for uLocker, a mutex wrapper that records who holds it and gives up after a
 * clock-based deadline. The clocks in the anonymous namespace are swapped in with setClock so that
 * time-outs are decided by scripted readings rather than wall time. Holder and the inline holder
 * threads take the lock on another thread and keep it until a promise is set, so the test thread
 * meets a contended mutex. Reports pass through the static uLocker::callback_, which TearDown
 * resets, so every test starts with no callback and an empty record.
 */
#include "uLocker.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace
{
using quorv::test::ScriptedClock;

// Stays in one second, so the wait never times out; its first reading releases the holder waiting
// on `release`.
struct ReleasingClock
{
    // Set by the test after the holder has taken the lock; std::exchange clears it, so the promise
    // is set only once even though the clock is read many times.
    static inline std::promise<void>* release = nullptr;
    static std::time_t read()
    {
        if (release != nullptr)
            std::exchange (release, nullptr)->set_value();
        return 500;
    }
};

// A clock that moves a second at every reading: a contended lock times out within a few tries.
struct SteppingClock
{
    // The counter is static and shared by every uLocker using this clock, so readings keep rising
    // across tests; only the step between readings matters.
    static std::time_t read()
    {
        static std::atomic<std::time_t> seconds { 0 };
        return ++seconds;
    }
};

// Collects every report handed to uLocker::callback_; TearDown clears it so counts start at zero
// in each test.
struct RecordedReports
{
    static inline std::vector<std::string> texts;
    static void record (const std::string& text) { texts.push_back (text); }
};

// Holds a lock on another thread until released.
class Holder
{
public:
    // The constructor returns only once the thread holds the lock, so the caller always meets a
    // held mutex.
    explicit Holder (uLocker& lock)
    {
        thread = std::thread ([this, &lock] {
                                  ASSERT_TRUE (lock.lock ("holder context"));
                                  taken.set_value();
                                  release.get_future().wait();
                                  lock.unlock(); });
        taken.get_future().wait();
    }

    // The release must be set before the join; otherwise the thread waits on its future forever
    // and join never returns.
    ~Holder()
    {
        release.set_value();
        thread.join();
    }

private:
    std::promise<void> taken, release;
    std::thread thread;
};

class ULockerTest : public ::testing::Test
{
protected:
    // callback_ is static and outlives each uLocker, so it is reset here so no later test reports
    // into a callback set by an earlier one.
    void TearDown() override
    {
        uLocker::callback_ = nullptr;
        RecordedReports::texts.clear();
    }
};

LockInfo sampleInfo (const std::source_location& location)
{
    LockInfo info;
    info.instance_id = 17;
    info.owner_context = "Unknown context";
    info.caller_context = "caller";
    info.locker_context = "";
    info.created = location;
    info.tried = location;
    info.was_locked = {};
    return info;
}
} // namespace

// Both the created and tried locations are `here`, so two sections repeat the same file, function
// and line.
TEST_F (ULockerTest, ReportTextHasTheFixedLinesAndLabels)
{
    const auto here = std::source_location::current();
    const auto text = uLockerLockInfoToString (sampleInfo (here));

    // Only the name after the last separator is expected, not the full path the compiler records.
    const std::string file = "uLockerTest.cpp";
    const std::string function = here.function_name();
    const std::string line = std::to_string (here.line());

    const std::vector<std::string> lines = {
        "Mutex Lock Failure:",
        "Created Here:",
        "    File: " + file,
        "    Function: " + function,
        "    Line: " + line,
        "Tried to Lock Here:",
        "    File: " + file,
        "    Function: " + function,
        "    Line: " + line,
        "Was Locked Here:",
        "    File: ",
        "    Function: ",
        "    Line: 0",
        "Mutex instance id: 17",
        "Additional context:",
        "    Owner context: Unknown context",
        "    Caller context: caller",
        "    Locker context: ",
    };
    // Every line, the last one included, ends with a newline.
    std::string expected;
    for (const auto& l : lines)
        expected += l + "\n";
    EXPECT_EQ (text, expected);
}

TEST_F (ULockerTest, ReportWritesTheFileNameAfterTheLastSeparator)
{
    struct Case
    {
        const char* path;
        const char* written;
    };
    // Slashes and backslashes both count as separators, even mixed in one path; an empty or null
    // path writes nothing.
    const Case cases[] = {
        { "/home/dev/Source/Controller.cpp", "Controller.cpp" },
        { "C:\\dev\\Source\\Controller.cpp", "Controller.cpp" },
        { "C:\\dev/Source\\sub/Controller.cpp", "Controller.cpp" },
        { "dev/Source\\Controller.cpp", "Controller.cpp" },
        { "Controller.cpp", "Controller.cpp" },
        { "", "" },
        { nullptr, "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (uLockerFileName (c.path), c.written) << (c.path != nullptr ? c.path : "(null)");
}

// Ids follow construction order, each one greater than the previous one by one.
TEST_F (ULockerTest, InstanceIdsCountUpInConstructionOrder)
{
    uLocker a, b, c;
    EXPECT_EQ (b.id(), a.id() + 1);
    EXPECT_EQ (c.id(), b.id() + 1);
}

TEST_F (ULockerTest, LockRecordsItsHolderAndKeepsTheRecordAfterUnlock)
{
    uLocker lock;
    const auto before = std::source_location::current();
    ASSERT_TRUE (lock.lock ("mine"));
    EXPECT_STREQ (lock.lockerContext(), "mine");
    // The location defaults to the caller's site, so it names the line of the lock call right
    // after `before`.
    EXPECT_EQ (lock.lockerLocation().line(), before.line() + 1);
    lock.unlock();
    // The holder record is kept after unlock; it still names the last locker.
    EXPECT_STREQ (lock.lockerContext(), "mine");
}

TEST_F (ULockerTest, GivesUpOnlyWhenTheClockReachesStartPlusTwoSeconds)
{
    uLocker lock;
    Holder holder (lock);
    // The clock is set after the holder has the lock, so only the waiter's readings come from the
    // script.
    lock.setClock (&ScriptedClock::read);

    // Start in second 100, stay there and in second 101 for a while: no time-out yet. The
    // first reading of second 102 before a try ends the wait.
    ScriptedClock::play ({ 100, 100, 100, 101, 101, 101, 102, 102 });
    EXPECT_FALSE (lock.lock ("waiter"));
    // The deadline is the start reading plus two: the first reading (100) is the start, and the
    // seventh (the first 102) ends the wait, so the eighth is never read.
    EXPECT_EQ (ScriptedClock::reads, 7u);
}

TEST_F (ULockerTest, TakesTheMutexWhenReleasedBeforeTheDeadline)
{
    // The clock stays in the start second and its first reading lets the holder go, so the
    // spin must end by taking the mutex, never by a time-out.
    uLocker lock;
    lock.setClock (&ReleasingClock::read);

    std::promise<void> taken, release;
    std::thread holder ([&] {
                            ASSERT_TRUE (lock.try_lock ("holder", std::source_location::current()));
                            taken.set_value();
                            release.get_future().wait();
                            lock.unlock(); });
    taken.get_future().wait();

    // Set only after the holder has the lock, so the first reading in the waiter's lock releases a
    // holder that really holds the mutex.
    ReleasingClock::release = &release;
    EXPECT_TRUE (lock.lock ("waiter"));
    EXPECT_STREQ (lock.lockerContext(), "waiter");
    lock.unlock();
    holder.join();
}

TEST_F (ULockerTest, TimeOutFillsTheFailureRecordAndHandsTheReportToTheCallback)
{
    uLocker lock;
    Holder holder (lock);
    // holderLocation is read while Holder still holds the lock, so it is the holder's own call
    // site.
    lock.setClock (&ScriptedClock::read);
    uLocker::callback_ = &RecordedReports::record;
    const auto holderLocation = lock.lockerLocation();

    // The start is 10 and the next reading is 12, which reaches the deadline of start plus two, so
    // lock gives up after one reading.
    ScriptedClock::play ({ 10, 12 });
    const auto tried = std::source_location::current();
    EXPECT_FALSE (lock.lock ("waiter", tried));

    const auto failure = lock.lastFailure();
    EXPECT_EQ (failure.instance_id, lock.id());
    EXPECT_STREQ (failure.owner_context, "Unknown context");
    EXPECT_STREQ (failure.caller_context, "waiter");
    EXPECT_STREQ (failure.locker_context, "holder context");
    EXPECT_EQ (failure.created.line(), lock.createdAt().line());
    EXPECT_EQ (failure.tried.line(), tried.line());
    EXPECT_EQ (failure.was_locked.line(), holderLocation.line());

    ASSERT_EQ (RecordedReports::texts.size(), 1u);
    EXPECT_EQ (RecordedReports::texts.front(), uLockerLockInfoToString (failure));
}

TEST_F (ULockerTest, TimeOutWithoutCallbackStillFillsTheRecord)
{
    uLocker lock;
    Holder holder (lock);
    lock.setClock (&ScriptedClock::read);

    ScriptedClock::play ({ 10, 12 });
    EXPECT_FALSE (lock.lock ("waiter"));
    EXPECT_STREQ (lock.lastFailure().caller_context, "waiter");
    EXPECT_TRUE (RecordedReports::texts.empty());
}

TEST_F (ULockerTest, TimeOutBeforeAnyHolderWasRecordedReportsAnEmptyHolder)
{
    uLocker lock;
    lock.setClock (&ScriptedClock::read);

    // Held through the owner's own access to the mutex, which records nobody.
    std::promise<void> taken, release;
    std::thread holder ([&] {
                            ASSERT_TRUE (lock.try_lock ("", {}));
                            taken.set_value();
                            release.get_future().wait();
                            lock.unlock(); });
    taken.get_future().wait();

    ScriptedClock::play ({ 1, 3 });
    EXPECT_FALSE (lock.lock());
    const auto failure = lock.lastFailure();
    EXPECT_STREQ (failure.locker_context, "");
    EXPECT_STREQ (failure.was_locked.file_name(), "");
    EXPECT_EQ (failure.was_locked.line(), 0u);

    release.set_value();
    holder.join();
}

TEST_F (ULockerTest, WaitingWithoutGivingUpReportsEveryTimeOutAndEndsHoldingTheMutex)
{
    uLocker lock;
    lock.setClock (&SteppingClock::read);

    // The holder lets go only after the second report.
    static std::promise<void> release;
    release = {};
    uLocker::callback_ = [] (const std::string& text) {
        RecordedReports::record (text);
        // The holder is released on the second report only, so the waiter must time out at least
        // twice and keep trying.
        if (RecordedReports::texts.size() == 2)
            release.set_value();
    };
    std::promise<void> taken;
    std::thread holder ([&] {
                            ASSERT_TRUE (lock.lock ("holder context"));
                            taken.set_value();
                            release.get_future().wait();
                            lock.unlock(); });
    taken.get_future().wait();

    lock.lockWithoutGivingUp ("waiter");
    EXPECT_STREQ (lock.lockerContext(), "waiter");
    // At least two, not exactly two: the waiter may time out again before the holder actually
    // unlocks.
    EXPECT_GE (RecordedReports::texts.size(), 2u);
    EXPECT_STREQ (lock.lastFailure().caller_context, "waiter");
    EXPECT_STREQ (lock.lastFailure().locker_context, "holder context");
    lock.unlock();
    holder.join();
}

TEST_F (ULockerTest, OnItsOwnClockATimeOutTakesAtLeastOneSecond)
{
    uLocker lock;
    Holder holder (lock);

    // No setClock here: the lock runs on its own clock of whole seconds.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE (lock.lock());
    // Whole seconds: the deadline is two ticks of the seconds counter away, at least one
    // full second whatever the fraction at the start. The upper end is left to the benchmarks.
    EXPECT_GE (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (990));
}
