/*
 * Holds one motion device per player slot and binds each player to a listener in both directions:
 * m_listeners maps a player to its listener, and m_playerMasks maps a listener to its players.
 * Adding or removing a device calls Recompute, which derives the device mask and the slot count
 * that bound most loops. CreateOutputs gives each device whose listener is named a motion
 * secondary output and attaches the device to that output's sink. MixVoice then hands each voice
 * buffer to the devices whose listener hears it. Destroy terminates every device, uninstalls the
 * manager and frees its memory.
 */
#include "core/AuMotionDeviceMgr.h"

#include "core/AuListener.h"
#include "hierarchy/AuNodePlayParams.h"
#include "parameters/AuFastMath.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuMotionSink.h"
#include "voices/AuPlaybackInstance.h"

#include <AU/MemoryMgr.h>

#include <cwchar>
#include <new>

// Set by GetOrCreate and cleared by Destroy.
CAuMotionDeviceMgr* CAuMotionDeviceMgr::s_pInstance = nullptr;

namespace {

// Longest capture name a device is given; a longer one captures nothing of the devices.
constexpr u32 kMaxCaptureName = 512;

} // namespace

CAuMotionDeviceMgr::CAuMotionDeviceMgr() noexcept {
    // Every player starts bound to listener 0.
    m_playerMasks[0] = (1u << AU_NUM_MOTION_PLAYERS) - 1;
}

// The first successful call constructs the manager in place in the lower-engine pool and installs
// it. Later calls return that same instance.
CAuMotionDeviceMgr* CAuMotionDeviceMgr::GetOrCreate() noexcept {
    if (s_pInstance) return s_pInstance;
    if (g_LEngineDefaultPoolId == AU_INVALID_POOL_ID) return nullptr;
    void* block = AU::MemoryMgr::Malloc(g_LEngineDefaultPoolId, sizeof(CAuMotionDeviceMgr));
    if (!block) return nullptr;
    s_pInstance = new (block) CAuMotionDeviceMgr();
    CAuLowerEngine::SetMotionDeviceMgr(s_pInstance);
    return s_pInstance;
}

// For example, devices at players 0 and 2 give mask 0b101 and slot count 3. Loops bounded by the
// slot count still meet empty slot 1, so they test each pointer.
void CAuMotionDeviceMgr::Recompute() noexcept {
    m_uDeviceMask = 0;
    m_uSlotCount = 0;
    for (u32 p = 0; p < AU_NUM_MOTION_PLAYERS; ++p)
        if (m_pDevices[p]) {
            m_uDeviceMask |= u8(1u << p);
            m_uSlotCount = u8(p + 1);
        }
    // Type-17 leaves start instances only while a device can take them.
    g_bMotionDevicesPresent = m_uDeviceMask != 0;
}

AURESULT CAuMotionDeviceMgr::AddPlayerDevice(u32 player, u32 companyID, u32 deviceID,
                                             void* initParams) noexcept {
    if (player >= AU_NUM_MOTION_PLAYERS) return AuResultInvalidParameter;
    // An occupied slot keeps its device, and the new IDs are ignored.
    if (m_pDevices[player]) return AuResultSuccess;
    AU::IAuMotionDevice* device = nullptr;
    const AURESULT result =
        CAuLowerEngine::CreateMotionDevice(companyID, deviceID, player, 0, device, initParams);
    if (result != AuResultSuccess) return result;
    m_pDevices[player] = device;
    Recompute();
    wchar_t given[kMaxCaptureName];
    // A capture already running has a name. The new device captures under its own variant of that
    // name, so it joins mid-capture.
    if (CAuLowerEngine::GivenCaptureName(given, kMaxCaptureName)) {
        wchar_t own[kMaxCaptureName];
        if (CaptureName(given, player, own, kMaxCaptureName)) device->StartCapture(own);
    }
    return AuResultSuccess;
}

// The caller must ensure the slot is filled. The slot is cleared before Stop and Term, so the
// manager's loops no longer reach the device.
void CAuMotionDeviceMgr::DestroyDevice(u32 player) noexcept {
    AU::IAuMotionDevice* device = m_pDevices[player];
    m_pDevices[player] = nullptr;
    device->Stop();
    device->Term(&CAuLowerEngine::PluginAllocator());
}

void CAuMotionDeviceMgr::RemovePlayerDevice(u32 player) noexcept {
    if (player >= AU_NUM_MOTION_PLAYERS || !m_pDevices[player]) return;
    // The output first: its sink hands buffers to the device until it goes.
    CAuLowerEngine::RemoveSecondaryOutput(AuAudioOutputType_Motion, player);
    DestroyDevice(player);
    Recompute();
}

void CAuMotionDeviceMgr::SetMotionPlayerListener(u32 player, u32 listener) noexcept {
    if (player >= AU_NUM_MOTION_PLAYERS || listener >= AU_NUM_LISTENERS) return;
    const u8 bit = u8(1u << player);
    // The player's bit leaves its old listener's mask before joining the new one. Rebinding to the
    // same listener therefore ends with the bit set.
    m_playerMasks[m_listeners[player]] &= u8(~bit);
    m_listeners[player] = u8(listener);
    m_playerMasks[listener] |= bit;
    // The motion mask only grows here. The old listener keeps its bit in CAuListener's motion
    // mask.
    CAuListener::AddMotionListener(listener);
    // The player's own output hears its new listener from now on.
    if (CAuOutputDevice* output = CAuLowerEngine::FindDevice(AuAudioOutputType_Motion, player))
        output->uListenerMask = 1u << listener;
}

void CAuMotionDeviceMgr::SetMotionPlayerVolume(u32 player, f32 volumeDb) noexcept {
    if (player >= AU_NUM_MOTION_PLAYERS || !m_pDevices[player]) return;
    // The volume is not stored, so a device added later does not receive it.
    m_pDevices[player]->SetVolume(AuDbToLinearSafe(volumeDb));
}

void CAuMotionDeviceMgr::CreateOutputs(u32 listenerMask) noexcept {
    // A player is skipped when it has no device, when its listener is not in listenerMask, or when
    // it already has a motion output. This lets repeated calls add only the missing outputs.
    for (u32 p = 0; p < m_uSlotCount; ++p) {
        const u32 listenerBit = 1u << m_listeners[p];
        if (!m_pDevices[p] || !(listenerMask & listenerBit) ||
            CAuLowerEngine::FindDevice(AuAudioOutputType_Motion, p))
            continue;
        AuOutputSettings settings;
        CAuLowerEngine::GetDefaultOutputSettings(settings);
        settings.channelConfig = AuChannelConfig(0x4101);
        // The output hears only its player's listener. On failure the player is skipped and is
        // tried again on a later call.
        if (CAuLowerEngine::AddSecondaryOutput(settings, AuAudioOutputType_Motion, p, listenerBit, 0) !=
            AuResultSuccess)
            continue;
        CAuOutputDevice* output = CAuLowerEngine::FindDevice(AuAudioOutputType_Motion, p);
        if (output && output->pSink) static_cast<CAuMotionSink*>(output->pSink)->Attach(m_pDevices[p]);
    }
}

f32 CAuMotionDeviceMgr::ComputeVoiceLevel(const CAuPlaybackInstance& instance, u32 player) noexcept {
    if (player >= AU_NUM_MOTION_PLAYERS) return 0.0f;
    const f32 dB = instance.VolumeDb() + instance.GetOutputBusVolume();
    f32 level = AuDbToLinear(dB) * instance.Fader();
    // The negated test also turns NaN into 0, so the motion feed is never asked about it.
    if (!(level > 0.0f)) return 0.0f;
    if (const AuMotionFeed* feed = instance.MotionFeed()) level = feed->GetChannelGain(level, player);
    return level;
}

void CAuMotionDeviceMgr::MixVoice(const CAuPlaybackInstance& instance, u32 listenerMask,
                                  const AuPipelineBuffer& buffer) noexcept {
    // A voice heard by two listeners reaches the players of both, each at its own level.
    const u32 heard = listenerMask & CAuListener::MotionMask();
    if (!heard || !buffer.pData || !buffer.uValidFrames) return;
    for (u32 p = 0; p < m_uSlotCount; ++p) {
        AU::IAuMotionDevice* device = m_pDevices[p];
        if (!device || !(heard & (1u << m_listeners[p]))) continue;
        device->MixVoice(buffer.pData, buffer.NumChannels(), buffer.uValidFrames,
                         ComputeVoiceLevel(instance, p));
    }
}

// Only the first active device in slot order matters, and the function returns there. The stamp is
// refreshed when none is held yet or when at least AU_MOTION_POLL_FRAMES have passed. For example,
// with stamp 100, frame 105 keeps it and frame 109 replaces it; the unsigned difference survives
// frame wrap.
void CAuMotionDeviceMgr::PollDevices(u32 audioFrame) noexcept {
    for (u32 p = 0; p < m_uSlotCount; ++p) {
        if (!m_pDevices[p] || !m_pDevices[p]->IsActive()) continue;
        if (!m_bStamped || audioFrame - m_uFrameStamp >= AU_MOTION_POLL_FRAMES) {
            m_uFrameStamp = audioFrame;
            m_bStamped = true;
        }
        return;
    }
}

void CAuMotionDeviceMgr::RenderDevices() noexcept {
    for (u32 p = 0; p < m_uSlotCount; ++p)
        if (m_pDevices[p]) m_pDevices[p]->Render();
}

void CAuMotionDeviceMgr::Update() noexcept {
    for (u32 p = 0; p < m_uSlotCount; ++p)
        if (m_pDevices[p]) m_pDevices[p]->Update();
}

bool CAuMotionDeviceMgr::CaptureName(const wchar_t* name, u32 player, wchar_t* out, u32 capacity) noexcept {
    if (!name || !name[0] || player >= AU_NUM_MOTION_PLAYERS) return false;
    const size_t length = wcslen(name);
    // Two inserted characters plus the terminator must fit, so with capacity 512 the name can be
    // at most 509 characters.
    if (length + 3 > capacity) return false;
    // Where a secondary output gets its digit: before the last full stop after the first
    // character, else in front.
    size_t stem = 0;
    // Scans from the end down to index 1. For example, "out.wav" for player 2 finds stem 3 and
    // gives "outm2.wav", while ".wav" gives stem 0 and "m2.wav".
    for (size_t i = length; i-- > 1;)
        if (name[i] == L'.') {
            stem = i;
            break;
        }
    wmemcpy(out, name, stem);
    out[stem] = L'm';
    out[stem + 1] = wchar_t(L'0' + player);
    // Copies the tail from the full stop onward, including the terminating zero.
    wmemcpy(out + stem + 2, name + stem, length - stem + 1);
    return true;
}

void CAuMotionDeviceMgr::StartCapture(const wchar_t* name) noexcept {
    wchar_t own[kMaxCaptureName];
    for (u32 p = 0; p < m_uSlotCount; ++p)
        if (m_pDevices[p] && CaptureName(name, p, own, kMaxCaptureName)) m_pDevices[p]->StartCapture(own);
}

void CAuMotionDeviceMgr::StopCapture() noexcept {
    for (u32 p = 0; p < m_uSlotCount; ++p)
        if (m_pDevices[p]) m_pDevices[p]->StopCapture();
}

// The devices are only stopped here. They remain in their slots until Destroy.
void CAuMotionDeviceMgr::Term() noexcept {
    for (u32 p = 0; p < m_uSlotCount; ++p)
        if (m_pDevices[p]) m_pDevices[p]->Stop();
}

void CAuMotionDeviceMgr::Destroy() {
    for (u32 p = 0; p < AU_NUM_MOTION_PLAYERS; ++p)
        if (AU::IAuMotionDevice* device = m_pDevices[p]) {
            m_pDevices[p] = nullptr;
            device->Term(&CAuLowerEngine::PluginAllocator());
        }
    // Clears the mask and the slot count, which also sets g_bMotionDevicesPresent to false.
    Recompute();
    if (CAuLowerEngine::MotionDeviceMgr() == this) CAuLowerEngine::SetMotionDeviceMgr(nullptr);
    if (s_pInstance == this) s_pInstance = nullptr;
    // The destructor runs explicitly because the object was built with placement new. The manager
    // must not be touched after the Free.
    this->~CAuMotionDeviceMgr();
    AU::MemoryMgr::Free(g_LEngineDefaultPoolId, this);
}
