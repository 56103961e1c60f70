/*
 * Implements the stream side of the streaming device. CAuStmBase holds what every stream shares:
 * file descriptor, name, atomic flags, a lock and one manual-reset wait event. CAuReadStream runs
 * one standard read or write of a caller's buffer. Read or Write records the request under the
 * lock and marks the stream as needing scheduling. The device's I/O thread then reads
 * GetSchedInfo, takes one granularity-sized piece at a time with PrepareTransfer, and reports each
 * piece through TransferComplete. Every status change goes through SetStatus, which tells the
 * device whether the stream is ready and wakes waiting callers. Cancel and Destroy wait until no
 * transfer is in flight.
 */
#include "streaming/detail/AuStreamDevice.h"

#include <AU/MemoryMgr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>

CAuStmBase::CAuStmBase(CAuStreamDevice* device, AuFileDescriptor* file) : m_pFile(file), m_pDevice(device) {
    // Only the lock is set up here; the event comes from CreateEvents, whose failure the device
    // handles by freeing the stream.
    InitializeCriticalSection(&m_lock);
}

bool CAuStmBase::CreateEvents() {
    // Manual reset, armed under the lock before each wait: a completion between the unlock and
    // the wait is not lost, and a canceller and a reader waiting together both wake.
    m_hWaitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return m_hWaitEvent != nullptr;
}

CAuStmBase::~CAuStmBase() {
    EnterCriticalSection(&m_lock);
    // Leaving the ready state first takes the stream out of the device's count of waiting streams,
    // so the I/O thread is not woken for it again.
    UpdateSchedulingState(false, false);
    LeaveCriticalSection(&m_lock);
    if (m_pFile) {
        // The file is closed through the hook only if it was opened, and the descriptor is freed
        // either way.
        if (HasFlag(AuStmFlagFileOpen)) m_pDevice->Hook()->Close(*m_pFile);
        AU::MemoryMgr::Free(g_StreamMgrPoolId, m_pFile);
    }
    if (m_pDeferredOpen) {
        AU::MemoryMgr::Free(g_StreamMgrPoolId, m_pDeferredOpen->pszName);
        AU::MemoryMgr::Free(g_StreamMgrPoolId, m_pDeferredOpen);
    }
    AU::MemoryMgr::Free(g_StreamMgrPoolId, m_pszName);
    if (m_hWaitEvent) CloseHandle(m_hWaitEvent);
    DeleteCriticalSection(&m_lock);
}

void CAuStmBase::SetFlag(u8 flag, bool on) {
    // Flags are atomic so that the device can read them without the stream lock, as its list scans
    // do.
    if (on)
        m_flags.fetch_or(flag, std::memory_order_acq_rel);
    else
        m_flags.fetch_and(static_cast<u8>(~flag), std::memory_order_acq_rel);
}

void CAuStmBase::UpdateSchedulingState(bool requiresScheduling, bool ready) {
    SetFlag(AuStmFlagRequiresScheduling, requiresScheduling);
    // The device counts ready streams, so it is told only when the ready flag really changes; the
    // scheduling flag is written on every call.
    if (HasFlag(AuStmFlagReadyForIO) == ready) return;
    SetFlag(AuStmFlagReadyForIO, ready);
    // Automatic and standard streams are counted separately, because the device holds back
    // automatic ones while I/O memory is used up.
    if (HasFlag(AuStmFlagAutomatic))
        m_pDevice->AutoStreamReady(ready);
    else
        m_pDevice->StdStreamReady(ready);
}

u8 CAuStmBase::Priority() {
    EnterCriticalSection(&m_lock);
    const u8 priority = m_priority;
    LeaveCriticalSection(&m_lock);
    return priority;
}

bool CAuStmBase::CanBeDestroyed() {
    EnterCriticalSection(&m_lock);
    const bool canGo = HasFlag(AuStmFlagToBeDestroyed) && m_uWaiters == 0 && m_uIOInFlight == 0;
    LeaveCriticalSection(&m_lock);
    return canGo;
}

void CAuStmBase::WaitUnderLock() {
    // Must be called holding m_lock, and returns holding it again. The waiter count lets
    // WakeWaiters skip SetEvent when nobody waits, and lets destruction wait until waiters have
    // left.
    ++m_uWaiters;
    ResetEvent(m_hWaitEvent);
    LeaveCriticalSection(&m_lock);
    WaitForSingleObject(m_hWaitEvent, INFINITE);
    EnterCriticalSection(&m_lock);
    // One SetEvent wakes every waiter, and the event stays set until the next reset, so callers
    // recheck their condition in a loop after each return.
    --m_uWaiters;
}

void CAuStmBase::WakeWaiters() {
    if (m_uWaiters) SetEvent(m_hWaitEvent);
}

void CAuStmBase::SetDeferredOpen(AuDeferredOpen* record) {
    EnterCriticalSection(&m_lock);
    m_pDeferredOpen = record;
    LeaveCriticalSection(&m_lock);
}

AuDeferredOpen* CAuStmBase::TakeDeferredOpen() {
    // Hands the record to the caller and clears it, so a second call returns null and the
    // destructor does not free the record as well.
    EnterCriticalSection(&m_lock);
    AuDeferredOpen* record = m_pDeferredOpen;
    m_pDeferredOpen = nullptr;
    LeaveCriticalSection(&m_lock);
    return record;
}

AURESULT CAuStmBase::CopyName(const wchar_t* name) {
    // The copy is made outside the lock and the old name freed after it, so the lock is held only
    // for the swap. A null name clears the stored one.
    wchar_t* copy = nullptr;
    if (name) {
        const size_t bytes = (wcslen(name) + 1) * sizeof(wchar_t);
        // Guards the u32 size that Malloc takes against a name too long for it.
        if (bytes > UINT32_MAX) return AuResultNoMemory;
        copy = static_cast<wchar_t*>(AU::MemoryMgr::Malloc(g_StreamMgrPoolId, static_cast<u32>(bytes)));
        if (!copy) return AuResultNoMemory;
        memcpy(copy, name, bytes);
    }
    EnterCriticalSection(&m_lock);
    wchar_t* old = m_pszName;
    m_pszName = copy;
    LeaveCriticalSection(&m_lock);
    AU::MemoryMgr::Free(g_StreamMgrPoolId, old);
    return AuResultSuccess;
}

CAuReadStream::CAuReadStream(CAuStreamDevice* device, AuFileDescriptor* file, u32 blockSize)
    : CAuStmBase(device, file), m_uBlockSize(blockSize) {}

// A stream waiting for I/O or marked for destruction keeps the device coming back: the first to
// get a transfer, the second to be freed once nobody is inside it any more.
void CAuReadStream::SetStatus(AuStmStatus status) {
    m_status = status;
    const bool dying = HasFlag(AuStmFlagToBeDestroyed);
    // Once every byte is under way only completions are awaited.
    const bool pending = status == AuStmStatusPending && !dying && m_uIssued < m_uRequestedSize;
    // Example: a dying stream with no waiters and no transfer in flight is reported ready although
    // it needs no scheduling, which wakes the I/O thread so that it frees the stream.
    UpdateSchedulingState(pending, pending || (dying && m_uWaiters == 0 && m_uIOInFlight == 0));
    // Completed, error and cancelled wake waiting callers; pending and idle do not.
    if (status != AuStmStatusPending && status != AuStmStatusIdle) WakeWaiters();
}

void CAuReadStream::CutAtEndOfFile() {
    // A negative file size counts as 0. Example: position 90000, request 20480, file 100000: the
    // request shrinks to 10000 and end of file is flagged.
    const u64 fileSize = m_pFile->iFileSize > 0 ? static_cast<u64>(m_pFile->iFileSize) : 0;
    if (m_uPosition + m_uRequestedSize > fileSize) {
        m_uRequestedSize = m_uPosition < fileSize ? static_cast<u32>(fileSize - m_uPosition) : 0;
        SetFlag(AuStmFlagEndOfFile, true);
    }
}

AURESULT CAuReadStream::Read(void* buffer, u32 size, bool wait, u8 priority, f32 deadline, u32& outSize) {
    return Execute(false, buffer, size, wait, priority, deadline, outSize);
}

AURESULT CAuReadStream::Write(void* buffer, u32 size, bool wait, u8 priority, f32 deadline, u32& outSize) {
    return Execute(true, buffer, size, wait, priority, deadline, outSize);
}

AURESULT CAuReadStream::Execute(bool write, void* buffer, u32 size, bool wait, u8 priority, f32 deadline,
                                u32& outSize) {
    outSize = 0;
    // Writing the test as !(deadline >= 0) also rejects a NaN deadline. Priorities above 100 are
    // refused.
    if (!buffer || priority > 100 || !(deadline >= 0.0f)) return AuResultInvalidParameter;
    EnterCriticalSection(&m_lock);
    // Checked before anything is stored: a refused call must not retarget the pending operation.
    if (m_status == AuStmStatusPending || m_status == AuStmStatusError || HasFlag(AuStmFlagToBeDestroyed) ||
        (!write && size % m_uBlockSize != 0)) {
        LeaveCriticalSection(&m_lock);
        return AuResultFail;
    }
    m_priority = priority;
    m_fDeadline = deadline;
    m_pBuffer = static_cast<u8*>(buffer);
    m_uRequestedSize = size;
    m_uIssued = 0;
    m_uTransferred = 0;
    m_bFailed = false;
    SetFlag(AuStmFlagWrite, write);
    SetFlag(AuStmFlagEndOfFile, false);
    // A read is cut to the file only when the file is open; for a deferred open, FileOpened makes
    // the cut.
    if (!write && HasFlag(AuStmFlagFileOpen)) CutAtEndOfFile();
    // A read that lies wholly past the end completes at once with 0 bytes and never reaches the
    // device.
    if (m_uRequestedSize == 0) {
        SetStatus(AuStmStatusCompleted);
        LeaveCriticalSection(&m_lock);
        return AuResultSuccess;
    }
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // The start time is the base for the deadline share in EffectiveDeadline and serves as the
    // last-transfer time in scheduling ties.
    m_iIOStartTime = now.QuadPart;
    SetStatus(AuStmStatusPending);
    // A caller that does not wait gets the size after the end-of-file cut.
    outSize = m_uRequestedSize;
    AURESULT result = AuResultSuccess;
    if (wait) {
        // The caller may reuse its buffer at once: no transfer may still be writing into it.
        while (m_status == AuStmStatusPending || m_uIOInFlight > 0)
            WaitUnderLock();
        outSize = m_uRequestedSize;
        result = m_status == AuStmStatusCompleted ? AuResultSuccess : AuResultFail;
        // The device may be waiting for the last waiter to leave before it frees the stream.
        SetStatus(m_status);
    }
    LeaveCriticalSection(&m_lock);
    return result;
}

u64 CAuReadStream::GetPosition(bool* endOfFile) {
    EnterCriticalSection(&m_lock);
    const u64 position = m_uPosition;
    if (endOfFile) *endOfFile = HasFlag(AuStmFlagEndOfFile);
    LeaveCriticalSection(&m_lock);
    return position;
}

AURESULT CAuReadStream::SetPosition(i64 moveOffset, AuMoveMethod moveMethod, i64* realOffset) {
    EnterCriticalSection(&m_lock);
    AURESULT result = AuResultSuccess;
    // Fails while a request is pending, so the position cannot move under transfers already
    // computed from it.
    i64 base = 0;
    if (m_status == AuStmStatusPending)
        result = AuResultFail;
    else if (moveMethod == AuMoveCurrent)
        base = static_cast<i64>(m_uPosition);
    else if (moveMethod == AuMoveEnd)
        base = m_pFile->iFileSize;
    else if (moveMethod != AuMoveBegin)
        result = AuResultInvalidParameter;
    i64 position = 0;
    // An overflowing sum or a negative result counts as an invalid parameter and leaves the
    // position unchanged.
    if (result == AuResultSuccess && __builtin_add_overflow(base, moveOffset, &position))
        result = AuResultInvalidParameter;
    if (result == AuResultSuccess && position < 0) result = AuResultInvalidParameter;
    if (result == AuResultSuccess) {
        // The position is rounded down to the block size: offset 5000 from the beginning with
        // 2048-byte blocks lands at 4096, and realOffset reports 4096.
        position -= position % m_uBlockSize;
        m_uPosition = static_cast<u64>(position);
        if (realOffset) *realOffset = position - base;
    }
    LeaveCriticalSection(&m_lock);
    return result;
}

void CAuReadStream::Cancel() {
    EnterCriticalSection(&m_lock);
    // The cancelled status clears the scheduling flag, so PrepareTransfer issues nothing more, and
    // TransferComplete drops the data of pieces still out.
    SetStatus(AuStmStatusCancelled);
    if (m_uIOInFlight > 0) m_pDevice->CancelTransfers(this, nullptr, false);
    while (m_uIOInFlight > 0)
        WaitUnderLock();
    // Recomputes the ready state now that nothing is in flight.
    SetStatus(m_status);
    LeaveCriticalSection(&m_lock);
}

void CAuReadStream::Destroy() {
    EnterCriticalSection(&m_lock);
    // The destroy flag must be set before the status, because SetStatus reads it to decide whether
    // to ask the device to free the stream.
    SetFlag(AuStmFlagToBeDestroyed, true);
    SetStatus(AuStmStatusCancelled);
    // Nothing else reads this file through the stream any more.
    if (m_uIOInFlight > 0) m_pDevice->CancelTransfers(this, nullptr, true);
    while (m_uIOInFlight > 0)
        WaitUnderLock();
    // Last touch: from here on the I/O thread may free the stream.
    SetStatus(m_status);
    LeaveCriticalSection(&m_lock);
}

void CAuStmBase::FillInfo(AuStreamInfo& info) {
    EnterCriticalSection(&m_lock);
    info.deviceID = m_pDevice->ID();
    // Hands out the stream's own name buffer, which stays valid only until CopyName replaces it or
    // the stream is freed.
    info.pszName = m_pszName;
    info.uSize = m_pFile->iFileSize > 0 ? static_cast<u64>(m_pFile->iFileSize) : 0;
    info.bIsOpen = HasFlag(AuStmFlagFileOpen);
    LeaveCriticalSection(&m_lock);
}

AURESULT CAuReadStream::SetStreamName(const wchar_t* name) {
    return CopyName(name);
}

void* CAuReadStream::GetData(u32& size) {
    EnterCriticalSection(&m_lock);
    // Returns the caller's buffer and the size after the end-of-file cut, not the count of bytes
    // transferred so far.
    size = m_uRequestedSize;
    void* data = m_pBuffer;
    LeaveCriticalSection(&m_lock);
    return data;
}

AuStmStatus CAuReadStream::GetStatus() {
    EnterCriticalSection(&m_lock);
    const AuStmStatus status = m_status;
    LeaveCriticalSection(&m_lock);
    return status;
}

// The caller's deadline shared over the transfers still needed, less the time already gone.
f32 CAuReadStream::EffectiveDeadline(i64 now) const {
    const u32 remaining = m_uRequestedSize - m_uIssued;
    const u32 granularity = m_pDevice->Granularity();
    // Example: 100000 bytes left at a 32768 granularity need 4 transfers. A 40 ms deadline gives
    // 10 ms each, and 3 ms already gone leaves 7 ms; a negative result becomes 0.
    const u32 transfers = remaining / granularity + (remaining % granularity ? 1 : 0);
    // Counter ticks are turned into milliseconds with the device's rate, which is set from the
    // performance counter frequency.
    const f32 elapsed = static_cast<f32>(now - m_iIOStartTime) / m_pDevice->TicksPerMs();
    const f32 deadline = m_fDeadline / static_cast<f32>(transfers ? transfers : 1) - elapsed;
    return deadline > 0.0f ? deadline : 0.0f;
}

void CAuReadStream::GetSchedInfo(i64 passTime, AuSchedCandidate& info) {
    EnterCriticalSection(&m_lock);
    info.bReady = HasFlag(AuStmFlagReadyForIO);
    info.fDeadline = EffectiveDeadline(passTime);
    info.priority = m_priority;
    info.iLastTransfer = m_iIOStartTime;
    LeaveCriticalSection(&m_lock);
}

bool CAuReadStream::PrepareTransfer(AuTransferInfo& transfer, void*& buffer, AuIoHeuristics& heuristics,
                                    void*& token) {
    EnterCriticalSection(&m_lock);
    // Each call issues the next piece at the current offset. m_uIssued moves on at once, so
    // several transfers of one stream cover consecutive ranges.
    const bool ready = !HasFlag(AuStmFlagToBeDestroyed) && HasFlag(AuStmFlagRequiresScheduling) &&
                       m_uIssued < m_uRequestedSize;
    if (ready) {
        const u32 size = std::min(m_pDevice->Granularity(), m_uRequestedSize - m_uIssued);
        const u64 position = m_uPosition + m_uIssued;
        // The file's starting sector counts in blocks: sector 10 with 2048-byte blocks at stream
        // position 4096 gives byte 24576.
        transfer.uFilePosition = u64{m_pFile->uSector} * m_uBlockSize + position;
        transfer.uBufferSize = size;
        transfer.uRequestedSize = size;
        buffer = m_pBuffer + m_uIssued;
        token = nullptr;
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        heuristics.fDeadline = EffectiveDeadline(now.QuadPart);
        heuristics.priority = m_priority;
        // The in-flight count keeps Cancel, Destroy and waiting readers blocked until this piece
        // comes back through TransferComplete.
        m_uIssued += size;
        ++m_uIOInFlight;
        // Recomputes the flags: once m_uIssued reaches the requested size, the stream stops asking
        // for transfers.
        SetStatus(m_status);
    }
    LeaveCriticalSection(&m_lock);
    return ready;
}

void CAuReadStream::TransferComplete(AURESULT result, u32 size, void*) {
    EnterCriticalSection(&m_lock);
    --m_uIOInFlight;
    // A cancelled or destroyed stream ignores the data.
    if (m_status == AuStmStatusPending && !HasFlag(AuStmFlagToBeDestroyed)) {
        if (result != AuResultSuccess) {
            m_bFailed = true;
            m_uIssued = m_uRequestedSize; // nothing more is issued
        } else {
            m_uTransferred += size;
        }
        if (m_bFailed) {
            // The error is reported only when the last transfer in flight returns, so no waiter
            // sees an end while a piece may still be writing into the buffer.
            SetStatus(m_uIOInFlight == 0 ? AuStmStatusError : m_status);
        } else {
            // Pieces add up to exactly the requested size, so reaching it means every piece has
            // succeeded.
            if (m_uTransferred >= m_uRequestedSize) {
                m_uPosition += m_uRequestedSize;
                // Written data extends the file for later reads of this stream.
                if (HasFlag(AuStmFlagWrite) && static_cast<i64>(m_uPosition) > m_pFile->iFileSize)
                    m_pFile->iFileSize = static_cast<i64>(m_uPosition);
                SetStatus(AuStmStatusCompleted);
            }
        }
    } else {
        // For a cancelled or dying stream, the smaller in-flight count may now let SetStatus
        // report the stream ready to be freed.
        SetStatus(m_status);
    }
    // A canceller or a reader waits for the last transfer to come back.
    WakeWaiters();
    LeaveCriticalSection(&m_lock);
}

void CAuReadStream::FileOpened(AURESULT result, const AuFileDescriptor& opened) {
    EnterCriticalSection(&m_lock);
    if (result == AuResultSuccess) {
        *m_pFile = opened;
        SetFlag(AuStmFlagFileOpen, true);
        if (m_status == AuStmStatusPending && !HasFlag(AuStmFlagWrite)) {
            CutAtEndOfFile();
            if (m_uTransferred >= m_uRequestedSize) SetStatus(AuStmStatusCompleted);
        }
    } else if (m_status == AuStmStatusPending && !HasFlag(AuStmFlagToBeDestroyed)) {
        // A failed open ends a pending request with an error. A dying stream is left to Destroy.
        SetStatus(AuStmStatusError);
    }
    LeaveCriticalSection(&m_lock);
}
