/*
 * Checks the engine's Vorbis decoding against slower forms of itself and against the reference
 * decoder: the DCT-IV and uncoupling fast paths, whole streams, the set-up cache, codebook
 * unpacking, skipping, trimming, truncated packets and channel reordering. Most media comes from
 * vorbistest::Make, which gives the encoded stream, the packed media and its info; SetupOf pulls
 * the set-up packet out of the packed media. Every successful VorbisSetupCache::Get is matched by
 * a Release, because the fixture's teardown-style checks compare Count() and Used() with their
 * starting values. CompactSetup builds set-up packets bit by bit so that single fields can be made
 * invalid.
 */
#include "VorbisSourcePoolTest.h"
#include "VorbisTestSupport.h"

#include "plugins/AuVorbisCodebookLibrary.h"

#include <vorbispack/Setup.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

using vorbistest::EngineDecode;
using vorbistest::Make;
using vorbistest::ReferenceDecode;

// Adds nothing to SourcePoolTest, whose Used() and m_usedAtStart let tests confirm that pool
// memory went back.
class VorbisDecoderTest : public vorbistest::SourcePoolTest {};

// Runs each block size from 128 to 2048 with a fixed seed, so failures repeat; the 2e-3 tolerance
// allows for the two ways of summing rounding differently.
TEST(VorbisDctTest, FastTransformMatchesTheDefinition) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const u32 n : {128u, 256u, 512u, 1024u, 2048u}) {
        std::vector<f32> in(n), fast(n), reference(n);
        for (auto& v : in)
            v = value(random);
        // VorbisDctIv works in place while the reference writes into a separate array, so the fast
        // input is a copy of the same values.
        fast = in;
        VorbisDctIv(fast.data(), n);
        VorbisDctIvReference(in.data(), reference.data(), n);
        for (u32 i = 0; i < n; ++i)
            ASSERT_NEAR(fast[i], reference[i], 2e-3) << n << " " << i;
    }
}

// Unlike the definition test, this one demands identical floats from the fast and plain forms;
// round 0 scales the inputs by 1e-3 so small magnitudes are covered as well as full-scale ones.
TEST(VorbisDctTest, FastTransformGivesThePlainFormsBits) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (u32 round = 0; round < 4; ++round)
        for (const u32 n : {128u, 256u, 512u, 1024u, 2048u}) {
            std::vector<f32> fast(n), plain(n);
            for (auto& v : fast)
                v = value(random) * (round ? 1.0f : 1e-3f);
            plain = fast;
            VorbisDctIv(fast.data(), n);
            VorbisDctIvPlain(plain.data(), n);
            for (u32 i = 0; i < n; ++i)
                ASSERT_EQ(fast[i], plain[i]) << n << " " << i;
        }
}

// Compares with memcmp rather than float equality, so that 0.0 and -0.0 count as different
// results; the six specials give all 36 magnitude and angle pairs before the random values.
TEST(VorbisCouplingTest, FastUncouplingGivesThePlainFormsBits) {
    std::mt19937 random(13);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    // Every sign pair and zeros of both signs, then random values; 1027 leaves a tail of three.
    std::vector<f32> mag, ang;
    const f32 specials[] = {0.5f, -0.5f, 0.0f, -0.0f, 0.25f, -0.75f};
    for (const f32 m : specials)
        for (const f32 a : specials) {
            mag.push_back(m);
            ang.push_back(a);
        }
    while (mag.size() < 1027) {
        mag.push_back(value(random));
        ang.push_back(value(random));
    }
    // Both forms work in place, so the fast one gets copies and the plain one the originals.
    auto fastMag = mag, fastAng = ang;
    VorbisUncouple(fastMag.data(), fastAng.data(), u32(mag.size()));
    VorbisUncouplePlain(mag.data(), ang.data(), u32(mag.size()));
    for (std::size_t i = 0; i < mag.size(); ++i) {
        ASSERT_EQ(std::memcmp(&fastMag[i], &mag[i], 4), 0) << i;
        ASSERT_EQ(std::memcmp(&fastAng[i], &ang[i], 4), 0) << i;
    }
}

// One configuration of a side-by-side run: channel count, sample rate and encoder quality.
struct SideBySide {
    u32 channels;
    long rate;
    float quality;
};

class VorbisSideBySideTest : public VorbisDecoderTest, public testing::WithParamInterface<SideBySide> {};

TEST_P(VorbisSideBySideTest, MatchesTheReferenceDecoderWithinOneOrTwoSteps) {
    const auto [channels, rate, quality] = GetParam();
    const auto e = Make(channels, rate, quality);
    const auto reference = ReferenceDecode(e.stream);
    const auto engine = EngineDecode(e.media);
    ASSERT_EQ(engine.size(), reference.size());
    // totalSamples counts frames, so times channels it gives the interleaved sample count of
    // either decode.
    ASSERT_EQ(engine.size(), std::size_t(e.info.totalSamples) * channels);
    std::size_t withinOne = 0;
    int worst = 0;
    int loudest = 0;
    for (const auto v : reference)
        loudest = std::max(loudest, std::abs(int(v)));
    EXPECT_GT(loudest, 8000); // the signal is there, not two silences alike
    for (std::size_t i = 0; i < engine.size(); ++i) {
        const int d = std::abs(int(engine[i]) - int(reference[i]));
        worst = std::max(worst, d);
        // The bool adds one for each sample that differs by zero or one step.
        withinOne += d <= 1;
    }
    EXPECT_LE(worst, 2);
    std::printf("%u ch %ld Hz q%.1f: %zu samples, worst %d, %.4f%% within 1\n", channels, rate,
                double(quality), engine.size(), worst, 100.0 * double(withinOne) / double(engine.size()));
    EXPECT_GE(double(withinOne), 0.99 * double(engine.size()));
}

// Covers mono and stereo, rates from 22050 to 48000 Hz and qualities from -0.1 to 1.0.
INSTANTIATE_TEST_SUITE_P(Configurations, VorbisSideBySideTest,
                         testing::Values(SideBySide{1, 48000, 0.2f}, SideBySide{2, 48000, 0.4f},
                                         SideBySide{2, 44100, -0.1f}, SideBySide{1, 22050, 0.0f},
                                         SideBySide{2, 32000, 1.0f}));

// The packed media's parsed view together with a copy of its set-up packet.
struct SetupBytes {
    vorbistest::MediaView view;
    std::vector<u8> packet;
};

SetupBytes SetupOf(const vorbispack::Bytes& media) {
    SetupBytes s;
    s.view = vorbistest::View(media);
    const u8* p = s.view.data + s.view.seekSize;
    // The set-up packet follows the seek table and starts with a little-endian 16-bit length:
    // bytes 0x34 0x02 give 0x234 = 564, so the packet runs from p + 2 to p + 566.
    s.packet.assign(p + 2, p + 2 + (p[0] | p[1] << 8));
    return s;
}

// Two successful Gets of one set-up ID return one entry, which then needs two Releases before the
// cache is empty.
TEST_F(VorbisDecoderTest, OneSetupIdSharesOneEntry) {
    const auto e = Make(2, 48000, 0.4f, 0.5);
    const auto s = SetupOf(e.media);
    const VorbisSetupInfo* first =
        VorbisSetupCache::Get(s.view.setup, 2, s.packet.data(), u32(s.packet.size()));
    ASSERT_NE(first, nullptr);
    // The second user's packet is never parsed: garbage passes.
    std::vector<u8> garbage(s.packet.size(), 0xA5);
    EXPECT_EQ(VorbisSetupCache::Get(s.view.setup, 2, garbage.data(), u32(garbage.size())), first);
    EXPECT_EQ(VorbisSetupCache::Count(), 1u);
    // Another channel count under the same ID would index per-channel tables out of range.
    EXPECT_EQ(VorbisSetupCache::Get(s.view.setup, 3, s.packet.data(), u32(s.packet.size())), nullptr);
    // The refused three-channel Get took no reference: after two Releases, one per successful Get,
    // the count is zero.
    VorbisSetupCache::Release(s.view.setup.uSetupId);
    EXPECT_EQ(VorbisSetupCache::Count(), 1u);
    VorbisSetupCache::Release(s.view.setup.uSetupId);
    EXPECT_EQ(VorbisSetupCache::Count(), 0u);
    EXPECT_EQ(Used(), m_usedAtStart);
}

// Each case changes one field of valid params or one part of a valid packet; each must be refused,
// leaving no cache entry and no pool memory in use.
TEST_F(VorbisDecoderTest, SetupRefusals) {
    const auto e = Make(2, 48000, 0.4f, 0.5);
    const auto s = SetupOf(e.media);
    struct Case {
        const char* name;
        AuVorbisSetupParams params;
        std::vector<u8> packet;
    };
    std::vector<Case> cases;
    const auto with = [&](const char* name, auto edit) {
        Case c{name, s.view.setup, s.packet};
        edit(c);
        cases.push_back(c);
    };
    // The media's uMemorySize is enough for this set-up, and four bytes less must be refused.
    with("memory one word short", [](Case& c) { c.params.uMemorySize -= 4; });
    // Block sizes are powers of two given by exponents: 7 is 128 and 13 is 8192, both refused,
    // while the compact table below passes 8 and 11 (256 and 2048).
    with("short block of 128", [](Case& c) { c.params.uShortExp = 7; });
    with("long block of 8192", [](Case& c) { c.params.uLongExp = 13; });
    with("short above long", [](Case& c) { c.params.uShortExp = 12, c.params.uLongExp = 11; });
    // The first library index sits in bits 8 to 17.
    with("library index at the library size", [](Case& c) {
        // One past the last library entry; for example index 300 = 0x12C would put 0x2C in
        // packet[1] and 1 in the low two bits of packet[2], whose other bits are kept.
        const u32 index = g_uVorbisCodebookCount;
        c.packet[1] = u8(index);
        c.packet[2] = u8((c.packet[2] & ~3u) | (index >> 8));
    });
    // 1023 is the largest 10-bit index: all eight bits of packet[1] and the low two bits of
    // packet[2] set.
    with("library index 1023", [](Case& c) {
        c.packet[1] = 0xFF;
        c.packet[2] |= 3;
    });
    // Cuts to 0, 1 and 3 bytes, to half and to one byte short of the whole packet.
    for (const std::size_t cut :
         {std::size_t(0), std::size_t(1), std::size_t(3), s.packet.size() / 2, s.packet.size() - 1})
        with("truncated", [cut](Case& c) { c.packet.resize(cut); });
    // Count is checked after every case, so a refused Get must not leave a partly built entry
    // behind.
    for (const auto& c : cases) {
        EXPECT_EQ(VorbisSetupCache::Get(c.params, 2, c.packet.data(), u32(c.packet.size())), nullptr)
            << c.name;
        EXPECT_EQ(VorbisSetupCache::Count(), 0u) << c.name;
    }
    EXPECT_EQ(Used(), m_usedAtStart);
}

// A small compact set-up written field by field: one codebook (a library entry with VQ values),
// one floor, one residue, one mapping with one coupling step, two modes.
struct CompactSpec {
    // Passed to Get as the channel count, and sets the bit width of the coupling fields.
    u32 channels = 2;
    u32 floorBook = 0; // stored plus one
    u32 classBook = 0;
    u32 cascadeBook = 0;
    // The two channel numbers of the single coupling step; they must differ and lie below
    // channels.
    u32 magnitude = 0, angle = 1;
    // Two bits written after the coupling step; any value other than zero is refused.
    u32 reserved = 0;
    // Above one, the count minus one is written in 4 bits and every channel gets a 4-bit mux.
    u32 submaps = 1;
    // The submap number written for every channel; it must be below submaps.
    u32 mux = 0;
    u32 submapFloor = 0, submapResidue = 0;
    // Each mode's block flag alternates, 0 for even and 1 for odd modes.
    u32 modes = 2;
    // The mapping number every mode names; only mapping 0 exists.
    u32 modeMapping = 0;
};

// Unpacks the library's codebooks in order into an 8 MiB scratch block and returns the first one
// that has VQ values, or 0 if none has.
u32 VqLibraryIndex() {
    std::vector<u8> block(8u << 20);
    for (u32 i = 0; i < g_uVorbisCodebookCount; ++i) {
        AuVorbisCodebook book;
        u32 used;
        if (UnpackVorbisCodebook(book, VorbisCodebookLibrary[i], block.data(), u32(block.size()), used) &&
            book.pValues)
            return i;
    }
    return 0;
}

// A VQ book of 10 entries in 2 dimensions has 3 multiplicands (3^2 = 9 <= 10 < 16): entry 9
// wraps to entry 0's digits. Values and codewords as the Vorbis rule gives them, with and without
// the sequence flag.
TEST(VorbisCodebookTest, VqValuesPastTheLastDigitCombinationWrapAndSequencesAccumulate) {
    for (const bool sequence : {false, true}) {
        vorbispack::BitWriter w;
        w.Write(2, 4);   // dims
        w.Write(10, 14); // entries
        w.Write(0, 1);   // lengths listed
        w.Write(4, 3);   // 4 bits each
        w.Write(0, 1);   // not sparse
        const u32 lengths[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 9};
        for (const u32 len : lengths)
            w.Write(len - 1, 4);
        w.Write(1, 1);                                    // lookup
        // Vorbis float32 layout, sign in bit 31, exponent in bits 21 to 30 with bias 788, mantissa
        // in bits 0 to 20: 2^20 times 2^(768 - 788) gives 1, negated to -1; the next value with
        // exponent 767 gives 0.5.
        w.Write(0x80000000u | 768u << 21 | 1u << 20, 32); // minimum -1
        w.Write(767u << 21 | 1u << 20, 32);               // delta 0.5
        // The field holds the bit width minus one.
        w.Write(2, 4);                                    // 3-bit multiplicands
        w.Write(sequence, 1);
        const u32 multiplicands[3] = {5, 2, 7};
        for (const u32 m : multiplicands)
            w.Write(m, 3);
        const auto bits = w.Bytes();
        std::vector<u8> block(1 << 16);
        AuVorbisCodebook book;
        u32 used = 0;
        ASSERT_TRUE(UnpackVorbisCodebook(book, {bits.data(), u32(bits.size())}, block.data(),
                                         u32(block.size()), used));
        ASSERT_EQ(book.uEntries, 10u);
        ASSERT_NE(book.pValues, nullptr);
        for (u32 e = 0; e < 10; ++e) {
            f32 last = 0;
            for (u32 d = 0; d < 2; ++d) {
                // Digit d of entry e in base 3: entry 5 has digits 2 and 1, values 7 * 0.5 - 1 =
                // 2.5 and 2 * 0.5 - 1 = 0, or 2.5 and 2.5 when the sequence flag adds the previous
                // value; entry 9 has digits 0 and 0, as entry 0.
                const u32 digit = (d == 0 ? e : e / 3) % 3;
                const f32 v = f32(multiplicands[digit]) * 0.5f - 1.0f + last;
                EXPECT_EQ(book.pValues[e * 2 + d], v) << sequence << " entry " << e << " dim " << d;
                if (sequence) last = v;
            }
        }
        // Codewords 0, 10, 110, ... read least-significant bit first.
        for (u32 e = 0; e < 9; ++e)
            EXPECT_EQ(book.pCodes[e], (1u << e) - 1) << e;
        EXPECT_EQ(book.pCodes[9], (1u << 9) - 1);
    }
}

// Writes the fields in the order the decoder reads them; the 10-bit library index fills bits 8 to
// 17 after an 8-bit zero.
std::vector<u8> CompactSetup(const CompactSpec& c) {
    vorbispack::BitWriter w;
    w.Write(0, 8);
    w.Write(VqLibraryIndex(), 10);
    w.Write(0, 6); // one floor
    w.Write(1, 5); // one partition
    w.Write(0, 4); // of class 0
    w.Write(0, 3); // one dimension
    w.Write(0, 2); // no subclasses
    w.Write(c.floorBook + 1, 8);
    w.Write(1, 2); // multiplier 2
    w.Write(4, 4); // range bits
    w.Write(5, 4); // X
    w.Write(0, 6); // one residue
    w.Write(1, 2);
    w.Write(0, 24);
    w.Write(64, 24);
    w.Write(7, 24); // partitions of 8
    w.Write(0, 6);  // one classification
    w.Write(c.classBook, 8);
    w.Write(1, 3); // cascade: pass 0
    w.Write(0, 1);
    w.Write(c.cascadeBook, 8);
    w.Write(0, 6); // one mapping
    w.Write(c.submaps > 1, 1);
    if (c.submaps > 1) w.Write(c.submaps - 1, 4);
    w.Write(1, 1); // coupled
    w.Write(0, 8);
    // Coupling channel fields use ILog(channels - 1) bits: 2 channels give 1 bit, 3 channels give
    // 2 bits, in which angle 3 fits but names no channel.
    const int bits = vorbispack::ILog(c.channels - 1);
    w.Write(c.magnitude, bits);
    w.Write(c.angle, bits);
    w.Write(c.reserved, 2);
    // Mux values appear only when there is more than one submap.
    if (c.submaps > 1)
        for (u32 ch = 0; ch < c.channels; ++ch)
            w.Write(c.mux, 4);
    for (u32 i = 0; i < c.submaps; ++i) {
        w.Write(0, 8);
        w.Write(c.submapFloor, 8);
        w.Write(c.submapResidue, 8);
    }
    // The mode count is stored minus one in 6 bits.
    w.Write(c.modes - 1, 6);
    for (u32 i = 0; i < c.modes; ++i) {
        w.Write(i & 1, 1);
        w.Write(c.modeMapping, 8);
    }
    return w.Bytes();
}

// Builds each spec's packet and checks whether Get accepts it; accepted packets must also report a
// memory size above zero.
TEST_F(VorbisDecoderTest, CompactSetupRefusalTable) {
    struct Case {
        const char* name;
        CompactSpec spec;
        bool accepted;
    };
    const auto with = [](auto edit) {
        CompactSpec c;
        edit(c);
        return c;
    };
    const Case cases[] = {
        {"valid", {}, true},
        {"floor book past the count", with([](CompactSpec& c) { c.floorBook = 1; }), false},
        {"class book past the count", with([](CompactSpec& c) { c.classBook = 1; }), false},
        {"cascade book past the count", with([](CompactSpec& c) { c.cascadeBook = 1; }), false},
        {"coupling of a channel with itself", with([](CompactSpec& c) { c.angle = 0; }), false},
        {"coupling channel past the count", with([](CompactSpec& c) { c.channels = 3, c.angle = 3; }), false},
        {"reserved bits", with([](CompactSpec& c) { c.reserved = 2; }), false},
        {"submap number past the count", with([](CompactSpec& c) { c.submaps = 2, c.mux = 2; }), false},
        {"two submaps", with([](CompactSpec& c) { c.submaps = 2, c.mux = 1; }), true},
        {"submap floor past the count", with([](CompactSpec& c) { c.submapFloor = 1; }), false},
        {"submap residue past the count", with([](CompactSpec& c) { c.submapResidue = 1; }), false},
        {"mode mapping past the count", with([](CompactSpec& c) { c.modeMapping = 1; }), false},
        {"three modes", with([](CompactSpec& c) { c.modes = 3; }), false},
    };
    for (const Case& c : cases) {
        const auto packet = CompactSetup(c.spec);
        // Set-up ID 1234, the one released below, with 8 MiB of memory and block exponents 8 and
        // 11.
        const AuVorbisSetupParams params{1234, 8u << 20, 8, 11};
        const VorbisSetupInfo* info =
            VorbisSetupCache::Get(params, c.spec.channels, packet.data(), u32(packet.size()));
        EXPECT_EQ(info != nullptr, c.accepted) << c.name;
        // Every case reuses ID 1234, and a Get of an ID already cached returns the entry without
        // parsing, so a leftover entry would hide the next case's packet.
        if (info) VorbisSetupCache::Release(1234);
        if (c.accepted) {
            EXPECT_GT(VorbisSetupMemorySize(packet.data(), u32(packet.size()), c.spec.channels, 8, 11), 0u)
                << c.name;
        }
    }
}

// Skips of 1 and 100 samples, 100 past the first 1024, and 5000; with one channel samples are
// frames, so the result must be the whole decode with its first skip samples removed.
TEST_F(VorbisDecoderTest, SkipDropsExactlyTheFirstSamples) {
    const auto e = Make(1, 44100, 0.2f, 0.5);
    const auto whole = EngineDecode(e.media);
    for (const u32 skip : {1u, 100u, 1024u + 100u, 5000u}) {
        const auto skipped = EngineDecode(e.media, 700, skip);
        ASSERT_EQ(skipped.size() + skip, whole.size()) << skip;
        EXPECT_TRUE(std::equal(skipped.begin(), skipped.end(), whole.begin() + skip)) << skip;
    }
}

TEST_F(VorbisDecoderTest, ATrimLargerThanTheLastPacketEndsWithNoFrames) {
    const auto e = Make(1, 48000, 0.2f, 0.5);
    const auto v = vorbistest::View(e.media);
    const auto s = SetupOf(e.media);
    AuVorbisDecodeState st;
    st.decoder.pSetup = VorbisSetupCache::Get(v.setup, 1, s.packet.data(), u32(s.packet.size()));
    ASSERT_NE(st.decoder.pSetup, nullptr);
    ASSERT_EQ(InitVorbisChannels(st.decoder, 1), 0);
    // Two packets only: the first primes, the second is the last and trimmed away.
    const u8* first = v.data + v.firstPacket;
    // Each packet is a 2-byte length and its bytes, so two packets of 100 and 80 bytes take 4 +
    // 100 + 80 = 184 bytes, the second length read just past the first packet.
    const u32 twoPackets =
        4 + (first[0] | first[1] << 8) +
        (first[2 + (first[0] | first[1] << 8)] | first[3 + (first[0] | first[1] << 8)] << 8);
    ResetVorbisDecoder(st.decoder, 0, 60000);
    st.uStage = kVorbisStageDecoding;
    st.bAllDataPresent = true;
    st.uFramesWanted = 4096;
    st.uBytesAvailable = twoPackets;
    std::vector<i16> out(4096);
    // The last packet is trimmed entirely, so no frames come out, yet both packets must be
    // consumed and the stream reported as ended.
    DecodeVorbisPackets(st, v.maxPacket, first, out.data());
    EXPECT_EQ(st.uFramesProduced, 0u);
    EXPECT_EQ(st.eStatus, AuResultNoMoreData);
    EXPECT_EQ(st.uBytesConsumed, twoPackets);
    FreeVorbisChannels(st.decoder);
    VorbisSetupCache::Release(v.setup.uSetupId);
}

// Feeds each of the first eight packets cut at several lengths and drains the output; nothing is
// checked but that no byte past a cut is read.
TEST_F(VorbisDecoderTest, PacketsCutShortDecodeWithoutReadingPastThem) {
    const auto e = Make(2, 48000, 0.4f, 0.5);
    const auto v = vorbistest::View(e.media);
    const auto s = SetupOf(e.media);
    AuVorbisPacketDecoder d;
    d.pSetup = VorbisSetupCache::Get(v.setup, 2, s.packet.data(), u32(s.packet.size()));
    ASSERT_NE(d.pSetup, nullptr);
    ASSERT_EQ(InitVorbisChannels(d, 2), 0);
    const u8* p = v.data + v.firstPacket;
    std::vector<i16> out(8192);
    for (int k = 0; k < 8; ++k) {
        const u32 size = p[0] | p[1] << 8;
        for (const u32 cut : {0u, 1u, 2u, size / 3, size / 2, size - 1}) {
            // A heap copy of exactly the cut bytes: the sanitizer sees any read past them.
            std::vector<u8> copy(p + 2, p + 2 + cut);
            DecodeVorbisPacket(d, {copy.data(), cut, false});
            OutputVorbisFrames(d, out.data(), 4096);
        }
        // Steps over the length field and the full packet to the next one.
        p += 2 + size;
    }
    FreeVorbisChannels(d);
    VorbisSetupCache::Release(v.setup.uSetupId);
}

// The packer names the speakers of the Vorbis order in the media, and the sources move each
// channel to the place of its speaker among the mask's bits.
TEST(VorbisChannelOrderTest, EachChannelMovesToTheSpeakerItsVorbisPositionNames) {
    const struct {
        u32 channels;
        u32 mask;
        // Index is the engine's output position, value the Vorbis channel expected there.
        std::vector<u32> vorbisChannelAt; // engine position -> Vorbis channel
    } kCases[] = {
        {1, AU_SPEAKER_FRONT_CENTER, {0}},
        {2, AU_SPEAKER_SETUP_STEREO, {0, 1}},
        {3, 0x7, {0, 2, 1}},                  // L C R -> FL FR FC
        {4, 0x33, {0, 1, 2, 3}},              // FL FR RL RR
        {5, 0x37, {0, 2, 1, 3, 4}},           // FL C FR RL RR -> FL FR FC BL BR
        {6, 0x3F, {0, 2, 1, 5, 3, 4}},        // ... LFE -> FL FR FC LFE BL BR
        {7, 0x70F, {0, 2, 1, 6, 5, 3, 4}},    // FL C FR SL SR RC LFE -> FL FR FC LFE BC SL SR
        {8, 0x63F, {0, 2, 1, 7, 5, 6, 3, 4}}, // FL C FR SL SR RL RR LFE -> FL FR FC LFE BL BR SL SR
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.channels);
        EXPECT_EQ(VorbisChannelMask(c.channels), c.mask);
        // Two frames whose samples say which Vorbis channel they came from.
        std::vector<i16> frames;
        // Each sample is 100 * frame + channel, so frame 1 channel 2 holds 102 and shows its
        // source after mapping.
        for (i16 frame = 0; frame < 2; ++frame)
            for (u32 ch = 0; ch < c.channels; ++ch)
                frames.push_back(i16(100 * frame + i16(ch)));
        std::vector<i16> mapped = frames;
        // Reorders the two frames in place to the order of the mask's bits.
        MapVorbisChannels(mapped.data(), 2, AuChannelConfig::Standard(c.mask));
        for (u32 frame = 0; frame < 2; ++frame)
            for (u32 at = 0; at < c.channels; ++at)
                EXPECT_EQ(mapped[frame * c.channels + at], i16(100 * frame + c.vorbisChannelAt[at])) << at;
        // Media that name no speakers, or other ones, keep the order they were decoded in.
        std::vector<i16> anonymous = frames;
        MapVorbisChannels(anonymous.data(), 2, AuChannelConfig::Anonymous(c.channels));
        EXPECT_EQ(anonymous, frames);

        // What the packer writes: the media's channel mask field.
        const auto e = Make(c.channels, 48000, 0.2f, 0.1);
        const auto v = vorbistest::View(e.media);
        // The channel mask is a little-endian 32-bit field 20 bytes past fmtOffset.
        const u8* mask = e.media.data() + v.fmtOffset + 20;
        EXPECT_EQ(u32(mask[0] | mask[1] << 8 | mask[2] << 16 | u32(mask[3]) << 24), c.mask);
    }
    // Counts outside one to eight name no speakers.
    EXPECT_EQ(VorbisChannelMask(0), 0u);
    EXPECT_EQ(VorbisChannelMask(9), 0u);
}

} // namespace
