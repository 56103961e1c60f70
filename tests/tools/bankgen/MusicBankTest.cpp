// The music fixture as bankgen writes it from its recipe at build time: bankdump lists every field
// of its records as the recipe gives it, and the bank keeps every authoring rule; then each rule
// that music records must keep, broken once.
#include "BankDump.h"
#include "TestUtil.h"

#include <bankgen/Bank.h>
#include <bankgen/Parse.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include "TorvikPaths.h"

namespace bankgen {
namespace {

// Everything from the first music record on, with the fields named in the recipe.
constexpr const char* kMusicListing = R"(  MusicTrack id=0x00006001 size=152 bus=0x00000000 parent=0x00007001
    track flags=0 type=0 sub-tracks=1 look-ahead=20ms
    source=0x00005001 plugin=0x00010001 stream=0 file=0xEDF036D6 offset=68 size=4068 bits=0
    clip sub-track=0 source=0x00005001 play-at=0ms begin-trim=10ms end-trim=-20ms source-duration=250ms
    automation clip=0 type=0 points=(0,0,4)(0.1,1,1)
  MusicTrack id=0x00006002 size=116 bus=0x00000000 parent=0x00007002
    track flags=0 type=0 sub-tracks=1 look-ahead=0ms
    source=0x00005002 plugin=0x00010001 stream=0 file=0xEDF036D6 offset=4148 size=4068 bits=1
    clip sub-track=0 source=0x00005002 play-at=125.5ms begin-trim=0ms end-trim=0ms source-duration=250ms
  MusicTrack id=0x00006003 size=116 bus=0x00000000 parent=0x00007003
    track flags=0 type=0 sub-tracks=1 look-ahead=0ms
    source=0x00005001 plugin=0x00010001 stream=0 file=0xEDF036D6 offset=68 size=4068 bits=0
    clip sub-track=0 source=0x00005001 play-at=0ms begin-trim=0ms end-trim=0ms source-duration=250ms
  MusicTrack id=0x00006004 size=267 bus=0x00000000 parent=0x00007004
    track flags=0 type=3 sub-tracks=2 look-ahead=0ms
    source=0x00005001 plugin=0x00010001 stream=0 file=0xEDF036D6 offset=68 size=4068 bits=0
    source=0x00005002 plugin=0x00010001 stream=0 file=0xEDF036D6 offset=4148 size=4068 bits=0
    clip sub-track=0 source=0x00005001 play-at=0ms begin-trim=0ms end-trim=0ms source-duration=250ms
    clip sub-track=1 source=0x00005002 play-at=0ms begin-trim=0ms end-trim=0ms source-duration=250ms
    automation clip=1 type=4 points=(0,1,4)(0.25,0,2)
    switch group-type=0 group=0xBA7B60B8 default=0xDFB699F4 values=[0xDFB699F4 0x175D6A5A] fade-out=100ms/4 fade-out-offset=10ms sync=3 cue=0x00000000 fade-in=50ms/1 fade-in-offset=5ms
  MusicTrack id=0x00006005 size=116 bus=0x00000000 parent=0x00007005
    track flags=0 type=0 sub-tracks=1 look-ahead=40ms
    source=0x00005002 plugin=0x00010001 stream=0 file=0xEDF036D6 offset=4148 size=4068 bits=0
    clip sub-track=0 source=0x00005002 play-at=0ms begin-trim=0ms end-trim=0ms source-duration=250ms
  MusicSegment id=0x00007001 size=134 bus=0x00000000 parent=0x00008001 children=[0x00006001]
    flags=0 time own=1 tempo=120 signature=4/4 grid=250ms offset=10ms
    duration=500ms
    marker id=0x00000001 at=0ms name=""
    marker id=0x00000007 at=250ms name="Middle"
    marker id=0x00000002 at=500ms name=""
  MusicSegment id=0x00007002 size=112 bus=0x00000000 parent=0x00008001 children=[0x00006002]
    flags=0 time own=0 tempo=120 signature=4/4 grid=0ms offset=0ms
    duration=500ms
    marker id=0x00000001 at=20ms name=""
    marker id=0x00000002 at=480ms name=""
  MusicSegment id=0x00007003 size=112 bus=0x00000000 parent=0x00008001 children=[0x00006003]
    flags=0 time own=0 tempo=120 signature=4/4 grid=0ms offset=0ms
    duration=500ms
    marker id=0x00000001 at=0ms name=""
    marker id=0x00000002 at=500ms name=""
  MusicSegment id=0x00007004 size=112 bus=0x00000000 parent=0x00009001 children=[0x00006004]
    flags=0 time own=1 tempo=90 signature=6/8 grid=0ms offset=0ms
    duration=500ms
    marker id=0x00000001 at=0ms name=""
    marker id=0x00000002 at=500ms name=""
  MusicSegment id=0x00007005 size=112 bus=0x00000000 parent=0x00009001 children=[0x00006005]
    flags=0 time own=0 tempo=120 signature=4/4 grid=0ms offset=0ms
    duration=250ms
    marker id=0x00000001 at=0ms name=""
    marker id=0x00000002 at=250ms name=""
  MusicPlaylist id=0x00008001 size=416 bus=0x9FCA9ECD parent=0x00000000 children=[0x00007001 0x00007002 0x00007003]
    flags=0 time own=0 tempo=120 signature=4/4 grid=0ms offset=0ms
    stinger trigger=0xA7E44348 segment=0x00007005 sync=3 cue=0x00000000 dont-repeat=1000ms look-ahead=0
    rule sources=[0xFFFFFFFF] destinations=[0xFFFFFFFF] sync=7 source-fade=0ms/4 source-offset=0ms source-cue=0x00000000 post-exit=1 destination-fade=0ms/4 destination-offset=0ms destination-cue=0x00000000 jump-to=0 entry=0 pre-entry=0 match-cue=0
    rule sources=[0x00007001] destinations=[0x00007002 0x00007003] sync=2 source-fade=200ms/4 source-offset=20ms source-cue=0x00000007 post-exit=0 destination-fade=100ms/1 destination-offset=0ms destination-cue=0x00000000 jump-to=102 entry=3 pre-entry=1 match-cue=1
      transition segment=0x00007005 fade-in=30ms/4 fade-in-offset=3ms fade-out=40ms/2 fade-out-offset=4ms pre-entry=1 post-exit=1
    group id=100 children=2 mode=0 loops=0 modifiers=0..0 weight=50000 avoid-repeat=0 shuffle=0
      item segment=0x00007001 id=101 children=0 mode=0 loops=1 modifiers=0..0 weight=50000 avoid-repeat=0 shuffle=0
      group id=102 children=2 mode=2 loops=2 modifiers=-1..2 weight=50000 avoid-repeat=1 shuffle=1
        item segment=0x00007002 id=103 children=0 mode=0 loops=1 modifiers=0..0 weight=30000 avoid-repeat=0 shuffle=0
        item segment=0x00007003 id=104 children=0 mode=0 loops=1 modifiers=0..0 weight=50000 avoid-repeat=0 shuffle=0
  MusicSwitch id=0x00009001 size=193 bus=0x9FCA9ECD parent=0x00000000 children=[0x00007004 0x00007005]
    flags=0 time own=0 tempo=120 signature=4/4 grid=0ms offset=0ms
    rule sources=[0xFFFFFFFF] destinations=[0x00007004 0x00007005] sync=3 source-fade=0ms/4 source-offset=0ms source-cue=0x00000000 post-exit=1 destination-fade=0ms/4 destination-offset=0ms destination-cue=0x00000000 jump-to=0 entry=1 pre-entry=0 match-cue=0
    continue=1 groups=[0xBA7B60B8] group-types=[0] mode=0
    tree key=0x00000000 child-or-node=0x00020001 weight=50 probability=100
    tree key=0x175D6A5A child-or-node=0x00007005 weight=50 probability=100
    tree key=0xDFB699F4 child-or-node=0x00007004 weight=50 probability=100
)";

// Runs bankdump on the fixture bank and skips its output up to the first line starting with "
// MusicTrack ". The rest must equal kMusicListing line for line. If no such line exists, first
// reaches the end and zero lines remain, so the count check fails.
TEST(MusicBankTest, TheFixtureListsEveryFieldAsWritten) {
    const test::DumpRun run = test::BankDump(TORVIK_MUSIC_BANK);
    ASSERT_EQ(run.status, 0);
    std::istringstream text(kMusicListing);
    std::vector<std::string> expected;
    for (std::string line; std::getline(text, line);)
        expected.push_back(line);
    size_t first = 0;
    while (first < run.lines.size() && run.lines[first].rfind("  MusicTrack ", 0) != 0)
        ++first;
    // Counts are compared first, so the loop below never reads past the end of the dump.
    ASSERT_EQ(run.lines.size() - first, expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(run.lines[first + i], expected[i]) << "line " << first + i;
}

// Reads the whole fixture file and parses it. A parse failure marks the test failed but still
// returns the bank as parsing left it.
ParsedBank ReadFixture() {
    std::ifstream in(TORVIK_MUSIC_BANK, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ParsedBank bank;
    std::string error;
    EXPECT_TRUE(ParseBank(bytes, bank, error)) << error;
    return bank;
}

// A small valid bank: a track under a segment under a playlist, a second segment beside it for
// stingers and transition segments, and a switch over a third.
struct MusicBank {
    // One sub-track, one clip on sub-track 0 and one automation on clip 0, so every sub-track and
    // clip reference is in range.
    MusicTrackRecord track;
    // Three segments: segment holds the track, while other and third start empty to serve as
    // stinger, transition or switch targets.
    MusicSegmentRecord segment, other, third;
    MusicPlaylistRecord playlist;
    // The music switch over third.
    MusicSwitchRecord node;

    MusicBank() {
        track.id = 0x11;
        track.subTrackCount = 1;
        track.clips = {{0, 0x51, 0.0, 0.0, 0.0, 100.0}};
        track.automations = {{0, 0, {{0.0f, 1.0f, 4}}}};
        // Each segment gets marker 1 at 0 ms and marker 2 at its 1000 ms end, in time order and
        // within the duration as the validator requires.
        for (MusicSegmentRecord* s : {&segment, &other, &third}) {
            s->durationMs = 1000;
            s->markers = {{1, 0, ""}, {2, 1000, ""}};
        }
        segment.music.id = 0x21;
        segment.music.children = {0x11};
        other.music.id = 0x22;
        third.music.id = 0x23;
        playlist.music.id = 0x31;
        playlist.music.node.outputBus = 0x1;
        playlist.music.children = {0x21};
        // items[0] is a group whose child count of 1 covers the leaf items[1], and that leaf plays
        // segment 0x21.
        playlist.items = {{0, 1, 1, 0, 1, 0, 0, kUnweighted, 0, 0, 0},
                          {0x21, 2, 0, 0, 1, 0, 0, kUnweighted, 0, 0, 0}};
        node.music.id = 0x41;
        node.music.node.outputBus = 0x1;
        node.music.children = {0x23};
    }
    // Builds the bank in a fixed order: bus first, then the track, the three segments, the
    // playlist and the switch. Which record comes before which decides the "loaded before it"
    // checks. Build and parse failures mark the test failed with their first error.
    ParsedBank Parse() const {
        BankBuilder b(0x77);
        BusRecord bus;
        bus.id = 0x1;
        b.Add(bus);
        b.Add(track);
        b.Add(segment);
        b.Add(other);
        b.Add(third);
        b.Add(playlist);
        b.Add(node);
        Bytes bytes;
        std::vector<std::string> errors;
        EXPECT_TRUE(b.Build(bytes, errors)) << (errors.empty() ? "" : errors.front());
        ParsedBank bank;
        std::string error;
        EXPECT_TRUE(ParseBank(bytes, bank, error)) << error;
        return bank;
    }
};

TEST(MusicBankTest, EachMusicAuthoringRuleIsReportedOnce) {
    // The fixture and the unbroken bank must both validate with no problem, so each case below
    // starts from a clean baseline.
    EXPECT_EQ(Validate(ReadFixture()), std::vector<std::string>{});
    EXPECT_EQ(Validate(MusicBank().Parse()), std::vector<std::string>{});

    constexpr std::uint32_t kAny = 0xFFFFFFFF;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // Each case names itself, breaks one rule in a fresh MusicBank, and gives text that the single
    // reported problem must contain.
    struct Case {
        const char* what;
        std::function<void(MusicBank&)> breakIt;
        const char* expected; // part of the one problem reported
    };
    // Makes a break that appends a playlist rule with the given source and destination lists,
    // captured by copy.
    auto withRule = [](std::vector<std::uint32_t> sources, std::vector<std::uint32_t> destinations) {
        return [=](MusicBank& m) {
            TransitionRule r;
            r.sources = sources;
            r.destinations = destinations;
            m.playlist.rules.push_back(r);
        };
    };
    // Source and destination lists must strictly ascend, so a duplicate counts as out of order.
    // The any-ID 0xFFFFFFFF may stand only first. A marker past the 1000 ms duration, before 0 or
    // at NaN gets the same time-order message.
    const Case cases[] = {
        {"sources out of order", withRule({0x22, 0x21}, {kAny}),
         "rule source list is not in ascending order"},
        {"a source twice", withRule({0x21, 0x21}, {kAny}), "rule source list is not in ascending order"},
        {"destinations out of order", withRule({kAny}, {0x23, 0x21}),
         "rule destination list is not in ascending order"},
        {"the any-ID after the first", withRule({0x21, kAny}, {kAny}), "the any-ID after its first entry"},
        {"a transition segment not loaded",
         [](MusicBank& m) { m.playlist.rules[0].transitionSegment = TransitionSegment{0x99}; },
         "transition segment 0x00000099 is not loaded before it"},
        {"a transition segment that is a track",
         [](MusicBank& m) { m.node.rules[0].transitionSegment = TransitionSegment{0x11}; },
         "transition segment 0x00000011 is not a music segment"},
        {"a stinger segment not loaded before",
         [](MusicBank& m) {
             // Segment 0x21 is added before 0x22, so a stinger on it naming 0x22 points at a
             // record not yet loaded.
             m.segment.music.stingers = {{5, 0x22}};
         },
         "stinger segment 0x00000022 is not loaded before it"},
        {"a switch track without a sync type",
         [](MusicBank& m) {
             // Track type 3 with one value for its single sub-track makes a switch track. Sync
             // type 8 is refused unless the validator is told otherwise.
             m.track.trackType = 3;
             m.track.switchTrack.values = {0x9};
             m.track.switchTrack.syncType = 8;
         },
         "switch-track sync type 8"},
        {"a playlist count past its items", [](MusicBank& m) { m.playlist.items[0].childCount = 2; },
         "playlist groups name more items than the playlist holds"},
        {"a playlist item outside the tree",
         [](MusicBank& m) { m.playlist.items.push_back(m.playlist.items[1]); },
         "playlist items lie outside its tree"},
        {"playlist groups 65 deep",
         [](MusicBank& m) {
             // 65 groups, each holding one child, nest one inside another above a single leaf, one
             // level past the 64 allowed.
             m.playlist.items.assign(65, MusicPlaylistItem{0, 1, 1});
             m.playlist.items.push_back(MusicPlaylistItem{0x21, 2});
         },
         "playlist groups nested deeper than 64"},
        {"markers out of order",
         [](MusicBank& m) {
             // Marker 4 at 300 ms follows marker 3 at 600 ms, which breaks time order.
             m.other.markers = {{1, 0, ""}, {3, 600, ""}, {4, 300, ""}, {2, 1000, ""}};
         },
         "markers must lie in time order within the duration"},
        {"the exit cue past the duration", [](MusicBank& m) { m.other.markers[1].positionMs = 1000.5; },
         "markers must lie in time order within the duration"},
        {"a marker before the start", [](MusicBank& m) { m.other.markers[0].positionMs = -1; },
         "markers must lie in time order within the duration"},
        {"a marker at NaN", [](MusicBank& m) { m.other.markers[0].positionMs = kNaN; },
         "markers must lie in time order within the duration"},
        {"a clip of source duration 0", [](MusicBank& m) { m.track.clips[0].sourceDurationMs = 0; },
         "a clip needs a finite source duration above 0"},
        {"a clip on a sub-track past the count", [](MusicBank& m) { m.track.clips[0].subTrack = 1; },
         "a clip's sub-track is not below the sub-track count"},
        {"automation of a missing clip", [](MusicBank& m) { m.track.automations[0].clip = 1; },
         "automation names clip 1, which the track lacks"},
        {"time settings with tempo 0",
         [](MusicBank& m) {
             // With timeOverride set, the segment's own tempo is checked, and 0 fails.
             m.other.music.timeOverride = 1;
             m.other.music.tempo = 0;
         },
         "time settings need a finite tempo and a beat value above 0"},
        {"time settings with beat value 0",
         [](MusicBank& m) {
             // With timeOverride set, the beat value is checked, and 0 fails.
             m.other.music.timeOverride = 1;
             m.other.music.beatValue = 0;
         },
         "time settings need a finite tempo and a beat value above 0"},
        {"an endless grid",
         [](MusicBank& m) {
             // An infinite grid period breaks the rule that grid values be finite.
             m.other.music.timeOverride = 1;
             m.other.music.gridPeriodMs = std::numeric_limits<double>::infinity();
         },
         "grid period and offset must be finite and not negative"},
        {"a playlist over a track",
         [](MusicBank& m) {
             // The segment gives up the track and the leaf moves to 0x22, so the one problem
             // reported is the playlist taking a track as its child.
             m.segment.music.children.clear();
             m.playlist.music.children = {0x11};
             m.playlist.items[1].segment = 0x22;
         },
         "child 0x00000011 is a MusicTrack, which a MusicPlaylist does not take"},
        {"a segment over a segment", [](MusicBank& m) { m.third.music.children = {0x22}; },
         "child 0x00000022 is a MusicSegment, which a MusicSegment does not take"},
    };
    // SCOPED_TRACE labels any failure with the case, and a new MusicBank per case keeps breaks
    // from piling up.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MusicBank m;
        c.breakIt(m);
        const std::vector<std::string> problems = Validate(m.Parse());
        // Exactly one problem is required, so a break that trips a second rule also fails; the
        // message shows the first and the last problem.
        ASSERT_EQ(problems.size(), 1u) << (problems.empty() ? "none" : problems[0] + " / " + problems.back());
        EXPECT_NE(problems[0].find(c.expected), std::string::npos) << problems[0];
    }

    // Told so, a switch track may keep a sync type that never switches.
    MusicBank idle;
    // The same sync-type-8 switch track as in the cases above.
    idle.track.trackType = 3;
    idle.track.switchTrack.values = {0x9};
    idle.track.switchTrack.syncType = 8;
    ValidateOptions options;
    // idleSwitchTracks lets that sync type pass, so the bank validates clean; the empty braces
    // below pass no earlier banks.
    options.idleSwitchTracks = true;
    EXPECT_EQ(Validate(idle.Parse(), {}, options), std::vector<std::string>{});
}

} // namespace
} // namespace bankgen
