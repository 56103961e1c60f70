/*
 * Runs a voice's effect plug-ins inside its pipeline, and merges buffer markers between buffers.
 * Init clones the settings' parameters into a holder, starts the plug-in, then lets the final
 * class set up its buffers. Term undoes all three. The in-place node passes the input's buffer
 * record to the plug-in and only makes its own samples for the tail. The out-of-place node keeps a
 * copy of the input record and its own output buffer; the plug-in, or the bypass matrix copy,
 * drains the input into the output. HandOff moves markers and positions along and passes the
 * output on when it is full or ended.
 */
#include "voices/AuEffectNode.h"

#include "parameters/AuModulatorMgr.h"
#include "plugins/AuEffectCommon.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuMixKernels.h"
#include "voices/AuPlaybackInstance.h"
#include "voices/AuSourceBase.h"
#include "voices/AuSpeakerPan.h"

#include <AU/AuCallback.h>
#include <AU/MemoryMgr.h>

#include <algorithm>
#include <cstring>

namespace {

// The bypass copy's matrix: one row per input channel, padded to four.
constexpr u32 kMaxBypassChannels = 16;

} // namespace

void CountMarkersInRange(const AuPipelineBuffer& source, AuPipelineBuffer& destination, u32 start,
                         u32 length) noexcept {
    // Unsigned: offsets below `start` fail the first test, so the subtraction never wraps.
    const auto inRange = [&](const AuBufferMarker& marker) {
        return marker.uOffsetInBuffer >= start && marker.uOffsetInBuffer - start < length;
    };
    u32 found = 0;
    for (u32 i = 0; i < source.uNumMarkers; ++i)
        found += inRange(source.pMarkers[i]) ? 1 : 0;
    // No match leaves the destination's array exactly as it was.
    if (found == 0) return;
    const u32 total = destination.uNumMarkers + found;
    // The count is stored as u16, so more than 0xFFFF markers takes the same path as a failed
    // allocation.
    void* block = total <= 0xFFFF
                      ? AU::MemoryMgr::Malloc(g_LEngineDefaultPoolId, total * sizeof(AuBufferMarker))
                      : nullptr;
    if (!block) {
        destination.FreeMarkers();
        return;
    }
    auto* markers = static_cast<AuBufferMarker*>(block);
    if (destination.uNumMarkers)
        std::memcpy(markers, destination.pMarkers, destination.uNumMarkers * sizeof(AuBufferMarker));
    // Kept markers come first, then the new ones in source order, with offsets unchanged.
    u32 next = destination.uNumMarkers;
    for (u32 i = 0; i < source.uNumMarkers; ++i)
        if (inRange(source.pMarkers[i])) markers[next++] = source.pMarkers[i];
    destination.FreeMarkers();
    destination.pMarkers = markers;
    destination.uNumMarkers = static_cast<u16>(total);
}

AURESULT CAuEffectNode::Init(AU::IAuPlugin* plugin, const AuEffectRecord& record, u32 slot,
                             CAuPlaybackInstance* instance, u16 framesPerBuffer,
                             AuPluginFormat& format) noexcept {
    // The fields are set before the checks, so Term can run after any failure.
    AU::IAuPluginMemAlloc* allocator = &CAuLowerEngine::PluginAllocator();
    m_pPlugin = plugin;
    m_pInstance = instance;
    m_bLastBuffer = false;
    m_bBypass = false;
    m_bBypassReset = false;
    m_context.Init(slot, framesPerBuffer);
    if (!record.pSettings || !plugin) return AuResultFail;
    m_pHolder = CAuPluginParamHolder::Create(*record.pSettings, instance ? instance->Key() : AuRTPCKey{});
    if (!m_pHolder) return AuResultFail;
    m_uSettingsID = record.pSettings->key;
    m_context.Media().SetSettings(record.pSettings);
    // A modulator that cannot start leaves its parameter to the curves' other values.
    AuTriggerPluginModulators(*m_pHolder, instance);
    // The plug-in's Init may rewrite `format` to its output layout; the input layout has to be
    // read first.
    const AuChannelConfig input = format.channelConfig;
    const AURESULT result = m_pPlugin->Init(allocator, &m_context, m_pHolder->Params(), format);
    if (result != AuResultSuccess) return result;
    // The plug-in starts from a reset state, just as it does after each bypass, seek or virtual
    // switch.
    m_pPlugin->Reset();
    PrepareBuffers(input, format);
    return AuResultSuccess;
}

void CAuEffectNode::Term() noexcept {
    AU::IAuPluginMemAlloc* allocator = &CAuLowerEngine::PluginAllocator();
    if (m_pPlugin) {
        m_pPlugin->Term(allocator);
        // Cleared so a second Term (the destructors run it) does not free the plug-in again.
        m_pPlugin = nullptr;
    }
    // The plug-in is gone: nothing reads its media any more.
    m_context.Media().ReleaseAll();
    m_context.Media().SetSettings(nullptr);
    if (m_pHolder) {
        m_pHolder->Destroy();
        m_pHolder = nullptr;
    }
    TermBuffers();
}

bool CAuEffectNode::BypassNow() noexcept {
    const bool bypassed = m_bBypass || (m_pInstance && m_pInstance->BypassAllEffects());
    if (!bypassed) {
        // Cleared on the first unbypassed call, so the next bypass resets the plug-in once more.
        m_bBypassReset = false;
        return false;
    }
    if (!m_bBypassReset) {
        m_pPlugin->Reset();
        m_bBypassReset = true;
    }
    return true;
}

void CAuEffectNode::VirtualOn(u32 mode) noexcept {
    // Modes other than 2 discard the plug-in's state and whatever output the node still holds.
    if (mode != 2) {
        m_pPlugin->Reset();
        DropOutput();
    }
    if (mode == 0) m_bLastBuffer = false;
    // A node already in its tail no longer pulls, so its input is left virtual.
    if (!m_bLastBuffer && m_pInput) m_pInput->VirtualOn(mode);
}

AURESULT CAuEffectNode::VirtualOff(u32 mode, bool restart) noexcept {
    if (m_bLastBuffer) return AuResultSuccess;
    return CAuPipelineNode::VirtualOff(mode, restart);
}

AURESULT CAuEffectNode::SeekIfPending() noexcept {
    // Clearing the tail and the held input makes the next pass pull fresh data from the seek
    // point.
    m_pPlugin->Reset();
    m_bLastBuffer = false;
    DropInput();
    return CAuPipelineNode::SeekIfPending();
}

// ---- In place ----

void CAuInPlaceEffectNode::PrepareBuffers(AuChannelConfig input, AuPluginFormat& format) noexcept {
    // The plug-in works where the buffer lies: its layout goes on unchanged.
    m_config = input;
    // Whatever the plug-in's Init wrote here, the node reports its input layout as its output.
    format.channelConfig = input;
}

void CAuInPlaceEffectNode::TermBuffers() noexcept {
    if (m_pScratch) AU::MemoryMgr::Falign(g_LEngineDefaultPoolId, m_pScratch);
    m_pScratch = nullptr;
    m_uScratchFrames = 0;
}

bool CAuInPlaceEffectNode::AttachScratch(AuPipelineBuffer& buffer) noexcept {
    // The scratch is kept between passes and only grows. For example, 512 frames of stereo need
    // 512 × 2 × 4 = 4096 bytes, aligned to 16.
    if (!m_pScratch || m_uScratchFrames < buffer.uMaxFrames) {
        TermBuffers();
        const size_t bytes = size_t{buffer.uMaxFrames} * m_config.NumChannels() * sizeof(f32);
        m_pScratch = static_cast<f32*>(AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, bytes, 16));
        if (!m_pScratch) {
            buffer.eState = AuResultFail;
            return false;
        }
        m_uScratchFrames = buffer.uMaxFrames;
    }
    buffer.pData = m_pScratch;
    buffer.channelConfig = m_config;
    // The plug-in gets room but no valid frames, which is what a tail buffer looks like.
    buffer.uValidFrames = 0;
    return true;
}

void CAuInPlaceEffectNode::ReleaseBuffer() noexcept {
    // A tail buffer holds nothing of the input.
    if (m_bFromInput && m_pInput) m_pInput->ReleaseBuffer();
    m_bFromInput = false;
}

AURESULT CAuInPlaceEffectNode::TimeSkip(u32& frames) noexcept {
    if (m_bLastBuffer || !m_pInput) {
        // A voice skipping time has no one to hear the tail.
        frames = 0;
        return AuResultNoMoreData;
    }
    // The input may shorten `frames`; the plug-in is told the count that came back.
    const AURESULT result = m_pInput->TimeSkip(frames);
    m_pPlugin->TimeSkip(frames);
    return result;
}

void CAuInPlaceEffectNode::ProcessBuffer(AuPipelineBuffer& buffer) noexcept {
    m_bFromInput = true;
    Process(buffer);
}

void CAuInPlaceEffectNode::Process(AuPipelineBuffer& buffer) noexcept {
    if (BypassNow()) return;
    // This is read only when the plug-in runs. A bypassed pass returns first, with the buffer as
    // it came.
    if (buffer.eState == AuResultNoMoreData) m_bLastBuffer = true;
    if (!buffer.pData && !AttachScratch(buffer)) return;
    m_pPlugin->Execute(buffer);
}

void CAuInPlaceEffectNode::Flush(AuPipelineBuffer& buffer, u16 maxFrames) noexcept {
    // A fresh record, so nothing from an earlier pass remains. m_bFromInput is not set here, so
    // releasing this buffer returns nothing to the input.
    buffer = AuPipelineBuffer{};
    buffer.uMaxFrames = maxFrames;
    buffer.channelConfig = m_config;
    buffer.eState = AuResultNoMoreData;
    // Even a bypassed tail hands on real, empty samples.
    if (!AttachScratch(buffer)) return;
    Process(buffer);
}

// ---- Out of place ----

void CAuOutOfPlaceEffectNode::PrepareBuffers(AuChannelConfig input, AuPluginFormat& format) noexcept {
    m_output.FreeAudioBuffer();
    m_output.FreeMarkers();
    m_output = AuPipelineBuffer{};
    // The plug-in's maximum length, cut to the u16 frame count. The samples themselves are
    // allocated on the first ProcessBuffer.
    m_output.uMaxFrames = m_context.GetMaxBufferLength() & 0xFFFF;
    // The output layout is the one the plug-in's Init left in `format`; the input keeps its own.
    m_output.channelConfig = format.channelConfig;
    m_input.channelConfig = input;
    ResetInput();
    m_fInputAverage = 1.0f;
    m_fOutputAverage = 1.0f;
    m_uFramesSinceOutput = 0;
    m_uTotalFrames = 0;
}

void CAuOutOfPlaceEffectNode::TermBuffers() noexcept {
    m_output.FreeAudioBuffer();
    m_output.FreeMarkers();
    m_output.uValidFrames = 0;
    m_input.FreeMarkers();
}

void CAuOutOfPlaceEffectNode::ResetInput() noexcept {
    m_input.FreeMarkers();
    const AuChannelConfig config = m_input.channelConfig;
    // Only the layout survives. The markers freed above were the copy's own, made by
    // CountMarkersInRange.
    m_input = AuPipelineBuffer{};
    m_input.channelConfig = config;
    m_uInputOffset = 0;
}

void CAuOutOfPlaceEffectNode::DropOutput() noexcept {
    m_output.FreeMarkers();
    m_output.uValidFrames = 0;
    // DataNeeded makes the next pass fill the output from frame 0.
    m_output.eState = AuResultDataNeeded;
}

void CAuOutOfPlaceEffectNode::DropInput() noexcept {
    ResetInput();
}

void CAuOutOfPlaceEffectNode::ReleaseBuffer() noexcept {
    DropOutput();
    // The next output reports no position until HandOff sets one again.
    m_output.uPosition = AU_NO_SOURCE_POSITION;
    m_output.fSpeed = 1.0f;
}

AURESULT CAuOutOfPlaceEffectNode::TimeSkip(u32& frames) noexcept {
    if (m_bLastBuffer || !m_pInput) {
        frames = 0;
        return AuResultNoMoreData;
    }
    const AURESULT input = m_pInput->TimeSkip(frames);
    if (input == AuResultNoMoreData) m_bLastBuffer = true;
    const u32 buffer = m_output.uMaxFrames;
    u32 remaining = frames;
    AURESULT result = AuResultDataReady;
    // The plug-in only skips whole output buffers. For example, 1100 frames at 512 gives two skips
    // and the last 76 frames are not passed on. A zero-length output would never leave the loop,
    // so the loop does not start.
    while (buffer && remaining >= buffer && result == AuResultDataReady) {
        result = m_pPlugin->TimeSkip(buffer);
        m_uTotalFrames += buffer;
        remaining -= buffer;
    }
    if (result == AuResultNoMoreData) m_bLastBuffer = true;
    return m_bLastBuffer ? AuResultNoMoreData : input;
}

void CAuOutOfPlaceEffectNode::ProcessBuffer(AuPipelineBuffer& buffer) noexcept {
    if (buffer.eState == AuResultNoMoreData) m_bLastBuffer = true;
    // A new input is taken only once the held one is drained. The record is copied but the samples
    // are not; the copy gets a marker array of its own.
    if (m_input.uValidFrames == 0) {
        ResetInput();
        m_input = buffer;
        m_input.pMarkers = nullptr;
        m_input.uNumMarkers = 0;
        CountMarkersInRange(buffer, m_input, 0, buffer.uValidFrames);
        m_uInputOffset = 0;
    }
    if (!m_output.pData &&
        m_output.AllocAudioBuffer(m_output.uMaxFrames, m_output.channelConfig) != AuResultSuccess) {
        buffer.eState = AuResultFail;
        return;
    }
    // HandOff measures what was consumed by how far the input's valid frames fell.
    const u32 framesAtStart = m_input.uValidFrames;
    if (BypassNow())
        CopyBypassed();
    else
        static_cast<AU::IAuOutOfPlacePlugin*>(m_pPlugin)->Execute(m_input, m_uInputOffset, m_output);
    HandOff(buffer, framesAtStart);
}

void CAuOutOfPlaceEffectNode::Flush(AuPipelineBuffer& buffer, u16 maxFrames) noexcept {
    buffer = AuPipelineBuffer{};
    buffer.uMaxFrames = maxFrames;
    buffer.channelConfig = m_input.channelConfig;
    // With input still held this record is not read; after the last one it asks for the tail.
    buffer.eState = m_bLastBuffer ? AuResultNoMoreData : AuResultDataReady;
    ProcessBuffer(buffer);
}

void CAuOutOfPlaceEffectNode::CopyBypassed() noexcept {
    const AuChannelConfig in = m_input.channelConfig;
    const AuChannelConfig out = m_output.channelConfig;
    // Only as many frames as fit. For example, 300 input frames and an output of 512 that already
    // holds 400 frames copy 112, and 188 stay held.
    const u32 frames = std::min<u32>(m_input.uValidFrames, m_output.uMaxFrames - m_output.uValidFrames);
    const u32 at = m_output.uValidFrames;
    // The region is zeroed first, so input without samples, or with too many channels, still gives
    // silence for the frames it consumes.
    for (u32 c = 0; c < out.NumChannels(); ++c)
        std::memset(m_output.GetChannel(c) + at, 0, frames * sizeof(f32));
    if (m_input.pData && in.NumChannels() <= kMaxBypassChannels && out.NumChannels() <= kMaxBypassChannels) {
        f32 matrix[kMaxBypassChannels * kMaxBypassChannels];
        // Rows are padded, so row i starts at i × stride rather than at i × the output channel
        // count.
        const u32 stride = AuMatrixRowStride(out.NumChannels());
        CAuSpeakerPan::ComputeMatrixNoPan(in, out, matrix);
        for (u32 i = 0; i < in.NumChannels(); ++i)
            for (u32 o = 0; o < out.NumChannels(); ++o)
                if (const f32 gain = matrix[i * stride + o]; gain != 0.0f)
                    AuMulAdd(m_output.GetChannel(o) + at, m_input.GetChannel(i) + m_uInputOffset, frames,
                             gain);
    }
    m_input.uValidFrames = static_cast<u16>(m_input.uValidFrames - frames);
    m_output.uValidFrames = static_cast<u16>(at + frames);
    // The output ends only when the last input is fully drained. Otherwise it is ready once full
    // and needs more input before then.
    if (m_bLastBuffer && m_input.uValidFrames == 0)
        m_output.eState = AuResultNoMoreData;
    else
        m_output.eState =
            m_output.uValidFrames == m_output.uMaxFrames ? AuResultDataReady : AuResultDataNeeded;
}

void CAuOutOfPlaceEffectNode::HandOff(AuPipelineBuffer& buffer, u32 framesAtStart) noexcept {
    const u32 left = m_input.uValidFrames;
    // Clamped so that a plug-in that raised the valid count counts as consuming nothing.
    const u32 consumed = framesAtStart > left ? framesAtStart - left : 0;
    // Markers are taken from the consumed range, counted from the input offset before it moves on
    // below.
    CountMarkersInRange(m_input, m_output, m_uInputOffset, consumed);
    const bool handsOn = m_output.eState == AuResultDataReady || m_output.eState == AuResultNoMoreData;
    if (m_pInstance && (m_pInstance->CallbackFlags() & AU_EnableGetSourcePlayPosition)) {
        m_uFramesSinceOutput += consumed;
        if (handsOn) {
            // An exponential average with weight 1/8. With both at 1.0, 256 frames in and 512
            // frames out give (256+7)/8 = 32.875 and (512+7)/8 = 64.875, so the speed is about
            // 0.507.
            m_fInputAverage = (f32(m_uFramesSinceOutput) + 7.0f * m_fInputAverage) * 0.125f;
            m_fOutputAverage = (f32(m_output.uValidFrames) + 7.0f * m_fOutputAverage) * 0.125f;
            m_uFramesSinceOutput = 0;
            if (m_input.uPosition != AU_NO_SOURCE_POSITION) {
                // The offset has not yet moved for this pass, so the position is that of the first
                // frame consumed in it.
                m_output.uPosition = m_input.uPosition + m_uInputOffset;
                m_output.fSpeed = m_fOutputAverage > 0.0f ? m_fInputAverage / m_fOutputAverage : 1.0f;
            }
        }
    }
    m_uInputOffset += consumed;
    m_uTotalFrames += consumed;
    if (m_input.uValidFrames == 0) {
        if (m_pInput) m_pInput->ReleaseBuffer();
        ResetInput();
        // The caller's record may still point at the released samples; it is emptied.
        buffer.pData = nullptr;
        buffer.uValidFrames = 0;
        buffer.pMarkers = nullptr;
        buffer.uNumMarkers = 0;
    }
    // The caller gets the node's output record; its samples and markers stay the node's until
    // ReleaseBuffer.
    if (handsOn) buffer = m_output;
    // With no hand-off, only the state goes through, and 43 asks the voice for more input.
    buffer.eState = m_output.eState;
}
