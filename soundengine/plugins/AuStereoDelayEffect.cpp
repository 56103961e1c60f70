/*
 * Implements a stereo delay whose two lines feed back into themselves and into each other, with an
 * optional equaliser section inside the loop. The parameter object stores values and raises a
 * change bit for each one it sets. Each Execute rebuilds a working copy from those values,
 * recomputes the tail when a loop value changed, and resizes the lines when a delay changed, then
 * lowers every bit. Process runs the front pair through unit 0 and each rear pair through a
 * further unit. It glides every gain from the previous block's values to the current ones.
 */
#include "plugins/AuStereoDelayEffect.h"

#include "parameters/AuFastMath.h"

#include <AU/AuEffectBlocks.h>
#include <AU/AuEffectPlugins.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// About 1/√2 (−3 dB); it scales own channel plus center when the two are summed into one feed.
constexpr f32 kHalfPower = 0.707f;
// Feedback at or above this many dB is counted as this, so that the tail stays finite.
constexpr f64 kLoudestCountedDb = -0.1;
// Cap on the reported tail, and the tail reported outright when the loop had to be brought down to
// unit gain.
constexpr f64 kMaxTailSeconds = 60.0;

using Params = CAuStereoDelayEffectParams;

// dst[i] = dst[i] x dry + src[i] x wet, both gains gliding from their first to their last value.
void MixGlide(f32* dst, const f32* src, u32 frames, f32 dryFrom, f32 dryTo, f32 wetFrom, f32 wetTo) noexcept {
    // The ramp stops one step short of the target: from 1 to 0 over 4 frames gives 1, 0.75, 0.5,
    // 0.25, and the next block starts at 0. A zero frame count makes these steps non-finite, but
    // the loop then never runs.
    const f32 dryStep = (dryTo - dryFrom) / f32(frames);
    const f32 wetStep = (wetTo - wetFrom) / f32(frames);
    for (u32 i = 0; i < frames; ++i)
        dst[i] = dst[i] * (dryFrom + dryStep * f32(i)) + src[i] * (wetFrom + wetStep * f32(i));
}

// Same ramp for one gain; equal gains skip the ramp, and a steady gain of 1 leaves the samples
// untouched.
void ScaleGlide(f32* samples, u32 frames, f32 from, f32 to) noexcept {
    if (from == to) {
        if (from == 1.0f) return;
        for (u32 i = 0; i < frames; ++i)
            samples[i] *= from;
        return;
    }
    const f32 step = (to - from) / f32(frames);
    for (u32 i = 0; i < frames; ++i)
        samples[i] *= from + step * f32(i);
}

// The (front, rear) gains of a balance from -100 (all front) to 100 (all rear).
void BalanceGains(f32 balance, f32& front, f32& rear) noexcept {
    // Constant power, so front² + rear² = 1: balance 0 gives a = 0.5 and both gains ≈ 0.707; −100
    // gives front 1, rear 0.
    const f32 a = std::clamp((balance + 100.0f) * 0.005f, 0.0f, 1.0f);
    rear = std::sqrt(a);
    front = std::sqrt(1.0f - a);
}

// Number of delay periods for echoes at this per-pass gain to fall 60 dB: gain 0.5 is −6.02 dB,
// giving ≈ 9.97; gain 1 is capped at −0.1 dB, giving 600; gain 0 gives 0.
f64 TailFactor(f64 gain) {
    return -60.0 / std::min(20.0 * std::log10(gain), kLoudestCountedDb);
}

// A feedback or cross-feedback above 0 dB makes every echo louder than what it repeats, growing
// each pass until the lines hold infinities: it is taken at 0 dB.
f32 FeedbackGain(f32 dB) noexcept {
    // The returned linear gain is therefore never above 1.
    return AuDbToLinear(std::min(dB, 0.0f));
}

// Each line is fed by both: left feed += left x left feedback + right x right-to-left, right feed
// += right x right feedback + left x left-to-right, then through the equaliser. Whatever the two
// delays, echoes die away or hold while the largest eigenvalue of that gain matrix times the
// equaliser's loudest gain is at most 1, and grow until the lines hold infinities once it is more
// (0 dB of feedback and 0 dB of cross-feedback double each pass). Such a loop is brought down to 1
// as a whole, the four gains keeping their proportions; every other loop is left as it is. True when
// the loop was brought down: it then rings for ever, as a feedback of 0 dB does.
bool BoundLoopGain(AuStereoDelayValues& v, f64 equaliser) noexcept {
    const f64 a = v.fLeftFeedback, d = v.fRightFeedback;
    const f64 half = (a - d) * 0.5;
    // Largest eigenvalue of the 2×2 matrix [[a, right-to-left], [left-to-right, d]]; the gains are
    // not negative, so the root is real. With every gain 1, half is 0 and largest is 1 + 1 = 2.
    const f64 largest = (a + d) * 0.5 + std::sqrt(half * half + f64(v.fRightToLeft) * v.fLeftToRight);
    const f64 loop = largest * equaliser;
    // A NaN loop also fails this test and is left as it is.
    if (!(loop > 1.0)) return false;
    // Loop 2 gives scale 0.5, so all four gains halve and the loop lands on exactly 1.
    const f32 scale = f32(1.0 / loop);
    v.fLeftFeedback *= scale;
    v.fRightFeedback *= scale;
    v.fLeftToRight *= scale;
    v.fRightToLeft *= scale;
    return true;
}

} // namespace

AU::IAuPluginParam* CreateFx135Params(AU::IAuPluginMemAlloc* allocator) {
    // The defaults are the record's own.
    return AuPluginNew<CAuStereoDelayEffectParams>(allocator);
}

AU::IAuPlugin* CreateFx135(AU::IAuPluginMemAlloc* allocator) {
    return AuPluginNew<CAuStereoDelayEffect>(allocator);
}

// The two input modes are stored as given, and Process treats an unknown mode as no input. Every
// other id is read as a float, and a non-finite one is refused without a change. Raise marks the
// id so that the next Execute acts on it.
AURESULT CAuStereoDelayEffectParams::SetParam(u16 id, const void* value, u32) noexcept {
    if (!value || id >= NumParams) return AuResultInvalidParameter;
    AuStereoDelayValues& v = m_values;
    if (id == LeftInput || id == RightInput) {
        (id == LeftInput ? v.uLeftInput : v.uRightInput) = AuParamU32(value);
        Raise(id);
        return AuResultSuccess;
    }
    // The two enable flags arrive as floats too: any nonzero value switches them on.
    const f32 x = AuParamF32(value);
    if (!std::isfinite(x)) return AuResultInvalidParameter;
    switch (id) {
    case CrossFeedbackEnabled:
        v.bCrossFeedbackEnabled = x != 0.0f;
        break;
    case FeedbackEnabled:
        v.bFeedbackEnabled = x != 0.0f;
        break;
    case DryLevel:
        v.fDryLevel = AuEffectLevelGain(x);
        break;
    case WetLevel:
        v.fWetLevel = AuEffectLevelGain(x);
        break;
    case Balance:
        v.fBalance = x;
        break;
    // Kept within what an i32 holds; every type past 7 designs a pass-through.
    case FilterType:
        v.iFilterType = i32(std::clamp(x, -1.0f, 8.0f));
        break;
    case FilterGain:
        v.fFilterGain = x;
        break;
    case FilterFrequency:
        v.fFilterFrequency = x;
        break;
    case FilterQ:
        v.fFilterQ = x;
        break;
    case LeftDelayTime:
        v.fLeftDelayTime = x;
        break;
    case LeftFeedback:
        v.fLeftFeedback = FeedbackGain(x);
        break;
    case LeftToRight:
        v.fLeftToRight = FeedbackGain(x);
        break;
    case RightDelayTime:
        v.fRightDelayTime = x;
        break;
    case RightFeedback:
        v.fRightFeedback = FeedbackGain(x);
        break;
    default:
        v.fRightToLeft = FeedbackGain(x);
        break; // RightToLeft
    }
    Raise(id);
    return AuResultSuccess;
}

// Every bit is raised on the copy, so an effect using it treats all values as changed on its next
// Execute.
AU::IAuPluginParam* CAuStereoDelayEffectParams::Clone(AU::IAuPluginMemAlloc* allocator) noexcept {
    auto* copy = AuPluginNew<CAuStereoDelayEffectParams>(allocator);
    if (!copy) return nullptr;
    copy->m_values = m_values;
    copy->RaiseAll();
    return copy;
}

AURESULT CAuStereoDelayEffectParams::Init(AU::IAuPluginMemAlloc*, const void* block, u32 size) noexcept {
    // An empty block keeps the defaults; otherwise the block must parse.
    return size == 0 ? AuResultSuccess : SetParamsBlock(block, size);
}

AURESULT CAuStereoDelayEffectParams::Term(AU::IAuPluginMemAlloc* allocator) noexcept {
    // Deletes this object through the allocator it was made with; it must not be touched
    // afterwards.
    AuPluginDelete(this, allocator);
    return AuResultSuccess;
}

AURESULT CAuStereoDelayEffectParams::SetParamsBlock(const void* bytes, u32 size) noexcept {
    AuStereoDelayBlock b;
    // A block that fails to read returns before any value is written, so the values held stay
    // whole.
    if (!AuReadBlock(bytes, size, b)) return AuResultFail;
    AuStereoDelayValues& v = m_values;
    // A number that is not finite keeps the value held before.
    const auto gain = [](f32 dB, f32 held) { return std::isfinite(dB) ? AuEffectLevelGain(dB) : held; };
    const auto feedback = [](f32 dB, f32 held) { return std::isfinite(dB) ? FeedbackGain(dB) : held; };
    // Input modes, filter type and both flags are always taken from the block; only the float
    // fields can fall back to the held value.
    v.uLeftInput = b.uLeftInput;
    v.fLeftDelayTime = AuFiniteOr(b.fLeftDelayTime, v.fLeftDelayTime);
    v.fLeftFeedback = feedback(b.fLeftFeedback, v.fLeftFeedback);
    v.fLeftToRight = feedback(b.fLeftToRightFeedback, v.fLeftToRight);
    v.uRightInput = b.uRightInput;
    v.fRightDelayTime = AuFiniteOr(b.fRightDelayTime, v.fRightDelayTime);
    v.fRightFeedback = feedback(b.fRightFeedback, v.fRightFeedback);
    v.fRightToLeft = feedback(b.fRightToLeftFeedback, v.fRightToLeft);
    v.iFilterType = std::clamp(b.iFilterType, -1, 8);
    v.fFilterGain = AuFiniteOr(b.fFilterGain, v.fFilterGain);
    v.fFilterFrequency = AuFiniteOr(b.fFilterFrequency, v.fFilterFrequency);
    v.fFilterQ = AuFiniteOr(b.fFilterQ, v.fFilterQ);
    v.fDryLevel = gain(b.fDryLevel, v.fDryLevel);
    v.fWetLevel = gain(b.fWetLevel, v.fWetLevel);
    v.fBalance = AuFiniteOr(b.fBalance, v.fBalance);
    v.bFeedbackEnabled = b.uFeedbackEnabled != 0;
    v.bCrossFeedbackEnabled = b.uCrossFeedbackEnabled != 0;
    RaiseAll();
    return AuResultSuccess;
}

AURESULT CAuStereoDelayEffect::Term(AU::IAuPluginMemAlloc* allocator) noexcept {
    // Each unit's line buffers go back to the allocator before the effect itself is deleted.
    for (AuStereoDelayUnit& unit : m_units)
        FreeUnitLines(unit);
    AuPluginDelete(this, allocator);
    return AuResultSuccess;
}

void CAuStereoDelayEffect::ClearUnit(AuStereoDelayUnit& unit) noexcept {
    for (AuStereoDelayLine* line : {&unit.left, &unit.right}) {
        // A line whose buffer is null is skipped, but its position is still reset.
        if (line->pBuffer) memset(line->pBuffer, 0, size_t{line->uLength} * sizeof(f32));
        line->uPos = 0;
    }
    unit.leftFilter.Clear();
    unit.rightFilter.Clear();
}

AURESULT CAuStereoDelayEffect::Reset() noexcept {
    for (AuStereoDelayUnit& unit : m_units)
        ClearUnit(unit);
    return AuResultSuccess;
}

AURESULT CAuStereoDelayEffect::GetPluginInfo(AuPluginInfo& info) noexcept {
    info = {AuPluginTypeEffect, true, false};
    return AuResultSuccess;
}

void CAuStereoDelayEffect::BuildWorkingCopy() noexcept {
    // Rebuilt on every Execute from the parameter values, so the send-mode and disabled-path
    // overrides below never reach the parameter object.
    m_current = m_pParams->m_values;
    if (m_bSendMode) m_current.fDryLevel = 0.0f;
    // Zeroing disabled paths lets the loop bound and the tail see only the gains that actually
    // run.
    if (!m_current.bFeedbackEnabled) m_current.fLeftFeedback = m_current.fRightFeedback = 0.0f;
    if (!m_current.bCrossFeedbackEnabled) m_current.fLeftToRight = m_current.fRightToLeft = 0.0f;
    // The section the units will run, designed here for its loudest gain only.
    f64 equaliser = 1.0;
    // Type 0 means the units skip the filter; type t is designed as filter t − 1, the same way
    // Process designs it.
    if (m_current.iFilterType != 0) {
        AuEffectFilter section;
        DesignEffectFilter(section, u32(m_current.iFilterType - 1), f32(m_uSampleRate),
                           m_current.fFilterFrequency, m_current.fFilterGain, m_current.fFilterQ);
        equaliser = EffectFilterPeakGain(section);
    }
    m_bLoopAtEdge = BoundLoopGain(m_current, equaliser);
    // A whole buffer is read from a line before it is written.
    const f32 oneBuffer = m_uSampleRate ? f32(m_uMaxFrames) / f32(m_uSampleRate) : 0.0f;
    const auto bound = [&](f32 t) { return std::clamp(t, oneBuffer, AU_EFFECT_MAX_DELAY_SECONDS); };
    m_current.fLeftDelayTime = bound(m_current.fLeftDelayTime);
    m_current.fRightDelayTime = bound(m_current.fRightDelayTime);
}

void CAuStereoDelayEffect::ComputeTailLength() noexcept {
    const AuStereoDelayValues& v = m_current;
    // Without feedback, the tail is just the longer single echo.
    const f64 longer = std::max(v.fLeftDelayTime, v.fRightDelayTime);
    f64 t = longer;
    if (v.bFeedbackEnabled) {
        // For example, 0.5 s at feedback 0.5 (≈ 9.97 periods) gives ≈ 5 s, which is 240000 frames
        // at 48000 Hz.
        t = std::max(TailFactor(v.fLeftFeedback) * v.fLeftDelayTime,
                     TailFactor(v.fRightFeedback) * v.fRightDelayTime);
        // Feedback below -60 dB still leaves the first echo to be heard out.
        t = std::max(t, longer);
    }
    // A loop brought to unit gain never decays. The cross-feedback term added below is then cut
    // off by the cap.
    if (m_bLoopAtEdge) t = kMaxTailSeconds;
    if (v.bCrossFeedbackEnabled) {
        const f64 both = f64(v.fLeftDelayTime) + v.fRightDelayTime;
        // One cross pass runs through both lines, hence the sum of the delays. The product of the
        // two cross gains gives the decay per round trip, and the time is doubled while
        // self-feedback also runs.
        t += both * (v.bFeedbackEnabled ? 2.0 : 1.0) * TailFactor(f64(v.fLeftToRight) * v.fRightToLeft);
    }
    m_uTailLength = u32(f64(m_uSampleRate) * std::min(t, kMaxTailSeconds));
}

void CAuStereoDelayEffect::FreeUnitLines(AuStereoDelayUnit& unit) noexcept {
    for (AuStereoDelayLine* line : {&unit.left, &unit.right}) {
        // Clearing the record after the free leaves null and zero length, so a repeated free or a
        // clear does not touch released memory.
        if (line->pBuffer) m_pAllocator->Free(line->pBuffer);
        *line = {};
    }
}

AURESULT CAuStereoDelayEffect::AllocUnitLines(AuStereoDelayUnit& unit) noexcept {
    // Freeing first means a resize discards the old echoes.
    FreeUnitLines(unit);
    unit.uSampleRate = m_uSampleRate;
    const u32 atLeast = AuRoundUp4(std::max(m_uMaxFrames, 4u));
    for (auto [line, seconds] : {std::pair{&unit.left, m_current.fLeftDelayTime},
                                 std::pair{&unit.right, m_current.fRightDelayTime}}) {
        // The line length is the delay itself, because RunUnit reads and writes at the same
        // position: 0.25 s at 48000 Hz gives 12000 samples. No line is shorter than the buffer
        // size rounded up to 4, and never under 4.
        const u32 length = std::max(AuRoundUp4(AuDelaySamples(seconds, m_uSampleRate)), atLeast);
        line->pBuffer = static_cast<f32*>(m_pAllocator->Malloc(size_t{length} * sizeof(f32)));
        // Returns at once; the failed line keeps the empty record left by the free.
        if (!line->pBuffer) return AuResultNoMemory;
        line->uLength = length;
    }
    return AuResultSuccess;
}

AURESULT CAuStereoDelayEffect::Init(AU::IAuPluginMemAlloc* allocator, AU::IAuEffectPluginContext* context,
                                    AU::IAuPluginParam* params, AuPluginFormat& format) noexcept {
    // The parameter object is used as this effect's own parameter type without a check.
    m_pParams = static_cast<CAuStereoDelayEffectParams*>(params);
    m_pAllocator = allocator;
    m_uSampleRate = format.uSampleRate;
    m_bSendMode = context && context->IsSendModeEffect();
    // Keeps the low 16 bits of the maximum buffer length. Without a context it is 0, so delays
    // have no lower bound beyond 0.
    m_uMaxFrames = context ? context->GetMaxBufferLength() & 0xFFFFu : 0;
    // Must run before the lines are sized, since their lengths come from the working copy's delay
    // times.
    BuildWorkingCopy();
    // Equal previous and current values mean the first block has no glides.
    m_previous = m_current;
    // Asks Process to design the filter on the first block that reaches it.
    m_bFilterChanged = true;
    for (AuStereoDelayUnit& unit : m_units) {
        const AURESULT result = AllocUnitLines(unit);
        if (result != AuResultSuccess) return result;
    }
    // Without a bank block no change bit would ever ask for it.
    ComputeTailLength();
    // The lines were just sized for these delays; a raised bit would make the first Execute free
    // and reallocate them.
    m_pParams->Lower(Params::LeftDelayTime);
    m_pParams->Lower(Params::RightDelayTime);
    return AuResultSuccess;
}

void CAuStereoDelayEffect::Execute(AuPipelineBuffer& buffer) noexcept {
    BuildWorkingCopy();
    const Params& p = *m_pParams;
    if (p.Changed(Params::CrossFeedbackEnabled) || p.Changed(Params::FeedbackEnabled) ||
        p.Changed(Params::LeftDelayTime) || p.Changed(Params::LeftFeedback) ||
        p.Changed(Params::LeftToRight) || p.Changed(Params::RightDelayTime) ||
        p.Changed(Params::RightFeedback) || p.Changed(Params::RightToLeft))
        ComputeTailLength();
    if (p.Changed(Params::LeftDelayTime) || p.Changed(Params::RightDelayTime)) {
        for (AuStereoDelayUnit& unit : m_units) {
            // Abandons the block before LowerAll, so the delay bits stay raised and the next
            // Execute retries the allocation.
            if (AllocUnitLines(unit) != AuResultSuccess) return;
            ClearUnit(unit);
        }
    }
    // Kept in a member rather than read from a bit, because Process can return before it designs
    // the filter and the request must survive LowerAll.
    m_bFilterChanged = m_bFilterChanged || p.Changed(Params::FilterType) || p.Changed(Params::FilterGain) ||
                       p.Changed(Params::FilterFrequency) || p.Changed(Params::FilterQ);
    m_pParams->LowerAll();

    // Four planes of uMaxFrames samples each: the two line inputs, then the two line outputs.
    const size_t workBytes = 4 * size_t{buffer.uMaxFrames} * sizeof(f32);
    auto* work = static_cast<f32*>(m_pAllocator->Malloc(workBytes));
    // Without scratch memory the block passes through unprocessed.
    if (!work) return;
    Process(buffer, work);
    m_pAllocator->Free(work);
}

void CAuStereoDelayEffect::Process(AuPipelineBuffer& buffer, f32* work) noexcept {
    // Runs ahead of every early return, so it sees each block with the current tail length.
    m_tail.Process(buffer, m_uTailLength);
    const u32 n = buffer.uValidFrames;
    const AuChannelConfig config = buffer.channelConfig;
    if (n == 0 || !buffer.pData) return;
    // In send mode the LFE carries nothing forward.
    if (config.HasLFE() && m_bSendMode) memset(buffer.GetLFE(), 0, n * sizeof(f32));
    // An LFE-only layout leaves nothing for the lines to do.
    const u32 mask = config.ChannelMask() & ~AU_SPEAKER_LOW_FREQUENCY;
    if (mask == 0) return;

    // Every unit at once, so that a rear pair that did not run meanwhile is not left behind.
    if (m_bFilterChanged && m_current.iFilterType != 0) {
        for (AuStereoDelayUnit& unit : m_units) {
            DesignEffectFilter(unit.leftFilter, u32(m_current.iFilterType - 1), f32(unit.uSampleRate),
                               m_current.fFilterFrequency, m_current.fFilterGain, m_current.fFilterQ);
            // Both filters share one design but keep separate state.
            unit.rightFilter.coefficients = unit.leftFilter.coefficients;
        }
    }
    m_bFilterChanged = false;

    const u32 maxFrames = buffer.uMaxFrames;
    f32* in0 = work;
    f32* in1 = work + maxFrames;
    f32* out0 = work + 2 * maxFrames;
    f32* out1 = work + 3 * maxFrames;
    const bool hasLeft = mask & AU_SPEAKER_FRONT_LEFT;
    const bool hasRight = mask & AU_SPEAKER_FRONT_RIGHT;
    const bool hasCenter = mask & AU_SPEAKER_FRONT_CENTER;
    // The channel order taken here is front left, front right, then center; center's index is the
    // number of front sides present. A mono buffer makes second the same as first.
    const u32 numChannels = config.WithoutLFE().NumChannels();
    f32* first = buffer.GetChannel(0);
    f32* second = numChannels > 1 ? buffer.GetChannel(1) : first;
    f32* center = hasCenter ? buffer.GetChannel(u32(hasLeft) + u32(hasRight)) : nullptr;

    // Own copies the own channel, or the fallback when it is absent. Center takes the center
    // channel only when both it and own are present. Own-and-center sums the two at −3 dB, or
    // falls back as Own does. Any other mode feeds silence.
    const auto feed = [&](f32* dst, f32* own, bool ownPresent, u32 mode, f32* fallback) {
        switch (mode) {
        case AuStereoDelayInputOwn:
            memcpy(dst, ownPresent ? own : fallback, n * sizeof(f32));
            break;
        case AuStereoDelayInputCenter:
            memcpy(dst, ownPresent && center ? center : own, n * sizeof(f32));
            break;
        case AuStereoDelayInputOwnAndCenter:
            if (ownPresent && center) {
                for (u32 i = 0; i < n; ++i)
                    dst[i] = (own[i] + center[i]) * kHalfPower;
            } else {
                memcpy(dst, ownPresent ? own : fallback, n * sizeof(f32));
            }
            break;
        default: // no input, also for modes past the table
            memset(dst, 0, n * sizeof(f32));
            break;
        }
    };
    feed(in0, first, hasLeft, m_current.uLeftInput, first);
    // When front right is absent, the right line falls back to the first channel.
    feed(in1, second, hasRight, m_current.uRightInput, first);
    RunUnit(m_units[0], in0, in1, out0, out1, n);

    const bool hasBack = mask & (AU_SPEAKER_BACK_LEFT | AU_SPEAKER_BACK_RIGHT);
    const bool hasSide = mask & (AU_SPEAKER_SIDE_LEFT | AU_SPEAKER_SIDE_RIGHT);
    // Without a rear pair, the front carries the whole wet level.
    f32 front = 1.0f, rear = 0.0f, prevFront = 1.0f, prevRear = 0.0f;
    if (hasBack || hasSide) {
        BalanceGains(m_current.fBalance, front, rear);
        BalanceGains(m_previous.fBalance, prevFront, prevRear);
    }
    const f32 dry = m_current.fDryLevel, prevDry = m_previous.fDryLevel;
    const f32 wet = m_current.fWetLevel, prevWet = m_previous.fWetLevel;
    // A center-only layout folds both echoes into its one channel with no balance applied.
    if (mask == AU_SPEAKER_FRONT_CENTER) {
        for (u32 i = 0; i < n; ++i)
            out0[i] += out1[i];
        MixGlide(first, out0, n, prevDry, dry, prevWet, wet);
    } else if (hasLeft) {
        // The front wet level is scaled by the front balance gain; both gains glide together
        // across the block.
        MixGlide(first, out0, n, prevDry, dry, prevWet * prevFront, wet * front);
        if (hasRight && numChannels > 1)
            MixGlide(second, out1, n, prevDry, dry, prevWet * prevFront, wet * front);
    }

    // Rear pairs follow the front channels: back first, then side.
    u32 rearChannel = u32(hasLeft) + u32(hasRight) + u32(hasCenter);
    const u32 numRearPairs = u32(hasBack) + u32(hasSide);
    // Stops once no full pair is left. Back uses unit 1 and side uses the next unit, so a side
    // pair alone also uses unit 1.
    for (u32 pair = 0; pair < numRearPairs && rearChannel + 1 < numChannels; ++pair, rearChannel += 2) {
        f32* rearLeft = buffer.GetChannel(rearChannel);
        f32* rearRight = buffer.GetChannel(rearChannel + 1);
        // Rear lines never take the center channel: Center mode gives them silence, and
        // Own-and-center gives them their own channel alone.
        const auto rearFeed = [&](f32* dst, const f32* own, u32 mode) {
            if (mode == AuStereoDelayInputOwn || mode == AuStereoDelayInputOwnAndCenter)
                memcpy(dst, own, n * sizeof(f32));
            else
                memset(dst, 0, n * sizeof(f32));
        };
        rearFeed(in0, rearLeft, m_current.uLeftInput);
        rearFeed(in1, rearRight, m_current.uRightInput);
        RunUnit(m_units[1 + pair], in0, in1, out0, out1, n);
        MixGlide(rearLeft, out0, n, prevDry, dry, prevWet * prevRear, wet * rear);
        MixGlide(rearRight, out1, n, prevDry, dry, prevWet * prevRear, wet * rear);
    }

    // Center and LFE get only the dry glide; their echoes go nowhere else.
    if (center && mask != AU_SPEAKER_FRONT_CENTER) ScaleGlide(center, n, prevDry, dry);
    if (config.HasLFE()) ScaleGlide(buffer.GetLFE(), n, prevDry, dry);
    // The next block's glides start where this block ended.
    m_previous = m_current;
}

void CAuStereoDelayEffect::RunUnit(AuStereoDelayUnit& unit, f32* in0, f32* in1, f32* out0, f32* out1,
                                   u32 frames) noexcept {
    const AuStereoDelayValues& cur = m_current;
    const AuStereoDelayValues& prev = m_previous;
    const f32 nf = f32(frames);
    // The four loop gains glide per sample the same way MixGlide does.
    const f32 lfbStep = (cur.fLeftFeedback - prev.fLeftFeedback) / nf;
    const f32 rfbStep = (cur.fRightFeedback - prev.fRightFeedback) / nf;
    const f32 lrStep = (cur.fLeftToRight - prev.fLeftToRight) / nf;
    const f32 rlStep = (cur.fRightToLeft - prev.fRightToLeft) / nf;
    AuStereoDelayLine& L = unit.left;
    AuStereoDelayLine& R = unit.right;
    u32 posL = L.uPos, posR = R.uPos;
    for (u32 i = 0; i < frames; ++i) {
        const f32 fi = f32(i);
        const f32 dl = L.pBuffer[posL];
        const f32 dr = R.pBuffer[posR];
        // Each input gets its own line's feedback plus the other line's cross gain, which is the
        // matrix that BoundLoopGain bounds.
        in0[i] += dl * (prev.fLeftFeedback + lfbStep * fi) + dr * (prev.fRightToLeft + rlStep * fi);
        in1[i] += dr * (prev.fRightFeedback + rfbStep * fi) + dl * (prev.fLeftToRight + lrStep * fi);
        out0[i] = dl;
        out1[i] = dr;
        if (++posL == L.uLength) posL = 0;
        if (++posR == R.uLength) posR = 0;
    }
    // The filter sits inside the loop, filtering input plus feedback before it is written. Every
    // pass is filtered, which is why the loop bound multiplies by the filter's loudest gain.
    if (cur.iFilterType != 0) {
        ProcessEffectFilter(unit.leftFilter, in0, frames);
        ProcessEffectFilter(unit.rightFilter, in1, frames);
    }
    for (auto [line, in] : {std::pair{&L, in0}, std::pair{&R, in1}}) {
        u32 pos = line->uPos;
        for (u32 i = 0; i < frames;) {
            // Copies in runs that end at the buffer's end, wrapping to 0, so the write covers the
            // positions just read.
            const u32 run = std::min(frames - i, line->uLength - pos);
            memcpy(line->pBuffer + pos, in + i, run * sizeof(f32));
            i += run;
            pos += run;
            if (pos == line->uLength) pos = 0;
        }
        // This matches where the read loop stopped, since both advance by frames modulo the
        // length.
        line->uPos = pos;
    }
}

AURESULT CAuStereoDelayEffect::TimeSkip(u32) noexcept {
    // The lines are not advanced; the skipped count is not used.
    return AuResultDataReady;
}
