// A pool's lock: one atomic exchange each way when nobody waits, a short spin when the holder is
// about to leave (pool work under it takes tens of nanoseconds), then a sleep on the word.
// Not recursive: nothing called under a pool lock takes it again.
#pragma once

#include <AU/AuTypes.h>

#include <atomic>
#include <thread>

class AuPoolLock {
public:
    void Lock() {
        u32 expected = kFree;
        if (m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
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
                m_state.compare_exchange_weak(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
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

// A cache slot's lock: nearly always taken by the one thread the slot belongs to, briefly by a
// thread emptying the caches, and by two threads only when more threads than slots use a pool. So
// it never sleeps on the word: leaving is a plain store, and a waiter spins, then yields its turn.
class AuSlotLock {
public:
    void Lock() {
        if (!m_held.exchange(true, std::memory_order_acquire)) return;
        for (int spins = 0;; ++spins) {
            while (m_held.load(std::memory_order_relaxed)) {
                if (spins++ < 100)
                    AuPoolLock::Pause();
                else
                    std::this_thread::yield();
            }
            if (!m_held.exchange(true, std::memory_order_acquire)) return;
        }
    }

    void Unlock() { m_held.store(false, std::memory_order_release); }

private:
    // Written and read by the threads using the slot; acquire on taking and release on leaving
    // order the slot's lists, which are only touched while it is held.
    std::atomic<bool> m_held{false};
};
