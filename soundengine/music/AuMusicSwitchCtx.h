// The context of a playing music switch container: it follows the groups of the node's decision
// tree for its game object and, when they choose another child, moves to it musically: at the sync
// point of the transition rule in the music that plays, optionally through a transition segment,
// with the rule's fades. Its child records carry the children's start and stop times on the
// switch's own timeline (its parent's timeline less its origin). [audio thread, under g_csMain]
#pragma once

#include "music/AuMusicChainBase.h"
#include "parameters/AuSwitchMgr.h"

class CAuSwitchCtx;
class CAuSwitchMusicNode;

// The value a group takes when none is set: "none".
constexpr u32 AU_SWITCH_VALUE_NONE = 0x2CA33BDB;
static_assert(AU_SWITCH_VALUE_NONE == 0x2CA33BDBu, "FNV-1 of \"none\"");
// A transition searches the music that plays this many times before it takes the fixed rule.
constexpr u32 AU_MUSIC_TRANSITION_HOPS = 64;

// Follows one group of the decision tree for its switch context.
class CAuSwitchGroupFollower final : public CAuSwitchAware {
public:
    CAuSwitchGroupFollower(CAuSwitchCtx& owner, u32 index) : uIndex(index), m_owner(owner) {}
    void SetSwitch(u32 switchID, const AuRTPCKey& key, const CAuRTPCFilter* filter) noexcept override;

    u32 uIndex;
    u32 uValue = AU_SWITCH_VALUE_NONE;

private:
    CAuSwitchCtx& m_owner;
};

// A child of the switch with its times (samples on the switch's timeline).
struct AuSwitchRecord {
    static constexpr u8 kStartPending = 1 << 0;
    static constexpr u8 kStopPending = 1 << 1;
    static constexpr u8 kFadeOutScheduled = 1 << 2;
    // Its child's clock has started: it became current once.
    static constexpr u8 kReached = 1 << 3;

    AuSwitchRecord* pNext;
    CAuMusicChainCtx* pChild; // one reference
    AuUniqueID nodeID;        // 0: silence
    // The child's items from here on do not start (its exit is scheduled); valid with bCut.
    i64 lCut;
    bool bCut;
    i64 lChildStart; // the sync point where the child enters: the record becomes current
    i64 lStart;      // the child starts playing (the sync point less its lead)
    AuMusicFade fadeIn;
    i64 lFadeOutStart;
    i32 lFadeOutMs;
    AuCurveInterpolation eFadeOutCurve;
    u8 uFlags;
};

class CAuSwitchCtx final : public CAuMusicChainCtx {
public:
    // Made under `parent` (null: a root) and initialised for the key's game object, with one
    // reference for the caller; null when it cannot be (nothing is left then). A switch entered
    // because `heardGroup` changed takes `heardValue` as that group's value: the state manager
    // tells its followers before it stores the new state.
    static CAuSwitchCtx* Create(CAuMusicCtx* parent, CAuSwitchMusicNode& node, const AuRTPCKey& key,
                                AuUniqueID heardGroup = 0, u32 heardValue = 0) noexcept;

    CAuSwitchCtx(CAuMusicCtx* parent, CAuSwitchMusicNode& node, const AuRTPCKey& key) noexcept;
    ~CAuSwitchCtx() override;

    // The group followers subscribed (2 or 52 when one cannot be), then the first child: a root
    // starts on silence and moves at once to the chosen child through its rule; a child context
    // starts on the chosen child.
    AURESULT Init(AuUniqueID heardGroup = 0, u32 heardValue = 0) noexcept;

    // A group's value changed (from its follower).
    void OnSwitch(CAuSwitchGroupFollower& follower, u32 value, const AuRTPCKey& key,
                  const CAuRTPCFilter* filter) noexcept;
    // The ancestors' transitions are over: a change that waited for them is made now.
    void ParentReady() noexcept;
    bool InTransition() const { return m_pPending != nullptr; }
    bool AncestorInTransition() const noexcept;

    // The per-frame walk over the records.
    void ProcessChainWindow(u64 start, u32 length, const AuMusicCut& cut) noexcept override;
    // Entry preparation: the first record's child enters at the switch's time 0.
    i64 ComputeEntry(const AuMusicTransitionRule* rule, i64 position, const AuMusicSeekRequest* seek,
                     u32 cueFilter, u32& markerID) noexcept override;
    // Idle: ends at once. Playing: fades out over the time from its start to `position` and stops.
    void CancelAtPosition(u64 position) noexcept override;
    void Commit() noexcept override;
    // A rule's jump goes to the child this switch enters, which answers for it.
    AURESULT JumpToPlaylistItem(u32 itemID) noexcept override;
    // From idle, the first record's child starts at once.
    void SetPlaying() noexcept override;
    // The followers go, every record and its child go, then the base's end.
    void SetStopped() noexcept override;

    AURESULT GetSegmentInfo(AuSegmentInfo& info) noexcept override;
    // Refused for a child context and unless playing; the chosen child enters at the position.
    bool SeekTime(i32& ms, bool nearestMarker) noexcept override;
    bool SeekPercent(f32& fraction, bool nearestMarker) noexcept override;
    bool TakeSegmentChanged() noexcept override;

    // The sequencer's questions, answered by the chain that holds the item.
    CAuMusicChainItem* PlayingItem() noexcept override;
    CAuMusicChainItem* NextItem(CAuMusicChainItem* item) noexcept override;
    bool HoldsItem(CAuMusicChainItem* item) noexcept override { return OwnerOf(item) != nullptr; }
    IAuMusicNode* ItemNode(CAuMusicChainItem* item) noexcept override;
    u32 StateSyncTypes(CAuMusicChainItem* item, AuUniqueID groupID, u32* types, u32 max) noexcept override;
    bool NextSyncPosition(CAuMusicChainItem* item, u32 syncType, u32 cueFilter, u64 from,
                          u64& position) noexcept override;
    bool ItemSegment(CAuMusicChainItem* item, AuMusicSegmentTimes& segment) noexcept override;
    bool FindStinger(CAuMusicChainItem* item, AuUniqueID triggerID,
                     AuMusicStinger& stinger) noexcept override;

    // The chain that plays beneath `context`, through the current records of nested switches;
    // null beyond the cursor's depth.
    static CAuMusicChainCtx* PlayingChain(CAuMusicChainCtx* context) noexcept;

    CAuSwitchMusicNode& SwitchNode() const { return m_node; }
    const AuRTPCKey& Key() const { return m_key; }
    const AuSwitchRecord* FirstRecord() const { return m_pFirst; }
    const AuSwitchRecord* CurrentRecord() const { return m_pCurrent; }
    const AuSwitchRecord* PendingRecord() const { return m_pPending; }
    u32 NumFollowers() const { return m_uNumFollowers; }
    const CAuSwitchGroupFollower& Follower(u32 i) const { return *m_ppFollowers[i]; }
    bool WaitsForAncestors() const { return (m_uFlags & kWaiting) != 0; }

private:
    static constexpr u8 kWaiting = 1 << 0;
    static constexpr u8 kInitialising = 1 << 1;

    // Samples on the switch's timeline where the next window starts.
    i64 Now() const noexcept;
    // The node the groups' values lead to (0: none).
    AuUniqueID ChooseChild() noexcept;
    // The child context of that node, silence for 0, an unknown node or a failed creation; null
    // only when not even silence can be made.
    CAuMusicChainCtx* MakeChild(AuUniqueID nodeID) noexcept;
    CAuMusicChainCtx* MakeSilence() noexcept;
    // The node's own context under the switch; null when there is none.
    CAuMusicChainCtx* MakeNodeChild(AuUniqueID nodeID) noexcept;
    // Chooses and moves to the chosen child.
    void Change(const AuMusicSeekRequest* seek) noexcept;
    void Transition(AuUniqueID targetID, CAuMusicChainCtx* child, const AuMusicSeekRequest* seek) noexcept;
    // One search of the rule's sync point in the music that plays and, when found, the records
    // that enter there (the child keeps its reference when nothing was scheduled).
    bool Hop(const AuMusicTransitionRule& rule, AuMusicCursor& cursor, i64 base, i64 now,
             CAuMusicChainCtx* child, AuUniqueID targetID, const AuMusicSeekRequest* seek,
             i64& sync) noexcept;
    // The last record leaves at `sync` by the source side given.
    void ScheduleExit(i64 now, i64 sync, u32 fadeOutMs, u32 curve, u32 offset, u32 syncType, bool postExit,
                      AuMusicChainItem* item) noexcept;
    void Enter(AuSwitchRecord& record, i64 sync, i64 lead, u32 fadeInMs, u32 curve, u32 offset) noexcept;
    static CAuMusicChainCtx* FindOwner(CAuMusicChainCtx* context, CAuMusicChainItem* item,
                                       u32 depth) noexcept;
    // The record's music can still be left: silence always; a chain while idle or playing and
    // short of its end marker; a switch as its current record's child.
    bool CanBeLeft(const AuSwitchRecord& record) const noexcept;
    // A fade-out under way is reversed over `reverseMs` (-1: the time spent fading), else the
    // pending stop is cancelled; the fade-out and the cut are cleared.
    void GiveUpExit(AuSwitchRecord& record, i64 now, i64 limit) noexcept;
    AuSwitchRecord* NewRecord(CAuMusicChainCtx* child, AuUniqueID nodeID) noexcept;
    void Append(AuSwitchRecord* record) noexcept;
    // Ends the record's child and frees it.
    static void FreeRecord(AuSwitchRecord* record) noexcept;
    static void DropChild(CAuMusicChainCtx* child) noexcept;
    void BecomeCurrent(AuSwitchRecord& record) noexcept;
    void TellChildrenReady() noexcept;
    void Teardown() noexcept;
    // The chain beneath the records that holds `item`; null when none.
    CAuMusicChainCtx* OwnerOf(CAuMusicChainItem* item) noexcept;

    CAuSwitchMusicNode& m_node;
    AuRTPCKey m_key;
    CAuSwitchGroupFollower** m_ppFollowers = nullptr;
    u32 m_uNumFollowers = 0;
    AuSwitchRecord* m_pFirst = nullptr;
    AuSwitchRecord* m_pLast = nullptr;
    AuSwitchRecord* m_pCurrent = nullptr;
    AuSwitchRecord* m_pPending = nullptr;
    u8 m_uFlags = 0;
    bool m_bSegmentChanged = false;
    // The change being answered (group 0: none), handed to nested switches made meanwhile.
    AuUniqueID m_heardGroup = 0;
    u32 m_heardValue = 0;
};
