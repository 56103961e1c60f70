#include "core/AuAudioMgr.h"

#include "core/AuThreads.h"

#include <processthreadsapi.h>

#include <AU/MemoryMgr.h>
#include <AU/SoundEngine.h>

#include <algorithm>
#include <cstring>
#include <new>

CAuAudioMgr* g_pAudioMgr = nullptr;

namespace {

constexpr u32 kRecordAlign = 8;
// A record shorter than this is copied to the stack before it runs; longer ones to the pool.
constexpr u32 kStackCopy = 256;

constexpr u64 PackWrite(u32 lap, u32 offset) {
    return (u64{lap} << 32) | offset;
}

// With every size and the capacity multiples of 8, a reservation ends at least 8 bytes before the
// ring end: the wrap marker always fits and no record ever ends at the end.
static_assert(sizeof(AuQueuedMsg) == kRecordAlign);

} // namespace

// One writer's run of records: its header, then records laid out as in the ring, each published
// by its own commit word. The reader runs them in place and passes the block once its length is
// fixed and every record within it has run.
struct AuMsgBlock {
    AuQueuedMsg head; // size = the block's size, type = Block
    u32 slot;         // the owner's slot in the manager
    u32 tag;          // the slot's count of blocks when this one was opened
    // 0 until fixed, then the final length; written once, by whoever fixed it, while the slot
    // still marks the block as being closed, so never after the reader may pass it. Read by the
    // reader only: the owner reads its slot, never the block, which may be passed and reused
    // while its owner is between two steps.
    u32 length;
    u32 unused;
};

namespace {

constexpr u32 kBlockHeader = sizeof(AuMsgBlock);
static_assert(kBlockHeader % kRecordAlign == 0);
constexpr u32 kClosing = 1; // never a length: lengths are multiples of 8 past the header
// A quarter of a page of records at the engine's default ring; blocks are a sixty-fourth of the
// ring, and not used in rings whose block would hold only a few records.
constexpr u32 kMaxBlock = 4096;
constexpr u32 kMinBlock = 512;
static_assert(kMaxBlock <= 0xFFFF);

constexpr u64 PackState(u32 tag, u32 length) {
    return (u64{tag} << 32) | length;
}
constexpr u32 StateTag(u64 state) {
    return static_cast<u32>(state >> 32);
}
constexpr u32 StateLength(u64 state) {
    return static_cast<u32>(state);
}

std::atomic<u64> s_uGenerations{0};

// The calling thread's open block: valid only while mgr and generation name the running ring.
struct AuOpenBlock {
    const CAuAudioMgr* mgr = nullptr;
    u64 generation = 0;
    i32 slot = -1; // none left for this thread in this ring: it posts every record alone
    u32 tag = 0;
    AuMsgBlock* block = nullptr;
    u64 writeAfter = 0; // the write position its reservation left: unchanged, no one reserved since
    u32 claim = 0;
};
thread_local AuOpenBlock t_openBlock;

// The stand-in asks the kernel each time; the reader asks once per record.
DWORD ThisThread() {
    thread_local const DWORD id = GetCurrentThreadId();
    return id;
}

u32 Commit(const AuQueuedMsg* msg) {
    return std::atomic_ref<u32>(const_cast<AuQueuedMsg*>(msg)->commit).load(std::memory_order_acquire);
}

} // namespace

CAuAudioMgr::~CAuAudioMgr() {
    Term();
}

AURESULT CAuAudioMgr::Init(u32 queueSize) {
    if (m_pRing) return AuResultFail;
    const u32 capacity = std::max(kMinQueueSize, queueSize & ~(kRecordAlign - 1));
    auto* ring = static_cast<u8*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, capacity));
    if (!ring) return AuResultNoMemory;
    if (m_pendingList.Init(kPendingLinks, AuPendingList::kNoMaximum) != AuResultSuccess ||
        m_pausedList.Init(kPendingLinks, AuPendingList::kNoMaximum) != AuResultSuccess) {
        m_pendingList.Term();
        m_pausedList.Term();
        AU::MemoryMgr::Free(g_DefaultPoolId, ring);
        return AuResultNoMemory;
    }
    HANDLE space = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!space) {
        m_pendingList.Term();
        m_pausedList.Term();
        AU::MemoryMgr::Free(g_DefaultPoolId, ring);
        return AuResultFail;
    }
    // Zero, so that every commit word starts unpublished.
    memset(ring, 0, capacity);
    m_pRing = ring;
    m_uCapacity = capacity;
    // Larger messages might never find room: the reader does not rewind an empty ring, so the
    // largest free span may be only half of it.
    m_uMaxMsgSize = std::min((capacity / 2 - 8) & ~(kRecordAlign - 1), kMaxRecordSize);
    const u32 block = std::min(kMaxBlock, capacity / 64 & ~(kRecordAlign - 1));
    m_uBlockSize = 0;
    if (block >= kMinBlock) {
        // Without slots every record is posted alone, as in small rings.
        void* slots = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuBlockSlot) * kBlockSlots);
        if (slots) {
            m_pSlots = new (slots) AuBlockSlot[kBlockSlots];
            m_uBlockSize = block;
        }
    }
    m_uGeneration = s_uGenerations.fetch_add(1) + 1;
    m_uBlockCursor = 0;
    m_hSpaceEvent = space;
    InitializeCriticalSection(&m_renderLock);
    m_bRenderLockMade = true;
    m_uRead.store(0);
    m_uWrite.store(0);
    m_bReaderStalled.store(false);
    m_uPostedFrames.store(0);
    m_uExecutedFrames.store(0);
    m_bWriterWaits.store(false);
    m_uWaiterNeed.store(kNoWaiter);
    m_bRoomKept.store(false);
    m_uExecutedMsgs = 0;
    m_uConsumed = 0;
    m_uGivenSinceCheck = 0;
    return AuResultSuccess;
}

void CAuAudioMgr::Term() {
    if (m_pRing) {
        DropQueuedMessages();
        ClearPausedList();
        ClearPendingList();
        m_pausedList.Term();
        m_pendingList.Term();
        AU::MemoryMgr::Free(g_DefaultPoolId, m_pRing);
        m_pRing = nullptr;
        m_uCapacity = 0;
        m_uMaxMsgSize = 0;
        if (m_pSlots) {
            AU::MemoryMgr::Free(g_DefaultPoolId, m_pSlots);
            m_pSlots = nullptr;
        }
        m_uBlockSize = 0;
        m_uGeneration = 0;
        m_uBlockCursor = 0;
        m_uRead.store(0);
        m_uWrite.store(0);
    }
    if (m_hSpaceEvent) {
        CloseHandle(m_hSpaceEvent);
        m_hSpaceEvent = nullptr;
    }
    if (m_bRenderLockMade) {
        DeleteCriticalSection(&m_renderLock);
        m_bRenderLockMade = false;
    }
}

void CAuAudioMgr::SetAudioThreadId(DWORD threadId) {
    m_audioThreadId.store(threadId);
    // Writers waiting for a thread that has gone retry and run the passes themselves.
    if (threadId == 0 && m_hSpaceEvent) SetEvent(m_hSpaceEvent);
}

void CAuAudioMgr::WakeUp() {
    if (HANDLE wake = m_hWakeEvent.load(std::memory_order_acquire)) SetEvent(wake);
}

u32 CAuAudioMgr::PendingBytes() const {
    return Pending(ReadOffset(), WriteOffset());
}

bool CAuAudioMgr::Fits(u32 s, u32 r, u32 w) const {
    // The strict "<" with 4 bytes spare keeps W from ever catching up with R: equal means empty.
    // In 64 bits, so that no waiter's size (kNoWaiter) fits.
    const u64 needed = u64{s} + 4;
    if (r > w) return needed < r - w;
    return needed < m_uCapacity - w || needed < r;
}

bool CAuAudioMgr::TakeSpace(u32 s, u32& offset, RingSeen& seen, u64* writeAfter) {
    for (;;) {
        // While the thread that runs the passes waits for room for its own record, the room its
        // passes free is kept for it: the other writers would otherwise take it first, for as
        // long as they keep posting, and its posts nest ever deeper.
        // W first, then R: R only grows the free space, so a later R is never too optimistic.
        u64 write = m_uWrite.load(std::memory_order_acquire);
        seen.read = m_uRead.load(std::memory_order_acquire);
        seen.gateClosed = m_bRoomKept.load();
        if (seen.gateClosed && !CAuMainLock::HeldByThisThread()) return false;
        const u32 w = static_cast<u32>(write);
        const u32 lap = static_cast<u32>(write >> 32);
        const u32 r = seen.read;
        if (!Fits(s, r, w)) return false;
        const bool wraps = r <= w && s + 4 >= m_uCapacity - w;
        const u64 next = wraps ? PackWrite(lap + 1, s) : PackWrite(lap, w + s);
        if (!m_uWrite.compare_exchange_weak(write, next, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            continue;
        if (writeAfter) *writeAfter = next;
        if (!wraps) {
            offset = w;
            return true;
        }
        AuQueuedMsg* marker = At(w);
        marker->size = sizeof(AuQueuedMsg);
        marker->type = AuQueuedMsgType_WrapMarker;
        std::atomic_ref<u32>(marker->commit).store(1, std::memory_order_release);
        offset = 0;
        return true;
    }
}

void CAuAudioMgr::WaitForSpace(u32 s, const RingSeen& seen) {
    ResetEvent(m_hSpaceEvent);
    // The reader wakes the waiters once the smallest of their records fits.
    u32 need = m_uWaiterNeed.load();
    while (s < need && !m_uWaiterNeed.compare_exchange_weak(need, s)) {
    }
    m_bWriterWaits.store(true);
    // Room freed, or kept room released, since the failed attempt may have been signalled before
    // the reset above. The flag and R (or the gate) are stored and loaded in opposite orders on the
    // two sides, all sequentially consistent, so either these loads see the change or the other
    // side sees the flag and signals.
    if (m_uRead.load() != seen.read || m_bRoomKept.load() != seen.gateClosed) return;
    WakeUp();
    WaitForSingleObject(m_hSpaceEvent, INFINITE);
}

bool CAuAudioMgr::MakeRoom(u32 s, u32& offset) {
    CAuMainLock lock;
    const bool opensGate = !m_bRoomKept.exchange(true);
    bool made = true;
    RingSeen seen;
    while (!TakeSpace(s, offset, seen)) {
        if (m_uDispatchDepth >= kMaxDispatchDepth) {
            made = false;
            break;
        }
        m_bWriterWaits.store(true); // so that the pass runs even with every frame closed
        ProcessMsgQueue();
    }
    if (opensGate) {
        m_bRoomKept.store(false);
        ReleaseWaiters();
    }
    return made;
}

AuQueuedMsg* CAuAudioMgr::ReserveQueue(u16 type, u32 size) {
    const u64 rounded = (u64{size} + kRecordAlign - 1) & ~u64{kRecordAlign - 1};
    if (size < sizeof(AuQueuedMsg) || rounded > m_uMaxMsgSize) return nullptr;
    const u32 s = static_cast<u32>(rounded);
    if (s + kBlockHeader <= m_uBlockSize) {
        // The common case, in the thread's open block with nothing reserved since: no locked
        // instruction, no store outside this thread's slot and block.
        AuOpenBlock& open = t_openBlock;
        const u32 at = open.claim;
        if (open.block && open.mgr == this && open.generation == m_uGeneration && at + s <= m_uBlockSize &&
            m_uWrite.load(std::memory_order_acquire) == open.writeAfter) {
            AuBlockSlot& slot = m_pSlots[open.slot];
            slot.claim.store(at + s, std::memory_order_relaxed);
            // Against a closer: it marks the slot, runs a barrier in every thread, then reads the
            // claim. Either it reads this claim, and waits for the record, or this load sees its mark.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            auto* msg = reinterpret_cast<AuQueuedMsg*>(reinterpret_cast<u8*>(open.block) + at);
            if (slot.state.load(std::memory_order_relaxed) == PackState(open.tag, 0)) {
                open.claim = at + s;
            } else {
                // Closed meanwhile. A length that covers the claim was fixed with this record
                // counted in: the reader waits for it there.
                if (WaitFixed(slot, open.tag) < at + s) msg = nullptr;
                open.block = nullptr;
            }
            if (msg) {
                msg->size = static_cast<u16>(s);
                msg->type = type;
                return msg;
            }
        }
        if (AuQueuedMsg* msg = ReserveInNewBlock(type, s)) return msg;
    }
    CloseOwnBlock();
    return ReserveAlone(type, s);
}

AuQueuedMsg* CAuAudioMgr::ReserveAlone(u16 type, u32 s) {
    u32 offset;
    RingSeen seen;
    while (!TakeSpace(s, offset, seen)) {
        const DWORD audioThread = m_audioThreadId.load();
        // Waiting for a pass is safe only for a thread that does not hold g_csMain, which every
        // pass needs: a handler inside a pass, or any caller under the lock, makes the room itself.
        if (audioThread != 0 && audioThread != GetCurrentThreadId() && !CAuMainLock::HeldByThisThread()) {
            WaitForSpace(s, seen);
            continue;
        }
        if (!MakeRoom(s, offset)) return nullptr;
        break;
    }
    AuQueuedMsg* msg = At(offset);
    msg->size = static_cast<u16>(s);
    msg->type = type;
    return msg;
}

i32 CAuAudioMgr::AcquireSlot() {
    for (u32 i = 0; i < kBlockSlots; ++i) {
        u32 free = 0;
        if (m_pSlots[i].taken.load(std::memory_order_relaxed) == 0 &&
            m_pSlots[i].taken.compare_exchange_strong(free, 1)) {
            m_pSlots[i].owner = ThisThread();
            return static_cast<i32>(i);
        }
    }
    return -1;
}

AuQueuedMsg* CAuAudioMgr::ReserveInNewBlock(u16 type, u32 s) {
    AuOpenBlock& open = t_openBlock;
    if (open.mgr != this || open.generation != m_uGeneration) {
        // A block left open in another ring is closed by that ring's reader.
        open = AuOpenBlock{};
        open.mgr = this;
        open.generation = m_uGeneration;
        open.slot = AcquireSlot();
    }
    if (open.slot < 0) return nullptr;
    AuBlockSlot& slot = m_pSlots[open.slot];
    // The open block, if any, could not take the record (ReserveQueue tried): another
    // reservation since means a post of another thread may have happened before this one and
    // sit in a later block, so this record must follow it; or the block is full.
    CloseOwnBlock();
    u32 offset;
    RingSeen seen;
    u64 writeAfter;
    if (!TakeSpace(m_uBlockSize, offset, seen, &writeAfter)) return nullptr;
    auto* block = reinterpret_cast<AuMsgBlock*>(At(offset));
    const u32 tag = open.tag + 1;
    block->head.size = static_cast<u16>(m_uBlockSize);
    block->head.type = AuQueuedMsgType_Block;
    block->slot = static_cast<u32>(open.slot);
    block->tag = tag;
    block->length = 0;
    slot.claim.store(kBlockHeader + s, std::memory_order_relaxed);
    slot.state.store(PackState(tag, 0), std::memory_order_release);
    PublishMsg(&block->head);
    open.tag = tag;
    open.block = block;
    open.writeAfter = writeAfter;
    open.claim = kBlockHeader + s;
    auto* msg = reinterpret_cast<AuQueuedMsg*>(reinterpret_cast<u8*>(block) + kBlockHeader);
    msg->size = static_cast<u16>(s);
    msg->type = type;
    return msg;
}

u32 CAuAudioMgr::WaitFixed(AuBlockSlot& slot, u32 tag) {
    u64 state;
    while ((state = slot.state.load(std::memory_order_acquire)) == PackState(tag, kClosing))
        Sleep(0);
    return StateLength(state);
}

void CAuAudioMgr::CloseOwnBlock() {
    AuOpenBlock& open = t_openBlock;
    if (!open.block || open.mgr != this || open.generation != m_uGeneration) return;
    FixOwnLength(m_pSlots[open.slot], open.block, open.tag, open.claim);
    open.block = nullptr;
}

void CAuAudioMgr::FixOwnLength(AuBlockSlot& slot, AuMsgBlock* block, u32 tag, u32 claim) {
    u64 state = PackState(tag, 0);
    // Marked first, like any closer's: the reader passes no block while it is marked, so the
    // length written into the block lands before the block can be passed and reused.
    if (slot.state.compare_exchange_strong(state, PackState(tag, kClosing), std::memory_order_acq_rel)) {
        std::atomic_ref<u32>(block->length).store(claim, std::memory_order_release);
        slot.state.store(PackState(tag, claim), std::memory_order_release);
    } else {
        // The reader fixes it: the slot may take the next block only once it has.
        WaitFixed(slot, tag);
    }
}

void CAuAudioMgr::PublishMsg(AuQueuedMsg* msg) {
    std::atomic_ref<u32>(msg->commit).store(1, std::memory_order_release);
    // Against the reader's stall (StallAt): a compiler fence is all this side needs.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (m_bReaderStalled.load(std::memory_order_relaxed) && m_bReaderStalled.exchange(false)) WakeUp();
}

void CAuAudioMgr::WithdrawMsg(AuQueuedMsg* msg) {
    msg->type = AuQueuedMsgType_Cancelled;
    PublishMsg(msg);
}

AURESULT CAuAudioMgr::RenderAudio() {
    if (ReadOffset() == WriteOffset()) return AuResultSuccess;
    EnterCriticalSection(&m_renderLock);
    // The caller's own records so far belong to this frame; later ones go after its end.
    CloseOwnBlock();
    static_assert(AuQueuedMsgSize<u32>() <= 16);
    AuQueuedMsg* msg = ReserveAlone(AuQueuedMsgType_EndOfFrame, 16);
    if (msg) {
        // Counted before it is published, so no pass can run it first. Records reserved before it
        // but still being filled stop the pass, and their posters wake it again.
        msg->As<u32>() = m_uPostedFrames.fetch_add(1, std::memory_order_acq_rel);
        PublishMsg(msg);
    }
    LeaveCriticalSection(&m_renderLock);
    WakeUp();
    return msg ? AuResultSuccess : AuResultFail;
}

bool CAuAudioMgr::StallAt(const AuQueuedMsg* msg) {
    if (Commit(msg) != 0) return false;
    m_bReaderStalled.store(true);
    FlushProcessWriteBuffers();
    if (Commit(msg) != 0) {
        m_bReaderStalled.store(false, std::memory_order_relaxed);
        return false;
    }
    return true;
}

u32 CAuAudioMgr::BlockLength(const u8* at) const {
    auto* block = reinterpret_cast<const AuMsgBlock*>(at);
    std::atomic_ref<u32> length(const_cast<u32&>(block->length));
    if (const u32 fixed = length.load(std::memory_order_acquire)) return fixed;
    const u64 state = m_pSlots[block->slot].state.load(std::memory_order_acquire);
    // A slot moves on to its next block only after this one's length is in it.
    if (StateTag(state) != block->tag) return length.load(std::memory_order_acquire);
    return StateLength(state);
}

void CAuAudioMgr::CloseBlock(u8* at) {
    auto* block = reinterpret_cast<AuMsgBlock*>(at);
    std::atomic_ref<u32> length(block->length);
    AuBlockSlot& slot = m_pSlots[block->slot];
    const u32 tag = block->tag;
    u64 open = PackState(tag, 0);
    if (slot.owner == ThisThread()) {
        // This thread's own block (a nested pass, or a writer making room): its claim is exact.
        const AuOpenBlock& mine = t_openBlock;
        if (mine.block == block && mine.mgr == this && mine.generation == m_uGeneration) {
            CloseOwnBlock();
            return;
        }
        FixOwnLength(slot, block, tag, slot.claim.load(std::memory_order_relaxed));
        return;
    }
    if (!slot.state.compare_exchange_strong(open, PackState(tag, kClosing), std::memory_order_acq_rel))
        return;
    // The owner stores its claim then loads the state without a fence: the barrier makes it
    // either see the mark or have its claim seen below.
    FlushProcessWriteBuffers();
    const u32 claim = slot.claim.load(std::memory_order_relaxed);
    length.store(claim, std::memory_order_release);
    slot.state.store(PackState(tag, claim), std::memory_order_release);
}

CAuAudioMgr::BlockStep CAuAudioMgr::StepBlock(u32 read, AuQueuedMsg*& next) {
    u8* at = m_pRing + read;
    auto* block = reinterpret_cast<AuMsgBlock*>(at);
    const u32 size = block->head.size;
    u32 cursor = m_uBlockCursor;
    // The thread running the pass never adds to the block it reads: a handler that posts again
    // would otherwise keep the pass in it. Looked at on entry: its later blocks lie further on.
    if (cursor == 0) {
        cursor = kBlockHeader;
        if (m_pSlots[block->slot].owner == ThisThread() && BlockLength(at) == 0) CloseBlock(at);
    }
    for (;;) {
        const u32 fixed = BlockLength(at);
        if (fixed != 0 && fixed != kClosing && cursor >= fixed) {
            // Every record run: zeroed, so that no stale commit word is taken for a new one. Past
            // the length the block was never written.
            memset(at, 0, fixed);
            m_uBlockCursor = 0;
            return BlockStep::Passed;
        }
        auto* msg = reinterpret_cast<AuQueuedMsg*>(at + cursor);
        if (cursor + sizeof(AuQueuedMsg) <= size && Commit(msg) != 0) {
            m_uBlockCursor = cursor + msg->size;
            next = msg;
            return BlockStep::Run;
        }
        if (fixed == kClosing) {
            Sleep(0);
            continue;
        }
        if (fixed == 0) {
            // The owner may add more. Its records wait unless a later frame is closed or writers
            // wait for room: then the block's length is fixed at what the owner has reserved.
            if (PostedFrames() == ExecutedFrames() && !m_bWriterWaits.load()) break;
            CloseBlock(at);
            continue;
        }
        // A record within the length is still being filled; its poster wakes the next pass.
        if (StallAt(msg)) break;
    }
    m_uBlockCursor = cursor;
    return BlockStep::Stop;
}

AURESULT CAuAudioMgr::ProcessMsgQueue() noexcept {
    u32 read = m_uRead.load(std::memory_order_relaxed);
    const u32 write = WriteOffset();
    if (read == write || (!m_bWriterWaits.load() && PostedFrames() == ExecutedFrames())) {
        if (!m_bRoomKept.load()) SetEvent(m_hSpaceEvent);
        return AuResultSuccess;
    }
    // The pass ends where the ring's end was when it began: a handler whose callback posts again
    // would otherwise keep it going for ever, one record ahead, while the writers it shut out wait
    // for its end. Counted in consumed bytes, since a nested pass may run past that point.
    const u64 end = m_uConsumed + Pending(read, write);
    ++m_uDispatchDepth;
    while (m_uConsumed < end) {
        AuQueuedMsg* msg = At(read);
        // A writer still fills this record: stop before it; its poster wakes the next pass.
        if (StallAt(msg)) break;
        u16 size = msg->size;
        u16 type = msg->type;
        const u32 framesBefore = ExecutedFrames();
        if (type == AuQueuedMsgType_WrapMarker) {
            memset(msg, 0, sizeof(AuQueuedMsg));
            const u32 tail = m_uCapacity - read;
            m_uConsumed += tail;
            read = 0;
            GiveBack(read, tail);
            continue;
        }
        bool inBlock = false;
        if (type == AuQueuedMsgType_Block) {
            AuQueuedMsg* inner = nullptr;
            const BlockStep step = StepBlock(read, inner);
            if (step == BlockStep::Stop) break;
            if (step == BlockStep::Passed) {
                read += size;
                m_uConsumed += size;
                GiveBack(read, size);
                continue;
            }
            msg = inner;
            size = msg->size;
            type = msg->type;
            inBlock = true;
        }
        const AuMsgHandler handler = type < AuQueuedMsgType_WrapMarker ? m_handlers[type] : AuMsgHandler{};
        // The record is copied out and its space given back before it runs: a handler that posts
        // into a full ring runs a nested pass, which must start after this record.
        alignas(8) u8 local[kStackCopy];
        u8* copy = nullptr;
        if (handler.execute) {
            copy =
                size <= kStackCopy ? local : static_cast<u8*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, size));
            if (copy)
                memcpy(copy, msg, size);
            else if (handler.drop)
                handler.drop(handler.context, *msg); // no memory to run it: release what it holds
        }
        if (!inBlock) {
            // Zeroed before R moves on, so that a stale commit word is never taken for a new one.
            memset(msg, 0, size);
            read += size;
            m_uConsumed += size;
            GiveBack(read, size);
        }
        ++m_uExecutedMsgs;
        if (type == AuQueuedMsgType_EndOfFrame) {
            m_uExecutedFrames.fetch_add(1, std::memory_order_acq_rel);
        } else if (copy) {
            handler.execute(handler.context, *reinterpret_cast<const AuQueuedMsg*>(copy));
            if (copy != local) AU::MemoryMgr::Free(g_DefaultPoolId, copy);
            read = m_uRead.load(std::memory_order_relaxed); // a nested pass may have moved it
        }
        if (m_bRoomKept.load()) {
            // A writer making room for its own record (g_csMain held) frees a record at a time
            // while most of the ring is taken, and retries.
            // The last posted frame may also have been closed by a nested pass inside the handler.
            if (ExecutedFrames() != framesBefore && ExecutedFrames() == PostedFrames()) break;
            if (m_bWriterWaits.load() && Pending(read, WriteOffset()) > m_uCapacity / 2) break;
        } else if (ExecutedFrames() == PostedFrames() && !m_bWriterWaits.load()) {
            // Every posted frame has run. While writers wait for room the open frame's records
            // run early, until GiveBack lets the writers go with room for a batch each: handing
            // them a record's room at each wake would cost both sides a thread switch per record.
            break;
        }
    }
    --m_uDispatchDepth;
    // Room kept for this thread's own record stays kept until it has taken it.
    if (!m_bRoomKept.load()) ReleaseWaiters();
    return AuResultSuccess;
}

void CAuAudioMgr::ReleaseWaiters() noexcept {
    m_bWriterWaits.store(false);
    m_uWaiterNeed.store(kNoWaiter);
    SetEvent(m_hSpaceEvent);
}

void CAuAudioMgr::GiveBack(u32 read, u32 bytes) noexcept {
    // A writer waiting for room learns of it once it exists rather than at the end of the pass,
    // which a long pass on the audio thread may reach only much later. Once a quarter of the ring
    // is free too, so that woken writers post a batch each instead of one record a wake. Looked
    // at every sixteenth of the ring, not at every record: the sequentially consistent store costs
    // as much as running a record.
    m_uGivenSinceCheck += bytes;
    if (m_uGivenSinceCheck < m_uCapacity / 16) {
        m_uRead.store(read, std::memory_order_release);
        return;
    }
    m_uGivenSinceCheck = 0;
    // Against the waiting writer's store of the flag and load of R (WaitForSpace): either it sees
    // an R at least this new, or the load below sees its flag.
    m_uRead.store(read, std::memory_order_seq_cst);
    if (!m_bWriterWaits.load(std::memory_order_seq_cst) || m_bRoomKept.load()) return;
    const u32 write = WriteOffset();
    if (Fits(m_uWaiterNeed.load(), read, write) && m_uCapacity - Pending(read, write) >= m_uCapacity / 4)
        ReleaseWaiters();
}

void CAuAudioMgr::DropQueuedMessages() {
    u32 read = ReadOffset();
    const u32 write = WriteOffset();
    while (read != write) {
        AuQueuedMsg* msg = At(read);
        if (Commit(msg) == 0) break;
        const u16 size = msg->size;
        const u16 type = msg->type;
        if (type == AuQueuedMsgType_WrapMarker) {
            memset(msg, 0, sizeof(AuQueuedMsg));
            read = 0;
        } else {
            if (type == AuQueuedMsgType_Block) {
                // Its writers are done: every published record within it, closed or not.
                const u32 fixed = BlockLength(reinterpret_cast<const u8*>(msg));
                const u32 last = fixed > kClosing ? fixed : size;
                for (u32 cursor = std::max(m_uBlockCursor, kBlockHeader);
                     cursor + sizeof(AuQueuedMsg) <= last;) {
                    const AuQueuedMsg* inner = reinterpret_cast<const AuQueuedMsg*>(m_pRing + read + cursor);
                    if (Commit(inner) == 0) break;
                    if (inner->type < AuQueuedMsgType_WrapMarker && m_handlers[inner->type].drop)
                        m_handlers[inner->type].drop(m_handlers[inner->type].context, *inner);
                    cursor += inner->size;
                }
                m_uBlockCursor = 0;
            } else if (type < AuQueuedMsgType_WrapMarker && m_handlers[type].drop) {
                m_handlers[type].drop(m_handlers[type].context, *msg);
            }
            memset(msg, 0, size);
            read += size;
        }
        // Consumed as it goes, so a later drop or pass never sees the record again.
        m_uRead.store(read, std::memory_order_release);
    }
}

void CAuAudioMgr::VisitQueuedMsgs(void (*visit)(void* context, const AuQueuedMsg& msg), void* context) const {
    u32 read = ReadOffset();
    const u32 write = WriteOffset();
    u32 cursor = m_uBlockCursor;
    while (read != write) {
        const AuQueuedMsg* msg = At(read);
        if (Commit(msg) == 0) break;
        if (msg->type == AuQueuedMsgType_WrapMarker) {
            read = 0;
            continue;
        }
        if (msg->type == AuQueuedMsgType_Block) {
            const u32 fixed = BlockLength(reinterpret_cast<const u8*>(msg));
            const u32 last = fixed > kClosing ? fixed : msg->size;
            for (u32 at = std::max(cursor, kBlockHeader); at + sizeof(AuQueuedMsg) <= last;) {
                const auto* inner = reinterpret_cast<const AuQueuedMsg*>(m_pRing + read + at);
                if (Commit(inner) == 0) break;
                visit(context, *inner);
                at += inner->size;
            }
            cursor = 0;
        } else {
            visit(context, *msg);
        }
        read += msg->size;
    }
}

AURESULT AU::SoundEngine::RenderAudio() {
    return g_pAudioMgr ? g_pAudioMgr->RenderAudio() : AuResultFail;
}
