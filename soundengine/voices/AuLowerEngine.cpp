/*
 * Defines the lower engine's process-wide state and its work: plug-in memory, platform settings,
 * start and stop, the audio frame, swapping sinks between hardware and silent ones, the
 * output-device list and output capture. Devices form a singly linked list from s_pDevices to
 * s_pLastDevice, counted by s_uNumDevices and allocated from the default pool, not the
 * lower-engine pool. SetPlatformInitSettings must come before Init, which reads the pool size from
 * s_platform. Term undoes Init in reverse, so the pool that serves plug-in blocks goes last. Every
 * step that needs the voice graph, listeners or motion manager is skipped while that pointer is
 * null.
 */
#include "voices/AuLowerEngine.h"

#include "core/AuLog.h"
#include "core/AuOutputTiming.h"
#include "voices/AuResampler.h"
#include "voices/AuSink.h"

#include <AU/IAuStreamMgr.h>
#include <AU/MemoryMgr.h>

#include <winuser.h>
#include <xmmintrin.h>

#include <cstring>
#include <new>

// Invalid until Init creates it and again after Term; CAuPluginAllocator takes its blocks from
// this pool.
AuMemPoolId g_LEngineDefaultPoolId = AU_INVALID_POOL_ID;

AuPlatformInitSettings CAuLowerEngine::s_platform{};
CAuOutputDevice* CAuLowerEngine::s_pDevices = nullptr;
CAuOutputDevice* CAuLowerEngine::s_pLastDevice = nullptr;
u32 CAuLowerEngine::s_uNumDevices = 0;
CAuSinkBase* CAuLowerEngine::s_pMainSink = nullptr;
AuChannelConfig CAuLowerEngine::s_outputConfig;
// Perform copies s_fVolume here after every device's EndFrame, so during a frame the devices see
// last frame's volume next to the current one.
f32 CAuLowerEngine::s_fPrevVolume = 1.0f;
f32 CAuLowerEngine::s_fVolume = 1.0f;
bool CAuLowerEngine::s_bSuspended = false;
// Stored by every SetSuspended call, even one that leaves the suspended state unchanged.
bool CAuLowerEngine::s_bRenderWhileSuspended = false;
std::atomic<bool> CAuLowerEngine::s_bDeviceChangePending{false};
bool CAuLowerEngine::s_bRestorePending = false;
bool CAuLowerEngine::s_bStarvationReported = false;
// Frame of the last recorded starvation; Perform compares the distance from it with
// AU_STARVATION_REPORT_FRAMES.
u32 CAuLowerEngine::s_uLastStarvationFrame = 0;
AuCaptureName CAuLowerEngine::s_captureName;
CAuPluginAllocator CAuLowerEngine::s_allocator;
IAuVoiceGraph* CAuLowerEngine::s_pVoiceGraph = nullptr;
IAuListeners* CAuLowerEngine::s_pListeners = nullptr;
IAuMotionDeviceMgr* CAuLowerEngine::s_pMotionMgr = nullptr;

namespace {

// 16 MiB: the default pool size, and what a size of 64 bytes or less is replaced with.
constexpr u32 kDefaultLEnginePoolSize = 0x1000000;
// The flush-to-zero bit of the SSE control and status register.
constexpr u32 kFlushToZero = 0x8000;
// The listener mask given to the main output at Init.
constexpr u32 kAllListeners = 0xFF;

} // namespace

// The pool takes a 32-bit size, so larger requests get null rather than a truncated block; blocks
// are 16-byte aligned.
void* CAuPluginAllocator::Malloc(size_t size) {
    if (size > UINT32_MAX) return nullptr;
    return AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, static_cast<u32>(size), 16);
}

void CAuPluginAllocator::Free(void* block) {
    AU::MemoryMgr::Falign(g_LEngineDefaultPoolId, block);
}

// The memset zeroes every field not set below; the window is whichever window is in the foreground
// at the time of the call, and may be null.
void CAuLowerEngine::GetDefaultPlatformInitSettings(AuPlatformInitSettings& settings) {
    memset(&settings, 0, sizeof(settings));
    settings.window = GetForegroundWindow();
    settings.audioThread = {1, 0, 32768};
    settings.bankManagerThread = {0, 0, 32768};
    settings.reservedThread = {1, 0, 32768};
    settings.lowerEnginePoolSize = kDefaultLEnginePoolSize;
    settings.lowerEnginePoolRatio = 1.0f;
    settings.outputRefillBuffers = 4;
    settings.sampleRateMode = 0;
    settings.outputFlag = true;
    settings.reservedWord = nullptr;
}

// With a record, the caller sees the corrected values, e.g. outputRefillBuffers 1 comes back as 4.
void CAuLowerEngine::SetPlatformInitSettings(AuPlatformInitSettings* settings) {
    if (!settings) {
        GetDefaultPlatformInitSettings(s_platform);
        return;
    }
    s_platform = *settings;
    AdjustPlatformInitSettings(s_platform);
    *settings = s_platform;
}

// Traces: refill buffers 1 becomes 4 while 2 is kept; a pool size of 64 becomes 0x1000000 while 65
// is kept.
void CAuLowerEngine::AdjustPlatformInitSettings(AuPlatformInitSettings& settings) {
    if (settings.outputRefillBuffers < 2) settings.outputRefillBuffers = 4;
    if (settings.lowerEnginePoolSize <= 64) settings.lowerEnginePoolSize = kDefaultLEnginePoolSize;
}

void CAuLowerEngine::GetDefaultOutputSettings(AuOutputSettings& settings) {
    settings = AuOutputSettings{};
}

// The resampler kernels are set up before the checks, so even a failing Init runs that step. The
// pool is made only while the id is invalid; a second Init without Term keeps the first pool and
// its size.
AURESULT CAuLowerEngine::Init(const AuOutputSettings& mainSettings, u32 mainOutputType) {
    CAuResampler::InitKernels();
    if (!AU::MemoryMgr::IsInitialized() || !AU::IAuStreamMgr::m_pStreamMgr) return AuResultFail;
    if (g_LEngineDefaultPoolId == AU_INVALID_POOL_ID) {
        g_LEngineDefaultPoolId =
            AU::MemoryMgr::CreatePool(nullptr, s_platform.lowerEnginePoolSize, 64, AuPoolAttrMalloc, 16);
        if (g_LEngineDefaultPoolId == AU_INVALID_POOL_ID) return AuResultNoMemory;
    }
    CAuSpeakerPan::Init();
    if (s_pListeners) s_pListeners->Init();

    // A dummy request stays dummy; any other output type is also marked as the main sink.
    u32 options = mainOutputType;
    if (!(options & AU_SINK_OPTION_DUMMY)) options |= AU_SINK_OPTION_MAIN;
    if (AddOutputDevice(AuAudioOutputType_Main, 0, mainSettings, options, 0, kAllListeners, true) !=
        AuResultSuccess) {
        // The silent sink serves in place of a sink plug-in that cannot play too.
        AuOutputSettings silent = mainSettings;
        silent.pfnSinkPluginCreator = nullptr;
        if (AddOutputDevice(AuAudioOutputType_Main, 0, silent, AU_SINK_OPTION_DUMMY, 0, kAllListeners,
                            true) != AuResultSuccess)
            return AuResultFail;
        AuLog(AuLogLevel::Warning, "No audio output could be opened: the sound engine runs silent");
    }
    // The head of the list, which is the main device when Init starts from an empty list.
    s_outputConfig = s_pDevices->channelConfig;

    // The last step; on failure the devices and the pool made above stay until Term.
    if (s_pVoiceGraph) {
        const AURESULT result = s_pVoiceGraph->InitVoiceCommands(AU_VOICE_COMMAND_POOL_ENTRIES);
        if (result != AuResultSuccess) return result;
    }
    return AuResultSuccess;
}

// Only the voices end here; the rest of the voice graph goes in Term.
void CAuLowerEngine::TermVoices() {
    if (s_pVoiceGraph) s_pVoiceGraph->TermVoices();
}

// The voice graph goes before the devices its busses mix into, and the pool goes after everything
// that could hold plug-in blocks. The flags are cleared so a later Init starts unsuspended with no
// pending change or starvation report.
void CAuLowerEngine::Term() {
    if (s_pVoiceGraph) s_pVoiceGraph->Term();
    FreeRegistries();
    DestroyAllDevices();
    if (s_pMotionMgr) s_pMotionMgr->Destroy();
    s_pMotionMgr = nullptr;
    if (s_pListeners) s_pListeners->Term();
    if (AU::MemoryMgr::IsInitialized() && g_LEngineDefaultPoolId != AU_INVALID_POOL_ID)
        AU::MemoryMgr::DestroyPool(g_LEngineDefaultPoolId);
    g_LEngineDefaultPoolId = AU_INVALID_POOL_ID;
    s_outputConfig = AuChannelConfig();
    s_bSuspended = s_bRenderWhileSuspended = s_bRestorePending = false;
    s_bDeviceChangePending.store(false, std::memory_order_relaxed);
    s_bStarvationReported = false;
    s_uLastStarvationFrame = 0;
}

void CAuLowerEngine::Perform(u32 audioFrame) noexcept {
    // Denormals cost far more than they are worth in a mix: flush them for the whole frame, and
    // give the thread its own choice of that one bit back afterwards.
    const u32 previousCsr = _mm_getcsr();
    _mm_setcsr(previousCsr | kFlushToZero);

    // At most one starvation is recorded per frame. Each starved sink's flag is reset; one is
    // recorded when none was before or more than 8 frames have passed, e.g. last at 100, 105 is
    // dropped and 109 recorded. The break leaves later devices' flags set for the next frame. The
    // unsigned subtraction stays correct when the frame counter wraps.
    for (CAuOutputDevice* device = s_pDevices; device; device = device->pNextItem) {
        if (!device->pSink || !device->pSink->IsStarved()) continue;
        device->pSink->ResetStarved();
        if (!s_bStarvationReported || audioFrame - s_uLastStarvationFrame > AU_STARVATION_REPORT_FRAMES) {
            s_bStarvationReported = true;
            s_uLastStarvationFrame = audioFrame;
            break;
        }
    }
    const bool motion = s_pMotionMgr && s_pMotionMgr->HasDevices();
    if (motion) s_pMotionMgr->PollDevices(audioFrame);

    // Voices are called in every frame with this flag; the busses mix only when it is true.
    const bool render = !s_bSuspended || s_bRenderWhileSuspended;
    if (s_pVoiceGraph) {
        s_pVoiceGraph->AdvancePendingVoices(g_uNumSamplesPerFrame);
        s_pVoiceGraph->PreFrame();
        s_pVoiceGraph->RenderVoices(render);
        if (render) s_pVoiceGraph->MixBusses();
    }
    for (CAuOutputDevice* device = s_pDevices; device; device = device->pNextItem)
        device->EndFrame();
    s_fPrevVolume = s_fVolume;

    if (motion) s_pMotionMgr->RenderDevices();
    if (s_pVoiceGraph) s_pVoiceGraph->RemoveIdleBusses();

    // Only the flush-to-zero bit returns to its earlier value; any other bits changed during the
    // frame stay as they are now.
    _mm_setcsr((_mm_getcsr() & ~kFlushToZero) | (previousCsr & kFlushToZero));
}

u32 CAuLowerEngine::GetNumBuffersToRender() noexcept {
    if (!s_pMainSink) return 0;
    u32 buffers = 0;
    // Any result but success counts as no buffers wanted.
    return s_pMainSink->IsDataNeeded(buffers) == AuResultSuccess ? buffers : 0;
}

void CAuLowerEngine::StartOutputs() noexcept {
    for (CAuOutputDevice* device = s_pDevices; device; device = device->pNextItem)
        if (device->pSink) device->pSink->Start();
}

u32 CAuLowerEngine::GetWaitTimeout() noexcept {
    return s_pMainSink ? s_pMainSink->GetWaitTimeout() : 0xFFFFFFFFu;
}

// In the same state the call returns 3 and swaps nothing. The new state is recorded before the
// swap, so after a failed swap a repeat call also returns 3, and the restore and device-change
// flags keep their old values.
AURESULT CAuLowerEngine::SetSuspended(bool suspend, bool renderWhileSuspended) {
    s_bRenderWhileSuspended = renderWhileSuspended;
    if (s_bSuspended == suspend) return AuResultTypeNotHandled;
    s_bSuspended = suspend;
    if (suspend) {
        const AURESULT result = SwitchToDummySinks();
        if (result == AuResultSuccess) {
            s_bRestorePending = true;
            s_bDeviceChangePending.store(false, std::memory_order_relaxed);
        }
        return result;
    }
    const AURESULT result = RestoreHardwareSinks();
    if (result == AuResultSuccess) {
        s_bRestorePending = false;
        s_bDeviceChangePending.store(false, std::memory_order_relaxed);
    }
    return result;
}

void CAuLowerEngine::OnDeviceChanged() {
    // On failure the device-change notice stays set and no restore is marked pending.
    if (SwitchToDummySinks() == AuResultSuccess) {
        s_bRestorePending = true;
        s_bDeviceChangePending.store(false, std::memory_order_relaxed);
    }
}

void CAuLowerEngine::TryRestoreSinks() {
    // On failure the restore stays pending and the notice stays set.
    if (RestoreHardwareSinks() == AuResultSuccess) {
        s_bRestorePending = false;
        s_bDeviceChangePending.store(false, std::memory_order_relaxed);
    }
}

AURESULT CAuLowerEngine::SwitchToDummySinks() {
    AURESULT result = AuResultSuccess;
    for (CAuOutputDevice* device = s_pDevices; device; device = device->pNextItem) {
        // A motion output's sink is no sound card: it stays as it is.
        if (device->uDeviceType == AuAudioOutputType_Motion) continue;
        // The silent sink gets the device's layout and starts before the old sink ends. If it
        // cannot be made, the device keeps its old sink, the loop goes on and the result is 2.
        CAuDummySink* dummy = AuCreateDummySink(device->channelConfig);
        if (!dummy) {
            result = AuResultFail;
            continue;
        }
        dummy->Start();
        CAuSinkBase* old = device->pSink;
        // Compared before Term, so the main-sink pointer moves to the new sink and is never left
        // pointing at the ended one.
        const bool wasMain = old && old == s_pMainSink;
        if (old) old->Term(&s_allocator);
        device->pSink = dummy;
        device->channelConfig = dummy->ChannelConfig();
        if (wasMain) s_pMainSink = dummy;
    }
    return result;
}

// A device whose sink cannot be made keeps its silent sink and the result becomes 2; the others
// are still restored. The old sink ends only after the new one exists, and the new sink is then
// started.
AURESULT CAuLowerEngine::RestoreHardwareSinks() {
    AURESULT result = AuResultSuccess;
    for (CAuOutputDevice* device = s_pDevices; device; device = device->pNextItem) {
        if (device->uDeviceType == AuAudioOutputType_Motion) continue;
        CAuSinkBase* old = device->pSink;
        // The layout the device had: voices, busses and pan tables were made for it, and the
        // silent sink kept it.
        const AuChannelConfig layout =
            device->channelConfig.NumChannels() ? device->channelConfig : device->settings.channelConfig;
        if (device->CreateSink(layout) != AuResultSuccess) {
            result = AuResultFail;
            continue;
        }
        if (old) old->Term(&s_allocator);
        device->pSink->Start();
    }
    return result;
}

AURESULT CAuLowerEngine::AddOutputDevice(u32 type, u32 id, const AuOutputSettings& settings, u32 options,
                                         u32 owner, u32 listenerMask, bool isMain) {
    // Memory comes from the default pool and is released by DestroyDevice into that same pool.
    void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuOutputDevice));
    if (!block) return AuResultNoMemory;
    auto* device = new (block) CAuOutputDevice();
    device->settings = settings;
    // Secondary outputs of the second kind are silent as well.
    device->uOptions = options == 8 ? AU_SINK_OPTION_DUMMY : options;
    device->uDeviceType = type;
    device->uDeviceId = id;
    device->bIsMainOutput = isMain;
    device->ePanningRule = settings.ePanningRule;
    // Any sink failure is reported as 52; the device is destroyed before it enters the list.
    if (device->CreateSink() != AuResultSuccess) {
        DestroyDevice(device);
        return AuResultNoMemory;
    }
    f32 angles[AU_NUM_SPEAKER_ANGLES];
    f32 height = 0.0f;
    CAuSpeakerPan::GetDefaultSpeakerAngles(device->channelConfig, angles, height);
    if (device->SetSpeakerAngles(angles, AU_NUM_SPEAKER_ANGLES, height) != AuResultSuccess) {
        DestroyDevice(device);
        return AuResultFail;
    }
    // Appended at the tail only once the sink and the speaker angles succeeded, so the list never
    // holds a half-made device.
    if (s_pLastDevice)
        s_pLastDevice->pNextItem = device;
    else
        s_pDevices = device;
    s_pLastDevice = device;
    ++s_uNumDevices;
    device->uListenerMask = listenerMask;
    device->uOwner = owner;

    // The listeners of the mask are heard through this device from now on, no longer the main one.
    const u32 moved = type == AuAudioOutputType_Motion ? 0 : listenerMask;
    if (moved && !isMain) {
        if (CAuOutputDevice* mainDevice = FindDevice(AuAudioOutputType_Main, 0))
            mainDevice->uListenerMask &= ~moved;
        if (s_pListeners) s_pListeners->SetOutputDevice(moved, type, id);
    }
    if (s_pVoiceGraph) s_pVoiceGraph->UpdateVoiceOutputs(type, id, listenerMask);

    // A device that arrives during a capture joins it under the next numbered name.
    if (s_captureName.pName && !isMain) device->StartCapture(s_captureName.Next());
    return AuResultSuccess;
}

AURESULT CAuLowerEngine::AddSecondaryOutput(const AuOutputSettings& settings, u32 type, u32 id,
                                            u32 listenerMask, u32 owner) {
    // The main output's key is refused. An existing device returns 1 with its settings unchanged.
    // The type is passed as the sink options, so type 8 gets a silent sink.
    if (type == AuAudioOutputType_Main && id == 0) return AuResultFail;
    if (FindDevice(type, id)) return AuResultSuccess;
    return AddOutputDevice(type, id, settings, type, owner, listenerMask, false);
}

AURESULT CAuLowerEngine::RemoveSecondaryOutput(u32 type, u32 id) {
    CAuOutputDevice* previous = nullptr;
    CAuOutputDevice* device = s_pDevices;
    while (device && !device->Is(type, id)) {
        previous = device;
        device = device->pNextItem;
    }
    if (!device) return AuResultFail;
    // The voice graph is told mask 0 while the device can still be found, before it is unlinked
    // and the tail fixed.
    if (s_pVoiceGraph) s_pVoiceGraph->UpdateVoiceOutputs(type, id, 0);
    if (previous)
        previous->pNextItem = device->pNextItem;
    else
        s_pDevices = device->pNextItem;
    if (s_pLastDevice == device) s_pLastDevice = previous;
    --s_uNumDevices;
    DestroyDevice(device);
    return AuResultSuccess;
}

void CAuLowerEngine::SetPanningRule(u32 type, u32 id, AuPanningRule rule) {
    CAuOutputDevice* device = FindDevice(type, id);
    if (!device) return;
    device->ePanningRule = rule;
    // The matrices are recomputed only when the device exists.
    if (s_pListeners) s_pListeners->RecomputeMatrices();
}

AURESULT CAuLowerEngine::SetOutputVolume(u32 type, u32 id, f32 volume) {
    CAuOutputDevice* device = FindDevice(type, id);
    if (!device) return AuResultFail;
    // Stored unchecked; the device applies it together with the engine-wide volume.
    device->fVolume = volume;
    return AuResultSuccess;
}

CAuOutputDevice* CAuLowerEngine::FindDevice(u32 type, u32 id) {
    // The first device in list order with that type and id.
    for (CAuOutputDevice* device = s_pDevices; device; device = device->pNextItem)
        if (device->Is(type, id)) return device;
    return nullptr;
}

void CAuLowerEngine::MixBusIntoDevice(u32 type, u32 id, const AuPipelineBuffer& busBuffer) noexcept {
    // Empty bus buffers are skipped, and a bus with no matching device is dropped.
    if (!busBuffer.uValidFrames) return;
    if (CAuOutputDevice* device = FindDevice(type, id)) device->MixBus(busBuffer);
}

void CAuLowerEngine::DestroyDevice(CAuOutputDevice* device) {
    device->Destroy();
    device->~CAuOutputDevice();
    AU::MemoryMgr::Free(g_DefaultPoolId, device);
}

void CAuLowerEngine::DestroyAllDevices() {
    // Each device is unlinked before it is destroyed. The volumes go back to 1 and the capture
    // name is freed, so no capture survives the list.
    while (CAuOutputDevice* device = s_pDevices) {
        s_pDevices = device->pNextItem;
        DestroyDevice(device);
    }
    s_pLastDevice = nullptr;
    s_uNumDevices = 0;
    s_pMainSink = nullptr;
    s_fPrevVolume = s_fVolume = 1.0f;
    s_captureName.Free();
}

void CAuLowerEngine::StartOutputCapture(const wchar_t* fileName) {
    // Ignored while a capture runs or for a null or empty name, and when the kept name cannot be
    // made. The main output writes to the given name, every other device to the next numbered
    // name.
    if (s_captureName.pName || !fileName || !fileName[0]) return;
    if (!s_captureName.Make(fileName)) return;
    for (CAuOutputDevice* device = s_pDevices; device; device = device->pNextItem)
        device->StartCapture(device->Is(AuAudioOutputType_Main, 0) ? fileName : s_captureName.Next());
}

void CAuLowerEngine::StopOutputCapture() {
    for (CAuOutputDevice* device = s_pDevices; device; device = device->pNextItem)
        device->StopCapture();
    // Freed after every device stops, so IsCapturing turns false only when no device still
    // captures.
    s_captureName.Free();
}

void CAuLowerEngine::AddOutputCaptureMarker(const char* text) {
    if (!text) return;
    // Devices without a capture writer are skipped.
    for (CAuOutputDevice* device = s_pDevices; device; device = device->pNextItem)
        if (device->pCaptureWriter) device->pCaptureWriter->AddMarker(text);
}
