// The PCM and ADPCM file sources on the in-memory automatic stream: whatever the sizes of the
// stream's buffers, they deliver what the bank sources deliver from the same media.
#include "LowerEnginePoolTest.h"
#include "core/AuPlayingMgr.h"
#include "core/AuPositionRepository.h"
#include "voices/AuFileSources.h"
#include "voices/AuPlaybackInstance.h"

#include "../streaming/StreamTestSupport.h"

#include <AuMemoryAutoStream.h>
#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using bankgen::Bytes;

// The ID under which each test registers its media with the in-memory streams or the fake I/O;
// Instance writes it into uFileID, so every file source opens that file.
constexpr u32 kFileID = 4321;

// Builds one chirp per channel at 48 kHz, lasting frames / 48000 seconds. Channel i's first
// argument is 200 + 500 * i, so no two channels carry the same samples and a channel mix-up would
// change the result.
std::vector<i16> Signal(u32 frames, u16 channels) {
    std::vector<std::vector<float>> c;
    for (u16 i = 0; i < channels; ++i)
        c.push_back(bankgen::Chirp(200 + 500 * i, 9000, frames / 48000.0, 48000, 0.7));
    return bankgen::ToPcm16(c);
}

// What one run of Pull collected: every delivered sample in order, the frame count of each
// delivered buffer, and the state of the last buffer asked for.
struct Pass {
    std::vector<i16> samples;
    std::vector<u32> frames;
    AURESULT state = AuResultDataReady;
    u32 waits = 0; // buffers answered 46
};

// The 16 << 20 (16 MiB) pool lets Used() be compared with m_usedAtStart once the sources are gone.
// m_streams serves the files, and its onCreate hook shapes each stream as it is created.
class StreamedSourceTest : public voicetest::LowerEnginePoolTest {
protected:
    StreamedSourceTest() : LowerEnginePoolTest(16u << 20) {}

    // The plugin ID carries the codec in its high 16 bits, so codec 1 gives 0x10001. Priority 70
    // is the value the open tests expect to find in the stream heuristics.
    std::unique_ptr<CAuPlaybackInstance> Instance(u16 loopCount, u32 codec, const Bytes* prefetch = nullptr,
                                                  u32 prefetchSize = 0) {
        AuPlaybackInstanceParams params;
        params.key.playingID = 1;
        params.priority.fPriority = 70.0f;
        auto instance = std::make_unique<CAuPlaybackInstance>(params);
        instance->SetLoopCount(loopCount);
        AuSourceMedia media;
        media.uFlags = AuSourceMedia::kStorageStreamed << AuSourceMedia::kStorageShift;
        media.uPluginID = codec << 16 | 1;
        media.uFileID = kFileID;
        // With a prefetch, pData points at the start of the whole media and uSize says how many of
        // its leading bytes count as already loaded.
        if (prefetch) {
            media.uFlags |= AuSourceMedia::kPrefetched;
            media.pData = prefetch->data();
            media.uSize = prefetchSize;
        }
        instance->SetSourceMedia(media);
        return instance;
    }

    // Pulls until the source ends or fails, `limit` buffers, or `patience` answers of 46 in a row
    // (a real device's I/O thread fills the stream meanwhile).
    static Pass Pull(CAuSourceBase& source, u16 maxFrames, u32 channels, u32 limit = 100000,
                     u32 patience = 100) {
        Pass pass;
        u32 waiting = 0;
        // `limit` counts buffers given; waits count against `patience` only, so a slow I/O thread
        // costs yields, not the pass.
        for (u32 n = 0; n < limit && waiting < patience;) {
            AuPipelineBuffer buffer;
            buffer.uMaxFrames = maxFrames;
            source.GetBuffer(buffer);
            pass.state = buffer.eState;
            const i16* data = reinterpret_cast<const i16*>(buffer.pData);
            // NoMoreData still carries frames, so the last buffer's samples are kept as well.
            if (buffer.eState == AuResultDataReady || buffer.eState == AuResultNoMoreData) {
                waiting = 0;
                ++n;
                // The data is read as 16-bit samples, and uValidFrames * channels of them are
                // copied. For example, 100 stereo frames copy 200 samples.
                pass.samples.insert(pass.samples.end(), data, data + buffer.uValidFrames * channels);
                pass.frames.push_back(buffer.uValidFrames);
            } else if (buffer.eState == AuResultNoDataReady) {
                ++waiting;
                ++pass.waits;
                // Only the blocking-device test passes a patience above 100, and there the loop
                // yields to the device's I/O thread. The in-memory stream needs no other thread,
                // so its waits just retry.
                if (patience > 100) std::this_thread::yield();
            }
            buffer.FreeMarkers();
            source.ReleaseBuffer();
            // The check comes after FreeMarkers and ReleaseBuffer, so every GetBuffer is paired
            // with a release even on the final buffer. NoMoreData, Fail or any other state ends
            // the pass.
            if (buffer.eState != AuResultDataReady && buffer.eState != AuResultNoDataReady) break;
        }
        return pass;
    }

    // The reference samples come from the bank source reading the same bytes from memory, always
    // in 1024-frame buffers. Every file-source run must match them exactly.
    template <class Bank> Pass FromBank(const Bytes& media, u16 loopCount, u32 channels, u32 limit) {
        AuPlaybackInstanceParams params;
        params.key.playingID = 1;
        CAuPlaybackInstance instance(params);
        instance.SetLoopCount(loopCount);
        Bank source(&instance, media.data(), u32(media.size()));
        // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(source.StartStream(), AuResultSuccess);
        Pass pass = Pull(source, 1024, channels, limit);
        source.StopStream();
        return pass;
    }

    // Starts a file source, retrying while it buffers.
    // Waits for the stream's first data however long the I/O thread takes to be scheduled.
    static AURESULT Start(CAuSourceBase& source) {
        // The loop has no bound: a stream that never fills keeps the test here. Any result other
        // than StillBuffering is returned as it is.
        AURESULT result;
        while ((result = source.StartStream()) == AuResultStillBuffering)
            std::this_thread::yield();
        return result;
    }

    autostm::MemoryStreamMgr m_streams;
};

// codec 1 makes a PCM wave and any other value an ADPCM wave. loopStart and loopEnd are inclusive
// frames, which is why the duration adds loopEnd - loopStart + 1 for each extra pass.
struct Media {
    const char* name;
    u32 codec;
    u16 channels;
    u32 frames;
    bool loop;
    u32 loopStart, loopEnd;
    u16 loopCount;
};

Bytes Make(const Media& m) {
    bankgen::WaveOptions o;
    o.loop = m.loop, o.loopStart = m.loopStart, o.loopEnd = m.loopEnd;
    // Two cues, one at frame 5 and one at the midpoint, and an envelope with points at 0 and at
    // frames / 2. The markers and envelope then have to survive being parsed across stream
    // buffers.
    o.cues = {{1, 5, "a"}, {2, m.frames / 2, ""}};
    o.hasEnvelope = true;
    o.envelope = {{0, 3}, {m.frames / 2, 9}};
    const std::vector<i16> samples = Signal(m.frames, m.channels);
    return m.codec == 1 ? bankgen::MakePcmWave(samples, m.channels, 48000, o)
                        : bankgen::MakeAdpcmWave(samples, m.channels, 48000, o);
}

// The rows mix PCM at 1, 2 and 6 channels with ADPCM. In the ADPCM rows the loop ends fall off
// 64-frame block edges, a loop is shorter than one block's two passes, and one loop spans many
// blocks.
const Media kMedia[] = {
    {"pcm mono", 1, 1, 3001, false, 0, 0, 1},
    {"pcm stereo loop x3", 1, 2, 2000, true, 300, 1299, 3},
    {"pcm 6 channels loop x2", 1, 6, 700, true, 1, 698, 2},
    {"adpcm stereo", 2, 2, 64 * 40, false, 0, 0, 1},
    {"adpcm mono unaligned loop x3", 2, 1, 64 * 30, true, 10, 73, 3},
    {"adpcm stereo loop [0,99] x2", 2, 2, 128, true, 0, 99, 2},
    {"adpcm stereo long loop x4", 2, 2, 64 * 50, true, 1000, 2900, 4},
};

TEST_F(StreamedSourceTest, AnyBufferSizesGiveTheBankSourcesSamples) {
    for (const Media& m : kMedia) {
        const Bytes media = Make(m);
        const Pass bank = m.codec == 1 ? FromBank<CAuPcmBankSource>(media, m.loopCount, m.channels, 100000)
                                       : FromBank<CAuAdpcmBankSource>(media, m.loopCount, m.channels, 100000);
        // The reference itself must end normally before it can judge the file sources.
        ASSERT_EQ(bank.state, AuResultNoMoreData) << m.name;
        m_streams.AddFile(kFileID, Bytes(media));
        for (u32 seed = 1; seed <= 12; ++seed) {
            // Seeds 1 to 4 draw stream buffers of 1 to 8 bytes, seeds 5 to 8 of up to 300 bytes,
            // and seeds 9 to 12 of up to 4096 bytes. Headers, frames and blocks are therefore cut
            // at every kind of place.
            const u32 hi = seed <= 4 ? 8 : seed <= 8 ? 300 : 4096;
            // The hook captures seed by reference, and it runs when Start creates the stream
            // within the same iteration.
            m_streams.onCreate = [&](autostm::MemoryAutoStream& s) {
                s.sizeSource = autostm::RandomSizes(seed, 1, hi);
            };
            auto instance = Instance(m.loopCount, m.codec);
            std::unique_ptr<CAuStreamedSourceBase> source;
            if (m.codec == 1)
                source = std::make_unique<CAuPcmFileSource>(instance.get());
            else
                source = std::make_unique<CAuAdpcmFileSource>(instance.get());
            ASSERT_EQ(Start(*source), AuResultSuccess) << m.name << " seed " << seed;
            // ADPCM durations count whole 64-frame blocks, so 64 * 40 stays 2560 frames. Extra
            // loop passes are then added: for the "pcm stereo loop x3" row, (1299 - 300 + 1) * 2 =
            // 2000 frames plus 2000 gives 4000 frames, or 83.33 ms.
            const f64 total = m.codec == 1 ? m.frames : (m.frames + 63) / 64 * 64;
            const f64 looped = m.loop ? f64(m.loopEnd - m.loopStart + 1) * (m.loopCount - 1) : 0.0;
            EXPECT_FLOAT_EQ(source->GetDuration(), f32((looped + total) * 1000.0 / 48000.0)) << m.name;
            // Seeds 3, 6, 9 and 12 ask for 100-frame buffers; the others ask for 1024.
            const Pass file = Pull(*source, u16(seed % 3 == 0 ? 100 : 1024), m.channels);
            // The envelope outlives the stream buffers it came in.
            EXPECT_EQ(source->GetAnalyzedEnvelope(source->Position()), -3.0f) << m.name;
            EXPECT_EQ(file.state, AuResultNoMoreData) << m.name << " seed " << seed;
            EXPECT_EQ(file.samples, bank.samples) << m.name << " seed " << seed;
            source->StopStream();
            // Stopping must close the stream, so no stream survives into the next seed.
            EXPECT_EQ(m_streams.Live(), 0u);
        }
    }
    // Every run's allocations went back to the pool.
    EXPECT_EQ(Used(), m_usedAtStart);
}

// The same over the engine's own stream manager and blocking device: the buffers are the device's
// transfers, of random granularities, cut at the loop ends.
TEST_F(StreamedSourceTest, OverTheBlockingDeviceTheFileSourcesGiveTheBankSourcesSamples) {
    AU::IAuStreamMgr* const memoryStreams = AU::IAuStreamMgr::m_pStreamMgr;
    AU::IAuStreamMgr::m_pStreamMgr = nullptr;
    AuStreamMgrSettings settings{1u << 20};
    ASSERT_NE(AU::StreamMgr::Create(settings), nullptr);
    streamtest::FakeIO io;
    AU::StreamMgr::SetFileLocationResolver(&io);
    std::mt19937 random(37);
    for (const Media& m : kMedia) {
        const Bytes media = Make(m);
        const Pass bank = m.codec == 1 ? FromBank<CAuPcmBankSource>(media, m.loopCount, m.channels, 100000)
                                       : FromBank<CAuAdpcmBankSource>(media, m.loopCount, m.channels, 100000);
        io.AddFile(kFileID, Bytes(media));
        for (int round = 0; round < 4; ++round) {
            // random() % 2049 spans 0 to 2048, so the granularity runs from 2048 through 4096
            // bytes.
            const u32 granularity = 2048 + random() % 2049;
            // A new device per round, given six granularities and one granularity, so each round
            // streams with a different transfer size.
            AuDeviceSettings device = streamtest::DeviceSettings(6 * granularity, granularity);
            io.deviceID = AU::StreamMgr::CreateDevice(device, &io);
            ASSERT_NE(io.deviceID, AU_INVALID_DEVICE_ID);
            auto instance = Instance(m.loopCount, m.codec);
            std::unique_ptr<CAuStreamedSourceBase> source;
            if (m.codec == 1)
                source = std::make_unique<CAuPcmFileSource>(instance.get());
            else
                source = std::make_unique<CAuAdpcmFileSource>(instance.get());
            ASSERT_EQ(Start(*source), AuResultSuccess) << m.name << " granularity " << granularity;
            // The limits are effectively unbounded, and a patience above 100 makes Pull yield on
            // each wait, so the I/O thread gets scheduled.
            const Pass file = Pull(*source, u16(round % 2 ? 100 : 1024), m.channels, 1000000, 0xFFFFFFFFu);
            EXPECT_EQ(file.state, AuResultNoMoreData) << m.name << " granularity " << granularity;
            EXPECT_EQ(file.samples, bank.samples) << m.name << " granularity " << granularity;
            source->StopStream();
            // The source, and with it its stream, is destroyed before the device it streams from.
            source.reset();
            EXPECT_EQ(AU::StreamMgr::DestroyDevice(io.deviceID), AuResultSuccess);
        }
    }
    // More than 28 transfers over 7 media times 4 rounds, so the runs did go through the device.
    EXPECT_GT(io.Transfers().size(), 7u * 4);
    // Every file the device opened was closed again.
    EXPECT_EQ(io.OpenCount(), io.CloseCount());
    AU::IAuStreamMgr::m_pStreamMgr->Destroy();
    AU::IAuStreamMgr::m_pStreamMgr = memoryStreams;
}

TEST_F(StreamedSourceTest, TheStreamIsOpenedForTheCodecWithTheLoopRegion) {
    const Media m{"adpcm", 2, 2, 64 * 10, true, 100, 300, 3};
    const Bytes media = Make(m);
    m_streams.AddFile(kFileID, Bytes(media));
    auto instance = Instance(3, 2);
    AuSourceMedia described = instance->GetSourceMedia();
    // The language flag is added only here, so the open flags can be checked for it.
    described.uFlags |= AuSourceMedia::kLanguageSpecific;
    instance->SetSourceMedia(described);
    CAuAdpcmFileSource source(instance.get());
    ASSERT_EQ(Start(source), AuResultSuccess);
    ASSERT_EQ(m_streams.opens.size(), 1u);
    const autostm::AutoOpen& open = m_streams.opens[0];
    EXPECT_EQ(open.fileID, kFileID);
    EXPECT_EQ(open.flags.uOrigin, AU_FILE_ORIGIN_ENGINE);
    // The file type equals the codec number passed to Instance.
    EXPECT_EQ(open.flags.uFileType, 2u);
    EXPECT_TRUE(open.flags.bIsLanguageSpecific);
    EXPECT_EQ(open.heuristics.priority, 70);
    ASSERT_TRUE(open.hadBufferSettings);
    EXPECT_EQ(open.bufferSettings.uMinBufferSize, 2048u);
    // Blocks of 72 bytes; the region runs from the block of sample 100 through that of 300.
    const auto& h = m_streams.last->Heuristics();
    EXPECT_EQ(m_streams.last->minimalBufferSize, 72u);
    // Ten blocks of 72 bytes hold the 640 frames at the end of the file, so the data starts 720
    // bytes before the end.
    const u32 dataOffset = u32(media.size()) - 10 * 72;
    // Sample 100 lies in block 1 (frames 64 to 127). Sample 300 lies in block 4 (256 to 319),
    // whose end is dataOffset + 5 * 72.
    EXPECT_EQ(h.uLoopStart, dataOffset + 1 * 72);
    EXPECT_EQ(h.uLoopEnd, dataOffset + 5 * 72);
    // 72 bytes per 64 frames at 48000 frames a second is 54000 bytes a second, which gives 54.
    EXPECT_FLOAT_EQ(h.fThroughput, 72.0f * 48000.0f / 64000.0f);
    EXPECT_EQ(h.priority, 70);
    source.StopStream();
    EXPECT_EQ(m_streams.Live(), 0u);

    // Without a name or an ID there is nothing to open.
    auto nameless = Instance(1, 1);
    AuSourceMedia none = nameless->GetSourceMedia();
    // 0xFFFFFFFF serves as no ID, and the media also have no file name.
    none.uFileID = 0xFFFFFFFF;
    nameless->SetSourceMedia(none);
    CAuPcmFileSource unnamed(nameless.get());
    EXPECT_EQ(unnamed.StartStream(), AuResultFail);
    AuPipelineBuffer buffer;
    buffer.uMaxFrames = 64;
    unnamed.GetBuffer(buffer); // a source that did not start has nothing to give
    EXPECT_EQ(buffer.eState, AuResultFail);
    // A seek on a source that never started fails as well.
    EXPECT_EQ(unnamed.Seek(), AuResultFail);
    // By name.
    m_streams.AddFile(L"voice.aum", Bytes(media));
    none.pszFileName = L"voice.aum";
    nameless->SetSourceMedia(none);
    CAuAdpcmFileSource named(nameless.get());
    EXPECT_EQ(Start(named), AuResultSuccess);
    EXPECT_EQ(m_streams.opens.back().name, L"voice.aum");
}

TEST_F(StreamedSourceTest, BelowTheNominalBufferingTheSourceWaits) {
    const Bytes media = Make({"pcm", 1, 1, 4000, false, 0, 0, 1});
    m_streams.AddFile(kFileID, Bytes(media));
    m_streams.onCreate = [](autostm::MemoryAutoStream& s) {
        // Buffered stays far below nominal, so the start keeps reporting StillBuffering however
        // often it is asked.
        s.nominal = 6000;
        s.buffered = 100;
    };
    auto instance = Instance(1, 1);
    CAuPcmFileSource source(instance.get());
    EXPECT_EQ(source.StartStream(), AuResultStillBuffering);
    EXPECT_EQ(source.StartStream(), AuResultStillBuffering);
    AuPipelineBuffer buffer;
    buffer.uMaxFrames = 256;
    source.GetBuffer(buffer);
    EXPECT_EQ(buffer.eState, AuResultNoDataReady);
    EXPECT_EQ(buffer.uValidFrames, 0);
    // Raising buffered is enough for the same source's next start to succeed.
    m_streams.last->buffered = 4000;
    EXPECT_EQ(source.StartStream(), AuResultSuccess);
    // Once buffered, a dip does not hold the source back until it restarts.
    m_streams.last->buffered = 0;
    source.GetBuffer(buffer);
    EXPECT_EQ(buffer.eState, AuResultDataReady);
    source.ReleaseBuffer();
    // The virtual round trip counts as a restart, so the source waits again while nothing is
    // buffered.
    source.VirtualOn(2);
    EXPECT_EQ(source.VirtualOff(2, false), AuResultSuccess);
    source.GetBuffer(buffer);
    EXPECT_EQ(buffer.eState, AuResultNoDataReady);
    // A stream that runs dry before the header is there makes the start wait too.
    auto other = Instance(1, 1);
    // A dry stream holds back the header, so the start waits rather than failing; once the stream
    // flows, the start succeeds.
    m_streams.onCreate = [](autostm::MemoryAutoStream& s) { s.dry = true; };
    CAuPcmFileSource dry(other.get());
    EXPECT_EQ(dry.StartStream(), AuResultStillBuffering);
    m_streams.last->dry = false;
    EXPECT_EQ(dry.StartStream(), AuResultSuccess);
}

TEST_F(StreamedSourceTest, BufferingIsReportedToThePlayingID) {
    CAuPlayingMgr playing;
    ASSERT_EQ(playing.Init(), AuResultSuccess);
    // The flag lets the position repository report stream buffering for playing ID 1, the ID
    // Instance uses.
    ASSERT_EQ(playing.AddPlayingID(1, 1, 0, nullptr, nullptr, AU_EnableGetSourceStreamBuffering, nullptr),
              AuResultSuccess);
    // The source reports through these globals, and they are cleared before the local managers are
    // terminated.
    g_pPlayingMgr = &playing;
    CAuPositionRepository positions;
    ASSERT_EQ(positions.Init(), AuResultSuccess);
    g_pPositionRepository = &positions;
    {
        // Mono 16-bit at 48 kHz: 96 bytes a millisecond.
        const Bytes media = Make({"pcm", 1, 1, 48000, false, 0, 0, 1});
        m_streams.AddFile(kFileID, Bytes(media));
        m_streams.onCreate = [](autostm::MemoryAutoStream& s) {
            // One 4096-byte buffer is already held, 100 ms is nominal, and only 20 ms is buffered,
            // so the start must wait.
            s.sizes = {u32(4096)};
            s.nominal = 96 * 100;
            s.buffered = 96 * 20;
        };
        auto instance = Instance(1, 1);
        ASSERT_EQ(instance->Init(nullptr, nullptr), AuResultSuccess);
        CAuPcmFileSource source(instance.get());
        EXPECT_EQ(source.StartStream(), AuResultStillBuffering);
        u32 ms = 0, status = 0;
        ASSERT_EQ(positions.GetSourceStreamBuffering(1, ms, status), AuResultSuccess);
        // 48000 mono 16-bit frames are 96000 data bytes; what remains is the header.
        const u32 headerBytes = u32(media.size()) - 96000;
        // The reported time is the buffered bytes plus the held 4096-byte buffer, less the header
        // bytes, counted in 96-byte milliseconds with integer division.
        EXPECT_EQ(ms, (96 * 20 + 4096 - headerBytes) / 96);
        EXPECT_EQ(status, 1u);
        positions.UpdateTime(1);
        m_streams.last->buffered = 96 * 100;
        EXPECT_EQ(source.StartStream(), AuResultSuccess);
        ASSERT_EQ(positions.GetSourceStreamBuffering(1, ms, status), AuResultSuccess);
        // Once started, the status reads 17 where it read 1 while buffering.
        EXPECT_EQ(status, 17u);
        positions.UpdateTime(2);
        m_streams.last->error = true;
        AuPipelineBuffer buffer;
        buffer.uMaxFrames = 64;
        source.GetBuffer(buffer);
        ASSERT_EQ(positions.GetSourceStreamBuffering(1, ms, status), AuResultSuccess);
        // A stream error changes the status to 2 and the buffered time to 0.
        EXPECT_EQ(status, 2u);
        EXPECT_EQ(ms, 0u);
        source.ReleaseBuffer();
        source.StopStream();
        instance->Term(0);
    }
    g_pPositionRepository = nullptr;
    positions.Term();
    g_pPlayingMgr = nullptr;
    playing.Term();
}

TEST_F(StreamedSourceTest, AFrameSplitBetweenBuffersIsDeliveredAlone) {
    const std::vector<i16> samples = Signal(40, 2);
    const Bytes media = bankgen::MakePcmWave(samples, 2, 48000);
    m_streams.AddFile(kFileID, Bytes(media));
    // 40 stereo 16-bit frames are 160 data bytes at the end of the file.
    const u32 dataOffset = u32(media.size()) - 160;
    // The first buffer ends two bytes into frame 10.
    m_streams.onCreate = [&](autostm::MemoryAutoStream& s) { s.sizes = {dataOffset + 42, 4096}; };
    auto instance = Instance(1, 1);
    CAuPcmFileSource source(instance.get());
    ASSERT_EQ(Start(source), AuResultSuccess);
    const Pass pass = Pull(source, 1024, 2);
    // The 42 bytes after the header hold 10 whole frames plus 2 bytes. The split frame comes alone
    // once its other half arrives, and the 29 left follow.
    EXPECT_EQ(pass.frames, (std::vector<u32>{10, 1, 29}));
    EXPECT_EQ(pass.samples, samples);
    EXPECT_EQ(pass.state, AuResultNoMoreData);
}

TEST_F(StreamedSourceTest, StreamFailuresAndShortFiles) {
    const std::vector<i16> samples = Signal(1000, 1);
    const Bytes media = bankgen::MakePcmWave(samples, 1, 48000);
    {
        // The file ends in the middle of a frame, 300 frames into its data: what came is played
        // and the half frame dropped.
        m_streams.AddFile(kFileID, Bytes(media.begin(), media.end() - 1400 - 1));
        m_streams.onCreate = [](autostm::MemoryAutoStream& s) { s.sizes = {77}; };
        auto instance = Instance(1, 1);
        CAuPcmFileSource source(instance.get());
        ASSERT_EQ(Start(source), AuResultSuccess);
        const Pass pass = Pull(source, 256, 1);
        EXPECT_EQ(pass.state, AuResultNoMoreData);
        EXPECT_EQ(pass.samples, std::vector<i16>(samples.begin(), samples.begin() + 299));
    }
    {
        const Bytes adpcm = bankgen::MakeAdpcmWave(samples, 1, 48000);
        // 1000 frames take 16 ADPCM blocks of 36 bytes. Cutting 3 blocks and 5 bytes leaves 12
        // whole blocks and a partial one, so 12 * 64 = 768 decoded samples are expected.
        m_streams.AddFile(kFileID, Bytes(adpcm.begin(), adpcm.end() - 36 * 3 - 5));
        m_streams.onCreate = [](autostm::MemoryAutoStream& s) { s.sizes = {50}; };
        auto instance = Instance(1, 2);
        CAuAdpcmFileSource source(instance.get());
        ASSERT_EQ(Start(source), AuResultSuccess);
        const Pass pass = Pull(source, 1024, 1);
        EXPECT_EQ(pass.state, AuResultNoMoreData);
        std::vector<i16> decoded;
        // The bank generator's own decode of the encoded blocks gives the exact expected samples.
        bankgen::EncodeAdpcm(samples, 1, &decoded);
        decoded.resize((16 - 4) * 64);
        EXPECT_EQ(pass.samples, decoded);
    }
    {
        // A stream error reaches the buffer.
        m_streams.AddFile(kFileID, Bytes(media));
        m_streams.onCreate = [](autostm::MemoryAutoStream& s) { s.sizes = {200}; };
        auto instance = Instance(1, 1);
        CAuPcmFileSource source(instance.get());
        ASSERT_EQ(Start(source), AuResultSuccess);
        // Two buffers prove the stream flows before the error is raised.
        Pass pass = Pull(source, 64, 1, 2);
        EXPECT_EQ(pass.state, AuResultDataReady);
        m_streams.last->error = true;
        pass = Pull(source, 64, 1, 10);
        EXPECT_EQ(pass.state, AuResultFail);
    }
    {
        // A missing file and a header the stream never completes.
        auto instance = Instance(1, 1);
        AuSourceMedia described = instance->GetSourceMedia();
        // No file was registered under ID 99.
        described.uFileID = 99;
        instance->SetSourceMedia(described);
        CAuPcmFileSource missing(instance.get());
        EXPECT_EQ(missing.StartStream(), AuResultFileNotFound);
        // The first 30 bytes read 7 at a time never make up a whole header.
        m_streams.AddFile(kFileID, Bytes(media.begin(), media.begin() + 30));
        m_streams.onCreate = [](autostm::MemoryAutoStream& s) { s.sizes = {7}; };
        auto cut = Instance(1, 1);
        CAuPcmFileSource truncated(cut.get());
        EXPECT_EQ(Start(truncated), AuResultBadHeader);
    }
    EXPECT_EQ(m_streams.Live(), 0u);
}

TEST_F(StreamedSourceTest, MalformedHeadersAreRefusedOverAStream) {
    struct Case {
        bankgen::Malformed kind;
        u32 codec;
        AURESULT result;
    };
    using bankgen::Malformed;
    // The loop faults are refused with Fail rather than BadHeader, and the last two cases are
    // accepted.
    const Case cases[] = {
        {Malformed::BadMagic, 1, AuResultBadHeader},
        {Malformed::CueBeforeFmt, 1, AuResultBadHeader},
        {Malformed::MissingFmt, 1, AuResultBadHeader},
        {Malformed::OversizeChunk, 1, AuResultBadHeader},
        {Malformed::HugeCueCount, 1, AuResultBadHeader},
        {Malformed::RateZero, 1, AuResultBadHeader},
        {Malformed::ChannelsZero, 1, AuResultBadHeader},
        {Malformed::Pcm32Bit, 1, AuResultBadHeader},
        {Malformed::LoopEndBelowStart, 1, AuResultFail},
        {Malformed::LoopPastEnd, 1, AuResultFail},
        {Malformed::PartialAdpcmBlock, 2, AuResultBadHeader},
        {Malformed::BlockAlignZero, 2, AuResultBadHeader},
        {Malformed::HugeAudCount, 1, AuResultSuccess},
        {Malformed::TrailingBytes, 1, AuResultSuccess},
    };
    for (const Case& c : cases) {
        // Each case is parsed from 3-byte buffers and from a single 4096-byte buffer, and both
        // must give the same result.
        for (u32 size : {3u, 4096u}) {
            // Each case re-registers kFileID with its own bytes.
            m_streams.AddFile(kFileID, bankgen::MakeMalformed(c.kind));
            m_streams.onCreate = [size](autostm::MemoryAutoStream& s) { s.sizes = {size}; };
            auto instance = Instance(0, c.codec);
            std::unique_ptr<CAuStreamedSourceBase> source;
            if (c.codec == 1)
                source = std::make_unique<CAuPcmFileSource>(instance.get());
            else
                source = std::make_unique<CAuAdpcmFileSource>(instance.get());
            EXPECT_EQ(Start(*source), c.result) << bankgen::MalformedName(c.kind) << " " << size;
            source->StopStream();
        }
    }
    EXPECT_EQ(m_streams.Live(), 0u);
}

TEST_F(StreamedSourceTest, AdpcmSeekStartsAtTheBlockAndLeavesTheRestToThePitchNode) {
    const std::vector<i16> samples = Signal(64 * 8, 1);
    // At 50000 Hz one millisecond is 50 samples. Eight mono blocks of 36 bytes hold 64 samples
    // each.
    const Bytes media = bankgen::MakeAdpcmWave(samples, 1, 50000);
    std::vector<i16> decoded;
    bankgen::EncodeAdpcm(samples, 1, &decoded);
    m_streams.AddFile(kFileID, Bytes(media));
    m_streams.onCreate = [](autostm::MemoryAutoStream& s) { s.sizes = {13}; };
    auto instance = Instance(1, 2);
    // A seek asked before the start is resolved once the header is read.
    instance->SeekTime(2, false);
    CAuAdpcmFileSource source(instance.get());
    ASSERT_EQ(Start(source), AuResultSuccess);
    // 2 ms is 100 samples. The stream starts at block 1 (sample 64), and the remaining 36 samples
    // are left to the instance as its frame offset.
    EXPECT_EQ(source.Position(), 64u);
    EXPECT_EQ(instance->SourceFrameOffset(), 36u);
    EXPECT_FALSE(instance->SeekPending());
    const u32 dataOffset = u32(media.size()) - 8 * 36;
    // The stream was moved one 36-byte block into the data.
    EXPECT_EQ(m_streams.last->positions.back(), dataOffset + 36u);
    const Pass pass = Pull(source, 1024, 1);
    EXPECT_EQ(pass.samples, std::vector<i16>(decoded.begin() + 64, decoded.end()));

    // Virtual and back: from the beginning, and from where it was.
    source.VirtualOn(0);
    // With 0 the source comes back at the data start; with 1 it comes back where it was.
    ASSERT_EQ(source.VirtualOff(0, false), AuResultSuccess);
    EXPECT_EQ(m_streams.last->positions.back(), dataOffset);
    EXPECT_EQ(Pull(source, 1024, 1).samples, decoded);
    source.VirtualOn(0);
    source.VirtualOff(0, false);
    u32 frames = 200;
    // Skipping 200 samples reaches block 3, so the source resumes at 192 with 8 samples left over.
    EXPECT_EQ(source.TimeSkip(frames), AuResultDataReady);
    source.VirtualOn(1);
    ASSERT_EQ(source.VirtualOff(1, false), AuResultSuccess);
    EXPECT_EQ(source.Position(), 192u);
    EXPECT_EQ(instance->SourceFrameOffset(), 8u);
    EXPECT_EQ(Pull(source, 1024, 1).samples, std::vector<i16>(decoded.begin() + 192, decoded.end()));
    // Back from virtual through a seek: 6 ms are 300 media samples.
    source.VirtualOn(1);
    instance->SeekTime(6, false);
    ASSERT_EQ(source.VirtualOff(1, true), AuResultSuccess);
    // 300 samples fall in block 4: it resumes at 256 with 44 left over.
    EXPECT_EQ(source.Position(), 256u);
    EXPECT_EQ(instance->SourceFrameOffset(), 44u);
    EXPECT_EQ(Pull(source, 1024, 1).samples, std::vector<i16>(decoded.begin() + 256, decoded.end()));
    // Past the end the seek fails.
    instance->SeekTime(100, false);
    EXPECT_EQ(source.Seek(), AuResultFail);
}

TEST_F(StreamedSourceTest, APrefetchedStartPlaysAtOnce) {
    const Media m{"pcm loop", 1, 2, 3000, true, 100, 2000, 2};
    const Bytes media = Make(m);
    const Pass bank = FromBank<CAuPcmBankSource>(media, 2, 2, 100000);
    m_streams.AddFile(kFileID, Bytes(media));
    // 3000 stereo 16-bit frames are 12000 data bytes at the end of the file.
    const u32 dataOffset = u32(media.size()) - 3000 * 4;
    // The prefetch covers the bare header, the header plus 250 frames and a byte, the header plus
    // 1000 frames, and the whole file.
    for (u32 prefetch : {dataOffset, dataOffset + 1001, dataOffset + 4000, u32(media.size())}) {
        m_streams.onCreate = [](autostm::MemoryAutoStream& s) {
            s.sizes = {333};
            s.nominal = 1u << 30; // never filled: only the prefetch lets the source start
        };
        auto instance = Instance(2, 1, &media, prefetch);
        CAuPcmFileSource source(instance.get());
        ASSERT_EQ(source.StartStream(), AuResultSuccess) << prefetch;
        EXPECT_TRUE(source.HasAnalysisData());
        const Pass pass = Pull(source, 512, 2);
        EXPECT_EQ(pass.samples, bank.samples) << prefetch;
        EXPECT_EQ(pass.state, AuResultNoMoreData) << prefetch;
    }
}

TEST_F(StreamedSourceTest, StopLoopingPlaysOnToTheEndOfTheData) {
    // Loop count 0 loops until told to stop, over frames 100 to 499. The count 0 in Media goes
    // unused, since Instance is given its own.
    const Media m{"pcm loop", 1, 1, 2000, true, 100, 499, 0};
    const Bytes media = Make(m);
    m_streams.AddFile(kFileID, Bytes(media));
    m_streams.onCreate = [](autostm::MemoryAutoStream& s) { s.sizes = {250}; };
    const std::vector<i16> samples = Signal(2000, 1);
    auto instance = Instance(0, 1);
    CAuPcmFileSource source(instance.get());
    ASSERT_EQ(Start(source), AuResultSuccess);
    // Into the second pass, the stream ahead of it.
    Pass pass;
    // The first pass is 500 samples, so 700 samples reach about 200 frames into the second pass.
    while (pass.samples.size() < 700) {
        // With a limit of 1, each call returns after a single buffer.
        const Pass more = Pull(source, 100, 1, 1);
        ASSERT_EQ(more.state, AuResultDataReady);
        pass.samples.insert(pass.samples.end(), more.samples.begin(), more.samples.end());
    }
    EXPECT_GT(source.Position(), 100u);
    EXPECT_LT(source.Position(), 500u);
    source.StopLooping();
    const Pass rest = Pull(source, 100, 1);
    EXPECT_EQ(rest.state, AuResultNoMoreData);
    pass.samples.insert(pass.samples.end(), rest.samples.begin(), rest.samples.end());
    std::vector<i16> expected(samples.begin(), samples.begin() + 500);
    // The first pass is followed by a second that starts at 100 and then runs past 499 to the last
    // frame.
    expected.insert(expected.end(), samples.begin() + 100, samples.end());
    EXPECT_EQ(pass.samples, expected);
}

} // namespace
