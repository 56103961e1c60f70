/*
 * Creates, reads and updates a motion feed. Create builds it in the default pool with every player
 * gain at 1, flags from the layout bits or 1, plus the made bit (layout 5 with both flags gives
 * 13, else 9).
 */
#include "voices/AuMotionFeed.h"

#include "parameters/AuFastMath.h"

#include <AU/MemoryMgr.h>

#include <new>

AuMotionFeed* AuMotionFeed::Create(u32 layoutBits, u32 players, bool nodeFlag, bool instanceFlag) noexcept {
    void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuMotionFeed));
    if (!block) return nullptr;
    auto* feed = new (block) AuMotionFeed{};
    for (f32& gain : feed->fGains)
        gain = 1.0f;
    feed->uPlayers = players;
    feed->uFlags = ((nodeFlag && instanceFlag ? layoutBits : 1u) & 7u) | kFlagMade;
    return feed;
}

void AuMotionFeed::Destroy(AuMotionFeed* feed) noexcept {
    if (feed) AU::MemoryMgr::Free(g_DefaultPoolId, feed);
}

f32 AuMotionFeed::GetChannelGain(f32 level, u32 player) const noexcept {
    if (player >= AU_NUM_MOTION_PLAYERS) return 0.0f;
    return AuDbToLinearSafe(fLevels[0] - fLevels[1]) * fGains[player] * level;
}

void AuMotionFeed::UpdateChannelGains(u32 players, f32 gain) noexcept {
    // Keeps each masked player's loudest gain; ResetChannelGains zeroes them so the next round
    // starts from 0.
    for (u32 p = 0; p < AU_NUM_MOTION_PLAYERS; ++p)
        if ((players & (1u << p)) && fGains[p] < gain) fGains[p] = gain;
}

void AuMotionFeed::ResetChannelGains() noexcept {
    for (f32& gain : fGains)
        gain = 0.0f;
}
