// What the engine hands to plug-ins, and the creators the game registers for codecs, effects and
// motion devices.
#pragma once

#include <AU/AuTypes.h>

#include <cstddef>

enum AuPluginType : u32 {
    AuPluginTypeNone = 0,
    AuPluginTypeCodec = 1,
    AuPluginTypeSource = 2,
    AuPluginTypeEffect = 3,
    AuPluginTypeMotionDevice = 4,
    AuPluginTypeMotionSource = 5,
    AuPluginTypeMixer = 6,
    // An output device's sink of the game's own, named by AuOutputSettings::pfnSinkPluginCreator.
    AuPluginTypeSink = 7,
};

namespace AU {

// Every block a plug-in owns comes from the allocator it was given and goes back to it.
class IAuPluginMemAlloc {
public:
    virtual ~IAuPluginMemAlloc() = default;
    // Null when the pool is exhausted.
    virtual void* Malloc(size_t size) = 0;
    virtual void Free(void* block) = 0;
};

class IAuPlugin;
class IAuPluginParam;
class IAuSoftwareCodec;

// A device fed by the motion output of one player; supplied from outside the engine. What it
// does with the frames it receives is its own affair.
class IAuMotionDevice {
public:
    virtual ~IAuMotionDevice() = default;
    // 1 when the device is ready. `initParams` is what the game passed when it added the device.
    virtual AURESULT Init(IAuPluginMemAlloc* allocator, u32 settingsA, u32 settingsB, void* initParams) = 0;
    // Destroys the device and gives its memory back to the allocator: the device is gone after.
    virtual AURESULT Term(IAuPluginMemAlloc* allocator) = 0;

    // [audio thread] Everything below, under the engine's global lock.
    // Polled each rendered frame until one device answers true.
    virtual bool IsActive() noexcept { return false; }
    // The player's gain (linear, 0 for silence).
    virtual void SetVolume(f32) noexcept {}
    // One voice's buffer of this frame (planar, `frames` per channel) at the player's level.
    virtual void MixVoice(const f32*, u32 /*channels*/, u16 /*frames*/, f32 /*level*/) noexcept {}
    // The player's motion output: its mono buffer of the frame, silent when nothing was mixed.
    virtual void WriteOutput(const f32*, u16 /*frames*/) noexcept {}
    // Once per rendered frame, after the outputs.
    virtual void Render() noexcept {}
    // Once per pass of the audio thread.
    virtual void Update() noexcept {}
    // At the engine's Term, before the device is destroyed.
    virtual void Stop() noexcept {}
    // The engine's output capture, under a name of the device's own.
    virtual void StartCapture(const wchar_t*) noexcept {}
    virtual void StopCapture() noexcept {}
};

} // namespace AU

using AuCreatePluginCallback = AU::IAuPlugin* (*)(AU::IAuPluginMemAlloc* allocator);
using AuCreateParamCallback = AU::IAuPluginParam* (*)(AU::IAuPluginMemAlloc* allocator);
// Makes the codec of one playback instance's source.
using AuCreateSourceCallback = AU::IAuSoftwareCodec* (*)(void* playbackInstance);
using AuCreateMotionDeviceCallback = AU::IAuMotionDevice* (*)(AU::IAuPluginMemAlloc* allocator);
