/*
 * Checks the package-based blocking IO hook. Packages are built by pkggen from manifests, saved
 * into a test folder, loaded, and then read through the stream manager by ID, by name and by
 * external key. The tests cover language-specific entries, later packages shadowing earlier ones,
 * files that keep reading after an unload, and malformed packages that must be refused. The
 * fixture sets English, points the base path at the folder with empty bank and audio paths, so a
 * file missing from the packages is looked for directly in the folder, then Init and registers the
 * hook. It records the process's open handle count afterwards as the baseline the tests wait for.
 */
#include "StreamTestSupport.h"

#include <AU/AuFilePackageLowLevelIOBlocking.h>
#include <AU/SoundEngine.h>
#include <pkggen/Package.h>

#include <thread>

namespace {

using namespace streamtest;

// These language IDs go into the manifest and into the content seeds, so each language's copy of a
// file has its own bytes.
constexpr u32 kEnglish = 1;
constexpr u32 kFrench = 2;

// The content seed is id + language × 1000; for example, French bank 200 gets seed 2200 and
// English gets 1200.
pkggen::File Entry(pkggen::Kind kind, u32 id, u32 size, u32 blockSize, u32 language = 0) {
    pkggen::File file;
    file.kind = kind;
    file.id = id;
    file.blockSize = blockSize;
    file.language = language;
    file.content = pkggen::Synthetic(size, id + language * 1000);
    return file;
}

// An external file's seed is the length of its name, so "1234.aum" gets 8 and "voice.aum" gets 9,
// as the reads below expect.
pkggen::File External(const std::string& name, u32 size) {
    pkggen::File file;
    file.kind = pkggen::Kind::External;
    file.name = name;
    file.blockSize = 1;
    file.content = pkggen::Synthetic(size, static_cast<u32>(name.size()));
    return file;
}

// Two languages, banks (one per language too), streamed files and external files.
pkggen::Manifest GamePackage() {
    pkggen::Manifest manifest;
    manifest.languages = {{"English(US)", kEnglish}, {"French(France)", kFrench}};
    using pkggen::Kind;
    // Bank 200 exists in both languages with different sizes, and streamed file 301 exists only in
    // French; the Init bank uses 2048-byte blocks.
    manifest.files = {
        Entry(Kind::Bank, 100, 3000, 16),
        Entry(Kind::Bank, pkggen::NameID("Init"), 2000, 2048),
        Entry(Kind::Bank, 200, 1000, 16, kEnglish),
        Entry(Kind::Bank, 200, 1100, 16, kFrench),
        Entry(Kind::Streamed, 300, 70000, 16),
        Entry(Kind::Streamed, 301, 500, 1, kFrench),
        External("1234.aum", 5000),
        External("voice.aum", 777),
    };
    return manifest;
}

AuFileOpenFlags Flags(u32 origin, u32 fileType, bool languageSpecific = false) {
    AuFileOpenFlags flags{};
    flags.uOrigin = origin;
    flags.uFileType = fileType;
    flags.bIsLanguageSpecific = languageSpecific;
    flags.uCacheID = AU_NO_CACHE_ID;
    return flags;
}

class FilePackageTest : public StreamingTest {
protected:
    void SetUp() override {
        StreamingTest::SetUp();
        m_folder = FreshFolder();
        ASSERT_EQ(AU::StreamMgr::SetCurrentLanguage(L"English(US)"), AuResultSuccess);
        ASSERT_EQ(m_io.SetBasePath((Wide(m_folder) + L"/").c_str()), AuResultSuccess);
        m_io.SetBankPath(L"");
        m_io.SetAudioSrcPath(L"");
        AuDeviceSettings settings = DeviceSettings(16 * 16384);
        ASSERT_EQ(m_io.Init(settings), AuResultSuccess);
        AU::StreamMgr::SetFileLocationResolver(&m_io);
        // The baseline is taken after Init, so handles the device holds open count as part of it.
        m_handles = win32test::OpenHandleCount();
    }
    void TearDown() override {
        m_io.Term();
        StreamingTest::TearDown();
    }

    // pkggen::Write turns the manifest into the package bytes that are written to disk.
    void Save(const std::string& name, const pkggen::Manifest& manifest) {
        WriteFile(m_folder / name, pkggen::Write(manifest));
    }

    // The whole file through a standard stream; empty when it does not open.
    std::vector<u8> ReadStd(u32 id, AuFileOpenFlags flags, AURESULT* opened = nullptr) {
        AU::IAuStdStream* stream = nullptr;
        const AURESULT result = m_pStreamMgr->CreateStd(id, &flags, AuOpenModeRead, stream, true);
        return Drain(result, stream, opened);
    }
    std::vector<u8> ReadStd(const wchar_t* name, AuFileOpenFlags flags, AURESULT* opened = nullptr) {
        AU::IAuStdStream* stream = nullptr;
        const AURESULT result = m_pStreamMgr->CreateStd(name, &flags, AuOpenModeRead, stream, true);
        return Drain(result, stream, opened);
    }
    // Records the open result when asked and returns an empty vector on failure. The buffer is
    // rounded up to whole blocks: 3000 bytes in 16-byte blocks become 3008, and 2000 bytes in
    // 2048-byte blocks become 2048. It is then cut to the size the read reports.
    std::vector<u8> Drain(AURESULT result, AU::IAuStdStream* stream, AURESULT* opened) {
        if (opened) *opened = result;
        if (result != AuResultSuccess) return {};
        AuStreamInfo info{};
        stream->GetInfo(info);
        const u32 block = stream->GetBlockSize();
        std::vector<u8> bytes((info.uSize + block - 1) / block * block);
        u32 size = 0;
        EXPECT_EQ(stream->Read(bytes.data(), static_cast<u32>(bytes.size()), true, 50, 0.0f, size),
                  AuResultSuccess);
        bytes.resize(size);
        stream->Destroy();
        return bytes;
    }

    // This has no timeout, so a handle that never closes keeps the test waiting.
    void WaitForHandles(size_t count) {
        while (win32test::OpenHandleCount() > count)
            std::this_thread::yield();
    }

    std::filesystem::path m_folder;
    CAuFilePackageLowLevelIOBlocking m_io;
    size_t m_handles = 0;
};

TEST_F(FilePackageTest, FilesAreReadFromThePackageByIDNameAndKey) {
    Save("game.pck", GamePackage());
    u32 id = 0;
    ASSERT_EQ(m_io.LoadFilePackage(L"game.pck", id), AuResultSuccess);
    // The package ID is the string ID of the package's file name.
    EXPECT_EQ(id, AU::SoundEngine::GetIDFromString(L"game.pck"));
    EXPECT_EQ(ReadStd(100, Flags(0, 0)), pkggen::Synthetic(3000, 100));
    // By name with an extension: the id of the name before its first full stop.
    EXPECT_EQ(ReadStd(L"Init.bnk", Flags(0, 0)), pkggen::Synthetic(2000, pkggen::NameID("Init")));
    EXPECT_EQ(ReadStd(L"Init.x.y", Flags(0, 0)), pkggen::Synthetic(2000, pkggen::NameID("Init")));
    EXPECT_EQ(ReadStd(300, Flags(0, 1)), pkggen::Synthetic(70000, 300));
    // External files by the key of "%u.aum" and by name.
    EXPECT_EQ(pkggen::ExternalKey("1234.aum"), 0x574669E10A300074ull);
    // The writer and the hook's lookup table must compute the same key for the external name.
    EXPECT_EQ(CAuFilePackageLUT::ExternalKey(L"1234.aum"), 0x574669E10A300074ull);
    // ID 1234 with origin 1 and type 1 finds the external "1234.aum", whose seed is its name
    // length, 8.
    EXPECT_EQ(ReadStd(1234, Flags(1, 1)), pkggen::Synthetic(5000, 8));
    // "VOICE.aum" finds "voice.aum", so name lookup ignores case.
    EXPECT_EQ(ReadStd(L"VOICE.aum", Flags(1, 1)), pkggen::Synthetic(777, 9));

    // An automatic stream over a packaged file reads its blocks inside the package.
    AuFileOpenFlags flags = Flags(0, 1);
    AU::IAuAutoStream* stream = nullptr;
    ASSERT_EQ(m_pStreamMgr->CreateAuto(300, &flags, AuAutoStmHeuristics{100.0f, 0, 0, 1, 50}, nullptr, stream,
                                       true),
              AuResultSuccess);
    // The stream's block size comes from the packaged entry's 16-byte block size.
    EXPECT_EQ(stream->GetBlockSize(), 16u);
    EXPECT_EQ(stream->GetFileDescriptor()->uBlockSize, 16u);
    ASSERT_EQ(stream->Start(), AuResultSuccess);
    std::vector<u8> bytes;
    // Buffers are collected while the stream reports more data, and each buffer is released before
    // the next is requested.
    for (AURESULT result = AuResultDataReady; result == AuResultDataReady;) {
        void* data = nullptr;
        u32 size = 0;
        result = stream->GetBuffer(data, size, true);
        if (!data) break;
        bytes.insert(bytes.end(), static_cast<u8*>(data), static_cast<u8*>(data) + size);
        stream->ReleaseBuffer();
    }
    EXPECT_EQ(bytes, pkggen::Synthetic(70000, 300));
    stream->Destroy();

    // Not in the package and not on disk.
    AURESULT opened = AuResultSuccess;
    ReadStd(999, Flags(0, 0), &opened);
    EXPECT_EQ(opened, AuResultFileNotFound);
    EXPECT_EQ(m_io.UnloadFilePackage(id), AuResultSuccess);
    // A second unload of the same ID fails because the package is already gone.
    EXPECT_EQ(m_io.UnloadFilePackage(id), AuResultFail);
    // After the unload, bank 100 falls back to the disk, where it does not exist.
    ReadStd(100, Flags(0, 0), &opened);
    EXPECT_EQ(opened, AuResultFileNotFound);
}

TEST_F(FilePackageTest, LanguageSpecificFilesFollowTheCurrentLanguage) {
    Save("game.pck", GamePackage());
    u32 id = 0;
    ASSERT_EQ(m_io.LoadFilePackage(L"game.pck", id), AuResultSuccess);
    EXPECT_EQ(ReadStd(200, Flags(0, 0, true)), pkggen::Synthetic(1000, 200 + kEnglish * 1000));
    // Only in French: missing for English, so the disk is tried.
    AURESULT opened = AuResultSuccess;
    // 301 has no English entry, so the disk is tried in the English(US) folder; it appears there
    // only after the file is written.
    ReadStd(301, Flags(0, 1, true), &opened);
    EXPECT_EQ(opened, AuResultFileNotFound);
    WriteFile(m_folder / "English(US)" / "301.aum", Pattern(40));
    EXPECT_EQ(ReadStd(301, Flags(0, 1, true)), Pattern(40));

    // The language name differs in case from the package's and still selects the French entries.
    ASSERT_EQ(AU::StreamMgr::SetCurrentLanguage(L"FRENCH(France)"), AuResultSuccess);
    EXPECT_EQ(ReadStd(200, Flags(0, 0, true)), pkggen::Synthetic(1100, 200 + kFrench * 1000));
    EXPECT_EQ(ReadStd(301, Flags(0, 1, true)), pkggen::Synthetic(500, 301 + kFrench * 1000));
    // Files of no language are found whatever the language.
    EXPECT_EQ(ReadStd(100, Flags(0, 0)), pkggen::Synthetic(3000, 100));
}

// A language missing from the package still loads it, returns its ID, and leaves language-free
// files readable. French files become available once French is selected.
TEST_F(FilePackageTest, AThirdLanguageLoadsThePackageWithout) {
    Save("game.pck", GamePackage());
    ASSERT_EQ(AU::StreamMgr::SetCurrentLanguage(L"German"), AuResultSuccess);
    u32 id = 0;
    ASSERT_EQ(m_io.LoadFilePackage(L"game.pck", id), AuResultLanguageNotInPackage);
    EXPECT_EQ(ReadStd(100, Flags(0, 0)), pkggen::Synthetic(3000, 100));
    AURESULT opened = AuResultSuccess;
    ReadStd(200, Flags(0, 0, true), &opened);
    EXPECT_EQ(opened, AuResultFileNotFound);
    ASSERT_EQ(AU::StreamMgr::SetCurrentLanguage(L"fReNcH(fRaNcE)"), AuResultSuccess);
    EXPECT_EQ(ReadStd(200, Flags(0, 0, true)), pkggen::Synthetic(1100, 200 + kFrench * 1000));
    EXPECT_EQ(m_io.UnloadFilePackage(id), AuResultSuccess);
}

TEST_F(FilePackageTest, TheLastLoadedPackageWins) {
    Save("first.pck", GamePackage());
    pkggen::Manifest second;
    // The second package holds only bank 100, with its own bytes, so the reads show which package
    // answered.
    second.files = {Entry(pkggen::Kind::Bank, 100, 64, 1, 0)};
    second.files[0].content = Pattern(64, 5);
    Save("second.pck", second);
    u32 first = 0, later = 0;
    ASSERT_EQ(m_io.LoadFilePackage(L"first.pck", first), AuResultSuccess);
    ASSERT_EQ(m_io.LoadFilePackage(L"second.pck", later), AuResultSuccess);
    EXPECT_NE(first, later);
    EXPECT_EQ(ReadStd(100, Flags(0, 0)), Pattern(64, 5));
    // The later package has no streamed table: streamed files come from the first.
    EXPECT_EQ(ReadStd(300, Flags(0, 1)), pkggen::Synthetic(70000, 300));
    ASSERT_EQ(m_io.UnloadFilePackage(later), AuResultSuccess);
    // Unloading the later package uncovers the first package's bank 100.
    EXPECT_EQ(ReadStd(100, Flags(0, 0)), pkggen::Synthetic(3000, 100));
    ASSERT_EQ(m_io.UnloadAllFilePackages(), AuResultSuccess);
    AURESULT opened = AuResultSuccess;
    ReadStd(100, Flags(0, 0), &opened);
    EXPECT_EQ(opened, AuResultFileNotFound);
    // After all packages are unloaded, every handle they held must close again.
    WaitForHandles(m_handles);
}

// A file opened from a package reads on after the package was unloaded; the package's handle
// closes with the last such file.
TEST_F(FilePackageTest, UnloadingKeepsOpenFilesReading) {
    Save("game.pck", GamePackage());
    u32 id = 0;
    ASSERT_EQ(m_io.LoadFilePackage(L"game.pck", id), AuResultSuccess);
    AuFileOpenFlags flags = Flags(0, 1);
    AU::IAuStdStream* stream = nullptr;
    ASSERT_EQ(m_pStreamMgr->CreateStd(300, &flags, AuOpenModeRead, stream, true), AuResultSuccess);
    // A second packaged file opened and closed leaves the package's handle alone.
    EXPECT_EQ(ReadStd(100, Flags(0, 0)), pkggen::Synthetic(3000, 100));
    std::vector<u8> bytes(70000);
    u32 size = 0;
    // About half of file 300 is read before the unload and the rest after it.
    ASSERT_EQ(stream->Read(bytes.data(), 32000, true, 50, 0.0f, size), AuResultSuccess);
    ASSERT_EQ(m_io.UnloadFilePackage(id), AuResultSuccess);
    AURESULT opened = AuResultSuccess;
    // After the unload, new opens of the packaged file fail, while the stream opened before reads
    // on.
    ReadStd(300, Flags(0, 1), &opened);
    EXPECT_EQ(opened, AuResultFileNotFound);
    ASSERT_EQ(stream->Read(bytes.data() + 32000, 38000, true, 50, 0.0f, size), AuResultSuccess);
    EXPECT_EQ(bytes, pkggen::Synthetic(70000, 300));
    // The package's handle stays open while the stream lives and closes once it is destroyed.
    EXPECT_GT(win32test::OpenHandleCount(), m_handles);
    stream->Destroy();
    WaitForHandles(m_handles);
}

// Each named fault turns on one fault flag in the writer through a pointer to member. Every faulty
// package must fail to load, leave the ID at its input value 7, close its handles and make none of
// its files readable.
TEST_F(FilePackageTest, MalformedPackagesAreRefusedWithNothingLeftOpen) {
    for (const pkggen::NamedFault& c : pkggen::kNamedFaults) {
        pkggen::Manifest manifest = GamePackage();
        manifest.faults.*c.flag = true;
        Save("bad.pck", manifest);
        u32 id = 7;
        if (m_io.LoadFilePackage(L"bad.pck", id) != AuResultFail) {
            ADD_FAILURE() << c.name << " was loaded";
            m_io.UnloadFilePackage(id);
            continue;
        }
        EXPECT_EQ(id, 7u) << c.name;
        WaitForHandles(m_handles);
        AURESULT opened = AuResultSuccess;
        ReadStd(100, Flags(0, 0), &opened);
        EXPECT_EQ(opened, AuResultFileNotFound) << c.name;
    }
    // A five-byte file is too short to be a package.
    WriteFile(m_folder / "short.pck", {'A', 'U', 'P', 'K', 1});
    u32 id = 0;
    EXPECT_EQ(m_io.LoadFilePackage(L"short.pck", id), AuResultFail);
    // A missing package gives AuResultFileNotFound; a null name or one of 260 characters gives
    // AuResultInvalidParameter.
    EXPECT_EQ(m_io.LoadFilePackage(L"missing.pck", id), AuResultFileNotFound);
    EXPECT_EQ(m_io.LoadFilePackage(nullptr, id), AuResultInvalidParameter);
    EXPECT_EQ(m_io.LoadFilePackage(std::wstring(260, L'a').c_str(), id), AuResultInvalidParameter);
    WaitForHandles(m_handles);
}

} // namespace
