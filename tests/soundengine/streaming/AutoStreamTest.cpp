/*
 * Tests the stream manager's automatic streams and cache pinning against a fake I/O hook, FakeIO,
 * which serves files by id and records every transfer, open and close. Each test creates a device
 * through StartDevice, opens streams through the fixture, reads them with Consume and compares the
 * bytes with a LoopingOrder reference. ReadsAt and Transfers show how often each position was
 * read, which tells cache hits from new reads. The fixture destroys every stream it still tracks
 * before the base fixture shuts down, and then requires that opens and closes balance. PinTest
 * adds pin helpers and holds transfers at a gate to see each one's priority, and SmallPoolTest
 * shrinks the memory pool until creating a stream runs out of memory.
 */
#include "StreamTestSupport.h"

#include <cmath>
#include <random>
#include <thread>

namespace {

using namespace streamtest;

// Holds the fake hook and the list of open automatic streams; a test that destroys a stream itself
// must call Forget so the stream is not destroyed twice.
class AutoStreamTest : public StreamingTest {
protected:
    void SetUp() override {
        StreamingTest::SetUp();
        // Set after the base setup so both name and id opens resolve through the fake, which also
        // serves as the device's hook in StartDevice.
        AU::StreamMgr::SetFileLocationResolver(&m_io);
    }
    void TearDown() override {
        // Streams go before the base teardown so none of them outlives the manager that owns their
        // device.
        for (AU::IAuAutoStream* stream : m_streams)
            stream->Destroy();
        m_streams.clear();
        // The manager ends the pins' streams, then the device.
        StreamingTest::TearDown();
        // Checked after the base teardown so closes made while the manager and devices end are
        // counted too.
        EXPECT_EQ(m_io.OpenCount(), m_io.CloseCount());
    }

    void StartDevice(u32 blocks = 32, f32 cacheRatio = 1.0f, f32 targetLength = 380.0f,
                     u32 granularity = 16384) {
        // The I/O memory is a whole number of transfer buffers; the defaults give 32 * 16384 =
        // 524288 bytes.
        AuDeviceSettings settings = DeviceSettings(blocks * granularity, granularity);
        // A ratio of 1 leaves caching off, as NoCacheWithoutCachingOrCacheID relies on; 2 turns it
        // on.
        settings.fCacheRatio = cacheRatio;
        settings.fTargetBufferLength = targetLength;
        // The device id is kept on the fake so tests that destroy the device can mark it invalid
        // there.
        m_io.deviceID = AU::StreamMgr::CreateDevice(settings, &m_io);
        ASSERT_NE(m_io.deviceID, AU_INVALID_DEVICE_ID);
    }

    static AuAutoStmHeuristics Heuristics(f32 throughput = 1000.0f, u32 loopStart = 0, u32 loopEnd = 0) {
        // Loop start and end both 0 mean no loop: such streams read straight to the end of the
        // file, and the minimum number of buffers reads back as 1.
        return AuAutoStmHeuristics{throughput, loopStart, loopEnd, 1, 50};
    }

    // An engine stream by id (its cache id is the file id), destroyed by the fixture unless forgotten.
    AU::IAuAutoStream* Open(u32 id, const AuAutoStmHeuristics& heuristics,
                            AuAutoStmBufSettings* settings = nullptr, bool syncOpen = true) {
        // Engine origin with file type 1; the manager is expected to fill bIsAutomaticStream in
        // these flags as an output.
        AuFileOpenFlags flags{};
        flags.uOrigin = AU_FILE_ORIGIN_ENGINE;
        flags.uFileType = 1;
        flags.uCacheID = AU_NO_CACHE_ID;
        AU::IAuAutoStream* stream = nullptr;
        EXPECT_EQ(m_pStreamMgr->CreateAuto(id, &flags, heuristics, settings, stream, syncOpen),
                  AuResultSuccess);
        EXPECT_TRUE(flags.bIsAutomaticStream);
        // Only created streams are tracked, so a failed creation leaves nothing for TearDown.
        if (stream) m_streams.push_back(stream);
        return stream;
    }

    // Used after a test destroys the stream itself, mostly in loops that must give the device's
    // blocks back before the next round.
    void Forget(AU::IAuAutoStream* stream) { std::erase(m_streams, stream); }

    u32 ReadsAt(u32 id, u64 position) {
        u32 count = 0;
        for (const FakeIO::Call& call : m_io.Transfers())
            count += call.fileID == id && call.position == position;
        return count;
    }

    // Spins until the stream holds at least `bytes` not yet taken.
    static void WaitForBuffered(AU::IAuAutoStream* stream, u32 bytes) {
        u32 held = 0;
        // A failing stream ends the wait too, so a stream whose reads fail does not spin forever.
        while (stream->QueryBufferingStatus(held) != AuResultFail && held < bytes)
            std::this_thread::yield();
    }

    FakeIO m_io;
    std::vector<AU::IAuAutoStream*> m_streams;
};

TEST_F(AutoStreamTest, ComesThroughWholeAndInOrderByNameAndByID) {
    StartDevice();
    // 1 MiB plus 777 bytes, so the last buffer is short and the end lies inside a transfer unit.
    const std::vector<u8> bytes = MediaBytes(1024 * 1024 + 777, 1234);
    m_io.AddFile(1234, bytes);
    AU::IAuAutoStream* byName = nullptr;
    // Opened by name with no flags; the fake resolves the name to id 1234, the same file the id
    // stream opens below.
    ASSERT_EQ(m_pStreamMgr->CreateAuto(L"1234.aum", nullptr, Heuristics(), nullptr, byName, true),
              AuResultSuccess);
    m_streams.push_back(byName);
    AU::IAuAutoStream* byID = Open(1234, Heuristics(1.0f));
    ASSERT_NE(byID, nullptr);
    for (AU::IAuAutoStream* stream : {byName, byID}) {
        ASSERT_EQ(stream->Start(), AuResultSuccess);
        AURESULT last = AuResultFail;
        // Asking one byte beyond the file must still return exactly the file and end on
        // NoMoreData.
        EXPECT_EQ(Consume(stream, bytes.size() + 1, &last), bytes);
        EXPECT_EQ(last, AuResultNoMoreData);
        bool end = false;
        EXPECT_EQ(stream->GetPosition(&end), bytes.size());
        EXPECT_TRUE(end);
        void* data = nullptr;
        u32 size = 7;
        // At the end, even a waiting get returns at once and clears the pointer and size it was
        // given.
        EXPECT_EQ(stream->GetBuffer(data, size, true), AuResultNoMoreData);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
        u32 held = 1;
        EXPECT_EQ(stream->QueryBufferingStatus(held), AuResultNoMoreData);
        EXPECT_EQ(held, 0u);
    }
    for (const FakeIO::Call& call : m_io.Transfers()) {
        EXPECT_EQ(call.thread, "AU::IOThread");
        // Reads run only on the device's I/O thread and start on 16384-byte bounds, even for the
        // short last one.
        EXPECT_EQ(call.position % 16384, 0u);
    }
}

// The consumer never seeks: the loop is read over and over by the device alone.
TEST_F(AutoStreamTest, LoopsInTheExactOrderOfTheReference) {
    StartDevice(8);
    // A fixed seed makes the twelve rounds of sizes, loops and throughputs repeat from run to run.
    std::mt19937 random(64);
    for (int round = 0; round < 12; ++round) {
        const u32 id = 100 + round;
        const u32 fileSize = 20000 + random() % 150000;
        // The end lies in 1..fileSize and the start below it, so the loop is never empty.
        const u32 loopEnd = 1 + random() % fileSize;
        const u32 loopStart = random() % loopEnd;
        const std::vector<u8> bytes = MediaBytes(fileSize, id);
        m_io.AddFile(id, bytes);
        const f32 throughput = static_cast<f32>(1 + random() % 400);
        AU::IAuAutoStream* stream = Open(id, Heuristics(throughput, loopStart, loopEnd));
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(stream->Start(), AuResultSuccess);
        // Enough to read up to the loop end and go around the loop at least three times, plus 5000
        // bytes more.
        const size_t count = fileSize + 3 * size_t{loopEnd - loopStart} + 5000;
        EXPECT_EQ(Consume(stream, count), LoopingOrder(bytes, 0, loopStart, loopEnd, count))
            << "file " << fileSize << " loop " << loopStart << " to " << loopEnd;
        // Each round frees the eight blocks for the next one, and Forget keeps TearDown from
        // destroying the stream again.
        stream->Destroy();
        Forget(stream);
    }
}

TEST_F(AutoStreamTest, ChangingTheLoopMidwayKeepsTheReadOrder) {
    StartDevice(8);
    const std::vector<u8> bytes = MediaBytes(200000, 9);
    m_io.AddFile(9, bytes);
    // A high throughput makes the device read several buffers ahead of the consumer.
    AU::IAuAutoStream* stream = Open(9, Heuristics(100000.0f));
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Start(), AuResultSuccess);
    Consume(stream, 40000);
    const u64 at = stream->GetPosition(nullptr);
    // The position after 40000 bytes is expected at the end of the third 16384-byte buffer, 3 *
    // 16384 = 49152.
    EXPECT_EQ(at, 3u * 16384);
    // Buffers past the new loop end are held by now and must not reach the consumer.
    WaitForBuffered(stream, 5 * 16384);
    // The current place, 49152, lies inside the new loop, so reading goes on to 70001 and then
    // jumps back to 10000; the odd end is not on a buffer bound.
    ASSERT_EQ(stream->SetHeuristics(Heuristics(100000.0f, 10000, 70001)), AuResultSuccess);
    AuAutoStmHeuristics now{};
    stream->GetHeuristics(now);
    EXPECT_EQ(now.uLoopStart, 10000u);
    EXPECT_EQ(now.uLoopEnd, 70001u);
    const std::vector<u8> after = Consume(stream, 300000);
    EXPECT_EQ(after, LoopingOrder(bytes, at, 10000, 70001, 300000));
    // A loop end beyond the file is cut to it.
    ASSERT_EQ(stream->SetHeuristics(Heuristics(1.0f, 0, 999999)), AuResultSuccess);
    // Even with throughput 1 the clamp is applied: 999999 reads back as 200000, the file size.
    stream->GetHeuristics(now);
    EXPECT_EQ(now.uLoopEnd, 200000u);
}

TEST_F(AutoStreamTest, SetPositionKeepsAHeldBufferAndFlushesOtherwise) {
    StartDevice(8);
    const std::vector<u8> bytes = MediaBytes(300000, 3);
    m_io.AddFile(3, bytes);
    AU::IAuAutoStream* stream = Open(3, Heuristics(100000.0f));
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Start(), AuResultSuccess);
    void* data = nullptr;
    u32 size = 0;
    // The first buffer, at 0, stays granted while the device reads the next ones.
    ASSERT_EQ(stream->GetBuffer(data, size, true), AuResultDataReady);
    WaitForBuffered(stream, 3 * 16384);
    const size_t readsBefore = ReadsAt(3, 16384);
    // Exactly one read at 16384 before the seek, so any second read there would come from the
    // seek.
    ASSERT_EQ(readsBefore, 1u);

    // The next held buffer starts at 16384: it stays and no new read happens.
    i64 real = -1;
    EXPECT_EQ(stream->SetPosition(16384, AuMoveBegin, &real), AuResultSuccess);
    EXPECT_EQ(real, 16384);
    // The position follows the granted buffer, so it moves to the new place only once that buffer
    // is released.
    EXPECT_EQ(stream->GetPosition(nullptr), 0u); // the granted buffer is still the first
    EXPECT_EQ(stream->ReleaseBuffer(), AuResultSuccess);
    EXPECT_EQ(stream->GetPosition(nullptr), 16384u);
    ASSERT_EQ(stream->GetBuffer(data, size, true), AuResultDataReady);
    EXPECT_EQ(0, memcmp(data, bytes.data() + 16384, size));
    // Still one read at 16384: the seek used the buffer that was already held.
    EXPECT_EQ(ReadsAt(3, 16384), 1u);
    EXPECT_EQ(stream->ReleaseBuffer(), AuResultSuccess);

    // Elsewhere the held buffers go and reading starts over there.
    EXPECT_EQ(stream->SetPosition(-100000, AuMoveEnd, &real), AuResultSuccess);
    // The reported place is the offset as given, not the absolute 300000 - 100000 = 200000.
    EXPECT_EQ(real, -100000);
    // Asks for more than the 100000 bytes left, so this also checks that the stream stops at the
    // file's end.
    const std::vector<u8> tail = Consume(stream, 200000);
    EXPECT_EQ(tail, std::vector<u8>(bytes.begin() + 200000, bytes.end()));
    // 200000 is not a multiple of 16384, so after a seek reading starts at the requested byte, not
    // on a buffer bound.
    EXPECT_EQ(ReadsAt(3, 200000), 1u);

    // Moving relative to the current place; bad methods and negative places are refused.
    EXPECT_EQ(stream->SetPosition(-50, AuMoveCurrent, &real), AuResultSuccess);
    // From the end at 300000, moving back 50 gives 299950.
    EXPECT_EQ(stream->GetPosition(nullptr), 300000u - 50);
    EXPECT_EQ(stream->SetPosition(0, static_cast<AuMoveMethod>(3), nullptr), AuResultInvalidParameter);
    EXPECT_EQ(stream->SetPosition(-1, AuMoveBegin, nullptr), AuResultInvalidParameter);
    // The refused calls left the place unchanged.
    EXPECT_EQ(stream->GetPosition(nullptr), 300000u - 50);
}

TEST_F(AutoStreamTest, RefusesBadRequests) {
    StartDevice();
    m_io.AddFile(1, MediaBytes(5000, 1));
    m_io.AddFile(2, {});
    AU::IAuAutoStream* stream = nullptr;
    AuAutoStmHeuristics priority = Heuristics();
    priority.priority = 101;
    AuAutoStmHeuristics negativePriority = Heuristics();
    negativePriority.priority = -1;
    // Priority above 100 or below 0, a negative throughput and NaN are each refused before
    // anything is created.
    for (const AuAutoStmHeuristics& bad : {priority, negativePriority, Heuristics(-1.0f), Heuristics(NAN)}) {
        EXPECT_EQ(m_pStreamMgr->CreateAuto(1, nullptr, bad, nullptr, stream, true), AuResultInvalidParameter);
        EXPECT_EQ(stream, nullptr);
    }
    EXPECT_EQ(m_pStreamMgr->CreateAuto(nullptr, nullptr, Heuristics(), nullptr, stream, true),
              AuResultInvalidParameter);
    // No file was opened by any of the refused calls.
    EXPECT_EQ(m_io.OpenCount(), 0);
    EXPECT_EQ(m_pStreamMgr->CreateAuto(77, nullptr, Heuristics(), nullptr, stream, true),
              AuResultFileNotFound);

    AU::IAuAutoStream* good = Open(1, Heuristics());
    ASSERT_NE(good, nullptr);
    // Nothing has been granted yet, so there is no buffer to release.
    EXPECT_EQ(good->ReleaseBuffer(), AuResultFail);
    EXPECT_EQ(good->SetHeuristics(priority), AuResultInvalidParameter);
    EXPECT_EQ(good->SetHeuristics(Heuristics(-2.0f)), AuResultInvalidParameter);
    // Not started: nothing comes and a waiting get does not hang.
    void* data = nullptr;
    u32 size = 0;
    // A waiting get on a stream that was never started returns NoDataReady instead of blocking.
    EXPECT_EQ(good->GetBuffer(data, size, true), AuResultNoDataReady);
    EXPECT_EQ(good->ReleaseBuffer(), AuResultFail);

    // A file of size 0 is at its end from the start.
    AU::IAuAutoStream* empty = Open(2, Heuristics());
    // The empty file is opened like any other and only reports its end once started.
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(empty->Start(), AuResultSuccess);
    EXPECT_EQ(empty->GetBuffer(data, size, false), AuResultNoMoreData);
    u32 held = 1;
    EXPECT_EQ(empty->QueryBufferingStatus(held), AuResultNoMoreData);
    EXPECT_EQ(held, 0u);
}

TEST_F(AutoStreamTest, ThroughputZeroIsOneBytePerMillisecond) {
    StartDevice();
    m_io.AddFile(1, MediaBytes(5000, 1));
    AU::IAuAutoStream* stream = Open(1, Heuristics(0.0f, 0, 0));
    ASSERT_NE(stream, nullptr);
    AuAutoStmHeuristics heuristics{};
    stream->GetHeuristics(heuristics);
    // A throughput of 0 reads back as 1.
    EXPECT_EQ(heuristics.fThroughput, 1.0f);
    EXPECT_EQ(heuristics.uMinNumBuffers, 1);
    // Nominal buffering is the target length times the throughput: 380 * 1 = 380.
    EXPECT_EQ(stream->GetNominalBuffering(), 380u);
    ASSERT_EQ(stream->SetHeuristics(Heuristics(0.5f)), AuResultSuccess);
    // 0.5 is raised to 1 as well, so this is still 380; 10 below gives 380 * 10 = 3800.
    EXPECT_EQ(stream->GetNominalBuffering(), 380u);
    ASSERT_EQ(stream->SetHeuristics(Heuristics(10.0f)), AuResultSuccess);
    EXPECT_EQ(stream->GetNominalBuffering(), 3800u);
}

// Buffer sizes from the file's block size and the consumer's settings.
TEST_F(AutoStreamTest, BufferSettingsShapeTheBuffersOrFailCreation) {
    StartDevice();
    const std::vector<u8> bytes = MediaBytes(100000, 4);
    m_io.AddFile(4, bytes);
    struct Case {
        // Block size the fake hook reports for the file; settings hold buffer size, minimum buffer
        // size and block size, in the order the failure message prints them.
        u32 hookBlock;
        bool hasSettings;
        AuAutoStmBufSettings settings;
        AURESULT result;
        // Size of the first granted buffer, which the test also checks holds the file's first
        // bytes.
        u32 firstSize;
    };
    const Case cases[] = {
        {1, false, {}, AuResultSuccess, 16384},         {1, true, {4096, 0, 0}, AuResultSuccess, 4096},
        {1, true, {16385, 0, 0}, AuResultFail, 0},      // above the granularity
        {2, true, {5001, 0, 0}, AuResultFail, 0},       // not whole blocks
        {1, true, {0, 0, 3}, AuResultSuccess, 16383},   // granularity rounded down to the block
        {2, true, {0, 0, 3}, AuResultSuccess, 16380},   // blocks of 6: both sizes together
        {2, true, {0, 7, 0}, AuResultSuccess, 16384},   // minimum rounded up to 8
        {1, true, {0, 20000, 0}, AuResultFail, 0},      // minimum above a transfer
        {16, true, {0, 0, 16384 * 2}, AuResultFail, 0}, // block above the granularity
    };
    for (const Case& c : cases) {
        // Set before each creation, since the buffer sizes are settled when the stream is created.
        m_io.blockSize = c.hookBlock;
        AuAutoStmBufSettings settings = c.settings;
        AU::IAuAutoStream* stream = nullptr;
        // Settings are passed only when the case has them, so the first case shows the default of
        // one 16384-byte transfer.
        EXPECT_EQ(m_pStreamMgr->CreateAuto(4, nullptr, Heuristics(), c.hasSettings ? &settings : nullptr,
                                           stream, true),
                  c.result)
            << c.settings.uBufferSize << " " << c.settings.uMinBufferSize << " " << c.settings.uBlockSize;
        if (c.result != AuResultSuccess) {
            EXPECT_EQ(stream, nullptr);
            continue;
        }
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(stream->Start(), AuResultSuccess);
        void* data = nullptr;
        u32 size = 0;
        EXPECT_EQ(stream->GetBuffer(data, size, true), AuResultDataReady);
        EXPECT_EQ(size, c.firstSize);
        EXPECT_EQ(0, memcmp(data, bytes.data(), size));
        // Created directly rather than through Open, so it is not tracked and is destroyed here.
        stream->Destroy();
    }
}

TEST_F(AutoStreamTest, HookFailureIsAnErrorFromThenOn) {
    StartDevice();
    m_io.AddFile(6, MediaBytes(50000, 6));
    // Every transfer of file 6 fails on the fake.
    m_io.FailReadsOf(6);
    AU::IAuAutoStream* stream = Open(6, Heuristics());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Start(), AuResultSuccess);
    void* data = nullptr;
    u32 size = 0;
    // The first failed read fails the waiting get and leaves no data pointer.
    EXPECT_EQ(stream->GetBuffer(data, size, true), AuResultFail);
    EXPECT_EQ(data, nullptr);
    u32 held = 0;
    EXPECT_EQ(stream->QueryBufferingStatus(held), AuResultFail);
    // The failure sticks: status, a second Start and a get without waiting all fail after it.
    EXPECT_EQ(stream->Start(), AuResultFail);
    EXPECT_EQ(stream->GetBuffer(data, size, false), AuResultFail);
}

TEST_F(AutoStreamTest, DeferredOpenHappensOnTheIOThread) {
    StartDevice();
    // With syncOpen false below, the fake finishes the open later, on the device's thread.
    m_io.deferOpens = true;
    const std::vector<u8> bytes = MediaBytes(40000, 8);
    m_io.AddFile(8, bytes);
    // The loop end is given while the file's size is still unknown.
    AU::IAuAutoStream* stream = Open(8, Heuristics(1000.0f, 0, 999999), nullptr, false);
    ASSERT_NE(stream, nullptr);
    u32 held = 0;
    // Before the open is done and before Start, nothing is buffered.
    EXPECT_EQ(stream->QueryBufferingStatus(held), AuResultNoDataReady);
    ASSERT_EQ(stream->Start(), AuResultSuccess);
    // The loop end is cut to the file's size once it is known.
    EXPECT_EQ(Consume(stream, 100000), LoopingOrder(bytes, 0, 0, 40000, 100000));
    AuStreamInfo info{};
    stream->GetInfo(info);
    EXPECT_TRUE(info.bIsOpen);
    // Once read, the stream reports itself open with the file's real size.
    EXPECT_EQ(info.uSize, 40000u);
}

// Every block is held by one stream: the other waits without any transfer until one comes back.
TEST_F(AutoStreamTest, MemoryBlockedStreamsWaitForARelease) {
    // Only two 16384-byte blocks on this device.
    StartDevice(2);
    m_io.AddFile(1, MediaBytes(200000, 1));
    m_io.AddFile(2, MediaBytes(200000, 2));
    AU::IAuAutoStream* first = Open(1, Heuristics(100000.0f));
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->Start(), AuResultSuccess);
    WaitForBuffered(first, 2 * 16384);
    u32 held = 0;
    // Both blocks are taken; the device says so once the stream asked for a third.
    while (first->QueryBufferingStatus(held) != AuResultNoMoreData)
        std::this_thread::yield();
    // Both blocks, 2 * 16384 bytes, are buffered and nothing more.
    EXPECT_EQ(held, 2u * 16384);

    AU::IAuAutoStream* second = Open(2, Heuristics(100000.0f));
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->Start(), AuResultSuccess);
    void* data = nullptr;
    u32 size = 0;
    EXPECT_EQ(second->GetBuffer(data, size, false), AuResultNoDataReady);
    // Only the first stream's two transfers exist: the second one has not read anything.
    EXPECT_EQ(m_io.Transfers().size(), 2u);

    ASSERT_EQ(first->GetBuffer(data, size, false), AuResultDataReady);
    // Releasing one buffer frees a block, and the waiting get below then receives file 2's first
    // bytes.
    ASSERT_EQ(first->ReleaseBuffer(), AuResultSuccess);
    ASSERT_EQ(second->GetBuffer(data, size, true), AuResultDataReady);
    EXPECT_EQ(0, memcmp(data, MediaBytes(16384, 2).data(), size));
}

TEST_F(AutoStreamTest, ASecondStreamTakesItsFirstBufferFromTheCache) {
    // Cache ratio 2 turns caching on; engine files use their id as cache id.
    StartDevice(8, 2.0f);
    const std::vector<u8> bytes = MediaBytes(100000, 12);
    m_io.AddFile(12, bytes);
    AU::IAuAutoStream* first = Open(12, Heuristics(1.0f));
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->Start(), AuResultSuccess);
    void* data = nullptr;
    u32 size = 0;
    ASSERT_EQ(first->GetBuffer(data, size, true), AuResultDataReady);
    ASSERT_EQ(ReadsAt(12, 0), 1u);

    // Shared while the first still holds it.
    AU::IAuAutoStream* second = Open(12, Heuristics(1.0f));
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->Start(), AuResultSuccess);
    void* shared = nullptr;
    ASSERT_EQ(second->GetBuffer(shared, size, true), AuResultDataReady);
    // The same memory is handed to both streams, not a copy.
    EXPECT_EQ(shared, data);
    EXPECT_EQ(ReadsAt(12, 0), 1u);
    EXPECT_EQ(first->ReleaseBuffer(), AuResultSuccess);
    EXPECT_EQ(second->ReleaseBuffer(), AuResultSuccess);

    // Released, the block still holds the data for a third stream.
    AU::IAuAutoStream* third = Open(12, Heuristics(1.0f));
    ASSERT_NE(third, nullptr);
    ASSERT_EQ(third->Start(), AuResultSuccess);
    // The third stream reads the whole file while position 0 is still read only once.
    EXPECT_EQ(Consume(third, bytes.size()), bytes);
    EXPECT_EQ(ReadsAt(12, 0), 1u);

    // After the flush the data is read again.
    AU::StreamMgr::FlushAllCaches();
    AU::IAuAutoStream* fourth = Open(12, Heuristics(1.0f));
    ASSERT_NE(fourth, nullptr);
    ASSERT_EQ(fourth->Start(), AuResultSuccess);
    EXPECT_EQ(Consume(fourth, bytes.size()), bytes);
    // After the flush, position 0 has been read a second time.
    EXPECT_EQ(ReadsAt(12, 0), 2u);
}

// Without caching (ratio 1) or without a cache id, equal data is read twice.
TEST_F(AutoStreamTest, NoCacheWithoutCachingOrCacheID) {
    for (const bool caching : {false, true}) {
        SCOPED_TRACE(caching);
        // Each pass makes a new device, destroyed at the end of the pass.
        StartDevice(8, caching ? 2.0f : 1.0f);
        m_io.AddFile(5, MediaBytes(30000, 5));
        // Caching off with a cache id, then caching on without one.
        AuFileOpenFlags flags{};
        flags.uOrigin = caching ? AU_FILE_ORIGIN_EXTERNAL : AU_FILE_ORIGIN_ENGINE;
        // Engine origin gives the file its id as cache id; external origin with no cache id gives
        // it none.
        flags.uCacheID = AU_NO_CACHE_ID;
        for (int i = 0; i < 2; ++i) {
            AU::IAuAutoStream* stream = nullptr;
            ASSERT_EQ(m_pStreamMgr->CreateAuto(5, &flags, Heuristics(), nullptr, stream, true),
                      AuResultSuccess);
            ASSERT_EQ(stream->Start(), AuResultSuccess);
            EXPECT_EQ(Consume(stream, 30000).size(), 30000u);
            stream->Destroy();
        }
        // The fake's log spans both passes, so 2 reads per pass without caching, then 2 more: 4 in
        // all.
        EXPECT_EQ(ReadsAt(5, 0), caching ? 4u : 2u);
        ASSERT_EQ(AU::StreamMgr::DestroyDevice(m_io.deviceID), AuResultSuccess);
        // Marked invalid once the device is destroyed here.
        m_io.deviceID = AU_INVALID_DEVICE_ID;
    }
}

TEST_F(AutoStreamTest, DestroyedWhileBufferingAndHoldingLeavesNothingBehind) {
    StartDevice(4);
    m_io.AddFile(1, MediaBytes(500000, 1));
    // Open handles are counted before, to check afterwards that the streams and the device left
    // none behind.
    const size_t handles = win32test::OpenHandleCount();
    for (int i = 0; i < 20; ++i) {
        AU::IAuAutoStream* stream = Open(1, Heuristics(100000.0f));
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(stream->Start(), AuResultSuccess);
        void* data = nullptr;
        u32 size = 0;
        // Odd rounds hold a granted buffer when they destroy the stream; even rounds destroy it
        // while it is still buffering.
        if (i % 2) {
            ASSERT_EQ(stream->GetBuffer(data, size, true), AuResultDataReady);
        }
        stream->Destroy();
        Forget(stream);
    }
    // Every block came back: a new stream reads the whole file through four blocks.
    AU::IAuAutoStream* stream = Open(1, Heuristics(100000.0f));
    ASSERT_EQ(stream->Start(), AuResultSuccess);
    EXPECT_EQ(Consume(stream, 500000), MediaBytes(500000, 1));
    stream->Destroy();
    Forget(stream);
    ASSERT_EQ(AU::StreamMgr::DestroyDevice(m_io.deviceID), AuResultSuccess);
    m_io.deviceID = AU_INVALID_DEVICE_ID;
    EXPECT_LE(win32test::OpenHandleCount(), handles);
    // Twenty destroyed streams plus the last one: 21 opens, each one closed.
    EXPECT_EQ(m_io.OpenCount(), 21);
    EXPECT_EQ(m_io.CloseCount(), 21);
}

TEST_F(AutoStreamTest, ADeviceWithoutIOMemoryMakesNoAutomaticStream) {
    // A memory size of 0 gives the device no I/O memory.
    m_io.deviceID = AU::StreamMgr::CreateDevice(DeviceSettings(0), &m_io);
    ASSERT_NE(m_io.deviceID, AU_INVALID_DEVICE_ID);
    m_io.AddFile(1, MediaBytes(100, 1));
    AU::IAuAutoStream* stream = nullptr;
    // Creation fails and no stream is handed out.
    EXPECT_EQ(m_pStreamMgr->CreateAuto(1, nullptr, Heuristics(), nullptr, stream, true), AuResultFail);
    EXPECT_EQ(stream, nullptr);
}

class PinTest : public AutoStreamTest {
protected:
    void TearDown() override {
        // The test's gate lives in the test body and is gone before TearDown, so the callback that
        // uses it is cleared first.
        m_io.onTransfer = nullptr;
        AutoStreamTest::TearDown();
    }
    void StartDevice(u32 blocks, u32 maxPinned = 0xFFFFFFFFu, f32 targetLength = 380.0f,
                     f32 cacheRatio = 2.0f) {
        AuDeviceSettings settings = DeviceSettings(blocks * 16384, 16384);
        settings.fCacheRatio = cacheRatio;
        settings.fTargetBufferLength = targetLength;
        settings.uMaxCachePinnedBytes = maxPinned;
        m_io.deviceID = AU::StreamMgr::CreateDevice(settings, &m_io);
        ASSERT_NE(m_io.deviceID, AU_INVALID_DEVICE_ID);
    }
    AURESULT Pin(u32 id, u32 bytes, u8 priority) {
        AuFileOpenFlags flags{};
        flags.uOrigin = AU_FILE_ORIGIN_ENGINE;
        flags.uFileType = 1;
        flags.uCacheID = AU_NO_CACHE_ID;
        // The number of bytes to keep cached, starting from the file's beginning.
        flags.uNumBytesToPin = bytes;
        return m_pStreamMgr->PinFileInCache(id, &flags, priority);
    }
    f32 Percent(u32 id, bool* full = nullptr) {
        // -1 is returned if the call does not write the percentage.
        f32 percent = -1.0f;
        bool cacheFull = false;
        EXPECT_EQ(m_pStreamMgr->GetBufferStatusForPinnedFile(id, percent, cacheFull), AuResultSuccess);
        if (full) *full = cacheFull;
        return percent;
    }
    void WaitForPercent(u32 id, f32 percent) {
        // Compares exact values, so tests wait only for 0 or 100.
        while (Percent(id) != percent)
            std::this_thread::yield();
    }
    std::vector<u8> Priorities(u32 id) {
        std::vector<u8> out;
        for (const FakeIO::Call& call : m_io.Transfers())
            if (call.fileID == id) out.push_back(call.priority);
        return out;
    }
};

// Transfers pass the gate one by one, so each one's priority is the file's at that moment.
TEST_F(PinTest, TheHighestPinPriorityCachesTheFileAndTheLastUnpinEndsIt) {
    StartDevice(8);
    m_io.AddFile(1, MediaBytes(4 * 16384, 1));
    TransferGate gate;
    // Each transfer stops at the gate until the test permits it, so priorities can change between
    // transfers.
    m_io.onTransfer = [&gate] { gate.Pass(); };
    ASSERT_EQ(Pin(1, 4 * 16384, 10), AuResultSuccess);
    gate.WaitArrived(1); // prepared with 10
    ASSERT_EQ(Pin(1, 4 * 16384, 70), AuResultSuccess);
    gate.Permit();
    gate.WaitArrived(2); // prepared with 70
    // One of the four buffers is in: 25 %.
    EXPECT_EQ(Percent(1), 25.0f);
    // Removes the pin at 70 but fails because the pin at 10 remains, so the next transfer goes
    // back to 10.
    EXPECT_EQ(m_pStreamMgr->UnpinFileInCache(1, 70), AuResultFail); // a pin remains
    gate.Permit();
    gate.WaitArrived(3); // prepared with 10 again
    // There is no pin at priority 99 to move.
    EXPECT_EQ(m_pStreamMgr->UpdateCachingPriority(1, 40, 99), AuResultFail);
    // Moves the remaining pin from 10 to 40.
    ASSERT_EQ(m_pStreamMgr->UpdateCachingPriority(1, 40, 10), AuResultSuccess);
    gate.Permit();
    gate.WaitArrived(4);                                            // prepared with 40
    EXPECT_EQ(m_pStreamMgr->UnpinFileInCache(1, 70), AuResultFail); // no such pin
    // The last pin goes; the stream ends once the device lets it go.
    EXPECT_EQ(m_pStreamMgr->UnpinFileInCache(1, 40), AuResultSuccess);
    gate.Permit();
    EXPECT_EQ(m_pStreamMgr->UnpinFileInCache(1, 40), AuResultFail);
    f32 percent = 1.0f;
    bool full = true;
    EXPECT_EQ(m_pStreamMgr->GetBufferStatusForPinnedFile(1, percent, full), AuResultFail);
    // With no pin left the status fails and clears both outputs.
    EXPECT_EQ(percent, 0.0f);
    EXPECT_FALSE(full);
    // The stream is gone once the device has let it go: its file is closed.
    ASSERT_EQ(AU::StreamMgr::DestroyDevice(m_io.deviceID), AuResultSuccess);
    m_io.deviceID = AU_INVALID_DEVICE_ID;
    EXPECT_EQ(Priorities(1), (std::vector<u8>{10, 70, 10, 40}));
    // The single pinned stream's file is closed with the device.
    EXPECT_EQ(m_io.CloseCount(), 1);
}

TEST_F(PinTest, APinnedFileServesLaterStreamsFromTheCache) {
    StartDevice(8);
    const std::vector<u8> bytes = MediaBytes(10 * 16384 + 100, 2);
    m_io.AddFile(2, bytes);
    // 3 * 16384 - 5 bytes round up to three whole buffers.
    ASSERT_EQ(Pin(2, 3 * 16384 - 5, 50), AuResultSuccess);
    WaitForPercent(2, 100.0f);
    bool full = true;
    EXPECT_EQ(Percent(2, &full), 100.0f);
    EXPECT_FALSE(full);
    // Exactly three transfers, at 0, 16384 and 32768, and no read-ahead beyond them.
    EXPECT_EQ(m_io.Transfers().size(), 3u); // whole buffers, no further
    AU::IAuAutoStream* stream = Open(2, Heuristics(1.0f));
    ASSERT_EQ(stream->Start(), AuResultSuccess);
    EXPECT_EQ(Consume(stream, bytes.size()), bytes);
    // The stream read the whole file without reading the pinned buffers again.
    for (u64 position : {0u, 16384u, 32768u})
        EXPECT_EQ(ReadsAt(2, position), 1u) << position;
    EXPECT_EQ(m_pStreamMgr->UnpinFileInCache(2, 50), AuResultSuccess);
}

TEST_F(PinTest, PinsThatCannotBeHeldAreRefused) {
    // A target length of 0 leaves the device nothing to read ahead with, so the pin is refused.
    StartDevice(8, 0xFFFFFFFFu, 0.0f); // no read-ahead
    m_io.AddFile(3, MediaBytes(100, 3));
    EXPECT_EQ(Pin(3, 100, 50), AuResultFail);
    StartDevice(8); // files now open on a second device
    // Pinning 0 bytes is refused.
    EXPECT_EQ(Pin(3, 0, 50), AuResultFail);
    EXPECT_EQ(Pin(4, 100, 50), AuResultFail); // no such file
    // 101 is above the allowed priorities.
    EXPECT_EQ(Pin(3, 100, 101), AuResultFail);
    EXPECT_EQ(m_pStreamMgr->PinFileInCache(3, nullptr, 50), AuResultFail);
    f32 percent = 0.0f;
    bool full = false;
    EXPECT_EQ(m_pStreamMgr->GetBufferStatusForPinnedFile(3, percent, full), AuResultFail);
    // Each refused pin closed whatever file it opened.
    EXPECT_EQ(m_io.OpenCount(), m_io.CloseCount());
}

// A pinned file whose reads fail never fills: its status says so instead of a success at 0 %.
TEST_F(PinTest, APinnedFileThatCannotBeReadReportsFailure) {
    StartDevice(8);
    m_io.AddFile(5, MediaBytes(4 * 16384, 5));
    m_io.FailReadsOf(5);
    ASSERT_EQ(Pin(5, 2 * 16384, 50), AuResultSuccess);
    f32 percent = -1.0f;
    bool full = true;
    // Polls until the status stops reporting success, which happens once the reads have failed.
    while (m_pStreamMgr->GetBufferStatusForPinnedFile(5, percent, full) == AuResultSuccess)
        std::this_thread::yield();
    EXPECT_EQ(percent, 0.0f);
    EXPECT_FALSE(full);
    // The failed pin is still registered and can be removed.
    EXPECT_EQ(m_pStreamMgr->UnpinFileInCache(5, 50), AuResultSuccess);
}

// Two blocks may be pinned: a higher pin takes them from a lower one, a lower one waits.
TEST_F(PinTest, LowerPinsGiveWayWithinThePinnedBytes) {
    StartDevice(8, 2 * 16384);
    for (u32 id : {1u, 2u, 3u})
        m_io.AddFile(id, MediaBytes(4 * 16384, id));
    ASSERT_EQ(Pin(1, 2 * 16384, 10), AuResultSuccess);
    WaitForPercent(1, 100.0f);
    ASSERT_EQ(Pin(2, 2 * 16384, 50), AuResultSuccess);
    WaitForPercent(2, 100.0f);
    // File 2 at priority 50 took both pinnable blocks from file 1 at priority 10.
    EXPECT_EQ(Percent(1), 0.0f); // gave its buffers back
    ASSERT_EQ(Pin(3, 16384, 5), AuResultSuccess);
    bool full = false;
    EXPECT_EQ(Percent(3, &full), 0.0f);
    // File 3 at priority 5 gets nothing and reports the pinned bytes as full.
    EXPECT_TRUE(full);
    // With the higher pin gone, the started pins read again and the lowest fits beside the other.
    EXPECT_EQ(m_pStreamMgr->UnpinFileInCache(2, 50), AuResultSuccess);
    WaitForPercent(1, 100.0f);
    // File 1 outranks file 3, so it gets both blocks back first.
    EXPECT_EQ(Percent(3), 0.0f);
    EXPECT_EQ(m_pStreamMgr->UnpinFileInCache(1, 10), AuResultSuccess);
    WaitForPercent(3, 100.0f);
    EXPECT_EQ(m_pStreamMgr->UnpinFileInCache(3, 5), AuResultSuccess);
}

class SmallPoolTest : public AutoStreamTest {
protected:
    // Shrinks the pool the base fixture makes to 48 KiB, so stream objects soon run out of room.
    u32 PoolSize() const override { return 48 * 1024; }
};

// When no stream object fits in the pool, the lowest-priority stream still reading is stopped.
TEST_F(SmallPoolTest, OutOfMemoryStopsTheLowestPriorityStream) {
    StartDevice(8);
    m_io.AddFile(1, MediaBytes(1 << 20, 1));
    AuAutoStmHeuristics low = Heuristics(1.0f);
    low.priority = 10;
    AuAutoStmHeuristics high = Heuristics(1.0f);
    high.priority = 60;
    // Both streams read the same 1 MiB file at the same throughput and differ only in priority.
    AU::IAuAutoStream* lowStream = Open(1, low);
    AU::IAuAutoStream* highStream = Open(1, high);
    ASSERT_NE(lowStream, nullptr);
    ASSERT_NE(highStream, nullptr);
    ASSERT_EQ(lowStream->Start(), AuResultSuccess);
    ASSERT_EQ(highStream->Start(), AuResultSuccess);
    std::vector<AU::IAuStdStream*> filler;
    for (;;) {
        AU::IAuStdStream* stream = nullptr;
        // Standard streams are created until one fails, which fills the pool.
        if (m_pStreamMgr->CreateStd(1, nullptr, AuOpenModeRead, stream, true) != AuResultSuccess) break;
        filler.push_back(stream);
    }
    // More than ten fit before the pool is full.
    EXPECT_GT(filler.size(), 10u);
    u32 held = 0;
    // The low-priority stream is stopped and ends up reporting NoMoreData.
    while (lowStream->QueryBufferingStatus(held) != AuResultNoMoreData)
        std::this_thread::yield();
    void* data = nullptr;
    u32 size = 0;
    EXPECT_EQ(highStream->GetBuffer(data, size, true), AuResultDataReady);
    // The high-priority stream still gets data and goes on reading.
    EXPECT_NE(highStream->QueryBufferingStatus(held), AuResultNoMoreData); // reading on
    for (AU::IAuStdStream* stream : filler)
        stream->Destroy();
}

} // namespace
