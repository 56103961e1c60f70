/*
 * Implements an automatic read-ahead stream that keeps asking the device for buffers ahead of its
 * consumer, up to a byte target taken from its throughput, and hands finished data out in file
 * order, wrapping to a loop start when a loop is set. Data sits in two singly linked lists: the
 * held list (m_pHead..m_pTail), whose first m_uNumGranted entries are lent to the consumer, and
 * the in-flight list (m_pFlightHead..m_pFlightTail) of buffers still being filled or waiting their
 * turn. PrepareTransfer puts a buffer in flight, TransferComplete and WaitEnded mark it done, and
 * Drain moves done buffers to the held list in order while returning cancelled ones to the device.
 * The consumer takes data with GetBuffer and returns it oldest first with ReleaseBuffer. Public
 * entry points hold m_lock, and most end with UpdateState so the device learns whether to schedule
 * the stream.
 */
#include "streaming/detail/AuStreamDevice.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

// Raw performance-counter ticks, stored as the time of the last transfer start and reported
// through GetSchedInfo.
i64 CounterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Sizes of an automatic stream's buffers for its file and the consumer's settings.
AURESULT ComputeConstraints(u32 fileBlockSize, u32 granularity, const AuAutoStmBufSettings* settings,
                            u32& blockSize, u32& transferSize, u32& minBufferSize) {
    // The block is the least common multiple of both sizes, computed in 64 bits: 2048 and 3072
    // give gcd 1024, so 2048/1024*3072 = 6144. A zero file block size yields 0 and fails below.
    u64 block = fileBlockSize;
    if (settings && settings->uBlockSize != 0)
        block = u64{fileBlockSize} / std::gcd(fileBlockSize, settings->uBlockSize) * settings->uBlockSize;
    // A block larger than the device granularity could never fit in one transfer.
    if (block == 0 || block > granularity) return AuResultFail;
    // Default transfer size is the granularity rounded down to whole blocks: 65536 with block 6144
    // leaves 65536 - 4096 = 61440.
    const u32 roundedGranularity = granularity - granularity % static_cast<u32>(block);
    u32 transfer = roundedGranularity;
    u32 minimum = static_cast<u32>(block);
    // A fixed buffer size replaces both the transfer size and the minimum, so any minimum size in
    // the settings is then ignored.
    if (settings && settings->uBufferSize != 0) {
        if (settings->uBufferSize > granularity || settings->uBufferSize % block != 0) return AuResultFail;
        transfer = minimum = settings->uBufferSize;
    } else if (settings && settings->uMinBufferSize > block) {
        // Rounds the minimum up to whole blocks: 5000 with block 2048 gives 6144, which must still
        // fit in one transfer.
        const u64 rounded = (u64{settings->uMinBufferSize} + block - 1) / block * block;
        if (rounded > transfer) return AuResultFail;
        minimum = static_cast<u32>(rounded);
    }
    // Outputs are written only on success, so a failed call leaves the caller's values unchanged.
    blockSize = static_cast<u32>(block);
    transferSize = transfer;
    minBufferSize = minimum;
    return AuResultSuccess;
}

} // namespace

// Throughput is clamped to at least 1 and a zero minimum buffer count becomes 1; the block size
// equals the file's until SetBufferConstraints changes it.
CAuBufferedStream::CAuBufferedStream(CAuStreamDevice* device, AuFileDescriptor* file, u32 blockSize,
                                     AuCacheKey cacheKey, const AuAutoStmHeuristics& heuristics)
    : CAuStmBase(device, file), m_cacheKey(cacheKey), m_uFileBlockSize(blockSize), m_uBlockSize(blockSize),
      m_fThroughput(std::max(heuristics.fThroughput, 1.0f)), m_uLoopStart(heuristics.uLoopStart),
      m_uLoopEnd(heuristics.uLoopEnd),
      m_uMinNumBuffers(heuristics.uMinNumBuffers ? heuristics.uMinNumBuffers : 1) {
    m_priority = static_cast<u8>(heuristics.priority);
    SetFlag(AuStmFlagAutomatic, true);
}

CAuBufferedStream::~CAuBufferedStream() {
    // Only the held list goes back to the device here; in-flight buffers are not touched.
    m_pDevice->ReturnBuffers(m_pHead);
    m_pHead = m_pTail = nullptr;
}

// On failure the stored sizes, settings and loop start keep their old values.
AURESULT CAuBufferedStream::SetBufferConstraints(const AuAutoStmBufSettings* settings) {
    EnterCriticalSection(&m_lock);
    const AURESULT result = ComputeConstraints(m_uFileBlockSize, m_pDevice->Granularity(), settings,
                                               m_uBlockSize, m_uTransferSize, m_uMinBufferSize);
    if (result == AuResultSuccess) {
        m_bHasSettings = settings != nullptr;
        if (settings) m_settings = *settings;
        // Loop start is rounded down to the new block size: 5000 with block 2048 becomes 4096.
        m_uLoopStart -= m_uLoopStart % m_uBlockSize;
    }
    LeaveCriticalSection(&m_lock);
    return result;
}

// Bytes past the loop end are never handed out: a 4096-byte buffer at 6144 with loop end 8000
// yields 1856. Buffers starting at or past the loop end count whole.
u32 CAuBufferedStream::UsableSize(const AuStmBuffer& buffer) const {
    if (Looping() && buffer.uPosition < m_uLoopEnd)
        return static_cast<u32>(std::min<u64>(buffer.uSize, m_uLoopEnd - buffer.uPosition));
    return buffer.uSize;
}

// Where reading goes on after a buffer: its end, or the loop start once the loop end is reached.
u64 CAuBufferedStream::Wrap(u64 position) const {
    // With a loop of 0..8000, reaching 8000 or beyond sends reading back to 0.
    return Looping() && position >= m_uLoopEnd ? m_uLoopStart : position;
}

// Cancelled entries are skipped because their data will be discarded.
AuStmBuffer* CAuBufferedStream::LastValidInFlight() const {
    AuStmBuffer* last = nullptr;
    for (AuStmBuffer* buffer = m_pFlightHead; buffer; buffer = buffer->pNext)
        if (!(buffer->uFlags & AuStmBufCancelled)) last = buffer;
    return last;
}

// Reading continues after the newest wanted data: the last valid in-flight buffer, else the newest
// ungranted held buffer, else where the consumer expects data next.
u64 CAuBufferedStream::NextReadPosition() const {
    if (const AuStmBuffer* last = LastValidInFlight()) return Wrap(last->uPosition + UsableSize(*last));
    if (m_uNumBuffers > m_uNumGranted) return Wrap(m_pTail->uPosition + UsableSize(*m_pTail));
    return m_uExpectedPosition;
}

// Returns null when every held buffer is granted or the list is shorter than the granted count.
AuStmBuffer* CAuBufferedStream::FirstNotGranted() const {
    AuStmBuffer* buffer = m_pHead;
    for (u32 i = 0; i < m_uNumGranted && buffer; ++i)
        buffer = buffer->pNext;
    return buffer;
}

// Only data up to the loop end counts: what lies beyond it is never handed out.
void CAuBufferedStream::Recount() {
    // Counts ungranted held buffers plus valid in-flight ones, pending transfers included, clamped
    // to 32 bits.
    u64 bytes = 0;
    for (AuStmBuffer* buffer = FirstNotGranted(); buffer; buffer = buffer->pNext)
        bytes += UsableSize(*buffer);
    u32 inFlight = 0;
    for (AuStmBuffer* buffer = m_pFlightHead; buffer; buffer = buffer->pNext)
        if (!(buffer->uFlags & AuStmBufCancelled)) bytes += UsableSize(*buffer), ++inFlight;
    m_uBufferedBytes = static_cast<u32>(std::min<u64>(bytes, UINT32_MAX));
}

// Device target buffer length times throughput: 2.0 times 50000 gives 100000 bytes.
f32 CAuBufferedStream::TargetBytes() const {
    return m_pDevice->TargetBufferLength() * m_fThroughput;
}

// A stream keeps at least its minimum number of buffers ahead, so that one on a device without
// read-ahead still gets its next buffer.
void CAuBufferedStream::UpdateState() {
    // A negative file size is treated as an empty file.
    const u64 fileSize = m_pFile->iFileSize > 0 ? static_cast<u64>(m_pFile->iFileSize) : 0;
    // A caching stream reads no further than the bytes it pins.
    const u64 end = m_uPinBytes ? std::min<u64>(fileSize, m_uPinBytes) : fileSize;
    // Looping streams never reach end of file; with a 10000-byte file pinned to 4096 bytes the end
    // is 4096.
    const bool atEnd = !Looping() && HasFlag(AuStmFlagFileOpen) && NextReadPosition() >= end;
    SetFlag(AuStmFlagEndOfFile, atEnd);
    const bool dying = HasFlag(AuStmFlagToBeDestroyed);
    const bool requiresScheduling = !atEnd && m_bRunning && !dying && !m_bError;
    // Buffers queued ahead of the consumer: ungranted held ones plus valid in-flight ones.
    u32 ahead = m_uNumBuffers - m_uNumGranted;
    for (AuStmBuffer* buffer = m_pFlightHead; buffer; buffer = buffer->pNext)
        if (!(buffer->uFlags & AuStmBufCancelled)) ++ahead;
    // More data is wanted below the byte target or below the minimum count, so a stream with a
    // tiny target still gets its next buffer.
    const bool wantsData = static_cast<f32>(m_uBufferedBytes) < TargetBytes() || ahead < m_uMinNumBuffers;
    // A stream being destroyed reports ready only once no thread waits in GetBuffer and no I/O is
    // counted in flight.
    const bool ready = (requiresScheduling && wantsData) || (dying && m_uWaiters == 0 && m_uIOInFlight == 0);
    UpdateSchedulingState(requiresScheduling, ready);
}

// Overwrites pNext, so the buffer must already be unlinked from any other list.
void CAuBufferedStream::Append(AuStmBuffer* buffer) {
    buffer->pNext = nullptr;
    if (m_pTail)
        m_pTail->pNext = buffer;
    else
        m_pHead = buffer;
    m_pTail = buffer;
    ++m_uNumBuffers;
}

// A null keep empties the whole held list; the dropped chain goes back to the device in one call.
void CAuBufferedStream::DropAfter(AuStmBuffer* keep) {
    AuStmBuffer* dropped = keep ? keep->pNext : m_pHead;
    if (keep)
        keep->pNext = nullptr;
    else
        m_pHead = nullptr;
    m_pTail = keep;
    for (AuStmBuffer* buffer = dropped; buffer; buffer = buffer->pNext)
        --m_uNumBuffers;
    m_pDevice->ReturnBuffers(dropped);
}

// Appends to the in-flight tail, preserving the order reads were issued.
void CAuBufferedStream::AddInFlight(AuStmBuffer* buffer) {
    buffer->pNext = nullptr;
    if (m_pFlightTail)
        m_pFlightTail->pNext = buffer;
    else
        m_pFlightHead = buffer;
    m_pFlightTail = buffer;
}

// Moves done buffers to the held list in issue order: a done buffer behind a wanted one still
// pending stays put. With A pending, B done and C done but cancelled, only C is returned; once A
// finishes, A then B are appended.
void CAuBufferedStream::Drain() {
    AuStmBuffer* returned = nullptr;
    bool waitingBefore = false; // a wanted transfer before this one has not come back yet
    AuStmBuffer* previous = nullptr;
    AuStmBuffer* buffer = m_pFlightHead;
    while (buffer) {
        AuStmBuffer* next = buffer->pNext;
        const bool done = buffer->uFlags & AuStmBufDone;
        const bool cancelled = buffer->uFlags & AuStmBufCancelled;
        if (done && (cancelled || !waitingBefore)) {
            if (previous)
                previous->pNext = next;
            else
                m_pFlightHead = next;
            if (m_pFlightTail == buffer) m_pFlightTail = previous;
            if (cancelled) {
                buffer->pNext = returned;
                returned = buffer;
            } else {
                Append(buffer);
            }
        } else {
            // Cancelled pending buffers do not hold back later ones, since their data is never
            // used.
            if (!cancelled) waitingBefore = true;
            previous = buffer;
        }
        buffer = next;
    }
    m_pDevice->ReturnBuffers(returned);
}

// Cancels first and everything after it. When all earlier entries are already cancelled, the whole
// list is marked and one device call ends all transfers; otherwise each still-pending buffer is
// cancelled separately.
void CAuBufferedStream::CancelFrom(AuStmBuffer* first) {
    bool all = true;
    for (AuStmBuffer* buffer = m_pFlightHead; buffer != first; buffer = buffer->pNext)
        if (!(buffer->uFlags & AuStmBufCancelled)) all = false;
    if (all) {
        for (AuStmBuffer* buffer = m_pFlightHead; buffer; buffer = buffer->pNext)
            buffer->uFlags |= AuStmBufCancelled;
        // None of the stream's transfers stays: one call ends them all.
        if (m_uIOInFlight > 0) m_pDevice->CancelTransfers(this, nullptr, true);
    } else {
        for (AuStmBuffer* buffer = first; buffer; buffer = buffer->pNext) {
            if (buffer->uFlags & AuStmBufCancelled) continue;
            buffer->uFlags |= AuStmBufCancelled;
            if (!(buffer->uFlags & AuStmBufDone)) m_pDevice->CancelTransfers(this, buffer, false);
        }
    }
    // Done cancelled buffers go back now; pending ones go when their transfer reports through
    // Filled.
    Drain();
}

// Keeps only the granted buffers, since the consumer may still be using them, and drops all
// read-ahead.
void CAuBufferedStream::Flush() {
    CancelFrom(m_pFlightHead);
    AuStmBuffer* lastGranted = nullptr;
    AuStmBuffer* buffer = m_pHead;
    // Relies on the held list holding at least m_uNumGranted buffers.
    for (u32 i = 0; i < m_uNumGranted; ++i) {
        lastGranted = buffer;
        buffer = buffer->pNext;
    }
    DropAfter(lastGranted);
    m_pDevice->ClearMemoryBlocked();
    Recount();
    UpdateState();
}

// Asks the device for a buffer at the next read position, sized the transfer size or what remains
// of the file: with 10000 bytes, position 8192 and transfer 61440 the size is 1808 and it is
// flagged as the last piece.
AuStmBuffer* CAuBufferedStream::NextBuffer(bool cachedOnly, AuFill& fill) {
    fill = AuFill::Cached;
    if (!HasFlag(AuStmFlagFileOpen)) return nullptr;
    const u64 fileSize = m_pFile->iFileSize > 0 ? static_cast<u64>(m_pFile->iFileSize) : 0;
    const u64 position = NextReadPosition();
    if (position >= fileSize) return nullptr;
    const u32 size = static_cast<u32>(std::min<u64>(m_uTransferSize, fileSize - position));
    return m_pDevice->GetBuffer(this, m_cacheKey, position, size, m_uMinBufferSize, m_uBlockSize,
                                position + size >= fileSize, cachedOnly, fill);
}

// Takes a buffer only when the device has its data cached; returns true when one was added so
// callers can loop and try again.
bool CAuBufferedStream::ServeFromCache() {
    if (HasFlag(AuStmFlagToBeDestroyed) || !HasFlag(AuStmFlagRequiresScheduling) ||
        !HasFlag(AuStmFlagReadyForIO))
        return false;
    AuFill fill;
    AuStmBuffer* buffer = NextBuffer(true, fill);
    if (!buffer) return false;
    // Behind transfers still in flight it waits its turn.
    buffer->uFlags = AuStmBufDone;
    AddInFlight(buffer);
    Drain();
    Recount();
    UpdateState();
    return true;
}

// The destroy flag is set first so Filled and UpdateState see it; waking waiters makes GetBuffer
// return, since it stops waiting on a dying stream.
void CAuBufferedStream::Destroy() {
    EnterCriticalSection(&m_lock);
    SetFlag(AuStmFlagToBeDestroyed, true);
    m_bRunning = false;
    CancelFrom(m_pFlightHead);
    // Granted buffers go too: nobody may touch the stream any more.
    m_uNumGranted = 0;
    DropAfter(nullptr);
    Recount();
    UpdateState();
    WakeWaiters();
    LeaveCriticalSection(&m_lock);
}

// Reports the stored values, which may differ from those set: clamped throughput and block-rounded
// loop start.
void CAuBufferedStream::GetHeuristics(AuAutoStmHeuristics& heuristics) {
    EnterCriticalSection(&m_lock);
    heuristics = {m_fThroughput, m_uLoopStart, m_uLoopEnd, m_uMinNumBuffers, static_cast<i8>(m_priority)};
    LeaveCriticalSection(&m_lock);
}

// Priority must lie in 0..100 and throughput must be finite and non-negative; NaN fails the >=
// test.
AURESULT CAuBufferedStream::SetHeuristics(const AuAutoStmHeuristics& heuristics) {
    if (heuristics.priority < 0 || heuristics.priority > 100 || !(heuristics.fThroughput >= 0.0f) ||
        std::isinf(heuristics.fThroughput))
        return AuResultInvalidParameter;
    EnterCriticalSection(&m_lock);
    m_priority = static_cast<u8>(heuristics.priority);
    m_fThroughput = std::max(heuristics.fThroughput, 1.0f);
    m_uMinNumBuffers = heuristics.uMinNumBuffers ? heuristics.uMinNumBuffers : 1;
    u32 loopEnd = heuristics.uLoopEnd;
    // Loop end is clamped to the file size once the file is open.
    if (HasFlag(AuStmFlagFileOpen) && m_pFile->iFileSize >= 0 && u64{loopEnd} > u64(m_pFile->iFileSize))
        loopEnd = static_cast<u32>(m_pFile->iFileSize);
    const u32 loopStart = heuristics.uLoopStart - heuristics.uLoopStart % m_uBlockSize;
    if (loopStart != m_uLoopStart || loopEnd != m_uLoopEnd) {
        m_uLoopStart = loopStart;
        m_uLoopEnd = loopEnd;
        // Keep the held buffers that still follow the read order of the new loop.
        u64 position = m_uExpectedPosition;
        AuStmBuffer* previous = nullptr;
        AuStmBuffer* buffer = m_pHead;
        for (u32 i = 0; i < m_uNumGranted; ++i) {
            previous = buffer;
            buffer = buffer->pNext;
        }
        AuStmBuffer* dropped = nullptr;
        AuStmBuffer** droppedTail = &dropped;
        while (buffer) {
            AuStmBuffer* next = buffer->pNext;
            if (buffer->uPosition == position) {
                position = Wrap(buffer->uPosition + UsableSize(*buffer));
                previous = buffer;
            } else {
                if (previous)
                    previous->pNext = next;
                else
                    m_pHead = next;
                buffer->pNext = nullptr;
                *droppedTail = buffer;
                droppedTail = &buffer->pNext;
                --m_uNumBuffers;
            }
            buffer = next;
        }
        // The tail becomes the last kept buffer, the last granted one, or null.
        m_pTail = previous;
        m_pDevice->ReturnBuffers(dropped);
        m_pDevice->ClearMemoryBlocked();
        // Transfers in flight that leave the new order go, and all after them.
        AuStmBuffer* flight = m_pFlightHead;
        for (; flight; flight = flight->pNext) {
            if (flight->uFlags & AuStmBufCancelled) continue;
            if (flight->uPosition != position) break;
            position = Wrap(flight->uPosition + UsableSize(*flight));
        }
        if (flight) CancelFrom(flight);
    }
    Recount();
    UpdateState();
    LeaveCriticalSection(&m_lock);
    return AuResultSuccess;
}

// Reuses the stored settings with a new minimum; the recomputed block and transfer sizes are
// discarded. Failure sets the sticky error, after which GetBuffer and Start fail.
AURESULT CAuBufferedStream::SetMinimalBufferSize(u32 minBufferSize) {
    EnterCriticalSection(&m_lock);
    AuAutoStmBufSettings settings = m_bHasSettings ? m_settings : AuAutoStmBufSettings{0, 0, 0};
    settings.uMinBufferSize = minBufferSize;
    u32 blockSize = 0, transferSize = 0, minimum = 0;
    const AURESULT result = ComputeConstraints(m_uFileBlockSize, m_pDevice->Granularity(), &settings,
                                               blockSize, transferSize, minimum);
    if (result == AuResultSuccess) {
        m_settings = settings;
        m_bHasSettings = true;
        m_uMinBufferSize = minimum;
    } else {
        m_bError = true;
        WakeWaiters();
    }
    UpdateState();
    LeaveCriticalSection(&m_lock);
    return result;
}

// Repeatedly pulls cached buffers in until none is left, then reports the ungranted bytes.
AURESULT CAuBufferedStream::QueryBufferingStatus(u32& numBytesAvailable) {
    numBytesAvailable = 0;
    EnterCriticalSection(&m_lock);
    AURESULT result = AuResultSuccess;
    if (m_bError) {
        result = AuResultFail;
    } else if (!HasFlag(AuStmFlagFileOpen)) {
        result = AuResultNoDataReady;
    } else {
        for (;;) {
            u64 bytes = 0;
            for (AuStmBuffer* buffer = FirstNotGranted(); buffer; buffer = buffer->pNext)
                bytes += UsableSize(*buffer);
            numBytesAvailable = static_cast<u32>(std::min<u64>(bytes, UINT32_MAX));
            // Nothing more will come: the stream reads no further and has nothing in progress.
            if (!HasFlag(AuStmFlagRequiresScheduling) && !ValidInFlight()) {
                result = AuResultNoMoreData;
                break;
            }
            if (!ServeFromCache()) break;
        }
        if (result == AuResultSuccess) {
            // A device blocked for memory reports no more data even if bytes are available.
            if (m_pDevice->MemoryBlocked())
                result = AuResultNoMoreData;
            else
                result = numBytesAvailable > 0 ? AuResultDataReady : AuResultNoDataReady;
        }
    }
    LeaveCriticalSection(&m_lock);
    return result;
}

u32 CAuBufferedStream::GetNominalBuffering() {
    EnterCriticalSection(&m_lock);
    const f32 bytes = TargetBytes();
    LeaveCriticalSection(&m_lock);
    // The float constant rounds to 2^32, so every value the cast could not hold saturates.
    return bytes >= 4294967295.0f ? UINT32_MAX : static_cast<u32>(bytes);
}

// Fails while the stream is in error; otherwise records the start time and clears the device's
// memory block before scheduling.
AURESULT CAuBufferedStream::Start() {
    EnterCriticalSection(&m_lock);
    AURESULT result = AuResultFail;
    if (!m_bError) {
        m_bRunning = true;
        m_bStartedOnce = true;
        m_iIOStartTime = CounterNow();
        m_pDevice->ClearMemoryBlocked();
        UpdateState();
        result = AuResultSuccess;
    }
    LeaveCriticalSection(&m_lock);
    return result;
}

// Unlike Hold, also drops all read-ahead.
AURESULT CAuBufferedStream::Stop() {
    EnterCriticalSection(&m_lock);
    m_bRunning = false;
    Flush();
    LeaveCriticalSection(&m_lock);
    return AuResultSuccess;
}

u64 CAuBufferedStream::GetPosition(bool* endOfStream) {
    EnterCriticalSection(&m_lock);
    // The oldest granted buffer's position, else where the consumer expects data next.
    const u64 position = m_uNumGranted ? m_pHead->uPosition : m_uExpectedPosition;
    if (endOfStream) *endOfStream = i64(position) >= m_pFile->iFileSize;
    LeaveCriticalSection(&m_lock);
    return position;
}

// An unknown move method is an invalid parameter; sums that overflow or go negative are rejected
// too.
AURESULT CAuBufferedStream::SetPosition(i64 moveOffset, AuMoveMethod moveMethod, i64* realOffset) {
    EnterCriticalSection(&m_lock);
    AURESULT result = AuResultSuccess;
    i64 base = 0;
    if (moveMethod == AuMoveCurrent)
        base = static_cast<i64>(m_uNumGranted ? m_pHead->uPosition : m_uExpectedPosition);
    else if (moveMethod == AuMoveEnd)
        base = m_pFile->iFileSize;
    else if (moveMethod != AuMoveBegin)
        result = AuResultInvalidParameter;
    i64 position = 0;
    if (result == AuResultSuccess && (__builtin_add_overflow(base, moveOffset, &position) || position < 0))
        result = AuResultInvalidParameter;
    if (result == AuResultSuccess) {
        // Rounded down to whole blocks: offset 5000 from 0 with block 2048 lands on 4096, and
        // realOffset reports 4096.
        position -= position % m_uBlockSize;
        if (realOffset) *realOffset = position - base;
        m_uExpectedPosition = static_cast<u64>(position);
        // Buffers are kept only when the next data, ungranted held or first valid in flight,
        // already starts at the new position.
        const AuStmBuffer* next = FirstNotGranted();
        if (!next)
            for (next = m_pFlightHead; next && (next->uFlags & AuStmBufCancelled); next = next->pNext) {
            }
        const bool kept = next && next->uPosition == m_uExpectedPosition;
        if (!kept) Flush();
        UpdateState();
    }
    LeaveCriticalSection(&m_lock);
    return result;
}

// Retries until data is granted, the stream fails or ends, or waiting is no longer possible.
AURESULT CAuBufferedStream::GetBuffer(void*& buffer, u32& size, bool wait) {
    buffer = nullptr;
    size = 0;
    EnterCriticalSection(&m_lock);
    const u64 fileSize = m_pFile->iFileSize > 0 ? static_cast<u64>(m_pFile->iFileSize) : 0;
    AURESULT result = AuResultNoDataReady;
    bool waited = false;
    for (;;) {
        if (m_bError) {
            result = AuResultFail;
            break;
        }
        if (AuStmBuffer* next = FirstNotGranted()) {
            // Granting advances the expected position past the usable bytes, wrapping at the loop
            // end.
            if (next->uPosition == m_uExpectedPosition) {
                ++m_uNumGranted;
                size = UsableSize(*next);
                buffer = next->pBlock->pData + next->uOffset;
                m_uExpectedPosition = Wrap(next->uPosition + size);
                Recount();
                UpdateState();
                // The last piece comes with NoMoreData: a 1808-byte buffer at 8192 of a 10000-byte
                // file moves the position to 10000 and returns the data with NoMoreData.
                result = HasFlag(AuStmFlagEndOfFile) && m_uExpectedPosition >= fileSize ? AuResultNoMoreData
                                                                                        : AuResultDataReady;
                break;
            }
            // The consumer left the looping read order: read on from where it is.
            m_uLoopEnd = 0;
            Flush();
            continue;
        }
        if (ServeFromCache()) continue;
        if (HasFlag(AuStmFlagEndOfFile) && m_uExpectedPosition >= fileSize) {
            result = AuResultNoMoreData;
            break;
        }
        // Gives up without data when the caller won't wait, when nothing could arrive (not ready
        // for I/O and nothing valid in flight), or when the stream is dying.
        if (!wait || !(HasFlag(AuStmFlagReadyForIO) || ValidInFlight()) || HasFlag(AuStmFlagToBeDestroyed))
            break;
        // After waking, every check is redone from the top.
        WaitUnderLock();
        waited = true;
    }
    // The device may be waiting for the last waiter to leave before it frees the stream.
    if (waited) UpdateState();
    LeaveCriticalSection(&m_lock);
    return result;
}

// Releases in grant order, oldest first, and fails when nothing is granted.
AURESULT CAuBufferedStream::ReleaseBuffer() {
    EnterCriticalSection(&m_lock);
    if (m_uNumGranted == 0) {
        LeaveCriticalSection(&m_lock);
        return AuResultFail;
    }
    AuStmBuffer* oldest = m_pHead;
    m_pHead = oldest->pNext;
    if (!m_pHead) m_pTail = nullptr;
    oldest->pNext = nullptr;
    --m_uNumBuffers;
    --m_uNumGranted;
    m_pDevice->ReturnBuffers(oldest);
    Recount();
    UpdateState();
    LeaveCriticalSection(&m_lock);
    return AuResultSuccess;
}

void CAuBufferedStream::GetSchedInfo(i64, AuSchedCandidate& info) {
    EnterCriticalSection(&m_lock);
    info.bReady = HasFlag(AuStmFlagReadyForIO);
    // Less buffered data gives an earlier deadline: 20000 bytes at throughput 10000 gives 2.0.
    info.fDeadline = static_cast<f32>(m_uBufferedBytes) / m_fThroughput;
    info.priority = m_priority;
    info.iLastTransfer = m_iIOStartTime;
    LeaveCriticalSection(&m_lock);
}

// Returns true only when the caller must issue the read described in transfer, buffer and token;
// the token is the buffer itself and comes back in TransferComplete.
bool CAuBufferedStream::PrepareTransfer(AuTransferInfo& transfer, void*& buffer, AuIoHeuristics& heuristics,
                                        void*& token) {
    EnterCriticalSection(&m_lock);
    bool issue = false;
    if (!HasFlag(AuStmFlagToBeDestroyed) && HasFlag(AuStmFlagRequiresScheduling)) {
        AuFill fill;
        AuStmBuffer* next = NextBuffer(false, fill);
        if (next) {
            m_iIOStartTime = CounterNow();
            // Cached data is complete already but keeps its place behind transfers in flight.
            next->uFlags = fill == AuFill::Cached ? AuStmBufDone : 0;
            AddInFlight(next);
            if (fill == AuFill::Cached) {
                Drain();
                WakeWaiters();
            } else if (fill == AuFill::Waiting) {
                // Counted as in flight: the stream must outlive the hand-over.
                ++m_uIOInFlight;
            } else {
                ++m_uIOInFlight;
                // File offset is the sector times the file block size plus the stream position:
                // sector 100, block 2048, position 4096 gives 208896.
                transfer.uFilePosition = u64{m_pFile->uSector} * m_uFileBlockSize + next->uPosition;
                transfer.uBufferSize = next->uSize;
                transfer.uRequestedSize = next->uSize;
                buffer = next->pBlock->pData;
                token = next;
                heuristics.fDeadline = static_cast<f32>(m_uBufferedBytes) / m_fThroughput;
                heuristics.priority = m_priority;
                issue = true;
            }
            Recount();
        }
        UpdateState();
    }
    LeaveCriticalSection(&m_lock);
    return issue;
}

// Runs with m_lock held by TransferComplete or WaitEnded; the decrement matches the increment made
// in PrepareTransfer for both waiting and transferred fills.
void CAuBufferedStream::Filled(AURESULT result, AuStmBuffer* buffer) {
    --m_uIOInFlight;
    buffer->uFlags |= AuStmBufDone;
    const bool wanted = !(buffer->uFlags & AuStmBufCancelled) && !HasFlag(AuStmFlagToBeDestroyed);
    // Only a wanted failure sets the sticky error, but every failed buffer is marked cancelled so
    // Drain returns it instead of handing it out.
    if (result != AuResultSuccess) {
        if (wanted) m_bError = true;
        buffer->uFlags |= AuStmBufCancelled;
    }
    Drain();
    Recount();
    UpdateState();
    WakeWaiters();
}

// EndFill returns a chain, linked by pNextWaiter, of buffers whose owners waited on the same data.
void CAuBufferedStream::TransferComplete(AURESULT result, u32, void* token) {
    auto* done = static_cast<AuStmBuffer*>(token);
    EnterCriticalSection(&m_lock);
    AuStmBuffer* waiter = m_pDevice->EndFill(done, result == AuResultSuccess);
    Filled(result, done);
    LeaveCriticalSection(&m_lock);
    // Outside this stream's lock: two streams may wait on each other's transfers.
    while (waiter) {
        // The next link is read first because WaitEnded may return the waiter to the device.
        AuStmBuffer* next = waiter->pNextWaiter;
        waiter->pOwner->WaitEnded(result, waiter);
        waiter = next;
    }
}

void CAuBufferedStream::WaitEnded(AURESULT result, AuStmBuffer* waiter) {
    EnterCriticalSection(&m_lock);
    Filled(result, waiter);
    LeaveCriticalSection(&m_lock);
}

// On success the descriptor is copied unless it is the same object, and the loop end is clamped to
// the file size.
void CAuBufferedStream::FileOpened(AURESULT result, const AuFileDescriptor& opened) {
    EnterCriticalSection(&m_lock);
    if (result == AuResultSuccess && opened.iFileSize >= 0) {
        if (&opened != m_pFile) *m_pFile = opened;
        SetFlag(AuStmFlagFileOpen, true);
        if (u64{m_uLoopEnd} > u64(m_pFile->iFileSize)) m_uLoopEnd = static_cast<u32>(m_pFile->iFileSize);
    } else {
        // A successful open with a negative size still marks the file open, but the stream goes
        // into error unless it is being destroyed.
        if (result == AuResultSuccess) SetFlag(AuStmFlagFileOpen, true);
        if (!HasFlag(AuStmFlagToBeDestroyed)) m_bError = true;
        WakeWaiters();
    }
    Recount();
    UpdateState();
    LeaveCriticalSection(&m_lock);
}

// Pinned bytes bound the read-ahead end in UpdateState; throughput is stored as given, without the
// clamp to 1.
void CAuBufferedStream::MakeCaching(u32 bytes, f32 throughput) {
    EnterCriticalSection(&m_lock);
    SetFlag(AuStmFlagCaching, true);
    m_uPinBytes = bytes;
    m_fThroughput = throughput;
    UpdateState();
    LeaveCriticalSection(&m_lock);
}

void CAuBufferedStream::SetPriority(u8 priority) {
    EnterCriticalSection(&m_lock);
    m_priority = priority;
    LeaveCriticalSection(&m_lock);
}

// Counts full sizes of every held buffer, granted ones included, and no in-flight ones, unlike
// Recount.
u32 CAuBufferedStream::HeldBytes() {
    EnterCriticalSection(&m_lock);
    u64 bytes = 0;
    for (AuStmBuffer* buffer = m_pHead; buffer; buffer = buffer->pNext)
        bytes += buffer->uSize;
    LeaveCriticalSection(&m_lock);
    return static_cast<u32>(std::min<u64>(bytes, UINT32_MAX));
}

// Target is the byte target capped at the file size; returns false while the stream is in error.
bool CAuBufferedStream::PinStatus(u32& held, u32& target) {
    held = HeldBytes();
    EnterCriticalSection(&m_lock);
    const f32 bytes = TargetBytes();
    u64 wanted = bytes >= 4294967295.0f ? UINT32_MAX : static_cast<u64>(bytes);
    if (HasFlag(AuStmFlagFileOpen) && m_pFile->iFileSize >= 0)
        wanted = std::min<u64>(wanted, u64(m_pFile->iFileSize));
    target = static_cast<u32>(wanted);
    const bool healthy = !m_bError;
    LeaveCriticalSection(&m_lock);
    return healthy;
}

// Stops the stream, then cancels in-flight buffers and then drops ungranted held ones, until at
// least the requested bytes are freed. Whole buffers count, so asking 5000 from 4096-byte buffers
// frees 8192; granted buffers are never given back.
u32 CAuBufferedStream::GiveBack(u32 bytes) {
    EnterCriticalSection(&m_lock);
    m_bRunning = false;
    u64 released = 0;
    // Transfers in flight are the newest data: they go first, newest first.
    while (released < bytes) {
        AuStmBuffer* last = LastValidInFlight();
        if (!last) break;
        released += last->uSize;
        CancelFrom(last);
    }
    while (released < bytes && m_uNumBuffers > m_uNumGranted) {
        // The newest buffer is the tail.
        AuStmBuffer* previous = nullptr;
        // The held list is singly linked, so the tail's predecessor has to be found by walking.
        for (AuStmBuffer* buffer = m_pHead; buffer != m_pTail; buffer = buffer->pNext)
            previous = buffer;
        released += m_pTail->uSize;
        DropAfter(previous);
    }
    Recount();
    UpdateState();
    LeaveCriticalSection(&m_lock);
    return static_cast<u32>(std::min<u64>(released, UINT32_MAX));
}

// Stops scheduling but keeps all buffers, unlike Stop.
void CAuBufferedStream::Hold() {
    EnterCriticalSection(&m_lock);
    m_bRunning = false;
    UpdateState();
    LeaveCriticalSection(&m_lock);
}

// Set by every successful Start and never cleared by Stop or Hold.
bool CAuBufferedStream::StartedOnce() {
    EnterCriticalSection(&m_lock);
    const bool started = m_bStartedOnce;
    LeaveCriticalSection(&m_lock);
    return started;
}
