// The root that plays one music segment by itself: a chain of the segment's item, stopped at the
// segment's end, and an end marker at its exit cue. It seeks by restarting the chain at the new
// position and reports the playing position from the segment node. [audio thread]
#pragma once

#include "music/AuMusicChainBase.h"
#include "music/AuMusicNodes.h"

class CAuSegmentChainCtx final : public CAuMusicChainCtx {
public:
    // Holds a reference on the node. The count starts at 0, as for every context.
    CAuSegmentChainCtx(CAuMusicCtx* parent, CAuSegmentNode& node) noexcept;
    ~CAuSegmentChainCtx() override;

    // Plays from `position` samples from the entry cue (the pre-entry from minus its length),
    // placed at the sequencer's next window. 2 at or past the segment's end, or without memory.
    AURESULT Start(i64 position) noexcept;
    // The segment's item and the end marker, not yet entered (a switch's child enters through
    // its transition rule). 2 without memory.
    AURESULT LayOut() noexcept;

    AURESULT GetSegmentInfo(AuSegmentInfo& info) noexcept override;
    // Refused unless idle or playing; a seek that cannot play stops the context.
    bool SeekTime(i32& ms, bool nearestMarker) noexcept override;
    bool SeekPercent(f32& fraction, bool nearestMarker) noexcept override;
    bool TakeSegmentChanged() noexcept override;

    // The segment's context while its item plays it.
    CAuSegmentCtx* Segment() const { return FirstItem() ? FirstItem()->Segment() : nullptr; }
    // The entry cue on the music clock (negative after a seek past the clock).
    i64 EntryClock() const { return Origin(); }

private:
    // Where the next window starts on the music clock.
    u64 NextWindowClock() const;
    // Plays again from `position`, which a snap moves onto the nearest marker.
    bool Seek(i64& position, bool nearestMarker) noexcept;

    CAuSegmentNode& m_node;
    bool m_bSegmentChanged = false;
};
