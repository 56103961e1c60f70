// libFuzzer target of the three effects' bank parameter blocks: the parameters are made from the
// input's block, the effect starts on them at the input's rate and channels, plays buffers of a
// loud signal, takes a second block mid-play and plays on. The allocator refuses blocks a pool
// would not hand out, and fails on request, so the effects' error paths run too.
#include "EffectsFuzz.h"

#include "plugins/AuDelayEffect.h"
#include "plugins/AuRoomReverbEffect.h"
#include "plugins/AuStereoDelayEffect.h"

#include <AU/AuEffectPlugins.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <set>

namespace {

constexpr u16 kFrames = 256;
constexpr size_t kLargestBlock = size_t{32} << 20;

class FuzzAllocator final : public AU::IAuPluginMemAlloc {
public:
    explicit FuzzAllocator(int failAfter) : m_failAfter(failAfter) {}
    ~FuzzAllocator() override {
        for (void* block : m_live)
            std::free(block);
    }
    void* Malloc(size_t size) override {
        if (size > kLargestBlock || m_failAfter == 0) return nullptr;
        if (m_failAfter > 0) --m_failAfter;
        void* block = std::aligned_alloc(16, (size + 15) & ~size_t{15});
        if (block) m_live.insert(block);
        return block;
    }
    void Free(void* block) override {
        // A block this allocator did not hand out, or handed out and freed already.
        if (m_live.erase(block) != 1) std::abort();
        std::free(block);
    }
    size_t Live() const { return m_live.size(); }

private:
    std::set<void*> m_live;
    int m_failAfter;
};

class FuzzContext final : public AU::IAuEffectPluginContext {
public:
    explicit FuzzContext(bool sendMode) : m_sendMode(sendMode) {}
    u32 GetMaxBufferLength() const noexcept override { return kFrames; }
    bool IsSendModeEffect() const noexcept override { return m_sendMode; }

private:
    bool m_sendMode;
};

struct EffectKind {
    AU::IAuPluginParam* (*createParams)(AU::IAuPluginMemAlloc*);
    AU::IAuPlugin* (*create)(AU::IAuPluginMemAlloc*);
    u32 blockSize;
};

const EffectKind kKinds[] = {
    {&CreateFx106Params, &CreateFx106, AuDelayBlock::kSize},
    {&CreateFx118Params, &CreateFx118, AuRoomReverbBlock::kSize},
    {&CreateFx135Params, &CreateFx135, AuStereoDelayBlock::kSize},
};

const AuChannelConfig kConfigs[] = {
    AuChannelConfig::Standard(AU_SPEAKER_SETUP_MONO),
    AuChannelConfig::Standard(AU_SPEAKER_SETUP_STEREO),
    AuChannelConfig::Standard(AU_SPEAKER_SETUP_5POINT1),
    AuChannelConfig::Standard(AU_SPEAKER_SETUP_7POINT1),
    AuChannelConfig::Standard(AU_SPEAKER_SETUP_5POINT1).WithoutLFE(),
    AuChannelConfig::Anonymous(4),
    AuChannelConfig::Anonymous(0),
};

const u32 kRates[] = {8000, 22050, 44100, 48000, 96000, 192000, 0, 1};

// Plays `buffers` buffers of a full-scale square wave; false once a sample is not finite.
bool Play(AU::IAuPlugin& effect, AuChannelConfig config, u32 buffers, u32& phase) {
    const u32 channels = config.NumChannels();
    std::vector<f32> storage(size_t(channels) * kFrames + 4);
    bool finite = true;
    for (u32 n = 0; n < buffers; ++n) {
        AuPipelineBuffer buffer;
        buffer.channelConfig = config;
        buffer.uMaxFrames = kFrames;
        auto address = reinterpret_cast<uintptr_t>(storage.data());
        buffer.pData = reinterpret_cast<f32*>((address + 15) & ~uintptr_t{15});
        for (u32 c = 0; c < channels; ++c)
            for (u32 i = 0; i < kFrames; ++i)
                buffer.GetChannel(c)[i] = ((phase + i) / 50) % 2 ? 1.0f : -1.0f;
        phase += kFrames;
        // The last buffer is the input's end, with fewer frames.
        const bool last = n + 1 == buffers;
        buffer.uValidFrames = last ? kFrames / 3 : kFrames;
        buffer.eState = last ? AuResultNoMoreData : AuResultDataReady;
        effect.Execute(buffer);
        for (u32 c = 0; c < channels; ++c)
            for (u32 i = 0; i < buffer.uValidFrames && i < kFrames; ++i)
                finite = finite && std::isfinite(buffer.GetChannel(c)[i]);
    }
    return finite;
}

} // namespace

effecttest::EffectRun effecttest::RunEffect(const uint8_t* data, size_t size) {
    EffectRun run;
    if (size < kEffectHeadSize || size > 4096) return run;
    const EffectKind& kind = kKinds[data[0] % std::size(kKinds)];
    const AuChannelConfig config = kConfigs[data[1] % std::size(kConfigs)];
    const u32 rate = kRates[data[2] % std::size(kRates)];
    FuzzAllocator allocator(data[3] == 0xFF ? -1 : data[3]);
    FuzzContext context((data[4] & 1) != 0);
    const u8* block = data + kEffectHeadSize;
    const u32 blockSize = u32(std::min<size_t>(size - kEffectHeadSize, kind.blockSize));
    const u8* replacement = block + blockSize;
    const u32 replacementSize = u32(size - kEffectHeadSize - blockSize);
    {
        AU::IAuPluginParam* params = kind.createParams(&allocator);
        if (!params) return run;
        run.results.push_back(params->Init(&allocator, blockSize ? block : nullptr, blockSize));
        if (run.results.back() == AuResultSuccess) {
            AU::IAuPlugin* effect = kind.create(&allocator);
            if (effect) {
                AuPluginFormat format{rate, config};
                run.results.push_back(effect->Init(&allocator, &context, params, format));
                if (run.results.back() == AuResultSuccess) {
                    effect->Reset();
                    u32 phase = 0;
                    run.finite = Play(*effect, config, 4, phase);
                    effect->TimeSkip(kFrames);
                    if (replacementSize) {
                        run.results.push_back(params->SetParamsBlock(replacement, replacementSize));
                        // The host hands a copy to the effect, as it does with new values.
                        if (AU::IAuPluginParam* copy = params->Clone(&allocator)) copy->Term(&allocator);
                    }
                    run.finite = Play(*effect, config, 4, phase) && run.finite;
                    effect->Reset();
                }
                effect->Term(&allocator);
            }
        }
        params->Term(&allocator);
    }
    run.allFreed = allocator.Live() == 0;
    return run;
}
