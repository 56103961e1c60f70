/*
 * Checks the modulator engine's LFO oscillator, envelope shape and per-context scheduling against
 * double-precision references and expected engine state. ReferenceLfo and ReferenceEnvelope
 * recompute each waveform and envelope sample by sample at 48000 samples a second, and
 * parameterised suites run the oscillator and the trigger rules over tables of cases. The
 * ModulatorEngineTest fixture fixes frames at 1024 samples. Each test loads modulator records,
 * starts contexts through Trigger with a callback that records or attaches the context, advances
 * the engine with Frame, then reads a context's elapsed count, frame record, state or per-sample
 * buffer. Later tests route contexts through modulator lists, list holders, playback instances and
 * note objects to check sharing by scope, reader counts, release, pause and the ending of notes
 * and voices.
 */
#include "ModulatorFixture.h"
#include "core/AuEngineManagers.h"
#include "core/AuOutputTiming.h"
#include "core/AuPlayingMgr.h"
#include "core/AuRegistryMgr.h"
#include "hierarchy/AuNodePlayParams.h"
#include "voices/AuPlaybackInstance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using bankgen::CurvePoint;
using bankgen::HierarchyType;
using bankgen::ModulatorRecord;
using bankgen::PropF;
using bankgen::PropI;
using bankgen::RangeF;
using bankgen::RtpcCurve;

constexpr f64 kTwoPi = 6.283185307179586;

// The oscillator in double precision: phase advanced before each sample, the smoothing filter
// on every waveform but the sine. The waveforms with edges step their phase in single precision
// as the oscillator's state does, so that both put each edge on the same sample.
// `amplitude(i)` is sample i's amplitude.
template <class Amplitude>
std::vector<f64> ReferenceLfo(u32 waveform, f64 frequency, f64 smoothing, f64 pulseWidth, f64 degrees,
                              u32 count, Amplitude amplitude) {
    // With no smoothing b0 = 1 and a1 = 0, so the filter below reduces to y = a·x and each edge
    // sample passes unchanged.
    f64 b0 = 1.0, a1 = 0.0;
    if (smoothing != 0.0) {
        // The cutoff moves geometrically from the LFO frequency (smoothing 1) towards 24000 Hz
        // (smoothing 0); for 4 Hz and smoothing 0.5 it is 24000·sqrt(4/24000) ≈ 309.8 Hz.
        const f64 fc = 24000.0 * std::pow(frequency / 24000.0, smoothing);
        const f64 c = 2.0 - std::cos(kTwoPi * fc / 48000.0);
        // One-pole lowpass coefficient from the cutoff: for 309.8 Hz, c ≈ 1.000822 and a1 ≈
        // -0.96026. Setting b0 = 1 + a1 gives the filter a gain of exactly 1 at DC, so a held
        // level is reached without scaling.
        a1 = std::sqrt(c * c - 1.0) - c;
        b0 = 1.0 + a1;
    }
    // The triangle starts a quarter cycle in and the rising saw half a cycle in, so both begin at
    // 0.5, the level the sine has at phase 0; the degrees then shift every waveform alike, and the
    // floor wraps negative starts such as -45° into [0, 1).
    f64 phase = degrees / 360.0 + (waveform == 1 ? 0.25 : waveform == 3 ? 0.5 : 0.0);
    phase -= std::floor(phase);
    const f64 step = frequency / 48000.0;
    // The edge waveforms track a second phase in f32 with an f32 step and a subtract-one wrap,
    // which is how the test expects the oscillator to step, so an edge compared against 0.5 or the
    // pulse width falls on the same sample in both.
    f32 edgePhase = static_cast<f32>(phase);
    const f32 edgeStep = static_cast<f32>(frequency) / 48000.0f;
    f64 y = 0.0;
    std::vector<f64> out;
    for (u32 i = 0; i < count; ++i) {
        // The amplitude is read for sample i but the phase is advanced before it is used, so
        // sample i carries the phase after i + 1 steps, as the square test's (i + 1) % 64 relies
        // on.
        const f64 a = amplitude(i);
        phase += step;
        phase -= std::floor(phase);
        edgePhase += edgeStep;
        if (edgePhase >= 1.0f) edgePhase -= 1.0f;
        // For every waveform but the sine the double phase is overwritten each sample; only the
        // sine reads the double-precision accumulator.
        if (waveform != 0) phase = edgePhase;
        f64 x = 0.0;
        switch (waveform) {
        case 0:
            // The sine bypasses the filter and leaves y unchanged, mapping sin from [-1, 1] to [0,
            // a].
            out.push_back((1.0 + std::sin(kTwoPi * phase)) * 0.5 * a);
            continue;
        case 1:
            // Rises from 0 at phase 0 to 1 at phase 0.5 and falls back to 0 at phase 1.
            x = phase < 0.5 ? 2.0 * phase : 2.0 * (1.0 - phase);
            break;
        case 2:
            // High while the phase is below the pulse width; with width 0.25 that is the first
            // quarter of each cycle.
            x = phase < pulseWidth ? 1.0 : 0.0;
            break;
        case 3:
            x = phase;
            break;
        default:
            // Waveform 4 and any higher number land here as a falling saw; the reference is only
            // called with 0 to 4.
            x = 1.0 - phase;
            break;
        }
        // The amplitude is applied before the filter, so a ramping amplitude is smoothed together
        // with the waveform's edges.
        y = b0 * a * x - a1 * y;
        out.push_back(y);
    }
    return out;
}

// Samples 10001 evenly spaced points over the first quarter cycle, [0, π/2], in f32.
TEST(ModulatorOscillatorTest, TheSinePolynomialIsWithin1e5OfSin) {
    for (u32 i = 0; i <= 10000; ++i) {
        const f64 x = 1.5707963267948966 * i / 10000.0;
        ASSERT_NEAR(AuLfoSinePolynomial(static_cast<f32>(x)), std::sin(x), 1e-5) << x;
    }
}

// One oscillator setting compared with the reference: waveform number, frequency in Hz, smoothing
// as a fraction, pulse width as a fraction of the cycle, initial phase in degrees.
struct WaveCase {
    std::string name;
    u32 waveform;
    f32 frequency;
    f32 smoothing; // fraction
    f32 pulseWidth;
    f32 degrees;
};

// Lets gtest print a failing case by its name instead of as raw bytes.
void PrintTo(const WaveCase& c, std::ostream* out) {
    *out << c.name;
}

class LfoGoldenTest : public testing::TestWithParam<WaveCase> {};

// Runs one second of the oscillator through the same frame sizes and amplitude ramp as the
// reference and counts samples off by more than the tolerance, so a single failure reports how
// many samples differ.
TEST_P(LfoGoldenTest, MatchesTheDoublePrecisionReference) {
    const WaveCase& c = GetParam();
    AuLfoOscillator osc;
    osc.SetFrequency(c.frequency);
    osc.SetWaveform(c.waveform);
    osc.SetSmoothing(c.smoothing, c.frequency);
    osc.SetInitialPhase(c.degrees);
    // 48000 samples is one second at the references' rate, twelve frames of 4000.
    constexpr u32 kCount = 48000;
    std::vector<f32> out(kCount);
    // Twelve frames, as the engine hands them over, with the amplitude ramping over the first.
    for (u32 frame = 0; frame < kCount / 4000; ++frame) {
        // The first frame ramps its amplitude from 0 by 0.8/4000 a sample so it reaches 0.8 on its
        // last sample; later frames start at 0.8 with a step of 0.
        const f32 from = frame == 0 ? 0.0f : 0.8f;
        AuGenerateLfoWaveform(osc, out.data() + frame * 4000, 4000, from, (0.8f - from) / 4000.0f,
                              c.pulseWidth);
    }
    const std::vector<f64> reference =
        ReferenceLfo(c.waveform, c.frequency, c.smoothing, c.pulseWidth, c.degrees, kCount,
                     [](u32 i) { return i < 4000 ? 0.8 * (i + 1) / 4000.0 : 0.8; });
    u32 mismatches = 0;
    for (u32 i = 0; i < kCount; ++i) {
        const f64 expected = reference[i];
        // The sine's phase runs in single-precision radians: it drifts a little over a second.
        if (std::fabs(out[i] - expected) > (c.waveform == AuLfoWaveform_Sine ? 2e-3 : 1e-4)) ++mismatches;
        ASSERT_TRUE(std::isfinite(out[i]));
        // Small slack around [0, 0.8]: a waveform scaled by an amplitude that never exceeds 0.8
        // must stay inside that range even through the smoothing filter.
        ASSERT_GE(out[i], -1e-6f);
        ASSERT_LE(out[i], 0.8f + 1e-4f);
    }
    EXPECT_EQ(mismatches, 0u);
}

// Covers each of the five waveforms once unsmoothed, a sine started at 90°, a saw started at -45°
// to exercise the negative wrap, and two smoothed cases that exercise the filter coefficients.
INSTANTIATE_TEST_SUITE_P(Waves, LfoGoldenTest,
                         testing::Values(WaveCase{"Sine", 0, 5.0f, 0.0f, 0.0f, 0.0f},
                                         WaveCase{"SineAt90Degrees", 0, 3.0f, 0.0f, 0.0f, 90.0f},
                                         WaveCase{"Triangle", 1, 5.0f, 0.0f, 0.0f, 0.0f},
                                         WaveCase{"SquareQuarter", 2, 4.0f, 0.0f, 0.25f, 0.0f},
                                         WaveCase{"RisingSaw", 3, 2.0f, 0.0f, 0.0f, -45.0f},
                                         WaveCase{"FallingSaw", 4, 7.0f, 0.0f, 0.0f, 0.0f},
                                         WaveCase{"SmoothedSquare", 2, 4.0f, 0.5f, 0.5f, 0.0f},
                                         WaveCase{"SmoothedSaw", 3, 2.0f, 0.8f, 0.0f, 0.0f}),
                         [](const testing::TestParamInfo<WaveCase>& info) { return info.param.name; });

TEST(ModulatorOscillatorTest, ASquareOfPulseWidthAQuarterIsHighForTheFirstQuarterOfEachCycle) {
    AuLfoOscillator osc;
    osc.SetWaveform(AuLfoWaveform_Square);
    // 750 Hz at 48000 samples a second makes each phase step exactly 1/64, so every edge lands on
    // a known sample.
    osc.SetFrequency(48000.0f / 64.0f); // 64 samples a cycle, phase steps of 1/64
    std::vector<f32> out(256);
    AuGenerateLfoWaveform(osc, out.data(), 256, 1.0f, 0.0f, 0.25f);
    for (u32 i = 0; i < 256; ++i) {
        // Sample 15 has phase 16/64, not below 0.25, so it is the first low one; sample 63 wraps
        // to phase 0 and is high again.
        const u32 into = (i + 1) % 64; // the phase of sample i in 64ths
        EXPECT_EQ(out[i], into < 16 ? 1.0f : 0.0f) << i;
    }
}

// A waveform number outside the five known ones must leave both the output buffer and the
// oscillator's state exactly as they were.
TEST(ModulatorOscillatorTest, AnUnknownWaveformWritesNothingAndKeepsItsState) {
    AuLfoOscillator osc;
    osc.SetFrequency(10.0f);
    osc.SetWaveform(5);
    osc.phase = 0.3f;
    osc.y = 0.7f;
    f32 out[4] = {9.0f, 9.0f, 9.0f, 9.0f};
    AuGenerateLfoWaveform(osc, out, 4, 1.0f, 0.0f, 0.5f);
    for (f32 v : out)
        EXPECT_EQ(v, 9.0f);
    EXPECT_EQ(osc.phase, 0.3f);
    EXPECT_EQ(osc.y, 0.7f);
}

// The envelope in double precision, sample by sample.
f64 ReferenceEnvelope(f64 t, f64 attack, f64 curve, f64 decay, f64 sustain, f64 releaseStart, f64 release) {
    // The held envelope: the attack is split into two halves, the first rising linearly from 0 to
    // curve and the second from curve to 1, then the decay falls linearly to sustain. With attack
    // 1000 and curve 0.7, x = 250 gives 0.35 and x = 750 gives 0.7 + 0.3·250/500 = 0.85.
    const auto hold = [&](f64 x) {
        const f64 h = attack / 2;
        if (x < h) return curve * x / h;
        if (x < attack) return curve + (1 - curve) * (x - h) / (attack - h);
        // A decay of 0 never takes this branch, so no division by zero; an attack of 0 likewise
        // skips both attack branches and starts at 1.
        if (x < attack + decay) return 1 + (sustain - 1) * (x - attack) / decay;
        return sustain;
    };
    // The release falls linearly from whatever the held envelope had reached at releaseStart; with
    // sustain 0.4, releaseStart 6000 and release 2500, t = 7250 gives 0.2 and t ≥ 8500 gives 0.
    if (t < releaseStart) return hold(t);
    if (t - releaseStart >= release) return 0.0;
    return hold(releaseStart) * (1 - (t - releaseStart) / release);
}

TEST(ModulatorEnvelopeShapeTest, SegmentsFollowTheReferenceAtControlAndAudioRate) {
    AuEnvelopeShape shape;
    shape.attack = 1000;
    shape.curve = 0.7f;
    shape.decay = 3000;
    shape.sustain = 0.4f;
    shape.releaseStart = 6000;
    shape.release = 2500;
    bool ended = false;
    // A step of 7 visits samples off every multiple of 4, so a segment bound rounded to four lanes
    // would show at control rate too.
    for (u32 t = 0; t < 10000; t += 7) {
        const f64 expected = ReferenceEnvelope(t, 1000, 0.7, 3000, 0.4, 6000, 2500);
        ASSERT_NEAR(shape.ValueAt(t, &ended), expected, 1e-5) << t;
        // The end flag turns on exactly at releaseStart + release = 6000 + 2500.
        EXPECT_EQ(ended, t >= 8500) << t;
    }
    // Audio rate: bounds rounded to multiples of 4 lanes, each segment's line held to [0, 1].
    constexpr u32 kFrame = 1024;
    std::vector<f32> out(kFrame);
    // Ten frames of 1024 cover the whole envelope, whose last change is at 8500.
    for (u64 t0 = 0; t0 < 10240; t0 += kFrame) {
        shape.Fill(out.data(), kFrame, t0);
        for (u32 i = 0; i < kFrame; ++i) {
            // Output index i of a frame starting at t0 holds the value after t0 + i + 1 samples,
            // as in the oscillator.
            const f64 t = f64(t0 + i + 1);
            ASSERT_GE(out[i], 0.0f);
            ASSERT_LE(out[i], 1.0f);
            // Away from a bound the value is the reference's; within two samples of one, it lies
            // between the two neighbouring segments' values.
            const f64 expected = ReferenceEnvelope(t, 1000, 0.7, 3000, 0.4, 6000, 2500);
            bool nearBound = false;
            // The bounds are half the attack (the curve point), the attack end, the decay end, the
            // release start and the release end.
            for (f64 bound : {500.0, 1000.0, 4000.0, 6000.0, 8500.0})
                nearBound = nearBound || std::fabs(t - bound) <= 3.0;
            if (!nearBound) {
                ASSERT_NEAR(out[i], expected, 1e-4) << t;
            }
        }
    }
    // A bound on a multiple of 4 is exact: the decay of a 1000-sample attack starts at index 999.
    shape.Fill(out.data(), kFrame, 0);
    // out[996] is the value at t = 997 and out[1000] at t = 1001, one sample either side of the
    // attack end at 1000, so both must match with no rounding slack.
    EXPECT_NEAR(out[996], ReferenceEnvelope(997, 1000, 0.7, 3000, 0.4, 6000, 2500), 1e-5);
    EXPECT_NEAR(out[1000], ReferenceEnvelope(1001, 1000, 0.7, 3000, 0.4, 6000, 2500), 1e-5);
}

// RetriggerOffset inverts the attack: it returns the sample at which the rising attack first
// reaches a value, so a retrigger continues from the current level instead of dropping to 0.
TEST(ModulatorEnvelopeShapeTest, ARetriggerEntersTheAttackWhereItReachesTheValue) {
    AuEnvelopeShape shape;
    shape.attack = 1000;
    shape.curve = 0.5f;
    EXPECT_EQ(shape.RetriggerOffset(0.0f), 0u);
    // With attack 1000 and curve 0.5 the first half reaches 0.5 at 500: 0.25 lies there at
    // 0.25·500/0.5 = 250.
    EXPECT_EQ(shape.RetriggerOffset(0.25f), 250u);
    // 0.75 is in the second half: 500 + (0.75 − 0.5)/(1 − 0.5)·500 = 750.
    EXPECT_EQ(shape.RetriggerOffset(0.75f), 750u);
    EXPECT_EQ(shape.RetriggerOffset(1.0f), 1000u); // the end of the attack
    // A curve of 100 % reaches 1 at half the attack: no 0/0.
    shape.curve = 1.0f;
    // With curve 1 the first half already ends at 1, so 1.0 maps to 500 and 0.5 to 250, and the
    // second-half formula with its zero denominator is never used.
    EXPECT_EQ(shape.RetriggerOffset(1.0f), 500u);
    EXPECT_EQ(shape.RetriggerOffset(0.5f), 250u);
}

TEST(ModulatorSamplesTest, TimesSaturateBelowTheHeldMarkerAndNegativesCountAs0) {
    // Seconds are converted at 48000 samples a second: 0.5 s is 24000 samples; negative and NaN
    // times give 0, and huge or infinite ones are capped at AU_MODULATOR_MAX_SAMPLES.
    EXPECT_EQ(AuModulatorSamples(0.5f), 24000u);
    EXPECT_EQ(AuModulatorSamples(-3.0f), 0u);
    EXPECT_EQ(AuModulatorSamples(NAN), 0u);
    EXPECT_EQ(AuModulatorSamples(1e30f), AU_MODULATOR_MAX_SAMPLES);
    EXPECT_EQ(AuModulatorSamples(INFINITY), AU_MODULATOR_MAX_SAMPLES);
}

// Trigger callback that only counts calls and keeps the last context handed to it; it returns
// success so Trigger goes on as normal.
struct ContextRecorder : IAuModulatorTriggerCallback {
    AURESULT OnContext(CAuModulatorContext& context, const AuModulatorTrigger&) noexcept override {
        last = &context;
        ++calls;
        return AuResultSuccess;
    }
    CAuModulatorContext* last = nullptr;
    u32 calls = 0;
};

class ModulatorEngineTest : public ModulatorFixture {
protected:
    // Every test below assumes frames of 1024 samples: Frame passes 1024 and the elapsed counts
    // are checked in multiples of it.
    void SetUp() override {
        ModulatorFixture::SetUp();
        g_uNumSamplesPerFrame = 1024;
    }
    // Lets the modulator run at audio rate, as a voice's volume binding does.
    void AllowAudioRate(CAuModulator* modulator) {
        // Property 0 on a node subscriber, the binding the engine requires before a context may
        // run at audio rate; without it a fast LFO stays at control rate, as the audio-rate test
        // checks first.
        m_volume.propertyID = 0;
        m_volume.kind = AuRTPCSubscriberKind_Node;
        ASSERT_EQ(modulator->AddKeyInstance(&m_volume), AuResultSuccess);
    }
    // Returns nullptr when Trigger makes no context and so never calls the recorder.
    CAuModulatorContext* Start(CAuModulator* modulator, const AuModulatorTrigger& trigger = {}) {
        ContextRecorder recorder;
        modulator->Trigger(trigger, *modulators.Engine(), &recorder);
        return recorder.last;
    }
    // Advances every running context by one 1024-sample frame and fails the test if the update
    // reports an error.
    void Frame() { ASSERT_EQ(modulators.Engine()->UpdateModulators(1024), AuResultSuccess); }

    // One subscription reused by every AllowAudioRate call of a test; each call rewrites its
    // property and kind.
    AuRTPCSubscription m_volume{};
};

constexpr u32 kParamWave = 800;
// Three distinct addresses used as game-object identities in trigger keys; Object(i) is valid for
// i from 0 to 2.
char g_objects[3];
CAuRegisteredObj* Object(u32 i) {
    return reinterpret_cast<CAuRegisteredObj*>(&g_objects[i]);
}

// A two-point curve mapping 0 to 0 and 100 to 100 from a driving parameter onto a property; the
// waveform test relies on it passing 2.7 and 4.2 through unchanged.
RtpcCurve Identity(u8 property, u32 driving, u8 drivingType = 0) {
    RtpcCurve curve;
    curve.gameParameter = driving;
    curve.drivingType = drivingType;
    curve.target = property;
    curve.curveId = 1;
    curve.points = {CurvePoint{0.0f, 0.0f, 4}, CurvePoint{100.0f, 100.0f, 4}};
    return curve;
}

// One trigger rule: modulator type, value of property 15 (the envelope's trigger), MIDI status
// byte and velocity, play kind, scope in property 0, and whether a context should be made.
struct TriggerCase {
    std::string name;
    HierarchyType type;
    i32 triggerProp; // property 15, -1 when absent
    u8 status;
    u8 velocity;
    u32 playKind;
    i32 scope;
    bool made;
};

void PrintTo(const TriggerCase& c, std::ostream* out) {
    *out << c.name;
}

class ModulatorTriggerTest : public ModulatorEngineTest, public testing::WithParamInterface<TriggerCase> {};

TEST_P(ModulatorTriggerTest, TheTriggerTestAndTheScopeDecideWhetherAContextIsMade) {
    const TriggerCase& c = GetParam();
    // Property 0 holds the scope; property 15 is added only when the case sets it, so the engine's
    // default for a missing trigger is tested too.
    ModulatorRecord record{c.type, 40, {PropI(0, c.scope)}, {}, {}};
    if (c.triggerProp >= 0) record.props.push_back(PropI(15, c.triggerProp));
    CAuModulator* modulator = Load(record);
    ASSERT_NE(modulator, nullptr);
    AuModulatorTrigger trigger;
    trigger.pGameObj = Object(0);
    trigger.playingID = 5;
    trigger.midiStatus = c.status;
    // Without a MIDI status the channel and note are AU_MIDI_ANY, so the trigger is a plain play
    // rather than a note.
    trigger.midiChannel = c.status ? 1 : AU_MIDI_ANY;
    trigger.midiNote = c.status ? 60 : AU_MIDI_ANY;
    trigger.midiVelocity = c.velocity;
    trigger.playKind = c.playKind;
    ContextRecorder recorder;
    const AURESULT result = modulator->Trigger(trigger, *modulators.Engine(), &recorder);
    // A refused trigger must fail, skip the callback, leave the engine empty and leave no value
    // under its key; an accepted one must do all four the other way.
    EXPECT_EQ(result, c.made ? AuResultSuccess : AuResultFail);
    EXPECT_EQ(recorder.calls, c.made ? 1u : 0u);
    EXPECT_EQ(modulators.Engine()->Count(), c.made ? 1u : 0u);
    f32 value;
    AuRTPCKey key = trigger.Key();
    EXPECT_EQ(modulator->GetCurrentValue(key, value), c.made);
}

// LFOs start on a plain play or a note-on but not on a note-off or a note-on of velocity 0. An
// envelope with trigger 1 starts on plays, refusing play kind 3 only for a MIDI note-on; trigger 2
// starts on a note-off or a velocity-0 note-on only; trigger 5 never. Play kind 0 refuses scope 2
// but not scope 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModulatorTriggerTest,
    testing::Values(
        TriggerCase{"LfoWithoutMidi", HierarchyType::Lfo, -1, 0, 0, 1, 3, true},
        TriggerCase{"LfoNoteOn", HierarchyType::Lfo, -1, 0x90, 64, 1, 3, true},
        TriggerCase{"LfoNoteOnVelocity0", HierarchyType::Lfo, -1, 0x90, 0, 1, 3, false},
        TriggerCase{"LfoNoteOff", HierarchyType::Lfo, -1, 0x80, 64, 1, 3, false},
        TriggerCase{"EnvelopeWithoutProperty15", HierarchyType::Envelope, -1, 0, 0, 1, 3, true},
        TriggerCase{"EnvelopeOnPlayNoteOn", HierarchyType::Envelope, 1, 0x90, 64, 1, 3, true},
        TriggerCase{"EnvelopeOnPlayKind3", HierarchyType::Envelope, 1, 0x90, 64, 3, 3, false},
        TriggerCase{"EnvelopeOnPlayKind3WithoutMidi", HierarchyType::Envelope, 1, 0, 0, 3, 3, true},
        TriggerCase{"EnvelopeOnNoteOff", HierarchyType::Envelope, 2, 0x80, 0, 1, 3, true},
        TriggerCase{"EnvelopeOnNoteOnVelocity0", HierarchyType::Envelope, 2, 0x90, 0, 1, 3, true},
        TriggerCase{"EnvelopeOnNoteOffGivenNoteOn", HierarchyType::Envelope, 2, 0x90, 64, 1, 3, false},
        TriggerCase{"EnvelopeOnNoteOffWithoutMidi", HierarchyType::Envelope, 2, 0, 0, 1, 3, false},
        TriggerCase{"EnvelopeUnknownTrigger", HierarchyType::Envelope, 5, 0, 0, 1, 3, false},
        TriggerCase{"ObjectScopeWithoutPlay", HierarchyType::Lfo, -1, 0, 0, 0, 2, false},
        TriggerCase{"VoiceScopeWithoutPlay", HierarchyType::Lfo, -1, 0, 0, 0, 0, true}),
    [](const testing::TestParamInfo<TriggerCase>& info) { return info.param.name; });

// Scope 3 keys the context by nothing, so two objects share one; scope 2 gives each object its
// own.
TEST_F(ModulatorEngineTest, AGlobalLfoSharedByTwoObjectsHasOneContext) {
    CAuModulator* modulator = Load(ModulatorRecord{HierarchyType::Lfo, 41, {PropI(0, 3)}, {}, {}});
    AuModulatorTrigger a, b;
    a.pGameObj = Object(0);
    b.pGameObj = Object(1);
    CAuModulatorContext* first = Start(modulator, a);
    CAuModulatorContext* second = Start(modulator, b);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(modulators.Engine()->Count(), 1u);
    // An object-scope one has a context per object.
    CAuModulator* perObject = Load(ModulatorRecord{HierarchyType::Lfo, 42, {PropI(0, 2)}, {}, {}});
    EXPECT_NE(Start(perObject, a), Start(perObject, b));
    // One global context plus two per-object ones.
    EXPECT_EQ(modulators.Engine()->Count(), 3u);
}

// Envelope with a 48000-sample attack at curve 50 % and a held sustain, so three frames stay early
// in the attack and a retrigger has a level to find.
TEST_F(ModulatorEngineTest, OnlyAnEnvelopeRestartsAndOnlyForPlayKinds1And3) {
    CAuModulator* envelope = Load(
        ModulatorRecord{HierarchyType::Envelope,
                        43,
                        {PropI(0, 2), PropF(9, 1.0f), PropF(10, 50.0f), PropF(11, 1.0f), PropF(13, -1.0f)},
                        {},
                        {}});
    CAuModulator* lfo = Load(ModulatorRecord{HierarchyType::Lfo, 44, {PropI(0, 2)}, {}, {}});
    AuModulatorTrigger trigger;
    trigger.pGameObj = Object(0);
    CAuModulatorContext* env = Start(envelope, trigger);
    CAuModulatorContext* osc = Start(lfo, trigger);
    for (int i = 0; i < 3; ++i)
        Frame();
    ASSERT_EQ(env->elapsed, 3u * 1024);
    const f32 reached = env->recordEnd;
    // Play kinds 0 and 2 return the existing context untouched: the elapsed count is still 3072.
    for (u32 kind : {0u, 2u}) {
        trigger.playKind = kind;
        EXPECT_EQ(Start(envelope, trigger), env);
        EXPECT_EQ(env->elapsed, 3u * 1024) << kind;
    }
    Frame(); // the record of the frame becomes the value the retrigger starts from
    for (u32 kind : {1u, 3u}) {
        trigger.playKind = kind;
        EXPECT_EQ(Start(envelope, trigger), env);
        // Back inside the attack at the value it had: half the attack's 48000 samples is 0.5.
        EXPECT_NEAR(f64(env->elapsed), env->current / 0.5 * 24000.0, 1.0) << kind;
        EXPECT_GE(env->current, reached);
        Frame();
    }
    trigger.playKind = 1;
    // A play-kind-1 retrigger of an LFO returns its context without moving its elapsed count.
    const u64 lfoElapsed = osc->elapsed;
    EXPECT_EQ(Start(lfo, trigger), osc);
    EXPECT_EQ(osc->elapsed, lfoElapsed);
}

// A frame of 1024 samples at 48 kHz lasts 1/46.875 s, and a quarter of that rate is 11.71875 Hz:
// 11.7 Hz stays at control rate and 11.8 Hz switches to audio rate.
TEST_F(ModulatorEngineTest, AudioRateStartsAboveAQuarterOfTheFrameRateAt48k) {
    CAuModulator* modulator = Load(ModulatorRecord{HierarchyType::Lfo, 45, {PropI(0, 3)}, {}, {}});
    CAuModulatorContext* context = Start(modulator);
    // Without a volume binding it never runs at audio rate.
    EXPECT_FALSE(context->SetParam(AuModulatorParam_LfoFrequency, 20.0f) && context->bAudioRate);
    AllowAudioRate(modulator);
    for (const auto& [hz, audio] : {std::pair{1.0f, false}, {11.7f, false}, {11.8f, true}, {20.0f, true}}) {
        ASSERT_TRUE(context->SetParam(AuModulatorParam_LfoFrequency, hz));
        EXPECT_EQ(context->bAudioRate, audio) << hz;
    }
    // Only a frame at audio rate fills a per-sample buffer, and a later frame back at control rate
    // drops it again.
    Frame();
    EXPECT_NE(context->pBuffer, nullptr);
    ASSERT_TRUE(context->SetParam(AuModulatorParam_LfoFrequency, 1.0f));
    Frame();
    EXPECT_EQ(context->pBuffer, nullptr);
}

// An attack of exactly one frame, 1024 samples, ramps the depth linearly inside the first frame;
// the second pass uses an attack of 0.
TEST_F(ModulatorEngineTest, TheAttackRampsTheDepthAndAnAttackOf0IsFullDepthAtOnce) {
    for (const f32 attackSeconds : {1024.0f / 48000.0f, 0.0f}) {
        CAuModulator* modulator =
            Load(ModulatorRecord{HierarchyType::Lfo,
                                 46,
                                 {PropI(0, 3), PropF(2, 100.0f), PropF(3, attackSeconds), PropF(4, 20.0f)},
                                 {},
                                 {}});
        AllowAudioRate(modulator);
        CAuModulatorContext* context = Start(modulator);
        ASSERT_TRUE(context->SetParam(AuModulatorParam_LfoFrequency, 20.0f));
        Frame();
        ASSERT_NE(context->pBuffer, nullptr);
        const std::vector<f64> reference = ReferenceLfo(0, 20.0, 0.0, 0.0, 0.0, 1024, [&](u32 i) {
            // The ramp reaches full depth on sample 1023, (i + 1)/1024, the same after-the-step
            // convention as the oscillator.
            return attackSeconds == 0.0f ? 1.0 : (i + 1) / 1024.0;
        });
        for (u32 i = 0; i < 1024; ++i)
            ASSERT_NEAR(context->pBuffer[i], reference[i], 1e-4) << attackSeconds << " " << i;
        // Contexts and the engine are cleared before the next pass loads id 46 again with a
        // different attack.
        ReleaseAll();
        modulators.Engine()->Term();
    }
}

// Depth 100 % and attack 0 at the default frequency, checked against the 1 Hz reference.
TEST_F(ModulatorEngineTest, AControlRateLfoSkipsToTheFrameEndAndGivesOneValue) {
    CAuModulator* modulator = Load(
        ModulatorRecord{HierarchyType::Lfo, 47, {PropI(0, 3), PropF(2, 100.0f), PropF(3, 0.0f)}, {}, {}});
    CAuModulatorContext* context = Start(modulator);
    // 1 Hz: frame k's value is the sine at sample 1024 k.
    for (u32 frame = 1; frame <= 60; ++frame) {
        Frame();
        ASSERT_EQ(context->pBuffer, nullptr);
        // Frame 1 ends 1024 samples in: (1 + sin(2π·1024/48000))/2 ≈ 0.567.
        const f64 expected = (1.0 + std::sin(kTwoPi * 1024.0 * frame / 48000.0)) * 0.5;
        ASSERT_NEAR(context->recordEnd, expected, 1e-3) << frame;
        AuRTPCKey key;
        f32 pending = 0.0f;
        // The pending value offered to subscribers is the frame's record, not the value at its
        // start.
        ASSERT_TRUE(modulator->GetPendingValue(key, pending));
        EXPECT_EQ(pending, context->recordEnd);
    }
}

TEST_F(ModulatorEngineTest, AHeldEnvelopeSustainsUntilReleasedAndEndsAt0) {
    // Attack 0.1 s, decay 0.1 s, sustain 50 % held, release 0.2 s.
    CAuModulator* modulator =
        Load(ModulatorRecord{HierarchyType::Envelope,
                             48,
                             {PropI(0, 3), PropF(9, 0.1f), PropF(10, 50.0f), PropF(11, 0.1f),
                              PropF(12, 50.0f), PropF(13, -1.0f), PropF(14, 0.2f)},
                             {},
                             {}});
    CAuModulatorContext* context = Start(modulator);
    for (u32 frame = 1; frame <= 40; ++frame) {
        Frame();
        // 0.1 s is 4800 samples at both attack and decay and the release is 9600; releaseStart
        // 1e300 stands for a sustain held indefinitely.
        const f64 expected = ReferenceEnvelope(1024.0 * frame, 4800, 0.5, 4800, 0.5, 1e300, 9600);
        ASSERT_NEAR(context->recordEnd, expected, 1e-5) << frame;
    }
    // After 40 frames, 40960 samples, the envelope sits exactly at its 50 % sustain, the level the
    // release must start from.
    EXPECT_EQ(context->recordEnd, 0.5f);
    context->StartRelease(100);
    EXPECT_EQ(context->state, AU_MODULATOR_STATE_RELEASING);
    // The release is scheduled 100 samples into the next frame, so the first frame after it
    // releases for 924 samples: 0.5·(1 − 924/9600) ≈ 0.452.
    const u64 releaseAt = context->elapsed + 100;
    u32 frames = 0;
    // The release lasts 9700 samples from the frame start, about ten frames; the cap of 20 only
    // stops a context that never ends.
    while (context->state != AU_MODULATOR_STATE_ENDED && frames < 20) {
        Frame();
        ++frames;
        if (context->recordState != AU_MODULATOR_STATE_ENDED) {
            const f64 expected = 0.5 * (1.0 - (context->elapsed - releaseAt) / 9600.0);
            ASSERT_NEAR(context->recordEnd, expected, 1e-5);
        } else {
            // The release ends inside this frame: its value is exactly 0.
            EXPECT_EQ(context->recordEnd, 0.0f);
            // The release end releaseAt + 9600 falls inside the frame whose record ended, not in
            // an earlier one.
            EXPECT_LT(context->elapsed - 1024, releaseAt + 9600);
            // The state moves to ended only in the frame after the ended record, which ends the
            // loop.
            Frame();
        }
    }
    EXPECT_EQ(context->state, AU_MODULATOR_STATE_ENDED);
    EXPECT_EQ(context->current, 0.0f);
}

// At audio rate the frame's record says where the envelope ends: its first sample of 0, every
// sample from there on 0 and the one before it not yet, wherever the end lands in the frame (up to
// two samples later where the four-sample rounding of the segments holds a value past the end).
// Attack and decay 0, full level for `sustain` samples, then released over `release` samples.
TEST_F(ModulatorEngineTest, AnEnvelopeThatRunsOutAtAudioRateEndsAtItsFirstSampleOf0) {
    // Sustain and release in samples: ends exactly on a frame bound, one sample after it,
    // mid-frame, on the last sample of a frame, and at once with no sustain.
    const struct {
        u32 sustain, release;
    } cases[] = {{1024, 1}, {1024, 2}, {1000, 25}, {1024, 511}, {1500, 571}, {1024, 1024}, {2047, 1}, {0, 3}};
    u32 id = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sustain << " + " << c.release);
        CAuModulator* envelope =
            Load(ModulatorRecord{HierarchyType::Envelope,
                                 id++,
                                 {PropI(0, 3), PropF(9, 0.0f), PropF(11, 0.0f), PropF(12, 100.0f),
                                  PropF(13, c.sustain / 48000.0f), PropF(14, c.release / 48000.0f)},
                                 {},
                                 {}});
        AllowAudioRate(envelope);
        CAuModulatorContext* context = Start(envelope);
        ASSERT_NE(context, nullptr);
        ASSERT_TRUE(context->bAudioRate);
        // The first sample with value 0 is the one after `end` samples, since attack and decay are
        // 0.
        const u64 end = u64{c.sustain} + c.release;
        for (u32 frame = 0; frame < 4 && context->recordState != AU_MODULATOR_STATE_ENDED; ++frame)
            Frame();
        ASSERT_EQ(context->recordState, AU_MODULATOR_STATE_ENDED);
        ASSERT_NE(context->pBuffer, nullptr);
        // elapsed has already moved past the frame that ended, so its start is elapsed − 1024.
        const u64 t0 = context->elapsed - 1024;
        // Index of the sample whose time t0 + i + 1 equals end: for 1500 + 571, end 2071 lies in
        // the frame starting at 2048, so exact = 22; for 2047 + 1, exact = 1023.
        const u32 exact = static_cast<u32>(end - t0 - 1);
        const u32 at = context->recordEndSample;
        EXPECT_GE(at, exact);
        EXPECT_LE(at, exact + 2);
        for (u32 i = at; i < 1024; ++i)
            ASSERT_EQ(context->pBuffer[i], 0.0f) << i;
        // When the rounding has pushed the end later, the sample before it must still be the held
        // value, not an early 0.
        if (at > exact) {
            EXPECT_NE(context->pBuffer[at - 1], 0.0f) << "held past the end by the rounding";
        } else if (at > 0) {
            // The reference at t0 + at is the value of sample at − 1, the last one before the end,
            // which must still be above 0.
            const f64 before = ReferenceEnvelope(f64(t0 + at), 0, 0.5, 0, 1.0, c.sustain, c.release);
            EXPECT_GT(before, 0.0) << "the sample before the end still sounds";
        }
        // The frame after the ended record removes the context from the engine.
        Frame();
        EXPECT_EQ(modulators.Engine()->Count(), 0u);
    }
}

// An envelope retriggered in the frame after the one in which it ran out, before that frame's
// update has taken its ended record, starts again from 0 and runs on.
TEST_F(ModulatorEngineTest, AnEnvelopeRetriggeredJustAfterItsEndStartsAgain) {
    // Attack 4800 samples at curve 50 %, no decay, full level with sustain time 0 and release 0,
    // so the envelope ends right after its attack, within eight frames.
    CAuModulator* envelope =
        Load(ModulatorRecord{HierarchyType::Envelope,
                             59,
                             {PropI(0, 2), PropF(9, 0.1f), PropF(10, 50.0f), PropF(11, 0.0f),
                              PropF(12, 100.0f), PropF(13, 0.0f), PropF(14, 0.0f)},
                             {},
                             {}});
    AuModulatorTrigger trigger;
    trigger.pGameObj = Object(0);
    CAuModulatorContext* context = Start(envelope, trigger);
    ASSERT_NE(context, nullptr);
    for (u32 frame = 0; frame < 8 && context->recordState != AU_MODULATOR_STATE_ENDED; ++frame)
        Frame();
    ASSERT_EQ(context->recordState, AU_MODULATOR_STATE_ENDED);
    // The retrigger comes before the update that would take the ended record and must still find
    // and restart the same context.
    EXPECT_EQ(Start(envelope, trigger), context);
    Frame();
    EXPECT_EQ(modulators.Engine()->Count(), 1u) << "it runs on";
    EXPECT_NE(context->state, AU_MODULATOR_STATE_ENDED);
    // First attack half: 0.5·1024/2400 = 1024/4800 ≈ 0.213 after one frame from 0.
    EXPECT_NEAR(context->recordEnd, 1024.0 / 4800.0, 1e-4) << "from 0 into its attack of 4800 samples";
}

// A play that starts k samples into its frame (or frames later) starts its context there: the
// samples before it hold the context's value and the envelope's sample k + j holds its value after
// j + 1 samples, at audio rate sample by sample, at control rate in each frame's one value but for
// the frame the start lies inside, which takes its values per sample.
TEST_F(ModulatorEngineTest, AnEnvelopeStartsAtItsPlaysSampleAndHoldsItsValueBeforeIt) {
    // Attack 1000 samples (curve 50 %), decay 1500 to 40 %, held: audio rate when allowed.
    constexpr f64 kAttack = 1000, kDecay = 1500;
    // Fresh ids for each case, since each case loads its own envelope before its contexts and the
    // engine are cleared.
    u32 id = 70;
    for (const bool audioRate : {true, false}) {
        // Offsets at the frame start, one sample in, mid-frame, the last sample of the first
        // frame, exactly one frame later, and inside the third frame.
        for (const u32 offset : {0u, 1u, 300u, 1023u, 1024u, 2500u}) {
            SCOPED_TRACE(testing::Message() << (audioRate ? "audio rate, " : "control rate, ") << offset);
            CAuModulator* envelope =
                Load(ModulatorRecord{HierarchyType::Envelope,
                                     id++,
                                     {PropI(0, 2), PropF(9, f32(kAttack / 48000.0)), PropF(10, 50.0f),
                                      PropF(11, f32(kDecay / 48000.0)), PropF(12, 40.0f), PropF(13, -1.0f)},
                                     {},
                                     {}});
            if (audioRate) AllowAudioRate(envelope);
            AuModulatorTrigger trigger;
            trigger.pGameObj = Object(0);
            trigger.startOffset = offset;
            CAuModulatorContext* context = Start(envelope, trigger);
            ASSERT_NE(context, nullptr);
            // An attack of 1000 samples still allows audio rate when the volume binding is
            // present, so the flag follows the loop.
            ASSERT_EQ(context->bAudioRate, audioRate);
            // Before its start the context holds 0; at sample offset + j it has run j + 1 samples,
            // so offset 300 gives sample 300 the value after one sample.
            const auto expected = [&](u64 sample) {
                return sample < offset
                           ? 0.0
                           : ReferenceEnvelope(f64(sample - offset + 1), kAttack, 0.5, kDecay, 0.4, 1e300, 0);
            };
            for (u32 frame = 0; frame < 5; ++frame) {
                Frame();
                const u64 first = u64{frame} * 1024;
                ASSERT_NEAR(context->recordEnd, expected(first + 1023), 1e-5) << "frame " << frame;
                // At control rate only the frame the start lies inside takes values per sample.
                const bool startsInside = offset % 1024 != 0 && frame == offset / 1024;
                if (!audioRate && !startsInside) {
                    ASSERT_EQ(context->pBuffer, nullptr);
                    continue;
                }
                ASSERT_NE(context->pBuffer, nullptr);
                for (u32 i = 0; i < 1024; ++i) {
                    const u64 sample = first + i;
                    // Within two samples of a bound the four-sample rounding may hold the
                    // segment before it.
                    bool nearBound = false;
                    for (f64 bound : {kAttack / 2, kAttack, kAttack + kDecay})
                        nearBound = nearBound || std::fabs(f64(sample) - f64(offset) + 1 - bound) <= 3.0;
                    if (!nearBound) {
                        ASSERT_NEAR(context->pBuffer[i], expected(sample), 1e-4) << sample;
                    }
                }
            }
            ReleaseAll();
            modulators.Engine()->Term();
        }
    }
}

// A retrigger k samples into the frame holds the value the envelope had until k, then goes on
// from where its attack reaches that value; a release due before a start begins with it.
TEST_F(ModulatorEngineTest, ARetriggerInsideAFrameHoldsUntilItsSampleAndAnEarlierReleaseWaitsForTheStart) {
    // Attack 4800 samples at curve 50 %, no decay, full sustain held, release 1000 samples.
    CAuModulator* envelope =
        Load(ModulatorRecord{HierarchyType::Envelope,
                             80,
                             {PropI(0, 2), PropF(9, 4800 / 48000.0f), PropF(10, 50.0f), PropF(11, 0.0f),
                              PropF(12, 100.0f), PropF(13, -1.0f), PropF(14, 1000 / 48000.0f)},
                             {},
                             {}});
    AuModulatorTrigger trigger;
    trigger.pGameObj = Object(0);
    CAuModulatorContext* context = Start(envelope, trigger);
    ASSERT_NE(context, nullptr);
    // Attack 4800 > 2 frames: control rate.
    ASSERT_FALSE(context->bAudioRate);
    Frame();
    Frame();
    const f32 reached = context->recordEnd;
    // Two frames into the first attack half: 0.5·2048/2400 = 2048/4800 ≈ 0.427.
    ASSERT_NEAR(reached, 2048.0 / 4800.0, 1e-5);
    trigger.startOffset = 300;
    // The retrigger lands 300 samples into the next frame; up to then the envelope holds what it
    // had reached.
    ASSERT_EQ(Start(envelope, trigger), context);
    // The release scheduled at 100 does not begin before the start at 300, so it runs from the
    // retrigger's sample.
    context->StartRelease(100); // before the retrigger's sample: it begins there
    Frame();
    // 724 samples after the retrigger, from the attack's point at the value reached, then into
    // the release from the start of the retrigger (its point in the attack).
    const f64 from = std::floor(reached / 0.5 * 2400.0 + 0.5);
    // The release runs 1024 − 300 = 724 of its 1000 samples from that point's value: 0.427·0.276 ≈
    // 0.118.
    EXPECT_NEAR(context->recordEnd, (from / 4800.0) * (1.0 - 724.0 / 1000.0), 1e-4);
}

// An LFO started k samples into its frame begins its cycle at its initial phase there, at audio
// rate sample by sample and at control rate in each frame's one value after the start's frame.
TEST_F(ModulatorEngineTest, AnLfoStartsItsCycleAtItsPlaysSample) {
    // Depth 100 %, attack 0 and 20 Hz, started 300 samples into the first frame.
    constexpr u32 kOffset = 300;
    u32 id = 82;
    for (const bool audioRate : {true, false}) {
        SCOPED_TRACE(audioRate ? "audio rate" : "control rate");
        CAuModulator* lfo =
            Load(ModulatorRecord{HierarchyType::Lfo,
                                 id++,
                                 {PropI(0, 2), PropF(2, 100.0f), PropF(3, 0.0f), PropF(4, 20.0f)},
                                 {},
                                 {}});
        if (audioRate) AllowAudioRate(lfo);
        AuModulatorTrigger trigger;
        trigger.pGameObj = Object(0);
        trigger.startOffset = kOffset;
        CAuModulatorContext* context = Start(lfo, trigger);
        ASSERT_NE(context, nullptr);
        ASSERT_EQ(context->bAudioRate, audioRate);
        const f32 before = context->current;
        // Before the start the context holds the sine at phase 0, (1 + 0)/2.
        EXPECT_NEAR(before, 0.5, 1e-6) << "the sine at phase 0";
        const std::vector<f64> reference =
            ReferenceLfo(0, 20.0, 0.0, 0.0, 0.0, 2048, [](u32) { return 1.0; });
        Frame();
        // The first frame runs 724 samples of the cycle, so its record is the reference's sample
        // 723.
        EXPECT_NEAR(context->recordEnd, reference[1023 - kOffset], 1e-4);
        // The start's frame takes its values per sample at either rate.
        ASSERT_NE(context->pBuffer, nullptr);
        // The samples before the start hold the pre-start value exactly, not an interpolation.
        for (u32 i = 0; i < kOffset; ++i)
            ASSERT_EQ(context->pBuffer[i], before) << i;
        for (u32 i = kOffset; i < 1024; ++i)
            ASSERT_NEAR(context->pBuffer[i], reference[i - kOffset], 1e-4) << i;
        Frame();
        // The second frame's record is 2048 − 300 samples into the cycle; only the audio-rate
        // context still fills a buffer.
        EXPECT_NEAR(context->recordEnd, reference[2047 - kOffset], 1e-4);
        EXPECT_EQ(context->pBuffer != nullptr, audioRate);
        ReleaseAll();
        modulators.Engine()->Term();
    }
}

// Depth 50 % with a range of ±10 and frequency 19990 Hz with a range of ±20, drawn per context.
TEST_F(ModulatorEngineTest, RangesDrawFromTheScriptedGeneratorAndClampAfterTheDraw) {
    CAuModulator* modulator = Load(ModulatorRecord{HierarchyType::Lfo,
                                                   49,
                                                   {PropI(0, 2), PropF(2, 50.0f), PropF(4, 19990.0f)},
                                                   {RangeF(2, -10.0f, 10.0f), RangeF(4, -20.0f, 20.0f)},
                                                   {}});
    // Per context: depth, then frequency.
    const int script[] = {0, 16383, 32767, 32767, 16384, 0};
    win32test::ScriptRand(script, 6);
    // Draws of 0, 32767 and 16384 move the depth by −10, +10 and about 0 points: 40 %, 60 % and 50
    // %.
    const f32 depths[] = {0.40f, 0.60f, 0.50f};
    // Draws of 16383, 32767 and 0 give about 19990, 20010 and 19970 Hz; 20010 is clamped to 20000
    // after the draw.
    const f32 frequencies[] = {19990.0f, 20000.0f, 19970.0f};
    for (u32 i = 0; i < 3; ++i) {
        AuModulatorTrigger trigger;
        trigger.pGameObj = Object(i);
        auto* context = static_cast<CAuLfoContext*>(Start(modulator, trigger));
        ASSERT_NE(context, nullptr);
        EXPECT_NEAR(context->depth, depths[i], 1e-4) << i;
        EXPECT_NEAR(context->frequency, frequencies[i], 0.01f) << i;
    }
    EXPECT_EQ(win32test::RandCallCount(), 6u);
}

// Property 4 is NaN and property 2 infinite, and the waveform is driven through the identity curve
// on property 45 from parameter 800.
TEST_F(ModulatorEngineTest, AWaveformFromAGameParameterIsTruncatedAndNaNPropertiesTakeTheDefault) {
    CAuModulator* modulator = Load(ModulatorRecord{HierarchyType::Lfo,
                                                   50,
                                                   {PropI(0, 2), PropF(4, NAN), PropF(2, INFINITY)},
                                                   {},
                                                   {Identity(45, kParamWave)}});
    // A curve on property 45 sets bit 3 of the RTPC mask and nothing else.
    ASSERT_EQ(modulator->RTPCMask(), 1u << 3);
    // The value is set before the context exists, so the start must pick up 2.7 as its waveform.
    ASSERT_EQ(mgr.SetRTPCImmediate(kParamWave, 2.7f, AuRTPCKey{}), AuResultSuccess);
    AuModulatorTrigger trigger;
    trigger.pGameObj = Object(0);
    auto* context = static_cast<CAuLfoContext*>(Start(modulator, trigger));
    ASSERT_NE(context, nullptr);
    // 2.7 truncates to 2, the square, not rounded to 3.
    EXPECT_EQ(context->osc.waveform, AuLfoWaveform_Square);
    // A NaN frequency falls back to the default 1 Hz.
    EXPECT_EQ(context->frequency, 1.0f);
    EXPECT_EQ(context->depth, 1.0f); // infinity held to 100 %
    // A later value reaches the running context.
    ASSERT_EQ(mgr.SetRTPCImmediate(kParamWave, 4.2f, AuRTPCKey(Object(0))), AuResultSuccess);
    EXPECT_EQ(context->osc.waveform, AuLfoWaveform_FallingSaw);
    // An unknown parameter number and a NaN depth are both refused.
    EXPECT_FALSE(context->SetParam(99, 1.0f));
    EXPECT_FALSE(context->SetParam(AuModulatorParam_LfoDepth, NAN));
}

TEST_F(ModulatorEngineTest, TwoModulatorsDrivingEachOtherAreTriggeredOnceEach) {
    CAuModulator* a = Load(ModulatorRecord{HierarchyType::Lfo, 51, {PropI(0, 3)}, {}, {}});
    // b's property 42 is driven by modulator 51 (driving type 2) and a's property 42 by modulator
    // 52, so each drives the other.
    CAuModulator* b = Load(ModulatorRecord{HierarchyType::Lfo, 52, {PropI(0, 3)}, {}, {Identity(42, 51, 2)}});
    const AuCurvePoint points[] = {{0, 0, AuCurveInterpolation_Linear},
                                   {1, 100, AuCurveInterpolation_Linear}};
    ASSERT_EQ(mgr.SubscribeRTPC(static_cast<IAuModulatorSubscriber*>(a), 52, AuRTPCDrivingType_Modulator, 0,
                                42, 2, 0, points, 2, AuRTPCKey{}, AuRTPCSubscriberKind_Modulator),
              AuResultSuccess);
    struct Node : IAuNodeSubscriber {
        bool HasActivity() noexcept override { return false; }
        void SetParamFromRTPC(const AuRTPCSubscription&, u32, u32, f32, const AuRTPCKey&,
                              const CAuRTPCFilter*) noexcept override {}
        void RecalcProps(u32) noexcept override {}
    } node;
    // The node subscribes only to modulator 51 on property 0.
    ASSERT_EQ(mgr.SubscribeRTPC(&node, 51, AuRTPCDrivingType_Modulator, 0, 0, 3, 0, points, 2, AuRTPCKey{},
                                AuRTPCSubscriberKind_Node),
              AuResultSuccess);
    ContextRecorder recorder;
    // Triggering the node must start a, follow the loop to b, and stop there instead of recursing
    // through the pair.
    EXPECT_EQ(modulators.Trigger(&node, AuModulatorTrigger{}, &recorder), AuResultSuccess);
    EXPECT_EQ(recorder.calls, 1u); // only the node's own modulator acts on it
    // Both modulators have one context each after the cycle.
    EXPECT_EQ(modulators.Engine()->Count(), 2u);
    f32 value;
    AuRTPCKey key;
    EXPECT_TRUE(b->GetCurrentValue(key, value));
    mgr.UnSubscribeRTPC(&node);
}

// Two objects give two envelope contexts of scope 2 and one shared global audio-rate LFO context.
TEST_F(ModulatorEngineTest, ContextsEndWithTheirKeysAndNothingIsLeftBehind) {
    CAuModulator* perObject = Load(ModulatorRecord{HierarchyType::Envelope, 53, {PropI(0, 2)}, {}, {}});
    CAuModulator* global =
        Load(ModulatorRecord{HierarchyType::Lfo, 54, {PropI(0, 3), PropF(4, 30.0f)}, {}, {}});
    AllowAudioRate(global);
    AuModulatorTrigger trigger;
    for (u32 i = 0; i < 2; ++i) {
        trigger.pGameObj = Object(i);
        Start(perObject, trigger);
        Start(global, trigger);
    }
    EXPECT_EQ(modulators.Engine()->Count(), 3u);
    Frame();
    // Removing envelope 53's instances for object 0 ends that context at the next frame, leaving
    // object 1's and the global one.
    modulators.RemoveInstances(53, AuRTPCKey(Object(0)));
    Frame();
    EXPECT_EQ(modulators.Engine()->Count(), 2u);
    modulators.Update();
    ReleaseAll();
    modulators.Term();
    // Terminating and reinitialising the engine must return memory use to what it was after
    // set-up, so nothing was leaked.
    ASSERT_EQ(modulators.Init(), AuResultSuccess);
    EXPECT_EQ(Used(), m_usedAfterSetUp);
}

TEST_F(ModulatorEngineTest, ANotesContextIsKeptByItsPlayingIdAndEndsWithItWhileAVoiceStillReadsIt) {
    CAuPlayingMgr playing;
    ASSERT_EQ(playing.Init(), AuResultSuccess);
    g_pPlayingMgr = &playing;
    CAuModulator* perNote = Load(ModulatorRecord{HierarchyType::Lfo, 55, {PropI(0, 1)}, {}, {}});
    CAuModulator* perObject = Load(ModulatorRecord{HierarchyType::Lfo, 56, {PropI(0, 2)}, {}, {}});
    ASSERT_EQ(playing.AddPlayingID(9, 10, 1, nullptr, nullptr, 0, nullptr), AuResultSuccess);
    AuModulatorTrigger trigger;
    trigger.pGameObj = Object(0);
    trigger.playingID = 9;
    CAuModulatorContext* note = Start(perNote, trigger);
    ASSERT_NE(note, nullptr);
    ASSERT_NE(Start(perObject, trigger), nullptr);
    // A voice list keeps the note's context referenced after its playing ID goes.
    CAuModulatorListHolder voice;
    ASSERT_EQ(voice.AddContext(note, {}), AuResultSuccess);
    // Only the note's key names the playing ID; the object's context is the object's.
    const AuKeyedParamIds* ids = playing.FindParamIds(9);
    ASSERT_NE(ids, nullptr);
    ASSERT_EQ(ids->ModulatorIDs().Count(), 1u);
    EXPECT_EQ(ids->ModulatorIDs()[0], 55u);
    Frame();
    // Removing the playing ID's last pending action ends it, which must take its keyed modulator
    // with it.
    playing.RemovePendingAction(9);
    ASSERT_FALSE(playing.IsLive(9));
    f32 value = 0.0f;
    AuRTPCKey key = trigger.Key();
    // The note key no longer finds a value, and the context is marked finished while the voice
    // still reads it.
    EXPECT_FALSE(perNote->GetCurrentValue(key, value));
    EXPECT_TRUE(note->IsFinished());
    key = trigger.Key();
    EXPECT_TRUE(perObject->GetCurrentValue(key, value));
    voice.Reset();
    Frame();
    // Once the voice lets go, the next frame removes the finished context, leaving only the
    // object's.
    EXPECT_EQ(modulators.Engine()->Count(), 1u);
    g_pPlayingMgr = nullptr;
    playing.Term();
    ReleaseAll();
    modulators.Term();
    ASSERT_EQ(modulators.Init(), AuResultSuccess);
    EXPECT_EQ(Used(), m_usedAfterSetUp);
}

TEST_F(ModulatorEngineTest, AGameParameterSetForAPlayingIdGoesWithIt) {
    constexpr u32 kParamID = 701;
    CAuRegistryMgr registry;
    ASSERT_EQ(registry.Init(), AuResultSuccess);
    g_pRegistryMgr = &registry;
    CAuPlayingMgr playing;
    ASSERT_EQ(playing.Init(), AuResultSuccess);
    g_pPlayingMgr = &playing;
    CAuRegisteredObj* object = registry.RegisterObject(10, 1);
    ASSERT_NE(object, nullptr);
    // The default is what a key without its own value reads, and what it reverts to below.
    ASSERT_EQ(mgr.SetDefaultParamValue(kParamID, 1.0f), AuResultSuccess);
    // Memory use taken after the default but before the playing ID, to compare after the spares
    // are released.
    const u32 used = Used();
    ASSERT_EQ(playing.AddPlayingID(9, 10, 1, nullptr, nullptr, 0, nullptr), AuResultSuccess);
    AuRTPCKey key(object);
    key.playingID = 9;
    // A key carrying playing ID 9 stores the value under that playing ID, which lists the
    // parameter among its IDs.
    ASSERT_EQ(mgr.SetRTPCImmediate(kParamID, 5.0f, key), AuResultSuccess);
    EXPECT_EQ(mgr.GetRTPCValue(kParamID, key), 5.0f);
    const AuKeyedParamIds* ids = playing.FindParamIds(9);
    ASSERT_NE(ids, nullptr);
    ASSERT_EQ(ids->ParamIDs().Count(), 1u);
    EXPECT_EQ(ids->ParamIDs()[0], kParamID);
    playing.RemovePendingAction(9);
    ASSERT_FALSE(playing.IsLive(9));
    // With the playing ID gone its value goes too, and the key reads the default 1.0 again.
    EXPECT_EQ(mgr.GetRTPCValue(kParamID, key), 1.0f);
    playing.ReleaseSpares();
    EXPECT_EQ(Used(), used);
    g_pPlayingMgr = nullptr;
    playing.Term();
    g_pRegistryMgr = nullptr;
    registry.Term();
}

TEST_F(ModulatorEngineTest, APlugInsParameter0IsNoVolumeAndTakesTheContextsValueEachFrame) {
    CAuModulator* lfo = Load(ModulatorRecord{HierarchyType::Lfo, 57, {PropI(0, 0), PropF(3, 0.0f)}, {}, {}});
    // Records each SetParam by property into values, checking that the engine passes a single f32.
    struct Plugin final : IAuPluginParamSubscriber {
        f32 GetBaseValue(u32) noexcept override { return 0.0f; }
        void SetParam(u32 propertyID, const void* value, u32 size) noexcept override {
            ASSERT_EQ(size, sizeof(f32));
            memcpy(&values[propertyID], value, size);
            ++calls;
        }
        f32 values[4] = {};
        u32 calls = 0;
    } plugin;
    const AuCurvePoint points[] = {{0, 0, AuCurveInterpolation_Linear},
                                   {1, 100, AuCurveInterpolation_Linear}};
    // Subscribes property 0 as a plug-in parameter, not as a node's volume, with a curve mapping 0
    // to 0 and 1 to 100.
    ASSERT_EQ(mgr.SubscribeRTPC(&plugin, 57, AuRTPCDrivingType_Modulator, 0, 0, 1, 0, points, 2, AuRTPCKey{},
                                AuRTPCSubscriberKind_PluginParams),
              AuResultSuccess);
    AuPlaybackInstanceParams params;
    params.pLinks = AuInstanceModulatorLinks();
    auto instance = std::make_unique<CAuPlaybackInstance>(params);
    struct Attach final : IAuModulatorTriggerCallback {
        explicit Attach(CAuPlaybackInstance& i) : instance(i) {}
        AURESULT OnContext(CAuModulatorContext& context,
                           const AuModulatorTrigger& trigger) noexcept override {
            // Attaches the context to the voice with the plug-in as its target, the way a voice's
            // trigger callback does.
            return AuAttachModulator(instance, context, {trigger.pTarget, trigger.targetKind});
        }
        CAuPlaybackInstance& instance;
    } attach(*instance);
    AuModulatorTrigger trigger;
    trigger.pInstance = instance.get();
    trigger.pTarget = &plugin;
    trigger.targetKind = AuRTPCSubscriberKind_PluginParams;
    ASSERT_EQ(modulators.Trigger(&plugin, trigger, &attach), AuResultSuccess);
    auto* list = static_cast<CAuModulatorList*>(instance->ModulatorList());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ItemCount(), 1u); // the voice keeps it running
    u32 audio = 9, control = 9;
    // Property 0 of a plug-in is not the volume, so no per-sample or per-frame volume target is
    // counted for it.
    list->CountTargets(~u64{0}, audio, control);
    EXPECT_EQ(audio + control, 0u); // and leaves its samples alone
    const u32 before = plugin.calls;
    modulators.Update();
    f32 value = 0.0f;
    AuRTPCKey key = trigger.Key();
    ASSERT_TRUE(lfo->GetPendingValue(key, value));
    // One update delivers exactly one parameter value.
    ASSERT_EQ(plugin.calls, before + 1);
    // The pending LFO value mapped through the curve, 0 to 0 and 1 to 100.
    EXPECT_NEAR(plugin.values[0], value * 100.0f, 1e-3f);
    EXPECT_GT(plugin.values[0], 0.0f);
    instance->Term(0);
    instance.reset();
    mgr.UnSubscribeRTPC(&plugin);
}

// An empty list must multiply by 1 and gather nothing, and releasing it must return its memory.
TEST_F(ModulatorEngineTest, AListWithoutItemsGivesFactor1AndNoTargets) {
    CAuModulatorList* list = CAuModulatorList::Create();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetStartFactor(~u64{0}), 1.0f);
    EXPECT_EQ(list->GetEndFactor(~u64{0}), 1.0f);
    u32 audio = 9, control = 9;
    list->CountTargets(~u64{0}, audio, control);
    EXPECT_EQ(audio, 0u);
    EXPECT_EQ(control, 0u);
    AuModulatorSampleTarget buffers[1];
    AuModulatorFrameTarget ramps[1];
    list->GatherBuffersAndRamps(~u64{0}, buffers, ramps, 1, 1, audio, control);
    EXPECT_EQ(audio + control, 0u);
    list->ReleaseShared();
    EXPECT_EQ(Used(), m_usedAfterSetUp);
}

TEST_F(ModulatorEngineTest, ListsSelectTargetsByTheirPropertyBitAndShareTheFrame) {
    CAuModulator* lfo = Load(ModulatorRecord{
        HierarchyType::Lfo, 60, {PropI(0, 3), PropF(2, 100.0f), PropF(3, 0.0f), PropF(4, 30.0f)}, {}, {}});
    CAuModulator* envelope = Load(ModulatorRecord{
        HierarchyType::Envelope, 61, {PropI(0, 3), PropF(9, 1.0f), PropF(10, 50.0f)}, {}, {}});
    AllowAudioRate(lfo);
    CAuModulatorContext* fast = Start(lfo);
    CAuModulatorContext* slow = Start(envelope);
    CAuModulatorList* list = CAuModulatorList::Create();
    // Offset 0.5 and scale 0.5 on property 0: the factor is value·0.5 + 0.5, so a value of 0 still
    // leaves half the volume.
    const AuModulatorTarget onVolume{0.5f, 0.5f, 0};
    // Offset 0 and scale 2 on property 40, checked below under bit 40 of the mask.
    const AuModulatorTarget on40{0.0f, 2.0f, 40};
    ASSERT_EQ(list->AddContext(fast, &onVolume, 1), AuResultSuccess);
    ASSERT_EQ(list->AddContext(slow, &on40, 1), AuResultSuccess);
    // Adding a context already in the list adds a target to its item rather than a second item, so
    // its user count stays 1.
    ASSERT_EQ(list->AddContext(slow, &onVolume, 1), AuResultSuccess); // the same item, one more target
    EXPECT_EQ(list->ItemCount(), 2u);
    EXPECT_EQ(slow->users, 1u);
    Frame();
    Frame();
    const u64 bit40 = u64{1} << 40;
    u32 audio = 0, control = 0;
    // The envelope runs at control rate, so its target on property 40 is counted as a per-frame
    // ramp.
    list->CountTargets(bit40, audio, control);
    EXPECT_EQ(audio, 0u);
    EXPECT_EQ(control, 1u);
    EXPECT_FLOAT_EQ(list->GetStartFactor(bit40), slow->current * 2.0f);
    EXPECT_FLOAT_EQ(list->GetEndFactor(bit40), slow->recordEnd * 2.0f);
    // Under bit 0 the audio-rate LFO gives a buffer and the envelope a ramp.
    list->CountTargets(1, audio, control);
    EXPECT_EQ(audio, 1u);
    EXPECT_EQ(control, 1u);
    AuModulatorSampleTarget buffers[2];
    AuModulatorFrameTarget ramps[2];
    // Buffers carry the offset and scale for the reader to apply per sample, while ramps are
    // already scaled at the frame's start and end.
    list->GatherBuffersAndRamps(1, buffers, ramps, 2, 2, audio, control);
    ASSERT_EQ(audio, 1u);
    ASSERT_EQ(control, 1u);
    EXPECT_EQ(buffers[0].pValues, fast->pBuffer);
    EXPECT_EQ(buffers[0].fOffset, 0.5f);
    EXPECT_EQ(buffers[0].fScale, 0.5f);
    EXPECT_FLOAT_EQ(ramps[0].fStart, slow->current * 0.5f + 0.5f);
    EXPECT_FLOAT_EQ(ramps[0].fEnd, slow->recordEnd * 0.5f + 0.5f);
    // Each list stops at its capacity.
    list->GatherBuffersAndRamps(1 | bit40, buffers, ramps, 0, 1, audio, control);
    EXPECT_EQ(audio, 0u);
    EXPECT_EQ(control, 1u);
    // Bits 0 and 40 together: both products.
    EXPECT_FLOAT_EQ(list->GetEndFactor(1 | bit40), (fast->recordEnd * 0.5f + 0.5f) *
                                                       (slow->recordEnd * 0.5f + 0.5f) *
                                                       (slow->recordEnd * 2.0f));
    // Targets are cleared but the items stay until ReleaseShared, which drops the envelope's user
    // count to 0.
    list->ClearTargets();
    list->CountTargets(~u64{0}, audio, control);
    EXPECT_EQ(audio + control, 0u);
    list->ReleaseShared();
    EXPECT_EQ(slow->users, 0u);
}

TEST_F(ModulatorEngineTest, TwoHoldersKeepOneListAliveUntilBothLetGo) {
    CAuModulator* lfo = Load(ModulatorRecord{HierarchyType::Lfo, 62, {PropI(0, 0)}, {}, {}});
    AuModulatorTrigger trigger;
    trigger.pGameObj = Object(0);
    CAuModulatorContext* context = Start(lfo, trigger);
    ASSERT_NE(context, nullptr);
    {
        CAuModulatorListHolder first;
        ASSERT_EQ(first.AddContext(context, {}), AuResultSuccess);
        // Copying a holder shares its list, so resetting one copy leaves the list alive through
        // the other.
        CAuModulatorListHolder second = first;
        EXPECT_EQ(second.List(), first.List());
        first.Reset();
        EXPECT_EQ(second.List()->ItemCount(), 1u);
        EXPECT_EQ(context->users, 1u);
        Frame();
        // A scope-0 context stays in the engine while a list uses it; once its user count is 0 the
        // next frame ends it.
        EXPECT_EQ(modulators.Engine()->Count(), 1u); // a voice context lives while a list uses it
    }
    EXPECT_EQ(context->users, 0u);
    Frame(); // without users it ends
    EXPECT_EQ(modulators.Engine()->Count(), 0u);
    // The update after the end removes the context from its modulator, so its key no longer finds
    // a value.
    modulators.Update(); // and leaves its modulator
    AuRTPCKey key = trigger.Key();
    f32 value;
    EXPECT_FALSE(lfo->GetCurrentValue(key, value));
    ReleaseAll();
    EXPECT_EQ(Used(), m_usedAfterSetUp);
}

TEST_F(ModulatorEngineTest, ThePrivateContextsLastReaderMovesItOnAndReleaseReachesEnvelopes) {
    // A per-object envelope read by two lists and a global envelope read by one, each with a
    // one-second attack.
    CAuModulator* envelope =
        Load(ModulatorRecord{HierarchyType::Envelope, 63, {PropI(0, 2), PropF(9, 1.0f)}, {}, {}});
    CAuModulator* global =
        Load(ModulatorRecord{HierarchyType::Envelope, 64, {PropI(0, 3), PropF(9, 1.0f)}, {}, {}});
    AuModulatorTrigger trigger;
    trigger.pGameObj = Object(0);
    CAuModulatorContext* own = Start(envelope, trigger);
    CAuModulatorContext* shared = Start(global, trigger);
    CAuModulatorListHolder a, b;
    ASSERT_EQ(a.AddContext(own, {}), AuResultSuccess);
    ASSERT_EQ(b.AddContext(own, {}), AuResultSuccess);
    ASSERT_EQ(a.AddContext(shared, {}), AuResultSuccess);
    Frame();
    // The frame's record moves into the current value only when every list reading the context has
    // marked it consumed.
    a.List()->MarkConsumed();
    EXPECT_TRUE(own->bHasRecord); // one of two readers
    EXPECT_NE(shared->current, shared->recordEnd);
    // An unmark takes back one mark, so b must mark twice before the two-reader count is met.
    b.List()->UnmarkConsumed(); // takes the one count back
    b.List()->MarkConsumed();
    b.List()->MarkConsumed();
    EXPECT_FALSE(own->bHasRecord);
    EXPECT_EQ(own->current, own->recordEnd);
    // A global context ignores the readers' marks and moves its record on only with the next
    // frame.
    EXPECT_TRUE(shared->bHasRecord); // a global context moves on with the frame only
    // Releasing a list reaches each envelope in it, shared or not.
    a.List()->ReleaseAll(0);
    EXPECT_EQ(own->state, AU_MODULATOR_STATE_RELEASING);
    EXPECT_EQ(shared->state, AU_MODULATOR_STATE_RELEASING);
}

// Two held MIDI notes of one game object: the note-off of one releases only the envelopes kept
// for its voice or its note; the object's and the global ones, which the other note shares, hold.
// The release action still reaches every envelope of its voice.
TEST_F(ModulatorEngineTest, ANoteOffReleasesOnlyTheEnvelopesOfItsVoiceAndItsNote) {
    // One envelope per scope 0 to 3, ids 80 to 83, each with a one-second attack, so all are still
    // in it when released.
    CAuModulator* scoped[4];
    for (u32 scope = 0; scope < 4; ++scope)
        scoped[scope] = Load(ModulatorRecord{HierarchyType::Envelope,
                                             80 + scope,
                                             {PropI(0, static_cast<i32>(scope)), PropF(9, 1.0f)},
                                             {},
                                             {}});
    CAuModulatorListHolder voices[2];
    CAuModulatorContext* contexts[2][4] = {};
    for (u32 v = 0; v < 2; ++v) {
        AuModulatorTrigger trigger;
        trigger.pGameObj = Object(0);
        trigger.midiStatus = 0x90;
        trigger.midiChannel = 0;
        trigger.midiNote = static_cast<u8>(60 + 2 * v);
        trigger.midiVelocity = 100;
        for (u32 scope = 0; scope < 4; ++scope) {
            contexts[v][scope] = Start(scoped[scope], trigger);
            ASSERT_NE(contexts[v][scope], nullptr);
            ASSERT_EQ(voices[v].AddContext(contexts[v][scope], {}), AuResultSuccess);
        }
    }
    EXPECT_EQ(contexts[0][2], contexts[1][2]) << "one context per game object";
    EXPECT_EQ(contexts[0][3], contexts[1][3]) << "one global context";
    EXPECT_NE(contexts[0][1], contexts[1][1]) << "one context per note";
    Frame();
    // Releasing note 0's voice affects only the scopes it owns, 0 and 1; the object's and the
    // global contexts, shared with the other note, keep going.
    voices[0].List()->ReleaseNote(0);
    EXPECT_EQ(contexts[0][0]->state, AU_MODULATOR_STATE_RELEASING);
    EXPECT_EQ(contexts[0][1]->state, AU_MODULATOR_STATE_RELEASING);
    for (u32 scope = 0; scope < 4; ++scope) {
        SCOPED_TRACE(testing::Message() << "scope " << scope);
        if (scope >= 2) {
            EXPECT_NE(contexts[0][scope]->state, AU_MODULATOR_STATE_RELEASING);
        }
        EXPECT_NE(contexts[1][scope]->state, AU_MODULATOR_STATE_RELEASING) << "the other note holds";
    }
    // A list's release-all reaches every envelope of its voice, including the shared ones.
    voices[1].List()->ReleaseAll(0);
    for (u32 scope = 0; scope < 4; ++scope)
        EXPECT_EQ(contexts[1][scope]->state, AU_MODULATOR_STATE_RELEASING) << scope;
}

TEST_F(ModulatorEngineTest, AnInstancesModulatorsPauseResumeReleaseAndEndWithIt) {
    CAuModulator* envelope =
        Load(ModulatorRecord{HierarchyType::Envelope, 70, {PropI(0, 0), PropF(9, 1.0f)}, {}, {}});
    AuPlaybackInstanceParams params;
    params.key.playingID = 1;
    params.pLinks = AuInstanceModulatorLinks();
    auto instance = std::make_unique<CAuPlaybackInstance>(params);
    struct Attach final : IAuModulatorTriggerCallback {
        explicit Attach(CAuPlaybackInstance& i) : instance(i) {}
        AURESULT OnContext(CAuModulatorContext& context, const AuModulatorTrigger&) noexcept override {
            return AuAttachModulator(instance, context, {});
        }
        CAuPlaybackInstance& instance;
    } attach(*instance);
    AuModulatorTrigger trigger;
    trigger.playingID = 1;
    trigger.pInstance = instance.get();
    // Scope 0 keys the context by playing ID 1 and the instance, and the attach callback hands it
    // to the instance's list.
    ASSERT_EQ(envelope->Trigger(trigger, *modulators.Engine(), &attach), AuResultSuccess);
    ASSERT_NE(instance->ModulatorList(), nullptr);
    ASSERT_EQ(instance->KeyedParamIds().ModulatorIDs().Count(), 1u);
    EXPECT_EQ(instance->KeyedParamIds().ModulatorIDs()[0], 70u);
    AuRTPCKey key = trigger.Key();
    f32 value = 0.0f;
    ASSERT_TRUE(envelope->GetCurrentValue(key, value));
    Frame();
    CAuModulatorContext* context = nullptr;
    {
        ContextRecorder recorder;
        // A retrigger from the same instance finds the same context and leaves its user count at
        // 1.
        envelope->Trigger(trigger, *modulators.Engine(), &recorder); // the same context, retriggered
        context = recorder.last;
    }
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->users, 1u);
    Frame();
    const u64 elapsed = context->elapsed;
    // A paused instance holds its modulators: a frame leaves elapsed unchanged, and the resumed
    // frame adds exactly 1024.
    instance->PauseNow(true);
    Frame();
    EXPECT_EQ(context->elapsed, elapsed);
    instance->ResumeNow();
    Frame();
    EXPECT_EQ(context->elapsed, elapsed + 1024);
    // Releasing the instance's modulators moves the envelope into its release.
    instance->ReleaseModulators();
    EXPECT_EQ(context->state, AU_MODULATOR_STATE_RELEASING);
    instance->Term(0);
    // Terminating the instance drops its list and the context's key, and the next frame removes
    // the context from the engine.
    EXPECT_EQ(instance->ModulatorList(), nullptr);
    EXPECT_FALSE(envelope->GetCurrentValue(key, value));
    Frame();
    EXPECT_EQ(modulators.Engine()->Count(), 0u);
    instance.reset();
    ReleaseAll();
    modulators.Term();
    ASSERT_EQ(modulators.Init(), AuResultSuccess);
    EXPECT_EQ(Used(), m_usedAfterSetUp);
}

// A MIDI note as the modulators see it: held by the envelopes kept for it, ended by them.
struct FakeNote final : IAuNoteVoices {
    void OnVoiceStarted(CAuPlaybackInstance&) noexcept override {}
    void OnVoiceEnded(CAuPlaybackInstance&) noexcept override {}
    void OnPlayDeferred(CAuAction&) noexcept override {}
    void OnDeferredPlayGone(CAuAction&) noexcept override {}
    // Counts how many contexts hold the note, so the test can check that it is held once and let
    // go again.
    void AddRef() noexcept override { ++refs; }
    void Release() noexcept override { --refs; }
    // Counts ends and keeps the sample passed, for comparing with 959 at audio rate and 1024 at
    // control rate.
    void End(i32 sample) noexcept override {
        ++ends;
        endSample = sample;
    }
    i32 refs = 0;
    u32 ends = 0;
    // Starts at -2, which the test never expects, so a note never ended cannot pass the sample
    // check.
    i32 endSample = -2;
};

// How the envelope goes: it runs out, all its voices are terminated before the first frame, or its
// key instances for object 0 are removed first.
enum class EnvelopeGoes { RunsOut, VoicesLeaveFirst, KeyRemoved };

// One ending case: scope in property 0, stop-on-end in property 1, how the envelope goes, what
// should end, and the rate.
struct NoteEnvelopeCase {
    std::string name;
    i32 scope;
    i32 stopOnEnd;
    EnvelopeGoes goes;
    bool notesEnd;      // each note the envelope shaped ends once
    bool voicesStopped; // each voice stopped by its own envelope
    bool audioRate = false;
};

void PrintTo(const NoteEnvelopeCase& c, std::ostream* out) {
    *out << c.name;
}

class NoteEnvelopeEndTest : public ModulatorEngineTest,
                            public testing::WithParamInterface<NoteEnvelopeCase> {};

// Three voices of one key (object 0, channel 0, note 60): two of note A, one of note B that the key
// sounds again while A is held. An envelope of 960 samples (sustain and release of 10 ms each) runs
// out in the first frame, which stops what it stops (at its sample 959, where it is 0, at audio
// rate; with the frame, at 1024, at control rate), and is terminated at the next, which stops
// nothing more.
TEST_P(NoteEnvelopeEndTest, OnlyAnEnvelopeKeptPerNoteThatRunsOutEndsTheNotesItShapesEachOnce) {
    const NoteEnvelopeCase& c = GetParam();
    // Attack and decay 0, sustain time and release 0.01 s each, 480 samples apiece at 48000
    // samples a second: the envelope reaches 0 after 960 samples, inside the first frame.
    CAuModulator* envelope = Load(ModulatorRecord{HierarchyType::Envelope,
                                                  71,
                                                  {PropI(0, c.scope), PropI(1, c.stopOnEnd), PropF(9, 0.0f),
                                                   PropF(11, 0.0f), PropF(13, 0.01f), PropF(14, 0.01f)},
                                                  {},
                                                  {}});
    ASSERT_NE(envelope, nullptr);
    if (c.audioRate) AllowAudioRate(envelope);
    // At audio rate the first sample of 0 is index 959, whose elapsed time is 960; at control rate
    // the end is the frame's end, 1024.
    const i32 endSample = c.audioRate ? 959 : 1024;
    FakeNote notes[2];
    // Voices 0 and 1 play note A and voice 2 note B, so one note has two voices and the other one.
    IAuNoteVoices* noteOf[3] = {&notes[0], &notes[0], &notes[1]};
    std::unique_ptr<CAuPlaybackInstance> voices[3];
    for (u32 v = 0; v < 3; ++v) {
        AuPlaybackInstanceParams params;
        params.key.playingID = 1;
        params.pLinks = AuInstanceModulatorLinks();
        voices[v] = std::make_unique<CAuPlaybackInstance>(params);
        struct Attach final : IAuModulatorTriggerCallback {
            AURESULT OnContext(CAuModulatorContext& context,
                               const AuModulatorTrigger& trigger) noexcept override {
                // Passes the voice's note along so a per-note context can hold and end it.
                return AuAttachModulator(*trigger.pInstance, context, {}, trigger.pNoteVoices);
            }
        } attach;
        AuModulatorTrigger trigger;
        trigger.pGameObj = Object(0);
        trigger.playingID = 1;
        trigger.midiStatus = 0x90;
        trigger.midiChannel = 0;
        trigger.midiNote = 60;
        trigger.midiVelocity = 100;
        trigger.pInstance = voices[v].get();
        trigger.pNoteVoices = noteOf[v];
        ASSERT_EQ(envelope->Trigger(trigger, *modulators.Engine(), &attach), AuResultSuccess);
    }
    // Only a scope-1 context is kept per note, so only then is each note held, once however many
    // voices share it.
    const bool held = c.scope == 1;
    EXPECT_EQ(notes[0].refs, held ? 1 : 0) << "a note is held once, whatever its voices";
    EXPECT_EQ(notes[1].refs, held ? 1 : 0);
    if (c.goes == EnvelopeGoes::VoicesLeaveFirst)
        for (auto& voice : voices)
            voice->Term(0);
    if (c.goes == EnvelopeGoes::KeyRemoved) envelope->RemoveKeyInstances(AuRTPCKey(Object(0)));
    Frame();
    for (FakeNote& note : notes) {
        EXPECT_EQ(note.ends, c.notesEnd ? 1u : 0u) << "in the frame of the envelope's end";
        if (c.notesEnd) {
            EXPECT_EQ(note.endSample, endSample);
        }
    }
    for (auto& voice : voices) {
        if (c.goes != EnvelopeGoes::VoicesLeaveFirst) {
            EXPECT_EQ(voice->IsStopped(), c.voicesStopped);
            // A stopped voice reports the envelope's end sample as its frame budget; one not
            // stopped reports -1.
            EXPECT_EQ(voice->TakeFrameBudget(), c.voicesStopped ? endSample : -1);
        }
    }
    // The second frame removes the ended context, which must not end any note again and must
    // release every note it held.
    Frame();
    EXPECT_EQ(modulators.Engine()->Count(), 0u);
    for (FakeNote& note : notes) {
        EXPECT_EQ(note.ends, c.notesEnd ? 1u : 0u);
        EXPECT_EQ(note.refs, 0) << "the ended context lets its notes go";
    }
    for (auto& voice : voices) {
        if (c.goes != EnvelopeGoes::VoicesLeaveFirst) {
            EXPECT_EQ(voice->IsStopped(), c.voicesStopped);
        }
        voice->Term(0);
        voice.reset();
    }
}

// Only a per-note envelope with stop-on-end that runs out ends its notes, at either rate, and a
// per-voice one stops its voices; terminated voices, a removed key, a per-object scope or
// stop-on-end off end nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoteEnvelopeEndTest,
    testing::Values(
        NoteEnvelopeCase{"KeptPerNote", 1, 1, EnvelopeGoes::RunsOut, true, false},
        NoteEnvelopeCase{"KeptPerNoteAtAudioRate", 1, 1, EnvelopeGoes::RunsOut, true, false, true},
        NoteEnvelopeCase{"KeptPerNoteWithoutStopOnEnd", 1, 0, EnvelopeGoes::RunsOut, false, false},
        NoteEnvelopeCase{"KeptPerNoteWhoseVoicesLeftFirst", 1, 1, EnvelopeGoes::VoicesLeaveFirst, false,
                         false},
        NoteEnvelopeCase{"KeptPerNoteWhoseKeyWasRemoved", 1, 1, EnvelopeGoes::KeyRemoved, false, false},
        NoteEnvelopeCase{"KeptPerVoice", 0, 1, EnvelopeGoes::RunsOut, false, true},
        NoteEnvelopeCase{"KeptPerVoiceAtAudioRate", 0, 1, EnvelopeGoes::RunsOut, false, true, true},
        NoteEnvelopeCase{"KeptPerObject", 2, 1, EnvelopeGoes::RunsOut, false, false}),
    [](const testing::TestParamInfo<NoteEnvelopeCase>& info) { return info.param.name; });

} // namespace
