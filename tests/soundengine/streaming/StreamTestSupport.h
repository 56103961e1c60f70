// Shared pieces of the streaming tests: the engine set-up, files made at run time, an in-memory
// blocking hook that counts, fails, cuts, delays and holds transfers on request, and a deferred
// hook over it that completes on a worker thread or as APCs on the I/O thread.
#pragma once

#include <AU/IAuStreamMgr.h>
#include <AU/MemoryMgr.h>

#include <gtest/gtest.h>
#include <win32_testing.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

namespace streamtest {

// A byte pattern that does not repeat at any power of two, so a misplaced block shows.
inline std::vector<u8> Pattern(size_t size, u32 seed = 0) {
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<u8>((i * 131 + i / 251 + seed * 17) & 0xFF);
    return bytes;
}

// The content of streamed test file `id`: any byte at any offset can be checked.
inline std::vector<u8> MediaBytes(size_t size, u32 id) {
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<u8>((i * 7 + id) & 0xFF);
    return bytes;
}

// The bytes a consumer of a looping stream sees: the file from `from` on, then the loop over and over.
inline std::vector<u8> LoopingOrder(const std::vector<u8>& file, u64 from, u64 loopStart, u64 loopEnd,
                                    size_t count) {
    std::vector<u8> out;
    out.reserve(count);
    u64 position = from;
    while (out.size() < count) {
        out.push_back(file[position]);
        if (++position == loopEnd) position = loopStart;
    }
    return out;
}

// Takes and gives back buffers until `count` bytes came (the last buffer's surplus dropped) or
// the stream ended.
inline std::vector<u8> Consume(AU::IAuAutoStream* stream, size_t count, AURESULT* last = nullptr) {
    std::vector<u8> out;
    AURESULT result = AuResultDataReady;
    while (out.size() < count && result == AuResultDataReady) {
        void* data = nullptr;
        u32 size = 0;
        result = stream->GetBuffer(data, size, true);
        if (!data) break;
        const u8* bytes = static_cast<const u8*>(data);
        out.insert(out.end(), bytes, bytes + size);
        EXPECT_EQ(stream->ReleaseBuffer(), AuResultSuccess);
    }
    if (last) *last = result;
    if (out.size() > count) out.resize(count);
    return out;
}

inline void WriteFile(const std::filesystem::path& path, const std::vector<u8>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<u8> ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::wstring Wide(const std::filesystem::path& path) {
    return path.wstring();
}

// A fresh folder per test under the test temporary folder.
inline std::filesystem::path FreshFolder() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / "torvik_streaming" /
                                   (std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

inline std::string CurrentThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Spins until `count` threads are blocked in the platform's waits (stream waits, joins).
inline void WaitForBlockedWaiters(size_t count) {
    while (win32test::BlockedWaiterCount() < count)
        std::this_thread::yield();
}

inline AuDeviceSettings DeviceSettings(u32 ioMemory = 0, u32 granularity = 16384) {
    AuDeviceSettings settings;
    AU::StreamMgr::GetDefaultDeviceSettings(settings);
    settings.uIOMemorySize = ioMemory;
    settings.uGranularity = granularity;
    return settings;
}

// Memory manager and stream manager for one test.
class StreamingTest : public testing::Test {
protected:
    void SetUp() override {
        const AuMemoryMgrSettings memory{8};
        ASSERT_EQ(AU::MemoryMgr::Init(&memory), AuResultSuccess);
        AuStreamMgrSettings settings;
        AU::StreamMgr::GetDefaultSettings(settings);
        settings.uMemorySize = PoolSize();
        m_pStreamMgr = AU::StreamMgr::Create(settings);
        ASSERT_NE(m_pStreamMgr, nullptr);
    }
    void TearDown() override {
        if (AU::IAuStreamMgr::m_pStreamMgr) AU::IAuStreamMgr::m_pStreamMgr->Destroy();
        AU::MemoryMgr::Term();
    }
    virtual u32 PoolSize() const { return 1024 * 1024; }

    AU::IAuStreamMgr* m_pStreamMgr = nullptr;
};

// Lets the I/O thread's transfers through one at a time: install `Pass` as FakeIO::onTransfer.
class TransferGate {
public:
    void Pass() {
        std::unique_lock guard(m_lock);
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait(guard, [this] { return m_permits > 0; });
        --m_permits;
    }
    void Permit(int count = 1) {
        std::lock_guard guard(m_lock);
        m_permits += count;
        m_changed.notify_all();
    }
    // Waits until `count` transfers in all reached the gate.
    void WaitArrived(int count) {
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [this, count] { return m_arrived >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_permits = 0;
    int m_arrived = 0;
};

// Files live in memory under their ids; names resolve to ids through a table. Every call is
// recorded. A transfer can be held inside the hook until the test lets it go.
class FakeIO : public AU::StreamMgr::IAuIOHookBlocking, public AU::StreamMgr::IAuFileLocationResolver {
public:
    struct Call {
        u32 fileID;
        u64 position;
        u32 size;
        std::string thread;
        u8 priority;
    };

    u32 deviceID = AU_INVALID_DEVICE_ID;
    u32 blockSize = 1;
    bool deferOpens = false;
    // Runs on the I/O thread at the start of every transfer, outside the fake's own lock.
    std::function<void()> onTransfer;

    void AddFile(u32 id, std::vector<u8> bytes) {
        std::lock_guard guard(m_lock);
        m_files[id] = std::move(bytes);
    }
    void FailReadsOf(u32 id) {
        std::lock_guard guard(m_lock);
        m_failing = id;
    }
    // The file loses its bytes from `size` on while keeping the size it opens with: reads past
    // there deliver what is left and fail, as a file cut short on the disk does.
    void CutShort(u32 id, size_t size) {
        std::lock_guard guard(m_lock);
        m_cut[id] = size;
    }
    // Every transfer first yields the processor this many times, to shuffle the threads' order.
    std::atomic<int> yieldsPerTransfer{0};
    // The next transfer stops inside the hook until Release.
    void HoldNextTransfer() {
        std::lock_guard guard(m_lock);
        m_holdNext = true;
    }
    void WaitUntilHeld() {
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [this] { return m_held; });
    }
    void Release() {
        std::lock_guard guard(m_lock);
        m_release = true;
        m_changed.notify_all();
    }
    std::vector<Call> Transfers() {
        std::lock_guard guard(m_lock);
        return m_transfers;
    }
    int OpenCount() {
        std::lock_guard guard(m_lock);
        return m_opens;
    }
    int CloseCount() {
        std::lock_guard guard(m_lock);
        return m_closes;
    }
    const std::vector<u8>& Contents(u32 id) {
        std::lock_guard guard(m_lock);
        return m_files[id];
    }

    AURESULT Open(u32 fileID, AuOpenMode, AuFileOpenFlags*, bool& syncOpen, AuFileDescriptor& file) override {
        std::lock_guard guard(m_lock);
        file.deviceID = deviceID;
        if (!syncOpen && deferOpens) {
            file.iFileSize = 0;
            file.hFile = nullptr;
            return AuResultSuccess;
        }
        auto found = m_files.find(fileID);
        if (found == m_files.end()) return AuResultFileNotFound;
        syncOpen = true;
        ++m_opens;
        file.iFileSize = static_cast<i64>(found->second.size());
        file.hFile = reinterpret_cast<AuFileHandle>(uintptr_t{fileID} + 1);
        return AuResultSuccess;
    }
    AURESULT Open(const wchar_t* fileName, AuOpenMode mode, AuFileOpenFlags* flags, bool& syncOpen,
                  AuFileDescriptor& file) override {
        return Open(static_cast<u32>(wcstoul(fileName, nullptr, 10)), mode, flags, syncOpen, file);
    }
    AURESULT Close(AuFileDescriptor&) override {
        std::lock_guard guard(m_lock);
        ++m_closes;
        return AuResultSuccess;
    }
    u32 GetBlockSize(AuFileDescriptor&) override { return blockSize; }
    u32 GetDeviceData() override { return deferOpens; }
    AURESULT Read(AuFileDescriptor& file, const AuIoHeuristics& heuristics, void* buffer,
                  AuTransferInfo& transfer) override {
        return Transfer(file, heuristics, buffer, transfer, false);
    }
    AURESULT Write(AuFileDescriptor& file, const AuIoHeuristics& heuristics, void* buffer,
                   AuTransferInfo& transfer) override {
        return Transfer(file, heuristics, buffer, transfer, true);
    }

private:
    AURESULT Transfer(AuFileDescriptor& file, const AuIoHeuristics& heuristics, void* buffer,
                      AuTransferInfo& transfer, bool write) {
        if (onTransfer) onTransfer();
        for (int i = yieldsPerTransfer.load(); i > 0; --i)
            std::this_thread::yield();
        std::unique_lock guard(m_lock);
        const u32 id = static_cast<u32>(reinterpret_cast<uintptr_t>(file.hFile) - 1);
        m_transfers.push_back(
            {id, transfer.uFilePosition, transfer.uRequestedSize, CurrentThreadName(), heuristics.priority});
        if (m_holdNext) {
            m_holdNext = false;
            m_held = true;
            m_changed.notify_all();
            m_changed.wait(guard, [this] { return m_release; });
            m_held = false;
            m_release = false;
        }
        if (id == m_failing) return AuResultFail;
        std::vector<u8>& bytes = m_files[id];
        if (write) {
            if (bytes.size() < transfer.uFilePosition + transfer.uRequestedSize)
                bytes.resize(transfer.uFilePosition + transfer.uRequestedSize);
            memcpy(bytes.data() + transfer.uFilePosition, buffer, transfer.uRequestedSize);
        } else {
            size_t end = bytes.size();
            if (auto cut = m_cut.find(id); cut != m_cut.end()) end = std::min(end, cut->second);
            const size_t wanted = transfer.uFilePosition + transfer.uRequestedSize;
            if (transfer.uFilePosition < end)
                memcpy(buffer, bytes.data() + transfer.uFilePosition,
                       std::min<size_t>(transfer.uRequestedSize, end - transfer.uFilePosition));
            if (wanted > end) return AuResultFail;
        }
        return AuResultSuccess;
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<u32, std::vector<u8>> m_files;
    std::map<u32, size_t> m_cut;
    std::vector<Call> m_transfers;
    u32 m_failing = AU_INVALID_DEVICE_ID;
    bool m_holdNext = false;
    bool m_held = false;
    bool m_release = false;
    int m_opens = 0;
    int m_closes = 0;
};

// A deferred hook over a FakeIO (its files, failures, short reads and counts): reads and writes
// return at once and complete later, each exactly once whether cancelled or not, on a worker
// thread or as APCs queued to the I/O thread. Completions can be held and let through one by one.
class DeferredIO : public AU::StreamMgr::IAuIOHookDeferred, public AU::StreamMgr::IAuFileLocationResolver {
public:
    // A worker completes the oldest transfer first, or the newest (out of issue order).
    enum class Completion { Worker, WorkerNewestFirst, Apc };
    struct CancelCall {
        u64 position;
        bool allOfFile;
    };

    explicit DeferredIO(Completion mode = Completion::Worker) : m_mode(mode) {
        if (m_mode != Completion::Apc) m_worker = std::thread([this] { Work(); });
    }
    ~DeferredIO() override {
        {
            std::lock_guard guard(m_lock);
            m_stop = true;
            m_permits = -1;
            m_changed.notify_all();
        }
        if (m_worker.joinable()) m_worker.join();
    }

    FakeIO files;

    // From now on each completion waits for a Permit.
    void HoldCompletions() {
        std::lock_guard guard(m_lock);
        m_permits = 0;
    }
    // Lets `count` completions through; -1 lets all through from now on.
    void Permit(int count) {
        std::lock_guard guard(m_lock);
        m_permits = count < 0 || m_permits < 0 ? -1 : m_permits + count;
        m_changed.notify_all();
    }
    void WaitIssued(int count) {
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [&] { return m_issued >= count; });
    }
    void WaitCompleted(int count) {
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [&] { return m_completed >= count; });
    }
    int Issued() {
        std::lock_guard guard(m_lock);
        return m_issued;
    }
    int Completed() {
        std::lock_guard guard(m_lock);
        return m_completed;
    }
    // The most transfers the hook held at one time.
    int MaxOutstanding() {
        std::lock_guard guard(m_lock);
        return m_maxOutstanding;
    }
    // The hook gives up the transfers of file `id` it holds, as on a cancel of its own: they
    // complete with a failure.
    void CancelHeldReadsOf(u32 id) {
        std::lock_guard guard(m_lock);
        for (Job& job : m_jobs)
            if (job.file.hFile == reinterpret_cast<AuFileHandle>(uintptr_t{id} + 1)) job.cancelled = true;
    }
    std::vector<CancelCall> Cancels() {
        std::lock_guard guard(m_lock);
        return m_cancels;
    }

    AURESULT Open(u32 fileID, AuOpenMode mode, AuFileOpenFlags* flags, bool& syncOpen,
                  AuFileDescriptor& file) override {
        return files.Open(fileID, mode, flags, syncOpen, file);
    }
    AURESULT Open(const wchar_t* fileName, AuOpenMode mode, AuFileOpenFlags* flags, bool& syncOpen,
                  AuFileDescriptor& file) override {
        return files.Open(fileName, mode, flags, syncOpen, file);
    }
    AURESULT Close(AuFileDescriptor& file) override { return files.Close(file); }
    u32 GetBlockSize(AuFileDescriptor& file) override { return files.GetBlockSize(file); }
    u32 GetDeviceData() override { return files.GetDeviceData(); }
    AURESULT Read(AuFileDescriptor& file, const AuIoHeuristics& heuristics,
                  AuAsyncIOTransferInfo& transfer) override {
        return Issue(file, heuristics, transfer, false);
    }
    AURESULT Write(AuFileDescriptor& file, const AuIoHeuristics& heuristics,
                   AuAsyncIOTransferInfo& transfer) override {
        return Issue(file, heuristics, transfer, true);
    }
    // A cancelled transfer completes with a failure and moves no data.
    void Cancel(AuFileDescriptor& file, AuAsyncIOTransferInfo& transfer, bool allOfFile) override {
        std::lock_guard guard(m_lock);
        m_cancels.push_back({transfer.uFilePosition, allOfFile});
        for (Job& job : m_jobs)
            if (job.transfer == &transfer || (allOfFile && job.file.hFile == file.hFile))
                job.cancelled = true;
    }

private:
    struct Job {
        AuFileDescriptor file;
        AuIoHeuristics heuristics;
        AuAsyncIOTransferInfo* transfer;
        bool write;
        bool cancelled;
    };

    AURESULT Issue(AuFileDescriptor& file, const AuIoHeuristics& heuristics, AuAsyncIOTransferInfo& transfer,
                   bool write) {
        std::lock_guard guard(m_lock);
        ++m_issued;
        m_maxOutstanding = std::max(m_maxOutstanding, m_issued - m_completed);
        m_jobs.push_back({file, heuristics, &transfer, write, false});
        m_changed.notify_all();
        // The I/O thread runs its own completions at its next alertable wait.
        if (m_mode == Completion::Apc)
            QueueUserAPC(&DeferredIO::RunApc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(this));
        return AuResultSuccess;
    }

    static void RunApc(ULONG_PTR self) { reinterpret_cast<DeferredIO*>(self)->CompleteNext(); }

    void Work() {
        for (;;) {
            {
                std::unique_lock guard(m_lock);
                m_changed.wait(guard, [&] { return m_stop || !m_jobs.empty(); });
                if (m_jobs.empty()) return;
            }
            CompleteNext();
        }
    }

    // Completes a job once a permit allows it.
    void CompleteNext() {
        Job job;
        {
            std::unique_lock guard(m_lock);
            m_changed.wait(guard, [&] { return m_permits != 0; });
            if (m_permits > 0) --m_permits;
            if (m_mode == Completion::WorkerNewestFirst) {
                job = m_jobs.back();
                m_jobs.pop_back();
            } else {
                job = m_jobs.front();
                m_jobs.pop_front();
            }
        }
        AURESULT result = AuResultFail;
        if (!job.cancelled) {
            AuTransferInfo plain{job.transfer->uFilePosition, job.transfer->uBufferSize,
                                 job.transfer->uRequestedSize};
            result = job.write ? files.Write(job.file, job.heuristics, job.transfer->pBuffer, plain)
                               : files.Read(job.file, job.heuristics, job.transfer->pBuffer, plain);
        }
        {
            // Counted first: once called back the device may let the stream, and this hook's
            // caller, go.
            std::lock_guard guard(m_lock);
            ++m_completed;
            m_changed.notify_all();
        }
        job.transfer->pCallback(job.transfer, result);
    }

    Completion m_mode;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Job> m_jobs;
    std::vector<CancelCall> m_cancels;
    int m_permits = -1;
    int m_issued = 0;
    int m_completed = 0;
    int m_maxOutstanding = 0;
    bool m_stop = false;
    std::thread m_worker;
};

} // namespace streamtest
