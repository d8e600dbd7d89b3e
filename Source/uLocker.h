#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

// The record of one lock time-out. Every text points to static storage (literals and
// source-location texts); nothing here is copied or freed.
struct LockInfo
{
    uint32_t instance_id = 0;
    const char* owner_context = nullptr;
    const char* caller_context = nullptr;
    const char* locker_context = nullptr;
    std::source_location created {};
    std::source_location tried {};
    std::source_location was_locked {};
};

std::string uLockerLockInfoToString (const LockInfo& info);

// The part of a source file's path after its last "/" or "\\" (the whole text without either).
std::string_view uLockerFileName (const char* path) noexcept;

// A plain mutex whose lock gives up after a time-out counted in whole seconds of a monotonic
// clock, and which remembers where it was created and who took it last, so that a lock that
// is never released can be diagnosed from the report of the one that waited for it.
class uLocker
{
public:
    using Callback = void (*) (const std::string& report);
    using Clock = std::time_t (*)();

    static constexpr const char* kDefaultContext = "Unknown context";
    static constexpr std::time_t kTimeoutSeconds = 2;

    // The clock a lock counts its time-out with unless a test replaces it: whole seconds from an
    // arbitrary start, never stepped, so that setting the system clock back lengthens no wait.
    static std::time_t monotonicSeconds() noexcept;

    explicit uLocker (const std::source_location& created = std::source_location::current()) noexcept;
    ~uLocker();

    uLocker (const uLocker&) = delete;
    uLocker& operator= (const uLocker&) = delete;

    // Takes the mutex, waiting at most the time-out. Returns false after a time-out: the
    // caller then does not hold the mutex and must neither touch the guarded data nor unlock.
    [[nodiscard]] bool lock (const char* context = kDefaultContext,
                             const std::source_location& location = std::source_location::current());

    // Takes the mutex however long another holder keeps it, for work that must never be
    // skipped: every time-out is recorded and reported as lock reports it, and the wait goes on.
    void lockWithoutGivingUp (const char* context = kDefaultContext,
                              const std::source_location& location = std::source_location::current());

    // One attempt without waiting; records the holder on success, as lock does.
    [[nodiscard]] bool try_lock (const char* context = kDefaultContext,
                                 const std::source_location& location = std::source_location::current()) noexcept;

    void unlock() noexcept;

    LockInfo lastFailure() const;
    const char* lockerContext() const noexcept { return locker_context_.load (std::memory_order_relaxed); }
    std::source_location lockerLocation() const noexcept { return locker_location_.load (std::memory_order_relaxed); }
    const std::source_location& createdAt() const noexcept { return created_; }
    uint32_t id() const noexcept { return id_; }

    // Tests replace the clock to walk through the time-out deterministically.
    void setClock (Clock clock) noexcept { clock_ = clock; }

    static std::atomic<uint32_t> instance_counter_;
    static std::atomic<Callback> callback_;

    // Hands a time-out's record to the callback, as a lock does with its own: for waits that
    // are not for a uLocker but are bounded and reported like one.
    static void report (const LockInfo& info);

    // Holds the lock for a scope when it could be taken; says so through owns().
    class Scoped
    {
    public:
        explicit Scoped (uLocker& l, const std::source_location& location = std::source_location::current())
            : locker (l)
            , owned (l.lock (kDefaultContext, location))
        {
        }
        ~Scoped()
        {
            if (owned)
                locker.unlock();
        }
        Scoped (const Scoped&) = delete;
        Scoped& operator= (const Scoped&) = delete;

        bool owns() const noexcept { return owned; }
        explicit operator bool() const noexcept { return owned; }

    private:
        uLocker& locker;
        const bool owned;
    };

    // Holds the lock for a scope, waiting as long as it takes (see lockWithoutGivingUp).
    class ScopedWait
    {
    public:
        explicit ScopedWait (uLocker& l, const std::source_location& location = std::source_location::current())
            : locker (l)
        {
            l.lockWithoutGivingUp (kDefaultContext, location);
        }
        ~ScopedWait() { locker.unlock(); }
        ScopedWait (const ScopedWait&) = delete;
        ScopedWait& operator= (const ScopedWait&) = delete;

    private:
        uLocker& locker;
    };

private:
    void recordHolder (const char* context, const std::source_location& location) noexcept;
    void recordFailure (const char* callerContext, const std::source_location& tried);

    std::time_t timeout_ = kTimeoutSeconds;
    // The holder record is read by a waiter that timed out while another thread may be
    // taking the lock, so it is kept in atomics rather than guarded by the mutex itself.
    std::atomic<const char*> locker_context_ { "" };
    std::atomic<std::source_location> locker_location_ {};
    LockInfo last_failure_ {};
    const char* context_ = kDefaultContext;
    std::source_location created_;
    uint32_t id_;
    std::atomic<bool> busy_ { false };
    std::mutex mutex_;

    mutable std::mutex failureMutex_; // two waiters may time out at once
    Clock clock_;
};
