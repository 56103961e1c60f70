// A pool's lock: one atomic exchange each way when nobody waits, a short spin when the holder is
// about to leave (pool work under it takes tens of nanoseconds), then a sleep on the word.
// Not recursive: nothing called under a pool lock takes it again.
#pragma once

#include <AU/AuTypes.h>

#include <atomic>

class AuPoolLock {
public:
    void Lock() {
        u32 expected = kFree;
        if (m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            return;
        LockSlow();
    }

    void Unlock() {
        if (m_state.exchange(kFree, std::memory_order_release) == kContended) m_state.notify_one();
    }

    static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

private:
    static constexpr u32 kFree = 0;
    static constexpr u32 kHeld = 1;
    static constexpr u32 kContended = 2; // held, and someone may sleep on it
    static constexpr int kSpins = 100;

    void LockSlow() {
        for (int i = 0; i < kSpins; ++i) {
            Pause();
            u32 expected = kFree;
            if (m_state.load(std::memory_order_relaxed) == kFree &&
                m_state.compare_exchange_weak(expected, kHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed))
                return;
        }
        // From here the word says "contended", so the holder's Unlock wakes a sleeper.
        while (m_state.exchange(kContended, std::memory_order_acquire) != kFree)
            m_state.wait(kContended, std::memory_order_relaxed);
    }

    // Written and read by every thread using the pool; acquire on taking and release on leaving
    // order the pool's data, which is only touched while the lock is held.
    std::atomic<u32> m_state{kFree};
};
