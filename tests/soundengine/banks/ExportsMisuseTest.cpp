// The exported interface called in every wrong way a game can: before the engine runs and after it
// ended, with arguments no call can take, and against banks in the wrong order. Each call answers
// with its result code, and the engine plays on afterwards.
#include "BankTestSupport.h"

#include <AU/IAuStreamMgr.h>
#include <AU/MemoryMgr.h>
#include <AU/MusicEngine.h>
#include <AU/SoundEngine.h>
#include <AU/SoundEngineBanks.h>
#include <AU/StreamMgr.h>

#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace banktest {
namespace {

using namespace AU::SoundEngine;

// Calls the engine's exported functions in wrong ways and checks that each one answers and that
// playback still works. Each case is a table of rows: a label, a lambda that makes one call, and
// the integer it must return. The before-Init fixture runs one fixed table with only the memory
// and stream managers up. The running-engine fixture loads a tone bank and registers kObject,
// feeds wrong arguments, unloads and callbacks, then asks for the tone at its level again. The
// start-order fixture starts and ends the managers and the engine in bad orders, or with settings
// out of range, then starts everything in order and plays the tone. These are namespace-scope
// constants, so the captureless lambdas in the tables can use them directly.
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

// Empty callbacks with the signatures the registration calls take. Their bodies do nothing, so
// registering them adds no work of their own, whatever the call answers.
void NoFrame(bool) {}
void NoBusVolume(AuSpeakerVolumeMatrixCallbackInfo*) {}
void NoMetering(AU::IAuMetering*, AuChannelConfig, AuMeteringFlags) {}
// Takes and ignores all five arguments a bank callback receives. Only its address matters, for the
// callback forms of LoadBank in the before-Init table.
void NoBankCallback(u32, const void*, AURESULT, AuMemPoolId, void*) {}

// One row of a call table. The call's return value is widened to i64, so result codes, playing
// IDs, pointer checks and counts all fit in one column.
struct Row {
    const char* name;
    std::function<i64()> call;
    // Compared exactly. The wrong-argument test is the one exception: a row expecting kNewID there
    // passes on any non-zero result.
    i64 result;
};

// Every export that needs the running engine, as a game would call it with good arguments; each
// answers `result` while the engine is not running.
std::vector<Row> CallsThatNeedTheEngine() {
    // The lambdas capture nothing, so every pointer or reference argument they pass must be
    // reachable without a capture and must outlive the call. Static locals give both, and every
    // call of this function shares them.
    static const AuSoundPosition position{{1, 2, 3}, {0, 0, 1}};
    static const AuListenerPosition listener{{0, 0, 1}, {0, 1, 0}, {0, 0, 0}};
    static const AuAuxSendValue sends[1] = {{5, 1.0f}};
    static const f32 angles[3] = {30, 110, 150};
    static const f32 volumes[2] = {0, 0};
    static const AuUniqueID ids[2] = {1, 2};
    static const char* names[1] = {"x"};
    static const wchar_t* wideNames[1] = {L"x"};
    // A 64-byte zeroed block, 16-aligned, that the SetMedia, UnsetMedia and both in-memory
    // LoadBank rows point at. With the engine not running, each of those rows expects the same
    // refusal whatever the block holds.
    alignas(16) static u8 image[64] = {};
    // Media entry 7, spanning the whole zeroed block.
    static const AuSourceSettings media[1] = {{7, image, sizeof(image)}};
    static const u32 args[1] = {0};
    // Builds a fresh vector of std::function on each call, so each stage of the before-Init test
    // runs freshly made lambdas. Calls that return void are written as (call, 0), so the row only
    // checks that the call returns. Calls that return a pointer become 0 or 1 by comparing with
    // nullptr. PostEvent and similar rows expect 0, the value of no playing ID.
    return {
        {"RenderAudio", [] { return RenderAudio(); }, 2},
        {"Suspend", [] { return Suspend(false); }, 2},
        {"WakeupFromSuspend", [] { return WakeupFromSuspend(); }, 2},
        {"RegisterGlobalCallback", [] { return RegisterGlobalCallback(NoFrame); }, 2},
        {"UnregisterGlobalCallback", [] { return UnregisterGlobalCallback(NoFrame); }, 2},
        {"RegisterBusVolumeCallback", [] { return RegisterBusVolumeCallback(1, NoBusVolume); }, 2},
        {"RegisterBusMeteringCallback",
         [] { return RegisterBusMeteringCallback(1, NoMetering, AU_EnableBusMeter_Peak); }, 2},
        {"CancelEventCallback", [] { return (CancelEventCallback(5), 0); }, 0},
        {"CancelEventCallbackCookie", [] { return (CancelEventCallbackCookie(nullptr), 0); }, 0},
        {"PostEvent", [] { return PostEvent(1u, 5); }, 0},
        {"PostEvent name", [] { return PostEvent("Play", 5); }, 0},
        {"PostEvent wide name", [] { return PostEvent(L"Play", 5); }, 0},
        {"ExecuteActionOnEvent", [] { return ExecuteActionOnEvent(1u, AuActionOnEventType_Stop); }, 2},
        {"ExecuteActionOnEvent name", [] { return ExecuteActionOnEvent("Play", AuActionOnEventType_Pause); },
         2},
        {"SeekOnEvent ms", [] { return SeekOnEvent(1u, 5, 100); }, 2},
        {"SeekOnEvent fraction", [] { return SeekOnEvent(L"Play", 5, 0.5f); }, 2},
        {"PostTrigger", [] { return PostTrigger(1u, 5); }, 2},
        {"PostTrigger name", [] { return PostTrigger("Hit", 5); }, 2},
        {"StopAll", [] { return (StopAll(), 0); }, 0},
        {"StopPlayingID", [] { return (StopPlayingID(9), 0); }, 0},
        {"PlaySourcePlugin", [] { return PlaySourcePlugin(1, 2, 5); }, 0},
        {"StopSourcePlugin", [] { return StopSourcePlugin(1, 2, 9); }, 2},
        {"RegisterGameObj", [] { return RegisterGameObj(5); }, 2},
        {"RegisterGameObj named", [] { return RegisterGameObj(5, "Hero"); }, 2},
        {"UnregisterGameObj", [] { return UnregisterGameObj(5); }, 2},
        {"UnregisterAllGameObj", [] { return UnregisterAllGameObj(); }, 2},
        {"SetPosition", [] { return SetPosition(5, position); }, 2},
        {"SetPositionInternal", [] { return SetPositionInternal(0, position); }, 2},
        // No record can be had: 31, as for a full ring.
        {"SetMultiplePositions", [] { return SetMultiplePositions(5, &position, 1); }, 31},
        {"SetActiveListeners", [] { return SetActiveListeners(5, 1); }, 2},
        {"SetAttenuationScalingFactor", [] { return SetAttenuationScalingFactor(5, 2.0f); }, 2},
        {"SetGameObjectAuxSendValues", [] { return SetGameObjectAuxSendValues(5, sends, 1); }, 2},
        {"SetGameObjectOutputBusVolume", [] { return SetGameObjectOutputBusVolume(5, 0.5f); }, 2},
        {"SetObjectObstructionAndOcclusion",
         [] { return SetObjectObstructionAndOcclusion(5, 0, 0.5f, 0.5f); }, 2},
        {"SetListenerPosition", [] { return SetListenerPosition(listener, 0); }, 2},
        {"SetListenerScalingFactor", [] { return SetListenerScalingFactor(0, 2.0f); }, 2},
        {"SetListenerSpatialization",
         [] {
             // Stereo layout with the two-element zero `volumes` array. The row only checks that
             // the call is refused before the arguments matter.
             return SetListenerSpatialization(0, true, AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO),
                                              volumes);
         },
         2},
        {"SetListenerPipeline", [] { return SetListenerPipeline(0, true, true); }, 2},
        {"AddSecondaryOutput", [] { return AddSecondaryOutput(1, AuAudioOutputType_SecondaryA, 1); }, 2},
        {"RemoveSecondaryOutput", [] { return RemoveSecondaryOutput(1, AuAudioOutputType_SecondaryA); }, 2},
        {"SetSecondaryOutputVolume",
         [] { return SetSecondaryOutputVolume(1, AuAudioOutputType_SecondaryA, 0.5f); }, 2},
        {"SetPanningRule", [] { return SetPanningRule(AuPanningRule_Headphones); }, 2},
        {"SetSpeakerAngles", [] { return SetSpeakerAngles(angles, 3, 10); }, 2},
        {"StartOutputCapture", [] { return StartOutputCapture(L"capture.wav"); }, 2},
        {"StopOutputCapture", [] { return StopOutputCapture(); }, 2},
        {"AddOutputCaptureMarker", [] { return AddOutputCaptureMarker("door"); }, 2},
        {"SetBusEffect", [] { return SetBusEffect(1u, 0, 2); }, 2},
        {"SetBusEffect name", [] { return SetBusEffect("Master", 0, 2); }, 2},
        {"SetActorMixerEffect", [] { return SetActorMixerEffect(1, 0, 2); }, 2},
        {"SetMixer", [] { return SetMixer(L"Master", 2); }, 2},
        {"SetRandomSeed", [] { return (SetRandomSeed(3), 0); }, 0},
        {"GetPanningRule",
         [] {
             // Left uninitialised on purpose: the row only compares the result code, and the test
             // never reads `rule`.
             AuPanningRule rule;
             return GetPanningRule(rule);
         },
         2},
        {"GetSpeakerAngles",
         [] {
             // The count passed in matches the three slots of `out`, so the only reason left for
             // the call to fail is the engine's state.
             f32 out[3];
             u32 count = 3;
             f32 height;
             return GetSpeakerAngles(out, count, height);
         },
         2},
        {"GetSpeakerConfiguration", [] { return i64{GetSpeakerConfiguration().NumChannels()}; }, 0},
        {"GetSourcePlayPosition",
         [] {
             // Starts at 0, so a call that writes nothing still leaves a defined value behind.
             i32 ms = 0;
             return GetSourcePlayPosition(9, &ms);
         },
         2},
        {"GetSourceStreamBuffering",
         [] {
             // Both outputs start defined. Only the call's result is compared.
             i32 ms = 0;
             bool buffering = false;
             return GetSourceStreamBuffering(9, ms, buffering);
         },
         2},
        {"SetState", [] { return SetState(1u, 2u); }, 2},
        {"SetState names", [] { return SetState("Mood", "Calm"); }, 2},
        {"SetSwitch", [] { return SetSwitch(L"Ground", L"Grass", 5); }, 2},
        {"SetRTPCValue", [] { return SetRTPCValue("Speed", 1.0f, 5, 100); }, 2},
        {"SetRTPCValueByPlayingID", [] { return SetRTPCValueByPlayingID(1u, 1.0f, 9); }, 31},
        {"ResetRTPCValue", [] { return ResetRTPCValue(1u, 5); }, 2},
        {"DynamicSequence::Open", [] { return DynamicSequence::Open(5); }, 0},
        {"DynamicSequence::Play", [] { return DynamicSequence::Play(9); }, 2},
        {"DynamicSequence::Close", [] { return DynamicSequence::Close(9); }, 2},
        {"DynamicSequence::LockPlaylist", [] { return i64{DynamicSequence::LockPlaylist(9) != nullptr}; }, 0},
        {"DynamicSequence::UnlockPlaylist", [] { return DynamicSequence::UnlockPlaylist(9); }, 2},
        {"ResolveDialogueEvent", [] { return DynamicDialogue::ResolveDialogueEvent(1u, args, 1); }, 0},
        {"ResolveDialogueEvent name", [] { return DynamicDialogue::ResolveDialogueEvent("Line", names, 1); },
         0},
        {"GetDirectSoundInstance", [] { return i64{AU::GetDirectSoundInstance() != nullptr}; }, 0},
        {"GetEngineXAudio2Interface", [] { return i64{AU::GetEngineXAudio2Interface() != nullptr}; }, 0},
        {"AddPlayerMotionDevice", [] { return AU::MotionEngine::AddPlayerMotionDevice(0, 1, 2); }, 2},
        {"SetPlayerVolume", [] { return (AU::MotionEngine::SetPlayerVolume(0, -3), 0); }, 0},
        // The bank calls.
        {"LoadBank ID", [] { return LoadBank(7u, AU_INVALID_POOL_ID); }, 2},
        {"LoadBank ID callback", [] { return LoadBank(7u, NoBankCallback, nullptr, AU_INVALID_POOL_ID); }, 2},
        {"LoadBank name",
         [] {
             // The by-name and in-memory loads fill `id` on success. It starts at 0 so nothing
             // undefined is left if the call refuses.
             AuBankID id = 0;
             return LoadBank("Init.bnk", AU_INVALID_POOL_ID, id);
         },
         2},
        {"LoadBank wide name callback",
         [] {
             // The wide-name callback form. NoBankCallback and a null cookie are passed only so
             // the overload resolves.
             AuBankID id = 0;
             return LoadBank(L"Init.bnk", NoBankCallback, nullptr, AU_INVALID_POOL_ID, id);
         },
         2},
        {"LoadBank in place",
         [] {
             // The three-argument form uses the image in place. The four-argument form below, with
             // a pool ID, copies it. The later bank test relies on the same split.
             AuBankID id = 0;
             return LoadBank(image, sizeof(image), id);
         },
         2},
        {"LoadBank copied",
         [] {
             // Copied form: same image and size as the in-place row above, plus the invalid pool
             // ID.
             AuBankID id = 0;
             return LoadBank(image, sizeof(image), AU_INVALID_POOL_ID, id);
         },
         2},
        {"UnloadBank", [] { return UnloadBank(7u, nullptr); }, 2},
        {"UnloadBank name callback", [] { return UnloadBank("Init.bnk", nullptr, NoBankCallback, nullptr); },
         2},
        {"PrepareBank", [] { return PrepareBank(AuPreparation_Load, 7u); }, 2},
        {"PrepareEvent", [] { return PrepareEvent(AuPreparation_Load, ids, 2); }, 2},
        {"PrepareEvent names", [] { return PrepareEvent(AuPreparation_Load, wideNames, 1); }, 2},
        {"PrepareGameSyncs", [] { return PrepareGameSyncs(AuPreparation_Load, 0, 1u, ids, 2); }, 2},
        {"PrepareGameSyncs names", [] { return PrepareGameSyncs(AuPreparation_Load, 0, "Mood", names, 1); },
         2},
        {"ClearPreparedEvents", [] { return ClearPreparedEvents(); }, 2},
        {"ClearBanks", [] { return ClearBanks(); }, 2},
        {"CancelBankCallbackCookie", [] { return (CancelBankCallbackCookie(nullptr), 0); }, 0},
        {"SetBankLoadIOSettings", [] { return SetBankLoadIOSettings(10.0f, 50); }, 2},
        {"SetMedia", [] { return SetMedia(media, 1); }, 2},
        {"UnsetMedia", [] { return UnsetMedia(media, 1); }, 2},
        // The music engine's.
        {"MusicEngine::Init", [] { return AU::MusicEngine::Init(nullptr); }, 2},
        {"MusicEngine::GetPlayingSegmentInfo",
         [] {
             // Value-initialised, so the refused call leaves a defined struct.
             AuSegmentInfo info{};
             return AU::MusicEngine::GetPlayingSegmentInfo(9, info);
         },
         2},
        {"MusicEngine::Term", [] { return (AU::MusicEngine::Term(), 0); }, 0},
    };
}

// The memory and stream managers up, the engine not started.
class ExportsBeforeInitTest : public testing::Test {
protected:
    // Starts only the memory and stream managers, with 16 as the argument. ASSERT_NO_FATAL_FAILURE
    // stops the test before any row runs if that start fails.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(AuEngineStarter::StartMemoryAndStreams(16)); }
    // Runs even after a failed assertion. It ends an engine a test left running before stopping
    // the managers, so the next test starts from nothing.
    void TearDown() override {
        if (IsInitialized()) Term();
        AuEngineStarter::StopMemoryAndStreams();
    }
    // Runs the whole table and labels each failure with the stage and the row name. EXPECT_EQ
    // rather than ASSERT means every wrong row in one stage is reported, not just the first.
    static void ExpectEveryCallRefused(const char* when) {
        for (const Row& row : CallsThatNeedTheEngine()) {
            SCOPED_TRACE(std::string(when) + ": " + row.name);
            EXPECT_EQ(row.call(), row.result);
        }
    }
};

// The same table is run three times: before Init, after one Term and after a second Term. It must
// give identical answers each time, so an engine that ran and ended behaves like one that never
// started.
TEST_F(ExportsBeforeInitTest, EveryCallBeforeInitAndAfterTermIsRefusedAndLeavesNothing) {
    // The pool count is read after the refused calls, so any of them that allocated a pool would
    // show here as a count above one.
    ExpectEveryCallRefused("before Init");
    EXPECT_EQ(AU::MemoryMgr::GetNumPools(), 1); // the stream manager's
    // Init with both settings pointers null must succeed. Term right after it means the next stage
    // meets an engine that has run, not one that never started.
    ASSERT_EQ(Init(nullptr, nullptr), AuResultSuccess);
    Term();
    // Term followed by a second Term: the second must leave the engine as the first did, so the
    // third stage expects the same answers again.
    ExpectEveryCallRefused("after Term");
    Term();
    ExpectEveryCallRefused("after a second Term");
    // Still one pool after Init and two Terms, so the engine returned every pool it made.
    EXPECT_EQ(AU::MemoryMgr::GetNumPools(), 1);
}

// IDs of the tone bank's records. They are distinct from each other and from 0xBAD, which the
// tables use as an ID no bank holds.
constexpr u32 kBank = 0x4E1;
constexpr u32 kMaster = 0x100;
constexpr u32 kSound = 0x200;
constexpr u32 kMedia = 0x201;
constexpr u32 kPlay = 0x300;
constexpr u32 kEvent = 0x400;
// kObject is registered in the running-engine SetUp. kNeverRegistered is never passed to
// RegisterGameObj anywhere in these tests.
constexpr u32 kObject = 10;
constexpr u32 kNeverRegistered = 77;
// Any result but 0: a new playing ID.
constexpr i64 kNewID = -1;

// The attenuation record that only the spatial form of ToneBank adds, and that the sound then
// refers to.
constexpr u32 kAttenuation = 0x500;

// A master bus and a looped 1 kHz tone at half scale on it, played by event kEvent; `spatial`
// places it at its game object's position, 0 dB at 0 m to -20 dB at 100 m.
Bytes ToneBank(bool spatial = false) {
    // One bank, kBank, holding media, bus, sound, action and event, so a single LoadBank makes
    // kEvent playable.
    bankgen::BankBuilder builder(kBank);
    // The media is a 1 kHz sine at 48000 Hz, converted to 16-bit PCM and wrapped as a wave under
    // kMedia.
    builder.AddMedia(
        kMedia, bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(1000.0, 0.25, 48000, 0.5)}), 1, 48000));
    // The master bus record. BankSound routes the sound to it by kMaster, and the media test's
    // second bank routes its sound to it as well.
    bankgen::BusRecord master;
    master.id = kMaster;
    builder.Add(master);
    bankgen::SoundRecord sound = BankSound(kSound, kMedia, kMaster);
    sound.node.props.push_back(bankgen::PropI(58, 0));
    // Only the spatial form adds the attenuation record and points the sound's positioning at it.
    // Both are added to the same builder, so the ID resolves inside this bank.
    if (spatial) {
        bankgen::AttenuationRecord attenuation;
        attenuation.id = kAttenuation;
        // One curve, index 0, through two points.
        attenuation.curves = {{0, {{0, 0, 4}, {100, -20, 4}}}};
        builder.Add(attenuation);
        sound.node.positioning.bits = 0x1 | 0x8 | 0x10;
        sound.node.positioning.type3d = 1;
        sound.node.positioning.attenuation = kAttenuation;
    }
    // Each record names the next by ID: kEvent holds kPlay, kPlay plays kSound in kBank, and
    // kSound reads kMedia on kMaster. Posting kEvent therefore reaches the sine.
    builder.Add(sound);
    builder.Add(PlayAction(kPlay, kSound, kBank));
    builder.Add(bankgen::EventRecord{kEvent, {kPlay}});
    // Returns the built image as Bytes, which LoadImage and LoadBank take.
    return Built(builder);
}

// The running-engine fixture. The base class starts the engine, and this SetUp adds the tone bank
// and kObject. m_image and m_bankID are the base-class members the bank tests unload and reload.
class ExportsMisuseTest : public RunningEngineTest {
protected:
    ExportsMisuseTest() : RunningEngineTest("torvik_misuse") {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(RunningEngineTest::SetUp());
        // Loads the non-spatial tone bank. The unload test labels this SetUp load as the copied
        // form.
        ASSERT_NO_FATAL_FAILURE(LoadImage(ToneBank()));
        // kObject is registered here, so the wrong-argument table's "RegisterGameObj twice" row
        // meets an object that is already registered.
        ASSERT_EQ(RegisterGameObj(kObject), AuResultSuccess);
    }

    // The loudest sample of channel 0 over `frames` frames.
    static f32 LoudestOver(u32 frames) {
        std::vector<f32> played;
        for (u32 i = 0; i < frames; ++i)
            if (!RenderFrame(&played)) return -1.0f;
        f32 loudest = 0.0f;
        for (f32 sample : played) {
            // Checked before std::max, because std::max(0.3f, NaN) keeps 0.3: the comparison with
            // NaN is false, so a NaN would otherwise disappear from the peak.
            if (!std::isfinite(sample)) return kInf;
            loudest = std::max(loudest, std::fabs(sample));
        }
        return loudest;
    }
    // The loudest sample of what the audio thread renders once what was posted so far has taken
    // effect: the device's ring still holds the frames rendered before, so those are let through.
    static f32 LoudestAfterLatency(u32 frames = 4) {
        // The result is thrown away. The nine frames only push out what the ring held before, so
        // the measured frames come after everything posted so far.
        LoudestOver(kRingFrames);
        return LoudestOver(frames);
    }
    // After whatever came before: the tone posted now is heard at its level, with nothing left of
    // what played before; then it is stopped and silence follows.
    void ExpectTheToneHeardAgain() {
        // Stops whatever the rows before left playing, so the silence check and the level check
        // that follow measure only the tone posted here.
        StopAll();
        EXPECT_LT(LoudestAfterLatency(), 0.001f) << "something still plays";
        // PostEvent returns 0 when it posts nothing, so a zero ID means the tone could not be
        // posted.
        const AuPlayingID id = PostEvent(kEvent, kObject);
        ASSERT_NE(id, 0u);
        // The tone's peak is 0.5 through the centre pan.
        const f32 heard = LoudestAfterLatency();
        // The bounds 0.3 and 0.4 bracket the peak the tone renders at. Too quiet or too loud both
        // mean something still changes the tone.
        EXPECT_GT(heard, 0.3f);
        EXPECT_LT(heard, 0.4f);
        // Stops the tone by the exact ID just returned, then checks for silence after the ring is
        // flushed.
        StopPlayingID(id);
        EXPECT_LT(LoudestAfterLatency(), 0.001f) << "the tone does not stop";
    }

    // The buffers of the device's ring, and one more.
    static constexpr u32 kRingFrames = 9;
};

// One tone plays under every row, and each row is followed by one rendered frame. Any row that
// leaves the output non-finite or above ±4 fails right there, and at the end the tone must be
// heard again at its level.
TEST_F(ExportsMisuseTest, WrongArgumentsAreRefusedOrDroppedAndTheToneStillPlays) {
    // Static, so the captureless lambdas can reach them. The 5000-character names, narrow and
    // wide, are used as event names, a capture file name and a marker.
    static const std::string longName(5000, 'a');
    static const std::wstring longWide(5000, L'a');
    static const AuSoundPosition nanPosition{{kNaN, 0, 0}, {0, 0, kNaN}};
    static const AuSoundPosition zeroPosition{{0, 0, 0}, {0, 0, 0}};
    static const AuListenerPosition nanListener{{kNaN, 0, 1}, {0, kInf, 0}, {kNaN, kNaN, kNaN}};
    static const AuListenerPosition zeroListener{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    // The second send targets 0xDEAD, a bus the tone bank does not define, with an infinite level.
    static const AuAuxSendValue nanSends[2] = {{5, kNaN}, {0xDEAD, kInf}};
    static const f32 nanAngles[3] = {kNaN, kInf, -kInf};
    static const f32 nanVolumes[8] = {kNaN, kInf, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
    // Two external-source entries with null pointers and zero sizes; the second has an empty wide
    // name. Passed with count 2, so neither gives the event any real media.
    static const AuExternalSourceInfo badSources[2] = {{1, 1, nullptr, nullptr, 0, 0},
                                                       {2, 99, L"", nullptr, 0, 0}};
    static const u32 args[2] = {0, 0};
    // Rows run in order against the same engine, so state one row leaves is what the next row
    // sees. kObject is registered and the tone is playing throughout.
    const std::vector<Row> rows = {
        {"PostEvent unknown", [] { return PostEvent(0xBAD, kObject); }, 0},
        {"PostEvent ID 0", [] { return PostEvent(0u, kObject); }, 0},
        {"PostEvent null name", [] { return PostEvent(static_cast<const char*>(nullptr), kObject); }, 0},
        {"PostEvent empty name", [] { return PostEvent("", kObject); }, 0},
        {"PostEvent long name", [] { return PostEvent(longName.c_str(), kObject); }, 0},
        {"PostEvent long wide name", [] { return PostEvent(longWide.c_str(), kObject); }, 0},
        {"PostEvent never registered", [] { return PostEvent(kEvent, kNeverRegistered); }, kNewID},
        {"PostEvent object 0", [] { return PostEvent(kEvent, 0); }, kNewID},
        {"PostEvent every object", [] { return PostEvent(kEvent, AU_INVALID_GAME_OBJECT); }, kNewID},
        {"PostEvent sources without array", [] { return PostEvent(kEvent, kObject, 0, nullptr, nullptr, 3); },
         0},
        {"PostEvent sources without media",
         [] { return PostEvent(kEvent, kObject, 0, nullptr, nullptr, 2, badSources); }, kNewID},
        {"PostEvent joining a playing ID never given",
         [] { return PostEvent(kEvent, kObject, 0, nullptr, nullptr, 0, nullptr, 0xFFFFFFF0); }, kNewID},
        {"ExecuteActionOnEvent action 99",
         [] { return ExecuteActionOnEvent(kEvent, static_cast<AuActionOnEventType>(99), kObject); }, 1},
        {"ExecuteActionOnEvent curve 99",
         [] {
             // A pause of kEvent on kObject with 100 as the time and a curve value outside the
             // enum.
             return ExecuteActionOnEvent(kEvent, AuActionOnEventType_Pause, kObject, 100,
                                         static_cast<AuCurveInterpolation>(99));
         },
         1},
        {"ExecuteActionOnEvent negative time",
         [] { return ExecuteActionOnEvent(kEvent, AuActionOnEventType_Resume, kObject, -100); }, 1},
        {"ExecuteActionOnEvent unknown", [] { return ExecuteActionOnEvent(0xBAD, AuActionOnEventType_Stop); },
         2},
        {"ExecuteActionOnEvent never registered",
         [] { return ExecuteActionOnEvent(kEvent, AuActionOnEventType_Stop, kNeverRegistered); }, 1},
        {"SeekOnEvent NaN", [] { return SeekOnEvent(kEvent, kObject, kNaN); }, 1},
        {"SeekOnEvent infinite", [] { return SeekOnEvent(kEvent, kObject, kInf); }, 1},
        {"SeekOnEvent fraction below 0", [] { return SeekOnEvent(kEvent, kObject, -0.5f); }, 1},
        {"SeekOnEvent fraction above 1", [] { return SeekOnEvent(kEvent, kObject, 7.0f); }, 1},
        {"SeekOnEvent negative ms", [] { return SeekOnEvent(kEvent, kObject, -5000); }, 1},
        {"SeekOnEvent unknown", [] { return SeekOnEvent(0xBAD, kObject, 10); }, 2},
        {"PostTrigger never registered", [] { return PostTrigger(5u, kNeverRegistered); }, 1},
        {"StopPlayingID never given", [] { return (StopPlayingID(0xFFFFFF00, 50), 1); }, 1},
        {"StopPlayingID curve 99",
         [] { return (StopPlayingID(0xFFFFFF00, 50, static_cast<AuCurveInterpolation>(99)), 1); }, 1},
        {"StopAll never registered", [] { return (StopAll(kNeverRegistered), 1); }, 1},
        {"PlaySourcePlugin unknown", [] { return PlaySourcePlugin(0xBAD, 0xBAD, kObject); }, kNewID},
        {"StopSourcePlugin never given", [] { return StopSourcePlugin(0xBAD, 0xBAD, 0xFFFFFF00); }, 1},
        {"RegisterGameObj twice", [] { return RegisterGameObj(kObject); }, 1},
        {"UnregisterGameObj never registered", [] { return UnregisterGameObj(kNeverRegistered); }, 1},
        {"SetPosition NaN", [] { return SetPosition(kObject, nanPosition); }, 1},
        {"SetPosition zero orientation", [] { return SetPosition(kObject, zeroPosition); }, 1},
        {"SetPosition never registered", [] { return SetPosition(kNeverRegistered, zeroPosition); }, 1},
        {"SetMultiplePositions NaN", [] { return SetMultiplePositions(kObject, &nanPosition, 1); }, 1},
        {"SetMultiplePositions type 9",
         [] { return SetMultiplePositions(kObject, &zeroPosition, 1, static_cast<AuMultiPositionType>(9)); },
         31},
        {"SetActiveListeners never registered", [] { return SetActiveListeners(kNeverRegistered, 3); }, 1},
        {"SetAttenuationScalingFactor infinite", [] { return SetAttenuationScalingFactor(kObject, kInf); },
         1},
        {"SetAttenuationScalingFactor negative", [] { return SetAttenuationScalingFactor(kObject, -1.0f); },
         31},
        {"SetGameObjectAuxSendValues NaN", [] { return SetGameObjectAuxSendValues(kObject, nanSends, 2); },
         1},
        {"SetGameObjectOutputBusVolume NaN", [] { return SetGameObjectOutputBusVolume(kObject, kNaN); }, 1},
        {"SetGameObjectOutputBusVolume infinite", [] { return SetGameObjectOutputBusVolume(kObject, kInf); },
         1},
        {"SetObjectObstructionAndOcclusion NaN",
         [] { return SetObjectObstructionAndOcclusion(kObject, 0, kNaN, kInf); }, 1},
        {"SetObjectObstructionAndOcclusion listener 99",
         [] { return SetObjectObstructionAndOcclusion(kObject, 99, 0.5f, 0.5f); }, 1},
        {"SetListenerPosition NaN", [] { return SetListenerPosition(nanListener, 0); }, 1},
        {"SetListenerPosition zero vectors", [] { return SetListenerPosition(zeroListener, 0); }, 1},
        {"SetListenerPosition listener 99", [] { return SetListenerPosition(zeroListener, 99); }, 1},
        {"SetListenerScalingFactor infinite", [] { return SetListenerScalingFactor(0, kInf); }, 1},
        {"SetListenerScalingFactor listener 99", [] { return SetListenerScalingFactor(99, 2.0f); }, 1},
        {"SetListenerSpatialization NaN volumes",
         [] {
             return SetListenerSpatialization(0, true, AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO),
                                              nanVolumes);
         },
         1},
        {"SetListenerSpatialization listener 99", [] { return SetListenerSpatialization(99, false); }, 1},
        {"SetListenerPipeline listener 99", [] { return SetListenerPipeline(99, false, false); }, 1},
        {"AddSecondaryOutput type 99",
         [] { return AddSecondaryOutput(1, static_cast<AuAudioOutputType>(99), 1); }, 0},
        {"RemoveSecondaryOutput never added",
         [] { return RemoveSecondaryOutput(5, AuAudioOutputType_SecondaryB); }, 1},
        {"SetSecondaryOutputVolume never added",
         [] { return SetSecondaryOutputVolume(5, AuAudioOutputType_SecondaryB, 0.5f); }, 1},
        {"SetSecondaryOutputVolume NaN",
         [] { return SetSecondaryOutputVolume(5, AuAudioOutputType_SecondaryB, kNaN); }, 1},
        {"SetPanningRule rule 99", [] { return SetPanningRule(static_cast<AuPanningRule>(99)); }, 1},
        {"SetSpeakerAngles NaN", [] { return SetSpeakerAngles(nanAngles, 3, 10); }, 1},
        {"SetSpeakerAngles NaN height",
         [] {
             // The angles are valid, so only the NaN height is wrong in this row.
             static const f32 angles[3] = {30, 110, 150};
             return SetSpeakerAngles(angles, 3, kNaN);
         },
         1},
        {"StartOutputCapture empty name", [] { return StartOutputCapture(L""); }, 1},
        {"StartOutputCapture long name", [] { return StartOutputCapture(longWide.c_str()); }, 1},
        {"StartOutputCapture missing folder", [] { return StartOutputCapture(L"no/such/folder/x.wav"); }, 1},
        {"StopOutputCapture none running", [] { return StopOutputCapture(); }, 1},
        {"AddOutputCaptureMarker none running", [] { return AddOutputCaptureMarker(longName.c_str()); }, 1},
        {"SetBusEffect slot 255", [] { return SetBusEffect(kMaster, 255, 0xBAD); }, 1},
        {"SetBusEffect unknown bus", [] { return SetBusEffect(0xBADu, 0, 0xBAD); }, 1},
        {"SetActorMixerEffect slot 255", [] { return SetActorMixerEffect(kSound, 255, 0xBAD); }, 1},
        {"SetMixer unknown", [] { return SetMixer(0xBADu, 0xBAD); }, 1},
        {"GetSpeakerAngles null angles",
         [] {
             // A null output array with count 3. The call must answer rather than write through
             // the null pointer.
             u32 count = 3;
             f32 height = 0;
             return GetSpeakerAngles(nullptr, count, height);
         },
         1},
        {"GetSpeakerAngles count 0",
         [] {
             // -1 works as a sentinel. If the call writes into `angles` despite count 0, the
             // lambda returns -2, which never matches the expected 1, so a write shows up as a
             // failure even when the result code is right.
             f32 angles[1] = {-1};
             u32 count = 0;
             f32 height = 0;
             const AURESULT result = GetSpeakerAngles(angles, count, height);
             return angles[0] == -1 ? i64{result} : -2;
         },
         1},
        {"GetPanningRule output never added",
         [] {
             // Asks for the panning rule of a secondary output with 9 as the device, which no call
             // here ever added.
             AuPanningRule rule;
             return GetPanningRule(rule, AuAudioOutputType_SecondaryA, 9);
         },
         2},
        {"GetSourcePlayPosition never given",
         [] {
             // 0xFFFFFF00 is the playing ID the rows treat as never given. No call in this test
             // passes it to anything that starts a sound.
             i32 ms = 0;
             return GetSourcePlayPosition(0xFFFFFF00, &ms);
         },
         2},
        {"GetSourcePlayPosition null", [] { return GetSourcePlayPosition(1, nullptr); }, 31},
        {"SetVolumeThreshold NaN", [] { return SetVolumeThreshold(kNaN); }, 31},
        {"SetMaxNumVoicesLimit 0", [] { return SetMaxNumVoicesLimit(0); }, 31},
        {"RegisterGlobalCallback null", [] { return RegisterGlobalCallback(nullptr); }, 31},
        {"UnregisterGlobalCallback never registered", [] { return UnregisterGlobalCallback(NoFrame); }, 2},
        {"RegisterBusVolumeCallback unknown bus",
         [] { return RegisterBusVolumeCallback(0xBAD, NoBusVolume); }, 1},
        {"RegisterBusVolumeCallback remove never set",
         [] { return RegisterBusVolumeCallback(0xBAD, nullptr); }, 1},
        {"RegisterCodec null factories", [] { return RegisterCodec(0xBAD, 0xBAD, nullptr, nullptr); }, 31},
        {"RegisterPlugin null factory",
         [] { return RegisterPlugin(AuPluginTypeEffect, 0xBAD, 0xBAD, nullptr, nullptr); }, 31},
        {"SetState unknown group", [] { return SetState(0xBADu, 0xBADu); }, 1},
        {"SetSwitch never registered", [] { return SetSwitch(0xBADu, 0xBADu, kNeverRegistered); }, 1},
        {"SetRTPCValue NaN", [] { return SetRTPCValue(0xBADu, kNaN, kObject); }, 1},
        {"SetRTPCValue infinite", [] { return SetRTPCValue(0xBADu, -kInf, kObject, 100); }, 1},
        {"SetRTPCValue curve 99",
         [] { return SetRTPCValue(0xBADu, 1.0f, kObject, 100, static_cast<AuCurveInterpolation>(99)); }, 1},
        {"SetRTPCValue never registered", [] { return SetRTPCValue(0xBADu, 1.0f, kNeverRegistered); }, 1},
        {"SetRTPCValueByPlayingID never given",
         [] { return SetRTPCValueByPlayingID(0xBADu, 1.0f, 0xFFFFFF00); }, 31},
        {"ResetRTPCValue curve 99",
         [] { return ResetRTPCValue(0xBADu, kObject, 100, static_cast<AuCurveInterpolation>(99)); }, 1},
        {"DynamicSequence::Play never opened", [] { return DynamicSequence::Play(0xFFFFFF00); }, 2},
        {"DynamicSequence::LockPlaylist never opened",
         [] { return i64{DynamicSequence::LockPlaylist(0xFFFFFF00) != nullptr}; }, 0},
        {"DynamicSequence::UnlockPlaylist never locked",
         [] {
             // Opens a sequence on kObject, unlocks a playlist it never locked, then closes it so
             // no sequence outlives the row. The unlock's result is what gets compared.
             const AuPlayingID id = DynamicSequence::Open(kObject);
             const AURESULT result = DynamicSequence::UnlockPlaylist(id);
             DynamicSequence::Close(id);
             return result;
         },
         2},
        {"DynamicSequence::Close twice",
         [] {
             // Opened on an object that was never registered, then closed twice. The second
             // Close's answer is what gets compared.
             const AuPlayingID id = DynamicSequence::Open(kNeverRegistered);
             DynamicSequence::Close(id);
             return DynamicSequence::Close(id);
         },
         2},
        {"DynamicSequence::Open type 9",
         [] {
             // Opened with a sequence type outside the enum. It is closed only if an ID came back,
             // and kNewID accepts any non-zero ID.
             const AuPlayingID id = DynamicSequence::Open(
                 kObject, 0, nullptr, nullptr, static_cast<DynamicSequence::DynamicSequenceType>(9));
             if (id) DynamicSequence::Close(id);
             return i64{id};
         },
         kNewID},
        {"ResolveDialogueEvent null values",
         [] { return DynamicDialogue::ResolveDialogueEvent(1u, nullptr, 2); }, 0},
        {"ResolveDialogueEvent huge count",
         [] { return DynamicDialogue::ResolveDialogueEvent(1u, args, 0xFFFFFFFF); }, 0},
        {"ResolveDialogueEvent null name",
         [] { return DynamicDialogue::ResolveDialogueEvent(static_cast<const char*>(nullptr), nullptr, 0); },
         0},
        {"AddPlayerMotionDevice unknown device",
         [] { return AU::MotionEngine::AddPlayerMotionDevice(0, 0xBAD, 0xBAD); }, 1},
        {"SetPlayerVolume NaN", [] { return (AU::MotionEngine::SetPlayerVolume(0, kNaN), 1); }, 1},
        {"MusicEngine::GetPlayingSegmentInfo never given",
         [] {
             // Zeroed so the refused call leaves a defined struct.
             AuSegmentInfo info{};
             return AU::MusicEngine::GetPlayingSegmentInfo(0xFFFFFF00, info);
         },
         2},
    };
    // The tone starts before the first row, so every row meets a playing voice. ASSERT stops the
    // test if there is nothing to disturb.
    const AuPlayingID playing = PostEvent(kEvent, kObject);
    ASSERT_NE(playing, 0u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row's lambda is called exactly once, and its answer is compared before the frame
        // that follows is rendered.
        const i64 result = row.call();
        if (row.result == kNewID)
            EXPECT_NE(result, 0);
        else
            EXPECT_EQ(result, row.result);
        // The audio thread takes what was posted, and what it plays stays a signal.
        std::vector<f32> played;
        // One frame after each row lets the audio thread take what the row posted. ASSERT stops
        // the loop if rendering fails.
        ASSERT_TRUE(RenderFrame(&played));
        // The test is written negated so NaN counts as bad: fabs(NaN) <= 4 is false, so !false is
        // true. Infinity fails <= 4 in the same way, and so does any sample beyond ±4.
        const size_t bad =
            std::count_if(played.begin(), played.end(), [](f32 v) { return !(std::fabs(v) <= 4.0f); });
        EXPECT_EQ(bad, 0u) << "samples not finite or wild";
    }
    // After all rows the engine must still stop everything, play the tone at its level and stop it
    // by ID.
    ASSERT_NO_FATAL_FAILURE(ExpectTheToneHeardAgain());
}

// Covers both forms of the bank: unloading while the tone plays silences it and drops the event.
// Then a table of bank calls runs in order, and the tone must play again at the end.
TEST_F(ExportsMisuseTest, UnloadingDuringAPlaySilencesItAndTheBankComesBack) {
    // The bank as SetUp loaded it (copied), then used in place, where the voice reads the image.
    const struct {
        const char* name;
        const void* memory;
    } forms[] = {{"copied", nullptr}, {"in place", m_image.data()}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        // Only the in-place form loads here. By this point the copied form's pass has unloaded the
        // copy, so this load does not meet a bank that is already loaded.
        if (form.memory) {
            AuBankID id = 0;
            ASSERT_EQ(LoadBank(m_image.data(), static_cast<u32>(m_image.size()), id), AuResultSuccess);
        }
        ASSERT_NE(PostEvent(kEvent, kObject), 0u);
        // The tone must be heard before the unload, so the silence afterwards shows the unload
        // stopped it.
        ASSERT_GT(LoudestAfterLatency(), 0.3f);
        // Preset to a value other than success, so a lambda that never ran fails the check below.
        AURESULT unloaded = AuResultNotImplemented;
        // The unload waits for the voices of its sounds to let go, which takes rendered frames.
        AuFrameDriver::WhileOutputPlays([&] { unloaded = UnloadBank(m_bankID, form.memory); });
        // m_bankID is used for both forms. It is the same image, and only the second argument
        // tells the two apart.
        EXPECT_EQ(unloaded, AuResultSuccess);
        EXPECT_LT(LoudestAfterLatency(), 0.001f);
        // With the bank gone, kEvent no longer resolves, so posting it yields no playing ID.
        EXPECT_EQ(PostEvent(kEvent, kObject), 0u);
    }
    // The rows depend on their order. Both forms are unloaded, so the three unloads answer
    // BankNotLoaded. "reload" brings the copy back, which makes "load twice" answer
    // BankAlreadyLoaded. The in-place load and unload then come and go beside it. The copy stays
    // loaded, so the closing tone check can post kEvent.
    const struct {
        const char* name;
        std::function<AURESULT()> call;
        AURESULT result;
    } rows[] = {
        {"unload again", [&] { return UnloadBank(m_bankID, nullptr); }, AuResultBankNotLoaded},
        {"unload again in place", [&] { return UnloadBank(m_bankID, m_image.data()); },
         AuResultBankNotLoaded},
        {"unload by a name never loaded", [] { return UnloadBank("Never", nullptr); }, AuResultBankNotLoaded},
        {"unload with a null name", [] { return UnloadBank(static_cast<const char*>(nullptr), nullptr); },
         AuResultBankNotLoaded},
        {"reload",
         [&] {
             // Copied form, because it passes the pool ID.
             AuBankID id = 0;
             return LoadBank(m_image.data(), static_cast<u32>(m_image.size()), AU_INVALID_POOL_ID, id);
         },
         AuResultSuccess},
        {"load twice",
         [&] {
             // The same call as "reload". The copy that row loaded is still there, so this one is
             // answered BankAlreadyLoaded.
             AuBankID id = 0;
             return LoadBank(m_image.data(), static_cast<u32>(m_image.size()), AU_INVALID_POOL_ID, id);
         },
         AuResultBankAlreadyLoaded},
        // An image in place is a bank of its own, unloaded by its address.
        {"load in place while the copy is loaded",
         [&] {
             // In-place form at the same address. It is answered Success even though the copy of
             // the same image is loaded.
             AuBankID id = 0;
             return LoadBank(m_image.data(), static_cast<u32>(m_image.size()), id);
         },
         AuResultSuccess},
        {"unload the one in place", [&] { return UnloadBank(m_bankID, m_image.data()); }, AuResultSuccess},
        {"load a null image copied",
         [] {
             // A null image with a non-zero size is answered BadHeader, not a crash.
             AuBankID id = 0;
             return LoadBank(nullptr, 4096, AU_INVALID_POOL_ID, id);
         },
         AuResultBadHeader},
        {"load an image of size 0 copied",
         [&] {
             // A real image with size 0 gets the same answer as a null one.
             AuBankID id = 0;
             return LoadBank(m_image.data(), 0, AU_INVALID_POOL_ID, id);
         },
         AuResultBadHeader},
        {"load into a pool that does not exist",
         [] {
             AuBankID id = 0;
             // Built by FullBank rather than taken from m_image, which is already loaded. Pool 999
             // is passed, a pool ID none of these tests creates.
             const Bytes other = FullBank();
             return LoadBank(other.data(), static_cast<u32>(other.size()), 999, id);
         },
         AuResultNoMemory},
        {"load a file that is not there",
         [] {
             AuBankID id = 0;
             // The name form with a file this test never writes.
             return LoadBank("Missing.bnk", AU_INVALID_POOL_ID, id);
         },
         AuResultFileNotFound},
        {"load with a null name",
         [] {
             AuBankID id = 0;
             return LoadBank(static_cast<const char*>(nullptr), AU_INVALID_POOL_ID, id);
         },
         AuResultFileNotFound},
        {"prepare a bank never loaded", [] { return PrepareBank(AuPreparation_Unload, 0xBADu); },
         AuResultSuccess},
        {"unprepare an unknown event",
         [] {
             // One known event and one unknown in the same call. The unknown one makes the whole
             // call answer IDNotFound.
             static const AuUniqueID events[2] = {kEvent, 0xBAD};
             return PrepareEvent(AuPreparation_Unload, events, 2);
         },
         AuResultIDNotFound},
        {"set media without memory",
         [] {
             // Media 7 with a null pointer but a size of 100.
             static const AuSourceSettings media[1] = {{7, nullptr, 100}};
             return SetMedia(media, 1);
         },
         AuResultFail},
        {"unset media never set",
         [] {
             // Taking back an ID never set answers Success. The sixteen zero bytes only give the
             // entry a real address.
             static const u8 bytes[16] = {};
             static const AuSourceSettings media[1] = {{0xBAD, bytes, sizeof(bytes)}};
             return UnsetMedia(media, 1);
         },
         AuResultSuccess},
        {"load throughput NaN", [] { return SetBankLoadIOSettings(kNaN, 50); }, AuResultInvalidParameter},
        {"load priority 101", [] { return SetBankLoadIOSettings(10.0f, 101); }, AuResultInvalidParameter},
    };
    // Each row runs once, in the order listed, and is labelled by its name.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), row.result);
    }
    // The copy loaded by "reload" is still loaded, so the tone can be posted and heard.
    ASSERT_NO_FATAL_FAILURE(ExpectTheToneHeardAgain());
}

// What the bank callbacks of one test did, on the bank thread.
struct CallbackCalls {
    std::mutex lock;
    std::condition_variable changed;
    const Bytes* image = nullptr;
    AuBankID bankID = 0;
    std::vector<AURESULT> results; // each callback's own result, then what its calls answered
    // Set only by OnReloaded. The test polls it through Reloaded() while rendering.
    bool reloaded = false;

    // Appends under the lock but does not notify. OnLoaded notifies right after, and OnUnloaded's
    // results are read only once Reloaded() turns true.
    void Add(std::initializer_list<AURESULT> more) {
        std::lock_guard guard(lock);
        results.insert(results.end(), more);
    }
    // Read under the same lock OnReloaded writes it under, so this can be polled from the
    // rendering loop.
    bool Reloaded() {
        std::lock_guard guard(lock);
        return reloaded;
    }
};

// The load's callback calls every synchronous form again and posts the tone.
void OnLoaded(u32, const void*, AURESULT result, AuMemPoolId, void* cookie) {
    auto* calls = static_cast<CallbackCalls*>(cookie);
    AuBankID id = 0;
    const AURESULT load = LoadBank(calls->image->data(), static_cast<u32>(calls->image->size()), id);
    const AURESULT unload = UnloadBank(calls->bankID, calls->image->data());
    const AURESULT prepare = PrepareBank(AuPreparation_Load, calls->bankID);
    const AuUniqueID event = kEvent;
    const AURESULT prepareEvent = PrepareEvent(AuPreparation_Load, &event, 1);
    const AURESULT clear = ClearBanks();
    // A posted tone becomes AuResultSuccess and a zero ID becomes AuResultFail, so the boolean
    // fits the same vector as the result codes.
    const bool posted = PostEvent(kEvent, kObject) != 0;
    calls->Add({result, load, unload, prepare, prepareEvent, clear, posted ? AuResultSuccess : AuResultFail});
    // Notifies under the lock. The waiter checks its size predicate under the same lock before
    // blocking, so it cannot miss a notify that came first.
    std::lock_guard guard(calls->lock);
    calls->changed.notify_all();
}

// Pushes the reload's result and sets `reloaded` under one lock. Whenever Reloaded() reads true,
// the third result is already in the vector.
void OnReloaded(u32, const void*, AURESULT result, AuMemPoolId, void* cookie) {
    auto* calls = static_cast<CallbackCalls*>(cookie);
    std::lock_guard guard(calls->lock);
    calls->results.push_back(result);
    calls->reloaded = true;
    calls->changed.notify_all();
}

// The unload's callback loads the bank again, queued.
void OnUnloaded(u32, const void*, AURESULT result, AuMemPoolId, void* cookie) {
    auto* calls = static_cast<CallbackCalls*>(cookie);
    AuBankID id = 0;
    const AURESULT queued =
        LoadBank(calls->image->data(), static_cast<u32>(calls->image->size()), OnReloaded, cookie, id);
    calls->Add({result, queued});
}

// Bank callbacks that call back into the engine: the synchronous forms must answer at once instead
// of waiting on the thread they run on, and asynchronous ones queued from a callback must
// complete.
TEST_F(ExportsMisuseTest, BankCallbacksThatCallAgainGetAnswersAndNothingWaitsForEver) {
    CallbackCalls calls;
    calls.image = &m_image;
    calls.bankID = m_bankID;
    // Removes the copy SetUp loaded. After this, the only loaded form of the bank is the one the
    // callback load below creates, which the unload by address removes later.
    ASSERT_EQ(UnloadBank(m_bankID, nullptr), AuResultSuccess);
    AuBankID id = 0;
    ASSERT_EQ(LoadBank(m_image.data(), static_cast<u32>(m_image.size()), OnLoaded, &calls, id),
              AuResultSuccess);
    {
        std::unique_lock guard(calls.lock);
        // Waits for all seven values OnLoaded records. The predicate is checked under the lock
        // before each wait.
        calls.changed.wait(guard, [&] { return calls.results.size() == 7; });
    }
    // Every synchronous form would wait for the bank thread that runs the callback: refused.
    EXPECT_EQ(calls.results, (std::vector<AURESULT>{AuResultSuccess, AuResultFail, AuResultFail, AuResultFail,
                                                    AuResultFail, AuResultFail, AuResultSuccess}));
    // The tone the callback posted plays.
    EXPECT_GT(LoudestAfterLatency(), 0.3f);
    // An unload whose callback queues the load again: the unload waits for the voices, so frames
    // are rendered until the reload is done.
    {
        // Cleared under the lock before the unload, so the vector then holds only the three
        // results of the unload and reload.
        std::lock_guard guard(calls.lock);
        calls.results.clear();
    }
    // Unloads by the image address, which matches the in-place load, with OnUnloaded queuing the
    // reload.
    ASSERT_EQ(UnloadBank(m_bankID, m_image.data(), OnUnloaded, &calls), AuResultSuccess);
    // RenderUntil keeps frames coming until the reload has reported back.
    ASSERT_TRUE(RenderUntil([&] { return calls.Reloaded(); }, kUntilDone));
    {
        std::lock_guard guard(calls.lock);
        // Unload, queued load and reload all answered Success.
        EXPECT_EQ(calls.results, (std::vector<AURESULT>{AuResultSuccess, AuResultSuccess, AuResultSuccess}));
    }
    // The reload left the bank loaded in place from m_image, so kEvent plays again.
    ASSERT_NO_FATAL_FAILURE(ExpectTheToneHeardAgain());
}

// Media the game set and takes back while a sound plays it: the sound stops with the unset, so the
// game may free the memory at once, and a second unset or a set of the same media twice answers.
TEST_F(ExportsMisuseTest, MediaTakenBackWhilePlayingStopsItsSoundFirst) {
    // IDs of a second bank whose sound reads media the game supplies through SetMedia, with none
    // of it in the bank. They are distinct from the tone bank's IDs.
    constexpr u32 kGameMedia = 0x777;
    constexpr u32 kGameSound = 0x210;
    constexpr u32 kGameEvent = 0x410;
    const Bytes wave =
        bankgen::MakePcmWave(bankgen::ToPcm16({bankgen::Sine(1000.0, 2.0, 48000, 0.5)}), 1, 48000);
    bankgen::BankBuilder builder(0x4E2);
    // Media in memory that no bank holds: the game's.
    bankgen::SoundRecord sound = BankSound(kGameSound, kGameMedia, kMaster);
    // The sound is told that its media is not in the bank and how many bytes it spans, which is
    // the size the media handed to SetMedia has.
    sound.source.fromBank = false;
    sound.source.inMemorySize = static_cast<u32>(wave.size());
    builder.Add(sound);
    // Action 0x310 plays the game sound in bank 0x4E2, and event 0x410 holds that action. The
    // sound's bus is kMaster, which is defined in the tone bank loaded in SetUp.
    builder.Add(PlayAction(0x310, kGameSound, 0x4E2));
    builder.Add(bankgen::EventRecord{kGameEvent, {0x310}});
    const Bytes second = Built(builder);
    AuBankID secondID = 0;
    ASSERT_EQ(LoadBank(second.data(), static_cast<u32>(second.size()), AU_INVALID_POOL_ID, secondID),
              AuResultSuccess);
    // std::aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded
    // up to a multiple of 16. For example, 1000 bytes becomes (1015 / 16) * 16 = 1008.
    auto* memory = static_cast<u8*>(std::aligned_alloc(16, (wave.size() + 15) / 16 * 16));
    // Only the wave's bytes are copied. Any padding past them is left unset.
    std::copy(wave.begin(), wave.end(), memory);
    const AuSourceSettings media{kGameMedia, memory, static_cast<u32>(wave.size())};
    ASSERT_EQ(SetMedia(&media, 1), AuResultSuccess);
    // Setting the same media a second time is answered Success too.
    EXPECT_EQ(SetMedia(&media, 1), AuResultSuccess);
    ASSERT_NE(PostEvent(kGameEvent, kObject), 0u);
    ASSERT_GT(LoudestAfterLatency(), 0.3f);
    // The tone must be heard first, so the unset is shown to stop a sound that is really playing.
    // Unsetting a second time is answered Success as well.
    EXPECT_EQ(UnsetMedia(&media, 1), AuResultSuccess);
    EXPECT_EQ(UnsetMedia(&media, 1), AuResultSuccess);
    // The game's memory goes as soon as the unset returns: a voice still reading it is caught.
    std::memset(memory, 0x7F, wave.size());
    std::free(memory);
    // Silence once the unset has returned and the block is gone.
    EXPECT_LT(LoudestAfterLatency(), 0.001f);
    // With the media unset, the event still gets a playing ID, but nothing is heard.
    ASSERT_NE(PostEvent(kGameEvent, kObject), 0u);
    EXPECT_LT(LoudestAfterLatency(), 0.001f);
    // Unloads the second bank while output plays. The EXPECT inside the lambda checks the answer.
    AuFrameDriver::WhileOutputPlays([&] { EXPECT_EQ(UnloadBank(secondID, nullptr), AuResultSuccess); });
    ASSERT_NO_FATAL_FAILURE(ExpectTheToneHeardAgain());
}

// What an end-of-event callback did on the audio thread.
struct EventEnds {
    std::mutex lock;
    AuBankID bankID = 0;
    std::vector<i64> answers; // the synchronous unload's and load's, then the new playing ID
};

// Calls the bank's synchronous forms, which would wait for the audio thread it runs on, and posts
// the event again once.
void OnEventEnd(AuCallbackType type, AuCallbackInfo* info) {
    if (type != AU_EndOfEvent) return;
    auto* ends = static_cast<EventEnds*>(info->pCookie);
    std::lock_guard guard(ends->lock);
    if (!ends->answers.empty()) return;
    AuBankID id = 0;
    // The three answers are stored in a fixed order: unload, load by name, new playing ID. The
    // test checks them by index.
    ends->answers.push_back(UnloadBank(ends->bankID, nullptr));
    ends->answers.push_back(LoadBank("Init.bnk", AU_INVALID_POOL_ID, id));
    ends->answers.push_back(PostEvent(kEvent, kObject));
}

TEST_F(ExportsMisuseTest, AnEventCallbackThatCallsBackIntoTheEngineGetsAnswersAndPlaysAgain) {
    EventEnds ends;
    ends.bankID = m_bankID;
    // Posted with the end-of-event flag, OnEventEnd and &ends as the cookie.
    ASSERT_NE(PostEvent(kEvent, kObject, AU_EndOfEvent, OnEventEnd, &ends), 0u);
    ASSERT_GT(LoudestAfterLatency(), 0.3f);
    // Stopping the event is what ends it, and that ending triggers the callback.
    ASSERT_EQ(ExecuteActionOnEvent(kEvent, AuActionOnEventType_Stop, kObject), AuResultSuccess);
    ASSERT_TRUE(RenderUntil([&] {
        // Read under the callback's lock, because OnEventEnd writes `answers` on another thread.
        std::lock_guard guard(ends.lock);
        return !ends.answers.empty();
    }));
    {
        std::lock_guard guard(ends.lock);
        ASSERT_EQ(ends.answers.size(), 3u);
        // Both synchronous bank calls answer AuResultFail instead of waiting, and the post gives a
        // non-zero ID.
        EXPECT_EQ(ends.answers[0], AuResultFail);
        EXPECT_EQ(ends.answers[1], AuResultFail);
        EXPECT_NE(ends.answers[2], 0);
    }
    // The event the callback posted plays.
    EXPECT_GT(LoudestAfterLatency(), 0.3f);
    // `ends` is a local about to go out of scope. Cancelling its cookie keeps any later callback
    // from touching it.
    CancelEventCallbackCookie(&ends);
    ASSERT_NO_FATAL_FAILURE(ExpectTheToneHeardAgain());
}

// Counts bank callbacks with an atomic increment. They run on another thread, and the total is
// compared with the number of queued loads.
void CountBankCallback(u32, const void*, AURESULT, AuMemPoolId, void* cookie) {
    static_cast<std::atomic<u32>*>(cookie)->fetch_add(1);
}

// Game objects that leave in the same frame as a value ramp or an event was started on them: the
// ramps end with them and hold nothing of theirs afterwards.
TEST_F(ExportsMisuseTest, ObjectsUnregisteredAsTheirValuesStartToRampLeaveNothingBehind) {
    const struct {
        const char* name;
        std::function<void(u32 object)> post;
    } rows[] = {
        {"a ramp on the object", [](u32 object) { SetRTPCValue(7u, 100.0f, object, 500); }},
        {"a reset ramp on the object", [](u32 object) { ResetRTPCValue(7u, object, 500); }},
        {"a ramp on its playing ID",
         [](u32 object) {
             // The event gives a playing ID on object 50, and the ramp is set by that ID instead
             // of by the object.
             const AuPlayingID id = PostEvent(kEvent, object);
             SetRTPCValueByPlayingID(8u, 50.0f, id, 500);
         }},
        {"a ramp bypassing the parameter's own",
         [](u32 object) {
             // An immediate set with the last argument true, then a 500 ms ramp on the same
             // parameter.
             SetRTPCValue(9u, -4.0f, object, 0, AuCurveInterpolation_Linear, true);
             SetRTPCValue(9u, 4.0f, object, 500);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Registering 50 succeeds on every row, because the row before unregistered it.
        ASSERT_EQ(RegisterGameObj(50), AuResultSuccess);
        // Rendering here sends the registration in an earlier frame than the ramp and the
        // unregister.
        ASSERT_TRUE(RenderFrame());
        row.post(50);
        // Right after the post, with no frame in between. The forty frames that follow let
        // anything left of the ramp run.
        ASSERT_EQ(UnregisterGameObj(50), AuResultSuccess);
        // The ramps would run for 500 ms from here.
        for (u32 i = 0; i < 40; ++i)
            ASSERT_TRUE(RenderFrame());
    }
    ASSERT_NO_FATAL_FAILURE(ExpectTheToneHeardAgain());
}

// The any-thread calls from four game threads at once, each on objects of its own and on shared
// ones, wrong arguments among them, while the output plays: every call answers, the audio thread
// takes every record, and afterwards the tone plays as before.
TEST_F(ExportsMisuseTest, FourThreadsCallingAtOnceLeaveTheEngineWhole) {
    constexpr u32 kThreads = 4;
    constexpr u32 kRounds = 150;
    // `wrong` counts failed expectations across threads. `queued` counts the missing-file loads
    // started, and `callbacks` counts their callbacks.
    std::atomic<u32> wrong{0}, callbacks{0}, queued{0};
    std::atomic<bool> done{false};
    // Hashed once here, and each thread compares its own hash of the wide name against it.
    const u32 speed = GetIDFromString("Speed");
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        // `t` is captured by value, so each thread has its own object, 100 to 103. These are
        // distinct from kObject and kNeverRegistered.
        threads.emplace_back([&, t] {
            const u32 object = 100 + t;
            // Counts a failure in the atomic rather than raising an EXPECT on the game thread.
            const auto expect = [&](bool ok) {
                if (!ok) ++wrong;
            };
            for (u32 round = 0; round < kRounds; ++round) {
                // Registered at the start of each round and unregistered at its end, so every
                // round begins with the object unknown.
                expect(RegisterGameObj(object) == AuResultSuccess);
                expect(SetPosition(object, {{f32(round), 0, 0}, {0, 0, 1}}) == AuResultSuccess);
                // Every seventh round, with round % 7 == 0, passes NaN. Round 14 is one of them,
                // and the call must still answer Success.
                expect(SetRTPCValue("Speed", round % 7 ? f32(round) : kNaN, object, 10) == AuResultSuccess);
                expect(SetSwitch(1u, t, object) == AuResultSuccess);
                // Every thread writes the same state group, so these calls contend for it.
                expect(SetState(2u, round) == AuResultSuccess);
                // Rounds where round % 3 == 0, such as 0, 3 and 6, post on the never-registered
                // object. They must still return a playing ID.
                const AuPlayingID id = PostEvent(kEvent, round % 3 ? object : kNeverRegistered);
                expect(id != 0);
                expect(PostEvent(0xBAD, object) == 0);
                // The event of an object never registered is dropped, and its playing ID ends, as
                // soon as the audio thread reaches it.
                const AURESULT byID = SetRTPCValueByPlayingID(3u, 1.0f, id);
                // In a never-registered round such as round 3, InvalidParameter is also allowed,
                // because the audio thread may already have dropped that event.
                expect(byID == AuResultSuccess || (round % 3 == 0 && byID == AuResultInvalidParameter));
                i32 position = 0;
                const AURESULT where = GetSourcePlayPosition(id, &position);
                expect(where == AuResultSuccess || where == AuResultFail);
                // The second argument runs from 0 to 19 with the round.
                StopPlayingID(id, round % 20);
                // Opens a sequence, locks its playlist, appends kSound, unlocks and closes it
                // within the round. Play on the closed ID must answer Fail.
                const AuPlayingID sequence = DynamicSequence::Open(object);
                expect(sequence != 0);
                // A null playlist is counted as a failure, because the sequence was just opened.
                if (DynamicSequence::Playlist* list = DynamicSequence::LockPlaylist(sequence)) {
                    expect(list->Append(kSound));
                    expect(DynamicSequence::UnlockPlaylist(sequence) == AuResultSuccess);
                } else {
                    ++wrong;
                }
                expect(DynamicSequence::Close(sequence) == AuResultSuccess);
                expect(DynamicSequence::Play(sequence) == AuResultFail);
                AuBankID bank = 0;
                // Rounds 0, 25, 50, 75, 100 and 125 queue a load of a file that does not exist.
                // That makes 6 per thread, 24 in all, and each must be answered by a callback.
                if (round % 25 == 0) {
                    expect(LoadBank("Missing.bnk", CountBankCallback, &callbacks, AU_INVALID_POOL_ID, bank) ==
                           AuResultSuccess);
                    ++queued;
                }
                // Cancels a cookie no post used. It must simply return.
                CancelEventCallbackCookie(&wrong);
                expect(GetIDFromString(L"Speed") == speed);
                expect(UnregisterGameObj(object) == AuResultSuccess);
                // Every tenth round also calls RenderAudio from the game thread.
                if (round % 10 == 0) RenderAudio();
            }
        });
    }
    // Joins the game threads on a thread of its own, so the test thread can keep rendering frames
    // the whole time. `done` is set only after every join.
    std::thread closer([&] {
        for (std::thread& thread : threads)
            thread.join();
        done.store(true);
    });
    while (!done.load())
        ASSERT_TRUE(RenderFrame());
    closer.join();
    // Read after `closer` has joined, so every thread has finished counting.
    EXPECT_EQ(wrong.load(), 0u);
    // Waits until every queued load has reported through CountBankCallback, 24 with four threads.
    ASSERT_TRUE(RenderUntil([&] { return callbacks.load() == queued.load(); }, kUntilDone));
    ASSERT_NO_FATAL_FAILURE(ExpectTheToneHeardAgain());
}

// The managers started and ended in every wrong order a game can manage: each step answers with
// its result, and once the stages are back in order the engine plays the tone.
class StartOrderTest : public testing::Test {
protected:
    // Gives each test its own empty folder under the gtest temp directory, named by process ID and
    // test name, so concurrent runs and earlier runs do not share files.
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        m_folder = std::filesystem::path(testing::TempDir()) / "torvik_misuse_order" /
                   std::to_string(getpid()) / info->name();
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        AuFrameDriver::Attach();
    }
    // Stops m_engine even if a case ended in an ASSERT. The process folder is removed only when
    // the test passed, and the error_code overload keeps a failed removal from throwing.
    void TearDown() override {
        m_engine.Stop();
        AuFrameDriver::Detach();
        std::error_code ignored;
        if (!HasFailure()) std::filesystem::remove_all(m_folder.parent_path(), ignored);
    }
    // Init with the frame driver's settings and no platform settings.
    static AURESULT StartEngine() {
        AuInitSettings settings = AuFrameDriver::Settings();
        return Init(&settings, nullptr);
    }
    // Starts the memory manager alone, with 16 as its argument.
    static AURESULT StartMemory() {
        const AuMemoryMgrSettings memory{16};
        return AU::MemoryMgr::Init(&memory);
    }
    // True when Create returned a manager, since Create gives null on failure.
    static bool StartStreams() {
        AuStreamMgrSettings settings;
        AU::StreamMgr::GetDefaultSettings(settings);
        return AU::StreamMgr::Create(settings) != nullptr;
    }
    // The tone, loaded from memory, posted and heard; then the bank goes again.
    void ExpectTheTone() {
        const Bytes image = ToneBank();
        AuBankID id = 0;
        ASSERT_EQ(LoadBank(image.data(), static_cast<u32>(image.size()), AU_INVALID_POOL_ID, id),
                  AuResultSuccess);
        ASSERT_EQ(RegisterGameObj(kObject), AuResultSuccess);
        ASSERT_NE(PostEvent(kEvent, kObject), 0u);
        std::vector<f32> played;
        for (u32 i = 0; i < 12; ++i) {
            // RenderAudio before each frame sends what was posted to the audio thread in time for
            // the frame that follows.
            RenderAudio();
            ASSERT_TRUE(AuFrameDriver::Frame(&played));
        }
        f32 loudest = 0.0f;
        for (f32 v : played)
            loudest = std::max(loudest, std::fabs(v));
        EXPECT_GT(loudest, 0.3f);
        EXPECT_LT(loudest, 0.4f);
        StopAll();
        AuFrameDriver::WhileOutputPlays([&] { EXPECT_EQ(UnloadBank(id, nullptr), AuResultSuccess); });
    }

    // Started at the end of each case and stopped right after, and stopped again in TearDown.
    AuEngineStarter m_engine;
    std::filesystem::path m_folder;
};

// Each case drives the managers out of order. Afterwards the engine, the memory manager and the
// stream manager must all be down, and a normal start must play the tone.
TEST_F(StartOrderTest, EveryStageOutOfOrderAnswersAndTheRightOrderStillPlays) {
    const struct {
        const char* name;
        std::function<void()> steps;
    } cases[] = {
        {"the engine before the memory manager",
         [] {
             // With no memory manager, Init answers MemoryMgrNotReady and leaves the engine down.
             // The stream manager cannot be created either.
             EXPECT_EQ(StartEngine(), AuResultMemoryMgrNotReady);
             EXPECT_FALSE(IsInitialized());
             EXPECT_EQ(AU::StreamMgr::Create(AuStreamMgrSettings{1u << 16}), nullptr);
         }},
        {"the engine before the stream manager",
         [] {
             // With memory but no stream manager, Init answers StreamMgrMissing and leaves no pool
             // behind. The memory manager is ended so the next case starts from nothing.
             ASSERT_EQ(StartMemory(), AuResultSuccess);
             EXPECT_EQ(StartEngine(), AuResultStreamMgrMissing);
             EXPECT_EQ(AU::MemoryMgr::GetNumPools(), 0);
             AU::MemoryMgr::Term();
         }},
        {"each stage twice",
         [] {
             // Each stage is started twice. The second memory start and the second Init answer
             // Fail. A second stream manager Create keeps the first instance, and the music engine
             // accepts two Inits. Each stage is also ended twice.
             ASSERT_EQ(StartMemory(), AuResultSuccess);
             EXPECT_EQ(StartMemory(), AuResultFail);
             ASSERT_TRUE(StartStreams());
             AU::IAuStreamMgr* first = AU::IAuStreamMgr::m_pStreamMgr;
             ASSERT_TRUE(StartStreams());
             EXPECT_EQ(AU::IAuStreamMgr::m_pStreamMgr, first);
             ASSERT_EQ(StartEngine(), AuResultSuccess);
             EXPECT_EQ(StartEngine(), AuResultFail);
             EXPECT_TRUE(IsInitialized());
             ASSERT_EQ(AU::MusicEngine::Init(nullptr), AuResultSuccess);
             EXPECT_EQ(AU::MusicEngine::Init(nullptr), AuResultSuccess);
             AU::MusicEngine::Term();
             AU::MusicEngine::Term();
             Term();
             Term();
             AuEngineStarter::StopMemoryAndStreams();
             AuEngineStarter::StopMemoryAndStreams();
         }},
        {"the music engine ended after the sound engine",
         [] {
             ASSERT_NO_FATAL_FAILURE(AuEngineStarter::StartMemoryAndStreams(16));
             ASSERT_EQ(StartEngine(), AuResultSuccess);
             ASSERT_EQ(AU::MusicEngine::Init(nullptr), AuResultSuccess);
             // The sound engine ends before the music engine that depends on it, and the music
             // engine's Term must still return.
             Term();
             AU::MusicEngine::Term();
             AuEngineStarter::StopMemoryAndStreams();
         }},
        {"the stream manager ended while the engine runs",
         [this] {
             ASSERT_NO_FATAL_FAILURE(AuEngineStarter::StartMemoryAndStreams(16));
             ASSERT_EQ(StartEngine(), AuResultSuccess);
             // Left in place while the engine reads through it; its Term lets go first.
             AU::IAuStreamMgr* const manager = AU::IAuStreamMgr::m_pStreamMgr;
             manager->Destroy();
             EXPECT_EQ(AU::IAuStreamMgr::m_pStreamMgr, manager);
             AuBankID id = 0;
             EXPECT_EQ(LoadBank("Init.bnk", AU_INVALID_POOL_ID, id), AuResultFail) << "no resolver knows it";
             ASSERT_NO_FATAL_FAILURE(ExpectTheTone());
             Term();
             AuEngineStarter::StopMemoryAndStreams();
         }},
        {"the memory manager ended while the engine runs",
         [this] {
             ASSERT_NO_FATAL_FAILURE(AuEngineStarter::StartMemoryAndStreams(16));
             ASSERT_EQ(StartEngine(), AuResultSuccess);
             // Left alone while the engine lives in its pools.
             AU::MemoryMgr::Term();
             EXPECT_TRUE(AU::MemoryMgr::IsInitialized());
             ASSERT_NO_FATAL_FAILURE(ExpectTheTone());
             Term();
             AuEngineStarter::StopMemoryAndStreams();
         }},
        {"ended and started again",
         [] {
             // Two full start and end cycles in a row. The second must succeed just as the first
             // did.
             ASSERT_NO_FATAL_FAILURE(AuEngineStarter::StartMemoryAndStreams(16));
             ASSERT_EQ(StartEngine(), AuResultSuccess);
             Term();
             AuEngineStarter::StopMemoryAndStreams();
             ASSERT_NO_FATAL_FAILURE(AuEngineStarter::StartMemoryAndStreams(16));
             ASSERT_EQ(StartEngine(), AuResultSuccess);
             Term();
             AuEngineStarter::StopMemoryAndStreams();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.steps();
        // Nothing of the case is left: the next start begins from nothing.
        EXPECT_FALSE(IsInitialized());
        EXPECT_FALSE(AU::MemoryMgr::IsInitialized());
        EXPECT_EQ(AU::IAuStreamMgr::m_pStreamMgr, nullptr);
        AuInitSettings settings = AuFrameDriver::Settings();
        // A full start with the test's folder and default device. Then the tone plays and
        // everything stops again.
        ASSERT_NO_FATAL_FAILURE(m_engine.Start(16, m_folder, AuEngineStarter::DefaultDevice(), &settings));
        ASSERT_NO_FATAL_FAILURE(ExpectTheTone());
        m_engine.Stop();
    }
}

// Positions, listener frames and levels that are not numbers, fed to a tone placed in space
// while it plays: what the output plays stays finite, and once the game gives good values again
// the tone is heard where they put it.
TEST_F(ExportsMisuseTest, ValuesThatAreNotNumbersNeverReachTheOutput) {
    // Unloads the non-spatial bank SetUp loaded, while output plays, so the spatial bank can load
    // with the same IDs.
    AuFrameDriver::WhileOutputPlays([&] { ASSERT_EQ(UnloadBank(m_bankID, nullptr), AuResultSuccess); });
    ASSERT_NO_FATAL_FAILURE(LoadImage(ToneBank(true)));
    const AuSoundPosition ahead{{0, 0, 1}, {0, 0, -1}};
    const AuListenerPosition atOrigin{{0, 0, 1}, {0, 1, 0}, {0, 0, 0}};
    ASSERT_EQ(SetPosition(kObject, ahead), AuResultSuccess);
    ASSERT_EQ(SetListenerPosition(atOrigin), AuResultSuccess);
    ASSERT_NE(PostEvent(kEvent, kObject), 0u);
    ASSERT_GT(LoudestAfterLatency(), 0.3f);
    const struct {
        const char* name;
        std::function<AURESULT()> call;
    } rows[] = {
        {"object at NaN",
         [] {
             return SetPosition(kObject, {{kNaN, 0, 1}, {0, 0, -1}});
         }},
        {"object at infinity",
         [] {
             return SetPosition(kObject, {{kInf, 0, -kInf}, {0, 0, -1}});
         }},
        {"object facing NaN",
         [] {
             return SetPosition(kObject, {{0, 0, 1}, {kNaN, kNaN, kNaN}});
         }},
        {"positions with NaN",
         [] {
             static const AuSoundPosition two[2] = {{{kNaN, 0, 1}, {0, 0, -1}}, {{1, 0, 1}, {0, 0, -1}}};
             return SetMultiplePositions(kObject, two, 2, AuMultiPositionType_MultiSources);
         }},
        {"listener at NaN",
         [] {
             return SetListenerPosition({{0, 0, 1}, {0, 1, 0}, {kNaN, 0, 0}});
         }},
        {"listener facing NaN",
         [] {
             return SetListenerPosition({{kNaN, 0, 1}, {0, kNaN, 0}, {0, 0, 0}});
         }},
        {"listener scaled to infinity", [] { return SetListenerScalingFactor(0, kInf); }},
        {"attenuation scaled to infinity", [] { return SetAttenuationScalingFactor(kObject, kInf); }},
        {"output bus volume NaN", [] { return SetGameObjectOutputBusVolume(kObject, kNaN); }},
        {"output bus volume infinite", [] { return SetGameObjectOutputBusVolume(kObject, kInf); }},
        {"obstruction NaN", [] { return SetObjectObstructionAndOcclusion(kObject, 0, kNaN, kNaN); }},
        {"occlusion infinite", [] { return SetObjectObstructionAndOcclusion(kObject, 0, kInf, -kInf); }},
        {"aux sends NaN",
         [] {
             static const AuAuxSendValue sends[1] = {{kMaster, kNaN}};
             return SetGameObjectAuxSendValues(kObject, sends, 1);
         }},
        {"speaker angles NaN",
         [] {
             static const f32 angles[3] = {kNaN, kInf, 110};
             return SetSpeakerAngles(angles, 3, kNaN);
         }},
        {"listener volumes NaN",
         [] {
             static const f32 volumes[2] = {kNaN, kInf};
             return SetListenerSpatialization(0, true, AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO),
                                              volumes);
         }},
        {"seek to NaN", [] { return SeekOnEvent(kEvent, kObject, kNaN); }},
        {"seek to infinity", [] { return SeekOnEvent(kEvent, kObject, -kInf); }},
        {"fade by a curve that is not one",
         [] {
             return ExecuteActionOnEvent(kEvent, AuActionOnEventType_Pause, kObject, 50,
                                         static_cast<AuCurveInterpolation>(99));
         }},
        {"resumed by an action that is not one",
         [] { return ExecuteActionOnEvent(kEvent, static_cast<AuActionOnEventType>(99), kObject); }},
        {"resumed", [] { return ExecuteActionOnEvent(kEvent, AuActionOnEventType_Resume, kObject); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row must answer Success, so these values are taken rather than refused.
        EXPECT_EQ(row.call(), AuResultSuccess);
        std::vector<f32> played;
        // kRingFrames + 2 frames, which is 11. The ring holds 9 older frames, so the last two
        // frames checked carry this row's effect.
        for (u32 i = 0; i < kRingFrames + 2; ++i)
            ASSERT_TRUE(RenderFrame(&played));
        // Negated so NaN counts as bad, in the same way as the wrong-argument test.
        EXPECT_EQ(std::count_if(played.begin(), played.end(), [](f32 v) { return !(std::fabs(v) <= 4.0f); }),
                  0);
    }
    // Good values again: the tone ahead of the listener at its level.
    ASSERT_EQ(SetPosition(kObject, ahead), AuResultSuccess);
    ASSERT_EQ(SetListenerPosition(atOrigin), AuResultSuccess);
    ASSERT_EQ(SetListenerScalingFactor(0, 1.0f), AuResultSuccess);
    ASSERT_EQ(SetAttenuationScalingFactor(kObject, 1.0f), AuResultSuccess);
    ASSERT_EQ(SetGameObjectOutputBusVolume(kObject, 1.0f), AuResultSuccess);
    ASSERT_EQ(SetObjectObstructionAndOcclusion(kObject, 0, 0, 0), AuResultSuccess);
    // A null array with count 0 removes the NaN send set by the aux row.
    ASSERT_EQ(SetGameObjectAuxSendValues(kObject, nullptr, 0), AuResultSuccess);
    ASSERT_EQ(SetListenerSpatialization(0, true), AuResultSuccess);
    static const f32 angles[3] = {30, 110, 150};
    ASSERT_EQ(SetSpeakerAngles(angles, 3, 0), AuResultSuccess);
    // The first result is thrown away, so the frames measured come after two flushes of the ring
    // once the good values are set.
    LoudestAfterLatency();
    const f32 heard = LoudestAfterLatency();
    EXPECT_GT(heard, 0.3f);
    EXPECT_LT(heard, 0.4f);
}

// Start settings no engine can run with: each start answers, a failed one leaves nothing, and a
// started one plays the tone.
TEST_F(StartOrderTest, SettingsOutOfRangeAreRefusedOrReplacedAndTheEnginePlays) {
    const struct {
        const char* name;
        std::function<void(AuInitSettings&, AuPlatformInitSettings&)> change;
        AURESULT result;
    } cases[] = {
        {"samples per frame 3", [](AuInitSettings& s, AuPlatformInitSettings&) { s.samplesPerFrame = 3; },
         AuResultInvalidParameter},
        {"samples per frame 0", [](AuInitSettings& s, AuPlatformInitSettings&) { s.samplesPerFrame = 0; },
         AuResultInvalidParameter},
        {"a default pool of 4 GiB",
         [](AuInitSettings& s, AuPlatformInitSettings&) { s.defaultPoolSize = 0xFFFFFFFF; },
         AuResultNoMemory},
        {"a ring of 4 GiB",
         [](AuInitSettings& s, AuPlatformInitSettings&) { s.commandQueueSize = 0xFFFFFFFF; },
         AuResultNoMemory},
        {"a lower-engine pool of 4 GiB",
         [](AuInitSettings&, AuPlatformInitSettings& p) { p.lowerEnginePoolSize = 0xFFFFFFFF; },
         AuResultNoMemory},
        {"memory threshold NaN",
         [](AuInitSettings& s, AuPlatformInitSettings&) { s.memoryThresholdRatio = kNaN; }, AuResultSuccess},
        {"lower-engine ratio NaN",
         [](AuInitSettings&, AuPlatformInitSettings& p) { p.lowerEnginePoolRatio = kNaN; }, AuResultSuccess},
        {"lower-engine ratio infinite",
         [](AuInitSettings&, AuPlatformInitSettings& p) { p.lowerEnginePoolRatio = kInf; }, AuResultSuccess},
        {"transitions 4 G", [](AuInitSettings& s, AuPlatformInitSettings&) { s.maxTransitions = 0xFFFFFFFF; },
         AuResultNoMemory},
        {"path records 4 G",
         [](AuInitSettings& s, AuPlatformInitSettings&) { s.maxPathRecords = 0xFFFFFFFF; }, AuResultNoMemory},
        {"look-ahead 4 G frames",
         [](AuInitSettings& s, AuPlatformInitSettings&) { s.playAndContinueLookAhead = 0xFFFFFFFF; },
         AuResultSuccess},
        {"prepared media in a pool that does not exist",
         [](AuInitSettings& s, AuPlatformInitSettings&) { s.preparedMediaPoolId = 999; }, AuResultSuccess},
        {"output refill buffers 0xFFFF",
         [](AuInitSettings&, AuPlatformInitSettings& p) { p.outputRefillBuffers = 0xFFFF; }, AuResultSuccess},
        {"sample-rate mode 99", [](AuInitSettings&, AuPlatformInitSettings& p) { p.sampleRateMode = 99; },
         AuResultSuccess},
    };
    // The managers start once for all cases. Only the engine starts and ends per case.
    ASSERT_NO_FATAL_FAILURE(AuEngineStarter::StartMemoryAndStreams(16));
    ASSERT_NO_FATAL_FAILURE(m_engine.OpenFolder(m_folder));
    // The pool count taken before any Init. Each case must return to it, whether its Init failed
    // or ended in Term.
    const i32 poolsBefore = AU::MemoryMgr::GetNumPools();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuInitSettings settings = AuFrameDriver::Settings();
        // Starts from the default platform settings, so each case changes exactly one field.
        AuPlatformInitSettings platform;
        GetDefaultPlatformInitSettings(platform);
        c.change(settings, platform);
        const AURESULT result = Init(&settings, &platform);
        EXPECT_EQ(result, c.result);
        // Only a successful start plays the tone and is then ended. A failed one must already have
        // left nothing behind.
        if (result == AuResultSuccess) {
            ASSERT_NO_FATAL_FAILURE(ExpectTheTone());
            Term();
        }
        EXPECT_FALSE(IsInitialized());
        EXPECT_EQ(AU::MemoryMgr::GetNumPools(), poolsBefore);
    }
}

} // namespace
} // namespace banktest
