#pragma once

#include "GlobalParameters.h"
#include "uLocker.h"

#include <array>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace quorv
{
// One posted change.
struct QV_Message
{
    DataChangeType type;
    DataChangeSource source;
    int64_t timeMs;
    bool pending;
};

// The three pending sets, named by who reads them. A reader chooses its set with a
// DataChangeSource: set s holds every change but those posted with source s, except set
// Editor, which holds them all.
//   kWindowSet     the values the window shows: every change.
//   kSwitchesSet   the window's switches and choices: changes from the window and the
//                  engine, not from the host.
//   kEngineLinkSet what the engine link sends: every change but the engine's own.
constexpr DataChangeSource kWindowSet = DataChangeSource::Editor;
constexpr DataChangeSource kSwitchesSet = DataChangeSource::Processor;
constexpr DataChangeSource kEngineLinkSet = DataChangeSource::Remote;

// The change hub of one instance. Producers on any thread post (source, type) pairs; the
// worker sorts them about every 10 ms into three pending sets, one per consumer, so that a
// change never returns to the side that made it and any number of posts of one type between
// two visits of its consumer reduce to one entry.
//
// Once nothing has been posted for a while and no record waits, the worker rests until the
// next post instead of waking every 10 ms for nothing (a session of 128 instances would
// otherwise wake 12,800 times a second); while posts keep coming it passes every 10 ms, so
// that posters need not wake it. Its passes keep to one 10 ms grid, so a post is sorted by
// the same pass as it would be by a worker that never rests.
class QV_MessageHandler
{
public:
    // Milliseconds from an arbitrary start.
    using Clock = std::function<int64_t()>;

    static constexpr size_t kPurgeThreshold = 256;
    static constexpr auto kPassInterval = std::chrono::milliseconds (10);
    // Passes without a post before the worker rests.
    static constexpr int kQuietPassesBeforeRest = 10;

    QV_MessageHandler();

    // For tests: another clock, and optionally no worker, so that passes run by hand.
    QV_MessageHandler (Clock clock, bool startWorker);

    ~QV_MessageHandler();

    QV_MessageHandler (const QV_MessageHandler&) = delete;
    QV_MessageHandler& operator= (const QV_MessageHandler&) = delete;

    void setParameterChanged (DataChangeSource source, const DataChangeType& type);
    // source names the pending set: kWindowSet, kSwitchesSet or kEngineLinkSet.
    bool popParameterChanged (DataChangeSource source, const DataChangeType& type);
    bool isParameterChanged (DataChangeSource source, const DataChangeType& type);

    // One pass of the worker, at the clock's current time. The worker calls it; tests that
    // built the hub without a worker call it themselves. The caller is recorded as the
    // lock's holder.
    void runPass (const std::source_location& caller = std::source_location::current());

    size_t getQueueSize();

    // For tests: the worker's passes so far, and whether it rests until the next post.
    uint64_t getPassCount() const noexcept { return m_passes.load(); }
    bool isWorkerResting() const noexcept { return m_resting.load(); }

    // The hub's clock unless a test gives another: never stepped, so that a change posted just
    // before the system clock is set back is sorted by the next pass all the same.
    static int64_t monotonicMs();

private:
    struct PassResult
    {
        bool recordsLeft = false; // records stay pending after the pass
        uint32_t postsSeen = 0;   // the post count when the pass ended
    };

    PassResult pass (const std::source_location& caller);
    void messageLoop();
    bool takeQueueLockPolling (const std::source_location& caller);
    bool sortDueRecords (int64_t passTimeMs);

    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    uLocker m_queueLock;
    std::vector<QV_Message> m_queue;
    // Records in m_queue that the worker has sorted: a post finds nothing to purge without
    // scanning a queue that a burst of posts filled.
    size_t m_sortedInQueue = 0;
    // Each set holds each of the 28 types at most once; a bit set keeps them ordered by value
    // without allocating.
    std::array<std::bitset<kNumDataChangeTypes>, kNumDataChangeSources> m_pending;

    Clock m_clock;
    std::mutex m_sleepMutex;
    std::condition_variable m_wake;

    // Bumped by every post (and by the destructor); the resting worker waits for it to move.
    std::atomic<uint32_t> m_posts { 0 };
    std::atomic<bool> m_resting { false };
    std::atomic<uint64_t> m_passes { 0 };
};
} // namespace quorv
