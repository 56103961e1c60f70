/*
 * Drives MIDI contexts frame by frame: the router of a play and the engine-wide handler each walk
 * their linked contexts, let each one gather its frame's events into one queue, and process that
 * queue. The router also rescales offsets from music time to output samples. When a clip starts,
 * the router cuts the stopped clips on its target and replays the clip's controllers. Delayed
 * contexts hold events with chained millisecond delays and post the ones that fall within the
 * frame. The handler is a singleton: Terminate waits for the audio thread to drain it, and Destroy
 * stops whatever remains, both coordinated through g_csMain, s_lock and an auto-reset event.
 */
#include "music/AuMidiHandler.h"

#include "core/AuOutputTiming.h"
#include "core/AuThreads.h"
#include "music/AuMidiClipCtx.h"

#include <cmath>
#include <new>

namespace {

// The handler's process-wide companions. The singleton and the flags are written under g_csMain
// (Create and Destroy on the game's thread, ProcessFrame on the audio thread); the event wakes
// Terminate, which waits holding no lock.
MidiHandler* s_pHandler = nullptr;
HANDLE s_hDrained = nullptr;
bool s_bActive = false;
CRITICAL_SECTION s_lock;
bool s_bLockMade = false;

// Terminate lets the audio thread this long between checks that it still counts frames.
constexpr DWORD kTermWaitMs = 200;

// Falls back to the default rate while output timing reports 0.
u32 SampleRate() {
    return g_OutputTiming.uSampleRate ? g_OutputTiming.uSampleRate : AU_DEFAULT_SAMPLE_RATE;
}

// Rounds half away from zero and clamps: -3.2 gives 0, 10.5 gives 11, and anything past the u32
// range gives its maximum.
u32 RoundedOffset(f64 samples) {
    const f64 at = std::round(samples);
    return at <= 0.0 ? 0 : at >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(at);
}

} // namespace

// ---- the router of a play ----

void CAuMusicMidiRouter::NextFrame(u32 samples, f32 speed) noexcept {
    ++m_uFrames;
    m_uSamples += samples;
    m_fSpeed = speed;
    AuMidiQueue queue;
    // Reading may end a clip (its stop drops its own reference): each is held while it reads and
    // its successor is held before it is let go.
    CAuMidiCtx* context = m_pFirstContext;
    if (context) context->AddRef();
    while (context) {
        context->GatherFrame(queue, samples);
        CAuMidiCtx* next = context->pNextInRouter;
        if (next) next->AddRef();
        context->Release();
        context = next;
    }
    // The events were placed on the music clock; the voices count output samples.
    const f64 factor = speed > 0.0f && std::isfinite(speed) ? speed : 1.0f;
    if (factor != 1.0)
        for (AuMidiQueuedEvent* node = queue.pHead; node; node = node->pNext)
            node->uOffset = RoundedOffset(node->uOffset / factor);
    ProcessQueue(queue, RoundedOffset(samples / factor));
}

void CAuMusicMidiRouter::OnClipStart(const AuMidiQueuedEvent& queued, AuMidiQueue& queue) noexcept {
    auto* starting = dynamic_cast<CAuMidiClipCtx*>(queued.pContext);
    if (!starting || !starting->Target()) return;
    const i32 offset = queued.uOffset > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<i32>(queued.uOffset);
    for (CAuMidiCtx* context = m_pFirstContext; context;) {
        CAuMidiCtx* next = context->pNextInRouter;
        auto* other = dynamic_cast<CAuMidiClipCtx*>(context);
        // Each stopped clip on the same target is cut where the new one starts: its queued events
        // are dropped, sustain is released on every channel, and then all its notes are turned
        // off.
        if (other && other != starting && other->IsStopped() && other->Target() == starting->Target()) {
            other->AddRef();
            queue.RemoveContext(other);
            for (u8 channel = 0; channel < AU_MIDI_CHANNELS; ++channel)
                RouteEvent(other, AuMidiEvent{AU_MIDI_CONTROL_CHANGE, channel, AU_MIDI_CC_SUSTAIN, 0}, offset,
                           false, false);
            AllNotesOff(other, 0x7FFFFFFF, AU_MIDI_ANY, offset);
            // other is still held here, so the walk goes on from its link as it stands after the
            // stop, not from the one read before.
            next = other->pNextInRouter;
            other->Release();
        }
        context = next;
    }
    // The start event's index comes from the low bits of the queued flags, and the starting clip's
    // last value of each controller before that event is replayed at its start offset.
    starting->ChaseControllers(queued.uFlags & AU_MIDI_INDEX_MASK, [&](const AuMidiEvent& event) {
        RouteEvent(starting, event, offset, false, false);
    });
}

// ---- the handler's contexts ----

CAuMidiDelayedCtx* CAuMidiDelayedCtx::Create(CAuRegisteredObj* gameObj, AuPlayingID playingID) noexcept {
    void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuMidiDelayedCtx));
    if (!block) return nullptr;
    // The context is built in place in a pool block; when the pending list cannot be set up, its
    // own Release takes it down and null is returned.
    auto* context = new (block) CAuMidiDelayedCtx(gameObj, playingID);
    if (context->m_pending.Init(0, AuPoolList<Pending>::kNoMaximum) != AuResultSuccess) {
        context->Release();
        return nullptr;
    }
    return context;
}

CAuMidiDelayedCtx::CAuMidiDelayedCtx(CAuRegisteredObj* gameObj, AuPlayingID playingID) noexcept
    : CAuMidiCtx(gameObj, playingID, nullptr, 0) {}

AURESULT CAuMidiDelayedCtx::AddEvent(AuMidiEvent event, f64 delayMs) noexcept {
    // The negated comparison turns away NaN along with negative delays; infinite delays are
    // refused too.
    if (!(delayMs >= 0.0) || !std::isfinite(delayMs)) return AuResultInvalidParameter;
    return m_pending.AddLast(Pending{event, delayMs}) ? AuResultSuccess : AuResultFail;
}

MidiRouterBase* CAuMidiDelayedCtx::Router() noexcept {
    return MidiHandler::Instance();
}

void CAuMidiDelayedCtx::GatherFrame(AuMidiQueue& queue, u32 samples) noexcept {
    if (m_bFinished || samples == 0) return;
    // Each delay counts from the event before it. For example, at 48000 Hz a 1024-sample frame
    // covers 21.33 ms; delays of 5, 10 and 10 post the first two at offsets 240 and 720 and leave
    // the third with 3.67 ms.
    const f64 perMs = SampleRate() * 0.001;
    f64 remaining = samples / perMs;
    f64 time = 0.0;
    u32 index = 0;
    while (Pending* first = m_pending.First()) {
        // An event due exactly at the frame's end waits for the next frame and is posted there at
        // offset 0.
        if (first->fDelayMs >= remaining) {
            // It lies past this frame: what the frame covered is taken off its delay.
            first->fDelayMs -= remaining;
            return;
        }
        remaining -= first->fDelayMs;
        time += first->fDelayMs;
        const AuMidiEvent event = first->event;
        m_pending.RemoveFirst([](const Pending&) { return true; });
        PostEvent(queue, event, RoundedOffset(time * perMs), index++, false, false);
    }
}

// ---- the engine-wide handler ----

MidiHandler* MidiHandler::Create() noexcept {
    if (s_pHandler) return s_pHandler;
    void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(MidiHandler));
    if (!block) return nullptr;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event) {
        AU::MemoryMgr::Free(g_DefaultPoolId, block);
        return nullptr;
    }
    // The lock is made only once and never deleted, so a handler created again after Destroy
    // reuses it.
    if (!s_bLockMade) {
        InitializeCriticalSection(&s_lock);
        s_bLockMade = true;
    }
    s_hDrained = event;
    s_pHandler = new (block) MidiHandler();
    s_bActive = true;
    return s_pHandler;
}

MidiHandler* MidiHandler::Instance() noexcept {
    return s_pHandler;
}

void MidiHandler::Terminate() noexcept {
    MidiHandler* handler = nullptr;
    {
        CAuMainLock lock;
        handler = s_pHandler;
        if (!handler) return;
        // From here on, ProcessFrame stops gathering and drains the contexts on its next frame.
        handler->m_bTerminating = true;
    }
    for (;;) {
        u64 frames = 0;
        {
            CAuMainLock lock;
            if (handler->m_bDrained || !handler->m_pFirstContext) return;
            frames = handler->m_uFrames;
        }
        // One set before this wait is kept by the auto-reset event.
        if (WaitForSingleObject(s_hDrained, kTermWaitMs) == WAIT_TIMEOUT) {
            CAuMainLock lock;
            // No frame during a whole wait: the audio thread does not run; Destroy stops them.
            if (handler->m_uFrames == frames) return;
        }
    }
}

void MidiHandler::Destroy() noexcept {
    MidiHandler* handler = s_pHandler;
    if (!handler) return;
    // The flag is set before the lock so that ProcessFrame takes its drain path, and s_lock keeps
    // that drain and this StopContexts from running at the same time.
    handler->m_bTerminating = true;
    EnterCriticalSection(&s_lock);
    handler->StopContexts();
    CloseHandle(s_hDrained);
    s_hDrained = nullptr;
    s_bActive = false;
    s_pHandler = nullptr;
    LeaveCriticalSection(&s_lock);
    handler->~MidiHandler();
    AU::MemoryMgr::Free(g_DefaultPoolId, handler);
}

void MidiHandler::RegisterContext(CAuMidiCtx* context) noexcept {
    if (!context || context->pListedBy) return;
    Register(context);
}

void MidiHandler::UnregisterContext(CAuMidiCtx* context) noexcept {
    if (!context || context->pListedBy != this) return;
    Unregister(context);
    // The last context leaving during termination wakes Terminate.
    if (m_bTerminating && !m_pFirstContext && s_bActive && s_hDrained) SetEvent(s_hDrained);
}

void MidiHandler::StopContexts() noexcept {
    // Each context is held through its stop and removal, and the loop ends once Unregister has
    // emptied the list.
    while (CAuMidiCtx* context = m_pFirstContext) {
        context->AddRef();
        if (auto* delayed = dynamic_cast<CAuMidiDelayedCtx*>(context)) delayed->SetFinished(true);
        if (context->Target()) StopTarget(context);
        Unregister(context);
        context->Release();
    }
}

void MidiHandler::ProcessFrame(u32 frameSamples) noexcept {
    // Counted on every call, draining included, which is how Terminate tells that the audio thread
    // still runs.
    ++m_uFrames;
    if (!m_bTerminating) {
        AuMidiQueue queue;
        for (CAuMidiCtx* context = m_pFirstContext; context; context = context->pNextInRouter) {
            auto* delayed = dynamic_cast<CAuMidiDelayedCtx*>(context);
            if (delayed && delayed->IsFinished()) continue;
            context->GatherFrame(queue, frameSamples);
        }
        ProcessQueue(queue, frameSamples);
        return;
    }
    // The drain runs once: the contexts are stopped under s_lock and Terminate is signalled, and
    // later frames only run Update.
    if (!m_bDrained) {
        EnterCriticalSection(&s_lock);
        StopContexts();
        if (s_bActive && s_hDrained) SetEvent(s_hDrained);
        m_bDrained = true;
        LeaveCriticalSection(&s_lock);
    }
    Update(frameSamples);
}
