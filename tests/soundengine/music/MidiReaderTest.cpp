// The MIDI media reader over media that bankgen writes: what it returns, where each event lands in
// samples, and how malformed media end the stream without a read past the data or an endless frame.
#include "fuzz/MidiReaderFuzz.h"
#include "music/AuMidiFileReader.h"

#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr u32 kRate = 48000;
constexpr u32 kFrame = 1024;
// 93.75 beats per minute at 120 ticks per quarter: 4 ticks per frame, 256 samples per tick.
constexpr float kTempo = 93.75f;
constexpr u16 kTicks = 120;

struct Heard {
    u8 status, channel, d1, d2;
    u64 sample; // from the reader's start
    u32 index;
    bool operator==(const Heard&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Heard& h) {
    return os << "{" << std::hex << int(h.status) << std::dec << " ch" << int(h.channel) << " " << int(h.d1)
              << " " << int(h.d2) << " @" << h.sample << " #" << h.index << "}";
}

bankgen::Bytes Media(const std::string& text, bool running = false, u16 ticks = kTicks,
                     float tempo = kTempo) {
    std::vector<bankgen::MidiEvent> events;
    std::string error;
    EXPECT_TRUE(bankgen::ParseMidiEvents(text, events, error)) << error;
    bankgen::MidiOptions options;
    options.runningStatus = running;
    return bankgen::MakeMidi(ticks, tempo, events, options);
}

// What `frames` frames read; each event's sample is its frame's start plus its offset.
std::vector<Heard> ReadFrames(CAuMidiFileReader& reader, u32 frames) {
    std::vector<Heard> heard;
    for (u32 f = 0; f < frames; ++f) {
        reader.Read(kFrame, kRate, [&](const AuMidiReadEvent& e) {
            heard.push_back({e.event.status, e.event.channel, e.event.note, e.event.velocity,
                             u64{f} * kFrame + static_cast<u64>(std::llround(e.fSamples)), e.uIndex});
        });
    }
    return heard;
}

std::vector<Heard> ReadAll(const bankgen::Bytes& media, u32 frames = 40, bool loop = false) {
    CAuMidiFileReader reader;
    EXPECT_EQ(reader.Open(media.data(), static_cast<u32>(media.size())), AuResultSuccess);
    reader.SetLoop(loop);
    return ReadFrames(reader, frames);
}

TEST(MidiReaderTest, EventsLandOnTheirTicksWhateverStandsBetweenThem) {
    const Heard on{0x90, 0, 60, 100, 10 * 256, 0};
    const struct {
        const char* name;
        std::string text;
        bool running;
        std::vector<Heard> expected;
    } cases[] = {
        {"plain", "10 90 3C 64\n40 80 3C 40\n", false, {on, {0x80, 0, 60, 64, 50 * 256, 1}}},
        {"running status",
         "10 91 3C 64\n40 91 3C 00\n2 91 3E 7F\n",
         true,
         {{0x90, 1, 60, 100, 2560, 0}, {0x80, 1, 60, 0, 50 * 256, 1}, {0x90, 1, 62, 127, 52 * 256, 2}}},
        {"meta",
         "10 90 3C 64\n5 meta 01 41 42 43 44\n35 80 3C 40\n",
         false,
         {on, {0x80, 0, 60, 64, 50 * 256, 2}}},
        {"system exclusive",
         "10 90 3C 64\n5 sysex 7E 7F 09 01 F7\n35 80 3C 40\n",
         false,
         {on, {0x80, 0, 60, 64, 50 * 256, 2}}},
        {"escaped system exclusive",
         "10 90 3C 64\n5 sysex7 01 02 03\n35 80 3C 40\n",
         false,
         {on, {0x80, 0, 60, 64, 50 * 256, 2}}},
        {"running status across a meta",
         "10 90 3C 64\n5 meta 7F\n35 90 3C 00\n",
         true,
         {on, {0x80, 0, 60, 0, 50 * 256, 2}}},
        {"two-byte messages",
         "10 C2 05\n0 D2 40\n0 B2 07 64\n",
         false,
         {{0xC0, 2, 5, 0, 2560, 0}, {0xD0, 2, 64, 0, 2560, 1}, {0xB0, 2, 7, 100, 2560, 2}}},
        {"a long delta", "200 90 3C 64\n", false, {{0x90, 0, 60, 100, 200 * 256, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadAll(Media(c.text, c.running), 60), c.expected);
    }
}

// Each malformed stream gives the events before its fault and nothing after, however long it is
// read, looping or not.
TEST(MidiReaderTest, AMalformedEventEndsTheStreamForGood) {
    const Heard first{0x90, 0, 60, 100, 2560, 0};
    // Faults that lie in the middle of the stream are followed by a valid note-off; the others
    // are cut by the end of the data.
    const struct {
        const char* name;
        std::string fault;
        bool followed;
    } cases[] = {
        {"fourth delta byte continues", "raw 80 80 80 80 00 90 3C 64", true},
        {"status F1", "raw 00 F1 00 00", true},
        {"status F2", "raw 00 F2 00 00", true},
        {"status F8", "raw 00 F8", true},
        {"status FE", "raw 00 FE", true},
        {"controller number 128", "raw 00 B0 80 10", true},
        {"meta length past the data", "raw 00 FF 01 0A 41 42", true},
        {"system exclusive length past the data", "raw 00 F0 20 01", true},
        {"escaped system exclusive length past the data", "raw 00 F7 20 01", true},
        {"meta length whose fourth byte continues", "raw 00 FF 01 FF FF FF FF 01", true},
        {"channel message cut short", "raw 00 90 3C", false},
        {"program change cut short", "raw 00 C0", false},
        {"delta cut short", "raw 81", false},
        {"a type byte missing", "raw 00 FF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bankgen::Bytes media =
            Media("10 90 3C 64\n" + c.fault + (c.followed ? "\n0 80 3C 00\n" : "\n"));
        for (bool loop : {false, true}) {
            CAuMidiFileReader reader;
            ASSERT_EQ(reader.Open(media.data(), static_cast<u32>(media.size())), AuResultSuccess);
            reader.SetLoop(loop);
            EXPECT_EQ(ReadFrames(reader, 200), std::vector<Heard>{first}) << (loop ? "looping" : "once");
            EXPECT_TRUE(reader.Ended());
        }
    }
}

TEST(MidiReaderTest, RunningStatusBeforeAnyStatusEndsTheStream) {
    EXPECT_TRUE(ReadAll(Media("raw 00 3C 64\n10 90 3C 64\n")).empty());
}

TEST(MidiReaderTest, ANoteOnOfVelocityZeroComesOutAsANoteOff) {
    EXPECT_EQ(ReadAll(Media("0 95 40 00\n")), (std::vector<Heard>{{0x80, 5, 64, 0, 0, 0}}));
}

TEST(MidiReaderTest, MediaShorterThanTheHeaderOrOfZeroTicksPerQuarterIsRefused) {
    const bankgen::Bytes full = Media("0 90 3C 64\n");
    for (u32 size = 0; size < CAuMidiFileReader::kHeaderSize; ++size) {
        CAuMidiFileReader reader;
        EXPECT_EQ(reader.Open(full.data(), size), AuResultFail) << size;
        EXPECT_FALSE(reader.IsOpen());
    }
    const bankgen::Bytes zero = Media("0 90 3C 64\n", false, 0);
    CAuMidiFileReader reader;
    EXPECT_EQ(reader.Open(zero.data(), static_cast<u32>(zero.size())), AuResultFail);
    EXPECT_TRUE(ReadFrames(reader, 4).empty());
    EXPECT_EQ(reader.SeekMs(0), AuResultFail);
    // A header alone is an empty stream.
    EXPECT_EQ(reader.Open(full.data(), CAuMidiFileReader::kHeaderSize), AuResultSuccess);
    EXPECT_TRUE(ReadFrames(reader, 4).empty());
}

// A tempo that cannot time events reads nothing until a usable one replaces it.
TEST(MidiReaderTest, ATempoThatIsNotAPositiveFiniteNumberTimesNothing) {
    for (float tempo : {0.0f, -1.0f, -93.75f, std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(tempo);
        const bankgen::Bytes media = Media("10 90 3C 64\n", false, kTicks, tempo);
        CAuMidiFileReader reader;
        ASSERT_EQ(reader.Open(media.data(), static_cast<u32>(media.size())), AuResultSuccess);
        EXPECT_FALSE(reader.HasUsableTempo());
        EXPECT_TRUE(ReadFrames(reader, 8).empty());
        EXPECT_EQ(reader.TargetTick(), 0u);
        EXPECT_EQ(reader.SeekMs(100), AuResultFail);
        for (float bad : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN()})
            EXPECT_FALSE(reader.SetTempo(bad));
        ASSERT_TRUE(reader.SetTempo(kTempo));
        EXPECT_EQ(ReadFrames(reader, 3), (std::vector<Heard>{{0x90, 0, 60, 100, 2560, 0}}));
    }
}

TEST(MidiReaderTest, ALoopRestartsAtItsFirstEventAfterItsLength) {
    // 64 ticks: a note at 10 and 50, the end of the track at 64.
    const bankgen::Bytes media = Media("10 90 3C 64\n40 80 3C 00\n14 meta 2F\n");
    const std::vector<Heard> heard = ReadAll(media, 3 * 16, true);
    ASSERT_EQ(heard.size(), 6u);
    for (u32 k = 0; k < 3; ++k) {
        EXPECT_EQ(heard[2 * k].sample, 2560u + 16384u * k);
        EXPECT_EQ(heard[2 * k + 1].sample, 12800u + 16384u * k);
        EXPECT_EQ(heard[2 * k].index, 3 * k);
    }
}

// The mend of a loop of no length: its events come once and each frame's read ends.
TEST(MidiReaderTest, ALoopOfNoTicksPostsItsEventsOnceAndEnds) {
    const struct {
        const char* name;
        std::string text;
        size_t events;
    } cases[] = {{"all deltas 0", "0 90 3C 64\n0 80 3C 00\n0 meta 2F\n", 2},
                 {"no event", "", 0},
                 {"only meta", "0 meta 2F\n", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAuMidiFileReader reader;
        const bankgen::Bytes media = Media(c.text);
        ASSERT_EQ(reader.Open(media.data(), static_cast<u32>(media.size())), AuResultSuccess);
        reader.SetLoop(true);
        EXPECT_EQ(ReadFrames(reader, 100).size(), c.events);
        EXPECT_TRUE(reader.Ended());
    }
}

TEST(MidiReaderTest, ASeekLandsOnTheTickOfItsTime) {
    const bankgen::Bytes media = Media("10 90 3C 64\n40 80 3C 00\n10 90 3E 64\n");
    CAuMidiFileReader reader;
    ASSERT_EQ(reader.Open(media.data(), static_cast<u32>(media.size())), AuResultSuccess);
    // 5 1/3 ms per tick: 160 ms is tick 30, 266.7 ms tick 50 (the note-off's own).
    ASSERT_EQ(reader.SeekMs(160.0), AuResultSuccess);
    EXPECT_EQ(reader.TargetTick(), 30u);
    EXPECT_EQ(reader.EventTick(), 50u);
    EXPECT_EQ(reader.EventIndex(), 1u);
    // From tick 30 the note-off lies 20 ticks on: 5120 samples.
    std::vector<Heard> heard = ReadFrames(reader, 8);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard[0], (Heard{0x80, 0, 60, 0, 5120, 1}));
    // 256 ms is tick 48, before the note-off; tick 10 lies behind.
    ASSERT_EQ(reader.SeekMs(256.0), AuResultSuccess);
    EXPECT_EQ(reader.TargetTick(), 48u);
    EXPECT_EQ(reader.EventTick(), 50u);
    ASSERT_EQ(reader.SeekMs(0.0), AuResultSuccess);
    EXPECT_EQ(reader.EventTick(), 10u) << "a seek to 0 passes nothing";
}

// The chase's walk from the start leaves the cursor where it stood.
TEST(MidiReaderTest, AWalkOverEarlierEventsLeavesTheCursorInPlace) {
    const bankgen::Bytes media = Media("0 B0 07 10\n4 B1 07 20\n4 B0 0A 30\n4 90 3C 64\n4 80 3C 00\n");
    CAuMidiFileReader reader;
    ASSERT_EQ(reader.Open(media.data(), static_cast<u32>(media.size())), AuResultSuccess);
    ReadFrames(reader, 3); // up to tick 12
    const u64 target = reader.TargetTick();
    std::vector<u32> seen;
    reader.ForEachBefore(3, [&](const AuMidiEvent&, u32 index) { seen.push_back(index); });
    EXPECT_EQ(seen, (std::vector<u32>{0, 1, 2}));
    EXPECT_EQ(reader.TargetTick(), target);
    EXPECT_EQ(reader.EventIndex(), 3u);
    EXPECT_EQ(ReadFrames(reader, 2).size(), 2u);
}

// A looping tick under an enormous tempo would pass billions of events a frame: each read stops
// at its bound and goes on at the next one.
TEST(MidiReaderTest, AFramesReadIsBoundedWhateverTheTempo) {
    const bankgen::Bytes media = Media("1 90 3C 64\n", false, 0xFFFF, 3.0e38f);
    CAuMidiFileReader reader;
    ASSERT_EQ(reader.Open(media.data(), static_cast<u32>(media.size())), AuResultSuccess);
    reader.SetLoop(true);
    for (u32 frame = 0; frame < 3; ++frame) {
        u32 count = 0;
        reader.Read(kFrame, kRate, [&](const AuMidiReadEvent&) { ++count; });
        EXPECT_EQ(count, CAuMidiFileReader::kMaxEventsPerPass) << frame;
    }
    EXPECT_EQ(reader.SeekMs(1.0e9), AuResultSuccess);
    u32 walked = 0;
    reader.ForEachBefore(0x3FFFFFFF, [&](const AuMidiEvent&, u32) { ++walked; });
    EXPECT_EQ(walked, CAuMidiFileReader::kMaxEventsPerPass);
}

// The fuzz target on media like its seeds: whole, cut at every length and with each byte flipped,
// every one read every way without a finding.
TEST(MidiReaderTest, FuzzTargetReplaysMediaAndDamagedCopies) {
    const bankgen::Bytes seeds[] = {
        Media("10 90 3C 64\n10 B0 40 7F\n30 80 3C 00\n10 B0 40 00\n4 meta 2F\n"),
        Media("10 91 3C 64\n40 91 3C 00\n5 sysex 7E 7F 09 01 F7\n2 E1 00 40\n0 meta 51 07 A1 20\n", true),
        Media("0 90 3C 64\n0 80 3C 00\n", false, 1, 3.0e38f),
    };
    for (const bankgen::Bytes& seed : seeds) {
        EXPECT_EQ(miditest::ReadMidiEveryWay(seed.data(), seed.size()), AuResultSuccess);
        for (size_t cut = 0; cut < seed.size(); ++cut)
            miditest::ReadMidiEveryWay(seed.data(), cut);
        for (size_t at = 0; at < seed.size(); ++at) {
            bankgen::Bytes damaged = seed;
            damaged[at] ^= 0xFF;
            miditest::ReadMidiEveryWay(damaged.data(), damaged.size());
        }
    }
}

} // namespace
