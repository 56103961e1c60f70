/*
 * Emulates critical sections, interlocked operations, process-wide write barriers, events and
 * waits. Events and thread objects share one wait lock and one condition variable. SetEvent and
 * ResetEvent change an event under WaitLock(), and Wait checks every handle again under that lock
 * each time the variable wakes it. g_blockedWaiters counts threads asleep on the variable, so
 * SetEvent skips the notify when there are none. Auto-reset events are cleared by the waiter that
 * takes them, and finished threads are joined after the lock is released.
 */
#include "thread_state.h"

#include <processthreadsapi.h>
#include <win32_testing.h>

#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

using win32::Event;
using win32::Thread;

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    // A recursive mutex, so the owning thread may enter again, with one Leave for each Enter. The
    // spin count taken below is ignored.
    cs->impl = new std::recursive_mutex;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
    InitializeCriticalSection(cs);
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    static_cast<std::recursive_mutex*>(cs->impl)->lock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    return static_cast<std::recursive_mutex*>(cs->impl)->try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    static_cast<std::recursive_mutex*>(cs->impl)->unlock();
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    // impl is nulled after deletion; the section must be initialized again before any further use.
    delete static_cast<std::recursive_mutex*>(cs->impl);
    cs->impl = nullptr;
}

void FlushProcessWriteBuffers() {
    // The kernel runs a barrier on every processor that runs one of our threads. Where it cannot,
    // taking write access from a touched page does the same: the kernel must interrupt every
    // processor that may cache its translation.
    static const bool expedited =
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    // Registration is tried once; if it fails, or the barrier fails, the page fallback runs.
    if (expedited && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return;
    static std::mutex pageLock;
    static void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The lock keeps two callers from changing the page's protection at the same time.
    const std::lock_guard<std::mutex> hold(pageLock);
    static std::atomic<int> fallback{0};
    if (page == MAP_FAILED) {
        fallback.fetch_add(1); // no way left to reach the other threads: this one's barrier only
        return;
    }
    mprotect(page, 4096, PROT_READ | PROT_WRITE);
    // The write makes this thread's processor hold the page's translation before write access is
    // taken away.
    __atomic_add_fetch(static_cast<int*>(page), 1, __ATOMIC_SEQ_CST);
    mprotect(page, 4096, PROT_NONE);
}

namespace {

// Count of injected failures left for CreateEventW.
std::atomic<size_t> s_eventFailures{0};

// Takes one injected failure when any is left.
bool TakeEventFailure() {
    size_t left = s_eventFailures.load();
    while (left > 0)
        if (s_eventFailures.compare_exchange_weak(left, left - 1)) return true;
    return false;
}

} // namespace

void win32test::FailNextEventCreations(size_t count) {
    s_eventFailures.store(count);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (TakeEventFailure()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (name) {
        // Named events are shared between processes on the platform; nothing here needs that.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return win32::RegisterObject(std::make_shared<Event>(manualReset != FALSE, initialState != FALSE));
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
    // Checked here, so a named call never reaches CreateEventW and never takes an injected
    // failure.
    if (name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateEventW(attributes, manualReset, initialState, nullptr);
}

namespace {
size_t g_blockedWaiters = 0; // guarded by WaitLock()
} // namespace

BOOL SetEvent(HANDLE handle) {
    auto event = win32::Lookup<Event>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool wake;
    {
        std::lock_guard lock(win32::WaitLock());
        // Setting a set event changes nothing a waiter could be waiting for: a waiter that began
        // while it was set returned at once. Waking every blocked thread for it would only cost
        // them a round.
        if (event->signaled) return TRUE;
        event->signaled = true;
        // Manual-reset events count their sets, so a waiter that slept through a set and a reset
        // still sees the set.
        if (event->manualReset) ++event->setCount;
        wake = g_blockedWaiters != 0;
    }
    // Outside the lock: a waiter woken under it would only block again on it, and on one core
    // that costs two more thread switches.
    if (wake) win32::WaitChanged().notify_all();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    auto event = win32::Lookup<Event>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(win32::WaitLock());
    // No notify: clearing a signal gives no waiter a reason to wake.
    event->signaled = false;
    return TRUE;
}

namespace {

struct Waited {
    std::shared_ptr<Event> event;
    std::shared_ptr<Thread> thread;
    // setCount of a manual-reset event when the wait began. Example: the wait starts at 3, a
    // SetEvent raises it to 4, and a ResetEvent clears signaled before the waiter runs; Ready
    // still holds because 4 differs from 3.
    uint64_t setCountAtStart = 0;

    // Caller holds WaitLock().
    bool Ready() const {
        if (event) return event->signaled || (event->manualReset && event->setCount != setCountAtStart);
        // A thread handle is ready once its thread has finished, and Consume leaves it that way.
        return thread->finished;
    }
    void Consume() const {
        // Only auto-reset events lose their signal when a wait takes them.
        if (event && !event->manualReset) event->signaled = false;
    }
};

// Runs the calling thread's queued APCs if there are any; the lock is released while they run.
bool RunApcs(std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<Thread> self = win32::CurrentThreadObject();
    if (self->apcs.empty()) return false;
    // The queue is moved out and cleared while locked, so APCs queued while these run wait for the
    // next call.
    auto apcs = std::move(self->apcs);
    self->apcs.clear();
    lock.unlock();
    for (auto& [routine, data] : apcs)
        routine(data);
    lock.lock();
    return true;
}

DWORD Wait(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, bool alertable) {
    if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && !handles)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Each handle must be an event or a thread; any other object fails the whole wait before it
    // blocks.
    std::vector<Waited> waited(count);
    for (DWORD i = 0; i < count; ++i) {
        auto object = win32::LookupObject(handles[i]);
        waited[i].event = std::dynamic_pointer_cast<Event>(object);
        waited[i].thread = std::dynamic_pointer_cast<Thread>(object);
        if (!waited[i].event && !waited[i].thread) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    if (alertable) win32::CurrentThreadObject(); // adopt the caller before taking the lock

    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so repeated wakes do not stretch the time-out; it goes unused
    // for INFINITE.
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock lock(win32::WaitLock());
    for (Waited& w : waited)
        if (w.event) w.setCountAtStart = w.event->setCount;
    for (;;) {
        // Queued APCs come before any ready object, and once they have run the wait returns
        // without checking handles.
        if (alertable && RunApcs(lock)) return WAIT_IO_COMPLETION;
        if (waitAll && count > 0) {
            bool all = true;
            for (const Waited& w : waited)
                all = all && w.Ready();
            if (all) {
                // Every handle is consumed in the same locked step, so no other waiter can take
                // one of them in between.
                for (const Waited& w : waited)
                    w.Consume();
                lock.unlock();
                for (const Waited& w : waited)
                    if (w.thread) win32::JoinFinished(*w.thread);
                return WAIT_OBJECT_0;
            }
        } else {
            for (DWORD i = 0; i < count; ++i) {
                if (waited[i].Ready()) {
                    waited[i].Consume();
                    if (waited[i].thread) {
                        lock.unlock();
                        win32::JoinFinished(*waited[i].thread);
                    }
                    // When several are ready, the lowest index wins and only that one is consumed.
                    return WAIT_OBJECT_0 + i;
                }
            }
        }
        if (milliseconds == 0) return WAIT_TIMEOUT;
        // Counted only while asleep, so SetEvent notifies only when a thread may be waiting.
        ++g_blockedWaiters;
        if (milliseconds == INFINITE) {
            win32::WaitChanged().wait(lock);
        } else if (win32::WaitChanged().wait_until(lock, deadline) == std::cv_status::timeout) {
            milliseconds = 0; // one last look before reporting the time-out
        }
        --g_blockedWaiters;
    }
}

} // namespace

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return Wait(1, &handle, false, milliseconds, false);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
    return Wait(1, &handle, false, milliseconds, alertable != FALSE);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    // Zero handles are refused here, though Wait itself accepts zero for SleepEx.
    if (count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return Wait(count, handles, waitAll != FALSE, milliseconds, false);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                               BOOL alertable) {
    if (count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return Wait(count, handles, waitAll != FALSE, milliseconds, alertable != FALSE);
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
    if (!alertable) {
        Sleep(milliseconds);
        return 0;
    }
    // With no handles the wait ends only by an APC or a time-out, and a time-out returns 0.
    return Wait(0, nullptr, false, milliseconds, true) == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

namespace win32test {

size_t BlockedWaiterCount() {
    std::lock_guard lock(win32::WaitLock());
    return g_blockedWaiters;
}

} // namespace win32test

LONG InterlockedIncrement(LONG volatile* value) {
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(LONG volatile* value) {
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
    // Returns the value before the addition, unlike InterlockedIncrement, which returns the value
    // after.
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    // On failure the builtin writes the current value into comparand, and on success comparand
    // already equals it, so the initial value is returned either way.
    return comparand;
}
void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange, void* comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
