// Replays the effects' fuzz target on typical blocks of each effect, at every host shape: whole,
// cut short, with each word of the block replaced by extreme values, and with every allocation in
// turn failing. Whatever the block, the effect starts or refuses with a clear result, plays only
// finite samples and gives back every block it took.
#include "fuzz/EffectsFuzz.h"

#include <AU/AuEffectBlocks.h>

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<u8>;

template <typename Block> Bytes Write(const Block& block) {
    Bytes bytes(Block::kSize);
    AuWriteBlock(block, bytes.data());
    return bytes;
}

// One typical block per effect, in the target's order.
std::vector<Bytes> TypicalBlocks() {
    AuDelayBlock delay;
    delay.fDelayTime = 0.25f, delay.fFeedback = 40, delay.fWetDryMix = 50, delay.fOutputLevel = -3;
    delay.uFeedbackEnabled = 1;
    AuRoomReverbBlock reverb;
    reverb.fDecayTime = 1.5f, reverb.fDampingRatio = 0.8f, reverb.fDiffusion = 80, reverb.fStereoWidth = 180;
    for (u32 k = 0; k < AuRoomReverbBlock::kNumFilters; ++k)
        reverb.aFilters[k] = {-3, 1000.0f * f32(k + 1), 1, k, k + 1};
    reverb.fLFELevel = -96, reverb.fERLevel = -20, reverb.fReverbLevel = -20, reverb.uEREnabled = 1;
    reverb.uPattern = 5, reverb.fPreDelay = 10, reverb.fERSize = 50, reverb.fRearDelay = 5;
    reverb.fRoomSize = 60, reverb.fRoomShape = 50, reverb.uDensity = 100, reverb.uEQEnabled = 1;
    reverb.fLFEInputLevel = -96;
    for (f32& t : reverb.afTuning)
        t = 0.5f;
    AuStereoDelayBlock stereo;
    stereo.fLeftDelayTime = 0.3f, stereo.fLeftFeedback = -6, stereo.fLeftToRightFeedback = -20;
    stereo.uRightInput = 1, stereo.fRightDelayTime = 0.4f, stereo.fRightFeedback = -6;
    stereo.fRightToLeftFeedback = -20, stereo.iFilterType = 1, stereo.fFilterFrequency = 2000;
    stereo.fFilterQ = 0.7f, stereo.fWetLevel = -3, stereo.uFeedbackEnabled = 1,
    stereo.uCrossFeedbackEnabled = 1;
    return {Write(delay), Write(reverb), Write(stereo)};
}

Bytes Input(u8 effect, u8 channels, u8 rate, u8 failAfter, u8 sendMode, const Bytes& block,
            const Bytes& replacement = {}) {
    Bytes input = {effect, channels, rate, failAfter, sendMode};
    input.insert(input.end(), block.begin(), block.end());
    input.insert(input.end(), replacement.begin(), replacement.end());
    return input;
}

void Check(const Bytes& input, const std::string& what) {
    static const std::set<AURESULT> allowed = {AuResultSuccess, AuResultFail, AuResultInvalidParameter,
                                               AuResultNoMemory};
    const effecttest::EffectRun run = effecttest::RunEffect(input.data(), input.size());
    for (AURESULT result : run.results)
        EXPECT_TRUE(allowed.count(result)) << what << ": " << result;
    EXPECT_TRUE(run.allFreed) << what;
    EXPECT_TRUE(run.finite) << what;
}

// The typical blocks at every channel layout, rate and host mode, and mid-play replaced by the
// others' blocks, which are long enough for any layout.
TEST(EffectsFuzzReplay, TypicalBlocksAtEveryHostShape) {
    const std::vector<Bytes> blocks = TypicalBlocks();
    for (u8 effect = 0; effect < 3; ++effect) {
        for (u8 channels = 0; channels < 7; ++channels) {
            for (u8 rate = 0; rate < 8; ++rate) {
                const std::string what = "effect " + std::to_string(effect) + " channels " +
                                         std::to_string(channels) + " rate " + std::to_string(rate);
                Check(Input(effect, channels, rate, 0xFF, rate % 2, blocks[effect]), what);
                Check(Input(effect, channels, rate, 0xFF, 0, blocks[effect], blocks[(effect + 1) % 3]),
                      what + " replaced");
            }
        }
    }
}

// A block short of its layout is refused, at the start and mid-play.
TEST(EffectsFuzzReplay, ShortBlocksAreRefused) {
    const std::vector<Bytes> blocks = TypicalBlocks();
    for (u8 effect = 0; effect < 3; ++effect) {
        const Bytes& block = blocks[effect];
        for (size_t length = 1; length < block.size(); ++length) {
            const Bytes cut(block.begin(), block.begin() + std::ptrdiff_t(length));
            const std::string what = "effect " + std::to_string(effect) + " cut at " + std::to_string(length);
            const Bytes first = Input(effect, 1, 3, 0xFF, 0, cut);
            const effecttest::EffectRun start = effecttest::RunEffect(first.data(), first.size());
            ASSERT_EQ(start.results.size(), 1u) << what;
            EXPECT_NE(start.results[0], AuResultSuccess) << what;
            EXPECT_TRUE(start.allFreed) << what;
            const Bytes second = Input(effect, 1, 3, 0xFF, 0, block, cut);
            const effecttest::EffectRun midPlay = effecttest::RunEffect(second.data(), second.size());
            ASSERT_EQ(midPlay.results.size(), 3u) << what;
            EXPECT_NE(midPlay.results[2], AuResultSuccess) << what;
            EXPECT_TRUE(midPlay.allFreed && midPlay.finite) << what;
        }
    }
}

// Where each field of a layout starts, and its size.
template <typename Block> std::vector<std::pair<size_t, size_t>> FieldsOf() {
    std::vector<std::pair<size_t, size_t>> fields;
    Block block{};
    size_t at = 0;
    Block::Fields(
        [&](const auto& value) {
            fields.push_back({at, sizeof(value)});
            at += sizeof(value);
        },
        block);
    return fields;
}

// Every field of every block set to values no authoring tool writes, at the start and mid-play.
TEST(EffectsFuzzReplay, ExtremeFields) {
    const std::vector<Bytes> blocks = TypicalBlocks();
    const std::vector<std::vector<std::pair<size_t, size_t>>> layouts = {
        FieldsOf<AuDelayBlock>(), FieldsOf<AuRoomReverbBlock>(), FieldsOf<AuStereoDelayBlock>()};
    const f32 inf = std::numeric_limits<f32>::infinity();
    const std::vector<u32> words = {std::bit_cast<u32>(inf),
                                    std::bit_cast<u32>(std::numeric_limits<f32>::quiet_NaN()),
                                    std::bit_cast<u32>(1e30f),
                                    std::bit_cast<u32>(-1e30f),
                                    std::bit_cast<u32>(1e6f),
                                    0u,
                                    0xFFFFFFFFu,
                                    0x80000000u};
    for (u8 effect = 0; effect < 3; ++effect) {
        for (const auto& [at, size] : layouts[effect]) {
            for (u32 word : words) {
                Bytes changed = blocks[effect];
                for (size_t i = 0; i < size; ++i)
                    changed[at + i] = u8(word >> (8 * i));
                const std::string what = "effect " + std::to_string(effect) + " field at " +
                                         std::to_string(at) + " = " + std::to_string(word);
                Check(Input(effect, 3, 3, 0xFF, 0, changed), what);
                Check(Input(effect, 1, 5, 0xFF, 1, blocks[effect], changed), what + " mid-play");
            }
        }
    }
}

// Every allocation in turn fails: the effect refuses to start or plays on, and gives back all it took.
TEST(EffectsFuzzReplay, EachAllocationFailing) {
    const std::vector<Bytes> blocks = TypicalBlocks();
    for (u8 effect = 0; effect < 3; ++effect) {
        bool someStarted = false;
        for (int failAfter = 0; failAfter < 255; ++failAfter) {
            const Bytes input = Input(effect, 3, 3, u8(failAfter), 0, blocks[effect], blocks[effect]);
            Check(input, "effect " + std::to_string(effect) + " failing after " + std::to_string(failAfter));
            const effecttest::EffectRun run = effecttest::RunEffect(input.data(), input.size());
            someStarted = someStarted || run.results.size() == 3;
        }
        EXPECT_TRUE(someStarted) << "effect " << int(effect) << " never started with 254 allocations";
    }
}

// What the fuzzer found: a delay line of a few samples with a feedback far beyond 100 percent grew
// each pass until it held infinities. The found input (1 Hz, a delay of 1e24 s, which the longest
// delay bounds, and 1e22 percent) and lines of 48 samples with either sign.
TEST(EffectsFuzzReplay, FeedbackBeyondAHundredPercent) {
    const auto delay = [](f32 seconds, f32 feedbackPercent) {
        AuDelayBlock block;
        block.fDelayTime = seconds, block.fFeedback = feedbackPercent, block.fWetDryMix = 50;
        block.uFeedbackEnabled = 1;
        return Write(block);
    };
    const struct {
        u8 rate;
        f32 seconds, percent;
    } cases[] = {{7, 1e24f, 1e22f}, {3, 0.001f, 1e6f}, {3, 0.001f, -1e6f}, {3, 0.001f, 1e30f}};
    for (const auto& c : cases) {
        const std::string what =
            "delay " + std::to_string(c.seconds) + " s, feedback " + std::to_string(c.percent);
        Check(Input(0, 1, c.rate, 0xFF, 0, delay(c.seconds, c.percent)), what);
        Check(Input(0, 1, c.rate, 0xFF, 1, delay(c.seconds, 50), delay(c.seconds, c.percent)),
              what + " mid-play");
    }
}

// Its next finds: a delay's wet mix and output level far out of range together (1e29 percent and
// dB: the found input), and stereo delays whose feedback or cross-feedback is far above 0 dB.
TEST(EffectsFuzzReplay, LevelsMixesAndStereoFeedbackOutOfRange) {
    AuDelayBlock delay;
    delay.fDelayTime = delay.fFeedback = delay.fWetDryMix = delay.fOutputLevel = 2.97e29f;
    delay.uFeedbackEnabled = delay.uProcessLFE = 0x70;
    Check(Input(0, 1, 0, 0xFF, 0, Write(delay)), "delay, every value 2.97e29");
    const auto stereo = [](f32 feedbackDb, f32 crossDb) {
        AuStereoDelayBlock block;
        block.fLeftDelayTime = block.fRightDelayTime = 0.001f;
        block.fLeftFeedback = block.fRightFeedback = feedbackDb;
        block.fLeftToRightFeedback = block.fRightToLeftFeedback = crossDb;
        block.uRightInput = 1, block.fFilterFrequency = 2000, block.fFilterQ = 0.7f;
        block.uFeedbackEnabled = block.uCrossFeedbackEnabled = 1;
        return Write(block);
    };
    const struct { f32 feedbackDb, crossDb; } cases[] = {{200, -96}, {1e30f, -96}, {-96, 200}, {40, 40}};
    for (const auto& c : cases) {
        const std::string what = "stereo delay, feedback " + std::to_string(c.feedbackDb) + " dB, cross " +
                                 std::to_string(c.crossDb) + " dB";
        Check(Input(2, 1, 3, 0xFF, 0, stereo(c.feedbackDb, c.crossDb)), what);
        Check(Input(2, 3, 3, 0xFF, 0, stereo(-6, -20), stereo(c.feedbackDb, c.crossDb)), what + " mid-play");
    }
}

// And equaliser filters boosting far beyond any level (the found input: the reverb's second filter, a
// low shelf on the early reflections, at 5.4e16 dB), of every type, in the reverb and the stereo delay.
TEST(EffectsFuzzReplay, FilterGainsOutOfRange) {
    const std::vector<Bytes> blocks = TypicalBlocks();
    for (u32 type = 0; type < 9; ++type) {
        for (f32 gainDb : {5.404e16f, 1e30f, 200.0f}) {
            const std::string what =
                "filter type " + std::to_string(type) + " at " + std::to_string(gainDb) + " dB";
            AuRoomReverbBlock reverb;
            AuReadBlock(blocks[1].data(), AuRoomReverbBlock::kSize, reverb);
            reverb.aFilters[1] = {gainDb, 1000, 2, 1, type};
            Check(Input(1, 1, 3, 0xFF, 0, Write(reverb)), "reverb " + what);
            AuStereoDelayBlock stereo;
            AuReadBlock(blocks[2].data(), AuStereoDelayBlock::kSize, stereo);
            stereo.iFilterType = i32(type), stereo.fFilterGain = gainDb;
            Check(Input(2, 1, 3, 0xFF, 0, Write(stereo)), "stereo delay " + what);
        }
    }
}

// And a reverb whose stereo width is far outside 0 to 180 degrees, its level loud (the found input:
// -1.74e38 degrees at 131073 dB, 7.1 at 96 kHz on a send).
TEST(EffectsFuzzReplay, StereoWidthOutOfRange) {
    const std::vector<Bytes> blocks = TypicalBlocks();
    for (f32 degrees : {-1.74e38f, 1e30f, -1000.0f, 1000.0f}) {
        AuRoomReverbBlock reverb;
        AuReadBlock(blocks[1].data(), AuRoomReverbBlock::kSize, reverb);
        reverb.fStereoWidth = degrees, reverb.fReverbLevel = 131073, reverb.fFrontLevel = 96;
        const std::string what = "width " + std::to_string(degrees);
        Check(Input(1, 3, 4, 0xFF, 1, Write(reverb)), what);
        Check(Input(1, 1, 3, 0xFF, 0, blocks[1], Write(reverb)), what + " mid-play");
    }
}

// And a delay whose wet mix is far outside 0 to 100 percent: the found input, a loud block replaced
// mid-play by one with a mix of -1.75e38 percent, in mono at 8 kHz.
TEST(EffectsFuzzReplay, WetMixOutOfRange) {
    const auto delay = [](f32 mixPercent, f32 levelDb) {
        AuDelayBlock block;
        block.fDelayTime = block.fFeedback = 5.02e33f, block.fWetDryMix = mixPercent,
        block.fOutputLevel = levelDb;
        block.uFeedbackEnabled = 1;
        return Write(block);
    };
    for (f32 mix : {-1.75e38f, 1.75e38f, -1000.0f, 1000.0f}) {
        const std::string what = "mix " + std::to_string(mix);
        Check(Input(0, 0, 0, 0xFF, 0, delay(5.02e33f, 5.02e33f), delay(mix, -2)), what + " mid-play");
        Check(Input(0, 0, 0, 0xFF, 0, delay(mix, 96)), what);
    }
}

} // namespace
