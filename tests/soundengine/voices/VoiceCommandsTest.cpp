/*
 * Tests for the voice command queue, driven through a fake bus that records which voices connect,
 * every sample they mix and how many disconnect. The fixture builds a 2500-sample mono PCM wave at
 * 48000 Hz and playback instances over it, either in memory or streamed from a memory stream
 * manager whose streams can be held in prefetch. Frame() runs one engine frame in a fixed order:
 * start pending voices, execute queued commands, advance waiting voices by 1024 frames, then
 * render 1024 frames. The queue is also published as g_pVoiceCommandQueue for the lifetime of each
 * test, and every test that makes a local stream manager terminates the queue before that manager
 * is destroyed.
 */
#include "voices/AuFileSources.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuPlaybackInstance.h"
#include "voices/AuResampler.h"
#include "voices/AuSourceBase.h"
#include "voices/AuVoiceCommands.h"
#include "voices/AuVoiceContext.h"

#include "LowerEnginePoolTest.h"
#include "VoiceTestSupport.h"

#include <AuMemoryAutoStream.h>
#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Collects what every voice would mix, in order.
class FakeBus final : public IAuVoiceBusses {
public:
    // When refuse is set, the voice is turned away and is not recorded, so a test can make a start
    // fail at the bus.
    AURESULT ConnectVoice(CAuVoiceContext& voice, CAuPlaybackInstance&) noexcept override {
        if (refuse) return AuResultFail;
        connected.push_back(&voice);
        return AuResultSuccess;
    }
    void MixVoice(CAuVoiceContext&, AuPipelineBuffer& buffer) noexcept override {
        // Only uValidFrames samples are appended and the buffer is read as mono, so mixed.size()
        // counts the frames actually heard, not whole buffers.
        mixed.insert(mixed.end(), buffer.pData, buffer.pData + buffer.uValidFrames);
    }
    void DisconnectVoice(CAuVoiceContext&) noexcept override { ++disconnected; }

    // Fields left public so each test can set or inspect them directly.
    bool refuse = false;
    std::vector<CAuVoiceContext*> connected;
    std::vector<f32> mixed;
    int disconnected = 0;
};

class VoiceCommandsTest : public voicetest::LowerEnginePoolTest {
protected:
    static constexpr u32 kStreamedFile = 55;

    VoiceCommandsTest() : LowerEnginePoolTest(4u << 20) {}
    void SetUp() override {
        LowerEnginePoolTest::SetUp();
        // Resampler kernels are set up before any voice renders.
        CAuResampler::InitKernels();
        CAuLowerEngine::SetPlatformInitSettings(nullptr);
        m_samples.resize(2500);
        // Samples span [-15000, 14999], so the cast to i16 never overflows; for i = 0 the unsigned
        // subtraction wraps and the cast still yields -15000, i = 1 gives 53 - 15000 = -14947, and
        // i = 300 gives 15900 - 15000 = 900.
        for (size_t i = 0; i < m_samples.size(); ++i)
            m_samples[i] = static_cast<i16>((i * 53) % 30000 - 15000);
        // One channel at 48000 Hz; 2500 samples is two full 1024-frame buffers plus 452.
        m_media = bankgen::MakePcmWave(m_samples, 1, 48000);
        ASSERT_EQ(m_commands.Init(AU_VOICE_COMMAND_POOL_ENTRIES), AuResultSuccess);
        m_commands.SetBusses(&m_bus);
        // A Play on an instance is seen by m_commands straight afterwards through this global,
        // which is why it is set only after Init succeeds.
        g_pVoiceCommandQueue = &m_commands;
    }
    void TearDown() override {
        // The global is cleared and the queue terminated before the instances it may still point
        // at are destroyed.
        g_pVoiceCommandQueue = nullptr;
        m_commands.Term();
        m_instances.clear();
        LowerEnginePoolTest::TearDown();
    }

    // The codec goes into the high 16 bits of the media word; the default of 1 is the codec the
    // source-class test maps to PCM. Each instance is held by a unique_ptr, so a returned
    // reference stays valid when later instances are added.
    CAuPlaybackInstance& MakeInstance(u32 codec = 1) {
        AuPlaybackInstanceParams params;
        params.key.playingID = 7;
        m_instances.push_back(std::make_unique<CAuPlaybackInstance>(params));
        m_instances.back()->SetSourceMedia(
            voicetest::InMemoryMedia(m_media.data(), m_media.size(), codec << 16));
        return *m_instances.back();
    }
    // The stream of the test's media keeps prefetching until the test lets it finish.
    void AddPrefetchingFile(autostm::MemoryStreamMgr& streams) {
        streams.AddFile(kStreamedFile, bankgen::Bytes(m_media));
        // Every stream the manager creates starts with these values; a test lets the prefetch
        // finish by setting the last stream's nominal to 0 and buffered to -1.
        streams.onCreate = [](autostm::MemoryAutoStream& s) {
            s.nominal = 6000;
            s.buffered = 100;
        };
    }
    CAuPlaybackInstance& MakeStreamedInstance(autostm::MemoryStreamMgr& streams) {
        AddPrefetchingFile(streams);
        CAuPlaybackInstance& instance = MakeInstance();
        // Replaces the in-memory media set by MakeInstance with the streamed file, keeping the
        // same instance parameters.
        instance.SetSourceMedia(voicetest::StreamedMedia(kStreamedFile));
        return instance;
    }
    void Frame() {
        // StartPendingVoices is called only when something is pending, and always before commands
        // execute, so a command queued with a play finds its voice.
        if (m_commands.HasVoicesToStart()) m_commands.StartPendingVoices();
        m_commands.ExecuteVoiceCommands();
        m_commands.AdvanceWaitingVoices(1024);
        m_commands.RenderVoices(true, 1024);
    }

    std::vector<i16> m_samples;
    bankgen::Bytes m_media;
    CAuVoiceCommands m_commands;
    FakeBus m_bus;
    std::vector<std::unique_ptr<CAuPlaybackInstance>> m_instances;
};

// The sound needs three frames; five give it room to end, disconnect and let go of its instance.
TEST_F(VoiceCommandsTest, APlayedPcmSoundRendersSampleForSampleAndItsInstanceEndsWithTheMedia) {
    CAuPlaybackInstance& instance = MakeInstance();
    instance.Play({}, false, false);
    EXPECT_TRUE(m_commands.HasVoicesToStart());
    for (int frame = 0; frame < 5; ++frame)
        Frame();
    EXPECT_EQ(m_commands.NumVoices(), 0u);
    EXPECT_EQ(m_bus.connected.size(), 1u);
    EXPECT_EQ(m_bus.disconnected, 1);
    EXPECT_TRUE(instance.IsStopped());
    EXPECT_EQ(instance.Voice(), nullptr);
    // Exactly 2500 samples are mixed, because the last buffer contributes only its 452 valid
    // frames.
    ASSERT_EQ(m_bus.mixed.size(), m_samples.size());
    for (size_t i = 0; i < m_samples.size(); ++i)
        ASSERT_NEAR(m_bus.mixed[i], f32(m_samples[i]) / 32768.0f * voicetest::EdgeRise(i), 1e-6f) << i;
    EXPECT_EQ(m_commands.NumQueued(), 0u);
}

// The pause is queued in the same batch as the play, before any voice exists.
TEST_F(VoiceCommandsTest, APauseQueuedAfterThePlayAppliesOnceTheVoiceExists) {
    CAuPlaybackInstance& instance = MakeInstance();
    instance.Play({}, false, false);
    m_commands.QueueCommand(&instance, AuVoiceCommand_Pause);
    m_commands.StartPendingVoices();
    m_commands.ExecuteVoiceCommands();
    ASSERT_NE(instance.Voice(), nullptr);
    EXPECT_EQ(static_cast<CAuVoiceContext*>(instance.Voice())->State(), CAuVoiceContext::kPaused);
    // Zero queued means both the play and the pause were consumed in this one pass.
    EXPECT_EQ(m_commands.NumQueued(), 0u);
    m_commands.RenderVoices(true, 1024);
    EXPECT_TRUE(m_bus.mixed.empty()); // paused voices do not render
    m_commands.QueueCommand(&instance, AuVoiceCommand_Resume);
    m_commands.ExecuteVoiceCommands();
    m_commands.RenderVoices(true, 1024);
    // After the resume, one full buffer is heard.
    EXPECT_EQ(m_bus.mixed.size(), 1024u);
}

// Commands that reach an instance after its voice ended wait for a frame that may come after the
// instance is gone; they must go with it.
TEST_F(VoiceCommandsTest, TheCommandsOfAnInstanceThatGoesGoWithIt) {
    // This instance's sound runs to its end first, so the commands queued for it afterwards have
    // no voice to act on.
    CAuPlaybackInstance& ended = MakeInstance();
    ended.Play({}, false, false);
    for (int frame = 0; frame < 5; ++frame)
        Frame();
    ASSERT_EQ(ended.Voice(), nullptr);
    CAuPlaybackInstance& kept = MakeInstance();
    kept.Play({}, false, false);
    m_commands.QueueCommand(&ended, AuVoiceCommand_Pause);
    m_commands.QueueCommand(&ended, AuVoiceCommand_Seek);
    // Three queued: the two commands for the ended instance plus the play of kept.
    ASSERT_EQ(m_commands.NumQueued(), 3u);
    // Destroys the ended instance while its commands are still queued.
    m_instances.erase(m_instances.begin());
    Frame();
    EXPECT_EQ(m_commands.NumQueued(), 0u);
    EXPECT_NE(kept.Voice(), nullptr);
    // The whole first sound plus one buffer from kept; nothing further was rendered for the
    // destroyed instance.
    EXPECT_EQ(m_bus.mixed.size(), m_samples.size() + 1024u);
}

// A voice heard in its first frame, then paused or stopped without a fade time: its next buffer
// falls to silence and is the last heard; a stop because the voice's data goes is heard no more.
TEST_F(VoiceCommandsTest, APauseOrStopOfAHeardVoiceFallsOverOneBufferAndACutDoesNot) {
    // voicesLeft is the expected NumVoices after two more frames: a paused voice stays, a stopped
    // one goes.
    struct Case {
        const char* name;
        std::function<void(CAuPlaybackInstance&)> act;
        bool falls;
        u32 voicesLeft;
    };
    const Case cases[] = {
        {"pause", [](CAuPlaybackInstance& i) { i.Pause({}); }, true, 1},
        {"stop", [](CAuPlaybackInstance& i) { i.Stop({}, true); }, true, 0},
        {"cut",
         [](CAuPlaybackInstance& i) {
             // Marking the instance cut before the stop makes the stop silent at once instead of
             // falling over a buffer.
             i.MarkCut();
             i.Stop({}, true);
         },
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_bus.mixed.clear();
        CAuPlaybackInstance& instance = MakeInstance();
        instance.Play({}, false, false);
        Frame();
        ASSERT_EQ(m_bus.mixed.size(), 1024u);
        c.act(instance);
        Frame();
        Frame();
        EXPECT_EQ(m_commands.NumVoices(), c.voicesLeft);
        ASSERT_EQ(m_bus.mixed.size(), c.falls ? 2048u : 1024u);
        // The second buffer is scaled by 1 - (i+1)/1024: i = 0 gives 1023/1024 and i = 1023 gives
        // 0, so the last sample is silent.
        for (size_t i = 0; c.falls && i < 1024; ++i)
            ASSERT_NEAR(m_bus.mixed[1024 + i],
                        f32(m_samples[1024 + i]) / 32768.0f * (1.0 - f64(i + 1) / 1024), 1e-5f)
                << i;
        // The queue is rebuilt between cases so a paused voice left by one case does not carry
        // into the next.
        m_commands.Term();
        ASSERT_EQ(m_commands.Init(AU_VOICE_COMMAND_POOL_ENTRIES), AuResultSuccess);
    }
}

// A heard voice stopped at a sample of its next frame (its frame budget) plays that frame up to the
// sample and ends with it: at the frame's first sample nothing of the frame is heard.
TEST_F(VoiceCommandsTest, AVoiceStoppedAtASampleOfTheFrameEndsThereOnItsFirstSampleToo) {
    // 0 is the frame's first sample, 1023 its last.
    for (const u32 budget : {0u, 1u, 512u, 1023u}) {
        SCOPED_TRACE(budget);
        m_bus.mixed.clear();
        CAuPlaybackInstance& instance = MakeInstance();
        instance.Play({}, false, false);
        Frame();
        ASSERT_EQ(m_bus.mixed.size(), 1024u);
        instance.SetFrameBudget(static_cast<i32>(budget));
        // Stopping without fading (false) lets the budget alone decide where the sound ends.
        instance.Stop({}, false);
        // The stop takes effect only in the next frame.
        EXPECT_FALSE(instance.IsStopped());
        Frame();
        EXPECT_EQ(m_commands.NumVoices(), 0u);
        EXPECT_TRUE(instance.IsStopped());
        Frame();
        // A mixed frame is a whole buffer, silent past the budget.
        ASSERT_EQ(m_bus.mixed.size(), budget == 0 ? 1024u : 2048u);
        for (size_t i = 0; budget != 0 && i < 1024; ++i)
            ASSERT_NEAR(
                m_bus.mixed[1024 + i],
                i < budget ? f32(m_samples[1024 + i]) / 32768.0f * voicetest::EdgeRise(1024 + i) : 0.0, 1e-6f)
                << i;
        m_commands.Term();
        ASSERT_EQ(m_commands.Init(AU_VOICE_COMMAND_POOL_ENTRIES), AuResultSuccess);
    }
}

// Two plays made without a change-counter step between them belong to one group.
TEST_F(VoiceCommandsTest, TwoPlaysOfOneGroupWaitForTheOneStillPrefetching) {
    autostm::MemoryStreamMgr streams;
    CAuPlaybackInstance& streamed = MakeStreamedInstance(streams);
    CAuPlaybackInstance& inMemory = MakeInstance();
    streamed.Play({}, false, false);
    inMemory.Play({}, false, false);
    Frame();
    Frame();
    ASSERT_NE(inMemory.Voice(), nullptr);
    ASSERT_NE(streamed.Voice(), nullptr);
    // The in-memory voice exists but stays created, waiting for the streamed one.
    EXPECT_EQ(static_cast<CAuVoiceContext*>(inMemory.Voice())->State(), CAuVoiceContext::kCreated);
    EXPECT_EQ(m_commands.NumWaiting(), 1u);
    // The two plays are still queued while the group waits.
    EXPECT_EQ(m_commands.NumQueued(), 2u);
    EXPECT_TRUE(m_bus.mixed.empty()); // neither plays alone
    streams.last->nominal = 0;
    // Ends the prefetch, so the stream reports itself ready on the next frame.
    streams.last->buffered = -1;
    Frame();
    EXPECT_EQ(m_commands.NumWaiting(), 0u);
    EXPECT_EQ(m_commands.NumQueued(), 0u);
    EXPECT_EQ(m_bus.connected.size(), 2u);
    // 1024 from each voice, mixed in the same frame.
    EXPECT_EQ(m_bus.mixed.size(), 2048u); // both started in the same frame
    // The stream manager is local, so the queue must let go of its voices' streams first.
    m_commands.Term();                    // before the stream manager goes
}

// What the engine does after each pending action it runs: a play of the next action starts on
// its own while the stream of the one before still prefetches.
TEST_F(VoiceCommandsTest, APlayQueuedAfterTheChangeCounterMovesDoesNotWaitForTheGroupBefore) {
    autostm::MemoryStreamMgr streams;
    CAuPlaybackInstance& streamed = MakeStreamedInstance(streams);
    CAuPlaybackInstance& inMemory = MakeInstance();
    streamed.Play({}, false, false);
    // Stepping the counter between the plays puts them in different groups.
    IncrementChangeCounter();
    inMemory.Play({}, false, false);
    Frame();
    Frame();
    EXPECT_EQ(m_commands.NumWaiting(), 1u) << "the stream still prefetches";
    EXPECT_EQ(m_bus.connected.size(), 1u);
    // 2048 is two frames of the in-memory voice alone.
    EXPECT_EQ(m_bus.mixed.size(), 2048u) << "the other play rendered both frames";
    streams.last->nominal = 0;
    streams.last->buffered = -1;
    Frame();
    EXPECT_EQ(m_commands.NumWaiting(), 0u);
    EXPECT_EQ(m_bus.connected.size(), 2u);
    m_commands.Term(); // before the stream manager goes
}

// Storage kind 3 with codec 1 or 2 gives a bank source and kind 1 a file source; kinds 0 and 2
// give none, as do codec 0 in the high half (0xFFFF) and the unknown codec 9.
TEST_F(VoiceCommandsTest, SourceClassFromStorageKindAndCodec) {
    enum Expect { None, PcmBank, AdpcmBank, PcmFile, AdpcmFile };
    struct Case {
        u32 kind;
        u32 codecWord;
        Expect expect;
    };
    const Case cases[] = {
        {3, 1u << 16, PcmBank}, {3, 2u << 16, AdpcmBank}, {1, 1u << 16, PcmFile}, {1, 2u << 16, AdpcmFile},
        {0, 1u << 16, None},    {2, 1u << 16, None},      {3, 0xFFFF, None},      {3, 9u << 16 | 1, None},
    };
    for (const Case& c : cases) {
        CAuPlaybackInstance& instance = MakeInstance();
        AuSourceMedia media = instance.GetSourceMedia();
        // The storage kind lives in uFlags at kStorageShift; the codec word replaces uPluginID.
        media.uFlags = c.kind << AuSourceMedia::kStorageShift;
        media.uPluginID = c.codecWord;
        instance.SetSourceMedia(media);
        CAuSourceBase* source = AuCreateSource(&instance);
        const Expect got = !source                                     ? None
                           : dynamic_cast<CAuPcmBankSource*>(source)   ? PcmBank
                           : dynamic_cast<CAuAdpcmBankSource*>(source) ? AdpcmBank
                           : dynamic_cast<CAuPcmFileSource*>(source)   ? PcmFile
                           : dynamic_cast<CAuAdpcmFileSource*>(source) ? AdpcmFile
                                                                       : None;
        // The codec word is printed in hex, so its high and low halves are easy to read.
        EXPECT_EQ(got, c.expect) << c.kind << " " << std::hex << c.codecWord;
        AuDestroySource(source);
    }
}

TEST_F(VoiceCommandsTest, WaitingVoicesCountTheirStartDelayDownAtTheirPitch) {
    autostm::MemoryStreamMgr streams;
    AddPrefetchingFile(streams);
    AuPlaybackInstanceParams params;
    params.key.playingID = 8;
    // The delay is long enough that the voice is still waiting after the advance below.
    params.lStartDelayFrames = 5000;
    m_instances.push_back(std::make_unique<CAuPlaybackInstance>(params));
    CAuPlaybackInstance& instance = *m_instances.back();
    instance.SetSourceMedia(voicetest::StreamedMedia(kStreamedFile));
    instance.HandleParamNotification({2, nullptr, AuRTPCKey{}, false, 1200.0f}); // twice the speed
    instance.Play({}, false, false);
    // The streamed file is still prefetching, so the voice goes to the waiting list.
    m_commands.StartPendingVoices();
    ASSERT_EQ(m_commands.NumWaiting(), 1u);
    m_commands.AdvanceWaitingVoices(1024);
    // At twice the speed, 1024 output frames count down 2 x 1024 = 2048 delay frames: 5000 - 2048
    // = 2952.
    EXPECT_EQ(instance.StartDelay(), 5000 - 2048);
    // Stopped before it started: the voice and its commands go.
    instance.Stop({}, true);
    // The stop is seen at the next advance, which drops the waiting voice together with its
    // commands.
    m_commands.AdvanceWaitingVoices(1024);
    EXPECT_EQ(m_commands.NumWaiting(), 0u);
    EXPECT_EQ(m_commands.NumQueued(), 0u);
    EXPECT_EQ(instance.Voice(), nullptr);
}

// A start further away than the look-ahead of the start check (5 frames here): the voice is heard
// at its delay to the sample, whether its source was ready when the voice was made (the voice is
// connected at once and waits there) or came ready later (it waited on the waiting list).
TEST_F(VoiceCommandsTest, AStartBeyondTheLookAheadIsHeardAtItsDelay) {
    // Twelve frames hold 12288 samples, so the sound spans samples 6000 to 8499, beginning 880
    // samples into frame 5 (5 x 1024 = 5120).
    constexpr i32 kDelay = 6000;
    struct Case {
        const char* what;
        bool streamed;
        // For a dry count of 0, the stream is never dry.
        int dryFrames; // frames the stream holds nothing
    };
    for (const Case& c : {Case{"in memory", false, 0}, Case{"streamed, ready at once", true, 0},
                          Case{"streamed, ready after 2 frames", true, 2}}) {
        SCOPED_TRACE(c.what);
        autostm::MemoryStreamMgr streams;
        streams.AddFile(kStreamedFile, bankgen::Bytes(m_media));
        autostm::MemoryAutoStream* stream = nullptr;
        streams.onCreate = [&](autostm::MemoryAutoStream& s) {
            s.dry = c.dryFrames > 0;
            stream = &s;
        };
        AuPlaybackInstanceParams params;
        params.key.playingID = 9;
        params.lStartDelayFrames = kDelay;
        m_instances.push_back(std::make_unique<CAuPlaybackInstance>(params));
        CAuPlaybackInstance& instance = *m_instances.back();
        instance.SetSourceMedia(c.streamed ? voicetest::StreamedMedia(kStreamedFile)
                                           : voicetest::InMemoryMedia(m_media.data(), m_media.size()));
        instance.Play({}, false, false);
        // What each frame mixed, at its place.
        std::vector<f32> heard;
        for (int frame = 0; frame < 12; ++frame) {
            // The in-memory case makes no stream, so stream stays null and is skipped.
            if (frame == c.dryFrames && stream) stream->dry = false;
            m_bus.mixed.clear();
            Frame();
            // A frame that mixed nothing is padded with zeros, so each frame keeps its 1024 slots
            // and heard[n] stays at sample position n.
            m_bus.mixed.resize(1024);
            heard.insert(heard.end(), m_bus.mixed.begin(), m_bus.mixed.end());
        }
        // A start delay below zero shows the delay was fully counted down.
        ASSERT_LT(instance.StartDelay(), 0) << "the voice never started";
        for (size_t n = 0; n < heard.size(); ++n) {
            // Silence before 6000 and from 6000 + 2500 = 8500 on; in between, the wave shifted by
            // the delay.
            const f32 expected =
                n < size_t{kDelay} || n - kDelay >= m_samples.size()
                    ? 0.0f
                    : f32(m_samples[n - kDelay]) / 32768.0f * voicetest::EdgeRise(n - kDelay);
            ASSERT_NEAR(heard[n], expected, 1e-6f) << n;
        }
        EXPECT_TRUE(instance.IsStopped());
        EXPECT_EQ(m_commands.NumVoices(), 0u);
    }
}

// Seek and stop-looping are queued for an instance that was never played, so there is no voice to
// start.
TEST_F(VoiceCommandsTest, ACommandWithoutAVoiceIsRemoved) {
    CAuPlaybackInstance& instance = MakeInstance();
    m_commands.QueueCommand(&instance, AuVoiceCommand_Seek);
    m_commands.QueueCommand(&instance, AuVoiceCommand_StopLooping);
    EXPECT_FALSE(m_commands.HasVoicesToStart());
    // Commands whose instance has no voice are dropped, not kept for later.
    m_commands.ExecuteVoiceCommands();
    EXPECT_EQ(m_commands.NumQueued(), 0u);
}

TEST_F(VoiceCommandsTest, FailedStartsLeaveNoVoice) {
    // A codec without a source class, and a bus that refuses the voice.
    CAuPlaybackInstance& unknownCodec = MakeInstance(9);
    unknownCodec.Play({}, false, false);
    Frame();
    EXPECT_TRUE(unknownCodec.IsStopped());
    // With refuse set, the next voice is rejected at connection and must not be counted or left
    // queued.
    m_bus.refuse = true;
    CAuPlaybackInstance& refused = MakeInstance();
    refused.Play({}, false, false);
    Frame();
    EXPECT_EQ(refused.Voice(), nullptr);
    EXPECT_EQ(m_commands.NumVoices(), 0u);
    EXPECT_EQ(m_commands.NumQueued(), 0u);
}

TEST_F(VoiceCommandsTest, CommandsBeyondTheBlockComeFromThePoolAndGoBack) {
    CAuPlaybackInstance& instance = MakeInstance();
    AU::MemoryMgr::PoolMemInfo before{};
    AU::MemoryMgr::GetPoolMemoryUsed(g_LEngineDefaultPoolId, before);
    // Commands up to the block's size use preallocated entries, so pool usage does not change.
    for (u32 i = 0; i < AU_VOICE_COMMAND_POOL_ENTRIES; ++i)
        m_commands.QueueCommand(&instance, AuVoiceCommand_Seek);
    AU::MemoryMgr::PoolMemInfo full{};
    AU::MemoryMgr::GetPoolMemoryUsed(g_LEngineDefaultPoolId, full);
    EXPECT_EQ(full.uUsed, before.uUsed);
    m_commands.QueueCommand(&instance, AuVoiceCommand_Seek); // the 513th
    AU::MemoryMgr::PoolMemInfo over{};
    AU::MemoryMgr::GetPoolMemoryUsed(g_LEngineDefaultPoolId, over);
    // One command past the block is allocated from the default pool.
    EXPECT_GT(over.uUsed, before.uUsed);
    EXPECT_EQ(m_commands.NumQueued(), AU_VOICE_COMMAND_POOL_ENTRIES + 1);
    // Removing every command returns the overflow entry to the pool, bringing usage back to its
    // starting value.
    m_commands.ExecuteVoiceCommands(); // no voice: all removed
    AU::MemoryMgr::PoolMemInfo after{};
    AU::MemoryMgr::GetPoolMemoryUsed(g_LEngineDefaultPoolId, after);
    EXPECT_EQ(after.uUsed, before.uUsed);
    EXPECT_EQ(m_commands.NumQueued(), 0u);
}

} // namespace

TEST_F(VoiceCommandsTest, EachCommandKindActsOnTheVoiceAsItsTableSays) {
    // Kinds 0 to 3: the play state the voice ends in, and whether its first frame renders.
    struct Case {
        // Start and StartPaused are queued directly in place of a play.
        std::vector<AuVoiceCommand> commands; // queued together, the play first
        CAuVoiceContext::PlayState state;
    };
    const Case cases[] = {
        {{AuVoiceCommand_Start}, CAuVoiceContext::kPlaying},
        {{AuVoiceCommand_StartPaused}, CAuVoiceContext::kPaused},
        {{AuVoiceCommand_Start, AuVoiceCommand_Pause}, CAuVoiceContext::kPaused},
        {{AuVoiceCommand_Start, AuVoiceCommand_Pause, AuVoiceCommand_Resume}, CAuVoiceContext::kPlaying},
        {{AuVoiceCommand_Start, AuVoiceCommand_Resume}, CAuVoiceContext::kPlaying},
        {{AuVoiceCommand_StartPaused, AuVoiceCommand_Resume}, CAuVoiceContext::kPlaying},
    };
    for (const Case& c : cases) {
        CAuPlaybackInstance& instance = MakeInstance();
        for (AuVoiceCommand command : c.commands)
            m_commands.QueueCommand(&instance, command);
        m_bus.mixed.clear();
        Frame();
        ASSERT_NE(instance.Voice(), nullptr);
        EXPECT_EQ(static_cast<CAuVoiceContext*>(instance.Voice())->State(), c.state) << c.commands.size();
        // Only a voice that ends up playing renders its first frame.
        EXPECT_EQ(m_bus.mixed.size(), c.state == CAuVoiceContext::kPlaying ? 1024u : 0u);
        EXPECT_EQ(m_commands.NumQueued(), 0u);
        // The voice is stopped and cleared by a frame before the next case, so each case begins
        // with no voice.
        instance.Stop({}, true);
        Frame();
    }

    // Kind 4: a looping sound plays the pass it is in to its end, then its instance ends.
    CAuPlaybackInstance& looping = MakeInstance();
    // A loop count of 0 keeps the sound looping until it is told to stop.
    looping.SetLoopCount(0);
    m_bus.mixed.clear();
    looping.Play({}, false, false);
    for (int frame = 0; frame < 3; ++frame)
        Frame();
    // 3072 samples are past the first pass of 2500, so the voice is in its second pass.
    ASSERT_EQ(m_bus.mixed.size(), 3u * 1024u); // into the second pass
    m_commands.QueueCommand(&looping, AuVoiceCommand_StopLooping);
    // The second pass ends at 5000 samples, partway through the fifth frame, so at most four more
    // frames are needed.
    for (int frame = 0; frame < 4 && !looping.IsStopped(); ++frame)
        Frame();
    EXPECT_TRUE(looping.IsStopped());
    // Two whole passes, 2 x 2500 = 5000 samples.
    EXPECT_EQ(m_bus.mixed.size(), 2 * m_samples.size());

    // Kind 5: the voice goes on from the instance's seek position.
    CAuPlaybackInstance& seeking = MakeInstance();
    m_bus.mixed.clear();
    seeking.Play({}, false, false);
    Frame();
    // Half of the duration; the seek applies in the next frame's commands.
    seeking.SeekPercent(0.5f, false);
    Frame();
    ASSERT_EQ(m_bus.mixed.size(), 2048u);
    // Half of the duration in milliseconds, back to samples: within one sample of the middle, and
    // from there on sample for sample.
    size_t from = m_samples.size() / 2 - 1;
    // Searches samples 1249 to 1251 for the one the second buffer begins with.
    while (from <= m_samples.size() / 2 + 1 && f32(m_samples[from]) / 32768.0f != m_bus.mixed[1024])
        ++from;
    ASSERT_LE(from, m_samples.size() / 2 + 1) << "the voice did not go on from the middle";
    // from is at most 1251, so from + 1023 stays within the 2500 samples.
    for (size_t i = 0; i < 1024; ++i)
        ASSERT_FLOAT_EQ(m_bus.mixed[1024 + i], f32(m_samples[from + i]) / 32768.0f) << i;
    // The voice is cleared so it does not remain past the test.
    seeking.Stop({}, true);
    Frame();
}
