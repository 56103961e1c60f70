// The music objects of banks: records of types 10 to 13 written by bankgen, read through the music
// engine's bank extension reader into the bank's object list, with the sample conversions, the
// playlist tree, the child checks and the refusal of cut or over-counted records; then a bank's
// segment played by a test root, which the sequencer drives at the speed of the node tree, and by
// its segment and track contexts, which start its clips' sources at their samples.
#include "MusicFakes.h"
#include "MusicManagersFixture.h"
#include "MusicTestSupport.h"
#include "banks/AuBankFormat.h"
#include "banks/AuBankMgr.h"
#include "core/AuAudioMgr.h"
#include "core/AuExternalSources.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuPlayingMgr.h"
#include "core/AuThreads.h"
#include "hierarchy/AuHierarchyLoader.h"
#include "music/AuMusicChainCtx.h"
#include "music/AuMusicClipStarter.h"
#include "music/AuMusicNodes.h"
#include "music/AuMusicPlaylistIterator.h"
#include "music/AuMusicSegmentCtx.h"
#include "music/AuMusicSequencer.h"
#include "parameters/AuRTPCMgr.h"

#include <AU/MusicEngine.h>
#include <AU/SoundEngineBanks.h>
#include <AuDefaultPoolTest.h>
#include <AuLogCapture.h>
#include <bankgen/Bank.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "TorvikPaths.h"

namespace {

using bankgen::Bytes;

constexpr u32 kTrack = 0x11;
constexpr u32 kSegment = 0x21;
constexpr u32 kPlaylist = 0x31;
constexpr u32 kSwitch = 0x41;
constexpr u32 kMediaSource = 0x101;
constexpr u32 kMidiSource = 0x102;

bankgen::SourceRecord Source(u32 id, u32 plugin) {
    bankgen::SourceRecord source;
    source.plugin = plugin;
    source.sourceId = id;
    source.fileId = 0xB1;
    source.fileOffset = 0x40;
    source.inMemorySize = 4000;
    return source;
}

bankgen::MusicTrackRecord Track() {
    bankgen::MusicTrackRecord track;
    track.id = kTrack;
    track.flags = 0x04; // bit 2: the MIDI-target override
    track.sources = {Source(kMediaSource, bankgen::kCodecPcm), Source(kMidiSource, 0x00000010),
                     Source(kMediaSource, bankgen::kCodecAdpcm)};
    track.clips = {
        {0, kMediaSource, 100.0, 250.0, -100.0, 1000.0}, // trimmed at both ends
        {1, kMediaSource, 0.0, -250.0, 0.0, 1000.0},     // a negative begin wraps into the source
        {0, kMediaSource, 500.0, 0.0, -1000.0, 1000.0},  // nothing left: dropped
        {1, kMidiSource, 2000.0, 0.0, 0.0, 500.0},
    };
    track.subTrackCount = 2;
    track.automations = {{0, 0, {{0.5f, 0.25f, 4}, {1.0f, 1.0f, 1}}}};
    track.trackType = 3;
    track.switchTrack = {1, 0x77, 0x88, {0x88, 0x99}, 100, 4, 10, 0x22, 7, 200, 3, 20};
    track.lookAheadMs = 100;
    return track;
}

bankgen::MusicSegmentRecord Segment() {
    bankgen::MusicSegmentRecord segment;
    segment.music.id = kSegment;
    segment.music.flags = 0x06;
    segment.music.node.props = {bankgen::PropF(55, 90.0f), bankgen::PropF(56, 3.0f)};
    segment.music.children = {kTrack};
    segment.music.gridPeriodMs = 250.0;
    segment.music.gridOffsetMs = 10.5;
    segment.music.tempo = 120.0f;
    segment.music.beatsPerBar = 6;
    segment.music.beatValue = 8;
    segment.music.timeOverride = 1;
    segment.music.stingers = {{5, 0, 2, 0, 500, 1}};
    segment.durationMs = 4000.0;
    segment.markers = {{1, 0.0, ""}, {2, 1000.01, "Verse"}, {3, 3000.0, "End"}};
    return segment;
}

bankgen::MusicPlaylistRecord Playlist() {
    bankgen::MusicPlaylistRecord playlist;
    playlist.music.id = kPlaylist;
    playlist.music.node.props = {bankgen::PropF(54, 0.5f)};
    playlist.music.children = {kSegment};
    bankgen::TransitionRule rule;
    rule.sources = {kSegment};
    rule.destinations = {kSegment};
    rule.sourceOffsetMs = 10;
    rule.syncType = 0x42;
    rule.entryType = 0x0A;
    rule.matchCueName = 3;
    rule.transitionSegment = bankgen::TransitionSegment{kSegment, 300, 4, 20, 400, 1, 30, 1, 0};
    playlist.rules.push_back(rule);
    playlist.items = {
        {0, 100, 2, 3, 0, -1, 2, bankgen::kUnweighted, 1, 0, 0}, // the root: two items below it
        {kSegment, 101, 0, 0, 1, 0, 0, bankgen::kUnweighted, 0, 0, 0},
        {0, 102, 1, 1, 1, 0, 0, 20000, 2, 0, 1}, // a group of one, weighted apart
        {kSegment, 103, 0, 0, 2, 0, 0, bankgen::kUnweighted, 0, 0, 0},
    };
    return playlist;
}

bankgen::MusicSwitchRecord Switch() {
    bankgen::MusicSwitchRecord node;
    node.music.id = kSwitch;
    node.music.node.props = {bankgen::PropF(54, 4.0f)};
    node.music.children = {kPlaylist};
    node.continuePlayback = 0;
    node.groups = {0x77, 0x78};
    node.groupTypes = {1, 0};
    node.decisionMode = 1;
    node.tree = {bankgen::InnerTreeNode(0, 1, 1), bankgen::LeafTreeNode(0x99, kPlaylist)};
    return node;
}

Bytes Payload(const bankgen::Record& record) {
    bankgen::EncodeContext ctx;
    Bytes out = bankgen::EncodePayload(record, ctx);
    EXPECT_TRUE(ctx.errors.empty()) << ctx.errors.front();
    return out;
}

class MusicNodesTest : public au_test::MusicManagersFixture {
protected:
    MusicNodesTest() : MusicManagersFixture(true) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MusicManagersFixture::SetUp());
        m_usedBefore = Used();
    }
    // The roots go before the nodes they play.
    void AfterMusicEnds() override {
        for (CAuLoadedBank* bank : {&m_bank, &m_other})
            AuReleaseBankObjects(bank->objects);
        SetOutputSampleRate(48000);
    }

    // The record as the chunk loop hands it to the bank extension reader: header, then payload.
    static Bytes WithHeader(u8 type, const Bytes& payload) {
        Bytes record{type};
        const u32 size = static_cast<u32>(payload.size());
        for (u32 i = 0; i < 4; ++i)
            record.push_back(static_cast<u8>(size >> (8 * i)));
        record.insert(record.end(), payload.begin(), payload.end());
        return record;
    }
    AURESULT LoadPayload(u8 type, const Bytes& payload, CAuLoadedBank& bank) {
        if (bank.objects.Count() == bank.objects.Capacity()) {
            EXPECT_TRUE(bank.objects.Grow(8));
        }
        const Bytes record = WithHeader(type, payload);
        return MusicBankObjectLoader(record.data(), &bank, bank.bankID);
    }
    AURESULT Load(const bankgen::Record& record, CAuLoadedBank& bank) {
        return LoadPayload(bankgen::TypeOf(record), Payload(record), bank);
    }
    void LoadAll() {
        ASSERT_EQ(Load(Track(), m_bank), AuResultSuccess);
        ASSERT_EQ(Load(Segment(), m_bank), AuResultSuccess);
        ASSERT_EQ(Load(Playlist(), m_bank), AuResultSuccess);
        ASSERT_EQ(Load(Switch(), m_bank), AuResultSuccess);
    }
    template <class T> T* Node(u32 id) {
        CAuIndexable* found = m_index.GetNodePtrAndAddRef(id, false);
        if (found) found->Release(); // the bank's list holds it
        return static_cast<T*>(found);
    }
    // A root played as an event plays it (game object 9); its creator's reference goes back, so
    // the play holds it.
    void StartRoot(CAuMusicTopCtx& root, AuPlayingID playingID) {
        root.AddRef();
        EXPECT_EQ(m_playing.AddPlayingID(playingID, 9, 77, nullptr, nullptr, 0, nullptr), AuResultSuccess);
        AuMusicPlayParams params;
        params.gameObjID = 9;
        params.playingID = playingID;
        EXPECT_EQ(root.Play(params), AuResultSuccess);
        m_playing.RemovePendingAction(playingID);
        root.Release();
    }
    // The bank's segment played by its node: the root it makes for the play.
    CAuSegmentChainCtx* PlaySegment(AuPlayingID playingID = 7) {
        EXPECT_EQ(m_playing.AddPlayingID(playingID, 9, 77, nullptr, nullptr, 0, nullptr), AuResultSuccess);
        AuNodePlayParams params;
        params.playingID = playingID;
        EXPECT_EQ(Node<CAuSegmentNode>(kSegment)->Play(params), AuResultSuccess);
        m_playing.RemovePendingAction(playingID);
        return dynamic_cast<CAuSegmentChainCtx*>(g_pMusicEngine.load()->pFirstTop);
    }
    CAuLoadedBank m_bank;
    CAuLoadedBank m_other;
    u32 m_usedBefore = 0;
};

TEST_F(MusicNodesTest, ATrackKeepsItsSourcesClipsAutomationAndSwitchSettingsInSamples) {
    ASSERT_EQ(Load(Track(), m_bank), AuResultSuccess);
    auto* track = Node<CAuTrackNode>(kTrack);
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(m_bank.objects.Count(), 1u);
    EXPECT_EQ(m_bank.objects[0], track);
    EXPECT_EQ(track->Category(), AuNodeCategory_MusicTrack);
    EXPECT_EQ(track->TrackFlags(), CAuTrackNode::kOverrideMidiTarget);
    ASSERT_EQ(track->NumSources(), 2u) << "a source ID met twice is kept once";
    EXPECT_EQ(track->FindSource(kMediaSource)->pluginID, bankgen::kCodecPcm);
    EXPECT_EQ(track->FindSource(kMediaSource)->inMemorySize, 4000u);
    // Look-ahead: 100 ms at 48 kHz for the media, none for MIDI.
    EXPECT_EQ(track->LookAhead(), 4800u);
    EXPECT_EQ(track->SourceLookAhead(*track->FindSource(kMediaSource)), 4800u);
    EXPECT_EQ(track->SourceLookAhead(*track->FindSource(kMidiSource)), 0u);

    struct Clip {
        u32 subTrack, source;
        i32 start, duration, sourceDuration, offset;
    };
    const Clip expected[] = {
        {0, kMediaSource, 16800, 31200, 48000, 12000}, // (100 + 250) ms, (-100 + 1000 - 250) ms
        {1, kMediaSource, -12000, 60000, 48000, 36000},
        {1, kMidiSource, 96000, 24000, 24000, 0},
    };
    ASSERT_EQ(track->NumClips(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        const AuMusicTrackClip& clip = track->Clip(i);
        EXPECT_EQ(clip.uSubTrack, expected[i].subTrack) << i;
        EXPECT_EQ(clip.sourceID, expected[i].source) << i;
        EXPECT_EQ(clip.lStart, expected[i].start) << i;
        EXPECT_EQ(clip.lDuration, expected[i].duration) << i;
        EXPECT_EQ(clip.lSourceDuration, expected[i].sourceDuration) << i;
        EXPECT_EQ(clip.lSourceOffset, expected[i].offset) << i;
    }
    EXPECT_EQ(track->NumSubTracks(), 2u);
    ASSERT_EQ(track->NumAutomations(), 1u);
    const AuMusicClipAutomation& automation = track->Automation(0);
    ASSERT_EQ(automation.uNumPoints, 2u);
    EXPECT_EQ(automation.pPoints[0].x, 24000.0f);
    EXPECT_EQ(automation.pPoints[0].y, 0.25f);
    EXPECT_EQ(automation.pPoints[1].x, 48000.0f);
    EXPECT_EQ(automation.pPoints[1].interpolation, 1u);

    EXPECT_EQ(track->TrackType(), 3u);
    const AuMusicSwitchTrackParams* s = track->SwitchParams();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->uGroupType, 1u);
    EXPECT_EQ(s->uGroupID, 0x77u);
    EXPECT_EQ(s->uDefaultValue, 0x88u);
    ASSERT_EQ(s->subTrackValues.Count(), 2u);
    EXPECT_EQ(s->subTrackValues[1], 0x99u);
    EXPECT_EQ(s->uFadeOutMs, 100u);
    EXPECT_EQ(s->uFadeOutOffset, 480u);
    EXPECT_EQ(s->uSyncType, 2u) << "low 5 bits";
    EXPECT_EQ(s->uCueFilter, 7u);
    EXPECT_EQ(s->uFadeInMs, 200u);
    EXPECT_EQ(s->uFadeInCurve, 3u);
    EXPECT_EQ(s->uFadeInOffset, 960u);
}

TEST_F(MusicNodesTest, ASegmentOwnsItsTimeItsMarkersAndItsStingers) {
    LoadAll();
    auto* segment = Node<CAuSegmentNode>(kSegment);
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(segment->Category(), AuNodeCategory_MusicSegment);
    EXPECT_EQ(segment->MusicFlags(),
              CAuMusicNode::kOverrideA | CAuMusicNode::kOverrideB | CAuMusicNode::kOwnTimeSettings);
    f32 value = 0;
    EXPECT_TRUE(segment->GetOverrideA(value));
    EXPECT_EQ(value, 90.0f);
    EXPECT_TRUE(segment->GetOverrideB(value));
    EXPECT_EQ(value, 3.0f);
    ASSERT_EQ(segment->GetChildCount(), 1u);
    EXPECT_EQ(segment->Child(0), Node<CAuTrackNode>(kTrack));
    EXPECT_EQ(Node<CAuTrackNode>(kTrack)->Parent(), segment);
    // 6/8 at 120: a beat of an eighth note.
    const AuMusicTimeSettings& time = segment->GetTimeSettings();
    EXPECT_EQ(time.fTempo, 120.0f);
    EXPECT_EQ(time.uBeatDuration, 12000u);
    EXPECT_EQ(time.uBarDuration, 72000u);
    EXPECT_EQ(time.uGridPeriod, 12000u);
    EXPECT_EQ(time.uGridOffset, 504u);
    f32 tempo = 0;
    EXPECT_TRUE(segment->GetTempo(tempo));
    EXPECT_EQ(tempo, 120.0f);
    EXPECT_EQ(segment->Duration(), 192000);
    ASSERT_EQ(segment->NumMarkers(), 3u);
    EXPECT_EQ(segment->Marker(0).uID, 1u);
    EXPECT_EQ(segment->Marker(0).pszName, nullptr);
    EXPECT_EQ(segment->Marker(1).lPosition, 48000) << "1000.01 ms rounds to the sample";
    EXPECT_STREQ(segment->Marker(1).pszName, "Verse");
    EXPECT_STREQ(segment->Marker(2).pszName, "End");
    ASSERT_EQ(segment->NumStingers(), 1u);
    EXPECT_EQ(segment->Stinger(0).triggerID, 5u);
    EXPECT_EQ(segment->Stinger(0).uDontRepeatMs, 500u);
    EXPECT_EQ(segment->Stinger(0).uLookAhead, 1u);
    // The containers above own no time settings: the topmost one's stand.
    auto* playlist = Node<CAuPlaylistMusicNode>(kPlaylist);
    auto* top = Node<CAuSwitchMusicNode>(kSwitch);
    EXPECT_EQ(&playlist->GetTimeSettings(), &top->GetTimeSettings());
    EXPECT_FALSE(playlist->GetTempo(tempo));
    EXPECT_EQ(tempo, 0.0f);
    EXPECT_FALSE(playlist->GetOverrideA(value));
    // Speed: 0.5 at the playlist times 4 at the switch.
    EXPECT_EQ(segment->PlaybackSpeed(), 2.0f);
    EXPECT_EQ(top->PlaybackSpeed(), 4.0f);
}

TEST_F(MusicNodesTest, ContainersKeepTheirRulesGroupsTreeAndPlaylist) {
    LoadAll();
    auto* playlist = Node<CAuPlaylistMusicNode>(kPlaylist);
    ASSERT_NE(playlist, nullptr);
    EXPECT_EQ(playlist->Category(), AuNodeCategory_MusicPlaylist);
    ASSERT_EQ(playlist->NumRules(), 2u);
    const AuMusicTransitionRule& any = playlist->Rule(0);
    ASSERT_EQ(any.uNumSources, 1u);
    EXPECT_EQ(any.pSources[0], AU_MUSIC_ANY_ID);
    EXPECT_EQ(any.pTransitionSegment, nullptr);
    const AuMusicTransitionRule& rule = playlist->Rule(1);
    EXPECT_EQ(rule.pSources[0], kSegment);
    EXPECT_EQ(rule.pDestinations[0], kSegment);
    EXPECT_EQ(rule.uSourceFadeOffset, 480u);
    EXPECT_EQ(rule.uSyncType, 2u);
    EXPECT_EQ(rule.uDestEntryType, 2u);
    EXPECT_TRUE(rule.bMatchSourceCueName);
    ASSERT_NE(rule.pTransitionSegment, nullptr);
    EXPECT_EQ(rule.pTransitionSegment->segmentID, kSegment);
    EXPECT_EQ(rule.pTransitionSegment->uFadeInMs, 300u);
    EXPECT_EQ(rule.pTransitionSegment->uFadeInOffset, 960u);
    EXPECT_EQ(rule.pTransitionSegment->uFadeOutOffset, 1440u);
    EXPECT_TRUE(rule.pTransitionSegment->bPlayPreEntry);
    EXPECT_FALSE(rule.pTransitionSegment->bPlayPostExit);

    const AuMusicPlaylistItem& root = playlist->Root();
    EXPECT_EQ(root.uItemID, 100u);
    EXPECT_EQ(root.uLevelMode, 3u);
    EXPECT_EQ(root.uLoopCount, 0u);
    EXPECT_EQ(root.iLoopMin, -1);
    EXPECT_EQ(root.iLoopMax, 2);
    EXPECT_EQ(root.uAvoidRepeat, 1u);
    EXPECT_FALSE(root.bShuffle);
    EXPECT_TRUE(root.bWeighted) << "a child weighs 20000";
    ASSERT_EQ(root.children.Count(), 2u);
    EXPECT_EQ(root.children[0]->segmentID, kSegment);
    EXPECT_EQ(root.children[0]->uItemID, 101u);
    const AuMusicPlaylistItem& group = *root.children[1];
    EXPECT_EQ(group.segmentID, 0u);
    EXPECT_EQ(group.uLevelMode, 1u);
    EXPECT_EQ(group.uWeight, 20000u);
    EXPECT_EQ(group.uAvoidRepeat, 2u);
    EXPECT_TRUE(group.bShuffle);
    EXPECT_FALSE(group.bWeighted);
    ASSERT_EQ(group.children.Count(), 1u);
    EXPECT_EQ(group.children[0]->uItemID, 103u);
    EXPECT_EQ(group.children[0]->uLoopCount, 2u);

    auto* top = Node<CAuSwitchMusicNode>(kSwitch);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->Category(), AuNodeCategory_MusicSwitch);
    EXPECT_FALSE(top->ContinuePlayback());
    ASSERT_EQ(top->Depth(), 2u);
    EXPECT_EQ(top->GroupID(0), 0x77u);
    EXPECT_EQ(top->GroupID(1), 0x78u);
    EXPECT_EQ(top->GroupType(0), 1u);
    EXPECT_EQ(top->GroupType(1), 0u);
    EXPECT_EQ(top->DecisionMode(), 1u);
    ASSERT_EQ(top->TreeSize(), 24u);
    u32 leafNode = 0;
    memcpy(&leafNode, top->TreeData() + 16, 4);
    EXPECT_EQ(leafNode, kPlaylist);
    EXPECT_EQ(top->Child(0), playlist);
}

// At 44.1 kHz the two conversions part: (44100 / 1000) x 10 = 440 against round(441.0).
TEST_F(MusicNodesTest, TheUnsignedAndTheDoubleConversionsStayApart) {
    SetOutputSampleRate(44100);
    bankgen::MusicSegmentRecord segment;
    segment.music.id = kSegment;
    segment.durationMs = 10.0;
    segment.markers = {{1, 10.0, ""}};
    bankgen::MusicPlaylistRecord playlist;
    playlist.music.id = kPlaylist;
    playlist.rules[0].sourceOffsetMs = 10;
    ASSERT_EQ(Load(segment, m_bank), AuResultSuccess);
    ASSERT_EQ(Load(playlist, m_bank), AuResultSuccess);
    EXPECT_EQ(Node<CAuSegmentNode>(kSegment)->Marker(0).lPosition, 441);
    EXPECT_EQ(Node<CAuSegmentNode>(kSegment)->Duration(), 441);
    EXPECT_EQ(Node<CAuPlaylistMusicNode>(kPlaylist)->Rule(0).uSourceFadeOffset, 440u);
}

TEST_F(MusicNodesTest, EmptyRecordsLoadWithEmptyTables) {
    bankgen::MusicSegmentRecord segment;
    segment.music.id = kSegment;
    bankgen::MusicSwitchRecord node;
    node.music.id = kSwitch;
    node.rules.clear();
    bankgen::MusicTrackRecord track;
    track.id = kTrack;
    track.subTrackCount = 0;
    ASSERT_EQ(Load(segment, m_bank), AuResultSuccess);
    ASSERT_EQ(Load(node, m_bank), AuResultSuccess);
    ASSERT_EQ(Load(track, m_bank), AuResultSuccess);
    EXPECT_EQ(Node<CAuSegmentNode>(kSegment)->NumMarkers(), 0u);
    EXPECT_EQ(Node<CAuSegmentNode>(kSegment)->NumStingers(), 0u);
    EXPECT_EQ(Node<CAuSwitchMusicNode>(kSwitch)->Depth(), 0u);
    EXPECT_EQ(Node<CAuSwitchMusicNode>(kSwitch)->TreeSize(), 0u);
    EXPECT_EQ(Node<CAuSwitchMusicNode>(kSwitch)->NumRules(), 0u);
    EXPECT_EQ(Node<CAuTrackNode>(kTrack)->SwitchParams(), nullptr);
    EXPECT_EQ(Node<CAuTrackNode>(kTrack)->NumClips(), 0u);
}

TEST_F(MusicNodesTest, ANodeMetInASecondBankIsListedThereAndNotReadAgain) {
    ASSERT_EQ(Load(Track(), m_bank), AuResultSuccess);
    ASSERT_EQ(Load(Segment(), m_bank), AuResultSuccess);
    bankgen::MusicSegmentRecord changed = Segment();
    changed.durationMs = 1.0;
    changed.music.children.clear();
    ASSERT_EQ(Load(changed, m_other), AuResultSuccess);
    auto* segment = Node<CAuSegmentNode>(kSegment);
    ASSERT_EQ(m_other.objects.Count(), 1u);
    EXPECT_EQ(m_other.objects[0], segment);
    EXPECT_EQ(segment->Duration(), 192000);
    // The first bank goes: the second keeps the segment; the track, held by no bank, leaves it.
    AuReleaseBankObjects(m_bank.objects);
    EXPECT_EQ(Node<CAuSegmentNode>(kSegment), segment);
    EXPECT_EQ(Node<CAuTrackNode>(kTrack), nullptr);
    EXPECT_EQ(segment->GetChildCount(), 0u);
}

// A container read again (the loader's already-present flag) takes only its effects: its children,
// times, stingers, markers, rules, groups and playlist tree stay whole, nothing is allocated, and a
// walk over the playlist's tree goes on, as the record the second bank brings differs.
TEST_F(MusicNodesTest, AContainerReadAgainKeepsItsChildrenRulesAndTree) {
    LoadAll();
    bankgen::MusicSegmentRecord segment = Segment();
    segment.durationMs = 1.0;
    segment.markers.clear();
    segment.music.stingers.clear();
    bankgen::MusicPlaylistRecord playlist = Playlist();
    playlist.rules.resize(1);
    playlist.items = {{0, 200, 1, 0, 1, 0, 0, bankgen::kUnweighted, 0, 0, 1},
                      {kSegment, 201, 0, 0, 1, 0, 0, bankgen::kUnweighted, 0, 0, 0}};
    bankgen::MusicSwitchRecord node = Switch();
    node.groups.clear();
    node.groupTypes.clear();
    node.tree.clear();
    node.rules.clear();
    struct Case {
        u32 id;
        Bytes payload;
        AuHierarchyLoaderEntry entry;
    };
    const Case cases[] = {{kSegment, Payload(segment), AuMusicSegmentLoaderEntry()},
                          {kPlaylist, Payload(playlist), AuMusicPlaylistLoaderEntry()},
                          {kSwitch, Payload(node), AuMusicSwitchLoaderEntry()}};
    auto* list = Node<CAuPlaylistMusicNode>(kPlaylist);
    CAuMusicPlaylistIterator walk;
    ASSERT_EQ(walk.Init(*list, 0), AuResultSuccess);
    ASSERT_EQ(walk.SegmentID(), kSegment);
    const u32 generation = list->TreeGeneration();
    const u32 used = Used();
    for (const Case& c : cases) {
        CAuIndexable* found = m_index.GetNodePtrAndAddRef(c.id, false);
        ASSERT_NE(found, nullptr);
        {
            CAuMainLock lock;
            EXPECT_EQ(c.entry.read(*found, c.payload.data(), static_cast<u32>(c.payload.size()), true),
                      AuResultSuccess)
                << c.id;
        }
        found->Release();
        EXPECT_EQ(Used(), used) << c.id;
    }
    auto* seg = Node<CAuSegmentNode>(kSegment);
    EXPECT_EQ(seg->Duration(), 192000);
    EXPECT_EQ(seg->NumMarkers(), 3u);
    EXPECT_EQ(seg->NumStingers(), 1u);
    EXPECT_EQ(seg->GetChildCount(), 1u);
    EXPECT_EQ(seg->MusicFlags(),
              CAuMusicNode::kOverrideA | CAuMusicNode::kOverrideB | CAuMusicNode::kOwnTimeSettings);
    EXPECT_EQ(seg->GetTimeSettings().uBarDuration, 72000u);
    EXPECT_EQ(list->GetChildCount(), 1u);
    EXPECT_EQ(list->NumRules(), 2u);
    EXPECT_EQ(list->TreeGeneration(), generation);
    EXPECT_EQ(list->Root().uItemID, 100u);
    ASSERT_EQ(list->Root().children.Count(), 2u);
    ASSERT_EQ(list->Root().children[1]->children.Count(), 1u);
    EXPECT_EQ(list->Root().children[1]->children[0]->uItemID, 103u);
    auto* top = Node<CAuSwitchMusicNode>(kSwitch);
    EXPECT_EQ(top->Depth(), 2u);
    EXPECT_EQ(top->TreeSize(), 24u);
    EXPECT_EQ(top->Child(0), list);
    // The walk still stands on the same tree.
    EXPECT_EQ(walk.Next(), AuResultSuccess);
    EXPECT_TRUE(walk.IsValid());
    EXPECT_EQ(walk.SegmentID(), kSegment);
}

TEST_F(MusicNodesTest, ATrackIsReadAgainOnlyWhileNoSourceOfItsOwnHoldsABankDescription) {
    bankgen::MusicTrackRecord bare;
    bare.id = kTrack;
    ASSERT_EQ(Load(bare, m_bank), AuResultSuccess);
    auto* track = Node<CAuTrackNode>(kTrack);
    EXPECT_EQ(track->NumSources(), 0u);
    // Met again without sources: the sources, clips and automation are read, the rest is not.
    ASSERT_EQ(Load(Track(), m_other), AuResultSuccess);
    EXPECT_EQ(Node<CAuTrackNode>(kTrack), track);
    EXPECT_EQ(track->NumSources(), 2u);
    EXPECT_EQ(track->NumClips(), 3u);
    EXPECT_EQ(track->NumAutomations(), 1u);
    EXPECT_EQ(track->TrackType(), 0u) << "the read stopped after the node base part";
    EXPECT_EQ(track->LookAhead(), 0u);
    // Its sources now come from a bank: a third meeting changes nothing.
    bankgen::MusicTrackRecord third = Track();
    third.clips.clear();
    ASSERT_EQ(Load(third, m_other), AuResultSuccess);
    EXPECT_EQ(track->NumClips(), 3u);
    EXPECT_EQ(m_other.objects.Count(), 2u);
}

// Every music record cut anywhere short of its end is refused and builds nothing; the
// children named are loaded beforehand so that only the cut can fail. The segment comes last: once
// read whole, its track (listed by the other bank) holds it.
TEST_F(MusicNodesTest, ACutRecordIsRefusedAtEveryLengthAndBuildsNothing) {
    ASSERT_EQ(Load(Track(), m_other), AuResultSuccess);
    bankgen::MusicSegmentRecord segment = Segment();
    bankgen::MusicPlaylistRecord playlist = Playlist();
    bankgen::MusicSwitchRecord node = Switch();
    playlist.music.children.clear();
    node.music.children.clear();
    bankgen::MusicTrackRecord track = Track();
    track.id = 0x12;
    const std::pair<const char*, bankgen::Record> records[] = {
        {"track", track}, {"switch", node}, {"playlist", playlist}, {"segment", segment}};
    const u32 nodesBefore = m_index.Table(AuIndexNodes).Count();
    ASSERT_TRUE(m_bank.objects.Grow(8));
    const u32 usedBefore = Used();
    for (const auto& [name, record] : records) {
        const Bytes full = Payload(record);
        for (size_t length = 0; length < full.size(); ++length) {
            const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
            // The node base part's property blocks report their own cut with 2.
            const AURESULT result = LoadPayload(bankgen::TypeOf(record), cut, m_bank);
            ASSERT_TRUE(result == AuResultBadHeader || result == AuResultFail)
                << name << " cut to " << length << " of " << full.size() << ": " << result;
            ASSERT_EQ(m_index.Table(AuIndexNodes).Count(), nodesBefore) << name << " " << length;
            ASSERT_EQ(m_bank.objects.Count(), 0u);
            ASSERT_EQ(Used(), usedBefore) << name << " " << length;
        }
        ASSERT_EQ(LoadPayload(bankgen::TypeOf(record), full, m_bank), AuResultSuccess) << name;
        AuReleaseBankObjects(m_bank.objects, 0);
        ASSERT_TRUE(m_bank.objects.Grow(8));
    }
}

// A count that claims more than the record holds is refused before anything is sized by it.
TEST_F(MusicNodesTest, CountsBeyondTheRecordAreRefused) {
    bankgen::MusicSegmentRecord segment;
    segment.music.id = kSegment;
    bankgen::MusicPlaylistRecord playlist;
    playlist.music.id = kPlaylist;
    playlist.rules.clear();
    bankgen::MusicSwitchRecord node;
    node.music.id = kSwitch;
    node.rules.clear();
    bankgen::MusicTrackRecord track;
    track.id = kTrack;
    struct Case {
        const char* what;
        bankgen::Record record;
        i32 at; // byte offset of the u32 count; negative: from the end
    };
    const Case cases[] = {
        {"segment markers", segment, -4},   {"segment stingers", segment, -16},
        {"segment children", segment, -43}, {"playlist items", playlist, -4},
        {"playlist rules", playlist, -8},   {"switch tree bytes", node, -5},
        {"switch depth", node, -9},         {"track sources", track, 5},
        {"track clips", track, 9},          {"track automation", track, 17},
    };
    for (const Case& c : cases) {
        Bytes bytes = Payload(c.record);
        const size_t at = c.at < 0 ? bytes.size() + c.at : static_cast<size_t>(c.at);
        ASSERT_LE(at + 4, bytes.size()) << c.what;
        for (u32 i = 0; i < 4; ++i)
            bytes[at + i] = 0xFF;
        EXPECT_EQ(LoadPayload(bankgen::TypeOf(c.record), bytes, m_bank), AuResultBadHeader) << c.what;
        EXPECT_EQ(m_index.Table(AuIndexNodes).Count(), 0u) << c.what;
    }
}

TEST_F(MusicNodesTest, APlaylistTreeMustHoldExactlyItsItems) {
    using Item = bankgen::MusicPlaylistItem;
    const Item leaf{kSegment, 1, 0, 0, 1, 0, 0, bankgen::kUnweighted, 0, 0, 0};
    auto group = [](u32 children) { return Item{0, 2, children, 0, 1, 0, 0, bankgen::kUnweighted, 0, 0, 0}; };
    std::vector<Item> deep;
    for (u32 i = 0; i < 70; ++i)
        deep.push_back(group(1));
    deep.push_back(leaf);
    const std::pair<const char*, std::vector<Item>> cases[] = {
        {"the root names more items than follow", {group(3), leaf, leaf}},
        {"an item lies outside the tree", {group(1), leaf, leaf}},
        {"a group names more items than follow", {group(1), group(2), leaf}},
        {"groups nested 70 deep", deep},
    };
    for (const auto& [what, items] : cases) {
        bankgen::MusicPlaylistRecord playlist;
        playlist.music.id = kPlaylist;
        playlist.items = items;
        EXPECT_EQ(Load(playlist, m_bank), AuResultBadHeader) << what;
        EXPECT_EQ(m_index.Table(AuIndexNodes).Count(), 0u) << what;
        EXPECT_EQ(m_bank.objects.Count(), 0u);
    }
}

// Time settings and clips the bank cannot mean: no division by zero and no endless grid.
TEST_F(MusicNodesTest, TimeSettingsAndClipsWithoutALengthReadAsNoGrid) {
    constexpr f32 kInf = std::numeric_limits<f32>::infinity();
    constexpr f64 kNaN = std::numeric_limits<f64>::quiet_NaN();
    struct Case {
        const char* what;
        f32 tempo;
        u8 beatValue;
        f64 gridPeriodMs;
        u32 beat, bar, grid;
    };
    const Case cases[] = {
        {"tempo 0", 0.0f, 4, 250.0, 0, 0, 12000},
        {"tempo -120", -120.0f, 4, 250.0, 0, 0, 12000},
        {"tempo NaN", std::numeric_limits<f32>::quiet_NaN(), 4, 250.0, 0, 0, 12000},
        {"tempo +infinity", kInf, 4, 250.0, 0, 0, 12000},
        {"beat value 0", 120.0f, 0, 250.0, 0, 0, 12000},
        {"grid period -10", 120.0f, 4, -10.0, 24000, 96000, 0},
        {"grid period NaN", 120.0f, 4, kNaN, 24000, 96000, 0},
        {"grid period +infinity", 120.0f, 4, std::numeric_limits<f64>::infinity(), 24000, 96000, 0},
    };
    for (const Case& c : cases) {
        bankgen::MusicSegmentRecord segment;
        segment.music.id = kSegment;
        segment.music.timeOverride = 1;
        segment.music.tempo = c.tempo;
        segment.music.beatValue = c.beatValue;
        segment.music.gridPeriodMs = c.gridPeriodMs;
        segment.durationMs = 1000.0;
        segment.markers = {{1, 0.0, ""}, {2, 1000.0, ""}};
        ASSERT_EQ(Load(segment, m_bank), AuResultSuccess) << c.what;
        auto* node = Node<CAuSegmentNode>(kSegment);
        const AuMusicTimeSettings& time = node->GetTimeSettings();
        EXPECT_EQ(time.uBeatDuration, c.beat) << c.what;
        EXPECT_EQ(time.uBarDuration, c.bar) << c.what;
        EXPECT_EQ(time.uGridPeriod, c.grid) << c.what;
        f32 tempo = 0;
        EXPECT_TRUE(node->GetTempo(tempo)) << c.what;
        if (std::isnan(c.tempo))
            EXPECT_TRUE(std::isnan(tempo)) << c.what;
        else
            EXPECT_EQ(tempo, c.tempo) << c.what << ": the tempo as read";
        // No grid, bar or beat: the next one is the sample after.
        i64 position = 0;
        if (c.grid == 0) {
            EXPECT_TRUE(node->GetSyncPosition(100, AuMusicSync_NextGrid, 0, false, position)) << c.what;
            EXPECT_EQ(position, 101) << c.what;
        }
        AuReleaseBankObjects(m_bank.objects, 0);
    }

    // A clip whose source has no length is dropped; its neighbours stay.
    bankgen::MusicTrackRecord track;
    track.id = kTrack;
    track.sources = {Source(kMediaSource, bankgen::kCodecPcm)};
    track.clips = {{0, kMediaSource, 0.0, 0.0, 500.0, 0.0},
                   {0, kMediaSource, 0.0, 100.0, 500.0, 0.0001},
                   {0, kMediaSource, 600.0, 0.0, 0.0, 250.0}};
    ASSERT_EQ(Load(track, m_bank), AuResultSuccess);
    auto* read = Node<CAuTrackNode>(kTrack);
    ASSERT_EQ(read->NumClips(), 1u);
    EXPECT_EQ(read->Clip(0).lStart, 28800);
    EXPECT_EQ(read->Clip(0).lSourceDuration, 12000);
}

TEST_F(MusicNodesTest, ATracksLookAheadFollowsTheEnginesScale) {
    u32 lookAhead[2] = {};
    const f32 scales[2] = {1.0f, 2.0f};
    for (u32 i = 0; i < 2; ++i) {
        g_pMusicEngine.load()->settings.fLookAheadScale = scales[i];
        ASSERT_EQ(Load(Track(), m_bank), AuResultSuccess);
        lookAhead[i] = Node<CAuTrackNode>(kTrack)->LookAhead();
        AuReleaseBankObjects(m_bank.objects, 0);
    }
    EXPECT_EQ(lookAhead[0], 4800u);
    EXPECT_EQ(lookAhead[1], 2 * lookAhead[0]);
}

// Markers that cannot bound a play refuse the segment with 2; times past what 32 bits hold are
// held to the range and a NaN reads as 0.
TEST_F(MusicNodesTest, MarkersOutsideTheSegmentRefuseItAndUnmeantTimesAreHeld) {
    constexpr f64 kInf = std::numeric_limits<f64>::infinity();
    struct Case {
        const char* what;
        f64 duration;
        std::vector<bankgen::Marker> markers;
    };
    const Case refused[] = {
        {"a marker before the start", 1000.0, {{1, 0.0, ""}, {3, -0.5, "x"}, {2, 1000.0, ""}}},
        {"an endless negative marker", 1000.0, {{1, 0.0, ""}, {2, -kInf, ""}}},
        {"the exit before the entry", 1000.0, {{1, 500.0, ""}, {2, 400.0, ""}}},
        {"the exit past the duration", 1000.0, {{1, 0.0, ""}, {2, 1000.5, ""}}},
        {"a single cue past the duration", 0.0, {{1, 10.0, ""}}},
    };
    ASSERT_TRUE(m_bank.objects.Grow(8));
    const u32 usedBefore = Used();
    for (const Case& c : refused) {
        bankgen::MusicSegmentRecord segment;
        segment.music.id = kSegment;
        segment.durationMs = c.duration;
        segment.markers = c.markers;
        EXPECT_EQ(Load(segment, m_bank), AuResultFail) << c.what;
        EXPECT_EQ(m_index.Table(AuIndexNodes).Count(), 0u) << c.what;
        EXPECT_EQ(m_bank.objects.Count(), 0u) << c.what;
        EXPECT_EQ(Used(), usedBefore) << c.what;
    }

    bankgen::MusicSegmentRecord segment;
    segment.music.id = kSegment;
    segment.durationMs = kInf;
    segment.markers = {{1, std::numeric_limits<f64>::quiet_NaN(), ""}, {3, 1e300, ""}, {2, 1e300, ""}};
    ASSERT_EQ(Load(segment, m_bank), AuResultSuccess);
    auto* node = Node<CAuSegmentNode>(kSegment);
    EXPECT_EQ(node->Duration(), INT32_MAX);
    EXPECT_EQ(node->Marker(0).lPosition, 0);
    EXPECT_EQ(node->Marker(2).lPosition, INT32_MAX);
    EXPECT_EQ(AuMusicMsToSamples(-1e300), INT32_MIN);
    EXPECT_EQ(AuMusicMsToSamples(-kInf), INT32_MIN);
    EXPECT_EQ(AuMusicMsToSamples(std::numeric_limits<f64>::quiet_NaN()), 0);
}

// Only bankgen refuses unsorted rule ID lists: a bank that holds them is read as it stands.
TEST_F(MusicNodesTest, UnsortedRuleListsAreReadAsWritten) {
    bankgen::MusicPlaylistRecord playlist;
    playlist.music.id = kPlaylist;
    playlist.rules[0].sources = {0x30, 0x10, AU_MUSIC_ANY_ID};
    playlist.rules[0].destinations = {0x20, 0x20};
    ASSERT_EQ(Load(playlist, m_bank), AuResultSuccess);
    const AuMusicTransitionRule& rule = Node<CAuPlaylistMusicNode>(kPlaylist)->Rule(0);
    ASSERT_EQ(rule.uNumSources, 3u);
    EXPECT_EQ(rule.pSources[0], 0x30u);
    EXPECT_EQ(rule.pSources[2], AU_MUSIC_ANY_ID);
    ASSERT_EQ(rule.uNumDestinations, 2u);
}

TEST_F(MusicNodesTest, ChildrenAreCheckedAndKeptInIDOrder) {
    bankgen::MusicSegmentRecord a = Segment(), b = Segment();
    a.music.id = 0x23;
    b.music.id = 0x22;
    a.music.children.clear();
    b.music.children.clear();
    ASSERT_EQ(Load(a, m_bank), AuResultSuccess);
    ASSERT_EQ(Load(b, m_bank), AuResultSuccess);
    ASSERT_EQ(Load(Track(), m_bank), AuResultSuccess);
    const u32 nodes = m_index.Table(AuIndexNodes).Count();
    struct Case {
        const char* what;
        u32 child;
        AURESULT result;
    };
    const Case cases[] = {
        {"a segment under a segment", 0x23, AuResultChildTypeRefused},
        {"a child that is not loaded", 0x99, AuResultIDNotFound},
    };
    for (const Case& c : cases) {
        bankgen::MusicSegmentRecord segment = Segment();
        segment.music.children = {c.child};
        EXPECT_EQ(Load(segment, m_bank), c.result) << c.what;
        EXPECT_EQ(m_index.Table(AuIndexNodes).Count(), nodes) << c.what;
    }
    // A playlist takes segments only; the bank's list order is not the array's.
    bankgen::MusicPlaylistRecord playlist = Playlist();
    playlist.music.children = {0x23, 0x22};
    ASSERT_EQ(Load(playlist, m_bank), AuResultSuccess);
    auto* node = Node<CAuPlaylistMusicNode>(kPlaylist);
    ASSERT_EQ(node->GetChildCount(), 2u);
    EXPECT_EQ(node->Child(0)->key, 0x22u);
    EXPECT_EQ(node->Child(1)->key, 0x23u);
    // A segment that has a parent cannot join a second one.
    bankgen::MusicSwitchRecord other = Switch();
    other.music.children = {0x22};
    EXPECT_EQ(Load(other, m_bank), AuResultChildHasParent);
    bankgen::MusicPlaylistRecord tracks = Playlist();
    tracks.music.id = 0x32;
    tracks.music.children = {kTrack};
    EXPECT_EQ(Load(tracks, m_bank), AuResultChildTypeRefused);
}

TEST_F(MusicNodesTest, OtherTypesAndAGoneEngineAreNotTheReadersToHandle) {
    const Bytes sound = WithHeader(AuHierarchyTypeSound, Payload(bankgen::SoundRecord{}));
    EXPECT_EQ(MusicBankObjectLoader(sound.data(), &m_bank, 1), AuResultTypeNotHandled);
    const Bytes segment = WithHeader(AuHierarchyTypeMusicSegment, Payload(Segment()));
    EXPECT_EQ(MusicBankObjectLoader(segment.data(), nullptr, 1), AuResultFail);
    MusicFrameCallback(true);
    EXPECT_EQ(MusicBankObjectLoader(segment.data(), &m_bank, 1), AuResultTypeNotHandled);
    EXPECT_EQ(m_index.Table(AuIndexNodes).Count(), 0u);
}

// A root over the bank's segment: the sequencer's clock runs at the tree's speed (0.5 x 4), the
// segment counts the play, and the segment's stop action stops the root.
TEST_F(MusicNodesTest, ABanksSegmentIsPlayedAtItsTreesSpeedAndStoppedByItsAction) {
    LoadAll();
    auto* segment = Node<CAuSegmentNode>(kSegment);
    auto* root = AuMusicNew<au_test::TimelineCtx>(nullptr, static_cast<IAuMusicNode*>(segment));
    ASSERT_NE(root, nullptr);
    root->time = segment->GetTimeSettings();
    StartRoot(*root, 7);
    ASSERT_NE(segment->Activity(), nullptr);
    EXPECT_EQ(segment->Activity()->activity, 1u);
    Frame();
    Frame();
    using W = std::vector<std::pair<u64, u32>>;
    EXPECT_EQ(root->windows, (W{{0, 2048}, {2048, 2048}}));

    AuActionExec stop;
    stop.kind = AuActionExec_Stop;
    EXPECT_EQ(segment->ExecuteAction(stop), AuResultSuccess);
    Frame();
    Frame();
    EXPECT_EQ(au_test::TimelineCtx::s_live, 0u) << "the stopped root was let go";
    EXPECT_EQ(segment->Activity(), nullptr) << "and the segment's count given back";
}

// The test segment: entry cue at 0, "Verse" (ID 2) at 48000, exit cue (ID 3) at 144000; beats of
// 12000, bars of 72000, grid lines every 12000 from 504.
TEST_F(MusicNodesTest, ASegmentFindsEachKindOfSyncPoint) {
    LoadAll();
    auto* segment = Node<CAuSegmentNode>(kSegment);
    ASSERT_EQ(segment->ActiveDuration(), 144000);
    ASSERT_EQ(segment->PostExitDuration(), 48000);
    struct Case {
        i64 p;
        u32 type;
        u32 filter;
        bool skip;
        i64 expected; // -1: none
    };
    const Case cases[] = {
        {100, AuMusicSync_Immediate, 0, false, 100},
        {144001, AuMusicSync_Immediate, 0, false, -1}, // past the exit cue
        {0, AuMusicSync_NextBar, 0, false, 72000},     // the next one, not the bar it stands on
        {100, AuMusicSync_NextBar, 0, false, 72000},
        {72000, AuMusicSync_NextBar, 0, false, 144000}, // the exit cue is still inside
        {-5000, AuMusicSync_NextBar, 0, false, 0},      // in the pre-entry: the first bar line
        {100, AuMusicSync_NextBeat, 0, false, 12000},
        {11999, AuMusicSync_NextBeat, 0, true, 24000}, // skipping the current sample
        {100, AuMusicSync_NextGrid, 0, false, 504},
        {600, AuMusicSync_NextGrid, 0, false, 12504},
        {0, AuMusicSync_NextMarker, 0, false, 0},
        {100, AuMusicSync_NextMarker, 0, false, 48000},
        {100, AuMusicSync_NextMarker, 3, false, 144000},
        {100, AuMusicSync_NextMarker, 99, false, 144000}, // none of that ID: the exit cue
        {100, AuMusicSync_NextUserMarker, 0, false, 48000},
        {48000, AuMusicSync_NextUserMarker, 0, false, -1}, // only markers strictly after
        {0, AuMusicSync_EntryCue, 0, false, 0},
        {1, AuMusicSync_EntryCue, 0, false, -1},
        {0, AuMusicSync_EntryCue, 0, true, -1},
        {5, AuMusicSync_ExitCue, 0, false, 144000},
        {0, 8, 0, false, -1},
    };
    for (const Case& c : cases) {
        i64 position = -7;
        const bool found = segment->GetSyncPosition(c.p, c.type, c.filter, c.skip, position);
        EXPECT_EQ(found, c.expected >= 0) << c.p << " type " << c.type;
        if (found) {
            EXPECT_EQ(position, c.expected) << c.p << " type " << c.type;
        }
    }
    // The nearest marker but the exit cue; the earlier of two at the same distance.
    EXPECT_EQ(segment->ClosestMarker(30000), 48000);
    EXPECT_EQ(segment->ClosestMarker(24000), 0);
    EXPECT_EQ(segment->ClosestMarker(140000), 48000);
}

// The bank's segment played by its node (playing ID 7), before its first frame.
class MusicSegmentRootTest : public MusicNodesTest {
protected:
    void SetUp() override {
        MusicNodesTest::SetUp();
        if (HasFatalFailure()) return;
        LoadAll();
        root = PlaySegment();
        ASSERT_NE(root, nullptr);
    }

    CAuSegmentChainCtx* root = nullptr;
};

// A bank's segment played by its node: its own root places the entry cue on the clock (at the
// tree's speed of 2.0 a frame is 2048 samples) and ends the play at the segment's end.
TEST_F(MusicSegmentRootTest, ASegmentsOwnRootPlaysItToItsEnd) {
    auto* segment = Node<CAuSegmentNode>(kSegment);
    EXPECT_EQ(root->EntryClock(), 0);
    ASSERT_NE(root->Segment(), nullptr);
    EXPECT_EQ(segment->Activity()->activity, 1u);
    // 192000 samples from the entry cue to the end: the 94th window of 2048 holds it.
    CAuMusicEngine* engine = g_pMusicEngine.load();
    u32 frames = 0;
    while (engine->pFirstTop && frames < 200) {
        ++frames;
        Frame();
        if (frames == 1) {
            EXPECT_TRUE(root->Segment()->IsPlaying());
        }
    }
    EXPECT_EQ(frames, 94u);
    EXPECT_EQ(segment->Activity(), nullptr);
}

// The segment's stinger (trigger 5, next bar, a segment ID of 0) is found through the root and
// placed on the next bar line of the playing segment.
TEST_F(MusicSegmentRootTest, ATriggerPlacesTheSegmentsStingerOnItsNextBar) {
    Frame();
    root->Sequencer()->Trigger(6); // no stinger answers it
    EXPECT_EQ(root->Sequencer()->FirstStinger(), nullptr);
    root->Sequencer()->Trigger(5);
    const AuMusicStingerRecord* stinger = root->Sequencer()->FirstStinger();
    ASSERT_NE(stinger, nullptr);
    EXPECT_EQ(stinger->uTime, 72000u);
    EXPECT_EQ(stinger->pContext, nullptr);
}

// The entry cue moves so that the next window starts at the sought position; a snap lands on the
// nearest marker but the exit cue and gives back where it landed.
TEST_F(MusicSegmentRootTest, ASegmentsRootSeeksWithinTheSegmentAndStopsOnASeekPastIt) {
    Frame(); // the clock stands at 2048
    struct Case {
        bool percent;
        f32 value;
        bool snap;
        i64 entryClock;
        f32 landed; // the value as the seek leaves it
    };
    const Case cases[] = {
        {false, 1000.0f, false, 2048 - 48000, 1000.0f},
        {false, -5000.0f, false, 2048, -5000.0f}, // not before the segment's start (no pre-entry)
        {true, 0.25f, false, 2048 - 36000, 0.25f},
        {true, 0.4f, true, 2048 - 48000, 1.0f / 3.0f}, // 57600 snaps to the "Verse" marker
        {false, 1100.0f, true, 2048 - 48000, 1000.0f},
        {false, 500.0f, true, 2048, 0.0f}, // as near the entry cue as "Verse": the earlier wins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.percent ? "fraction " : "ms ") << c.value << (c.snap ? " snapped" : ""));
        bool accepted = false;
        f32 landed = 0.0f;
        if (c.percent) {
            f32 fraction = c.value;
            accepted = root->SeekPercent(fraction, c.snap);
            landed = fraction;
        } else {
            i32 ms = static_cast<i32>(c.value);
            accepted = root->SeekTime(ms, c.snap);
            landed = static_cast<f32>(ms);
        }
        EXPECT_TRUE(accepted);
        EXPECT_EQ(root->EntryClock(), c.entryClock);
        EXPECT_FLOAT_EQ(landed, c.landed);
        EXPECT_TRUE(root->TakeSegmentChanged());
    }
    // 4000 ms is the segment's end: the seek is refused and the play stops.
    i32 end = 4000;
    EXPECT_FALSE(root->SeekTime(end, false));
    Frame();
    EXPECT_EQ(g_pMusicEngine.load()->pFirstTop, nullptr);
    EXPECT_EQ(Node<CAuSegmentNode>(kSegment)->Activity(), nullptr);
}

// The seek action (kind 4) on the segment reaches its roots: by whole milliseconds, or by a
// fraction clamped to [0, 1], snapped to a marker with flag bit 1; a playlist does not seek.
TEST_F(MusicSegmentRootTest, TheSegmentsSeekActionMovesItsRoots) {
    auto* segment = Node<CAuSegmentNode>(kSegment);
    Frame(); // the clock stands at 2048
    struct Case {
        u32 flags;
        i32 ms;
        f32 fraction;
        i64 position; // from the entry cue, at the next window
    };
    const Case cases[] = {
        {0, 1000, 0.0f, 48000},
        {0, 1100, 0.7f, 52800}, // the time form reads the milliseconds only
        {AU_EXEC_SEEK_SNAP, 1100, 0.0f, 48000},
        {AU_EXEC_SEEK_PERCENT, 0, 0.25f, 36000},
        {AU_EXEC_SEEK_PERCENT, 9000, 5.0f, 144000}, // clamped to the exit cue
        {AU_EXEC_SEEK_PERCENT, 0, -1.0f, 0},
        {AU_EXEC_SEEK_PERCENT, 0, std::numeric_limits<f32>::quiet_NaN(), 0},
        {AU_EXEC_SEEK_PERCENT | AU_EXEC_SEEK_SNAP, 0, 0.4f, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "flags " << c.flags << ", " << c.ms << " ms, fraction " << c.fraction);
        AuActionExec seek;
        seek.kind = AuActionExec_Seek;
        seek.flags = c.flags;
        seek.seekMs = c.ms;
        seek.seekPosition = c.fraction;
        EXPECT_EQ(segment->ExecuteAction(seek), AuResultSuccess);
        EXPECT_EQ(root->EntryClock(), 2048 - c.position);
    }
    i32 ms = 1100;
    MusicEngineSeekContextsByTime(kSegment, 0, 0, ms, true);
    EXPECT_EQ(ms, 1000) << "the entry point gives back where the snap landed";
    AuActionExec seek;
    seek.kind = AuActionExec_Seek;
    EXPECT_EQ(Node<CAuPlaylistMusicNode>(kPlaylist)->ExecuteAction(seek), AuResultFail);
}

// A stinger cancelled at a position (counted from its place on the clock, where its entry cue
// lands) fades out over as long as it has played, its pre-entry included: one that has not begun
// stops at the frame's end; one already ending keeps its own end.
TEST_F(MusicSegmentRootTest, ACancelledStingerFadesOutOverWhatItHasPlayed) {
    bankgen::MusicSegmentRecord stingerSegment = Segment();
    stingerSegment.music.id = 0x22;
    stingerSegment.music.children.clear();
    stingerSegment.music.stingers.clear();
    stingerSegment.markers = {{1, 20.0, ""}, {3, 3000.0, ""}}; // the entry cue 960 samples in
    ASSERT_EQ(Load(stingerSegment, m_bank), AuResultSuccess);
    struct Case {
        const char* name;
        i64 position;
        u32 framesToStop; // 21 ms per frame
    };
    const Case cases[] = {
        {"before its pre-entry", -1060, 1},
        {"at its start", -960, 1},
        {"50 ms in", -960 + 2400, 3},
        {"100 ms in", -960 + 4800, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u32 length = 0;
        CAuMusicCtx* stinger = root->CreateStingerContext(0x22, length);
        ASSERT_NE(stinger, nullptr);
        EXPECT_EQ(length, 144000u + 48000u - 960u);
        root->CancelStinger(*stinger, c.position);
        u32 frames = 0;
        while (!stinger->IsStopped() && frames < 20) {
            ++frames;
            Frame();
        }
        EXPECT_EQ(frames, c.framesToStop);
        stinger->Release();
    }
    u32 length = 0;
    CAuMusicCtx* ending = root->CreateStingerContext(0x22, length);
    ASSERT_NE(ending, nullptr);
    ending->OnStopped(5000);
    root->CancelStinger(*ending, 4800);
    EXPECT_EQ(ending->StopOffset(), 5000u);
    EXPECT_FALSE(ending->HasPlayStopFade());
    ending->Release();
}

// A stinger placed ahead of its sync point has its tracks' starts queued: the unload of their
// bank meanwhile must not leave those starts pointing at freed tracks (the stinger's segment is
// one nothing else plays, so its track is the bank's alone).
TEST_F(MusicSegmentRootTest, AStingerWaitingForItsSyncPointOutlivesTheUnloadOfItsTracks) {
    bankgen::MusicTrackRecord track = Track();
    track.id = 0x12;
    track.trackType = 0;
    bankgen::MusicSegmentRecord stingerSegment = Segment();
    stingerSegment.music.id = 0x22;
    stingerSegment.music.children = {0x12};
    stingerSegment.music.stingers.clear();
    ASSERT_EQ(Load(track, m_other), AuResultSuccess);
    ASSERT_EQ(Load(stingerSegment, m_other), AuResultSuccess);
    u32 length = 0;
    CAuMusicCtx* stinger = root->CreateStingerContext(0x22, length);
    ASSERT_NE(stinger, nullptr);
    AuReleaseBankObjects(m_other.objects);
    for (i64 position = -96000; position < 96000 && !stinger->IsStopped(); position += 2048)
        root->ProcessStinger(*stinger, position, 2048);
    stinger->OnStopped(0);
    stinger->Release();
}

// A segment's play without a playing ID is refused and leaves nothing (the fixture counts the
// pool).
TEST_F(MusicNodesTest, ASegmentsPlayWithoutAPlayingIDLeavesNothing) {
    LoadAll();
    auto* segment = Node<CAuSegmentNode>(kSegment);
    AuNodePlayParams params;
    EXPECT_EQ(segment->Play(params), AuResultFail);
    EXPECT_EQ(g_pMusicEngine.load()->pFirstTop, nullptr);
    EXPECT_EQ(segment->Activity(), nullptr);
}

// Preparing a container prepares its stingers' and its rules' transition segments; a missing one
// gives back every reference taken before it (the fixture's end finds no node left).
TEST_F(MusicNodesTest, APreparationThatFailsUndoesWhatItPrepared) {
    bankgen::MusicSegmentRecord a = Segment(), b = Segment();
    a.music.id = 0x22;
    b.music.id = 0x23;
    a.music.children.clear();
    b.music.children.clear();
    ASSERT_EQ(Load(a, m_bank), AuResultSuccess);
    ASSERT_EQ(Load(b, m_bank), AuResultSuccess);
    struct Case {
        const char* what;
        std::vector<u32> stingerSegments;
        u32 transitionSegment;
        AURESULT result;
    };
    const Case cases[] = {
        {"everything there", {0x22, 0, 0x23}, 0x22, AuResultSuccess},
        {"a stinger's segment missing", {0x22, 0x99}, 0x23, AuResultIDNotFound},
        {"a transition segment missing", {0x22, 0x23}, 0x99, AuResultIDNotFound},
    };
    u32 id = 0x50;
    for (const Case& c : cases) {
        bankgen::MusicPlaylistRecord playlist;
        playlist.music.id = ++id;
        for (u32 segment : c.stingerSegments)
            playlist.music.stingers.push_back({1, segment, 0, 0, 0, 0});
        playlist.rules[0].transitionSegment = bankgen::TransitionSegment{c.transitionSegment};
        ASSERT_EQ(Load(playlist, m_bank), AuResultSuccess) << c.what;
        auto* node = Node<CAuPlaylistMusicNode>(id);
        EXPECT_EQ(node->PrepareData(), c.result) << c.what;
        if (c.result == AuResultSuccess) node->UnPrepareData();
    }
}

// Property 54 changed at run time asks every play to read its speed again.
TEST_F(MusicNodesTest, ANewPlaybackSpeedRequestsARefresh) {
    LoadAll();
    CAuMusicEngine* engine = g_pMusicEngine.load();
    auto* playlist = Node<CAuPlaylistMusicNode>(kPlaylist);
    engine->bSpeedRefresh = false;
    EXPECT_EQ(playlist->SetAuProp(54, 0.5f, 0, 0), AuResultSuccess);
    EXPECT_FALSE(engine->bSpeedRefresh) << "the same value";
    EXPECT_EQ(playlist->SetAuProp(54, 0.25f, 0, 0), AuResultSuccess);
    EXPECT_TRUE(engine->bSpeedRefresh);
    EXPECT_EQ(Node<CAuSegmentNode>(kSegment)->PlaybackSpeed(), 1.0f);
}

// ---- Node queries ----

// A track of `type` with `subTracks` sub-tracks and one source of `streamType` (0 in memory, 1
// streamed with prefetched data, 2 streamed) whose look-ahead is 10 ms (480 samples); its clips
// play at 1440 (from the source's start) and at 9600 (100 samples into it), 4800 samples each.
bankgen::MusicTrackRecord QueryTrack(u32 id, u8 type, u32 subTracks, u8 streamType) {
    bankgen::MusicTrackRecord track;
    track.id = id;
    bankgen::SourceRecord source = Source(kMediaSource, bankgen::kCodecPcm);
    source.streamType = streamType;
    track.sources = {source};
    track.clips = {{0, kMediaSource, 30.0, 0.0, 0.0, 100.0},
                   {0, kMediaSource, 200.0 - 100.0 / 48.0, 100.0 / 48.0, 0.0, 100.0}};
    track.subTrackCount = subTracks;
    track.trackType = type;
    track.lookAheadMs = 10;
    return track;
}

TEST_F(MusicNodesTest, EachTrackTypeChoosesTheSubTrackOfANewPlay) {
    struct Case {
        const char* what;
        u8 type;
        u32 subTracks;
        std::vector<int> rand;
        std::vector<u32> plays;
    };
    const Case cases[] = {
        {"normal", 0, 3, {}, {0, 0, 0}},
        {"random without sub-tracks", 1, 0, {5, 6}, {0, 0}},
        {"random of 3", 1, 3, {7, 32767, 3}, {1, 1, 0}},
        {"sequence of 3", 2, 3, {}, {0, 1, 2, 0}},
        {"sequence without sub-tracks", 2, 0, {}, {0, 0}},
        {"switch", 3, 2, {}, {0}},
    };
    u32 id = 0x500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Load(QueryTrack(++id, c.type, c.subTracks, 0), m_bank), AuResultSuccess);
        auto* track = Node<CAuTrackNode>(id);
        win32test::ScriptRand(c.rand.data(), c.rand.size());
        std::vector<u32> plays;
        for (size_t i = 0; i < c.plays.size(); ++i)
            plays.push_back(track->ChooseSubTrack());
        EXPECT_EQ(plays, c.plays);
        win32test::ResetRandScript();
    }
}

// What streaming look-ahead a track's clips need at a position of the clip timeline.
TEST_F(MusicNodesTest, TheLookAheadATrackNeedsDependsOnItsSourcesAndWhereItStarts) {
    struct Case {
        const char* what;
        u8 streamType;
        i64 position;
        u32 needed;
    };
    const Case cases[] = {
        {"in memory", 0, 1440, 0},
        {"streamed, long before the clip", 2, 0, 0},
        {"streamed, 240 before the clip", 2, 1200, 240},
        {"streamed, at the clip", 2, 1440, 480},
        {"streamed, under way", 2, 3000, 480},
        {"streamed, between the clips", 2, 9400, 280},
        {"streamed, past every clip", 2, 20000, 0},
        {"prefetched, before a clip from its source's start", 1, 1200, 0},
        {"prefetched, at a clip from its source's start", 1, 1440, 0},
        {"prefetched, under way", 1, 3000, 480},
        {"prefetched, before a clip 100 samples into its source", 1, 9400, 280},
    };
    u32 id = 0x600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Load(QueryTrack(++id, 0, 1, c.streamType), m_bank), AuResultSuccess);
        EXPECT_EQ(Node<CAuTrackNode>(id)->LookAheadNeeded(c.position), c.needed);
    }
}

// Entry positions from the entry cue (markers at 0, 1000.01, 3000 ms: the active duration is
// 144000 samples; "Verse" is ID 2 at 48000).
TEST_F(MusicNodesTest, EntryPositionsFollowTheEntryTypeAndTheDrawnMarker) {
    bankgen::MusicSegmentRecord record = Segment();
    record.music.children = {};
    record.markers = {{1, 0.0, ""}, {2, 1000.0, "Verse"}, {4, 2000.0, "Bridge"}, {3, 3000.0, "End"}};
    ASSERT_EQ(Load(record, m_bank), AuResultSuccess);
    auto* segment = Node<CAuSegmentNode>(kSegment);
    struct Case {
        const char* what;
        u8 entryType;
        u32 destCueFilter;
        bool matchSourceCue;
        i64 source;
        u32 sourceCue;
        std::vector<int> rand;
        i64 position;
        u32 markerID;
    };
    const Case cases[] = {
        {"entry cue from 0", 0, 0, false, 0, 0, {}, 0, 1},
        {"type 0 from a position", 0, 0, false, 50000, 0, {}, 50000, 0},
        {"same time, wrapped into the active duration", 1, 0, false, 144000 + 100, 0, {}, 100, 0},
        {"random marker: entry, Verse or Bridge", 2, 0, false, 0, 0, {4}, 48000, 2},
        {"random marker from past Verse: Bridge only", 2, 0, false, 50000, 0, {7}, 96000, 4},
        {"random marker but the entry cue", 3, 0, false, 0, 0, {3}, 96000, 4},
        {"random marker of ID 4 or the entry cue: the entry cue", 2, 4, false, 0, 0, {0}, 0, 1},
        {"random marker of ID 4 or the entry cue: ID 4", 2, 4, false, 0, 0, {1}, 96000, 4},
        {"random marker of ID 4 past the entry cue", 3, 4, false, 0, 0, {0}, 96000, 4},
        {"the source's cue instead of the filter", 3, 4, true, 0, 2, {0}, 48000, 2},
        {"no candidate: the entry cue", 3, 9, false, 0, 0, {0}, 0, 1},
        {"no candidate past the last user marker", 2, 0, false, 100000, 0, {0}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AuMusicTransitionRule rule{};
        rule.uDestEntryType = c.entryType;
        rule.uDestCueFilter = c.destCueFilter;
        rule.bMatchSourceCueName = c.matchSourceCue;
        win32test::ScriptRand(c.rand.data(), c.rand.size());
        u32 markerID = 99;
        EXPECT_EQ(segment->EntryPosition(rule, c.source, c.sourceCue, markerID), c.position);
        EXPECT_EQ(markerID, c.markerID);
        win32test::ResetRandScript();
    }
}

TEST_F(MusicNodesTest, ASegmentWithOneMarkerHasItsClosestMarkerAtTheEntryCue) {
    bankgen::MusicSegmentRecord record = Segment();
    record.music.children = {};
    record.markers = {{1, 500.0, ""}};
    ASSERT_EQ(Load(record, m_bank), AuResultSuccess);
    for (const i64 p : {-24000, 0, 1000, 500000})
        EXPECT_EQ(Node<CAuSegmentNode>(kSegment)->ClosestMarker(p), 0) << p;
}

// Property 41 is a notification: one speed refresh with its value, nothing stored.
TEST_F(MusicNodesTest, Property41AsksOneSpeedRefreshAndIsNotStored) {
    LoadAll();
    CAuMusicEngine* engine = g_pMusicEngine.load();
    auto* segment = Node<CAuSegmentNode>(kSegment);
    engine->bSpeedRefresh = false;
    engine->uSpeedRefresh = 0;
    EXPECT_EQ(segment->SetAuProp(AU_PROP_MUSIC_SPEED_REFRESH, 3.0f, 0, 0), AuResultSuccess);
    EXPECT_TRUE(engine->bSpeedRefresh);
    EXPECT_EQ(engine->uSpeedRefresh, 3u);
    EXPECT_EQ(segment->Props().GetValue(AU_PROP_MUSIC_SPEED_REFRESH), nullptr);
}

// A segment without markers has no context to play it: the play fails and leaves nothing.
TEST_F(MusicNodesTest, ASegmentWithoutMarkersDoesNotPlay) {
    bankgen::MusicSegmentRecord record = Segment();
    record.music.children = {};
    record.markers = {};
    ASSERT_EQ(Load(record, m_bank), AuResultSuccess);
    ASSERT_EQ(m_playing.AddPlayingID(7, 9, 77, nullptr, nullptr, 0, nullptr), AuResultSuccess);
    AuNodePlayParams params;
    params.playingID = 7;
    EXPECT_EQ(Node<CAuSegmentNode>(kSegment)->Play(params), AuResultFail);
    m_playing.RemovePendingAction(7);
    EXPECT_EQ(g_pMusicEngine.load()->pFirstTop, nullptr);
}

// A MIDI source has no voice to play it: its clip fails to start, with one line in the log.
TEST_F(MusicNodesTest, AMidiClipFailsToStartWithOneLogLine) {
    ASSERT_EQ(Load(Track(), m_bank), AuResultSuccess);
    auto* node = Node<CAuTrackNode>(kTrack);
    CAuMusicVoiceStarter starter;
    auto* track = AuMusicNew<CAuTrackCtx>(nullptr, *node, 1u, starter);
    ASSERT_NE(track, nullptr);
    track->AddRef();
    const AuMusicTrackClip* midi = nullptr;
    for (u32 i = 0; i < node->NumClips(); ++i)
        if (node->Clip(i).sourceID == kMidiSource) midi = &node->Clip(i);
    ASSERT_NE(midi, nullptr);
    {
        AuLogCapture log;
        EXPECT_EQ(starter.StartClip(*track, *node, *midi, 0, 0), nullptr);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_NE(log.Lines()[0].second.find("MIDI"), std::string::npos);
    }
    track->Release();
}

// A play's custom parameters stay with its sequencer, which holds a reference on the external
// sources for the clips' starts and lets go of it when the play ends.
TEST_F(MusicNodesTest, APlaysCustomParametersLiveAsLongAsThePlay) {
    LoadAll();
    const u32 before = Used();
    static const u8 media[4] = {};
    const AuExternalSourceInfo info{5, 1, nullptr, media, sizeof(media), 0};
    AuExternalSourceArray* externals = AuExternalSourceArray::Create(1, &info);
    ASSERT_NE(externals, nullptr);
    ASSERT_EQ(m_playing.AddPlayingID(7, 9, 77, nullptr, nullptr, 0, nullptr), AuResultSuccess);
    AuNodePlayParams params;
    params.playingID = 7;
    params.customWords[0] = 11;
    params.customWords[2] = 13;
    params.pExternalSources = externals;
    ASSERT_EQ(Node<CAuSegmentNode>(kSegment)->Play(params), AuResultSuccess);
    m_playing.RemovePendingAction(7);
    // The post's own reference goes; the play's stays.
    externals->Release();
    CAuMusicEngine* engine = g_pMusicEngine.load();
    ASSERT_NE(engine->pFirstTop, nullptr);
    CAuMusicSequencer* sequencer = engine->pFirstTop->Sequencer();
    EXPECT_EQ(sequencer->ExternalSources(), externals);
    EXPECT_EQ(std::vector<u32>(sequencer->CustomWords(), sequencer->CustomWords() + 3),
              (std::vector<u32>{11, 0, 13}));
    EXPECT_GT(Used(), before);
    for (u32 frames = 0; engine->pFirstTop && frames < 200; ++frames)
        Frame();
    EXPECT_EQ(engine->pFirstTop, nullptr);
    m_playing.ReleaseSpares();
    EXPECT_EQ(Used(), before) << "the play let go of its external sources";
}

// ---- Through the running engine's chunk loop ----

class MusicBankEngineTest : public au_test::SoundEngineRunning {
protected:
    void SetUp() override {
        SoundEngineRunning::SetUp();
        if (!HasFatalFailure()) {
            ASSERT_EQ(AU::MusicEngine::Init(nullptr), AuResultSuccess);
        }
    }
    void TearDown() override {
        AU::MusicEngine::Term();
        SoundEngineRunning::TearDown();
    }
    static Bytes Build(bankgen::BankBuilder& builder) {
        Bytes image;
        std::vector<std::string> errors;
        EXPECT_TRUE(builder.Build(image, errors)) << (errors.empty() ? "" : errors.front());
        return image;
    }
    static u32 Nodes() { return g_pIndex->Table(AuIndexNodes).Count(); }
    static bool Has(u32 id) {
        CAuIndexable* found = g_pIndex->GetNodePtrAndAddRef(id, false);
        if (found) found->Release();
        return found != nullptr;
    }
};

TEST_F(MusicBankEngineTest, ABankLoadBuildsItsMusicNodesAndItsUnloadReleasesThem) {
    bankgen::BankBuilder builder(0x4D);
    builder.Add(Track());
    builder.Add(Segment());
    builder.Add(Playlist());
    builder.Add(Switch());
    const Bytes image = Build(builder);
    AuBankID id = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank(image.data(), static_cast<u32>(image.size()), g_DefaultPoolId, id),
              AuResultSuccess);
    for (u32 node : {kTrack, kSegment, kPlaylist, kSwitch})
        EXPECT_TRUE(Has(node)) << node;
    {
        CAuMainLock lock;
        auto* segment = static_cast<CAuSegmentNode*>(g_pIndex->GetNodePtrAndAddRef(kSegment, false));
        ASSERT_NE(segment, nullptr);
        EXPECT_EQ(segment->NumMarkers(), 3u);
        EXPECT_EQ(segment->Parent()->key, kPlaylist);
        EXPECT_EQ(segment->PlaybackSpeed(), 2.0f);
        segment->Release();
    }
    ASSERT_EQ(AU::SoundEngine::UnloadBank(id, nullptr), AuResultSuccess);
    EXPECT_EQ(Nodes(), 0u);
}

// The music fixture that bankgen writes from its recipe loads whole: every node with its parent,
// the switch track's settings, the rule's transition segment and the playlist's three segments.
TEST_F(MusicBankEngineTest, TheBankWritersMusicFixtureLoadsWhole) {
    std::ifstream in(TORVIK_MUSIC_BANK, std::ios::binary);
    const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(image.empty());
    AuBankID id = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank(image.data(), static_cast<u32>(image.size()), g_DefaultPoolId, id),
              AuResultSuccess);
    EXPECT_EQ(Nodes(), 12u);
    {
        CAuMainLock lock;
        auto* track = static_cast<CAuTrackNode*>(g_pIndex->GetNodePtrAndAddRef(0x6004, false));
        ASSERT_NE(track, nullptr);
        ASSERT_NE(track->SwitchParams(), nullptr);
        EXPECT_EQ(track->SwitchParams()->uSyncType, 3u);
        EXPECT_EQ(track->NumClips(), 2u);
        EXPECT_EQ(track->Parent()->key, 0x7004u);
        EXPECT_EQ(track->Parent()->Parent()->key, 0x9001u);
        track->Release();
        auto* playlist = static_cast<CAuPlaylistMusicNode*>(g_pIndex->GetNodePtrAndAddRef(0x8001, false));
        ASSERT_NE(playlist, nullptr);
        EXPECT_EQ(playlist->GetChildCount(), 3u);
        ASSERT_EQ(playlist->NumRules(), 2u);
        ASSERT_NE(playlist->Rule(1).pTransitionSegment, nullptr);
        EXPECT_EQ(playlist->Rule(1).pTransitionSegment->segmentID, 0x7005u);
        EXPECT_EQ(playlist->Rule(1).uJumpToID, 102u);
        EXPECT_EQ(playlist->Root().children[1]->iLoopMin, -1);
        playlist->Release();
    }
    ASSERT_EQ(AU::SoundEngine::UnloadBank(id, nullptr), AuResultSuccess);
    EXPECT_EQ(Nodes(), 0u);
}

// After Term the reader stays installed and leaves the music records to the core: the load fails
// and builds nothing.
TEST_F(MusicBankEngineTest, AfterTermABankWithMusicLoadsNothing) {
    AU::MusicEngine::Term();
    bankgen::BankBuilder builder(0x4F);
    builder.Add(Track());
    builder.Add(Segment());
    const Bytes image = Build(builder);
    AuBankID id = 0;
    EXPECT_NE(AU::SoundEngine::LoadBank(image.data(), static_cast<u32>(image.size()), g_DefaultPoolId, id),
              AuResultSuccess);
    EXPECT_EQ(Nodes(), 0u);
    EXPECT_EQ(g_pfnBankExtensionReader.load(), &MusicBankObjectLoader);
}

// A bank whose second music record is cut (its size short of its fields) fails with the record's
// 7, and the track read before it is given back.
TEST_F(MusicBankEngineTest, ACutMusicRecordFailsTheLoadAndKeepsNothing) {
    bankgen::BankBuilder builder(0x4E);
    const Bytes head = Build(builder);
    const Bytes track = Payload(Track());
    const Bytes segment = Payload(Segment());
    Bytes hirc;
    auto u32le = [&hirc](u32 v) {
        for (u32 i = 0; i < 4; ++i)
            hirc.push_back(static_cast<u8>(v >> (8 * i)));
    };
    u32le(2);
    hirc.push_back(AuHierarchyTypeMusicTrack);
    u32le(static_cast<u32>(track.size()));
    hirc.insert(hirc.end(), track.begin(), track.end());
    hirc.push_back(AuHierarchyTypeMusicSegment);
    u32le(static_cast<u32>(segment.size() - 9));
    hirc.insert(hirc.end(), segment.begin(), segment.end() - 9);
    Bytes image = head;
    for (char c : std::string("HIRC"))
        image.push_back(static_cast<u8>(c));
    const u32 size = static_cast<u32>(hirc.size());
    for (u32 i = 0; i < 4; ++i)
        image.push_back(static_cast<u8>(size >> (8 * i)));
    image.insert(image.end(), hirc.begin(), hirc.end());
    AuBankID id = 0;
    EXPECT_EQ(AU::SoundEngine::LoadBank(image.data(), static_cast<u32>(image.size()), g_DefaultPoolId, id),
              AuResultBadHeader);
    EXPECT_EQ(Nodes(), 0u);
}

// A bank's segment played by its segment context under a test root: the root maps the music clock
// onto the segment (from its start offset), and the track context starts each clip's source at
// its sample and stops it at the clip's end.
class SegmentRoot : public au_test::TimelineCtx {
public:
    using TimelineCtx::TimelineCtx;
    void ProcessWindow(u64 start, u32 length) noexcept override {
        TimelineCtx::ProcessWindow(start, length);
        ++frame;
        if (segment) segment->ProcessWindow(origin + static_cast<i64>(start), length);
    }
    CAuSegmentCtx* segment = nullptr;
    i64 origin = 0;
    u32 frame = 0;
};

// Records the sources a track context starts; each one records where it is terminated.
class RecordingStarter : public IAuMusicClipStarter {
public:
    struct Source final : CAuMusicChild {
        void Terminate(u32 offset) noexcept override { terminatedAt.push_back(offset); }
        void OnLastFrame() noexcept override {}
        void OnStopped(u32) noexcept override {}
        void OnPaused() noexcept override {}
        void OnResumed() noexcept override {}
        void SetFadeLevel(const void* owner, f32 level) noexcept override {
            levels.push_back(
                {*frame, reinterpret_cast<const u8*>(owner) - reinterpret_cast<const u8*>(this), level});
        }
        void SetFilterPart(u32 filter, f32 value) noexcept override {
            levels.push_back({*frame, 10 + static_cast<i64>(filter), value});
        }
        void SetParamValue(u32, f32) noexcept override {}
        void Notify(u32) noexcept override {}
        void AddRef() noexcept override {}
        void Release() noexcept override {}
        std::vector<u32> terminatedAt;
        // What the clip's automation set, frame by frame: the owner's distance from the source
        // (the automation type) for a mute level, 10 + the filter for a filter part.
        struct Level {
            u32 frame;
            i64 key;
            f32 value;
        };
        std::vector<Level> levels;
        const u32* frame = nullptr;
    };
    struct Start {
        u32 frame;
        i32 clipStart;
        u32 sourceOffset;
        i32 frameOffset;
        bool operator==(const Start&) const = default;
    };
    CAuMusicChild* StartClip(IAuMusicTrackCtx&, CAuTrackNode&, const AuMusicTrackClip& clip, u32 sourceOffset,
                             i32 frameOffset) noexcept override {
        starts.push_back({*frame, clip.lStart, sourceOffset, frameOffset});
        if (fail) return nullptr;
        sources.push_back(std::make_unique<Source>());
        sources.back()->frame = frame;
        return sources.back().get();
    }
    const u32* frame = nullptr;
    bool fail = false;
    std::vector<Start> starts;
    std::vector<std::unique_ptr<Source>> sources;
};

class MusicSegmentCtxTest : public MusicNodesTest {
protected:
    // A segment whose entry cue lies 20 ms (960 samples) in; its one track holds a PCM source in
    // memory with two clips of sub-track 0 and one of sub-track 1.
    void LoadSegment(u8 streamType, u32 idOffset = 0, std::vector<bankgen::ClipAutomation> automations = {}) {
        bankgen::MusicTrackRecord track;
        track.automations = std::move(automations);
        track.id = kTrack + idOffset;
        bankgen::SourceRecord source = Source(kMediaSource, bankgen::kCodecPcm);
        source.streamType = streamType;
        track.sources = {source};
        track.clips = {
            {0, kMediaSource, 30.0, 0.0, 0.0, 100.0}, // 1440 to 6240
            {0, kMediaSource, 200.0, 0.0, 0.0, 50.0}, // 9600 to 12000
            {1, kMediaSource, 100.0, 0.0, 0.0, 50.0}, // another sub-track: not this play's
        };
        track.subTrackCount = 2;
        track.lookAheadMs = 10; // 480 samples, for a streamed source
        bankgen::MusicSegmentRecord segment;
        segment.music.id = kSegment + idOffset;
        segment.music.children = {kTrack + idOffset};
        segment.durationMs = 1000.0;
        segment.markers = {{1, 20.0, ""}, {2, 900.0, ""}};
        ASSERT_EQ(Load(track, m_bank), AuResultSuccess);
        ASSERT_EQ(Load(segment, m_bank), AuResultSuccess);
    }
    // The root plays from clock 0 with the segment from `startOffset` (samples from its entry cue).
    void Play(i64 startOffset, AuPlayingID playingID = 7, u32 idOffset = 0) {
        auto* node = Node<CAuSegmentNode>(kSegment + idOffset);
        ASSERT_NE(node, nullptr);
        root = AuMusicNew<SegmentRoot>(nullptr, static_cast<IAuMusicNode*>(node));
        ASSERT_NE(root, nullptr);
        StartRoot(*root, playingID);
        segment = AuMusicNew<CAuSegmentCtx>(root, *node, starter);
        ASSERT_NE(segment, nullptr);
        segment->AddRef();
        segment->SetStartOffset(startOffset);
        segment->PlayWithFade({});
        root->segment = segment;
        root->origin = startOffset;
        starter.frame = &root->frame;
    }
    void Frames(u32 count) {
        for (u32 i = 0; i < count; ++i)
            Frame();
    }
    void End() {
        root->segment = nullptr;
        segment->OnStopped(0);
        EXPECT_EQ(segment->FirstChild(), nullptr) << "the stopped track context was let go";
        segment->Release();
    }

    RecordingStarter starter;
    SegmentRoot* root = nullptr;
    CAuSegmentCtx* segment = nullptr;
};

TEST_F(MusicSegmentCtxTest, ATrackStartsEachClipAtItsSampleAndStopsItAtItsEnd) {
    LoadSegment(0);
    Play(0);
    ASSERT_NE(segment->FirstAction(), nullptr) << "one start of the track waits for the segment's start";
    EXPECT_EQ(segment->FirstAction()->pNext, nullptr);
    Frames(13);
    // The track's clip timeline runs 960 samples ahead of the segment's: window k is
    // [960 + 1024k, 1984 + 1024k).
    using S = RecordingStarter::Start;
    EXPECT_EQ(starter.starts, (std::vector<S>{{1, 1440, 0, 480}, {9, 9600, 0, 448}}));
    ASSERT_EQ(starter.sources.size(), 2u);
    EXPECT_EQ(starter.sources[0]->terminatedAt, std::vector<u32>{160}) << "6240 in window [6080, 7104)";
    EXPECT_EQ(starter.sources[1]->terminatedAt, std::vector<u32>{800}) << "12000 in window [11200, 12224)";
    auto* track = dynamic_cast<CAuTrackCtx*>(segment->FirstChild());
    ASSERT_NE(track, nullptr);
    EXPECT_TRUE(track->IsPlaying());
    EXPECT_EQ(track->StartOffset(), 960);
    EXPECT_EQ(track->SubTrack(), 0u);
    End();
}

// Where the segment starts inside a clip, the clip's source starts at once, that far into it,
// and still stops at the clip's end; a streamed source is started its look-ahead early unless
// prefetched data covers a clip that starts from its source's beginning.
TEST_F(MusicSegmentCtxTest, ClipsUnderWayAndStreamedClipsStartWhereTheirSourceMustStand) {
    using S = RecordingStarter::Start;
    struct Case {
        u8 streamType;
        i64 startOffset;
        std::vector<S> starts;
        std::vector<u32> firstStop;
    };
    const Case cases[] = {
        // Track windows [2960 + 1024k, ...): clip 1 is under way, 2960 - 1440 into its source, and
        // ends at 6240 in [6032, 7056).
        {0, 2000, {{1, 1440, 1520, 0}, {7, 9600, 0, 496}}, {208}},
        // Streamed: each start comes 480 samples early and the clip itself begins 480 later.
        {2, 0, {{1, 1440, 0, 480}, {8, 9600, 0, 1472}}, {160}},
        // Prefetched and from the source's beginning: no look-ahead.
        {1, 0, {{1, 1440, 0, 480}, {9, 9600, 0, 448}}, {160}},
    };
    // Each case plays its own bank objects under its own root; a root left behind plays on silently.
    u32 index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stream type " << int{c.streamType} << " from " << c.startOffset);
        LoadSegment(c.streamType, 0x100 * index);
        Play(c.startOffset, 7 + index, 0x100 * index);
        ++index;
        Frames(10);
        EXPECT_EQ(starter.starts, c.starts);
        ASSERT_FALSE(starter.sources.empty());
        EXPECT_EQ(starter.sources[0]->terminatedAt, c.firstStop);
        End();
        starter = RecordingStarter{};
    }
}

// A segment stopped before its track started: the new track context stops as soon as it starts,
// and the clip it starts is terminated at once at the pending stop offset.
TEST_F(MusicSegmentCtxTest, ATrackStartedByAStoppingSegmentStopsAtOnce) {
    LoadSegment(0);
    Play(0);
    root->origin = -3000; // the segment's start lies 3000 samples ahead
    segment->SetStartOffset(0);
    segment->OnStopped(5000);
    ASSERT_TRUE(segment->IsStopping());
    Frames(1);
    // Segment window [-3000, 2000): the start at 0 comes due in it; the track window
    // [960 - 3000, + 5000) holds the clip's 1440.
    using S = RecordingStarter::Start;
    EXPECT_EQ(starter.starts, (std::vector<S>{{1, 1440, 0, 3480}}));
    ASSERT_EQ(starter.sources.size(), 1u);
    EXPECT_EQ(starter.sources[0]->terminatedAt, std::vector<u32>{5000});
    // The frame's end stopped both contexts, and the segment let go of its track context.
    EXPECT_TRUE(segment->IsStopped());
    EXPECT_EQ(segment->FirstChild(), nullptr);
    End();
}

// A source that cannot be started leaves its clip silent: no stop is queued for it, and the
// following clip still starts.
TEST_F(MusicSegmentCtxTest, ASourceThatFailsToStartIsSkipped) {
    LoadSegment(0);
    Play(0);
    starter.fail = true;
    Frames(1);
    auto* track = dynamic_cast<CAuTrackCtx*>(segment->FirstChild());
    ASSERT_NE(track, nullptr);
    ASSERT_NE(track->FirstAction(), nullptr);
    EXPECT_EQ(track->FirstAction()->uKind, AuMusicClipAction::kStartClip);
    EXPECT_EQ(track->FirstAction()->lTime, 9600);
    EXPECT_EQ(track->FirstAction()->pNext, nullptr);
    starter.fail = false;
    Frames(8);
    using S = RecordingStarter::Start;
    EXPECT_EQ(starter.starts, (std::vector<S>{{1, 1440, 0, 480}, {9, 9600, 0, 448}}));
    ASSERT_EQ(starter.sources.size(), 1u);
    End();
}

// A segment that starts where a streamed clip begins starts its tracks the clip's look-ahead early:
// the clip's source starts with the first window and the clip itself is heard at the segment's
// start offset.
TEST_F(MusicSegmentCtxTest, ASegmentStartsItsTracksTheLookAheadTheyNeedEarly) {
    LoadSegment(2);
    auto* node = Node<CAuSegmentNode>(kSegment);
    root = AuMusicNew<SegmentRoot>(nullptr, static_cast<IAuMusicNode*>(node));
    ASSERT_NE(root, nullptr);
    StartRoot(*root, 7);
    segment = AuMusicNew<CAuSegmentCtx>(root, *node, starter);
    ASSERT_NE(segment, nullptr);
    segment->AddRef();
    // From 480 (the clip at 1440 on the track's timeline): 480 samples of look-ahead.
    EXPECT_EQ(segment->ScheduleStart(480), 480u);
    segment->PlayWithFade({});
    ASSERT_NE(segment->FirstAction(), nullptr);
    EXPECT_EQ(segment->FirstAction()->lTime, 0);
    EXPECT_EQ(segment->FirstAction()->lSourceOffset, 480);
    root->segment = segment;
    starter.frame = &root->frame;
    Frames(1);
    using S = RecordingStarter::Start;
    EXPECT_EQ(starter.starts, (std::vector<S>{{1, 1440, 0, 480}}));
    End();
}

// Each play of a segment asks each track for its sub-track: a sequence track plays its next one.
TEST_F(MusicSegmentCtxTest, EachPlayStartsTheSubTrackThatTheTrackChooses) {
    ASSERT_EQ(Load(QueryTrack(kTrack, 0, 2, 0), m_bank), AuResultSuccess);
    ASSERT_EQ(Load(QueryTrack(kTrack + 1, 2, 2, 0), m_bank), AuResultSuccess);
    bankgen::MusicSegmentRecord record;
    record.music.id = kSegment + 1;
    record.music.children = {kTrack, kTrack + 1};
    record.durationMs = 1000.0;
    record.markers = {{1, 0.0, ""}, {2, 900.0, ""}};
    ASSERT_EQ(Load(record, m_bank), AuResultSuccess);
    std::vector<std::vector<u32>> plays;
    for (u32 play = 0; play < 3; ++play) {
        Play(0, 7 + play, 1);
        std::vector<u32> subTracks;
        for (const AuMusicSegmentAction* action = segment->FirstAction(); action; action = action->pNext)
            subTracks.push_back(action->uSubTrack);
        plays.push_back(subTracks);
        End();
    }
    // The normal track always plays 0; the sequence track 0, 1, 0.
    EXPECT_EQ(plays, (std::vector<std::vector<u32>>{{0, 0}, {0, 1}, {0, 0}}));
}

// A clip's automation is evaluated at the end of each window, relative to the clip's play-at
// (1440 on the track's timeline; windows end at 1984 + 1024k), applied by its type, and let go of
// at the clip's stop (6240, in frame 6) after a last evaluation there.
TEST_F(MusicSegmentCtxTest, ClipAutomationIsAppliedByTypeAtEachWindowsEnd) {
    using L = RecordingStarter::Source::Level;
    // Over 0.1 s (4800 samples) from -1 to 0; the value at x is -1 + x / 4800.
    const std::vector<bankgen::CurvePoint> ramp{{0.0f, -1.0f, 4}, {0.1f, 0.0f, 4}};
    const auto at = [](i64 x) { return static_cast<f32>(-1.0 + static_cast<f64>(x) / 4800.0); };
    struct Case {
        const char* what;
        std::vector<bankgen::ClipAutomation> automations;
        std::vector<L> levels; // in frames 1 to 6
    };
    const Case cases[] = {
        {"type 0: the value + 1 as a mute level, 1 once the curve reaches 0",
         {{0, 0, ramp}},
         {{1, 0, at(544) + 1},
          {2, 0, at(1568) + 1},
          {3, 0, at(2592) + 1},
          {4, 0, at(3616) + 1},
          {5, 0, at(4640) + 1},
          {6, 0, 1.0f}}},
        {"types 1 and 2: the filters' second parts",
         {{0, 2, ramp}, {0, 1, ramp}},
         {{1, 10, at(544)},
          {1, 11, at(544)},
          {2, 10, at(1568)},
          {2, 11, at(1568)},
          {3, 10, at(2592)},
          {3, 11, at(2592)},
          {4, 10, at(3616)},
          {4, 11, at(3616)},
          {5, 10, at(4640)},
          {5, 11, at(4640)},
          {6, 10, 0.0f},
          {6, 11, 0.0f}}},
        {"type 3: the value itself, under its own key",
         {{0, 3, ramp}},
         {{1, 3, at(544)},
          {2, 3, at(1568)},
          {3, 3, at(2592)},
          {4, 3, at(3616)},
          {5, 3, at(4640)},
          {6, 3, 0.0f}}},
        {"another clip's automation", {{1, 0, ramp}}, {}},
        {"a type the clips do not know", {{0, 7, ramp}}, {}},
    };
    u32 index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadSegment(0, 0x100 * index, c.automations);
        Play(0, 7 + index, 0x100 * index);
        ++index;
        // Both clips have ended by frame 11.
        Frames(13);
        ASSERT_FALSE(starter.sources.empty());
        std::vector<L> levels;
        for (const L& level : starter.sources[0]->levels)
            if (level.frame <= 6) levels.push_back(level);
        ASSERT_EQ(levels.size(), c.levels.size());
        for (size_t i = 0; i < levels.size(); ++i) {
            EXPECT_EQ(levels[i].frame, c.levels[i].frame) << i;
            EXPECT_EQ(levels[i].key, c.levels[i].key) << i;
            EXPECT_NEAR(levels[i].value, c.levels[i].value, 1e-6) << i;
        }
        // Nothing after the clip's stop.
        EXPECT_EQ(levels.size(), starter.sources[0]->levels.size());
        auto* track = dynamic_cast<CAuTrackCtx*>(segment->FirstChild());
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(track->FirstActiveAutomation(), nullptr);
        End();
        starter = RecordingStarter{};
    }
}

// Automation naming a clip index past the track's clips, or with no points, changes nothing.
TEST_F(MusicSegmentCtxTest, AutomationOfNoClipOrWithoutPointsIsIgnored) {
    bankgen::ClipAutomation past{9, 0, {{0.0f, -1.0f, 4}, {0.1f, 0.0f, 4}}};
    bankgen::ClipAutomation empty{0, 0, {}};
    LoadSegment(0, 0, {past, empty});
    Play(0);
    Frames(10);
    ASSERT_FALSE(starter.sources.empty());
    for (const auto& source : starter.sources)
        EXPECT_TRUE(source->levels.empty());
    End();
}

} // namespace
