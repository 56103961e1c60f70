#include "StreamTestSupport.h"

#include "streaming/detail/AuStreamDevice.h"

#include <algorithm>
#include <new>
#include <thread>

namespace {

using namespace streamtest;

AuDeviceSettings Deferred(u32 maxInFlight, u32 blocks = 32) {
    AuDeviceSettings settings = DeviceSettings(blocks * 16384);
    settings.uSchedulerTypeFlags = AU_SCHEDULER_DEFERRED;
    settings.uMaxConcurrentIO = maxInFlight;
    return settings;
}

AuAutoStmHeuristics Heuristics(u32 loopStart = 0, u32 loopEnd = 0) {
    return AuAutoStmHeuristics{1000.0f, loopStart, loopEnd, 1, 50};
}

// Each consumer's bytes against the expected ones, reporting the first place they part.
void ExpectSameBytes(const std::vector<std::vector<u8>>& got, const std::vector<std::vector<u8>>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].size(), expected[i].size()) << "read " << i;
        const auto parted =
            std::mismatch(got[i].begin(), got[i].end(), expected[i].begin(), expected[i].end());
        EXPECT_EQ(parted.first, got[i].end())
            << "read " << i << " parts at " << parted.first - got[i].begin();
    }
}

// Spins until a pending standard stream has left the pending state.
AuStmStatus Settled(AU::IAuStdStream* stream) {
    AuStmStatus status;
    while ((status = stream->GetStatus()) == AuStmStatusPending)
        std::this_thread::yield();
    return status;
}

class DeferredDeviceTest : public StreamingTest {
protected:
    u32 PoolSize() const override { return 4 * 1024 * 1024; }

    // Installs `resolver` and makes a device over `hook`.
    u32 StartDevice(const AuDeviceSettings& settings, AU::StreamMgr::IAuLowLevelIOHook* hook,
                    AU::StreamMgr::IAuFileLocationResolver* resolver, FakeIO& files) {
        AU::StreamMgr::SetFileLocationResolver(resolver);
        files.deviceID = AU::StreamMgr::CreateDevice(settings, hook);
        EXPECT_NE(files.deviceID, AU_INVALID_DEVICE_ID);
        return files.deviceID;
    }

    AU::IAuStdStream* OpenStd(u32 id) {
        AU::IAuStdStream* stream = nullptr;
        EXPECT_EQ(m_pStreamMgr->CreateStd(id, nullptr, AuOpenModeRead, stream, true), AuResultSuccess);
        return stream;
    }

    AU::IAuAutoStream* OpenAuto(u32 id, const AuAutoStmHeuristics& heuristics) {
        AuFileOpenFlags flags{};
        flags.uFileType = 1;
        flags.uCacheID = AU_NO_CACHE_ID;
        AU::IAuAutoStream* stream = nullptr;
        EXPECT_EQ(m_pStreamMgr->CreateAuto(id, &flags, heuristics, nullptr, stream, true), AuResultSuccess);
        return stream;
    }
};

// The files every device reads, with the block size their hook gives.
struct TestFile {
    u32 id;
    size_t size;
};
constexpr TestFile kFiles[] = {{1, 0}, {2, 3000}, {3, 100000}, {4, 1024 * 1024 + 777}};

// Everything a consumer gets from one device: each file through a standard stream read in one go,
// through an automatic stream, and the middle file's loop three times over.
std::vector<std::vector<u8>> ReadEverything(AU::IAuStreamMgr* manager, u32 blockSize) {
    std::vector<std::vector<u8>> out;
    for (const TestFile& file : kFiles) {
        AU::IAuStdStream* stream = nullptr;
        EXPECT_EQ(manager->CreateStd(file.id, nullptr, AuOpenModeRead, stream, true), AuResultSuccess);
        if (!stream) return out;
        const u32 wanted = static_cast<u32>((file.size / blockSize + 1) * blockSize);
        std::vector<u8> buffer(wanted, 0xEE);
        u32 size = 0;
        EXPECT_EQ(stream->Read(buffer.data(), wanted, true, 50, 10.0f, size), AuResultSuccess) << file.id;
        buffer.resize(size);
        out.push_back(buffer);
        stream->Destroy();

        AuFileOpenFlags flags{};
        flags.uFileType = 1;
        flags.uCacheID = AU_NO_CACHE_ID;
        AU::IAuAutoStream* automatic = nullptr;
        EXPECT_EQ(manager->CreateAuto(file.id, &flags, Heuristics(), nullptr, automatic, true),
                  AuResultSuccess);
        if (!automatic) return out;
        EXPECT_EQ(automatic->Start(), AuResultSuccess);
        out.push_back(Consume(automatic, file.size + 1));
        automatic->Destroy();
    }
    AU::IAuAutoStream* looping = nullptr;
    AuFileOpenFlags flags{};
    flags.uCacheID = AU_NO_CACHE_ID;
    EXPECT_EQ(manager->CreateAuto(3, &flags, Heuristics(30000, 90000), nullptr, looping, true),
              AuResultSuccess);
    if (!looping) return out;
    EXPECT_EQ(looping->Start(), AuResultSuccess);
    out.push_back(Consume(looping, 3 * 100000));
    looping->Destroy();
    return out;
}

// The same consumer calls over the blocking device, the deferred one completing on a worker, and
// the deferred one completing as APCs on the I/O thread: the same bytes, and the right ones.
TEST_F(DeferredDeviceTest, ReadsTheSameBytesAsTheBlockingDevice) {
    for (const u32 blockSize : {1u, 2048u}) {
        std::vector<std::vector<u8>> expected;
        for (const TestFile& file : kFiles) {
            const std::vector<u8> bytes = MediaBytes(file.size, file.id);
            expected.push_back(bytes);
            expected.push_back(bytes);
        }
        // The loop starts on a block.
        expected.push_back(
            LoopingOrder(MediaBytes(100000, 3), 0, 30000 - 30000 % blockSize, 90000, 3 * 100000));

        FakeIO blocking;
        blocking.blockSize = blockSize;
        for (const TestFile& file : kFiles)
            blocking.AddFile(file.id, MediaBytes(file.size, file.id));
        const u32 blockingID = StartDevice(DeviceSettings(32 * 16384), &blocking, &blocking, blocking);
        {
            SCOPED_TRACE(testing::Message() << "blocking, block size " << blockSize);
            ExpectSameBytes(ReadEverything(m_pStreamMgr, blockSize), expected);
        }
        ASSERT_EQ(AU::StreamMgr::DestroyDevice(blockingID), AuResultSuccess);

        for (const auto mode : {DeferredIO::Completion::Worker, DeferredIO::Completion::WorkerNewestFirst,
                                DeferredIO::Completion::Apc}) {
            DeferredIO deferred(mode);
            deferred.files.blockSize = blockSize;
            for (const TestFile& file : kFiles)
                deferred.files.AddFile(file.id, MediaBytes(file.size, file.id));
            const u32 id = StartDevice(Deferred(4), &deferred, &deferred, deferred.files);
            SCOPED_TRACE(testing::Message() << "deferred " << int(mode) << ", block size " << blockSize);
            ExpectSameBytes(ReadEverything(m_pStreamMgr, blockSize), expected);
            ASSERT_EQ(AU::StreamMgr::DestroyDevice(id), AuResultSuccess);
            EXPECT_EQ(deferred.Issued(), deferred.Completed());
            EXPECT_EQ(deferred.files.OpenCount(), deferred.files.CloseCount());
            // APCs run on the I/O thread itself, a worker's completions elsewhere. (Whether a worker's
            // transfers overlap depends on the scheduler; NeverMoreThanTheMaximumInFlight holds them.)
            for (const FakeIO::Call& call : deferred.files.Transfers())
                EXPECT_EQ(call.thread == "AU::IOThread", mode == DeferredIO::Completion::Apc)
                    << call.position;
        }
    }
}

// With the maximum in flight the I/O thread waits for a slot: the hook never holds more, however
// many streams wait.
TEST_F(DeferredDeviceTest, NeverMoreThanTheMaximumInFlight) {
    for (const u32 maximum : {1u, 4u}) {
        DeferredIO io;
        io.HoldCompletions();
        for (u32 id = 1; id <= 3; ++id)
            io.files.AddFile(id, MediaBytes(100000, id));
        const u32 device = StartDevice(Deferred(maximum), &io, &io, io.files);
        std::vector<AU::IAuStdStream*> streams;
        std::vector<std::vector<u8>> buffers(3, std::vector<u8>(100000));
        for (u32 id = 1; id <= 3; ++id) {
            streams.push_back(OpenStd(id));
            u32 size = 0;
            ASSERT_EQ(streams.back()->Read(buffers[id - 1].data(), 100000, false, 50, 0.0f, size),
                      AuResultSuccess);
        }
        io.WaitIssued(static_cast<int>(maximum));
        // The I/O thread has gone to sleep: whatever it would issue it has issued.
        WaitForBlockedWaiters(1);
        EXPECT_EQ(io.Issued(), static_cast<int>(maximum));
        io.Permit(-1);
        for (u32 id = 1; id <= 3; ++id) {
            EXPECT_EQ(Settled(streams[id - 1]), AuStmStatusCompleted);
            EXPECT_EQ(buffers[id - 1], MediaBytes(100000, id));
            streams[id - 1]->Destroy();
        }
        EXPECT_EQ(io.MaxOutstanding(), static_cast<int>(maximum));
        EXPECT_EQ(io.Issued(), 3 * 7);
        ASSERT_EQ(AU::StreamMgr::DestroyDevice(device), AuResultSuccess);
    }
}

// The destroyer waits for every transfer of the stream to come back; one cancel for the whole
// file reaches the hook, on the oldest transfer.
TEST_F(DeferredDeviceTest, DestroyingAWaitingStandardStreamCancelsTheWholeFile) {
    DeferredIO io;
    io.HoldCompletions();
    io.files.AddFile(5, MediaBytes(100000, 5));
    const u32 device = StartDevice(Deferred(4), &io, &io, io.files);
    AU::IAuStdStream* stream = OpenStd(5);
    std::vector<u8> buffer(100000, 0xAB);
    u32 size = 0;
    ASSERT_EQ(stream->Read(buffer.data(), 100000, false, 50, 0.0f, size), AuResultSuccess);
    io.WaitIssued(4);
    WaitForBlockedWaiters(1);
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        stream->Destroy();
        destroyed = true;
    });
    WaitForBlockedWaiters(2); // the destroyer waits on the stream
    const std::vector<DeferredIO::CancelCall> cancels = io.Cancels();
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].position, 0u);
    EXPECT_TRUE(cancels[0].allOfFile);
    EXPECT_FALSE(destroyed);
    io.Permit(1);
    io.WaitCompleted(1);
    EXPECT_FALSE(destroyed); // three still out
    io.Permit(-1);
    destroyer.join();
    EXPECT_EQ(io.Completed(), 4);
    EXPECT_EQ(io.Issued(), 4);
    // Cancelled transfers moved nothing into the caller's buffer.
    EXPECT_EQ(buffer, std::vector<u8>(100000, 0xAB));
    ASSERT_EQ(AU::StreamMgr::DestroyDevice(device), AuResultSuccess);
    EXPECT_EQ(io.files.CloseCount(), 1);
}

// The caller may free its buffer once the stream is in error: no transfer of the operation may be
// left writing into it then.
TEST_F(DeferredDeviceTest, AFailedTransferShowsOnceTheOthersAreBack) {
    DeferredIO io;
    io.HoldCompletions();
    io.files.AddFile(9, MediaBytes(100000, 9));
    io.files.FailReadsOf(9);
    const u32 device = StartDevice(Deferred(4), &io, &io, io.files);
    AU::IAuStdStream* stream = OpenStd(9);
    std::vector<u8> buffer(100000);
    u32 size = 0;
    ASSERT_EQ(stream->Read(buffer.data(), 100000, false, 50, 0.0f, size), AuResultSuccess);
    io.WaitIssued(4);
    io.Permit(3);
    // The worker completes in turn: two callbacks have returned once the third is counted.
    io.WaitCompleted(3);
    EXPECT_EQ(stream->GetStatus(), AuStmStatusPending);
    io.Permit(-1);
    EXPECT_EQ(Settled(stream), AuStmStatusError);
    EXPECT_EQ(io.Issued(), 4); // nothing more after the failure
    EXPECT_EQ(stream->Read(buffer.data(), 16, true, 50, 0.0f, size), AuResultFail);
    stream->Destroy();
    ASSERT_EQ(AU::StreamMgr::DestroyDevice(device), AuResultSuccess);
}

// Stopping drops the transfers in flight through one whole-file cancel; their buffers come back
// through the completion and the stream starts again from where its consumer is.
TEST_F(DeferredDeviceTest, StoppingAnAutomaticStreamCancelsItsTransfersInFlight) {
    DeferredIO io;
    io.HoldCompletions();
    const std::vector<u8> bytes = MediaBytes(300000, 6);
    io.files.AddFile(6, bytes);
    const u32 device = StartDevice(Deferred(3, 8), &io, &io, io.files);
    AU::IAuAutoStream* stream = OpenAuto(6, Heuristics());
    ASSERT_EQ(stream->Start(), AuResultSuccess);
    io.WaitIssued(3);
    WaitForBlockedWaiters(1);
    ASSERT_EQ(stream->Stop(), AuResultSuccess);
    const std::vector<DeferredIO::CancelCall> cancels = io.Cancels();
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_TRUE(cancels[0].allOfFile);
    io.Permit(-1);
    io.WaitCompleted(3);
    u32 held = 1;
    EXPECT_EQ(stream->QueryBufferingStatus(held), AuResultNoMoreData); // stopped
    EXPECT_EQ(held, 0u);
    ASSERT_EQ(stream->Start(), AuResultSuccess);
    EXPECT_EQ(Consume(stream, bytes.size() + 1), bytes);
    stream->Destroy();
    ASSERT_EQ(AU::StreamMgr::DestroyDevice(device), AuResultSuccess);
    EXPECT_EQ(io.Issued(), io.Completed());
}

// An audio-like consumer takes and releases buffers of a looping stream while the worker
// completes transfers out of step with it; the threaded build checks the hand-over.
TEST_F(DeferredDeviceTest, AnAudioThreadReadsWhileTheIOThreadServes) {
    for (const auto mode : {DeferredIO::Completion::Worker, DeferredIO::Completion::WorkerNewestFirst,
                            DeferredIO::Completion::Apc}) {
        DeferredIO io(mode);
        io.files.yieldsPerTransfer = 50;
        const std::vector<u8> bytes = MediaBytes(200000, 7);
        io.files.AddFile(7, bytes);
        const u32 device = StartDevice(Deferred(4, 12), &io, &io, io.files);
        AU::IAuAutoStream* stream = OpenAuto(7, Heuristics(16384, 150000));
        ASSERT_EQ(stream->Start(), AuResultSuccess);
        std::vector<u8> got;
        std::thread audio([&] { got = Consume(stream, 1000000); });
        audio.join();
        ExpectSameBytes({got}, {LoopingOrder(bytes, 0, 16384, 150000, 1000000)});
        stream->Destroy();
        ASSERT_EQ(AU::StreamMgr::DestroyDevice(device), AuResultSuccess);
        EXPECT_EQ(io.Issued(), io.Completed());
    }
}

// A second stream of a file whose block is still being read waits for that transfer instead of
// reading the block again: both get its bytes from one read, or both its failure. The first
// stream letting go of its transfer does not cancel it while the other waits.
TEST_F(DeferredDeviceTest, AStreamWaitsOnABlockAnotherStreamIsReading) {
    enum class First { Completes, Fails, CancelledByHook, Stopped, Destroyed };
    for (const First first :
         {First::Completes, First::Fails, First::CancelledByHook, First::Stopped, First::Destroyed}) {
        SCOPED_TRACE(testing::Message() << "first transfer " << int(first));
        DeferredIO io;
        io.HoldCompletions();
        const std::vector<u8> bytes = MediaBytes(10000, 11);
        io.files.AddFile(11, bytes);
        io.files.AddFile(12, MediaBytes(10000, 12));
        if (first == First::Fails) io.files.FailReadsOf(11);
        AuDeviceSettings settings = Deferred(4);
        settings.fCacheRatio = 2.0f;
        const u32 device = StartDevice(settings, &io, &io, io.files);
        auto open = [&](u32 id, i8 priority) {
            AuFileOpenFlags flags{};
            flags.uCacheID = id;
            AuAutoStmHeuristics heuristics = Heuristics();
            heuristics.priority = priority;
            AU::IAuAutoStream* stream = nullptr;
            EXPECT_EQ(m_pStreamMgr->CreateAuto(id, &flags, heuristics, nullptr, stream, true),
                      AuResultSuccess);
            return stream;
        };
        AU::IAuAutoStream* reader = open(11, 50);
        AU::IAuAutoStream* waiter = open(11, 50);
        // Served after the waiter by the one I/O thread: once it is issued the waiter has been served.
        AU::IAuAutoStream* marker = open(12, 10);
        ASSERT_TRUE(reader && waiter && marker);
        ASSERT_EQ(reader->Start(), AuResultSuccess);
        io.WaitIssued(1);
        ASSERT_EQ(waiter->Start(), AuResultSuccess);
        ASSERT_EQ(marker->Start(), AuResultSuccess);
        io.WaitIssued(2);
        if (first == First::CancelledByHook) io.CancelHeldReadsOf(11);
        if (first == First::Stopped) {
            ASSERT_EQ(reader->Stop(), AuResultSuccess);
        }
        if (first == First::Destroyed) reader->Destroy();
        EXPECT_TRUE(io.Cancels().empty());
        io.Permit(-1);
        const bool fails = first == First::Fails || first == First::CancelledByHook;
        AURESULT last = AuResultDataReady;
        EXPECT_EQ(Consume(waiter, bytes.size() + 1, &last), fails ? std::vector<u8>{} : bytes);
        EXPECT_EQ(last, fails ? AuResultFail : AuResultNoMoreData);
        if (first != First::Stopped && first != First::Destroyed) {
            EXPECT_EQ(Consume(reader, bytes.size() + 1, &last), fails ? std::vector<u8>{} : bytes);
            EXPECT_EQ(last, fails ? AuResultFail : AuResultNoMoreData);
        }
        EXPECT_EQ(Consume(marker, 10001), MediaBytes(10000, 12));
        if (first != First::Destroyed) reader->Destroy();
        waiter->Destroy();
        marker->Destroy();
        ASSERT_EQ(AU::StreamMgr::DestroyDevice(device), AuResultSuccess);
        EXPECT_EQ(io.Issued(), 2);
        EXPECT_EQ(io.Completed(), 2);
    }
}

TEST_F(DeferredDeviceTest, MaximumsOutsideOneTo1024AreRefused) {
    DeferredIO io;
    for (const u32 maximum : {0u, 1025u, 1u, 1024u}) {
        void* memory = AU::MemoryMgr::Malloc(g_StreamMgrPoolId, sizeof(CAuDeferredStreamDevice));
        ASSERT_NE(memory, nullptr);
        auto* device = new (memory) CAuDeferredStreamDevice();
        const bool good = maximum >= 1 && maximum <= 1024;
        EXPECT_EQ(device->Init(Deferred(maximum), 0, &io), good ? AuResultSuccess : AuResultInvalidParameter)
            << maximum;
        device->Destroy();
        const u32 id = AU::StreamMgr::CreateDevice(Deferred(maximum), &io);
        EXPECT_EQ(id != AU_INVALID_DEVICE_ID, good) << maximum;
        if (id != AU_INVALID_DEVICE_ID) {
            EXPECT_EQ(AU::StreamMgr::DestroyDevice(id), AuResultSuccess);
        }
    }
    // A blocking hook cannot serve a deferred device.
    FakeIO blocking;
    EXPECT_EQ(AU::StreamMgr::CreateDevice(Deferred(4), &blocking), AU_INVALID_DEVICE_ID);
}

// A hook failure or a read that comes back short leaves the stream in error, on every kind of
// stream and both devices.
TEST_F(DeferredDeviceTest, FailedAndShortReadsGiveTwo) {
    enum class Kind { Standard, Automatic, Caching };
    for (const bool deferred : {false, true}) {
        for (const Kind kind : {Kind::Standard, Kind::Automatic, Kind::Caching}) {
            for (const bool shortRead : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "deferred " << deferred << " kind " << int(kind) << " short " << shortRead);
                DeferredIO io;
                FakeIO& files = io.files;
                files.AddFile(8, MediaBytes(100000, 8));
                if (shortRead)
                    files.CutShort(8, 40000);
                else
                    files.FailReadsOf(8);
                AuDeviceSettings settings = deferred ? Deferred(4) : DeviceSettings(32 * 16384);
                settings.fCacheRatio = 2.0f;
                const u32 device = deferred ? StartDevice(settings, &io, &io, files)
                                            : StartDevice(settings, &files, &files, files);
                if (kind == Kind::Standard) {
                    AU::IAuStdStream* stream = OpenStd(8);
                    std::vector<u8> buffer(100000);
                    u32 size = 0;
                    EXPECT_EQ(stream->Read(buffer.data(), 100000, true, 50, 0.0f, size), AuResultFail);
                    EXPECT_EQ(stream->GetStatus(), AuStmStatusError);
                    EXPECT_EQ(stream->Read(buffer.data(), 16, true, 50, 0.0f, size), AuResultFail);
                    stream->Destroy();
                } else {
                    AU::IAuAutoStream* stream = nullptr;
                    if (kind == Kind::Automatic) {
                        stream = OpenAuto(8, Heuristics());
                    } else {
                        AuFileOpenFlags flags{};
                        flags.uCacheID = AU_NO_CACHE_ID;
                        flags.uNumBytesToPin = 100000;
                        EXPECT_EQ(m_pStreamMgr->CreateCaching(8, &flags, 50, stream), AuResultSuccess);
                    }
                    ASSERT_NE(stream, nullptr);
                    ASSERT_EQ(stream->Start(), AuResultSuccess);
                    AURESULT last = AuResultDataReady;
                    const std::vector<u8> got = Consume(stream, 100000, &last);
                    EXPECT_EQ(last, AuResultFail);
                    // Only whole buffers before the cut came through, and they are right.
                    EXPECT_LE(got.size(), shortRead ? 32768u : 0u);
                    const std::vector<u8> bytes = MediaBytes(100000, 8);
                    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
                    u32 held = 0;
                    EXPECT_EQ(stream->QueryBufferingStatus(held), AuResultFail);
                    EXPECT_EQ(stream->Start(), AuResultFail);
                    stream->Destroy();
                }
                ASSERT_EQ(AU::StreamMgr::DestroyDevice(device), AuResultSuccess);
                EXPECT_EQ(files.OpenCount(), files.CloseCount());
            }
        }
    }
}

} // namespace
