/*
 * Turns queued output messages into calls on the lower engine, the motion device manager and the C
 * random generator, with one handler per message type. AuRegisterOutputMsgHandlers pairs each type
 * with its handler. Messages that carry pool memory (a capture file name, a marker text, speaker
 * angles) also get a second function that frees it, and each of those handlers calls that function
 * itself once the call that reads the memory returns. Motion devices are told apart from other
 * outputs by AU_MOTION_DEVICE_ID in the type field.
 */
#include "core/AuAudioMgr.h"
#include "core/AuMotionDeviceMgr.h"
#include "core/AuMsgPayloads.h"
#include "core/AuRegistryMsgHandlers.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuSink.h"

#include <AU/MemoryMgr.h>

#include <windows.h>

namespace {

// Every handler below runs on the audio thread with g_csMain held. [audio thread]
void SecondaryOutputVolume(void*, const AuQueuedMsg& msg) noexcept {
    const auto& p = msg.As<AuMsgSecondaryOutputVolume>();
    CAuLowerEngine::SetOutputVolume(p.deviceType, p.outputID, p.volume);
}

// One message serves four cases: adding or removing a motion player device, and adding or removing
// a secondary output of another type. The add flag picks the direction, and typeOrDevice picks the
// kind.
void AddRemoveOutput(void*, const AuQueuedMsg& msg) noexcept {
    const auto& p = msg.As<AuMsgAddRemoveOutput>();
    if (p.typeOrDevice == AU_MOTION_DEVICE_ID) {
        // The first motion message makes the manager; a removal never needs to.
        CAuMotionDeviceMgr* motion = p.add ? CAuMotionDeviceMgr::GetOrCreate() : CAuMotionDeviceMgr::Get();
        if (!motion) return;
        if (p.add)
            motion->AddPlayerDevice(p.idOrPlayer, 0, AU_MOTION_DEVICE_ID, p.pInitParams);
        else
            motion->RemovePlayerDevice(p.idOrPlayer);
        return;
    }
    if (!p.add) {
        CAuLowerEngine::RemoveSecondaryOutput(p.typeOrDevice, p.idOrPlayer);
        return;
    }
    // A secondary output is added with the lower engine's default settings. Its sink is started
    // only when the add succeeded and the device can then be found, so a failed add leaves nothing
    // running.
    AuOutputSettings settings;
    CAuLowerEngine::GetDefaultOutputSettings(settings);
    if (CAuLowerEngine::AddSecondaryOutput(settings, p.typeOrDevice, p.idOrPlayer, p.listenerMask, 0) !=
        AuResultSuccess)
        return;
    CAuOutputDevice* device = CAuLowerEngine::FindDevice(p.typeOrDevice, p.idOrPlayer);
    if (device && device->pSink) device->pSink->Start();
}

void MotionPlayerListener(void*, const AuQueuedMsg& msg) noexcept {
    const auto& p = msg.As<AuMsgMotionPlayerListener>();
    if (CAuMotionDeviceMgr* motion = CAuMotionDeviceMgr::GetOrCreate())
        motion->SetMotionPlayerListener(p.player, p.listener);
}

void MotionPlayerVolume(void*, const AuQueuedMsg& msg) noexcept {
    const auto& p = msg.As<AuMsgMotionPlayerVolume>();
    if (CAuMotionDeviceMgr* motion = CAuMotionDeviceMgr::GetOrCreate())
        motion->SetMotionPlayerVolume(p.player, p.volume);
}

void FreeCaptureName(void*, const AuQueuedMsg& msg) noexcept {
    wchar_t* name = msg.As<AuMsgOutputCapture>().pFileName;
    if (name) AU::MemoryMgr::Free(g_DefaultPoolId, name);
}

void OutputCapture(void* context, const AuQueuedMsg& msg) noexcept {
    const wchar_t* name = msg.As<AuMsgOutputCapture>().pFileName;
    CAuMotionDeviceMgr* motion = CAuMotionDeviceMgr::Get();
    if (name) {
        // The devices only while the lower engine took the name: a capture that runs already
        // keeps its own.
        const bool running = CAuLowerEngine::IsCapturing();
        CAuLowerEngine::StartOutputCapture(name);
        // Motion capture starts only when this call turned capture on: a failed start leaves the
        // motion devices alone, and so does one that found a capture already running.
        if (motion && !running && CAuLowerEngine::IsCapturing()) motion->StartCapture(name);
    } else {
        CAuLowerEngine::StopOutputCapture();
        if (motion) motion->StopCapture();
    }
    // The name is freed as soon as both calls return, so neither the lower engine nor the motion
    // manager may keep the pointer.
    FreeCaptureName(context, msg);
}

void FreeMarker(void*, const AuQueuedMsg& msg) noexcept {
    AU::MemoryMgr::Free(g_DefaultPoolId, msg.As<AuMsgOutputCaptureMarker>().pText);
}

void OutputCaptureMarker(void* context, const AuQueuedMsg& msg) noexcept {
    CAuLowerEngine::AddOutputCaptureMarker(msg.As<AuMsgOutputCaptureMarker>().pText);
    FreeMarker(context, msg);
}

void PanningRule(void*, const AuQueuedMsg& msg) noexcept {
    const auto& p = msg.As<AuMsgPanningRule>();
    CAuLowerEngine::SetPanningRule(p.deviceType, p.outputID, p.rule);
}

void FreeAngles(void*, const AuQueuedMsg& msg) noexcept {
    AU::MemoryMgr::Free(g_DefaultPoolId, msg.As<AuMsgSpeakerAngles>().pAngles);
}

void SpeakerAngles(void* context, const AuQueuedMsg& msg) noexcept {
    const auto& p = msg.As<AuMsgSpeakerAngles>();
    if (CAuOutputDevice* device = CAuLowerEngine::FindDevice(p.deviceType, p.outputID))
        device->SetSpeakerAngles(p.pAngles, p.count, p.heightAngle);
    // The angles are freed even when no device matches, because the payload belongs to the message
    // either way.
    FreeAngles(context, msg);
}

void RandomSeed(void*, const AuQueuedMsg& msg) noexcept {
    const u32 seed = msg.As<AuMsgRandomSeed>().seed;
    // A zero seed means "seed from the clock". Either way this resets the generator that rand()
    // draws from, and the path code uses rand() for its vertex offsets and random playlist picks.
    srand(seed ? seed : static_cast<unsigned int>(_time64(nullptr)));
}

} // namespace

// Handlers given with a second function have their payload freed by it. The others carry only
// plain values.
void AuRegisterOutputMsgHandlers(CAuAudioMgr& audioMgr) {
    audioMgr.SetMsgHandler(AuQueuedMsgType_SecondaryOutputVolume, {SecondaryOutputVolume});
    audioMgr.SetMsgHandler(AuQueuedMsgType_AddRemoveOutput, {AddRemoveOutput});
    audioMgr.SetMsgHandler(AuQueuedMsgType_MotionPlayerListener, {MotionPlayerListener});
    audioMgr.SetMsgHandler(AuQueuedMsgType_MotionPlayerVolume, {MotionPlayerVolume});
    audioMgr.SetMsgHandler(AuQueuedMsgType_OutputCapture, {OutputCapture, FreeCaptureName});
    audioMgr.SetMsgHandler(AuQueuedMsgType_OutputCaptureMarker, {OutputCaptureMarker, FreeMarker});
    audioMgr.SetMsgHandler(AuQueuedMsgType_PanningRule, {PanningRule});
    audioMgr.SetMsgHandler(AuQueuedMsgType_SpeakerAngles, {SpeakerAngles, FreeAngles});
    audioMgr.SetMsgHandler(AuQueuedMsgType_RandomSeed, {RandomSeed});
}
