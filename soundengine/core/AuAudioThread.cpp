// The audio thread "AU::EventManager", its pass over the queued messages and the frames, the
// output-device check, and the suspended mode with its pacing thread "AU Suspended".
#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuEngineTrace.h"
#include "core/AuListener.h"
#include "core/AuMotionDeviceMgr.h"
#include "core/AuOutputTiming.h"
#include "core/AuPositionRepository.h"
#include "core/AuSoundEngineInternal.h"
#include "core/AuThreads.h"
#include "voices/AuLowerEngine.h"

#include <algorithm>

namespace {

// A sink restore is tried only when the frame counter is a multiple of this, so at frames 0, 32,
// 64 and so on, while a restore is pending and the engine is not suspended.
constexpr u32 kRestorePeriodFrames = 32;
// Caps the buffers a suspended pass renders, so a long gap causes no burst: 100 ms since the last
// render with 10 ms buffers gives 10, which is clamped to 2.
constexpr u32 kMaxSuspendedBuffers = 2;
// Passes per second the device time-out assumes when it counts passes without a render.
constexpr u32 kPassesPerSecond = 60;

u64 PerfNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<u64>(now.QuadPart);
}

// Returns 0 when the tick rate is not positive. NumBuffersToRender then yields no buffers, and the
// device time-out's time test can never pass.
f64 MsSince(u64 stamp) {
    return g_fPerfCountsPerMs > 0.0f ? static_cast<f64>(PerfNow() - stamp) / g_fPerfCountsPerMs : 0.0;
}

// Passed to CreateNamedThread with the manager as its context. It stores the thread ID it receives
// on the manager.
void RegisterAudioThread(DWORD threadId, void* self) {
    static_cast<CAuAudioMgr*>(self)->SetAudioThreadId(threadId);
}

} // namespace

// Fails if a thread already exists. The wake event is installed before the thread starts because
// its loop waits on it. The render stamp is reset so the device time-out counts from the start. If
// creation fails, the event is cleared again.
AURESULT CAuAudioMgr::StartAudioThread(const AuThreadProperties& properties, HANDLE wakeEvent) {
    if (m_hAudioThread) return AuResultFail;
    m_audioThreadProperties = properties;
    m_bStopAudioThread.store(false, std::memory_order_release);
    SetWakeEvent(wakeEvent);
    m_uLastRenderStamp = PerfNow();
    CreateNamedThread(&CAuAudioMgr::AudioThreadProc, this, properties, &m_hAudioThread, "AU::EventManager",
                      &RegisterAudioThread, this);
    if (!m_hAudioThread) {
        SetWakeEvent(nullptr);
        return AuResultFail;
    }
    return AuResultSuccess;
}

// The pacing thread is joined first so it wakes nothing during shutdown. The stop flag is stored
// before WakeUp, so the woken loop sees it at once instead of after its time-out.
void CAuAudioMgr::StopAudioThread() {
    EndSuspendedPacing();
    if (!m_hAudioThread) return;
    m_bStopAudioThread.store(true, std::memory_order_release);
    WakeUp();
    WaitForSingleObject(m_hAudioThread, INFINITE);
    CloseHandle(m_hAudioThread);
    m_hAudioThread = nullptr;
    SetWakeEvent(nullptr);
}

DWORD WINAPI CAuAudioMgr::AudioThreadProc(void* self) {
    auto* mgr = static_cast<CAuAudioMgr*>(self);
    srand(static_cast<unsigned>(_time64(nullptr)));
    bool comHere = false;
    if (!AuSoundEngineInternal::ComInitializedByEngine())
        comHere = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    {
        CAuMainLock lock;
        CAuLowerEngine::StartOutputs();
    }
    // Starts out as signalled so that the first iteration runs a pass immediately.
    DWORD waited = WAIT_OBJECT_0;
    while (!mgr->m_bStopAudioThread.load(std::memory_order_acquire)) {
        // A failed or abandoned wait skips the pass, but the loop waits again. The time-out is
        // read fresh under the lock on every iteration.
        if (waited == WAIT_OBJECT_0 || waited == WAIT_TIMEOUT) mgr->Perform();
        u32 timeout;
        {
            CAuMainLock lock;
            timeout = CAuLowerEngine::GetWaitTimeout();
        }
        waited = WaitForSingleObject(mgr->m_hWakeEvent.load(std::memory_order_acquire), timeout);
    }
    // Writers run their own passes from here on.
    mgr->SetAudioThreadId(0);
    if (comHere) CoUninitialize();
    return 0;
}

// Suspended without rendering, the result is 1. Suspended with rendering, the elapsed time is
// divided by the buffer length and truncated: 25 ms with 10 ms buffers gives 2, and 7 ms gives 0,
// so that pass only handles messages.
u32 CAuAudioMgr::NumBuffersToRender() noexcept {
    if (!CAuLowerEngine::IsSuspended()) return CAuLowerEngine::GetNumBuffersToRender();
    if (!CAuLowerEngine::RenderWhileSuspended()) return 1;
    const f64 buffers = MsSince(m_uLastRenderStamp) / std::max(g_OutputTiming.uBufferMs, 1u);
    return std::min(static_cast<u32>(buffers), kMaxSuspendedBuffers);
}

// The whole pass holds the main lock. Messages, pending actions, listeners, objects and voice
// starts run once more than buffers are rendered: with 2 buffers they run 3 times, the last time
// hitting the break. The managers get the counter plus one, while the renderer gets the counter
// itself.
void CAuAudioMgr::Perform() noexcept {
    CAuMainLock lock;
    AuTrace("pass");
    u32 buffers = NumBuffersToRender();
    // Captured before the loop counts buffers down to 0.
    const bool rendered = buffers != 0;
    IAuVoiceGraph* voices = CAuLowerEngine::VoiceGraph();
    for (;;) {
        AuTrace("messages");
        ProcessMsgQueue();
        AuTrace("pending actions");
        ProcessPendingList();
        AuTrace("listeners");
        CAuListener::UpdateChanged();
        AuTrace("game objects");
        if (g_pRegistryMgr) g_pRegistryMgr->UpdateObjects();
        if (voices && voices->HasVoicesToStart()) {
            AuTrace("start voices");
            voices->StartPendingVoices();
        }
        if (buffers == 0) break;
        AuTrace("global callbacks");
        AuSoundEngineInternal::CallGlobalCallbacks(false);
        AuTrace("transitions and paths");
        if (g_pTransitionMgr) g_pTransitionMgr->ProcessTransitionsList(m_uFrameCounter + 1);
        if (g_pPathMgr) g_pPathMgr->ProcessPathsList(m_uFrameCounter + 1);
        AuTrace("limiters");
        if (voices) voices->UpdateLimiters();
        AuTrace("voice commands");
        if (voices) voices->ProcessVoiceCommands();
        AuTrace("modulators");
        if (g_pModulatorMgr) g_pModulatorMgr->ProcessModulators(m_uFrameCounter + 1);
        AuTrace("render");
        CAuLowerEngine::Perform(m_uFrameCounter);
        // The frame is done: what the instances' events schedule counts from the next one.
        ++m_uFrameCounter;
        AuTrace("instance events");
        if (voices) voices->ProcessInstanceEvents();
        if (g_pPositionRepository) g_pPositionRepository->UpdateTime(m_uFrameCounter);
        --buffers;
    }
    // Updated once per pass, after all of the pass's buffers.
    if (CAuMotionDeviceMgr* motion = CAuMotionDeviceMgr::Get(); motion && motion->HasDevices()) {
        AuTrace("motion devices");
        motion->Update();
    }
    CheckOutputDevice(rendered);
}

// A pass that rendered, or a suspension without rendering, resets the stamp and the pass count.
// Otherwise a loss needs both tests: with a 2000 ms time-out, more than 120 passes and more than
// 2000 ms. Both are then reset.
void CAuAudioMgr::CheckOutputDevice(bool rendered) noexcept {
    if (CAuLowerEngine::IsRestorePending() && !CAuLowerEngine::IsSuspended() &&
        m_uFrameCounter % kRestorePeriodFrames == 0) {
        AuTrace("restore sinks");
        CAuLowerEngine::TryRestoreSinks();
    }
    if (CAuLowerEngine::IsDeviceChangePending()) {
        AuTrace("device changed");
        CAuLowerEngine::OnDeviceChanged();
    }
    if (rendered || (CAuLowerEngine::IsSuspended() && !CAuLowerEngine::RenderWhileSuspended())) {
        m_uLastRenderStamp = PerfNow();
        m_uPassesWithoutRender = 0;
        return;
    }
    ++m_uPassesWithoutRender;
    if (m_uPassesWithoutRender > m_uDeviceTimeoutMs * kPassesPerSecond / 1000 &&
        MsSince(m_uLastRenderStamp) > m_uDeviceTimeoutMs) {
        AuTrace("device lost");
        CAuLowerEngine::OnDeviceChanged();
        m_uLastRenderStamp = PerfNow();
        m_uPassesWithoutRender = 0;
    }
}

// No pacing thread is started if suspension failed or no rendering is wanted. Otherwise the pacing
// thread uses the audio thread's properties.
AURESULT CAuAudioMgr::Suspend(bool renderWhileSuspended) {
    AURESULT result;
    {
        CAuMainLock lock;
        result = CAuLowerEngine::SetSuspended(true, renderWhileSuspended);
    }
    if (result != AuResultSuccess || !renderWhileSuspended) return result;
    // Set before the thread exists, so its loop does not exit on its first check.
    m_bPacing.store(true, std::memory_order_release);
    CreateNamedThread(&CAuAudioMgr::SuspendedThreadProc, this, m_audioThreadProperties, &m_hSuspendedThread,
                      "AU Suspended");
    if (!m_hSuspendedThread) {
        m_bPacing.store(false, std::memory_order_release);
        return AuResultFail;
    }
    return AuResultSuccess;
}

// The pacing thread is joined, then the audio thread is woken so a pass runs at once. The result
// of SetSuspended is returned.
AURESULT CAuAudioMgr::WakeupFromSuspend() {
    AURESULT result;
    {
        CAuMainLock lock;
        result = CAuLowerEngine::SetSuspended(false, true);
    }
    EndSuspendedPacing();
    WakeUp();
    return result;
}

// Clearing the flag ends the loop after its current Sleep, so the join can take up to one buffer
// period.
void CAuAudioMgr::EndSuspendedPacing() {
    if (!m_hSuspendedThread) return;
    m_bPacing.store(false, std::memory_order_release);
    WaitForSingleObject(m_hSuspendedThread, INFINITE);
    CloseHandle(m_hSuspendedThread);
    m_hSuspendedThread = nullptr;
}

// Wakes the audio thread once per buffer period, which is where NumBuffersToRender measures its
// elapsed time.
DWORD WINAPI CAuAudioMgr::SuspendedThreadProc(void* self) {
    auto* mgr = static_cast<CAuAudioMgr*>(self);
    while (mgr->m_bPacing.load(std::memory_order_acquire)) {
        Sleep(g_OutputTiming.uBufferMs);
        mgr->WakeUp();
    }
    return 0;
}
