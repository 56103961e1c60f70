// The chain context base: a root that lays segments out on its own timeline, one chain item each
// (with its start and stop positions and fades), plays them window by window, cancels them at a
// cut, and answers the sequencer from the item that plays. The segment-chain, sequence and silent
// contexts derive from it. AuMusicCursor walks the items, down through nested chains. [audio thread]
#pragma once

#include "memory/AuArray.h"
#include "music/AuMusicClipStarter.h"
#include "music/AuMusicCtx.h"

class CAuMusicSequencer;
class CAuSegmentCtx;
class CAuSegmentNode;
struct AuMusicTransitionRule;

// Milliseconds for samples at the output rate, rounded half away from zero.
i32 AuMusicSamplesToMs(i64 samples);

// One segment on a chain's timeline (its entry cue at `lTime`), or an end marker without a segment.
// Positions are counted on the item's own timeline, from the segment's entry cue.
class AuMusicChainItem : public CAuMusicChainItem {
public:
    static constexpr u8 kStartPending = 1 << 0;
    static constexpr u8 kStopPending = 1 << 1;
    // Its start was suppressed, or its segment faded out, by a cancelling window.
    static constexpr u8 kCancelled = 1 << 2;

    // Takes a reference on the segment context (null: an end marker).
    explicit AuMusicChainItem(CAuSegmentCtx* segment) noexcept;
    ~AuMusicChainItem();
    AuMusicChainItem(const AuMusicChainItem&) = delete;
    AuMusicChainItem& operator=(const AuMusicChainItem&) = delete;

    // The segment starts playing from `startOffset` (from its entry cue), entered at `entry`; its
    // tracks' look-ahead L moves the start earlier. The time needed before the entry: L + e - s
    // (0 without a segment, where the start becomes e).
    i64 ScheduleStart(i64 entry, i64 startOffset) noexcept;
    void SetStartFade(const AuMusicFade& fade) noexcept;
    // A stop before the start moves to the start and its fade shortens by the difference.
    void SetStop(i64 position, const AuMusicFade& fade) noexcept;
    // Fades the segment out over what it has played up to `position`; the item is cancelled.
    void Cancel(i64 position) noexcept;
    // Cancels a playing segment; clears an item that plays nothing or is cancelled already.
    void CancelAt(i64 position, CAuMusicSequencer* sequencer) noexcept;
    // Drops the pending bits and the scheduled entries (held state changes go to the engine,
    // applied unless cancelled) and lets go of the segment, which ends unless it is ending already.
    void Clear(CAuMusicSequencer* sequencer) noexcept;
    // The entries after `from` and the stingers exactly at it move to the head of `list`, so that
    // their order is reversed; state changes exactly at `from` stay.
    void TakeOutEntries(u64 from, AuMusicScheduledEntry*& list) noexcept;

    CAuSegmentCtx* Segment() const { return pSegment; }
    CAuSegmentNode* SegmentNode() const;

    AuMusicChainItem* pNext = nullptr;
    i64 lTime = 0; // on the chain's timeline
    AuUniqueID segmentID = 0;
    i64 lStartPosition = 0;
    AuMusicFade startFade;
    i64 lStopPosition = 0;
    AuMusicFade stopFade;
    u8 uFlags = 0;
    // The segment's markers from its entry cue, for the sync notifications.
    AuArray<AuMusicMarker> markers;

private:
    CAuSegmentCtx* pSegment; // one reference
};

// A window's cut: items at or after the position (on the sequencer's clock) are cancelled.
struct AuMusicCut {
    u64 uPosition = 0;
    bool bSet = false;
};

// A seek asked of an entry computation: samples from the entry cue, or a fraction of the active
// duration.
struct AuMusicSeekRequest {
    f64 value = 0.0;
    bool bPercent = false;
};

class CAuMusicChainCtx : public CAuMusicTopCtx {
public:
    CAuMusicChainCtx(CAuMusicCtx* parent, IAuMusicNode* node) noexcept;
    ~CAuMusicChainCtx() override;

    // The sequencer's windows carry no cut.
    void ProcessWindow(u64 start, u32 length) noexcept override { ProcessChainWindow(start, length, {}); }

    // The chain base's own slots, in their order.
    virtual void ProcessChainWindow(u64 start, u32 length, const AuMusicCut& cut) noexcept;
    // Enters the chain: without a rule at `position` (the segment from there, entered at
    // max(position, 0)); with the rule's destination part at the position, the seek or the entry
    // type's choice. The time needed before the entry, in samples.
    virtual i64 ComputeEntry(const AuMusicTransitionRule* rule, i64 position, const AuMusicSeekRequest* seek,
                             u32 cueFilter, u32& markerID) noexcept;
    // The item after `item`, the chain extended when it is the last; null at the end.
    virtual AuMusicChainItem* StepItem(AuMusicChainItem* item) noexcept;
    // Idle: stops at once. Playing: every item is cancelled at that position (sequencer's clock).
    virtual void CancelAtPosition(u64 position) noexcept;
    // A further item after the last; false when none can follow.
    virtual bool ExtendChain() noexcept { return false; }
    // Items laid out up to `position` on the chain's timeline.
    virtual void PrepareItems(u64 position) noexcept { static_cast<void>(position); }
    // An item is about to be cleared and freed.
    virtual void OnItemRemoved(AuMusicChainItem& item) noexcept { static_cast<void>(item); }
    // A switch's transition rule sends a playlist child to one of its items: 2 here, where the
    // chain plays no playlist.
    virtual AURESULT JumpToPlaylistItem(u32 itemID) noexcept {
        static_cast<void>(itemID);
        return AuResultFail;
    }
    // Its creator keeps it: what the chain chose while it was being laid out stands.
    virtual void Commit() noexcept {}
    // A chain that an item plays in place of a segment (the switch's children); null here.
    virtual CAuMusicChainCtx* ItemChain(AuMusicChainItem& item) noexcept {
        static_cast<void>(item);
        return nullptr;
    }

    // Every item cleared and freed, then the root's stop.
    void SetStopped() noexcept override;
    // Held state changes of the items apply at once; stingers stay.
    void OnPaused() noexcept override;

    // The sequencer's questions, from the item's segment.
    CAuMusicChainItem* PlayingItem() noexcept override;
    CAuMusicChainItem* NextItem(CAuMusicChainItem* item) noexcept override;
    bool HoldsItem(CAuMusicChainItem* item) noexcept override;
    IAuMusicNode* ItemNode(CAuMusicChainItem* item) noexcept override;
    u32 StateSyncTypes(CAuMusicChainItem* item, AuUniqueID groupID, u32* types, u32 max) noexcept override;
    bool NextSyncPosition(CAuMusicChainItem* item, u32 syncType, u32 cueFilter, u64 from,
                          u64& position) noexcept override;
    bool ItemSegment(CAuMusicChainItem* item, AuMusicSegmentTimes& segment) noexcept override;
    bool FindStinger(CAuMusicChainItem* item, AuUniqueID triggerID,
                     AuMusicStinger& stinger) noexcept override;
    CAuMusicCtx* CreateStingerContext(AuUniqueID segmentID, u32& length) noexcept override;
    void ProcessStinger(CAuMusicCtx& stinger, i64 position, u32 length) noexcept override;
    void CancelStinger(CAuMusicCtx& stinger, i64 position) noexcept override;

    // A new item at `time` with its segment context (counted; null: an end marker). Null without
    // memory.
    AuMusicChainItem* AppendItem(i64 time, CAuSegmentCtx* segment) noexcept;
    // Every item cleared and freed (the item-removal slot first).
    void ClearItems() noexcept;
    // The entries of every item after `from` (and stingers at it), reversed, as one list.
    AuMusicScheduledEntry* TakeOutEntries(u64 from) noexcept;

    AuMusicChainItem* FirstItem() const { return m_pFirst; }
    AuMusicChainItem* LastItem() const { return m_pLast; }
    // The item that plays now: the latest started one whose segment has not stopped, else the
    // first one still to start.
    AuMusicChainItem* CurrentItem() const noexcept;
    // The chain's time 0 on its parent's timeline (the sequencer's clock for a root).
    i64 Origin() const { return m_lOrigin; }
    void SetOrigin(i64 origin) { m_lOrigin = origin; }
    // Where the entry computation entered the chain, on its timeline.
    i64 TimeOffset() const { return m_lTimeOffset; }
    // The chain's time 0 on the sequencer's clock, the origins of the enclosing chains added.
    i64 ClockOrigin() const noexcept;
    IAuMusicClipStarter& Starter() { return m_starter; }

protected:
    // Called before the items play a window ([start, start + length) on the chain's timeline).
    virtual void PrepareWindow(i64 start, u32 length) noexcept {
        static_cast<void>(start);
        static_cast<void>(length);
    }
    // An item's time falls in the window being played.
    virtual void OnItemReached(AuMusicChainItem& item) noexcept { static_cast<void>(item); }
    // After the items: a playing chain whose segments have all ended or are ending stops with them.
    virtual void StopBookkeeping(i64 start, u32 length) noexcept;

private:
    void ProcessItem(AuMusicChainItem& item, u64 clockStart, i64 start, u32 length, bool cancelling) noexcept;
    void RemoveFinishedHead() noexcept;
    void FreeItem(AuMusicChainItem* item) noexcept;

    CAuMusicVoiceStarter m_starter;
    AuMusicChainItem* m_pFirst = nullptr;
    AuMusicChainItem* m_pLast = nullptr;
    i64 m_lOrigin = 0;
    i64 m_lTimeOffset = 0;
};

// Silence where a switch resolves to nothing: one end marker at 0, started at once, and no end of
// its own (its parent stops it).
class CAuSilentCtx final : public CAuMusicChainCtx {
public:
    CAuSilentCtx(CAuMusicCtx* parent, IAuMusicNode* node) noexcept : CAuMusicChainCtx(parent, node) {}
    // The end marker; 2 without memory.
    AURESULT Init() noexcept;
    bool IsInitialised() const { return m_bInitialised; }

    AURESULT GetSegmentInfo(AuSegmentInfo& info) noexcept override;
    bool SeekTime(i32&, bool) noexcept override { return false; }
    bool SeekPercent(f32&, bool) noexcept override { return false; }
    bool TakeSegmentChanged() noexcept override { return false; }

protected:
    void StopBookkeeping(i64, u32) noexcept override {}

private:
    bool m_bInitialised = false;
};

// A walk over chain items for one query, from a root down through nested chains.
class AuMusicCursor {
public:
    static constexpr u32 kMaxDepth = 32;

    // `fromFirst`: start at each chain's first item rather than the one that plays now.
    explicit AuMusicCursor(bool fromFirst = false) : m_bFromFirst(fromFirst) {}

    // False when the chain holds no item.
    bool Start(CAuMusicChainCtx& top) noexcept;
    // The next item of the current chain (built when the chain can extend); false at its end.
    bool Next() noexcept;

    AuMusicChainItem* Item() const { return m_pItem; }
    CAuMusicChainCtx* Owner() const { return m_depth ? m_path[m_depth - 1] : nullptr; }
    u32 Depth() const { return m_depth; }
    bool IsLast() const { return m_bLast; }
    bool IsSilent() const { return m_bSilent; }
    CAuSegmentNode* SegmentNode() const;
    AuUniqueID SegmentID() const;
    // The item's entry cue on the sequencer's clock.
    i64 ItemStart() const;
    // The first sync point of the type at or after `position` (sequencer's clock) in the current
    // item: 2 when the segment has none (or a silent item, unless immediate or `anyOnSilent`), 3
    // when it lies beyond an item that another follows.
    AURESULT FindSync(u64 position, u32 syncType, u32 cueFilter, bool anyOnSilent, u64& found) const noexcept;

private:
    void Descend(CAuMusicChainCtx& chain) noexcept;
    void Settle() noexcept;

    CAuMusicChainCtx* m_path[kMaxDepth] = {};
    u32 m_depth = 0;
    AuMusicChainItem* m_pItem = nullptr;
    bool m_bLast = false;
    bool m_bSilent = false;
    bool m_bFromFirst;
};
