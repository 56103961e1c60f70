/*
 * Checks the generators and writers that bankgen uses to make test media. Signal makers (sine,
 * noise, impulse, chirp, DC) produce float channels. ToPcm16 rounds and clips them to 16-bit
 * samples, and MakePcmWave or MakeAdpcmWave wraps those in a 68-byte wave header. ByteReader walks
 * the written headers field by field, libsndfile reads PCM files back as an outside check, and
 * DecodeAdpcmChannel must reproduce the encoder's own reconstruction. The last test pins the MIDI
 * writer's output byte for byte and the event parser's error reports.
 */
#include "TestUtil.h"

#include <bankgen/Media.h>

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace bankgen {
namespace {

using test::FromHex;
using test::ToHex;

TEST(MediaTest, MonoWaveHeaderIsTheExtensibleLayout) {
    // 0.01 s at 48000 Hz is 480 mono samples, so 960 bytes of 16-bit data follow the fixed 68-byte
    // header.
    const Bytes wave = MakePcmWave(ToPcm16({Sine(1000, 0.01, 48000, 0.5)}), 1, 48000);
    ASSERT_EQ(wave.size(), 68u + 960u);
    const Bytes header(wave.begin(), wave.begin() + 68);
    // The header is pinned byte for byte, so any change to its layout, its sizes or its format
    // fields fails here.
    EXPECT_EQ(
        ToHex(header),
        ToHex(FromHex("52 49 46 46 fc 03 00 00 57 41 56 45 66 6d 74 20 28 00 00 00 fe ff 01 00 80 bb 00 00"
                      " 00 77 01 00 02 00 10 00 16 00 10 00 04 00 00 00 01 00 00 00 00 00 10 00 80 00 00 aa"
                      " 00 38 9b 71 64 61 74 61 c0 03 00 00")));
}

TEST(MediaTest, StereoWaveInterleavesAndMasksFrontSpeakers) {
    // The arguments are frames, position and amplitude. The left channel peaks at frame 1 and the
    // right at frame 2, so interleaving puts 32767 at sample 2 and -32767 at sample 5 of the
    // eight.
    const Bytes wave = MakePcmWave(ToPcm16({Impulse(4, 1, 1.0), Impulse(4, 2, -1.0)}), 2, 44100);
    ASSERT_EQ(wave.size(), 68u + 16u);
    ByteReader r(wave);
    // 22 bytes cover the RIFF and fmt chunk ids and sizes plus the 2-byte format tag, which leaves
    // the reader at the channel count.
    r.Take(22);
    EXPECT_EQ(r.U16(), 2);      // channels
    EXPECT_EQ(r.U32(), 44100u); // rate
    // Bytes per second is the rate times the block align: 44100 × (2 channels × 2 bytes).
    EXPECT_EQ(r.U32(), 44100u * 4);
    EXPECT_EQ(r.U16(), 4); // block align
    // Skips bits per sample and two further 16-bit fields to reach the channel mask at offset 40.
    r.Take(6);
    EXPECT_EQ(r.U32(), 0x3u); // channel mask
    // 16 bytes of sub-format identifier, then the data chunk's id and size, bring the header to
    // its 68 bytes.
    r.Take(16 + 8);
    const std::int16_t expected[8] = {0, 0, 32767, 0, 0, -32767, 0, 0};
    for (std::int16_t e : expected)
        EXPECT_EQ(r.I16(), e);
    // 4 frames × 2 channels × 2 bytes make 16 bytes of data, and nothing may trail them.
    EXPECT_EQ(r.Remaining(), 0u);
}

TEST(MediaTest, SineHasItsFrequencyAndAmplitude) {
    // 0.1 s at 48000 Hz gives 4800 samples, and at 1000 Hz each period is 48 samples long.
    const std::vector<float> s = Sine(1000, 0.1, 48000, 0.5);
    ASSERT_EQ(s.size(), 4800u);
    int rising = 0;
    float peak = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        // Counts upward zero crossings. The first period starts at sample 0 with no negative
        // sample before it, so 100 periods give only 99 crossings.
        rising += s[i - 1] < 0 && s[i] >= 0;
        peak = std::max(peak, std::fabs(s[i]));
    }
    EXPECT_EQ(rising, 99); // 100 periods, the first starts at sample 0
    EXPECT_NEAR(peak, 0.5f, 1e-4f);
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_NEAR(s[12], 0.5f, 1e-6f); // a quarter period at 48 samples per period
}

TEST(MediaTest, NoiseIsSeededAndBounded) {
    const std::vector<float> a = Noise(7, 1000, 0.25);
    // Equal seeds must give equal sequences and a different seed a different one, so generated
    // media can be reproduced.
    EXPECT_EQ(a, Noise(7, 1000, 0.25));
    EXPECT_NE(a, Noise(8, 1000, 0.25));
    double sum = 0;
    for (float v : a) {
        EXPECT_LE(std::fabs(v), 0.25f);
        sum += v;
    }
    // A mean this close to 0 over 1000 values bounded by 0.25 shows the values spread on both
    // sides. The pinned value below steps seed 1 once through the linear congruential formula,
    // keeps the top 24 of its 32 bits, scales them to [0, 1) and maps that to [-1, 1) at amplitude
    // 1.
    EXPECT_LT(std::fabs(sum / 1000), 0.05); // centred
    // Pinned: the generator is ours, so its first value never changes across platforms.
    EXPECT_FLOAT_EQ(Noise(1, 1, 1.0)[0],
                    static_cast<float>(2.0 * ((1u * 1664525u + 1013904223u) >> 8) / 16777216.0 - 1.0));
}

TEST(MediaTest, ImpulseOutsideTheBufferIsSilence) {
    // An impulse at frame 3 of a 3-frame buffer falls outside it and leaves all zeros. At frame 0
    // the impulse carries its amplitude.
    EXPECT_EQ(Impulse(3, 3, 1.0), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(Impulse(3, 0, 0.5), (std::vector<float>{0.5f, 0, 0}));
}

TEST(MediaTest, PcmConversionRoundsAndClips) {
    // Values are scaled by 32767 and rounded, so 0.75/32767 becomes 1 and 0.25/32767 becomes 0.
    // Values above the range clip to 32767 and values below clip to -32768, while -1.0 itself
    // gives -32767.
    const std::vector<std::int16_t> pcm =
        ToPcm16({{0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.75f / 32767.0f, -0.75f / 32767.0f, 0.25f / 32767.0f}});
    EXPECT_EQ(pcm, (std::vector<std::int16_t>{0, 32767, -32767, 32767, -32768, 1, -1, 0}));
    // The mono mask is the single front-centre speaker; the stereo mask is front left plus front
    // right.
    EXPECT_EQ(ChannelMask(1), 0x4u);
    EXPECT_EQ(ChannelMask(2), 0x3u);
}

// What an independent reader sees in a generated file.
struct SndInfo {
    // Values as libsndfile reports them; samples are interleaved and frames × channels long.
    int rate = 0, channels = 0;
    sf_count_t frames = 0;
    std::vector<short> samples;
};

// Writes the bytes to a temporary file named by the process id, opens it with libsndfile, reads
// every frame as 16-bit samples, then deletes the file. If opening fails, the test is marked
// failed and an empty SndInfo is returned.
SndInfo ReadWithSndfile(const Bytes& media) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("mediagen-" + std::to_string(getpid()) + ".wav");
    {
        // The inner scope closes the stream, so its bytes are flushed before libsndfile opens the
        // path.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(media.data()), static_cast<std::streamsize>(media.size()));
    }
    SndInfo result;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (file) {
        result.rate = info.samplerate;
        result.channels = info.channels;
        result.frames = info.frames;
        // Sizes the buffer to every interleaved sample, so the frame read below fills it exactly.
        result.samples.resize(static_cast<size_t>(info.frames * info.channels));
        sf_readf_short(file, result.samples.data(), info.frames);
        sf_close(file);
    }
    std::filesystem::remove(path);
    return result;
}

TEST(MediaTest, PcmFilesOpenInAnIndependentReader) {
    WaveOptions options;
    // Cues, a loop and an envelope add chunks beside fmt and data. The reader must skip them and
    // still see the same format and samples.
    options.cues = {{1, 10, "first"}, {2, 300, ""}, {3, 500, "odd"}};
    options.loop = true;
    options.loopStart = 100;
    options.loopEnd = 899;
    options.hasEnvelope = true;
    options.envelope = {{0, 0}, {400, 20}};
    // Each pass writes the same stereo samples, once bare and once with every optional chunk.
    for (const bool withChunks : {false, true}) {
        const std::vector<std::int16_t> samples =
            ToPcm16({Chirp(100, 8000, 0.025, 44100, 0.7), Noise(5, 1103, 0.3)});
        const SndInfo got =
            ReadWithSndfile(MakePcmWave(samples, 2, 44100, withChunks ? options : WaveOptions{}));
        EXPECT_EQ(got.rate, 44100);
        EXPECT_EQ(got.channels, 2);
        EXPECT_EQ(got.frames, 1103);
        EXPECT_EQ(got.samples, std::vector<short>(samples.begin(), samples.end()));
    }
}

// Returns 10·log10 of the reference energy over the error energy; 30 dB means the error carries a
// thousandth of the signal's energy. The error is floored at 1e-9 so identical inputs give a large
// finite value. decoded must be at least as long as reference.
double SnrDb(const std::vector<std::int16_t>& reference, const std::vector<std::int16_t>& decoded) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        signal += double(reference[i]) * reference[i];
        noise += (double(reference[i]) - decoded[i]) * (double(reference[i]) - decoded[i]);
    }
    return 10.0 * std::log10(signal / std::max(noise, 1e-9));
}

TEST(MediaTest, AdpcmOfASineKeepsItsShapeAndTheDecoderFollowsTheEncoder) {
    // Two 4800-sample channels; the second is an inverted sine at half the amplitude.
    const std::vector<std::int16_t> samples =
        ToPcm16({Sine(1000, 0.1, 48000, 0.5), Sine(1000, 0.1, 48000, -0.25)});
    std::vector<std::int16_t> encoderView;
    // encoderView receives the samples as the encoder itself reconstructs them, and the decoder
    // must reproduce them exactly.
    const Bytes blocks = EncodeAdpcm(samples, 2, &encoderView);
    // Each channel gets one 36-byte record per 64-sample block: ceil(4800/64) = 75 blocks × 2
    // channels × 36 bytes = 5400 bytes.
    ASSERT_EQ(blocks.size(), (4800 + 63) / 64 * 2 * 36);
    std::vector<std::int16_t> decoded(blocks.size() / 36 * 64);
    // Record b*2+c holds channel c of block b. Its 64 samples go to decoded from b*128+c with a
    // stride of 2, which interleaves the channels back.
    for (size_t b = 0; b < blocks.size() / 72; ++b)
        for (size_t c = 0; c < 2; ++c)
            DecodeAdpcmChannel(&blocks[(b * 2 + c) * 36], &decoded[b * 128 + c], 2);
    // Equality shows that encoder and decoder keep the same predictor and step state through every
    // record.
    EXPECT_EQ(decoded, encoderView);
    // Drops samples added by padding the last block; here 4800 divides evenly by 64, so there are
    // none.
    decoded.resize(samples.size());
    EXPECT_GT(SnrDb(samples, decoded), 30.0);
    // The last byte of each record holds only its low nibble; the step index stays in the table.
    for (size_t r = 0; r < blocks.size() / 36; ++r) {
        // A record holds 64 samples: one whole in the 4-byte header and 63 in the nibbles of 32
        // bytes, which leaves the final high nibble empty.
        EXPECT_EQ(blocks[r * 36 + 35] >> 4, 0) << r;
        // Byte 2 is the step index, at most 88, and byte 3 must be written as 0.
        EXPECT_LE(blocks[r * 36 + 2], 88) << r;
        EXPECT_EQ(blocks[r * 36 + 3], 0) << r;
    }
}

TEST(MediaTest, AdpcmWaveCarriesItsMaskAndWholeBlocks) {
    // 100 mono samples need two 64-sample blocks, so the data is 2 × 36 = 72 bytes.
    const Bytes wave = MakeAdpcmWave(ToPcm16({Dc(100, 0.25)}), 1, 22050);
    ByteReader r(wave);
    // Offset 20 is the format tag, right after the RIFF and fmt chunk headers.
    r.Take(20);
    EXPECT_EQ(r.U16(), 2); // tag
    EXPECT_EQ(r.U16(), 1); // channels
    EXPECT_EQ(r.U32(), 22050u);
    // Bytes per second is skipped unchecked.
    r.U32();
    EXPECT_EQ(r.U16(), 36); // block align
    // Skips bits per sample and two further 16-bit fields to reach the mask at offset 40.
    r.Take(6);
    EXPECT_EQ(r.U32(), 0x4u); // mask
    ASSERT_EQ(wave.size(), 68u + 72u);
    // Byte 64 is the low byte of the data chunk's size, which counts whole blocks only.
    EXPECT_EQ(wave[64], 72);
}

TEST(MediaTest, EveryMalformedVariantIsMadeAndNamed) {
    // Walks every Malformed value below Count. Each must produce some bytes and a name other than
    // "?".
    for (int k = 0; k < static_cast<int>(Malformed::Count); ++k) {
        const auto kind = static_cast<Malformed>(k);
        EXPECT_FALSE(MakeMalformed(kind).empty()) << MalformedName(kind);
        EXPECT_STRNE(MalformedName(kind), "?");
    }
}

} // namespace
} // namespace bankgen

// MIDI media byte for byte: the big-endian ticks per quarter, the tempo, variable-length deltas,
// running status left out only where asked for and only between channel messages, meta and
// system-exclusive events with their lengths, raw bytes as given.
TEST(MediaTest, MidiMediaIsWrittenByteForByte) {
    // Each text line is a decimal delta followed by hex bytes, or by meta or sysex and hex bytes.
    // A raw line gives hex bytes with no delta, and # starts a comment.
    std::vector<bankgen::MidiEvent> events;
    std::string error;
    ASSERT_TRUE(bankgen::ParseMidiEvents("# a comment\n0 90 3C 64\n200 90 3E 00 # running\n"
                                         "0 meta 2F\n1 90 40 10\n0 sysex 01 02\nraw FF 00\n",
                                         events, error))
        << error;
    bankgen::MidiOptions running;
    running.runningStatus = true;
    const bankgen::Bytes media = bankgen::MakeMidi(0x01E0, 93.75f, events, running);
    // The tempo 93.75 is written as the float's bits 0x42BB8000 in little-endian order. The delta
    // 200 = 1×128 + 72 becomes 0x81 0x48 in variable-length form. The meta keeps its type and a
    // zero length, the sysex gets F0 and its length 2, and the raw line adds no delta.
    const bankgen::Bytes expected = {0x01, 0xE0, 0x00, 0x80, 0xBB, 0x42, // 480, 93.75
                                     0x00, 0x90, 0x3C, 0x64,             //
                                     0x81, 0x48, 0x3E, 0x00,             // 200 ticks, running status
                                     0x00, 0xFF, 0x2F, 0x00,             // end of track
                                     0x01, 0x40, 0x10,                   // still running after a meta
                                     0x00, 0xF0, 0x02, 0x01, 0x02,       //
                                     0xFF, 0x00};
    EXPECT_EQ(media, expected);
    // 0x0FFFFFFF is the largest delta that fits four variable-length bytes, FF FF FF 7F. Default
    // options write every status byte, and 1.0f appears as 00 00 80 3F.
    EXPECT_EQ(bankgen::MakeMidi(1, 1.0f, {{0x0FFFFFFF, {0x80, 0, 0}, false}}),
              (bankgen::Bytes{0x00, 0x01, 0x00, 0x00, 0x80, 0x3F, 0xFF, 0xFF, 0xFF, 0x7F, 0x80, 0x00, 0x00}));
    for (const char* bad : {"x 90 3C", "10", "10 meta", "10 90 3C 100", "raw 1FF", "268435456 90 00 00"}) {
        std::vector<bankgen::MidiEvent> ignored;
        EXPECT_FALSE(bankgen::ParseMidiEvents(bad, ignored, error)) << bad;
        EXPECT_NE(error.find("line 1"), std::string::npos) << error;
    }
}
