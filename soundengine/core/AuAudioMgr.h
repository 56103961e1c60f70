// The audio manager's message ring: any number of game threads post typed messages without a
// lock; the audio thread runs them in reservation order at the start of each pass.
//
// A poster reserves, fills the payload, then publishes (or withdraws) the record:
//     AuQueuedMsg* msg = g_pAudioMgr->ReserveQueue(type, AuQueuedMsgSize<Payload>());
//     if (!msg) return AuResultFail;
//     msg->As<Payload>() = {...};
//     g_pAudioMgr->PublishMsg(msg);
#pragma once

#include "core/AuQueuedMsg.h"
#include "memory/AuPoolList.h"

#include <AU/AuThreadProperties.h>
#include <AU/AuTypes.h>

#include <windows.h>

#include <atomic>

class CAuAction;
class CAuNodeBase;
class CAuPendingAction;
class CAuPlaybackInstance;
class CAuRegisteredObj;
struct AuActionException;
struct AuMsgBlock;

// The calling thread's open block in one ring, used only while its generation names that ring's
// Init: a thread posts into it with no locked instruction while no other reservation followed it.
struct AuOpenBlock {
    u64 generation = 0;
    u64 writeAfter = 0;          // the write position its reservation left
    AuMsgBlock* block = nullptr; // null once closed
    // A record reserved in the block and not yet published: PublishMsg moves the slot's published
    // end past it (to the claim). Until then the thread's further records go alone.
    const AuQueuedMsg* pending = nullptr;
    i32 slot = -1; // none left for this thread in this ring: it posts every record alone
    u32 tag = 0;
    u32 size = 0; // of the block, which grows while its thread fills it alone
    u32 claim = 0;
    // The end of a claim the fast path made and found its block being closed: the slow path
    // honours it (the closer may have counted it in). 0 when none.
    u32 claimed = 0;
    // How far a record may reach on the fast path: the block's size while it is open and nothing
    // is pending, else 0.
    u32 limit = 0;
};
extern constinit thread_local AuOpenBlock t_auOpenBlock;

// Audio thread, g_csMain held: runs one record (a copy of it, the ring space already given back).
using AuMsgExecuteFn = void (*)(void* context, const AuQueuedMsg& msg);
// Termination: drops the references that a record still in the ring holds, without running it.
using AuMsgDropFn = void (*)(void* context, const AuQueuedMsg& msg);

struct AuMsgHandler {
    AuMsgExecuteFn execute = nullptr;
    AuMsgDropFn drop = nullptr;
    void* context = nullptr;
};

class CAuAudioMgr {
public:
    static constexpr u32 kMinQueueSize = 256;
    static constexpr u32 kMaxRecordSize = 65528; // the largest multiple of 8 the u16 size field holds
    static constexpr u32 kMaxDispatchDepth = 8;  // nested passes run by the audio thread's own posts

    CAuAudioMgr() = default;
    ~CAuAudioMgr();
    CAuAudioMgr(const CAuAudioMgr&) = delete;
    CAuAudioMgr& operator=(const CAuAudioMgr&) = delete;

    // The ring takes queueSize bytes from the default pool, rounded down to a multiple of 8 and at
    // least kMinQueueSize. 52 without memory, 2 when the space event cannot be made.
    AURESULT Init(u32 queueSize);
    // After the audio thread has stopped: drops the references of the messages still queued,
    // frees the ring, closes the space event.
    void Term();

    // Who runs the passes. The wake event belongs to the audio thread's owner; the thread ID is
    // the running audio thread's, 0 when none runs (the writers then run passes themselves).
    void SetWakeEvent(HANDLE wakeEvent) { m_hWakeEvent.store(wakeEvent, std::memory_order_release); }
    void SetAudioThreadId(DWORD threadId);
    void WakeUp();

    // Plugs in the handler of one type (1 to 46); end of frame, wrap and withdrawn are the ring's own.
    void SetMsgHandler(u16 type, const AuMsgHandler& handler) {
        if (type > AuQueuedMsgType_EndOfFrame && type < AuQueuedMsgType_WrapMarker)
            m_handlers[type] = handler;
    }

    // Any thread. The record with its size and type written, or null when the message can never
    // fit (larger than half the ring less 8 bytes, or than the size field holds) or when the audio
    // thread's own posts nest too deep. Blocks while the ring is full.
    // Records run in an order consistent with the posts' happens-before order across threads: a
    // thread keeps writing into its open block only while no other reservation followed it.
    inline AuQueuedMsg* ReserveQueue(u16 type, u32 size);
    inline void PublishMsg(AuQueuedMsg* msg);
    // Their fast paths, for the posters that call the ring most: a record in the thread's open
    // block with nothing reserved since by anyone, or null (then ReserveQueue); no locked
    // instruction, no store outside this thread's slot and block. Publishing it: false for any
    // record but the thread's one pending in its block.
    inline AuQueuedMsg* ReserveInOpenBlock(u16 type, u32 size);
    inline bool PublishInOpenBlock(AuQueuedMsg* msg);
    // Publishes the record ReserveInOpenBlock has just returned to this thread.
    inline void PublishReserved();
    // A poster that cannot finish a record: the dispatcher skips it whole.
    void WithdrawMsg(AuQueuedMsg* msg);

    // Any thread: closes a frame of messages and wakes the audio thread. Never waits for another
    // thread, so it may be called under g_csMain. 1; 2 when the end-of-frame record cannot be posted.
    AURESULT RenderAudio();

    // [audio thread] Or a writer that makes room itself (no audio thread runs, or it holds
    // g_csMain); g_csMain held. Runs records up to where the ring ended when the pass began, the
    // end of the last posted frame at most. Always 1.
    AURESULT ProcessMsgQueue() noexcept;

    // The audio thread's ID; 0 when none runs. A cancel must not wait for a callback it runs itself.
    DWORD AudioThreadId() const { return m_audioThreadId.load(); }

    // Pending actions (AuPendingActions.cpp). Every operation runs on the audio thread, or under
    // g_csMain; each takes a record's removal to its end: a play or play-and-continue action hears
    // of it, the playing ID loses the pending count, the action is released, the record freed.
    // Filters: a node matches the action's target and every target below it (the parent chain,
    // then the bus found along it), a null game object matches every record, playing ID 0 every
    // record; exception lists are {ID, isBus} entries checked along the same chain. Records of
    // the bus-delayed type (0x1820) survive the clear and pause families.

    // Play-and-continue actions start this many frames before their delay runs out (1 at start).
    void SetPlayAndContinueLookAhead(u32 frames) { m_uPlayAndContinueLookAhead = frames; }
    u32 PlayAndContinueLookAhead() const { return m_uPlayAndContinueLookAhead; }
    // The frames a play-and-continue record due `frames` from now waits before it runs: its delay
    // less the look-ahead. While kMaxItemsRunAtOnce such records run at once, one within another,
    // it waits its whole delay, a frame at least: a walk that hands itself on for ever through
    // items that play nothing goes on frames later instead of recursing on the audio thread.
    u32 ItemWaitFrames(u32 frames) const noexcept;
    // Owns the record from here on. Counts a pending action for its playing ID and references
    // the action; a delay (a negative one counts as 0) within the frame runs the action at once
    // with the rest as its sample offset; else the record waits for its launch frame. The
    // action's result when it ran, 1 when queued, 52 when the list refused it (the record is
    // removed then), 31 for no record.
    AURESULT EnqueueOrExecute(CAuPendingAction* record) noexcept;
    // Schedules the record as EnqueueOrExecute does, but paused from now on at level 0 (even when
    // it is due at once): its wait resumes with the paused records of its playing ID. 52 (the
    // record removed) when it cannot be kept.
    AURESULT EnqueuePaused(CAuPendingAction* record) noexcept;
    // Once per pass: every record whose launch frame has come, in launch order.
    void ProcessPendingList() noexcept;

    // A pending record goes to the paused list (a play-and-continue one with its action's pause
    // count less one, the count then cleared); a paused one gains a level (its action's pause
    // count for play-and-continue).
    void PausePendingItem(CAuPendingAction* record) noexcept;
    // Out of either list, then removed.
    void RemovePendingItem(CAuPendingAction* record) noexcept;

    // Pending records go to the paused list; paused ones gain a level. Records of resume actions
    // (0x03xx) only with `includePendingResumes`.
    void PausePendingItems(CAuNodeBase* node, CAuRegisteredObj* gameObj, bool includePendingResumes,
                           AuPlayingID playingID) noexcept;
    void PausePendingItemsExcept(CAuRegisteredObj* gameObj, bool includePendingResumes,
                                 const AuActionException* exceptions, u32 exceptionCount,
                                 AuPlayingID playingID) noexcept;
    void PausePendingItemsOfAction(CAuAction* action) noexcept;
    void PausePendingItemsOfActionAndPlayingID(u32 actionID, AuPlayingID playingID) noexcept;
    // One pause level less, or every one with `all`; a record without further levels goes back
    // to the pending list, its launch frame later by the frames it spent paused. With a fade, a
    // continuous walk's item that goes back comes in within that fade.
    void ResumePausedPendingItems(CAuNodeBase* node, CAuRegisteredObj* gameObj, bool all,
                                  AuPlayingID playingID, i32 fadeMs = 0,
                                  AuCurveInterpolation curve = AuCurveInterpolation_Linear) noexcept;
    // Then the fades of the matching pending play-and-continue records end (before the fades of
    // the items it sent back start).
    void ResumePausedPendingItemsExcept(CAuRegisteredObj* gameObj, bool all,
                                        const AuActionException* exceptions, u32 exceptionCount,
                                        AuPlayingID playingID, i32 fadeMs = 0,
                                        AuCurveInterpolation curve = AuCurveInterpolation_Linear) noexcept;
    void ResumePausedItemsOfAction(CAuAction* action) noexcept;
    void ResumePausedItemsOfActionAndPlayingID(u32 actionID, AuPlayingID playingID) noexcept;
    // Pending and paused records.
    void ClearPendingItems(CAuNodeBase* node, CAuRegisteredObj* gameObj, AuPlayingID playingID) noexcept;
    void ClearPendingItemsExcept(CAuRegisteredObj* gameObj, const AuActionException* exceptions,
                                 u32 exceptionCount, AuPlayingID playingID) noexcept;
    // Any game object and playing ID.
    void ClearPendingItemsOfNode(CAuNodeBase* node) noexcept;
    void ClearPausedItemsOfNode(CAuNodeBase* node) noexcept;
    // Pending plays (0x0403); pending and paused play-and-continue records whose action is done
    // (ContinueToNextItem with the node).
    void RemovePendingPlayActions(CAuNodeBase* node, CAuRegisteredObj* gameObj,
                                  AuPlayingID playingID) noexcept;
    // Modes 2 and 3 only: the action's pending records (mode 2: those whose action is done) and
    // its paused records whose action is done.
    void StopPendingItemsOfAction(CAuAction* action, CAuNodeBase* node, u32 mode) noexcept;
    // The music's form, for a MIDI note that ends: the pending and paused records of the action
    // for the game object (the node is the note's target, which the action plays).
    void StopPendingItemsOfAction(CAuAction* action, CAuNodeBase* node, CAuRegisteredObj* gameObj) noexcept;
    void StopPendingItemsOfActionAndPlayingID(u32 actionID, AuPlayingID playingID) noexcept;
    // Playing ID 0 names no play: these do nothing with it.
    void RemovePendingItemsOfPlayingID(AuPlayingID playingID) noexcept;
    void PausePendingItemsOfPlayingID(AuPlayingID playingID) noexcept;
    void ResumePausedItemsOfPlayingID(AuPlayingID playingID) noexcept;
    // The instance a pending play-and-continue action would follow has gone.
    void ClearPlayAndContinueRef(const CAuPlaybackInstance* instance) noexcept;
    // The fades of pending play-and-continue records end.
    void StopPlayAndContinueTransitions(CAuAction* action) noexcept;
    void StopPlayAndContinueTransitionsOf(CAuNodeBase* node, CAuRegisteredObj* gameObj,
                                          AuPlayingID playingID) noexcept;
    void StopPlayAndContinueTransitionsExcept(CAuRegisteredObj* gameObj, const AuActionException* exceptions,
                                              u32 exceptionCount, AuPlayingID playingID) noexcept;
    // A fade of a play-and-continue record's action: when done, 0x1000000 and 0x2000000 end the
    // first, 0x4000000 and 0x8000000 the second; the stop fade then removes the record, the
    // pause fade pauses it.
    void OnPlayAndContinueTransition(CAuPendingAction& record, u32 key, f32 value, bool done) noexcept;
    // Termination: every record removed.
    void ClearPendingList() noexcept;
    void ClearPausedList() noexcept;
    u32 NumPendingItems() const { return m_pendingList.Count(); }
    u32 NumPausedItems() const { return m_pausedList.Count(); }

    // The audio thread and its frame (AuAudioThread.cpp).
    // Starts "AU::EventManager" with these properties and the wake event; 1, or 2 when it cannot.
    AURESULT StartAudioThread(const AuThreadProperties& properties, HANDLE wakeEvent);
    // Stops and joins the audio thread and the suspended pacing thread; again does nothing.
    void StopAudioThread();
    // [audio thread] One pass under g_csMain: messages, then each buffer's frame, then the
    // output-device check.
    void Perform() noexcept;
    // Any thread but the audio thread. Silent sinks; with rendering, the "AU Suspended" thread
    // paces the passes. 3 when already suspended (the render flag is taken all the same).
    AURESULT Suspend(bool renderWhileSuspended);
    AURESULT WakeupFromSuspend();
    bool IsPacingWhileSuspended() const { return m_hSuspendedThread != nullptr; }
    // Rendered frames since start; audio thread, or under g_csMain.
    u32 FrameCounter() const { return m_uFrameCounter; }
    // Time without a rendered buffer after which the output is taken as lost.
    void SetDeviceTimeoutMs(u32 ms) { m_uDeviceTimeoutMs = ms; }

    u32 Capacity() const { return m_uCapacity; }
    u32 MaxMsgSize() const { return m_uMaxMsgSize; }
    u32 PendingBytes() const;
    bool IsEmpty() const { return PendingBytes() == 0; }
    u32 PostedFrames() const { return m_uPostedFrames.load(std::memory_order_acquire); }
    u32 ExecutedFrames() const { return m_uExecutedFrames.load(std::memory_order_acquire); }
    // Read under g_csMain or once the writers are done.
    u64 ExecutedMsgCount() const { return m_uExecutedMsgs; }
    // Offsets of the read and write positions from the ring start.
    u32 ReadOffset() const { return m_uRead.load(std::memory_order_acquire); }
    u32 WriteOffset() const { return static_cast<u32>(m_uWrite.load(std::memory_order_acquire)); }
    const u8* Ring() const { return m_pRing; }
    // Once no thread runs the passes any more: releases what the queued records hold, in order,
    // while the handlers' owners still exist.
    void DropQueuedMessages();
    // Under g_csMain or while no writer posts: each published record still queued, in the order
    // the passes will run them (inside writers' blocks too).
    void VisitQueuedMsgs(void (*visit)(void* context, const AuQueuedMsg& msg), void* context) const;

private:
    // Checks the size, honours a claim the fast path made in a block being closed, then opens a
    // block or posts alone.
    AuQueuedMsg* ReserveSlow(u16 type, u32 size);
    // The thread claimed [at, end) of its block and found it being closed.
    AuQueuedMsg* ReserveClosed(u16 type, u32 at, u32 end);
    // A record alone in the ring (or a block's header), published by its flag.
    void PublishAlone(AuQueuedMsg* msg);
    void WakeStalledReader();
    // Whether a record of s bytes fits between read position r and write position w.
    bool Fits(u32 s, u32 r, u32 w) const;
    // What a writer's failed attempt judged by: whether room was kept for the thread that runs the
    // passes, and the read position.
    struct RingSeen {
        bool gateClosed = false;
        u32 read = 0;
    };
    // Claims `size` bytes; false when they do not fit now, or when the room is kept for another
    // thread. `writeAfter` is the write position this claim left. Given `taken`, the claim ends on
    // a cache line and `taken` is its size.
    bool TakeSpace(u32 size, u32& offset, RingSeen& seen, u64* writeAfter = nullptr, u32* taken = nullptr);
    // A record alone in the ring, as large ones and the end of frame always are.
    AuQueuedMsg* ReserveAlone(u16 type, u32 s);
    // A record at the start of a new block of this thread, its open one closed; null when no
    // block has room now or the thread has no slot.
    AuQueuedMsg* ReserveInNewBlock(u16 type, u32 s);
    // This thread's open block in this ring, if any, takes no more records.
    void CloseOwnBlock();
    // Where a writer's block handshake lives: in the manager, not the ring, since the owner
    // writes its claim before it knows whether its block is still open. Owner: claim and opening
    // a block; closers: state by compare-exchange from open, then the fixed length.
    struct AuBlockSlot {
        std::atomic<u64> state{0}; // {block tag, 0 open / kAsked / kClosing / fixed length}
        // {block tag, end of the records the owner has finished}: the reader runs a block's records
        // up to it, so records within blocks need no commit flag of their own.
        std::atomic<u64> published{0};
        std::atomic<u32> claim{0}; // the end of what the owner reserved in its open block
        std::atomic<u32> taken{0};
        DWORD owner = 0; // written before the slot's first block is published
        u8 pad[36];
    };
    static_assert(sizeof(AuBlockSlot) == 64);
    // Threads that may hold blocks at once in one ring; a slot stays with its thread until Term,
    // and later threads post every record alone.
    static constexpr u32 kBlockSlots = 64;
    i32 AcquireSlot();
    // This thread's block `tag` ends at `claim`, unless the reader fixed it first: the length.
    u32 FixOwnLength(AuBlockSlot& slot, AuMsgBlock* block, u32 tag, u32 claim, bool allPublished = false);
    // [reader] Fixes the length of a block whose owner may still be posting into it.
    void CloseBlock(u8* block);
    // [reader] The block's length: 0 while open, kAsked or kClosing while being fixed, else fixed.
    u32 BlockLength(const u8* block) const;
    // Whether the record at this ring offset has been published (its flag, not its bytes: the
    // bytes of a block's records are never cleared, and may look like anything).
    bool Published(u32 offset) const;
    // [reader] `ready` still fails after the reader has said it waits: the poster that makes it
    // true will wake the next pass.
    template <class Ready> bool Stalled(Ready ready);
    // The end of the records published in the block {slot, tag}, whose length is `fixed` if known.
    u32 PublishedInBlock(const AuBlockSlot& slot, u32 tag, const u8* block, u32& fixed) const;
    // Each record published in the block at `read`, from `cursor` on (0: from its first).
    template <class Visit> void ForEachInBlock(u32 read, u32 cursor, Visit visit) const;
    // [reader] Runs the block at `read` from the cursor on: passed, stopped (the pass ends), or
    // moved on by a nested pass (the caller reads R again).
    enum class BlockStep { Passed, Stop, Moved };
    BlockStep RunBlock(u32 read);
    // [reader] Runs one record from a copy of it, made before `copied` runs (a nested pass may
    // reuse its space once it has been given back).
    template <class Copied> void RunRecord(const AuQueuedMsg& msg, Copied copied) noexcept;
    // [reader] Whether the pass goes on after a record, R being `read`.
    bool PassGoesOn(u32 read, u32 framesBefore) const;
    // A writer that must not run a pass waits until the failed attempt `seen` may succeed.
    void WaitForSpace(u32 s, const RingSeen& seen);
    // A writer that runs passes itself (under g_csMain, which it takes) claims s bytes with the
    // room its passes free kept for it; false when its posts nest too deep.
    bool MakeRoom(u32 s, u32& offset);
    // After a pass, or once kept room is taken: the waiting writers try again.
    void ReleaseWaiters() noexcept;
    // The reader hands the space up to `read` back to the writers (`bytes` more than the last
    // time) and wakes those that wait.
    void GiveBack(u32 read, u32 bytes) noexcept;
    AuQueuedMsg* At(u32 offset) const { return reinterpret_cast<AuQueuedMsg*>(m_pRing + offset); }
    u32 Pending(u32 read, u32 write) const {
        return write >= read ? write - read : write + m_uCapacity - read;
    }

    u8* m_pRing = nullptr;
    // One flag per 8 ring bytes, set when the record starting there is published: records alone,
    // block headers and wrap markers. Cleared by the reader as it passes them.
    u8* m_pCommits = nullptr;
    u32 m_uCommitGroups = 0;
    // The commit flag of the record at this ring offset.
    std::atomic_ref<u8> Flag(u32 offset) const;
    u32 m_uCapacity = 0;
    u32 m_uMaxMsgSize = 0;
    // A writer claims this much of the ring at once and fills it with its records without a locked
    // instruction; 0 in rings too small to share out so (every record then claims its own room).
    u32 m_uBlockSize = 0;
    AuBlockSlot* m_pSlots = nullptr;
    // Tells this Init's ring from an earlier one at the same address: a thread's open-block record
    // is only used while it names this manager and generation.
    u64 m_uGeneration = 0;

    // Written only by the thread that runs the passes (under g_csMain), with release order after
    // the consumed bytes are zeroed; writers read it with acquire order before reusing space, and
    // a waiting writer with sequential consistency after raising its flag (see GiveBack).
    std::atomic<u32> m_uRead{0};
    // Keeps R, W and the frame counts on cache lines of their own without asking the pool for
    // more than 8-byte alignment: writers and the reader would otherwise fight over one line.
    u8 m_padRead[64];
    // {lap in the high half, offset in the low half}, changed only by compare-exchange. The lap
    // keeps a writer that slept through a whole lap from succeeding with stale positions.
    std::atomic<u64> m_uWrite{0};
    u8 m_padWrite[64];
    // Written by RenderAudio under the render lock, before its end-of-frame record is published,
    // so the executed count (acq_rel after running that record) can never pass it; read by the
    // dispatcher with acquire order.
    std::atomic<u32> m_uPostedFrames{0};
    // Written by the dispatcher; read by anyone for figures.
    std::atomic<u32> m_uExecutedFrames{0};
    // Set by writers that found the ring full; cleared by the dispatcher after a pass. The reader
    // stores R then loads it (every sixteenth of the ring, see GiveBack), a writer stores it then
    // loads R, all sequentially consistent.
    std::atomic<bool> m_bWriterWaits{false};
    // The smallest record a waiting writer needs: lowered by writers before they set the flag above,
    // read by the reader after it has moved R, reset with the flag at the end of a pass.
    static constexpr u32 kNoWaiter = ~u32{0};
    std::atomic<u32> m_uWaiterNeed{kNoWaiter};
    // Set by the thread that runs the passes (g_csMain held) while it waits for room for its own
    // record: the other writers then take none. Stored and loaded like R by the two sides.
    std::atomic<bool> m_bRoomKept{false};
    // Set by the dispatcher when it stops at a record still being filled; the poster that
    // publishes it takes the flag and wakes the audio thread. The poster stores its commit flag
    // (or its block's published end) then loads the flag with no fence; the reader stores the
    // flag, makes every thread run a barrier (FlushProcessWriteBuffers), then looks again:
    // either the poster's store reached it or the poster's load sees the flag. Stalls are rare,
    // posts are not.
    std::atomic<bool> m_bReaderStalled{false};
    // Written by the audio thread's owner (set before the thread starts, cleared after it ends);
    // read by writers with acquire order to find the event, which the owner keeps open until
    // the wake event is cleared again.
    std::atomic<HANDLE> m_hWakeEvent{nullptr};
    // Written by the audio thread's owner before the thread is resumed and after it has stopped
    // taking passes; read by writers to choose between waiting for a pass and running one.
    // Sequentially consistent: a writer that reads 0 runs the pass itself under g_csMain, which
    // excludes the audio thread, so a stale value is never unsafe, only slower.
    std::atomic<DWORD> m_audioThreadId{0};

    HANDLE m_hSpaceEvent = nullptr; // manual reset: signalled after every pass
    CRITICAL_SECTION m_renderLock;
    bool m_bRenderLockMade = false;

    // Under g_csMain.
    u32 m_uDispatchDepth = 0;
    // Bytes the reader has passed since Init, the tails skipped at a wrap included: a pass's end
    // holds in it while nested passes move R.
    u64 m_uConsumed = 0;
    // How far into the block at the read position the reader has run; 0 outside blocks.
    u32 m_uBlockCursor = 0;
    // Passes begun, nested ones included: a record's handler that ran a pass moved the reader.
    u32 m_uPasses = 0;
    u64 m_uExecutedMsgs = 0;
    u32 m_uGivenSinceCheck = 0; // bytes given back since the reader last looked for waiting writers

    // The audio frame's state: audio thread, or under g_csMain.
    u32 m_uFrameCounter = 0;
    u64 m_uLastRenderStamp = 0; // performance-counter value of the last pass that rendered
    u32 m_uPassesWithoutRender = 0;
    u32 m_uDeviceTimeoutMs = 1000;
    void CheckOutputDevice(bool rendered) noexcept;
    u32 NumBuffersToRender() noexcept;

    // The threads: handles owned by the game thread that starts and stops them. The stop flag
    // is written by that thread and read by the audio thread; release and acquire suffice as it
    // guards nothing but the loop. The pacing flag likewise for the "AU Suspended" thread.
    HANDLE m_hAudioThread = nullptr;
    HANDLE m_hSuspendedThread = nullptr;
    std::atomic<bool> m_bStopAudioThread{false};
    std::atomic<bool> m_bPacing{false};
    AuThreadProperties m_audioThreadProperties{};
    static DWORD WINAPI AudioThreadProc(void* self);
    static DWORD WINAPI SuspendedThreadProc(void* self);
    void EndSuspendedPacing();

    AuMsgHandler m_handlers[AuQueuedMsgType_WrapMarker];

    // The two lists of pending actions: the pending one by launch frame, the paused one by the
    // action's target ID; equal keys keep their arrival order. Audio thread, or under g_csMain.
    struct AuPendingLink {
        u32 key;
        CAuPendingAction* pRecord;
    };
    using AuPendingList = AuPoolList<AuPendingLink>;
    static constexpr u32 kPendingLinks = 32;
    AuPendingList m_pendingList;
    AuPendingList m_pausedList;
    u32 m_uPlayAndContinueLookAhead = 1;
    // Play-and-continue records EnqueueOrExecute runs at once, one within another (audio thread,
    // or under g_csMain). Past the bound each such item costs the stack a play of its own.
    static constexpr u32 kMaxItemsRunAtOnce = 8;
    u32 m_uItemsRunning = 0;

    struct PendingFilter;
    bool InsertPending(CAuPendingAction* record) noexcept;
    // Counts the record on its playing ID and keeps its action; its launch frame is now and its
    // offset the delay's part of a frame: returns the delay's whole frames.
    u32 AcceptRecord(CAuPendingAction* record) noexcept;
    void MoveToPaused(CAuPendingAction* record, u32 level) noexcept;
    void MoveToPending(CAuPendingAction* record) noexcept;
    void ExecuteAndFree(CAuPendingAction* record) noexcept;
    void RemoveRecord(CAuPendingAction* record) noexcept;
    template <class Accept> void RemoveFrom(AuPendingList& list, Accept accept) noexcept;
    enum PendingLists : u32 { kPendingList = 1, kPausedList = 2, kBothLists = 3 };
    template <class Doomed> void RemoveWhere(PendingLists lists, Doomed doomed) noexcept;
    void RemoveMatching(const PendingFilter& filter, PendingLists lists) noexcept;
    void PauseMatching(const PendingFilter& filter) noexcept;
    void ResumeMatching(const PendingFilter& filter, bool all, i32 fadeMs = 0,
                        AuCurveInterpolation curve = AuCurveInterpolation_Linear) noexcept;
    // The resume fades that ResumeMatching set on the records it sent back.
    void StartResumeFades() noexcept;
    void StopTransitionsMatching(const PendingFilter& filter) noexcept;
    // Test programs reach the frame counter through it.
    friend class CAuAudioMgrTestAccess;
};

// Made by the engine's initialisation in the default pool.
extern CAuAudioMgr* g_pAudioMgr;

inline AuQueuedMsg* CAuAudioMgr::ReserveInOpenBlock(u16 type, u32 size) {
    AuOpenBlock& open = t_auOpenBlock;
    const u32 at = open.claim;
    const u64 end = at + ((u64{size} + 7) & ~u64{7}); // in 64 bits: no size wraps round
    if (open.generation != m_uGeneration || size < sizeof(AuQueuedMsg) || end > open.limit ||
        m_uWrite.load(std::memory_order_acquire) != open.writeAfter)
        return nullptr;
    AuBlockSlot& slot = m_pSlots[open.slot];
    slot.claim.store(static_cast<u32>(end), std::memory_order_relaxed);
    // Against a closer: it marks the slot, runs a barrier in every thread, then reads the claim.
    // Either it reads this claim, and waits for the record, or this load sees its mark.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (slot.state.load(std::memory_order_relaxed) != u64{open.tag} << 32) [[unlikely]] {
        open.claimed = static_cast<u32>(end);
        return nullptr;
    }
    auto* msg = reinterpret_cast<AuQueuedMsg*>(reinterpret_cast<u8*>(open.block) + at);
    msg->size = static_cast<u16>(end - at);
    msg->type = type;
    open.claim = static_cast<u32>(end);
    open.limit = 0;
    open.pending = msg;
    return msg;
}

inline void CAuAudioMgr::PublishReserved() {
    AuOpenBlock& open = t_auOpenBlock;
    open.pending = nullptr;
    if (open.block) open.limit = open.size;
    m_pSlots[open.slot].published.store((u64{open.tag} << 32) | open.claim, std::memory_order_release);
    // Against the reader's stall (Stalled): a compiler fence is all this side needs.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (m_bReaderStalled.load(std::memory_order_relaxed)) [[unlikely]]
        WakeStalledReader();
}

inline bool CAuAudioMgr::PublishInOpenBlock(AuQueuedMsg* msg) {
    const AuOpenBlock& open = t_auOpenBlock;
    if (msg != open.pending || open.generation != m_uGeneration) return false;
    PublishReserved();
    return true;
}

inline AuQueuedMsg* CAuAudioMgr::ReserveQueue(u16 type, u32 size) {
    if (AuQueuedMsg* msg = ReserveInOpenBlock(type, size)) [[likely]]
        return msg;
    return ReserveSlow(type, size);
}

inline void CAuAudioMgr::PublishMsg(AuQueuedMsg* msg) {
    if (!PublishInOpenBlock(msg)) [[unlikely]]
        PublishAlone(msg);
}
