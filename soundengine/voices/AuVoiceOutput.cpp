/*
 * Implements one output of a voice: its link to a bus on one device, the two mixing matrices the
 * mix ramps between, its gain and filter targets, and the parameter copy its bus's mixer plug-in
 * reads. Create and Destroy pair a pool block with one registered input on the bus. UpdateMatrices
 * runs once per frame: it reuses or rebuilds the matrix pair, fills the current matrix from 3D
 * panning, 2D panning or zeros below the threshold, and picks what the previous matrix ramps from.
 * The other queries forward to the voice's instance, its game object and the device's listener
 * mask, with fixed answers when a link is missing.
 */
#include "voices/AuVoiceOutput.h"

#include "core/AuListener.h"
#include "core/AuRegistryMgr.h"
#include "hierarchy/AuAttenuation.h"
#include "parameters/AuModulatorMgr.h"
#include "plugins/AuPluginSettings.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuSpeakerPan.h"
#include "voices/AuVoiceInfo.h"

#include "parameters/AuFastMath.h"

#include <AU/MemoryMgr.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <new>

CAuVoiceOutput* CAuVoiceOutput::Create(CAuVoiceContext* voice, CAuOutputBus* bus, u32 deviceType,
                                       u32 deviceId, Kind kind, bool voiceAudible, bool levelBus) noexcept {
    // The block comes from the lower engine's default pool, aligned to 16, and is constructed in
    // place; without memory the call returns null and the bus is left untouched.
    void* block = AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, sizeof(CAuVoiceOutput), 16);
    if (!block) return nullptr;
    auto* output = new (block) CAuVoiceOutput();
    output->pVoice = voice;
    output->pBus = bus;
    output->uDeviceType = deviceType;
    output->uDeviceId = deviceId;
    output->eKind = kind;
    // An audible voice's new output starts marked as below the threshold in the last frame, so its
    // first UpdateMatrices fades in from silence instead of jumping.
    if (voiceAudible) output->uFlags |= kFlagBelowLast;
    if (levelBus) output->uFlags |= kFlagLevelBus;
    bus->RegisterInput();
    return output;
}

// Unregisters from the bus, frees the parameter copy and both matrices, runs the destructor, and
// returns the block to the pool Create took it from.
void CAuVoiceOutput::Destroy(CAuVoiceOutput* output) noexcept {
    if (output->pBus) output->pBus->UnregisterInput();
    // Its subscriptions go with it; the modulators' contexts stay with the instance's list.
    if (output->m_pInputParams) output->m_pInputParams->Destroy();
    output->m_pInputParams = nullptr;
    output->FreeMatrices();
    output->~CAuVoiceOutput();
    AU::MemoryMgr::Falign(g_LEngineDefaultPoolId, output);
}

// Leaves the output with no matrices and zero dimensions, so the next UpdateMatrices allocates
// afresh.
void CAuVoiceOutput::FreeMatrices() noexcept {
    if (pPrevMatrix) AU::MemoryMgr::Falign(g_LEngineDefaultPoolId, pPrevMatrix);
    if (pMatrix) AU::MemoryMgr::Falign(g_LEngineDefaultPoolId, pMatrix);
    pPrevMatrix = pMatrix = nullptr;
    m_bHasMatrices = false;
    m_uMatrixInputs = m_uMatrixOutputs = 0;
}

// x, y, c and pan feed the 2D mixing matrix and spatial the 3D one; sourceLevel scales every
// coefficient; first marks the voice's first computation.
void CAuVoiceOutput::UpdateMatrices(AuChannelConfig input, f32 x, f32 y, f32 c, bool pan, f32 sourceLevel,
                                    bool first, const AuSpatialVoice* spatial) noexcept {
    const AuChannelConfig output = pBus->Config();
    // One row per input channel, each AuMatrixRowStride floats long for the bus's channel count.
    const u32 floats = input.NumChannels() * AuMatrixRowStride(output.NumChannels());
    bool rebuilt = false;
    // With the same layout as last frame the buffers only swap: last frame's current matrix
    // becomes the previous one, and the other buffer is overwritten below.
    if (m_bHasMatrices && m_uMatrixInputs == input.NumChannels() &&
        m_uMatrixOutputs == output.NumChannels()) {
        f32* swap = pPrevMatrix;
        pPrevMatrix = pMatrix;
        pMatrix = swap;
    } else {
        FreeMatrices();
        // A layout with no channels leaves the output without matrices.
        if (!floats) return;
        pPrevMatrix =
            static_cast<f32*>(AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, floats * sizeof(f32), 16));
        pMatrix = static_cast<f32*>(AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, floats * sizeof(f32), 16));
        if (!pPrevMatrix || !pMatrix) {
            // Without matrices the output contributes nothing this frame.
            FreeMatrices();
            return;
        }
        memset(pPrevMatrix, 0, floats * sizeof(f32));
        memset(pMatrix, 0, floats * sizeof(f32));
        m_bHasMatrices = true;
        m_uMatrixInputs = input.NumChannels();
        m_uMatrixOutputs = output.NumChannels();
        // A rebuild starts both volumes at zero and is counted in m_uRebuilds.
        fPrevVolume = fVolume = 0.0f;
        rebuilt = true;
        ++m_uRebuilds;
    }
    // The previous volume takes last frame's value before fVolume is recomputed; after a rebuild
    // both are 0.
    fPrevVolume = fVolume;
    // The device is looked up only for 3D panning; with spatial data but no device, the matrix is
    // zeroed, yet the output still takes its gain.
    CAuOutputDevice* device = spatial ? CAuLowerEngine::FindDevice(uDeviceType, uDeviceId) : nullptr;
    if (!(uFlags & kFlagBelow) && spatial) {
        // The output's gain already carries the loudest ray: the matrix keeps the shape only.
        AuSpatialResult result;
        if (device)
            CAuSpeakerPan::Compute3DSpeakerMatrix(*spatial, input, output, eKind, device->uListenerMask, 1.0f,
                                                  *device, pMatrix, result);
        else
            memset(pMatrix, 0, floats * sizeof(f32));
        for (u32 i = 0; i < floats; ++i)
            pMatrix[i] *= sourceLevel;
        fVolume = fGain;
        // These become the voice's filter targets 1 to 4: stage 1 low-pass, stage 2 (obstruction)
        // low-pass, stage 1 high-pass, stage 2 high-pass. The 2D and below-threshold branches
        // leave fTargets as they were.
        fTargets[0] = result.fLowPass;
        fTargets[1] = result.fObstructionLowPass;
        fTargets[2] = result.fHighPass;
        fTargets[3] = result.fObstructionHighPass;
    } else if (!(uFlags & kFlagBelow)) {
        CAuSpeakerPan::ComputeMixingMatrix(x, y, c, pan, input, output, pMatrix);
        for (u32 i = 0; i < floats; ++i)
            pMatrix[i] *= sourceLevel;
        fVolume = fGain;
    } else {
        // Below the threshold both the matrix and the volume are silent; the flag recorded at the
        // end makes the next audible frame fade in.
        memset(pMatrix, 0, floats * sizeof(f32));
        fVolume = 0.0f;
    }
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    // The callback runs only for outputs above the threshold whose instance asked for speaker
    // volume matrices, and it sees the matrix already scaled by sourceLevel.
    if (!(uFlags & kFlagBelow) && instance && (instance->CallbackFlags() & AU_SpeakerVolumeMatrix)) {
        CAuSpeakerPan::NotifySpeakerMatrix(instance->Key().playingID, input, sourceLevel, *this);
    }
    // Coming back from below takes precedence over first or rebuilt: the previous matrix equals
    // the current one, so the pan shape stays put and only the volume ramps from 0 to fVolume.
    if (uFlags & kFlagBelowLast) {
        // Back from below the threshold: fade in from silence.
        memcpy(pPrevMatrix, pMatrix, floats * sizeof(f32));
        fPrevVolume = 0.0f;
    } else if (first || rebuilt) {
        // Nothing to ramp from: the old matrices were for another layout, or there were none.
        memcpy(pPrevMatrix, pMatrix, floats * sizeof(f32));
        fPrevVolume = fVolume;
    }
    // kFlagBelowLast carries this frame's kFlagBelow into the next call.
    uFlags = (uFlags & kFlagBelow) ? (uFlags | kFlagBelowLast) : (uFlags & ~kFlagBelowLast);
}

namespace {

f32 ClampUnit(f32 value) {
    // NaN fails both comparisons and passes through unchanged.
    return value < -1.0f ? -1.0f : value > 1.0f ? 1.0f : value;
}

u32 VoiceListeners(const CAuVoiceContext* voice) {
    const CAuPlaybackInstance* instance = voice ? voice->Instance() : nullptr;
    if (!instance) return 0;
    // A voice whose instance has no game object counts as heard by all eight listener bits; a
    // missing voice or instance gives 0.
    return instance->GameObj() ? instance->GameObj()->ActiveListeners() : 0xFFu;
}

} // namespace

// Builds the copy of the bus mixer's parameters that this output feeds, keyed to the instance.
// kFlagParamsLooked is set before creation, so a failed creation is not retried, and later calls
// return null.
AU::IAuPluginParam* CAuVoiceOutput::GetInputParam() noexcept {
    CAuPluginParamHolder* mixer = pBus ? pBus->MixerHolder() : nullptr;
    if (!mixer) return nullptr;
    // A bus whose mixer was made again from other settings runs another plug-in: a copy of the
    // old one's parameters would be read as the new one's.
    if (m_pInputParams && &m_pInputParams->Settings() != &mixer->Settings()) {
        m_pInputParams->Destroy();
        m_pInputParams = nullptr;
        uFlags &= ~kFlagParamsLooked;
    }
    if (uFlags & kFlagParamsLooked) return m_pInputParams ? m_pInputParams->Params() : nullptr;
    uFlags |= kFlagParamsLooked;
    CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    m_pInputParams =
        CAuPluginParamHolder::Create(mixer->Settings(), instance ? instance->Key() : AuRTPCKey{});
    if (!m_pInputParams) return nullptr;
    // A modulator that cannot start leaves its parameter to the curves' other values.
    AuTriggerPluginModulators(*m_pInputParams, instance);
    return m_pInputParams->Params();
}

u32 CAuVoiceOutput::DeviceListenerMask() const noexcept {
    const CAuOutputDevice* device = CAuLowerEngine::FindDevice(uDeviceType, uDeviceId);
    return device ? device->uListenerMask : 0;
}

bool CAuVoiceOutput::IsPositioned() const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    // Positioned means a non-zero positioning mode or an enabled panner.
    return instance && (instance->PositioningMode() != 0 || instance->PannerEnabled());
}

f32 CAuVoiceOutput::CentreFactor() const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    // CentrePct is a percentage, so 50 gives 0.5.
    return instance ? instance->CentrePct() * 0.01f : 0.0f;
}

u8 CAuVoiceOutput::PositioningMode() const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    return instance ? instance->PositioningMode() : 0;
}

void CAuVoiceOutput::Get2DPanning(f32 (&pan)[3]) const noexcept {
    pan[0] = pan[1] = pan[2] = 0.0f;
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    // Only a voice with positioning mode 0 and its panner on gets panning; percentages become -1
    // to 1, so PanLR 150 clamps to 1, and pan[2] stays 0.
    if (!instance || !instance->PannerEnabled() || instance->PositioningMode() != 0) return;
    pan[0] = ClampUnit(instance->PanLR() * 0.01f);
    pan[1] = ClampUnit(instance->PanFR() * 0.01f);
}

u32 CAuVoiceOutput::NumRays() const noexcept {
    // Rays count only for positioning mode 1, and a ray counts when any of its listeners is served
    // by this output's device.
    if (!pVoice || PositioningMode() != 1) return 0;
    const AuVoiceMixState& state = pVoice->MixState();
    const u32 heard = DeviceListenerMask();
    u32 count = 0;
    for (u32 r = 0; r < state.uNumRays; ++r)
        count += (state.pRays[r].listenerMask & heard) ? 1 : 0;
    return count;
}

// This walk does not check the positioning mode; CurveAtRay bounds its index by NumRays first.
AURESULT CAuVoiceOutput::GetRay(u32 index, AuVoiceRay& ray) const noexcept {
    if (!pVoice) return AuResultFail;
    const AuVoiceMixState& state = pVoice->MixState();
    const u32 heard = DeviceListenerMask();
    for (u32 r = 0; r < state.uNumRays; ++r) {
        if (!(state.pRays[r].listenerMask & heard)) continue;
        if (index-- == 0) {
            ray = state.pRays[r];
            return AuResultSuccess;
        }
    }
    return AuResultFail;
}

// Without matrices the caller's buffers are zeroed for the size given by the instance's media
// channels and the bus's layout, so they must hold that many floats.
void CAuVoiceOutput::GetMatrices(f32* previous, f32* current) const noexcept {
    const u32 floats = m_uMatrixInputs * AuMatrixRowStride(m_uMatrixOutputs);
    if (m_bHasMatrices) {
        memcpy(previous, pPrevMatrix, floats * sizeof(f32));
        memcpy(current, pMatrix, floats * sizeof(f32));
        return;
    }
    const AuChannelConfig input =
        pVoice && pVoice->Instance() ? pVoice->Instance()->GetMediaFormat().config : AuChannelConfig();
    const u32 zeros = input.NumChannels() * AuMatrixRowStride(pBus ? pBus->Config().NumChannels() : 0);
    memset(previous, 0, zeros * sizeof(f32));
    memset(current, 0, zeros * sizeof(f32));
}

u32 CAuVoiceOutput::GameObjectID() const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    return instance && instance->GameObj() ? instance->GameObj()->ID() : 0;
}

u32 CAuVoiceOutput::ListenerMask() const noexcept {
    // Listeners heard both through the voice's game object and by this output's device.
    return VoiceListeners(pVoice) & DeviceListenerMask();
}

AuPlayingID CAuVoiceOutput::PlayingID() const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    return instance ? instance->Key().playingID : 0;
}

f32 CAuVoiceOutput::Priority() const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    return instance ? instance->Priority().fPriority : 0.0f;
}

u32 CAuVoiceOutput::NodeID() const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    return instance ? CAuVoiceInfo(instance).GetNodeID() : 0;
}

u32 CAuVoiceOutput::NodeKind() const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    return instance && instance->Node() ? instance->Node()->ClassKind() : 0;
}

u8 CAuVoiceOutput::PositionSource() const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    if (!instance || instance->PositioningMode() == 0 || !instance->Positioning3D()) return 0;
    return instance->Positioning3D()->uSource;
}

// Evaluates the attenuation curve for `use` at the index-th heard ray's distance times
// HorizontalShare of its elevation. Any missing link, a missing curve or a non-finite result gives
// 0; the attenuation reference taken by GetPtrAndAddRef is released once the curve is read.
f32 CAuVoiceOutput::CurveAtRay(u32 use, u32 index) const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    const AuInstance3DPositioning* positioning = instance ? instance->Positioning3D() : nullptr;
    AuVoiceRay ray;
    if (!positioning || !positioning->attenuationID || !g_pIndex || index >= NumRays() ||
        GetRay(index, ray) != AuResultSuccess)
        return 0.0f;
    auto* attenuation = static_cast<CAuAttenuation*>(
        g_pIndex->GetPtrAndAddRef(AuIndexAttenuations, positioning->attenuationID));
    if (!attenuation) return 0.0f;
    const CAuParamCurve* curve = attenuation->CurveFor(use);
    const f32 value =
        curve ? curve->Convert(ray.fDistance * CAuSpeakerPan::HorizontalShare(ray.fElevation)) : 0.0f;
    attenuation->Release();
    return std::isfinite(value) ? value : 0.0f;
}

f32 CAuVoiceOutput::Spread(u32 ray) const noexcept {
    return CurveAtRay(CAuAttenuation::kUseSpread, ray);
}

f32 CAuVoiceOutput::Focus(u32 ray) const noexcept {
    return CurveAtRay(CAuAttenuation::kUseFocus, ray);
}

// Unlike the voice-level count, these pairs are limited to the device's listeners.
u32 CAuVoiceOutput::NumEmitterListenerPairs() const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    return instance ? CAuVoiceInfo(instance).GetNumEmitterRays(DeviceListenerMask()) : 0;
}

AURESULT CAuVoiceOutput::GetEmitterListenerPair(u32 index, AuEmitterListenerPair& pair) const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    return instance ? CAuVoiceInfo(instance).GetEmitterRay(index, DeviceListenerMask(), pair) : AuResultFail;
}

u32 CAuVoiceOutput::NumPositions() const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    return instance ? CAuVoiceInfo(instance).GetNumPositions() : 0;
}

AURESULT CAuVoiceOutput::GetPosition(u32 index, AuSoundPosition& position) const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    return instance ? CAuVoiceInfo(instance).GetPosition(index, position) : AuResultFail;
}

u32 CAuVoiceOutput::MultiPositionType() const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    return instance ? CAuVoiceInfo(instance).GetMultiPositionType() : 0;
}

f32 CAuVoiceOutput::AttenuationScaling() const noexcept {
    const CAuPlaybackInstance* instance = pVoice ? pVoice->Instance() : nullptr;
    return instance ? CAuVoiceInfo(instance).GetAttenuationScaling() : 1.0f;
}

// Exactly one listener must remain once the mask is intersected with the device's listeners and
// the listener range; for example, mask 0b0110 fails on a device serving both bits and yields
// listener 2's data on a device serving only bit 2.
AURESULT CAuVoiceOutput::GetListenerData(u32 mask, AuListenerData& data) const noexcept {
    const u32 shared = mask & DeviceListenerMask() & ((1u << AU_NUM_LISTENERS) - 1);
    if (!pVoice || !pVoice->Instance() || std::popcount(shared) != 1) return AuResultFail;
    data = CAuListener::Data(static_cast<u32>(std::countr_zero(shared)));
    return AuResultSuccess;
}

// Copies sends in order, stopping at the first bus ID of 0 or at the instance's maximum, and
// returns how many it copied.
u32 AuTakeAuxSends(const AuAuxSend* given, u32 count, AuAuxSend* list) noexcept {
    u32 n = 0;
    for (u32 i = 0; i < count && n < CAuPlaybackInstance::kMaxAuxSends; ++i) {
        if (given[i].busID == 0) break;
        list[n++] = given[i];
    }
    return n;
}

f32 AuLevelWindowGain(f32 loudestDb, const AuLevelWindow& window) noexcept {
    // The excess counts from the floor, not from the top: the loudest voice always lies above the
    // top it set itself, and counted from there it would be lowered twice once its bus caught up.
    f32 level = window.fTop > window.fFloor ? window.fTop : window.fFloor;
    // Worked example: floor 10, top 6, ratio 0.5, loudest 20. The level starts at max(6, 10) = 10,
    // own = 10 + 0.5 × 10 = 15 raises it to 15, and the gain is AuDbToLinear(-15) × fVolume.
    if (loudestDb > window.fFloor) {
        const f32 own = window.fFloor + window.fRatio * (loudestDb - window.fFloor);
        if (own > level) level = own;
    }
    // Levels above 740 (where -level × 0.05 drops below -37) and NaN give 0; the clamp to 770
    // bounds only levels below -770.
    if (!(-level * 0.05f >= -37.0f)) return 0.0f;
    return AuDbToLinear(-level < 770.0f ? -level : 770.0f) * window.fVolume;
}
