// The same bank read from memory and through a standard stream of the stream manager gives the
// same chunk sequence: the generated game banks, and a bank written here with every chunk kind.
#include "BankTestSupport.h"

#include <AU/AuDefaultIOHookBlocking.h>
#include <AU/AuFilePackageLowLevelIOBlocking.h>
#include <pkggen/Package.h>

#include <AU/IAuStreamMgr.h>
#include <AU/StreamMgr.h>

#include "TorvikPaths.h"

namespace banktest {
namespace {

// Fixture: SetUp creates the stream manager from its default settings and sets English(US) as the
// current language before any test opens a bank. TearDown ends the reader and then the I/O hook
// before destroying the manager.
class BankStreamTest : public BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        AuStreamMgrSettings settings;
        AU::StreamMgr::GetDefaultSettings(settings);
        ASSERT_NE(AU::StreamMgr::Create(settings), nullptr);
        ASSERT_EQ(AU::StreamMgr::SetCurrentLanguage(L"English(US)"), AuResultSuccess);
    }
    void TearDown() override {
        m_reader.Term();
        m_io.Term();
        // The pointer can be null when Create failed the assertion in SetUp.
        if (AU::IAuStreamMgr::m_pStreamMgr) AU::IAuStreamMgr::m_pStreamMgr->Destroy();
        BankTest::TearDown();
    }
    // Banks are looked for in <folder>/SoundBanks/ as the game lays them out.
    void UseFolder(const std::filesystem::path& folder) {
        ASSERT_EQ(m_io.SetBankPath(L"SoundBanks/"), AuResultSuccess);
        ASSERT_EQ(m_io.SetBasePath((folder.wstring() + L"/").c_str()), AuResultSuccess);
        AuDeviceSettings device;
        AU::StreamMgr::GetDefaultDeviceSettings(device);
        ASSERT_EQ(m_io.Init(device), AuResultSuccess);
        // Opens made by the reader after this are resolved by m_io, so under `folder` and its bank
        // path.
        AU::StreamMgr::SetFileLocationResolver(&m_io);
    }
    // Both readings must succeed and agree call for call.
    void ExpectSameReading(const Bytes& image, Reading streamed) {
        // The streamed reading must succeed first. A reading of the same bytes from memory is then
        // the reference it is compared with.
        ASSERT_EQ(streamed.result, AuResultSuccess);
        const Reading inMemory = ReadMemory(image);
        ASSERT_EQ(inMemory.result, AuResultSuccess);
        EXPECT_EQ(streamed.calls, inMemory.calls);
        EXPECT_EQ(streamed.header.bankID, inMemory.header.bankID);
        // The header's bank ID must also match the ID read straight from the image bytes.
        EXPECT_EQ(streamed.header.bankID,
                  AuGetBankIDFromMemory(image.data(), static_cast<u32>(image.size())));
        // More than four sink calls are required, so two readings that both stop early cannot
        // agree and pass.
        EXPECT_GT(streamed.calls.size(), 4u);
    }

    CAuDefaultIOHookBlocking m_io;
    CAuBankReader m_reader;
};

TEST_F(BankStreamTest, GameBanksByName) {
    // The parent folder is taken because UseFolder adds the SoundBanks/ bank path itself.
    const std::filesystem::path resources = std::filesystem::path(TORVIK_SOUNDBANKS_DIR).parent_path();
    UseFolder(resources);
    ASSERT_EQ(m_reader.Init(), AuResultSuccess);
    for (const char* name : {"Init.bnk", "Torvik.bnk"}) {
        const Bytes image = ReadWholeFile(resources / "SoundBanks" / name);
        ASSERT_GE(image.size(), 28u) << name;
        ASSERT_EQ(m_reader.OpenByName(name, 0, nullptr), AuResultSuccess) << name;
        RecordingSinks sinks;
        ExpectSameReading(image, ReadWith(m_reader, AuBankLoadModeLoad, false, sinks));
        // Closing lets the one initialised reader open the next bank.
        m_reader.Close();
    }
}

TEST_F(BankStreamTest, WrittenBankByIDFromTheCommonFolder) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The folder is named after the test and emptied first, so files left by an earlier run are
    // not found.
    const std::filesystem::path folder =
        std::filesystem::path(testing::TempDir()) / "torvik_banks" / info->name();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "SoundBanks");
    const Bytes image = FullBank(0x1234ABCD);
    // The image must be larger than two reader buffers, so that a streamed read has to continue
    // media across buffer refills.
    ASSERT_GT(image.size(), 2u * CAuBankReader::kMinBufferSize) << "the media cross buffer boundaries";
    {
        // The file name is the bank ID in decimal: 0x1234ABCD is 305441741. The inner scope closes
        // the stream, so the bytes are on disk before the bank is opened.
        std::ofstream out(folder / "SoundBanks" / "305441741.bnk", std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    UseFolder(folder);
    ASSERT_EQ(m_reader.Init(), AuResultSuccess);
    // Language-specific first; the bank lies in the common folder.
    ASSERT_EQ(m_reader.OpenByID(0x1234ABCD, 0, 0, nullptr, true), AuResultSuccess);
    RecordingSinks sinks;
    ExpectSameReading(image, ReadWith(m_reader, AuBankLoadModeLoad, false, sinks));

    // No file exists for ID 404 in either folder.
    EXPECT_EQ(m_reader.OpenByID(404, 0, 0, nullptr, true), AuResultFileNotFound);
    std::filesystem::remove_all(folder);
}

// The game's banks packed in a file package read as they do from their own files.
TEST_F(BankStreamTest, GameBanksFromAPackage) {
    const std::filesystem::path resources = std::filesystem::path(TORVIK_SOUNDBANKS_DIR).parent_path();
    const std::filesystem::path folder =
        std::filesystem::path(testing::TempDir()) / "torvik_banks" / "package";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    pkggen::Manifest manifest;
    for (const char* name : {"Init", "Torvik"}) {
        pkggen::File file;
        // Entries are keyed by the name without its extension, while the reader below opens
        // "Init.bnk" and "Torvik.bnk".
        file.id = pkggen::NameID(name);
        // Each file gets a block size of 16.
        file.blockSize = 16;
        file.content = ReadWholeFile(resources / "SoundBanks" / (std::string(name) + ".bnk"));
        manifest.files.push_back(file);
    }
    const pkggen::Bytes package = pkggen::Write(manifest);
    {
        std::ofstream out(folder / "banks.pck", std::ios::binary);
        out.write(reinterpret_cast<const char*>(package.data()),
                  static_cast<std::streamsize>(package.size()));
    }
    // A package hook of its own replaces m_io as the resolver here. It is ended by this test,
    // since TearDown ends only m_io.
    CAuFilePackageLowLevelIOBlocking io;
    ASSERT_EQ(io.SetBasePath((folder.wstring() + L"/").c_str()), AuResultSuccess);
    AuDeviceSettings device;
    AU::StreamMgr::GetDefaultDeviceSettings(device);
    ASSERT_EQ(io.Init(device), AuResultSuccess);
    AU::StreamMgr::SetFileLocationResolver(&io);
    u32 id = 0;
    // Banks are opened by name only after the package is loaded into the hook.
    ASSERT_EQ(io.LoadFilePackage(L"banks.pck", id), AuResultSuccess);
    ASSERT_EQ(m_reader.Init(), AuResultSuccess);
    for (const char* name : {"Init.bnk", "Torvik.bnk"}) {
        const Bytes image = ReadWholeFile(resources / "SoundBanks" / name);
        ASSERT_EQ(m_reader.OpenByName(name, 0, nullptr), AuResultSuccess) << name;
        RecordingSinks sinks;
        ExpectSameReading(image, ReadWith(m_reader, AuBankLoadModeLoad, false, sinks));
        m_reader.Close();
    }
    m_reader.Term();
    io.Term();
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace banktest
