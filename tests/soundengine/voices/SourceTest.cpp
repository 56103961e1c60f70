/*
 * Checks the engine's sound sources against media built in memory by bankgen: loop resolution, PCM
 * and ADPCM playback and decoding, seeking, markers, envelope data, the source factory, relocation
 * and rejection of malformed media. Most tests build a wave, wrap it in a CAuPcmBankSource or
 * CAuAdpcmBankSource over an instance from the pool fixture, call StartStream, then pull buffers,
 * seek or skip and compare against the signal or the encoder's own decoding. Tests that need
 * marker, duration or position callbacks install a local CAuPlayingMgr or CAuPositionRepository
 * through the globals and clear the globals before terminating them. Several tests end by checking
 * that the pool holds no more memory than it did at the start.
 */
#include "core/AuPlayingMgr.h"
#include "core/AuPositionRepository.h"
#include "voices/AuFileSources.h"
#include "voices/AuPlaybackInstance.h"
#include "voices/AuSourceBase.h"
#include "voices/AuSourcePluginHost.h"

#include "LowerEnginePoolTest.h"
#include "VoiceTestSupport.h"

#include <AuMemoryAutoStream.h>
#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using bankgen::Bytes;
using bankgen::Malformed;

// No-op callback, registered only so the playing ID accepts the marker flag; the marker test reads
// markers from the buffers, not from callbacks.
void IgnoreCallback(AuCallbackType, AuCallbackInfo*) {}

// Fixture over the pool test; the tests below pass a loop count to Instance (0 meaning endless)
// and compare Used() with m_usedAtStart to check that sources give back what they took.
class SourceTest : public voicetest::LowerEnginePoolTest {
protected:
    // Result of one Pull: interleaved samples from every delivered buffer, the frame count of each
    // buffer in order, and the last buffer state seen.
    struct Pass {
        std::vector<i16> samples;
        std::vector<u32> frames;
        AURESULT state = AuResultDataReady;
    };
    // Pulls until the source ends or fails, or `limit` buffers.
    static Pass Pull(CAuSourceBase& source, u16 maxFrames, u32 channels, u32 limit = 1000) {
        // The state starts at DataReady so that the loop runs at least once.
        Pass pass;
        for (u32 n = 0; n < limit && pass.state == AuResultDataReady; ++n) {
            AuPipelineBuffer buffer;
            buffer.uMaxFrames = maxFrames;
            source.GetBuffer(buffer);
            pass.state = buffer.eState;
            const i16* data = reinterpret_cast<const i16*>(buffer.pData);
            // Samples are kept only from ready or final buffers, so a failing buffer ends the pass
            // without adding data.
            if (buffer.eState == AuResultDataReady || buffer.eState == AuResultNoMoreData) {
                pass.samples.insert(pass.samples.end(), data, data + buffer.uValidFrames * channels);
                pass.frames.push_back(buffer.uValidFrames);
            }
            // Markers are freed and the buffer released on every iteration, after the copy,
            // because pData belongs to the source until ReleaseBuffer.
            buffer.FreeMarkers();
            source.ReleaseBuffer();
        }
        return pass;
    }
};

// Builds an interleaved 16-bit test signal at 48 kHz: channel i is a chirp from 100 + 300 * i Hz
// up to 5000 Hz at amplitude 0.6, so each channel differs and sample order errors show.
std::vector<i16> Signal(u32 frames, u16 channels) {
    std::vector<std::vector<float>> c;
    for (u16 i = 0; i < channels; ++i)
        c.push_back(bankgen::Chirp(100 + 300 * i, 5000, frames / 48000.0, 48000, 0.6));
    return bankgen::ToPcm16(c);
}

// What the engine's decoder must give: the encoder's own reconstruction.
std::vector<i16> AdpcmReference(const std::vector<i16>& samples, u16 channels) {
    // The third argument receives the decoded samples; the encoded bytes it returns are not needed
    // here.
    std::vector<i16> decoded;
    bankgen::EncodeAdpcm(samples, channels, &decoded);
    return decoded;
}

// Returns the interleaved frames from..to inclusive; for example from 200 to 699 with 2 channels
// gives 500 frames, that is 1000 samples.
std::vector<i16> Frames(const std::vector<i16>& all, u32 from, u32 to, u16 channels) {
    return std::vector<i16>(all.begin() + from * channels, all.begin() + (to + 1) * channels);
}

TEST(SourceLoopTest, ResolveLoopTable) {
    struct Case {
        u64 p;
        u32 start, end;
        u16 count;
        u32 position;
        u16 remaining;
    };
    // Each case is absolute position p, inclusive loop [start, end], pass count (0 endless), then
    // the expected position and passes left. For loop [100, 199] and 3 passes, p 450 is past all
    // three passes (positions 100 to 399), so 450 - 200 = 250 with 1 pass left. For 2^32 + 100
    // endless, (2^32 + 100 - 100) mod 100 = 96, giving 196.
    const Case cases[] = {
        {500, 100, 199, 1, 500, 1}, // plays once: no loop
        {150, 100, 199, 3, 150, 3}, // inside the first pass
        {250, 100, 199, 3, 150, 2}, // one pass skipped
        {350, 100, 199, 3, 150, 1},
        {450, 100, 199, 3, 250, 1}, // beyond all passes: past the loop end in the last one
        {450, 100, 199, 0, 150, 0}, // infinite
        {100000, 100, 199, 0, 100, 0},
        {250, 100, 100, 3, 250, 3}, // an empty loop region resolves nothing
        {50, 100, 199, 3, 50, 3},
        {0x100000064, 100, 199, 0, 196, 0},        // 2^32 + 100, beyond 32 bits
        {0x200000000, 100, 199, 3, 0xFFFFFFFF, 1}, // past the last pass and 32 bits: clamped
    };
    for (const Case& c : cases) {
        u32 position;
        u16 remaining;
        CAuSourceBase::ResolveLoop(c.p, c.start, c.end, c.count, position, remaining);
        EXPECT_EQ(position, c.position) << c.p << " " << c.count;
        EXPECT_EQ(remaining, c.remaining) << c.p << " " << c.count;
    }
}

// Loop [200, 699] with 3 passes: the first pass plays 0..699, the second 200..699, the last
// 200..999. That is 700 + 500 + 800 = 2000 frames, which is the duration checked below.
TEST_F(SourceTest, PcmPlaysItsLoopPassesThenToTheEnd) {
    const std::vector<i16> samples = Signal(1000, 2);
    bankgen::WaveOptions o;
    o.loop = true, o.loopStart = 200, o.loopEnd = 699;
    const Bytes media = bankgen::MakePcmWave(samples, 2, 48000, o);
    auto instance = Instance(3);
    CAuPcmBankSource source(instance.get(), media.data(), u32(media.size()));
    ASSERT_EQ(source.StartStream(), AuResultSuccess);
    EXPECT_EQ(instance->GetMediaFormat().uSampleRate, 48000u);
    EXPECT_EQ(instance->GetMediaFormat().config.uWord, 0x3102u);
    EXPECT_FLOAT_EQ(source.GetDuration(), (500.0f * 2 + 1000.0f) * 1000.0f / 48000.0f);
    const Pass pass = Pull(source, 256, 2);
    EXPECT_EQ(pass.state, AuResultNoMoreData);
    // Starts with the first pass, then adds two more passes; only the last (i == 1) runs on to the
    // final frame 999.
    std::vector<i16> expected = Frames(samples, 0, 699, 2);
    for (int i = 0; i < 2; ++i) {
        const std::vector<i16> more = Frames(samples, 200, i == 1 ? 999 : 699, 2);
        expected.insert(expected.end(), more.begin(), more.end());
    }
    EXPECT_EQ(pass.samples, expected);
    source.StopStream();
}

// With a loop count of 0 the loop never ends, so GetDuration returns 0 and fifty buffers of 64
// frames still come back DataReady.
TEST_F(SourceTest, AnInfiniteLoopHasNoDuration) {
    bankgen::WaveOptions o;
    o.loop = true, o.loopStart = 10, o.loopEnd = 20;
    const Bytes media = bankgen::MakePcmWave(Signal(100, 1), 1, 48000, o);
    auto instance = Instance(0);
    CAuPcmBankSource source(instance.get(), media.data(), u32(media.size()));
    ASSERT_EQ(source.StartStream(), AuResultSuccess);
    EXPECT_EQ(source.GetDuration(), 0.0f);
    EXPECT_EQ(Pull(source, 64, 1, 50).state, AuResultDataReady); // still looping
}

TEST_F(SourceTest, BadMediaAreRefused) {
    struct Case {
        Malformed kind;
        AURESULT pcm;
    };
    // Expected StartStream result of the PCM bank source for each malformed kind. Header faults
    // give BadHeader, loop and size inconsistencies give Fail, and the two kinds marked Success
    // are accepted.
    const Case cases[] = {
        {Malformed::Truncated19, AuResultBadHeader},
        {Malformed::CueBeforeFmt, AuResultBadHeader},
        {Malformed::BlockAlignZero, AuResultBadHeader},
        {Malformed::RateZero, AuResultBadHeader},
        {Malformed::ChannelsZero, AuResultBadHeader},
        {Malformed::Pcm32Bit, AuResultBadHeader},
        {Malformed::LoopEndBelowStart, AuResultFail},
        {Malformed::LoopPastEnd, AuResultFail},
        {Malformed::TrailingBytes, AuResultFail},
        {Malformed::HugeAudCount, AuResultSuccess},
        {Malformed::SmplLoopOutside, AuResultSuccess},
        {Malformed::OddChunkNonZeroPad, AuResultBadHeader}, // samples at an odd address
    };
    for (const Case& c : cases) {
        const Bytes media = bankgen::MakeMalformed(c.kind);
        auto instance = Instance(0);
        CAuPcmBankSource source(instance.get(), media.data(), u32(media.size()));
        EXPECT_EQ(source.StartStream(), c.pcm) << bankgen::MalformedName(c.kind);
    }
    // The ADPCM source must refuse a partial block and a zero block alignment as bad headers.
    for (Malformed kind : {Malformed::PartialAdpcmBlock, Malformed::BlockAlignZero}) {
        const Bytes media = bankgen::MakeMalformed(kind);
        auto instance = Instance(1);
        CAuAdpcmBankSource source(instance.get(), media.data(), u32(media.size()));
        EXPECT_EQ(source.StartStream(), AuResultBadHeader) << bankgen::MalformedName(kind);
    }
    auto instance = Instance(1);
    // Null data of size 0 fail to start rather than being read.
    CAuPcmBankSource none(instance.get(), nullptr, 0);
    EXPECT_EQ(none.StartStream(), AuResultFail);
    // Refused starts, and the still-live source over null data, hold no pool memory.
    EXPECT_EQ(Used(), m_usedAtStart);
}

TEST_F(SourceTest, TheEngineDecoderFollowsTheEncoderAndClampsTheStepIndex) {
    const std::vector<i16> samples = Signal(4096, 2);
    const Bytes blocks = bankgen::EncodeAdpcm(samples, 2);
    const std::vector<i16> expected = AdpcmReference(samples, 2);
    std::vector<i16> decoded(expected.size());
    // Each 72-byte block holds two 36-byte records, one per channel, and each record decodes to 64
    // samples. Record c of block b writes from sample b * 128 + c with a stride of 2, so the
    // output is interleaved as the reference is.
    for (size_t b = 0; b < blocks.size() / 72; ++b)
        for (u32 c = 0; c < 2; ++c)
            AuDecodeAdpcmBlock(&blocks[(b * 2 + c) * 36], &decoded[b * 128 + c], 2);
    EXPECT_EQ(decoded, expected);

    u8 record[36];
    memcpy(record, blocks.data(), 36);
    i16 clamped[64], at88[64];
    // Byte 2 of a record is set past its range; an index of 200 must decode exactly as 88 does.
    record[2] = 200;
    AuDecodeAdpcmBlock(record, clamped, 1);
    record[2] = 88;
    AuDecodeAdpcmBlock(record, at88, 1);
    EXPECT_EQ(std::vector<i16>(clamped, clamped + 64), std::vector<i16>(at88, at88 + 64));
}

TEST_F(SourceTest, AdpcmSeeksToTheBlockAndLeavesTheRestToThePitchNode) {
    // 640 frames at 50 kHz make ten 64-frame blocks, and the media rate differs from the 48 kHz
    // output rate.
    const Bytes media = bankgen::MakeAdpcmWave(Signal(640, 1), 1, 50000);
    auto instance = Instance(1);
    CAuAdpcmBankSource source(instance.get(), media.data(), u32(media.size()));
    ASSERT_EQ(source.StartStream(), AuResultSuccess);
    // 2 ms: 96 output-rate samples, converted once into 100 media samples.
    instance->SeekTime(2, false);
    ASSERT_EQ(source.Seek(), AuResultSuccess);
    // The 100 media samples fall in the block starting at 64, so the source seeks to 64 and hands
    // the other 36 frames to the instance as a frame offset, and no seek stays pending.
    EXPECT_EQ(source.Position(), 64u);
    EXPECT_EQ(instance->SourceFrameOffset(), 36u);
    EXPECT_FALSE(instance->SeekPending());
    // Fractions that are not numbers or lie outside [0, 1] are clamped before any conversion.
    for (f32 fraction :
         {std::numeric_limits<f32>::quiet_NaN(), -std::numeric_limits<f32>::infinity(), -3.0f}) {
        instance->SeekPercent(fraction, false);
        EXPECT_EQ(source.Seek(), AuResultSuccess);
        EXPECT_EQ(source.Position(), 0u);
    }
    // A fraction of 1.0 sets the end result and position; infinity and 2.0 must behave the same,
    // being clamped to 1.
    instance->SeekPercent(1.0f, false);
    const AURESULT atEnd = source.Seek();
    const u32 endPosition = source.Position();
    for (f32 fraction : {std::numeric_limits<f32>::infinity(), 2.0f}) {
        instance->SeekPercent(fraction, false);
        EXPECT_EQ(source.Seek(), atEnd);
        EXPECT_EQ(source.Position(), endPosition);
    }
}

// Time seeks far past 2^32 output samples: an endless loop lands where the loop says, to the
// sample; a loop that ends and a source without a loop are past their end.
TEST_F(SourceTest, TimeSeeksPast32BitsOfSamplesLandWhereTheLoopSays) {
    struct Case {
        u32 rate;
        u32 frames;
        bool loop;
        u16 loopCount;
        u32 ms;
        AURESULT result;
        u32 position;
    };
    // Cases give media rate, length, whether it loops, loop count, seek time in ms, expected Seek
    // result and position. 2147483647 ms at 48 samples per ms is 103079215056 samples; with the
    // endless loop of 96000 frames the remainder is 79056. At 24 kHz the sample count halves to
    // 51539607528, and modulo 48000 that leaves 39528.
    const Case cases[] = {
        {48000, 96000, true, 0, 2147483647, AuResultSuccess, 79056}, // 103 079 215 056 samples
        {48000, 96000, true, 0, 100000001, AuResultSuccess, 48},     // 4 800 000 048 samples
        {24000, 48000, true, 0, 2147483647, AuResultSuccess, 39528}, // half as many media samples
        {48000, 96000, true, 0, 1000, AuResultSuccess, 48000},
        {48000, 96000, true, 3, 2147483647, AuResultFail, 0},
        {48000, 96000, false, 1, 2147483647, AuResultFail, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ms << " ms, " << c.rate << " Hz, loop count " << c.loopCount);
        bankgen::WaveOptions o;
        // The loop spans the whole media, so an endless loop maps any time to its offset modulo
        // the length.
        o.loop = c.loop, o.loopStart = 0, o.loopEnd = c.frames - 1;
        const Bytes media = bankgen::MakePcmWave(Signal(c.frames, 1), 1, c.rate, o);
        auto instance = Instance(c.loopCount);
        CAuPcmBankSource source(instance.get(), media.data(), u32(media.size()));
        ASSERT_EQ(source.StartStream(), AuResultSuccess);
        instance->SeekTime(c.ms, false);
        EXPECT_EQ(source.Seek(), c.result);
        // Position is checked only on success; a failed seek past the end has no defined position
        // to compare.
        if (c.result == AuResultSuccess) {
            EXPECT_EQ(source.Position(), c.position);
        }
        source.StopStream();
    }
}

TEST_F(SourceTest, AdpcmLoopsDeliverExactlyTheirFrames) {
    // 128 frames make exactly two 64-frame ADPCM blocks.
    const std::vector<i16> samples = Signal(128, 1);
    const std::vector<i16> reference = AdpcmReference(samples, 1);
    {
        // [0, 99] twice over two blocks: 100 frames, then the last pass to the end.
        bankgen::WaveOptions o;
        o.loop = true, o.loopStart = 0, o.loopEnd = 99;
        const Bytes media = bankgen::MakeAdpcmWave(samples, 1, 48000, o);
        auto instance = Instance(2);
        CAuAdpcmBankSource source(instance.get(), media.data(), u32(media.size()));
        ASSERT_EQ(source.StartStream(), AuResultSuccess);
        const Pass pass = Pull(source, 1024, 1);
        EXPECT_EQ(pass.state, AuResultNoMoreData);
        // 100 frames for the first pass, then 128 frames for the last pass to the end, make 228.
        EXPECT_EQ(pass.samples.size(), 228u);
        std::vector<i16> expected = Frames(reference, 0, 99, 1);
        expected.insert(expected.end(), reference.begin(), reference.end());
        EXPECT_EQ(pass.samples, expected);
    }
    {
        // [10, 73]: a pass that starts and ends inside blocks, for ever.
        bankgen::WaveOptions o;
        o.loop = true, o.loopStart = 10, o.loopEnd = 73;
        const Bytes media = bankgen::MakeAdpcmWave(samples, 1, 48000, o);
        auto instance = Instance(0);
        CAuAdpcmBankSource source(instance.get(), media.data(), u32(media.size()));
        ASSERT_EQ(source.StartStream(), AuResultSuccess);
        const Pass pass = Pull(source, 1024, 1, 5);
        EXPECT_EQ(pass.state, AuResultDataReady);
        // The first buffer runs 0..73 (74 frames); each later buffer is one 64-frame pass of
        // 10..73. Every buffer stops at the loop end even though 1024 frames were allowed.
        EXPECT_EQ(pass.frames, (std::vector<u32>{74, 64, 64, 64, 64}));
        std::vector<i16> expected = Frames(reference, 0, 73, 1);
        for (int i = 0; i < 4; ++i) {
            const std::vector<i16> again = Frames(reference, 10, 73, 1);
            expected.insert(expected.end(), again.begin(), again.end());
        }
        EXPECT_EQ(pass.samples, expected);
    }
    // Both scoped sources are destroyed by now, so the pool must be back where it started.
    EXPECT_EQ(Used(), m_usedAtStart);
}

TEST_F(SourceTest, MarkersReachTheirBuffers) {
    CAuPlayingMgr playing;
    ASSERT_EQ(playing.Init(), AuResultSuccess);
    // Marker callbacks are turned on for playing ID 1; without that flag the buffers might carry
    // no markers to check.
    ASSERT_EQ(playing.AddPlayingID(1, 1, 0, IgnoreCallback, nullptr, AU_CALLBACK_FLAG_MARKER, nullptr),
              AuResultSuccess);
    g_pPlayingMgr = &playing;
    bankgen::WaveOptions o;
    // Cues are (ID, frame, label); an empty label checks that a cue still arrives without one.
    o.cues = {{1, 10, "ten"}, {2, 300, ""}, {3, 511, "last"}};
    const Bytes media = bankgen::MakePcmWave(Signal(600, 1), 1, 48000, o);
    {
        auto instance = Instance(1);
        ASSERT_EQ(instance->Init(nullptr, nullptr), AuResultSuccess);
        CAuPcmBankSource source(instance.get(), media.data(), u32(media.size()));
        ASSERT_EQ(source.StartStream(), AuResultSuccess);
        std::vector<std::vector<std::pair<u32, u32>>> got;
        // Buffers of 256 frames: cue 10 lands in the first buffer at offset 10, and cues 300 and
        // 511 land in the second at 300 - 256 = 44 and 511 - 256 = 255. The third buffer has none.
        for (int n = 0; n < 3; ++n) {
            AuPipelineBuffer buffer;
            buffer.uMaxFrames = 256;
            source.GetBuffer(buffer);
            got.emplace_back();
            for (u32 i = 0; i < buffer.uNumMarkers; ++i) {
                EXPECT_EQ(buffer.pMarkers[i].pInstance, instance.get());
                got.back().push_back({buffer.pMarkers[i].cue.uID, buffer.pMarkers[i].uOffsetInBuffer});
            }
            buffer.FreeMarkers();
        }
        using V = std::vector<std::pair<u32, u32>>;
        EXPECT_EQ(got, (std::vector<V>{V{{1, 10}}, V{{2, 44}, {3, 255}}, V{}}));
        // Skipping while virtual: 17 at the end with the frames that were left.
        u32 frames = 1000;
        source.VirtualOff(0, false);
        EXPECT_EQ(source.TimeSkip(frames), AuResultNoMoreData);
        EXPECT_EQ(frames, 600u);
        instance->Term(0);
    }
    g_pPlayingMgr = nullptr;
    playing.Term();
}

std::vector<std::string>& MarkerLog() {
    // Function-local static log, so the captureless RecordMarker callback can append to it.
    static std::vector<std::string> log;
    return log;
}

// Appends "playingID:identifier@position label" for each marker, using "-" when the label is null.
// The ASSERT returns from the callback early if the type is wrong.
void RecordMarker(AuCallbackType type, AuCallbackInfo* info) {
    const auto* marker = static_cast<AuMarkerCallbackInfo*>(info);
    ASSERT_EQ(type, AU_Marker);
    MarkerLog().push_back(std::to_string(marker->playingID) + ":" + std::to_string(marker->uIdentifier) +
                          "@" + std::to_string(marker->uPosition) + " " +
                          (marker->strLabel ? marker->strLabel : "-"));
}

TEST_F(SourceTest, SkippingWhileVirtualNotifiesTheMarkersPassedOver) {
    CAuPlayingMgr playing;
    ASSERT_EQ(playing.Init(), AuResultSuccess);
    ASSERT_EQ(playing.AddPlayingID(1, 1, 0, RecordMarker, nullptr, AU_Marker, nullptr), AuResultSuccess);
    g_pPlayingMgr = &playing;
    MarkerLog().clear();
    bankgen::WaveOptions o;
    // Cue 4 at 200 lies after cue 3 in the list but before it in time, so the log shows cues
    // reported in list order, not position order.
    o.cues = {{1, 10, "ten"}, {2, 300, ""}, {3, 599, "last"}, {4, 200, "edge"}};
    o.loop = true, o.loopStart = 100, o.loopEnd = 349;
    const Bytes media = bankgen::MakePcmWave(Signal(600, 1), 1, 48000, o);
    {
        auto instance = Instance(2);
        ASSERT_EQ(instance->Init(nullptr, nullptr), AuResultSuccess);
        CAuPcmBankSource source(instance.get(), media.data(), u32(media.size()));
        ASSERT_EQ(source.StartStream(), AuResultSuccess);
        struct Step {
            u32 frames, skipped;
            AURESULT result;
            std::vector<std::string> markers;
        };
        // From 0, a skip of 200 covers [0, 200) and so reports cue 10 but not 200. The next skip
        // stops at the loop end after 150 frames, reporting cues 300 and 200 from [200, 350), and
        // returns to 100. Then [100, 200) passes no cue. The final pass runs from 200 to the end,
        // 400 frames, and ends the media.
        const Step steps[] = {
            {200, 200, AuResultDataReady, {"1:1@10 ten"}},                // [0, 200): 200 is not in it
            {500, 150, AuResultDataReady, {"1:2@300 -", "1:4@200 edge"}}, // to the loop end, then back
            {100, 100, AuResultDataReady, {}},                            // [100, 200)
            {1000, 400, AuResultNoMoreData, {"1:2@300 -", "1:3@599 last", "1:4@200 edge"}},
        };
        for (const Step& step : steps) {
            MarkerLog().clear();
            u32 frames = step.frames;
            // TimeSkip writes back how many frames it actually skipped, which may be fewer than
            // asked for when it stops at a loop end or at the end of the media.
            EXPECT_EQ(source.TimeSkip(frames), step.result) << step.frames;
            EXPECT_EQ(frames, step.skipped) << step.frames;
            EXPECT_EQ(MarkerLog(), step.markers) << step.frames;
        }
        instance->Term(0);
    }
    g_pPlayingMgr = nullptr;
    playing.Term();
}

TEST_F(SourceTest, TheFactoryBuildsThePcmAndAdpcmClassesInMemoryAndStreamed) {
    struct Case {
        u32 kind, codec;
        const char* made; // null: none
    };
    // Storage kind and codec pairs with the class expected from the factory: kind 3 in memory and
    // kind 1 streamed build a source for codec 1 (PCM) or 2 (ADPCM), kind 2 builds the plugin
    // host, and kind 0 or codecs 0 and 4 build none.
    const Case cases[] = {
        {3, 1, "pcm bank"}, {1, 1, "pcm file"},  {3, 2, "adpcm bank"}, {1, 2, "adpcm file"},
        {0, 1, nullptr},    {2, 1, "generator"}, {3, 0, nullptr},      {1, 4, nullptr},
    };
    const Bytes media = bankgen::MakePcmWave(Signal(100, 1), 1, 48000);
    for (const Case& c : cases) {
        auto instance = Instance(1);
        AuSourceMedia described;
        described.uFlags = c.kind << AuSourceMedia::kStorageShift;
        // The codec sits in the upper 16 bits of the plugin ID.
        described.uPluginID = c.codec << 16 | 1;
        described.uFileID = 9;
        described.pData = media.data();
        described.uSize = u32(media.size());
        instance->SetSourceMedia(described);
        CAuSourceBase* source = AuCreateSource(instance.get());
        // Each source type is identified by dynamic_cast, most specific first; any unexpected type
        // reads as "other" and fails the comparison.
        const char* made = !source                                      ? nullptr
                           : dynamic_cast<CAuPcmBankSource*>(source)    ? "pcm bank"
                           : dynamic_cast<CAuPcmFileSource*>(source)    ? "pcm file"
                           : dynamic_cast<CAuAdpcmBankSource*>(source)  ? "adpcm bank"
                           : dynamic_cast<CAuAdpcmFileSource*>(source)  ? "adpcm file"
                           : dynamic_cast<CAuSourcePluginHost*>(source) ? "generator"
                                                                        : "other";
        EXPECT_STREQ(made, c.made) << c.kind << " " << c.codec;
        // Called for null sources too, as the factory may return none.
        AuDestroySource(source);
    }
    EXPECT_EQ(Used(), m_usedAtStart);
}

TEST_F(SourceTest, TheSharedOperations) {
    CAuPlayingMgr playing;
    ASSERT_EQ(playing.Init(), AuResultSuccess);
    // Static so that the captureless lambda below can convert to the AuCallbackFunc pointer and
    // still record into it.
    static std::vector<std::pair<f32, f32>> durations;
    durations.clear();
    const AuCallbackFunc record = [](AuCallbackType, AuCallbackInfo* info) {
        const auto* d = static_cast<AuDurationCallbackInfo*>(info);
        durations.push_back({d->fDuration, d->fEstimatedDuration});
    };
    ASSERT_EQ(
        playing.AddPlayingID(1, 1, 0, record, nullptr, AU_Duration | AU_EnableGetSourcePlayPosition, nullptr),
        AuResultSuccess);
    g_pPlayingMgr = &playing;
    CAuPositionRepository positions;
    ASSERT_EQ(positions.Init(), AuResultSuccess);
    g_pPositionRepository = &positions;
    {
        // 4800 frames at 48 kHz last exactly 100 ms.
        const Bytes media = bankgen::MakePcmWave(Signal(4800, 1), 1, 48000);
        auto instance = Instance(1);
        ASSERT_EQ(instance->Init(nullptr, nullptr), AuResultSuccess);
        instance->SetSourceMedia(voicetest::InMemoryMedia(media.data(), media.size(), 1 << 16 | 1));
        CAuSourceBase* source = AuCreateSource(instance.get());
        ASSERT_NE(source, nullptr);
        EXPECT_FALSE(source->IsLooping());
        EXPECT_EQ(source->StartOnce(), AuResultSuccess);
        // A second StartOnce must also succeed, so repeated starts are harmless.
        EXPECT_EQ(source->StartOnce(), AuResultSuccess);
        source->NotifyDuration();
        ASSERT_EQ(durations.size(), 1u);
        EXPECT_FLOAT_EQ(durations[0].first, 100.0f);
        EXPECT_FLOAT_EQ(durations[0].second, 100.0f); // no pitch offset
        u32 ms = 1;
        EXPECT_EQ(positions.GetSourcePlayPosition(1, ms, false), AuResultSuccess);
        // The query overwrites the preset 1 with the current position, 0 ms.
        EXPECT_EQ(ms, 0u);
        // A probe takes a buffer and gives it back.
        EXPECT_EQ(source->ProbeBuffer(300), 300u);
        EXPECT_EQ(source->Position(), 300u);
        source->OnPaused();
        source->OnResumed(1.0f);
        source->Stop(0);
        EXPECT_TRUE(instance->IsStopped());
        // After Stop the position is no longer available for ID 1.
        EXPECT_EQ(positions.GetSourcePlayPosition(1, ms, false), AuResultFail);
        AuDestroySource(source);
        instance->Term(0);
    }
    // Globals are cleared before Term so no later code reaches a terminated manager or repository.
    g_pPositionRepository = nullptr;
    positions.Term();
    g_pPlayingMgr = nullptr;
    playing.Term();
}

// The analysis data give the envelope, and the media's own and normalisation gains.
TEST_F(SourceTest, TheEnvelopeInterpolatesAndHoldsItsEnds) {
    bankgen::WaveOptions o;
    o.hasEnvelope = true;
    // Envelope points are given as pairs; the source returns their levels as negative dB, holding
    // the first level before the first point and the last after the last.
    o.envelope = {{10, 4}, {110, 24}, {210, 24}};
    o.gainDb = -3.0f;
    o.normalisationGainDb = 5.0f;
    const Bytes media = bankgen::MakePcmWave(Signal(400, 1), 1, 48000, o);
    auto instance = Instance(1);
    CAuPcmBankSource source(instance.get(), media.data(), u32(media.size()));
    ASSERT_EQ(source.StartStream(), AuResultSuccess);
    EXPECT_EQ(source.GetMediaGainDb(false), -3.0f);
    // With normalisation the gain is the media gain plus the normalisation gain: -3 + 5 = 2 dB.
    EXPECT_EQ(source.GetMediaGainDb(true), 2.0f);
    EXPECT_EQ(source.GetAnalyzedEnvelope(0), -4.0f); // before the first point
    u32 frames = 60;
    source.TimeSkip(frames);
    EXPECT_EQ(source.GetAnalyzedEnvelope(0), -14.0f);
    EXPECT_EQ(source.GetAnalyzedEnvelope(100), -4.0f);
    frames = 300;
    source.TimeSkip(frames);
    EXPECT_EQ(source.GetAnalyzedEnvelope(0), -24.0f);   // past the last point
    EXPECT_EQ(source.GetAnalyzedEnvelope(300), -14.0f); // the search wraps to the start

    // Media without analysis data, one of them malformed yet accepted, report 0 dB for both
    // envelope and normalised gain.
    for (const Bytes& other :
         {bankgen::MakeMalformed(Malformed::HugeAudCount), bankgen::MakePcmWave(Signal(400, 1), 1, 48000)}) {
        auto i = Instance(1);
        CAuPcmBankSource s(i.get(), other.data(), u32(other.size()));
        ASSERT_EQ(s.StartStream(), AuResultSuccess);
        EXPECT_EQ(s.GetAnalyzedEnvelope(0), 0.0f);
        EXPECT_EQ(s.GetMediaGainDb(true), 0.0f);
    }
}

TEST_F(SourceTest, RelocatedMediaPlayOnFromTheirNewPlace) {
    const std::vector<i16> samples = Signal(300, 1);
    const Bytes media = bankgen::MakeAdpcmWave(samples, 1, 48000);
    // Two copies of the same media: the source starts on the first and is moved to the second
    // after one buffer.
    std::vector<u8> first(media.begin(), media.end()), second(media.begin(), media.end());
    auto instance = Instance(1);
    CAuAdpcmBankSource source(instance.get(), first.data(), u32(first.size()));
    ASSERT_EQ(source.StartStream(), AuResultSuccess);
    Pass pass = Pull(source, 128, 1, 1);
    source.RelocateMedia(second.data(), first.data());
    // Overwriting the old copy means any later read from it would corrupt the output and fail the
    // comparison.
    first.assign(first.size(), 0xFF); // the old place is gone
    const Pass rest = Pull(source, 1024, 1);
    // The first buffer and the rest, joined, must equal the encoder's decoding of the whole
    // signal, so no frames are lost or repeated by the move.
    pass.samples.insert(pass.samples.end(), rest.samples.begin(), rest.samples.end());
    EXPECT_EQ(rest.state, AuResultNoMoreData);
    EXPECT_EQ(pass.samples, AdpcmReference(samples, 1));
}

} // namespace
