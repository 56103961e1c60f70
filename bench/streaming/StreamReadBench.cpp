// Reading a 100 MB file through a standard stream (one transfer per granularity on the device's
// I/O thread) and through an automatic stream (read ahead into I/O memory, on the blocking device
// and on the deferred one with transfers completed by disk workers) beside a plain pread loop over
// the same file, in the same run; the cost of a buffer served from the cache; and opens
// by id from a package of 10^4 files beside opens of a file on disk.
#include <AU/AuDefaultIOHookBlocking.h>
#include <AU/AuFilePackageLowLevelIOBlocking.h>
#include <AU/IAuStreamMgr.h>
#include <AU/MemoryMgr.h>

#include <benchmark/benchmark.h>
#include <pkggen/Package.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// 100,000,000 bytes, which is decimal and not a power of two.
constexpr u32 kFileSize = 100 * 1000 * 1000;
// The device's granularity, also used as the small read size. At this size 100,000,000 bytes take
// 6103 full reads plus one of 8448 bytes.
constexpr u32 kGranularity = 16384;

// The input, written once per process into the temporary folder.
const std::filesystem::path& BenchFile() {
    // A function-local static, so the lambda writes the file only once per process. It writes a 1
    // MiB pattern 95 times in full and then 385,280 bytes of it: 95 × 1,048,576 = 99,614,720.
    static const std::filesystem::path path = [] {
        std::filesystem::path file = std::filesystem::temp_directory_path() / "torvik_stream_bench.aum";
        std::vector<char> chunk(1 << 20);
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(i * 131 + i / 251);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (u32 written = 0; written < kFileSize; written += static_cast<u32>(chunk.size()))
            out.write(chunk.data(), std::min<std::streamsize>(chunk.size(), kFileSize - written));
        return file;
    }();
    return path;
}

// Sets up the memory manager, the stream manager and a blocking hook with 16 KiB granularity that
// also serves as the location resolver. Each pass rewinds and reads until the file's size has been
// counted. A failed or empty read ends the run as an error.
void BM_StandardStreamRead(benchmark::State& state) {
    const u32 readSize = static_cast<u32>(state.range(0));
    const AuMemoryMgrSettings memory{8};
    AU::MemoryMgr::Init(&memory);
    AuStreamMgrSettings settings;
    AU::StreamMgr::GetDefaultSettings(settings);
    AU::IAuStreamMgr* manager = AU::StreamMgr::Create(settings);
    CAuDefaultIOHookBlocking io;
    AuDeviceSettings device;
    AU::StreamMgr::GetDefaultDeviceSettings(device);
    device.uGranularity = kGranularity;
    if (!manager || io.Init(device) != AuResultSuccess) {
        state.SkipWithError("stream manager or device failed");
        return;
    }
    AU::StreamMgr::SetFileLocationResolver(&io);
    AuFileOpenFlags flags{};
    flags.uFileType = AU_FILE_TYPE_RAW_PATH;
    AU::IAuStdStream* stream = nullptr;
    if (manager->CreateStd(BenchFile().wstring().c_str(), &flags, AuOpenModeRead, stream, true) !=
        AuResultSuccess) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<u8> buffer(readSize);
    for (auto _ : state) {
        stream->SetPosition(0, AuMoveBegin, nullptr);
        for (u32 done = 0; done < kFileSize;) {
            u32 size = 0;
            if (stream->Read(buffer.data(), readSize, true, 50, 0.0f, size) != AuResultSuccess || size == 0) {
                state.SkipWithError("read failed");
                break;
            }
            done += size;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    // The MB counter is 100 per iteration. kIsIterationInvariantRate multiplies it by the
    // iterations and divides by the time, giving MB/s.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
    state.counters["MB"] = benchmark::Counter(static_cast<double>(kFileSize) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
    // Teardown runs in the reverse order of set-up: the stream, then the device hook, the manager
    // and the memory manager.
    stream->Destroy();
    io.Term();
    manager->Destroy();
    AU::MemoryMgr::Term();
}
// Real time is used because the transfers run on the device's I/O thread, not the benchmark
// thread.
BENCHMARK(BM_StandardStreamRead)
    ->Arg(kGranularity)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A deferred disk hook: files opened by path with POSIX calls, reads done by two workers with
// pread and completed through the transfer's callback.
class DiskDeferredIO : public AU::StreamMgr::IAuIOHookDeferred,
                       public AU::StreamMgr::IAuFileLocationResolver {
public:
    // Both workers start here and wait on m_changed until a job is queued or stop is requested.
    DiskDeferredIO() {
        for (std::thread& worker : m_workers)
            worker = std::thread([this] { Work(); });
    }
    // m_stop is set under the lock before notifying. A worker returns only once the queue is
    // empty, so transfers still queued are completed before join.
    ~DiskDeferredIO() override {
        {
            std::lock_guard guard(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        for (std::thread& worker : m_workers)
            worker.join();
    }
    // Set by AutoStreamSetup from CreateDevice and copied into every descriptor that Open fills.
    u32 deviceID = AU_INVALID_DEVICE_ID;

    // Opens by id always fail, so this hook only serves opens by path.
    AURESULT Open(u32, AuOpenMode, AuFileOpenFlags*, bool&, AuFileDescriptor&) override {
        return AuResultFail;
    }
    // The descriptor stores the POSIX fd, cast through intptr_t; Close and Read cast it back. The
    // size comes from the filesystem, and the open is reported as synchronous.
    AURESULT Open(const wchar_t* name, AuOpenMode, AuFileOpenFlags*, bool& syncOpen,
                  AuFileDescriptor& file) override {
        const std::string path = std::filesystem::path(name).string();
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return AuResultFileNotFound;
        file = AuFileDescriptor{};
        file.iFileSize = static_cast<i64>(std::filesystem::file_size(path));
        file.hFile = reinterpret_cast<AuFileHandle>(static_cast<intptr_t>(fd));
        file.deviceID = deviceID;
        syncOpen = true;
        return AuResultSuccess;
    }
    AURESULT Close(AuFileDescriptor& file) override {
        return close(static_cast<int>(reinterpret_cast<intptr_t>(file.hFile))) == 0 ? AuResultSuccess
                                                                                    : AuResultFail;
    }
    u32 GetBlockSize(AuFileDescriptor&) override { return 1; }
    u32 GetDeviceData() override { return 0; }
    // Only queues the transfer and returns. A worker later reads into the transfer's buffer and
    // calls its callback, so the transfer is used by pointer until then.
    AURESULT Read(AuFileDescriptor& file, const AuIoHeuristics&, AuAsyncIOTransferInfo& transfer) override {
        {
            std::lock_guard guard(m_lock);
            m_jobs.push_back({static_cast<int>(reinterpret_cast<intptr_t>(file.hFile)), &transfer});
        }
        m_changed.notify_one();
        return AuResultSuccess;
    }
    AURESULT Write(AuFileDescriptor&, const AuIoHeuristics&, AuAsyncIOTransferInfo&) override {
        return AuResultFail;
    }
    // Transfers run to their end: a read already queued is cheap next to waiting for it.
    void Cancel(AuFileDescriptor&, AuAsyncIOTransferInfo&, bool) override {}

private:
    struct Job {
        int fd;
        AuAsyncIOTransferInfo* transfer;
    };
    // pread runs outside the lock, so both workers can read at once. Any short read counts as
    // failure: asking for 16384 bytes and getting 10000 reports AuResultFail.
    void Work() {
        for (;;) {
            Job job;
            {
                std::unique_lock guard(m_lock);
                m_changed.wait(guard, [this] { return m_stop || !m_jobs.empty(); });
                if (m_jobs.empty()) return;
                job = m_jobs.front();
                m_jobs.pop_front();
            }
            const ssize_t n = pread(job.fd, job.transfer->pBuffer, job.transfer->uRequestedSize,
                                    static_cast<off_t>(job.transfer->uFilePosition));
            job.transfer->pCallback(job.transfer, n == static_cast<ssize_t>(job.transfer->uRequestedSize)
                                                      ? AuResultSuccess
                                                      : AuResultFail);
        }
    }
    // Guards m_jobs and m_stop, which the workers and the stream manager's calls share.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Job> m_jobs;
    bool m_stop = false;
    std::thread m_workers[2];
};

// Stream manager, disk device and an automatic stream over the bench file, for one benchmark.
struct AutoStreamSetup {
    // With `deferred`, a device is created on the disk hook with up to four transfers in flight.
    // Otherwise the blocking hook is initialised. `ok` becomes true only when the chosen path
    // completes. Both hooks are members, so the disk hook's workers exist in either case.
    explicit AutoStreamSetup(benchmark::State& state, f32 cacheRatio, u32 ioMemory, bool deferred = false) {
        const AuMemoryMgrSettings memory{8};
        AU::MemoryMgr::Init(&memory);
        AuStreamMgrSettings settings;
        AU::StreamMgr::GetDefaultSettings(settings);
        manager = AU::StreamMgr::Create(settings);
        AuDeviceSettings device;
        AU::StreamMgr::GetDefaultDeviceSettings(device);
        device.uGranularity = kGranularity;
        device.uIOMemorySize = ioMemory;
        device.fCacheRatio = cacheRatio;
        if (deferred) {
            device.uSchedulerTypeFlags = AU_SCHEDULER_DEFERRED;
            device.uMaxConcurrentIO = 4;
            // CreateDevice is skipped without a manager. deviceID then stays invalid and the check
            // below reports the failure.
            if (manager) disk.deviceID = AU::StreamMgr::CreateDevice(device, &disk);
            if (disk.deviceID == AU_INVALID_DEVICE_ID) {
                state.SkipWithError("stream manager or deferred device failed");
                return;
            }
            AU::StreamMgr::SetFileLocationResolver(&disk);
            ok = true;
            return;
        }
        if (!manager || io.Init(device) != AuResultSuccess) {
            state.SkipWithError("stream manager or device failed");
            return;
        }
        AU::StreamMgr::SetFileLocationResolver(&io);
        ok = true;
    }
    // A valid device id identifies the deferred path. Otherwise a successful set-up used the
    // blocking hook, so its Term is called instead.
    ~AutoStreamSetup() {
        if (ok && disk.deviceID != AU_INVALID_DEVICE_ID)
            AU::StreamMgr::DestroyDevice(disk.deviceID);
        else if (ok)
            io.Term();
        if (manager) manager->Destroy();
        AU::MemoryMgr::Term();
    }
    // Creates the automatic stream and starts it. A failure marks the benchmark as skipped and
    // returns null, which every caller checks.
    AU::IAuAutoStream* Open(benchmark::State& state, f32 throughput, u32 cacheID) {
        AuFileOpenFlags flags{};
        flags.uFileType = AU_FILE_TYPE_RAW_PATH;
        flags.uCacheID = cacheID;
        const AuAutoStmHeuristics heuristics{throughput, 0, 0, 1, 50};
        AU::IAuAutoStream* stream = nullptr;
        if (manager->CreateAuto(BenchFile().wstring().c_str(), &flags, heuristics, nullptr, stream, true) !=
                AuResultSuccess ||
            stream->Start() != AuResultSuccess) {
            state.SkipWithError("open failed");
            return nullptr;
        }
        return stream;
    }

    AU::IAuStreamMgr* manager = nullptr;
    CAuDefaultIOHookBlocking io;
    DiskDeferredIO disk;
    bool ok = false;
};

// The consumer takes and gives back every buffer in turn, as a streamed voice does; on the
// blocking device (range 0) or the deferred one with up to 4 transfers in flight (range 1).
void BM_AutomaticStreamRead(benchmark::State& state) {
    // 2 MiB of I/O memory with cache ratio 1. A nonzero range(0) selects the deferred device.
    AutoStreamSetup setup(state, 1.0f, 2 * 1024 * 1024, state.range(0) != 0);
    AU::IAuAutoStream* stream = setup.ok ? setup.Open(state, 1e6f, AU_NO_CACHE_ID) : nullptr;
    if (!stream) return;
    for (auto _ : state) {
        stream->SetPosition(0, AuMoveBegin, nullptr);
        u64 done = 0;
        // The loop continues while GetBuffer reports more data. The buffer that ends the stream is
        // still counted before the loop exits, and a null buffer stops it at once.
        for (AURESULT result = AuResultDataReady; result == AuResultDataReady;) {
            void* data = nullptr;
            u32 size = 0;
            result = stream->GetBuffer(data, size, true);
            if (!data) break;
            benchmark::DoNotOptimize(data);
            done += size;
            stream->ReleaseBuffer();
        }
        // Every pass must deliver exactly the file's size, or the run is reported as short.
        if (done != kFileSize) {
            state.SkipWithError("short stream");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
    state.counters["MB"] = benchmark::Counter(static_cast<double>(kFileSize) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
    stream->Destroy();
}
BENCHMARK(BM_AutomaticStreamRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every buffer of the first 8 blocks is in the cache: each get shares a block without I/O.
void BM_CacheHitGetBuffer(benchmark::State& state) {
    // The I/O memory is 4 × 8 × 16384 = 524,288 bytes, with cache ratio 4.
    constexpr u32 kBlocks = 8;
    AutoStreamSetup setup(state, 4.0f, 4 * kBlocks * kGranularity);
    // The primer reads the first 8 buffers under cache id 1 and never releases them. It is
    // destroyed only after the measured stream, which opens the same file with the same cache id.
    AU::IAuAutoStream* primer = setup.ok ? setup.Open(state, 1.0f, 1) : nullptr;
    if (!primer) return;
    for (u32 i = 0; i < kBlocks; ++i) {
        void* data = nullptr;
        u32 size = 0;
        primer->GetBuffer(data, size, true);
    }
    AU::IAuAutoStream* stream = setup.Open(state, 1.0f, 1);
    if (!stream) return;
    for (auto _ : state) {
        stream->SetPosition(0, AuMoveBegin, nullptr);
        for (u32 i = 0; i < kBlocks; ++i) {
            void* data = nullptr;
            u32 size = 0;
            stream->GetBuffer(data, size, true);
            benchmark::DoNotOptimize(data);
            stream->ReleaseBuffer();
        }
    }
    // Counts 8 gets per iteration, so the items rate is gets per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlocks);
    stream->Destroy();
    primer->Destroy();
}
BENCHMARK(BM_CacheHitGetBuffer)->UseRealTime();

// Opens and closes of one resolved file: from a package of 10^4 banks (range 1) or from its own
// file on disk (range 0), through the same I/O object.
void BM_OpenByID(benchmark::State& state) {
    // The package holds 10,000 ids, each with 64 synthetic bytes and a block size of 16. The loose
    // 16-byte "5000.bnk" is what the unpackaged case opens for id 5000.
    constexpr u32 kFiles = 10000;
    const bool packaged = state.range(0) != 0;
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "torvik_open_bench";
    std::filesystem::create_directories(folder);
    pkggen::Manifest manifest;
    for (u32 id = 1; id <= kFiles; ++id) {
        pkggen::File file;
        file.id = id;
        file.blockSize = 16;
        file.content = pkggen::Synthetic(64, id);
        manifest.files.push_back(file);
    }
    {
        const pkggen::Bytes package = pkggen::Write(manifest);
        std::ofstream(folder / "bench.pck", std::ios::binary)
            .write(reinterpret_cast<const char*>(package.data()),
                   static_cast<std::streamsize>(package.size()));
        std::ofstream(folder / "5000.bnk", std::ios::binary).write("0123456789abcdef", 16);
    }
    const AuMemoryMgrSettings memory{8};
    AU::MemoryMgr::Init(&memory);
    AuStreamMgrSettings settings;
    AU::StreamMgr::GetDefaultSettings(settings);
    AU::IAuStreamMgr* manager = AU::StreamMgr::Create(settings);
    {
        CAuFilePackageLowLevelIOBlocking io;
        AuDeviceSettings device;
        AU::StreamMgr::GetDefaultDeviceSettings(device);
        u32 id = 0;
        // The comma expression calls SetFileLocationResolver inside the chain and yields false, so
        // it never selects the error branch. The package is loaded only when range(0) is 1.
        if (!manager || io.SetBasePath((folder.wstring() + L"/").c_str()) != AuResultSuccess ||
            io.Init(device) != AuResultSuccess || (AU::StreamMgr::SetFileLocationResolver(&io), false) ||
            (packaged && io.LoadFilePackage(L"bench.pck", id) != AuResultSuccess)) {
            state.SkipWithError("set-up failed");
        } else {
            AuFileOpenFlags flags{};
            flags.uCacheID = AU_NO_CACHE_ID;
            for (auto _ : state) {
                bool syncOpen = true;
                AuFileDescriptor file{};
                // Calls the hook's Open and Close directly, bypassing the stream manager, so only
                // the id lookup and the file handle are timed.
                if (io.Open(5000, AuOpenModeRead, &flags, syncOpen, file) != AuResultSuccess) {
                    state.SkipWithError("open failed");
                    break;
                }
                io.Close(file);
            }
            state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
        }
        // io lives in an inner block, so it is terminated and destroyed before the manager.
        io.Term();
    }
    if (manager) manager->Destroy();
    AU::MemoryMgr::Term();
}
BENCHMARK(BM_OpenByID)->Arg(1)->Arg(0);

// The reference: the same file read with pread in pieces of the same size.
void BM_PreadLoop(benchmark::State& state) {
    // The last read is clipped to what remains. At 1 MiB that means 95 full reads and then 385,280
    // bytes; at 16384 it means 6103 reads and then 8448 bytes.
    const size_t readSize = static_cast<size_t>(state.range(0));
    const int fd = open(BenchFile().c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<u8> buffer(readSize);
    for (auto _ : state) {
        for (size_t done = 0; done < kFileSize;) {
            const ssize_t n =
                pread(fd, buffer.data(), std::min(readSize, kFileSize - done), static_cast<off_t>(done));
            if (n <= 0) {
                state.SkipWithError("pread failed");
                break;
            }
            done += static_cast<size_t>(n);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
    state.counters["MB"] = benchmark::Counter(static_cast<double>(kFileSize) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PreadLoop)->Arg(kGranularity)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// Supplies main with the default console reporter, unlike the Vorbis benchmark.
BENCHMARK_MAIN();
