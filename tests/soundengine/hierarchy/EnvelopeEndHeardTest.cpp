// An envelope that stops its voices when it ends, heard in the capture: the voice it shapes ends at
// the envelope's last sample (at audio rate) or with the frame whose value reaches 0 (at control
// rate), in that very frame, and the sounds it does not shape play on. The shaped sound's volume
// follows the envelope from -6 dB at 0 to 0 dB at 1, so that only the stop can silence it.
//
// The capture's sample 0 is the first sample of the frame that takes the posts; the envelope's
// first frame is that frame too, whose sample i holds its value after i + 1 samples.
#include "BankTestSupport.h"

#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuThreads.h"
#include "parameters/AuModulatorMgr.h"
#include "voices/AuInstanceMgr.h"

#include <AuCaptureFile.h>

#include <AU/AuCallback.h>
#include <AU/SoundEngine.h>

#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace banktest {
namespace {

constexpr u32 kBank = 0x4F1;
constexpr u32 kMaster = 0x100, kBus = 0x101;
constexpr u32 kMedia = 0x110;
constexpr u32 kEnvelope = 0x120;
constexpr u32 kShaped = 0x130, kPlain = 0x131, kFading = 0x132;
constexpr u32 kPlayShaped = 0x140, kPlayPlain = 0x141, kPlayFading = 0x142, kPlayShapedLater = 0x143,
              kPlayShapedTwice = 0x144;
// The later play's delay: 10 ms, sample 480 of the frame that takes the post.
constexpr size_t kLater = 480;
// At control rate the envelope runs out this many samples after its start.
constexpr size_t kControlEnd = 12000;
// A game parameter that takes the fading sound from 0 dB at 0 to -120 dB at 1, below the level
// voices are heard at (-96.3 dB).
constexpr u32 kQuiet = 0x160;
constexpr u32 kObject = 10;
constexpr size_t kFrame = 1024;
// The 1 kHz tone's period at 48 kHz: a sound that plays alone at a steady level repeats itself
// exactly after it, the shaped one (whose level falls in its release) does not.
constexpr size_t kPeriod = 48;
constexpr u32 kNoFrame = ~u32{0};

struct EndCase {
    const char* name;
    i32 scope; // 0 kept per voice, 1 kept per play
    bool audioRate;
    // The first silent sample of a shaped voice whose envelope starts with the capture.
    size_t silentFrom;
};

void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

// At audio rate: attack and decay 0, full level for 0.1 s, released in 50 ms: 0 after 7200
// samples, at sample 7199. At control rate attack and decay take 50 ms each (2400 samples, not
// below two frames): the release ends after 12000 samples, inside frame 11, whose end (12288) is
// where the frame's value reaches 0.
std::vector<bankgen::Prop> EnvelopeProps(const EndCase& c) {
    const f32 ramp = c.audioRate ? 0.0f : 0.05f;
    return {bankgen::PropI(0, c.scope), bankgen::PropI(1, 1),     bankgen::PropF(9, ramp),
            bankgen::PropF(10, 50.0f),  bankgen::PropF(11, ramp), bankgen::PropF(12, 100.0f),
            bankgen::PropF(13, 0.1f),   bankgen::PropF(14, 0.05f)};
}

class EnvelopeEndHeardTest : public RunningEngineTest, public testing::WithParamInterface<EndCase> {
protected:
    EnvelopeEndHeardTest() : RunningEngineTest("torvik_envelope_end") {}

    void Load() {
        bankgen::BankBuilder builder(kBank);
        builder.AddMedia(kMedia, bankgen::MakePcmWave(
                                     bankgen::ToPcm16({bankgen::Sine(1000.0, 1.0, 48000, 0.25)}), 1, 48000));
        builder.Add(bankgen::ModulatorRecord{
            bankgen::HierarchyType::Envelope, kEnvelope, EnvelopeProps(GetParam()), {}, {}});
        AddMasterAndBus(builder, kMaster, kBus);
        bankgen::SoundRecord shaped = BankSound(kShaped, kMedia, kBus);
        shaped.node.props.push_back(bankgen::PropI(58, 0)); // loops for ever
        bankgen::RtpcCurve volume;
        volume.gameParameter = kEnvelope;
        volume.drivingType = 2;
        volume.target = 0;
        volume.curveId = 1;
        volume.points = {bankgen::CurvePoint{0.0f, -6.0f, 4}, bankgen::CurvePoint{1.0f, 0.0f, 4}};
        shaped.node.rtpcs.push_back(volume);
        builder.Add(shaped);
        bankgen::SoundRecord plain = BankSound(kPlain, kMedia, kBus);
        plain.node.props.push_back(bankgen::PropI(58, 0));
        builder.Add(plain);
        // The shaped sound again, whose voice goes virtual below the volume threshold.
        bankgen::SoundRecord fading = shaped;
        fading.id = kFading;
        fading.node.belowThreshold = 2;
        bankgen::RtpcCurve quiet;
        quiet.gameParameter = kQuiet;
        quiet.target = 0;
        quiet.curveId = 2;
        quiet.points = {bankgen::CurvePoint{0.0f, 0.0f, 4}, bankgen::CurvePoint{1.0f, -120.0f, 4}};
        fading.node.rtpcs.push_back(quiet);
        builder.Add(fading);
        builder.Add(PlayAction(0x150, kShaped, kBank));
        builder.Add(PlayAction(0x151, kPlain, kBank));
        builder.Add(PlayAction(0x152, kFading, kBank));
        builder.Add(bankgen::EventRecord{kPlayShaped, {0x150}});
        builder.Add(bankgen::EventRecord{kPlayPlain, {0x151}});
        builder.Add(bankgen::EventRecord{kPlayFading, {0x152}});
        bankgen::ActionRecord later = PlayAction(0x153, kShaped, kBank);
        later.props.push_back(bankgen::PropI(14, 10));
        builder.Add(later);
        builder.Add(bankgen::EventRecord{kPlayShapedLater, {0x153}});
        builder.Add(PlayAction(0x154, kShaped, kBank));
        builder.Add(bankgen::EventRecord{kPlayShapedTwice, {0x150, 0x154}});
        ASSERT_NO_FATAL_FAILURE(LoadImage(Built(builder)));
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    }

    // The frame of the capture in whose pass a play's end was told.
    struct Ending {
        std::atomic<u32> frame{kNoFrame};
        u32 firstFrame = 0; // the audio manager's count at the capture's first frame
    };
    static void OnEnd(AuCallbackType type, AuCallbackInfo* info) {
        if (type != AU_EndOfEvent) return;
        auto* ending = static_cast<Ending*>(info->pCookie);
        // The pass that rendered the frame has counted it.
        ending->frame.store(g_pAudioMgr->FrameCounter() - ending->firstFrame - 1);
    }
    void PostShaped(Ending& ending) {
        CAuMainLock lock;
        ending.firstFrame = m_firstFrame;
        EXPECT_NE(AU::SoundEngine::PostEvent(kPlayShaped, kObject, AU_EndOfEvent, OnEnd, &ending), 0u);
    }
    // The capture starts with the frame that takes the event's post (and the plain sound's, if asked).
    void StartCaptured(u32 event, Ending& ending, bool withPlain = false) {
        CAuMainLock lock;
        m_firstFrame = g_pAudioMgr->FrameCounter();
        EXPECT_EQ(AU::SoundEngine::StartOutputCapture(L"end.wav"), AuResultSuccess);
        if (withPlain) {
            EXPECT_NE(AU::SoundEngine::PostEvent(kPlayPlain, kObject), 0u);
        }
        ending.firstFrame = m_firstFrame;
        EXPECT_NE(AU::SoundEngine::PostEvent(event, kObject, AU_EndOfEvent, OnEnd, &ending), 0u);
    }
    void StartWithBoth(Ending& ending) { StartCaptured(kPlayShaped, ending, true); }

    u32 m_firstFrame = 0;
    // Members: a play that never ends is told so at the engine's Term, after the test's body.
    Ending m_endings[2];
};

// Sample n differs from the same sample a period later wherever the tone of the shaped voice that
// began at `start` is not at a zero crossing: that voice sounds at n.
void ExpectShapedSoundsUpTo(const AuCaptureFile& c, size_t end, size_t start = 0) {
    for (size_t n = end - kPeriod; n < end; ++n) {
        if ((n - start) % (kPeriod / 2) == 0) continue;
        EXPECT_NE(c.At(n, 0), c.At(n + kPeriod, 0)) << "a shaped voice sounds at " << n;
    }
}

// From `from` on for a frame only the plain sound plays: each sample repeats a period later.
void ExpectPlainAloneFrom(const AuCaptureFile& c, size_t from) {
    ASSERT_GE(c.Frames(), from + kFrame + kPeriod);
    ASSERT_GT(Peak(c, from, from + kPeriod), 1000) << "the plain sound plays on";
    for (size_t n = from; n < from + kFrame; ++n)
        ASSERT_EQ(c.At(n, 0), c.At(n + kPeriod, 0))
            << "only the plain sound sounds from " << from << ", not at " << n;
}

TEST_P(EnvelopeEndHeardTest, TheShapedVoiceEndsAtTheEnvelopesEndInThatFrameAndThePlainOnePlaysOn) {
    const EndCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Load());
    Ending& ending = m_endings[0];
    StartWithBoth(ending);
    const u32 endFrame = static_cast<u32>((c.silentFrom - 1) / kFrame);
    for (u32 frame = 0; frame < endFrame + 4; ++frame)
        ASSERT_TRUE(RenderFrame());
    const AuCaptureFile capture = StopCapture("end.wav");
    ASSERT_GT(Peak(capture, 0, kPeriod), 1000) << "both start with the capture";
    ExpectShapedSoundsUpTo(capture, c.silentFrom);
    ExpectPlainAloneFrom(capture, c.silentFrom);
    EXPECT_EQ(ending.frame.load(), endFrame)
        << "the voice is gone with the frame that holds the envelope's end";
}

// A second play of the shaped sound one frame later has its own envelope (kept per voice or per
// play), which the first one's end leaves alone: it sounds to its own end, a frame later.
TEST_P(EnvelopeEndHeardTest, AnotherPlayOfTheShapedSoundEndsOnlyWithItsOwnEnvelope) {
    const EndCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Load());
    Ending& first = m_endings[0];
    Ending& second = m_endings[1];
    StartWithBoth(first);
    ASSERT_TRUE(RenderFrame());
    PostShaped(second);
    const u32 endFrame = static_cast<u32>((c.silentFrom - 1) / kFrame);
    for (u32 frame = 1; frame < endFrame + 5; ++frame)
        ASSERT_TRUE(RenderFrame());
    const AuCaptureFile capture = StopCapture("end.wav");
    ExpectShapedSoundsUpTo(capture, c.silentFrom + kFrame, kFrame);
    ExpectPlainAloneFrom(capture, c.silentFrom + kFrame);
    EXPECT_EQ(first.frame.load(), endFrame);
    EXPECT_EQ(second.frame.load(), endFrame + 1);
}

// A voice that went virtual before its envelope's end (its sound dropped below the level voices are
// heard at after two frames, its node sending such voices to virtual) is not heard and not rendered,
// but it ends all the same, with the frame that holds the envelope's end.
TEST_P(EnvelopeEndHeardTest, AVoiceGoneVirtualEndsWithItsEnvelopeToo) {
    const EndCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Load());
    Ending& ending = m_endings[0];
    StartCaptured(kPlayFading, ending);
    ASSERT_TRUE(RenderFrame());
    ASSERT_TRUE(RenderFrame());
    ASSERT_EQ(AU::SoundEngine::SetRTPCValue(kQuiet, 1.0f, kObject), AuResultSuccess);
    const u32 endFrame = static_cast<u32>((c.silentFrom - 1) / kFrame);
    for (u32 frame = 2; frame < endFrame + 4; ++frame)
        ASSERT_TRUE(RenderFrame());
    const AuCaptureFile capture = StopCapture("end.wav");
    ASSERT_GT(Peak(capture, 0, kPeriod), 1000) << "heard before it went virtual";
    EXPECT_EQ(Peak(capture, 5 * kFrame, capture.Frames()), 0) << "virtual, not heard";
    EXPECT_EQ(ending.frame.load(), endFrame) << "it ends with the frame that holds the envelope's end";
}

// A play that starts inside its frame (10 ms into the frame that takes the post) starts its
// envelope at its own first sample: the envelope's end, and the voice's, come that much later than
// for a play at the frame's start (at audio rate to the sample, at control rate with the frame that
// holds the later end).
TEST_P(EnvelopeEndHeardTest, APlayStartingInsideItsFrameEndsThatMuchLater) {
    const EndCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Load());
    Ending& ending = m_endings[0];
    StartCaptured(kPlayShapedLater, ending, true);
    const size_t silentFrom =
        c.audioRate ? kLater + c.silentFrom : (kLater + kControlEnd + kFrame - 1) / kFrame * kFrame;
    const u32 endFrame = static_cast<u32>((silentFrom - 1) / kFrame);
    for (u32 frame = 0; frame < endFrame + 4; ++frame)
        ASSERT_TRUE(RenderFrame());
    const AuCaptureFile capture = StopCapture("end.wav");
    ExpectShapedSoundsUpTo(capture, silentFrom, kLater);
    ExpectPlainAloneFrom(capture, silentFrom);
    EXPECT_EQ(ending.frame.load(), endFrame);
    if (!c.audioRate) {
        // The attack (2400 samples, its curve at 50 %) from the play's sample, taken per sample in
        // its frame: the period after the voice's own 2 ms rise peaks 133 samples in, where the
        // envelope is at 133 / 2400 and the shaped volume at -6 dB plus that share of the rest. The
        // plain tone, in phase (480 samples are 10 periods), adds its full level; at the sustain
        // both are at full level.
        const f64 shaped = 0.5012 + (1.0 - 0.5012) * 133.0 / 2400.0;
        const f64 early = Peak(capture, kLater + 96, kLater + 144);
        const f64 both = Peak(capture, kLater + 5000, kLater + 5000 + kPeriod);
        EXPECT_NEAR(early / both, (1.0 + shaped) / 2.0, 0.01);
    }
}

// Two voices of one play of the shaped sound, the second of which its envelope does not shape (as
// when the memory for its modulator list could not be had: here its list is let go after the first
// frame). An envelope kept per play ends every voice of the play under its node at its own end's
// sample, the unshaped one too: up to there it sounds at full level; after it nothing does.
class EnvelopeEndPerPlayTest : public EnvelopeEndHeardTest {};

TEST_P(EnvelopeEndPerPlayTest, AVoiceOfThePlayThatTheEnvelopeCouldNotShapeEndsWithIt) {
    const EndCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Load());
    Ending& ending = m_endings[0];
    StartCaptured(kPlayShapedTwice, ending);
    ASSERT_TRUE(RenderFrame());
    {
        CAuMainLock lock;
        CAuPlaybackInstance* first = g_pInstanceMgr->FirstInstance();
        ASSERT_NE(first, nullptr);
        CAuPlaybackInstance* second = first->NextInstance();
        ASSERT_NE(second, nullptr);
        ASSERT_EQ(second->NextInstance(), nullptr);
        auto* list = static_cast<CAuModulatorList*>(second->ModulatorList());
        ASSERT_NE(list, nullptr);
        second->SetModulatorList(nullptr);
        list->ReleaseShared();
    }
    const u32 endFrame = static_cast<u32>((c.silentFrom - 1) / kFrame);
    for (u32 frame = 1; frame < endFrame + 4; ++frame)
        ASSERT_TRUE(RenderFrame());
    const AuCaptureFile capture = StopCapture("end.wav");
    // Both voices are in phase: the unshaped one at full level, the shaped one at -6 dB or more.
    // The unshaped one alone stopped at the start of the end's frame would leave a third of that.
    const size_t endFrameStart = endFrame * kFrame;
    const i32 both = Peak(capture, endFrameStart - 2 * kPeriod, endFrameStart - kPeriod);
    ASSERT_GT(both, 1000);
    EXPECT_GE(Peak(capture, c.silentFrom - kPeriod, c.silentFrom), both * 8 / 10)
        << "the unshaped voice sounds up to the envelope's end";
    for (size_t n = c.silentFrom; n < capture.Frames(); ++n)
        ASSERT_EQ(capture.At(n, 0), 0) << "nothing sounds from the envelope's end on, not at " << n;
    EXPECT_EQ(ending.frame.load(), endFrame) << "the play ends with the frame of the envelope's end";
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvelopeEndHeardTest,
                         testing::Values(EndCase{"KeptPerVoiceAtAudioRate", 0, true, 7199},
                                         EndCase{"KeptPerVoiceAtControlRate", 0, false, 12288},
                                         EndCase{"KeptPerPlayAtAudioRate", 1, true, 7199},
                                         EndCase{"KeptPerPlayAtControlRate", 1, false, 12288}),
                         [](const testing::TestParamInfo<EndCase>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Cases, EnvelopeEndPerPlayTest,
                         testing::Values(EndCase{"KeptPerPlayAtAudioRate", 1, true, 7199},
                                         EndCase{"KeptPerPlayAtControlRate", 1, false, 12288}),
                         [](const testing::TestParamInfo<EndCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace banktest
