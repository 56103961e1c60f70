// Test plug-ins the voice tests register: a parameter object that takes every value and keeps none,
// an in-place effect that leaves its buffers as they are, a generator of a sine tone and a sink
// that keeps what it is given.
#pragma once

#include "plugins/AuEffectCommon.h"
#include "plugins/AuPlugin.h"

#include <algorithm>
#include <cmath>
#include <vector>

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
    // Reads its media at every buffer, so that bytes taken away under it are a sanitizer's error.
    bool readsMedia = false;
    u32 mediaSum = 0;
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
        if (g_tone.readsMedia && g_tone.media) {
            u32 sum = 0;
            for (u32 i = 0; i < g_tone.mediaSize; ++i)
                sum += g_tone.media[i];
            g_tone.mediaSum = sum;
        }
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

// What the keeping sink was offered and given, and how it answers.
struct SinkControl {
    AURESULT initResult = AuResultSuccess;
    u32 layoutWord = 0; // 0: keep the offered layout
    AuPluginType type = AuPluginTypeSink;
    u32 buffersNeeded = 1;
    bool starved = false;
    int live = 0;
    AuPluginFormat offered;
    AU::IAuSinkPluginContext* context = nullptr;
    // Every buffer it was given, interleaved, one after the other.
    std::vector<f32> kept;
    int buffers = 0;
};
inline SinkControl g_sink;

class KeepingSink final : public AU::IAuSinkPlugin {
public:
    KeepingSink() { ++g_sink.live; }
    ~KeepingSink() override { --g_sink.live; }
    AURESULT Term(AU::IAuPluginMemAlloc* allocator) noexcept override {
        AuPluginDelete(this, allocator);
        return AuResultSuccess;
    }
    AURESULT Reset() noexcept override { return AuResultSuccess; }
    AURESULT GetPluginInfo(AuPluginInfo& info) noexcept override {
        info.eType = g_sink.type;
        return AuResultSuccess;
    }
    using AU::IAuSinkPlugin::Init;
    AURESULT Init(AU::IAuPluginMemAlloc*, AU::IAuSinkPluginContext* context,
                  AuPluginFormat& format) noexcept override {
        g_sink.offered = format;
        g_sink.context = context;
        if (g_sink.layoutWord) format.channelConfig = AuChannelConfig(g_sink.layoutWord);
        return g_sink.initResult;
    }
    void Execute(AuPipelineBuffer& buffer) noexcept override {
        ++g_sink.buffers;
        g_sink.kept.insert(g_sink.kept.end(), buffer.pData,
                           buffer.pData + static_cast<size_t>(buffer.uValidFrames) * buffer.NumChannels());
    }
    AURESULT IsDataNeeded(u32& buffers) noexcept override {
        buffers = g_sink.buffersNeeded;
        return AuResultSuccess;
    }
    bool IsStarved() noexcept override { return g_sink.starved; }
    void ResetStarved() noexcept override { g_sink.starved = false; }
};

inline AU::IAuPlugin* CreateKeepingSink(AU::IAuPluginMemAlloc* allocator) {
    return AuPluginNew<KeepingSink>(allocator);
}

} // namespace voicetest
