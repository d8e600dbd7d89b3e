#pragma once

// Counts the heap allocations and lock operations that one thread makes while counting is on,
// in this program and in the bundles it loads: the executable exports its own malloc, calloc,
// realloc and pthread lock functions, which the bundles bind to. Nothing is counted on other
// threads, and nothing is counted while counting is off.

#include <cstdint>

namespace bench
{
struct CallCounts
{
    uint64_t allocations = 0; // malloc, calloc, realloc (operator new goes through malloc)
    uint64_t locks = 0;       // pthread_mutex_lock and _trylock, pthread_rwlock_*lock
    uint64_t wakes = 0;       // pthread_cond_signal and _broadcast
};

// Must be called once, on the main thread, before any counting.
void initialiseCallCounter();

// Starts counting on the calling thread, from zero.
void startCounting() noexcept;

// Stops counting on the calling thread and returns what was counted.
CallCounts stopCounting() noexcept;
} // namespace bench
