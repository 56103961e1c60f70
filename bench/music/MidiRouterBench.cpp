// The MIDI router's frame with 1000 events over 16 channels while 128 notes sound (the queue, the
// pairing of note-offs with their note-ons, the update), with the list links walked per event so
// that a walk growing with the events shows; and the MIDI media reader's events per second.
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuRegistryMgr.h"
#include "hierarchy/AuSound.h"
#include "music/AuMidiFileReader.h"
#include "music/AuMidiRouter.h"

#include <AU/MemoryMgr.h>
#include <bankgen/Media.h>

#include <benchmark/benchmark.h>

#include <new>
#include <string>
#include <vector>

namespace {

constexpr u32 kChannels = 16;
constexpr u32 kNotesPerChannel = 8; // 128 sounding
// Each restrike is a note-off and a note-on of one key; every second one adds a controller: 400
// restrikes make 1000 events.
constexpr u32 kRestrikes = 400;
constexpr u32 kControllers = kRestrikes / 2;

// A target that plays nothing: the router's own work is measured.
class SilentSound final : public CAuSound {
public:
    explicit SilentSound(u32 id) : CAuSound(id) {}
    AURESULT Play(AuNodePlayParams&) override { return AuResultSuccess; }
};

struct Engine {
    Engine() {
        const AuMemoryMgrSettings settings{4};
        AU::MemoryMgr::Init(&settings);
        g_DefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 64u << 20, 64, AuPoolAttrMalloc, 0);
        g_uNumSamplesPerFrame = 1024;
        index.Init();
        g_pIndex = &index;
    }
    ~Engine() {
        index.Term();
        g_pIndex = nullptr;
        AU::MemoryMgr::Term();
        g_DefaultPoolId = AU_INVALID_POOL_ID;
    }
    CAuObjectIndex index;
};

void BM_MidiRouterFrame(benchmark::State& state) {
    Engine engine;
    auto* sound = new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(SilentSound))) SilentSound(900);
    sound->AddToIndex();
    auto* object =
        new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuRegisteredObj))) CAuRegisteredObj(10);
    object->AddRef();
    auto* context =
        new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuMidiCtx))) CAuMidiCtx(object, 0, nullptr, 0);
    context->SetTarget(sound);
    auto* router = new MidiRouterBase();
    {
        AuMidiQueue queue;
        for (u32 c = 0; c < kChannels; ++c)
            for (u32 n = 0; n < kNotesPerChannel; ++n)
                context->PostEvent(queue, {AU_MIDI_NOTE_ON, u8(c), u8(40 + n), 100}, 0, 0, false, false);
        router->ProcessQueue(queue, 1024);
    }
    // Each frame strikes keys again across the frame and moves controllers.
    std::vector<std::pair<AuMidiEvent, u32>> frame;
    const u32 restrikes = static_cast<u32>(state.range(0));
    for (u32 i = 0; i < restrikes; ++i) {
        const u8 channel = u8(i % kChannels);
        const u8 note = u8(40 + (i / kChannels) % kNotesPerChannel);
        const u32 offset = i * 1024 / restrikes;
        frame.push_back({{AU_MIDI_NOTE_OFF, channel, note, 0}, offset});
        frame.push_back({{AU_MIDI_NOTE_ON, channel, note, 90}, offset});
        if (i % 2 == 0)
            frame.push_back({{AU_MIDI_CONTROL_CHANGE, channel, u8(1 + i % 32), u8(i % 128)}, offset});
    }
    const u64 stepsBefore = router->ListSteps();
    for (auto _ : state) {
        AuMidiQueue queue;
        u32 index = 0;
        for (const auto& [event, offset] : frame)
            context->PostEvent(queue, event, offset, index++, false, false);
        router->ProcessQueue(queue, 1024);
    }
    const f64 events = static_cast<f64>(state.iterations()) * static_cast<f64>(frame.size());
    state.SetItemsProcessed(static_cast<int64_t>(events));
    state.counters["events/frame"] = static_cast<f64>(frame.size());
    state.counters["steps/event"] = static_cast<f64>(router->ListSteps() - stepsBefore) / events;
    state.counters["sounding"] = static_cast<f64>([&] {
        u32 count = 0;
        for (const MidiNoteState* s = router->FindEntry(900)->pHead; s; s = s->pNext)
            count += s->IsNoteOn() && !(s->uFlags & MidiNoteState::kOff);
        return count;
    }());
    router->StopTarget(context);
    delete router;
    context->Release();
    object->Release();
    sound->Release();
}
// 250, 1000 (the case that counts) and 4000 events a frame: the steps per event stay flat.
BENCHMARK(BM_MidiRouterFrame)
    ->Arg(kRestrikes / 4)
    ->Arg(kRestrikes)
    ->Arg(kRestrikes * 4)
    ->Unit(benchmark::kMicrosecond);
static_assert(2 * kRestrikes + kControllers == 1000);

// 10000 events: notes on 16 channels with controllers between them, a tick apart, read a frame at a
// time under a tempo that passes the whole media in a few frames.
void BM_MidiReaderEvents(benchmark::State& state) {
    std::string text;
    for (u32 i = 0; i < 2500; ++i) {
        const u32 channel = i % 16;
        char line[96];
        std::snprintf(line, sizeof line, "1 %X 3C 64\n1 %X 07 40\n1 %X 3C 00\n1 E%X 00 40\n", 0x90 + channel,
                      0xB0 + channel, 0x80 + channel, channel);
        text += line;
    }
    std::vector<bankgen::MidiEvent> events;
    std::string error;
    bankgen::ParseMidiEvents(text, events, error);
    bankgen::MidiOptions options;
    options.runningStatus = true;
    const bankgen::Bytes media = bankgen::MakeMidi(960, 600.0f, events, options);
    CAuMidiFileReader reader;
    if (reader.Open(media.data(), static_cast<u32>(media.size())) != AuResultSuccess) {
        state.SkipWithError("the media did not open");
        return;
    }
    reader.SetLoop(true);
    u64 read = 0;
    for (auto _ : state)
        reader.Read(1024, 48000, [&](const AuMidiReadEvent& e) { read += e.event.status != 0; });
    state.SetItemsProcessed(static_cast<int64_t>(read));
    state.counters["events/frame"] = static_cast<f64>(read) / static_cast<f64>(state.iterations());
}
BENCHMARK(BM_MidiReaderEvents)->Unit(benchmark::kMicrosecond);

} // namespace
