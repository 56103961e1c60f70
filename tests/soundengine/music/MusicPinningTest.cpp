// Stream pinning of an event that plays a music switch, in the running engine: the pins hold the
// streamed files of the child the switch chooses for the game object, and follow the switch's
// group when the game changes it.
#include "../banks/BankTestSupport.h"

#include "core/AuEngineManagers.h"
#include "core/AuObjectIndex.h"
#include "core/AuRegistryMgr.h"
#include "core/AuStreamPinning.h"
#include "core/AuThreads.h"
#include "hierarchy/AuEvent.h"

#include <AU/IAuStreamMgr.h>
#include <AU/MusicEngine.h>
#include <AU/SoundEngine.h>
#include <AuRecordingStreamMgr.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr u32 kBank = 0x5E9;
constexpr u32 kMaster = 0x100;
constexpr u32 kTrackX = 0x601, kTrackY = 0x621, kTrackM = 0x631;
constexpr u32 kSegmentX = 0x600, kSegmentY = 0x620, kSwitch = 0x640;
constexpr u32 kFileX = 0xF1, kFileY = 0xF2;
constexpr u32 kPinX = 3 * 16384, kPinY = 2 * 16384;
constexpr u32 kPlay = 0x300, kEvent = 0x400;
constexpr u32 kObject = 10, kOther = 11;

using Call = au_test::RecordingStreamMgr::Call;

// A track of one clip; streamed from `file` with `pinBytes` at its start, or in memory (file 0).
bankgen::MusicTrackRecord Track(u32 id, u32 file, u32 pinBytes) {
    bankgen::MusicTrackRecord track;
    track.id = id;
    track.node.outputBus = kMaster;
    bankgen::SourceRecord source;
    source.sourceId = id + 0x1000;
    source.streamType = file ? 1 : 0;
    source.fileId = file;
    source.inMemorySize = pinBytes;
    track.sources = {source};
    track.clips = {{0, source.sourceId, 0.0, 0.0, 0.0, 1000.0}};
    return track;
}

bankgen::MusicSegmentRecord Segment(u32 id, std::vector<u32> tracks) {
    bankgen::MusicSegmentRecord segment;
    segment.music.id = id;
    segment.music.children = std::move(tracks);
    segment.durationMs = 1200.0;
    segment.markers = {{1, 100.0, ""}, {2, 1100.0, ""}};
    return segment;
}

class MusicPinningTest : public banktest::RunningEngineTest {
protected:
    MusicPinningTest() : RunningEngineTest("torvik_music_pinning") {}
    void SetUp() override {
        RunningEngineTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(AU::MusicEngine::Init(nullptr), AuResultSuccess);
        m_pReal = AU::IAuStreamMgr::m_pStreamMgr;
        m_pRecorder = new au_test::RecordingStreamMgr(m_pReal);
        AU::IAuStreamMgr::m_pStreamMgr = m_pRecorder;
        for (u32 object : {kObject, kOther})
            ASSERT_EQ(AU::SoundEngine::RegisterGameObj(object), AuResultSuccess);
        ASSERT_NO_FATAL_FAILURE(LoadImage(BuildBank()));
    }
    void TearDown() override {
        // The engine's Term lets the pins go through the manager it started with.
        if (m_pReal) AU::IAuStreamMgr::m_pStreamMgr = m_pReal;
        AuFrameDriver::WhileOutputPlays([] { AU::MusicEngine::Term(); });
        RunningEngineTest::TearDown();
        delete m_pRecorder;
    }

    // Switch W on group "Intensity": "Low" plays segment X (file F1 streamed, beside a track in
    // memory), "High" plays segment Y (file F2).
    static banktest::Bytes BuildBank() {
        bankgen::BankBuilder builder(kBank);
        bankgen::BusRecord master;
        master.id = kMaster;
        builder.Add(master);
        builder.Add(Track(kTrackX, kFileX, kPinX));
        builder.Add(Track(kTrackM, 0, 0));
        builder.Add(Track(kTrackY, kFileY, kPinY));
        builder.Add(Segment(kSegmentX, {kTrackX, kTrackM}));
        builder.Add(Segment(kSegmentY, {kTrackY}));
        bankgen::MusicSwitchRecord w;
        w.music.id = kSwitch;
        w.music.node.outputBus = kMaster;
        w.music.children = {kSegmentX, kSegmentY};
        w.continuePlayback = 1;
        w.groups = {AU::SoundEngine::GetIDFromString("Intensity")};
        w.groupTypes = {0};
        w.tree = {bankgen::InnerTreeNode(0, 1, 2),
                  bankgen::LeafTreeNode(AU::SoundEngine::GetIDFromString("Low"), kSegmentX),
                  bankgen::LeafTreeNode(AU::SoundEngine::GetIDFromString("High"), kSegmentY)};
        builder.Add(w);
        builder.Add(banktest::PlayAction(kPlay, kSwitch, kBank));
        builder.Add(bankgen::EventRecord{kEvent, {kPlay}});
        return banktest::Built(builder);
    }

    // As message 32 does it, on the audio thread's lock.
    static void Pin(u32 object, u8 priority, bool pin) {
        CAuMainLock lock;
        CAuIndexable* event = g_pIndex->GetPtrAndAddRef(AuIndexEvents, kEvent);
        ASSERT_NE(event, nullptr);
        CAuRegisteredObj* registered = g_pRegistryMgr->GetObjAndAddref(object);
        ASSERT_NE(registered, nullptr);
        if (pin)
            StreamCachePinTable::PinEvent(static_cast<CAuEvent*>(event), registered, priority);
        else
            StreamCachePinTable::UnpinEvent(static_cast<CAuEvent*>(event), registered);
        registered->Release();
        event->Release();
    }

    AU::IAuStreamMgr* m_pReal = nullptr;
    au_test::RecordingStreamMgr* m_pRecorder = nullptr;
};

TEST_F(MusicPinningTest, APinnedMusicSwitchHoldsTheFilesOfItsChosenChildAndFollowsItsGroup) {
    ASSERT_EQ(AU::SoundEngine::SetSwitch("Intensity", "Low", kObject), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::SetSwitch("Intensity", "High", kOther), AuResultSuccess);
    ASSERT_TRUE(RenderFrame());
    ASSERT_NO_FATAL_FAILURE(Pin(kObject, 30, true));
    ASSERT_NO_FATAL_FAILURE(Pin(kOther, 40, true));
    EXPECT_EQ(m_pRecorder->Calls(),
              (std::vector<Call>{{'P', kFileX, 30, 0, kPinX}, {'P', kFileY, 40, 0, kPinY}}));
    EXPECT_EQ(StreamCachePinTable::NumSubscribers(), 1u) << "one follower for the switch's group";

    // The game moves the object to "High": its pins take F2 before they let F1 go; the other
    // object's stay.
    m_pRecorder->Clear();
    ASSERT_EQ(AU::SoundEngine::SetSwitch("Intensity", "High", kObject), AuResultSuccess);
    ASSERT_TRUE(RenderFrame());
    EXPECT_EQ(m_pRecorder->Calls(),
              (std::vector<Call>{{'P', kFileY, 30, 0, kPinY}, {'U', kFileX, 30, 0, 0}}));

    // A value the switch has no child for pins nothing.
    m_pRecorder->Clear();
    ASSERT_EQ(AU::SoundEngine::SetSwitch("Intensity", "None", kObject), AuResultSuccess);
    ASSERT_TRUE(RenderFrame());
    EXPECT_EQ(m_pRecorder->Calls(), (std::vector<Call>{{'U', kFileY, 30, 0, 0}}));

    m_pRecorder->Clear();
    ASSERT_NO_FATAL_FAILURE(Pin(kObject, 0, false));
    ASSERT_NO_FATAL_FAILURE(Pin(kOther, 0, false));
    EXPECT_EQ(m_pRecorder->Calls(), (std::vector<Call>{{'U', kFileY, 40, 0, 0}}));
    EXPECT_EQ(StreamCachePinTable::NumSubscribers(), 0u);
}

} // namespace
