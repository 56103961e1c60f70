/*
 * Hosts a generator plug-in as a voice's source. StartStream finds the plug-in settings by ID,
 * clones their parameters, creates and initialises the plug-in, checks the format it chose and
 * gives that format to the playback instance. Each GetBuffer then runs Execute once into m_output,
 * bounds what the generator reports and advances m_uPosition; Seek, TimeSkip and VirtualOn move
 * that position too. StopStream undoes StartStream and works on a partly started host because each
 * step checks its own pointer.
 */
#include "voices/AuSourcePluginHost.h"

#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "parameters/AuModulatorMgr.h"
#include "plugins/AuPluginSettings.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuPlaybackInstance.h"

#include <cmath>
#include <cstring>

namespace {

// The standard layouts a generator may produce.
constexpr u32 kPlayableMasks[] = {0x3,   0x4,   0x7,   0x8,   0xB,   0xC,  0xF,
                                  0x603, 0x607, 0x60B, 0x60F, 0x637, 0x63F};

// 20 x log10(e) with the engine's fast logarithm: the mantissa's series and the exponent.
f32 FastDecibels(f32 linear) {
    // A zero level becomes this tiny value instead. Its exponent field is 0, so the result is
    // about -759 dB rather than the logarithm of zero.
    const f32 x = linear + 9.99999935e-39f;
    u32 bits;
    std::memcpy(&bits, &x, sizeof bits);
    const i32 exponent = static_cast<i32>((bits >> 23) & 0xFF);
    const u32 mantissaBits = (bits & 0x7FFFFFu) | 0x3F800000u;
    f32 m;
    std::memcpy(&m, &mantissaBits, sizeof m);
    // ln(m) is about 2(t + t^3/3) for m in [1,2), plus the exponent times ln 2. Example: 0.5 has
    // exponent 126 and m 1, so ln is -0.693 and the result is -6.02 dB; 1.0 gives 0 dB.
    const f32 t = (m - 1.0f) / (m + 1.0f);
    const f32 ln = 2.0f * t * (1.0f + t * t * 0.33333334f) + static_cast<f32>(exponent - 127) * 0.69314718f;
    return ln * 0.43429449f * 20.0f;
}

// What a generator may leave in its buffer; anything else is its failure.
bool IsGeneratorState(AURESULT state) {
    // GetBuffer passes these four states on and turns any other into AuResultFail.
    return state == AuResultDataNeeded || state == AuResultDataReady || state == AuResultNoDataReady ||
           state == AuResultNoMoreData;
}

} // namespace

bool AuIsSourcePluginFormat(AuChannelConfig config) noexcept {
    // An anonymous config needs at least one channel. A standard one must equal a listed mask
    // exactly, so a superset of a playable mask is refused.
    if (config.ConfigType() == AuChannelConfigType_Anonymous) return config.NumChannels() > 0;
    if (!config.IsStandard()) return false;
    for (u32 mask : kPlayableMasks)
        if (config.ChannelMask() == mask) return true;
    return false;
}

CAuSourcePluginHost::CAuSourcePluginHost(CAuPlaybackInstance* instance, u32 settingsID) noexcept
    : CAuSourceBase(instance, nullptr, 0), m_uSettingsID(settingsID), m_voiceInfo(instance) {}

CAuSourcePluginHost::~CAuSourcePluginHost() {
    StopStream();
}

AURESULT CAuSourcePluginHost::StartStream() noexcept {
    AU::IAuPluginMemAlloc* allocator = &CAuLowerEngine::PluginAllocator();
    // A sound's generator settings are its own (type 19), or shared ones (type 18).
    auto* settings = g_pIndex ? static_cast<CAuPluginSettings*>(
                                    g_pIndex->GetPtrAndAddRef(AuIndexPluginSettings19, m_uSettingsID))
                              : nullptr;
    // Type 18 is tried only when the index exists and the type-19 lookup found nothing.
    if (!settings && g_pIndex)
        settings = static_cast<CAuPluginSettings*>(
            g_pIndex->GetPtrAndAddRef(AuIndexPluginSettings18, m_uSettingsID));
    if (!settings) return AuResultFail;
    // A generator without parameters is started with none.
    m_pParams = CAuPluginParamHolder::Create(*settings, m_pInstance->Key(), AuMissingParams::StartWithout);
    settings->Release(); // the parameter holder keeps its own
    if (!m_pParams) return AuResultFail;
    // The media holder reads the holder's settings, so StopStream clears them before it destroys
    // m_pParams.
    m_media.SetSettings(&m_pParams->Settings());
    AU::IAuPlugin* plugin = nullptr;
    AuPluginInfo info;
    if (CAuLowerEngine::CreatePlugin(allocator, m_pParams->PluginID(), plugin) != AuResultSuccess ||
        !plugin || plugin->GetPluginInfo(info) != AuResultSuccess || info.eType != AuPluginTypeSource) {
        // m_pPlugin is not yet set, so StopStream would not reach this plug-in; it is ended here.
        if (plugin) plugin->Term(allocator);
        StopStream();
        return AuResultFail;
    }
    m_pPlugin = static_cast<AU::IAuSourcePlugin*>(plugin);
    // A motion feed takes eight values a buffer; multiplied first, so that 1024 frames give 375.
    m_pluginFormat.uSampleRate = m_pInstance->IsMotion() && g_uNumSamplesPerFrame
                                     ? static_cast<u16>(kRate * 8 / g_uNumSamplesPerFrame)
                                     : kRate;
    // The host asks for mono centre, but Init may write another config. That is why the format is
    // checked after Init and before Reset.
    m_pluginFormat.channelConfig = AuChannelConfig::Standard(AU_SPEAKER_FRONT_CENTER);
    if (m_pPlugin->Init(allocator, this, m_pParams->Params(), m_pluginFormat) != AuResultSuccess ||
        !AuIsSourcePluginFormat(m_pluginFormat.channelConfig) || m_pPlugin->Reset() != AuResultSuccess) {
        StopStream();
        return AuResultFail;
    }
    AuTriggerPluginModulators(*m_pParams, m_pInstance);
    CAuPlaybackInstance::MediaFormat format;
    format.uSampleRate = m_pluginFormat.uSampleRate;
    format.config = m_pluginFormat.channelConfig;
    format.uBits = 32 | (4u << 6); // 32-bit float, planar: four bytes a sample
    m_pInstance->SetMediaFormat(format);
    // The base class's format and config mirror what the instance was told.
    m_format.uSampleRate = format.uSampleRate;
    m_config = format.config;
    return AuResultSuccess;
}

void CAuSourcePluginHost::StopStream() noexcept {
    AU::IAuPluginMemAlloc* allocator = &CAuLowerEngine::PluginAllocator();
    ReleaseBuffer();
    if (m_pPlugin) {
        m_pPlugin->Term(allocator);
        m_pPlugin = nullptr;
    }
    m_media.ReleaseAll();
    m_media.SetSettings(nullptr);
    if (m_pParams) {
        m_pParams->Destroy();
        m_pParams = nullptr;
    }
}

void CAuSourcePluginHost::GetBuffer(AuPipelineBuffer& buffer) noexcept {
    // The buffer handed out by the last call stays valid only until the next GetBuffer or
    // ReleaseBuffer.
    ReleaseBuffer();
    if (!m_pPlugin) {
        buffer.uValidFrames = 0;
        buffer.eState = AuResultFail;
        return;
    }
    // A request for zero frames ends the stream without running the plug-in.
    if (buffer.uMaxFrames == 0) {
        buffer.uValidFrames = 0;
        buffer.eState = AuResultNoMoreData;
        return;
    }
    if (m_output.AllocAudioBuffer(buffer.uMaxFrames, m_pluginFormat.channelConfig) != AuResultSuccess) {
        buffer.uValidFrames = 0;
        buffer.eState = AuResultFail;
        return;
    }
    m_output.uValidFrames = 0;
    m_output.eState = AuResultDataNeeded;
    m_pPlugin->Execute(m_output);
    // A generator never hands more than the buffer holds.
    if (m_output.uValidFrames > m_output.uMaxFrames) m_output.uValidFrames = m_output.uMaxFrames;
    m_uPosition += m_output.uValidFrames;
    buffer.pData = m_output.pData;
    buffer.uMaxFrames = m_output.uMaxFrames;
    buffer.uValidFrames = m_output.uValidFrames;
    buffer.channelConfig = m_output.channelConfig;
    buffer.eState = IsGeneratorState(m_output.eState) ? m_output.eState : AuResultFail;
    // uPosition is where this buffer starts. Example: two pulls of 512 frames leave m_uPosition at
    // 1024 and give the second buffer 512.
    buffer.uPosition = m_uPosition - m_output.uValidFrames;
}

void CAuSourcePluginHost::ReleaseBuffer() noexcept {
    if (m_output.pData) m_output.FreeAudioBuffer();
}

AURESULT CAuSourcePluginHost::Seek() noexcept {
    if (!m_pPlugin) return AuResultFail;
    f64 position;
    if (m_pInstance->SeekByPercent()) {
        f64 fraction = m_pInstance->SeekPosition();
        // The negated test also turns a NaN position into 0.
        if (!(fraction > 0.0)) fraction = 0.0;
        if (fraction > 1.0) fraction = 1.0;
        // The duration is read in milliseconds. Example: 2000 ms at fraction 0.5 and 48000 Hz
        // gives frame 48000.
        position = f64(m_pPlugin->GetDuration()) * fraction * m_pluginFormat.uSampleRate * 0.001;
    } else {
        f64 outputSamples = m_pInstance->SeekPosition();
        if (!(outputSamples > 0.0)) outputSamples = 0.0;
        // Output samples are rescaled to the generator's rate. Example: 96000 samples at an output
        // rate of 48000, with a motion rate of 375, give 750.
        position = outputSamples * m_pluginFormat.uSampleRate / g_OutputTiming.uSampleRate;
    }
    m_pInstance->ClearSeek();
    // Positions past the u32 range saturate instead of wrapping.
    const u32 target = position < f64(UINT32_MAX) ? static_cast<u32>(position) : UINT32_MAX;
    const AURESULT result = m_pPlugin->Seek(target);
    // The position moves only when the plug-in accepts the seek.
    if (result == AuResultSuccess) m_uPosition = target;
    return result;
}

AURESULT CAuSourcePluginHost::TimeSkip(u32& frames) noexcept {
    if (!m_pPlugin) return AuResultNoMoreData;
    // The plug-in may change `frames`, and the position advances by the value it leaves there.
    // Every result other than AuResultNoMoreData is reported as AuResultDataReady.
    const AURESULT result = m_pPlugin->TimeSkip(frames);
    if (result == AuResultNoMoreData) return result;
    m_uPosition += frames;
    return AuResultDataReady;
}

void CAuSourcePluginHost::VirtualOn(u32 behavior) noexcept {
    // Only behaviour 0 restarts the generator. Other behaviours leave both it and the position as
    // they are.
    if (behavior == 0 && m_pPlugin) {
        m_pPlugin->Reset();
        m_uPosition = 0;
    }
}

void CAuSourcePluginHost::StopLooping() noexcept {
    if (m_pPlugin) m_pPlugin->StopLooping();
}

f32 CAuSourcePluginHost::GetDuration() const noexcept {
    return m_pPlugin ? m_pPlugin->GetDuration() : 0.0f;
}

f32 CAuSourcePluginHost::GetAnalyzedEnvelope(u32) noexcept {
    return m_pPlugin ? FastDecibels(m_pPlugin->GetEnvelope()) : 0.0f;
}

u32 CAuSourcePluginHost::GetMaxBufferLength() const noexcept {
    // A generator's buffer is never longer than one output frame of samples.
    return g_uNumSamplesPerFrame;
}

AURESULT CAuSourcePluginHost::GetPluginMedia(u32 index, const u8*& data, u32& size) noexcept {
    m_media.GetMedia(index, data, size);
    // Success only when the media holder returned data for this index.
    return data ? AuResultSuccess : AuResultFail;
}

u16 CAuSourcePluginHost::GetNumLoops() const noexcept {
    return m_pInstance->LoopCount();
}
