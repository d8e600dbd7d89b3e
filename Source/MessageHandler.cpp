#include "MessageHandler.h"

#include <chrono>

namespace quorv
{
namespace
{
bool isValid (DataChangeSource source, DataChangeType type) noexcept
{
    const auto s = static_cast<int> (source);
    const auto t = static_cast<int> (type);
    return s >= 0 && s < kNumDataChangeSources && t >= 0 && t < kNumDataChangeTypes;
}

size_t setIndex (DataChangeSource source) noexcept
{
    return static_cast<size_t> (source);
}

size_t bitIndex (DataChangeType type) noexcept
{
    return static_cast<size_t> (type);
}
} // namespace

int64_t QV_MessageHandler::monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

QV_MessageHandler::QV_MessageHandler()
    : QV_MessageHandler (&QV_MessageHandler::monotonicMs, true)
{
}

QV_MessageHandler::QV_MessageHandler (Clock clock, bool startWorker)
    : m_clock (std::move (clock))
{
    // Room for a full queue before the worker runs, so that ordinary posts never allocate.
    m_queue.reserve (kPurgeThreshold);

    if (startWorker)
        m_thread = std::thread ([this] { messageLoop(); });
}

QV_MessageHandler::~QV_MessageHandler()
{
    {
        // Under the sleep mutex, so the worker cannot miss the wake-up between its test and its wait.
        const std::scoped_lock guard (m_sleepMutex);
        m_stop.exchange (true);
    }
    m_wake.notify_all();
    ++m_posts;
    m_posts.notify_all();

    if (m_thread.joinable())
        m_thread.join();
}

void QV_MessageHandler::setParameterChanged (DataChangeSource source, const DataChangeType& type)
{
    if (! isValid (source, type))
        return;

    {
        const uLocker::Scoped lock (m_queueLock);
        if (! lock)
            return; // dropped: the queue cannot be touched without the lock

        if (m_queue.size() >= kPurgeThreshold && m_sortedInQueue > 0)
        {
            std::erase_if (m_queue, [] (const QV_Message& m) { return ! m.pending; });
            m_sortedInQueue = 0;
        }

        m_queue.push_back ({ type, source, m_clock(), true });
        ++m_posts;
    }

    // A system call only when the worker rests; otherwise a check of a counter.
    m_posts.notify_one();
}

bool QV_MessageHandler::popParameterChanged (DataChangeSource source, const DataChangeType& type)
{
    if (! isValid (source, type))
        return false;

    const uLocker::Scoped lock (m_queueLock);
    if (! lock)
        return false;

    auto& set = m_pending[setIndex (source)];
    const bool wasPending = set.test (bitIndex (type));
    set.reset (bitIndex (type));
    return wasPending;
}

bool QV_MessageHandler::isParameterChanged (DataChangeSource source, const DataChangeType& type)
{
    if (! isValid (source, type))
        return false;

    const uLocker::Scoped lock (m_queueLock);
    if (! lock)
        return false;

    return m_pending[setIndex (source)].test (bitIndex (type));
}

size_t QV_MessageHandler::getQueueSize()
{
    const uLocker::Scoped lock (m_queueLock);
    return lock ? m_queue.size() : 0;
}

void QV_MessageHandler::runPass (const std::source_location& caller)
{
    pass (caller);
}

QV_MessageHandler::PassResult QV_MessageHandler::pass (const std::source_location& caller)
{
    // The pass's time is read before the lock is taken: a record posted while the worker
    // waits for the lock is stamped later and waits for the next pass.
    const auto passTimeMs = m_clock();

    if (! takeQueueLockPolling (caller))
        return { false, m_posts.load() };

    PassResult result;
    result.recordsLeft = sortDueRecords (passTimeMs);
    result.postsSeen = m_posts.load();
    m_queueLock.unlock();
    ++m_passes;
    return result;
}

bool QV_MessageHandler::takeQueueLockPolling (const std::source_location& caller)
{
    // The worker never spins: it polls, and gives up only when asked to stop.
    while (! m_queueLock.try_lock (uLocker::kDefaultContext, caller))
    {
        if (m_stop.load())
            return false;

        std::this_thread::sleep_for (kPassInterval);
    }
    return true;
}

bool QV_MessageHandler::sortDueRecords (int64_t passTimeMs)
{
    bool recordsLeft = false;
    for (auto& record : m_queue)
    {
        // A record stamped in the pass's own millisecond waits for a later pass.
        if (! record.pending)
            continue;
        if (record.timeMs >= passTimeMs)
        {
            recordsLeft = true;
            continue;
        }

        record.pending = false;
        ++m_sortedInQueue;
        const auto bit = bitIndex (record.type);

        m_pending[setIndex (DataChangeSource::Editor)].set (bit);

        if (record.source != DataChangeSource::Processor)
            m_pending[setIndex (DataChangeSource::Processor)].set (bit);

        if (record.source != DataChangeSource::Remote)
            m_pending[setIndex (DataChangeSource::Remote)].set (bit);
    }
    return recordsLeft;
}

void QV_MessageHandler::messageLoop()
{
    using SteadyClock = std::chrono::steady_clock;
    const auto gridStart = SteadyClock::now();
    const auto nextGridPoint = [gridStart] { return gridStart + ((SteadyClock::now() - gridStart) / kPassInterval + 1) * kPassInterval; };

    uint32_t postsBefore = m_posts.load();
    int quietPasses = 0;

    while (! m_stop.load())
    {
        const auto result = pass (std::source_location::current());

        quietPasses = result.postsSeen == postsBefore ? quietPasses + 1 : 0;
        postsBefore = result.postsSeen;

        if (! result.recordsLeft && quietPasses >= kQuietPassesBeforeRest)
        {
            // Nothing waits and nothing came for a while: rest until a post comes (one that came
            // since the pass ends the wait at once). The next pass is then the grid's next point
            // after it, where a worker that never rests would have passed too. A stop requested
            // during the pass may have bumped the count the pass saw, so it is tested here.
            if (m_stop.load())
                return;
            m_resting = true;
            m_posts.wait (result.postsSeen);
            m_resting = false;
        }

        std::unique_lock sleep (m_sleepMutex);
        m_wake.wait_until (sleep, nextGridPoint(), [this] { return m_stop.load(); });
    }
}
} // namespace quorv
