// What a playing segment needs of a switch track's follower: the track's current switch value and
// the sub-tracks it selects. The follower tells its segment context (SwitchChange) when they
// change; the segment context makes one per switch track through the installed maker and destroys
// it with itself. [audio thread]
#pragma once

#include <AU/AuTypes.h>

class CAuSegmentCtx;
class CAuTrackNode;

class IAuSwitchTrackFollower {
public:
    virtual CAuTrackNode& Track() noexcept = 0;
    virtual u32 CurrentValue() const noexcept = 0;
    // The selected sub-tracks, in index order.
    virtual u32 NumSelected() const noexcept = 0;
    virtual u32 Selected(u32 i) const noexcept = 0;
    // The segment context lets go of it.
    virtual void Destroy() noexcept = 0;

    IAuSwitchTrackFollower* pNextFollower = nullptr;

protected:
    ~IAuSwitchTrackFollower() = default;
};

// Makes the follower of a switch track for a new segment context; null: the track plays nothing.
using AuSwitchFollowerMaker = IAuSwitchTrackFollower* (*)(CAuSegmentCtx& segment, CAuTrackNode& track);

// Without a maker, switch tracks play nothing.
void AuSetSwitchFollowerMaker(AuSwitchFollowerMaker maker) noexcept;
AuSwitchFollowerMaker AuGetSwitchFollowerMaker() noexcept;
