// mediagen: writes one media file, or every malformed variant, for tests and banks.
//   mediagen <out.wav | --aum <dir> <id>> [--codec pcm|adpcm] [--rate R] [--channels N]
//            [--signal sine:<hz> | dc:<level> | impulse:<frame> | chirp:<from>:<to> | noise:<seed>
//                      | tones:<hz>]   (tones: channel c sounds hz x (c + 1), each its own)
//            [--seconds S] [--amplitude A] [--loop <start> <end>] [--cue <id> <position> <label>]...
//            [--envelope <position>:<attenuation>,...] [--score <score.json>]
//   mediagen --malformed <dir>     one "<name>.wav" per malformed variant
//   mediagen <out | --aum <dir> <id>> --midi <events.txt> [--tpq N] [--tempo BPM] [--running-status]
//            MIDI media from a list of timed events (see bankgen::ParseMidiEvents)
#include <bankgen/Media.h>
#include <bankgen/Score.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool Write(const std::string& path, const bankgen::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

int Usage() {
    std::fprintf(stderr, "usage: mediagen <out.wav> | --aum <dir> <id> | --malformed <dir> [options]\n");
    return 2;
}

} // namespace

// Every option is read before any output is made, except --malformed, which writes its files at
// once and exits. A --midi file then selects the MIDI path, which ignores the wave options;
// otherwise a wave is rendered and encoded.
int main(int argc, char** argv) {
    using namespace bankgen;
    // With no options the output is a one-second 1000 Hz mono sine at 48000 Hz and amplitude 0.5,
    // stored as PCM.
    std::string out, codec = "pcm", signal = "sine:1000", score;
    std::uint32_t rate = 48000;
    std::uint16_t channels = 1;
    double seconds = 1.0, amplitude = 0.5;
    WaveOptions options;
    std::string midi;
    unsigned long ticksPerQuarter = 120;
    double tempo = 120.0;
    MidiOptions midiOptions;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the following argument. When none is left it yields an empty string, so a
        // numeric option given last reads as 0.
        const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--malformed") {
            const std::string dir = next();
            // Walks every Malformed value below Count and writes each as "<name>.wav" in the
            // folder. It stops with 1 at the first failed write, and any later arguments are never
            // looked at.
            for (int k = 0; k < static_cast<int>(Malformed::Count); ++k) {
                const auto kind = static_cast<Malformed>(k);
                if (!Write(dir + "/" + MalformedName(kind) + ".wav", MakeMalformed(kind))) {
                    std::fprintf(stderr, "mediagen: cannot write into %s\n", dir.c_str());
                    return 1;
                }
            }
            return 0;
        } else if (arg == "--aum") {
            const std::string dir = next();
            // The id goes through strtoul and back to text, so "0042" gives "42.aum" and text that
            // is not a number gives "0.aum".
            out = dir + "/" + std::to_string(std::strtoul(next().c_str(), nullptr, 10)) + ".aum";
        } else if (arg == "--midi") {
            midi = next();
        } else if (arg == "--tpq") {
            // Kept as unsigned long so that a value above 65535 is turned away at the MIDI check
            // instead of being silently cut to 16 bits.
            ticksPerQuarter = std::strtoul(next().c_str(), nullptr, 10);
        } else if (arg == "--tempo") {
            // "nan", "inf" and negative tempos are accepted: bad-media fixtures.
            tempo = std::strtod(next().c_str(), nullptr);
        } else if (arg == "--running-status") {
            midiOptions.runningStatus = true;
        } else if (arg == "--codec") {
            codec = next();
        } else if (arg == "--rate") {
            rate = static_cast<std::uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
        } else if (arg == "--channels") {
            channels = static_cast<std::uint16_t>(std::strtoul(next().c_str(), nullptr, 10));
        } else if (arg == "--signal") {
            signal = next();
        } else if (arg == "--score") {
            score = next();
        } else if (arg == "--seconds") {
            seconds = std::strtod(next().c_str(), nullptr);
        } else if (arg == "--amplitude") {
            amplitude = std::strtod(next().c_str(), nullptr);
        } else if (arg == "--loop") {
            options.loop = true;
            // Start and end are read in that order; nothing here checks that start comes before
            // end or lies within the signal.
            options.loopStart = static_cast<std::uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
            options.loopEnd = static_cast<std::uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
        } else if (arg == "--cue") {
            // Cues may repeat; each one is appended in command-line order.
            WaveCue cue{};
            cue.id = static_cast<std::uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
            cue.position = static_cast<std::uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
            cue.label = next();
            options.cues.push_back(cue);
        } else if (arg == "--envelope") {
            options.hasEnvelope = true;
            std::stringstream points(next());
            std::string point;
            // Points are comma-separated "position:attenuation" pairs; "0:0,4800:600" gives (0, 0)
            // and (4800, 600). The position's strtoul stops at the colon. A point without a colon
            // is a usage error.
            while (std::getline(points, point, ',')) {
                const size_t colon = point.find(':');
                if (colon == std::string::npos) return Usage();
                options.envelope.push_back(
                    {static_cast<std::uint32_t>(std::strtoul(point.c_str(), nullptr, 10)),
                     static_cast<std::uint16_t>(std::strtoul(point.c_str() + colon + 1, nullptr, 10))});
            }
        } else if (out.empty() && arg[0] != '-') {
            // Only the first bare argument becomes the output. A second one, or any unknown dash
            // option, falls through to Usage.
            out = arg;
        } else {
            return Usage();
        }
    }
    if (!midi.empty()) {
        std::ifstream file(midi, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        std::vector<MidiEvent> events;
        std::string error;
        // The events file is read before these checks. There must be an output, and the ticks per
        // quarter must fit the 16-bit cast below.
        if (out.empty() || ticksPerQuarter > 0xFFFF) return Usage();
        // The message is "cannot read it" when the file would not open, and the parser's own error
        // otherwise.
        if (!file || !ParseMidiEvents(text.str(), events, error)) {
            std::fprintf(stderr, "mediagen: %s: %s\n", midi.c_str(), file ? error.c_str() : "cannot read it");
            return 1;
        }
        // The tempo is narrowed to float, which keeps NaN, infinities and negative values as they
        // are.
        if (!Write(out, MakeMidi(static_cast<std::uint16_t>(ticksPerQuarter), static_cast<float>(tempo),
                                 events, midiOptions))) {
            std::fprintf(stderr, "mediagen: cannot write %s\n", out.c_str());
            return 1;
        }
        return 0;
    }
    // Valid input means 1 to 8 channels, a nonzero rate, and a codec of pcm or adpcm.
    if (out.empty() || channels == 0 || channels > 8 || rate == 0 || (codec != "pcm" && codec != "adpcm"))
        return Usage();
    // The frame count is rounded to the nearest frame: 0.25 s at 22050 Hz gives 5512.5 + 0.5, so
    // 5513. Sine, chirp and tones take the seconds directly instead.
    const std::uint32_t frames = static_cast<std::uint32_t>(seconds * rate + 0.5);
    const size_t colon = signal.find(':');
    const std::string kind = signal.substr(0, colon);
    // The signal is split at its first colon: "chirp:100:2000" gives kind "chirp" and argument
    // "100:2000". With no colon the argument is empty, so its number reads as 0.
    const std::string arg = colon == std::string::npos ? "" : signal.substr(colon + 1);
    std::vector<float> mono;
    std::vector<std::vector<float>> perChannel;
    // A score takes precedence over --signal, and the score itself sets the length, so --seconds
    // has no effect here.
    if (!score.empty()) {
        std::ifstream file(score, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        Score parsed;
        std::string error;
        if (!file || !ParseScore(text.str(), parsed, error)) {
            std::fprintf(stderr, "mediagen: %s: %s\n", score.c_str(),
                         file ? error.c_str() : "cannot read it");
            return 1;
        }
        mono = RenderScore(parsed, rate);
    } else if (kind == "sine") {
        mono = Sine(std::strtod(arg.c_str(), nullptr), seconds, rate, amplitude);
    } else if (kind == "dc") {
        mono = Dc(frames, std::strtod(arg.c_str(), nullptr));
    } else if (kind == "impulse") {
        mono = Impulse(frames, static_cast<std::uint32_t>(std::strtoul(arg.c_str(), nullptr, 10)), amplitude);
    } else if (kind == "chirp") {
        // A chirp needs a second colon. The start frequency's strtod stops at that colon, and the
        // end frequency is read after it.
        const size_t second = arg.find(':');
        if (second == std::string::npos) return Usage();
        mono = Chirp(std::strtod(arg.c_str(), nullptr), std::strtod(arg.c_str() + second + 1, nullptr),
                     seconds, rate, amplitude);
    } else if (kind == "tones") {
        // Each channel c gets its own sine at hz × (c + 1); 440 on three channels gives 440, 880
        // and 1320 Hz.
        const double hz = std::strtod(arg.c_str(), nullptr);
        for (std::uint16_t c = 0; c < channels; ++c)
            perChannel.push_back(Sine(hz * (c + 1), seconds, rate, amplitude));
    } else if (kind == "noise") {
        mono = Noise(static_cast<std::uint32_t>(std::strtoul(arg.c_str(), nullptr, 10)), frames, amplitude);
    } else {
        return Usage();
    }
    // A mono signal is copied to every channel; only tones fill the channels one by one.
    if (perChannel.empty()) perChannel.assign(channels, mono);
    const std::vector<std::int16_t> samples = ToPcm16(perChannel);
    const Bytes media = codec == "adpcm" ? MakeAdpcmWave(samples, channels, rate, options)
                                         : MakePcmWave(samples, channels, rate, options);
    if (!Write(out, media)) {
        std::fprintf(stderr, "mediagen: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
