// The context that plays a music playlist: a chain of the segments that its playlist walk gives,
// each laid out after the one before with the transition rule between the two (sync point, fades,
// pre-entry, post-exit, an optional transition segment), always a few items ahead of what plays so
// that each segment enters on its sample. It is a root when the playlist node plays by itself, or
// a child of a switch context. [audio thread]
//
// Its creator makes it, adds the first reference, calls Init (and, for a jump, JumpToItem), enters
// the chain through the chain base's ComputeEntry (a root: Start) and commits it once it plays.
#pragma once

#include "music/AuMusicChainBase.h"
#include "music/AuMusicPlaylistIterator.h"

class CAuSequenceCtx final : public CAuMusicChainCtx {
public:
    // Items laid out beyond the one in use before the chain is far enough ahead.
    static constexpr u32 kItemsAhead = 3;
    // Preparations in one call beyond which the playlist is given up (segments that take no time).
    static constexpr u32 kMaxPreparations = 64;

    // Holds a reference on the node. The count starts at 0, as for every context.
    CAuSequenceCtx(CAuMusicCtx* parent, CAuPlaylistMusicNode& node) noexcept;
    ~CAuSequenceCtx() override;

    // The walk stands on the first segment (the playing ID's playlist-select callback asked), whose
    // item is laid out with the following ones. 2 when nothing can play (an empty playlist, no
    // memory, or a playlist that cannot be laid out).
    AURESULT Init(AuPlayingID playingID) noexcept;
    // Whether the first item's rule plays its pre-entry, and where its rule enters it (from its
    // entry cue): where the chain starts.
    bool FirstPlaysPreEntry() const { return m_bFirstPreEntry; }
    i64 FirstEntry() const { return m_lFirstEntry; }
    // A root's entry into its chain, placed at the sequencer's next window.
    void Start() noexcept;
    // Item 0 keeps the first item; any other clears the chain and lays it out again from that
    // playlist item. A failure ends the context through its error operation (and answers 2).
    AURESULT JumpToItem(u32 itemID) noexcept;
    // The changes the walk made to step groups stand from now on.
    void Commit() noexcept override { m_iterator.Commit(); }
    // A switch's rule sends this child to one of its items (JumpToItem).
    AURESULT JumpToPlaylistItem(u32 itemID) noexcept override { return JumpToItem(itemID); }
    // No further items: the last one laid out.
    AuMusicChainItem* StopPreparation() noexcept;

    bool MoreSegments() const { return m_bMoreSegments; }
    bool HasFailed() const { return m_bFailed; }
    CAuPlaylistMusicNode& PlaylistNode() const { return m_node; }
    const CAuMusicPlaylistIterator& Iterator() const { return m_iterator; }

    // The chain base's slots.
    bool ExtendChain() noexcept override;
    void PrepareItems(u64 position) noexcept override;

    AURESULT GetSegmentInfo(AuSegmentInfo& info) noexcept override;
    // Playlists do not seek.
    bool SeekTime(i32&, bool) noexcept override { return false; }
    bool SeekPercent(f32&, bool) noexcept override { return false; }
    bool TakeSegmentChanged() noexcept override;

protected:
    void PrepareWindow(i64 start, u32 length) noexcept override;
    void OnItemReached(AuMusicChainItem& item) noexcept override;

private:
    // The source and destination sides of one step, from a rule or a transition segment.
    struct Step {
        u32 uSyncType;
        u32 uSourceCueFilter;
        AuMusicFade fadeOut;
        i32 lFadeOutOffset;
        bool bPlayPostExit;
        const AuMusicTransitionRule* pDestination; // entry type, cue filter, fade-in, pre-entry
    };

    // Lays out the next segment (or the end). 2 when the step fails.
    AURESULT ScheduleNext() noexcept;
    // The previous item stops by `step`; the segment of `segmentID` follows at its sync point.
    // `required`: a segment that cannot be had fails the step rather than ending the playlist.
    AURESULT ScheduleSegment(const Step& step, AuUniqueID segmentID, bool required) noexcept;
    // The chain holds an item after `position` and enough items beyond the one in use.
    bool FarEnough(i64 position) const noexcept;
    // The error operation: nothing more is laid out and the context stops (at its next window when
    // it plays).
    void Fail(const char* why) noexcept;

    CAuPlaylistMusicNode& m_node;
    CAuMusicPlaylistIterator m_iterator;
    i64 m_lLastEntry = 0;  // where the last item's segment was entered, from its entry cue
    i64 m_lFirstEntry = 0; // the same for the first item
    bool m_bMoreSegments = true;
    bool m_bPlaying = true;
    bool m_bPositioned = false; // the walk stands on a segment not laid out yet
    bool m_bFirstPreEntry = false;
    bool m_bFailed = false;
    bool m_bSegmentChanged = false;
};
