/*
 * Collects one frame of audio for a single bus of one output device and hands the result to its
 * parent. Each frame, inputs Connect, then MixBuffer adds voices and MixBus adds child busses.
 * GetResultingBuffer runs the inserts, fixes the gain ramp and the panning matrix, meters, and
 * copies the buffer out. ClearBuffer then empties it and drops every connection, so each frame's
 * inputs must connect again. The bus keeps three gains (previous, current, next) and two matrices
 * (previous, current), so each buffer ramps from last frame's values to this frame's. Two context
 * classes let effects and a parent's mixer plug-in read the bus, and static helpers compute
 * speaker matrices and VBAP gains.
 */
#include "voices/AuMixBus.h"

#include "core/AuCpuInfo.h"
#include "core/AuLog.h"
#include "core/AuPlayingMgr.h"
#include "hierarchy/AuNodeProps.h"

#include "voices/AuLowerEngine.h"
#include "voices/AuSpeakerPan.h"
#include "voices/AuSpeakerSet.h"

#include "parameters/AuFastMath.h"
#include "parameters/AuModulatorMgr.h"

#include <AU/IAuStreamMgr.h>
#include <AU/MemoryMgr.h>
#include <AU/SoundEngine.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// Bounds a pan coordinate to [0, 1].
f32 Clamp01(f32 value) {
    return value < 0.0f ? 0.0f : value > 1.0f ? 1.0f : value;
}

// Floats in a matrix from `input` to `output`: one row per input channel, each row as long as
// AuMatrixRowStride gives for the output channel count.
u32 MatrixFloats(AuChannelConfig input, AuChannelConfig output) {
    return input.NumChannels() * AuMatrixRowStride(output.NumChannels());
}

// The largest peak a volume callback's matrix keeps: the gain that holds it at the bound, the bound
// over this, stays a normal float whatever the game wrote.
constexpr f32 kGivenMatrixPeakMost = 0x1p64f;

} // namespace

// An effect context not bound to a bus reports 0.
u32 CAuBusEffectContext::GetMaxBufferLength() const noexcept {
    return m_pBus ? m_pBus->GetMaxBufferLength() : 0;
}

// Builds the holder lazily. The first call reads the node's linked plug-in settings and sets
// m_bLooked even when that fails, so a bus without settings is asked only once until Term.
// Parameters come back only for the plug-in that MixBus named through SetAskingMixer.
AU::IAuPluginParam* CAuBusInputContext::GetInputParam() noexcept {
    if (!m_bLooked) {
        m_bLooked = true;
        IAuMixBusNode* node = m_pBus ? m_pBus->Node() : nullptr;
        if (CAuPluginSettings* settings = node ? node->GetLinkedPluginSettings() : nullptr) {
            // A bus answers for every object: its curves follow the global values.
            m_pHolder = CAuPluginParamHolder::Create(*settings, AuRTPCKey{});
            // The reference handed back by GetLinkedPluginSettings is dropped once the holder has
            // been made from it.
            settings->Release();
            // A modulator that cannot start leaves its parameter to the curves' other values.
            if (m_pHolder) AuTriggerPluginModulators(*m_pHolder, nullptr);
        }
    }
    if (!m_pHolder) return nullptr;
    // The holder's parameters belong to one plug-in ID; any other mixer gets nullptr so that it
    // never reads another plug-in's layout.
    if (m_pHolder->PluginID() != m_uAskingMixer) {
        if (!m_bMismatchTold)
            AuLog(AuLogLevel::Warning,
                  "bus %u brings no parameters to its parent's mixer 0x%08X: they are for plug-in 0x%08X",
                  m_pBus->GetBusID(), m_uAskingMixer, m_pHolder->PluginID());
        // Set whether or not the warning was logged, so the mismatch is reported once per lifetime
        // of the holder.
        m_bMismatchTold = true;
        return nullptr;
    }
    return m_pHolder->Params();
}

// Leaves the context as new: the next GetInputParam looks the settings up again, and a mismatch is
// reported again.
void CAuBusInputContext::Term() noexcept {
    if (m_pHolder) m_pHolder->Destroy();
    m_pHolder = nullptr;
    m_word = {};
    m_bLooked = false;
    m_bMismatchTold = false;
}

// A bus mixes every game object, so it names none.
u32 CAuBusInputContext::GameObjectID() const noexcept {
    return AU_INVALID_GAME_OBJECT;
}

// An unbound context reads as not positioned.
bool CAuBusInputContext::IsPositioned() const noexcept {
    return m_pBus && m_pBus->PansItself();
}

// Centre is stored as a percentage: 50 gives 0.5. A bus without positioning is fully centred, at
// 1.
f32 CAuBusInputContext::CentreFactor() const noexcept {
    return m_pBus && m_pBus->HasPositioning() ? m_pBus->Centre() * 0.01f : 1.0f;
}

// pan[2] always stays 0. The two others are percentages mapped to -1..1: PanLR -50 gives -0.5, and
// 250 clamps to 1.
void CAuBusInputContext::Get2DPanning(f32 (&pan)[3]) const noexcept {
    pan[0] = pan[1] = pan[2] = 0.0f;
    if (!m_pBus || !m_pBus->HasPositioning()) return;
    // Not a number is the centre.
    const auto unit = [](f32 percent) {
        return std::isnan(percent) ? 0.0f : std::clamp(percent * 0.01f, -1.0f, 1.0f);
    };
    pan[0] = unit(m_pBus->PanLR());
    pan[1] = unit(m_pBus->PanFR());
}

// 0 when the context has no bus.
u32 CAuBusInputContext::NodeID() const noexcept {
    return m_pBus ? m_pBus->BusID() : 0;
}

// Both arrays must hold MatrixFloats(bus config, parent config) floats. A matrix the bus never
// allocated comes back as zeros, and an unbound context leaves the arrays untouched.
void CAuBusInputContext::GetMatrices(f32* previous, f32* current) const noexcept {
    if (!m_pBus) return;
    const u32 floats = MatrixFloats(m_pBus->Config(), m_pBus->ParentConfig());
    const f32* from[2] = {m_pBus->PreviousMatrix(), m_pBus->CurrentMatrix()};
    f32* to[2] = {previous, current};
    for (u32 i = 0; i < 2; ++i) {
        if (from[i])
            memcpy(to[i], from[i], floats * sizeof(f32));
        else
            memset(to[i], 0, floats * sizeof(f32));
    }
}

// Term nulls every pointer it frees, so a bus already terminated goes through it again without
// effect.
CAuMixBus::~CAuMixBus() {
    Term();
}

// NaN makes the >= comparison false, so NaN is caught by the first test. +infinity passes that
// test and is caught by isfinite. dB * 0.05 below -37 means below -740 dB: -800 dB gives -40 and
// comes out silent.
f32 CAuMixBus::ToGain(f32 dB) noexcept {
    // A volume that is not a number of decibels is silence rather than a NaN or infinite mix. The
    // sum the bus was given stays as it is, so that later offsets come back from it.
    if (!(dB * 0.05f >= -37.0f) || !std::isfinite(dB)) return 0.0f;
    // Gains above AU_TOTAL_GAIN_MAX_DB are capped there.
    return AuDbToLinear(dB < AU_TOTAL_GAIN_MAX_DB ? dB : AU_TOTAL_GAIN_MAX_DB);
}

// Any failure return leaves the partly built bus for Term, which frees whatever was allocated. The
// node is AddRef'd here and released in Term.
AURESULT CAuMixBus::Init(u32 deviceType, u32 deviceId, AuChannelConfig config, AuChannelConfig parentConfig,
                         u16 frames, IAuMixBusNode* node) noexcept {
    m_uDeviceType = deviceType;
    m_uDeviceId = deviceId;
    m_uFrames = frames;
    // With zero frames the inverse is 0 rather than infinity, so every ramp step becomes 0.
    m_fInvFrames = frames ? 1.0f / f32(frames) : 0.0f;
    m_parentConfig = parentConfig;
    if (node) {
        m_pNode = node;
        node->AddRef();
        m_uBusID = node->BusNodeID();
    }
    // The game's volume callback and metering callback flags are picked up from the callback
    // registry, if one exists.
    if (g_pPlayingMgr) {
        m_bVolumeCallback = g_pPlayingMgr->BusCallbacks().HasVolumeCallback(m_uBusID);
        m_uCallbackMetering =
            static_cast<u8>(g_pPlayingMgr->BusCallbacks().GetMeteringFlags(m_uBusID) & AU_METERING_ALL);
    }
    for (u32 slot = 0; slot < AU_BUS_INSERT_SLOTS; ++slot)
        m_fx[slot].context.Init(this, slot);
    m_uActivity = kIdle;
    m_uNumConnections = 0;
    // Nothing has been mixed yet, so the bus reads as ended input until MixBuffer or MixBus marks
    // data ready.
    m_eState = AuResultNoMoreData;
    // A bus with no channels has no buffer and fails as out of memory.
    if (!config.NumChannels() || m_buffer.AllocAudioBuffer(frames, config) != AuResultSuccess)
        return AuResultNoMemory;
    memset(m_buffer.pData, 0, sizeof(f32) * config.NumChannels() * frames);
    m_buffer.uValidFrames = 0;
    // Positioning has to be loaded before RefreshMatrix builds the first matrix from it.
    LoadPositioning();
    const u32 floats = MatrixFloats(config, parentConfig);
    if (floats) {
        m_pPreviousMatrix =
            static_cast<f32*>(AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, floats * sizeof(f32), 16));
        m_pCurrentMatrix =
            static_cast<f32*>(AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, floats * sizeof(f32), 16));
        if (!m_pPreviousMatrix || !m_pCurrentMatrix) return AuResultFail;
        // RefreshMatrix first copies the current matrix into the previous one, which still holds
        // uninitialised memory at this point. The copy after the build makes both equal, so the
        // first frame does not ramp.
        RefreshMatrix(true);
        memcpy(m_pPreviousMatrix, m_pCurrentMatrix, floats * sizeof(f32));
        m_fPreviousMatrixPeak = m_fMatrixPeak;
    }
    if (node) {
        AuEffectRecord mixer;
        node->GetMixerPlugin(mixer);
        // Only the presence of a mixer is recorded here. The settings reference is dropped, and
        // the plug-in itself is made in Connect.
        if (mixer.pSettings) {
            mixer.pSettings->Release();
            void* block = AU::MemoryMgr::Malloc(g_LEngineDefaultPoolId, sizeof(MixerRecord));
            if (!block) return AuResultNoMemory;
            m_pMixer = new (block) MixerRecord();
        }
    }
    // Creates the meter if the callback flags read above ask for one.
    UpdateMeter();
    return AuResultSuccess;
}

// The input context goes first, then the inserts and the mixer with their media and holders, then
// the meter, then the matrices (Malign blocks, freed with Falign) and the buffer. The node
// reference goes last.
void CAuMixBus::Term() noexcept {
    m_input.Term();
    for (u32 slot = 0; slot < AU_BUS_INSERT_SLOTS; ++slot)
        EmptyFxSlot(slot);
    if (m_pMixer) {
        EmptyMixer();
        m_pMixer->~MixerRecord();
        AU::MemoryMgr::Free(g_LEngineDefaultPoolId, m_pMixer);
        m_pMixer = nullptr;
    }
    if (m_pMeter) {
        m_pMeter->Term();
        AU::MemoryMgr::Free(g_LEngineDefaultPoolId, m_pMeter);
        m_pMeter = nullptr;
    }
    if (m_pPreviousMatrix) AU::MemoryMgr::Falign(g_LEngineDefaultPoolId, m_pPreviousMatrix);
    if (m_pCurrentMatrix) AU::MemoryMgr::Falign(g_LEngineDefaultPoolId, m_pCurrentMatrix);
    m_pPreviousMatrix = m_pCurrentMatrix = nullptr;
    m_buffer.FreeAudioBuffer();
    if (m_pNode) m_pNode->Release();
    m_pNode = nullptr;
}

// Without positioning on the node, the bus takes the defaults and positioning reads as disabled.
void CAuMixBus::LoadPositioning() noexcept {
    m_bPositioning = m_pNode && m_pNode->HasPositioning();
    if (m_bPositioning) {
        m_fCentre = m_pNode->GetProperty(AuBusProperty_Centre);
        m_fPanLR = m_pNode->GetProperty(AuBusProperty_PanLR);
        m_fPanFR = m_pNode->GetProperty(AuBusProperty_PanFR);
        m_bPositioningEnabled = m_pNode->GetProperty(AuBusProperty_PositioningEnabled) > 0.0f;
    } else {
        m_fPanLR = kDefaultPanLR;
        m_fPanFR = kDefaultPanFR;
        m_fCentre = kDefaultCentre;
        m_bPositioningEnabled = false;
    }
}

// Called once per frame from GetResultingBuffer. It always shifts current into previous, so
// without a change both matrices are equal and the parent mixes flat. The matrix is rebuilt only
// when a pan value, the centre or the enabled flag changed, or when `force` is set.
void CAuMixBus::RefreshMatrix(bool force) noexcept {
    if (!m_pCurrentMatrix) return;
    const u32 floats = MatrixFloats(m_buffer.channelConfig, m_parentConfig);
    memcpy(m_pPreviousMatrix, m_pCurrentMatrix, floats * sizeof(f32));
    m_fPreviousMatrixPeak = m_fMatrixPeak;
    if (!force && m_fPanLR == m_fLastPanLR && m_fPanFR == m_fLastPanFR && m_fCentre == m_fLastCentre &&
        m_bPositioningEnabled == m_bLastEnabled)
        return;
    m_fLastPanLR = m_fPanLR;
    m_fLastPanFR = m_fPanFR;
    m_fLastCentre = m_fCentre;
    m_bLastEnabled = m_bPositioningEnabled;
    // A percentage of -100..100 maps to 0..1: -100 gives 0, 0 gives 0.5, 100 gives 1, and values
    // beyond are clamped.
    const f32 x = Clamp01((m_fPanLR + 100.0f) * 0.005f);
    const f32 y = Clamp01((m_fPanFR + 100.0f) * 0.005f);
    // Centre is a percentage only when the node has positioning; otherwise it is 1.
    const f32 c = m_bPositioning ? m_fCentre * 0.01f : 1.0f;
    CAuSpeakerPan::ComputeMixingMatrix(x, y, c, PansItself(), m_buffer.channelConfig, m_parentConfig,
                                       m_pCurrentMatrix);
    // The panner's coefficients stay within 1, so a freshly built matrix needs no gain hold.
    m_fMatrixPeak = 1.0f;
    ++m_uMatrixBuilds;
    // The game may rewrite the fresh matrix and the volume. This is offered only for standard
    // channel configs.
    if (m_bVolumeCallback && m_buffer.channelConfig.IsStandard()) NotifyVolumeCallback();
}

// Removing the callback forces a rebuild, which discards whatever matrix the game wrote and resets
// the peak to 1.
void CAuMixBus::EnableVolumeCallback(bool enable) noexcept {
    const bool takenAway = m_bVolumeCallback && !enable;
    m_bVolumeCallback = enable;
    // The panner's matrix again, its peak 1, as if the callback had never run.
    if (takenAway) RefreshMatrix(true);
}

void CAuMixBus::NotifyVolumeCallback() noexcept {
    if (!g_pPlayingMgr) return;
    // The game's base volume starts as the gain the bus is heading to, and whatever the game
    // writes there becomes that gain.
    f32 volume = m_fNextGain;
    AuSpeakerVolumeMatrixCallbackInfo info{};
    // The bus mixes every game object and belongs to no event or voice.
    info.pCookie = nullptr;
    info.gameObjID = AU_INVALID_GAME_OBJECT;
    info.playingID = 0;
    info.eventID = AU_INVALID_UNIQUE_ID;
    info.pVoiceOutput = nullptr;
    info.pVolumes = m_pCurrentMatrix;
    info.inputConfig = m_buffer.channelConfig;
    info.outputConfig = m_parentConfig;
    info.pfBaseVolume = &volume;
    info.pMixerContext = this;
    // If the callback does not run, the panner's matrix and the gain stay as they were.
    if (!g_pPlayingMgr->BusCallbacks().DoVolumeCallback(m_uBusID, &info)) return;
    // The matrix mixes as the game gave it, a coefficient that is not a number as 0. The panner's
    // coefficients reach 1 at most: the peak of a raised matrix holds the gain the mix goes to the
    // parent with, so a raise is heard for as long as the matrix stands and only what passes the
    // bound is held.
    const u32 floats = MatrixFloats(m_buffer.channelConfig, m_parentConfig);
    const f32 peak = CAuSpeakerPan::ScrubGivenMatrix(m_pCurrentMatrix, floats);
    if (peak > kGivenMatrixPeakMost)
        CAuSpeakerPan::ScaleMatrixPeak(m_pCurrentMatrix, floats, peak, kGivenMatrixPeakMost);
    // The peak is kept between 1 and the bound. If the game doubled every coefficient, the peak is
    // 2, and HeldGain later caps the gain at half of AuTotalGainMax.
    m_fMatrixPeak = std::fmin(std::fmax(peak, 1.0f), kGivenMatrixPeakMost);
    // Taken as SetVolume takes a gain: the next buffer ramps to it. A volume that is not a finite
    // number is silence.
    TakeGain(std::isfinite(volume) && volume > 0.0f ? std::fmin(volume, AuTotalGainMax()) : 0.0f, false);
}

// Sets the gain for the current and next buffer. With `jump` the previous gain moves too, so the
// buffer does not ramp from the old value.
void CAuMixBus::TakeGain(f32 gain, bool jump) noexcept {
    m_fNextGain = m_fCurrentGain = gain;
    if (jump) m_fPreviousGain = gain;
}

// Example: a matrix peak of 4 limits the gain to AuTotalGainMax / 4, so gain times the peak
// coefficient never passes the total maximum. A peak of 1 or less leaves the gain as it is.
f32 CAuMixBus::HeldGain(f32 gain, f32 matrixPeak) noexcept {
    return matrixPeak > 1.0f ? std::fmin(gain, AuTotalGainMax() / matrixPeak) : gain;
}

void CAuMixBus::Connect() noexcept {
    // A bus not already active takes the node's current volume without a ramp, so a stale gain
    // from its last active frame is never heard.
    if (m_uActivity != kActive) {
        if (m_pNode) {
            m_fVolumeDb = m_pNode->GetProperty(AuBusProperty_BusVolume);
            TakeGain(ToGain(m_fVolumeDb), true);
        }
    }
    if (m_pMixer) {
        // bTried makes the mixer plug-in creation run once. A failed attempt is not repeated on
        // each connection until TearDownEffects clears it.
        if (!m_pMixer->pPlugin && !m_pMixer->bTried) SetMixerPlugin();
        if (m_pMixer->pPlugin) {
            m_pMixer->pPlugin->OnInputConnected();
            ++m_pMixer->uConnected;
        }
    }
    // Counted so that ClearBuffer can disconnect exactly as many inputs as connected.
    ++m_uNumConnections;
}

void CAuMixBus::Disconnect() noexcept {
    if (m_uNumConnections) --m_uNumConnections;
    // uConnected counts only the connections the plug-in was told about, so it hears a disconnect
    // only for an input it saw connect.
    if (m_pMixer && m_pMixer->pPlugin && m_pMixer->uConnected) {
        --m_pMixer->uConnected;
        m_pMixer->pPlugin->OnInputDisconnected();
    }
}

void CAuMixBus::MixBuffer(AuPipelineBuffer& voice, const f32* previousMatrix, const f32* currentMatrix,
                          AuGainPair volumes, AU::IAuMixerInputContext* input) noexcept {
    // An empty voice, or a bus without a buffer, leaves the bus's state untouched.
    if (!voice.uValidFrames || !voice.pData || !m_buffer.pData) return;
    // Inserts are created on the first input that actually brings data, not at Init.
    SetUpEffects();
    m_eState = AuResultDataReady;
    m_uActivity = kActive;
    voice.FreeMarkers();
    // Mixes no more frames than either buffer holds.
    const u32 frames = voice.uMaxFrames < m_uFrames ? voice.uMaxFrames : m_uFrames;
    // A short voice is zero-padded to its full length and marked full, so both mixing paths read
    // defined samples.
    if (voice.uValidFrames < voice.uMaxFrames) {
        for (u32 c = 0; c < voice.NumChannels(); ++c)
            memset(voice.GetChannel(c) + voice.uValidFrames, 0,
                   sizeof(f32) * (voice.uMaxFrames - voice.uValidFrames));
        voice.uValidFrames = voice.uMaxFrames;
    }
    // A mixer plug-in does the whole mix with the voice's matrices and gains. Otherwise the
    // built-in kernel ramps from the previous to the current matrix over `frames`.
    if (AU::IAuMixerPlugin* mixer = MixerPlugin())
        mixer->ConsumeInput(voice, input, previousMatrix, currentMatrix, volumes, m_buffer);
    else
        ::MixNChannels(voice, m_buffer, volumes, previousMatrix, currentMatrix, m_fInvFrames, frames);
    m_buffer.uValidFrames = m_uFrames;
}

// The child's fPrevGain and fGain were set by the child's own GetResultingBuffer, already held
// against its matrix peaks.
void CAuMixBus::MixBus(const AuPipelineBuffer& childBuffer, CAuMixBus& child) noexcept {
    if (!childBuffer.uValidFrames || !childBuffer.pData || !m_buffer.pData) return;
    SetUpEffects();
    m_eState = AuResultDataReady;
    m_uActivity = kActive;
    const u32 frames = childBuffer.uMaxFrames < m_uFrames ? childBuffer.uMaxFrames : m_uFrames;
    const AuGainPair volumes{childBuffer.fPrevGain, childBuffer.fGain};
    if (AU::IAuMixerPlugin* mixer = MixerPlugin()) {
        // The child's input context learns which plug-in and which instance is asking, so
        // GetInputParam answers only a matching plug-in.
        child.m_input.SetAskingMixer(MixerHolder()->PluginID(), m_uMixerInstance);
        mixer->ConsumeInput(childBuffer, &child.m_input, child.m_pPreviousMatrix, child.m_pCurrentMatrix,
                            volumes, m_buffer);
    } else if (childBuffer.channelConfig == m_buffer.channelConfig && !child.PansItself() &&
               !child.m_bVolumeCallback) {
        // Same layout, no panning and no game matrix means an identity mix, so each channel only
        // ramps the gain. Example: 0.5 to 1.0 over 512 frames steps by 0.5/512 per frame.
        const f32 step = (volumes.fCurrent - volumes.fPrevious) * m_fInvFrames;
        for (u32 c = 0; c < m_buffer.NumChannels(); ++c)
            MixChannelRamp(childBuffer.GetChannel(c), m_buffer.GetChannel(c), volumes.fPrevious, step,
                           frames);
    } else if (child.m_pCurrentMatrix) {
        ::MixNChannels(childBuffer, m_buffer, volumes, child.m_pPreviousMatrix, child.m_pCurrentMatrix,
                       m_fInvFrames, frames);
    }
    // Any input, even a short one, marks the whole bus buffer valid.
    m_buffer.uValidFrames = m_uFrames;
}

void CAuMixBus::GetResultingBuffer(AuPipelineBuffer& out) noexcept {
    AU::IAuMixerPlugin* mixer = MixerPlugin();
    // The mixer plug-in finishes its mix before the inserts see the buffer.
    if (mixer) mixer->OnMixDone(m_buffer);
    // Effects run while the bus is active, including the one frame after input stops that
    // ClearBuffer keeps active, so effect tails can play out.
    if (m_uActivity == kActive) RunEffects();
    // This buffer ramps between the gains captured here. The next frame starts from the next gain.
    const f32 previousGain = m_fPreviousGain;
    const f32 currentGain = m_fCurrentGain;
    m_fPreviousGain = m_fCurrentGain = m_fNextGain;
    // This shifts the matrices after the gains are read, so the parent mixes with last frame's
    // matrix as previous and this frame's as current.
    RefreshMatrix(false);
    // The parent ramps this buffer through the matrices as they now stand: each end of the ramp is
    // held against its own matrix's peak, so that a raise that comes or goes with the matrix passes
    // the bound at no sample.
    m_buffer.fPrevGain = HeldGain(previousGain, m_fPreviousMatrixPeak);
    m_buffer.fGain = HeldGain(currentGain, m_fMatrixPeak);
    m_buffer.eState = m_eState;
    out = m_buffer;
    if (m_pMeter) {
        m_pMeter->BusMeter(m_buffer.uValidFrames ? Gain() : 0.0f, m_buffer);
        // The metering callback fires only when the game asked for metering flags, not for plug-in
        // metering alone.
        if (m_uCallbackMetering && g_pPlayingMgr)
            g_pPlayingMgr->BusCallbacks().DoMeteringCallback(m_uBusID, m_pMeter, m_buffer.channelConfig);
    }
    if (mixer) mixer->OnEffectsProcessed(m_buffer);
}

void CAuMixBus::ClearBuffer() noexcept {
    // A frame that ended as NoMoreData, with nothing mixed and no effect still ringing, lets the
    // bus go idle. Otherwise it stays active for the next frame.
    m_uActivity = m_eState == AuResultNoMoreData ? kIdle : kActive;
    m_eState = AuResultNoMoreData;
    // The buffer is zeroed only when something was written into it.
    if (m_buffer.pData && m_buffer.uValidFrames)
        memset(m_buffer.pData, 0, sizeof(f32) * m_buffer.NumChannels() * m_buffer.uMaxFrames);
    m_buffer.uValidFrames = 0;
    // Every input must connect again for the next frame.
    while (m_uNumConnections)
        Disconnect();
}

// The new gain is ramped to over the next buffer.
void CAuMixBus::SetVolume(f32 dB) noexcept {
    m_fVolumeDb = dB;
    TakeGain(ToGain(dB), false);
}

// Offsets add to the stored decibel sum and jump without a ramp. From -800 dB, an offset of +100
// reaches -700 dB and becomes audible again.
void CAuMixBus::OffsetVolume(f32 dB) noexcept {
    m_fVolumeDb += dB;
    TakeGain(ToGain(m_fVolumeDb), true);
}

// Stores only. The matrix is rebuilt at the next RefreshMatrix, which spots the changed value.
// Unknown IDs are ignored.
void CAuMixBus::SetParam(u32 id, f32 value) noexcept {
    switch (id) {
    case AuBusProperty_Centre:
        m_fCentre = value;
        break;
    case AuBusProperty_PanLR:
        m_fPanLR = value;
        break;
    case AuBusProperty_PanFR:
        m_fPanFR = value;
        break;
    case AuBusProperty_PositioningEnabled:
        m_bPositioningEnabled = value > 0.0f;
        break;
    default:
        break;
    }
}

// Plug-in and callback metering are kept apart and combined in UpdateMeter, so turning one off
// keeps the other.
void CAuMixBus::EnableMetering(u32 flags) noexcept {
    m_uPluginMetering = static_cast<u8>(flags & AU_METERING_ALL);
    UpdateMeter();
}

void CAuMixBus::SetCallbackMetering(u32 flags) noexcept {
    m_uCallbackMetering = static_cast<u8>(flags & AU_METERING_ALL);
    UpdateMeter();
}

// The meter follows the union of both flag sets. A change of flags replaces the meter, no flags
// frees it, and an allocation or Init failure leaves the bus without one.
void CAuMixBus::UpdateMeter() noexcept {
    const u32 flags = (m_uCallbackMetering | m_uPluginMetering) & AU_METERING_ALL;
    if (m_pMeter && m_pMeter->uFlags != flags) {
        m_pMeter->Term();
        AU::MemoryMgr::Free(g_LEngineDefaultPoolId, m_pMeter);
        m_pMeter = nullptr;
    }
    if (!flags || m_pMeter) return;
    void* block = AU::MemoryMgr::Malloc(g_LEngineDefaultPoolId, sizeof(AuBusMeterData));
    if (!block) return;
    m_pMeter = new (block) AuBusMeterData();
    if (m_pMeter->Init(m_buffer.NumChannels(), AU_METER_RATE, flags) != AuResultSuccess) {
        m_pMeter->Term();
        AU::MemoryMgr::Free(g_LEngineDefaultPoolId, m_pMeter);
        m_pMeter = nullptr;
    }
}

void CAuMixBus::EmptyFxSlot(u32 slot) noexcept {
    FxSlot& fx = m_fx[slot];
    // Terminating the effect first means no Execute can run against media being released.
    if (fx.pEffect) fx.pEffect->Term(&CAuLowerEngine::PluginAllocator());
    // The media go back before the settings that name them may end with the holder.
    fx.context.Media().ReleaseAll();
    fx.context.Media().SetSettings(nullptr);
    // Leaves bBypassed as it is. An empty slot goes through this without effect.
    if (fx.pHolder) fx.pHolder->Destroy();
    fx.pEffect = nullptr;
    fx.pHolder = nullptr;
}

// Requires m_pMixer to exist. It keeps bTried, so a failed mixer is not retried on the next
// Connect.
void CAuMixBus::EmptyMixer() noexcept {
    if (m_pMixer->pPlugin) m_pMixer->pPlugin->Term(&CAuLowerEngine::PluginAllocator());
    m_pMixer->media.ReleaseAll();
    m_pMixer->media.SetSettings(nullptr);
    if (m_pMixer->pHolder) m_pMixer->pHolder->Destroy();
    m_pMixer->pPlugin = nullptr;
    m_pMixer->pHolder = nullptr;
    m_pMixer->uConnected = 0;
}

void CAuMixBus::SetMixerPlugin() noexcept {
    if (!m_pMixer || !m_pNode) return;
    EmptyMixer();
    // Set before any step can fail, so a failing mixer is tried once until TearDownEffects.
    m_pMixer->bTried = true;
    AuEffectRecord record;
    m_pNode->GetMixerPlugin(record);
    if (!record.pSettings) return;
    m_pMixer->pHolder = CAuPluginParamHolder::Create(*record.pSettings, AuRTPCKey{});
    // The ID is read before the settings reference is dropped.
    const u32 key = record.pSettings->PluginID();
    record.pSettings->Release();
    if (!m_pMixer->pHolder) return;
    AuTriggerPluginModulators(*m_pMixer->pHolder, nullptr);
    m_pMixer->media.SetSettings(&m_pMixer->pHolder->Settings());
    AU::IAuPluginMemAlloc* allocator = &CAuLowerEngine::PluginAllocator();
    AU::IAuPlugin* plugin = nullptr;
    AuPluginInfo info;
    // A plug-in that is created but is not a mixer is terminated at once, and the bus falls back
    // to the built-in mixing.
    if (CAuLowerEngine::CreatePlugin(allocator, key, plugin) != AuResultSuccess || !plugin ||
        plugin->GetPluginInfo(info) != AuResultSuccess || info.eType != AuPluginTypeMixer) {
        if (plugin) plugin->Term(allocator);
        AuLog(AuLogLevel::Warning, "bus %u mixes without its mixer plug-in 0x%08X: not a mixer", m_uBusID,
              key);
        EmptyMixer();
        return;
    }
    m_pMixer->pPlugin = static_cast<AU::IAuMixerPlugin*>(plugin);
    // Raised for each mixer made, even one whose Init then fails. A child's input context then
    // sees a new instance.
    ++m_uMixerInstance;
    AuPluginFormat format{AU_METER_RATE, m_buffer.channelConfig};
    // The bus itself is the mixer's context.
    if (m_pMixer->pPlugin->Init(allocator, this, m_pMixer->pHolder->Params(), format) != AuResultSuccess ||
        m_pMixer->pPlugin->Reset() != AuResultSuccess)
        EmptyMixer();
}

// Only the mixer's media are served here. Fail means the index gave no data.
AURESULT CAuMixBus::GetPluginMedia(u32 index, const u8*& data, u32& size) noexcept {
    data = nullptr;
    size = 0;
    if (m_pMixer) m_pMixer->media.GetMedia(index, data, size);
    return data ? AuResultSuccess : AuResultFail;
}

// Only slots holding a live effect count, as does the mixer's media.
bool CAuMixBus::UsesData(const u8* data, u32 size) const noexcept {
    for (const FxSlot& fx : m_fx)
        if (fx.pEffect && fx.context.Media().UsesData(data, size)) return true;
    return m_pMixer && m_pMixer->media.UsesData(data, size);
}

// Each live plug-in has its media refreshed from the new location of these bytes.
void CAuMixBus::RefreshMediaUsing(const u8* data, u32 size) noexcept {
    for (FxSlot& fx : m_fx)
        if (fx.pEffect) fx.context.Media().RefreshUsing(data, size, *fx.pEffect);
    if (m_pMixer && m_pMixer->pPlugin) m_pMixer->media.RefreshUsing(data, size, *m_pMixer->pPlugin);
}

// Clears both bTried and m_bEffectsCreated, so the next mixed input rebuilds every insert and the
// mixer.
void CAuMixBus::TearDownEffects() noexcept {
    for (u32 slot = 0; slot < AU_BUS_INSERT_SLOTS; ++slot)
        EmptyFxSlot(slot);
    if (m_pMixer) {
        EmptyMixer();
        m_pMixer->bTried = false;
    }
    m_bEffectsCreated = false;
}

AU::IAuStreamMgr* CAuMixBus::GetStreamMgr() const noexcept {
    return AU::IAuStreamMgr::m_pStreamMgr;
}

CAuCpuInfo* CAuMixBus::GetCpuInfo() const noexcept {
    return CAuCpuInfo::Get();
}

// Bit 1 marks a motion bus, bit 0 a top bus. A bus without a node counts as top, so a motion bus
// with no parent gives 3.
u32 CAuMixBus::GetBusType() const noexcept {
    const bool motion = m_pNode && m_pNode->IsMotionBus();
    const bool master = !m_pNode || !m_pNode->ParentBusNode();
    return (motion ? 2u : 0u) + (master ? 1u : 0u);
}

// Angles come from the output device this bus renders for. Fail if that device is gone.
AURESULT CAuMixBus::GetSpeakerAngles(f32* degrees, u32& count, f32& height) const noexcept {
    const CAuOutputDevice* device = CAuLowerEngine::FindDevice(m_uDeviceType, m_uDeviceId);
    return device ? device->GetSpeakerAngles(degrees, count, height) : AuResultFail;
}

// A standard layout with both back speakers and no side speakers pans as if they were the side
// pair: a 5.1 with back left and right becomes one with side left and right. Other layouts are
// unchanged.
AuChannelConfig CAuMixBus::PanningLayout(AuChannelConfig config) noexcept {
    constexpr u32 kBackPair = AU_SPEAKER_BACK_LEFT | AU_SPEAKER_BACK_RIGHT;
    constexpr u32 kSidePair = AU_SPEAKER_SIDE_LEFT | AU_SPEAKER_SIDE_RIGHT;
    if (!config.IsStandard()) return config;
    const u32 mask = config.ChannelMask();
    const bool back = (mask & kBackPair) == kBackPair;
    const bool side = (mask & kSidePair) == kSidePair;
    if (!back || side) return config;
    return AuChannelConfig::Standard((mask & ~kBackPair) | kSidePair);
}

AURESULT CAuMixBus::ComputeSpeakerVolumesDirect(AuChannelConfig input, AuChannelConfig output, f32 spread,
                                                f32* matrix) noexcept {
    if (!matrix) return AuResultFail;
    input = PanningLayout(input);
    output = PanningLayout(output);
    CAuSpeakerPan::ComputeMatrixNoPan(input, output, matrix);
    // A percentage beyond 0..100, or not a number, would only multiply the power.
    const f32 share = std::isnan(spread) ? 0.0f : std::clamp(spread, 0.0f, 100.0f) * 0.01f;
    // Spread 0 or a non-standard output leaves the plain matrix.
    if (share == 0.0f || !output.IsStandard()) return AuResultSuccess;
    // Each row keeps its power: that share of it moves evenly onto the speakers around. The LFE
    // is no direction: its column and row stay as they are.
    const u32 stride = AuMatrixRowStride(output.NumChannels());
    // The LFE is taken as the last channel of both layouts, so it is left out of the loops.
    const u32 speakers = output.HasLFE() ? output.NumChannels() - 1 : output.NumChannels();
    const u32 rows = input.HasLFE() ? input.NumChannels() - 1 : input.NumChannels();
    if (!speakers) return AuResultSuccess;
    for (u32 r = 0; r < rows; ++r) {
        f32* row = matrix + r * stride;
        f32 power = 0.0f;
        for (u32 o = 0; o < speakers; ++o)
            power += row[o] * row[o];
        // Example: stereo row [1, 0] with spread 50 has power 1, so `around` is 0.25. The row
        // becomes [sqrt(0.75), sqrt(0.25)], about [0.866, 0.5], with power still 1.
        const f32 around = share * power / static_cast<f32>(speakers);
        for (u32 o = 0; o < speakers; ++o)
            row[o] = std::sqrt((1.0f - share) * row[o] * row[o] + around);
    }
    return AuResultSuccess;
}

// x and y run from -1 to 1. `centre` reaches the panner unchanged, and the panner always pans
// itself here.
AURESULT CAuMixBus::ComputeSpeakerVolumes2DPanner(f32 x, f32 y, f32 centre, AuChannelConfig input,
                                                  AuChannelConfig output, f32* matrix) noexcept {
    if (!matrix) return AuResultFail;
    // -1 gives 0, 0 gives 0.5, 1 gives 1. Values outside are clamped first.
    auto toUnit = [](f32 v) { return ((v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v) + 1.0f) * 0.5f; };
    // A position that is not a number is the centre.
    CAuSpeakerPan::ComputeMixingMatrix(std::isfinite(x) ? toUnit(x) : 0.5f,
                                       std::isfinite(y) ? toUnit(y) : 0.5f, centre, true,
                                       PanningLayout(input), PanningLayout(output), matrix);
    return AuResultSuccess;
}

AURESULT CAuMixBus::ComputeSpeakerVolumes3D(f32 azimuth, f32 centre, f32 spread, f32 focus,
                                            AuChannelConfig input, AuChannelConfig output,
                                            f32* matrix) noexcept {
    // Speaker directions come from the bus's device, so a missing device fails.
    CAuOutputDevice* device = CAuLowerEngine::FindDevice(m_uDeviceType, m_uDeviceId);
    if (!matrix || !device) return AuResultFail;
    return CAuSpeakerPan::GetSpeakerVolumes3D(azimuth, centre, spread, focus, matrix,
                                              PanningLayout(input).WithoutLFE().NumChannels(),
                                              PanningLayout(output), *device);
}

// Example: spread 20 and focus 40 with an in-plane share of 0.5 become spread 60 and focus 20. The
// result is then panned fully centred.
AURESULT CAuMixBus::ComputePositioning(f32 azimuth, f32 elevation, f32 spread, AuChannelConfig input,
                                       AuChannelConfig output, f32 focus, f32* matrix) noexcept {
    if (!matrix) return AuResultFail;
    const u32 stride = AuMatrixRowStride(output.NumChannels());
    // The whole matrix is cleared first, so the LFE cells not set below stay 0.
    memset(matrix, 0, sizeof(f32) * input.NumChannels() * stride);
    // What lies out of the speakers' plane has no direction among them: it widens the arc and
    // loosens the focus, up to the full circle straight above or below.
    const f32 inPlane = CAuSpeakerPan::HorizontalShare(elevation);
    spread = std::isnan(spread) ? 0.0f : std::clamp(spread, 0.0f, 100.0f);
    focus = std::isnan(focus) ? 0.0f : std::clamp(focus, 0.0f, 100.0f);
    spread = 100.0f - (100.0f - spread) * inPlane;
    focus *= inPlane;
    const AURESULT result = ComputeSpeakerVolumes3D(azimuth, 1.0f, spread, focus, input, output, matrix);
    // The LFE row and column come last.
    if (result == AuResultSuccess && input.HasLFE() && output.HasLFE())
        matrix[(input.NumChannels() - 1) * stride + output.NumChannels() - 1] = 1.0f;
    return result;
}

// `positions` holds `count` azimuth and elevation pairs in radians. 2 to 255 speakers are
// accepted. The handle is set only on success and must be freed through TermSphericalVBAP with the
// same allocator.
AURESULT CAuMixBus::InitSphericalVBAP(AU::IAuPluginMemAlloc* allocator, const f32* positions, u32 count,
                                      void*& handle) noexcept {
    handle = nullptr;
    if (!allocator || !positions || count < 2 || count > 255) return AuResultFail;
    // One block: the set, then a vector and a plane point per speaker, the virtual speaker last.
    const u32 speakers = count + 1;
    // The set, then speakers vectors, then speakers azimuth and elevation pairs, all in one
    // allocation.
    const size_t size = sizeof(CAuSpeakerSet) + speakers * (sizeof(AuSpeakerVector) + 2 * sizeof(f32));
    void* block = allocator->Malloc(size);
    if (!block) return AuResultFail;
    auto* set = new (block) CAuSpeakerSet();
    auto* vectors = reinterpret_cast<AuSpeakerVector*>(set + 1);
    auto* points = reinterpret_cast<f32*>(vectors + speakers);
    for (u32 i = 0; i < count; ++i) {
        const f32 azimuth = positions[2 * i], elevation = positions[2 * i + 1];
        // Unit vector: x = cos az cos el, y = sin az cos el, z = sin el.
        vectors[i] = {{std::cos(azimuth) * std::cos(elevation), std::sin(azimuth) * std::cos(elevation),
                       std::sin(elevation)}};
        points[2 * i] = azimuth;
        points[2 * i + 1] = elevation;
    }
    // The virtual speaker straight below closes the set, so that speakers in one plane still form
    // triangles; what falls on it pans on its two real neighbours.
    constexpr f32 kPi = 3.14159265358979f;
    // The virtual speaker takes index `count`, at azimuth 0 and elevation -pi/2.
    vectors[count] = {{0.0f, 0.0f, -1.0f}};
    points[2 * count] = 0.0f;
    points[2 * count + 1] = -0.5f * kPi;
    set->uNumSpeakers = speakers;
    set->pSpeakers = vectors;
    bool made = set->Triangulate(points, set->listA);
    // List B is the same speakers seen across the rear: azimuths below 0 unwrapped past pi, which
    // gives the triangles that straddle the seam.
    for (u32 i = 0; i < count; ++i)
        if (points[2 * i] < 0.0f) points[2 * i] += 2.0f * kPi;
    // The virtual speaker's azimuth moves to pi for the rear view.
    points[2 * count] = kPi;
    made = made && set->Triangulate(points, set->listB);
    // Fails if either triangulation fails or neither list gave a triangle. The block is freed
    // first.
    if (!made || set->listA.uCount + set->listB.uCount == 0) {
        TermSphericalVBAP(allocator, set);
        return AuResultFail;
    }
    handle = set;
    return AuResultSuccess;
}

// Writes `channels` gains for the direction from the set's triangles.
AURESULT CAuMixBus::ComputeSpeakerVolumesVBAP(void* handle, f32 azimuth, f32 elevation, u32 channels,
                                              f32* gains) noexcept {
    if (!handle || !gains) return AuResultFail;
    static_cast<const CAuSpeakerSet*>(handle)->ComputeGains(azimuth, elevation, channels, gains);
    return AuResultSuccess;
}

// Frees the two triangle lists, then the whole block.
AURESULT CAuMixBus::TermSphericalVBAP(AU::IAuPluginMemAlloc* allocator, void* handle) noexcept {
    if (!allocator || !handle) return AuResultFail;
    auto* set = static_cast<CAuSpeakerSet*>(handle);
    set->listA.Term();
    set->listB.Term();
    set->~CAuSpeakerSet();
    allocator->Free(set);
    return AuResultSuccess;
}

void CAuMixBus::MixNChannels(const AuPipelineBuffer& input, AuPipelineBuffer& output,
                             const f32* previousMatrix, const f32* nextMatrix) noexcept {
    if (!input.pData || !output.pData || !previousMatrix || !nextMatrix) return;
    // Unity gains. The frame count is the smallest of both buffers and the bus's own frames.
    const u32 frames = input.uMaxFrames < output.uMaxFrames ? input.uMaxFrames : output.uMaxFrames;
    ::MixNChannels(input, output, {1.0f, 1.0f}, previousMatrix, nextMatrix, m_fInvFrames,
                   frames < m_uFrames ? frames : m_uFrames);
}

void CAuMixBus::MixChannel(const f32* input, AuPipelineBuffer& output, AuGainPair gains,
                           const f32* previousRow, const f32* nextRow) noexcept {
    if (!input || !output.pData || !previousRow || !nextRow) return;
    // Mixes one input channel through one matrix row into every output channel.
    const u32 frames = output.uMaxFrames < m_uFrames ? output.uMaxFrames : m_uFrames;
    MixOneChannel(input, output, output.NumChannels(), previousRow, nextRow, gains, m_fInvFrames, frames);
}

void CAuMixBus::ApplyGainRamp(const f32* input, f32* output, f32 start, f32 end, u32 frames) noexcept {
    if (!input || !output || !frames) return;
    // Example: 0 to 1 over 4 frames steps by 0.25.
    const f32 step = (end - start) / static_cast<f32>(frames);
    // The vector kernel takes aligned blocks of eight frames; a plug-in's own arrays may be neither.
    const bool aligned = (reinterpret_cast<uintptr_t>(input) | reinterpret_cast<uintptr_t>(output)) % 16 == 0;
    // The vector kernel needs both pointers 16-byte aligned and a multiple of 8 frames. Anything
    // else goes through the reference kernel.
    if (aligned && frames % 8 == 0)
        MixChannelRamp(input, output, start, step, frames);
    else
        AuMixReference::MixChannelRamp(input, output, start, step, frames);
}

// Out-of-range slots are ignored. The slot is emptied first, so a failure at any step leaves it
// empty.
void CAuMixBus::SetInsertFx(u32 slot) noexcept {
    if (slot >= AU_BUS_INSERT_SLOTS) return;
    EmptyFxSlot(slot);
    if (!m_pNode) return;
    AuEffectRecord record;
    m_pNode->GetInsertEffect(slot, record);
    if (!record.pSettings) return;
    FxSlot& fx = m_fx[slot];
    // The node's bypass setting is applied even if the effect then fails to start.
    fx.bBypassed = record.bBypass;
    // A bus answers for every object: its curves follow the global values.
    fx.pHolder = CAuPluginParamHolder::Create(*record.pSettings, AuRTPCKey{});
    const u32 key = record.pSettings->PluginID();
    record.pSettings->Release();
    if (!fx.pHolder) return;
    AuTriggerPluginModulators(*fx.pHolder, nullptr);
    fx.context.Media().SetSettings(&fx.pHolder->Settings());
    AU::IAuPluginMemAlloc* allocator = &CAuLowerEngine::PluginAllocator();
    AU::IAuPlugin* effect = nullptr;
    if (CAuLowerEngine::CreatePlugin(allocator, key, effect) != AuResultSuccess || !effect) {
        EmptyFxSlot(slot);
        return;
    }
    fx.pEffect = effect;
    AuPluginInfo info;
    AuPluginFormat format{AU_METER_RATE, m_buffer.channelConfig};
    // A plug-in whose info reports bRefused is dropped, as is one that fails Init or Reset.
    if (effect->GetPluginInfo(info) != AuResultSuccess || info.bRefused ||
        effect->Init(allocator, &fx.context, fx.pHolder->Params(), format) != AuResultSuccess ||
        effect->Reset() != AuResultSuccess)
        EmptyFxSlot(slot);
}

void CAuMixBus::SetUpEffects() noexcept {
    if (m_bEffectsCreated) return;
    m_bEffectsCreated = true;
    for (u32 slot = 0; slot < AU_BUS_INSERT_SLOTS; ++slot)
        SetInsertFx(slot);
    // Bypass-all is read from the node each time effects are rebuilt.
    m_bBypassAll = m_pNode && m_pNode->BypassAllEffects();
}

// Bit n bypasses slot n, and bit AU_BUS_INSERT_SLOTS is bypass-all. Only bits set in `mask`
// change: with four slots, mask 0x11 touches slot 0 and the all flag.
void CAuMixBus::SetInsertFxBypass(u32 values, u32 mask) noexcept {
    for (u32 slot = 0; slot < AU_BUS_INSERT_SLOTS; ++slot)
        if (mask & (1u << slot)) m_fx[slot].bBypassed = values & (1u << slot);
    if (mask & (1u << AU_BUS_INSERT_SLOTS)) m_bBypassAll = values & (1u << AU_BUS_INSERT_SLOTS);
}

void CAuMixBus::RunEffects() noexcept {
    // With nothing mixed the buffer reads as ended input: an effect with a tail pads it and
    // answers 45 while it still rings.
    m_buffer.eState = m_eState;
    // Slots run in order, each on the output of the one before.
    for (FxSlot& fx : m_fx) {
        const bool bypassed = fx.bBypassed || m_bBypassAll;
        if (fx.pEffect) {
            // An effect switched off starts clean when it comes back.
            if (bypassed && !fx.bWasBypassed) fx.pEffect->Reset();
            // A bypassed effect does not run, and the buffer passes through it unchanged.
            if (!bypassed) fx.pEffect->Execute(m_buffer);
        }
        // Recorded for empty slots too, so an effect added later starts from the slot's current
        // state.
        fx.bWasBypassed = bypassed;
    }
    // An effect that reports data ready keeps the bus ready, so ClearBuffer keeps it active for
    // another frame.
    if (m_buffer.eState == AuResultDataReady) m_eState = AuResultDataReady;
}
