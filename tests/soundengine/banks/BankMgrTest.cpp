// Loading and unloading through the bank exports, with the plain manager and the threaded one:
// the bank list, pools, the unload's completion on the audio side, preparation and clearing.
#include "BankMgrSupport.h"

#include "core/AuThreads.h"
#include "parameters/AuRTPCMgr.h"

namespace banktest {
namespace {

class BankMgrBothTest : public BankMgrTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        BankMgrTest::SetUp();
        Start(GetParam());
    }
};

// The name generator turns true into "Threaded" and false into "Plain", so each test name shows
// which manager it ran with.
INSTANTIATE_TEST_SUITE_P(Managers, BankMgrBothTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Threaded" : "Plain"; });

TEST_P(BankMgrBothTest, LoadingTwiceGives69AndKeepsOneRecord) {
    const Bytes bytes = MediaBank(0x1111, {{0x77, 100}});
    AuBankID id = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank(bytes.data(), static_cast<u32>(bytes.size()), g_DefaultPoolId, id),
              AuResultSuccess);
    EXPECT_EQ(id, 0x1111u);
    // A second synchronous load of the same ID is refused at once and changes nothing.
    EXPECT_EQ(AU::SoundEngine::LoadBank(bytes.data(), static_cast<u32>(bytes.size()), g_DefaultPoolId, id),
              AuResultBankAlreadyLoaded);
    Completions again;
    // The overload with a callback returns success because the request is queued. The
    // already-loaded refusal reaches the caller only through the callback, together with the pool
    // that was asked for.
    EXPECT_EQ(AU::SoundEngine::LoadBank(bytes.data(), static_cast<u32>(bytes.size()), &Completions::Record,
                                        &again, g_DefaultPoolId, id),
              AuResultSuccess);
    // Flush runs the queued request on either manager, so the callback has come before the checks.
    Flush();
    ASSERT_EQ(again.Calls().size(), 1u);
    EXPECT_EQ(again.Calls()[0].result, AuResultBankAlreadyLoaded);
    EXPECT_EQ(again.Calls()[0].pool, g_DefaultPoolId);
    // Three loads leave one record, and a single unload removes it along with every media entry it
    // registered.
    EXPECT_EQ(m_mgr->BankCount(), 1u);
    EXPECT_EQ(AU::SoundEngine::UnloadBank(0x1111u, nullptr), AuResultSuccess);
    EXPECT_EQ(m_mgr->BankCount(), 0u);
    EXPECT_EQ(m_mgr->MediaEntryCount(), 0u);
}

// In-place banks are told apart by address as well as by ID. Two copies of one image give two
// records for 0x2222, and an unload must name the image it means.
TEST_P(BankMgrBothTest, AnImageInPlaceAtTwoAddressesMakesTwoRecords) {
    const Bytes bytes = MediaBank(0x2222, {{0x77, 64}});
    const Image first(bytes), second(bytes);
    AuBankID id = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank(first.data(), first.size(), id), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::LoadBank(second.data(), second.size(), id), AuResultSuccess);
    EXPECT_EQ(m_mgr->BankCount(), 2u);
    // The media lie where the images are: the first registered is handed out.
    u32 size = 0;
    AuMediaHolder* holder = nullptr;
    // GetMedia returns a pointer inside the first image and a holder. The test gives back both the
    // media reference and the holder before unloading.
    const u8* media = m_mgr->GetMedia(0x77, size, holder);
    EXPECT_GE(media, static_cast<const u8*>(first.data()));
    EXPECT_LT(media, static_cast<const u8*>(first.data()) + first.size());
    EXPECT_EQ(size, 64u);
    m_mgr->ReleaseMedia(0x77);
    m_mgr->ReleaseHolder(holder);
    // Unloading names the image: the other record stays.
    EXPECT_EQ(AU::SoundEngine::UnloadBank(0x2222u, first.data()), AuResultSuccess);
    EXPECT_EQ(m_mgr->BankCount(), 1u);
    EXPECT_NE(m_mgr->FindBank(0x2222, second.data()), nullptr);
    // With a null address, the record that remains is not found. An in-place record answers only
    // to its own image address, so this gives the not-loaded result rather than unloading it.
    EXPECT_EQ(AU::SoundEngine::UnloadBank(0x2222u, nullptr), AuResultBankNotLoaded);
    EXPECT_EQ(AU::SoundEngine::UnloadBank(0x2222u, second.data()), AuResultSuccess);
}

// Bad in-place images are refused by the call itself. Flush then shows that no request was queued,
// because the callback never comes.
TEST_P(BankMgrBothTest, AnInPlaceImageTooShortOrMisalignedIsRefusedBeforeQueueing) {
    const Bytes bytes = MediaBank(0x3333, {{0x77, 64}});
    const Image aligned(bytes), misaligned(bytes, 4);
    Completions completions;
    AuBankID id = 0;
    // A length of 27 is refused even though the buffer behind it holds the whole image.
    EXPECT_EQ(AU::SoundEngine::LoadBank(aligned.data(), 27, id), AuResultInvalidParameter);
    EXPECT_EQ(AU::SoundEngine::LoadBank(misaligned.data(), misaligned.size(), &Completions::Record,
                                        &completions, id),
              AuResultInvalidParameter);
    // The misaligned image still reports 0x3333, so the ID is taken from the header before the
    // alignment check refuses it.
    EXPECT_EQ(id, 0x3333u) << "the ID is read before the checks";
    // A null image gives an invalid-parameter result and sets the ID to 0.
    EXPECT_EQ(AU::SoundEngine::LoadBank(static_cast<const void*>(nullptr), 100, id),
              AuResultInvalidParameter);
    EXPECT_EQ(id, 0u);
    Flush();
    EXPECT_TRUE(completions.Calls().empty());
    EXPECT_EQ(m_mgr->BankCount(), 0u);
}

// An unload needs a loaded record. A record that was only prepared makes UnloadBank fail and stays
// in place until PrepareBank with AuPreparation_Unload removes it.
TEST_P(BankMgrBothTest, UnloadingAnUnknownBankGives54AndAPreparedOnlyBank2) {
    FakeStreamMgr streams;
    streams.file = MediaBank(0x4444, {{0x77, 64}});
    EXPECT_EQ(AU::SoundEngine::UnloadBank(0x4444u, nullptr), AuResultBankNotLoaded);
    // PrepareBank reads the bank from the fake stream manager's file. With StructureOnly it adds
    // one record that is prepared but not loaded.
    ASSERT_EQ(AU::SoundEngine::PrepareBank(AuPreparation_Load, 0x4444u, AuBankContent_StructureOnly),
              AuResultSuccess);
    EXPECT_EQ(AU::SoundEngine::UnloadBank(0x4444u, nullptr), AuResultFail);
    EXPECT_EQ(m_mgr->BankCount(), 1u);
    EXPECT_EQ(AU::SoundEngine::PrepareBank(AuPreparation_Unload, 0x4444u), AuResultSuccess);
    EXPECT_EQ(m_mgr->BankCount(), 0u);
}

// Passing AU_INVALID_POOL_ID as the pool makes the manager create a pool that holds exactly the
// bank's data. The unload destroys that pool and reports its ID.
TEST_P(BankMgrBothTest, PoolMinusOneMakesAPoolOfExactlyTheDataAndDestroysItAtUnload) {
    const Bytes bytes = MediaBank(0x5555, {{0x71, 1000}, {0x72, 3000}});
    Flush(); // the callback table has its first row
    // The pool count and memory in use are taken as a baseline after the flush, so the callback
    // table's row does not show up as a difference at the end.
    const u32 pools = NumPools();
    const u32 used = Used();
    AuBankID id = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank(bytes.data(), static_cast<u32>(bytes.size()), AU_INVALID_POOL_ID, id),
              AuResultSuccess);
    const CAuLoadedBank* bank = m_mgr->FindBank(id, nullptr);
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(NumPools(), pools + 1);
    ASSERT_NE(bank->poolID, AU_INVALID_POOL_ID);
    // The new pool is one block of exactly uDataSize bytes, all of it in use. The data is the 1000
    // and 3000 media bytes plus the bank's own headers, hence the range 4000 to 4100.
    EXPECT_EQ(AU::MemoryMgr::GetBlockSize(bank->poolID), bank->uDataSize);
    EXPECT_GE(bank->uDataSize, 4000u);
    EXPECT_LT(bank->uDataSize, 4100u);
    AU::MemoryMgr::PoolMemInfo info{};
    AU::MemoryMgr::GetPoolMemoryUsed(bank->poolID, info);
    EXPECT_EQ(info.uUsed, bank->uDataSize);
    AuMemPoolId unloadedFrom = 0;
    // The third argument receives the pool the bank lived in. It is not AU_INVALID_POOL_ID even
    // though that pool is destroyed by the time the call returns.
    EXPECT_EQ(AU::SoundEngine::UnloadBank(id, nullptr, &unloadedFrom), AuResultSuccess);
    EXPECT_NE(unloadedFrom, AU_INVALID_POOL_ID);
    EXPECT_EQ(NumPools(), pools);
    EXPECT_EQ(Used(), used);
}

// A bank whose unload waits for a holder of its media that lets go only after the manager ends (a
// bus's effect, an instance's record): the end frees the bank and its pool all the same.
TEST_P(BankMgrBothTest, TermFreesABankWhoseUnloadStillWaitsForAHolder) {
    const Bytes bytes = MediaBank(0x6767, {{0x71, 1000}});
    Flush(); // the callback table has its first row
    const u32 pools = NumPools();
    AuBankID id = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank(bytes.data(), static_cast<u32>(bytes.size()), AU_INVALID_POOL_ID, id),
              AuResultSuccess);
    u32 size = 0;
    AuMediaHolder* holder = nullptr;
    // The holder is taken and never released, so the unload below cannot finish.
    ASSERT_NE(m_mgr->GetMedia(0x71, size, holder), nullptr);
    ASSERT_NE(holder, nullptr);
    Completions unloaded;
    ASSERT_EQ(AU::SoundEngine::UnloadBank(id, nullptr, &Completions::Record, &unloaded), AuResultSuccess);
    Flush();
    // Flush has run the unload's request, yet no completion came and the bank's pool still exists.
    EXPECT_TRUE(unloaded.Calls().empty()) << "the holder keeps it";
    EXPECT_EQ(NumPools(), pools + 1);
    // Stop ends the manager while the holder is still held, and the pool count returns to the
    // baseline anyway.
    Stop();
    EXPECT_EQ(NumPools(), pools);
}

TEST_P(BankMgrBothTest, DataShorterThanDeclaredGives7AndLeavesNothingBehind) {
    // Cut removes 10 bytes from the end, so the header declares more data than the buffer holds.
    const Bytes bytes = Cut(MediaBank(0x6666, {{0x71, 1000}}), 10);
    Flush(); // the callback table has its first row
    const u32 pools = NumPools();
    const u32 used = Used();
    AuBankID id = 0;
    // The failed load leaves no record, no media entry, no pool and no extra memory, even though a
    // pool of its own was asked for.
    EXPECT_EQ(AU::SoundEngine::LoadBank(bytes.data(), static_cast<u32>(bytes.size()), AU_INVALID_POOL_ID, id),
              AuResultBadHeader);
    EXPECT_EQ(m_mgr->BankCount(), 0u);
    EXPECT_EQ(m_mgr->MediaEntryCount(), 0u);
    EXPECT_EQ(NumPools(), pools);
    EXPECT_EQ(Used(), used);
}

TEST_P(BankMgrBothTest, MissingFilesGive66) {
    FakeStreamMgr streams;
    streams.missing = true;
    // A missing file gives file-not-found both for a load by ID and for a load by name.
    EXPECT_EQ(AU::SoundEngine::LoadBank(0x7777u, g_DefaultPoolId), AuResultFileNotFound);
    AuBankID id = 0;
    EXPECT_EQ(AU::SoundEngine::LoadBank("Missing.bnk", g_DefaultPoolId, id), AuResultFileNotFound);
    // A load by name still sets the ID, even when it fails. The ID is the hash of the name without
    // its ".bnk" extension.
    EXPECT_EQ(id, AU::SoundEngine::GetIDFromString("Missing"));
    EXPECT_EQ(m_mgr->BankCount(), 0u);
}

// A name without an extension is opened as name plus ".bnk". Both spellings hash to the same ID,
// so the second load finds the first record.
TEST_P(BankMgrBothTest, ANameWithOrWithoutExtensionLoadsTheSameBankFromItsFile) {
    FakeStreamMgr streams;
    const u32 torvik = AU::SoundEngine::GetIDFromString("Torvik");
    streams.file = MediaBank(torvik, {{0x77, 64}});
    AuBankID first = 0, second = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank("Torvik", g_DefaultPoolId, first), AuResultSuccess);
    EXPECT_EQ(AU::SoundEngine::LoadBank("Torvik.bnk", g_DefaultPoolId, second), AuResultBankAlreadyLoaded);
    EXPECT_EQ(first, torvik);
    EXPECT_EQ(second, torvik);
    // rfind with position 0 matches only at the start, so this checks that the first logged open
    // used "Torvik.bnk".
    EXPECT_EQ(streams.log.front().rfind("open name Torvik.bnk", 0), 0u) << streams.log.front();
    // An unload by name with the extension finds the bank that was loaded by the bare name.
    EXPECT_EQ(AU::SoundEngine::UnloadBank("Torvik.bnk", nullptr), AuResultSuccess);
}

TEST_P(BankMgrBothTest, KindsWithoutAHandlerDoNothingAndNeverCallBack) {
    Completions completions;
    // Each kind is accepted at queueing, whatever its value, up to all bits set.
    for (u32 kind : {9u, 11u, 12u, 0xFFFFFFFFu}) {
        AuBankRequest request{};
        request.kind = kind;
        request.callback = &Completions::Record;
        request.cookie = &completions;
        EXPECT_EQ(m_mgr->QueueBankRequest(request), AuResultSuccess) << kind;
    }
    Flush();
    // After the flush none of these requests has called back.
    EXPECT_TRUE(completions.Calls().empty());
    // Only the threaded manager is checked: after the flush its callback table must hold no count
    // for the cookie these requests carried.
    if (GetParam()) {
        EXPECT_EQ(Threaded().Callbacks().CookieCount(), 0u) << "no use of the cookie is left counted";
    }
}

TEST_P(BankMgrBothTest, ASynchronousUnloadReturnsAfterTheAudioSideRanItsMessageAndACallbackComesOnce) {
    const Bytes bytes = MediaBank(0x8888, {{0x77, 64}});
    AuBankID id = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank(bytes.data(), static_cast<u32>(bytes.size()), g_DefaultPoolId, id),
              AuResultSuccess);
    // The audio side's executed-message count is sampled so the test can see whether the unload
    // waited for the audio side.
    const u64 before = m_audio->ExecutedMsgCount();
    EXPECT_EQ(AU::SoundEngine::UnloadBank(id, nullptr), AuResultSuccess);
    // The count rose before UnloadBank returned, so the synchronous unload waited until the audio
    // side had run its message.
    EXPECT_GT(m_audio->ExecutedMsgCount(), before);
    // m_stopper records the IDs of banks whose playback was stopped. The unload stopped 0x8888
    // exactly once.
    EXPECT_EQ(m_stopper.stopped, std::vector<u32>{0x8888});

    ASSERT_EQ(AU::SoundEngine::LoadBank(bytes.data(), static_cast<u32>(bytes.size()), g_DefaultPoolId, id),
              AuResultSuccess);
    Completions completions;
    // The asynchronous unload calls back exactly once after the flush, with the bank ID, success
    // and the pool the bank was loaded into.
    EXPECT_EQ(AU::SoundEngine::UnloadBank(id, nullptr, &Completions::Record, &completions), AuResultSuccess);
    Flush();
    ASSERT_EQ(completions.Calls().size(), 1u);
    EXPECT_EQ(completions.Calls()[0].id, 0x8888u);
    EXPECT_EQ(completions.Calls()[0].result, AuResultSuccess);
    EXPECT_EQ(completions.Calls()[0].pool, g_DefaultPoolId);
}

TEST_P(BankMgrBothTest, AnUnloadIntoAFullRingWithoutAnAudioThreadRunsThePassItself) {
    const Bytes bytes = MediaBank(0x8989, {{0x77, 64}});
    AuBankID id = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank(bytes.data(), static_cast<u32>(bytes.size()), g_DefaultPoolId, id),
              AuResultSuccess);
    // Fill the ring with messages no one handles until the next one would not fit.
    constexpr u32 kSize = 64;
    // The loop stops once fewer than two kSize messages would fit, so the unload's own message
    // finds the ring full.
    while (m_audio->PendingBytes() + 2 * kSize < m_audio->Capacity()) {
        AuQueuedMsg* msg = m_audio->ReserveQueue(AuQueuedMsgType_StopAll, kSize);
        ASSERT_NE(msg, nullptr);
        m_audio->PublishMsg(msg);
    }
    // No audio thread is set, so the unload cannot wait for one. It succeeds having stopped and
    // removed the bank itself.
    EXPECT_EQ(AU::SoundEngine::UnloadBank(id, nullptr), AuResultSuccess);
    EXPECT_EQ(m_stopper.stopped, std::vector<u32>{0x8989});
    EXPECT_EQ(m_mgr->BankCount(), 0u);
    Flush(); // the threaded caller may wake while the bank thread's pass ends its frame
    // The ring is empty afterwards, so the pass the caller ran also used up every filler message.
    EXPECT_TRUE(m_audio->IsEmpty());
}

// A bank both prepared and loaded is unloaded, then loaded again before the audio side has run the
// unload's message. The late message finishes the old load only: it stops what plays the old data
// and frees that, while the new load keeps its data and stays loaded; nothing is left over.
TEST_P(BankMgrBothTest, AReloadBeforeThePendingUnloadRunsKeepsTheNewLoad) {
    constexpr u32 kBank = 0xA1A1;
    FakeStreamMgr streams;
    streams.file = MediaBank(kBank, {{0x77, 100}});
    // A 64 KiB malloc pool is set as the manager's pool for prepared media. Each round checks that
    // its use is back at zero.
    const AuMemPoolId prepared = AU::MemoryMgr::CreatePool(nullptr, 1u << 16, 64, AuPoolAttrMalloc, 0);
    ASSERT_NE(prepared, AU_INVALID_POOL_ID);
    m_mgr->SetPreparedMediaPool(prepared);
    // The audio thread's pass, run here once it may.
    const auto audioPass = [&] {
        m_audio->SetAudioThreadId(0);
        CAuMainLock lock;
        m_audio->ProcessMsgQueue();
    };
    // An audio thread that has not run since: an unload's message waits in the ring.
    const auto holdAudio = [&] { m_audio->SetAudioThreadId(GetCurrentThreadId() + 1); };
    // A first load from the file, and an unload pending while a synchronous request runs, make
    // what every later one reuses (the reader's buffer, the callback table's rows).
    {
        ASSERT_EQ(AU::SoundEngine::LoadBank(kBank, g_DefaultPoolId), AuResultSuccess);
        holdAudio();
        Completions unloaded;
        ASSERT_EQ(AU::SoundEngine::UnloadBank(kBank, nullptr, &Completions::Record, &unloaded),
                  AuResultSuccess);
        Flush();
        audioPass();
        ASSERT_EQ(unloaded.Calls().size(), 1u);
    }
    // The baseline is taken after the warm-up block, so buffers and table rows that later rounds
    // reuse do not count as a difference.
    const u32 used = Used();
    for (const AuBankContent content : {AuBankContent_StructureOnly, AuBankContent_All}) {
        SCOPED_TRACE(content == AuBankContent_All ? "with media" : "structure only");
        m_stopper.stopped.clear();
        m_stopper.stoppedData.clear();
        // Each round prepares and then loads, so the one record carries both a preparation and a
        // load.
        ASSERT_EQ(AU::SoundEngine::PrepareBank(AuPreparation_Load, kBank, content), AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::LoadBank(kBank, g_DefaultPoolId), AuResultSuccess);
        // oldData is this load's data, kept so the test can check that the late message stops only
        // it.
        const u8* oldData = m_mgr->FindBank(kBank, nullptr)->pData;
        const i32 refs = m_mgr->MediaRefCount(0x77);

        holdAudio();
        Completions unloaded;
        ASSERT_EQ(AU::SoundEngine::UnloadBank(kBank, nullptr, &Completions::Record, &unloaded),
                  AuResultSuccess);
        // The reload runs while the unload's message still waits, and succeeds at once.
        ASSERT_EQ(AU::SoundEngine::LoadBank(kBank, g_DefaultPoolId), AuResultSuccess);
        Flush();
        EXPECT_TRUE(unloaded.Calls().empty());
        // Until the audio pass runs, the unload has neither called back nor stopped anything.
        EXPECT_TRUE(m_stopper.stopped.empty());

        audioPass();
        ASSERT_EQ(unloaded.Calls().size(), 1u);
        EXPECT_EQ(unloaded.Calls()[0].result, AuResultSuccess);
        // The late message stops the old data alone, and the callback reports success for the
        // unload.
        EXPECT_EQ(m_stopper.stoppedData, std::vector<const u8*>{oldData}) << "only the old data is stopped";
        const CAuLoadedBank* bank = m_mgr->FindBank(kBank, nullptr);
        ASSERT_NE(bank, nullptr);
        EXPECT_TRUE(bank->flags & CAuLoadedBank::kLoaded);
        ASSERT_NE(bank->pData, nullptr);
        // The record is still loaded with the new data: one load and one preparation, and the same
        // media reference count as before the unload.
        EXPECT_EQ(bank->loadCount.load(), 1);
        EXPECT_EQ(bank->prepareCount.load(), 1);
        EXPECT_EQ(m_mgr->MediaRefCount(0x77), refs);
        u32 size = 0;
        AuMediaHolder* holder = nullptr;
        const u8* media = m_mgr->GetMedia(0x77, size, holder);
        ASSERT_NE(media, nullptr);
        // The media bytes equal the 100-byte pattern that MediaBank wrote for 0x77.
        EXPECT_EQ(Digest(media, size), Digest(Pattern(100, 0x77).data(), 100));
        // With StructureOnly, the media come from the bank's own data: the holder is the record
        // itself and the pointer lies inside pData.
        if (content == AuBankContent_StructureOnly) {
            EXPECT_EQ(holder, bank);
            EXPECT_GE(media, bank->pData);
            EXPECT_LT(media, bank->pData + bank->uDataSize);
        }
        m_mgr->ReleaseMedia(0x77);
        m_mgr->ReleaseHolder(holder);

        // Undoing both the load and the preparation leaves no record, no media entry and no memory
        // beyond the baseline.
        EXPECT_EQ(AU::SoundEngine::UnloadBank(kBank, nullptr), AuResultSuccess);
        EXPECT_EQ(AU::SoundEngine::PrepareBank(AuPreparation_Unload, kBank), AuResultSuccess);
        Flush();
        EXPECT_EQ(m_mgr->BankCount(), 0u);
        EXPECT_EQ(m_mgr->MediaEntryCount(), 0u);
        EXPECT_EQ(Used(), used) << "nothing of either load is kept";
        AU::MemoryMgr::PoolMemInfo info{};
        AU::MemoryMgr::GetPoolMemoryUsed(prepared, info);
        EXPECT_EQ(info.uUsed, 0u);
    }
    // The manager's prepared-media pool is cleared before the pool is destroyed.
    m_mgr->SetPreparedMediaPool(AU_INVALID_POOL_ID);
    AU::MemoryMgr::DestroyPool(prepared);
}

TEST_P(BankMgrBothTest, ClearBanksUnloadsInTheReverseOrderOfCollection) {
    // IDs 1, 2 and 3 fall in buckets 1, 2 and 3: collected in that order.
    std::vector<Bytes> banks;
    // Banks are loaded in the order 2, 3, 1, which differs from the collection order.
    for (u32 id : {2u, 3u, 1u}) {
        banks.push_back(MediaBank(id, {{0x70 + id, 32}}));
        AuBankID out = 0;
        ASSERT_EQ(AU::SoundEngine::LoadBank(banks.back().data(), static_cast<u32>(banks.back().size()),
                                            g_DefaultPoolId, out),
                  AuResultSuccess);
    }
    EXPECT_EQ(AU::SoundEngine::ClearBanks(), AuResultSuccess);
    // The stop order 3, 2, 1 is the reverse of bucket collection, not of the order in which the
    // banks were loaded.
    EXPECT_EQ(m_stopper.stopped, (std::vector<u32>{3, 2, 1}));
    EXPECT_EQ(m_mgr->BankCount(), 0u);
}

TEST_P(BankMgrBothTest, LoadIOSettingsOutOfRangeGive31AndAreKept) {
    // 2000 and 70 are stored. The two refused calls that follow leave these values in place.
    ASSERT_EQ(AU::SoundEngine::SetBankLoadIOSettings(2000.0f, 70), AuResultSuccess);
    EXPECT_EQ(AU::SoundEngine::SetBankLoadIOSettings(2000.0f, 101), AuResultInvalidParameter);
    EXPECT_EQ(AU::SoundEngine::SetBankLoadIOSettings(-1.0f, 10), AuResultInvalidParameter);
    FakeStreamMgr streams;
    streams.file = MediaBank(0x9999, {{0x77, 64}});
    ASSERT_EQ(AU::SoundEngine::LoadBank(0x9999u, g_DefaultPoolId), AuResultSuccess);
    // The first logged line starting with "read" is the load's first transfer, and it must carry
    // the kept priority 70.
    const auto read = std::find_if(streams.log.begin(), streams.log.end(),
                                   [](const std::string& line) { return line.rfind("read", 0) == 0; });
    ASSERT_NE(read, streams.log.end());
    EXPECT_NE(read->find("priority 70"), std::string::npos) << *read;
}

TEST_P(BankMgrBothTest, BankNamesOfTheGameAndOfTheBanksReachTheFileNameTable) {
    FakeStreamMgr streams;
    streams.file = FullBank(0x50C63A23); // its "STID" names 0x50C63A23 "Init"
    ASSERT_EQ(AU::SoundEngine::LoadBank(0x50C63A23u, g_DefaultPoolId), AuResultSuccess);
    char name[64];
    // Loading by ID puts the name taken from the bank's own STID chunk into the file-name table,
    // with ".bnk" added.
    ASSERT_TRUE(m_mgr->FileNames().GetBankFileName(0x50C63A23, name, sizeof(name)));
    EXPECT_STREQ(name, "Init.bnk");
    AuBankID id = 0;
    Completions named;
    // The name handed to an asynchronous load reaches the table after the flush, with ".bnk" in
    // place of its own extension.
    EXPECT_EQ(AU::SoundEngine::LoadBank("Other.ext", &Completions::Record, &named, g_DefaultPoolId, id),
              AuResultSuccess);
    Flush();
    ASSERT_TRUE(m_mgr->FileNames().GetBankFileName(id, name, sizeof(name)));
    EXPECT_STREQ(name, "Other.bnk");
}

// An unload posted from inside passes nested as deep as they go, into a full ring: no record can
// be had, so it finishes there and then, and says so.
class FullRingUnloadTest : public BankMgrTest {
protected:
    // kSelfPost messages are given the SelfPost handler. kPlain messages only fill space.
    static constexpr u16 kSelfPost = AuQueuedMsgType_SetSwitch;
    static constexpr u16 kPlain = AuQueuedMsgType_ResetRTPC; // no handler: consumed, never run
    static constexpr u32 kBank = 0x8A8A;

    void SetUp() override {
        BankMgrTest::SetUp();
        // A plain manager with the smallest ring, so a few posts fill it.
        Start(false, CAuAudioMgr::kMinQueueSize);
    }
    // Post reserves and publishes a message. It returns false when the ring refuses the
    // reservation.
    bool Post(u16 type, u32 size) {
        AuQueuedMsg* msg = m_audio->ReserveQueue(type, size);
        if (msg) m_audio->PublishMsg(msg);
        return msg != nullptr;
    }
    // Each record posts the largest record the ring takes; a full ring nests a pass that runs
    // the next record. Where that post is refused, the ring is filled to its last byte and the
    // bank unloaded.
    static void SelfPost(void* context, const AuQueuedMsg&) {
        auto* self = static_cast<FullRingUnloadTest*>(context);
        // While a 120-byte post still fits, or once the unload has run, the handler does nothing
        // more. Only the first refusal leads to the unload.
        if (self->Post(kPlain, 120) || self->m_unloadResult != AuResultNotImplemented) return;
        // The loop posts messages of the smallest size until none fits, leaving the ring full to
        // its last byte.
        while (self->Post(kPlain, sizeof(AuQueuedMsg))) {
        }
        self->m_unloadResult =
            AU::SoundEngine::UnloadBank(kBank, nullptr, &Completions::Record, &self->m_unloaded);
    }

    // AuResultNotImplemented marks that the unload has not run yet, since UnloadBank is not
    // expected to return it here.
    AURESULT m_unloadResult = AuResultNotImplemented;
    Completions m_unloaded;
};

TEST_F(FullRingUnloadTest, AnUnloadThatFinishedOnTheSpotSucceeds) {
    const Bytes bytes = MediaBank(kBank, {{0x77, 64}});
    AuBankID id = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank(bytes.data(), static_cast<u32>(bytes.size()), g_DefaultPoolId, id),
              AuResultSuccess);
    // The handler gets the fixture as its context, so SelfPost can post and record on it.
    m_audio->SetMsgHandler(kSelfPost, {SelfPost, nullptr, this});
    // The audio thread's own posts: a full ring runs a nested pass instead of waiting.
    m_audio->SetAudioThreadId(GetCurrentThreadId());
    // Fourteen 16-byte self-posting messages start the chain of nested passes.
    for (u32 i = 0; i < 14; ++i)
        ASSERT_TRUE(Post(kSelfPost, 16));
    m_audio->RenderAudio();
    // Up to 20 more rounds of render and queue processing drain whatever the nested passes left.
    for (int i = 0; i < 20 && !m_audio->IsEmpty(); ++i) {
        m_audio->RenderAudio();
        CAuMainLock lock;
        m_audio->ProcessMsgQueue();
    }
    // The audio thread ID is cleared, so the checks below do not run as the audio thread.
    m_audio->SetAudioThreadId(0);
    ASSERT_NE(m_unloadResult, AuResultNotImplemented) << "no post was refused";
    // The unload that finished inside the nested pass reports success, calls back once and stops
    // the bank exactly once.
    EXPECT_EQ(m_unloadResult, AuResultSuccess);
    ASSERT_EQ(m_unloaded.Calls().size(), 1u);
    EXPECT_EQ(m_unloaded.Calls()[0].result, AuResultSuccess);
    EXPECT_EQ(m_stopper.stopped, std::vector<u32>{kBank});
    EXPECT_EQ(m_mgr->BankCount(), 0u);
}

class BankSettingsTest : public BankMgrTest {
protected:
    void SetUp() override {
        BankMgrTest::SetUp();
        Start(false);
        // m_sinks is passed as the second and third chunk sink, and no first sink is set.
        m_mgr->SetChunkSinks(nullptr, &m_sinks, &m_sinks);
        ASSERT_EQ(m_rtpc.Init(), AuResultSuccess);
        // The global points at this test's RTPC manager while the test runs. TearDown clears it
        // before Term, so no global pointer to a terminated manager is left.
        g_pRTPCMgr = &m_rtpc;
    }
    void TearDown() override {
        g_pRTPCMgr = nullptr;
        m_rtpc.Term();
        BankMgrTest::TearDown();
    }
    // Builds a bank that holds only the given settings. A build error fails the test through
    // EXPECT_TRUE but still returns the bytes.
    static Bytes SettingsBank(u32 id, const bankgen::Settings& settings) {
        bankgen::BankBuilder builder(id);
        builder.SetSettings(settings);
        Bytes out;
        std::vector<std::string> errors;
        EXPECT_TRUE(builder.Build(out, errors));
        return out;
    }
    CAuRTPCMgr m_rtpc;
};

TEST_F(BankSettingsTest, GameParametersOfABankReachTheRTPCManager) {
    bankgen::Settings settings;
    settings.gameParameters.push_back({0x300, 5.0f, 1, 2.0f, 3.0f, 1});
    const Bytes bytes = SettingsBank(1, settings);
    AuBankID id = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank(bytes.data(), static_cast<u32>(bytes.size()), g_DefaultPoolId, id),
              AuResultSuccess);
    bool found = false;
    // The game parameter 0x300 reaches the RTPC manager with 5.0 as its default value, and the
    // lookup reports it as found.
    EXPECT_EQ(m_rtpc.GetDefaultValue(0x300, &found), 5.0f);
    EXPECT_TRUE(found);
}

TEST_F(BankSettingsTest, StateGroupsAreRefusedUntilAStateManagerTakesThem) {
    bankgen::Settings settings;
    settings.stateGroups.push_back({0x100, 250, {}});
    const Bytes bytes = SettingsBank(2, settings);
    AuBankID id = 0;
    // A bank with a state group fails to load and leaves no record.
    EXPECT_EQ(AU::SoundEngine::LoadBank(bytes.data(), static_cast<u32>(bytes.size()), g_DefaultPoolId, id),
              AuResultFail);
    EXPECT_EQ(m_mgr->BankCount(), 0u);
}

TEST(BankExportsWithoutEngineTest, RefuseWithoutABankManager) {
    // Each export runs here with no bank manager installed.
    ASSERT_EQ(g_pBankMgr, nullptr);
    EXPECT_EQ(AU::SoundEngine::ClearBanks(), AuResultFail);
    // The priority 200 is out of range, yet the result is Fail, so this export checks for the
    // manager before it checks its arguments.
    EXPECT_EQ(AU::SoundEngine::SetBankLoadIOSettings(1.0f, 200), AuResultFail);
    EXPECT_EQ(AU::SoundEngine::LoadBank(1u, 0), AuResultFail);
    const AuSourceSettings setting{1, reinterpret_cast<const u8*>("x"), 1};
    EXPECT_EQ(AU::SoundEngine::SetMedia(&setting, 1), AuResultFail);
    // A null settings array gives invalid-parameter even without a manager, so SetMedia and
    // UnsetMedia check their arguments first.
    EXPECT_EQ(AU::SoundEngine::SetMedia(nullptr, 1), AuResultInvalidParameter);
    EXPECT_EQ(AU::SoundEngine::UnsetMedia(nullptr, 0), AuResultInvalidParameter);
    // The cookie cancel returns nothing. Called with null and no manager, it must simply return.
    AU::SoundEngine::CancelBankCallbackCookie(nullptr);
}

} // namespace
} // namespace banktest
