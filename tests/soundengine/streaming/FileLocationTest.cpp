/*
 * Checks how a file location turns an ID or a name plus open flags into a full path, the limits on
 * path lengths, and which base paths are accepted. It also checks how the blocking default IO hook
 * opens files on disk in each mode and streams reads and writes through the stream manager,
 * including deferred opens and a cache across language changes. FileLocationTest gives each test a
 * folder from FreshFolder. DiskStreamTest and LanguageCacheTest build on it: they set the language
 * and sub-paths, set the base path last, call Init, register the hook as the stream manager's file
 * location resolver, and call Term before the base teardown.
 */
#include "StreamTestSupport.h"

#include <AU/AuDefaultIOHookBlocking.h>

#include <windows.h>

#include <filesystem>
#include <string>

namespace {

using namespace streamtest;

// Only origin, file type and the language flag vary between cases; the cache ID is always
// AU_NO_CACHE_ID.
AuFileOpenFlags Flags(u32 origin, u32 fileType, bool languageSpecific) {
    AuFileOpenFlags flags{};
    flags.uOrigin = origin;
    flags.uFileType = fileType;
    flags.bIsLanguageSpecific = languageSpecific;
    flags.uCacheID = AU_NO_CACHE_ID;
    return flags;
}

class FileLocationTest : public StreamingTest {
protected:
    void SetUp() override {
        StreamingTest::SetUp();
        // The disk tests write their files under m_folder, so each test starts from the folder
        // FreshFolder returns.
        m_folder = FreshFolder();
    }
    std::filesystem::path m_folder;
};

// An ID path is built as base, then the sub-path of the file type (bank path for type 0, audio
// source path for type 4), then the language folder and a backslash when language-specific, then
// the ID with .bnk or .aum; origin 1 builds the same paths as origin 0, and origin 2 fails.
TEST_F(FileLocationTest, PathByIdTable) {
    CAuFileLocationBase location;
    ASSERT_EQ(location.SetBasePath(L"base\\"), AuResultPathNotFound); // stored although missing
    ASSERT_EQ(location.SetBankPath(L"banks/"), AuResultSuccess);
    ASSERT_EQ(location.SetAudioSrcPath(L"media/"), AuResultSuccess);
    // The current language set here becomes the folder inserted for the language-specific cases
    // below.
    ASSERT_EQ(AU::StreamMgr::SetCurrentLanguage(L"English(US)"), AuResultSuccess);
    const struct {
        AuFileOpenFlags flags;
        AURESULT result;
        const wchar_t* path;
    } cases[] = {
        {Flags(0, 0, true), AuResultSuccess, L"base\\banks/English(US)\\1234.bnk"},
        {Flags(0, 0, false), AuResultSuccess, L"base\\banks/1234.bnk"},
        {Flags(0, 4, false), AuResultSuccess, L"base\\media/1234.aum"},
        {Flags(1, 4, true), AuResultSuccess, L"base\\media/English(US)\\1234.aum"},
        {Flags(1, 0, false), AuResultSuccess, L"base\\banks/1234.bnk"},
        {Flags(2, 0, false), AuResultFail, L""},
    };
    for (const auto& c : cases) {
        // Prefilled with "junk" so that a success which never writes the path would fail the
        // string comparison.
        wchar_t path[AU_MAX_PATH] = L"junk";
        // For the first case: "base\\" + "banks/" + "English(US)" + "\\" + "1234" + ".bnk" gives
        // the expected string.
        EXPECT_EQ(location.GetFullFilePath(1234, &c.flags, path), c.result);
        if (c.result == AuResultSuccess) {
            EXPECT_STREQ(path, c.path);
        }
    }
    wchar_t path[AU_MAX_PATH];
    // With an ID, null flags are refused with AuResultFail.
    EXPECT_EQ(location.GetFullFilePath(1234, nullptr, path), AuResultFail);
    // Without a language the folder is left out.
    ASSERT_EQ(AU::StreamMgr::SetCurrentLanguage(L""), AuResultSuccess);
    const AuFileOpenFlags languageSpecific = Flags(0, 0, true);
    // The largest u32 is written unsigned, all ten digits and no sign.
    ASSERT_EQ(location.GetFullFilePath(4294967295u, &languageSpecific, path), AuResultSuccess);
    EXPECT_STREQ(path, L"base\\banks/4294967295.bnk");
}

// With a name, only origin 0 with file type 0 in read mode adds the bank path, and in read mode a
// language-specific file gets the language folder. Write mode and null flags give base plus name.
TEST_F(FileLocationTest, PathByNameTable) {
    CAuFileLocationBase location;
    location.SetBasePath(L"B/");
    location.SetBankPath(L"K/");
    location.SetAudioSrcPath(L"M/");
    ASSERT_EQ(AU::StreamMgr::SetCurrentLanguage(L"fr"), AuResultSuccess);
    const struct {
        const AuFileOpenFlags* flags;
        AuOpenMode mode;
        const wchar_t* path;
    } cases[] = {
        {nullptr, AuOpenModeRead, L"B/Init.bnk"},
        {new AuFileOpenFlags(Flags(0, 0, false)), AuOpenModeRead, L"B/K/Init.bnk"},
        {new AuFileOpenFlags(Flags(0, 0, true)), AuOpenModeRead, L"B/K/fr\\Init.bnk"},
        {new AuFileOpenFlags(Flags(0, 0, true)), AuOpenModeWrite, L"B/Init.bnk"},
        {new AuFileOpenFlags(Flags(0, 201, true)), AuOpenModeRead, L"fr\\Init.bnk"},
        {new AuFileOpenFlags(Flags(1, 201, false)), AuOpenModeRead, L"B/Init.bnk"},
        {new AuFileOpenFlags(Flags(1, 0, true)), AuOpenModeRead, L"B/fr\\Init.bnk"},
        {new AuFileOpenFlags(Flags(0, 7, false)), AuOpenModeRead, L"B/Init.bnk"},
    };
    for (const auto& c : cases) {
        wchar_t path[AU_MAX_PATH];
        EXPECT_EQ(location.GetFullFilePath(L"Init.bnk", c.flags, c.mode, path), AuResultSuccess);
        EXPECT_STREQ(path, c.path);
        // Each case owns its flags from new and frees them here; the first case's nullptr makes
        // delete a no-op.
        delete c.flags;
    }
}

// Names alone are checked against the buffer: 259 characters plus the terminator fit, 260 are an
// invalid parameter, and so is a null name.
TEST_F(FileLocationTest, PathLimits) {
    CAuFileLocationBase location;
    wchar_t path[AU_MAX_PATH];
    const std::wstring name259(259, L'n');
    const std::wstring name260(260, L'n');
    EXPECT_EQ(location.GetFullFilePath(name259.c_str(), nullptr, AuOpenModeRead, path), AuResultSuccess);
    EXPECT_EQ(location.GetFullFilePath(name260.c_str(), nullptr, AuOpenModeRead, path),
              AuResultInvalidParameter);
    EXPECT_EQ(location.GetFullFilePath(static_cast<const wchar_t*>(nullptr), nullptr, AuOpenModeRead, path),
              AuResultInvalidParameter);
    // 259 characters in total still fit; 260 do not.
    location.SetBasePath(std::wstring(250, L'b').c_str());
    // 250 base characters plus 9 for the name make 259 and succeed; a tenth digit makes 260 and
    // fails with AuResultFail, not the invalid-parameter result of the name check.
    EXPECT_EQ(location.GetFullFilePath(L"123456789", nullptr, AuOpenModeRead, path), AuResultSuccess);
    EXPECT_EQ(location.GetFullFilePath(L"1234567890", nullptr, AuOpenModeRead, path), AuResultFail);
    const AuFileOpenFlags media = Flags(0, 3, false);
    location.SetBasePath(std::wstring(249, L'b').c_str());
    // No sub-path is set on this location, so 249 base characters plus "1.aum" fit, while 255 plus
    // 5 reach 260 and fail.
    EXPECT_EQ(location.GetFullFilePath(1, &media, path), AuResultSuccess); // "1.aum" ends at 254
    location.SetBasePath(std::wstring(255, L'b').c_str());
    EXPECT_EQ(location.GetFullFilePath(1, &media, path), AuResultFail);

    // The base path check counts the longest sub-path and the language.
    CAuFileLocationBase limited;
    // The language is 10 characters, the bank path 100 and the audio source path 20. With these,
    // 148 is the longest base path accepted and 149 is refused, so the shorter audio path does not
    // set the limit.
    ASSERT_EQ(AU::StreamMgr::SetCurrentLanguage(L"abcdefghij"), AuResultSuccess);
    limited.SetBankPath(std::wstring(100, L'k').c_str());
    limited.SetAudioSrcPath(std::wstring(20, L'm').c_str());
    // AuResultPathNotFound only says the folder does not exist; the 148-character path is still
    // stored.
    EXPECT_EQ(limited.SetBasePath(std::wstring(148, L'x').c_str()), AuResultPathNotFound);
    EXPECT_EQ(limited.SetBasePath(std::wstring(149, L'x').c_str()), AuResultInvalidParameter);
    // A refused base path leaves the previously stored one in place, unlike AuResultPathNotFound,
    // which stores it.
    EXPECT_EQ(limited.GetBasePath(), std::wstring(148, L'x'));
    EXPECT_EQ(limited.SetBasePath(nullptr), AuResultInvalidParameter);
}

// Only an existing folder gives AuResultSuccess. A plain file or a missing folder gives
// AuResultPathNotFound, and the file path is stored anyway.
TEST_F(FileLocationTest, BasePathMustBeAFolder) {
    WriteFile(m_folder / "plain.txt", Pattern(4));
    CAuFileLocationBase location;
    const std::wstring folder = Wide(m_folder) + L"/";
    EXPECT_EQ(location.SetBasePath(folder.c_str()), AuResultSuccess);
    const std::wstring file = Wide(m_folder / "plain.txt");
    EXPECT_EQ(location.SetBasePath(file.c_str()), AuResultPathNotFound);
    EXPECT_EQ(location.GetBasePath(), file);
    EXPECT_EQ(location.SetBasePath((Wide(m_folder) + L"/nothing/").c_str()), AuResultPathNotFound);
}

// On disk, reading a missing file or a file in a missing folder gives AuResultFileNotFound, while
// a mode value outside the enumerators or a null path gives AuResultInvalidParameter.
TEST_F(FileLocationTest, OpenModesOnDisk) {
    const std::wstring path = Wide(m_folder / "file.bin");
    AuFileHandle handle = nullptr;
    EXPECT_EQ(CAuDefaultIOHookBlocking::OpenFile(path.c_str(), AuOpenModeRead, handle), AuResultFileNotFound);
    EXPECT_EQ(CAuDefaultIOHookBlocking::OpenFile((Wide(m_folder) + L"/no/file.bin").c_str(), AuOpenModeRead,
                                                 handle),
              AuResultFileNotFound);
    EXPECT_EQ(CAuDefaultIOHookBlocking::OpenFile(path.c_str(), static_cast<AuOpenMode>(4), handle),
              AuResultInvalidParameter);
    EXPECT_EQ(CAuDefaultIOHookBlocking::OpenFile(nullptr, AuOpenModeRead, handle), AuResultInvalidParameter);

    const struct {
        AuOpenMode mode;
        uintmax_t sizeAfter;
    } cases[] = {
        {AuOpenModeWrite, 100},     // open always: kept
        {AuOpenModeReadWrite, 100}, // open always: kept
        {AuOpenModeRead, 100},
        {AuOpenModeWriteOverwrite, 0}, // create always: emptied
    };
    // The file is rewritten with 100 bytes before every open, so each mode starts from the same
    // size; the handle is a Win32 handle and is closed with CloseHandle.
    for (const auto& c : cases) {
        WriteFile(m_folder / "file.bin", Pattern(100));
        ASSERT_EQ(CAuDefaultIOHookBlocking::OpenFile(path.c_str(), c.mode, handle), AuResultSuccess)
            << c.mode;
        EXPECT_EQ(std::filesystem::file_size(m_folder / "file.bin"), c.sizeAfter) << c.mode;
        CloseHandle(handle);
    }
    std::filesystem::remove(m_folder / "file.bin");
    // Write mode creates the file when it is missing.
    ASSERT_EQ(CAuDefaultIOHookBlocking::OpenFile(path.c_str(), AuOpenModeWrite, handle), AuResultSuccess);
    EXPECT_TRUE(std::filesystem::exists(m_folder / "file.bin"));

    // A file held open for writing cannot be opened for reading: the share rules refuse it.
    AuFileHandle second = nullptr;
    EXPECT_EQ(CAuDefaultIOHookBlocking::OpenFile(path.c_str(), AuOpenModeRead, second), AuResultFail);
    CloseHandle(handle);
    // A folder is not a file.
    EXPECT_EQ(CAuDefaultIOHookBlocking::OpenFile(Wide(m_folder).c_str(), AuOpenModeRead, second),
              AuResultFail);
}

// The game's layout: base path, bank path and language folder written with backslashes.
class DiskStreamTest : public FileLocationTest {
protected:
    // The sub-paths and language are set before the base path because the base path check counts
    // the longest sub-path and the language; the resolver is registered only after Init succeeds.
    void SetUp() override {
        FileLocationTest::SetUp();
        ASSERT_EQ(AU::StreamMgr::SetCurrentLanguage(L"English(US)"), AuResultSuccess);
        ASSERT_EQ(m_io.SetBankPath(L"SoundBanks\\"), AuResultSuccess);
        ASSERT_EQ(m_io.SetAudioSrcPath(L"Media\\"), AuResultSuccess);
        ASSERT_EQ(m_io.SetBasePath((Wide(m_folder) + L"\\").c_str()), AuResultSuccess);
        ASSERT_EQ(m_io.Init(DeviceSettings()), AuResultSuccess);
        AU::StreamMgr::SetFileLocationResolver(&m_io);
    }
    // The device is terminated before the base teardown runs.
    void TearDown() override {
        m_io.Term();
        FileLocationTest::TearDown();
    }

    CAuDefaultIOHookBlocking m_io;
};

// ID 1234 with the language flag resolves to SoundBanks\English(US)\1234.bnk, ID 77 of type 2 to
// Media\77.aum, and the name Init.bnk of type 0 to SoundBanks\Init.bnk.
TEST_F(DiskStreamTest, OpensBanksAndMediaByIdAndName) {
    const std::vector<u8> bank = Pattern(5000, 1);
    const std::vector<u8> media = Pattern(100000, 2);
    WriteFile(m_folder / "SoundBanks" / "English(US)" / "1234.bnk", bank);
    WriteFile(m_folder / "SoundBanks" / "Init.bnk", bank);
    WriteFile(m_folder / "Media" / "77.aum", media);

    const struct {
        u32 id;
        const wchar_t* name;
        AuFileOpenFlags flags;
        const std::vector<u8>* bytes;
    } cases[] = {
        {1234, nullptr, Flags(0, 0, true), &bank},
        {77, nullptr, Flags(0, 2, false), &media},
        {0, L"Init.bnk", Flags(0, 0, false), &bank},
    };
    // Each case is copied, and CreateStd receives the address of the copy's flags.
    for (auto c : cases) {
        AU::IAuStdStream* stream = nullptr;
        const AURESULT opened = c.name
                                    ? m_pStreamMgr->CreateStd(c.name, &c.flags, AuOpenModeRead, stream, true)
                                    : m_pStreamMgr->CreateStd(c.id, &c.flags, AuOpenModeRead, stream, true);
        ASSERT_EQ(opened, AuResultSuccess) << c.id;
        std::vector<u8> buffer(c.bytes->size());
        u32 size = 0;
        // A single blocking read of the whole expected size must deliver every byte in one call.
        EXPECT_EQ(stream->Read(buffer.data(), static_cast<u32>(buffer.size()), true, 50, 10.0f, size),
                  AuResultSuccess);
        EXPECT_EQ(size, buffer.size());
        EXPECT_EQ(buffer, *c.bytes);
        stream->Destroy();
    }
    AU::IAuStdStream* stream = nullptr;
    AuFileOpenFlags flags = Flags(0, 0, false);
    // Without the language flag, 1234 is looked for in SoundBanks\1234.bnk, which was never
    // written; Missing.bnk fails the same way.
    EXPECT_EQ(m_pStreamMgr->CreateStd(1234, &flags, AuOpenModeRead, stream, true), AuResultFileNotFound);
    EXPECT_EQ(m_pStreamMgr->CreateStd(L"Missing.bnk", &flags, AuOpenModeRead, stream, true),
              AuResultFileNotFound);
    // With an ID, null flags fail before any stream is made, so the out pointer stays null.
    EXPECT_EQ(m_pStreamMgr->CreateStd(1234, nullptr, AuOpenModeRead, stream, true), AuResultFail);
    EXPECT_EQ(stream, nullptr);
}

// With null flags the name resolves to the base folder. The file is read back only after the
// stream is destroyed and the device terminated.
TEST_F(DiskStreamTest, WritesGoToDisk) {
    AU::IAuStdStream* stream = nullptr;
    ASSERT_EQ(m_pStreamMgr->CreateStd(L"capture.wav", nullptr, AuOpenModeWriteOverwrite, stream, true),
              AuResultSuccess);
    std::vector<u8> bytes = Pattern(40000, 5);
    u32 size = 0;
    ASSERT_EQ(stream->Write(bytes.data(), 40000, true, 50, 0.0f, size), AuResultSuccess);
    ASSERT_EQ(stream->SetPosition(0, AuMoveBegin, nullptr), AuResultSuccess);
    // This overwrites bytes 0 to 3 with bytes 100 to 103 of the pattern, so the file keeps its
    // 40000 bytes and differs only in those four.
    ASSERT_EQ(stream->Write(bytes.data() + 100, 4, true, 50, 0.0f, size), AuResultSuccess);
    stream->Destroy();
    m_io.Term();
    bytes[0] = bytes[100], bytes[1] = bytes[101], bytes[2] = bytes[102], bytes[3] = bytes[103];
    EXPECT_EQ(ReadWholeFile(m_folder / "capture.wav"), bytes);
}

// A file that is shorter than when it was opened: the read must fail rather than complete with
// stale bytes in the buffer.
TEST_F(DiskStreamTest, AShortReadIsAFailure) {
    // File type 1 resolves to Media\5.aum. The file is cut from 3000 to 1000 bytes after the open,
    // so a 3000-byte read must fail and leave the stream in the error state.
    WriteFile(m_folder / "Media" / "5.aum", Pattern(3000));
    AU::IAuStdStream* stream = nullptr;
    AuFileOpenFlags flags = Flags(0, 1, false);
    ASSERT_EQ(m_pStreamMgr->CreateStd(5, &flags, AuOpenModeRead, stream, true), AuResultSuccess);
    std::filesystem::resize_file(m_folder / "Media" / "5.aum", 1000);
    std::vector<u8> buffer(3000, 0xAB);
    u32 size = 0;
    EXPECT_EQ(stream->Read(buffer.data(), 3000, true, 50, 0.0f, size), AuResultFail);
    EXPECT_EQ(stream->GetStatus(), AuStmStatusError);
    stream->Destroy();
}

// A file inside a package: what it holds is measured from its own start, not the package's.
TEST_F(DiskStreamTest, AShortReadInsideAPackageIsAFailure) {
    // The disk file is opened through the hook directly, and its descriptor is then changed to
    // describe a packaged file.
    const std::vector<u8> package = Pattern(6000);
    WriteFile(m_folder / "Media" / "6.aum", package);
    AuFileOpenFlags flags = Flags(0, 1, false);
    bool syncOpen = true;
    AuFileDescriptor file{};
    ASSERT_EQ(m_io.Open(6, AuOpenModeRead, &flags, syncOpen, file), AuResultSuccess);
    // The packaged file: 5000 bytes from block 10 of 100 bytes, cut short on the disk at 5500.
    file.uSector = 10;
    file.uBlockSize = 100;
    file.iFileSize = 5000;
    std::filesystem::resize_file(m_folder / "Media" / "6.aum", 5500);
    std::vector<u8> buffer(1000);
    const AuIoHeuristics heuristics{0.0f, 50};
    struct Case {
        u64 inFile;
        u32 size;
        AURESULT result;
    };
    // The transfer position is 10 × 100 = 1000 plus the offset in the packaged file, and the disk
    // file ends at 5500. So 4000 + 1000 and 4400 + 600 both need bytes up to 6000 and fail, while
    // 3500 + 1000 ends exactly at 5500 and succeeds.
    for (const Case& c : {Case{0, 1000, AuResultSuccess}, Case{4000, 1000, AuResultFail},
                          Case{4400, 600, AuResultFail}, Case{3500, 1000, AuResultSuccess}}) {
        AuTransferInfo transfer{1000 + c.inFile, c.size, c.size};
        EXPECT_EQ(m_io.Read(file, heuristics, buffer.data(), transfer), c.result) << c.inFile;
    }
    EXPECT_EQ(m_io.Close(file), AuResultSuccess);
}

// Init with true makes GetDeviceData return 1. The resolver is registered again after the second
// Init.
TEST_F(DiskStreamTest, DeferredOpensWaitForTheIOThread) {
    m_io.Term();
    ASSERT_EQ(m_io.Init(DeviceSettings(), true), AuResultSuccess);
    AU::StreamMgr::SetFileLocationResolver(&m_io);
    EXPECT_EQ(m_io.GetDeviceData(), 1u);
    WriteFile(m_folder / "Media" / "8.aum", Pattern(20000, 8));
    AuFileOpenFlags flags = Flags(0, 1, false);
    AU::IAuStdStream* stream = nullptr;
    // With the last argument false, the stream is created without opening the file; the open
    // waits, and a blocking read still completes with the file's bytes.
    ASSERT_EQ(m_pStreamMgr->CreateStd(8, &flags, AuOpenModeRead, stream, false), AuResultSuccess);
    AuStreamInfo info{};
    stream->GetInfo(info);
    EXPECT_FALSE(info.bIsOpen);
    std::vector<u8> buffer(20000);
    u32 size = 0;
    ASSERT_EQ(stream->Read(buffer.data(), 20000, true, 50, 0.0f, size), AuResultSuccess);
    EXPECT_EQ(buffer, Pattern(20000, 8));
    stream->Destroy();
    // A synchronous open is still honoured.
    ASSERT_EQ(m_pStreamMgr->CreateStd(8, &flags, AuOpenModeRead, stream, true), AuResultSuccess);
    stream->GetInfo(info);
    EXPECT_TRUE(info.bIsOpen);
    stream->Destroy();
}

// The game's media layout with a caching device: file 77 exists in two languages.
class LanguageCacheTest : public FileLocationTest {
protected:
    // Only the audio source path is set, so file 77 resolves under Media plus the language folder.
    // The device is given 8 × 16384 bytes and a cache ratio of 2.0.
    void SetUp() override {
        FileLocationTest::SetUp();
        ASSERT_EQ(m_io.SetAudioSrcPath(L"Media\\"), AuResultSuccess);
        ASSERT_EQ(m_io.SetBasePath((Wide(m_folder) + L"\\").c_str()), AuResultSuccess);
        AuDeviceSettings settings = DeviceSettings(8 * 16384);
        settings.fCacheRatio = 2.0f;
        ASSERT_EQ(m_io.Init(settings), AuResultSuccess);
        AU::StreamMgr::SetFileLocationResolver(&m_io);
    }
    void TearDown() override {
        m_io.Term();
        FileLocationTest::TearDown();
    }
    // File 77 as the engine's streamed sources open it: by ID, language-specific, cached under its ID.
    AU::IAuAutoStream* Open() {
        // Each call makes a new auto stream of file 77 with origin AU_FILE_ORIGIN_ENGINE, type 2
        // and the language flag, and starts it; it returns null if creation failed.
        AuFileOpenFlags flags = Flags(AU_FILE_ORIGIN_ENGINE, 2, true);
        AU::IAuAutoStream* stream = nullptr;
        EXPECT_EQ(m_pStreamMgr->CreateAuto(77, &flags, AuAutoStmHeuristics{100.0f, 0, 0, 1, 50}, nullptr,
                                           stream, true),
                  AuResultSuccess);
        if (stream) {
            EXPECT_EQ(stream->Start(), AuResultSuccess);
        }
        return stream;
    }

    CAuDefaultIOHookBlocking m_io;
};

// A stream of a language-specific file after a language change reads the new language's file,
// whether the stream of the language before has ended or still reads its own.
TEST_F(LanguageCacheTest, AStreamAfterALanguageChangeReadsTheNewLanguagesFile) {
    // The two files have the same ID and different bytes, so the test can tell which language each
    // stream read.
    const std::vector<u8> english = MediaBytes(40000, 1), french = MediaBytes(40000, 2);
    WriteFile(m_folder / "Media" / "English(US)" / "77.aum", english);
    WriteFile(m_folder / "Media" / "French(France)" / "77.aum", french);
    for (const bool englishReadsOn : {false, true}) {
        SCOPED_TRACE(englishReadsOn ? "the English stream reads on" : "the English stream has ended");
        ASSERT_EQ(AU::StreamMgr::SetCurrentLanguage(L"English(US)"), AuResultSuccess);
        AU::IAuAutoStream* first = Open();
        ASSERT_NE(first, nullptr);
        // Consuming only 16384 bytes leaves the English stream partway through its file while the
        // French stream opens.
        std::vector<u8> heard = Consume(first, englishReadsOn ? 16384 : english.size());
        if (!englishReadsOn) first->Destroy();
        ASSERT_EQ(AU::StreamMgr::SetCurrentLanguage(L"French(France)"), AuResultSuccess);
        AU::IAuAutoStream* second = Open();
        ASSERT_NE(second, nullptr);
        // The French stream must deliver the French bytes even though it uses the same ID as the
        // English stream opened before it.
        EXPECT_TRUE(Consume(second, french.size()) == french);
        second->Destroy();
        if (englishReadsOn) {
            // The English stream is finished after the French one, and it must still have
            // delivered only English bytes.
            const std::vector<u8> rest = Consume(first, english.size() - heard.size());
            heard.insert(heard.end(), rest.begin(), rest.end());
            first->Destroy();
        }
        EXPECT_TRUE(heard == english);
    }
}

} // namespace
