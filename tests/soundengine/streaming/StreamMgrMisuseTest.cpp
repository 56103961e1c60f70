// The stream manager's exported calls as a game could get them wrong: before the manager exists,
// after it ended, and with arguments no caller should pass. Each is refused with its result, opens
// nothing, and leaves the manager's pool as it found it.
#include "StreamTestSupport.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

using namespace streamtest;

// The one file SetUp adds, 4096 bytes of value 7. Using it means only the argument under test is
// wrong, while 999u names an id that no file has.
constexpr u32 kFile = 5;
// NaN and infinity are used both as stream throughputs and as device target lengths, and every one
// of them must be refused.
const f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
const f32 kInf = std::numeric_limits<f32>::infinity();

// Counts calls on the int that the cookie points to. The first test expects the count to stay 0,
// so any call would show an observer that outlived its manager.
void Observe(const wchar_t*, void* cookie) {
    ++*static_cast<int*>(cookie);
}

// A named call with its expected result. Wrapping the call in std::function lets the same table
// run again in another state of the manager.
struct Call {
    const char* name;
    std::function<AURESULT()> call;
    AURESULT result;
};

// The free functions without a manager: the memory manager may be up or not.
std::vector<Call> WithoutAManager(FakeIO& io, int& observed) {
    // The entries capture io and observed by reference. The void calls are joined to
    // AuResultSuccess with the comma operator, so they only have to return. The last entry's
    // expected value is computed when the table is built, so a table built before MemoryMgr::Init
    // expects Create to fail and one built after expects it to succeed. That entry must stay last,
    // because the later loops skip it.
    return {
        {"CreateDevice", [&] { return AURESULT(AU::StreamMgr::CreateDevice(DeviceSettings(), &io)); },
         AURESULT(AU_INVALID_DEVICE_ID)},
        {"DestroyDevice 0", [] { return AU::StreamMgr::DestroyDevice(0); }, AuResultInvalidParameter},
        {"DestroyDevice none", [] { return AU::StreamMgr::DestroyDevice(AU_INVALID_DEVICE_ID); },
         AuResultInvalidParameter},
        {"FlushAllCaches", [] { return (AU::StreamMgr::FlushAllCaches(), AuResultSuccess); },
         AuResultSuccess},
        {"GetPoolID", [] { return AURESULT(AU::StreamMgr::GetPoolID()); }, AURESULT(AU_INVALID_POOL_ID)},
        {"AddLanguageChangeObserver",
         [&] { return AU::StreamMgr::AddLanguageChangeObserver(Observe, &observed); }, AuResultFail},
        {"RemoveLanguageChangeObserver",
         [&] { return (AU::StreamMgr::RemoveLanguageChangeObserver(&observed), AuResultSuccess); },
         AuResultSuccess},
        // The language is the process's; it is kept for the manager to come.
        {"SetCurrentLanguage", [] { return AU::StreamMgr::SetCurrentLanguage(L"English(US)"); },
         AuResultSuccess},
        {"Create without the memory manager",
         [] { return AURESULT(AU::StreamMgr::Create(AuStreamMgrSettings{65536}) != nullptr); },
         AURESULT(!!AU::MemoryMgr::IsInitialized())},
    };
}

// Runs every entry, including the final Create. It is used only before the memory manager is up,
// where Create must fail and so makes nothing.
void ExpectEveryCallRefused(const std::vector<Call>& calls, const std::string& when) {
    for (const Call& c : calls)
        EXPECT_EQ(c.call(), c.result) << c.name << " " << when;
}

TEST(StreamMgrMisuse, FreeCallsBeforeCreationAndAfterTheEnd) {
    FakeIO io;
    int observed = 0;
    // Create must have failed here, so no manager was made and the static pointer is still null.
    ExpectEveryCallRefused(WithoutAManager(io, observed), "before the memory manager");
    EXPECT_EQ(AU::IAuStreamMgr::m_pStreamMgr, nullptr);

    const AuMemoryMgrSettings memory{8};
    ASSERT_EQ(AU::MemoryMgr::Init(&memory), AuResultSuccess);
    const i32 poolsBefore = AU::MemoryMgr::GetNumPools();
    // Built after Init, so its last entry expects Create to succeed. The loops stop one short of
    // it, because it would make a manager and its pool.
    const std::vector<Call> calls = WithoutAManager(io, observed);
    for (size_t i = 0; i + 1 < calls.size(); ++i)
        EXPECT_EQ(calls[i].call(), calls[i].result) << calls[i].name << " before the stream manager";
    EXPECT_EQ(AU::MemoryMgr::GetNumPools(), poolsBefore) << "nothing made a pool";

    ASSERT_NE(AU::StreamMgr::Create(AuStreamMgrSettings{65536}), nullptr);
    // This observer is registered on the live manager. After Destroy, the table's
    // SetCurrentLanguage must succeed without reaching it, which is why observed has to stay 0.
    ASSERT_EQ(AU::StreamMgr::AddLanguageChangeObserver(Observe, &observed), AuResultSuccess);
    // A live device exists when the manager is destroyed. Destroy has to take it down along with
    // the pool, and the table's CreateDevice must then fail again.
    io.deviceID = AU::StreamMgr::CreateDevice(DeviceSettings(), &io);
    ASSERT_NE(io.deviceID, AU_INVALID_DEVICE_ID);
    // Destroy is reached through the static pointer, and the same pointer must read null
    // afterwards.
    AU::IAuStreamMgr::m_pStreamMgr->Destroy();
    EXPECT_EQ(AU::IAuStreamMgr::m_pStreamMgr, nullptr);
    for (size_t i = 0; i + 1 < calls.size(); ++i)
        EXPECT_EQ(calls[i].call(), calls[i].result) << calls[i].name << " after the end";
    EXPECT_EQ(observed, 0) << "the observers went with the manager";
    EXPECT_EQ(AU::MemoryMgr::GetNumPools(), poolsBefore) << "the manager's pool went";
    // No fixture is used here, so the test ends the memory manager it started itself.
    AU::MemoryMgr::Term();
}

class StreamMgrMisuseTest : public StreamingTest {
protected:
    // Adds the file, then a device with 64 KiB of I/O memory at 2048-byte granularity, then the
    // resolver. m_usedAtStart is read last, so the device's own memory counts as the starting
    // point.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StreamingTest::SetUp());
        m_io.AddFile(kFile, std::vector<u8>(4096, 7));
        m_io.deviceID = AU::StreamMgr::CreateDevice(DeviceSettings(64 * 1024, 2048), &m_io);
        ASSERT_NE(m_io.deviceID, AU_INVALID_DEVICE_ID);
        // With the resolver set, name-based opens reach FakeIO, which parses the name as a decimal
        // id.
        AU::StreamMgr::SetFileLocationResolver(&m_io);
        m_usedAtStart = Used();
    }
    // Bytes currently in use in the stream manager's pool. Each call is measured against this
    // value.
    static u32 Used() {
        AU::MemoryMgr::PoolStats stats{};
        AU::MemoryMgr::GetPoolStats(AU::StreamMgr::GetPoolID(), stats);
        return stats.uUsed;
    }
    // The fields run in order: throughput, three zeros, then priority. The defaults 1.0 and 50 are
    // valid, so each case changes only one field.
    static AuAutoStmHeuristics Heuristics(f32 throughput = 1.0f, i8 priority = 50) {
        return {throughput, 0, 0, 0, priority};
    }

    FakeIO m_io;
    u32 m_usedAtStart = 0;
};

TEST_F(StreamMgrMisuseTest, WrongArgumentsAreRefusedAndOpenNothing) {
    AU::IAuStreamMgr* m = m_pStreamMgr;
    AU::IAuStdStream* std = nullptr;
    AU::IAuAutoStream* autoStream = nullptr;
    // With no cache id, "nothing to pin" has no cache to pin into and must fail.
    AuFileOpenFlags flags{};
    flags.uCacheID = AU_NO_CACHE_ID;
    // Every buffer field is at the u32 maximum, so the buffers cannot be allocated. This is
    // expected as AuResultFail, not AuResultInvalidParameter.
    AuAutoStmBufSettings huge{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    f32 percent = 0;
    bool full = false;
    // InvalidParameter marks checks on the arguments themselves. FileNotFound comes back when the
    // hook cannot find id 999. Fail covers the cache calls on a file that is not pinned, and the
    // buffers that cannot be allocated.
    const std::vector<Call> calls = {
        {"CreateStd null name", [&] { return m->CreateStd(nullptr, &flags, AuOpenModeRead, std, true); },
         AuResultInvalidParameter},
        {"CreateStd unknown id", [&] { return m->CreateStd(999u, nullptr, AuOpenModeRead, std, true); },
         AuResultFileNotFound},
        {"CreateAuto null name",
         [&] { return m->CreateAuto(nullptr, &flags, Heuristics(), nullptr, autoStream, true); },
         AuResultInvalidParameter},
        {"CreateAuto unknown id",
         [&] { return m->CreateAuto(999u, &flags, Heuristics(), nullptr, autoStream, true); },
         AuResultFileNotFound},
        {"CreateAuto NaN throughput",
         [&] { return m->CreateAuto(kFile, &flags, Heuristics(kNaN), nullptr, autoStream, true); },
         AuResultInvalidParameter},
        {"CreateAuto infinite throughput",
         [&] { return m->CreateAuto(kFile, &flags, Heuristics(kInf), nullptr, autoStream, true); },
         AuResultInvalidParameter},
        {"CreateAuto negative throughput",
         [&] { return m->CreateAuto(kFile, &flags, Heuristics(-1.0f), nullptr, autoStream, true); },
         AuResultInvalidParameter},
        {"CreateAuto priority 101",
         [&] { return m->CreateAuto(kFile, &flags, Heuristics(1.0f, 101), nullptr, autoStream, true); },
         AuResultInvalidParameter},
        {"CreateAuto priority -1",
         [&] { return m->CreateAuto(kFile, &flags, Heuristics(1.0f, -1), nullptr, autoStream, true); },
         AuResultInvalidParameter},
        {"CreateAuto buffers of 4 GB",
         [&] { return m->CreateAuto(kFile, &flags, Heuristics(), &huge, autoStream, true); }, AuResultFail},
        {"PinFileInCache unknown id", [&] { return m->PinFileInCache(999u, &flags, 50); }, AuResultFail},
        {"PinFileInCache null flags", [&] { return m->PinFileInCache(kFile, nullptr, 50); }, AuResultFail},
        {"PinFileInCache nothing to pin", [&] { return m->PinFileInCache(kFile, &flags, 50); }, AuResultFail},
        {"UnpinFileInCache not pinned", [&] { return m->UnpinFileInCache(kFile, 50); }, AuResultFail},
        {"UpdateCachingPriority not pinned", [&] { return m->UpdateCachingPriority(kFile, 60, 50); },
         AuResultFail},
        {"GetBufferStatusForPinnedFile not pinned",
         [&] { return m->GetBufferStatusForPinnedFile(kFile, percent, full); }, AuResultFail},
        {"CreateCaching null flags", [&] { return m->CreateCaching(kFile, nullptr, 50, autoStream); },
         AuResultFail},
        {"DestroyDevice unknown", [] { return AU::StreamMgr::DestroyDevice(17); }, AuResultInvalidParameter},
        {"AddLanguageChangeObserver null",
         [] { return AU::StreamMgr::AddLanguageChangeObserver(nullptr, nullptr); }, AuResultInvalidParameter},
    };
    // Each call twice: a table that grew on the first stays, but a second refusal takes nothing more.
    for (const Call& c : calls) {
        u32 usedAfterFirst = 0;
        for (int round = 0; round < 2; ++round) {
            // Both outputs are reset each round, so a stream left over from the first round cannot
            // hide one made in the second.
            std = nullptr;
            autoStream = nullptr;
            EXPECT_EQ(c.call(), c.result) << c.name;
            EXPECT_EQ(std, nullptr) << c.name;
            EXPECT_EQ(autoStream, nullptr) << c.name;
            // A stream made by mistake goes, so that the next case starts from nothing.
            if (std) std->Destroy();
            if (autoStream) autoStream->Destroy();
            // Any refused call that opened the file must have closed it again before returning.
            EXPECT_EQ(m_io.OpenCount(), m_io.CloseCount()) << c.name << ": a file was left open";
            // Only the first round may grow a table; the check after the loop holds the second
            // round to this level.
            if (round == 0) usedAfterFirst = Used();
        }
        EXPECT_EQ(Used(), usedAfterFirst) << c.name << " kept memory of the manager's pool";
    }
    // What stays is no more than the pinned-file table's first growth.
    EXPECT_LE(Used(), m_usedAtStart + 32) << "every refused call gave back what it took";
    // A live stream takes no heuristics a new one would be refused, and keeps its own.
    ASSERT_EQ(m->CreateAuto(kFile, &flags, Heuristics(2.0f), nullptr, autoStream, true), AuResultSuccess);
    // SetHeuristics on a live stream applies the same checks as CreateAuto.
    for (f32 throughput : {kNaN, kInf, -1.0f})
        EXPECT_EQ(autoStream->SetHeuristics(Heuristics(throughput)), AuResultInvalidParameter) << throughput;
    EXPECT_EQ(autoStream->SetHeuristics(Heuristics(1.0f, 101)), AuResultInvalidParameter);
    // After the four refusals, the stream still reports the 2.0 throughput and priority 50 it was
    // created with.
    AuAutoStmHeuristics kept{};
    autoStream->GetHeuristics(kept);
    EXPECT_EQ(kept.fThroughput, 2.0f);
    EXPECT_EQ(kept.priority, 50);
    autoStream->Destroy();
    EXPECT_EQ(AU::StreamMgr::SetCurrentLanguage(L"English(US)"), AuResultSuccess)
        << "no null observer is called";
}

// Devices the settings or the hook cannot make are refused, and take no id.
TEST_F(StreamMgrMisuseTest, BadDeviceSettingsAreRefused) {
    // change breaks one field of otherwise valid settings. nullHook instead passes no hook at all.
    const struct {
        const char* name;
        std::function<void(AuDeviceSettings&)> change;
        bool nullHook;
    } cases[] = {
        {"granularity 0", [](AuDeviceSettings& s) { s.uGranularity = 0; }, false},
        {"negative target", [](AuDeviceSettings& s) { s.fTargetBufferLength = -1.0f; }, false},
        {"NaN target", [](AuDeviceSettings& s) { s.fTargetBufferLength = kNaN; }, false},
        {"infinite target", [](AuDeviceSettings& s) { s.fTargetBufferLength = kInf; }, false},
        {"no scheduler", [](AuDeviceSettings& s) { s.uSchedulerTypeFlags = 0; }, false},
        {"deferred, 0 in flight",
         [](AuDeviceSettings& s) { s.uSchedulerTypeFlags = AU_SCHEDULER_DEFERRED, s.uMaxConcurrentIO = 0; },
         false},
        {"deferred, 1025 in flight",
         [](AuDeviceSettings& s) {
             // The comma operator sets both fields in one expression, so the deferred scheduler is
             // the one whose in-flight limit is being tested.
             s.uSchedulerTypeFlags = AU_SCHEDULER_DEFERRED, s.uMaxConcurrentIO = 1025;
         },
         false},
        {"4 GB of I/O memory", [](AuDeviceSettings& s) { s.uIOMemorySize = 0xFFFFFFF0u; }, false},
        {"no hook", [](AuDeviceSettings&) {}, true},
    };
    // The device table grows by the entry a refused device leaves free, once.
    u32 usedAfterFirst = 0;
    for (const auto& c : cases) {
        // Each case starts from the SetUp device's valid sizes, so only the changed field can be
        // the reason for the refusal.
        AuDeviceSettings settings = DeviceSettings(64 * 1024, 2048);
        c.change(settings);
        EXPECT_EQ(AU::StreamMgr::CreateDevice(settings, c.nullHook ? nullptr : &m_io), AU_INVALID_DEVICE_ID)
            << c.name;
        // A zero means not measured yet, so the level is taken after the first refusal. Every
        // later refusal must leave it unchanged.
        if (!usedAfterFirst) usedAfterFirst = Used();
        EXPECT_EQ(Used(), usedAfterFirst) << c.name;
    }
    // The next good device takes the id after the test's own.
    const u32 id = AU::StreamMgr::CreateDevice(DeviceSettings(), &m_io);
    // The refused devices took no id, so the next good device gets the id that follows the SetUp
    // device's.
    EXPECT_EQ(id, m_io.deviceID + 1);
    EXPECT_EQ(AU::StreamMgr::DestroyDevice(id), AuResultSuccess);
}

} // namespace
