// Streamed sounds in the running engine over the real stream manager and its blocking device:
// bankgen writes the media as "<id>.aum" beside the bank, the sound streams it, the capture hears it.
#include "BankTestSupport.h"

#include <AuCaptureFile.h>
#include <AuLogCapture.h>
#include <Watchdog.h>

#include <AU/SoundEngine.h>
#include <AU/VorbisCodec.h>

#include <bankgen/Media.h>
#include <vorbispack/Pack.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace banktest {
namespace {

constexpr u32 kBank = 0x5E1;
constexpr u32 kMaster = 0x100;
constexpr u32 kInBankSound = 0x200;
constexpr u32 kStreamedSound = 0x201;
constexpr u32 kInBankMedia = 0x300;
constexpr u32 kStreamedMedia = 0x301;
constexpr u32 kPlayInBank = 0x400;
constexpr u32 kPlayStreamed = 0x401;
constexpr u32 kInBankEvent = 0x500;
constexpr u32 kStreamedEvent = 0x501;
constexpr u32 kObject = 10;

class StreamedHeardTest : public RunningEngineTest {
protected:
    StreamedHeardTest() : RunningEngineTest("torvik_streamed_heard") {}

    // A master bus, the in-bank sound and the streamed one, each with its play action and event.
    // The streamed media goes to the test's folder, where the engine's I/O looks for "<id>.aum".
    void LoadBank(const Bytes& inBankMedia, const Bytes& streamedMedia, u32 plugin, i32 loops) {
        bankgen::BankBuilder builder(kBank);
        builder.AddMedia(kInBankMedia, inBankMedia);
        builder.AddStreamedMedia(kStreamedMedia, streamedMedia);
        bankgen::BusRecord master;
        master.id = kMaster;
        builder.Add(master);
        for (const auto& [sound, media] :
             {std::pair{kInBankSound, kInBankMedia}, {kStreamedSound, kStreamedMedia}}) {
            bankgen::SoundRecord record = BankSound(sound, media, kMaster);
            record.source.plugin = plugin;
            if (loops != 1) record.node.props.push_back(bankgen::PropI(58, loops));
            builder.Add(record);
        }
        builder.Add(PlayAction(kPlayInBank, kInBankSound, kBank));
        builder.Add(PlayAction(kPlayStreamed, kStreamedSound, kBank));
        builder.Add(bankgen::EventRecord{kInBankEvent, {kPlayInBank}});
        builder.Add(bankgen::EventRecord{kStreamedEvent, {kPlayStreamed}});
        std::vector<std::string> errors;
        ASSERT_TRUE(bankgen::WriteStreamedMedia(builder, m_folder.string(), errors)) << errors.front();
        ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    }

    static void OnEnd(AuCallbackType type, AuCallbackInfo* info) {
        if (type == AU_EndOfEvent) static_cast<std::atomic<int>*>(info->pCookie)->fetch_add(1);
    }

    // Everything the event played, captured from its post until its end.
    AuCaptureFile PlayToTheEnd(u32 event, const char* file) {
        EXPECT_EQ(AU::SoundEngine::StartOutputCapture(std::wstring(file, file + strlen(file)).c_str()),
                  AuResultSuccess);
        std::atomic<int> ends{0};
        EXPECT_NE(AU::SoundEngine::PostEvent(event, kObject, AU_EndOfEvent, OnEnd, &ends), 0u);
        EXPECT_TRUE(RenderUntil([&] { return ends.load() == 1; }, kHeardFrames * 4)) << file;
        return StopCapture(file);
    }

    // Channel 0 from the first sample that is not silent on.
    static std::vector<i16> FromFirstSound(const AuCaptureFile& capture) {
        std::vector<i16> out;
        const size_t first = capture.FirstLouderThan(0);
        for (size_t n = first; n < capture.Frames(); ++n)
            out.push_back(capture.At(n, 0));
        while (!out.empty() && out.back() == 0)
            out.pop_back();
        return out;
    }
};

// The streamed sound is heard exactly as the same media played from the bank's data.
TEST_F(StreamedHeardTest, AStreamedPcmSoundIsHeardSampleForSampleAsFromTheBank) {
    const f64 seconds = 1.5; // some nine stream buffers
    std::vector<float> wave = bankgen::Noise(11, static_cast<u32>(seconds * 48000), 0.5);
    const Bytes media = bankgen::MakePcmWave(bankgen::ToPcm16({wave}), 1, 48000);
    ASSERT_NO_FATAL_FAILURE(LoadBank(media, media, bankgen::kCodecPcm, 1));
    const std::vector<i16> inBank = FromFirstSound(PlayToTheEnd(kInBankEvent, "bank.wav"));
    const std::vector<i16> streamed = FromFirstSound(PlayToTheEnd(kStreamedEvent, "streamed.wav"));
    ASSERT_GT(inBank.size(), wave.size() - 48); // the whole media, less what the rise hides
    EXPECT_LE(inBank.size(), wave.size());
    ASSERT_EQ(streamed.size(), inBank.size());
    const auto parted = std::mismatch(streamed.begin(), streamed.end(), inBank.begin());
    EXPECT_EQ(parted.first, streamed.end()) << "parts at sample " << parted.first - streamed.begin();
}

// A looping streamed Vorbis tone: the stream wraps at the loop end by itself and the voice hears
// the next pass straight after the last sample of the one before.
TEST_F(StreamedHeardTest, AStreamedVorbisLoopPlaysWithNoGapAtTheLoop) {
    ASSERT_EQ(AU::SoundEngine::RegisterCodec(0, 4, CreateVorbisFileSource, CreateVorbisBankSource),
              AuResultSuccess);
    // 750 Hz fits 64 samples a period: the loop of 48000 samples holds whole periods and joins
    // without a step.
    const u32 length = 48000;
    std::vector<float> wave(length);
    for (u32 n = 0; n < length; ++n)
        wave[n] = static_cast<float>(0.5 * std::sin(2 * M_PI * 750.0 * n / 48000.0));
    vorbispack::EncodedStream encoded;
    std::string error;
    ASSERT_TRUE(vorbispack::Encode({wave}, 48000, 0.6f, encoded, error)) << error;
    vorbispack::PackOptions options;
    options.loop = true;
    options.loopStart = 0;
    options.loopEnd = length - 1;
    Bytes media;
    ASSERT_TRUE(vorbispack::Pack(encoded, options, media, error)) << error;
    ASSERT_NO_FATAL_FAILURE(LoadBank(media, media, bankgen::kCodecVorbis, 3));

    const std::vector<i16> heard = FromFirstSound(PlayToTheEnd(kStreamedEvent, "loop.wav"));
    // Three passes, nothing dropped and nothing added.
    EXPECT_GE(heard.size(), 3 * length - 48);
    EXPECT_LE(heard.size(), 3 * length);
    // Every stretch of a period holds the tone at its level, across both loop points.
    const size_t rise = 48000 * 10 / 1000;
    i32 level = 0;
    for (i16 sample : heard)
        level = std::max(level, std::abs(i32{sample}));
    ASSERT_GT(level, 8000);
    for (size_t at = rise; at + 64 <= heard.size() - 64; at += 32) {
        i32 peak = 0;
        for (size_t k = at; k < at + 64; ++k)
            peak = std::max(peak, std::abs(i32{heard[k]}));
        ASSERT_GT(peak, level * 9 / 10) << "a gap at sample " << at;
    }
    // The second and third passes repeat the first, sample for sample up to the codec's rounding:
    // the first sound of each pass lies one loop length after the one before.
    for (size_t pass = 1; pass < 3; ++pass) {
        i32 worst = 0;
        for (size_t k = rise; k < length && pass * length + k < heard.size(); ++k)
            worst = std::max(worst, std::abs(i32{heard[pass * length + k]} - i32{heard[k]}));
        EXPECT_LE(worst, 64) << "pass " << pass;
    }
}

// The game ends the stream manager, or the device the engine reads from, while a streamed sound
// plays (the managers ended out of order). Each is left in place with a warning, the device's end
// refused with 2: the sound is heard to its end sample for sample, and once the engine's Term let
// go of every stream, the manager ends as usual.
TEST_F(StreamedHeardTest, TheStreamManagerAndItsDeviceOutliveTheRunningEngine) {
    const std::vector<float> wave = bankgen::Noise(17, 3 * 48000, 0.5);
    const Bytes media = bankgen::MakePcmWave(bankgen::ToPcm16({wave}), 1, 48000);
    ASSERT_NO_FATAL_FAILURE(LoadBank(media, media, bankgen::kCodecPcm, 1));
    const std::vector<i16> inBank = FromFirstSound(PlayToTheEnd(kInBankEvent, "bank.wav"));

    AU::IAuStreamMgr* const manager = AU::IAuStreamMgr::m_pStreamMgr;
    ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"streamed.wav"), AuResultSuccess);
    std::atomic<int> ends{0};
    ASSERT_NE(AU::SoundEngine::PostEvent(kStreamedEvent, kObject, AU_EndOfEvent, OnEnd, &ends), 0u);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(RenderFrame());
    AuLogCapture log;
    // Unguarded, the calls wait for the device's streams, which starve once its I/O thread was told
    // to end: the streamed voice's, and the capture's, whose write then holds the audio thread. On
    // a thread of their own and under a watchdog, so that such a fault fails instead of hanging.
    // The output plays on until they return, however late their thread runs.
    std::atomic<bool> returned{false};
    AURESULT deviceResult = AuResultSuccess;
    {
        Watchdog watchdog(
            std::chrono::seconds(60), [&] { return u64{returned.load()}; },
            [] { fprintf(stderr, "the stream manager's end under the running engine never came back\n"); });
        std::thread game([&] {
            manager->Destroy();
            deviceResult = AU::StreamMgr::DestroyDevice(0);
            returned = true;
        });
        EXPECT_TRUE(RenderUntil([&] { return returned.load(); }, kUntilDone));
        game.join();
    }
    EXPECT_EQ(AU::IAuStreamMgr::m_pStreamMgr, manager);
    EXPECT_EQ(deviceResult, AuResultFail);
    const std::string said = log.Text();
    EXPECT_NE(said.find("The stream manager destroyed while the sound engine runs"), std::string::npos)
        << said;
    EXPECT_NE(said.find("A stream device destroyed while the sound engine runs"), std::string::npos) << said;
    EXPECT_EQ(AU::StreamMgr::DestroyDevice(7), AuResultInvalidParameter) << "an unknown device comes first";

    EXPECT_TRUE(RenderUntil([&] { return ends.load() == 1; }, kHeardFrames * 4));
    const std::vector<i16> streamed = FromFirstSound(StopCapture("streamed.wav"));
    ASSERT_GT(inBank.size(), wave.size() - 48);
    ASSERT_EQ(streamed.size(), inBank.size());
    const auto parted = std::mismatch(streamed.begin(), streamed.end(), inBank.begin());
    EXPECT_EQ(parted.first, streamed.end()) << "parts at sample " << parted.first - streamed.begin();

    // Another streamed play still finds its device.
    ASSERT_NE(AU::SoundEngine::PostEvent(kStreamedEvent, kObject), 0u);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(RenderFrame());
    AU::SoundEngine::Term();
    EXPECT_EQ(AU::StreamMgr::DestroyDevice(0), AuResultSuccess);
    manager->Destroy();
    EXPECT_EQ(AU::IAuStreamMgr::m_pStreamMgr, nullptr);
}

} // namespace
} // namespace banktest
