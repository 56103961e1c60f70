// The playback of one playing segment: the segment context turns the segment's tracks into timed
// sub-track starts and runs them as the music clock passes them; each started sub-track gets a
// track context that starts its clips' sources at their samples and stops them at their ends.
// [audio thread]
#pragma once

#include "music/AuMusicCtx.h"
#include "music/AuMusicNodes.h"
#include "music/AuMusicPlaybackInstance.h"
#include "music/AuMusicSwitchTrack.h"
#include "music/AuMusicTimedList.h"

// Where a track context starts a clip's source; the chain contexts that play segments give it.
class IAuMusicClipStarter {
public:
    // Starts `clip` of the track's node at `sourceOffset` samples into its source, its first
    // sample `frameOffset` samples into the current window. The started source's music-context
    // interface (it joins the track context's children), null when the start fails.
    virtual CAuMusicChild* StartClip(IAuMusicTrackCtx& track, CAuTrackNode& node,
                                     const AuMusicTrackClip& clip, u32 sourceOffset,
                                     i32 frameOffset) noexcept = 0;

protected:
    ~IAuMusicClipStarter() = default;
};

// A clip's automation record at work on the clip's started source.
struct AuMusicAutomationEntry {
    const AuMusicClipAutomation* pRecord;
    CAuMusicChild* pSource; // null until the clip has started
    i64 lPlayAt;            // the clip's play-at on the track's clip timeline
    AuMusicAutomationEntry* pNext;
};

// A timed action of a track context's clip queue.
struct AuMusicClipAction {
    static constexpr u8 kStartClip = 0;
    static constexpr u8 kStopClip = 1;
    AuMusicClipAction* pNext;
    i64 lTime; // on the track's clip timeline
    u8 uKind;
    // Start clip.
    AuMusicTrackClip clip;
    u32 uDurationLeft;
    u32 uSourceOffset;
    u32 uLookAhead;
    AuMusicAutomationEntry* pAutomation; // not active yet; owned
    // Stop clip.
    CAuMusicChild* pSource;
    bool bHasAutomation;
};

class CAuTrackCtx final : public CAuMusicCtx, public IAuMusicTrackCtx {
public:
    // Holds a reference on the node.
    CAuTrackCtx(CAuMusicCtx* parent, CAuTrackNode& node, u32 subTrack, IAuMusicClipStarter& starter) noexcept;
    ~CAuTrackCtx() override;

    // The first time, the clips of the sub-track are scheduled from the start offset on.
    void SetPlaying() noexcept override;
    // Runs the clip actions due before position + n on the clip timeline (late ones included).
    void ProcessWindow(i64 position, u32 length) noexcept;

    CAuMusicCtx& TrackContext() noexcept override { return *this; }
    void DropQueuedActions(CAuMusicChild* source) noexcept override;
    bool VirtualReturnPosition(CAuMusicPlaybackInstance* instance, u32 lookAhead,
                               u32& sourcePosition) noexcept override;

    void SetStartOffset(i64 offset) { m_lStartOffset = offset; }
    i64 StartOffset() const { return m_lStartOffset; }
    CAuTrackNode& Node() const { return m_node; }
    u32 SubTrack() const { return m_uSubTrack; }
    const AuMusicClipAction* FirstAction() const { return m_pFirstAction; }
    const AuMusicAutomationEntry* FirstActiveAutomation() const { return m_pActiveAutomation; }

    // The segment context's reference, until the context has stopped.
    bool bHeldBySegment = false;

private:
    void ScheduleClips() noexcept;
    void Enqueue(AuMusicClipAction* action) noexcept;
    void RunAction(AuMusicClipAction& action, i64 windowStart, u32 length) noexcept;
    // The clip's automation records, one entry each, for a source that is not MIDI.
    AuMusicAutomationEntry* MakeAutomation(u32 clipIndex, i64 playAt) const noexcept;
    // Evaluates the entry at `position` on the clip timeline and applies it to its source.
    static void ApplyAutomation(const AuMusicAutomationEntry& entry, i64 position) noexcept;
    // Evaluates, applies and frees the active entries of `source` (every one when null).
    void EndAutomation(const CAuMusicChild* source, i64 position) noexcept;

    CAuTrackNode& m_node;
    IAuMusicClipStarter& m_starter;
    AuMusicClipAction* m_pFirstAction = nullptr;
    AuMusicAutomationEntry* m_pActiveAutomation = nullptr;
    i64 m_lStartOffset = 0;
    i64 m_lPosition = 0; // start of the latest window
    u32 m_uSubTrack;
    bool m_bStarted = false;
};

// A timed action of a segment context: start a sub-track, stop a track context, or refresh a
// switch track's follower.
struct AuMusicSegmentAction {
    static constexpr u8 kStartSubTrack = 0;
    static constexpr u8 kStopTrack = 1;
    static constexpr u8 kRefresh = 2;
    ~AuMusicSegmentAction() {
        if (pTrackCtx) pTrackCtx->Release();
        if (pTrack) pTrack->Release();
    }
    // What the action is about: the track node, the track context or the follower.
    const void* Key() const {
        return uKind == kStartSubTrack ? static_cast<const void*>(pTrack)
               : uKind == kStopTrack   ? static_cast<const void*>(pTrackCtx)
                                       : static_cast<const void*>(pFollower);
    }
    AuMusicSegmentAction* pNext;
    i64 lTime; // from the segment's entry cue
    u8 uKind;
    AuMusicFade fade;
    // Start sub-track: one reference, as a bank may unload the track before its start comes.
    CAuTrackNode* pTrack;
    u32 uSubTrack;
    i64 lSourceOffset;
    // Stop track context: one reference.
    CAuTrackCtx* pTrackCtx;
    // Refresh: the follower's value and selection as the change left them.
    IAuSwitchTrackFollower* pFollower;
    u32 uValue;
    u32 uNumSubTracks;
};

class CAuSegmentCtx final : public CAuMusicCtx {
public:
    // Holds a reference on the node; makes a follower for each switch track.
    CAuSegmentCtx(CAuMusicCtx* parent, CAuSegmentNode& node, IAuMusicClipStarter& starter) noexcept;
    ~CAuSegmentCtx() override;

    // The first time, for every track one start of the sub-track that the track chooses (for a
    // switch track, of each sub-track that its follower selects, then a refresh), at the
    // segment's start offset less its look-ahead.
    void SetPlaying() noexcept override;
    // Drops the queued actions and lets go of the track contexts, which have stopped with it.
    void SetStopped() noexcept override;
    // Plays the window [start, start + length), counted from the entry cue.
    void ProcessWindow(i64 start, u32 length) noexcept;
    // The follower's selection changed: at the track's next sync point the sub-tracks no longer
    // selected stop (after the fade-out lead) and the new ones start (at the fade-in offset, less
    // their look-ahead). Ignored for sync type 8, and when the segment has no sync point left.
    void SwitchChange(IAuSwitchTrackFollower& follower) noexcept;

    // From the entry cue: where the segment starts playing.
    void SetStartOffset(i64 offset) { m_lStartOffset = offset; }
    // Plays from `startOffset` (from the entry cue); the streaming look-ahead that its tracks need
    // there, by which the segment's start comes earlier.
    u32 ScheduleStart(i64 startOffset) noexcept;
    u32 LookAhead() const { return m_uLookAhead; }
    i64 StartOffset() const { return m_lStartOffset; }
    i64 PreEntryDuration() const;
    CAuSegmentNode& Node() const { return m_node; }
    const AuMusicSegmentAction* FirstAction() const { return m_actions.First(); }
    IAuSwitchTrackFollower* FirstFollower() const { return m_pFollowers; }
    // The idle or playing track context of that track and sub-track; null when none.
    CAuTrackCtx* FindTrack(const CAuTrackNode& track, u32 subTrack) const noexcept;

private:
    AuMusicSegmentAction* NewAction(u8 kind, i64 time) noexcept;
    void StartSubTrack(const AuMusicSegmentAction& action) noexcept;
    void RunAction(const AuMusicSegmentAction& action, i64 windowStart) noexcept;
    // The change applied at sync point p, the new sub-tracks needing `lookAhead`.
    void ApplySwitchChange(IAuSwitchTrackFollower& follower, i64 p, i64 lookAhead) noexcept;
    // A context that has stopped is let go of.
    void ReleaseStoppedTracks() noexcept;

    CAuSegmentNode& m_node;
    IAuMusicClipStarter& m_starter;
    CAuTimedList<AuMusicSegmentAction> m_actions;
    IAuSwitchTrackFollower* m_pFollowers = nullptr;
    i64 m_lStartOffset = 0;
    i64 m_lNow = 0; // where the next window starts
    u32 m_uLookAhead = 0;
    bool m_bScheduled = false;
};
