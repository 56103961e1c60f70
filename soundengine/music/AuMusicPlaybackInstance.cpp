/*
 * Runs the voice of one music track clip, which joins its track context's children and holds a
 * reference on that context from Init until Term. A stop given on the music clock is kept as a
 * pending offset, divided by the speed, and handed to the voice once through TakeFrameBudget.
 * Speed arrives as a parameter value and becomes pitch in RefreshParams. AlignStartToFrame uses
 * the offset given by SetFrameOffset, so that call comes first.
 */
#include "music/AuMusicPlaybackInstance.h"

#include "core/AuOutputTiming.h"
#include "music/AuMusicSequencer.h"

#include <cmath>

namespace {

// A frame size of 0 counts as 1, so the rounding below never divides by zero.
u32 FrameSamples() {
    return g_uNumSamplesPerFrame ? g_uNumSamplesPerFrame : 1;
}

// Whole frames, rounded up.
u32 RoundUpToFrames(u32 samples) {
    const u64 frame = FrameSamples();
    // Done in u64 so a count near the u32 limit cannot wrap; e.g. 1000 samples with 512-sample
    // frames gives (1000 + 511) / 512 x 512 = 1024.
    const u64 rounded = (u64{samples} + frame - 1) / frame * frame;
    return rounded > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(rounded);
}

} // namespace

CAuMusicPlaybackInstance::CAuMusicPlaybackInstance(const AuPlaybackInstanceParams& params,
                                                   IAuMusicTrackCtx& track, const AuMusicTrackClip& clip,
                                                   u32 lookAhead) noexcept
    : CAuPlaybackInstance(params), m_track(track), m_clip(clip), m_uLookAhead(RoundUpToFrames(lookAhead)) {}

void CAuMusicPlaybackInstance::OnStop(u32 reason, u32 flag) noexcept {
    // A flagged stop is dropped while an offset is pending; any other stop reaches the base with
    // the flag cleared.
    if (flag && m_lPendingStop != kNoPendingStop) return;
    CAuPlaybackInstance::OnStop(reason, 0);
}

AURESULT CAuMusicPlaybackInstance::Init(IAuInstanceLimiter* nodeLimiter,
                                        IAuInstanceLimiter* busLimiter) noexcept {
    CAuMusicCtx& context = m_track.TrackContext();
    context.AddChild(this);
    context.AddRef();
    // The flag lets Term undo the join and the reference exactly once, even when Term runs again.
    m_uMusicFlags |= kJoinedTrack;
    return CAuPlaybackInstance::Init(nodeLimiter, busLimiter);
}

void CAuMusicPlaybackInstance::Term(u32 reason) noexcept {
    CAuPlaybackInstance::Term(reason);
    if (!(m_uMusicFlags & kJoinedTrack)) return;
    m_uMusicFlags &= static_cast<u8>(~kJoinedTrack);
    // Queued actions are dropped only when the voice was not ended through Terminate.
    if (!(m_uMusicFlags & kTerminated)) m_track.DropQueuedActions(this);
    CAuMusicCtx& context = m_track.TrackContext();
    context.RemoveChild(this);
    // The last reference may end the whole tree: nothing of the track is touched after it.
    context.Release();
}

u32 CAuMusicPlaybackInstance::GetVirtualReturnMode() noexcept {
    u32 position = 0;
    // A track that is stopping or whose clip would be over answers 2, a stop; otherwise the voice
    // restarts at the given source position.
    if (!m_track.VirtualReturnPosition(this, m_uLookAhead, position)) return 2;
    m_uSourcePosition = position;
    SetSourceFrameOffset(position);
    return 1;
}

void CAuMusicPlaybackInstance::RefreshParams() noexcept {
    CAuPlaybackInstance::RefreshParams();
    SetPitch(1200.0f * std::log2(m_fSpeed));
}

i32 CAuMusicPlaybackInstance::TakeFrameBudget() noexcept {
    // While a fade-out automation plays the clip out, the pending offset is kept for later.
    if (m_uMusicFlags & kFadeOutAutomation) return kNoPendingStop;
    const i32 pending = m_lPendingStop;
    m_lPendingStop = kNoPendingStop;
    return pending;
}

void CAuMusicPlaybackInstance::Terminate(u32 offset) noexcept {
    m_uMusicFlags |= kTerminated;
    OnStopped(offset);
}

void CAuMusicPlaybackInstance::OnStopped(u32 offset) noexcept {
    if (offset != AuMusicNoStopOffset) {
        // Half away from zero; the speed is never 0 (see UsableSpeed), the result fits an i32.
        const f64 scaled = std::round(static_cast<f64>(offset) / static_cast<f64>(m_fSpeed));
        const i32 voiceOffset = scaled >= 2147483647.0 ? 2147483647 : static_cast<i32>(scaled);
        // Only the earliest offset is kept; e.g. offset 1000 at speed 2.0 gives 500.
        if (m_lPendingStop == kNoPendingStop || voiceOffset < m_lPendingStop) m_lPendingStop = voiceOffset;
    }
    // Without a sample to stop at, the voice stops now; at offset 0 it plays nothing of the frame.
    const bool immediate = m_lPendingStop < 0 || (m_uMusicFlags & kFadeOutAutomation);
    Stop(AuInstanceTransition{0, AuCurveInterpolation_Linear}, immediate);
}

void CAuMusicPlaybackInstance::SetParamValue(u32 key, f32 value) noexcept {
    if (key != AuMusicParam_PlaybackSpeed) return;
    m_fSpeed = CAuMusicSequencer::UsableSpeed(value);
    RefreshParams();
}

u32 CAuMusicPlaybackInstance::AlignStart(u32 offset, u32 frameSamples, f32 speed, u32 lookAhead) noexcept {
    const u32 frame = CAuMusicSequencer::FrameStep(frameSamples, CAuMusicSequencer::UsableSpeed(speed));
    if (frame == 0) return offset;
    const u32 within = offset % frame;
    if (within == 0) return offset;
    const u32 start = offset - within;
    // Example with a 512-sample step: offset 700 has 188 within, and 376 < 512, so it moves back
    // to 512 when the look-ahead is at least 188, else to 1024.
    if (u64{within} * 2 < frame && within <= lookAhead) return start;
    return start + frame;
}

i32 CAuMusicPlaybackInstance::StartDelayFor(i64 frameOffset, f32 speed) noexcept {
    // A start at or before the window's start gives -1, which plays from the frame's first sample.
    if (frameOffset <= 0) return -1;
    const f64 delay = std::round(static_cast<f64>(frameOffset) / CAuMusicSequencer::UsableSpeed(speed));
    return delay >= 2147483647.0 ? 2147483647 : static_cast<i32>(delay);
}

void CAuMusicPlaybackInstance::AlignStartToFrame() noexcept {
    if (m_lFrameOffset <= 0) return;
    // Offsets past the u32 range are clamped before alignment.
    const u32 offset = m_lFrameOffset >= 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<u32>(m_lFrameOffset);
    m_lFrameOffset = AlignStart(offset, FrameSamples(), m_fSpeed, m_uLookAhead);
    SetStartDelay(StartDelayFor(m_lFrameOffset, m_fSpeed));
}
