/*
 * Tests CAuResampler, which converts media at one rate into output at another under a pitch in
 * cents, keeping its step as fixed point where 65536 stands for a ratio of 1.0. Media makes seeded
 * noise, either 16-bit interleaved or float planar. Piece copies a range of frames into an
 * AuPipelineBuffer. Resample feeds pieces to Execute until each output buffer fills, setting one
 * pitch per buffer. The tests check step values and Copy, Fixed and Ramp states, and that the way
 * the input is cut never changes output bits. They also check that vector kernels match scalar
 * ones, that kernel tables follow the CPU set with CAuCpuInfo::SetForTest, and how formats, pool
 * use and the last frame are handled.
 */
#include "VoiceTestSupport.h"

#include "LowerEnginePoolTest.h"
#include "core/AuCpuInfo.h"
#include "voices/AuResampler.h"

#include <cmath>
#include <cstdio>
#include <random>

using voicetest::TestBuffer;

namespace {

// Every test starts with the kernel table built for the real CPU. Each one ends by dropping any
// CPU override and rebuilding the table, so a test that swapped in ScalarCpu or Sse2Cpu leaves
// nothing behind.
class ResamplerTest : public voicetest::LowerEnginePoolTest {
protected:
    void SetUp() override {
        LowerEnginePoolTest::SetUp();
        // InitKernels picks the entries of g_pfResamplers from the CPU info in force, as the
        // kernel-choice tests below show.
        CAuResampler::InitKernels();
    }
    void TearDown() override {
        // The override is cleared before the rebuild because tests point it at CPU objects on
        // their own stack, which are gone by now.
        CAuCpuInfo::SetForTest(nullptr);
        CAuResampler::InitKernels();
        LowerEnginePoolTest::TearDown();
    }
};

// Fills only rate, channel layout and sample width; every other field keeps its default.
AuResamplerFormat Format(u32 rate, AuChannelConfig config, u32 bits) {
    AuResamplerFormat format;
    format.uSampleRate = rate;
    format.config = config;
    format.uBitsPerSample = bits;
    return format;
}

// A whole input held by the test: interleaved 16-bit or planar float, handed out in pieces.
struct Media {
    AuResamplerFormat format;
    u32 frames = 0;
    // Holds frames × Channels() samples, frame after frame.
    std::vector<i16> pcm;   // interleaved
    // Channel c occupies [c × frames, (c + 1) × frames).
    std::vector<f32> plane; // planar, stride = frames

    u32 Channels() const { return format.config.NumChannels(); }

    // The same seed always gives the same samples, so runs compared bit for bit see identical
    // input. A width of 16 gives full-range integers; any other width gives floats in [-1, 1).
    static Media Noise(const AuResamplerFormat& format, u32 frames, u32 seed) {
        Media media{format, frames, {}, {}};
        std::mt19937 random(seed);
        const u32 n = frames * media.Channels();
        if (format.uBitsPerSample == 16) {
            std::uniform_int_distribution<int> sample(-32768, 32767);
            for (u32 i = 0; i < n; ++i)
                media.pcm.push_back(static_cast<i16>(sample(random)));
        } else {
            std::uniform_real_distribution<f32> sample(-1.0f, 1.0f);
            for (u32 i = 0; i < n; ++i)
                media.plane.push_back(sample(random));
        }
        return media;
    }
};

// One piece of the media as a source hands it over.
struct Piece {
    std::vector<i16> pcm;
    std::vector<f32> plane;
    AuPipelineBuffer buffer;

    // Copies frames [from, from + frames) into this object's own vectors and points buffer.pData
    // at them, so a Piece must not be copied and must outlive any use of its buffer. The counts
    // are cast to u16, so a piece must stay under 65536 frames.
    Piece(const Media& media, u32 from, u32 frames) {
        const u32 channels = media.Channels();
        buffer.channelConfig = media.format.config;
        buffer.uMaxFrames = static_cast<u16>(frames);
        buffer.uValidFrames = static_cast<u16>(frames);
        // Resample relies on Execute lowering uValidFrames as it reads; a count of zero is how it
        // knows a piece is used up.
        buffer.eState = AuResultDataReady;
        if (media.format.uBitsPerSample == 16) {
            pcm.assign(media.pcm.begin() + from * channels, media.pcm.begin() + (from + frames) * channels);
            // The 16-bit samples stay interleaved and travel through the f32 pointer field as raw
            // bytes.
            buffer.pData = reinterpret_cast<f32*>(pcm.data());
        } else {
            // Float input stays planar with a stride of frames. For two channels with media.frames
            // 100, from 10 and frames 5, it copies plane[10..15) and then plane[110..115).
            for (u32 c = 0; c < channels; ++c)
                plane.insert(plane.end(), media.plane.begin() + c * media.frames + from,
                             media.plane.begin() + c * media.frames + from + frames);
            buffer.pData = plane.data();
        }
    }
};

// One output buffer's pitch: interpolate true asks for a ramp to the new step and false for a
// jump, though the first SetPitch on a resampler never ramps.
struct PitchChange {
    f32 cents;
    bool interpolate;
};

// Runs the media through a resampler in input pieces of the given sizes, with one pitch per output
// buffer (the last one holds). Returns every output frame, channel after channel.
std::vector<std::vector<f32>> Resample(const Media& media, const std::vector<u32>& pieces, u16 outFrames,
                                       const std::vector<PitchChange>& pitches, u32 outputRate = 48000) {
    CAuResampler resampler;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(resampler.Init(media.format, outputRate), AuResultSuccess);
    const u32 channels = media.Channels();
    std::vector<std::vector<f32>> result(channels);
    u32 next = 0, from = 0;
    // Held by pointer so a fresh piece can replace the old one while the buffer keeps pointing
    // into live vectors.
    std::unique_ptr<Piece> piece;
    bool more = true;
    // Each pass fills one output buffer. The inner loop hands the current piece to Execute until
    // Execute reports AuResultDataReady, meaning the output is full, and otherwise fetches the
    // next piece. When the pieces run out, the partly filled buffer is still kept and the outer
    // loop ends.
    for (u32 index = 0; more; ++index) {
        // Past the end of the schedule the last entry repeats: with two entries, buffers 1, 2, 3
        // and on all use entry 1.
        const PitchChange& pitch = pitches[std::min<size_t>(index, pitches.size() - 1)];
        resampler.SetPitch(pitch.cents, pitch.interpolate);
        TestBuffer out(media.format.config, outFrames);
        // Execute adds after the frames already valid, so the buffer must start empty.
        out.buffer.uValidFrames = 0;
        for (;;) {
            if (!piece || piece->buffer.uValidFrames == 0) {
                if (next == pieces.size()) {
                    more = false;
                    break;
                }
                piece = std::make_unique<Piece>(media, from, pieces[next]);
                from += pieces[next++];
            }
            if (resampler.Execute(piece->buffer, out.buffer) == AuResultDataReady) break;
        }
        // Output is planar; each channel's valid frames go onto that channel's vector.
        for (u32 c = 0; c < channels; ++c)
            result[c].insert(result[c].end(), out.buffer.GetChannel(c),
                             out.buffer.GetChannel(c) + out.buffer.uValidFrames);
    }
    return result;
}

// Cuts frames into pieces of 1 to 700 that add up exactly, trimming the last one. For example,
// 1000 frames with draws of 650 and 600 gives {650, 350}. The seed fixes the cut.
std::vector<u32> RandomSplit(u32 frames, u32 seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<u32> size(1, 700);
    std::vector<u32> pieces;
    for (u32 left = frames; left;) {
        const u32 n = std::min(size(random), left);
        pieces.push_back(n);
        left -= n;
    }
    return pieces;
}

// Compares bytes, not values, so 0.0 against -0.0 counts as a difference and a run must reproduce
// every bit.
bool BitEqual(const std::vector<std::vector<f32>>& a, const std::vector<std::vector<f32>>& b) {
    if (a.size() != b.size()) return false;
    for (size_t c = 0; c < a.size(); ++c)
        if (a[c].size() != b[c].size() || memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(f32)) != 0)
            return false;
    return true;
}

// Reports no feature bits, so InitKernels falls back to the scalar kernels.
class ScalarCpu final : public CAuCpuInfo {
public:
    ScalarCpu() : CAuCpuInfo(0, 1024, 64) {}
};
// Reports SSE and SSE2, which makes InitKernels choose the Simd kernels.
class Sse2Cpu final : public CAuCpuInfo {
public:
    Sse2Cpu() : CAuCpuInfo(AuCpuFeatureSSE | AuCpuFeatureSSE2, 1024, 64) {}
};

} // namespace

// The step is 65536 × 2^(cents/1200) × inputRate / 48000, rounded. For 44100 Hz at 0 cents,
// 0.91875 × 65536 + 0.5 = 60211.7, giving 60211 and a Fixed state. Both cases that land on exactly
// 0x10000 are Copy, including 24000 Hz raised an octave, where 0.5 × 2 = 1.0.
TEST_F(ResamplerTest, SetPitchTable) {
    const struct {
        u32 inputRate;
        f32 cents;
        u32 step;
        AuResamplerState state;
    } cases[] = {
        {48000, 0.0f, 0x10000, AuResamplerState_Copy},
        {48000, 1200.0f, 0x20000, AuResamplerState_Fixed},
        {48000, -1200.0f, 0x8000, AuResamplerState_Fixed},
        {44100, 0.0f, static_cast<u32>(0.91875 * 65536 + 0.5), AuResamplerState_Fixed},
        {24000, 1200.0f, 0x10000, AuResamplerState_Copy},
    };
    for (const auto& c : cases) {
        CAuResampler resampler;
        ASSERT_EQ(
            resampler.Init(Format(c.inputRate, AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO), 16), 48000),
            AuResultSuccess);
        resampler.SetPitch(c.cents, true); // the first call never ramps
        EXPECT_EQ(resampler.Step(), c.step) << c.inputRate << " " << c.cents;
        // With no ramp, the target equals the step at once.
        EXPECT_EQ(resampler.TargetStep(), c.step);
        EXPECT_EQ(resampler.State(), c.state) << c.inputRate << " " << c.cents;
    }
}

// Ramps last 1024 output frames at 48000 Hz. After 256 frames a quarter of the way is covered, and
// a new pitch restarts the count, so another 1023 + 1 frames are needed.
TEST_F(ResamplerTest, PitchChangeJumpsOrRampsOverTheRampFrames) {
    const Media media =
        Media::Noise(Format(48000, AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO), 16), 8000, 1);
    CAuResampler resampler;
    ASSERT_EQ(resampler.Init(media.format, 48000), AuResultSuccess);
    resampler.SetPitch(0.0f, true);
    // A jump: straight to twice the speed, with no ramp.
    resampler.SetPitch(1200.0f, false);
    EXPECT_EQ(resampler.Step(), 0x20000u);
    EXPECT_EQ(resampler.State(), AuResamplerState_Fixed);

    resampler.SetPitch(0.0f, true);
    EXPECT_EQ(resampler.State(), AuResamplerState_Ramp);
    Piece piece(media, 0, 8000);
    // 256 frames in, the ramp stands a quarter of the way; a new pitch starts from there.
    TestBuffer out(media.format.config, 256);
    EXPECT_EQ(resampler.Execute(piece.buffer, out.buffer), AuResultDataReady);
    EXPECT_EQ(resampler.RampCounter(), 256u);
    resampler.SetPitch(2400.0f, true);
    // The new ramp starts at the step reached so far: 0x20000 down a quarter of 0x10000 is
    // 0x1C000. From there it heads for 0x40000, two octaves up.
    EXPECT_EQ(resampler.Step(), 0x20000u - 0x10000u / 4);
    EXPECT_EQ(resampler.TargetStep(), 0x40000u);
    EXPECT_EQ(resampler.RampCounter(), 0u);
    TestBuffer rest(media.format.config, 1023);
    EXPECT_EQ(resampler.Execute(piece.buffer, rest.buffer), AuResultDataReady);
    EXPECT_EQ(resampler.State(), AuResamplerState_Ramp); // one frame short of the ramp
    TestBuffer last(media.format.config, 1);
    EXPECT_EQ(resampler.Execute(piece.buffer, last.buffer), AuResultDataReady);
    EXPECT_EQ(resampler.State(), AuResamplerState_Fixed);
    EXPECT_EQ(resampler.Step(), 0x40000u);
}

// At a 24000 Hz output rate the ramp ends after 512 frames: 511 leave it ramping, and the 512th
// finishes it.
TEST_F(ResamplerTest, RampAtTheLowOutputRateLastsHalfAsManyFrames) {
    const Media media =
        Media::Noise(Format(24000, AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO), 16), 4000, 2);
    CAuResampler resampler;
    ASSERT_EQ(resampler.Init(media.format, 24000), AuResultSuccess);
    resampler.SetPitch(0.0f, true);
    resampler.SetPitch(-700.0f, true);
    Piece piece(media, 0, 4000);
    TestBuffer out(media.format.config, 511);
    EXPECT_EQ(resampler.Execute(piece.buffer, out.buffer), AuResultDataReady);
    EXPECT_EQ(resampler.State(), AuResamplerState_Ramp);
    TestBuffer one(media.format.config, 1);
    EXPECT_EQ(resampler.Execute(piece.buffer, one.buffer), AuResultDataReady);
    EXPECT_EQ(resampler.State(), AuResamplerState_Fixed);
}

// Any cut of the media into input buffers gives the same output, bit for bit, for every kernel:
// copies, fixed steps and ramps, 16-bit and float, mono to nine channels.
TEST_F(ResamplerTest, OutputDoesNotDependOnHowTheInputIsSplit) {
    // One entry per 1024-frame output buffer: false entries jump, true ones ramp, repeats set a
    // pitch already current, and 13 cents nudges the step slightly.
    const std::vector<PitchChange> schedule = {{0, true},     {700, true}, {-500, true},  {-500, true},
                                               {0, false},    {0, false},  {1900, false}, {-2400, true},
                                               {-2400, true}, {13, false}, {0, true},     {0, true}};
    const struct {
        u32 rate;
        AuChannelConfig config;
        u32 bits;
    } formats[] = {
        {48000, AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO), 16},
        {44100, AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO), 16},
        {48000, AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO), 16},
        {32000, AuChannelConfig::Standard(0xB), 16}, // 2.1
        {48000, AuChannelConfig::Standard(AU_SPEAKER_SETUP_5POINT1), 16},
        {22050, AuChannelConfig::Anonymous(9), 16},
        {48000, AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO), 32},
        {44100, AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO), 32},
        {48000, AuChannelConfig::Standard(0x33), 32},
        {48000, AuChannelConfig::Standard(AU_SPEAKER_SETUP_7POINT1), 32},
        {24000, AuChannelConfig::Anonymous(10), 32},
    };
    constexpr u32 kFrames = 12000;
    for (const auto& f : formats) {
        // Seeding from rate and layout gives each format its own noise.
        const Media media = Media::Noise(Format(f.rate, f.config, f.bits), kFrames, f.rate + f.config.uWord);
        // The reference run takes the whole media as one piece.
        const auto whole = Resample(media, {kFrames}, 1024, schedule);
        // More than 5000 frames is about five full buffers, so much of the schedule, ramps
        // included, is exercised.
        ASSERT_GT(whole[0].size(), 5000u);
        for (u32 seed = 0; seed < 4; ++seed) {
            // Four seeded random cuts of the same media, with the same schedule.
            const auto split = Resample(media, RandomSplit(kFrames, seed), 1024, schedule);
            EXPECT_TRUE(BitEqual(whole, split)) << f.rate << " Hz, " << f.config.NumChannels()
                                                << " channels, " << f.bits << " bits, split " << seed;
        }
    }
}

TEST_F(ResamplerTest, CopyAndFixedStepAgreeAtUnity) {
    // A fixed step of exactly 1.0 interpolates at fraction 0: the same samples as the copy.
    const Media media =
        Media::Noise(Format(48000, AuChannelConfig::Standard(AU_SPEAKER_SETUP_5POINT1), 16), 3000, 4);
    // Both runs cut the input the same way and differ only in the pitch schedule, so a bit
    // difference can only come from the kernel path taken.
    const auto copied = Resample(media, {1000, 2000}, 1024, {{0, false}});
    const auto interpolated = Resample(media, {1000, 2000}, 1024, {{0.001f, false}, {0, true}});
    ASSERT_EQ(copied[0].size(), interpolated[0].size());
    EXPECT_TRUE(BitEqual(copied, interpolated));
}

TEST_F(ResamplerTest, SineAtMediaRateComesOutAtTheSameFrequency) {
    constexpr u32 kFrames = 44100;
    // One second of a 1 kHz tone at half scale; resampled to 48000 Hz it should give close to
    // 48000 frames.
    Media media{Format(44100, AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO), 16), kFrames, {}, {}};
    for (u32 i = 0; i < kFrames; ++i)
        media.pcm.push_back(
            static_cast<i16>(std::lround(16384.0 * std::sin(2 * M_PI * 1000.0 * i / 44100.0))));
    // At 0 cents the only change is the 44100 to 48000 rate conversion, fed in random pieces.
    const auto out = Resample(media, RandomSplit(kFrames, 9), 1024, {{0, false}})[0];
    // The analysis window runs from frame 20000 to 24800, well inside the output.
    ASSERT_GT(out.size(), 47000u);
    // 4800 frames from the middle: 10 Hz bins, Hann window.
    const u32 n = 4800, at = 20000;
    f64 bestPower = 0, bestFrequency = 0;
    // 4800 frames at 48000 Hz is 0.1 s, hence the 10 Hz spacing; each pass computes one DFT bin
    // directly.
    for (f64 frequency = 100; frequency <= 20000; frequency += 10) {
        f64 re = 0, im = 0;
        for (u32 i = 0; i < n; ++i) {
            const f64 w = 0.5 - 0.5 * std::cos(2 * M_PI * i / n);
            re += w * out[at + i] * std::cos(2 * M_PI * frequency * i / 48000);
            im += w * out[at + i] * std::sin(2 * M_PI * frequency * i / 48000);
        }
        if (re * re + im * im > bestPower) {
            bestPower = re * re + im * im;
            bestFrequency = frequency;
        }
    }
    // The frequencies are multiples of 10 held exactly in f64, so an exact comparison works.
    EXPECT_EQ(bestFrequency, 1000.0);
    // THD+N: what a least-squares 1 kHz sine leaves unexplained.
    f64 cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (u32 i = 0; i < n; ++i) {
        const f64 c = std::cos(2 * M_PI * 1000 * i / 48000), s = std::sin(2 * M_PI * 1000 * i / 48000);
        cc += c * c, ss += s * s, cs += c * s, xc += out[at + i] * c, xs += out[at + i] * s;
    }
    // Cramer's rule solves them. The window holds exactly 100 periods, so cs is near 0 and cc and
    // ss are near 2400, keeping det near 5.76e6.
    const f64 det = cc * ss - cs * cs;
    const f64 a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
    f64 signal = 0, residual = 0;
    for (u32 i = 0; i < n; ++i) {
        const f64 fit = a * std::cos(2 * M_PI * 1000 * i / 48000) + b * std::sin(2 * M_PI * 1000 * i / 48000);
        signal += fit * fit;
        residual += (out[at + i] - fit) * (out[at + i] - fit);
    }
    // Residual over fit power in dB; -40 requires the residual to be under 1/10000 of the signal.
    const f64 thdn = 10 * std::log10(residual / signal);
    printf("1 kHz at 44100 Hz into 48000 Hz: THD+N %.1f dB\n", thdn);
    EXPECT_LT(thdn, -40.0);
}

TEST_F(ResamplerTest, SixteenBitFivePointOnePutsTheLfeLast) {
    // Interleaved channel i holds (i + 1) x 1000: FL FR FC LFE SL SR.
    Media media{Format(48000, AuChannelConfig::Standard(AU_SPEAKER_SETUP_5POINT1), 16), 64, {}, {}};
    for (u32 i = 0; i < 64; ++i)
        for (u32 c = 0; c < 6; ++c)
            media.pcm.push_back(static_cast<i16>((c + 1) * 1000));
    // The output moves the LFE value, 4000, from fourth to last place: FL FR FC SL SR LFE.
    const f32 expected[6] = {1000, 2000, 3000, 5000, 6000, 4000};
    // Both CPU kinds are heap objects here; the override is cleared before each one is deleted.
    for (CAuCpuInfo* cpu : std::initializer_list<CAuCpuInfo*>{new ScalarCpu, new Sse2Cpu}) {
        CAuCpuInfo::SetForTest(cpu);
        CAuResampler::InitKernels();
        // 0 cents runs the copy path and 300 cents a fixed step. Each channel is constant, so the
        // expected value does not depend on where an output frame lands.
        for (f32 cents : {0.0f, 300.0f}) {
            const auto out = Resample(media, {64}, 16, {{cents, false}});
            for (u32 c = 0; c < 6; ++c)
                EXPECT_EQ(out[c][5], expected[c] / 32768.0f) << "channel " << c << " cents " << cents;
        }
        CAuCpuInfo::SetForTest(nullptr);
        delete cpu;
    }
}

TEST_F(ResamplerTest, ProcessorFeatureTwoChoosesTheVectorCopies) {
    ScalarCpu scalar;
    CAuCpuInfo::SetForTest(&scalar);
    CAuResampler::InitKernels();
    // Without SSE2, slots 0 and 3 hold Copy16 and only slot 1 holds the stereo copy.
    EXPECT_EQ(g_pfResamplers[0], &AuResampleCopies::Copy16);
    EXPECT_EQ(g_pfResamplers[1], &AuResampleCopies::Copy16Stereo);
    EXPECT_EQ(g_pfResamplers[3], &AuResampleCopies::Copy16);
    Sse2Cpu sse2;
    CAuCpuInfo::SetForTest(&sse2);
    CAuResampler::InitKernels();
    EXPECT_EQ(g_pfResamplers[0], &AuResampleCopies::Copy16Simd);
    EXPECT_EQ(g_pfResamplers[1], &AuResampleCopies::Copy16StereoSimd);
    EXPECT_EQ(g_pfResamplers[2], &AuResampleCopies::Copy16Simd);
    EXPECT_EQ(g_pfResamplers[3], &AuResampleCopies::Copy16Simd);
    EXPECT_EQ(g_pfResamplers[8], &AuResampleCopies::Fixed16Simd);
    EXPECT_EQ(g_pfResamplers[9], &AuResampleCopies::Fixed16StereoSimd);
    // Switching back to ScalarCpu turns slots 8 and 9 back into the scalar fixed-step kernels, so
    // InitKernels rewrites entries rather than only upgrading them.
    CAuCpuInfo::SetForTest(&scalar);
    CAuResampler::InitKernels();
    EXPECT_EQ(g_pfResamplers[8], &AuResampleCopies::Fixed16);
    EXPECT_EQ(g_pfResamplers[9], &AuResampleCopies::Fixed16Stereo);
}

// The copy kernels are called directly, bypassing Execute, on a resampler set to Copy at 48000
// into 48000.
TEST_F(ResamplerTest, VectorCopiesMatchTheirScalarTwins) {
    const struct {
        AuChannelConfig config;
        AuResampleKernel scalar, simd;
    } kernels[] = {
        {AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO), &AuResampleCopies::Copy16,
         &AuResampleCopies::Copy16Simd},
        {AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO), &AuResampleCopies::Copy16Stereo,
         &AuResampleCopies::Copy16StereoSimd},
        {AuChannelConfig::Standard(AU_SPEAKER_SETUP_5POINT1), &AuResampleCopies::Copy16,
         &AuResampleCopies::Copy16Simd},
        {AuChannelConfig::Anonymous(11), &AuResampleCopies::Copy16, &AuResampleCopies::Copy16Simd},
    };
    for (const auto& k : kernels) {
        const Media media = Media::Noise(Format(48000, k.config, 16), 700, k.config.uWord);
        // Lengths that leave every remainder of eight, and outputs that start anywhere.
        for (u32 frames = 1; frames <= 41; frames += 5) {
            for (u16 already = 0; already < 4; ++already) {
                std::vector<f32> results[2];
                for (int pass = 0; pass < 2; ++pass) {
                    CAuResampler resampler;
                    ASSERT_EQ(resampler.Init(media.format, 48000), AuResultSuccess);
                    resampler.SetPitch(0, false);
                    // The piece holds frames + already frames, and after the lead the output has
                    // frames + 8 left. Since already is at most 3, the whole piece fits.
                    Piece piece(media, 0, frames + already);
                    TestBuffer out(k.config, static_cast<u16>(frames + already + 8));
                    out.buffer.uValidFrames = 0;
                    // A first call fills `already` frames with the same kernel.
                    Piece lead(media, 100, already);
                    // With already at 0 the lead is empty and the call is skipped.
                    if (already) (pass ? k.simd : k.scalar)(resampler, lead.buffer, out.buffer);
                    (pass ? k.simd : k.scalar)(resampler, piece.buffer, out.buffer);
                    // Takes the whole output storage, written or not, plus the valid count once
                    // per channel, so the kernels must agree on both.
                    results[pass].assign(out.buffer.pData,
                                         out.buffer.pData + out.buffer.NumChannels() * out.buffer.uMaxFrames);
                    for (u32 c = 0; c < out.buffer.NumChannels(); ++c)
                        results[pass].push_back(f32(out.buffer.uValidFrames));
                }
                EXPECT_EQ(memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(f32)), 0)
                    << k.config.NumChannels() << " channels, " << frames << " frames after " << already;
            }
        }
    }
}

// The fixed-step vector kernels against their scalar twins, to the bit: steps below and above 1.0
// (both sides of a frame boundary per output), pieces of every remainder of four, and outputs and
// inputs that start part-way.
TEST_F(ResamplerTest, VectorFixedStepsMatchTheirScalarTwins) {
    const struct {
        AuChannelConfig config;
        AuResampleKernel scalar, simd;
    } kernels[] = {
        {AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO), &AuResampleCopies::Fixed16,
         &AuResampleCopies::Fixed16Simd},
        {AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO), &AuResampleCopies::Fixed16Stereo,
         &AuResampleCopies::Fixed16StereoSimd},
    };
    for (const auto& k : kernels) {
        // Full-scale noise, so that the sums reach the ends of their 32 bits.
        const Media media = Media::Noise(Format(44100, k.config, 16), 900, 0xFFFF);
        // At 44100 into 48000 these give steps of about 0.23, 0.77, 0.92, 1.09 and 1.73 input
        // frames per output frame.
        for (f32 cents : {-2400.0f, -300.0f, 0.0f, 300.0f, 1100.0f}) {
            f32 mostFrames = 0.0f; // one call's output, so that the vector loop surely ran
            for (u32 frames = 1; frames <= 61; frames += 5) {
                for (u16 already = 0; already < 4; ++already) {
                    std::vector<f32> results[2];
                    for (int pass = 0; pass < 2; ++pass) {
                        CAuResampler resampler;
                        ASSERT_EQ(resampler.Init(media.format, 48000), AuResultSuccess);
                        resampler.SetPitch(cents, false);
                        // Even 0 cents is Fixed here, since 44100/48000 is not 1.0.
                        ASSERT_EQ(resampler.State(), AuResamplerState_Fixed);
                        TestBuffer out(k.config, 200);
                        out.buffer.uValidFrames = 0;
                        // Lead and piece come from different parts of the media, and the second
                        // call starts wherever the first left the resampler.
                        Piece lead(media, 100, already);
                        if (already) (pass ? k.simd : k.scalar)(resampler, lead.buffer, out.buffer);
                        Piece piece(media, 300, frames);
                        (pass ? k.simd : k.scalar)(resampler, piece.buffer, out.buffer);
                        results[pass].assign(out.buffer.pData, out.buffer.pData + out.buffer.NumChannels() *
                                                                                      out.buffer.uMaxFrames);
                        // Output count and leftover input are both compared, so the kernels must
                        // also consume the same amount of input.
                        results[pass].push_back(f32(out.buffer.uValidFrames));
                        results[pass].push_back(f32(piece.buffer.uValidFrames));
                    }
                    // results[0] ends with the output count and then the leftover input, so size -
                    // 2 is the output count.
                    mostFrames = std::max(mostFrames, results[0][results[0].size() - 2]);
                    EXPECT_EQ(memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(f32)),
                              0)
                        << k.config.NumChannels() << " channels, " << cents << " cents, " << frames
                        << " frames after " << already;
                }
            }
            // At 1100 cents a 61-frame piece gives about 61 / 1.73 ≈ 35 frames, so every pitch
            // here can clear 32.
            EXPECT_GE(mostFrames, 32.0f) << cents << " cents";
        }
    }
}

TEST_F(ResamplerTest, ExtremePitchesAndRatesStayInsideTheStepRange) {
    // Rates from 4800 to 384000 Hz and pitches up to 25 octaves either way.
    for (f64 ratio : {0.1, 0.25, 0.5, 1.0, 2.0, 4.0, 8.0}) {
        const u32 rate = static_cast<u32>(48000 * ratio);
        for (f32 cents : {-30000.0f, -4800.0f, 4800.0f, 30000.0f}) {
            const Media media =
                Media::Noise(Format(rate, AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO), 16), 3000, 5);
            CAuResampler resampler;
            ASSERT_EQ(resampler.Init(media.format, 48000), AuResultSuccess);
            resampler.SetPitch(cents, false);
            // The expected step, rounded by adding 0.5. Values under 1 must clamp to
            // AU_RESAMPLER_MIN_STEP and values over AU_RESAMPLER_MAX_STEP to that bound; otherwise
            // the step may differ from the truncation by one.
            const f64 wanted = std::exp2(cents / 1200.0) * (f32(rate) / 48000.0f) * 65536 + 0.5;
            if (wanted < 1)
                EXPECT_EQ(resampler.Step(), AU_RESAMPLER_MIN_STEP) << ratio << " " << cents;
            else if (wanted > AU_RESAMPLER_MAX_STEP)
                EXPECT_EQ(resampler.Step(), AU_RESAMPLER_MAX_STEP) << ratio << " " << cents;
            else
                EXPECT_NEAR(f64(resampler.Step()), std::trunc(wanted), 1.0) << ratio << " " << cents;
            // For ±4800 cents, a factor of 16 either way, at ratios where ratio × 16 is at most 63
            // (0.1 through 2.0), the step must not reach the upper clamp.
            if (std::abs(cents) == 4800.0f && ratio * 16 <= 63) {
                EXPECT_LT(resampler.Step(), AU_RESAMPLER_MAX_STEP);
            }
            // A ramp from one extreme to the other, then a full buffer at each end.
            const auto out =
                Resample(media, RandomSplit(3000, 3), 1024, {{cents, false}, {-cents, true}, {-cents, true}});
            for (f32 s : out[0])
                ASSERT_TRUE(std::isfinite(s) && std::abs(s) <= 1.0f);
        }
    }
}

TEST_F(ResamplerTest, BadFormatsAndEmptyInput) {
    // The same resampler is reused after each failed Init.
    CAuResampler resampler;
    const AuChannelConfig stereo = AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO);
    // Only 16- and 32-bit samples are accepted: 8 and 24 fail, as do a default-built
    // AuChannelConfig and an output rate of 0.
    EXPECT_EQ(resampler.Init(Format(48000, stereo, 8), 48000), AuResultFail);
    EXPECT_EQ(resampler.Init(Format(48000, stereo, 24), 48000), AuResultFail);
    EXPECT_EQ(resampler.Init(Format(48000, AuChannelConfig(), 16), 48000), AuResultFail);
    EXPECT_EQ(resampler.Init(Format(48000, stereo, 16), 0), AuResultFail);
    // A media rate of 0 is a step of the smallest size, not a division by zero.
    ASSERT_EQ(resampler.Init(Format(0, stereo, 16), 48000), AuResultSuccess);
    resampler.SetPitch(0, false);
    EXPECT_EQ(resampler.Step(), AU_RESAMPLER_MIN_STEP);
    // A zero media rate also reports a speed of 0.
    EXPECT_EQ(resampler.GetSpeed(), 0.0f);
    TestBuffer in(stereo, 16), out(stereo, 16);
    // An input with no valid frames yields AuResultNoMoreData instead of output.
    in.buffer.uValidFrames = 0;
    EXPECT_EQ(resampler.Execute(in.buffer, out.buffer), AuResultNoMoreData);
}

TEST_F(ResamplerTest, NineChannelsKeepTheirPreviousFrameInThePool) {
    // Nine 16-bit channels take pool memory at Init. The change to two float channels must give
    // all of it back, and so must the destructor after the final change back to nine.
    const u32 before = Used();
    {
        CAuResampler resampler;
        ASSERT_EQ(resampler.Init(Format(48000, AuChannelConfig::Anonymous(9), 16), 48000), AuResultSuccess);
        EXPECT_GT(Used(), before);
        ASSERT_EQ(resampler.ChangeFormat(Format(48000, AuChannelConfig::Anonymous(12), 32), 0, 48000),
                  AuResultSuccess);
        ASSERT_EQ(resampler.ChangeFormat(Format(48000, AuChannelConfig::Anonymous(2), 32), 0, 48000),
                  AuResultSuccess);
        EXPECT_EQ(Used(), before);
        ASSERT_EQ(resampler.ChangeFormat(Format(48000, AuChannelConfig::Anonymous(9), 16), 0, 48000),
                  AuResultSuccess);
    }
    EXPECT_EQ(Used(), before);
}

TEST_F(ResamplerTest, LastFrameConvertsToAndFromFloat) {
    CAuResampler resampler;
    ASSERT_EQ(resampler.Init(Format(48000, AuChannelConfig::Anonymous(4), 16), 48000), AuResultSuccess);
    const f32 in[4] = {0.5f, -1.0f, 2.0f, -3.0f};
    // Stored as 16-bit: 0.5 × 32767 = 16383.5 is kept as 16383 and -1.0 as -32767, while 2.0 and
    // -3.0 clamp to 32767 and -32768. Reading divides by 32768.
    resampler.SetLastFrame(in);
    f32 out[4];
    resampler.GetLastFrame(out);
    EXPECT_EQ(out[0], 16383 / 32768.0f);
    EXPECT_EQ(out[1], -32767 / 32768.0f);
    EXPECT_EQ(out[2], 32767 / 32768.0f);
    EXPECT_EQ(out[3], -1.0f);
    // A change of format keeps the frame; float holds it as it is.
    ASSERT_EQ(resampler.ChangeFormat(Format(48000, AuChannelConfig::Anonymous(4), 32), 0, 48000),
              AuResultSuccess);
    f32 again[4];
    resampler.GetLastFrame(again);
    EXPECT_EQ(memcmp(out, again, sizeof(out)), 0);
}

TEST_F(ResamplerTest, SpeedAndFormatChanges) {
    CAuResampler resampler;
    ASSERT_EQ(resampler.Init(Format(44100, AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO), 16), 48000),
              AuResultSuccess);
    // GetSpeed reports the pitch factor alone: 1200 cents gives 2.0 even though the rate ratio is
    // 0.91875.
    resampler.SetPitch(1200, false);
    EXPECT_NEAR(resampler.GetSpeed(), 2.0f, 1e-4f);
    // The same rate: the step stays; another rate: the step is recomputed at once for the pitch.
    ASSERT_EQ(resampler.ChangeFormat(Format(44100, AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO), 16),
                                     1200, 48000),
              AuResultSuccess);
    EXPECT_EQ(resampler.Column(), 1);
    // 2 × 0.91875 × 65536 + 0.5 = 120422.9, so the step is 120422.
    EXPECT_EQ(resampler.Step(), static_cast<u32>(2 * 0.91875f * 65536 + 0.5f));
    ASSERT_EQ(resampler.ChangeFormat(Format(24000, AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO), 32),
                                     1200, 48000),
              AuResultSuccess);
    EXPECT_EQ(resampler.Column(), 5);
    // 24000 / 48000 × 2 is exactly 1.0, so the step lands on 0x10000.
    EXPECT_EQ(resampler.Step(), 0x10000u);
    EXPECT_NEAR(resampler.GetSpeed(), 2.0f, 1e-4f);
}

namespace {

// Starts the full lower engine rather than using the pool fixture. TearDown restores the CPU
// override and kernel table after the base TearDown has run.
class ResamplerStartTest : public voicetest::VoicesTest {
protected:
    void TearDown() override {
        voicetest::VoicesTest::TearDown();
        CAuCpuInfo::SetForTest(nullptr);
        CAuResampler::InitKernels();
    }
};

} // namespace

TEST_F(ResamplerStartTest, LowerEngineStartChoosesTheCopiesByProcessorFeatureTwo) {
    ScalarCpu scalar;
    CAuCpuInfo::SetForTest(&scalar);
    // Starting the lower engine rebuilds the kernel table from the CPU info in force, with no
    // InitKernels call from the test.
    InitLowerEngine();
    EXPECT_EQ(g_pfResamplers[0], &AuResampleCopies::Copy16);
    EXPECT_EQ(g_pfResamplers[1], &AuResampleCopies::Copy16Stereo);
    // Term between the two starts makes the second start a fresh one.
    CAuLowerEngine::Term();
    Sse2Cpu sse2;
    CAuCpuInfo::SetForTest(&sse2);
    InitLowerEngine();
    EXPECT_EQ(g_pfResamplers[0], &AuResampleCopies::Copy16Simd);
    EXPECT_EQ(g_pfResamplers[1], &AuResampleCopies::Copy16StereoSimd);
}
