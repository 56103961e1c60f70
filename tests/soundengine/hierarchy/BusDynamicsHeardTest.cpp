// Dynamic-range busses of a bank heard in the capture: a bus with a threshold of -20 dB and a
// ratio of 4 holds its voices inside its level window. A voice at the threshold plays at full
// scale, a louder one comes out above it by a quarter of its excess, a quieter one below the
// threshold is lifted by the threshold only, and while a loud voice plays the quieter ones are
// held down with it. Every level is read against a reference tone on a plain bus of the same bank,
// band by band, frame by frame.
#include "BankTestSupport.h"

#include "core/AuThreads.h"

#include <AuCaptureFile.h>

#include <AU/SoundEngine.h>
#include <AU/SoundEngineBanks.h>

#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace banktest {
namespace {

constexpr u32 kBank = 0x4E9;
constexpr u32 kMaster = 0x100, kPlain = 0x101, kWindow = 0x102, kWindowLow = 0x103, kBelowWindow = 0x104,
              kSlowWindow = 0x105, kBadWindow = 0x106, kFarWindow = 0x107;
constexpr u32 kHighMedia = 0x200, kLowMedia = 0x201;
constexpr u32 kObject = 10, kLoudObject = 11;
constexpr size_t kFrame = 1024;
constexpr f64 kHigh = 1000.0, kLow = 500.0;
constexpr f32 kThresholdDb = -20.0f, kRatio = 4.0f;

// One looping tone on one bus at one volume, played by its own event.
struct Voice {
    u32 event;
    u32 bus;
    bool high; // the 1 kHz tone, else the 500 Hz one
    f32 volumeDb;
};
constexpr Voice kVoices[] = {
    {0x300, kPlain, true, 0.0f},         // 0: references
    {0x301, kPlain, false, 0.0f},        // 1
    {0x302, kWindow, true, -6.0f},       // 2: 14 dB over the threshold
    {0x303, kWindow, false, -14.0f},     // 3: 6 dB over it
    {0x304, kWindow, false, -26.0f},     // 4: 6 dB under it
    {0x305, kWindowLow, true, -6.0f},    // 5: on the window bus turned down by 6 dB
    {0x306, kBelowWindow, true, -6.0f},  // 6: on a bus of its own below the window bus
    {0x307, kSlowWindow, true, -6.0f},   // 7: a window that releases over 0.5 s
    {0x308, kSlowWindow, false, -14.0f}, // 8
    {0x309, kBadWindow, true, -6.0f},    // 9: settings not finite or out of range
    {0x30A, kFarWindow, true, -6.0f},    // 10: a threshold far out of range
    {0x30B, kWindowLow, false, -14.0f},  // 11
};

// The amplitude of one frequency in a block of channel 0, Hann-windowed so that the other tone
// does not leak into it.
f64 Band(const AuCaptureFile& c, size_t frame, f64 hz) {
    f64 re = 0.0, im = 0.0, weight = 0.0;
    for (size_t n = 0; n < kFrame; ++n) {
        const f64 w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * f64(n) / f64(kFrame - 1));
        const f64 x = c.At(frame * kFrame + n, 0) * w;
        const f64 phase = 2.0 * std::numbers::pi * hz * f64(n) / 48000.0;
        re += x * std::cos(phase);
        im += x * std::sin(phase);
        weight += w;
    }
    return 2.0 * std::sqrt(re * re + im * im) / weight;
}

class BusDynamicsHeardTest : public RunningEngineTest {
protected:
    BusDynamicsHeardTest() : RunningEngineTest("torvik_bus_dynamics") {}

    static bankgen::BusRecord WindowBus(u32 id, u32 parent, f32 releaseSeconds, u8 flags3) {
        bankgen::BusRecord bus;
        bus.id = id;
        bus.parent = parent;
        bus.flags3 = flags3;
        bus.props = {bankgen::PropF(26, kThresholdDb), bankgen::PropF(27, kRatio),
                     bankgen::PropF(28, releaseSeconds)};
        return bus;
    }

    void SetUp() override {
        RunningEngineTest::SetUp();
        bankgen::BankBuilder builder(kBank);
        for (const auto& [media, hz] : {std::pair{kHighMedia, kHigh}, std::pair{kLowMedia, kLow}})
            builder.AddMedia(media, bankgen::MakePcmWave(
                                        bankgen::ToPcm16({bankgen::Sine(hz, 1.0, 48000, 0.1)}), 1, 48000));
        bankgen::BusRecord master;
        master.id = kMaster;
        builder.Add(master);
        bankgen::BusRecord plain;
        plain.id = kPlain;
        plain.parent = kMaster;
        plain.flags3 = 1;
        builder.Add(plain);
        // Flags 3 bit 1: dynamic range; bit 2: its release in decibels.
        builder.Add(WindowBus(kWindow, kMaster, 0.0f, 2));
        bankgen::BusRecord low = WindowBus(kWindowLow, kMaster, 0.0f, 2);
        low.props.push_back(bankgen::PropF(5, -6.0f));
        builder.Add(low);
        bankgen::BusRecord below;
        below.id = kBelowWindow;
        below.parent = kWindow;
        below.flags3 = 1;
        builder.Add(below);
        builder.Add(WindowBus(kSlowWindow, kMaster, 0.5f, 2 | 4));
        bankgen::BusRecord bad = WindowBus(kBadWindow, kMaster, 0.0f, 2);
        bad.props = {bankgen::PropF(26, std::numeric_limits<f32>::quiet_NaN()), bankgen::PropF(27, -1.0f),
                     bankgen::PropF(28, std::numeric_limits<f32>::infinity())};
        builder.Add(bad);
        bankgen::BusRecord far = WindowBus(kFarWindow, kMaster, 0.0f, 2);
        far.props[0] = bankgen::PropF(26, 1e30f);
        builder.Add(far);
        u32 id = 0x400;
        for (const Voice& voice : kVoices) {
            const u32 sound = id++, play = id++;
            bankgen::SoundRecord record = BankSound(sound, voice.high ? kHighMedia : kLowMedia, voice.bus);
            record.node.props.push_back(bankgen::PropI(58, 0)); // loops for ever
            if (voice.volumeDb != 0.0f) record.node.props.push_back(bankgen::PropF(0, voice.volumeDb));
            builder.Add(record);
            builder.Add(PlayAction(play, sound, kBank));
            builder.Add(bankgen::EventRecord{voice.event, {play}});
        }
        ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kLoudObject), AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::StartOutputCapture(L"dynamics.wav"), AuResultSuccess);
    }

    AuCaptureFile Capture() const { return AuCaptureFile::Read(m_folder / "dynamics.wav"); }
    // Plays the voices for `frames` frames, then stops everything and lets it end; the first frame
    // of the play in the capture.
    size_t Play(std::initializer_list<u32> voices, size_t frames = 10) {
        const size_t from = Capture().Frames() / kFrame;
        for (const u32 v : voices)
            EXPECT_NE(AU::SoundEngine::PostEvent(kVoices[v].event, kObject), 0u);
        for (size_t i = 0; i < frames; ++i)
            EXPECT_TRUE(RenderFrame());
        AU::SoundEngine::StopAll();
        for (size_t i = 0; i < 4; ++i)
            EXPECT_TRUE(RenderFrame());
        return from;
    }
    // The band's level in frame `frame`, in dB against `reference`.
    f64 LevelDb(size_t frame, f64 hz, f64 reference) const {
        return 20.0 * std::log10(Band(Capture(), frame, hz) / reference);
    }
};

// Where a voice of level L comes out of the -20 dB, 4:1 window, the references at 0 dB.
TEST_F(BusDynamicsHeardTest, TheWindowCompressesByItsRatioAndHoldsQuieterVoicesDown) {
    const size_t refs = Play({0, 1});
    const f64 highRef = Band(Capture(), refs + 5, kHigh), lowRef = Band(Capture(), refs + 5, kLow);
    ASSERT_GT(highRef, 0.05);
    ASSERT_GT(lowRef, 0.05);

    // Alone: 14 dB and 6 dB over the threshold leave 3.5 dB and 1.5 dB over it, at full scale.
    const size_t loud = Play({2});
    const size_t quiet = Play({3});
    // Under the threshold the floor holds the window: lifted by 20 dB, nothing compressed.
    const size_t under = Play({4});
    // Together the loud voice holds the quiet one down with it: 8 dB apart, as they were given.
    const size_t both = Play({2, 3});
    // The bus's own volume is applied once, after the window.
    const size_t turnedDown = Play({5, 11});
    // A bus below the window bus is held by the window above it.
    const size_t below = Play({6});
    // Each level holds from the second frame on (the first rises from silence), also in the frames
    // before the bus's gain computer has seen the voice; a quieter voice that starts with a louder
    // one is held down from the frame after, once the computer has taken the louder one's level.
    struct Row {
        const char* name;
        size_t at;
        f64 hz, reference, expectedDb;
        size_t firstFrame = 1;
    } rows[] = {
        {"loud alone", loud, kHigh, highRef, 3.5},
        {"quiet alone", quiet, kLow, lowRef, 1.5},
        {"under the threshold", under, kLow, lowRef, -6.0},
        {"loud with the quiet one", both, kHigh, highRef, 3.5},
        {"quiet under the loud one", both, kLow, lowRef, -4.5, 2},
        {"bus turned down 6 dB", turnedDown, kHigh, highRef, -2.5},
        {"quiet under the loud one, bus turned down", turnedDown, kLow, lowRef, -10.5, 2},
        {"on a bus below the window", below, kHigh, highRef, 3.5},
    };
    for (const Row& row : rows)
        for (size_t f = row.firstFrame; f < 9; ++f)
            EXPECT_NEAR(LevelDb(row.at + f, row.hz, row.reference), row.expectedDb, 0.1)
                << row.name << " frame " << f;
    const f64 held = LevelDb(both + 1, kLow, lowRef);
    EXPECT_TRUE(held > -4.5 && held < 1.5) << held << ": on its way down, in one frame";
    // The ratio the settings give: 8 dB apart going in, 2 dB coming out.
    EXPECT_NEAR(LevelDb(loud + 5, kHigh, highRef) - LevelDb(quiet + 5, kLow, lowRef), 8.0 / kRatio, 0.1);
}

// A window that releases over 0.5 s in decibels: when the loud voice stops, the quiet one comes
// back up to its own level step by step, by the release coefficient of each frame.
TEST_F(BusDynamicsHeardTest, TheQuietVoiceComesBackAtTheReleaseRate) {
    const size_t refs = Play({1});
    const f64 lowRef = Band(Capture(), refs + 5, kLow);
    ASSERT_GT(lowRef, 0.05);

    const size_t from = Capture().Frames() / kFrame;
    EXPECT_NE(AU::SoundEngine::PostEvent(kVoices[7].event, kLoudObject), 0u);
    EXPECT_NE(AU::SoundEngine::PostEvent(kVoices[8].event, kObject), 0u);
    for (size_t i = 0; i < 8; ++i)
        ASSERT_TRUE(RenderFrame());
    EXPECT_NEAR(LevelDb(from + 6, kLow, lowRef), -4.5, 0.1) << "held down by the loud voice";
    // Only the loud voice stops: the quiet one plays on.
    AU::SoundEngine::StopAll(kLoudObject);
    const size_t stopped = Capture().Frames() / kFrame;
    for (size_t i = 0; i < 40; ++i)
        ASSERT_TRUE(RenderFrame());
    // The envelope falls from -9.5 dB to the quiet voice's own -15.5 dB, the gap shrinking by the
    // coefficient exp(-1024 / (0.5 * 48000)) each frame from the first frame after the stop, and
    // the quiet voice comes up by as much: each frame ramps from the last frame's gain to its own.
    const f64 c = std::exp(-1024.0 / (0.5 * 48000.0));
    const auto gain = [&](size_t steps) {
        return std::pow(10.0, (1.5 - 6.0 * std::pow(c, f64(steps))) / 20.0);
    };
    f64 previous = -4.5 - 0.1;
    for (size_t f = 1; f < 38; ++f) {
        const f64 level = LevelDb(stopped + f, kLow, lowRef);
        EXPECT_NEAR(level, 20.0 * std::log10((gain(f - 1) + gain(f)) / 2.0), 0.1) << "frame " << f;
        EXPECT_GT(level, previous) << "rises steadily, frame " << f;
        previous = level;
    }
}

// Settings a bank gets wrong never reach the mix as they are: a threshold that is not a number
// reads 0 dB, a ratio below 0 compresses nothing and an endless release falls at once, so the
// voice plays at its own level; a threshold of 1e30 dB stops at 200 dB, which is silence.
TEST_F(BusDynamicsHeardTest, SettingsOutOfRangeAreMadeSafe) {
    const size_t refs = Play({0});
    const f64 highRef = Band(Capture(), refs + 5, kHigh);
    ASSERT_GT(highRef, 0.05);
    const size_t bad = Play({9});
    const size_t far = Play({10});
    for (size_t f = 1; f < 9; ++f) {
        EXPECT_NEAR(LevelDb(bad + f, kHigh, highRef), -6.0, 0.1) << "frame " << f;
        EXPECT_LT(Band(Capture(), far + f, kHigh), 1e-4) << "frame " << f;
    }
}

} // namespace
} // namespace banktest
