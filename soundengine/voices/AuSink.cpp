/*
 * Output sinks for the lower engine: a buffered sink collects each frame's mix, a dummy sink paces
 * frames by the tick clock with no device, and a factory picks a dummy or a hardware sink. During
 * a frame, each bus calls PassData: the first call clears the buffer and later calls add into it.
 * OnFrameEnd then hands on the mix or silence and clears the flag, so the next frame starts fresh.
 * Hardware sinks come from the interface given to AuSetHardwareSinks.
 */
#include "voices/AuSink.h"

#include "core/AuOutputTiming.h"
#include "voices/AuLowerEngine.h"

#include <windows.h>

#include <cstring>

namespace {

IAuHardwareSinks* s_pHardwareSinks = nullptr;

constexpr AuChannelConfig kStereo = AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO);

} // namespace

// Destroys in place and hands the memory to the lower-engine default pool, so the object must come
// from that pool, as AuCreateDummySink's does.
AURESULT CAuSinkBase::Term(AU::IAuPluginMemAlloc*) {
    this->~CAuSinkBase();
    AU::MemoryMgr::Falign(g_LEngineDefaultPoolId, this);
    return AuResultSuccess;
}

CAuBufferedSink::CAuBufferedSink(AuSinkKind kind) : m_eKind(kind) {
    m_buffer.channelConfig = AuChannelConfig(AuChannelConfigType_Standard << 8);
    m_buffer.uMaxFrames = 0;
}

CAuBufferedSink::~CAuBufferedSink() {
    m_buffer.FreeAudioBuffer();
}

// One engine frame of float samples per channel, zeroed, with no valid frames yet.
AURESULT CAuBufferedSink::AllocBuffer(AuChannelConfig config) {
    const u16 frames = g_uNumSamplesPerFrame;
    if (m_buffer.AllocAudioBuffer(frames, config) != AuResultSuccess) return AuResultNoMemory;
    memset(m_buffer.pData, 0, sizeof(f32) * config.NumChannels() * frames);
    m_buffer.eState = AuResultDataNeeded;
    m_buffer.uValidFrames = 0;
    return AuResultSuccess;
}

AuPipelineBuffer& CAuBufferedSink::NextWriteBuffer() noexcept {
    m_buffer.uValidFrames = 0;
    return m_buffer;
}

void CAuBufferedSink::PassData(const AuPipelineBuffer& buffer, f32 previousGain, f32 targetGain) noexcept {
    // An empty buffer leaves m_bDataPassed unset, so a frame given only empty buffers ends as
    // silence.
    if (buffer.uValidFrames == 0) return;
    const bool firstOfFrame = !m_bDataPassed;
    AuPipelineBuffer& target = firstOfFrame ? NextWriteBuffer() : m_buffer;
    // A buffer of another shape than the sink's would be written past its end: it is not heard.
    if (target.pData && target.NumChannels() == buffer.NumChannels() &&
        buffer.uMaxFrames <= target.uMaxFrames) {
        // Busses add into the device's sum; the first one of the frame starts from silence.
        if (firstOfFrame) memset(target.pData, 0, sizeof(f32) * target.NumChannels() * target.uMaxFrames);
        AuRamp ramp;
        // The gain ramp spans the buffer's full uMaxFrames, not only its valid frames.
        ramp.Set(buffer.uMaxFrames);
        MixChannelsByMask(ramp, buffer, target, previousGain, targetGain);
        target.uValidFrames = buffer.uValidFrames;
    }
    // Set even when the shape check skipped the mix, so OnFrameEnd still takes the WriteMix path.
    m_bDataPassed = 1;
}

void CAuBufferedSink::HoldToFullScale() noexcept {
    if (m_bDataPassed && m_buffer.pData)
        AuHoldToFullScale(m_buffer.pData, m_buffer.uValidFrames * m_buffer.NumChannels());
}

AURESULT CAuBufferedSink::OnFrameEnd() noexcept {
    AURESULT result;
    if (!m_bDataPassed) {
        AuPipelineBuffer& silent = NextWriteBuffer();
        if (silent.pData) memset(silent.pData, 0, sizeof(f32) * silent.NumChannels() * silent.uMaxFrames);
        result = WriteSilence();
    } else {
        result = WriteMix();
    }
    // Cleared here so the next frame's first PassData starts from silence.
    m_bDataPassed = 0;
    return result;
}

AURESULT CAuDummySink::Init(AuChannelConfig config) {
    m_uLastTick = GetTickCount();
    m_channelConfig = config;
    const f64 buffersPerSecond = static_cast<f64>(g_OutputTiming.uSampleRate) / g_uNumSamplesPerFrame;
    // Example: 48000 Hz and 1024 frames give 46.875 buffers per second, so 1000 / 46.875 = 21.33,
    // truncated to 21 ms.
    m_uPeriodMs = static_cast<u32>(1000.0 / buffersPerSecond);
    // The mix still lands somewhere, so that what a silent output was given can be read.
    return AllocBuffer(config);
}

AURESULT CAuDummySink::IsDataNeeded(u32& buffers) noexcept {
    const u32 now = GetTickCount();
    // GetTickCount wraps after about 49.7 days; a clock below the last tick counts as one buffer
    // and restarts the count.
    if (now < m_uLastTick) {
        buffers = 1;
        m_uLastTick = now;
        return AuResultSuccess;
    }
    // Example: 50 ms elapsed at a 21 ms period gives 2 buffers, and the 8 ms left over is dropped.
    // A period of 0 always gives 1.
    buffers = m_uPeriodMs ? (now - m_uLastTick) / m_uPeriodMs : 1;
    // Only moved when a buffer is due, so shorter waits add up across calls.
    if (buffers) m_uLastTick = now;
    return AuResultSuccess;
}

u32 CAuDummySink::GetWaitTimeout() noexcept {
    return g_OutputTiming.uBufferQuarterMs;
}

void AuSetHardwareSinks(IAuHardwareSinks* sinks) {
    s_pHardwareSinks = sinks;
}

CAuDummySink* AuCreateDummySink(AuChannelConfig config) {
    CAuDummySink* sink = AuNewInLEngine<CAuDummySink>();
    if (!sink) return nullptr;
    if (sink->Init(config) != AuResultSuccess) {
        sink->Term(nullptr);
        return nullptr;
    }
    return sink;
}

CAuSinkBase* CreateOutputSink(const AuOutputSettings& settings, u32 options) {
    if (options & AU_SINK_OPTION_DUMMY) {
        AuChannelConfig config = settings.channelConfig;
        // With no channels asked for, the main sink's layout is used, or stereo without one.
        if (config.NumChannels() == 0) {
            const CAuSinkBase* mainSink = CAuLowerEngine::MainSink();
            config = mainSink ? mainSink->ChannelConfig() : kStereo;
        }
        return AuCreateDummySink(config);
    }
    if (!s_pHardwareSinks) return nullptr;
    const AuPlatformInitSettings& platform = CAuLowerEngine::PlatformSettings();
    const u32 mask = settings.channelConfig.ChannelMask();
    // XAudio2 first; on null, DirectSound, which is not given the options.
    if (CAuSinkBase* sink = s_pHardwareSinks->CreateXAudio2Sink(platform, mask, options)) return sink;
    return s_pHardwareSinks->CreateDirectSoundSink(platform, mask);
}
