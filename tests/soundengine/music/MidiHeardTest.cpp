// A music segment whose MIDI track targets a 1 kHz sound, played by a posted event on the running
// engine: the media's notes are heard at their samples in the capture (F, the capture's sample 0, is
// the first sample of the frame that processes the post). The media run at 93.75 beats per minute
// and 120 ticks per quarter: 4 ticks a frame, 256 samples a tick.
#include "../banks/BankTestSupport.h"

#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuObjectIndex.h"
#include "core/AuRegistryMgr.h"
#include "core/AuThreads.h"
#include "music/AuMidiClipCtx.h"
#include "music/AuMusicEngine.h"
#include "parameters/AuRTPCMgr.h"

#include <AuCaptureFile.h>

#include <AU/AuCallback.h>
#include <AU/MusicEngine.h>
#include <AU/SoundEngine.h>

#include <bankgen/Media.h>
#include <bankgen/Recipe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr u32 kEvent = 0x400;
constexpr u32 kObject = 10;
constexpr size_t kFrame = 1024;
constexpr u32 kTick = 256;
constexpr u32 kEnvelope = 0x900;

struct Fixture {
    std::string events;     // JSON strings, one per event line
    std::string trackProps; // extra track properties
    u32 trackFlags = 4;     // overrides the MIDI target
    std::string mediaTempo = "93.75";
    u32 clipMs = 1000;
    // A second clip of media 7 from `secondAtMs`, the first one then ending there.
    std::string secondEvents = "";
    u32 secondAtMs = 0;
    std::string soundProps = "";
    std::string toneSeconds = "2.0";
    u32 soundBits = 0;
    std::string soundRtpcs = "";
    // When given, the target is container 31 above the sound, with these properties and bits.
    const char* parentProps = nullptr;
    u32 parentBits = 0;
    // An envelope kept per game object (modulator 0x900, from a bank of its own loaded first) that
    // the sound's volume follows.
    bool sharedEnvelope = false;
    // When given, the properties of modulator 0x900 instead of the shared envelope's.
    std::vector<bankgen::Prop> envelope = {};
    u32 ticksPerQuarter = 120;
};

std::string SecondClip(const Fixture& f) {
    if (!f.secondAtMs) return "";
    return R"(, {"source": 7, "playAtMs": )" + std::to_string(f.secondAtMs) + R"(, "sourceDurationMs": )" +
           std::to_string(f.clipMs - f.secondAtMs) + "}";
}

std::string Parent(const Fixture& f) {
    if (!f.parentProps) return "";
    return R"({"type": "randomSequence", "id": 31, "bus": 257, "children": [30], "nodeBits": )" +
           std::to_string(f.parentBits) + R"(, "props": [)" + f.parentProps + "]},";
}

// Segment 10 (93.75 beats per minute) holds MIDI track 11, whose property 56 names sound 30, a
// quiet 1 kHz tone (of 2 s unless told) on bus 257, or the random container 31 above it.
std::string Recipe(const Fixture& f) {
    return R"({
      "bank": "MidiHeard.bnk",
      "media": [
        {"id": 8, "midi": {"ticksPerQuarter": )" +
           std::to_string(f.ticksPerQuarter) + R"(, "tempo": )" + f.mediaTempo + R"(, "events": [)" +
           f.events + R"(]}},
        {"id": 7, "midi": {"ticksPerQuarter": 120, "tempo": 93.75, "events": [)" +
           f.secondEvents + R"(]}},
        {"id": 9, "channels": [{"kind": "sine", "frequency": 1000, "seconds": )" +
           f.toneSeconds + R"(, "amplitude": 0.1}]}],
      "objects": [
        {"type": "bus", "id": 256},
        {"type": "bus", "id": 257, "parent": 256},
        {"type": "sound", "id": 30, "media": 9, "bus": 257, "nodeBits": )" +
           std::to_string(f.soundBits) + R"(, "rtpcs": [)" + f.soundRtpcs + R"(], "props": [)" +
           f.soundProps + R"(]},)" + Parent(f) + R"(
        {"type": "musicTrack", "id": 11, "parent": 10, "bus": 257, "flags": )" +
           std::to_string(f.trackFlags) +
           R"(, "sources": [{"media": 8, "plugin": 16}, {"media": 7, "plugin": 16}],
         "props": [{"id": 56, "int": )" +
           (f.parentProps ? "31" : "30") + "}" + f.trackProps + R"(],
         "clips": [{"source": 8, "playAtMs": 0, "sourceDurationMs": )" +
           std::to_string(f.secondAtMs ? f.secondAtMs : f.clipMs) + R"(})" + SecondClip(f) + R"(]},
        {"type": "musicSegment", "id": 10, "children": [11], "durationMs": )" +
           std::to_string(f.clipMs) + R"(, "tempo": 93.75},
        {"type": "action", "id": 768, "action": "0x0403", "target": 10},
        {"type": "event", "id": 1024, "actions": [768]}
      ]})";
}

class MidiHeardTest : public banktest::RunningEngineTest {
protected:
    MidiHeardTest() : RunningEngineTest("torvik_midi_heard") {}
    void TearDown() override {
        if (m_musicStarted) AuFrameDriver::WhileOutputPlays([] { AU::MusicEngine::Term(); });
        RunningEngineTest::TearDown();
    }
    void Load(const Fixture& fixture) {
        ASSERT_EQ(AU::MusicEngine::Init(nullptr), AuResultSuccess);
        m_musicStarted = true;
        if (fixture.sharedEnvelope || !fixture.envelope.empty()) {
            // Attack 0, held at 100 % until released, released in 20 ms.
            const std::vector<bankgen::Prop> shared = {bankgen::PropI(0, 2),       bankgen::PropF(9, 0.0f),
                                                       bankgen::PropF(10, 50.0f),  bankgen::PropF(11, 0.0f),
                                                       bankgen::PropF(12, 100.0f), bankgen::PropF(13, -1.0f),
                                                       bankgen::PropF(14, 0.02f)};
            bankgen::BankBuilder modulators(0x4E9);
            modulators.Add(bankgen::ModulatorRecord{bankgen::HierarchyType::Envelope,
                                                    kEnvelope,
                                                    fixture.envelope.empty() ? shared : fixture.envelope,
                                                    {},
                                                    {}});
            m_modulatorImage = banktest::Built(modulators);
            AuBankID id = 0;
            ASSERT_EQ(AU::SoundEngine::LoadBank(m_modulatorImage.data(),
                                                static_cast<u32>(m_modulatorImage.size()), AU_INVALID_POOL_ID,
                                                id),
                      AuResultSuccess);
        }
        std::vector<std::string> errors;
        std::optional<bankgen::BankBuilder> builder = bankgen::BuilderFromRecipe(Recipe(fixture), errors);
        ASSERT_TRUE(builder) << errors.front();
        ASSERT_NO_FATAL_FAILURE(LoadImage(banktest::Built(*builder)));
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), AuResultSuccess);
    }
    static void OnCallback(AuCallbackType type, AuCallbackInfo* info) {
        auto* self = static_cast<MidiHeardTest*>(info->pCookie);
        if (type == AU_EndOfEvent) self->m_ends.fetch_add(1);
        if (type == AU_MIDIEvent) self->m_midiEvents.fetch_add(1);
    }
    // Posts with the capture in one hold of the main lock, renders `frames` frames and returns
    // the capture.
    // `between(m)` runs under the main lock before the frame m (from 0) renders; then `ready(m)`,
    // without it, waits for what another thread must post before that frame.
    template <class Between, class Ready>
    AuCaptureFile Play(u32 frames, u32 flags, Between between, Ready ready) {
        {
            CAuMainLock lock;
            EXPECT_EQ(AU::SoundEngine::StartOutputCapture(L"midi.wav"), AuResultSuccess);
            EXPECT_NE(AU::SoundEngine::PostEvent(kEvent, kObject, AU_EndOfEvent | flags, OnCallback, this),
                      0u);
        }
        for (u32 i = 0; i < frames; ++i) {
            if (i > 0) {
                {
                    CAuMainLock lock;
                    between(i);
                }
                ready(i);
            }
            EXPECT_TRUE(RenderFrame());
        }
        return StopCapture("midi.wav");
    }
    template <class Between> AuCaptureFile Play(u32 frames, u32 flags, Between between) {
        return Play(frames, flags, between, [](u32) {});
    }
    AuCaptureFile Play(u32 frames, u32 flags = 0) {
        return Play(frames, flags, [](u32) {});
    }

    bool m_musicStarted = false;
    banktest::Bytes m_modulatorImage;
    std::atomic<u32> m_ends{0};
    std::atomic<u32> m_midiEvents{0};
};

// The spans of samples that sound: [first, last + 1) of each run of non-zero samples, runs closer
// than a period of the tone being one.
std::vector<std::pair<size_t, size_t>> Sounding(const AuCaptureFile& c) {
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t n = 0; n < c.Frames(); ++n) {
        if (c.At(n, 0) == 0) continue;
        if (!runs.empty() && n - runs.back().second < 48)
            runs.back().second = n + 1;
        else
            runs.push_back({n, n + 1});
    }
    return runs;
}

TEST_F(MidiHeardTest, ANoteIsHeardFromItsNoteOnToItsNoteOffToTheSample) {
    ASSERT_NO_FATAL_FAILURE(Load({R"("10 90 3C 64", "40 80 3C 00", "14 meta 2F")", ""}));
    const AuCaptureFile c = Play(30, AU_MIDIEvent);
    const auto runs = Sounding(c);
    ASSERT_EQ(runs.size(), 1u);
    // The tone's first sample is 0 (a sine from phase 0): its second is the first heard.
    EXPECT_LE(runs[0].first, 10 * kTick + 1u);
    EXPECT_GE(runs[0].first, 10 * kTick);
    EXPECT_EQ(runs[0].second, 50 * kTick) << "the voice stops at the note-off's sample";
    EXPECT_EQ(m_midiEvents.load(), 2u) << "the play asked for the routed events";
}

TEST_F(MidiHeardTest, TheSustainPedalHoldsTheNoteUntilItIsReleased) {
    ASSERT_NO_FATAL_FAILURE(
        Load({R"("10 90 3C 64", "10 B0 40 7F", "30 80 3C 00", "10 B0 40 00", "4 meta 2F")", ""}));
    const AuCaptureFile c = Play(30);
    const auto runs = Sounding(c);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_LE(runs[0].first, 10 * kTick + 1u);
    EXPECT_GT(runs[0].second, 50 * kTick);
    EXPECT_GE(runs[0].second, 60 * kTick);
    EXPECT_LE(runs[0].second, 60 * kTick + kFrame) << "released within a frame of the pedal's release";
}

TEST_F(MidiHeardTest, ALoopingClipRepeatsItsNoteEveryLoop) {
    Fixture fixture{R"("10 90 3C 64", "40 80 3C 00", "14 meta 2F")", R"(, {"id": 58, "int": 0})"};
    ASSERT_NO_FATAL_FAILURE(Load(fixture));
    const AuCaptureFile c = Play(45);
    const auto runs = Sounding(c);
    ASSERT_EQ(runs.size(), 3u);
    for (u32 k = 0; k < 3; ++k) {
        EXPECT_GE(runs[k].first, 10 * kTick + 16384u * k) << k;
        EXPECT_LE(runs[k].first, 10 * kTick + 1u + 16384u * k) << k;
        EXPECT_EQ(runs[k].second, 50 * kTick + 16384u * k) << k;
    }
}

// A note-off stops its voice at its own sample wherever it lands in the frame, on the frame's first
// sample as on any other. At 30720 ticks per quarter a tick is one sample: the note-on comes at
// 2560, the note-off at the start of frame 12 (12288) plus the offset.
class MidiNoteOffOffsetTest : public MidiHeardTest, public testing::WithParamInterface<u32> {};

TEST_P(MidiNoteOffOffsetTest, TheNoteEndsAtTheNoteOffsSample) {
    const u32 off = 12 * kFrame + GetParam();
    Fixture fixture{R"("2560 90 3C 64", ")" + std::to_string(off - 2560) + R"( 80 3C 00")", ""};
    fixture.ticksPerQuarter = 30720;
    ASSERT_NO_FATAL_FAILURE(Load(fixture));
    const auto runs = Sounding(Play(16));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_GE(runs[0].first, 2560u);
    EXPECT_LE(runs[0].first, 2561u);
    EXPECT_EQ(runs[0].second, off) << "nothing heard from the note-off's sample on";
}

// The frame's first sample, the second, its middle, its last.
INSTANTIATE_TEST_SUITE_P(Offsets, MidiNoteOffOffsetTest, testing::Values(0u, 1u, 512u, 1023u));

// Notes land on their ticks at any resolution and tempo, wherever a tick falls in the frames: the
// media's own tempo (property 55 keeps it), a note-on at tick `on` and its note-off at tick `off`.
TEST_F(MidiHeardTest, NotesLandOnTheirTicksToTheSampleAtAnyResolution) {
    const struct {
        u16 ticksPerQuarter;
        const char* tempo;
        u32 samplesPerTick;
        u32 on, off;
    } cases[] = {{480, "120", 50, 101, 397}, {96, "120", 250, 13, 61}, {24, "60", 2000, 3, 7}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.ticksPerQuarter);
        Fixture fixture{"\"" + std::to_string(k.on) + " 90 3C 64\", \"" + std::to_string(k.off - k.on) +
                            " 80 3C 00\"",
                        R"(, {"id": 55, "int": 1})", 6, k.tempo};
        fixture.ticksPerQuarter = k.ticksPerQuarter;
        ASSERT_NO_FATAL_FAILURE(Load(fixture));
        const auto runs = Sounding(Play(20));
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_GE(runs[0].first, k.on * k.samplesPerTick);
        EXPECT_LE(runs[0].first, k.on * k.samplesPerTick + 1);
        EXPECT_EQ(runs[0].second, k.off * k.samplesPerTick);
        TearDown();
        m_musicStarted = false;
        SetUp();
    }
}

// The mend of a media tempo that cannot time events: with property 55 set on the track no tempo
// of the music replaces it, the clip does not play and nothing is heard; the frames end.
class MidiBadTempoTest : public MidiHeardTest, public testing::WithParamInterface<const char*> {};

TEST_P(MidiBadTempoTest, UnderATrackThatKeepsTheMediasTempoTheClipPlaysNothing) {
    Fixture fixture{R"("0 90 3C 64", "40 80 3C 00")", R"(, {"id": 55, "int": 1})", 6, GetParam()};
    ASSERT_NO_FATAL_FAILURE(Load(fixture));
    EXPECT_TRUE(Sounding(Play(15)).empty());
}

INSTANTIATE_TEST_SUITE_P(Tempos, MidiBadTempoTest, testing::Values("0", "-1", "\"nan\""));

// With property 55 at 0 the segment's tempo replaces the media's own.
TEST_F(MidiHeardTest, TheSegmentsTempoReplacesTheMediasWhenProperty55IsZero) {
    Fixture fixture{R"("10 90 3C 64", "40 80 3C 00")", "", 4, "0"};
    ASSERT_NO_FATAL_FAILURE(Load(fixture));
    const auto runs = Sounding(Play(20));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].second, 50 * kTick);
}

// Term waits until the audio thread has stopped and let go of the handler's contexts; when the
// audio thread renders nothing, Term stops them itself.
TEST_F(MidiHeardTest, TermReturnsOnceTheHandlersContextsAreStoppedAndUnregistered) {
    for (bool rendering : {true, false}) {
        SCOPED_TRACE(rendering ? "the audio thread renders" : "nothing is rendered");
        ASSERT_EQ(AU::MusicEngine::Init(nullptr), AuResultSuccess);
        std::vector<CAuMidiDelayedCtx*> contexts;
        {
            CAuMainLock lock;
            for (u32 i = 0; i < 3; ++i) {
                CAuMidiDelayedCtx* context = CAuMidiDelayedCtx::Create(nullptr, 0);
                ASSERT_NE(context, nullptr);
                ASSERT_EQ(context->AddEvent(AuMidiEvent{AU_MIDI_NOTE_ON, 0, 60, 100}, 1000.0),
                          AuResultSuccess);
                MidiHandler::Instance()->RegisterContext(context);
                contexts.push_back(context);
            }
        }
        if (rendering)
            AuFrameDriver::WhileOutputPlays([] { AU::MusicEngine::Term(); });
        else
            AU::MusicEngine::Term();
        CAuMainLock lock;
        EXPECT_EQ(MidiHandler::Instance(), nullptr);
        for (CAuMidiDelayedCtx* context : contexts) {
            EXPECT_EQ(context->pListedBy, nullptr);
            EXPECT_TRUE(context->IsFinished());
            EXPECT_EQ(context->RefCount(), 1u);
            context->Release();
        }
    }
}

// Clip A (100 ms) leaves a note sounding; clip B starts at 100 ms on the same target: its first
// note event ends A's note, and the controllers B set before that event, which a starting clip does
// not post, are chased to their latest values.
TEST_F(MidiHeardTest, AClipStartingOnAStoppedClipsTargetEndsItsNotesAndChasesItsOwnControllers) {
    Fixture fixture{R"("10 90 3C 64")", ""};
    fixture.secondAtMs = 100;
    fixture.secondEvents =
        R"("0 B0 07 32", "1 B0 07 46", "1 B1 0A 14", "2 80 3D 00", "36 90 3C 64", "10 80 3C 00")";
    ASSERT_NO_FATAL_FAILURE(Load(fixture));
    const AuCaptureFile c = Play(30);
    const auto runs = Sounding(c);
    ASSERT_EQ(runs.size(), 2u);
    // B begins at 4800; its events land within a tick of their place (B's start is no tick).
    EXPECT_LE(runs[0].first, 10 * kTick + 1u);
    EXPECT_GE(runs[0].second, 4800u + 4 * kTick);
    EXPECT_LE(runs[0].second, 4800u + 5 * kTick + 1u) << "A's note ends at B's first event";
    EXPECT_GE(runs[1].first, 4800u + 40 * kTick);
    EXPECT_LE(runs[1].first, 4800u + 41 * kTick + 1u);
    CAuMainLock lock;
    CAuRegisteredObj* object = g_pRegistryMgr->GetObjAndAddref(kObject);
    ASSERT_NE(object, nullptr);
    AuRTPCKey key(object);
    key.midiChannel = 0;
    f32 value = 0.0f;
    EXPECT_TRUE(g_pRTPCMgr->FindRTPCValue(8, key, value));
    EXPECT_EQ(value, 70.0f) << "the latest value of controller 7";
    key.midiChannel = 1;
    EXPECT_TRUE(g_pRTPCMgr->FindRTPCValue(11, key, value));
    EXPECT_EQ(value, 20.0f);
    object->Release();
}

// The bank that lends a clip its media unloads: once the play has ended, and under a looping
// clip, which is cut at once (its note ends within the frame of the unload) and lets the bank go.
TEST_F(MidiHeardTest, TheBankOfAClipsMediaUnloadsAfterThePlayAndUnderIt) {
    for (const bool looping : {false, true}) {
        SCOPED_TRACE(looping ? "under a looping clip" : "after the play");
        Fixture fixture{R"("10 90 3C 64", "40 80 3C 00", "14 meta 2F")",
                        looping ? R"(, {"id": 58, "int": 0})" : ""};
        // A play of 400 ms ends before frame 26; the second loop's note sounds from frame 18 to 28.
        fixture.clipMs = looping ? 1500 : 400;
        const u32 unloadedAt = looping ? 20 : 26;
        ASSERT_NO_FATAL_FAILURE(Load(fixture));
        m_ends = 0;
        std::atomic<i32> unloaded{-1};
        const auto onUnloaded = [](u32, const void*, AURESULT result, AuMemPoolId, void* cookie) {
            static_cast<std::atomic<i32>*>(cookie)->store(static_cast<i32>(result));
        };
        u32 postedBefore = 0;
        bool asked = false;
        const AuCaptureFile c = Play(
            40, 0,
            [&](u32 frame) {
                if (frame != unloadedAt) return;
                if (!looping) {
                    EXPECT_EQ(m_ends.load(), 1u) << "the play ended first";
                }
                postedBefore = g_pAudioMgr->PostedFrames();
                asked =
                    AU::SoundEngine::UnloadBank(m_bankID, nullptr, onUnloaded, &unloaded) == AuResultSuccess;
                EXPECT_TRUE(asked);
            },
            [&](u32 frame) {
                // The bank thread closes a frame of its own behind the unload's message: the next
                // frame rendered takes it, however late that thread ran.
                if (frame != unloadedAt || !asked) return;
                while (g_pAudioMgr->PostedFrames() == postedBefore)
                    std::this_thread::yield();
            });
        ASSERT_TRUE(RenderUntil([&] { return unloaded.load() != -1; }, 10)) << "the unload never completed";
        EXPECT_EQ(unloaded.load(), static_cast<i32>(AuResultSuccess));
        const auto runs = Sounding(c);
        ASSERT_EQ(runs.size(), looping ? 2u : 1u);
        EXPECT_EQ(runs[0].second, 50 * kTick);
        if (looping) {
            EXPECT_GE(runs[1].second, unloadedAt * kFrame);
            EXPECT_LE(runs[1].second, (unloadedAt + 1) * kFrame) << "the note ends with the unload";
        }
        if (m_musicStarted) AuFrameDriver::WhileOutputPlays([] { AU::MusicEngine::Term(); });
        m_musicStarted = false;
    }
}

// Media the game set and withdraws while a clip plays them: once UnsetMedia has returned, no clip
// reads them (the game frees its block at once) and the clip's note has ended.
TEST_F(MidiHeardTest, MediaTheGameWithdrawsAreReadByNoClipOnceUnsetMediaReturns) {
    const char* events = R"("10 90 3C 64", "160 80 3C 00", "14 meta 2F")";
    std::vector<bankgen::MidiEvent> parsed;
    std::string error;
    ASSERT_TRUE(bankgen::ParseMidiEvents("10 90 3C 64\n160 80 3C 00\n14 meta 2F\n", parsed, error)) << error;
    const bankgen::Bytes media = bankgen::MakeMidi(120, 93.75f, parsed);
    // The game's media come before the bank's copy, set before the bank lists it.
    auto* block = static_cast<u8*>(std::malloc(media.size()));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, media.data(), media.size());
    const AuSourceSettings setting{8, block, static_cast<u32>(media.size())};
    ASSERT_EQ(AU::SoundEngine::SetMedia(&setting, 1), AuResultSuccess);
    ASSERT_NO_FATAL_FAILURE(Load({events, ""}));
    const auto reading = [] {
        CAuTrackNode* track = dynamic_cast<CAuTrackNode*>(g_pIndex->GetNodePtrAndAddRef(11, false));
        u32 count = 0;
        for (CAuMidiClipCtx* clip = track ? track->pFirstMidiClip : nullptr; clip; clip = clip->pNextOfNode)
            count += clip->Reader().IsOpen() && !clip->IsStopped();
        if (track) track->Release();
        return count;
    };
    constexpr u32 kWithdrawn = 15;
    const AuCaptureFile c = Play(30, 0, [&](u32 frame) {
        if (frame == kWithdrawn - 1) {
            EXPECT_EQ(reading(), 1u) << "the clip plays the game's media";
        }
        if (frame != kWithdrawn) return;
        EXPECT_EQ(AU::SoundEngine::UnsetMedia(&setting, 1), AuResultSuccess);
        EXPECT_EQ(reading(), 0u);
        std::memset(block, 0xFF, media.size());
        std::free(block);
        block = nullptr;
    });
    std::free(block);
    const auto runs = Sounding(c);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_LE(runs[0].first, 10 * kTick + 1u);
    EXPECT_GE(runs[0].second, kWithdrawn * kFrame);
    EXPECT_LE(runs[0].second, (kWithdrawn + 1) * kFrame) << "the note ends with the withdrawal";
}

// A level of 0 on the track node closes its clip and ends its notes; the clip's events are then
// dropped, until a level above 0 opens it again.
TEST_F(MidiHeardTest, ALevelOfZeroOnTheTrackSilencesTheClipUntilALevelAboveZero) {
    Fixture fixture{R"("10 90 3C 64", "40 80 3C 00", "14 meta 2F")", R"(, {"id": 58, "int": 0})"};
    fixture.clipMs = 1500;
    ASSERT_NO_FATAL_FAILURE(Load(fixture));
    static const int kOwner = 0;
    CAuTrackNode* track = nullptr;
    {
        CAuMainLock lock;
        track = dynamic_cast<CAuTrackNode*>(g_pIndex->GetNodePtrAndAddRef(11, false));
        ASSERT_NE(track, nullptr);
    }
    const AuCaptureFile c = Play(62, 0, [&](u32 frame) {
        if (frame == 4) track->LevelNotification(0.0f, &kOwner);
        if (frame == 40) track->LevelNotification(1.0f, &kOwner);
    });
    {
        CAuMainLock lock;
        track->Release();
    }
    const auto runs = Sounding(c);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_LE(runs[0].first, 10 * kTick + 1u);
    EXPECT_GE(runs[0].second, 4 * kFrame);
    EXPECT_LE(runs[0].second, 6 * kFrame) << "the note ends within a frame of the level's change";
    // Loops 1 and 2 were closed; loop 3 sounds whole.
    EXPECT_GE(runs[1].first, 10 * kTick + 3 * 16384u);
    EXPECT_LE(runs[1].first, 10 * kTick + 1u + 3 * 16384u);
    EXPECT_EQ(runs[1].second, 50 * kTick + 3 * 16384u);
}

// A clip reads the hierarchy's levels as they stand when it starts: under a muted track it stays
// closed until the track's unmute, and the next loop sounds whole; under a muted segment it stays
// closed.
class MidiMutedTest : public MidiHeardTest, public testing::WithParamInterface<AuUniqueID> {};

TEST_P(MidiMutedTest, AClipStartingUnderAMuteStaysSilentUntilTheUnmute) {
    const AuUniqueID muted = GetParam();
    Fixture fixture{R"("10 90 3C 64", "40 80 3C 00", "14 meta 2F")", R"(, {"id": 58, "int": 0})"};
    fixture.clipMs = 1500;
    ASSERT_NO_FATAL_FAILURE(Load(fixture));
    CAuParameterNode* node = nullptr;
    {
        CAuMainLock lock;
        node = dynamic_cast<CAuParameterNode*>(g_pIndex->GetNodePtrAndAddRef(muted, false));
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->MuteFromAction(nullptr, 0, AuCurveInterpolation_Linear), AuResultSuccess);
    }
    const AuCaptureFile c = Play(46, 0, [&](u32 frame) {
        if (frame == 20 && muted == 11) node->UnmuteFromAction(nullptr, 0, AuCurveInterpolation_Linear);
    });
    {
        CAuMainLock lock;
        node->Release();
    }
    const auto runs = Sounding(c);
    if (muted == 10) {
        EXPECT_TRUE(runs.empty());
        return;
    }
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_GE(runs[0].first, 10 * kTick + 2 * 16384u);
    EXPECT_LE(runs[0].first, 10 * kTick + 1u + 2 * 16384u);
    EXPECT_EQ(runs[0].second, 50 * kTick + 2 * 16384u);
}

// The track (11), the segment above it (10).
INSTANTIATE_TEST_SUITE_P(Nodes, MidiMutedTest, testing::Values(11u, 10u));

// A mute of the segment above the track while its clip plays ends the sounding note from that
// frame (the track has no voices of its own, only the clip); the unmute brings the next loop's
// note back whole.
TEST_F(MidiHeardTest, AMuteAboveTheTrackWhileItsClipPlaysSilencesItsNotesUntilTheUnmute) {
    Fixture fixture{R"("10 90 3C 64", "40 80 3C 00", "14 meta 2F")", R"(, {"id": 58, "int": 0})"};
    fixture.clipMs = 1500;
    ASSERT_NO_FATAL_FAILURE(Load(fixture));
    CAuParameterNode* segment = nullptr;
    {
        CAuMainLock lock;
        segment = dynamic_cast<CAuParameterNode*>(g_pIndex->GetNodePtrAndAddRef(10, false));
        ASSERT_NE(segment, nullptr);
    }
    // Past the segment's end (frame 71): the clip's count on the track ends with it.
    const AuCaptureFile c = Play(80, 0, [&](u32 frame) {
        if (frame == 4) {
            EXPECT_EQ(segment->MuteFromAction(nullptr, 0, AuCurveInterpolation_Linear), AuResultSuccess);
        }
        if (frame == 20) {
            EXPECT_EQ(segment->UnmuteFromAction(nullptr, 0, AuCurveInterpolation_Linear), AuResultSuccess);
        }
    });
    {
        CAuMainLock lock;
        CAuIndexable* track = g_pIndex->GetNodePtrAndAddRef(11, false);
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(static_cast<CAuNodeBase*>(track)->Activity(), nullptr) << "the track still counts a play";
        EXPECT_EQ(segment->Activity(), nullptr);
        track->Release();
        segment->Release();
    }
    const auto runs = Sounding(c);
    ASSERT_EQ(runs.size(), 4u) << "loops 2, 3 and 4 sound";
    EXPECT_LE(runs[0].first, 10 * kTick + 1u);
    EXPECT_GE(runs[0].second, 4 * kFrame);
    EXPECT_LE(runs[0].second, 5 * kFrame) << "the note ends in the frame of the mute";
    // Loop 1's note-on came under the mute; loop 2 sounds whole.
    EXPECT_GE(runs[1].first, 10 * kTick + 2 * 16384u);
    EXPECT_LE(runs[1].first, 10 * kTick + 1u + 2 * 16384u);
    EXPECT_EQ(runs[1].second, 50 * kTick + 2 * 16384u);
}

// How the target's MIDI settings end a note (on at tick 10, off at tick 50) of a tone of 0.1 s,
// 4800 samples: by default its voice stops at the note-off's sample; a sound that plays its loop
// out leaves its loop there and ends with the pass it is in; a sound that plays on note-off, by its
// own settings or by those of the parent that holds them, starts then (only then) and sounds whole.
struct NoteEnd {
    const char* name;
    const char* soundProps;
    u32 bits; // the sound's bit vector: bits 2 to 5 are its flags C bits 0 to 3
    size_t first, end;
    const char* parentProps = nullptr;
    u32 parentBits = 0;
};

void PrintTo(const NoteEnd& c, std::ostream* os) {
    *os << c.name;
}

class MidiNoteEndTest : public MidiHeardTest, public testing::WithParamInterface<NoteEnd> {};

TEST_P(MidiNoteEndTest, TheTargetsMidiSettingsTellHowItsNoteEnds) {
    const NoteEnd& c = GetParam();
    Fixture fixture{R"("10 90 3C 64", "40 80 3C 00", "14 meta 2F")", ""};
    fixture.soundProps = c.soundProps;
    fixture.soundBits = c.bits;
    fixture.parentProps = c.parentProps;
    fixture.parentBits = c.parentBits;
    fixture.toneSeconds = "0.1";
    ASSERT_NO_FATAL_FAILURE(Load(fixture));
    const auto runs = Sounding(Play(20));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_GE(runs[0].first, c.first);
    EXPECT_LE(runs[0].first, c.first + 1u);
    EXPECT_EQ(runs[0].second, c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MidiNoteEndTest,
    testing::Values(NoteEnd{"StoppedAtTheNoteOff", R"({"id": 58, "int": 0})", 0, 10 * kTick, 50 * kTick},
                    NoteEnd{"ItsLoopPlayedOut", R"({"id": 58, "int": 0})",
                            (AU_NODE_C_MIDI_PLAY_SETTINGS | AU_NODE_C_MIDI_PLAY_FLAG) << 2u, 10 * kTick,
                            10 * kTick + 3 * 4800},
                    NoteEnd{"PlayedOnNoteOff", R"({"id": 46, "int": 2})", 0, 50 * kTick, 50 * kTick + 4800},
                    NoteEnd{"PlayedOnNoteOffByTheParentsSettings", "", 0, 50 * kTick, 50 * kTick + 4800,
                            R"({"id": 46, "int": 2})", AU_NODE_C_MIDI_PLAY_SETTINGS << 2u}),
    [](const testing::TestParamInfo<NoteEnd>& info) { return std::string(info.param.name); });

// Two held notes of one game object (one key on two channels, so that no pitch tells them apart)
// share an envelope kept per game object, which their sound's volume follows; the sound plays its loop out on
// note-off, so that its voices outlive their notes. The first note-off (tick 30) ends only its own note: the
// second note keeps its full level until its own note-off (tick 60) and then ends with the pass of its loop
// it is in.
TEST_F(MidiHeardTest, ANoteOffLeavesTheEnvelopeTheOtherHeldNotesShare) {
    Fixture fixture{R"("10 90 3C 64", "10 91 3C 64", "10 80 3C 00", "30 81 3C 00", "14 meta 2F")", ""};
    fixture.soundProps = R"({"id": 58, "int": 0})";
    fixture.soundBits = (AU_NODE_C_MIDI_PLAY_SETTINGS | AU_NODE_C_MIDI_PLAY_FLAG) << 2u;
    fixture.toneSeconds = "0.1";
    fixture.sharedEnvelope = true;
    fixture.soundRtpcs = R"({"gameParameter": 2304, "drivingType": 2, "target": 0,
                             "points": [[0, -96], [1, 0]]})";
    ASSERT_NO_FATAL_FAILURE(Load(fixture));
    const AuCaptureFile c = Play(22);
    const auto runs = Sounding(c);
    ASSERT_FALSE(runs.empty());
    EXPECT_LE(runs.front().first, 10 * kTick + 1u);
    // The second note's loop passes begin at 5120 and last 4800 samples.
    EXPECT_EQ(runs.back().second, 20 * kTick + 3 * 4800u);
    // Past the first note's pass (to 12160) the second sounds alone, at the level the first had
    // alone before the second began.
    const auto peak = [&](size_t from, size_t to) {
        i32 top = 0;
        for (size_t n = from; n < to; ++n)
            top = std::max(top, std::abs(static_cast<i32>(c.At(n, 0))));
        return top;
    };
    const i32 alone = peak(2700, 5100);
    ASSERT_GT(alone, 1000);
    EXPECT_GE(peak(12800, 15300), alone * 9 / 10);
    EXPECT_GE(peak(16000, 19500), alone * 9 / 10);
}

// A target with an initial delay: the note's play waits for it and its voice still stops at the
// note-off's sample; a note-off that comes first drops the waiting play, so nothing sounds.
TEST_F(MidiHeardTest, ADelayedTargetSoundsFromItsDelayAndANoteOffBeforeItDropsThePlay) {
    Fixture fixture{R"("10 90 3C 64", "40 80 3C 00", "20 90 3E 64", "2 80 3E 00", "12 meta 2F")", ""};
    fixture.soundProps = R"({"id": 59, "float": 0.1})"; // 4800 samples, past what is played at once
    ASSERT_NO_FATAL_FAILURE(Load(fixture));
    const auto runs = Sounding(Play(30));
    // The second note (ticks 70 to 72) ends before its delay does.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_GE(runs[0].first, 10 * kTick + 4800u);
    EXPECT_LE(runs[0].first, 10 * kTick + 4801u);
    EXPECT_EQ(runs[0].second, 50 * kTick);
}

// A pause of the music pauses the voices its notes started and the clip's reading; the resume goes
// on where they stood, the note-off then coming as late as the pause lasted: the note keeps its
// whole length, to a sample or two of the pause's and the resume's own steps.
TEST_F(MidiHeardTest, APauseOfTheMusicHoldsTheNotesVoicesAndItsResumeGoesOn) {
    ASSERT_NO_FATAL_FAILURE(Load({R"("10 90 3C 64", "40 80 3C 00", "14 meta 2F")", ""}));
    const auto runs = Sounding(Play(40, 0, [](u32 frame) {
        const AuActionOnEventType action =
            frame == 5 ? AuActionOnEventType_Pause : AuActionOnEventType_Resume;
        if (frame == 5 || frame == 20) {
            EXPECT_EQ(AU::SoundEngine::ExecuteActionOnEvent(kEvent, action, kObject), AuResultSuccess);
        }
    }));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_LE(runs[0].first, 10 * kTick + 1u);
    EXPECT_GE(runs[0].second, 5 * kFrame);
    EXPECT_LE(runs[0].second, 7 * kFrame);
    EXPECT_GE(runs[1].first, 20 * kFrame);
    EXPECT_LE(runs[1].first, 21 * kFrame);
    // Silent from the end of the first run (a frame's end, the pause's last sample ramped to 0)
    // to the resume: the note-off comes that much later.
    const size_t silent = runs[1].first - ((runs[0].second + kFrame - 1) / kFrame) * kFrame;
    EXPECT_EQ(runs[1].second, 50 * kTick + silent);
    const size_t heard = (runs[0].second - runs[0].first) + (runs[1].second - runs[1].first);
    EXPECT_NEAR(static_cast<f64>(heard), 40.0 * kTick, 2.0);
}

// An envelope kept per MIDI note (scope 1) that stops its voices when it ends: attack and decay 0,
// full level for `sustain` seconds, then released in 50 ms. The sound's volume follows it from
// -6 dB at 0 to 0 dB at 1, so that the tone is heard until its voice stops.
std::vector<bankgen::Prop> NoteEnvelope(f32 sustain) {
    return {bankgen::PropI(0, 1),        bankgen::PropI(1, 1),     bankgen::PropF(9, 0.0f),
            bankgen::PropF(10, 50.0f),   bankgen::PropF(11, 0.0f), bankgen::PropF(12, 100.0f),
            bankgen::PropF(13, sustain), bankgen::PropF(14, 0.05f)};
}

constexpr const char* kFollowsTheEnvelope = R"({"gameParameter": 2304, "drivingType": 2, "target": 0,
                                                "points": [[0, -6], [1, 0]]})";
constexpr size_t kRelease = 2400;

// The largest magnitude in [from, to).
i32 Peak(const AuCaptureFile& c, size_t from, size_t to) {
    i32 top = 0;
    for (size_t n = from; n < to && n < c.Frames(); ++n)
        top = std::max(top, std::abs(static_cast<i32>(c.At(n, 0))));
    return top;
}

// Note A (channel 0, tick 10) runs into its envelope's end (its context starts at the note-on's
// sample, 2560, whose value is the envelope's after 1 sample: 0.2 s and 50 ms later it is 0, at
// 14559) long before its note-off (tick 70); note B (channel 1, tick 28, in phase with A; its
// envelope's release would begin at 16768) is held past A's end up to its own note-off (tick 64);
// note C of A's key (tick 66 to tick 78) follows. A stops at its envelope's last sample; B goes on
// alone at its full level to its note-off's sample; A's late note-off closes A, not C, and plays
// nothing: C sounds from its note-on to its own note-off.
TEST_F(MidiHeardTest, AnEnvelopeKeptPerNoteEndsItsNoteAndTheOtherHeldNotesGoOn) {
    Fixture fixture{
        R"("10 90 3C 64", "18 91 3C 64", "36 81 3C 00", "2 90 3C 64", "4 80 3C 00", "8 80 3C 00")", ""};
    fixture.envelope = NoteEnvelope(0.2f);
    fixture.soundRtpcs = kFollowsTheEnvelope;
    ASSERT_NO_FATAL_FAILURE(Load(fixture));
    const AuCaptureFile c = Play(24);
    const auto runs = Sounding(c);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_LE(runs[0].first, 10 * kTick + 1u);
    EXPECT_EQ(runs[0].second, 64 * kTick) << "B ends at its note-off's sample";
    EXPECT_GE(runs[1].first, 66 * kTick);
    EXPECT_LE(runs[1].first, 66 * kTick + 1u);
    EXPECT_EQ(runs[1].second, 78 * kTick) << "C ends at its own note-off's sample, not at A's";
    const i32 alone = Peak(c, 10 * kTick + 48, 28 * kTick);
    ASSERT_GT(alone, 1000);
    // A and B in phase at full level until A's release (from 12160); A's release leaves the sum at
    // no less than 1.5 times one note; B alone after A's voice stopped.
    EXPECT_GE(Peak(c, 11000, 12100), alone * 19 / 10);
    // A's envelope ends in frame 14, at 14559: A sounds up to that sample, B alone (a steady tone,
    // which repeats itself after a period of 48 samples) from it on.
    const size_t envelopeEnd = 10 * kTick + 9600 + kRelease - 1;
    for (size_t n = envelopeEnd - 48; n < envelopeEnd; ++n) {
        if ((n - 10 * kTick) % 24 == 0) continue; // the tone's zero crossings
        EXPECT_NE(c.At(n, 0), c.At(n + 48, 0)) << "A sounds at " << n;
    }
    for (size_t n = envelopeEnd; n < envelopeEnd + kFrame; ++n)
        ASSERT_EQ(c.At(n, 0), c.At(n + 48, 0)) << "B alone from A's envelope's end, not at " << n;
    EXPECT_GE(Peak(c, envelopeEnd, 64 * kTick), alone * 19 / 20) << "B goes on at its full level";
}

// A sound that plays its loop out on note-off (a tone of 0.2 s looping for ever, its passes from
// 2560 every 9600 samples) under an envelope kept per note and held until released: the note-off
// (tick 50, 12800) starts the release, whose end (50 ms later: 0 at 15199, in frame 14) stops the
// voice at that sample, long before the pass it is in would end (21760).
TEST_F(MidiHeardTest, AVoiceThatPlaysItsLoopOutEndsWithItsNotesEnvelopesRelease) {
    Fixture fixture{R"("10 90 3C 64", "40 80 3C 00")", ""};
    fixture.soundProps = R"({"id": 58, "int": 0})";
    fixture.soundBits = (AU_NODE_C_MIDI_PLAY_SETTINGS | AU_NODE_C_MIDI_PLAY_FLAG) << 2u;
    fixture.toneSeconds = "0.2";
    fixture.envelope = NoteEnvelope(-1.0f);
    fixture.soundRtpcs = kFollowsTheEnvelope;
    ASSERT_NO_FATAL_FAILURE(Load(fixture));
    const AuCaptureFile c = Play(24);
    const auto runs = Sounding(c);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_LE(runs[0].first, 10 * kTick + 1u);
    const i32 full = Peak(c, 10 * kTick + 48, 50 * kTick);
    ASSERT_GT(full, 1000);
    const size_t releaseEnd = 50 * kTick + kRelease - 1;
    EXPECT_GE(Peak(c, releaseEnd - 2 * 48, releaseEnd), full * 4 / 10) << "heard to the release's end";
    EXPECT_EQ(runs[0].second, releaseEnd) << "stopped at the release's last sample";
}

// Note A (tick 10) runs into its envelope's end (0 at 14559, in frame 14); note B of the same key
// comes in the next frame (tick 61, 15616), when A's envelope has ended but is not yet let go, and
// A's note-off (tick 64) comes while B sounds. B is a note of its own: its envelope starts again
// from 0, A's late note-off closes A and not B, and B sounds at its full level up to its own
// note-off (tick 74).
TEST_F(MidiHeardTest, ANoteOfTheKeyInTheFrameAfterItsEnvelopesEndIsANewNote) {
    Fixture fixture{R"("10 90 3C 64", "51 90 3C 64", "3 80 3C 00", "10 80 3C 00")", ""};
    fixture.envelope = NoteEnvelope(0.2f);
    fixture.soundRtpcs = kFollowsTheEnvelope;
    ASSERT_NO_FATAL_FAILURE(Load(fixture));
    const AuCaptureFile c = Play(24);
    const auto runs = Sounding(c);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_LE(runs[0].first, 10 * kTick + 1u);
    EXPECT_EQ(runs[0].second, 10 * kTick + 9600 + kRelease - 1) << "A ends at its envelope's last sample";
    EXPECT_GE(runs[1].first, 61 * kTick);
    EXPECT_LE(runs[1].first, 61 * kTick + 1u);
    EXPECT_EQ(runs[1].second, 74 * kTick) << "B ends at its own note-off's sample";
    const i32 full = Peak(c, 10 * kTick + 48, 20 * kTick);
    ASSERT_GT(full, 1000);
    EXPECT_GE(Peak(c, 61 * kTick + 48, 74 * kTick), full * 19 / 20) << "B's envelope starts again";
}

// A note-on inside its frame (tick 10: sample 512 of frame 2) starts the attack of its note's
// envelope at its own sample, not at its frame's first: the tone (whose volume follows the
// envelope from silence at 0 to 0 dB at 1) rises from 2560. At audio rate (an attack of 1000
// samples, a straight line with its curve at 50 %; the decay to the same level takes 0.1 s) the
// peak of each period of the tone is about the envelope's value then; at control rate (attack and
// decay of 4800 samples) the note's frame takes the envelope's values per sample from the note-on
// (a ramp over the frame would already be halfway up at the note's first sample) and ends at its
// value after the note's 512 samples, not after the frame's 1024.
struct AttackCase {
    const char* name;
    f32 attack;
    // The envelope's value at the end of a stretch of the capture, from the note-on.
    size_t from, to;
    f64 value;
};

void PrintTo(const AttackCase& c, std::ostream* out) {
    *out << c.name;
}

class MidiAttackTest : public MidiHeardTest, public testing::WithParamInterface<AttackCase> {};

TEST_P(MidiAttackTest, ANotesEnvelopeStartsAtItsNoteOnsSample) {
    const AttackCase& a = GetParam();
    Fixture fixture{R"("10 90 3C 64", "40 80 3C 00")", ""};
    fixture.envelope = {bankgen::PropI(0, 1),      bankgen::PropI(1, 1),     bankgen::PropF(9, a.attack),
                        bankgen::PropF(10, 50.0f), bankgen::PropF(11, 0.1f), bankgen::PropF(12, 100.0f),
                        bankgen::PropF(13, -1.0f), bankgen::PropF(14, 0.05f)};
    fixture.soundRtpcs = R"({"gameParameter": 2304, "drivingType": 2, "target": 0,
                             "points": [[0, -120], [1, 0]]})";
    ASSERT_NO_FATAL_FAILURE(Load(fixture));
    const AuCaptureFile c = Play(16);
    const size_t note = 10 * kTick;
    EXPECT_EQ(Peak(c, 0, note), 0) << "nothing before the note";
    const i32 full = Peak(c, note + 5000, note + 6000);
    ASSERT_GT(full, 1000);
    const f64 heard = f64(Peak(c, note + a.from, note + a.to)) / full;
    EXPECT_NEAR(heard, a.value, 0.02) << "at " << note + a.to;
}

INSTANTIATE_TEST_SUITE_P(
    Rates, MidiAttackTest,
    // The voice's own rise at its start (2 ms) is over by sample 96. Audio rate: the period before
    // sample 144 of the note reaches about 144 / 1000, the one before 480 about 480 / 1000.
    // Control rate: 144 / 4800 and, at frame 2's end, 512 / 4800; the frame after it ramps from
    // there to 1536 / 4800.
    testing::Values(AttackCase{"ThirdPeriodAtAudioRate", 1000 / 48000.0f, 96, 144, 0.144},
                    AttackCase{"TenthPeriodAtAudioRate", 1000 / 48000.0f, 432, 480, 0.48},
                    AttackCase{"ThirdPeriodAtControlRate", 0.1f, 96, 144, 144.0 / 4800.0},
                    AttackCase{"FrameEndAtControlRate", 0.1f, 464, 512, 512.0 / 4800.0},
                    AttackCase{"NextFrameEndAtControlRate", 0.1f, 1488, 1536, 1536.0 / 4800.0}),
    [](const testing::TestParamInfo<AttackCase>& info) { return std::string(info.param.name); });

} // namespace
