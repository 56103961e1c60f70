/*
 * Synthesizes test audio and wraps it in files. Signal generators yield float channels, ToPcm16
 * interleaves them as 16-bit samples, and MakeWave packs either PCM or 4-bit ADPCM into a RIFF
 * WAVE with a 40-byte extensible "fmt " chunk, optional cue, label, loop and envelope chunks, and
 * "data" last. The ADPCM encoder runs the decoder's own Step on every candidate nibble, so what it
 * predicts is what DecodeAdpcmChannel reproduces. MakeMalformed patches fixed byte offsets of that
 * exact layout, so it depends on MakeWave's chunk order and sizes. The rest builds a MIDI-style
 * byte stream and parses a line-based text form of its events.
 */
#include <bankgen/Media.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <numbers>
#include <span>

namespace bankgen {

namespace {

constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::uint32_t kFmtSize = 40;
// KSDATAFORMAT_SUBTYPE_PCM in file byte order; the reader does not look at it, players do.
constexpr std::uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Rounds to the nearest frame, and negative durations give no frames: 100.0 / 8000 s at 8000 Hz is
// 100 frames.
std::uint32_t Frames(double seconds, std::uint32_t rate) {
    return static_cast<std::uint32_t>(std::lround(std::max(0.0, seconds) * rate));
}

} // namespace

// The phase advances by step radians per frame from 0, so sample i is amplitude * sin(2π f i /
// rate); 440 Hz at 8000 Hz gives about 0.3456 radians per frame.
std::vector<float> Sine(double frequencyHz, double seconds, std::uint32_t rate, double amplitude) {
    std::vector<float> out(Frames(seconds, rate));
    const double step = 2.0 * std::numbers::pi * frequencyHz / rate;
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(amplitude * std::sin(step * static_cast<double>(i)));
    return out;
}

// An `at` outside the buffer yields silence instead of writing past the end.
std::vector<float> Impulse(std::uint32_t frames, std::uint32_t at, double amplitude) {
    std::vector<float> out(frames, 0.0f);
    if (at < frames) out[at] = static_cast<float>(amplitude);
    return out;
}

// A linear congruential generator in 32-bit unsigned arithmetic, wrapping modulo 2^32; the same
// seed always yields the same sequence. Output lies in [-amplitude, amplitude), because unit never
// reaches 1.
std::vector<float> Noise(std::uint32_t seed, std::uint32_t frames, double amplitude) {
    std::vector<float> out(frames);
    std::uint32_t state = seed;
    for (float& s : out) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits give a uniform value in [0, 1) exactly representable as a float.
        const double unit = static_cast<double>(state >> 8) / 16777216.0;
        s = static_cast<float>(amplitude * (2.0 * unit - 1.0));
    }
    return out;
}

// Frames are cut to the shortest channel and interleaved frame by frame. Samples scale by 32767
// and then clamp, so 1.0 gives 32767, -1.0 gives -32767, and -1.01 clamps to -32768. No channels
// give an empty result.
std::vector<std::int16_t> ToPcm16(const std::vector<std::vector<float>>& channels) {
    if (channels.empty()) return {};
    size_t frames = channels[0].size();
    for (const auto& c : channels)
        frames = std::min(frames, c.size());
    std::vector<std::int16_t> out;
    out.reserve(frames * channels.size());
    for (size_t i = 0; i < frames; ++i)
        for (const auto& c : channels) {
            const double v = std::clamp(static_cast<double>(c[i]) * 32767.0, -32768.0, 32767.0);
            out.push_back(static_cast<std::int16_t>(std::lround(v)));
        }
    return out;
}

// Speaker masks of the extensible format: mono is front centre, stereo front left and right, four
// channels add the two back speakers, six channels are 5.1. Any other count gets 0, meaning no
// assignment.
std::uint32_t ChannelMask(std::uint16_t channels) {
    switch (channels) {
    case 1:
        return 0x4;
    case 2:
        return 0x3;
    case 4:
        return 0x33;
    case 6:
        return 0x3F;
    default:
        return 0;
    }
}

namespace {

// The fields MakeWave writes to "fmt ". subFormat points at a 16-byte block that must stay alive
// until MakeWave returns.
struct Format {
    std::uint16_t tag;
    std::uint16_t channels;
    std::uint32_t rate;
    std::uint32_t bytesPerSecond;
    std::uint16_t blockAlign;
    std::uint16_t bits;
    std::uint32_t mask;
    const std::uint8_t* subFormat;
};

// ADPCM's sub-format: its tag in the first word, the same tail as PCM's.
constexpr std::uint8_t kAdpcmSubFormat[16] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// A pad byte follows an odd payload but is not counted in the size field, so a 3-byte payload
// takes 12 bytes in all.
void Chunk(ByteWriter& w, const char* tag, const Bytes& payload) {
    w.Tag(tag);
    w.U32(static_cast<std::uint32_t>(payload.size()));
    w.Raw(payload);
    if (payload.size() % 2) w.U8(0);
}

// Builds the chunks MakeWave places between "fmt " and "data", in the order cue, LIST, smpl, aud;
// MakeMalformed's offsets assume this order.
Bytes OptionalChunks(const WaveOptions& o, std::uint32_t rate) {
    Bytes out;
    ByteWriter w(out);
    if (!o.cues.empty()) {
        Bytes cue;
        ByteWriter c(cue);
        // Each cue point takes 24 bytes: ID, position, the "data" chunk tag, two zero starts, then
        // the sample offset (the position again).
        c.U32(static_cast<std::uint32_t>(o.cues.size()));
        for (const WaveCue& p : o.cues) {
            c.U32(p.id);
            c.U32(p.position);
            c.Tag("data");
            c.U32(0);
            c.U32(0);
            c.U32(p.position);
        }
        Chunk(w, "cue ", cue);
        Bytes list;
        ByteWriter l(list);
        l.Tag("adtl");
        for (const WaveCue& p : o.cues) {
            // Cues without a label get no "labl"; a LIST holding only its "adtl" tag (4 bytes) is
            // left out.
            if (p.label.empty()) continue;
            Bytes labl;
            ByteWriter b(labl);
            b.U32(p.id);
            b.Raw(std::span(reinterpret_cast<const std::uint8_t*>(p.label.data()), p.label.size()));
            b.U8(0);
            Chunk(l, "labl", labl);
        }
        if (list.size() > 4) Chunk(w, "LIST", list);
    }
    if (o.loop) {
        Bytes smpl;
        ByteWriter m(smpl);
        // 36 bytes of sampler header followed by one 24-byte loop, 60 bytes in all. The period is
        // 10^9 / rate nanoseconds (0 when rate is 0), and 60 is the unity MIDI note. The
        // sampler-data size, the ninth word, sits at payload offset 32.
        m.U32(0);
        m.U32(0);
        m.U32(rate ? 1000000000u / rate : 0);
        m.U32(60);
        m.U32(0);
        m.U32(0);
        m.U32(0);
        m.U32(1); // loops
        m.U32(0); // sampler data
        m.U32(0);
        m.U32(0);
        m.U32(o.loopStart);
        m.U32(o.loopEnd);
        m.U32(0);
        m.U32(0);
        Chunk(w, "smpl", smpl);
    }
    if (o.hasEnvelope) {
        Bytes aud;
        ByteWriter a(aud);
        // The envelope chunk holds two gains, the point count and an offset, then 6 bytes per
        // point (u32 position, u16 attenuation).
        a.F32(o.gainDb);
        a.F32(o.normalisationGainDb);
        a.U32(static_cast<std::uint32_t>(o.envelope.size()));
        a.F32(o.envelopeOffset);
        for (const WaveEnvelopePoint& p : o.envelope) {
            a.U32(p.position);
            a.U16(p.attenuation);
        }
        Chunk(w, "aud ", aud);
    }
    return out;
}

// Layout: RIFF header at 0, "fmt " header at 12, its payload at 20 (tag 20, channels 22, rate 24,
// byte rate 28, block align 32, bits 34), optional chunks from 60, then "data". The RIFF size
// counts "WAVE", the 48-byte fmt chunk, the extras and the data chunk.
Bytes MakeWave(const Format& f, const Bytes& data, const WaveOptions& options) {
    const Bytes extra = OptionalChunks(options, f.rate);
    const std::uint32_t dataSize = static_cast<std::uint32_t>(data.size());
    Bytes out;
    ByteWriter w(out);
    w.Tag("RIFF");
    w.U32(static_cast<std::uint32_t>(4 + (8 + kFmtSize) + extra.size() + 8 + dataSize));
    w.Tag("WAVE");
    w.Tag("fmt ");
    w.U32(kFmtSize);
    w.U16(f.tag);
    w.U16(f.channels);
    w.U32(f.rate);
    w.U32(f.bytesPerSecond);
    w.U16(f.blockAlign);
    w.U16(f.bits);
    // 22 extension bytes follow: valid bits, channel mask and the 16-byte sub-format, filling the
    // 40-byte payload.
    w.U16(22);     // extension size
    w.U16(f.bits); // valid bits
    w.U32(f.mask);
    w.Raw(std::span(f.subFormat, 16));
    w.Raw(extra);
    w.Tag("data");
    w.U32(dataSize);
    w.Raw(data);
    return out;
}

constexpr std::int16_t kStepTable[89] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Step-index change per nibble: magnitudes 0-3 lower it by 1, magnitudes 4-7 raise it by 2, 4, 6
// or 8; the sign bit does not matter.
constexpr int kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// The decoder's step: the new predictor and index for nibble v.
void Step(int& predictor, int& index, int v) {
    // Bits 0-2 are the magnitude and bit 3 the sign. At index 0 (step 7), nibble 3 gives
    // (3*2+1)*7/8 = 6 and nibble 11 gives -6. Predictor and index are then clamped to 16-bit and
    // 0-88.
    int diff = ((v & 7) * 2 + 1) * kStepTable[index] / 8;
    if (v & 8) diff = -diff;
    predictor = std::clamp(predictor + diff, -32768, 32767);
    index = std::clamp(index + kIndexTable[v], 0, 88);
}

} // namespace

// Two bytes per sample per channel: stereo at 8000 Hz gives block align 4 and 32000 bytes per
// second.
Bytes MakePcmWave(const std::vector<std::int16_t>& interleaved, std::uint16_t channels, std::uint32_t rate,
                  const WaveOptions& options) {
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(channels * 2);
    Bytes data;
    ByteWriter w(data);
    for (std::int16_t s : interleaved)
        w.I16(s);
    return MakeWave({kFormatExtensible, channels, rate, rate * blockAlign, blockAlign, 16,
                     ChannelMask(channels), kPcmSubFormat},
                    data, options);
}

// A channel's block record starts with a signed little-endian predictor, a step index clamped to
// 88 and one unread byte. From byte 4 on, each byte holds two nibbles, low nibble first. The
// header predictor is sample 0. Samples are written stride apart, so interleaved output takes the
// channel's first slot and the channel count.
void DecodeAdpcmChannel(const std::uint8_t* record, std::int16_t* out, std::uint32_t stride) {
    int predictor = static_cast<std::int16_t>(record[0] | record[1] << 8);
    int index = std::min<int>(record[2], 88);
    out[0] = static_cast<std::int16_t>(predictor);
    for (std::uint32_t i = 1; i < kAdpcmBlockFrames; ++i) {
        const std::uint8_t byte = record[4 + (i - 1) / 2];
        Step(predictor, index, (i - 1) % 2 ? byte >> 4 : byte & 15);
        out[i * stride] = static_cast<std::int16_t>(predictor);
    }
}

// Within each block, channels are stored one after another, channel c of block b at (b * channels
// + c) * kAdpcmBlockBytes. A trailing partial frame is dropped, and the last block is filled by
// repeating the final frame, which is also what `decoded` gets. With no frames there are no blocks
// and nothing is read.
Bytes EncodeAdpcm(const std::vector<std::int16_t>& interleaved, std::uint16_t channels,
                  std::vector<std::int16_t>* decoded) {
    Bytes out;
    if (channels == 0) return out;
    const size_t frames = interleaved.size() / channels;
    const size_t blocks = (frames + kAdpcmBlockFrames - 1) / kAdpcmBlockFrames;
    out.assign(blocks * channels * kAdpcmBlockBytes, 0);
    if (decoded) decoded->assign(blocks * kAdpcmBlockFrames * channels, 0);
    for (std::uint16_t c = 0; c < channels; ++c) {
        // The step index carries over from block to block of a channel, while the predictor
        // restarts at each block's first sample.
        int index = 0;
        for (size_t b = 0; b < blocks; ++b) {
            const auto input = [&](size_t i) {
                const size_t frame = std::min(b * kAdpcmBlockFrames + i, frames - 1);
                return static_cast<int>(interleaved[frame * channels + c]);
            };
            std::uint8_t* record = &out[(b * channels + c) * kAdpcmBlockBytes];
            int predictor = input(0);
            record[0] = static_cast<std::uint8_t>(predictor);
            record[1] = static_cast<std::uint8_t>(predictor >> 8);
            record[2] = static_cast<std::uint8_t>(index);
            if (decoded)
                (*decoded)[b * kAdpcmBlockFrames * channels + c] = static_cast<std::int16_t>(predictor);
            // Greedy search: every nibble is tried through the same Step the decoder uses, and the
            // one closest to the true sample wins; ties keep the lower nibble. The predictor
            // therefore follows the decoded signal, not the input, and errors do not pile up.
            for (std::uint32_t i = 1; i < kAdpcmBlockFrames; ++i) {
                int best = 0;
                int bestError = INT32_MAX;
                for (int v = 0; v < 16; ++v) {
                    int p = predictor;
                    int x = index;
                    Step(p, x, v);
                    const int error = std::abs(p - input(i));
                    if (error < bestError) best = v, bestError = error;
                }
                Step(predictor, index, best);
                // The record was zero-filled, so OR-ing each nibble into its half of the byte is
                // enough.
                record[4 + (i - 1) / 2] |= static_cast<std::uint8_t>((i - 1) % 2 ? best << 4 : best);
                if (decoded)
                    (*decoded)[(b * kAdpcmBlockFrames + i) * channels + c] =
                        static_cast<std::int16_t>(predictor);
            }
        }
    }
    return out;
}

Bytes MakeAdpcmWave(const std::vector<std::int16_t>& interleaved, std::uint16_t channels, std::uint32_t rate,
                    const WaveOptions& options) {
    // Format tag 2 with 4 bits per sample. Bytes per second are rate * blockAlign /
    // kAdpcmBlockFrames, since one block of blockAlign bytes holds kAdpcmBlockFrames frames.
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(channels * kAdpcmBlockBytes);
    return MakeWave({2, channels, rate, rate * blockAlign / kAdpcmBlockFrames, blockAlign, 4,
                     ChannelMask(channels), kAdpcmSubFormat},
                    EncodeAdpcm(interleaved, channels), options);
}

std::vector<float> Dc(std::uint32_t frames, double level) {
    return std::vector<float>(frames, static_cast<float>(level));
}

// A linear sweep: phase is the integral of a frequency running from fromHz at t = 0 to toHz at t =
// seconds, so 100 to 300 Hz over 1 s sounds 200 Hz at 0.5 s. The 1e-9 floor keeps the division
// finite for a zero duration.
std::vector<float> Chirp(double fromHz, double toHz, double seconds, std::uint32_t rate, double amplitude) {
    std::vector<float> out(Frames(seconds, rate));
    const double length = std::max(seconds, 1e-9);
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double phase = 2.0 * std::numbers::pi * (fromHz * t + (toHz - fromHz) * t * t / (2.0 * length));
        out[i] = static_cast<float>(amplitude * std::sin(phase));
    }
    return out;
}

namespace {

// Listed in the order of the Malformed enum, which MalformedName indexes directly; the
// static_assert catches a count mismatch.
constexpr const char* kMalformedNames[] = {"truncated-11",
                                           "truncated-12",
                                           "truncated-19",
                                           "bad-magic",
                                           "bad-form",
                                           "cue-before-fmt",
                                           "missing-fmt",
                                           "oversize-chunk",
                                           "odd-chunk-nonzero-pad",
                                           "huge-cue-count",
                                           "huge-aud-count",
                                           "labl-below-4",
                                           "smpl-loop-outside",
                                           "step-index-200",
                                           "block-align-0",
                                           "rate-0",
                                           "channels-0",
                                           "pcm-32-bit",
                                           "partial-adpcm-block",
                                           "loop-end-below-start",
                                           "loop-past-end",
                                           "trailing-bytes"};
static_assert(std::size(kMalformedNames) == static_cast<size_t>(Malformed::Count));

// A short stereo file: 100 frames of a sine.
std::vector<std::int16_t> ShortSignal() {
    // 100 frames of stereo 16-bit: a 400-byte data chunk.
    const std::vector<float> s = Sine(440, 100.0 / 8000.0, 8000, 0.5);
    return ToPcm16({s, s});
}

// Little-endian overwrites in place; the caller must keep at and the next bytes inside the buffer.
void PutU16(Bytes& b, size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(Bytes& b, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Header, one chunk, then "fmt " and "data" of a valid file.
Bytes WithChunkFirst(const char* tag, const Bytes& payload) {
    // The chunk is spliced between the 12-byte RIFF header and "fmt ", so it is the first chunk a
    // reader meets.
    const Bytes valid = MakePcmWave(ShortSignal(), 2, 8000);
    Bytes out(valid.begin(), valid.begin() + 12);
    ByteWriter w(out);
    Chunk(w, tag, payload);
    out.insert(out.end(), valid.begin() + 12, valid.end());
    return out;
}

} // namespace

// Out-of-range kinds, Count included, give "?".
const char* MalformedName(Malformed kind) {
    const size_t i = static_cast<size_t>(kind);
    return i < std::size(kMalformedNames) ? kMalformedNames[i] : "?";
}

Bytes MakeMalformed(Malformed kind) {
    const std::vector<std::int16_t> signal = ShortSignal();
    Bytes pcm = MakePcmWave(signal, 2, 8000);
    // Offsets of the valid layout: "fmt " data at 20, "data" header at 60.
    switch (kind) {
    case Malformed::Truncated11:
        // 11 bytes end inside the RIFF header, 12 leave the header alone, 19 end inside the "fmt "
        // chunk header.
        pcm.resize(11);
        return pcm;
    case Malformed::Truncated12:
        pcm.resize(12);
        return pcm;
    case Malformed::Truncated19:
        pcm.resize(19);
        return pcm;
    case Malformed::BadMagic:
        // Offset 0 starts "RIFF"; offset 8 starts "WAVE".
        pcm[0] = 'X';
        return pcm;
    case Malformed::BadForm:
        pcm[8] = 'A';
        return pcm;
    case Malformed::CueBeforeFmt: {
        // One zeroed 24-byte cue point after a count of 1.
        Bytes cue(4 + 24, 0);
        PutU32(cue, 0, 1);
        return WithChunkFirst("cue ", cue);
    }
    case Malformed::MissingFmt: {
        // The header is kept and everything from the "data" header at 60 on, leaving out the whole
        // fmt chunk.
        Bytes out(pcm.begin(), pcm.begin() + 12);
        out.insert(out.end(), pcm.begin() + 60, pcm.end());
        return out;
    }
    case Malformed::OversizeChunk: {
        WaveOptions o;
        o.cues = {{1, 10, "a"}};
        Bytes out = MakePcmWave(signal, 2, 8000, o);
        // With a cue, the "cue " chunk starts at 60, so its size field is at 64.
        PutU32(out, 64, 0x7FFFFFF0); // the "cue " chunk's size
        return out;
    }
    case Malformed::OddChunkNonZeroPad: {
        // An odd chunk whose next byte is the start of "fmt ": no pad to skip.
        const Bytes valid = pcm;
        Bytes out(valid.begin(), valid.begin() + 12);
        ByteWriter w(out);
        w.Tag("junk");
        // Size 3 is odd, but "fmt " follows right away, so the byte where the pad belongs is 'f'
        // rather than zero.
        w.U32(3);
        w.U8(1);
        w.U8(2);
        w.U8(3);
        out.insert(out.end(), valid.begin() + 12, valid.end());
        return out;
    }
    case Malformed::HugeCueCount: {
        WaveOptions o;
        o.cues = {{1, 10, ""}};
        Bytes out = MakePcmWave(signal, 2, 8000, o);
        // 68 is the cue count, the first word of the cue payload; the empty label keeps a LIST out
        // of the way.
        PutU32(out, 68, 0x10000000);
        return out;
    }
    case Malformed::HugeAudCount: {
        WaveOptions o;
        o.hasEnvelope = true;
        o.envelope = {{0, 0}, {50, 10}};
        Bytes out = MakePcmWave(signal, 2, 8000, o);
        // The aud payload starts at 68 with two floats, so the point count is at 76.
        PutU32(out, 60 + 8 + 8, 0x40000000);
        return out;
    }
    case Malformed::LablSizeBelow4: {
        WaveOptions o;
        o.cues = {{1, 10, "x"}};
        Bytes out = MakePcmWave(signal, 2, 8000, o);
        // "cue " is 8 + 28 bytes from 60; "LIST" then "adtl", then "labl" and its size.
        PutU32(out, 60 + 36 + 12 + 4, 2);
        return out;
    }
    case Malformed::SmplLoopOutside: {
        WaveOptions o;
        o.loop = true;
        o.loopStart = 10;
        o.loopEnd = 50;
        Bytes out = MakePcmWave(signal, 2, 8000, o);
        // smpl starts at 60, so its payload begins at 68 and the sampler-data size sits 32 bytes
        // in.
        PutU32(out, 60 + 8 + 32, 0xFFFFFF00); // sampler-data size
        return out;
    }
    case Malformed::StepIndex200: {
        Bytes out = MakeAdpcmWave(signal, 2, 8000);
        // With no extras the ADPCM data payload starts at 68, so 70 is the step-index byte of
        // block 0, channel 0.
        out[68 + 2] = 200;
        return out;
    }
    case Malformed::BlockAlignZero:
        PutU16(pcm, 32, 0);
        return pcm;
    case Malformed::RateZero:
        PutU32(pcm, 24, 0);
        return pcm;
    case Malformed::ChannelsZero:
        PutU16(pcm, 22, 0);
        return pcm;
    case Malformed::Pcm32Bit:
        // Bits and block align now describe 32-bit stereo, while the byte rate, valid bits and
        // data stay as written for 16-bit.
        PutU16(pcm, 34, 32);
        PutU16(pcm, 32, 8);
        return pcm;
    case Malformed::PartialAdpcmBlock: {
        Bytes out = MakeAdpcmWave(signal, 2, 8000);
        // The data size at 64 is rewritten to match, so the chunk is self-consistent yet does not
        // end on a block boundary.
        out.resize(out.size() - 10);
        PutU32(out, 64, static_cast<std::uint32_t>(out.size() - 68));
        return out;
    }
    case Malformed::LoopEndBelowStart: {
        WaveOptions o;
        o.loop = true;
        o.loopStart = 50;
        o.loopEnd = 20;
        return MakePcmWave(signal, 2, 8000, o);
    }
    // The signal has frames 0-99, so a loop end of 100 is past the last frame.
    case Malformed::LoopPastEnd: {
        WaveOptions o;
        o.loop = true;
        o.loopStart = 10;
        o.loopEnd = 100;
        return MakePcmWave(signal, 2, 8000, o);
    }
    case Malformed::TrailingBytes:
        // Two bytes after the data chunk that the RIFF size does not count.
        pcm.push_back(0);
        pcm.push_back(0);
        return pcm;
    case Malformed::Count:
        break;
    }
    return {};
}

// Seven bits per byte, most significant group first, with the top bit set on every byte but the
// last: 200 becomes 0x81 0x48, and 0 is one zero byte.
Bytes MidiVarLen(std::uint32_t value) {
    Bytes groups{static_cast<std::uint8_t>(value & 0x7F)};
    while (value >>= 7)
        groups.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7F)));
    return Bytes(groups.rbegin(), groups.rend());
}

Bytes MakeMidi(std::uint16_t ticksPerQuarter, float tempo, const std::vector<MidiEvent>& events,
               const MidiOptions& options) {
    // The ticks per quarter note go big-endian, ahead of the tempo float.
    Bytes out{static_cast<std::uint8_t>(ticksPerQuarter >> 8), static_cast<std::uint8_t>(ticksPerQuarter)};
    ByteWriter w(out);
    w.F32(tempo);
    std::uint8_t running = 0;
    for (const MidiEvent& e : events) {
        // Raw events are copied verbatim, with no delta.
        if (e.raw) {
            w.Raw(e.bytes);
            continue;
        }
        w.Raw(MidiVarLen(e.delta));
        // An event without bytes still writes its delta.
        if (e.bytes.empty()) continue;
        const std::uint8_t status = e.bytes[0];
        if (status == 0xFF || status == 0xF0 || status == 0xF7) {
            // Meta events carry their type before the length.
            const size_t head = status == 0xFF ? 2 : 1;
            const size_t kept = std::min(head, e.bytes.size());
            w.Raw(std::span(e.bytes).first(kept));
            w.Raw(MidiVarLen(static_cast<std::uint32_t>(e.bytes.size() - kept)));
            w.Raw(std::span(e.bytes).subspan(kept));
            continue;
        }
        // Running status tracks only channel status bytes 0x80-0xEF; meta and system-exclusive
        // events leave it as it is, and an event starting with a data byte is written unchanged.
        const bool channel = status >= 0x80 && status < 0xF0;
        const bool omit = options.runningStatus && channel && status == running;
        if (channel) running = status;
        w.Raw(std::span(e.bytes).subspan(omit ? 1 : 0));
    }
    return out;
}

bool ParseMidiEvents(const std::string& text, std::vector<MidiEvent>& events, std::string& error) {
    size_t lineNumber = 0;
    size_t start = 0;
    // `<=` lets a last line without a newline be read; a trailing newline yields one more empty
    // line, which is skipped.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // A '#' starts a comment to the end of the line.
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::vector<std::string> words;
        for (size_t i = 0; i < line.size();) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
                ++i;
            size_t j = i;
            while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j])))
                ++j;
            if (j > i) words.push_back(line.substr(i, j - i));
            i = j;
        }
        if (words.empty()) continue;
        const auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        };
        const auto hexBytes = [&](size_t from, Bytes& out) {
            for (size_t k = from; k < words.size(); ++k) {
                char* stop = nullptr;
                // Each word must be wholly consumed by strtoul in base 16 and fit in a byte.
                const unsigned long v = std::strtoul(words[k].c_str(), &stop, 16);
                if (*stop || v > 0xFF) return false;
                out.push_back(static_cast<std::uint8_t>(v));
            }
            return true;
        };
        MidiEvent e;
        if (words[0] == "raw") {
            e.raw = true;
            if (!hexBytes(1, e.bytes)) return fail("a raw byte is not hexadecimal below 0x100");
            events.push_back(std::move(e));
            continue;
        }
        char* stop = nullptr;
        // Deltas are decimal and limited to 0x0FFFFFFF, the largest value four variable-length
        // bytes hold.
        const unsigned long delta = std::strtoul(words[0].c_str(), &stop, 10);
        if (*stop || delta > 0x0FFFFFFF) return fail("the delta is not a number of ticks below 2^28");
        e.delta = static_cast<std::uint32_t>(delta);
        if (words.size() < 2) return fail("no event after the delta");
        if (words[1] == "meta") {
            if (words.size() < 3) return fail("a meta event needs its type");
            e.bytes.push_back(0xFF);
            if (!hexBytes(2, e.bytes)) return fail("a meta byte is not hexadecimal below 0x100");
        } else if (words[1] == "sysex" || words[1] == "sysex7") {
            // "sysex" takes status F0 and "sysex7" F7; either may have no data bytes.
            e.bytes.push_back(words[1] == "sysex" ? 0xF0 : 0xF7);
            if (!hexBytes(2, e.bytes)) return fail("a system-exclusive byte is not hexadecimal below 0x100");
        } else if (!hexBytes(1, e.bytes)) {
            return fail("an event byte is not hexadecimal below 0x100");
        }
        // Events are appended to what the vector already holds. On the first bad line the function
        // stops with a 1-based line number in error, and events from earlier lines stay in the
        // vector.
        events.push_back(std::move(e));
    }
    return true;
}

} // namespace bankgen
