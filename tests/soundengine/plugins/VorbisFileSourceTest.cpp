// The streamed Vorbis source on the in-memory automatic stream: whatever the sizes of the
// stream's buffers (twice the largest packet, which forces the stitch buffer, or random), it
// delivers what the in-memory source delivers from the same media.
#include "VorbisSourcePoolTest.h"
#include "VorbisTestSupport.h"

#include "plugins/AuVorbisSource.h"
#include "voices/AuPlaybackInstance.h"

#include "../streaming/StreamTestSupport.h"

#include <AuDefaultPoolTest.h>
#include <AuMemoryAutoStream.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>

namespace {

using vorbispack::Bytes;

// The one file ID under which each case's media is added to the stream manager in use, and which
// Instance names, so every file source built here streams the media of the current case.
constexpr u32 kFileID = 77;

// What one pull run gathered: the interleaved 16-bit samples of each buffer that carried data, and
// the state of the last buffer, which is the one that ended the run.
struct Pass {
    std::vector<i16> samples;
    AURESULT state = AuResultDataReady;
};

// The fixture supplies the engine pools and the base instance; m_streams is the in-memory stream
// manager that the first and third tests fill and shape through AddFile and onCreate.
class VorbisFileSourceTest : public vorbistest::SourcePoolTest {
protected:
    // Played from the file of kFileID.
    static std::unique_ptr<CAuPlaybackInstance> Instance(u16 loopCount) {
        // Starts from the base fixture's instance for the loop count and gives it streamed media
        // naming kFileID, so CAuVorbisFileSource asks the current stream manager for that file.
        auto instance = SourcePoolTest::Instance(loopCount);
        AuSourceMedia media;
        media.uFlags = AuSourceMedia::kStorageStreamed << AuSourceMedia::kStorageShift;
        media.uPluginID = 4u << 16 | 1;
        media.uFileID = kFileID;
        instance->SetSourceMedia(media);
        return instance;
    }
    // Pulls until the source ends or fails, or `patience` answers of 46 in a row (a real device's
    // I/O thread fills the stream meanwhile).
    static Pass Pull(CAuSourceBase& source, u16 maxFrames, u32 channels, u32 patience = 1000) {
        Pass pass;
        // The 2,000,000 cap bounds every run, even one with unlimited patience; `waiting` counts
        // consecutive NoDataReady answers and goes back to 0 on any other answer.
        for (u32 n = 0, waiting = 0; n < 2000000 && waiting < patience; ++n) {
            AuPipelineBuffer buffer;
            buffer.uMaxFrames = maxFrames;
            source.GetBuffer(buffer);
            pass.state = buffer.eState;
            const i16* data = reinterpret_cast<const i16*>(buffer.pData);
            waiting = buffer.eState == AuResultNoDataReady ? waiting + 1 : 0;
            // Only the blocking-device test passes patience above 1000, so only there does a
            // waiting pull hand the core to the I/O thread; the other tests spin through their
            // 1000 tries.
            if (waiting && patience > 1000) std::this_thread::yield();
            // NoMoreData may still carry the last frames, so its valid frames are kept too; each
            // frame holds `channels` samples, so 700 stereo frames add 1400 samples.
            if (buffer.eState == AuResultDataReady || buffer.eState == AuResultNoMoreData)
                pass.samples.insert(pass.samples.end(), data, data + buffer.uValidFrames * channels);
            // Markers are freed and the buffer released on every answer, including NoDataReady, so
            // each GetBuffer is paired with a ReleaseBuffer.
            buffer.FreeMarkers();
            source.ReleaseBuffer();
            // Any answer other than DataReady or NoDataReady ends the run, so `state` is
            // NoMoreData on a clean end, an error on a failure, and NoDataReady only when patience
            // ran out.
            if (buffer.eState != AuResultDataReady && buffer.eState != AuResultNoDataReady) break;
        }
        return pass;
    }
    static AURESULT Start(CAuSourceBase& source) {
        // Over the blocking device the first block comes from the I/O thread: hand it the core
        // between tries, or a loaded machine runs out of tries before the thread runs at all.
        AURESULT result = AuResultStillBuffering;
        // Up to a million tries while the source keeps answering StillBuffering; any other answer,
        // success or failure, is returned at once.
        for (int i = 0; i < 1000000 && result == AuResultStillBuffering; ++i) {
            result = source.StartStream();
            if (result == AuResultStillBuffering) std::this_thread::yield();
        }
        return result;
    }
    // The reference run: the in-memory bank source over the whole media, given the same loop count
    // and seek as the file source, must start at its first try and is pulled in the same 700-frame
    // buffers.
    static Pass FromBank(const Bytes& media, u16 loopCount, u32 channels, u32 seekMs) {
        auto instance = Instance(loopCount);
        if (seekMs) instance->SeekTime(seekMs, false);
        CAuVorbisBankSource source(instance.get(), media.data(), u32(media.size()));
        EXPECT_EQ(source.StartStream(), AuResultSuccess);
        Pass pass = Pull(source, 700, channels);
        source.StopStream();
        return pass;
    }
    // Kept for the fixture's lifetime; the tests set its files and the size policy each new stream
    // gets before building a file source.
    autostm::MemoryStreamMgr m_streams;
};

// One media and playback setting: loopStart and loopEnd only go into the pack options together
// with loop, loopCount goes to the instance, and seekMs 0 means no seek.
struct Case {
    const char* name;
    u32 channels;
    long rate;
    float quality;
    bool loop;
    u32 loopStart, loopEnd;
    u16 loopCount;
    u32 seekMs;
};

const Case kCases[] = {
    {"mono once", 1, 22050, 0.0f, false, 0, 0, 1, 0},
    {"stereo whole loop x2", 2, 48000, 0.4f, false, 0, 0, 2, 0},
    {"stereo sampler loop x3", 2, 44100, -0.1f, true, 5000, 30000, 3, 0},
    {"stereo seek", 2, 48000, 0.4f, false, 0, 0, 1, 300},
};

TEST_F(VorbisFileSourceTest, AnyBufferSizesGiveTheInMemorySourcesSamples) {
    for (const Case& c : kCases) {
        vorbispack::PackOptions options;
        options.loop = c.loop, options.loopStart = c.loopStart, options.loopEnd = c.loopEnd;
        // The same media serves both sources, so any difference in samples comes from how the file
        // source reads its stream.
        const auto e = vorbistest::Make(c.channels, c.rate, c.quality, 1.0, options);
        const Pass bank = FromBank(e.media, c.loopCount, c.channels, c.seekMs);
        // A reference that did not end cleanly would make every comparison below meaningless, so
        // the case stops here.
        ASSERT_EQ(bank.state, AuResultNoMoreData) << c.name;
        m_streams.AddFile(kFileID, Bytes(e.media));
        // For a largest packet of 400 bytes this is 2 * (400 + 2) = 804 bytes per stream buffer.
        const u32 twice = 2 * (u32(e.info.maxPacket) + 2);
        for (u32 seed = 0; seed <= 6; ++seed) {
            // Seed 0 uses the fixed size; seeds 1 and 2 draw random sizes with upper bound 16,
            // seeds 3 and 4 with 600, seeds 5 and 6 with 5000.
            const u32 hi = seed <= 2 ? 16 : seed <= 4 ? 600 : 5000;
            // The hook runs when the source creates its stream, within this iteration, so reading
            // `seed` by reference sees the current value.
            m_streams.onCreate = [&](autostm::MemoryAutoStream& s) {
                if (seed == 0)
                    s.sizes = {twice};
                else
                    s.sizeSource = autostm::RandomSizes(seed, 1, hi);
            };
            auto instance = Instance(c.loopCount);
            if (c.seekMs) instance->SeekTime(c.seekMs, false);
            CAuVorbisFileSource source(instance.get());
            ASSERT_EQ(Start(source), AuResultSuccess) << c.name << " seed " << seed;
            const Pass file = Pull(source, 700, c.channels);
            EXPECT_EQ(file.state, AuResultNoMoreData) << c.name << " seed " << seed;
            // Checked as an assertion first, so a length mismatch stops this case before the
            // element-by-element comparison.
            ASSERT_EQ(file.samples.size(), bank.samples.size()) << c.name << " seed " << seed;
            EXPECT_EQ(file.samples, bank.samples) << c.name << " seed " << seed;
            source.StopStream();
        }
    }
}

// The same over the engine's own stream manager and blocking device, at random granularities.
TEST_F(VorbisFileSourceTest, OverTheBlockingDeviceTheSourceGivesTheInMemorySourcesSamples) {
    // The stream manager pointer is cleared for the engine's own manager to be created, and the
    // in-memory one is put back at the end.
    AU::IAuStreamMgr* const memoryStreams = AU::IAuStreamMgr::m_pStreamMgr;
    AU::IAuStreamMgr::m_pStreamMgr = nullptr;
    AuStreamMgrSettings settings{1u << 20};
    ASSERT_NE(AU::StreamMgr::Create(settings), nullptr);
    streamtest::FakeIO io;
    AU::StreamMgr::SetFileLocationResolver(&io);
    // A fixed seed, so every run tries the same granularities.
    std::mt19937 random(44);
    for (const Case& c : kCases) {
        vorbispack::PackOptions options;
        options.loop = c.loop, options.loopStart = c.loopStart, options.loopEnd = c.loopEnd;
        const auto e = vorbistest::Make(c.channels, c.rate, c.quality, 1.0, options);
        const Pass bank = FromBank(e.media, c.loopCount, c.channels, c.seekMs);
        io.AddFile(kFileID, Bytes(e.media));
        for (int round = 0; round < 3; ++round) {
            // Between 2048 and 2048 + 14336 = 16384 bytes.
            const u32 granularity = 2048 + random() % 14337;
            // A new device for each round, built with six granularities as its first setting and
            // destroyed after that round's source.
            io.deviceID =
                AU::StreamMgr::CreateDevice(streamtest::DeviceSettings(6 * granularity, granularity), &io);
            ASSERT_NE(io.deviceID, AU_INVALID_DEVICE_ID);
            auto instance = Instance(c.loopCount);
            if (c.seekMs) instance->SeekTime(c.seekMs, false);
            {
                // Scoped so the source and its stream are gone before DestroyDevice runs.
                CAuVorbisFileSource source(instance.get());
                ASSERT_EQ(Start(source), AuResultSuccess) << c.name << " granularity " << granularity;
                // Unlimited patience: the run ends only on NoMoreData, an error, or the
                // 2,000,000-buffer cap, and yields while waiting.
                const Pass file = Pull(source, 700, c.channels, 0xFFFFFFFFu);
                EXPECT_EQ(file.state, AuResultNoMoreData) << c.name << " granularity " << granularity;
                EXPECT_EQ(file.samples, bank.samples) << c.name << " granularity " << granularity;
                source.StopStream();
            }
            EXPECT_EQ(AU::StreamMgr::DestroyDevice(io.deviceID), AuResultSuccess);
        }
    }
    // Some transfers prove the data came through the fake I/O and not from memory; equal open and
    // close counts mean every file opened was closed.
    EXPECT_FALSE(io.Transfers().empty());
    EXPECT_EQ(io.OpenCount(), io.CloseCount());
    // The engine's manager is destroyed before the in-memory one returns, so later tests use the
    // fixture's manager again.
    AU::IAuStreamMgr::m_pStreamMgr->Destroy();
    AU::IAuStreamMgr::m_pStreamMgr = memoryStreams;
}

TEST_F(VorbisFileSourceTest, BackFromVirtualFromTheElapsedTimeOrTheBeginning) {
    const auto e = vorbistest::Make(2, 48000, 0.4f, 1.0);
    // The reference here is the engine decoder's whole output, not a bank source run.
    const auto whole = vorbistest::EngineDecode(e.media);
    m_streams.AddFile(kFileID, Bytes(e.media));
    // Random sizes from seed 3 with upper bound 900, for both behaviours.
    m_streams.onCreate = [](autostm::MemoryAutoStream& s) { s.sizeSource = autostm::RandomSizes(3, 1, 900); };
    for (const u32 behavior : {0u, 1u}) {
        auto instance = Instance(1);
        CAuVorbisFileSource source(instance.get());
        ASSERT_EQ(Start(source), AuResultSuccess);
        // Ten pulls of up to 500 frames move the source past its start; their samples and answers
        // are not checked.
        for (int i = 0; i < 10; ++i) {
            AuPipelineBuffer buffer;
            buffer.uMaxFrames = 500;
            source.GetBuffer(buffer);
            source.ReleaseBuffer();
        }
        // Behaviour 0 restarts from the beginning and behaviour 1 carries on from the elapsed
        // time; 20000 frames pass while virtual, so behaviour 1 must resume beyond frame 20000.
        source.VirtualOn(behavior);
        u32 frames = 20000;
        ASSERT_EQ(source.TimeSkip(frames), AuResultDataReady);
        ASSERT_EQ(source.VirtualOff(behavior, false), AuResultSuccess);
        const u32 from = behavior == 0 ? 0 : source.Position();
        if (behavior == 1) {
            EXPECT_GT(from, 20000u);
        }
        const Pass rest = Pull(source, 500, 2);
        EXPECT_EQ(rest.state, AuResultNoMoreData);
        // Stereo samples are interleaved, so frame `from` starts at sample 2 * from; with
        // behaviour 0 the rest must be the whole decode.
        EXPECT_EQ(rest.samples, std::vector<i16>(whole.begin() + std::ptrdiff_t(from) * 2,
                                                 whole.begin() + std::ptrdiff_t(e.info.totalSamples) * 2))
            << behavior;
        source.StopStream();
    }
}

} // namespace
