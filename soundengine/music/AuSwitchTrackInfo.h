// The follower of a switch track in one playing segment: it follows the track's switch or state
// group for the play's game object and keeps the sub-tracks that the current value selects; a
// change of value tells the segment context, which moves the sub-tracks at the track's sync point.
// [audio thread, under g_csMain]
#pragma once

#include "music/AuMusicSwitchTrack.h"
#include "parameters/AuSwitchMgr.h"

class CAuSwitchTrackInfo final : public IAuSwitchTrackFollower, public CAuSwitchAware {
public:
    // The maker that segment contexts use (installed by the music engine's Init): subscribed to
    // the track's group; null without memory (the track stays silent in that segment).
    static IAuSwitchTrackFollower* Make(CAuSegmentCtx& segment, CAuTrackNode& track) noexcept;

    // Holds a reference on the track.
    CAuSwitchTrackInfo(CAuSegmentCtx& segment, CAuTrackNode& track) noexcept;
    ~CAuSwitchTrackInfo();
    CAuSwitchTrackInfo(const CAuSwitchTrackInfo&) = delete;
    CAuSwitchTrackInfo& operator=(const CAuSwitchTrackInfo&) = delete;

    // The group's value for the play's game object, the track's default when it is 0, and the
    // sub-tracks it selects.
    void Start() noexcept;

    CAuTrackNode& Track() noexcept override { return m_track; }
    u32 CurrentValue() const noexcept override;
    u32 NumSelected() const noexcept override;
    u32 Selected(u32 i) const noexcept override;
    void Destroy() noexcept override;
    void SetSwitch(u32 switchID, const AuRTPCKey& key, const CAuRTPCFilter* filter) noexcept override;

private:
    // Every sub-track whose value is `value`, in index order; values listed beyond the track's
    // sub-tracks play no part.
    void Select(u32 value) noexcept;
    // The play's game object: the sequencer's, or before the play starts the switch's above.
    CAuRegisteredObj* GameObject(bool& known) const noexcept;
    // A follower made before its play knew its game object takes the object's value once it does.
    void Settle() const noexcept;

    CAuSegmentCtx& m_segment;
    CAuTrackNode& m_track;
    u16* m_pSubTracks = nullptr; // grown by 16
    u32 m_uCount = 0;
    u32 m_uCapacity = 0;
    u32 m_uValue = 0;
    bool m_bObjectKnown = false;
};
