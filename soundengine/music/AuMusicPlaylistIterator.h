// The walk of a playing playlist over its item tree: which segment comes next, how often it loops,
// and when the playlist ends. Sequence groups step through their children, random groups draw them
// (by weight or not, with shuffle and avoid-repeat); each group loops as its item says, and the
// game may override each choice through the playlist-select callback. The step groups' positions
// live in their items and last from play to play; until its context is committed the walk keeps a
// copy of each one it changes, so that a look-ahead can be undone. [audio thread]
#pragma once

#include "music/AuMusicNodes.h"

class CAuRandomPlaylistState;

class CAuMusicPlaylistIterator {
public:
    // A level's loops drawn above this are held there.
    static constexpr u32 kMaxLoops = 0xFFFF;
    // Choices in one walk beyond which a tree that yields no segment is given up.
    static constexpr u32 kMaxChoicesPerWalk = 4096;

    CAuMusicPlaylistIterator() = default;
    ~CAuMusicPlaylistIterator() { Clear(); }
    CAuMusicPlaylistIterator(const CAuMusicPlaylistIterator&) = delete;
    CAuMusicPlaylistIterator& operator=(const CAuMusicPlaylistIterator&) = delete;

    // Stands on the first segment of the node's tree (none: the playlist has ended). The playing
    // ID is the one whose playlist-select callback is asked. 2 without memory.
    AURESULT Init(CAuPlaylistMusicNode& node, AuPlayingID playingID) noexcept;
    // The same over a bare tree (no node to follow for a new tree).
    AURESULT Init(AuMusicPlaylistItem& root, AuPlayingID playingID) noexcept;

    // The next segment: the current one again while it has loops left, else the walk goes on.
    // 2 when a level cannot be entered for want of memory (the walk is over then).
    AURESULT Next() noexcept;
    // Stands on the item of that ID (its first segment for a group), every step group's copy put
    // back first. 2 when the tree holds no such item (the walk is over then) or without memory.
    AURESULT JumpTo(u32 itemID) noexcept;
    // The changes to the step groups stand: the copies go and no more are taken.
    void Commit() noexcept;
    // Every level left (the continuous groups' states freed) and the copies destroyed: the step
    // groups' changes stand.
    void Clear() noexcept;

    // 0 once the playlist has ended.
    AuUniqueID SegmentID() const { return m_bValid ? m_segmentID : 0; }
    bool IsValid() const { return m_bValid; }
    // The current segment's loops still to play; 0 for ever.
    u16 SegmentLoops() const { return m_uSegmentLoops; }
    u32 NumLevels() const { return m_levels.Count(); }
    u32 NumBackups() const { return m_backups.Count(); }
    bool IsBackingUp() const { return m_bBackingUp; }

    // An item's loops for one play: its count with the random modifiers drawn (0 for ever).
    static u16 DrawLoops(const AuMusicPlaylistItem& item) noexcept;

private:
    struct Level {
        AuMusicPlaylistItem* pItem;
        CAuPlaylistState* pState;
        u16 uLoopsLeft;
        u8 uFlags;
        bool bPicked;  // step groups: a child was taken in this pass
        bool bYielded; // a segment was found beneath in this pass
    };
    static constexpr u8 kCounted = 1;
    static constexpr u8 kForever = 2;
    static constexpr u8 kOwnsState = 4;

    struct Backup {
        AuMusicPlaylistItem* pItem;
        CAuPlaylistState* pState; // null: the item had none
    };

    static bool IsStep(const AuMusicPlaylistItem& item) { return (item.uLevelMode & 1) != 0; }
    static bool IsRandom(const AuMusicPlaylistItem& item) { return (item.uLevelMode & 2) != 0; }
    static u64 WeightOf(const AuMusicPlaylistItem& group, u32 child) {
        return group.bWeighted ? group.children[child]->uWeight : AU_MUSIC_DEFAULT_WEIGHT;
    }

    // False when the tree was replaced under the walk: the walk is over.
    bool TreeStillThere() noexcept;
    // Enters the group as a new level. 2 without memory.
    AURESULT Push(AuMusicPlaylistItem& group) noexcept;
    void Pop() noexcept;
    void ClearLevels() noexcept;
    // A new state for the group; null without memory.
    static CAuPlaylistState* MakeState(const AuMusicPlaylistItem& group) noexcept;
    // A step group's state is about to change: a copy first while copies are taken.
    bool BackUp(AuMusicPlaylistItem& item) noexcept;
    void RestoreBackups() noexcept;
    void DropBackups() noexcept;
    // One pass of the level is over: false when the level ends there.
    bool SpendLoop(Level& level) noexcept;
    // The level's next child; false when the level has ended.
    bool Choose(Level& level, u32& child) noexcept;
    bool ChooseSequence(Level& level, u32& child) noexcept;
    bool ChooseRandom(Level& level, u32& child) noexcept;
    // A fresh cycle of a random level's state.
    static void NewCycle(const AuMusicPlaylistItem& group, CAuRandomPlaylistState& state) noexcept;
    // The choice of `child` recorded in the random state (played, history, weights).
    static void RecordDraw(const AuMusicPlaylistItem& group, CAuRandomPlaylistState& state,
                           u32 child) noexcept;
    static bool Eligible(const AuMusicPlaylistItem& group, const CAuRandomPlaylistState& state,
                         u32 child) noexcept;
    // Down from the current level to the next segment; the walk is over when none is left.
    AURESULT Walk() noexcept;
    // The path from `group` down to the item of that ID (child indexes, deepest last).
    static bool FindPath(AuMusicPlaylistItem& group, u32 itemID, AuArray<u32>& path, u32 depth) noexcept;
    void SetSegment(const AuMusicPlaylistItem& leaf) noexcept;

    CAuPlaylistMusicNode* m_pNode = nullptr;
    AuMusicPlaylistItem* m_pRoot = nullptr;
    u32 m_uTreeGeneration = 0;
    AuPlayingID m_playingID = 0;
    AuArray<Level> m_levels;
    AuArray<Backup> m_backups;
    AuUniqueID m_segmentID = 0;
    u16 m_uSegmentLoops = 0;
    bool m_bValid = false;
    bool m_bBackingUp = true; // until the owning context is committed
};
