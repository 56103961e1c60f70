// The MIDI steps of the music: the router of each play, stepped by its sequencer over the same
// samples as the music clock, which gathers its clips' events and routes them; and the engine's
// handler, stepped once per audio frame whether or not music plays, which routes the delayed
// events of the contexts registered with it.
#pragma once

#include "music/AuMidiRouter.h"

#include <windows.h>

// One per CAuMusicSequencer. [audio thread]
class CAuMusicMidiRouter final : public MidiRouterBase {
public:
    // One frame: `samples` of the music clock at `speed`. The clips' events are gathered, every
    // offset is divided by the speed (half away from zero) and the queue is routed.
    void NextFrame(u32 samples, f32 speed) noexcept;
    // A starting clip takes over its target from the stopped clips that drove it (sustain off and
    // note-offs for their notes) and chases its own controllers up to its first event.
    void OnClipStart(const AuMidiQueuedEvent& queued, AuMidiQueue& queue) noexcept override;

    u64 FramesAdvanced() const { return m_uFrames; }
    u64 SamplesAdvanced() const { return m_uSamples; }
    f32 Speed() const { return m_fSpeed; }

private:
    u64 m_uFrames = 0;
    u64 m_uSamples = 0;
    f32 m_fSpeed = 1.0f;
};

// A context of the engine-wide handler: events posted after delays in milliseconds, each counted
// from the one before it. Default pool; the handler does not count it while it is listed.
class CAuMidiDelayedCtx final : public CAuMidiCtx {
public:
    // Null without memory.
    static CAuMidiDelayedCtx* Create(CAuRegisteredObj* gameObj, AuPlayingID playingID) noexcept;
    // Appended after the events already pending; 2 without memory.
    AURESULT AddEvent(AuMidiEvent event, f64 delayMs) noexcept;
    void GatherFrame(AuMidiQueue& queue, u32 samples) noexcept override;
    MidiRouterBase* Router() noexcept override;
    void SetFinished(bool finished) { m_bFinished = finished; }
    bool IsFinished() const { return m_bFinished; }
    u32 NumPending() const { return m_pending.Count(); }

private:
    struct Pending {
        AuMidiEvent event;
        f64 fDelayMs;
    };
    CAuMidiDelayedCtx(CAuRegisteredObj* gameObj, AuPlayingID playingID) noexcept;
    ~CAuMidiDelayedCtx() override = default;
    friend class CAuMidiCtx;

    AuPoolList<Pending> m_pending;
    bool m_bFinished = false;
};

// The engine-wide handler: made and destroyed with the music engine.
class MidiHandler final : public MidiRouterBase {
public:
    // The singleton, made when there is none; null without memory.
    static MidiHandler* Create() noexcept;
    static MidiHandler* Instance() noexcept;
    // The game's thread, holding no lock: stops taking events and waits until the audio thread has
    // stopped every registered context; returns at once when the audio thread counts no frame
    // during a wait (it does not run).
    static void Terminate() noexcept;
    // The singleton's end: contexts still registered are stopped here. Under g_csMain or alone.
    static void Destroy() noexcept;

    // [audio thread] One frame: the due events of every listed context are routed; once
    // terminating, every context is stopped and the waiting Terminate is woken.
    void ProcessFrame(u32 frameSamples) noexcept;
    // [audio thread or under g_csMain] Listing; the last context to leave a terminating handler
    // wakes Terminate.
    void RegisterContext(CAuMidiCtx* context) noexcept;
    void UnregisterContext(CAuMidiCtx* context) noexcept;

    u64 FramesAdvanced() const { return m_uFrames; }
    bool IsTerminating() const { return m_bTerminating; }

private:
    MidiHandler() noexcept = default;
    ~MidiHandler() override = default;
    // Asks each listed context to stop and lets go of it.
    void StopContexts() noexcept;

    u64 m_uFrames = 0;
    bool m_bTerminating = false;
    bool m_bDrained = false;
};
