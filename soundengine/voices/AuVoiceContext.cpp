/*
 * Runs one playing voice. It owns a current source and a pending one queued to follow, and it
 * pulls audio from them through a chain that is built on the first frame the voice renders. Data
 * flows from the source into the pitch node, then the modulator, the effect slots in order, the
 * stage1 and final filters, and the edge gain that shapes rises and falls. VoiceUpdate runs before
 * each pull and decides, from the levels and the instance's start delay, whether the voice
 * renders, goes virtual, comes back or stops. Start, Pause, Resume and Stop move the play state
 * from kCreated through kPlaying and kPaused to kStopped, while m_pInstance, set when a source is
 * attached or taken over, supplies formats, effect records and timing throughout.
 */
#include "voices/AuVoiceContext.h"

#include "core/AuOutputTiming.h"
#include "core/AuPlayingMgr.h"
#include "core/AuRegistryMgr.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuOutputDevice.h"
#include "voices/AuPlaybackInstance.h"
#include "voices/AuSourceBase.h"
#include "voices/AuSpeakerPan.h"
#include "voices/AuVoiceInfo.h"
#include "voices/AuVoiceOutput.h"

#include <AU/MemoryMgr.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace {

f32 Clamp100(f32 value) {
    return value < 0.0f ? 0.0f : value > 100.0f ? 100.0f : value;
}

// Retargets one filter ramp. A value that is unchanged after clamping leaves the ramp alone, so
// repeating the same target does not restart it.
void MoveTarget(AuFilterTarget& target, f32 value) {
    value = Clamp100(value);
    if (value == target.fTarget) return;
    // fStart moves by the share of the old ramp already played, with eight steps making the whole.
    // Start 20, target 60 and 4 steps give 40; 8 steps give 60; 0 steps (never processed) keep 20.
    target.fStart += (target.fTarget - target.fStart) * static_cast<f32>(target.uSteps) * 0.125f;
    target.fTarget = value;
    target.uSteps = 0;
    target.bDirty = true;
}

// std::lround rounds halves away from zero, so 1535.5 becomes 1536 and -2.5 becomes -3.
i32 RoundHalfAway(f64 value) {
    return static_cast<i32>(std::lround(value));
}

// An out-of-place effect that asks for input this many times in one pull without handing on
// anything is broken: the voice fails rather than spinning.
constexpr u32 kMaxEffectPulls = 64;

} // namespace

void CAuVoiceFilterNode::SetTargets(f32 lowPass, f32 highPass) noexcept {
    MoveTarget(m_targets[0], lowPass);
    MoveTarget(m_targets[1], highPass);
}

void CAuVoiceFilterNode::Process(AuPipelineBuffer& buffer) noexcept {
    // Only a target changed since the last call is sent on to the filters.
    if (m_targets[0].bDirty) m_filters.SetLowPass(m_targets[0].fTarget);
    if (m_targets[1].bDirty) m_filters.SetHighPass(m_targets[1].fTarget);
    m_filters.Process(buffer);
    // The filters ramp a change over one call's eight sub-blocks.
    for (AuFilterTarget& target : m_targets) {
        // MoveTarget reads uSteps as the ramp's progress, so a target set after this call starts
        // from the previous target, already reached.
        target.bDirty = false;
        target.uSteps = AU_FILTER_RAMP_STEPS;
    }
}

// Sources and the chain go first; the ray block is freed back to the pool it was taken from.
CAuVoiceContext::~CAuVoiceContext() {
    ReleaseSources();
    if (m_pRays) AU::MemoryMgr::Free(g_LEngineDefaultPoolId, m_pRays);
}

// Each query wraps m_pInstance in a CAuVoiceInfo for that one call. m_pInstance must therefore be
// set, by AttachSource or TakePendingSource, before any of these queries is used.
u32 CAuVoiceContext::GetNumEmitterRays() const noexcept {
    return CAuVoiceInfo(m_pInstance).GetNumEmitterListenerPairs();
}

AURESULT CAuVoiceContext::GetEmitterRay(u32 index, u32 listenerMask,
                                        AuEmitterListenerPair& out) const noexcept {
    return CAuVoiceInfo(m_pInstance).GetEmitterRay(index, listenerMask, out);
}

u32 CAuVoiceContext::GetNumEmitterPositions() const noexcept {
    return CAuVoiceInfo(m_pInstance).GetNumPositions();
}

AURESULT CAuVoiceContext::GetEmitterPosition(u32 index, AuSoundPosition& out) const noexcept {
    return CAuVoiceInfo(m_pInstance).GetPosition(index, out);
}

f32 CAuVoiceContext::GetAttenuationScaling() const noexcept {
    return CAuVoiceInfo(m_pInstance).GetAttenuationScaling();
}

u8 CAuVoiceContext::GetListenerMask() const noexcept {
    return CAuVoiceInfo(m_pInstance).GetListenerMask();
}

const AuListenerData* CAuVoiceContext::GetListenerData(u32 index) const noexcept {
    return CAuVoiceInfo(m_pInstance).GetListenerData(index);
}

u32 CAuVoiceContext::GetPriority() const noexcept {
    return CAuVoiceInfo(m_pInstance).GetPriority();
}

u32 CAuVoiceContext::GetGameObjectID() const noexcept {
    return CAuVoiceInfo(m_pInstance).GetGameObjectID();
}

u32 CAuVoiceContext::GetPositioningType() const noexcept {
    return CAuVoiceInfo(m_pInstance).GetMultiPositionType();
}

u32 CAuVoiceContext::GetNodeID() const noexcept {
    return CAuVoiceInfo(m_pInstance).GetNodeID();
}

// Only slots holding a node with a live plugin count; an empty slot or a node without a plugin
// never matches.
bool CAuVoiceContext::HasEffectOfSettings(u32 settingsID) const noexcept {
    for (const CAuEffectNode* effect : m_pEffects)
        if (effect && effect->Plugin() && effect->SettingsID() == settingsID) return true;
    return false;
}

// Looks for propertyID among the keys of each effect's initial values, again only where the node
// has a plugin.
bool CAuVoiceContext::HasEffectWithProperty(u32 propertyID) const noexcept {
    for (const CAuEffectNode* effect : m_pEffects) {
        const CAuPluginSettings* settings = effect ? effect->Settings() : nullptr;
        if (!settings || !effect->Plugin()) continue;
        for (u32 i = 0; i < settings->InitialValues().Count(); ++i)
            if (settings->InitialValues()[i].key == propertyID) return true;
    }
    return false;
}

void CAuVoiceContext::ForwardPitch(f32 rateFactor, bool interpolate) noexcept {
    m_pitch.SetRate(rateFactor, interpolate);
}

// The envelope is read at the frame position the pitch node holds. Without a source it is 0.
f32 CAuVoiceContext::GetSourceEnvelope() noexcept {
    return m_pSource ? m_pSource->GetAnalyzedEnvelope(m_pitch.HeldFrames()) : 0.0f;
}

f32 CAuVoiceContext::GetSourceMediaGainDb(bool normalised) const noexcept {
    return m_pSource ? m_pSource->GetMediaGainDb(normalised) : 0.0f;
}

// Grows the ray block one slot per allocation, copying the live rays over each time. A failed
// allocation returns false and keeps the current block along with any growth already made. A
// capacity at or below the current one allocates nothing.
bool CAuVoiceContext::GrowRays(u32 capacity) noexcept {
    while (m_uRayCapacity < capacity) {
        void* block =
            AU::MemoryMgr::Malloc(g_LEngineDefaultPoolId, (m_uRayCapacity + 1) * sizeof(AuVoiceRay));
        if (!block) return false;
        auto* rays = static_cast<AuVoiceRay*>(block);
        std::copy(m_pRays, m_pRays + m_uNumRays, rays);
        if (m_pRays) AU::MemoryMgr::Free(g_LEngineDefaultPoolId, m_pRays);
        m_pRays = rays;
        ++m_uRayCapacity;
    }
    return true;
}

// Raising the count constructs only the new rays in place. Lowering it just shortens the count and
// leaves the rays beyond it untouched. On failure the count is unchanged.
AURESULT CAuVoiceContext::SetNumRays(u32 count) noexcept {
    if (!GrowRays(count)) return AuResultFail;
    for (u32 ray = m_uNumRays; ray < count; ++ray)
        new (&m_pRays[ray]) AuVoiceRay;
    m_uNumRays = count;
    return AuResultSuccess;
}

// Takes ownership of source: every failing path destroys it, so the caller must not touch it after
// a failure. With asCurrent it becomes the playing source and its instance becomes m_pInstance;
// otherwise it waits as the pending source.
AURESULT CAuVoiceContext::AttachSource(CAuSourceBase* source, bool asCurrent, bool firstAttachment) noexcept {
    // Room for the one ray every voice has; more come with the listeners.
    if (asCurrent && firstAttachment && !GrowRays(1)) {
        AuDestroySource(source);
        return AuResultFail;
    }
    CAuPlaybackInstance* instance = source->Instance();
    if (asCurrent) m_pInstance = instance;
    instance->AttachVoice(this);
    if (asCurrent && firstAttachment) {
        m_uVirtualMode = instance->VirtualMode();
        m_uBelowAction = instance->BelowThresholdAction();
        // For a voice that starts virtual, below-threshold action 1 refuses it, and action 2 with
        // virtual mode 0 keeps it without starting it.
        if (m_uBelowAction != 0 && instance->IsVirtual()) {
            if (m_uBelowAction == 1) {
                AuDestroySource(source);
                return AuResultTypeNotHandled;
            }
            if (m_uBelowAction == 2 && m_uVirtualMode == 0) {
                // It comes back from the beginning anyway: the source starts when it does.
                m_pSource = source;
                // The instance is marked virtual only on a change from audible. The voice then
                // stays inaudible until VoiceUpdate finds it audible.
                if (m_uFlags & kFlagAudible) instance->SetVirtual(true);
                m_uFlags &= ~kFlagAudible;
                return AuResultSuccess;
            }
        }
    }
    // StillBuffering counts as a start: the source is kept and polled again later by
    // CheckSourceReady or by the next StartOnce.
    const AURESULT result = source->StartOnce();
    if (result != AuResultSuccess && result != AuResultStillBuffering) {
        source->StopStream();
        AuDestroySource(source);
        return result;
    }
    (asCurrent ? m_pSource : m_pPendingSource) = source;
    return result;
}

// The rise length in output frames, truncated; for instance, at 48000 Hz a 5 ms rise would be 240
// frames.
u32 CAuVoiceContext::RiseFrames() noexcept {
    return g_OutputTiming.uSampleRate * AU_VOICE_EDGE_RISE_MS / 1000;
}

// Only a kCreated voice starts. A stopped voice ignores the call, and a playing or paused one is
// stopped.
void CAuVoiceContext::Start() noexcept {
    if (m_eState == kStopped) return;
    if (m_eState != kCreated) {
        Stop();
        return;
    }
    m_eState = kPlaying;
    m_edge.Silence();
    m_edge.Rise(RiseFrames());
    // A virtual voice, or one without a source, only arms its edge here. Its source is started
    // when VoiceUpdate brings it back.
    if (!m_pSource || !(m_uFlags & kFlagAudible)) return;
    // Any result other than Success, StillBuffering included, stops the voice.
    if (m_pSource->StartOnce() == AuResultSuccess)
        m_pSource->NotifyDuration();
    else
        Stop();
}

// m_bSourceStopped keeps the source from being stopped twice, here and again in ReleaseSources or
// TakePendingSource. The state becomes kStopped even when there is no source.
void CAuVoiceContext::Stop() noexcept {
    if (m_pSource && !m_bSourceStopped) {
        m_bSourceStopped = true;
        m_pSource->Stop(0);
    }
    m_eState = kStopped;
}

// Pausing a voice that is not playing stops it instead.
void CAuVoiceContext::Pause() noexcept {
    if (m_eState != kPlaying) {
        Stop();
        return;
    }
    if (m_pSource) m_pSource->OnPaused();
    m_eState = kPaused;
    // A fall is rendered only while the chain runs and the voice is still heard, and TakeFall
    // hands it out once. Otherwise the gain drops to zero at once.
    if (m_bChainBuilt && m_bReady && m_edge.Gain() > 0.0f) {
        m_edge.Fall(FramesPerBuffer());
        m_bFallPending = true;
    } else {
        m_edge.Silence();
    }
}

// The pause waits for EndFrame, after Pull has faded the tail of the frame. A voice that is not
// playing goes to Pause, which stops it.
void CAuVoiceContext::PauseAfterFrame() noexcept {
    if (m_eState != kPlaying) {
        Pause();
        return;
    }
    m_bPauseAfterFrame = true;
}

// Second half of PauseAfterFrame. A Resume in between clears the flag, so nothing happens here.
void CAuVoiceContext::EndFrame() noexcept {
    if (!m_bPauseAfterFrame) return;
    m_bPauseAfterFrame = false;
    if (m_eState != kPlaying) return;
    if (m_pSource) m_pSource->OnPaused();
    m_eState = kPaused;
    // The frame fell to silence at its end: the resume rises from there.
    m_edge.Silence();
}

// Only a paused voice resumes. One already playing just loses a deferred pause, and any other
// state is stopped.
void CAuVoiceContext::Resume() noexcept {
    // A pause that has not taken hold yet is taken back.
    m_bPauseAfterFrame = false;
    if (m_eState == kPlaying) return;
    if (m_eState != kPaused) {
        Stop();
        return;
    }
    // The source is given the pitch node's current speed.
    if (m_pSource) m_pSource->OnResumed(m_pitch.GetSpeed());
    m_eState = kPlaying;
    // A pause not heard yet is taken back where its fall stands.
    m_bFallPending = false;
    m_edge.Rise(RiseFrames());
}

// Tells the caller whether the voice has a fall to render, and consumes a pending pause fall
// whatever the answer. There is no fall when the chain is not running, the voice is inaudible or
// already silent, or the instance is cut.
bool CAuVoiceContext::TakeFall(bool stopped) noexcept {
    const bool pending = m_bFallPending;
    m_bFallPending = false;
    if (!m_bChainBuilt || !m_bReady || !(m_uFlags & kFlagAudible) || m_edge.Gain() == 0.0f) return false;
    if (m_pInstance && m_pInstance->IsCut()) return false;
    if (pending) return true;
    // Without a pending pause, only a playing voice that is being stopped gets a fresh fall over
    // one buffer.
    if (!stopped || m_eState != kPlaying) return false;
    m_edge.Fall(FramesPerBuffer());
    return true;
}

// Ends looping on the current source when it belongs to instance and the voice has started.
// Otherwise the voice stops, unless the pending source is the one that belongs to instance. A
// pending source of instance is dropped in every case.
void CAuVoiceContext::StopLooping(CAuPlaybackInstance* instance) noexcept {
    if (m_pSource && m_pSource->Instance() == instance && m_eState != kCreated)
        m_pSource->StopLooping();
    else if (!m_pPendingSource || m_pPendingSource->Instance() != instance)
        Stop();
    if (m_pPendingSource && m_pPendingSource->Instance() == instance) {
        m_pPendingSource->StopStream();
        AuDestroySource(m_pPendingSource);
        m_pPendingSource = nullptr;
    }
}

// In this mode a pending seek is cleared rather than applied.
void CAuVoiceContext::ApplySeek() noexcept {
    if (m_uVirtualMode == 0 && m_uBelowAction == 2) {
        m_pInstance->ClearSeek();
        return;
    }
    if (!m_bChainBuilt) return; // the source seeks as it starts
    // stage1's held buffer is released before the seek, and a failed seek stops the voice.
    m_stage1.ReleaseBuffer();
    if (m_stage1.SeekIfPending() != AuResultSuccess) Stop();
}

// Every node is unlinked before the effects are destroyed and before any node is terminated.
void CAuVoiceContext::DisconnectChain() noexcept {
    m_final.Disconnect();
    m_stage1.Disconnect();
    for (u32 slot = 0; slot < AU_VOICE_EFFECT_SLOTS; ++slot)
        DestroyEffect(slot);
    m_modulator.Disconnect();
    m_pitch.Term();
    m_stage1.Term();
    m_final.Term();
    m_bChainBuilt = false;
}

// Leaves the voice with no sources and no chain, and flagged audible again, as a new voice starts.
void CAuVoiceContext::ReleaseSources() noexcept {
    DisconnectChain();
    if (m_pSource) {
        if (!m_bSourceStopped) m_pSource->Stop(0);
        AuDestroySource(m_pSource);
        m_pSource = nullptr;
    }
    m_bSourceStopped = false;
    if (m_pPendingSource) {
        m_pPendingSource->StopStream();
        AuDestroySource(m_pPendingSource);
        m_pPendingSource = nullptr;
    }
    m_uFlags |= kFlagAudible;
}

// Every report requests a resync at the next VoiceUpdate. The playing manager hears only the first
// report of a run, until a ready poll or a good buffer clears m_bStarving.
void CAuVoiceContext::ReportStarvation() noexcept {
    m_uFlags |= kFlagResyncPending;
    if (m_bStarving) return;
    m_bStarving = true;
    if (g_pPlayingMgr) g_pPlayingMgr->NotifyStarvation(m_pInstance->Key().playingID);
}

AURESULT CAuVoiceContext::CheckSourceReady() noexcept {
    if (!m_pSource) return AuResultFail;
    const AURESULT polled = m_pSource->StartOnce();
    const i32 delay = m_pInstance->StartDelay();
    // A negative delay means the start time has already passed, so still buffering counts as
    // starvation.
    if (polled == AuResultStillBuffering) {
        if (delay < 0) ReportStarvation();
        return AuResultStillBuffering;
    }
    if (polled != AuResultSuccess) return AuResultFail;
    m_bStarving = false;
    const u32 frames = m_pInstance->IsMotion() ? AU_MOTION_VOICE_FRAMES : g_uNumSamplesPerFrame;
    const u32 buffers = CAuLowerEngine::PlatformSettings().outputRefillBuffers;
    // The look-ahead is in source frames. With 2 refill buffers, 1024 frames and rate 1.0 it is
    // round(3 × 1024 × 1.0) = 3072. A delay of 3072 or more keeps the voice waiting, 500 lets it
    // start, and -10 starts it late with a starvation report.
    const i32 lookAhead = RoundHalfAway(f64(buffers + 1) * frames * m_pInstance->RateFactor());
    if (delay >= lookAhead) return AuResultStillBuffering;
    if (delay < 0) ReportStarvation();
    return AuResultSuccess;
}

void CAuVoiceContext::WaitOneFrame(u32 frames) noexcept {
    const i32 delay = m_pInstance->StartDelay();
    if (delay < 0 || (m_pInstance->Flags() & CAuPlaybackInstance::kFlagStopping)) return;
    // Counted as VoiceUpdate counts a rendering voice's frames, which take over from here.
    m_pInstance->SetStartDelay(delay - RoundHalfAway(f64(frames) * m_pInstance->RateFactor()));
}

// A negative budget means none was set. A budget of 300 on a 1024-frame frame stays 300, while
// 5000 becomes 1024.
void CAuVoiceContext::ApplyFrameBudget(AuVoiceFrame& frame) noexcept {
    const i32 budget = m_pInstance->TakeFrameBudget();
    if (budget >= 0) {
        // A budget of the whole frame (or more) ends the voice with it.
        frame.uBudget = static_cast<u32>(budget) < frame.uFrames ? static_cast<u32>(budget) : frame.uFrames;
        frame.bBudgeted = true;
    }
    // The pending source is polled every frame. A hard failure fails the frame; buffering does
    // not.
    if (m_pPendingSource) {
        const AURESULT ready = m_pPendingSource->StartOnce();
        if (ready != AuResultSuccess && ready != AuResultStillBuffering) frame.eState = AuResultFail;
    }
}

// targets holds four values per output, and each value takes its lowest across all outputs.
// Outputs {10,30,0,5} and {20,15,40,2} give {10,15,0,2}, so stage1 gets 10 and 0. With the
// instance's own values 25 and 0, the final filter gets 25 and 2.
void CAuVoiceContext::ApplyFilterTargets(const f32 (*targets)[4], u32 count) noexcept {
    if (count == 0) return;
    f32 lowest[4] = {targets[0][0], targets[0][1], targets[0][2], targets[0][3]};
    for (u32 o = 1; o < count; ++o)
        for (u32 t = 0; t < 4; ++t)
            lowest[t] = targets[o][t] < lowest[t] ? targets[o][t] : lowest[t];
    m_stage1.SetTargets(lowest[0], lowest[2]);
    // The instance's own values act only as floors for the final filter.
    const f32 ownLowPass = m_pInstance->OwnFilter1();
    const f32 ownHighPass = m_pInstance->OwnFilter2();
    m_final.SetTargets(lowest[1] > ownLowPass ? lowest[1] : ownLowPass,
                       lowest[3] > ownHighPass ? lowest[3] : ownHighPass);
}

// Decides once per frame whether the voice renders, handling virtual voices, resyncs and the start
// delay, and builds the chain on the first frame that renders. Returning false means there is
// nothing to pull this frame.
bool CAuVoiceContext::VoiceUpdate(AuVoiceFrame& frame, const AuVoiceLevels& levels) noexcept {
    if (frame.bBudgeted && frame.uBudget == 0) {
        // Stopped at the frame's first sample: none of it is heard, and the voice ends here.
        frame.eState = AuResultNoMoreData;
        return false;
    }
    frame.config = m_config;
    // frames is the frame length in source frames: 1024 output frames at rate 0.5 give 512. Start
    // delays are counted in the same unit.
    const u32 frames = static_cast<u32>(RoundHalfAway(f64(frame.uFrames) * m_pInstance->RateFactor()));
    const bool wasAudible = m_uFlags & kFlagAudible;
    bool render = m_eState == kPlaying;
    // An inaudible voice goes virtual under action 2, is stopped under action 1, and under any
    // other action keeps rendering.
    if (!levels.bAudible) {
        if (m_uBelowAction == 2) {
            render = false;
            // stage1 switches only on the frame the voice goes virtual. Mode 2 keeps its buffer;
            // the other modes drop it.
            if (wasAudible && m_bChainBuilt) {
                m_stage1.VirtualOn(m_uVirtualMode);
                if (m_uVirtualMode != 2) m_stage1.ReleaseBuffer();
            }
            const i32 delay = m_pInstance->StartDelay();
            // In mode 1 time keeps moving while virtual: a frame's worth of source is skipped once
            // the start lies within this frame or has passed.
            if (m_uVirtualMode == 1 && m_bChainBuilt && delay < static_cast<i32>(frames)) {
                u32 skipped = frames;
                frame.eState = m_stage1.TimeSkip(skipped);
            }
        } else if (m_uBelowAction == 1) {
            Stop();
            render = false;
        }
    } else {
        if (!levels.bAllBelowThreshold) ApplyFilterTargets(levels.pTargets, levels.uNumOutputs);
        // On coming back from virtual under action 2, the source is polled and the instance's
        // return mode decides how it rejoins. A failed poll counts as mode 2, which stops the
        // voice.
        if (!wasAudible && m_uBelowAction == 2 && m_eState == kPlaying) {
            if (!m_pSource || !m_pSource->Instance()) {
                Stop();
                render = false;
            } else {
                const AURESULT ready = m_pSource->StartOnce();
                if (ready == AuResultStillBuffering) {
                    render = false;
                    // Returning here leaves the audible flag clear and the instance virtual, so
                    // the next update tries the return again.
                    return false;
                }
                const u32 restart = ready == AuResultSuccess ? m_pInstance->GetVirtualReturnMode() : 2;
                if (restart == 2 ||
                    (m_bChainBuilt && m_stage1.VirtualOff(m_uVirtualMode, restart == 1) != AuResultSuccess)) {
                    Stop();
                    render = false;
                }
            }
        }
    }
    // The resync was requested by ReportStarvation. Return mode 1 seeks, mode 2 stops, and any
    // other mode plays on.
    if (m_uFlags & kFlagResyncPending) {
        const u32 answer = m_pInstance->GetVirtualReturnMode();
        if (answer == 1) ApplySeek();
        if (answer == 2) {
            Stop();
            render = false;
        }
        m_uFlags &= ~kFlagResyncPending;
    }
    const i32 delay = m_pInstance->StartDelay();
    // Where the voice starts inside its first rendered frame, as the pitch node counts it.
    i32 startOffset = 0;
    // A delay of 300 with 1024 frames leaves a delay of -724, which BuildChain passes on as
    // startOffset. A delay that is already negative means the voice started earlier, so the offset
    // stays 0.
    if (render && m_eState == kPlaying && static_cast<i32>(frames) > delay) {
        if (delay >= 0) {
            startOffset = delay - static_cast<i32>(frames);
            m_pInstance->SetStartDelay(startOffset);
        }
    } else {
        // A start further away than this frame counts down, or the voice would wait for ever.
        if (render && m_eState == kPlaying) m_pInstance->SetStartDelay(delay - static_cast<i32>(frames));
        render = false;
    }
    // The instance is told only when audibility changes.
    if (levels.bAudible != wasAudible) m_pInstance->SetVirtual(!levels.bAudible);
    m_uFlags = levels.bAudible ? (m_uFlags | kFlagAudible) : (m_uFlags & ~kFlagAudible);
    // The config is reread after building, because BuildChain sets m_config from the layout the
    // effects hand on.
    if (render && !m_bChainBuilt) {
        if (BuildChain(startOffset) != AuResultSuccess) {
            Stop();
            return false;
        }
        m_pInstance->RefreshParams();
        frame.config = m_config;
    }
    m_uFlags |= kFlagVolumesComputed;
    return render;
}

// Builds source → pitch node → modulator → effect slots → stage1 → final, where each Connect names
// the node upstream. A failed pitch Init returns without teardown; every later failure tears the
// whole chain down.
AURESULT CAuVoiceContext::BuildChain(i32 startOffset) noexcept {
    if (!m_pSource) return AuResultFail;
    const CAuPlaybackInstance::MediaFormat& media = m_pInstance->GetMediaFormat();
    AuResamplerFormat format;
    format.uSampleRate = media.uSampleRate;
    format.config = media.config;
    // Only the low six bits of uBits carry the bits per sample.
    format.uBitsPerSample = media.uBits & 63;
    AuPitchNodeParams params;
    params.uOutputRate = g_OutputTiming.uSampleRate;
    params.uFramesPerBuffer = m_pInstance->IsMotion() ? AU_MOTION_VOICE_FRAMES : g_uNumSamplesPerFrame;
    params.fRateFactor = m_pInstance->RateFactor();
    params.lFrameOffset = startOffset;
    if (m_pitch.Init(m_pSource, m_pInstance, format, params, this) != AuResultSuccess) return AuResultFail;
    m_modulator.Init(m_pInstance);
    AuPluginFormat running;
    running.uSampleRate = g_OutputTiming.uSampleRate;
    running.channelConfig = media.config;
    // running carries the format along the slots: each effect may change the channel layout, and
    // the next slot is created with the layout the one before it left.
    for (u32 slot = 0; slot < AU_VOICE_EFFECT_SLOTS; ++slot) {
        if (CreateEffect(slot, running, m_pEffects[slot]) != AuResultSuccess) {
            DisconnectChain();
            return AuResultFail;
        }
    }
    // Both filters run on the layout handed on by the last effect, which frame.config then
    // reports.
    m_config = running.channelConfig;
    if (m_stage1.Init(m_config) != AuResultSuccess || m_final.Init(m_config) != AuResultSuccess) {
        DisconnectChain();
        return AuResultFail;
    }
    m_final.Connect(&m_stage1);
    // Empty slots are skipped, so each effect connects to the nearest effect before it, or to the
    // modulator.
    CAuPipelineNode* previous = &m_modulator;
    for (CAuEffectNode* effect : m_pEffects) {
        if (!effect) continue;
        effect->Connect(previous);
        previous = effect;
    }
    m_stage1.Connect(previous);
    m_modulator.Connect(&m_pitchStage);
    m_bChainBuilt = true;
    // The rise starts with the voice, not with the silence before it in its first buffer.
    m_edge.Hold(m_pitch.StartLead());
    return AuResultSuccess;
}

u16 CAuVoiceContext::FramesPerBuffer() const noexcept {
    return m_pInstance->IsMotion() ? AU_MOTION_VOICE_FRAMES : g_uNumSamplesPerFrame;
}

// Leaves node null and returns Success when the slot has no settings, the plugin cannot be
// created, the plugin refuses, or the node fails Init; the slot simply stays empty. Only a failed
// node allocation returns Fail. Whenever settings are present, the reference from GetEffectRecord
// is released.
AURESULT CAuVoiceContext::CreateEffect(u32 slot, AuPluginFormat& format, CAuEffectNode*& node) noexcept {
    node = nullptr;
    AuEffectRecord record;
    m_pInstance->GetEffectRecord(slot, record);
    if (!record.pSettings) return AuResultSuccess;
    AU::IAuPluginMemAlloc* allocator = &CAuLowerEngine::PluginAllocator();
    AURESULT result = AuResultSuccess;
    AU::IAuPlugin* plugin = nullptr;
    if (CAuLowerEngine::CreatePlugin(allocator, record.pSettings->PluginID(), plugin) == AuResultSuccess) {
        AuPluginInfo info;
        plugin->GetPluginInfo(info);
        // One block size fits both node kinds and is allocated 16-byte aligned.
        constexpr size_t kBytes = std::max(sizeof(CAuInPlaceEffectNode), sizeof(CAuOutOfPlaceEffectNode));
        void* block = info.bRefused ? nullptr : AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, kBytes, 16);
        if (!block) {
            plugin->Term(allocator);
            if (!info.bRefused) result = AuResultFail;
        } else {
            CAuEffectNode* made = info.bIsInPlace
                                      ? static_cast<CAuEffectNode*>(new (block) CAuInPlaceEffectNode)
                                      : new (block) CAuOutOfPlaceEffectNode;
            // Init may change format for the slots after this one. On failure the format is put
            // back, so those slots see this slot's input.
            const AuPluginFormat input = format;
            if (made->Init(plugin, record, slot, m_pInstance, FramesPerBuffer(), format) == AuResultSuccess) {
                made->SetBypass(record.bBypass);
                node = made;
            } else {
                format = input;
                // Nodes built with placement new are destroyed by hand and freed with the aligned
                // free that matches Malign.
                made->~CAuEffectNode();
                AU::MemoryMgr::Falign(g_LEngineDefaultPoolId, made);
            }
        }
    }
    record.pSettings->Release();
    return result;
}

// The slot is cleared before its node is destroyed, so no lookup can find a half-destroyed node.
void CAuVoiceContext::DestroyEffect(u32 slot) noexcept {
    CAuEffectNode* node = m_pEffects[slot];
    if (!node) return;
    m_pEffects[slot] = nullptr;
    node->~CAuEffectNode();
    AU::MemoryMgr::Falign(g_LEngineDefaultPoolId, node);
}

// Checks the current and pending sources and every effect's media for use of the given data block.
bool CAuVoiceContext::PluginsUseData(const u8* data, u32 size) const noexcept {
    for (const CAuSourceBase* source : {m_pSource, m_pPendingSource})
        if (source && source->PluginUsesData(data, size)) return true;
    for (const CAuEffectNode* node : m_pEffects)
        if (node && node->Media().UsesData(data, size)) return true;
    return false;
}

// Each source, and each effect that has a plugin, refreshes its media from data.
void CAuVoiceContext::RefreshPluginMedia(const u8* data, u32 size) noexcept {
    for (CAuSourceBase* source : {m_pSource, m_pPendingSource})
        if (source) source->RefreshPluginMedia(data, size);
    for (CAuEffectNode* node : m_pEffects)
        if (node && node->Plugin()) node->Media().RefreshUsing(data, size, *node->Plugin());
}

// Rebuilds one effect slot in a running chain and passes any change of channel layout on down the
// slots.
void CAuVoiceContext::UpdateEffect(u32 slot) noexcept {
    // Before the chain is built its set-up reads every record anyway.
    if (slot >= AU_VOICE_EFFECT_SLOTS || !m_bChainBuilt) return;
    CAuPipelineNode* previous = &m_modulator;
    AuPluginFormat running;
    running.uSampleRate = g_OutputTiming.uSampleRate;
    running.channelConfig = m_pInstance->GetMediaFormat().config;
    // The walk finds both the node feeding this slot and the layout it receives: the output of the
    // nearest effect before it, or the media layout.
    for (u32 before = 0; before < slot; ++before) {
        if (!m_pEffects[before]) continue;
        previous = m_pEffects[before];
        running.channelConfig = m_pEffects[before]->OutputConfig();
    }
    const AuChannelConfig input = running.channelConfig;
    const AuChannelConfig was = m_pEffects[slot] ? m_pEffects[slot]->OutputConfig() : input;
    DestroyEffect(slot);
    // Without memory for the node the voice stops, its chain still whole.
    if (CreateEffect(slot, running, m_pEffects[slot]) != AuResultSuccess) Stop();
    if (m_pEffects[slot]) m_pEffects[slot]->Connect(previous);
    // An empty slot passes its input layout straight through.
    const AuChannelConfig now = m_pEffects[slot] ? running.channelConfig : input;
    u32 later = slot + 1;
    while (later < AU_VOICE_EFFECT_SLOTS && !m_pEffects[later])
        ++later;
    // A changed layout rebuilds the next effect, which recurses down the slots. When no effect
    // follows, both filters are re-created for the new layout and the outputs are flagged as
    // changed.
    if (now != was) {
        if (later < AU_VOICE_EFFECT_SLOTS) {
            UpdateEffect(later);
        } else {
            m_stage1.Term();
            m_final.Term();
            m_config = now;
            if (m_stage1.Init(now) != AuResultSuccess || m_final.Init(now) != AuResultSuccess) Stop();
            m_uFlags |= kFlagOutputsChanged;
        }
    }
    // The later slot may have been rebuilt above: its node is looked up again.
    CAuPipelineNode* feed = m_pEffects[slot] ? static_cast<CAuPipelineNode*>(m_pEffects[slot]) : previous;
    CAuPipelineNode* next = later < AU_VOICE_EFFECT_SLOTS && m_pEffects[later] ? m_pEffects[later] : nullptr;
    if (!next) next = &m_stage1;
    // The next effect, or stage1 when there is none, is reconnected to this slot's node, or to the
    // slot's upstream node when the slot stayed empty.
    next->Connect(feed);
}

// The modulator and every effect are rebound to the new instance.
void CAuVoiceContext::FollowInstance(CAuPlaybackInstance* instance) noexcept {
    m_modulator.Init(instance);
    for (CAuEffectNode* effect : m_pEffects)
        if (effect) effect->SetInstance(instance);
}

// One bit per slot: bits 0b010 with mask 0b011 turn bypass off in slot 0, on in slot 1, and leave
// slot 2 alone. Empty slots are skipped.
void CAuVoiceContext::SetEffectBypass(u32 bits, u32 mask) noexcept {
    for (u32 slot = 0; slot < AU_VOICE_EFFECT_SLOTS; ++slot)
        if ((mask >> slot) & 1 && m_pEffects[slot]) m_pEffects[slot]->SetBypass((bits >> slot) & 1);
}

// Rereads the slot's bypass setting from the instance record and releases the settings reference
// the record carries.
void CAuVoiceContext::RefreshEffectBypass(u32 slot) noexcept {
    if (slot >= AU_VOICE_EFFECT_SLOTS || !m_pEffects[slot]) return;
    AuEffectRecord record;
    m_pInstance->GetEffectRecord(slot, record);
    m_pEffects[slot]->SetBypass(record.bBypass);
    if (record.pSettings) record.pSettings->Release();
}

void CAuVoiceContext::RefreshAllEffectBypass() noexcept {
    for (u32 slot = 0; slot < AU_VOICE_EFFECT_SLOTS; ++slot)
        RefreshEffectBypass(slot);
}

// Pulls one buffer through the whole chain. Only DataReady and NoMoreData go on through the
// filters and the edge; any other state is returned as it is.
AURESULT CAuVoiceContext::Pull(AuPipelineBuffer& out, u16 framesPerPull) noexcept {
    if (!m_bChainBuilt) return AuResultFail;
    const AURESULT state = PullThrough(AU_VOICE_EFFECT_SLOTS, out, framesPerPull);
    if (state != AuResultDataReady && state != AuResultNoMoreData) return state;
    m_stage1.Process(out);
    m_final.Process(out);
    m_edge.Apply(out);
    if (m_bPauseAfterFrame) {
        // The frame's last samples fall to silence, as a resume rises from it.
        const u32 fall = std::min<u32>(RiseFrames(), out.uValidFrames);
        const u32 first = out.uValidFrames - fall;
        for (u32 c = 0; c < out.NumChannels(); ++c) {
            f32* samples = out.GetChannel(c) + first;
            // A linear fade that reaches zero on the last sample: with fall 4 the gains are 0.75,
            // 0.5, 0.25 and 0.
            for (u32 n = 0; n < fall; ++n)
                samples[n] *= static_cast<f32>(fall - 1 - n) / static_cast<f32>(fall);
        }
    }
    return state;
}

// Produces the output of the last occupied slot below end, pulling recursively from the slots
// before it, or from the head when all of them are empty.
AURESULT CAuVoiceContext::PullThrough(u32 end, AuPipelineBuffer& out, u16 framesPerPull) noexcept {
    u32 slot = end;
    while (slot > 0 && !m_pEffects[slot - 1])
        --slot;
    if (slot == 0) return PullHead(out, framesPerPull);
    CAuEffectNode& node = *m_pEffects[slot - 1];
    for (u32 pull = 0; pull < kMaxEffectPulls; ++pull) {
        // The node is fed when it asks for input and otherwise flushes what it holds. The loop
        // goes on while out reports DataNeeded.
        if (node.NeedsInput()) {
            const AURESULT state = PullThrough(slot - 1, out, framesPerPull);
            if (state != AuResultDataReady && state != AuResultNoMoreData) return state;
            node.ProcessBuffer(out);
        } else {
            node.Flush(out, framesPerPull);
        }
        if (out.eState != AuResultDataNeeded) return out.eState;
    }
    return AuResultFail;
}

AURESULT CAuVoiceContext::PullHead(AuPipelineBuffer& out, u16 framesPerPull) noexcept {
    AURESULT state = m_pitch.GetBuffer(out);
    while (state == AuResultDataNeeded) {
        AuPipelineBuffer in;
        // Each source read is capped at framesPerPull frames.
        in.uMaxFrames = framesPerPull;
        m_pitch.Source()->GetBuffer(in);
        // No data ready means the source has fallen behind; it is reported as starvation and
        // passed up.
        if (in.eState == AuResultNoDataReady) {
            ReportStarvation();
            return AuResultNoDataReady;
        }
        if (in.eState != AuResultDataReady && in.eState != AuResultNoMoreData) return in.eState;
        state = m_pitch.Execute(in, out);
    }
    if (state != AuResultDataReady && state != AuResultNoMoreData) return state;
    // A good buffer ends a starvation run, so a later starvation is reported again.
    m_bStarving = false;
    m_modulator.Execute(out);
    return state;
}

// Makes the pending source current, after stopping and destroying the old one. With no pending
// source the voice is left without a source, and m_pInstance is unchanged.
void CAuVoiceContext::TakePendingSource() noexcept {
    if (m_pSource) {
        if (!m_bSourceStopped) m_pSource->Stop(0);
        AuDestroySource(m_pSource);
    }
    m_bSourceStopped = false;
    m_pSource = m_pPendingSource;
    m_pPendingSource = nullptr;
    if (!m_pSource) return;
    m_pInstance = m_pSource->Instance();
    FollowInstance(m_pInstance);
}

// Returns the new source's poll result, or Fail when nothing was pending.
AURESULT CAuVoiceContext::SwitchToPendingSource() noexcept {
    TakePendingSource();
    if (!m_pSource) return AuResultFail;
    return m_pSource->StartOnce();
}

// Hands the pending source on, with its format, once it is ready. Returns NoMoreData when nothing
// is pending; any poll result other than Success is returned with the pending source left in
// place.
AURESULT CAuVoiceContext::StartNextSource(CAuSourceBase*& source, AuResamplerFormat& format) noexcept {
    if (!m_pPendingSource) return AuResultNoMoreData;
    const AURESULT ready = m_pPendingSource->StartOnce();
    if (ready != AuResultSuccess) return ready;
    const CAuPlaybackInstance::MediaFormat& media = m_pPendingSource->Instance()->GetMediaFormat();
    format.uSampleRate = media.uSampleRate;
    format.config = media.config;
    format.uBitsPerSample = media.uBits & 63;
    // The pitch node plays it on; the finished source goes.
    TakePendingSource();
    source = m_pSource;
    return AuResultSuccess;
}

void CAuVoiceContext::ForwardVoiceFlags(u32 value, u32 mask) noexcept {
    // Only the low AU_VOICE_EFFECT_SLOTS bits of mask, one per slot, pass on as bypass changes.
    SetEffectBypass(value, mask & ((1u << AU_VOICE_EFFECT_SLOTS) - 1));
}

CAuVoiceOutput* CAuVoiceContext::AddOutput(CAuOutputBus* bus, u32 deviceType, u32 deviceId,
                                           u32 kind) noexcept {
    AuLevelWindow window;
    // Only a dry output to main device 0, whose instance bus node reports a level window, becomes
    // a level bus.
    const bool levelBus = kind == CAuVoiceOutput::kDry && deviceType == AuAudioOutputType_Main &&
                          deviceId == 0 && m_pInstance && m_pInstance->OutputBusNode() &&
                          m_pInstance->OutputBusNode()->GetLevelWindow(window);
    // The new output starts audible only if the mix levels have been computed and were audible.
    CAuVoiceOutput* output =
        CAuVoiceOutput::Create(this, bus, deviceType, deviceId, CAuVoiceOutput::Kind(kind),
                               m_mix.bComputed && m_mix.levels.bAudible, levelBus);
    if (!output) return nullptr;
    // The device learns the bus's layout so that its pan tables exist before the voice pans into
    // it; a device that cannot take it gets no output.
    const AuChannelConfig layout = bus->Config();
    if (layout.IsStandard()) {
        CAuOutputDevice* device = CAuLowerEngine::FindDevice(deviceType, deviceId);
        if (!device || CAuSpeakerPan::PreparePanTables(*device, layout) != AuResultSuccess) {
            CAuVoiceOutput::Destroy(output);
            return nullptr;
        }
    }
    // New outputs are linked at the head of the list, and the flag marks the set as changed.
    output->pNext = m_mix.pOutputs;
    m_mix.pOutputs = output;
    m_uFlags |= kFlagOutputsChanged;
    return output;
}

void CAuVoiceContext::RemoveOutput(CAuVoiceOutput* output) noexcept {
    // Walking link pointers removes the head without a special case. The output is destroyed
    // whether or not it was found in the list.
    CAuVoiceOutput** link = &m_mix.pOutputs;
    while (*link && *link != output)
        link = &(*link)->pNext;
    if (*link) *link = output->pNext;
    CAuVoiceOutput::Destroy(output);
    m_uFlags |= kFlagOutputsChanged;
}
