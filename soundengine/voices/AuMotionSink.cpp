/*
 * A one-channel motion sink: Init allocates the buffer, and PassData adds the first mix channel
 * into it through a gain ramp. OnFrameEnd hands the whole buffer to the attached device, silence
 * when nothing arrived, then rearms for the next frame.
 */
#include "voices/AuMotionSink.h"

#include "voices/AuLowerEngine.h"

#include <AU/AuPluginTypes.h>

#include <cstring>

CAuMotionSink::CAuMotionSink() {
    m_channelConfig = AuChannelConfig(0x4101);
}

CAuMotionSink::~CAuMotionSink() {
    m_buffer.FreeAudioBuffer();
}

AURESULT CAuMotionSink::Init() {
    const AURESULT result = m_buffer.AllocAudioBuffer(AU_MOTION_VOICE_FRAMES, m_channelConfig);
    // Any allocation failure is reported as out of memory.
    if (result != AuResultSuccess) return AuResultNoMemory;
    memset(m_buffer.pData, 0, sizeof(f32) * AU_MOTION_VOICE_FRAMES);
    return AuResultSuccess;
}

void CAuMotionSink::PassData(const AuPipelineBuffer& buffer, f32 previousGain, f32 targetGain) noexcept {
    if (!m_buffer.pData || !buffer.pData || buffer.NumChannels() == 0) return;
    // The first pass in a frame clears what the previous frame left; later passes add to it.
    if (!m_bDataPassed) memset(m_buffer.pData, 0, sizeof(f32) * m_buffer.uMaxFrames);
    m_bDataPassed = 1;
    // Never more than either buffer holds.
    const u32 frames = buffer.uValidFrames < m_buffer.uMaxFrames ? buffer.uValidFrames : m_buffer.uMaxFrames;
    // Gain runs from previousGain in equal steps; with 8 frames from 0 to 1, sample i gets i x
    // 0.125.
    const f32 step = frames ? (targetGain - previousGain) / f32(frames) : 0.0f;
    const f32* in = buffer.GetChannel(0);
    for (u32 i = 0; i < frames; ++i)
        m_buffer.pData[i] += in[i] * (previousGain + step * f32(i));
    m_buffer.uValidFrames = static_cast<u16>(frames);
}

void CAuMotionSink::HoldToFullScale() noexcept {
    if (m_bDataPassed && m_buffer.pData) AuHoldToFullScale(m_buffer.pData, m_buffer.uMaxFrames);
}

AURESULT CAuMotionSink::OnFrameEnd() noexcept {
    if (!m_buffer.pData) return AuResultFail;
    if (!m_bDataPassed) memset(m_buffer.pData, 0, sizeof(f32) * m_buffer.uMaxFrames);
    if (m_pDevice) m_pDevice->WriteOutput(m_buffer.pData, m_buffer.uMaxFrames);
    m_bDataPassed = 0;
    m_buffer.uValidFrames = 0;
    return AuResultSuccess;
}

CAuMotionSink* AuCreateMotionSink() {
    void* block = AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, sizeof(CAuMotionSink), 16);
    if (!block) return nullptr;
    auto* sink = new (block) CAuMotionSink();
    // A sink whose buffer could not be allocated is torn down through Term and not returned.
    if (sink->Init() != AuResultSuccess) {
        sink->Term(nullptr);
        return nullptr;
    }
    return sink;
}
