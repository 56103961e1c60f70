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
constexpr u32 kLine = 64;
// A record shorter than this is copied to the stack before it runs; longer ones to the pool.
constexpr u32 kStackCopy = 256;

constexpr u64 PackWrite(u32 lap, u32 offset) {
    return (u64{lap} << 32) | offset;
}

// With every size and the capacity multiples of 8, a reservation ends at least 8 bytes before the
// ring end: the wrap marker always fits and no record ever ends at the end.
static_assert(sizeof(AuQueuedMsg) == kRecordAlign);

} // namespace

// One writer's run of records: its header, then records laid out as in the ring, published
// together by the end the owner stores in its slot. The reader runs them in place and passes the
// block once its length is fixed and every record within it has run.
struct AuMsgBlock {
    AuQueuedMsg head; // size = the block's size, type = Block
    u32 slot;         // the owner's slot in the manager
    u32 tag;          // the slot's count of blocks when this one was opened
    // 0 until fixed, then the final length; written once, by whoever fixed it, while the slot
    // still marks the block as being closed, so never after the reader may pass it. Read by the
    // reader only: the owner reads its slot, never the block, which may be passed and reused
    // while its owner is between two steps.
    u32 length;
    DWORD owner; // the slot's owner, so that the reader need not read the slot's busy line
};

namespace {

constexpr u32 kBlockHeader = sizeof(AuMsgBlock);
static_assert(kBlockHeader % kRecordAlign == 0);
// States of a block in its slot besides open (0) and a fixed length, never lengths themselves
// (lengths are multiples of 8 past the header). Closing: someone is fixing the length. Asked: the
// reader wants it fixed; an owner busy posting does so at its next post, sparing every thread the
// barrier the reader would otherwise run.
constexpr u32 kClosing = 1;
constexpr u32 kAsked = 2;
constexpr bool IsLength(u32 state) {
    return state > kAsked;
}
// Set in a block's length (never in a slot's state) by an owner that fixed it with every record
// published: the reader passes such a block without reading the owner's slot, whose line the
// owner keeps writing.
constexpr u32 kAllPublished = 4;
// How long a thread looks again before it takes a slower way: about a microsecond.
constexpr u32 kSpins = 256;
template <class Done> bool SpinUntil(Done done) {
    for (u32 i = 0; i < kSpins; ++i) {
        if (done()) return true;
        __builtin_ia32_pause();
    }
    return done();
}
// A quarter of a page of records at the engine's default ring; blocks are a sixty-fourth of the
// ring at most, and not used in rings whose block would hold only a few records.
constexpr u32 kMaxBlock = 4096;
constexpr u32 kMinBlock = 512;
// While threads post in turns each closes its block at nearly every post (another reservation
// followed it), and the rest of a block is lost until the reader passes it: blocks start small
// and double while their thread fills them alone. Four lines: four threads posting side by side
// took a quarter less time a post than with two (measured), for a few hundred bytes a turn.
constexpr u32 kFirstBlock = 256;
static_assert(kMaxBlock + kLine - 1 <= 0xFFFF); // with the bytes up to the cache line's end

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

// The stand-in asks the kernel each time; the reader asks once per record.
DWORD ThisThread() {
    thread_local const DWORD id = GetCurrentThreadId();
    return id;
}

// Records are short and their sizes multiples of 8: sixteen bytes at a time, the last sixteen
// overlapping the ones before, beat a call to memcpy.
void CopyRecord(u8* to, const u8* from, u32 size) {
    if (size < 16) {
        memcpy(to, from, 8);
        return;
    }
    for (u32 i = 0; i + 16 < size; i += 16)
        memcpy(to + i, from + i, 16);
    memcpy(to + size - 16, from + size - 16, 16);
}

// Commit flags of neighbouring ring lines lie on different cache lines: threads posting side
// by side would otherwise fight over one line of flags. The flags of one ring line stay together;
// a group holds those of kLineFlags ring lines that lie far apart.
constexpr u32 kLineFlags = kLine / kRecordAlign;
u32 CommitGroups(u32 capacity) {
    return (capacity / kLine + kLineFlags) / kLineFlags;
}

} // namespace

constinit thread_local AuOpenBlock t_auOpenBlock;

std::atomic_ref<u8> CAuAudioMgr::Flag(u32 offset) const {
    const u32 line = offset / kLine;
    const u32 group = (line % kLineFlags) * m_uCommitGroups + line / kLineFlags;
    const u32 at = group * kLineFlags + offset % kLine / kRecordAlign;
    return std::atomic_ref<u8>(m_pCommits[at]);
}

CAuAudioMgr::~CAuAudioMgr() {
    Term();
}

AURESULT CAuAudioMgr::Init(u32 queueSize) {
    if (m_pRing) return AuResultFail;
    const u32 capacity = std::max(kMinQueueSize, queueSize & ~(kRecordAlign - 1));
    // On cache lines, so that blocks that start on one share no line with their neighbours.
    auto* ring = static_cast<u8*>(AU::MemoryMgr::Malign(g_DefaultPoolId, capacity, kLine));
    const u32 commitBytes = CommitGroups(capacity) * kLine;
    auto* commits = static_cast<u8*>(AU::MemoryMgr::Malign(g_DefaultPoolId, commitBytes, kLine));
    const auto undo = [&] {
        m_pendingList.Term();
        m_pausedList.Term();
        if (commits) AU::MemoryMgr::Falign(g_DefaultPoolId, commits);
        if (ring) AU::MemoryMgr::Falign(g_DefaultPoolId, ring);
    };
    if (!ring || !commits ||
        m_pendingList.Init(kPendingLinks, AuPendingList::kNoMaximum) != AuResultSuccess ||
        m_pausedList.Init(kPendingLinks, AuPendingList::kNoMaximum) != AuResultSuccess) {
        undo();
        return AuResultNoMemory;
    }
    HANDLE space = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!space) {
        undo();
        return AuResultFail;
    }
    memset(commits, 0, commitBytes);
    m_pRing = ring;
    m_pCommits = commits;
    m_uCommitGroups = CommitGroups(capacity);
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
        AU::MemoryMgr::Falign(g_DefaultPoolId, m_pRing);
        AU::MemoryMgr::Falign(g_DefaultPoolId, m_pCommits);
        m_pRing = nullptr;
        m_pCommits = nullptr;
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

bool CAuAudioMgr::TakeSpace(u32 size, u32& offset, RingSeen& seen, u64* writeAfter, u32* taken) {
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
        u32 s = size;
        if (taken) {
            // A block ends on a cache line, so that the next one, most likely another thread's,
            // starts on its own.
            const u32 start = r <= w && s + 4 >= m_uCapacity - w ? 0 : w;
            s = ((start + s + kLine - 1) & ~(kLine - 1)) - start;
            *taken = s;
        }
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
        Flag(w).store(1, std::memory_order_release);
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

AuQueuedMsg* CAuAudioMgr::ReserveClosed(u16 type, u32 at, u32 end) {
    AuOpenBlock& open = t_auOpenBlock;
    AuMsgBlock* block = open.block;
    auto* msg = reinterpret_cast<AuQueuedMsg*>(reinterpret_cast<u8*>(block) + at);
    open.block = nullptr;
    open.limit = 0;
    // Asked to close, the thread fixes the length with this record in it. A length the reader
    // fixed that covers the claim was fixed with this record counted in: it waits for it there.
    if (FixOwnLength(m_pSlots[open.slot], block, open.tag, end) < end) return ReserveSlow(type, end - at);
    msg->size = static_cast<u16>(end - at);
    msg->type = type;
    open.claim = end;
    open.pending = msg;
    return msg;
}

AuQueuedMsg* CAuAudioMgr::ReserveSlow(u16 type, u32 size) {
    AuOpenBlock& mine = t_auOpenBlock;
    if (mine.claimed != 0 && mine.generation == m_uGeneration) {
        const u32 end = mine.claimed;
        mine.claimed = 0;
        return ReserveClosed(type, mine.claim, end);
    }
    const u64 rounded = (u64{size} + kRecordAlign - 1) & ~u64{kRecordAlign - 1};
    if (size < sizeof(AuQueuedMsg) || rounded > m_uMaxMsgSize) return nullptr;
    const u32 s = static_cast<u32>(rounded);
    const AuOpenBlock& open = t_auOpenBlock;
    // Blocks only while no record of this thread's block waits to be published: the block's
    // published end only grows.
    if (s + kBlockHeader <= m_uBlockSize && (open.generation != m_uGeneration || !open.pending)) {
        if (AuQueuedMsg* msg = ReserveInNewBlock(type, s)) return msg;
    }
    CloseOwnBlock();
    return ReserveAlone(type, s);
}

void CAuAudioMgr::PublishAlone(AuQueuedMsg* msg) {
    Flag(static_cast<u32>(reinterpret_cast<u8*>(msg) - m_pRing)).store(1, std::memory_order_release);
    // Against the reader's stall (Stalled): a compiler fence is all this side needs.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (m_bReaderStalled.load(std::memory_order_relaxed)) WakeStalledReader();
}

void CAuAudioMgr::WakeStalledReader() {
    if (m_bReaderStalled.exchange(false)) WakeUp();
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
    AuOpenBlock& open = t_auOpenBlock;
    if (open.generation != m_uGeneration) {
        // A block left open in another ring is closed by that ring's reader.
        open = AuOpenBlock{};
        open.generation = m_uGeneration;
        open.slot = AcquireSlot();
    }
    if (open.slot < 0) return nullptr;
    AuBlockSlot& slot = m_pSlots[open.slot];
    // The open block, if any, could not take the record (ReserveQueue tried): another
    // reservation since means a post of another thread may have happened before this one and
    // sit in a later block, so this record must follow it; or the block is full.
    u32 size = std::max(open.size, kFirstBlock);
    if (open.block)
        size = m_uWrite.load(std::memory_order_acquire) == open.writeAfter ? std::min(2 * size, m_uBlockSize)
                                                                           : kFirstBlock;
    size = std::max(size, kBlockHeader + s);
    CloseOwnBlock();
    u32 offset;
    RingSeen seen;
    u64 writeAfter;
    u32 taken;
    if (!TakeSpace(size, offset, seen, &writeAfter, &taken)) return nullptr;
    auto* block = reinterpret_cast<AuMsgBlock*>(At(offset));
    // The block's later lines were last written by the reader (or another thread): asked for
    // now, they arrive while this thread fills the first.
    for (u32 line = kLine; line < taken; line += kLine)
        __builtin_prefetch(reinterpret_cast<u8*>(block) + line, 1);
    const u32 tag = open.tag + 1;
    // The size asked for, not the one taken: the next block's size is reckoned from it, and the
    // bytes up to the line's end would otherwise add to it block after block.
    open.size = size;
    block->head.size = static_cast<u16>(taken);
    block->head.type = AuQueuedMsgType_Block;
    block->slot = static_cast<u32>(open.slot);
    block->tag = tag;
    block->length = 0;
    block->owner = ThisThread();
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
    open.pending = msg;
    return msg;
}

void CAuAudioMgr::CloseOwnBlock() {
    AuOpenBlock& open = t_auOpenBlock;
    if (!open.block || open.generation != m_uGeneration) return;
    FixOwnLength(m_pSlots[open.slot], open.block, open.tag, open.claim, !open.pending);
    open.block = nullptr;
    open.limit = 0;
}

u32 CAuAudioMgr::FixOwnLength(AuBlockSlot& slot, AuMsgBlock* block, u32 tag, u32 claim, bool allPublished) {
    for (;;) {
        u64 state = slot.state.load(std::memory_order_acquire);
        const u32 length = StateLength(state);
        if (IsLength(length)) return length; // the reader fixed it
        if (length == kClosing) {
            // The reader fixes it: the slot may take the next block only once it has.
            Sleep(0);
            continue;
        }
        // Open, or the reader asks. Marked first, like any closer's, and by a compare-exchange: a
        // reader that fixed the length first may already have passed the block, whose bytes
        // then belong to another record.
        if (slot.state.compare_exchange_strong(state, PackState(tag, kClosing), std::memory_order_acq_rel)) {
            std::atomic_ref<u32>(block->length)
                .store(claim | (allPublished ? kAllPublished : 0), std::memory_order_release);
            slot.state.store(PackState(tag, claim), std::memory_order_release);
            return claim;
        }
    }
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

bool CAuAudioMgr::Published(u32 offset) const {
    return Flag(offset).load(std::memory_order_acquire) != 0;
}

template <class Ready> bool CAuAudioMgr::Stalled(Ready ready) {
    // A poster caught between its reservation and its publication is usually a few stores away.
    if (SpinUntil(ready)) return false;
    m_bReaderStalled.store(true);
    FlushProcessWriteBuffers();
    if (ready()) {
        m_bReaderStalled.store(false, std::memory_order_relaxed);
        return false;
    }
    return true;
}

u32 CAuAudioMgr::BlockLength(const u8* at) const {
    auto* block = reinterpret_cast<const AuMsgBlock*>(at);
    std::atomic_ref<u32> length(const_cast<u32&>(block->length));
    if (const u32 fixed = length.load(std::memory_order_acquire)) return fixed & ~kAllPublished;
    const u64 state = m_pSlots[block->slot].state.load(std::memory_order_acquire);
    // A slot moves on to its next block only after this one's length is in it.
    if (StateTag(state) != block->tag) return length.load(std::memory_order_acquire) & ~kAllPublished;
    return StateLength(state);
}

void CAuAudioMgr::CloseBlock(u8* at) {
    auto* block = reinterpret_cast<AuMsgBlock*>(at);
    std::atomic_ref<u32> length(block->length);
    AuBlockSlot& slot = m_pSlots[block->slot];
    const u32 tag = block->tag;
    if (slot.owner == ThisThread()) {
        // This thread's own block (a nested pass, or a writer making room): its claim is exact.
        const AuOpenBlock& mine = t_auOpenBlock;
        if (mine.block == block && mine.generation == m_uGeneration) {
            CloseOwnBlock();
            return;
        }
        FixOwnLength(slot, block, tag, slot.claim.load(std::memory_order_relaxed));
        return;
    }
    u64 state = PackState(tag, 0);
    if (!slot.state.compare_exchange_strong(state, PackState(tag, kAsked), std::memory_order_acq_rel) &&
        StateLength(state) != kAsked)
        return;
    // An owner busy posting sees the question at its next post and fixes the length itself.
    if (SpinUntil([&] { return slot.state.load(std::memory_order_acquire) != PackState(tag, kAsked); }))
        return;
    state = PackState(tag, kAsked);
    if (!slot.state.compare_exchange_strong(state, PackState(tag, kClosing), std::memory_order_acq_rel))
        return; // the owner answered meanwhile
    // The owner stores its claim then loads the state without a fence: the barrier makes it
    // either see the mark or have its claim seen below.
    FlushProcessWriteBuffers();
    const u32 claim = slot.claim.load(std::memory_order_relaxed);
    length.store(claim, std::memory_order_release);
    slot.state.store(PackState(tag, claim), std::memory_order_release);
}

u32 CAuAudioMgr::PublishedInBlock(const AuBlockSlot& slot, u32 tag, const u8* block, u32& fixed) const {
    auto& header = *reinterpret_cast<const AuMsgBlock*>(block);
    const u32 length = std::atomic_ref<u32>(const_cast<u32&>(header.length)).load(std::memory_order_acquire);
    if (length & kAllPublished) {
        fixed = length & ~kAllPublished;
        return fixed;
    }
    // The published end first: one of a later block was stored after this block's length was fixed.
    const u64 published = slot.published.load(std::memory_order_acquire);
    fixed = BlockLength(block);
    const i32 ahead = static_cast<i32>(StateTag(published) - tag);
    if (ahead == 0) return StateLength(published);
    // Behind: the owner has published nothing in this block yet. Ahead: it moved on after
    // finishing every record of this one.
    return ahead < 0 ? kBlockHeader : fixed;
}

template <class Copied> void CAuAudioMgr::RunRecord(const AuQueuedMsg& msg, Copied copied) noexcept {
    const u16 size = msg.size;
    const u16 type = msg.type;
    static constexpr AuMsgHandler kNone{};
    const AuMsgHandler& handler = type < AuQueuedMsgType_WrapMarker ? m_handlers[type] : kNone;
    // Copied out before it runs: a handler that posts into a full ring runs a nested pass, which
    // must start after this record and may give its space back to the writers.
    if (handler.execute && size <= kStackCopy) [[likely]] {
        alignas(8) u8 local[kStackCopy];
        CopyRecord(local, reinterpret_cast<const u8*>(&msg), size);
        copied();
        ++m_uExecutedMsgs;
        handler.execute(handler.context, *reinterpret_cast<const AuQueuedMsg*>(local));
        return;
    }
    u8* copy = nullptr;
    if (handler.execute) {
        copy = static_cast<u8*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, size));
        if (copy)
            CopyRecord(copy, reinterpret_cast<const u8*>(&msg), size);
        else if (handler.drop)
            handler.drop(handler.context, msg); // no memory to run it: release what it holds
    }
    copied();
    ++m_uExecutedMsgs;
    if (type == AuQueuedMsgType_EndOfFrame) {
        m_uExecutedFrames.fetch_add(1, std::memory_order_acq_rel);
    } else if (copy) {
        handler.execute(handler.context, *reinterpret_cast<const AuQueuedMsg*>(copy));
        AU::MemoryMgr::Free(g_DefaultPoolId, copy);
    }
}

bool CAuAudioMgr::PassGoesOn(u32 read, u32 framesBefore) const {
    if (m_bRoomKept.load()) {
        // A writer making room for its own record (g_csMain held) frees a record at a time while
        // most of the ring is taken, and retries. The last posted frame may also have been closed
        // by a nested pass inside the handler.
        if (ExecutedFrames() != framesBefore && ExecutedFrames() == PostedFrames()) return false;
        return !(m_bWriterWaits.load() && Pending(read, WriteOffset()) > m_uCapacity / 2);
    }
    // Every posted frame has run. While writers wait for room the open frame's records run
    // early, until GiveBack lets the writers go with room for a batch each: handing them a
    // record's room at each wake would cost both sides a thread switch per record.
    return !(ExecutedFrames() == PostedFrames() && !m_bWriterWaits.load());
}

CAuAudioMgr::BlockStep CAuAudioMgr::RunBlock(u32 read) {
    u8* at = m_pRing + read;
    const auto* block = reinterpret_cast<const AuMsgBlock*>(at);
    const AuBlockSlot& slot = m_pSlots[block->slot];
    const u32 tag = block->tag;
    u32 cursor = m_uBlockCursor;
    // The thread running the pass never adds to the block it reads: a handler that posts again
    // would otherwise keep the pass in it. Looked at on entry: its later blocks lie further on.
    if (cursor == 0) {
        cursor = kBlockHeader;
        if (block->owner == ThisThread() && BlockLength(at) == 0) CloseBlock(at);
    }
    for (;;) {
        u32 fixed;
        const u32 end = PublishedInBlock(slot, tag, at, fixed);
        while (cursor < end) {
            const auto* msg = reinterpret_cast<const AuQueuedMsg*>(at + cursor);
            cursor += msg->size;
            m_uBlockCursor = cursor;
            const u32 passes = m_uPasses;
            RunRecord(*msg, [] {});
            // A nested pass inside the handler ran on from here, and may have passed the block.
            if (m_uPasses != passes) return BlockStep::Moved;
            // No record in a block ends a frame or gives room back: only a writer making room for
            // itself, which frees a record at a time, must look again after each.
            if (m_bRoomKept.load(std::memory_order_relaxed) && !PassGoesOn(read, ExecutedFrames()))
                return BlockStep::Stop;
        }
        if (IsLength(fixed) && cursor >= fixed) {
            m_uBlockCursor = 0;
            // Cleared, though publication does not need it: the writers of the next lap take back
            // lines the reader has written faster than lines it has only read (measured: a post
            // with one producer on four cores took about half the time).
            memset(at + kBlockHeader, 0, fixed - kBlockHeader);
            return BlockStep::Passed;
        }
        if (fixed == kClosing) {
            Sleep(0);
            continue;
        }
        if (fixed == 0 || fixed == kAsked) {
            // The owner may add more. Its records wait unless a later frame is closed or writers
            // wait for room: then the block's length is fixed at what the owner has reserved.
            if (PostedFrames() == ExecutedFrames() && !m_bWriterWaits.load()) return BlockStep::Stop;
            CloseBlock(at);
            continue;
        }
        // A record within the length is still being filled; its poster wakes the next pass.
        if (Stalled([&] {
                u32 length;
                return PublishedInBlock(slot, tag, at, length) > cursor;
            }))
            return BlockStep::Stop;
    }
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
    ++m_uPasses;
    while (m_uConsumed < end) {
        // A writer still fills this record: stop before it; its poster wakes the next pass.
        if (Stalled([&] { return Published(read); })) break;
        const AuQueuedMsg* msg = At(read);
        const u16 size = msg->size;
        const u16 type = msg->type;
        if (type == AuQueuedMsgType_Block) {
            const u32 framesBefore = ExecutedFrames();
            const BlockStep step = RunBlock(read);
            if (step == BlockStep::Stop) break;
            if (step == BlockStep::Moved) {
                read = m_uRead.load(std::memory_order_relaxed);
                if (!PassGoesOn(read, framesBefore)) break;
                continue;
            }
        }
        // Cleared before R moves on, so that a stale flag is never taken for a new record.
        Flag(read).store(0, std::memory_order_relaxed);
        if (type == AuQueuedMsgType_WrapMarker) {
            const u32 tail = m_uCapacity - read;
            m_uConsumed += tail;
            read = 0;
            GiveBack(read, tail);
            continue;
        }
        read += size;
        m_uConsumed += size;
        if (type == AuQueuedMsgType_Block) {
            GiveBack(read, size);
            continue;
        }
        const u32 framesBefore = ExecutedFrames();
        RunRecord(*msg, [&] { GiveBack(read, size); });
        read = m_uRead.load(std::memory_order_relaxed); // a nested pass may have moved it
        if (!PassGoesOn(read, framesBefore)) break;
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

template <class Visit> void CAuAudioMgr::ForEachInBlock(u32 read, u32 cursor, Visit visit) const {
    const u8* at = m_pRing + read;
    const auto* block = reinterpret_cast<const AuMsgBlock*>(at);
    u32 fixed;
    const u32 end = PublishedInBlock(m_pSlots[block->slot], block->tag, at, fixed);
    for (cursor = std::max(cursor, kBlockHeader); cursor < end;) {
        const auto* msg = reinterpret_cast<const AuQueuedMsg*>(at + cursor);
        cursor += msg->size;
        visit(*msg);
    }
}

void CAuAudioMgr::DropQueuedMessages() {
    u32 read = ReadOffset();
    const u32 write = WriteOffset();
    const auto drop = [this](const AuQueuedMsg& msg) {
        if (msg.type < AuQueuedMsgType_WrapMarker && m_handlers[msg.type].drop)
            m_handlers[msg.type].drop(m_handlers[msg.type].context, msg);
    };
    while (read != write && Published(read)) {
        const AuQueuedMsg* msg = At(read);
        Flag(read).store(0, std::memory_order_relaxed);
        if (msg->type == AuQueuedMsgType_WrapMarker) {
            read = 0;
        } else {
            // A block's writers are done: every record published within it, closed or not.
            if (msg->type == AuQueuedMsgType_Block)
                ForEachInBlock(read, m_uBlockCursor, drop);
            else
                drop(*msg);
            m_uBlockCursor = 0;
            read += msg->size;
        }
        // Consumed as it goes, so a later drop or pass never sees the record again.
        m_uRead.store(read, std::memory_order_release);
    }
}

void CAuAudioMgr::VisitQueuedMsgs(void (*visit)(void* context, const AuQueuedMsg& msg), void* context) const {
    u32 read = ReadOffset();
    const u32 write = WriteOffset();
    u32 cursor = m_uBlockCursor;
    while (read != write && Published(read)) {
        const AuQueuedMsg* msg = At(read);
        if (msg->type == AuQueuedMsgType_WrapMarker) {
            read = 0;
            continue;
        }
        if (msg->type == AuQueuedMsgType_Block)
            ForEachInBlock(read, cursor, [&](const AuQueuedMsg& inner) { visit(context, inner); });
        else
            visit(context, *msg);
        cursor = 0;
        read += msg->size;
    }
}

AURESULT AU::SoundEngine::RenderAudio() {
    return g_pAudioMgr ? g_pAudioMgr->RenderAudio() : AuResultFail;
}
