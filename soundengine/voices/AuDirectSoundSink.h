// The DirectSound output sink, the fall-back when XAudio2 cannot start: the device mix goes as
// 16-bit PCM into one looping secondary buffer of refill-count buffers, and the room in it is found
// by polling the play cursor. Nothing calls back; the audio thread's wait time-out paces it.
#pragma once

#include "voices/AuSink.h"

#include <dsound.h>

class CAuDirectSoundSink final : public CAuBufferedSink {
public:
    CAuDirectSoundSink() : CAuBufferedSink(AuSinkKind_DirectSound) {}

    // Game thread at start, audio thread when sinks are restored. 1; 2 when the device, its
    // buffers or a stereo format fail; 52 when the sink buffer cannot be had. The caller then calls
    // Term.
    AURESULT Init(const AuPlatformInitSettings& platform, u32 channelMask);
    AURESULT Term(AU::IAuPluginMemAlloc* allocator) override;
    AURESULT Start() override;
    // [audio thread] Whole buffers of room in the ring; 2 when the cursors cannot be read.
    AURESULT IsDataNeeded(u32& buffers) noexcept override;
    bool IsStarved() noexcept override { return m_bStarved != 0; }
    void ResetStarved() noexcept override { m_bStarved = 0; }
    // [audio thread] Each fills one buffer's region at the write offset; a region that cannot be
    // locked is skipped and the offset stays.
    AURESULT WriteMix() noexcept override;
    AURESULT WriteSilence() noexcept override;
    u32 GetWaitTimeout() noexcept override;
    IDirectSound8* GetDirectSoundInstance() override { return m_pDirectSound; }

    // [audio thread] Reads the cursors: the room in frames, and the starved flag when the play
    // cursor ran past what was written. 1, or 2 when the cursors cannot be read.
    AURESULT Poll(u32& freeFrames) noexcept;

    u32 BufferBytes() const { return m_uBufferBytes; }
    u32 WriteOffset() const { return m_uWriteOffset; }
    u32 FreeBytes() const { return m_uFreeBytes; }
    u32 BlockBytes() const { return m_uBlockBytes; }
    IDirectSoundBuffer8* SecondaryBuffer() const { return m_pSecondary; }

private:
    // Sets the primary format, plays it and makes the secondary buffer for this mask; 1 or 2, and
    // nothing of the secondary left on failure.
    AURESULT OpenBuffers(const AuPlatformInitSettings& platform, u32 mask);
    // Fills the next region with `samples` (null: silence) and moves the offset on.
    AURESULT WriteRegion(const f32* samples) noexcept;

    IDirectSound8* m_pDirectSound = nullptr;
    IDirectSoundBuffer* m_pPrimary = nullptr;
    IDirectSoundBuffer8* m_pSecondary = nullptr;
    u32 m_uBufferBytes = 0;
    u32 m_uWriteOffset = 0;
    u32 m_uLastPlayCursor = 0;
    u32 m_uLastWriteCursor = 0;
    u32 m_uFreeBytes = 0;
    // Written and not yet played: the cursors alone cannot tell an empty ring from a full one.
    u32 m_uBytesAhead = 0;
    u32 m_uBlockBytes = 0;
    u8 m_bStarved = 0;
};

// Made by the factory after XAudio2; null when DirectSound cannot play.
CAuSinkBase* AuCreateDirectSoundSink(const AuPlatformInitSettings& platform, u32 channelMask);

// [audio thread] The device conversion: each sample limited to -1.0 to 1.0, times 32767, rounded to
// nearest; a NaN becomes 0.
void AuConvertFloatTo16(const f32* src, i16* dst, u32 samples) noexcept;
