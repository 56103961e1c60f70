/*
 * Tests the bankgen record encoder and payload decoder against hand-derived byte layouts and
 * against each other. Golden cases encode minimal records through the Encode helper and compare
 * the hex text with expected strings. Other tests encode pairs of records that differ in one field
 * and check the size difference, or feed invalid records and require EncodeContext to collect an
 * error. FullRecords builds a fully populated record of every hierarchy type. The round-trip test
 * pushes each one through EncodePayload, DecodePayload and EncodePayload again, with and without
 * the extra-owner option, and a separate test reads specific fields back.
 */
#include "TestUtil.h"

#include <bankgen/Bank.h>
#include <bankgen/Parse.h>

#include <gtest/gtest.h>

#include <set>

namespace bankgen {
namespace {

using test::FromHex;
using test::ToHex;

// One expected encoding: a label for SCOPED_TRACE, the record to encode, and the expected hex
// text.
struct Golden {
    const char* name;
    // Held as the Record variant by value, so each case holds its own copy of the local record it
    // was initialized from.
    Record record;
    const char* bytes; // HIRC header, then the payload field by field
};

// Encodes one record as a full HIRC entry. If the encoder reported errors, the current test fails
// without stopping, and the bytes are still returned so the caller's comparison runs. gtest
// streams the message only when the expectation fails, so errors.front() is never reached on an
// empty list.
Bytes Encode(const Record& r, bool extraOwner = false) {
    EncodeContext ctx;
    // The flag must be set before encoding because it changes the byte count of bus and node
    // records; see ExtraOwnerAddsOneBusIdToNodesAndBusses.
    ctx.extraOwner = extraOwner;
    Bytes out = EncodeRecord(r, ctx);
    EXPECT_TRUE(ctx.errors.empty()) << ctx.errors.front();
    return out;
}

// Re-derived field by field from the record layouts; each '|' separates one block of the layout.
TEST(RecordsTest, MinimalRecordsHaveTheFormatsBytes) {
    // Each record sets only the fields its golden string needs and keeps defaults elsewhere, so
    // changing a default in the record types changes these expected bytes.
    SoundRecord sound;
    sound.id = 0x1001;
    sound.source.sourceId = 0x2001;
    sound.source.inMemorySize = 5828;
    sound.node.outputBus = 0x0CB96245;

    ActionRecord play;
    play.id = 0x3001;
    // The play action targets the sound defined above by its ID 0x1001.
    play.target = 0x1001;
    play.bankId = 0x47FD79D2;

    ActionRecord stopAll;
    stopAll.id = 0x3006;
    stopAll.type = 0x0104;
    stopAll.props = {PropI(15, 500)};

    // Targets the music bus ID 0x9FCA9ECD defined below with isBus set, and lists one exception
    // entry for ID 0x1004.
    ActionRecord muteBus;
    muteBus.id = 0x300D;
    muteBus.type = 0x0602;
    muteBus.target = 0x9FCA9ECD;
    muteBus.isBus = 1;
    muteBus.exceptions = {{0x1004, 0}};

    BusRecord master;
    master.id = 0xE2B7BC37;

    // Child of the master bus with one RTPC curve of two points; its expected bytes are the "bus
    // with curve" case.
    BusRecord music;
    music.id = 0x9FCA9ECD;
    music.parent = 0xE2B7BC37;
    music.flags3 = 1;
    music.rtpcs = {RtpcCurve{0x7B5FA2EB, 0, 0, 5, 1, 0, {{0, -96.3f, 4}, {100, 0, 4}}}};

    // Music records: the node base part of a node on no bus and under no parent is 28 bytes.
    MusicSegmentRecord segment;
    segment.music.id = 0x7001;
    segment.durationMs = 1000.0;
    segment.markers = {{1, 500.0, "In"}};

    MusicTrackRecord track;
    track.id = 0x6001;
    track.clips = {{0, 0x5001, 0.0, 0.0, 0.0, 250.0}};
    track.lookAheadMs = 20;

    // Same ID as track, but with trackType 3 and a filled switchTrack, which is why its expected
    // string differs from the plain track's.
    MusicTrackRecord switchTrack;
    switchTrack.id = 0x6001;
    switchTrack.trackType = 3;
    switchTrack.switchTrack = {0, 0x99, 0x88, {0x88}, 100, 4, 10, 3, 0, 50, 1, 5};

    MusicSwitchRecord musicSwitch;
    musicSwitch.music.id = 0x9001;

    MusicPlaylistRecord playlist;
    playlist.music.id = 0x8001;
    // rules[0] is indexed directly, so the playlist type must start with at least one transition
    // rule.
    playlist.rules[0].sources = {0x7001};
    playlist.rules[0].destinations = {0x7002};
    playlist.rules[0].transitionSegment = TransitionSegment{0x7005, 30, 4, 3, 40, 2, 4, 1, 1};
    playlist.items = {{0, 100, 0, 0, 1, 0, 0, kUnweighted, 0, 0, 0}};

// Adjacent string literals concatenate, so these macros splice shared pieces into the music cases
// at compile time. Both are undefined right after the music cases so they cannot reach the later
// ones.
#define TORVIK_NODE_BASE                                                                                     \
    "00 00 | 00 00000000 00000000 00 | 00 | 00 | 00 | 00 | 00 00 0000 00 00 | 00000000 | 0000"
    // ID, flags, node base part, children, grid period and offset, tempo 120, 4/4, not owned, stingers.
#define TORVIK_MUSIC_PART(id)                                                                                \
    id " 00 | " TORVIK_NODE_BASE                                                                             \
       " | 00000000 | 0000000000000000 0000000000000000 0000f042 04 04 00 | 00000000"

    // Each string is re-derived by hand from the layouts, so any change to a record's layout must
    // update the matching string here.
    const Golden cases[] = {
        {"music segment", segment,
         "0a 5e000000 | " TORVIK_MUSIC_PART("01700000") " | 00000000 00408f40 | 01000000"
                                                        " 01000000 0000000000407f40 02000000 496e"},
        {"music track", track,
         "0b 5e000000 | 01600000 00 | 00000000 | 01000000 00000000 01500000 0000000000000000 0000000000000000"
         " 0000000000000000 0000000000406f40 | 01000000 | 00000000 | " TORVIK_NODE_BASE " | 00 | 14000000"},
        {"music switch track", switchTrack,
         "0b 67000000 | 01600000 00 | 00000000 | 00000000 | 01000000 | 00000000 | " TORVIK_NODE_BASE
         " | 03 | 00 99000000 88000000 01000000 88000000 | 64000000 04000000 0a000000 03000000 00000000"
         " 32000000 01000000 05000000 | 00000000"},
        {"music switch", musicSwitch,
         "0c 8c000000 | " TORVIK_MUSIC_PART(
             "01900000") " | 01000000 01000000 ffffffff 01000000 ffffffff"
                         " 00000000 04000000 00000000 00000000 00000000 00"
                         " 00000000 04000000 00000000 00000000 00000000 0000 00 00 00"
                         " | 00 | 00000000 | 00000000 00"},
        {"music playlist", playlist,
         "0d c2000000 | " TORVIK_MUSIC_PART(
             "01800000") " | 01000000 01000000 01700000 01000000 02700000"
                         " 00000000 04000000 00000000 00000000 00000000 00"
                         " 00000000 04000000 00000000 00000000 00000000 0000 00 00 01"
                         " 05700000 1e000000 04000000 03000000 28000000 02000000"
                         " 04000000 01 01 | 01000000 00000000 64000000 00000000"
                         " 00000000 0100 0000 0000 50c30000 0000 00 00"},
#undef TORVIK_MUSIC_PART
#undef TORVIK_NODE_BASE
        {"bus", master,
         "08 2b000000 | 37bcb7e2 00000000 00 | 00 00 0000 00000000 00 00000000 9a99c0c2 00000000"
         " | 00 | 00000000 00 | 00 | 0000 | 00000000"},
        {"bus with curve", music,
         "08 51000000 | cd9eca9f 37bcb7e2 00 | 00 00 0000 00000000 01 00000000 9a99c0c2 00000000"
         " | 00 | 00000000 00 | 00 | 0100 eba25f7b 00 00 05 01000000 00 0200 00000000 9a99c0c2 04000000"
         " 0000c842 00000000 04000000 | 00000000"},
        {"sound", sound,
         "02 36000000 | 01100000 | 01000100 00 01200000 00000000 00000000 c4160000 00"
         " | 00 00 | 00 45 62b90c 00000000 00 | 00 | 00 | 00 | 00 | 00 00 0000 00 00 | 00000000 | 0000"},
        {"play action", play, "03 12000000 | 01300000 0304 01100000 00 | 00 | 00 | 04 d279fd47"},
        {"stop-all action with fade", stopAll,
         "03 17000000 | 06300000 0401 00000000 00 | 01 0f f4010000 | 00 | 04 00000000"},
        {"bus mute with exception", muteBus,
         "03 17000000 | 0d300000 0206 cd9eca9f 01 | 00 | 00 | 04 01000000 04100000 00"},
        {"event", EventRecord{0xFF0B3D05, {0x3001}}, "04 0c000000 | 053d0bff 01000000 01300000"},
        {"state", StateRecord{0x77, {PropF(0, -6.0f)}}, "01 0a000000 | 77000000 | 01 00 0000c0c0"},
    };
    // Both sides pass through ToHex so a mismatch prints two comparable hex strings, and
    // SCOPED_TRACE names the failing case.
    for (const Golden& g : cases) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(ToHex(Encode(g.record)), ToHex(FromHex(g.bytes)));
    }
}

// Checks the BKHD chunk of an init bank against a literal, then checks where the extra-owner flag
// lands in the chunk.
TEST(RecordsTest, HeaderChunkOfTheInitBank) {
    const Bytes header = EncodeChunk("BKHD", EncodeHeaderPayload(0x50C63A23, 0, false));
    EXPECT_EQ(ToHex(header),
              ToHex(FromHex("42 4b 48 44 14 00 00 00 70 00 00 00 23 3a c6 50 00 00 00 00 00 00 00 00 "
                            "00 00 00 00")));
    // The extra-owner flag is the u16 at file offset 20.
    const Bytes flagged = EncodeChunk("BKHD", EncodeHeaderPayload(1, 2, true));
    // The size is asserted first so the two index reads below stay inside the buffer; ASSERT ends
    // the test if it does not hold.
    ASSERT_EQ(flagged.size(), 28u);
    // A set flag reads as the 16-bit value 1, low byte first.
    EXPECT_EQ(flagged[20], 1);
    EXPECT_EQ(flagged[21], 0);
}

// Two sounds that differ only in streamType. Both keep fileOffset, because s0 is copied from s,
// yet type 2 must encode exactly 4 bytes fewer than type 0.
TEST(RecordsTest, StreamTypeTwoHasNoFileOffset) {
    SoundRecord s;
    s.id = 1;
    s.source.streamType = 2;
    s.source.fileOffset = 0xDEADBEEF; // not written
    SoundRecord s0 = s;
    s0.source.streamType = 0;
    EXPECT_EQ(Encode(s0).size() - Encode(s).size(), 4u);
}

// The same sound is encoded as a source plug-in, then as PCM, with params left in place. The PCM
// form must ignore the params, and the plug-in form adds 4 bytes on top of the 3 parameter bytes,
// for a difference of 7.
TEST(RecordsTest, PluginSourcesCarryTheirParameterBlock) {
    SoundRecord s;
    s.id = 1;
    s.source.plugin = 0x00650002; // type 2: a source plug-in
    s.source.params = {1, 2, 3};
    const Bytes withBlock = Encode(s);
    s.source.plugin = kCodecPcm;
    EXPECT_EQ(withBlock.size() - Encode(s).size(), 4u + 3u);
}

// Each case carries one rule break. The loop only checks that some error was collected, not which
// one, so a case could also pass because of a different problem in the same record.
TEST(RecordsTest, EncoderRefusesWhatTheEngineCannotRead) {
    struct Case {
        const char* name;
        Record record;
    };
    // 0x0503 is also among the kinds that UndefinedTypesAndActionKindsAreNotDecoded expects the
    // decoder and IsBankActionKind to refuse.
    ActionRecord playAndContinue;
    playAndContinue.id = 5;
    playAndContinue.type = 0x0503;
    ActionRecord zeroId;
    zeroId.id = 0;
    SoundRecord badPlugin;
    badPlugin.id = 1;
    badPlugin.source.plugin = 0x00010003;
    SoundRecord badStream;
    badStream.id = 1;
    badStream.source.streamType = 3;
    SoundRecord bankMediaMissing;
    bankMediaMissing.id = 1;
    bankMediaMissing.source.fromBank = true;
    GroupingRecord slot4;
    slot4.id = 2;
    slot4.node.effects = {EffectEntry{4, 9, 0, 0}};
    AttenuationRecord noCurves;
    noCurves.curves.clear();
    AttenuationRecord useMissing;
    useMissing.curveUse[3] = 1;
    // Two vertices with one path item. By contrast, FullRecords uses three vertices with items {0,
    // 2} and {2, 1}, which the encoder accepts.
    GroupingRecord pathPastVertices;
    pathPastVertices.node.positioning.bits = 1 | 8;
    pathPastVertices.node.positioning.vertices.resize(2);
    pathPastVertices.node.positioning.items = {PathItem{1, 2}};
    // resize fills with default-constructed properties; only the count matters for this case.
    StateRecord tooManyProps;
    tooManyProps.props.resize(256);

    const Case cases[] = {
        {"play-and-continue is made only at run time", playAndContinue},
        {"action ID 0", zeroId},
        {"plug-in type 3", badPlugin},
        {"stream type 3", badStream},
        {"bank media not in the bank", bankMediaMissing},
        {"effect slot 4", slot4},
        {"attenuation without curves", noCurves},
        {"curve use past the curves", useMissing},
        {"path item past the vertices", pathPastVertices},
        {"256 properties", tooManyProps},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context per case keeps errors from one record out of the next check.
        EncodeContext ctx;
        EncodeRecord(c.record, ctx);
        EXPECT_FALSE(ctx.errors.empty());
    }
}

// Every record type, with its optional parts filled, survives encode -> decode -> encode, and the
// decoder consumes exactly the payload.
std::vector<Record> FullRecords() {
    // One populated node copied into every node-based record below, so a change here alters the
    // sound, containers, music nodes and attenuation references at once.
    NodeCommon node;
    node.overrideParentEffects = 1;
    node.effects = {EffectEntry{0, 0x501, 1, 0}, EffectEntry{3, 0x502, 0, 1}};
    node.bypassBits = 0x11;
    node.overrideAttachedPlugin = 1;
    node.outputBus = 0xB1;
    node.parent = 0xC1;
    node.bitVector = 0x3F;
    // DecodedFieldsAreTheWrittenOnes reads props[1] back and expects id 58 with bits 0 from
    // PropI(58, 0).
    node.props = {PropF(0, -3.0f), PropI(58, 0), PropF(2, 100.0f)};
    node.ranges = {RangeF(2, -50.0f, 50.0f)};
    node.positioning.bits = 1 | 8 | 16 | 32;
    node.positioning.type3d = 2;
    node.positioning.attenuation = 0xA77;
    node.positioning.pathMode = 3;
    node.positioning.pathEndMs = 250;
    // The field test expects vertices[2].durationMs to be 300 and items[1].rangeZ to be 2.0, taken
    // from the last fields of these literals.
    node.positioning.vertices = {{1, 2, 3, 100}, {4, 5, 6, 200}, {7, 8, 9, 300}};
    node.positioning.items = {PathItem{0, 2, 1, 1, 1}, PathItem{2, 1, 2, 2, 2}};
    node.auxBits = 1 | 8;
    node.userAux = {0xA1, 0xA2, 0, 0xA4};
    node.advancedFlags = 0x1F;
    node.virtualQueue = 2;
    node.maxInstances = 5;
    node.belowThreshold = 2;
    node.outputFlags = 9;
    node.stateGroups = {StateGroupLink{0x5A, 0, {{0x51, 0x77}, {0x52, 0x78}}}};
    // The second point's last field, 9, is what the field test reads back as points[1].shape.
    node.rtpcs = {RtpcCurve{0x6A, 2, 1, 0, 7, 2, {{0, 0, 4}, {1, 1, 9}}}};
    // Gives the extra bus ID a nonzero value, so the round-trip pass with extraOwner set checks
    // real content in the 4 bytes that option adds.
    node.extraOwnerBus = 0xE0;

    SourceRecord source;
    source.plugin = kCodecVorbis;
    source.streamType = 1;
    source.sourceId = 0x2001;
    source.fileId = 0x2001;
    source.fileOffset = 0;
    // 1 | 2 | 8 is 11, the value the field test expects back.
    source.bits = 1 | 2 | 8;
    SourceRecord pluginSource;
    pluginSource.plugin = 0x00650005;
    // With streamType 2, this source takes the no-file-offset path checked in
    // StreamTypeTwoHasNoFileOffset, and its four parameter bytes exercise the plug-in parameter
    // block.
    pluginSource.streamType = 2;
    pluginSource.sourceId = 0x2002;
    pluginSource.params = {9, 8, 7, 6};

    // The order matters: DecodedFieldsAreTheWrittenOnes takes records[1] as the SoundRecord, so
    // nothing may be inserted before the sound.
    std::vector<Record> out;
    out.push_back(StateRecord{0x77, {PropF(0, -6.0f), PropF(2, 1200.0f)}});
    out.push_back(SoundRecord{0x1001, source, node});
    out.push_back(MotionLeafRecord{
        0x1002, {MotionSource{1, 2, -3.0f, source}, MotionSource{3, 4, 0, pluginSource}}, node});

    // Each listed kind is built with the same set of optional action fields filled, so every
    // kind's layout is round-tripped with non-default values.
    const std::pair<std::uint16_t, const char*> kinds[] = {{0x0103, "stop"},
                                                           {0x0204, "pause"},
                                                           {0x0305, "resume"},
                                                           {0x0403, "play"},
                                                           {0x0602, "mute"},
                                                           {0x0709, "unmute"},
                                                           {0x0A02, "set volume"},
                                                           {0x3009, "reset prop 4"},
                                                           {0x1002, "use state"},
                                                           {0x1204, "set state"},
                                                           {0x1302, "set game parameter"},
                                                           {0x1403, "reset game parameter"},
                                                           {0x1904, "set switch"},
                                                           {0x1A02, "bypass"},
                                                           {0x1C04, "break"},
                                                           {0x1D04, "trigger"},
                                                           {0x1E03, "seek"},
                                                           {0x1F02, "release"}};
    // Pre-increment gives the 18 actions IDs 0x3001 through 0x3012; the event below lists the
    // first two.
    std::uint32_t id = 0x3000;
    for (const auto& [type, name] : kinds) {
        ActionRecord a;
        a.id = ++id;
        a.type = type;
        a.target = 0x1001;
        a.props = {PropI(14, 20), PropI(15, 300), PropF(16, 50.0f)};
        a.ranges = {RangeI(14, -5, 5)};
        a.curve = 9;
        a.bankId = 0x47FD79D2;
        a.option = 1;
        a.valueMeaning = 2;
        a.bypassTransition = 1;
        a.base = 1.5f;
        a.min = -1.0f;
        a.max = 2.0f;
        a.slotMask = 5;
        a.snapToMarker = 1;
        a.groupId = 0x99;
        a.valueId = 0x98;
        a.exceptions = {{0x1001, 0}, {0xB1, 1}};
        out.push_back(a);
    }
    out.push_back(EventRecord{0xFF0B3D05, {0x3001, 0x3002}});
    // Positional aggregate initialization binds these values to RandomSequenceRecord's members in
    // declaration order, so reordering those members silently changes this record.
    out.push_back(RandomSequenceRecord{0x1010,
                                       node,
                                       0,
                                       -1,
                                       2,
                                       100,
                                       -10,
                                       10,
                                       1,
                                       3,
                                       1,
                                       0,
                                       0x1E,
                                       {0x1001, 0x1002},
                                       {{0x1001, 50000}, {0x1002, 0}}});
    // The group 0x5A and the values 0x51 and 0x52 match node.stateGroups, and both children appear
    // in the per-value lists.
    out.push_back(SwitchRecord{0x1011,
                               node,
                               1,
                               0x5A,
                               0x51,
                               1,
                               {0x1001, 0x1002},
                               {{0x51, {0x1001}}, {0x52, {0x1001, 0x1002}}},
                               {{0x1001, 3, 1, 100, 200}}});
    out.push_back(GroupingRecord{0x1012, node, {0x1001}});
    // One bus is filled once and pushed three times with a different hierarchy type, since each
    // push_back copies it. All three bus types share BusRecord.
    BusRecord bus;
    bus.type = HierarchyType::DefaultBus;
    bus.id = 0xB2;
    bus.parent = 0xB1;
    bus.props = {PropF(5, -3.0f), PropI(29, 0x6A)};
    bus.flags1 = 3;
    bus.flags2 = 7;
    bus.maxInstances = 10;
    bus.channelConfig = 0x3102;
    bus.flags3 = 3;
    bus.recoveryMs = 500;
    bus.ducks = {DuckTarget{0xB3, -12.0f, 100, 200, 4, 5}};
    bus.bypassBits = 1;
    bus.effects = {EffectEntry{1, 0x503, 1, 0}};
    bus.mixer = 0x504;
    bus.mixerShareSet = 1;
    bus.overrideAttachedPlugin = 1;
    bus.rtpcs = node.rtpcs;
    bus.stateGroups = node.stateGroups;
    bus.extraOwnerBus = 0xE1;
    out.push_back(bus);
    bus.type = HierarchyType::Bus;
    out.push_back(bus);
    bus.type = HierarchyType::BusType20;
    out.push_back(bus);
    out.push_back(LayerContainerRecord{
        0x1013, node, {0x1001}, {Layer{0x600, node.rtpcs, 0x6B, 0, {{0x1001, {{0, 1, 4}, {100, 0, 4}}}}}}});
    // The second marker has an empty name, so a zero-length string must encode and decode
    // identically.
    out.push_back(MusicSegmentRecord{
        MusicNodePart{0x1014, 6, node, {0x1015}, 500.0, 10.0, 96.0f, 3, 4, 1, {Stinger{1, 2, 3, 4, 5, 6}}},
        4000.0,
        {Marker{1, 0.0, "entry"}, Marker{2, 3900.5, ""}}});
    // The track carries both sources, one of them a plug-in with parameters, plus the switch-track
    // block selected by trackType 3.
    MusicTrackRecord track;
    track.id = 0x1015;
    track.flags = 6;
    track.sources = {source, pluginSource};
    track.clips = {TrackClip{0, 0x2001, 0, 10, 20, 4000}};
    track.subTrackCount = 2;
    track.automations = {ClipAutomation{0, 1, {{0, 1, 4}, {1.5f, 0, 4}}}};
    track.node = node;
    track.trackType = 3;
    track.switchTrack = SwitchTrack{1, 0x5A, 0x51, {0x51, 0x52}, 100, 4, 10, 2, 0, 200, 4, 20};
    track.lookAheadMs = 100;
    out.push_back(track);
    // One destination is 0xFFFFFFFF; the switch below lists a default-constructed rule ahead of
    // this one, so both a filled and an empty rule are round-tripped.
    TransitionRule rule;
    rule.sources = {0x1014};
    rule.destinations = {0xFFFFFFFF};
    rule.transitionSegment = TransitionSegment{0x1014, 1, 2, 3, 4, 5, 6, 1, 0};
    out.push_back(
        MusicSwitchRecord{MusicNodePart{0x1016, 0, node, {0x1014}, 0, 0, 120, 4, 4, 0, {}},
                          {TransitionRule{}, rule},
                          1,
                          {0x5A, 0x5B},
                          {1, 0},
                          1,
                          {InnerTreeNode(0, 1, 2), LeafTreeNode(0, 0x1014), LeafTreeNode(0x51, 0x1014)}});
    // The second playlist item refers to the segment 0x1014 defined above.
    out.push_back(MusicPlaylistRecord{MusicNodePart{0x1017, 0, node, {0x1014}, 0, 0, 120, 4, 4, 0, {}},
                                      {TransitionRule{}},
                                      {MusicPlaylistItem{0, 1, 1, 0, 0, 0, 0, 50000, 0, 0, 0},
                                       MusicPlaylistItem{0x1014, 2, 0, 0, 2, -1, 1, 100, 1, 0, 1}}});
    AttenuationRecord att;
    // 0xA77 is the ID the node's positioning names as its attenuation.
    att.id = 0xA77;
    att.cone = Cone{90, 180, {-6, 0.5f, 1}};
    att.curveUse = {0, 1, 255, 1, 255, 255, 255};
    att.curves = {ScaledCurve{0, {{0, 0, 4}, {50, -20, 4}}}, ScaledCurve{2, {{0, 0, 4}}}};
    att.rtpcs = node.rtpcs;
    out.push_back(att);
    out.push_back(
        DialogueEventRecord{0xD1,
                            80,
                            {{1, 2, 3, 4, 5}},
                            1,
                            {InnerTreeNode(0, 1, 2), LeafTreeNode(0, 0x1001), LeafTreeNode(7, 0x1002)}});
    // Settings with 18 opaque bytes of 0x42 as parameter data. The next record uses kNoPlugin with
    // every list empty, covering the empty case of the same type.
    out.push_back(PluginSettingsRecord{HierarchyType::SharedPluginSettings,
                                       0x501,
                                       0x006A0003,
                                       Bytes(18, 0x42),
                                       {PluginMedia{0, 0x2001}},
                                       node.rtpcs,
                                       {{3, 0.25f}}});
    out.push_back(PluginSettingsRecord{HierarchyType::PluginSettings, 0x502, kNoPlugin, {}, {}, {}, {}});
    // One modulator with properties, ranges and curves, and one Envelope with everything empty.
    out.push_back(
        ModulatorRecord{HierarchyType::Lfo, 0x700, {PropF(0, 1.0f)}, {RangeF(0, 0, 1)}, node.rtpcs});
    out.push_back(ModulatorRecord{HierarchyType::Envelope, 0x701, {}, {}, {}});
    return out;
}

// For every record under both extra-owner settings, the payload is encoded, decoded by type, and
// re-encoded. Byte-identical output shows the decoder kept every written field. Each ASSERT ends
// the whole test at the first failing record.
TEST(RecordsTest, EveryTypeRoundTripsThroughTheParser) {
    std::set<std::uint8_t> types;
    for (bool extraOwner : {false, true}) {
        for (const Record& r : FullRecords()) {
            SCOPED_TRACE(std::string(HierarchyTypeName(TypeOf(r))) + " " + std::to_string(IdOf(r)) +
                         (extraOwner ? " with extra owner" : ""));
            EncodeContext ctx;
            ctx.extraOwner = extraOwner;
            const Bytes payload = EncodePayload(r, ctx);
            ASSERT_TRUE(ctx.errors.empty()) << ctx.errors.front();
            Record decoded;
            std::string error;
            // The decoder must receive the same extraOwner value as the encoder, since that option
            // changes the payload size of node and bus records.
            ASSERT_TRUE(DecodePayload(TypeOf(r), payload, extraOwner, decoded, error)) << error;
            EXPECT_EQ(TypeOf(decoded), TypeOf(r));
            EXPECT_EQ(IdOf(decoded), IdOf(r));
            EncodeContext again;
            again.extraOwner = extraOwner;
            EXPECT_EQ(ToHex(EncodePayload(decoded, again)), ToHex(payload));

            // One byte short must fail inside the fields, one byte more must be reported left over.
            Record scratch;
            // A payload one byte short must fail a field read, and a payload with one extra zero
            // byte must be reported as left over. Together these show the decoder consumes exactly
            // the payload length.
            const Bytes shorter(payload.begin(), payload.end() - 1);
            EXPECT_FALSE(DecodePayload(TypeOf(r), shorter, extraOwner, scratch, error));
            Bytes longer = payload;
            longer.push_back(0);
            EXPECT_FALSE(DecodePayload(TypeOf(r), longer, extraOwner, scratch, error));
            types.insert(TypeOf(r));
        }
    }
    // The set drops duplicates across both passes and the three bus records, so 22 means
    // FullRecords reaches each type 1 to 22.
    EXPECT_EQ(types.size(), 22u); // every hierarchy type 1-22
}

// The extra-owner option adds exactly one 4-byte ID to bus and node records and nothing to an
// event.
TEST(RecordsTest, ExtraOwnerAddsOneBusIdToNodesAndBusses) {
    BusRecord bus;
    bus.id = 1;
    GroupingRecord group;
    group.id = 2;
    EventRecord event{3, {}};
    EXPECT_EQ(Encode(bus, true).size() - Encode(bus).size(), 4u);
    EXPECT_EQ(Encode(group, true).size() - Encode(group).size(), 4u);
    EXPECT_EQ(Encode(event, true).size(), Encode(event).size());
}

TEST(RecordsTest, DecodedFieldsAreTheWrittenOnes) {
    const std::vector<Record> records = FullRecords();
    // records[1] is the sound pushed second in FullRecords; std::get throws
    // std::bad_variant_access if that order changes.
    const auto& sound = std::get<SoundRecord>(records[1]);
    EncodeContext ctx;
    Record decoded;
    std::string error;
    // The hierarchy type must be passed to the decoder explicitly; 2 is the sound's. extraOwner is
    // false on both sides.
    ASSERT_TRUE(DecodePayload(2, EncodePayload(sound, ctx), false, decoded, error)) << error;
    const auto& back = std::get<SoundRecord>(decoded);
    EXPECT_EQ(back.source.plugin, kCodecVorbis);
    EXPECT_EQ(back.source.streamType, 1);
    // 11 is 1 | 2 | 8 from FullRecords' source.bits.
    EXPECT_EQ(back.source.bits, 11);
    EXPECT_EQ(back.node.outputBus, 0xB1u);
    EXPECT_EQ(back.node.parent, 0xC1u);
    ASSERT_EQ(back.node.positioning.vertices.size(), 3u);
    EXPECT_EQ(back.node.positioning.vertices[2].durationMs, 300u);
    ASSERT_EQ(back.node.positioning.items.size(), 2u);
    EXPECT_EQ(back.node.positioning.items[1].rangeZ, 2.0f);
    EXPECT_EQ(back.node.userAux[3], 0xA4u);
    ASSERT_EQ(back.node.rtpcs.size(), 1u);
    EXPECT_EQ(back.node.rtpcs[0].points[1].shape, 9u);
    ASSERT_EQ(back.node.props.size(), 3u);
    EXPECT_EQ(back.node.props[1].id, 58);
    // PropI(58, 0) comes back with bits 0, so an integer property's value is read through the bits
    // field.
    EXPECT_EQ(back.node.props[1].bits, 0u);
}

TEST(RecordsTest, UndefinedTypesAndActionKindsAreNotDecoded) {
    Record out;
    std::string error;
    const Bytes payload = FromHex("01000000");
    // Types 0 and 23 lie just outside the 1 to 22 range covered by the round-trip test.
    EXPECT_FALSE(DecodePayload(0, payload, false, out, error));
    EXPECT_FALSE(DecodePayload(23, payload, false, out, error));
    // 0x0503 is the play-and-continue kind the encoder test also refuses.
    for (std::uint16_t type : {0x0003, 0x0503, 0x1503, 0x2103, 0x3103}) {
        SCOPED_TRACE(type);
        // The payload is built by hand: four bytes from FromHex, then the 16-bit kind low byte
        // first, then seven zero bytes.
        Bytes p = FromHex("01000000");
        p.push_back(static_cast<std::uint8_t>(type));
        p.push_back(static_cast<std::uint8_t>(type >> 8));
        for (int i = 0; i < 7; ++i)
            p.push_back(0);
        EXPECT_FALSE(DecodePayload(3, p, false, out, error));
        // The same kinds must also be rejected by IsBankActionKind, so the decoder's refusal and
        // the kind check agree.
        EXPECT_FALSE(IsBankActionKind(type));
    }
}

} // namespace
} // namespace bankgen
