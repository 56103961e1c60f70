// Source plug-ins in the running engine, heard through the main output's capture: one played on
// its own by the exported call, and one a bank's sound names through its settings.
#include "BankTestSupport.h"
#include "TestPlugins.h"

#include "core/AuAudioMgr.h"
#include "core/AuObjectIndex.h"
#include "core/AuThreads.h"
#include "plugins/AuPluginSettings.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuSpeakerPan.h"

#include <AuCaptureFile.h>
#include <HannToneLevel.h>

#include <AU/SoundEngine.h>

#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace banktest {
namespace {

using voicetest::g_tone;

constexpr u32 kTone = 0x7C;
constexpr u32 kCompany = 5;
constexpr u32 kObject = 10;
constexpr u32 kBank = 0x5A1;
constexpr u32 kMaster = 0x100;
constexpr u32 kSound = 0x200;
constexpr u32 kSettings = 0x201;
constexpr u32 kMedia = 0x202;
constexpr u32 kPlay = 0x300;
constexpr u32 kEvent = 0x400;
constexpr size_t kFrame = 1024;

// The run-time node and settings ID of the tone generator.
constexpr u32 kRunTimeID = 0x80000000u | (((kTone * 4096 + kCompany) * 16) + 2);
static_assert(kRunTimeID == 0x807C0052u);

class SourcePluginHeardTest : public RunningEngineTest {
protected:
    SourcePluginHeardTest() : RunningEngineTest("torvik_source_plugins") {}
    void SetUp() override {
        g_tone = {};
        RunningEngineTest::SetUp();
        ASSERT_EQ(AU::SoundEngine::RegisterPlugin(AuPluginTypeSource, kCompany, kTone,
                                                  voicetest::CreateToneGenerator, voicetest::CreateNoParams),
                  AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    }
    void TearDown() override {
        // What the index holds once the engine's end has released everything but the index.
        AuFrameDriver::AlsoTrace(
            [](const char* step, void* self) {
                if (std::strcmp(step, "object index") != 0) return;
                auto* test = static_cast<SourcePluginHeardTest*>(self);
                test->m_nodesAtEnd = g_pIndex->Table(AuIndexNodes).Count();
                test->m_settingsAtEnd = g_pIndex->Table(AuIndexPluginSettings19).Count();
            },
            this);
        RunningEngineTest::TearDown();
        EXPECT_EQ(g_tone.live, 0) << "a generator outlived the engine";
        EXPECT_EQ(m_nodesAtEnd, 0u) << "sounds left at the engine's end";
        EXPECT_EQ(m_settingsAtEnd, 0u) << "settings left at the engine's end";
    }

    void StartCapture(const char* file) {
        const std::wstring name(file, file + std::strlen(file));
        ASSERT_EQ(AU::SoundEngine::StartOutputCapture(name.c_str()), AuResultSuccess);
    }
    // Renders until the capture holds `frames` frames past its first sound louder than 500.
    bool RenderPastSound(const char* file, size_t frames) const {
        const auto path = m_folder / file;
        return RenderUntil([&] {
            const AuCaptureFile c = AuCaptureFile::Read(path);
            const size_t first = c.FirstLouderThan(500);
            return first < c.Frames() && c.Frames() - first >= frames;
        });
    }
    static u32 Count(AuIndexTableId table) {
        CAuMainLock lock;
        return g_pIndex->Table(table).Count();
    }
    static CAuIndexable* RunTimeObject(AuIndexTableId table) {
        CAuMainLock lock;
        CAuIndexable* object = g_pIndex->GetPtrAndAddRef(table, kRunTimeID);
        if (object) object->Release();
        return object;
    }
    // The tone's level in channel 0 of the capture over 0.25 s from `from`, and its frequency
    // checked by the level found beside it.
    static void ExpectTone(const AuCaptureFile& c, size_t from) {
        std::vector<f64> left(c.Frames());
        for (size_t n = 0; n < c.Frames(); ++n)
            left[n] = c.At(n, 0) / 32768.0;
        const f64 level = HannToneLevel(left, from, g_tone.hz, 12000, 48000.0);
        // A mono voice is heard at -3 dB on each side of a stereo output.
        EXPECT_NEAR(level, g_tone.level * AU_MINUS_3DB, 0.01);
        EXPECT_LT(HannToneLevel(left, from, g_tone.hz * 1.5, 12000, 48000.0), 0.01);
    }

    u32 m_nodesAtEnd = 99;
    u32 m_settingsAtEnd = 99;
};

TEST_F(SourcePluginHeardTest, TheExportedPlayPlaysTheToneOnTheObjectAndTheStopEndsIt) {
    StartCapture("own.wav");
    const AuPlayingID playing = AU::SoundEngine::PlaySourcePlugin(kTone, kCompany, kObject);
    ASSERT_NE(playing, 0u);
    ASSERT_TRUE(RenderPastSound("own.wav", 16 * kFrame));
    EXPECT_EQ(g_tone.live, 1);
    EXPECT_EQ(g_tone.offeredRate, 48000u);
    EXPECT_NE(g_tone.paramsSeen, nullptr) << "the parameter object of the plug-in's creator";

    // One sound and one settings object of the plug-in's run-time ID, marked as made at run time.
    CAuIndexable* sound = RunTimeObject(AuIndexNodes);
    CAuIndexable* settings = RunTimeObject(AuIndexPluginSettings19);
    ASSERT_NE(sound, nullptr);
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(sound->bRunTime);
    EXPECT_TRUE(settings->bRunTime);
    const u32 nodes = Count(AuIndexNodes);
    const u32 settingsCount = Count(AuIndexPluginSettings19);

    ASSERT_EQ(AU::SoundEngine::StopSourcePlugin(kTone, kCompany, playing), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([] { return g_tone.live == 0; }));
    // A second play reuses both.
    const AuPlayingID again = AU::SoundEngine::PlaySourcePlugin(kTone, kCompany, kObject);
    ASSERT_TRUE(RenderUntil([] { return g_tone.live == 1; }));
    EXPECT_EQ(RunTimeObject(AuIndexNodes), sound);
    EXPECT_EQ(RunTimeObject(AuIndexPluginSettings19), settings);
    EXPECT_EQ(Count(AuIndexNodes), nodes);
    EXPECT_EQ(Count(AuIndexPluginSettings19), settingsCount);
    EXPECT_EQ(g_tone.starts, 2);
    ASSERT_EQ(AU::SoundEngine::StopSourcePlugin(kTone, kCompany, again), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([] { return g_tone.live == 0; }));
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(RenderFrame());

    const AuCaptureFile c = StopCapture("own.wav");
    const size_t first = c.FirstLouderThan(500);
    ASSERT_LT(first + 12000, c.Frames());
    ExpectTone(c, first + kFrame);
    // Silence once the last play stopped.
    EXPECT_EQ(Peak(c, c.Frames() - 4 * kFrame, c.Frames()), 0);
}

// A generator that needs no parameters: its registered creator gives none, so its run-time settings
// hold no parameter object.
TEST_F(SourcePluginHeardTest, AGeneratorWhoseParameterCreatorGivesNoneStartsWithNullParameters) {
    constexpr u32 kBare = kTone + 2;
    ASSERT_EQ(AU::SoundEngine::RegisterPlugin(
                  AuPluginTypeSource, kCompany, kBare, voicetest::CreateToneGenerator,
                  [](AU::IAuPluginMemAlloc*) -> AU::IAuPluginParam* { return nullptr; }),
              AuResultSuccess);
    StartCapture("bare.wav");
    const AuPlayingID playing = AU::SoundEngine::PlaySourcePlugin(kBare, kCompany, kObject);
    ASSERT_NE(playing, 0u);
    ASSERT_TRUE(RenderPastSound("bare.wav", 16 * kFrame));
    EXPECT_EQ(g_tone.starts, 1);
    EXPECT_EQ(g_tone.live, 1);
    EXPECT_EQ(g_tone.paramsSeen, nullptr);
    ASSERT_EQ(AU::SoundEngine::StopSourcePlugin(kBare, kCompany, playing), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([] { return g_tone.live == 0; }));
    const AuCaptureFile c = StopCapture("bare.wav");
    const size_t first = c.FirstLouderThan(500);
    ASSERT_LT(first + 12000, c.Frames());
    ExpectTone(c, first + kFrame);
}

TEST_F(SourcePluginHeardTest, AStopOfAnotherPlayingIDOrOfAPluginNeverPlayedLeavesTheToneAlone) {
    const AuPlayingID playing = AU::SoundEngine::PlaySourcePlugin(kTone, kCompany, kObject);
    ASSERT_TRUE(RenderUntil([] { return g_tone.live == 1; }));
    ASSERT_EQ(AU::SoundEngine::StopSourcePlugin(kTone, kCompany, playing + 1), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::StopSourcePlugin(kTone + 1, kCompany, 0), AuResultSuccess);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(RenderFrame());
    EXPECT_EQ(g_tone.live, 1);
    // An object that is not registered plays nothing, and makes nothing.
    const u32 nodes = Count(AuIndexNodes);
    ASSERT_NE(AU::SoundEngine::PlaySourcePlugin(kTone + 1, kCompany, kObject + 1), 0u);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(RenderFrame());
    EXPECT_EQ(Count(AuIndexNodes), nodes);
    EXPECT_EQ(g_tone.starts, 1);
}

// A bank's sound of source type 2 whose own settings name the tone generator and one media.
Bytes GeneratorBank() {
    bankgen::BankBuilder builder(kBank);
    const Bytes media = bankgen::MakePcmWave(std::vector<i16>(480, 7), 1, 48000);
    builder.AddMedia(kMedia, media);
    bankgen::BusRecord master;
    master.id = kMaster;
    builder.Add(master);
    bankgen::PluginSettingsRecord settings;
    settings.type = bankgen::HierarchyType::PluginSettings;
    settings.id = kSettings;
    settings.plugin = CAuLowerEngine::PluginKey(AuPluginTypeSource, kCompany, kTone);
    settings.media = {{0, kMedia}};
    builder.Add(settings);
    bankgen::SoundRecord sound;
    sound.id = kSound;
    sound.source.plugin = CAuLowerEngine::PluginKey(AuPluginTypeSource, kCompany, kTone);
    sound.source.sourceId = kSettings;
    sound.node.outputBus = kMaster;
    builder.Add(sound);
    builder.Add(PlayAction(kPlay, kSound, kBank));
    builder.Add(bankgen::EventRecord{kEvent, {kPlay}});
    return Built(builder);
}

TEST_F(SourcePluginHeardTest, ABanksGeneratorSoundPlaysItsToneWithItsMediaForItsDuration) {
    g_tone.durationMs = 500.0f;
    LoadImage(GeneratorBank());
    StartCapture("bank.wav");
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kObject), 0u);
    ASSERT_TRUE(RenderUntil([] { return g_tone.starts == 1 && g_tone.live == 0; }));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(RenderFrame());
    // The media the settings list at index 0, the bank's own bytes.
    EXPECT_EQ(g_tone.mediaResult, AuResultSuccess);
    ASSERT_NE(g_tone.media, nullptr);
    EXPECT_EQ(g_tone.mediaSize, bankgen::MakePcmWave(std::vector<i16>(480, 7), 1, 48000).size());

    const AuCaptureFile c = StopCapture("bank.wav");
    const size_t first = c.FirstLouderThan(500);
    ASSERT_LT(first + 12000, c.Frames());
    ExpectTone(c, first + kFrame);
    // Half a second of it, then silence: the last loud sample is within a frame of 24000 on.
    size_t last = c.Frames();
    while (last > first && std::abs(i32{c.At(last - 1, 0)}) < 500)
        --last;
    EXPECT_NEAR(static_cast<f64>(last - first), 24000.0, 2.0 * kFrame);

    AURESULT unloaded = AuResultFail;
    AuFrameDriver::WhileOutputPlays([&] { unloaded = AU::SoundEngine::UnloadBank(m_bankID, nullptr); });
    EXPECT_EQ(unloaded, AuResultSuccess);
}

TEST_F(SourcePluginHeardTest, ABankUnloadWaitsForTheGeneratorThatHoldsItsMedia) {
    g_tone.readsMedia = true; // endless, reading the bank's bytes at every buffer
    LoadImage(GeneratorBank());
    ASSERT_NE(AU::SoundEngine::PostEvent(kEvent, kObject), 0u);
    ASSERT_TRUE(RenderUntil([] { return g_tone.live == 1 && g_tone.mediaSum != 0; }));
    AURESULT unloaded = AuResultFail;
    int liveAtReturn = -1;
    AuFrameDriver::WhileOutputPlays([&] {
        unloaded = AU::SoundEngine::UnloadBank(m_bankID, nullptr);
        CAuMainLock lock;
        liveAtReturn = g_tone.live;
    });
    EXPECT_EQ(unloaded, AuResultSuccess);
    EXPECT_EQ(liveAtReturn, 0) << "the unload returned while the generator held the bank's media";
}

} // namespace
} // namespace banktest
