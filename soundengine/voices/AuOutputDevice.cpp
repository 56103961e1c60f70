/*
 * Drives one output of the mix. CreateSink makes the sink and fixes the channel configuration that
 * the rest of the device works in, and SetSpeakerAngles stores the angles from which
 * GetPanningTable builds and caches a pan table for each speaker mask. Each frame, MixBus converts
 * every top bus to that configuration and ramps it from the previous to the current volumes into
 * the sink and, while capturing, into a 16-bit buffer. EndFrame then writes the capture frame,
 * closes the sink's frame and makes the current volume the start of the next ramp. Destroy undoes
 * all of it and clears the engine's main sink if it pointed here.
 */
#include "voices/AuOutputDevice.h"

#include "core/AuLog.h"
#include "core/AuOutputTiming.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuMotionSink.h"
#include "voices/AuPluginSink.h"
#include "voices/AuSink.h"

#include <algorithm>
#include <cstring>

// The three kinds of sink are tried in order: the motion device type first, then the settings'
// sink plug-in, then the factory. The motion path never registers a main sink; the other two
// register one only for the main output.
AURESULT CAuOutputDevice::CreateSink(AuChannelConfig layout) {
    // A player's motion output feeds its motion device, never a sound card.
    if (uDeviceType == AuAudioOutputType_Motion) {
        CAuMotionSink* sink = AuCreateMotionSink();
        if (!sink) return AuResultNoMemory;
        pSink = sink;
        channelConfig = sink->ChannelConfig();
        return AuResultSuccess;
    }
    // The game's own sink: kept in the layout it settles on.
    if (settings.pfnSinkPluginCreator) {
        CAuSinkBase* sink = AuCreatePluginSink(settings.pfnSinkPluginCreator, layout, bIsMainOutput);
        if (!sink) return AuResultNoMemory;
        pSink = sink;
        channelConfig = sink->ChannelConfig();
        if (bIsMainOutput) CAuLowerEngine::SetMainSink(sink);
        return AuResultSuccess;
    }
    CAuSinkBase* sink = nullptr;
    AuOutputSettings requested = settings;
    requested.channelConfig = layout;
    sink = CreateOutputSink(requested, uOptions);
    if (!sink) return AuResultNoMemory;
    AuChannelConfig config = sink->ChannelConfig();
    // A standard layout with exactly one of back-left and side-left has its back pair swapped for
    // a side pair. Only the device's copy changes, not the sink's. Example: front pair, centre,
    // LFE and back pair become front pair, centre, LFE and side pair. A layout that has the side
    // pair alone comes out the same.
    if (config.IsStandard()) {
        u32 mask = config.ChannelMask();
        const bool back = mask & AU_SPEAKER_BACK_LEFT;
        const bool side = mask & AU_SPEAKER_SIDE_LEFT;
        if (back != side) {
            mask = (mask & ~(AU_SPEAKER_BACK_LEFT | AU_SPEAKER_BACK_RIGHT)) | AU_SPEAKER_SIDE_LEFT |
                   AU_SPEAKER_SIDE_RIGHT;
            config = AuChannelConfig::Standard(mask);
        }
    }
    pSink = sink;
    channelConfig = config;
    if (bIsMainOutput) CAuLowerEngine::SetMainSink(sink);
    return AuResultSuccess;
}

AURESULT CAuOutputDevice::SetSpeakerAngles(const f32* degrees, u32 count, f32 height) {
    // Written as a negated range so that a NaN height fails too, because every comparison with NaN
    // is false.
    if (!(height >= -90.0f && height <= 90.0f)) return AuResultInvalidParameter;
    // Angles past the given count come from the stored set, converted back to degrees, so a
    // shorter list replaces only the first speakers. Example: 2 given and 7 stored gives 7, the
    // new two followed by the stored five.
    const u32 total = std::max(count, uNumSpeakerAngles);
    if (total == 0) return AuResultFail;
    f32* merged = static_cast<f32*>(AU::MemoryMgr::Malloc(g_LEngineDefaultPoolId, total * sizeof(f32)));
    u32* units = static_cast<u32*>(AU::MemoryMgr::Malloc(g_LEngineDefaultPoolId, total * sizeof(u32)));
    AURESULT result = AuResultFail;
    if (merged && units) {
        memcpy(merged, degrees, count * sizeof(f32));
        if (total > count)
            CAuSpeakerPan::ConvertSpeakerAngles(pSpeakerAngles + count, total - count, merged + count);
        f32 gap = 0.0f;
        result = CAuSpeakerPan::SetSpeakerAngles(merged, total, units, gap);
        if (result == AuResultSuccess) {
            if (pSpeakerAngles) AU::MemoryMgr::Free(g_LEngineDefaultPoolId, pSpeakerAngles);
            pSpeakerAngles = units;
            // Nulled so that the free below leaves the angles now owned by the device alone.
            units = nullptr;
            uNumSpeakerAngles = total;
            fInvMinSpeakerGap = 1.0f / gap;
            fHeightAngle = height;
        }
    }
    if (merged) AU::MemoryMgr::Free(g_LEngineDefaultPoolId, merged);
    if (units) AU::MemoryMgr::Free(g_LEngineDefaultPoolId, units);
    // This also runs on failure, rebuilding every cached table from whichever angles are stored.
    RebuildPanTables();
    return result;
}

AURESULT CAuOutputDevice::GetSpeakerAngles(f32* degrees, u32& count, f32& height) const {
    if (!pSink || !channelConfig.IsStandard()) {
        count = 0;
        height = 0.0f;
        return AuResultFail;
    }
    height = fHeightAngle;
    if (!degrees) {
        // With no buffer the answer is the fixed capacity, not the number of angles stored.
        count = AU_NUM_SPEAKER_ANGLES;
        return AuResultSuccess;
    }
    // Cut to the smallest of the caller's capacity, the fixed capacity and the stored count; on
    // return it tells how many were written.
    count = std::min({count, AU_NUM_SPEAKER_ANGLES, uNumSpeakerAngles});
    CAuSpeakerPan::ConvertSpeakerAngles(pSpeakerAngles, count, degrees);
    return AuResultSuccess;
}

void CAuOutputDevice::RebuildPanTables() {
    for (AuPanTableEntry& entry : panTables)
        CAuSpeakerPan::CreatePanTable(entry.uSpeakerMask, pSpeakerAngles, uNumSpeakerAngles, *entry.pTable);
}

AuPanTable* CAuOutputDevice::GetPanningTable(u32 speakerMask) {
    // The cache is searched linearly. A mask's table is built once and afterwards changes only
    // through RebuildPanTables; the device owns it until Destroy frees it.
    for (const AuPanTableEntry& entry : panTables)
        if (entry.uSpeakerMask == speakerMask) return entry.pTable;
    auto* table = static_cast<AuPanTable*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuPanTable)));
    if (!table) return nullptr;
    // If the entry cannot be stored, the table is freed so that nothing is left unowned.
    if (!panTables.AddLast({speakerMask, table})) {
        AU::MemoryMgr::Free(g_DefaultPoolId, table);
        return nullptr;
    }
    CAuSpeakerPan::CreatePanTable(speakerMask, pSpeakerAngles, uNumSpeakerAngles, *table);
    return table;
}

const AuPipelineBuffer* CAuOutputDevice::ToDeviceLayout(const AuPipelineBuffer& busBuffer) noexcept {
    // A bus already in the device's configuration is passed on without a copy.
    if (busBuffer.channelConfig == channelConfig) return &busBuffer;
    // Reallocated only when the buffer is missing or its configuration or capacity no longer
    // matches, so a steady layout reuses it every frame.
    if (!conversionBuffer.pData || conversionBuffer.channelConfig != channelConfig ||
        conversionBuffer.uMaxFrames != busBuffer.uMaxFrames) {
        conversionBuffer.FreeAudioBuffer();
        if (conversionBuffer.AllocAudioBuffer(busBuffer.uMaxFrames, channelConfig) != AuResultSuccess)
            return nullptr;
    }
    // Rows of at most 32 channels of four-padded columns: the engine's layouts stay far below.
    constexpr u32 kMaxChannels = 32;
    if (busBuffer.NumChannels() > kMaxChannels || channelConfig.NumChannels() > kMaxChannels) return nullptr;
    f32 matrix[kMaxChannels * kMaxChannels];
    // A fixed matrix without panning, given as both start and end matrix with unit gains, so the
    // conversion applies no ramp.
    CAuSpeakerPan::ComputeMatrixNoPan(busBuffer.channelConfig, channelConfig, matrix);
    // Cleared over the whole capacity, not just the valid frames, before the mix is written in.
    memset(conversionBuffer.pData, 0,
           sizeof(f32) * channelConfig.NumChannels() * conversionBuffer.uMaxFrames);
    MixNChannels(busBuffer, conversionBuffer, {1.0f, 1.0f}, matrix, matrix, 0.0f, busBuffer.uMaxFrames);
    conversionBuffer.uValidFrames = busBuffer.uValidFrames;
    return &conversionBuffer;
}

void CAuOutputDevice::MixBus(const AuPipelineBuffer& busBuffer) noexcept {
    // The sink and capture buffers hold one frame of the engine's size.
    if (busBuffer.uMaxFrames > g_uNumSamplesPerFrame) return;
    const AuPipelineBuffer* buffer = ToDeviceLayout(busBuffer);
    if (!buffer || !pSink) return;
    // Each ramp end is a product of three gains. Example: bus gain 0.5 going to 1, device volume
    // 1, engine volume 0.8 throughout gives start 0.4 and end 0.8.
    const f32 start = busBuffer.fPrevGain * fPrevVolume * CAuLowerEngine::PreviousVolume();
    const f32 end = busBuffer.fGain * fVolume * CAuLowerEngine::Volume();
    // The capture receives the same ramp as the sink, and only when the converted bus carries
    // valid frames.
    if (pCaptureWriter && captureBuffer.pSamples && buffer->uValidFrames) {
        ConvertTo16Bit(buffer->pData, buffer->uMaxFrames, captureBuffer.pSamples, buffer->uMaxFrames,
                       buffer->channelConfig, start, end);
        captureBuffer.uValidFrames = buffer->uValidFrames;
    }
    pSink->PassData(*buffer, start, end);
}

void CAuOutputDevice::EndFrame() noexcept {
    if (pCaptureWriter && captureBuffer.pSamples) {
        // The buffer is kept silent between frames, since the busses add into it.
        const u32 bytes =
            captureBuffer.channelConfig.NumChannels() * u32{g_uNumSamplesPerFrame} * sizeof(i16);
        pCaptureWriter->WriteFrame(captureBuffer.pSamples, bytes);
        if (captureBuffer.uValidFrames) memset(captureBuffer.pSamples, 0, bytes);
        captureBuffer.uValidFrames = 0;
    }
    if (pSink) {
        // What leaves the engine stays within full scale, however loud the busses added up.
        pSink->HoldToFullScale();
        pSink->OnFrameEnd();
    }
    // The next frame's ramp now starts at the current volume, so a change of fVolume ramps over
    // exactly one frame.
    fPrevVolume = fVolume;
}

AURESULT CAuOutputDevice::StartCapture(const wchar_t* fileName) {
    // A capture already running counts as success, and no second file is opened.
    if (pCaptureWriter || captureBuffer.pSamples) return AuResultSuccess;
    const u32 bytes = channelConfig.NumChannels() * u32{g_uNumSamplesPerFrame} * sizeof(i16);
    // With no channels, as before a sink exists, there is nothing to capture.
    if (bytes == 0) return AuResultFail;
    auto* samples = static_cast<i16*>(AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, bytes, 16));
    if (!samples) return AuResultNoMemory;
    memset(samples, 0, bytes);
    CAuWavFileWriter* writer = CAuWavFileWriter::Create(
        fileName, static_cast<u16>(channelConfig.NumChannels()), g_OutputTiming.uSampleRate);
    if (!writer) {
        AU::MemoryMgr::Falign(g_LEngineDefaultPoolId, samples);
        AuLog(AuLogLevel::Warning, "Output capture: the file of output %u/%u cannot be written", uDeviceType,
              uDeviceId);
        return AuResultFail;
    }
    captureBuffer.pSamples = samples;
    captureBuffer.channelConfig = channelConfig;
    captureBuffer.uValidFrames = 0;
    pCaptureWriter = writer;
    return AuResultSuccess;
}

void CAuOutputDevice::StopCapture() {
    if (pCaptureWriter) pCaptureWriter->Stop();
    pCaptureWriter = nullptr;
    if (captureBuffer.pSamples) AU::MemoryMgr::Falign(g_LEngineDefaultPoolId, captureBuffer.pSamples);
    captureBuffer = AuCaptureBuffer{};
}

void CAuOutputDevice::Destroy() {
    StopCapture();
    if (pSink) {
        // Cleared before Term so that the engine is never left holding a terminated sink.
        if (CAuLowerEngine::MainSink() == pSink) CAuLowerEngine::SetMainSink(nullptr);
        pSink->Term(&CAuLowerEngine::PluginAllocator());
        pSink = nullptr;
    }
    channelConfig = AuChannelConfig();
    if (pSpeakerAngles) AU::MemoryMgr::Free(g_LEngineDefaultPoolId, pSpeakerAngles);
    pSpeakerAngles = nullptr;
    uNumSpeakerAngles = 0;
    // Freed from the default pool, the same pool GetPanningTable allocated the tables from.
    for (AuPanTableEntry& entry : panTables)
        AU::MemoryMgr::Free(g_DefaultPoolId, entry.pTable);
    panTables.Term();
    conversionBuffer.FreeAudioBuffer();
}
