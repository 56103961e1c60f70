// libFuzzer target of the MIDI media reader: any bytes as a clip's media. Whatever they hold, the
// reader never reads outside them and every frame's read ends.
#include "MidiReaderFuzz.h"

#include "music/AuMidiFileReader.h"

#include <vector>

AURESULT miditest::ReadMidiEveryWay(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return AuResultFail;
    // An exact copy: a read past the media is a read past this block.
    const std::vector<u8> media(data, data + size);
    CAuMidiFileReader reader;
    const AURESULT opened = reader.Open(media.data(), static_cast<u32>(media.size()));
    if (opened != AuResultSuccess) return opened;
    volatile u32 sink = 0;
    const auto read = [&](u32 frames) {
        for (u32 f = 0; f < frames; ++f)
            reader.Read(1024, 48000, [&](const AuMidiReadEvent& e) {
                sink = sink + e.event.status + e.event.note + e.uIndex + static_cast<u32>(e.fSamples);
            });
    };
    for (bool replaced : {false, true}) {
        if (replaced && !reader.SetTempo(93.75f)) break;
        for (bool loop : {false, true}) {
            reader.Rewind();
            reader.SetLoop(loop);
            read(16);
            reader.ForEachBefore(reader.EventIndex(),
                                 [&](const AuMidiEvent& e, u32) { sink = sink + e.velocity; });
            read(4);
            for (f64 ms : {0.0, 10.0, 1000.0, 1.0e7})
                sink = sink + reader.SeekMs(ms);
            read(2);
        }
    }
    return opened;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    miditest::ReadMidiEveryWay(data, size);
    return 0;
}
