/*
 * Tests how QV_MessageHandler carries change records from the source that posts them to the
 * pending sets the other sources read. setParameterChanged puts a record on a queue stamped with
 * the hub's clock. A pass sorts into the sets only records stamped before the pass's own
 * millisecond. isParameterChanged reads a set and popParameterChanged takes a type out of it.
 * ManualHub runs those passes by hand at chosen clock values, while the later tests run the hub's
 * own worker and check that it rests, wakes for each post and stops when the hub is destroyed.
 */
#include "MessageHandler.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace quorv;

namespace
{
// The three sources in the order setsHolding walks them, so the expected vectors in the tests list
// the sources' integer values in this order.
constexpr DataChangeSource kAllSources[] = { DataChangeSource::Editor, DataChangeSource::Processor, DataChangeSource::Remote };

// A hub without its worker and with a clock that moves only when told: every pass is run by
// hand at a chosen millisecond.
class ManualHub
{
public:
    // `now` is declared above `hub`, so it is already initialised when the hub is built with a
    // clock that reads it. The second argument is false, and passes run only through passAt.
    ManualHub()
        : hub ([this] { return now.load(); }, false)
    {
    }

    // A post only queues a record; no set shows it until a later pass sorts it.
    void post (DataChangeSource source, DataChangeType type) { hub.setParameterChanged (source, type); }

    // The clock is moved before the pass, since the pass judges each record's stamp against the
    // time it reads.
    void passAt (int64_t ms)
    {
        now = ms;
        hub.runPass();
    }

    // Posts are stamped at this value until a test moves it; `m.now + 1` then gives the first pass
    // that may sort them.
    std::atomic<int64_t> now { 1'000'000 };
    QV_MessageHandler hub;
};

// Uses isParameterChanged, which leaves the type in place, so one call does not change what the
// next check sees.
std::vector<int> setsHolding (QV_MessageHandler& hub, DataChangeType type)
{
    std::vector<int> sets;
    for (const auto source : kAllSources)
        if (hub.isParameterChanged (source, type))
            sets.push_back (static_cast<int> (source));
    return sets;
}
} // namespace

// A fresh hub for each case, so nothing one source posted is still pending when the next is
// checked.
TEST (ChangeHub, EachSourceReachesEverySetButItsOwnConsumers)
{
    struct Case
    {
        DataChangeSource source;
        std::vector<int> sets;
    };
    // Editor's record reaches all three sets, while Processor's skips set 1 and Remote's skips set
    // 2.
    const Case cases[] = {
        { DataChangeSource::Editor, { 0, 1, 2 } },
        { DataChangeSource::Processor, { 0, 2 } },
        { DataChangeSource::Remote, { 0, 1 } },
    };

    for (const auto& c : cases)
    {
        ManualHub m;
        m.post (c.source, DataChangeType::Width);
        // The record was stamped at 1,000,000, so a pass at 1,000,001 is the first that sorts it.
        m.passAt (m.now + 1);
        EXPECT_EQ (setsHolding (m.hub, DataChangeType::Width), c.sets) << "source " << static_cast<int> (c.source);
    }
}

// A record stamped at millisecond T stays pending through a pass at T and is sorted by a pass at T
// + 1.
TEST (ChangeHub, RecordStampedInThePassMillisecondWaitsForALaterPass)
{
    ManualHub m;
    m.post (DataChangeSource::Editor, DataChangeType::Position);

    m.passAt (m.now); // same millisecond as the post
    EXPECT_TRUE (setsHolding (m.hub, DataChangeType::Position).empty());

    // The clock still reads the post's millisecond here, so `m.now + 1` is the first later one.
    m.passAt (m.now + 1);
    EXPECT_EQ (setsHolding (m.hub, DataChangeType::Position), (std::vector<int> { 0, 1, 2 }));
}

// Five queued records of the same type become one pending entry: the first pop reports it and the
// second finds nothing.
TEST (ChangeHub, RepeatedPostsBeforeTheConsumerLooksArePendingOnce)
{
    ManualHub m;
    for (int i = 0; i < 5; ++i)
        m.post (DataChangeSource::Processor, DataChangeType::LayerLevel);
    m.passAt (m.now + 1);

    EXPECT_TRUE (m.hub.popParameterChanged (DataChangeSource::Remote, DataChangeType::LayerLevel));
    EXPECT_FALSE (m.hub.popParameterChanged (DataChangeSource::Remote, DataChangeType::LayerLevel));
}

// Popping takes the type out of only the named source's set: after Editor's post the sets are {0,
// 1, 2}, then {0, 1} once Remote pops and {1} once Editor pops.
TEST (ChangeHub, TakingATypeOutOfOneSetLeavesTheOthers)
{
    ManualHub m;
    m.post (DataChangeSource::Editor, DataChangeType::Spread);
    m.passAt (m.now + 1);

    EXPECT_TRUE (m.hub.popParameterChanged (DataChangeSource::Remote, DataChangeType::Spread));
    EXPECT_EQ (setsHolding (m.hub, DataChangeType::Spread), (std::vector<int> { 0, 1 }));

    EXPECT_TRUE (m.hub.popParameterChanged (DataChangeSource::Editor, DataChangeType::Spread));
    EXPECT_EQ (setsHolding (m.hub, DataChangeType::Spread), (std::vector<int> { 1 }));
}

// A source's own post does not reach its own set, so Remote has nothing to pop. A type nobody
// posted is not reported.
TEST (ChangeHub, TestingATypeDoesNotTakeItOut)
{
    ManualHub m;
    m.post (DataChangeSource::Remote, DataChangeType::ConnectionState);
    m.passAt (m.now + 1);

    // Read twice: a test does not consume the entry.
    EXPECT_TRUE (m.hub.isParameterChanged (DataChangeSource::Editor, DataChangeType::ConnectionState));
    EXPECT_TRUE (m.hub.isParameterChanged (DataChangeSource::Editor, DataChangeType::ConnectionState));
    EXPECT_FALSE (m.hub.popParameterChanged (DataChangeSource::Remote, DataChangeType::ConnectionState));
    EXPECT_FALSE (m.hub.isParameterChanged (DataChangeSource::Remote, DataChangeType::OscRate));
}

// Fills the queue to kPurgeThreshold (256, as asserted) and sorts every record. The next post
// finds only sorted records and purges them before queueing itself.
TEST (ChangeHub, FullQueueOfSortedRecordsIsPurgedByTheNextPost)
{
    ManualHub m;
    for (size_t i = 0; i < QV_MessageHandler::kPurgeThreshold; ++i)
        m.post (DataChangeSource::Processor, DataChangeType::Position);
    m.passAt (m.now + 1);
    // Sorted records stay in the queue after a pass; only a later post purges them.
    ASSERT_EQ (m.hub.getQueueSize(), 256u);

    m.post (DataChangeSource::Processor, DataChangeType::Width);
    // 256 sorted records purged, plus the new one, leave 1.
    EXPECT_EQ (m.hub.getQueueSize(), 1u);

    // The record queued after the purge is still delivered.
    m.passAt (m.now + 1);
    EXPECT_TRUE (m.hub.isParameterChanged (DataChangeSource::Remote, DataChangeType::Width));
}

// 200 sorted plus 100 pending records make 300, past the threshold. The next post purges the 200
// sorted ones and keeps the 100 pending ones, with itself as the 101st.
TEST (ChangeHub, PurgeRemovesTheSortedRecordsOfEveryPassAndKeepsThePendingOnes)
{
    ManualHub m;
    for (int i = 0; i < 200; ++i)
        m.post (DataChangeSource::Processor, DataChangeType::Position);
    m.passAt (m.now + 1);
    for (int i = 0; i < 100; ++i)
        m.post (DataChangeSource::Processor, DataChangeType::Width); // pending, past the threshold

    m.post (DataChangeSource::Processor, DataChangeType::Space);
    EXPECT_EQ (m.hub.getQueueSize(), 101u);

    // Later passes sort the rest; the next full queue is purged again.
    m.passAt (m.now + 1);
    for (int i = 0; i < 155; ++i)
        m.post (DataChangeSource::Processor, DataChangeType::Spread);
    m.passAt (m.now + 1);
    // All 256 are sorted by now, so this post purges them all and leaves only itself.
    m.post (DataChangeSource::Processor, DataChangeType::CurvePosition);
    EXPECT_EQ (m.hub.getQueueSize(), 1u);
    // The Width records that survived the first purge reached Remote's set.
    EXPECT_TRUE (m.hub.isParameterChanged (DataChangeSource::Remote, DataChangeType::Width));
}

// 256 records that no pass has sorted: the next post cannot purge pending records, so the queue
// grows to 257.
TEST (ChangeHub, FullQueueOfPendingRecordsGrowsPastTheThreshold)
{
    ManualHub m;
    for (size_t i = 0; i < QV_MessageHandler::kPurgeThreshold; ++i)
        m.post (DataChangeSource::Processor, DataChangeType::Position);

    m.post (DataChangeSource::Processor, DataChangeType::Width);
    EXPECT_EQ (m.hub.getQueueSize(), 257u);

    // Nothing was lost: the next pass sorts all of them.
    m.passAt (m.now + 1);
    EXPECT_TRUE (m.hub.isParameterChanged (DataChangeSource::Remote, DataChangeType::Position));
    EXPECT_TRUE (m.hub.isParameterChanged (DataChangeSource::Remote, DataChangeType::Width));
}

// Each record is judged by its own stamp. Width is stamped at 5,000 and Space at 3,000, so a pass
// at 3,001 sorts Space alone and Width waits for a pass at 5,001.
TEST (ChangeHub, RecordsStampedBeforeTheClockWasSetBackWaitUntilItPassesThemAgain)
{
    ManualHub m;
    m.now = 5'000;
    m.post (DataChangeSource::Editor, DataChangeType::Width);

    m.now = 3'000; // a clock given to the hub steps back (its own never does)
    m.post (DataChangeSource::Editor, DataChangeType::Space);

    m.passAt (3'001);
    EXPECT_FALSE (m.hub.isParameterChanged (DataChangeSource::Editor, DataChangeType::Width));
    EXPECT_TRUE (m.hub.isParameterChanged (DataChangeSource::Editor, DataChangeType::Space));

    m.passAt (5'001);
    EXPECT_TRUE (m.hub.isParameterChanged (DataChangeSource::Editor, DataChangeType::Width));
}

// Source 3 and type 28 are not queued at all, and lookups with source -1 or type 99 report false.
TEST (ChangeHub, OutOfRangeSourcesAndTypesAreIgnored)
{
    ManualHub m;
    m.post (static_cast<DataChangeSource> (3), DataChangeType::Width);
    m.post (DataChangeSource::Editor, static_cast<DataChangeType> (28));
    m.passAt (m.now + 1);

    EXPECT_EQ (m.hub.getQueueSize(), 0u);
    EXPECT_FALSE (m.hub.popParameterChanged (static_cast<DataChangeSource> (-1), DataChangeType::Width));
    EXPECT_FALSE (m.hub.isParameterChanged (DataChangeSource::Editor, static_cast<DataChangeType> (99)));
}

// The default hub runs its own worker and clock. The loop polls every millisecond for up to ten
// seconds until the worker has sorted the post into Remote's set.
TEST (ChangeHub, WorkerSortsPostsOnItsOwn)
{
    QV_MessageHandler hub;
    hub.setParameterChanged (DataChangeSource::Editor, DataChangeType::CurvePosition);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (! hub.isParameterChanged (DataChangeSource::Remote, DataChangeType::CurvePosition) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    EXPECT_TRUE (hub.isParameterChanged (DataChangeSource::Remote, DataChangeType::CurvePosition));
}

TEST (ChangeHub, DestroyingTheHubStopsItsWorkerWithoutWaitingForASleep)
{
    // A hub with pending records: they are dropped, and the destructor wakes the worker
    // instead of waiting out its sleep. Generous bound: this catches a hang, not a speed.
    for (int i = 0; i < 20; ++i)
    {
        // A new hub each round, with one record still pending when it is destroyed.
        auto hub = std::make_unique<QV_MessageHandler>();
        hub->setParameterChanged (DataChangeSource::Editor, DataChangeType::Width);

        const auto start = std::chrono::steady_clock::now();
        hub.reset();
        // The two-second bound is far above a normal stop, so only a destructor stuck in the
        // worker's sleep exceeds it.
        EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (2));
    }
}

TEST (ChangeHub, WorkerRestsWhileNothingWaitsAndWakesForEveryPost)
{
    // A lost wake-up would leave a post unsorted; a worker that never rests never says so.
    QV_MessageHandler hub;

    // Width is posted twice, so a type already popped must come through again after the worker has
    // rested.
    for (const auto type : { DataChangeType::Width, DataChangeType::Space, DataChangeType::Spread, DataChangeType::Width })
    {
        // Each post waits until the worker rests, so the worker must be woken for the post; a
        // larger pass count shows that a pass ran after it.
        ASSERT_TRUE (test::waitUntil ([&] { return hub.isWorkerResting(); }));
        const auto passes = hub.getPassCount();

        hub.setParameterChanged (DataChangeSource::Editor, type);
        EXPECT_TRUE (test::waitUntil ([&] { return hub.popParameterChanged (DataChangeSource::Remote, type); }));
        EXPECT_GT (hub.getPassCount(), passes);
    }
}

TEST (ChangeHub, WorkerKeepsPassingWhileARecordIsNotYetDue)
{
    // A record stamped at the pass's own millisecond stays pending: the worker must not rest
    // on it, but sort it once the clock has moved on.
    std::atomic<int64_t> now { 1'000 };
    // The clock stays at 1,000 while the worker runs (the second argument is true). The record
    // posted at 1,000 cannot be sorted until the clock moves.
    QV_MessageHandler hub ([&] { return now.load(); }, true);

    hub.setParameterChanged (DataChangeSource::Editor, DataChangeType::Width);
    const auto passes = hub.getPassCount();
    // More than one further pass while the record is not due shows that the worker keeps passing
    // instead of resting on it.
    ASSERT_TRUE (test::waitUntil ([&] { return hub.getPassCount() > passes + 1; }));
    EXPECT_FALSE (hub.isParameterChanged (DataChangeSource::Editor, DataChangeType::Width));

    // The clock moves past the stamp, and a following pass sorts the record.
    now = 1'001;
    EXPECT_TRUE (test::waitUntil ([&] { return hub.isParameterChanged (DataChangeSource::Editor, DataChangeType::Width); }));
}

TEST (ChangeHub, StopRequestedDuringAPassEndsTheWorkerInsteadOfLettingItRest)
{
    // The worker's clock holds open the last quiet pass before the worker rests until the hub is
    // being destroyed, so that the stop request lands inside that pass.
    std::atomic<bool> inPass { false }, destroying { false }, destroyed { false };
    // Counts the clock reads the worker makes. The read that reaches kQuietPassesBeforeRest blocks
    // until the destructor has started.
    std::atomic<int> workerPasses { 0 };
    // Clock reads from the test thread are not counted.
    const auto testThread = std::this_thread::get_id();
    auto hub = std::make_unique<QV_MessageHandler> (
        [&]() -> int64_t {
            if (std::this_thread::get_id() != testThread && ++workerPasses == QV_MessageHandler::kQuietPassesBeforeRest)
            {
                inPass = true;
                while (! destroying.load())
                    std::this_thread::yield();
                std::this_thread::sleep_for (std::chrono::milliseconds (50)); // the destructor requests the stop meanwhile
            }
            // Every other read returns the real monotonic time.
            return QV_MessageHandler::monotonicMs();
        },
        true);

    ASSERT_TRUE (test::waitUntil ([&] { return inPass.load(); }));
    // The hub is destroyed on its own thread, so the test thread can still notice a destructor
    // that never returns.
    std::thread destroyer ([&] {
        destroying = true;
        hub.reset();
        destroyed = true;
    });

    // waitUntil bounds the wait for the destructor to finish.
    if (! test::waitUntil ([&] { return destroyed.load(); }))
    {
        ADD_FAILURE() << "the hub's destructor waits for a worker that rests";
        std::fflush (nullptr);
        std::_Exit (1); // the stuck destructor can neither be joined nor detached safely
    }
    destroyer.join();
}
