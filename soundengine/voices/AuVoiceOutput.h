// A voice's connection to one mixing bus on one output device: the voice's gain toward it this
// frame and last, and the mixing matrices the bus ramps between. Also the pieces of the voices'
// volume computation that need no engine around them. Audio thread, under g_csMain.
#pragma once

#include "voices/AuBusGraph.h"
#include "voices/AuVoiceContext.h"

class CAuPluginParamHolder;

class CAuVoiceOutput final : public AU::IAuMixerInputContext {
public:
    enum Kind : u32 { kDry = 0, kGameSend = 1, kUserSend = 2 };
    static constexpr u8 kFlagCreated = 1 << 0;
    static constexpr u8 kFlagBelow = 1 << 1;
    static constexpr u8 kFlagBelowLast = 1 << 2;
    // The bus's mixer asked for the input's parameters; set also when none could be made.
    static constexpr u8 kFlagParamsLooked = 1 << 3;
    static constexpr u8 kFlagLevelBus = 1 << 4;

    // Registered with the bus; null without memory. An output added to a voice that sounds
    // starts as if below the threshold, so that it fades in.
    static CAuVoiceOutput* Create(CAuVoiceContext* voice, CAuOutputBus* bus, u32 deviceType, u32 deviceId,
                                  Kind kind, bool voiceAudible, bool levelBus) noexcept;
    // Unregisters from the bus, ends the input's parameters and frees the matrices.
    static void Destroy(CAuVoiceOutput* output) noexcept;

    // The frame's matrices for a voice of `input` (step 9 of the volumes): swapped when they fit
    // the voice, else made anew and started without a ramp; refilled by the 2D panner, or by the
    // 3D panner with `spatial` (which also sets the filter targets), scaled by `sourceLevel`, or
    // cleared below the threshold. `first` is the voice's first computation.
    void UpdateMatrices(AuChannelConfig input, f32 x, f32 y, f32 c, bool pan, f32 sourceLevel, bool first,
                        const AuSpatialVoice* spatial = nullptr) noexcept;
    bool HasMatrices() const { return m_bHasMatrices; }
    u32 MatrixInputs() const { return m_uMatrixInputs; }
    // Times the matrices were made for a new channel count.
    u32 MatrixRebuilds() const { return m_uRebuilds; }

    // What bus-side processing and plug-ins ask of the voice through this output, each for the
    // listeners of the output's device (a device that has gone hears none).
    u32 DeviceListenerMask() const noexcept;
    // A clone of the parameters of the bus's mixer settings for the voice's key, with their game
    // parameters subscribed and their modulators started for the voice's instance (the contexts
    // join its modulator list). Made on the first ask once the bus's mixer runs, and again when
    // the mixer is made from other settings. [audio thread]
    AU::IAuPluginParam* GetInputParam() noexcept override;
    CAuPluginParamHolder* InputParamHolder() const { return m_pInputParams; }
    bool IsPositioned() const noexcept override;
    f32 CentreFactor() const noexcept override;
    u8 PositioningMode() const noexcept override;
    // Left-right and front-rear in -1..1 (and 0) with the 2D panner on a 2D sound, else zeros.
    void Get2DPanning(f32 (&pan)[3]) const noexcept override;
    // The voice's rays the device's listeners hear, counted for 3D sounds only.
    u32 NumRays() const noexcept override;
    // 2 when there is no such ray.
    AURESULT GetRay(u32 index, AuVoiceRay& ray) const noexcept override;
    // Both matrices (inputs x padded bus channels), or zeros without them.
    void GetMatrices(f32* previous, f32* current) const noexcept override;
    u32 GameObjectID() const noexcept override;
    // The voice's listeners that the device hears.
    u32 ListenerMask() const noexcept override;
    AuPlayingID PlayingID() const noexcept override;
    f32 Priority() const noexcept override;
    uintptr_t UserWord() const noexcept override { return m_word.Get(pBus ? pBus->MixerInstance() : 0); }
    void SetUserWord(uintptr_t word) noexcept override { m_word.Set(word, pBus ? pBus->MixerInstance() : 0); }
    u32 NodeID() const noexcept override;
    u32 NodeKind() const noexcept override;
    // The instance's 3D position source while its positioning mode is not 0.
    u8 PositionSource() const noexcept override;
    f32 Spread(u32 ray) const noexcept override;
    f32 Focus(u32 ray) const noexcept override;
    u32 NumEmitterListenerPairs() const noexcept override;
    AURESULT GetEmitterListenerPair(u32 index, AuEmitterListenerPair& pair) const noexcept override;
    u32 NumPositions() const noexcept override;
    AURESULT GetPosition(u32 index, AuSoundPosition& position) const noexcept override;
    u32 MultiPositionType() const noexcept override;
    f32 AttenuationScaling() const noexcept override;
    AURESULT GetListenerData(u32 mask, AuListenerData& data) const noexcept override;

    f32 fPrevVolume = 1.0f;
    f32 fVolume = 1.0f;
    f32* pPrevMatrix = nullptr;
    f32* pMatrix = nullptr;
    CAuVoiceContext* pVoice = nullptr;
    CAuOutputBus* pBus = nullptr;
    u32 uDeviceType = 0;
    u32 uDeviceId = 0;
    f32 fTargets[4] = {};
    f32 fGain = 0.0f;
    Kind eKind = kDry;
    u8 uFlags = kFlagCreated;
    CAuVoiceOutput* pNext = nullptr;

private:
    void FreeMatrices() noexcept;
    // The attenuation curve of `use` at the index-th ray's horizontal distance.
    f32 CurveAtRay(u32 use, u32 ray) const noexcept;

    CAuPluginParamHolder* m_pInputParams = nullptr; // default pool; holds the settings
    CAuMixerInputWord m_word;
    bool m_bHasMatrices = false;
    u32 m_uMatrixInputs = 0;
    u32 m_uMatrixOutputs = 0;
    u32 m_uRebuilds = 0;
};

// The voice's send list for this frame: the instance's sends up to the first empty one, at most
// eight (more are ignored). A send gone from the list takes its output with it in the same frame.
u32 AuTakeAuxSends(const AuAuxSend* given, u32 count, AuAuxSend* list) noexcept;

// The level window's gain for a voice whose loudest output is `loudestDb`.
f32 AuLevelWindowGain(f32 loudestDb, const AuLevelWindow& window) noexcept;
