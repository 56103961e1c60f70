// Loading a 64 MB bank of media from memory in place, from memory copied into a pool of its own
// and from a file through the stream manager, beside memcpy and a pread loop over the same bytes:
// into memory allocated for each load, as the engine's pool is (its pages are touched for the
// first time by the copy), and into a warm buffer reused by every load. main() prints the ratios.
#include "banks/AuBankMgr.h"
#include <AU/AuDefaultIOHookBlocking.h>

#include <AU/IAuStreamMgr.h>
#include <AU/MemoryMgr.h>
#include <AU/StreamMgr.h>
#include <bankgen/Bank.h>

#include "IgnoringSinks.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr u32 kBankID = 0x0BE4C400;
constexpr u32 kMediaCount = 64;
constexpr u32 kMediaSize = 1 << 20;

// The bank, made once per process by the bank writer, in memory aligned to 16 and on disk.
const std::vector<u8>& BankBytes() {
    static const std::vector<u8> bytes = [] {
        bankgen::BankBuilder builder(kBankID);
        for (u32 m = 0; m < kMediaCount; ++m) {
            bankgen::Bytes media(kMediaSize);
            for (u32 i = 0; i < kMediaSize; ++i)
                media[i] = static_cast<u8>(i * 131 + i / 251 + m);
            builder.AddMedia(0x1000 + m, std::move(media));
        }
        bankgen::Bytes out;
        std::vector<std::string> errors;
        builder.Build(out, errors);
        return std::vector<u8>(out.begin(), out.end());
    }();
    return bytes;
}

const std::filesystem::path& BankFolder() {
    static const std::filesystem::path folder = [] {
        const std::filesystem::path root = std::filesystem::temp_directory_path() / "torvik_bank_bench";
        std::filesystem::create_directories(root / "SoundBanks");
        std::ofstream out(root / "SoundBanks" / (std::to_string(kBankID) + ".bnk"),
                          std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(BankBytes().data()),
                  static_cast<std::streamsize>(BankBytes().size()));
        return root;
    }();
    return folder;
}

// The engine's pieces a bank load needs: memory, a stream manager over the bank folder, a manager.
class Loader {
public:
    Loader() {
        const AuMemoryMgrSettings memory{8};
        AU::MemoryMgr::Init(&memory);
        g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 16u << 20, 64, AuPoolAttrMalloc, 0);
        AuStreamMgrSettings settings;
        AU::StreamMgr::GetDefaultSettings(settings);
        m_streams = AU::StreamMgr::Create(settings);
        AuDeviceSettings device;
        AU::StreamMgr::GetDefaultDeviceSettings(device);
        m_io.SetBankPath(L"SoundBanks/");
        m_io.SetBasePath((BankFolder().wstring() + L"/").c_str());
        m_ok = m_streams && g_DefaultPoolId != AU_INVALID_POOL_ID && m_io.Init(device) == AuResultSuccess;
        AU::StreamMgr::SetFileLocationResolver(&m_io);
        m_mgr.SetChunkSinks(&m_sinks, &m_sinks, &m_sinks);
        m_mgr.Init();
    }
    ~Loader() {
        m_mgr.Term();
        m_io.Term();
        if (m_streams) m_streams->Destroy();
        AU::MemoryMgr::Term();
        g_DefaultPoolId = AU_INVALID_POOL_ID;
    }
    bool Ok() const { return m_ok; }
    // Loads and unloads once; false when either fails.
    bool Cycle(u32 source, const void* memory) {
        AuBankRequest request{};
        request.kind = AuBankRequest_Load;
        request.source = source;
        request.bankID = kBankID;
        request.poolID = AU_INVALID_POOL_ID;
        request.memory = memory;
        request.size = static_cast<u32>(BankBytes().size());
        if (m_mgr.ExecuteQueueItem(request) != AuResultSuccess || m_mgr.BankCount() != 1) return false;
        request.kind = AuBankRequest_Unload;
        return m_mgr.ExecuteQueueItem(request) == AuResultSuccess && m_mgr.BankCount() == 0;
    }

private:
    AU::IAuStreamMgr* m_streams = nullptr;
    CAuDefaultIOHookBlocking m_io;
    IgnoringSinks m_sinks;
    CAuBankMgr m_mgr;
    bool m_ok = false;
};

void Report(benchmark::State& state) {
    const double bytes = static_cast<double>(BankBytes().size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BankBytes().size()));
    state.counters["MB"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LoadBank(benchmark::State& state) {
    const u32 source = static_cast<u32>(state.range(0));
    const std::vector<u8>& bytes = BankBytes();
    BankFolder();
    // In place needs 16-byte alignment; a copy keeps the image where the loader can use it.
    void* image = std::aligned_alloc(16, (bytes.size() + 15) / 16 * 16);
    memcpy(image, bytes.data(), bytes.size());
    {
        Loader loader;
        if (!loader.Ok()) state.SkipWithError("set-up failed");
        for (auto _ : state)
            if (!loader.Cycle(source, source == AuBankSource_ByID ? nullptr : image)) {
                state.SkipWithError("load failed");
                break;
            }
    }
    std::free(image);
    Report(state);
}
BENCHMARK(BM_LoadBank)
    ->ArgName("source")
    ->Arg(AuBankSource_InPlace)
    ->Arg(AuBankSource_Copied)
    ->Arg(AuBankSource_ByID)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
    const std::vector<u8>& bytes = BankBytes();
    std::vector<u8> copy(bytes.size());
    for (auto _ : state) {
        memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
    }
    Report(state);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Memory of the bank's size from the C heap, as the bank's own pool takes it; at this size the
// heap maps fresh pages for each allocation and gives them back at the free.
void* FreshMemory() {
    return std::malloc(BankBytes().size());
}

void BM_MemcpyFresh(benchmark::State& state) {
    const std::vector<u8>& bytes = BankBytes();
    for (auto _ : state) {
        void* copy = FreshMemory();
        memcpy(copy, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy);
        std::free(copy);
    }
    Report(state);
}
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file baseline: the same bank file read with pread in 1 MB pieces.
bool PreadAll(int fd, u8* buffer, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n =
            pread(fd, buffer + done, std::min<size_t>(1 << 20, size - done), static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int OpenBankFile() {
    const std::filesystem::path file = BankFolder() / "SoundBanks" / (std::to_string(kBankID) + ".bnk");
    return open(file.c_str(), O_RDONLY | O_CLOEXEC);
}

void BM_PreadLoop(benchmark::State& state) {
    const size_t size = BankBytes().size();
    const int fd = OpenBankFile();
    std::vector<u8> buffer(size);
    for (auto _ : state) {
        if (!PreadAll(fd, buffer.data(), size)) {
            state.SkipWithError("pread failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    close(fd);
    Report(state);
}
BENCHMARK(BM_PreadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreadLoopFresh(benchmark::State& state) {
    const size_t size = BankBytes().size();
    const int fd = OpenBankFile();
    for (auto _ : state) {
        auto* buffer = static_cast<u8*>(FreshMemory());
        const bool read = PreadAll(fd, buffer, size);
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
        if (!read) {
            state.SkipWithError("pread failed");
            break;
        }
    }
    close(fd);
    Report(state);
}
BENCHMARK(BM_PreadLoopFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps every repetition's time per load of each row; the report reads their median.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                samples[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
    }
    // The row's median in its unit (ms); 0 when it did not run.
    double Median(const std::string& name) {
        const auto found = samples.find(name);
        if (found == samples.end()) return 0;
        std::vector<double>& values = found->second;
        std::sort(values.begin(), values.end());
        const size_t half = values.size() / 2;
        return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
    }

private:
    std::map<std::string, std::vector<double>> samples;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Engine / peer: below 1 the engine is ahead. Each load is set beside the same bytes read into
    // fresh memory, as its pool is, and into a warm buffer.
    const auto line = [&](const char* what, const char* row, const char* fresh, const char* warm) {
        const double engine = reporter.Median(row);
        const double peerFresh = reporter.Median(fresh);
        const double peerWarm = reporter.Median(warm);
        if (engine > 0 && peerFresh > 0 && peerWarm > 0)
            printf("%s: %.2f ms vs %.2f ms into fresh memory, engine / peer %.2f (vs %.2f ms into a reused "
                   "buffer, %.2f)\n",
                   what, engine, peerFresh, engine / peerFresh, peerWarm, engine / peerWarm);
    };
    line("bank load copied from memory vs memcpy", "BM_LoadBank/source:3/real_time",
         "BM_MemcpyFresh/real_time", "BM_Memcpy/real_time");
    line("bank load by ID from a file vs pread loop", "BM_LoadBank/source:1/real_time",
         "BM_PreadLoopFresh/real_time", "BM_PreadLoop/real_time");
    benchmark::Shutdown();
    return 0;
}
