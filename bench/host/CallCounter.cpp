/*
 * Defines malloc, calloc, realloc and the pthread mutex-lock, rwlock-lock and condition-variable
 * wake functions inside the executable, so calls bound to these names reach the wrappers here.
 * Each wrapper first increments a thread-local counter, but only while that thread's counting flag
 * is set, and then forwards the call. The allocators forward straight to glibc's __libc_ entry
 * points. The pthread functions forward to the next definition that dlsym(RTLD_NEXT) finds.
 * startCounting and stopCounting bracket the counting window on the calling thread.
 */
#include "CallCounter.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>

extern "C"
{
    // These are glibc's internal allocator entry points. The allocation wrappers call them
    // directly, so allocating never needs a symbol lookup.
    void* __libc_malloc (size_t size);
    void* __libc_calloc (size_t count, size_t size);
    void* __libc_realloc (void* pointer, size_t size);
}

namespace
{
// Local to the executable (initial-exec TLS): reading it never allocates.
thread_local bool counting = false;
// startCounting resets it and stopCounting reads it. Each thread has its own copy, so no thread's
// count includes another thread's calls.
thread_local bench::CallCounts counts;

using MutexFunction = int (*) (pthread_mutex_t*);
using RwFunction = int (*) (pthread_rwlock_t*);
using CondFunction = int (*) (pthread_cond_t*);

// Each pointer is null until initialiseCallCounter fills it, or until its wrapper's first call
// fills it, whichever comes first.
MutexFunction realMutexLock = nullptr;
MutexFunction realMutexTryLock = nullptr;
RwFunction realRdLock = nullptr;
RwFunction realWrLock = nullptr;
CondFunction realSignal = nullptr;
CondFunction realBroadcast = nullptr;

// RTLD_NEXT skips this executable's own definition and returns the next one in the search order. A
// failed lookup gives null.
template <typename Function>
Function next (const char* name)
{
    return reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
}
} // namespace

namespace bench
{
void initialiseCallCounter()
{
    realMutexLock = next<MutexFunction> ("pthread_mutex_lock");
    realMutexTryLock = next<MutexFunction> ("pthread_mutex_trylock");
    realRdLock = next<RwFunction> ("pthread_rwlock_rdlock");
    realWrLock = next<RwFunction> ("pthread_rwlock_wrlock");
    realSignal = next<CondFunction> ("pthread_cond_signal");
    realBroadcast = next<CondFunction> ("pthread_cond_broadcast");
}

void startCounting() noexcept
{
    // The counts are zeroed before the flag goes on, so nothing from an earlier window carries
    // over.
    counts = {};
    counting = true;
}

CallCounts stopCounting() noexcept
{
    // The flag goes off first, so nothing below adds to the counts that are returned.
    counting = false;
    return counts;
}
} // namespace bench

extern "C"
{
    void* malloc (size_t size)
    {
        // Each call counts once, whatever its size.
        if (counting)
            ++counts.allocations;
        return __libc_malloc (size);
    }

    void* calloc (size_t count, size_t size)
    {
        if (counting)
            ++counts.allocations;
        return __libc_calloc (count, size);
    }

    void* realloc (void* pointer, size_t size)
    {
        if (counting)
            ++counts.allocations;
        return __libc_realloc (pointer, size);
    }

    // Before initialiseCallCounter (static construction), the lock functions are looked up on
    // first use; dlsym does not take these locks itself.
    int pthread_mutex_lock (pthread_mutex_t* mutex)
    {
        if (counting)
            ++counts.locks;
        if (realMutexLock == nullptr)
            realMutexLock = next<MutexFunction> ("pthread_mutex_lock");
        return realMutexLock (mutex);
    }

    int pthread_mutex_trylock (pthread_mutex_t* mutex)
    {
        // The count is taken before the real call, so a failed trylock counts the same as one that
        // succeeds.
        if (counting)
            ++counts.locks;
        if (realMutexTryLock == nullptr)
            realMutexTryLock = next<MutexFunction> ("pthread_mutex_trylock");
        return realMutexTryLock (mutex);
    }

    int pthread_rwlock_rdlock (pthread_rwlock_t* lock)
    {
        if (counting)
            ++counts.locks;
        if (realRdLock == nullptr)
            realRdLock = next<RwFunction> ("pthread_rwlock_rdlock");
        return realRdLock (lock);
    }

    int pthread_rwlock_wrlock (pthread_rwlock_t* lock)
    {
        if (counting)
            ++counts.locks;
        if (realWrLock == nullptr)
            realWrLock = next<RwFunction> ("pthread_rwlock_wrlock");
        return realWrLock (lock);
    }

    int pthread_cond_signal (pthread_cond_t* condition)
    {
        if (counting)
            ++counts.wakes;
        if (realSignal == nullptr)
            realSignal = next<CondFunction> ("pthread_cond_signal");
        return realSignal (condition);
    }

    int pthread_cond_broadcast (pthread_cond_t* condition)
    {
        if (counting)
            ++counts.wakes;
        if (realBroadcast == nullptr)
            realBroadcast = next<CondFunction> ("pthread_cond_broadcast");
        return realBroadcast (condition);
    }
}
