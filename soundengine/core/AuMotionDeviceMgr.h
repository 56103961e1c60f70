// Motion devices: one force-feedback device per player, up to four, each fed by the voices its
// player's listener hears. Made in the lower-engine pool by the first motion message and driven by
// the audio frame; installed in the lower engine, which polls and renders it and destroys it at its
// Term. Audio thread only, under g_csMain.
#pragma once

#include "voices/AuLowerEngineSeams.h"
#include "voices/AuMotionFeed.h"
#include "voices/AuPositioning.h"

#include <AU/AuPluginTypes.h>

// The device ID that message 27 carries for a motion device (company 0).
constexpr u32 AU_MOTION_DEVICE_ID = 406;
// A device that found nothing active is polled again, but stamped at most once in this many frames.
constexpr u32 AU_MOTION_POLL_FRAMES = 9;

class CAuMotionDeviceMgr final : public IAuMotionDeviceMgr {
public:
    // The manager, made and installed when missing; null without memory.
    static CAuMotionDeviceMgr* GetOrCreate() noexcept;
    static CAuMotionDeviceMgr* Get() noexcept { return s_pInstance; }

    // Creates the player's device through the motion-device registry when the slot is empty: 1,
    // or the creation's failure (nothing kept then). A device that arrives during an output
    // capture starts its own. 31 for a player above 3.
    AURESULT AddPlayerDevice(u32 player, u32 companyID, u32 deviceID, void* initParams) noexcept;
    // Its motion output goes, then the device is stopped and destroyed.
    void RemovePlayerDevice(u32 player) noexcept;
    // A player above 3 or a listener above 7 is ignored.
    void SetMotionPlayerListener(u32 player, u32 listener) noexcept;
    void SetMotionPlayerVolume(u32 player, f32 volumeDb) noexcept;

    void CreateOutputs(u32 listenerMask) noexcept override;
    void MixVoice(const CAuPlaybackInstance& instance, u32 listenerMask,
                  const AuPipelineBuffer& buffer) noexcept override;
    // The voice's volume with its bus's, as a gain (0 below -740 dB), times its fader, then the
    // motion feed's level for that player.
    static f32 ComputeVoiceLevel(const CAuPlaybackInstance& instance, u32 player) noexcept;
    void PollDevices(u32 audioFrame) noexcept override;
    void RenderDevices() noexcept override;
    // Once per pass of the audio thread.
    void Update() noexcept;
    void StartCapture(const wchar_t* name) noexcept;
    void StopCapture() noexcept;
    bool HasDevices() override { return m_uDeviceMask != 0; }
    u32 PlayersOfListener(u32 listener) const noexcept override {
        return listener < AU_NUM_LISTENERS ? m_playerMasks[listener] : 0;
    }
    // The engine's Term, before anything else goes: every device stops.
    void Term() noexcept;
    // Destroys every device and the manager itself.
    void Destroy() override;

    AU::IAuMotionDevice* Device(u32 player) const {
        return player < AU_NUM_MOTION_PLAYERS ? m_pDevices[player] : nullptr;
    }
    u32 ListenerOf(u32 player) const { return player < AU_NUM_MOTION_PLAYERS ? m_listeners[player] : 0; }
    u32 DeviceMask() const { return m_uDeviceMask; }
    // The highest player with a device, plus one.
    u32 SlotCount() const { return m_uSlotCount; }
    bool HasStamp() const { return m_bStamped; }
    u32 FrameStamp() const { return m_uFrameStamp; }
    // The device's own capture name: "m" and the player inserted before the extension.
    static bool CaptureName(const wchar_t* name, u32 player, wchar_t* out, u32 capacity) noexcept;

private:
    CAuMotionDeviceMgr() noexcept;
    void Recompute() noexcept;
    void DestroyDevice(u32 player) noexcept;

    static CAuMotionDeviceMgr* s_pInstance;

    AU::IAuMotionDevice* m_pDevices[AU_NUM_MOTION_PLAYERS] = {};
    u8 m_listeners[AU_NUM_MOTION_PLAYERS] = {};
    u8 m_playerMasks[AU_NUM_LISTENERS] = {};
    u32 m_uFrameStamp = 0;
    bool m_bStamped = false;
    u8 m_uDeviceMask = 0;
    u8 m_uSlotCount = 0;
};
