// What a playback instance that feeds motion devices keeps beside its voice: the motion level
// (two dB values whose difference is the level), and per player the gain its listener hears the
// voice with this frame. From the default pool; audio thread only.
#pragma once

#include <AU/AuTypes.h>

constexpr u32 AU_NUM_MOTION_PLAYERS = 4;
// The frames of every motion buffer: a motion voice's, a motion bus's and a motion output's.
constexpr u16 AU_MOTION_VOICE_FRAMES = 8;

struct AuMotionFeed {
    // Parameter 29 raises the level, parameter 30 lowers it (both dB).
    f32 fLevels[2];
    f32 fGains[AU_NUM_MOTION_PLAYERS];
    // Bits 0-2 the channel layout, bit 3 always set.
    u32 uFlags;
    u32 uPlayers;

    static constexpr u32 kFlagMade = 1u << 3;

    // The layout bits are kept only when both the node and the instance ask for them, else 1.
    // Null when the default pool is exhausted: the voice then goes on without a feed.
    static AuMotionFeed* Create(u32 layoutBits, u32 players, bool nodeFlag, bool instanceFlag) noexcept;
    static void Destroy(AuMotionFeed* feed) noexcept;

    // The level difference as a gain (boosts allowed), times the player's gain, times `level`.
    f32 GetChannelGain(f32 level, u32 player) const noexcept;
    // Each player of the mask takes `gain` when it hears the voice louder through it.
    void UpdateChannelGains(u32 players, f32 gain) noexcept;
    void ResetChannelGains() noexcept;
};
