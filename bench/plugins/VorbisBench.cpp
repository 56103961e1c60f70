// The engine's Vorbis decoder beside libvorbis and stb_vorbis on the same packets: two seconds of
// 48 kHz audio (tones, a sweep and noise), mono and stereo, encoder qualities 2 and 8, decoded
// whole per iteration to 16-bit samples; and the set-up parse of each (the engine's compact
// set-up through its cache, the peers' three header packets). At the end one table gives every
// configuration's throughput and the engine's time over each peer's, min and median over the
// repetitions (--benchmark_repetitions).
#include "plugins/AuVorbisDecoder.h"

#include <AU/MemoryMgr.h>
#include <bankgen/Media.h>
#include <stb/stb_vorbis.h>
#include <vorbis/codec.h>
#include <vorbispack/Pack.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Sample rate used both to generate the test signal and to encode it. PrintTable's throughput
// figures rely on the packed stream's own sample count, not on this constant.
constexpr long kRate = 48000;

// One benchmark configuration. Its index in kConfigs is the `config` argument of every benchmark
// function, the cache slot used by MediaOf and a part of every benchmark name.
struct Config {
    const char* name;
    u32 channels;
    float quality; // the encoder's -0.1 to 1 (quality 2 is 0.2)
};
constexpr Config kConfigs[] = {
    {"mono q2", 1, 0.2f}, {"mono q8", 1, 0.8f}, {"stereo q2", 2, 0.2f}, {"stereo q8", 2, 0.8f}};
// The entry count is derived from the array, so a new entry automatically extends the media cache,
// the registration loops in main and the table rows.
constexpr u32 kConfigCount = sizeof(kConfigs) / sizeof(kConfigs[0]);

// Everything the three decoders read for one configuration, built once by MediaOf. `data` points
// into `media`, which is safe because each Media lives behind a unique_ptr that is never replaced.
struct Media {
    vorbispack::EncodedStream stream;
    vorbispack::Bytes media;
    vorbispack::Bytes ogg; // the same packets in Ogg pages, for stb_vorbis
    vorbispack::PackedInfo info;
    AuVorbisSetupParams setup{};
    const u8* data = nullptr; // "data" payload
    u32 dataSize = 0;
    // Byte size of the block at the start of the data payload. The engine's length-prefixed set-up
    // begins right after it, at data + seekSize.
    u32 seekSize = 0;
    // Offset inside the data payload where the engine starts decoding audio packets.
    u32 firstPacket = 0;
};

// Reads a little-endian 32-bit value from any alignment. For example, bytes 01 02 00 00 give
// 0x0201 = 513.
u32 U32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

// Builds a configuration's media on first use and returns the cached object on every later call.
// main calls it for each configuration before any timing, so the benchmarks only ever hit the
// cache.
const Media& MediaOf(u32 config) {
    static std::unique_ptr<Media> made[kConfigCount];
    if (made[config]) return *made[config];
    const Config& c = kConfigs[config];
    auto m = std::make_unique<Media>();
    // Each channel gets its own tone (440 Hz for channel 0, 880 Hz for channel 1), the same 100 to
    // 8000 Hz chirp and noise seeded by ch + 1. Stereo channels therefore differ.
    std::vector<std::vector<float>> channels;
    for (u32 ch = 0; ch < c.channels; ++ch) {
        auto s = bankgen::Sine(440.0 * (ch + 1), 2.0, kRate, 0.4);
        const auto sweep = bankgen::Chirp(100, 8000, 2.0, kRate, 0.2);
        const auto noise = bankgen::Noise(ch + 1, u32(s.size()), 0.05);
        for (size_t i = 0; i < s.size(); ++i)
            s[i] += sweep[i] + noise[i];
        channels.push_back(s);
    }
    std::string error;
    // Pack runs only if Encode succeeded. Either failure ends the process, because no benchmark
    // can run without its media.
    if (!vorbispack::Encode(channels, kRate, c.quality, m->stream, error) ||
        !vorbispack::Pack(m->stream, {}, m->media, error, &m->info)) {
        std::fprintf(stderr, "VorbisBench: %s\n", error.c_str());
        std::exit(1);
    }
    // The same packets written as Ogg pages, because stb_vorbis is opened on an Ogg stream.
    m->ogg = vorbispack::WriteOgg(m->stream);
    // The fields below are read at fixed offsets inside that 66-byte chunk: 40 and 44 for the seek
    // size and first packet, and 52, 60, 64 and 65 for the set-up parameters.
    const u8* f = m->media.data() + 20; // the 66-byte "fmt " follows the RIFF header
    m->setup = {U32(f + 60), U32(f + 52), f[64], f[65]};
    m->seekSize = U32(f + 40);
    m->firstPacket = U32(f + 44);
    // The data chunk starts at 20 + 66. Its 4-byte id and 4-byte size come first, so the size is
    // at +4 and the payload at +8.
    m->data = m->media.data() + 20 + 66 + 8;
    m->dataSize = U32(m->media.data() + 20 + 66 + 4);
    // The media is stored before returning, so the next call for this configuration takes the
    // early return.
    made[config] = std::move(m);
    return *made[config];
}

// Scales to the 16-bit range, clamps the ends and truncates toward zero in between. For example,
// 1.0 gives 32768, clamped to 32767; -1.0 gives -32768; 0.5 gives 16384; and 0.00002 gives 0.655,
// which becomes 0.
i16 ToI16(f32 x) {
    // The same 16-bit conversion as the engine's output.
    const f32 v = x * 32768.0f;
    return v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : i16(v);
}

// Frames each decoder gave for each configuration, so the table shows they did the same work.
std::map<std::string, u64> g_frames;

// The counter value is iterations × frames × channels. kIsRate divides it by elapsed time and
// kInvert flips the result into time per channel-sample. The frame count comes from the packed
// stream's total, not from what the decoder produced.
void Counters(benchmark::State& state, const Media& m, u32 channels) {
    const f64 frames = f64(m.info.totalSamples);
    state.counters["ns/frame/channel"] =
        benchmark::Counter(f64(state.iterations()) * frames * channels,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Initialises the memory manager and points both default pool ids at one new 16 MB pool. The
// destructor terminates the manager, so every engine object created under a Pool must be released
// before the Pool goes out of scope.
struct Pool {
    Pool() {
        const AuMemoryMgrSettings settings{8};
        AU::MemoryMgr::Init(&settings);
        g_DefaultPoolId = g_LEngineDefaultPoolId =
            AU::MemoryMgr::CreatePool(nullptr, 16u << 20, 64, AuPoolAttrMalloc, 0);
    }
    ~Pool() { AU::MemoryMgr::Term(); }
};

// The setup cache lookup and the channel state are built once, outside the timed loop. Each pass
// resets the decoder and pulls 1024-frame blocks, starting at firstPacket, until the status is no
// longer AuResultDataReady.
void EngineDecode(benchmark::State& state, u32 config) {
    const Media& m = MediaOf(config);
    const u32 channels = kConfigs[config].channels;
    Pool pool;
    const u8* setup = m.data + m.seekSize;
    AuVorbisDecodeState st;
    // The set-up carries a 2-byte little-endian length followed by its bytes. For example, bytes
    // 0x34 0x12 mean 0x1234 = 4660 bytes, read from setup + 2.
    st.decoder.pSetup = VorbisSetupCache::Get(m.setup, channels, setup + 2, u32(setup[0] | setup[1] << 8));
    if (!st.decoder.pSetup || InitVorbisChannels(st.decoder, channels) != 0) {
        state.SkipWithError("the engine refuses the media");
        return;
    }
    std::vector<i16> out(1024 * channels);
    u64 frames = 0;
    for (auto _ : state) {
        // Every pass restarts the decoder and sets the stage and data flags again, so each
        // iteration decodes the whole stream from the same starting state.
        ResetVorbisDecoder(st.decoder, 0, m.info.endTrim);
        st.uStage = kVorbisStageDecoding;
        st.bAllDataPresent = true;
        u32 at = m.firstPacket;
        frames = 0;
        do {
            st.uFramesWanted = 1024;
            // Offers everything from `at` to the end of the payload. `at` then advances by what
            // the decoder reports as consumed.
            st.uBytesAvailable = m.dataSize - at;
            DecodeVorbisPackets(st, m.info.maxPacket, m.data + at, out.data());
            at += st.uBytesConsumed;
            frames += st.uFramesProduced;
            benchmark::DoNotOptimize(out.data());
        } while (st.eStatus == AuResultDataReady);
    }
    // Each pass restarts from the same state, so the last pass's frame count stands for every
    // pass. PrintTable shows it to compare the decoders' work.
    g_frames[std::string(kConfigs[config].name) + "/engine"] = frames;
    Counters(state, m, channels);
    // The channel state and the cache reference are released before `pool` is destroyed at scope
    // exit.
    FreeVorbisChannels(st.decoder);
    VorbisSetupCache::Release(m.setup.uSetupId);
}

// Wraps the bytes without copying them, so `bytes` must outlive the packet. The const_cast only
// satisfies ogg_packet's non-const field. Packet number 0 is marked as the beginning of the
// stream.
ogg_packet Packet(const vorbispack::Bytes& bytes, long number, std::int64_t granule = -1, bool last = false) {
    ogg_packet p{};
    p.packet = const_cast<unsigned char*>(bytes.data());
    p.bytes = long(bytes.size());
    p.b_o_s = number == 0;
    p.e_o_s = last;
    p.granulepos = granule;
    p.packetno = number;
    return p;
}

// Feeds the identification, comment and set-up headers as packets 0, 1 and 2. The && chain stops
// at the first refusal. Both structs are always initialised first, so callers may clear them even
// on failure.
bool ReadHeaders(vorbis_info& info, vorbis_comment& comment, const vorbispack::EncodedStream& s) {
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);
    ogg_packet a = Packet(s.identification, 0), b = Packet(s.comments, 1), c = Packet(s.setup, 2);
    return vorbis_synthesis_headerin(&info, &comment, &a) == 0 &&
           vorbis_synthesis_headerin(&info, &comment, &b) == 0 &&
           vorbis_synthesis_headerin(&info, &comment, &c) == 0;
}

// The header parse happens once. Each pass builds a new synthesis state and block, so the
// synthesis set-up is part of the timed decode. Audio packets are numbered from 3, after the three
// headers, and the last one is marked as the end of the stream.
void LibvorbisDecode(benchmark::State& state, u32 config) {
    const Media& m = MediaOf(config);
    const u32 channels = kConfigs[config].channels;
    vorbis_info info;
    vorbis_comment comment;
    if (!ReadHeaders(info, comment, m.stream)) {
        state.SkipWithError("libvorbis refuses the headers");
        return;
    }
    std::vector<i16> out(8192 * channels);
    u64 frames = 0;
    for (auto _ : state) {
        vorbis_dsp_state dsp;
        vorbis_block block;
        vorbis_synthesis_init(&dsp, &info);
        vorbis_block_init(&dsp, &block);
        frames = 0;
        for (size_t i = 0; i < m.stream.audio.size(); ++i) {
            ogg_packet p = Packet(m.stream.audio[i].bytes, long(i + 3), m.stream.audio[i].granule,
                                  i + 1 == m.stream.audio.size());
            // A packet that synthesis refuses adds no block, but any PCM already pending is still
            // drained below.
            if (vorbis_synthesis(&block, &p) == 0) vorbis_synthesis_blockin(&dsp, &block);
            float** pcm;
            int n;
            // Drains every frame ready, converts it to interleaved 16-bit samples as the engine's
            // output does, and then marks the n frames as read.
            while ((n = vorbis_synthesis_pcmout(&dsp, &pcm)) > 0) {
                for (int f = 0; f < n && f < 8192; ++f)
                    for (u32 c = 0; c < channels; ++c)
                        out[size_t(f) * channels + c] = ToI16(pcm[c][f]);
                benchmark::DoNotOptimize(out.data());
                vorbis_synthesis_read(&dsp, n);
                frames += u64(n);
            }
        }
        vorbis_block_clear(&block);
        vorbis_dsp_clear(&dsp);
    }
    g_frames[std::string(kConfigs[config].name) + "/libvorbis"] = frames;
    Counters(state, m, channels);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
}

// Opening the stream (header parse and table build) happens once, outside the timed loop. Each
// pass seeks back to the start and pulls frames until stb_vorbis returns 0.
void StbDecode(benchmark::State& state, u32 config) {
    const Media& m = MediaOf(config);
    const u32 channels = kConfigs[config].channels;
    int error = 0;
    stb_vorbis* v = stb_vorbis_open_memory(m.ogg.data(), int(m.ogg.size()), &error, nullptr);
    if (!v) {
        state.SkipWithError("stb_vorbis refuses the stream");
        return;
    }
    std::vector<i16> out(8192 * channels);
    u64 frames = 0;
    for (auto _ : state) {
        stb_vorbis_seek_start(v);
        frames = 0;
        int got;
        float** pcm;
        int n;
        while ((n = stb_vorbis_get_frame_float(v, &got, &pcm)) > 0) {
            for (int f = 0; f < n && f < 8192; ++f)
                for (u32 c = 0; c < channels; ++c)
                    out[size_t(f) * channels + c] = ToI16(pcm[c][f]);
            benchmark::DoNotOptimize(out.data());
            frames += u64(n);
        }
    }
    g_frames[std::string(kConfigs[config].name) + "/stb_vorbis"] = frames;
    Counters(state, m, channels);
    stb_vorbis_close(v);
}

// One cache Get and its matching Release per pass, reading the same length-prefixed set-up as
// EngineDecode. Pool keeps the memory manager alive for the whole loop.
void EngineSetup(benchmark::State& state, u32 config) {
    const Media& m = MediaOf(config);
    Pool pool;
    const u8* setup = m.data + m.seekSize;
    for (auto _ : state) {
        const VorbisSetupInfo* info = VorbisSetupCache::Get(m.setup, kConfigs[config].channels, setup + 2,
                                                            u32(setup[0] | setup[1] << 8));
        benchmark::DoNotOptimize(info);
        VorbisSetupCache::Release(m.setup.uSetupId);
    }
}

// Times only the three header packets. Clearing both structs is valid even after a refusal,
// because ReadHeaders always initialises them.
void LibvorbisSetup(benchmark::State& state, u32 config) {
    const Media& m = MediaOf(config);
    for (auto _ : state) {
        vorbis_info info;
        vorbis_comment comment;
        benchmark::DoNotOptimize(ReadHeaders(info, comment, m.stream));
        vorbis_comment_clear(&comment);
        vorbis_info_clear(&info);
    }
}

// libvorbis builds its decode tables when synthesis starts, not in the header parse; the engine's
// set-up (and stb_vorbis's) builds them.
void LibvorbisReady(benchmark::State& state, u32 config) {
    const Media& m = MediaOf(config);
    for (auto _ : state) {
        vorbis_info info;
        vorbis_comment comment;
        vorbis_dsp_state dsp;
        // The dsp state is cleared only if synthesis was initialised. info and comment are cleared
        // on every pass.
        if (ReadHeaders(info, comment, m.stream) && vorbis_synthesis_init(&dsp, &info) == 0) {
            benchmark::DoNotOptimize(dsp.backend_state);
            vorbis_dsp_clear(&dsp);
        }
        vorbis_comment_clear(&comment);
        vorbis_info_clear(&info);
    }
}

// Each pass opens the Ogg stream from memory, which parses its headers, and then closes it.
void StbSetup(benchmark::State& state, u32 config) {
    const Media& m = MediaOf(config);
    for (auto _ : state) {
        int error = 0;
        stb_vorbis* v = stb_vorbis_open_memory(m.ogg.data(), int(m.ogg.size()), &error, nullptr);
        benchmark::DoNotOptimize(v);
        stb_vorbis_close(v);
    }
}

// Seconds per iteration of every repetition, by benchmark name.
std::map<std::string, std::vector<f64>> g_times;

// Before printing as usual, records real seconds per iteration for every successful iteration run.
// Aggregate rows are skipped, so each repetition adds one entry under its benchmark name.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations)
                g_times[r.benchmark_name()].push_back(r.real_accumulated_time / f64(r.iterations));
        ConsoleReporter::ReportRuns(runs);
    }
};

// ok stays false when a benchmark has no recorded runs, and PrintTable prints "-" for it.
struct MinMedian {
    f64 min = 0, median = 0;
    bool ok = false;
};

// Takes its argument by value, so sorting leaves g_times untouched. For an even count the upper
// middle is used: {3, 1, 2, 4} sorts to {1, 2, 3, 4} and the median is v[2] = 3.
MinMedian Stats(std::vector<f64> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], true};
}

// The set-up also times libvorbis with its decode tables built.
const char* const kDecoders[] = {"engine", "libvorbis", "stb_vorbis", "libvorbis+tables"};

// For example, "decode/mono q2/engine". main registers its benchmarks under these names and
// PrintTable looks up g_times with the same ones, so both must build them identically.
std::string Name(const char* kind, u32 config, u32 decoder) {
    return std::string(kind) + "/" + kConfigs[config].name + "/" + kDecoders[decoder];
}

// Throughput is million channel-samples divided by seconds per pass. For example, 96000 frames in
// stereo give 0.192 M, and 0.192 / 0.002 s = 96. A ratio below 1 means the engine takes less time
// than that peer.
void PrintTable(const char* kind, bool throughput) {
    std::printf("\n%s%s\n", kind,
                throughput ? ": M channel-samples/s (min time / median time); engine time over each peer's"
                           : ": us per parse (min / median); engine time over each peer's");
    for (u32 c = 0; c < kConfigCount; ++c) {
        // Only the set-up table has the fourth column, for libvorbis with its tables built.
        const u32 decoders = throughput ? 3 : 4;
        MinMedian s[4];
        for (u32 d = 0; d < decoders; ++d) {
            const auto it = g_times.find(Name(kind, c, d));
            if (it != g_times.end()) s[d] = Stats(it->second);
        }
        std::printf("  %-10s", kConfigs[c].name);
        for (u32 d = 0; d < decoders; ++d) {
            if (!s[d].ok) {
                std::printf("  %s -", kDecoders[d]);
                continue;
            }
            if (throughput) {
                const f64 samples = f64(MediaOf(c).info.totalSamples) * kConfigs[c].channels / 1e6;
                std::printf("  %s %.1f/%.1f", kDecoders[d], samples / s[d].min, samples / s[d].median);
            } else {
                std::printf("  %s %.1f/%.1f", kDecoders[d], s[d].min * 1e6, s[d].median * 1e6);
            }
        }
        // Starts at 1 because decoder 0 is the engine, which every ratio divides by.
        for (u32 d = 1; d < decoders; ++d)
            if (s[0].ok && s[d].ok)
                std::printf("  /%s %.2f/%.2f", kDecoders[d], s[0].min / s[d].min, s[0].median / s[d].median);
        // Frame counts exist only for the three decoders, keyed as "configuration/decoder" by the
        // decode benchmarks.
        if (throughput)
            for (u32 d = 0; d < 3; ++d) {
                const auto f = g_frames.find(std::string(kConfigs[c].name) + "/" + kDecoders[d]);
                if (f != g_frames.end())
                    std::printf("  %s %llu fr", kDecoders[d], (unsigned long long)f->second);
            }
        std::printf("\n");
    }
}

} // namespace

// The order of the functions in these arrays must match kDecoders, because the name given to each
// registration comes from the same index. With four configurations this registers 12 decode and 16
// set-up benchmarks.
int main(int argc, char** argv) {
    using Fn = void (*)(benchmark::State&, u32);
    const Fn decode[] = {EngineDecode, LibvorbisDecode, StbDecode};
    const Fn setup[] = {EngineSetup, LibvorbisSetup, StbSetup, LibvorbisReady};
    for (u32 c = 0; c < kConfigCount; ++c)
        for (u32 d = 0; d < 3; ++d)
            benchmark::RegisterBenchmark(Name("decode", c, d).c_str(), decode[d], c)
                ->Unit(benchmark::kMillisecond);
    for (u32 c = 0; c < kConfigCount; ++c)
        for (u32 d = 0; d < 4; ++d)
            benchmark::RegisterBenchmark(Name("setup", c, d).c_str(), setup[d], c)
                ->Unit(benchmark::kMicrosecond);
    // Initialize runs after registration and parses the command-line flags, such as filters and
    // --benchmark_repetitions.
    benchmark::Initialize(&argc, argv);
    // Encoded before any timing (and outside a profiler's toggle on the benchmark functions).
    for (u32 c = 0; c < kConfigCount; ++c)
        MediaOf(c);
    Recorder recorder;
    // Recorder is the display reporter, so g_times fills in while the runs print.
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    // The tables are built from g_times and g_frames once every benchmark has run.
    PrintTable("decode", true);
    PrintTable("setup", false);
    return 0;
}
