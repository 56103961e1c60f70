/*
 * Tests the audio mixing kernels. It covers interleaving by speaker mask, the stereo and
 * single-channel gain ramps, float to 16-bit capture conversion, and the matrix mix. The vector
 * kernels are mostly compared with their AuMixReference versions on seeded random data, within a
 * small tolerance. The remaining tests use constant fills, so the expected values can be written
 * out exactly. InterleavedOrder tags each planar channel with its own number, so the output shows
 * where each channel landed. FillRandom lets two destinations start out identical.
 */
#include "VoiceTestSupport.h"

#include "voices/AuMixKernels.h"

#include <limits>
#include <random>
#include <vector>

using voicetest::TestBuffer;

namespace {

// Frames per buffer in the longer tests. Because 1024 is a power of two, a 1/kFrames ramp step and
// its multiples are exact in float.
constexpr u16 kFrames = 1024;

// Planar channel c holds c + 1 everywhere, so an interleaved frame shows where each came from.
std::vector<f32> InterleavedOrder(u32 mask) {
    // With a constant gain of 1.0 on a zeroed destination, the interleaved output is exactly the
    // source, so each value names its planar channel.
    const AuChannelConfig config = AuChannelConfig::Standard(mask);
    TestBuffer src(config, 8);
    for (u32 c = 0; c < config.NumChannels(); ++c)
        src.Fill(c, static_cast<f32>(c + 1));
    TestBuffer dst(config, 8);
    for (u32 c = 0; c < config.NumChannels(); ++c)
        dst.Fill(c, 0.0f);
    AuRamp ramp;
    ramp.Set(8);
    MixChannelsByMask(ramp, src.buffer, dst.buffer, 1.0f, 1.0f);
    // Only the first interleaved frame is read back. The source is constant, so every frame holds
    // the same values.
    return std::vector<f32>(dst.buffer.pData, dst.buffer.pData + config.NumChannels());
}

// Seeded, so two buffers filled with the same seed hold identical samples drawn from [-1, 1).
void FillRandom(TestBuffer& buffer, u32 seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<f32> sample(-1.0f, 1.0f);
    // Writes NumChannels × uMaxFrames floats from pData onward, covering every frame rather than
    // only the valid ones.
    for (u32 i = 0; i < buffer.buffer.NumChannels() * buffer.buffer.uMaxFrames; ++i)
        buffer.buffer.pData[i] = sample(random);
}

} // namespace

// For 0x60F, planar channel 5 (value 6) lands at position 3, and channels 3 and 4 shift to
// positions 4 and 5. The hex mask printed on failure names the case.
TEST(MixKernelsTest, EachMaskReachesItsKernelWithTheOutputChannelOrder) {
    const struct {
        u32 mask;
        std::vector<f32> order; // planar channel + 1 per interleaved position
    } cases[] = {
        {0x3, {1, 2}},
        {0x60F, {1, 2, 3, 6, 4, 5}},       // FL FR FC LFE SL SR
        {0x63F, {1, 2, 3, 8, 4, 5, 6, 7}}, // FL FR FC LFE BL BR SL SR
        {0x4, {1}},
        {0x33, {1, 2, 3, 4}}, // 4.0 keeps its planar order
        {0x607, {1, 2, 3, 4, 5}},
        {0x3F, {1, 2, 3, 6, 4, 5}}, // the generic kernel moves an LFE like the 5.1 kernel
    };
    for (const auto& c : cases)
        EXPECT_EQ(InterleavedOrder(c.mask), c.order) << std::hex << c.mask;
}

// Both destinations are filled with seed 7 before mixing, so the comparison also checks that the
// kernel adds onto what is already there instead of overwriting it.
TEST(MixKernelsTest, VectorInterleaversEqualTheReferenceOnRandomData) {
    for (u32 mask : {0x3u, 0x60Fu, 0x63Fu, 0x4u, 0x33u}) {
        const AuChannelConfig config = AuChannelConfig::Standard(mask);
        TestBuffer src(config, kFrames);
        FillRandom(src, mask);
        TestBuffer kernel(config, kFrames);
        TestBuffer reference(config, kFrames);
        FillRandom(kernel, 7);
        FillRandom(reference, 7);
        AuRamp ramp;
        ramp.Set(kFrames);
        MixChannelsByMask(ramp, src.buffer, kernel.buffer, 0.25f, 0.9f);
        // The reference takes the ramp as a start gain plus a per-frame step, here (0.9 − 0.25)
        // times the ramp's fInvFrames.
        AuMixReference::InterleaveRamp(src.buffer, kFrames, reference.buffer.pData, 0.25f,
                                       (0.9f - 0.25f) * ramp.fInvFrames);
        for (u32 i = 0; i < config.NumChannels() * kFrames; ++i)
            ASSERT_NEAR(kernel.buffer.pData[i], reference.buffer.pData[i], 5e-6f)
                << std::hex << mask << " " << i;
    }
}

// The gain starts at 0 and grows by 1/1024 per frame, so frame i gets i/1024. The last frame,
// 1023, gets 1023/1024 and the ramp never reaches 1.
TEST(MixKernelsTest, StereoRampFromZeroToOneEndsAtOneStepBelowOne) {
    const AuChannelConfig stereo = AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO);
    TestBuffer src(stereo, kFrames);
    src.Fill(0, 1.0f);
    src.Fill(1, 1.0f);
    TestBuffer dst(stereo, kFrames);
    dst.Fill(0, 0.0f);
    dst.Fill(1, 0.0f);
    AuRamp ramp;
    ramp.Set(kFrames);
    InterleaveStereoRamp(ramp, src.buffer, dst.buffer.pData, 0.0f, 1.0f / kFrames);
    EXPECT_EQ(dst.buffer.pData[0], 0.0f);
    // Index 2 × 1024 − 2 is the left sample of the last frame, and the index after it is the right
    // sample.
    EXPECT_EQ(dst.buffer.pData[2 * kFrames - 2], 1023.0f / 1024.0f);
    EXPECT_EQ(dst.buffer.pData[2 * kFrames - 1], 1023.0f / 1024.0f);
}

// Mixing 0.25 and then 0.5 onto zero gives exactly 0.75. A kernel that stored instead of added
// would leave 0.5.
TEST(MixKernelsTest, InterleaversAddSoTwoBussesAreBothHeard) {
    const AuChannelConfig config = AuChannelConfig::Standard(AU_SPEAKER_SETUP_5POINT1);
    TestBuffer a(config, 16), b(config, 16), dst(config, 16);
    for (u32 c = 0; c < 6; ++c) {
        a.Fill(c, 0.25f);
        b.Fill(c, 0.5f);
        dst.Fill(c, 0.0f);
    }
    AuRamp ramp;
    ramp.Set(16);
    MixChannelsByMask(ramp, a.buffer, dst.buffer, 1.0f, 1.0f);
    MixChannelsByMask(ramp, b.buffer, dst.buffer, 1.0f, 1.0f);
    for (u32 i = 0; i < 6 * 16; ++i)
        ASSERT_EQ(dst.buffer.pData[i], 0.75f) << i;
}

// Starting at −0.5 with a step of 0.001, the gain crosses zero near frame 500, so the comparison
// covers negative, zero and positive gains.
TEST(MixKernelsTest, MixChannelRampEqualsTheReferenceAndStartZeroStepZeroTouchesNothing) {
    TestBuffer src(AuChannelConfig::Anonymous(1), kFrames);
    TestBuffer kernel(AuChannelConfig::Anonymous(1), kFrames);
    TestBuffer reference(AuChannelConfig::Anonymous(1), kFrames);
    FillRandom(src, 3);
    FillRandom(kernel, 4);
    FillRandom(reference, 4);
    MixChannelRamp(src.buffer.pData, kernel.buffer.pData, -0.5f, 0.001f, kFrames);
    AuMixReference::MixChannelRamp(src.buffer.pData, reference.buffer.pData, -0.5f, 0.001f, kFrames);
    for (u32 i = 0; i < kFrames; ++i)
        ASSERT_NEAR(kernel.buffer.pData[i], reference.buffer.pData[i], 5e-6f) << i;

    // Even a source of infinities leaves the destination as it was.
    src.Fill(0, INFINITY);
    const std::vector<f32> before(kernel.buffer.pData, kernel.buffer.pData + kFrames);
    // Since infinity times zero is NaN, an unchanged destination shows that no multiply reached it
    // when both start and step are zero.
    MixChannelRamp(src.buffer.pData, kernel.buffer.pData, 0.0f, 0.0f, kFrames);
    EXPECT_EQ(std::vector<f32>(kernel.buffer.pData, kernel.buffer.pData + kFrames), before);
}

// Start and end gain are both 0.5, so every sample is 0.5 × 0.5 = 0.25, with no ramp to blur the
// exact comparison.
TEST(MixKernelsTest, CentreOnlyWithAZeroStepMultipliesByTheStartGain) {
    const AuChannelConfig mono = AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO);
    TestBuffer src(mono, 64), dst(mono, 64);
    src.Fill(0, 0.5f);
    dst.Fill(0, 0.0f);
    AuRamp ramp;
    ramp.Set(64);
    MixChannelsByMask(ramp, src.buffer, dst.buffer, 0.5f, 0.5f);
    for (u32 i = 0; i < 64; ++i)
        ASSERT_EQ(dst.buffer.pData[i], 0.25f);
}

// Every road of the capture conversion gives a sample the same value: the stereo vector kernel, the
// stereo frames it leaves to the plain loop, and the plain loop that 5.1 and 7.1 captures take.
TEST(MixKernelsTest, SixteenBitConversionScalesLimitsAndRoundsAndSilencesWhatIsNotANumber) {
    // The cases show a scale of 32767: −1.0 maps to −32767, while −1.5 and −infinity clamp to
    // −32768. 0.5 becomes 16383.5 and rounds to 16384. Either NaN gives 0.
    constexpr f32 kInf = std::numeric_limits<f32>::infinity();
    constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
    const struct {
        f32 sample;
        i16 expected;
    } cases[] = {{1.0f, 32767}, {-1.0f, -32767}, {-1.5f, -32768}, {1.5f, 32767}, {0.5f, 16384},
                 {0.0f, 0},     {kInf, 32767},   {-kInf, -32768}, {kNaN, 0},     {-kNaN, 0}};
    // Six stereo frames are not a multiple of four, which sends the last two frames past the
    // four-frame vector path.
    const struct {
        const char* name;
        u32 mask;
        u32 frames;
        bool reference;
    } roads[] = {
        {"stereo, four frames at a time", AU_SPEAKER_SETUP_STEREO, 8, false},
        {"stereo, the plain loop", AU_SPEAKER_SETUP_STEREO, 8, true},
        {"stereo, frames no multiple of four", AU_SPEAKER_SETUP_STEREO, 6, false},
        {"5.1", AU_SPEAKER_SETUP_5POINT1, 8, false},
        {"7.1", AU_SPEAKER_SETUP_7POINT1, 8, false},
    };
    for (const auto& road : roads) {
        const AuChannelConfig config = AuChannelConfig::Standard(road.mask);
        for (const auto& c : cases) {
            TestBuffer src(config, 8);
            for (u32 channel = 0; channel < config.NumChannels(); ++channel)
                src.Fill(channel, c.sample);
            // Zeroed and 16-byte aligned. The 64 slots cover eight channels × eight frames, the
            // largest road.
            alignas(16) i16 out[8 * 8] = {};
            if (road.reference)
                AuMixReference::ConvertTo16Bit(src.buffer.pData, 8, out, road.frames, config, 1.0f, 1.0f);
            else
                ConvertTo16Bit(src.buffer.pData, 8, out, road.frames, config, 1.0f, 1.0f);
            // Only channels × frames samples are checked, so slots the road leaves unwritten are
            // ignored.
            const size_t samples = config.NumChannels() * road.frames;
            EXPECT_EQ(std::vector<i16>(out, out + samples), std::vector<i16>(samples, c.expected))
                << road.name << ", " << c.sample;
        }
    }
}

TEST(MixKernelsTest, SixteenBitConversionAddsWithSaturationAndMatchesTheReference) {
    for (u32 mask : {0x3u, 0x60Fu}) {
        const AuChannelConfig config = AuChannelConfig::Standard(mask);
        TestBuffer src(config, kFrames);
        FillRandom(src, 11);
        std::vector<i16> kernel(config.NumChannels() * kFrames + 8), reference(kernel.size());
        // Rounds the kernel's pointer up to a 16-byte boundary. The eight spare i16, 16 bytes,
        // keep the aligned range inside the vector.
        i16* k = reinterpret_cast<i16*>((reinterpret_cast<uintptr_t>(kernel.data()) + 15) & ~uintptr_t{15});
        ConvertTo16Bit(src.buffer.pData, kFrames, k, kFrames, config, 1.0f, 0.5f);
        AuMixReference::ConvertTo16Bit(src.buffer.pData, kFrames, reference.data(), kFrames, config, 1.0f,
                                       0.5f);
        for (u32 i = 0; i < config.NumChannels() * kFrames; ++i)
            ASSERT_NEAR(k[i], reference[i], 1) << i;
    }
    const AuChannelConfig stereo = AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO);
    TestBuffer loud(stereo, 8);
    loud.Fill(0, 0.75f);
    loud.Fill(1, -0.75f);
    alignas(16) i16 out[16] = {};
    // 0.75 converts to 24575, and adding it twice would give 49150, which saturates at 32767. The
    // negative channel saturates at −32768 the same way.
    ConvertTo16Bit(loud.buffer.pData, 8, out, 8, stereo, 1.0f, 1.0f);
    ConvertTo16Bit(loud.buffer.pData, 8, out, 8, stereo, 1.0f, 1.0f);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], -32768);
}

TEST(MixKernelsTest, MixNChannelsSetsTheLfeApart) {
    const AuChannelConfig surround = AuChannelConfig::Standard(AU_SPEAKER_SETUP_5POINT1);
    const AuChannelConfig stereo = AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO);
    // Source 5.1 with channel c = c + 1; a matrix that sends every input to every output at 0.5.
    TestBuffer src(surround, 16);
    for (u32 c = 0; c < 6; ++c)
        src.Fill(c, static_cast<f32>(c + 1));
    // Six rows, each AuMatrixRowStride(6) wide. Every entry is 0.5, so any routing difference
    // comes from the kernel, not the matrix.
    std::vector<f32> matrix(6 * AuMatrixRowStride(6), 0.5f);

    TestBuffer both(surround, 16);
    for (u32 c = 0; c < 6; ++c)
        both.Fill(c, 0.0f);
    both.buffer.uValidFrames = 0;
    // Passing the same matrix as previous and current leaves nothing to ramp, so every frame gets
    // the full coefficients.
    MixNChannels(src.buffer, both.buffer, {1.0f, 1.0f}, matrix.data(), matrix.data(), 1.0f / 16, 16);
    // Each non-LFE output hears the five non-LFE inputs (1+2+3+4+5) x 0.5; the LFE only the LFE.
    for (u32 c = 0; c < 5; ++c)
        EXPECT_FLOAT_EQ(both.buffer.GetChannel(c)[5], 7.5f) << c;
    // The LFE output hears only the LFE input: 6 × 0.5 = 3.
    EXPECT_FLOAT_EQ(both.buffer.GetLFE()[5], 3.0f);
    EXPECT_EQ(both.buffer.uValidFrames, 16);

    std::vector<f32> toStereo(6 * AuMatrixRowStride(2), 0.5f);
    TestBuffer one(stereo, 16);
    one.Fill(0, 0.0f);
    one.Fill(1, 0.0f);
    // Down to stereo the LFE input is dropped: 7.5, not (1 + 2 + 3 + 4 + 5 + 6) × 0.5 = 10.5.
    MixNChannels(src.buffer, one.buffer, {1.0f, 1.0f}, toStereo.data(), toStereo.data(), 1.0f / 16, 16);
    EXPECT_FLOAT_EQ(one.buffer.GetChannel(0)[3], 7.5f);
    EXPECT_FLOAT_EQ(one.buffer.GetChannel(1)[3], 7.5f);
}

TEST(MixKernelsTest, MixNChannelsRampsFromThePreviousToTheCurrentMatrix) {
    const AuChannelConfig mono = AuChannelConfig::Anonymous(1);
    TestBuffer src(mono, 8), dst(mono, 8);
    src.Fill(0, 1.0f);
    dst.Fill(0, 0.0f);
    const f32 previous[4] = {0.0f};
    const f32 current[4] = {1.0f};
    // The coefficient climbs from 0 by 1/8 per frame and is scaled by the gain pair to 0.5 × i /
    // 8. Frame 4, for example, gives 0.25.
    MixNChannels(src.buffer, dst.buffer, {1.0f, 0.5f}, previous, current, 1.0f / 8, 8);
    for (u32 i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ(dst.buffer.pData[i], 0.5f * i / 8) << i;
}
