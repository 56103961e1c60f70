// The interfaces between the engine's plug-in hosts (voice effect nodes, bus inserts) and the
// effect plug-ins, with the records they exchange. Every slot runs on the audio thread, where the
// host calls it during the pipeline pass; parameter updates reach the same thread, so nothing locks.
#pragma once

#include "voices/AuMixKernels.h"
#include "voices/AuPipelineBuffer.h"
#include "voices/AuPositioning.h"

#include <AU/AuChannelConfig.h>
#include <AU/AuPluginTypes.h>

#include <cstdint>

struct AuPluginInfo {
    AuPluginType eType = AuPluginTypeNone;
    bool bIsInPlace = false;
    // A host drops an instance that sets this and leaves its slot empty.
    bool bRefused = false;
};

// Sample format bits: bits per sample (bits 0-5) and bytes per sample (bits 6-15).
constexpr u32 AU_PLUGIN_SAMPLES_FLOAT32 = 32 | (4u << 6);

// What a host hands to a plug-in's Init.
struct AuPluginFormat {
    u32 uSampleRate = 0;
    AuChannelConfig channelConfig;
    // Where the host says (a sink plug-in's mix): the samples' format; 0 otherwise.
    u32 uSampleFormat = 0;
};

class CAuCpuInfo;

namespace AU {

class IAuStreamMgr;

// The host's side of one effect instance: what the effects ask about where they run.
class IAuEffectPluginContext {
public:
    // [audio thread] The engine's frames per buffer in the low 16 bits.
    virtual u32 GetMaxBufferLength() const noexcept = 0;
    // [audio thread] True on a bus fed by sends, where no dry signal may pass; false on voices.
    virtual bool IsSendModeEffect() const noexcept = 0;
    // [audio thread] The media at the effect's own media index, held until the effect ends. 1; 2
    // with null and 0 when there is none, or where the host serves no media.
    virtual AURESULT GetPluginMedia(u32 /*index*/, const u8*& data, u32& size) noexcept {
        data = nullptr;
        size = 0;
        return AuResultFail;
    }

protected:
    ~IAuEffectPluginContext() = default;
};

// An effect's parameters in their working form, shared by the host's updates and the effect.
class IAuPluginParam {
public:
    virtual ~IAuPluginParam() = default;
    // [audio thread] Stores one value by id; the size is not read.
    virtual AURESULT SetParam(u16 id, const void* value, u32 size) noexcept = 0;
    // A copy from `allocator` with every change flag raised; null without memory.
    virtual IAuPluginParam* Clone(IAuPluginMemAlloc* allocator) noexcept = 0;
    // Size 0 writes the defaults; otherwise the bank block is read.
    virtual AURESULT Init(IAuPluginMemAlloc* allocator, const void* block, u32 size) noexcept = 0;
    // Ends the object and returns its block to `allocator`.
    virtual AURESULT Term(IAuPluginMemAlloc* allocator) noexcept = 0;
    // A block shorter than the effect's layout is refused with 2 and the held values stay.
    virtual AURESULT SetParamsBlock(const void* block, u32 size) noexcept = 0;
};

class IAuPlugin {
public:
    virtual ~IAuPlugin() = default;
    // Frees what the effect allocated and the object itself.
    virtual AURESULT Term(IAuPluginMemAlloc* allocator) noexcept = 0;
    // [audio thread] Clears all signal memory; parameters and allocations stay.
    virtual AURESULT Reset() noexcept = 0;
    virtual AURESULT GetPluginInfo(AuPluginInfo& info) noexcept = 0;
    // 1, 2 (nothing to process) or 52; a failure leaves what was allocated for Term.
    virtual AURESULT Init(IAuPluginMemAlloc* allocator, IAuEffectPluginContext* context,
                          IAuPluginParam* params, AuPluginFormat& format) noexcept = 0;
    // [audio thread] Processes the valid frames in place; the outcome is the buffer's state.
    virtual void Execute(AuPipelineBuffer& buffer) noexcept = 0;
    // [audio thread] The host advanced without processing.
    virtual AURESULT TimeSkip(u32 frames) noexcept = 0;
    // [audio thread] The media the plug-in was served at its media index `index` are about to
    // go; [data, data + size) holds the same media elsewhere. 1 when it reads them from there
    // from now on; 2 (the default) when it cannot, and the host then ends it, or the voice it
    // plays in, before the old ones go.
    virtual AURESULT RefreshMedia(u32 /*index*/, const u8* /*data*/, u32 /*size*/) noexcept {
        return AuResultFail;
    }
};

// An effect that writes its own output buffer, which may differ from its input in length and
// channel configuration. Its GetPluginInfo clears bIsInPlace; hosts never run it in place.
class IAuOutOfPlacePlugin : public IAuPlugin {
public:
    // [audio thread] Takes input frames from `inputOffset` on, lowering in.uValidFrames by what it
    // took, appends to out's valid frames and sets out's state: 45 full, 43 wants more input, 17
    // after the last input.
    virtual void Execute(AuPipelineBuffer& in, u32 inputOffset, AuPipelineBuffer& out) noexcept = 0;
    void Execute(AuPipelineBuffer& buffer) noexcept final { buffer.eState = AuResultFail; }
};

} // namespace AU

namespace AU {

// What a generator may ask about the voice it plays in: its game object as that object's
// listeners hear it, and the playing instance. The engine only forwards the game object's values.
class IAuSourceVoiceInfo {
public:
    // [audio thread] Every query.
    virtual u32 GetGameObjectID() const noexcept = 0;
    // The game object's emitter-listener pairs, for all its listeners.
    virtual u32 GetNumEmitterListenerPairs() const noexcept = 0;
    // 2 past the pairs.
    virtual AURESULT GetEmitterListenerPair(u32 index, AuEmitterListenerPair& out) const noexcept = 0;
    // 1 unless the game object has several positions.
    virtual u32 GetNumPositions() const noexcept = 0;
    // 2 past the positions.
    virtual AURESULT GetPosition(u32 index, AuSoundPosition& out) const noexcept = 0;
    virtual u32 GetMultiPositionType() const noexcept = 0;
    virtual f32 GetAttenuationScaling() const noexcept = 0;
    virtual u8 GetListenerMask() const noexcept = 0;
    // The index-th listener of the mask; null past them.
    virtual const AuListenerData* GetListenerData(u32 index) const noexcept = 0;
    virtual AuPlayingID GetPlayingID() const noexcept = 0;
    virtual u32 GetPriority() const noexcept = 0;

protected:
    ~IAuSourceVoiceInfo() = default;
};

// The host's side of a source plug-in: what a generator asks about the voice it plays in.
class IAuSourcePluginContext {
public:
    // [audio thread] The engine's frames per buffer.
    virtual u32 GetMaxBufferLength() const noexcept = 0;
    // [audio thread] The media at the generator's own media index; 2 with null and 0 without one.
    virtual AURESULT GetPluginMedia(u32 index, const u8*& data, u32& size) noexcept = 0;
    // The playing instance's loop count: 0 loops without end.
    virtual u16 GetNumLoops() const noexcept = 0;
    // Where the voice sounds from; it lives as long as the generator.
    virtual const IAuSourceVoiceInfo* GetVoiceInfo() const noexcept = 0;

protected:
    ~IAuSourcePluginContext() = default;
};

// A generator that a voice plays in place of media. Its GetPluginInfo gives AuPluginTypeSource;
// its Execute fills the valid frames of a planar float buffer and sets the buffer's state (45 with
// more to come, 17 with the last frames).
class IAuSourcePlugin : public IAuPlugin {
public:
    // The format offered (48 kHz mono) may be changed to the one the generator produces.
    virtual AURESULT Init(IAuPluginMemAlloc* allocator, IAuSourcePluginContext* context,
                          IAuPluginParam* params, AuPluginFormat& format) noexcept = 0;
    // Milliseconds; 0 when it plays without end.
    virtual f32 GetDuration() const noexcept = 0;
    // [audio thread] The current pass is the last.
    virtual void StopLooping() noexcept = 0;
    // [audio thread] To a sample position of its output; 1, or 2 when it cannot.
    virtual AURESULT Seek(u32 position) noexcept = 0;
    // [audio thread] The linear level of what it produces now.
    virtual f32 GetEnvelope() const noexcept = 0;

    // A generator has no effect context.
    AURESULT Init(IAuPluginMemAlloc*, IAuEffectPluginContext*, IAuPluginParam*,
                  AuPluginFormat&) noexcept final {
        return AuResultFail;
    }
};

} // namespace AU

namespace AU {

// What a bus offers the mixer plug-in that mixes its inputs: where it runs, and the engine's
// panning and mixing routines. Matrices hold one row per input channel, each padded to a
// multiple of four floats (AuMatrixRowStride). [audio thread], under g_csMain.
class IAuMixerPluginContext {
public:
    virtual IAuStreamMgr* GetStreamMgr() const noexcept = 0;
    virtual u32 GetMaxBufferLength() const noexcept = 0;
    // The media at the mixer's own media index, held while the mixer lives; 2 with null and 0.
    virtual AURESULT GetPluginMedia(u32 index, const u8*& data, u32& size) noexcept = 0;
    // The engine keeps no monitoring connection: what a mixer would post goes nowhere (2), and
    // it is told so beforehand.
    virtual AURESULT PostMonitorData(const void* data, u32 size) noexcept = 0;
    virtual bool CanPostMonitorData() const noexcept = 0;
    virtual CAuCpuInfo* GetCpuInfo() const noexcept = 0;
    virtual u32 GetBusID() const noexcept = 0;
    // 0 an audio bus, 1 the master audio bus, 2 a motion bus, 3 the master motion bus.
    virtual u32 GetBusType() const noexcept = 0;
    // The linear gain of the bus's own volume that goes with this frame's mix toward the parent;
    // 1.0 until the bus first mixes.
    virtual f32 GetBusGain() const noexcept = 0;
    // The angles of the bus's output device; 2 without a device.
    virtual AURESULT GetSpeakerAngles(f32* degrees, u32& count, f32& height) const noexcept = 0;
    // The matrix from `input` to `output` without a pan position, each input channel on its own
    // speakers; spread (percent) moves that share of each channel's power evenly onto every
    // speaker of a standard output but its LFE, so 100 plays each channel from all around.
    virtual AURESULT ComputeSpeakerVolumesDirect(AuChannelConfig input, AuChannelConfig output, f32 spread,
                                                 f32* matrix) noexcept = 0;
    // x left to right and y rear to front in -1 .. 1; centre 0 .. 1.
    virtual AURESULT ComputeSpeakerVolumes2DPanner(f32 x, f32 y, f32 centre, AuChannelConfig input,
                                                   AuChannelConfig output, f32* matrix) noexcept = 0;
    // A direction (radians, positive to the right) over the output's speakers without its LFE:
    // one row per input channel but the LFE, spread over an arc and drawn together by focus (both
    // percentages); centre 0 .. 1 is the share of the centre speaker. 2 without the bus's device.
    virtual AURESULT ComputeSpeakerVolumes3D(f32 azimuth, f32 centre, f32 spread, f32 focus,
                                             AuChannelConfig input, AuChannelConfig output,
                                             f32* matrix) noexcept = 0;
    // As ComputeSpeakerVolumes3D with the full centre, and the input's LFE to the output's LFE
    // when both have one. The speakers stand in the horizontal plane: a direction above or below
    // it widens the spread and loosens the focus by its share out of the plane, so that straight
    // overhead the sound comes from every speaker alike. Elevation in radians.
    virtual AURESULT ComputePositioning(f32 azimuth, f32 elevation, f32 spread, AuChannelConfig input,
                                        AuChannelConfig output, f32 focus, f32* matrix) noexcept = 0;
    // Vector-base panning over speakers anywhere on the sphere, given as (azimuth, elevation)
    // pairs in radians. The set comes from `allocator` and is the mixer's until it terminates it;
    // 2 with fewer than two speakers or without memory.
    virtual AURESULT InitSphericalVBAP(IAuPluginMemAlloc* allocator, const f32* positions, u32 count,
                                       void*& handle) noexcept = 0;
    // The gains of one direction over the first `channels` speakers of the set (unit power).
    virtual AURESULT ComputeSpeakerVolumesVBAP(void* handle, f32 azimuth, f32 elevation, u32 channels,
                                               f32* gains) noexcept = 0;
    virtual AURESULT TermSphericalVBAP(IAuPluginMemAlloc* allocator, void* handle) noexcept = 0;
    // Adds `input` into `output` through the matrices, ramping from the previous to the next over
    // the bus's frames.
    virtual void MixNChannels(const AuPipelineBuffer& input, AuPipelineBuffer& output,
                              const f32* previousMatrix, const f32* nextMatrix) noexcept = 0;
    // Adds one channel into `output` through one row of each matrix, scaled by the gains.
    virtual void MixChannel(const f32* input, AuPipelineBuffer& output, AuGainPair gains,
                            const f32* previousRow, const f32* nextRow) noexcept = 0;
    // Adds `input` into `output` with the gain ramping from `start` to `end` over `frames`.
    virtual void ApplyGainRamp(const f32* input, f32* output, f32 start, f32 end, u32 frames) noexcept = 0;
    // The measures the mixer wants of the bus (AuMeteringFlags).
    virtual void EnableMetering(u32 flags) noexcept = 0;

protected:
    ~IAuMixerPluginContext() = default;
};

// One input that a mixer plug-in mixes: a voice, seen through its output to the bus, each answer
// for the listeners of the bus's output device; or a child bus, which has no game object
// (AU_INVALID_GAME_OBJECT), playing ID, listeners, priority or rays. Valid during the ConsumeInput
// call that hands it over. [audio thread]
class IAuMixerInputContext {
public:
    // The input's own parameters. A voice's are a copy of the mixer's parameters, which the game
    // parameters and modulators of the mixer's settings move as they stand for the voice's play
    // (its game object, playing ID and instance), so that each input is mixed with values of its
    // own. A child bus's are those of the plug-in settings linked to its node, moved by their
    // game parameters' global values and their modulators. Made on the first call and kept while
    // the input feeds the bus; null when there are none or they cannot be made (no memory,
    // settings without parameters), and then not tried again.
    virtual IAuPluginParam* GetInputParam() noexcept = 0;
    virtual u32 GameObjectID() const noexcept = 0;
    virtual AuPlayingID PlayingID() const noexcept = 0;
    // The voice's listeners that the device hears.
    virtual u32 ListenerMask() const noexcept = 0;
    virtual f32 Priority() const noexcept = 0;
    // Positioned in 3D, or panned in 2D.
    virtual bool IsPositioned() const noexcept = 0;
    virtual f32 CentreFactor() const noexcept = 0;
    virtual u8 PositioningMode() const noexcept = 0;
    // Left-right and front-rear in -1 .. 1 (and 0) with the 2D panner on a 2D sound, else zeros.
    virtual void Get2DPanning(f32 (&pan)[3]) const noexcept = 0;
    // The voice's rays the device's listeners hear, counted for 3D sounds only; 2 past them.
    virtual u32 NumRays() const noexcept = 0;
    virtual AURESULT GetRay(u32 index, AuVoiceRay& ray) const noexcept = 0;
    // A word the mixer keeps with the input for as long as it feeds the bus (a pointer fits): 0
    // until the mixer sets it, and 0 again for a mixer made anew for the bus.
    virtual uintptr_t UserWord() const noexcept = 0;
    virtual void SetUserWord(uintptr_t word) noexcept = 0;
    // The node the input plays: the voice's sound or music track, the child bus's own node.
    virtual u32 NodeID() const noexcept = 0;
    // What kind of node that is (4 a sound, 10 a motion source, 0 otherwise); 0 for a child bus.
    virtual u32 NodeKind() const noexcept = 0;
    // Where a positioned voice's emitter is: 1 at its game object's positions, 2 along its node's
    // paths or fixed around the listener; 0 for a 2D sound and a child bus.
    virtual u8 PositionSource() const noexcept = 0;
    // The spread and focus (percent) of the voice's attenuation at the index-th of its rays (as
    // NumRays counts them), at the ray's distance along the horizontal plane; 0 without that ray
    // or that curve.
    virtual f32 Spread(u32 ray) const noexcept = 0;
    virtual f32 Focus(u32 ray) const noexcept = 0;
    // The matrices the bus mixes the input with, this frame's and the last's: one row per input
    // channel, padded to AuMatrixRowStride of the bus's channels; zeros when it has none.
    virtual void GetMatrices(f32* previous, f32* current) const noexcept = 0;

    // Where the voice's game object is, as the device's listeners hear it: its emitter-listener
    // pairs for those listeners (2 past them), its positions (1 unless it has several; 2 past
    // them), its multi-position type and its attenuation scaling. A child bus has no pairs, no
    // positions and a scaling of 1.
    virtual u32 NumEmitterListenerPairs() const noexcept = 0;
    virtual AURESULT GetEmitterListenerPair(u32 index, AuEmitterListenerPair& pair) const noexcept = 0;
    virtual u32 NumPositions() const noexcept = 0;
    virtual AURESULT GetPosition(u32 index, AuSoundPosition& position) const noexcept = 0;
    virtual u32 MultiPositionType() const noexcept = 0;
    virtual f32 AttenuationScaling() const noexcept = 0;
    // The one listener that `mask` and the device share; 2 when they share none or several.
    virtual AURESULT GetListenerData(u32 mask, AuListenerData& data) const noexcept = 0;

protected:
    ~IAuMixerInputContext() = default;
};

// A plug-in that takes over a bus's mixing: it receives every input the bus would mix and leaves
// the mix in the bus's buffer. Its GetPluginInfo gives AuPluginTypeMixer. [audio thread] for every
// call after Init.
class IAuMixerPlugin : public IAuPlugin {
public:
    virtual AURESULT Init(IAuPluginMemAlloc* allocator, IAuMixerPluginContext* context,
                          IAuPluginParam* params, AuPluginFormat& format) noexcept = 0;
    // An input joined the bus for this frame, before it is mixed; and one that left.
    virtual void OnInputConnected() noexcept = 0;
    virtual void OnInputDisconnected() noexcept = 0;
    // One input (a voice or a child bus) with the matrices and volume pair the bus would use;
    // `mix` is the bus's buffer. The previous matrix may equal the current one. `voice` tells of
    // the input, a voice or a child bus.
    virtual void ConsumeInput(const AuPipelineBuffer& input, IAuMixerInputContext* voice,
                              const f32* previousMatrix, const f32* currentMatrix, AuGainPair volumes,
                              AuPipelineBuffer& mix) noexcept = 0;
    // Every input of the frame was handed over; the bus's inserts run next.
    virtual void OnMixDone(AuPipelineBuffer& mix) noexcept = 0;
    // The inserts and the metering are done with the frame's mix.
    virtual void OnEffectsProcessed(AuPipelineBuffer& mix) noexcept = 0;

    // A mixer has no effect context and processes nothing in place.
    AURESULT Init(IAuPluginMemAlloc*, IAuEffectPluginContext*, IAuPluginParam*,
                  AuPluginFormat&) noexcept final {
        return AuResultFail;
    }
    void Execute(AuPipelineBuffer& buffer) noexcept final { buffer.eState = AuResultFail; }
};

} // namespace AU

namespace AU {

// The output device's side of a sink plug-in: what the sink may ask about where it plays.
class IAuSinkPluginContext {
public:
    virtual IAuStreamMgr* GetStreamMgr() const noexcept = 0;
    // The engine's frames per buffer: every mix handed to the sink has this many.
    virtual u32 GetMaxBufferLength() const noexcept = 0;
    // No game data is handed to sinks: null and 0.
    virtual void GetPluginCustomGameData(void*& data, u32& size) const noexcept = 0;
    // True for the main output, whose sink paces the audio thread.
    virtual bool IsPrimary() const noexcept = 0;
    // Wakes the audio thread to ask the sinks for buffers; 2 from a sink that is not the main
    // output's (it cannot pace the engine). Any thread.
    virtual AURESULT SignalAudioThread() noexcept = 0;

protected:
    ~IAuSinkPluginContext() = default;
};

// An output of the game's own for one output device. Its GetPluginInfo gives AuPluginTypeSink;
// its Execute takes one buffer of the device's mix: interleaved 32-bit float in the layout its
// Init settled on, every frame valid (silence when nothing played).
class IAuSinkPlugin : public IAuPlugin {
public:
    // Offered the engine's rate, the layout the output asked for (0 channels: the sink's choice)
    // and 32-bit float samples; the sink may change the layout. 1, or a failure after which the
    // engine terminates it.
    virtual AURESULT Init(IAuPluginMemAlloc* allocator, IAuSinkPluginContext* context,
                          AuPluginFormat& format) noexcept = 0;
    // [audio thread] Buffers it can take now; 2 when its output failed.
    virtual AURESULT IsDataNeeded(u32& buffers) noexcept = 0;
    // [audio thread] Whether it ran out of data since the last reset.
    virtual bool IsStarved() noexcept = 0;
    virtual void ResetStarved() noexcept = 0;

    // A sink has no effect context and no parameters.
    AURESULT Init(IAuPluginMemAlloc*, IAuEffectPluginContext*, IAuPluginParam*,
                  AuPluginFormat&) noexcept final {
        return AuResultFail;
    }
    // A sink is never skipped: it is handed silence instead.
    AURESULT TimeSkip(u32) noexcept final { return AuResultSuccess; }
};

} // namespace AU
