/*
 * Plays the engine's mix through DirectSound. One process-wide IDirectSound8 is shared by
 * reference count, and its primary buffer is set to the chosen 16-bit layout and kept playing.
 * Each sink owns a looping secondary buffer, used as a ring of whole engine frames. After Init and
 * Start, the engine calls IsDataNeeded, whose Poll measures how far the play cursor moved and how
 * many bytes are still queued; it then writes that many frames with WriteMix or WriteSilence, each
 * converting or zeroing one frame at the write offset. Term undoes whatever Init reached.
 */
#include "voices/AuDirectSoundSink.h"

#include "core/AuOutputTiming.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuPcm16.h"

#include <ksmedia.h>

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace {

// One device object serves every DirectSound sink of the process; each sink holds a reference.
IDirectSound8* s_pDirectSound = nullptr;
// Counts the sinks holding the shared object; the last Term clears the pointer so the next Init
// creates a new one.
u32 s_uDirectSoundUsers = 0;

// The largest secondary buffer the device takes.
constexpr u64 kMaxBufferBytes = 0x0FFFFFFF;

// The speaker configuration's low byte decides the layout when none is asked for.
u32 MaskForSpeakerConfig(DWORD config) {
    // A config of 0 plays as 7.1, and quad and the surround configurations as 5.1; any value not
    // listed is stereo.
    switch (config & 0xFF) {
    case 0:
    case DSSPEAKER_7POINT1:
    case DSSPEAKER_7POINT1_SURROUND:
        return AU_SPEAKER_SETUP_7POINT1;
    case DSSPEAKER_QUAD:
    case DSSPEAKER_SURROUND:
    case DSSPEAKER_5POINT1:
    case DSSPEAKER_5POINT1_SURROUND:
        return AU_SPEAKER_SETUP_5POINT1;
    default:
        return AU_SPEAKER_SETUP_STEREO;
    }
}

// The next layout down when the device refuses `mask`; 0 after stereo.
u32 FallbackMask(u32 mask) {
    // 7.1 gives 5.1, 5.1 gives stereo, and stereo or any other mask ends the search.
    if (mask == AU_SPEAKER_SETUP_7POINT1) return AU_SPEAKER_SETUP_5POINT1;
    if (mask == AU_SPEAKER_SETUP_5POINT1) return AU_SPEAKER_SETUP_STEREO;
    return 0;
}

// 16-bit PCM at the engine's rate: plain for stereo, extensible with the mask otherwise.
WAVEFORMATEXTENSIBLE Pcm16Format(u32 mask) {
    // Two bytes per channel: stereo at 48000 Hz gives 4-byte blocks and 192000 bytes per second.
    const u32 channels = AuChannelConfig::Standard(mask).NumChannels();
    const u32 rate = g_OutputTiming.uSampleRate;
    WAVEFORMATEXTENSIBLE format{};
    format.Format.nChannels = static_cast<WORD>(channels);
    format.Format.nSamplesPerSec = rate;
    format.Format.nBlockAlign = static_cast<WORD>(channels * 2);
    format.Format.nAvgBytesPerSec = channels * 2 * rate;
    format.Format.wBitsPerSample = 16;
    if (mask == AU_SPEAKER_SETUP_STEREO) {
        format.Format.wFormatTag = WAVE_FORMAT_PCM;
        return format;
    }
    // Other layouts need the extensible form so the channel mask reaches the device; cbSize counts
    // the bytes after WAVEFORMATEX.
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = 16;
    format.dwChannelMask = mask;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

} // namespace

void AuConvertFloatTo16(const f32* src, i16* dst, u32 samples) noexcept {
    const __m128 low = _mm_set1_ps(-1.0f);
    const __m128 high = _mm_set1_ps(1.0f);
    const __m128 scale = _mm_set1_ps(32767.0f);
    u32 i = 0;
    // Eight at a time: NaNs masked to 0, limited, scaled and rounded to nearest (the default mode).
    for (; i + 8 <= samples; i += 8) {
        __m128 a = _mm_loadu_ps(src + i);
        __m128 b = _mm_loadu_ps(src + i + 4);
        // cmpord of a value with itself is all ones unless it is NaN, so the and keeps numbers and
        // turns NaN into 0.0.
        a = _mm_and_ps(a, _mm_cmpord_ps(a, a));
        b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
        a = _mm_mul_ps(_mm_min_ps(_mm_max_ps(a, low), high), scale);
        b = _mm_mul_ps(_mm_min_ps(_mm_max_ps(b, low), high), scale);
        // 0.5 gives 16383.5, which rounds to the even 16384; packs saturates each 32-bit result to
        // 16 bits and keeps the eight in order.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
    }
    // The rest one at a time: a NaN passes the limit, and AuToPcm16 silences it.
    for (; i < samples; ++i)
        dst[i] = AuToPcm16(std::clamp(src[i], -1.0f, 1.0f) * 32767.0f);
}

AURESULT CAuDirectSoundSink::Init(const AuPlatformInitSettings& platform, u32 channelMask) {
    // 1. The process's device object, at the priority level for the game's window, and the primary
    // buffer.
    if (s_pDirectSound) {
        // The existing object is shared; this AddRef pairs with the Release in Term.
        s_pDirectSound->AddRef();
        m_pDirectSound = s_pDirectSound;
    } else {
        IDirectSound8* sound = nullptr;
        if (FAILED(CoCreateInstance(CLSID_DirectSound8, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectSound8,
                                    reinterpret_cast<void**>(&sound))))
            return AuResultFail;
        // A null GUID selects the default playback device.
        if (FAILED(sound->Initialize(nullptr))) {
            sound->Release();
            return AuResultFail;
        }
        m_pDirectSound = s_pDirectSound = sound;
    }
    // Counted once m_pDirectSound holds a reference, so a failure below still leaves Term a
    // matching Release and decrement. The early returns above touch neither.
    ++s_uDirectSoundUsers;
    // The priority level is needed to set the primary buffer's format in OpenBuffers.
    if (FAILED(m_pDirectSound->SetCooperativeLevel(static_cast<HWND>(platform.window), DSSCL_PRIORITY)))
        return AuResultFail;
    DSBUFFERDESC primary{};
    primary.dwSize = sizeof(DSBUFFERDESC);
    primary.dwFlags = DSBCAPS_PRIMARYBUFFER;
    if (FAILED(m_pDirectSound->CreateSoundBuffer(&primary, &m_pPrimary, nullptr))) {
        m_pPrimary = nullptr;
        return AuResultFail;
    }

    // 2. The layout: the one asked for, else the speakers'; only three layouts are played.
    u32 mask = channelMask;
    if (mask == 0) {
        DWORD config = 0;
        mask = SUCCEEDED(m_pDirectSound->GetSpeakerConfig(&config)) ? MaskForSpeakerConfig(config)
                                                                    : AU_SPEAKER_SETUP_STEREO;
    }
    // Any other mask asked for is played as stereo.
    if (mask != AU_SPEAKER_SETUP_7POINT1 && mask != AU_SPEAKER_SETUP_5POINT1) mask = AU_SPEAKER_SETUP_STEREO;

    // 3. Down the layouts until the device takes one.
    while (OpenBuffers(platform, mask) != AuResultSuccess) {
        mask = FallbackMask(mask);
        if (mask == 0) return AuResultFail;
    }

    // 4.
    const AuChannelConfig config = AuChannelConfig::Standard(mask);
    // The layout actually opened is kept and sizes the mix buffer, not the one asked for.
    m_channelConfig = config;
    return AllocBuffer(config);
}

AURESULT CAuDirectSoundSink::OpenBuffers(const AuPlatformInitSettings& platform, u32 mask) {
    WAVEFORMATEXTENSIBLE format = Pcm16Format(mask);
    if (FAILED(m_pPrimary->SetFormat(&format.Format))) return AuResultFail;
    if (FAILED(m_pPrimary->Play(0, 0, DSBPLAY_LOOPING))) return AuResultFail;

    // A refill count that makes the ring larger than the device takes fails here, not in a wrap.
    const u64 bytes = u64{platform.outputRefillBuffers} * g_uNumSamplesPerFrame * format.Format.nBlockAlign;
    // Zero refill buffers or a zero frame size give an empty ring and also fail. For example, 4
    // buffers of 1024 samples in stereo make 16384 bytes.
    if (bytes == 0 || bytes > kMaxBufferBytes) return AuResultFail;
    DSBUFFERDESC description{};
    description.dwSize = sizeof(DSBUFFERDESC);
    // GETCURRENTPOSITION2 gives the accurate play cursor that Poll relies on. GLOBALFOCUS, when
    // outputFlag is set, keeps the buffer audible while another window has focus.
    description.dwFlags = DSBCAPS_GETCURRENTPOSITION2 | (platform.outputFlag ? DSBCAPS_GLOBALFOCUS : 0u);
    description.dwBufferBytes = static_cast<DWORD>(bytes);
    description.lpwfxFormat = &format.Format;
    IDirectSoundBuffer* buffer = nullptr;
    if (FAILED(m_pDirectSound->CreateSoundBuffer(&description, &buffer, nullptr))) return AuResultFail;
    IDirectSoundBuffer8* secondary = nullptr;
    const HRESULT asked =
        buffer->QueryInterface(IID_IDirectSoundBuffer8, reinterpret_cast<void**>(&secondary));
    // The IDirectSoundBuffer8 holds its own reference, so the base interface is released whether
    // or not the query succeeded.
    buffer->Release();
    if (FAILED(asked)) return AuResultFail;

    // The ring starts silent.
    void* part1 = nullptr;
    void* part2 = nullptr;
    DWORD bytes1 = 0;
    DWORD bytes2 = 0;
    if (FAILED(secondary->Lock(0, 0, &part1, &bytes1, &part2, &bytes2, DSBLOCK_ENTIREBUFFER))) {
        secondary->Release();
        return AuResultFail;
    }
    memset(part1, 0, bytes1);
    if (part2) memset(part2, 0, bytes2);
    secondary->Unlock(part1, bytes1, part2, bytes2);

    // Nothing is queued yet: every cursor and offset starts at byte 0 and the whole ring is free.
    m_pSecondary = secondary;
    m_uBufferBytes = static_cast<u32>(bytes);
    m_uBlockBytes = format.Format.nBlockAlign;
    m_uWriteOffset = m_uLastPlayCursor = m_uLastWriteCursor = m_uBytesAhead = 0;
    m_uFreeBytes = m_uBufferBytes;
    return AuResultSuccess;
}

AURESULT CAuDirectSoundSink::Term(AU::IAuPluginMemAlloc* allocator) {
    // Released in reverse order: the mix buffer, the secondary (stopped first), the primary, the
    // shared object, and only then the base class. Each pointer is checked, so Term also undoes a
    // partial Init.
    m_buffer.FreeAudioBuffer();
    if (m_pSecondary) {
        m_pSecondary->Stop();
        m_pSecondary->Release();
        m_pSecondary = nullptr;
    }
    if (m_pPrimary) {
        m_pPrimary->Release();
        m_pPrimary = nullptr;
    }
    if (m_pDirectSound) {
        m_pDirectSound->Release();
        m_pDirectSound = nullptr;
        if (--s_uDirectSoundUsers == 0) s_pDirectSound = nullptr;
    }
    return CAuBufferedSink::Term(allocator);
}

AURESULT CAuDirectSoundSink::Start() {
    // Needs a successful Init; the silent ring starts looping from byte 0.
    return m_pSecondary->Play(0, 0, DSBPLAY_LOOPING) == DS_OK ? AuResultSuccess : AuResultFail;
}

AURESULT CAuDirectSoundSink::Poll(u32& freeFrames) noexcept {
    DWORD play = 0;
    DWORD write = 0;
    if (FAILED(m_pSecondary->GetCurrentPosition(&play, &write))) return AuResultFail;
    // Bytes the play cursor moved since the last poll, modulo the ring. With 16384 bytes, a last
    // cursor of 16000 and a new one of 400, it moved 784.
    const u32 played = (play + m_uBufferBytes - m_uLastPlayCursor) % m_uBufferBytes;
    if (played > m_uBytesAhead) {
        // The device played past what was written: writing on at the old offset would leave a
        // ring's worth of stale sound before the new; the next write goes where it is heard first.
        m_bStarved = 1;
        // Rounded down to a block so samples start on a frame boundary; the queued count becomes
        // the distance from the play cursor to this offset.
        m_uWriteOffset = write - write % m_uBlockBytes;
        m_uBytesAhead = (m_uWriteOffset + m_uBufferBytes - play) % m_uBufferBytes;
    } else {
        m_uBytesAhead -= played;
    }
    m_uLastPlayCursor = play;
    m_uLastWriteCursor = write;
    // Free space is whatever is not queued; freeFrames counts sample frames, bytes over block
    // size.
    m_uFreeBytes = m_uBufferBytes - m_uBytesAhead;
    freeFrames = m_uFreeBytes / m_uBlockBytes;
    return AuResultSuccess;
}

AURESULT CAuDirectSoundSink::IsDataNeeded(u32& buffers) noexcept {
    u32 freeFrames = 0;
    if (Poll(freeFrames) != AuResultSuccess) return AuResultFail;
    // Whole engine frames only: 9000 free bytes of stereo are 2250 sample frames, which at 1024
    // per frame is 2.
    buffers = freeFrames / g_uNumSamplesPerFrame;
    return AuResultSuccess;
}

AURESULT CAuDirectSoundSink::WriteRegion(const f32* samples) noexcept {
    // One engine frame of 16-bit samples in this layout.
    const u32 bytes = u32{g_uNumSamplesPerFrame} * m_uBlockBytes;
    void* part1 = nullptr;
    void* part2 = nullptr;
    DWORD bytes1 = 0;
    DWORD bytes2 = 0;
    // Lock returns two parts when the region wraps past the ring's end. A failed lock drops the
    // frame, advances no offset and still reports success.
    if (FAILED(m_pSecondary->Lock(m_uWriteOffset, bytes, &part1, &bytes1, &part2, &bytes2, 0)))
        return AuResultSuccess;
    if (samples) {
        // Each part holds bytes/2 16-bit samples; the second continues in the source where the
        // first stopped.
        AuConvertFloatTo16(samples, static_cast<i16*>(part1), bytes1 / 2);
        if (part2) AuConvertFloatTo16(samples + bytes1 / 2, static_cast<i16*>(part2), bytes2 / 2);
    } else {
        memset(part1, 0, bytes1);
        if (part2) memset(part2, 0, bytes2);
    }
    m_pSecondary->Unlock(part1, bytes1, part2, bytes2);
    m_uWriteOffset = (m_uWriteOffset + bytes) % m_uBufferBytes;
    // The queued count never exceeds the ring.
    m_uBytesAhead = m_uBytesAhead + bytes < m_uBufferBytes ? m_uBytesAhead + bytes : m_uBufferBytes;
    return AuResultSuccess;
}

AURESULT CAuDirectSoundSink::WriteMix() noexcept {
    // Without a mix buffer nothing is written and no offset moves.
    if (!m_buffer.pData) return AuResultSuccess;
    return WriteRegion(m_buffer.pData);
}

AURESULT CAuDirectSoundSink::WriteSilence() noexcept {
    return WriteRegion(nullptr);
}

u32 CAuDirectSoundSink::GetWaitTimeout() noexcept {
    return g_OutputTiming.uBufferQuarterMs;
}

CAuSinkBase* AuCreateDirectSoundSink(const AuPlatformInitSettings& platform, u32 channelMask) {
    CAuDirectSoundSink* sink = AuNewInLEngine<CAuDirectSoundSink>();
    if (!sink) return nullptr;
    if (sink->Init(platform, channelMask) != AuResultSuccess) {
        // Term releases whatever Init took, the shared device reference included.
        sink->Term(&CAuLowerEngine::PluginAllocator());
        return nullptr;
    }
    return sink;
}
