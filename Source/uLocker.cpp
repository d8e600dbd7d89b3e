/*
 * Implements the timed mutex. lock spins on try_lock until a clock reading reaches the deadline;
 * on success recordHolder stores the context and location in atomics, and on time-out
 * recordFailure builds a LockInfo from that holder record, keeps it under failureMutex_ for
 * lastFailure and passes it to report. report formats it with uLockerLockInfoToString only when
 * the static callback_ is set. busy_ is raised for each lock call so the destructor can wait for
 * it to return.
 */
#include "uLocker.h"

#include <chrono>

// Each constructor takes the next id, so ids follow construction order from 0 across all
// instances.
std::atomic<uint32_t> uLocker::instance_counter_ { 0 };
// Null means reports are dropped without building their text.
std::atomic<uLocker::Callback> uLocker::callback_ { nullptr };

namespace
{
void appendLocation (std::string& out, const std::source_location& where)
{
    // Each location becomes three indented lines, the file shown without its directories.
    out.append ("    File: ").append (uLockerFileName (where.file_name())).append ("\n");
    out.append ("    Function: ").append (where.function_name()).append ("\n");
    out.append ("    Line: ").append (std::to_string (where.line())).append ("\n");
}

const char* orEmpty (const char* text)
{
    // Null contexts print as empty text.
    return text != nullptr ? text : "";
}
} // namespace

std::time_t uLocker::monotonicSeconds() noexcept
{
    using namespace std::chrono;
    // duration_cast truncates, so readings step once per whole second.
    return static_cast<std::time_t> (duration_cast<seconds> (steady_clock::now().time_since_epoch()).count());
}

std::string_view uLockerFileName (const char* path) noexcept
{
    // Null becomes empty; "a/b\c.cpp" is cut at the backslash and gives "c.cpp".
    const std::string_view text (path != nullptr ? path : "");
    const auto cut = text.find_last_of ("/\\");
    return cut == std::string_view::npos ? text : text.substr (cut + 1);
}

std::string uLockerLockInfoToString (const LockInfo& info)
{
    std::string out;
    out.reserve (512);
    out.append ("Mutex Lock Failure:\n");
    out.append ("Created Here:\n");
    appendLocation (out, info.created);
    out.append ("Tried to Lock Here:\n");
    appendLocation (out, info.tried);
    out.append ("Was Locked Here:\n");
    appendLocation (out, info.was_locked);
    out.append ("Mutex instance id: ").append (std::to_string (info.instance_id)).append ("\n");
    out.append ("Additional context:\n");
    out.append ("    Owner context: ").append (orEmpty (info.owner_context)).append ("\n");
    out.append ("    Caller context: ").append (orEmpty (info.caller_context)).append ("\n");
    out.append ("    Locker context: ").append (orEmpty (info.locker_context)).append ("\n");
    return out;
}

uLocker::uLocker (const std::source_location& created) noexcept
    : created_ (created)
    , id_ (instance_counter_.fetch_add (1))
    , clock_ (&monotonicSeconds)
{
}

uLocker::~uLocker()
{
    // A lock call that is still returning must finish before the mutex goes away.
    while (busy_.load())
    {
    }
}

bool uLocker::lock (const char* context, const std::source_location& location)
{
    // Raised for the whole call, recording and reporting included, so the destructor waits for all
    // of it.
    busy_.exchange (true);

    const auto start = clock_();
    const auto deadline = start + timeout_;
    auto readingBeforeTry = start;
    bool obtained = false;

    // A busy spin: locks are held around short, bounded pieces of work.
    for (;;)
    {
        if (mutex_.try_lock())
        {
            obtained = true;
            break;
        }

        // The test uses the reading taken before the last failed try, so a try always follows the
        // reading that reaches the deadline. Example: start 100, deadline 102; readings 101 and
        // 102 each lead to another try, and the loop stops only after the try following 102. With
        // whole seconds the wait lasts about one to two seconds.
        if (readingBeforeTry >= deadline)
            break;

        readingBeforeTry = clock_();
    }

    if (obtained)
        recordHolder (context, location);
    else
        recordFailure (context, location);

    busy_.exchange (false);
    return obtained;
}

void uLocker::lockWithoutGivingUp (const char* context, const std::source_location& location)
{
    // Each failed round records and reports a time-out before the next wait begins.
    while (! lock (context, location))
    {
    }
}

bool uLocker::try_lock (const char* context, const std::source_location& location) noexcept
{
    // A failed attempt records and reports nothing and does not raise busy_.
    if (! mutex_.try_lock())
        return false;

    recordHolder (context, location);
    return true;
}

void uLocker::unlock() noexcept
{
    // The holder record is left in place, so a later time-out still names the last holder.
    mutex_.unlock();
}

void uLocker::recordHolder (const char* context, const std::source_location& location) noexcept
{
    locker_context_.store (context, std::memory_order_relaxed);
    locker_location_.store (location, std::memory_order_relaxed);
}

void uLocker::recordFailure (const char* callerContext, const std::source_location& tried)
{
    LockInfo info;
    info.instance_id = id_;
    info.owner_context = context_;
    info.caller_context = callerContext;
    info.locker_context = locker_context_.load (std::memory_order_relaxed);
    info.created = created_;
    info.tried = tried;
    info.was_locked = locker_location_.load (std::memory_order_relaxed);

    {
        // The copy is stored under the mutex and report runs after it is released, so a slow
        // callback does not hold up lastFailure.
        const std::scoped_lock guard (failureMutex_);
        last_failure_ = info;
    }

    report (info);
}

void uLocker::report (const LockInfo& info)
{
    // The text is built only when somebody listens.
    if (const auto callback = callback_.load())
        callback (uLockerLockInfoToString (info));
}

LockInfo uLocker::lastFailure() const
{
    const std::scoped_lock guard (failureMutex_);
    return last_failure_;
}
