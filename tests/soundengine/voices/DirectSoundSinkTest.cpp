// The DirectSound sink against the DirectSound stand-in, its play cursor moved by output pulled on
// the test's thread.
#include "VoiceTestSupport.h"
#include "voices/AuDirectSoundSink.h"

#include <audio_test_control.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace voicetest;

namespace {

// The stand-in only checks that a window is given.
HWND FakeWindow() {
    static int window;
    return reinterpret_cast<HWND>(&window);
}

class DirectSoundSinkTest : public VoicesTest {
protected:
    void SetUp() override {
        VoicesTest::SetUp();
        audiotest::UseManualOutput(true);
        InitLowerEngine();
        platform = CAuLowerEngine::PlatformSettings();
        platform.window = FakeWindow();
        // With the default 1024-frame buffer in stereo, four buffers of 4096 bytes make the
        // 16384-byte ring that the ring test checks.
        platform.outputRefillBuffers = 4;
    }
    void TearDown() override {
        // Dropped sinks are already erased from the list, so none is termed twice.
        for (CAuSinkBase* sink : sinks)
            sink->Term(&CAuLowerEngine::PluginAllocator());
        audiotest::UseManualOutput(false);
        audiotest::ClearInjectedFailures();
        EXPECT_EQ(audiotest::LiveObjectCount(), 0u);
        VoicesTest::TearDown();
    }
    // A mask of 0 lets the sink take its layout from the speaker configuration. A null sink is not
    // recorded, so TearDown never terms it.
    CAuDirectSoundSink* Make(u32 mask = 0) {
        CAuSinkBase* sink = AuCreateDirectSoundSink(platform, mask);
        if (sink) sinks.push_back(sink);
        return static_cast<CAuDirectSoundSink*>(sink);
    }
    void Drop(CAuDirectSoundSink* sink) {
        sink->Term(&CAuLowerEngine::PluginAllocator());
        // Erased only after Term, so a sink passed here must have come from Make.
        sinks.erase(std::find(sinks.begin(), sinks.end(), sink));
    }
    // The ring's 16-bit samples as they stand.
    static std::vector<i16> Ring(CAuDirectSoundSink* sink) {
        void* part1 = nullptr;
        void* part2 = nullptr;
        DWORD bytes1 = 0, bytes2 = 0;
        // Locking with DSBLOCK_ENTIREBUFFER gives the whole ring in the first part, so bytes1 / 2
        // is the sample count, e.g. 16384 bytes → 8192 samples.
        EXPECT_EQ(sink->SecondaryBuffer()->Lock(0, 0, &part1, &bytes1, &part2, &bytes2, DSBLOCK_ENTIREBUFFER),
                  DS_OK);
        std::vector<i16> samples(bytes1 / 2);
        std::memcpy(samples.data(), part1, bytes1);
        sink->SecondaryBuffer()->Unlock(part1, bytes1, part2, bytes2);
        return samples;
    }
    static u32 Buffers(CAuDirectSoundSink* sink) {
        // Starts at 99 so that a call which leaves the count unset shows as a mismatch.
        u32 buffers = 99;
        EXPECT_EQ(sink->IsDataNeeded(buffers), AuResultSuccess);
        return buffers;
    }

    AuPlatformInitSettings platform;
    std::vector<CAuSinkBase*> sinks;
};

TEST_F(DirectSoundSinkTest, TheSpeakerConfigurationChoosesTheLayoutUnlessOneIsAskedFor) {
    struct Case {
        DWORD speakerConfig;
        u32 requested;
        u32 expectedMask;
    } cases[] = {
        {0, 0, 0x63F},
        {DSSPEAKER_7POINT1, 0, 0x63F},
        {DSSPEAKER_7POINT1_SURROUND, 0, 0x63F},
        {DSSPEAKER_QUAD, 0, 0x60F},
        {DSSPEAKER_SURROUND, 0, 0x60F},
        {DSSPEAKER_5POINT1, 0, 0x60F},
        {DSSPEAKER_5POINT1_SURROUND, 0, 0x60F},
        {DSSPEAKER_HEADPHONE, 0, 0x3},
        {DSSPEAKER_MONO, 0, 0x3},
        {DSSPEAKER_STEREO, 0, 0x3},
        {10, 0, 0x3},
        {0xFF, 0, 0x3},
        // Only the low byte counts.
        {0x1206, 0, 0x60F},
        {DSSPEAKER_STEREO, 0x63F, 0x63F},
        {DSSPEAKER_7POINT1, 0x60F, 0x60F},
        // Layouts the sink does not play become stereo.
        {DSSPEAKER_7POINT1, 0x33, 0x3},
        {DSSPEAKER_7POINT1, 0x4, 0x3},
    };
    // Each case makes and drops its own sink, so only the speaker configuration carries over from
    // one case to the next.
    for (const Case& c : cases) {
        // 0 means "derived from the device" to the stand-in; the high bytes keep the low byte 0.
        audiotest::SetSpeakerConfig(c.speakerConfig == 0 ? 0x100 : c.speakerConfig);
        CAuDirectSoundSink* sink = Make(c.requested);
        ASSERT_NE(sink, nullptr) << c.speakerConfig;
        EXPECT_EQ(sink->ChannelConfig(), AuChannelConfig::Standard(c.expectedMask))
            << c.speakerConfig << " " << c.requested;
        // Two bytes per channel for interleaved 16-bit samples, e.g. 2 channels → 4 bytes per
        // frame.
        EXPECT_EQ(sink->BlockBytes(), 2 * sink->ChannelConfig().NumChannels());
        EXPECT_EQ(audiotest::OutputChannels(), sink->ChannelConfig().NumChannels());
        EXPECT_EQ(audiotest::OutputRate(), 48000u);
        Drop(sink);
    }
    // A failed query is stereo too.
    audiotest::SetSpeakerConfig(DSSPEAKER_7POINT1);
    // Only the next query fails; the sink made here stays in the list for TearDown to term.
    audiotest::FailNextCall("IDirectSound8::GetSpeakerConfig", E_FAIL);
    CAuDirectSoundSink* sink = Make();
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->ChannelConfig(), AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO));
}

// A refused channel count makes creation at that count fail, and the sink tries the next smaller
// layout. With 6 refused from a 7.1 configuration, 8 channels are accepted first, so the refusal
// never matters.
TEST_F(DirectSoundSinkTest, ARefusedLayoutStepsDownToTheNextOne) {
    struct Case {
        DWORD speakerConfig;
        unsigned refused;
        u32 expectedMask;
    } cases[] = {
        {DSSPEAKER_5POINT1, 6, 0x3},
        {DSSPEAKER_7POINT1, 8, 0x60F},
        {DSSPEAKER_7POINT1, 6, 0x63F},
    };
    for (const Case& c : cases) {
        audiotest::SetSpeakerConfig(c.speakerConfig);
        audiotest::RefuseChannelCount(c.refused);
        CAuDirectSoundSink* sink = Make();
        ASSERT_NE(sink, nullptr) << c.refused;
        EXPECT_EQ(sink->ChannelConfig(), AuChannelConfig::Standard(c.expectedMask)) << c.refused;
        // The mix buffer follows the layout that was accepted, not the first one tried.
        EXPECT_EQ(sink->Buffer().NumChannels(), AuChannelConfig::Standard(c.expectedMask).NumChannels());
        Drop(sink);
    }
    // Stereo refused: nothing plays, and nothing is left behind.
    audiotest::SetSpeakerConfig(DSSPEAKER_STEREO);
    audiotest::RefuseChannelCount(2);
    EXPECT_EQ(Make(), nullptr);
    // Objects made by each refused attempt are released even when no sink comes out.
    EXPECT_EQ(audiotest::LiveObjectCount(), 0u);
}

TEST_F(DirectSoundSinkTest, EveryFailedStepGivesNoSinkAndLeavesNothingBehind) {
    const char* calls[] = {"IDirectSound8::Initialize", "IDirectSound8::SetCooperativeLevel",
                           "IDirectSound8::CreateSoundBuffer", "IDirectSoundBuffer::Lock"};
    for (const char* call : calls) {
        // Each listed call fails once in turn, at a different step of the set-up.
        audiotest::FailNextCall(call, E_FAIL);
        // A stereo request: a failure on the way down has nowhere further to go.
        EXPECT_EQ(Make(AU_SPEAKER_SETUP_STEREO), nullptr) << call;
        EXPECT_EQ(audiotest::LiveObjectCount(), 0u) << call;
    }
    // Creating the device object itself fails, before any of the calls above.
    audiotest::FailNextCreation(CLSID_DirectSound8, REGDB_E_CLASSNOTREG);
    EXPECT_EQ(Make(), nullptr);
    platform.window = nullptr;
    EXPECT_EQ(Make(), nullptr);
    EXPECT_EQ(audiotest::LiveObjectCount(), 0u);

    // A ring larger than the device takes, in every layout.
    platform.window = FakeWindow();
    platform.outputRefillBuffers = 65535;
    // 65535 buffers of 4096 stereo frames at 4 bytes come to 1,073,725,440 ring bytes.
    SetOutputTiming(4096);
    EXPECT_EQ(Make(), nullptr);
    // Restores the default frame size for the rest of the fixture.
    SetOutputTiming(AU_DEFAULT_SAMPLES_PER_FRAME);
    EXPECT_EQ(audiotest::LiveObjectCount(), 0u);
}

TEST_F(DirectSoundSinkTest, StartPlaysTheRingLoopingAndSucceedsOnlyOnExactSuccess) {
    CAuDirectSoundSink* sink = Make(AU_SPEAKER_SETUP_STEREO);
    ASSERT_NE(sink, nullptr);
    // Only this Play fails, so the second Start succeeds on the same sink.
    audiotest::FailNextCall("IDirectSoundBuffer::Play", E_FAIL);
    EXPECT_EQ(sink->Start(), AuResultFail);
    EXPECT_EQ(sink->Start(), AuResultSuccess);
    EXPECT_EQ(sink->GetWaitTimeout(), 5u);
}

TEST_F(DirectSoundSinkTest, SinksShareTheProcesssDeviceObjectWhichTheyHandOut) {
    CAuDirectSoundSink* first = Make(AU_SPEAKER_SETUP_STEREO);
    CAuDirectSoundSink* second = Make(AU_SPEAKER_SETUP_STEREO);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first->GetDirectSoundInstance(), nullptr);
    EXPECT_EQ(first->GetDirectSoundInstance(), second->GetDirectSoundInstance());
    // The first sink's drop keeps the shared object alive, since the second sink still holds it.
    Drop(first);
    EXPECT_GT(audiotest::LiveObjectCount(), 0u);
    Drop(second);
    EXPECT_EQ(audiotest::LiveObjectCount(), 0u);
    // A new sink after the last one made its own.
    CAuDirectSoundSink* third = Make(AU_SPEAKER_SETUP_STEREO);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(third->GetDirectSoundInstance(), nullptr);
}

TEST_F(DirectSoundSinkTest, FourBuffersOfStereoMakeA16384ByteRingWhoseFourthWriteWraps) {
    CAuDirectSoundSink* sink = Make(AU_SPEAKER_SETUP_STEREO);
    ASSERT_NE(sink, nullptr);
    // 1024 frames × 2 channels × 2 bytes = 4096 bytes a buffer, and four buffers make 16384.
    EXPECT_EQ(sink->BufferBytes(), 16384u);
    EXPECT_EQ(sink->Buffer().uMaxFrames, 1024u);
    // The ring starts silent and wholly free.
    const std::vector<i16> start = Ring(sink);
    EXPECT_EQ(std::count(start.begin(), start.end(), i16{0}), 8192);
    EXPECT_EQ(Buffers(sink), 4u);
    const u32 offsets[] = {4096, 8192, 12288, 0};
    // Each write advances the write cursor 4096 bytes; the fourth wraps from 12288 to 0.
    for (u32 expected : offsets) {
        ASSERT_EQ(sink->WriteSilence(), AuResultSuccess);
        EXPECT_EQ(sink->WriteOffset(), expected);
    }
    // Full: equal cursors after four writes mean no room.
    EXPECT_EQ(Buffers(sink), 0u);
    EXPECT_EQ(sink->FreeBytes(), 0u);
}

TEST_F(DirectSoundSinkTest, SamplesAreLimitedScaledAndRoundedToNearest) {
    CAuDirectSoundSink* sink = Make(AU_SPEAKER_SETUP_STEREO);
    ASSERT_NE(sink, nullptr);
    const f32 inf = std::numeric_limits<f32>::infinity();
    const struct {
        f32 in;
        i16 out;
    } cases[] = {
        {1.5f, 32767},
        {-2.0f, -32767},
        {0.7f / 32767, 1},
        {0.3f / 32767, 0},
        {-0.7f / 32767, -1},
        {-0.3f / 32767, 0},
        {1.0f, 32767},
        {-1.0f, -32767},
        {0.25f, 8192},
        {inf, 32767},
        {-inf, -32767},
        {std::numeric_limits<f32>::quiet_NaN(), 0},
        {-std::numeric_limits<f32>::quiet_NaN(), 0},
    };
    // Each case at an offset in the whole buffer, so that both the wide and the single-sample
    // paths of the conversion see it.
    AuPipelineBuffer& mix = sink->NextWriteBuffer();
    // 2 × 1024 = 2048 samples. The 13 cases cycle through them, so each value falls at many
    // different offsets.
    const u32 samples = 2 * mix.uMaxFrames;
    for (u32 i = 0; i < samples; ++i)
        mix.pData[i] = cases[i % std::size(cases)].in;
    // The first write lands at ring offset 0, so ring[i] lines up with mix.pData[i].
    ASSERT_EQ(sink->WriteMix(), AuResultSuccess);
    // The expected values show scaling by 32767 and rounding to nearest, e.g. 0.25 × 32767 =
    // 8191.75 → 8192. Clamping stops at ±32767, and NaN gives 0.
    const std::vector<i16> ring = Ring(sink);
    for (u32 i = 0; i < samples; ++i)
        ASSERT_EQ(ring[i], cases[i % std::size(cases)].out)
            << i << " from " << cases[i % std::size(cases)].in;

    // The same with a count that is no multiple of the wide step.
    std::vector<f32> in(std::size(cases));
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = cases[i].in;
    // Preset to 77 so that any sample the conversion leaves unwritten fails its check.
    std::vector<i16> out(in.size(), 77);
    AuConvertFloatTo16(in.data(), out.data(), static_cast<u32>(in.size()));
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(out[i], cases[i].out) << cases[i].in;
}

TEST_F(DirectSoundSinkTest, FreeSpaceFollowsThePlayCursorAndStarvationIsSeenWhenItPassesTheWrites) {
    CAuDirectSoundSink* sink = Make(AU_SPEAKER_SETUP_STEREO);
    ASSERT_NE(sink, nullptr);
    // Three buffers written leave the write cursor at 12288 and 4096 bytes free, which is one
    // buffer.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sink->WriteSilence(), AuResultSuccess);
    EXPECT_EQ(Buffers(sink), 1u);
    ASSERT_EQ(sink->Start(), AuResultSuccess);

    // The device pulls 1.5 buffers: 1.5 buffers of room more, whole buffers counted.
    audiotest::RenderOutput(1536);
    EXPECT_EQ(Buffers(sink), 2u);
    EXPECT_EQ(sink->FreeBytes(), 16384u - 6144u);
    EXPECT_FALSE(sink->IsStarved());
    // The play cursor now sits at 12288, on the write cursor. Here equal cursors read as an empty
    // ring, unlike the unstarted ring in the wrap test, where four writes brought them level.
    audiotest::RenderOutput(1536);
    EXPECT_EQ(Buffers(sink), 4u);
    EXPECT_EQ(sink->FreeBytes(), 16384u);
    EXPECT_FALSE(sink->IsStarved());

    // Played past the last write: starved, and the next write goes after the device's read-ahead.
    audiotest::RenderOutput(8);
    // Three buffers free means the device's read-ahead, write − play, is more than 0 and at most
    // 4096 bytes.
    EXPECT_EQ(Buffers(sink), 3u);
    EXPECT_TRUE(sink->IsStarved());
    DWORD play = 0, write = 0;
    ASSERT_EQ(sink->SecondaryBuffer()->GetCurrentPosition(&play, &write), DS_OK);
    EXPECT_EQ(sink->WriteOffset(), write);
    EXPECT_EQ(sink->FreeBytes(), 16384u - (write - play));
    sink->ResetStarved();
    EXPECT_FALSE(sink->IsStarved());
    ASSERT_EQ(sink->WriteSilence(), AuResultSuccess);
    // The write after the jump lands one buffer past the device's write cursor, modulo the ring
    // size.
    EXPECT_EQ(sink->WriteOffset(), (write + 4096) % 16384);

    // The cursors cannot be read: the sink reports a failed device.
    audiotest::FailNextCall("IDirectSoundBuffer::GetCurrentPosition", E_FAIL);
    u32 buffers = 0;
    // The free-space query reads the cursors, so their failure surfaces as a failed query.
    EXPECT_EQ(sink->IsDataNeeded(buffers), AuResultFail);
}

TEST_F(DirectSoundSinkTest, WhatIsWrittenIsPlayedInOrderAndAFailedLockSkipsTheFrame) {
    CAuDirectSoundSink* sink = Make(AU_SPEAKER_SETUP_STEREO);
    ASSERT_NE(sink, nullptr);
    // Each frame puts value on channel 0 and its negation on channel 1, then ends the frame.
    const auto frame = [&](f32 value) {
        TestBuffer mix(sink->ChannelConfig(), g_uNumSamplesPerFrame);
        mix.Fill(0, value);
        mix.Fill(1, -value);
        sink->PassData(mix.buffer, 1.0f, 1.0f);
        ASSERT_EQ(sink->OnFrameEnd(), AuResultSuccess);
    };
    frame(0.5f);
    audiotest::FailNextCall("IDirectSoundBuffer::Lock", E_FAIL);
    frame(0.25f);
    // The failed lock drops the 0.25 frame entirely: the write cursor stays after the first frame.
    EXPECT_EQ(sink->WriteOffset(), 4096u);
    EXPECT_EQ(Buffers(sink), 3u);
    frame(0.125f);
    ASSERT_EQ(sink->OnFrameEnd(), AuResultSuccess); // nothing passed: silence
    // The 0.125 frame lands at 4096 and the silent frame at 8192, leaving the cursor at 12288.
    EXPECT_EQ(sink->WriteOffset(), 12288u);

    ASSERT_EQ(sink->Start(), AuResultSuccess);
    const u32 frames = g_uNumSamplesPerFrame;
    const std::vector<float> out = audiotest::RenderOutput(3 * frames);
    ASSERT_EQ(out.size(), 6u * frames);
    // 0.5 × 32767 = 16383.5 rounds to 16384, read back divided by 32768.
    EXPECT_EQ(out[0], 16384 / 32768.0f);
    EXPECT_EQ(out[1], -16384 / 32768.0f);
    EXPECT_EQ(out[2 * frames - 1], -16384 / 32768.0f);
    // The second frame played is the 0.125 one: 0.125 × 32767 = 4095.875 → 4096. The dropped 0.25
    // frame is never heard.
    EXPECT_EQ(out[2 * frames], 4096 / 32768.0f);
    EXPECT_EQ(out[4 * frames - 2], 4096 / 32768.0f);
    // The third frame is the silence written when no data was passed.
    EXPECT_EQ(out[4 * frames], 0.0f);
    EXPECT_EQ(out[6 * frames - 1], 0.0f);
}

} // namespace
