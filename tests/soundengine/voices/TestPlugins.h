// Test plug-ins the voice tests register: a parameter object that takes every value and keeps none,
// an in-place effect that leaves its buffers as they are, and a generator of a sine tone.
#pragma once

#include "plugins/AuEffectCommon.h"
#include "plugins/AuPlugin.h"

#include <algorithm>
#include <cmath>

namespace voicetest {

class NoParams final : public AU::IAuPluginParam {
public:
    AURESULT SetParam(u16, const void*, u32) noexcept override { return AuResultSuccess; }
    AU::IAuPluginParam* Clone(AU::IAuPluginMemAlloc* allocator) noexcept override {
        return AuPluginNew<NoParams>(allocator);
    }
    AURESULT Init(AU::IAuPluginMemAlloc*, const void*, u32) noexcept override { return AuResultSuccess; }
    AURESULT Term(AU::IAuPluginMemAlloc* allocator) noexcept override {
        AuPluginDelete(this, allocator);
        return AuResultSuccess;
    }
    AURESULT SetParamsBlock(const void*, u32) noexcept override { return AuResultSuccess; }
};

inline AU::IAuPluginParam* CreateNoParams(AU::IAuPluginMemAlloc* allocator) {
    return AuPluginNew<NoParams>(allocator);
}

// A test that wants to see what the host hands over at the start overrides Init.
class PassThroughEffect : public AU::IAuPlugin {
public:
    AURESULT Term(AU::IAuPluginMemAlloc* allocator) noexcept override {
        AuPluginDelete(this, allocator);
        return AuResultSuccess;
    }
    AURESULT Reset() noexcept override { return AuResultSuccess; }
    AURESULT GetPluginInfo(AuPluginInfo& info) noexcept override {
        info.eType = AuPluginTypeEffect;
        info.bIsInPlace = true;
        return AuResultSuccess;
    }
    AURESULT Init(AU::IAuPluginMemAlloc*, AU::IAuEffectPluginContext*, AU::IAuPluginParam*,
                  AuPluginFormat&) noexcept override {
        return AuResultSuccess;
    }
    void Execute(AuPipelineBuffer&) noexcept override {}
    AURESULT TimeSkip(u32) noexcept override { return AuResultSuccess; }
};

// What the tone generator plays, and what it was given.
struct ToneControl {
    f64 hz = 440.0;
    f32 level = 0.5f;
    f32 durationMs = 0.0f; // 0: until stopped
    f32 envelope = 0.25f;
    int live = 0;
    int starts = 0;
    u32 offeredRate = 0;
    AU::IAuPluginParam* paramsSeen = nullptr;
    // Its media index 0, asked for at Init.
    AURESULT mediaResult = AuResultFail;
    const u8* media = nullptr;
    u32 mediaSize = 0;
};
inline ToneControl g_tone;

// A mono sine of g_tone's frequency and level at the rate it is offered, for its duration.
class ToneGenerator final : public AU::IAuSourcePlugin {
public:
    ToneGenerator() { ++g_tone.live; }
    ~ToneGenerator() override { --g_tone.live; }
    AURESULT Term(AU::IAuPluginMemAlloc* allocator) noexcept override {
        AuPluginDelete(this, allocator);
        return AuResultSuccess;
    }
    AURESULT Reset() noexcept override {
        m_next = 0;
        return AuResultSuccess;
    }
    AURESULT GetPluginInfo(AuPluginInfo& info) noexcept override {
        info.eType = AuPluginTypeSource;
        return AuResultSuccess;
    }
    using AU::IAuSourcePlugin::Init;
    AURESULT Init(AU::IAuPluginMemAlloc*, AU::IAuSourcePluginContext* context, AU::IAuPluginParam* params,
                  AuPluginFormat& format) noexcept override {
        ++g_tone.starts;
        g_tone.offeredRate = format.uSampleRate;
        g_tone.paramsSeen = params;
        g_tone.mediaResult = context->GetPluginMedia(0, g_tone.media, g_tone.mediaSize);
        m_rate = format.uSampleRate;
        return AuResultSuccess;
    }
    void Execute(AuPipelineBuffer& buffer) noexcept override {
        const u64 end =
            g_tone.durationMs > 0.0f ? static_cast<u64>(g_tone.durationMs * m_rate / 1000.0) : ~u64{0};
        const u32 frames = static_cast<u32>(std::min<u64>(buffer.uMaxFrames, end - std::min(end, m_next)));
        const f64 step = 2.0 * M_PI * g_tone.hz / m_rate;
        for (u32 i = 0; i < frames; ++i)
            buffer.GetChannel(0)[i] =
                g_tone.level * static_cast<f32>(std::sin(step * static_cast<f64>(m_next + i)));
        m_next += frames;
        buffer.uValidFrames = static_cast<u16>(frames);
        buffer.eState = m_next >= end ? AuResultNoMoreData : AuResultDataReady;
    }
    AURESULT TimeSkip(u32 frames) noexcept override {
        m_next += frames;
        return AuResultSuccess;
    }
    f32 GetDuration() const noexcept override { return g_tone.durationMs; }
    void StopLooping() noexcept override {}
    AURESULT Seek(u32 position) noexcept override {
        m_next = position;
        return AuResultSuccess;
    }
    f32 GetEnvelope() const noexcept override { return g_tone.envelope; }

private:
    u64 m_next = 0;
    u32 m_rate = 48000;
};

inline AU::IAuPlugin* CreateToneGenerator(AU::IAuPluginMemAlloc* allocator) {
    return AuPluginNew<ToneGenerator>(allocator);
}

} // namespace voicetest
