/*
 * Implements the streaming device: a worker thread picks one stream at a time and issues its
 * transfers through a low-level I/O hook. The blocking variant runs each transfer on the thread;
 * the deferred variant keeps up to a set number of asynchronous transfers in flight in transfer
 * records. Streams sit on two lists guarded by m_lockLists, plain ones and caching ones. The
 * device's counters, free buffer records and I/O memory are guarded by m_lockDevice. Streams
 * report readiness through StdStreamReady and AutoStreamReady, which drive the events the thread
 * waits on. Automatic streams take buffers from GetBuffer and give them back with ReturnBuffers;
 * streams are freed only on the I/O thread.
 */
#include "streaming/detail/AuStreamDevice.h"

#include "core/AuThreads.h"
#include <AU/MemoryMgr.h>

#include <algorithm>
#include <cmath>
#include <new>

bool AuSchedulerPrefers(const AuSchedCandidate& candidate, const AuSchedCandidate& best) {
    // Ready beats not ready. Otherwise a candidate with a deadline wins only with a shorter one
    // than the best: 5 ms against a best of 0 is not below, so it loses. A candidate without a
    // deadline wins over a best that has one or that has lower priority. At equal priority, the
    // older last-transfer time wins.
    if (candidate.bReady != best.bReady) return candidate.bReady;
    if (candidate.fDeadline > 0.0f) return candidate.fDeadline < best.fDeadline;
    if (best.fDeadline > 0.0f || candidate.priority > best.priority) return true;
    return candidate.priority == best.priority && candidate.iLastTransfer < best.iLastTransfer;
}

AURESULT CAuStreamDevice::Init(const AuDeviceSettings& settings, u32 deviceID,
                               AU::StreamMgr::IAuLowLevelIOHook* hook) {
    // The locks are created and flagged first, so Destroy can delete them even after an early
    // return below.
    InitializeCriticalSection(&m_lockDevice);
    InitializeCriticalSection(&m_lockLists);
    m_bLocksReady = true;
    if (settings.uGranularity == 0 || !hook) return AuResultInvalidParameter;
    // An endless target would have every automatic stream take all of the I/O memory.
    if (settings.uIOMemorySize != 0 &&
        (!(settings.fTargetBufferLength >= 0.0f) || std::isinf(settings.fTargetBufferLength)))
        return AuResultInvalidParameter;
    m_uGranularity = settings.uGranularity;
    m_fTargetBufferLength = settings.fTargetBufferLength;
    m_uMaxPinnedBytes = settings.uMaxCachePinnedBytes;
    if (settings.uSchedulerTypeFlags & AU_SCHEDULER_BLOCKING) {
        // One transfer at a time runs inside perform-I/O; the count only gates the loop.
        m_uMaxConcurrentIO = 1;
    } else {
        // Deferred devices accept 1 to 1024 transfers in flight, the same range the deferred Init
        // uses to size its records.
        if (settings.uMaxConcurrentIO == 0 || settings.uMaxConcurrentIO > 1024)
            return AuResultInvalidParameter;
        m_uMaxConcurrentIO = settings.uMaxConcurrentIO;
    }
    m_deviceID = deviceID;
    m_pHook = hook;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // Ticks per millisecond turn counter differences into the millisecond deadlines that streams
    // compute.
    m_fTicksPerMs = static_cast<f32>(frequency.QuadPart) / 1000.0f;
    if (m_ioMemory.Init(settings) != AuResultSuccess) return AuResultFail;
    if (m_ioMemory.NumBlocks() > 0) {
        // One record per view, plus one: 8 blocks at ratio 1.5 give 12 views and 13 records,
        // chained into the free list that GetBuffer takes from.
        const u64 records = u64{m_ioMemory.AvailableViews()} + 1;
        const u64 bytes = records * sizeof(AuStmBuffer);
        if (bytes > UINT32_MAX) return AuResultFail;
        m_pBufferRecords =
            static_cast<AuStmBuffer*>(AU::MemoryMgr::Malloc(g_StreamMgrPoolId, static_cast<u32>(bytes)));
        if (!m_pBufferRecords) return AuResultFail;
        for (u64 i = 0; i < records; ++i)
            m_pBufferRecords[i].pNext = i + 1 < records ? &m_pBufferRecords[i + 1] : nullptr;
        m_pFreeBuffers = m_pBufferRecords;
    }

    // All four events are manual-reset. The slot event starts set because nothing is in flight,
    // and each waiting event is set while its ready count is above zero.
    m_hTermination = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hSlotFree = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    m_hStdWaiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hAutoWaiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_uStdWaiting = 0;
    m_uAutoWaiting = 0;
    m_bMemoryBlocked = false;
    m_uInFlight = 0;
    if (!m_hTermination || !m_hSlotFree || !m_hStdWaiting || !m_hAutoWaiting) return AuResultFail;
    const AuThreadProperties properties{settings.iThreadPriority, settings.uThreadAffinityMask,
                                        settings.uThreadStackSize};
    CreateNamedThread(&CAuStreamDevice::IOThread, this, properties, &m_hThread, "AU::IOThread");
    return m_hThread ? AuResultSuccess : AuResultFail;
}

void CAuStreamDevice::StopThread() {
    if (m_hThread) {
        SetEvent(m_hTermination);
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
}

void CAuStreamDevice::Destroy() {
    StopThread();
    for (HANDLE* event : {&m_hTermination, &m_hSlotFree, &m_hStdWaiting, &m_hAutoWaiting}) {
        if (*event) CloseHandle(*event);
        *event = nullptr;
    }
    m_uStdWaiting = 0;
    m_uAutoWaiting = 0;
    m_uInFlight = 0;
    AU::MemoryMgr::Free(g_StreamMgrPoolId, m_pBufferRecords);
    m_pBufferRecords = m_pFreeBuffers = nullptr;
    m_ioMemory.Term();
    if (m_bLocksReady) {
        DeleteCriticalSection(&m_lockLists);
        DeleteCriticalSection(&m_lockDevice);
    }
    this->~CAuStreamDevice();
    AU::MemoryMgr::Free(g_StreamMgrPoolId, this);
}

void CAuStreamDevice::OnThreadStart() {
    m_iPassTime = Now();
}

i64 CAuStreamDevice::Now() const {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

DWORD CAuStreamDevice::IOThread(void* argument) {
    auto* device = static_cast<CAuStreamDevice*>(argument);
    device->OnThreadStart();
    for (;;) {
        const HANDLE slot[2] = {device->m_hTermination, device->m_hSlotFree};
        // First wait for a free transfer slot or termination, then for a waiting stream or
        // termination. Both waits are alertable, and a return for queued APCs starts the loop
        // over.
        DWORD result = WaitForMultipleObjectsEx(2, slot, FALSE, INFINITE, TRUE);
        if (result == WAIT_OBJECT_0 + 1) {
            const HANDLE work[3] = {device->m_hTermination, device->m_hStdWaiting, device->m_hAutoWaiting};
            result = WaitForMultipleObjectsEx(3, work, FALSE, INFINITE, TRUE);
        }
        if (result == WAIT_IO_COMPLETION) continue;
        if (result == WAIT_OBJECT_0) {
            // Termination wins over pending work; the thread outlives the device's streams.
            if (device->CanBeDestroyed()) return 0;
            // While streams remain, the thread polls every 100 ms in an alertable sleep until
            // CanBeDestroyed sees them all gone and nothing in flight.
            SleepEx(100, TRUE);
            continue;
        }
        // Any other result, such as a failed wait, ends the thread with code 1.
        if (result != WAIT_OBJECT_0 + 1 && result != WAIT_OBJECT_0 + 2) return 1;
        // Only the count is read under the device lock: perform-I/O takes stream locks, which
        // come before the device lock.
        EnterCriticalSection(&device->m_lockDevice);
        const bool slotFree = device->m_uInFlight < device->m_uMaxConcurrentIO;
        LeaveCriticalSection(&device->m_lockDevice);
        if (slotFree) device->PerformIO();
    }
}

// The base device has no asynchronous transfers, so there is nothing here to cancel.
void CAuStreamDevice::CancelTransfers(CAuStmBase*, void*, bool) {}

void CAuStreamDevice::StdStreamReady(bool ready) {
    EnterCriticalSection(&m_lockDevice);
    if (ready) {
        // The counter counts ready standard streams: the event is set when the count goes from 0
        // to 1 and reset when it goes from 1 to 0, and a not-ready at zero is ignored.
        if (++m_uStdWaiting == 1) SetEvent(m_hStdWaiting);
    } else if (m_uStdWaiting > 0 && --m_uStdWaiting == 0) {
        ResetEvent(m_hStdWaiting);
    }
    LeaveCriticalSection(&m_lockDevice);
}

void CAuStreamDevice::AutoStreamReady(bool ready) {
    EnterCriticalSection(&m_lockDevice);
    if (ready) {
        // While memory is blocked, readiness does not set the automatic event; SetMemoryBlocked
        // sets it when memory comes back.
        if (++m_uAutoWaiting == 1 && !m_bMemoryBlocked) SetEvent(m_hAutoWaiting);
    } else if (m_uAutoWaiting > 0 && --m_uAutoWaiting == 0) {
        ResetEvent(m_hAutoWaiting);
    }
    LeaveCriticalSection(&m_lockDevice);
}

// Automatic streams wait for a buffer to come back while every block is taken.
void CAuStreamDevice::SetMemoryBlocked(bool blocked) {
    // Callers hold m_lockDevice. The event changes only when automatic streams are waiting;
    // otherwise AutoStreamReady picks up the flag later.
    if (m_bMemoryBlocked == blocked) return;
    m_bMemoryBlocked = blocked;
    if (m_uAutoWaiting > 0) {
        if (blocked)
            ResetEvent(m_hAutoWaiting);
        else
            SetEvent(m_hAutoWaiting);
    }
}

void CAuStreamDevice::ClearMemoryBlocked() {
    EnterCriticalSection(&m_lockDevice);
    SetMemoryBlocked(false);
    LeaveCriticalSection(&m_lockDevice);
}

bool CAuStreamDevice::MemoryBlocked() {
    EnterCriticalSection(&m_lockDevice);
    const bool blocked = m_bMemoryBlocked;
    LeaveCriticalSection(&m_lockDevice);
    return blocked;
}

AuStmBuffer* CAuStreamDevice::GetBuffer(CAuBufferedStream* stream, AuCacheKey cacheKey, u64 position,
                                        u32 size, u32 minSize, u32 blockSize, bool endOfFile, bool cachedOnly,
                                        AuFill& fill) {
    // Returns null when no record is free, when the cache misses and cachedOnly is set, or when no
    // block is free, which also blocks memory. fill tells the caller whether the data is Cached
    // and ready, must wait while another stream fills it, or must be issued into a fresh block.
    fill = AuFill::Cached;
    EnterCriticalSection(&m_lockDevice);
    AuStmBuffer* record = m_pFreeBuffers;
    AuIOBlock* block = nullptr;
    u32 offset = 0;
    // !cachedOnly lets the search return blocks still being filled, and LookUp may shrink size to
    // the cached data and set offset inside the block.
    if (record && m_ioMemory.CachingOn())
        block =
            m_ioMemory.LookUp(cacheKey, position, minSize, blockSize, endOfFile, !cachedOnly, size, offset);
    if (block && block->bFilling) fill = AuFill::Waiting;
    if (record && !block && !cachedOnly) {
        block = m_ioMemory.TakeFreeBlock();
        if (!block) {
            SetMemoryBlocked(true);
        } else {
            fill = AuFill::Issue;
            // The fresh block goes into the cache before it holds data, so later streams asking
            // for the same range find it and join as waiters.
            block->bFilling = true;
            if (m_ioMemory.CachingOn() && cacheKey.id != AU_NO_CACHE_ID)
                m_ioMemory.EnterInCache(block, cacheKey, position, size);
            else if (block->uCacheID != AU_NO_CACHE_ID)
                m_ioMemory.RemoveFromCache(block);
        }
    }
    if (block) {
        // The record is taken from the free list only once a block is in hand.
        m_pFreeBuffers = record->pNext;
        *record = AuStmBuffer{nullptr, block, position, offset, size, 0, nullptr, stream};
        // Newest first: each waiter is handed over on its own, so their order does not matter.
        if (fill == AuFill::Waiting) {
            record->pNextWaiter = block->pWaiters;
            block->pWaiters = record;
        }
    }
    LeaveCriticalSection(&m_lockDevice);
    return block ? record : nullptr;
}

AuStmBuffer* CAuStreamDevice::EndFill(AuStmBuffer* buffer, bool succeeded) {
    // Ends a block's fill. On success the cached size becomes the filled size; on failure the
    // block leaves the cache so that no new stream finds it. The waiters are returned for the
    // caller to serve.
    EnterCriticalSection(&m_lockDevice);
    AuIOBlock* block = buffer->pBlock;
    block->bFilling = false;
    AuStmBuffer* waiters = block->pWaiters;
    block->pWaiters = nullptr;
    if (succeeded)
        block->uDataSize = buffer->uSize;
    else if (block->uCacheID != AU_NO_CACHE_ID)
        m_ioMemory.RemoveFromCache(block);
    LeaveCriticalSection(&m_lockDevice);
    return waiters;
}

void CAuStreamDevice::ReturnBuffers(AuStmBuffer* buffers) {
    if (!buffers) return;
    EnterCriticalSection(&m_lockDevice);
    while (AuStmBuffer* buffer = buffers) {
        // Buffers are chained through pNext. Each one releases its block reference and view and
        // goes back on the free record list.
        buffers = buffer->pNext;
        m_ioMemory.ReleaseBlock(buffer->pBlock);
        buffer->pNext = m_pFreeBuffers;
        m_pFreeBuffers = buffer;
    }
    // A view has come back, so automatic streams may be scheduled again.
    SetMemoryBlocked(false);
    LeaveCriticalSection(&m_lockDevice);
}

void CAuStreamDevice::FlushCache() {
    EnterCriticalSection(&m_lockDevice);
    m_ioMemory.FlushCache();
    LeaveCriticalSection(&m_lockDevice);
}

void CAuStreamDevice::FreeStream(CAuStmBase* stream) {
    // Destroys in place and frees the pool memory that AllocStream provided.
    stream->~CAuStmBase();
    AU::MemoryMgr::Free(g_StreamMgrPoolId, stream);
}

namespace {

// Unlinks and frees the streams of one list that may go; true when one went.
template <typename Free> bool CleanList(CAuStmBase*& head, Free free) {
    bool removed = false;
    CAuStmBase** link = &head;
    while (CAuStmBase* stream = *link) {
        // The flags are read without the stream lock first, so busy streams skip the locked check.
        if ((stream->Flags() & AuStmFlagToBeDestroyed) && stream->CanBeDestroyed()) {
            *link = stream->m_pNextStream;
            free(stream);
            removed = true;
        } else {
            link = &stream->m_pNextStream;
        }
    }
    return removed;
}

// The lowest-priority stream below `threshold` that still reads (the first on ties).
CAuBufferedStream* Lowest(CAuStmBase* head, u8 threshold, const CAuStmBase* except = nullptr) {
    CAuBufferedStream* lowest = nullptr;
    // Starting from the threshold means only strictly lower priorities qualify: with a threshold
    // of 100, a stream at 100 is never picked.
    u8 lowestPriority = threshold;
    for (CAuStmBase* stream = head; stream; stream = stream->m_pNextStream) {
        const u8 flags = stream->Flags();
        if (stream == except || !(flags & AuStmFlagAutomatic) || !(flags & AuStmFlagRequiresScheduling))
            continue;
        const u8 priority = stream->Priority();
        if (priority < lowestPriority) {
            lowest = static_cast<CAuBufferedStream*>(stream);
            lowestPriority = priority;
        }
    }
    return lowest;
}

} // namespace

bool CAuStreamDevice::CleanStreams() {
    // Returns whether a caching stream went, which CachingPass uses to restart caching streams.
    auto free = [this](CAuStmBase* stream) { FreeStream(stream); };
    const bool caching = CleanList(m_pCachingStreams, free);
    CleanList(m_pStreams, free);
    return caching;
}

bool CAuStreamDevice::CanBeDestroyed() {
    EnterCriticalSection(&m_lockLists);
    CleanStreams();
    bool empty = m_pStreams == nullptr && m_pCachingStreams == nullptr;
    LeaveCriticalSection(&m_lockLists);
    // A completion still running touches the device after its stream has let go.
    EnterCriticalSection(&m_lockDevice);
    // Streams can be gone while a completion still holds a slot; it counts as in flight until
    // Completed has finished with the device.
    empty = empty && m_uInFlight == 0;
    LeaveCriticalSection(&m_lockDevice);
    return empty;
}

void* CAuStreamDevice::AllocStream(u32 size, u8 threshold) {
    // After a failed allocation, stops the lowest-priority automatic stream below the threshold,
    // caching ones first, and tries once more.
    if (void* memory = AU::MemoryMgr::Malloc(g_StreamMgrPoolId, size)) return memory;
    // Streams are freed on the I/O thread only: it may hold one it chose and has not yet read.
    EnterCriticalSection(&m_lockLists);
    CAuBufferedStream* lowest = Lowest(m_pCachingStreams, threshold);
    if (!lowest) lowest = Lowest(m_pStreams, threshold);
    if (lowest) lowest->Stop();
    LeaveCriticalSection(&m_lockLists);
    return AU::MemoryMgr::Malloc(g_StreamMgrPoolId, size);
}

CAuReadStream* CAuStreamDevice::CreateStd(AuFileDescriptor* file, AuOpenMode) {
    const u32 blockSize = m_pHook->GetBlockSize(*file);
    // The block size must divide the granularity: a 32768 granularity accepts 512 or 2048 but not
    // 3000 or 65536.
    if (blockSize == 0 || blockSize > m_uGranularity || m_uGranularity % blockSize != 0) return nullptr;
    // Standard streams use 100, the highest priority Execute accepts, so any lower automatic
    // stream may be stopped for them.
    void* memory = AllocStream(sizeof(CAuReadStream), 100);
    if (!memory) return nullptr;
    auto* stream = new (memory) CAuReadStream(this, file, blockSize);
    if (!stream->CreateEvents()) {
        // The caller still owns the descriptor.
        stream->DetachFile();
        FreeStream(stream);
        return nullptr;
    }
    EnterCriticalSection(&m_lockLists);
    stream->m_pNextStream = m_pStreams;
    m_pStreams = stream;
    LeaveCriticalSection(&m_lockLists);
    return stream;
}

AURESULT CAuStreamDevice::CreateAuto(AuFileDescriptor* file, AuCacheKey cacheKey,
                                     const AuAutoStmHeuristics& heuristics,
                                     const AuAutoStmBufSettings* settings, CAuBufferedStream*& out) {
    out = nullptr;
    // A negative size means an unknown length, which automatic streams cannot take.
    if (file->iFileSize < 0) return AuResultInvalidParameter;
    // Without I/O memory an automatic stream would never get a buffer.
    if (m_ioMemory.NumBlocks() == 0) return AuResultFail;
    const u32 blockSize = m_pHook->GetBlockSize(*file);
    if (blockSize == 0 || blockSize > m_uGranularity || m_uGranularity % blockSize != 0) return AuResultFail;
    void* memory = AllocStream(sizeof(CAuBufferedStream), static_cast<u8>(heuristics.priority));
    if (!memory) return AuResultFail;
    auto* stream = new (memory) CAuBufferedStream(this, file, blockSize, cacheKey, heuristics);
    // On failure the stream is freed without closing or freeing the caller's descriptor.
    if (!stream->CreateEvents() || stream->SetBufferConstraints(settings) != AuResultSuccess) {
        stream->DetachFile();
        FreeStream(stream);
        return AuResultFail;
    }
    EnterCriticalSection(&m_lockLists);
    stream->m_pNextStream = m_pStreams;
    m_pStreams = stream;
    LeaveCriticalSection(&m_lockLists);
    out = stream;
    return AuResultSuccess;
}

AURESULT CAuStreamDevice::CreateCaching(AuFileDescriptor* file, AuCacheKey cacheKey, u32 bytesToPin,
                                        u8 priority, CAuBufferedStream*& out) {
    out = nullptr;
    // Needs a positive target buffer length, because the value given to MakeCaching divides by it.
    if (!(m_fTargetBufferLength > 0.0f) || bytesToPin == 0) return AuResultFail;
    const AuAutoStmHeuristics heuristics{0.0f, 0, 0, 0, static_cast<i8>(priority)};
    CAuBufferedStream* stream = nullptr;
    const AURESULT result = CreateAuto(file, cacheKey, heuristics, nullptr, stream);
    if (result != AuResultSuccess) return result;
    // Whole buffers, and at least 2048 bytes, held at the target length.
    const u64 buffers = (u64{bytesToPin} + m_uGranularity - 1) / m_uGranularity * m_uGranularity;
    const f32 bytes = static_cast<f32>(std::max<u64>(buffers, 2048));
    EnterCriticalSection(&m_lockLists);
    // The stream is searched for rather than taken as the head, because other streams may have
    // been added after CreateAuto released the list lock.
    CAuStmBase** link = &m_pStreams;
    while (*link != stream)
        link = &(*link)->m_pNextStream;
    *link = stream->m_pNextStream;
    stream->MakeCaching(bytesToPin, bytes / m_fTargetBufferLength);
    stream->m_pNextStream = m_pCachingStreams;
    m_pCachingStreams = stream;
    LeaveCriticalSection(&m_lockLists);
    out = stream;
    return AuResultSuccess;
}

u32 CAuStreamDevice::PinnedBytesInUse() {
    u64 total = 0;
    EnterCriticalSection(&m_lockLists);
    for (CAuStmBase* stream = m_pCachingStreams; stream; stream = stream->m_pNextStream)
        total += static_cast<CAuBufferedStream*>(stream)->HeldBytes();
    LeaveCriticalSection(&m_lockLists);
    // The sum is clamped to the u32 range of the result.
    return static_cast<u32>(std::min<u64>(total, UINT32_MAX));
}

CAuBufferedStream* CAuStreamDevice::CachingPass() {
    // Runs from ChooseStream with m_lockLists held. It first frees idle dying streams; if a
    // caching one went, caching streams that had started are started again.
    const bool removed = CleanStreams();
    u64 total = 0;
    for (CAuStmBase* stream = m_pCachingStreams; stream; stream = stream->m_pNextStream) {
        auto* caching = static_cast<CAuBufferedStream*>(stream);
        total += caching->HeldBytes();
        if (removed && caching->StartedOnce()) caching->Start();
    }
    CAuBufferedStream* candidate = nullptr;
    for (CAuStmBase* stream = m_pCachingStreams; stream; stream = stream->m_pNextStream) {
        if (!(stream->Flags() & AuStmFlagReadyForIO) || !(stream->Flags() & AuStmFlagRequiresScheduling))
            continue;
        // Picks the ready caching stream with the highest priority, the first one on ties.
        if (!candidate || stream->Priority() > candidate->Priority())
            candidate = static_cast<CAuBufferedStream*>(stream);
    }
    if (candidate) {
        u32 held = 0, target = 0;
        candidate->PinStatus(held, target);
        // needed is how far the candidate is below its target; a stream already at or over its
        // target needs 0.
        const u64 needed = target > held ? target - held : 0;
        // Lower-priority pins give back their newest data until the candidate fits.
        while (needed + total > m_uMaxPinnedBytes) {
            CAuBufferedStream* victim = nullptr;
            for (CAuStmBase* stream = m_pCachingStreams; stream; stream = stream->m_pNextStream) {
                auto* caching = static_cast<CAuBufferedStream*>(stream);
                if (caching == candidate || caching->Priority() >= candidate->Priority() ||
                    caching->HeldBytes() == 0)
                    continue;
                // The victim is the lowest-priority caching stream that holds bytes and is below
                // the candidate's priority, the first one on ties.
                if (!victim || caching->Priority() < victim->Priority()) victim = caching;
            }
            // With no victim left, the loop gives up and the check below decides.
            if (!victim) break;
            const u32 released = victim->GiveBack(static_cast<u32>(std::min<u64>(needed, UINT32_MAX)));
            // The subtraction is clamped so that a victim releasing more than the running total
            // cannot wrap it.
            total -= std::min<u64>(released, total);
        }
        if (needed + total > m_uMaxPinnedBytes) {
            // It keeps what it has but asks for no more.
            candidate->Hold();
            candidate = nullptr;
        }
    }
    return candidate;
}

AURESULT CAuBlockingStreamDevice::Init(const AuDeviceSettings& settings, u32 deviceID,
                                       AU::StreamMgr::IAuLowLevelIOHook* hook) {
    // A hook without the blocking interface casts to null, which the base Init rejects as an
    // invalid parameter.
    m_pBlockingHook = dynamic_cast<AU::StreamMgr::IAuIOHookBlocking*>(hook);
    return CAuStreamDevice::Init(settings, deviceID, m_pBlockingHook);
}

CAuStmBase* CAuStreamDevice::ChooseStream() {
    // Runs on the I/O thread. The pass time is shared by every stream's deadline estimate in this
    // pass.
    m_iPassTime = Now();
    CAuStmBase* chosen = nullptr;
    AuSchedCandidate best{};
    // Automatic streams need I/O memory, which is all taken while memory-blocked.
    const bool memoryBlocked = MemoryBlocked();
    EnterCriticalSection(&m_lockLists);
    CAuStmBase** link = &m_pStreams;
    while (CAuStmBase* stream = *link) {
        // Idle dying streams are freed while walking, and the link stays put so that the next
        // stream is read from the same place.
        if ((stream->Flags() & AuStmFlagToBeDestroyed) && stream->CanBeDestroyed()) {
            *link = stream->m_pNextStream;
            FreeStream(stream);
            continue;
        }
        link = &stream->m_pNextStream;
        if (!(stream->Flags() & AuStmFlagRequiresScheduling)) continue;
        // While memory is blocked, automatic streams are skipped, since they could not get a
        // block.
        if (memoryBlocked && (stream->Flags() & AuStmFlagAutomatic)) continue;
        AuSchedCandidate candidate;
        stream->GetSchedInfo(m_iPassTime, candidate);
        // The first eligible stream becomes the best without a comparison; later ones must be
        // preferred by AuSchedulerPrefers.
        if (!chosen || AuSchedulerPrefers(candidate, best)) {
            chosen = stream;
            best = candidate;
        }
    }
    // When nothing is ready and memory is free, a caching stream may fill idle time.
    if ((!chosen || !best.bReady) && !memoryBlocked) {
        chosen = CachingPass();
        best.bReady = chosen != nullptr;
    }
    LeaveCriticalSection(&m_lockLists);
    // Only this thread frees streams, and none while a transfer of it is in flight.
    return chosen && best.bReady ? chosen : nullptr;
}

bool CAuStreamDevice::OpenDeferred(CAuStmBase* stream) {
    // Returns true when nothing was left to open or the open succeeded. The open runs on this
    // thread, and a resolver that would finish asynchronously counts as a failure.
    AuDeferredOpen* open = stream->TakeDeferredOpen();
    if (!open) return true;
    AURESULT result = AuResultFail;
    // Starts from the current descriptor, so fields the resolver leaves alone keep their values.
    AuFileDescriptor opened = stream->File();
    if (AU::StreamMgr::IAuFileLocationResolver* resolver = AU::StreamMgr::GetFileLocationResolver()) {
        bool syncOpen = true;
        AuFileOpenFlags* flags = open->bHasFlags ? &open->flags : nullptr;
        result = open->pszName ? resolver->Open(open->pszName, open->openMode, flags, syncOpen, opened)
                               : resolver->Open(open->fileID, open->openMode, flags, syncOpen, opened);
        if (result == AuResultSuccess && !syncOpen) result = AuResultFail;
    }
    AU::MemoryMgr::Free(g_StreamMgrPoolId, open->pszName);
    AU::MemoryMgr::Free(g_StreamMgrPoolId, open);
    // The stream hears the result in every case, and the record and its name are already freed.
    stream->FileOpened(result, opened);
    return result == AuResultSuccess;
}

void CAuBlockingStreamDevice::PerformIO() {
    if (CAuStmBase* stream = ChooseStream()) RunTransfer(stream);
}

void CAuBlockingStreamDevice::RunTransfer(CAuStmBase* stream) {
    if (!OpenDeferred(stream)) return;
    void* buffer = nullptr;
    void* token = nullptr;
    AuIoHeuristics heuristics{};
    // m_currentTransfer holds the single transfer that the blocking device runs at a time; nothing
    // is issued when the stream has no piece ready.
    if (!stream->PrepareTransfer(m_currentTransfer, buffer, heuristics, token)) return;
    AU::StreamMgr::IAuIOHookBlocking* hook = m_pBlockingHook;
    const AURESULT result = (stream->Flags() & AuStmFlagWrite)
                                ? hook->Write(stream->File(), heuristics, buffer, m_currentTransfer)
                                : hook->Read(stream->File(), heuristics, buffer, m_currentTransfer);
    // The hook's result is reduced to success or fail, and the size reported is the requested
    // size.
    stream->TransferComplete(result == AuResultSuccess ? AuResultSuccess : AuResultFail,
                             m_currentTransfer.uRequestedSize, token);
}

AURESULT CAuDeferredStreamDevice::Init(const AuDeviceSettings& settings, u32 deviceID,
                                       AU::StreamMgr::IAuLowLevelIOHook* hook) {
    m_pDeferredHook = dynamic_cast<AU::StreamMgr::IAuIOHookDeferred*>(hook);
    // Records first: the I/O thread may issue as soon as it runs.
    if (settings.uMaxConcurrentIO != 0 && settings.uMaxConcurrentIO <= 1024) {
        // At most 1024 records, so the product fits in a u32.
        const u32 bytes = settings.uMaxConcurrentIO * static_cast<u32>(sizeof(AuConcurrentTransfer));
        m_pRecords = static_cast<AuConcurrentTransfer*>(AU::MemoryMgr::Malloc(g_StreamMgrPoolId, bytes));
        if (!m_pRecords) return AuResultFail;
        for (u32 i = 0; i < settings.uMaxConcurrentIO; ++i) {
            m_pRecords[i] = AuConcurrentTransfer{};
            m_pRecords[i].pDevice = this;
            m_pRecords[i].pNextFree = i + 1 < settings.uMaxConcurrentIO ? &m_pRecords[i + 1] : nullptr;
        }
        m_pFreeRecords = m_pRecords;
    }
    return CAuStreamDevice::Init(settings, deviceID, m_pDeferredHook);
}

void CAuDeferredStreamDevice::Destroy() {
    // Every transfer has come back once the thread has ended: it outlives the streams.
    StopThread();
    AU::MemoryMgr::Free(g_StreamMgrPoolId, m_pRecords);
    m_pRecords = m_pFreeRecords = nullptr;
    CAuStreamDevice::Destroy();
}

void CAuDeferredStreamDevice::PerformIO() {
    CAuStmBase* stream = ChooseStream();
    if (!stream || !OpenDeferred(stream)) return;
    AuTransferInfo transfer{};
    void* buffer = nullptr;
    void* token = nullptr;
    AuIoHeuristics heuristics{};
    // A cached hit is served inside the preparation without any I/O.
    if (!stream->PrepareTransfer(transfer, buffer, heuristics, token)) return;
    EnterCriticalSection(&m_lockDevice);
    // The I/O thread checked the count before this pass and only it issues: a record is free.
    AuConcurrentTransfer* record = m_pFreeRecords;
    // The record leaves the free list under the same lock that Completed takes to put it back.
    m_pFreeRecords = record->pNextFree;
    record->info = AuAsyncIOTransferInfo{transfer.uFilePosition,
                                         transfer.uBufferSize,
                                         transfer.uRequestedSize,
                                         buffer,
                                         &CAuDeferredStreamDevice::Completed,
                                         record,
                                         nullptr};
    record->pStream = stream;
    record->pToken = token;
    // The sequence number orders records so that CancelTransfers can find the oldest transfer of a
    // file.
    record->uSequence = m_uNextSequence++;
    record->flags = AuTransferIssued;
    // Reaching the limit resets the slot event, so the I/O thread waits for a completion before
    // its next pass.
    if (++m_uInFlight == m_uMaxConcurrentIO) ResetEvent(m_hSlotFree);
    LeaveCriticalSection(&m_lockDevice);
    // The stream cannot go before the completion: it counts the transfer as in flight.
    AuFileDescriptor& file = stream->File();
    const AURESULT result = (stream->Flags() & AuStmFlagWrite)
                                ? m_pDeferredHook->Write(file, heuristics, record->info)
                                : m_pDeferredHook->Read(file, heuristics, record->info);
    // A refused submission goes through the same completion path, so the stream and the counters
    // handle it like any failed transfer.
    if (result != AuResultSuccess) Completed(&record->info, result);
}

void CAuDeferredStreamDevice::Completed(AuAsyncIOTransferInfo* transfer, AURESULT result) {
    // Runs from the hook, or from PerformIO on refusal; the record comes back through the cookie
    // that PerformIO stored.
    auto* record = static_cast<AuConcurrentTransfer*>(transfer->pCookie);
    CAuDeferredStreamDevice* device = record->pDevice;
    EnterCriticalSection(&device->m_lockDevice);
    CAuStmBase* stream = record->pStream;
    void* token = record->pToken;
    const u32 size = record->info.uRequestedSize;
    // No cancel may reach the hook for it any more: the stream may be gone once it has heard.
    record->pStream = nullptr;
    LeaveCriticalSection(&device->m_lockDevice);
    // The stream learns first, so that the slot this frees is never taken for a stream that has
    // not heard of its failure yet.
    stream->TransferComplete(result == AuResultSuccess ? AuResultSuccess : AuResultFail, size, token);
    // Last touch of the device: its thread ends only once no transfer is in flight.
    EnterCriticalSection(&device->m_lockDevice);
    record->pToken = nullptr;
    record->flags = 0;
    record->pNextFree = device->m_pFreeRecords;
    device->m_pFreeRecords = record;
    // The post-decrement compares the old count: dropping from the limit to one below sets the
    // slot event again.
    if (device->m_uInFlight-- == device->m_uMaxConcurrentIO) SetEvent(device->m_hSlotFree);
    LeaveCriticalSection(&device->m_lockDevice);
}

void CAuDeferredStreamDevice::CancelTransfers(CAuStmBase* stream, void* token, bool allOfFile) {
    EnterCriticalSection(&m_lockDevice);
    // For automatic streams each record's token is a buffer record, whose block may have waiters
    // from other streams.
    const bool automatic = stream->Flags() & AuStmFlagAutomatic;
    // Another stream waiting on a transfer keeps it in flight, and with it the rest of the file.
    if (allOfFile && automatic) {
        // One transfer of this stream with waiters is enough to switch to cancelling transfers one
        // by one.
        for (u32 i = 0; i < m_uMaxConcurrentIO && allOfFile; ++i) {
            const AuConcurrentTransfer& record = m_pRecords[i];
            if (record.pStream == stream && static_cast<AuStmBuffer*>(record.pToken)->pBlock->pWaiters)
                allOfFile = false;
        }
    }
    AuConcurrentTransfer* first = nullptr;
    for (u32 i = 0; i < m_uMaxConcurrentIO; ++i) {
        AuConcurrentTransfer& record = m_pRecords[i];
        if (record.pStream != stream || !(record.flags & AuTransferIssued) ||
            (record.flags & AuTransferCancelDone) || (token && record.pToken != token))
            continue;
        if (automatic) {
            AuIOBlock* block = static_cast<AuStmBuffer*>(record.pToken)->pBlock;
            // A transfer other streams wait on is left running, so their data still arrives.
            if (block->pWaiters) continue;
            // No later stream may start waiting on data that will not come.
            if (block->uCacheID != AU_NO_CACHE_ID) m_ioMemory.RemoveFromCache(block);
        }
        // The mark keeps a transfer from being cancelled twice by a later call.
        record.flags |= AuTransferCancelDone;
        // Without allOfFile each matching transfer is cancelled on its own; with it, only the
        // oldest is passed on, with the all-of-file flag.
        if (!allOfFile)
            m_pDeferredHook->Cancel(stream->File(), record.info, false);
        else if (!first || record.uSequence < first->uSequence)
            first = &record;
    }
    // One call ends every transfer of the file: the oldest stands for them all.
    if (first) m_pDeferredHook->Cancel(stream->File(), first->info, true);
    LeaveCriticalSection(&m_lockDevice);
}
