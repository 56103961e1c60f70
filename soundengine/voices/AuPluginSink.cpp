/*
 * Wraps a sink plug-in, made through a registered creator, as an engine output sink.
 * AuCreatePluginSink checks that the plug-in is a sink, builds the sink in engine memory and calls
 * Init. Init starts the plug-in at the engine's output rate in 32-bit float and allocates the mix
 * buffer for the resulting layout. Each frame, WriteMix or WriteSilence fills that buffer to its
 * full length and passes it to the plug-in's Execute.
 */
#include "voices/AuPluginSink.h"

#include "core/AuOutputTiming.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuOutputSide.h"

#include <AU/IAuStreamMgr.h>

#include <cstring>

namespace {

constexpr u32 kMaxSinkChannels = 8;

} // namespace

AURESULT CAuPluginSink::Term(AU::IAuPluginMemAlloc* allocator) {
    // A null allocator falls back to the engine's plug-in allocator, which is the one
    // AuCreatePluginSink creates the plug-in with. The plug-in is terminated first, then the
    // buffered sink with the caller's allocator as given.
    m_plugin.Term(allocator ? allocator : &CAuLowerEngine::PluginAllocator());
    return CAuBufferedSink::Term(allocator);
}

AURESULT CAuPluginSink::Init(AuChannelConfig requested) {
    AuPluginFormat format;
    format.uSampleRate = g_OutputTiming.uSampleRate;
    format.channelConfig = requested;
    format.uSampleFormat = AU_PLUGIN_SAMPLES_FLOAT32;
    if (m_plugin.Init(&CAuLowerEngine::PluginAllocator(), this, format) != AuResultSuccess)
        return AuResultFail;
    // A layout of no channels, or of more than the mixer writes, cannot be played.
    const u32 channels = format.channelConfig.NumChannels();
    if (channels == 0 || channels > kMaxSinkChannels) return AuResultFail;
    m_channelConfig = format.channelConfig;
    // The mix buffer is sized for the same layout stored in m_channelConfig just above.
    return AllocBuffer(format.channelConfig);
}

AURESULT CAuPluginSink::WriteMix() noexcept {
    if (!m_buffer.pData) return AuResultSuccess;
    // The plug-in always gets a whole buffer: a short mix ends in silence.
    const u32 channels = m_buffer.NumChannels();
    const u32 valid = m_buffer.uValidFrames;
    // Example: a buffer of 512 frames, 2 channels and 300 valid frames clears 212 × 2 floats
    // starting at sample 600. The offset is frames times channels, so the buffer is treated as
    // interleaved.
    if (valid < m_buffer.uMaxFrames)
        memset(m_buffer.pData + static_cast<size_t>(valid) * channels, 0,
               sizeof(f32) * channels * (m_buffer.uMaxFrames - valid));
    m_buffer.uValidFrames = m_buffer.uMaxFrames;
    m_buffer.eState = AuResultDataReady;
    m_plugin.Execute(m_buffer);
    return AuResultSuccess;
}

AURESULT CAuPluginSink::WriteSilence() noexcept {
    if (!m_buffer.pData) return AuResultSuccess;
    // Clears every frame of every channel regardless of what was mixed, then hands over a full,
    // ready buffer in the same way as WriteMix.
    memset(m_buffer.pData, 0, sizeof(f32) * m_buffer.NumChannels() * m_buffer.uMaxFrames);
    m_buffer.uValidFrames = m_buffer.uMaxFrames;
    m_buffer.eState = AuResultDataReady;
    m_plugin.Execute(m_buffer);
    return AuResultSuccess;
}

u32 CAuPluginSink::GetWaitTimeout() noexcept {
    return g_OutputTiming.uBufferQuarterMs;
}

AU::IAuStreamMgr* CAuPluginSink::GetStreamMgr() const noexcept {
    return AU::IAuStreamMgr::m_pStreamMgr;
}

u32 CAuPluginSink::GetMaxBufferLength() const noexcept {
    return g_uNumSamplesPerFrame;
}

AURESULT CAuPluginSink::SignalAudioThread() noexcept {
    // Only the main output's sink may wake the audio thread; any other sink gets a failure and no
    // event is signalled.
    if (!m_bIsMain) return AuResultFail;
    AuSignalOutputEvent();
    return AuResultSuccess;
}

CAuSinkBase* AuCreatePluginSink(AuCreatePluginCallback creator, AuChannelConfig requested, bool isMain) {
    AU::IAuPluginMemAlloc* allocator = &CAuLowerEngine::PluginAllocator();
    AU::IAuPlugin* plugin = creator(allocator);
    if (!plugin) return nullptr;
    AuPluginInfo info;
    // A plug-in that does not report the sink type is terminated and refused here, and only this
    // check justifies the static_cast below.
    if (plugin->GetPluginInfo(info) != AuResultSuccess || info.eType != AuPluginTypeSink) {
        plugin->Term(allocator);
        return nullptr;
    }
    auto* sinkPlugin = static_cast<AU::IAuSinkPlugin*>(plugin);
    CAuPluginSink* sink = AuNewInLEngine<CAuPluginSink>(*sinkPlugin, isMain);
    if (!sink) {
        plugin->Term(allocator);
        return nullptr;
    }
    // From here on the sink owns the plug-in: the sink's Term ends both, so a failed Init must not
    // terminate the plug-in separately.
    if (sink->Init(requested) != AuResultSuccess) {
        sink->Term(allocator);
        return nullptr;
    }
    return sink;
}
