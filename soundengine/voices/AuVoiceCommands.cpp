/*
 * Turns queued voice commands into voice contexts and carries them through each audio frame.
 * QueueCommand stamps each record with the change counter; StartPendingVoices creates a voice for
 * each pending play and either connects it to the busses and the live list at once or parks it on
 * the waiting list while its source buffers. ExecuteVoiceCommands then walks the queue one stamp
 * group at a time: it starts waiting voices only when no play of the group still buffers, and it
 * applies other commands once their voice is live. AdvanceWaitingVoices counts start delays down
 * on waiting voices, and RenderVoices pulls, mixes and retires live voices. A destroyed voice ends
 * its instance when the instance is left holding no voice.
 */
#include "voices/AuVoiceCommands.h"

#include "core/AuLog.h"
#include "core/AuOutputTiming.h"
#include "voices/AuInstanceMgr.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuPitchNode.h"
#include "voices/AuSourceBase.h"
#include "voices/AuVoiceContext.h"

#include <cmath>
#include <cstring>
#include <new>

namespace {

// The stop reason an instance receives when no voice could be made for it.
constexpr u32 kVoiceFailedReason = 0;

// Both play kinds create a voice; every other kind acts only on a voice that already exists.
bool IsPlay(const AuVoiceCommandRecord& command) {
    return command.Kind() == AuVoiceCommand_Start || command.Kind() == AuVoiceCommand_StartPaused;
}

// Written and read on the audio thread only (Init before it starts).
u32 s_uChangeCounter = 0;

// An instance stopped before its voice was made plays nothing.
bool StoppedBeforeStart(const CAuPlaybackInstance& instance) {
    return instance.IsStopped() && !instance.Voice();
}

// The output samples the voice's source has still to play; false for a source that loops for ever
// or whose rate is not known.
bool RemainingOutputSamples(const CAuVoiceContext& voice, const CAuPlaybackInstance& instance, u32& samples) {
    const CAuSourceBase* source = voice.Source();
    const u32 mediaRate = instance.GetMediaFormat().uSampleRate;
    // A RemainingLoops of 0 marks endless looping, and a zero rate on either side would make the
    // speed below divide by zero.
    if (!source || source->RemainingLoops() == 0 || mediaRate == 0 || g_OutputTiming.uSampleRate == 0)
        return false;
    const u64 position = source->Position();
    const u64 total = source->TotalSamples();
    u64 media = total > position ? total - position : 0;
    // With several passes left, the count is the rest of the current pass up to LoopEnd inclusive,
    // plus the whole passes in between, plus the last pass from LoopStart to the end. Example:
    // total 1000, position 100, loop 200..599, 3 loops give 500 + 1*400 + 800 = 1700 media
    // samples.
    if (source->RemainingLoops() > 1) {
        const u64 start = source->LoopStart(), end = u64{source->LoopEnd()} + 1;
        media = (end > position ? end - position : 0) + (source->RemainingLoops() - 2u) * (end - start) +
                (total > start ? total - start : 0);
    }
    // What the pitch node holds of the source has not been heard yet either.
    media += voice.Pitch().HeldFrames();
    // Pitch is in cents, so exp2(cents/1200) is the rate ratio. Example: media and output both at
    // 48000 Hz with pitch +1200 give a speed of 2, so 1700 media samples become 1700/2 + 0.5 =
    // 850.5, truncated to 850.
    const f64 speed = f64(mediaRate) / g_OutputTiming.uSampleRate * std::exp2(f64(instance.Pitch()) / 1200.0);
    const f64 out = f64(media) / speed + 0.5;
    // Clamped so that a very long remainder saturates instead of overflowing the cast.
    samples = out >= f64(UINT32_MAX) ? UINT32_MAX : static_cast<u32>(out);
    return true;
}

} // namespace

// Each increment starts a new stamp, so commands queued after it form a separate start group.
void IncrementChangeCounter() noexcept {
    ++s_uChangeCounter;
}

u32 AuChangeCounter() noexcept {
    return s_uChangeCounter;
}

AURESULT CAuVoiceCommands::Init(u32 entries) {
    // Stamps begin again from 0 for a fresh queue.
    s_uChangeCounter = 0;
    m_bPlayPending = false;
    return m_queue.Init(entries, AuPoolList<AuVoiceCommandRecord, &g_LEngineDefaultPoolId>::kNoMaximum);
}

void CAuVoiceCommands::Term() {
    // The next pointer is read before DestroyVoice frees the block that holds it; each destroy
    // disconnects the voice from the busses and may end its instance.
    while (m_pVoices) {
        CAuVoiceContext* voice = m_pVoices;
        m_pVoices = voice->NextVoice();
        DestroyVoice(voice);
    }
    m_uNumVoices = 0;
    // Waiting voices were never connected, but they still go through DestroyVoice, so their
    // instances end as well.
    while (m_pWaiting) {
        CAuVoiceContext* voice = m_pWaiting;
        m_pWaiting = voice->NextVoice();
        DestroyVoice(voice);
    }
    m_queue.Term();
    m_bPlayPending = false;
}

// Walks the whole waiting list on each call.
u32 CAuVoiceCommands::NumWaiting() const {
    u32 count = 0;
    for (CAuVoiceContext* voice = m_pWaiting; voice; voice = voice->NextVoice())
        ++count;
    return count;
}

CAuVoiceContext* CAuVoiceCommands::VoiceOf(const CAuPlaybackInstance* instance) noexcept {
    return instance ? static_cast<CAuVoiceContext*>(instance->Voice()) : nullptr;
}

// Marked, not removed: the instance may go while the queue is being walked.
void CAuVoiceCommands::ForgetInstance(const CAuPlaybackInstance* instance) noexcept {
    m_queue.ForEach([&](AuVoiceCommandRecord& command) {
        if (command.pInstance != instance) return;
        command.pInstance = nullptr;
        // The next RemoveAll takes the record out; until then VoiceOf returns no voice for its
        // null instance.
        command.bDrop = true;
    });
}

void CAuVoiceCommands::QueueCommand(CAuPlaybackInstance* instance, AuVoiceCommand command) noexcept {
    // The new record carries the current stamp and the kind in uWord without kVoiceReady, and it
    // is not dropped.
    if (!m_queue.AddLast({instance, AuChangeCounter(), static_cast<u32>(command), false})) {
        AuLog(AuLogLevel::Error, "Voice command %u lost: no memory", static_cast<u32>(command));
        // A play that is lost would leave its instance waiting for a voice for ever.
        if (command == AuVoiceCommand_Start || command == AuVoiceCommand_StartPaused) EndInstance(instance);
        return;
    }
    // Keeps HasVoicesToStart true until StartPendingVoices has run.
    if (command == AuVoiceCommand_Start || command == AuVoiceCommand_StartPaused) m_bPlayPending = true;
}

void CAuVoiceCommands::DestroyVoice(CAuVoiceContext* voice) noexcept {
    // Disconnected first, so the busses stop referring to the voice before its memory is freed.
    if (m_pBusses) m_pBusses->DisconnectVoice(*voice);
    CAuPlaybackInstance* instance = voice->Instance();
    // The instance is detached only if it still points at this voice; an instance that already
    // moved to another voice keeps it.
    if (instance && instance->Voice() == voice) instance->AttachVoice(nullptr);
    // The voice was placement-constructed in a pool block, so it is destroyed explicitly and the
    // block goes back to the same pool.
    voice->~CAuVoiceContext();
    AU::MemoryMgr::Free(g_LEngineDefaultPoolId, voice);
    // Every voice that goes takes its instance with it: the instance ends at the frame's end.
    if (instance && !instance->Voice()) EndInstance(instance);
}

// Without an instance manager the instance is told of its stop directly, with reason 0.
void CAuVoiceCommands::EndInstance(CAuPlaybackInstance* instance) noexcept {
    if (m_pInstances)
        m_pInstances->EndInstance(instance);
    else
        instance->OnStop(kVoiceFailedReason, 0);
}

bool CAuVoiceCommands::IsWaiting(const CAuVoiceContext* voice) const noexcept {
    for (CAuVoiceContext* v = m_pWaiting; v; v = v->NextVoice())
        if (v == voice) return true;
    return false;
}

// Unlinks the voice from the waiting list and clears its link; a voice not on the list is left as
// it is.
void CAuVoiceCommands::RemoveWaiting(CAuVoiceContext* voice) noexcept {
    CAuVoiceContext* previous = nullptr;
    for (CAuVoiceContext* v = m_pWaiting; v; previous = v, v = v->NextVoice()) {
        if (v != voice) continue;
        (previous ? previous->SetNextVoice(v->NextVoice()) : void(m_pWaiting = v->NextVoice()));
        v->SetNextVoice(nullptr);
        return;
    }
}

void CAuVoiceCommands::StartPendingVoices() noexcept {
    m_queue.ForEach([&](AuVoiceCommandRecord& command) {
        // Skips dropped records, non-play commands, and plays whose instance already has a voice,
        // for example a second play queued for the same instance.
        if (command.bDrop || !IsPlay(command) || command.pInstance->Voice()) return;
        // An instance stopped before its voice exists gets no voice: it ends now, and its play
        // goes.
        if (command.pInstance->IsStopped()) {
            EndInstance(command.pInstance);
            command.bDrop = true;
            return;
        }
        // A failed CreateVoice has already ended the instance, so only the command is marked here.
        if (CreateVoice(command) != AuResultSuccess) command.bDrop = true;
    });
    // Removes every dropped record in one pass, including those marked by ForgetInstance.
    m_queue.RemoveAll([](const AuVoiceCommandRecord& command) { return command.bDrop; });
    m_bPlayPending = false;
}

AURESULT CAuVoiceCommands::CreateVoice(AuVoiceCommandRecord& command) noexcept {
    CAuPlaybackInstance& instance = *command.pInstance;
    // The 16-byte aligned block is taken before the source, so a failed allocation never creates a
    // source.
    void* block = AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, sizeof(CAuVoiceContext), 16);
    CAuSourceBase* source = block ? AuCreateSource(&instance) : nullptr;
    if (!source) {
        if (block) AU::MemoryMgr::Free(g_LEngineDefaultPoolId, block);
        EndInstance(&instance);
        return AuResultFail;
    }
    auto* voice = new (block) CAuVoiceContext();
    const AURESULT attached = voice->AttachSource(source, true, true);
    // A buffering source parks the voice at the head of the waiting list; the command keeps no
    // kVoiceReady bit, so ExecuteVoiceCommands starts the voice later.
    if (attached == AuResultStillBuffering) {
        voice->SetNextVoice(m_pWaiting);
        m_pWaiting = voice;
        return AuResultSuccess;
    }
    if (attached != AuResultSuccess) {
        DestroyVoice(voice);
        EndInstance(&instance);
        return attached;
    }
    // On failure, ConnectVoice has already destroyed the voice.
    if (ConnectVoice(*voice, instance) != AuResultSuccess) return AuResultFail;
    // Marks the voice as live, so ExecuteVoiceCommands only has to apply the command.
    command.uWord |= AuVoiceCommandRecord::kVoiceReady;
    return AuResultSuccess;
}

AURESULT CAuVoiceCommands::ConnectVoice(CAuVoiceContext& voice, CAuPlaybackInstance& instance) noexcept {
    if (m_pBusses && m_pBusses->ConnectVoice(voice, instance) != AuResultSuccess) {
        DestroyVoice(&voice);
        return AuResultFail;
    }
    // At the end, in the order they connect.
    voice.SetNextVoice(nullptr);
    // Appending walks the list to its tail, so connecting costs time in proportion to the number
    // of live voices.
    if (!m_pVoices) {
        m_pVoices = &voice;
    } else {
        CAuVoiceContext* last = m_pVoices;
        while (last->NextVoice())
            last = last->NextVoice();
        last->SetNextVoice(&voice);
    }
    ++m_uNumVoices;
    // The instance learns that its voice exists but has not started yet.
    instance.SetVoiceActivity(CAuPlaybackInstance::kVoiceCreated);
    return AuResultSuccess;
}

AURESULT CAuVoiceCommands::StartVoice(CAuPlaybackInstance& instance, CAuVoiceContext& voice) noexcept {
    const AURESULT started = voice.Source() ? voice.Source()->StartOnce() : AuResultFail;
    // A source that still buffers leaves the voice on the waiting list for a later frame.
    if (started == AuResultStillBuffering) return started;
    RemoveWaiting(&voice);
    // Once the voice is off the waiting list, a failed start destroys it here, while a failed
    // connection has already destroyed it inside ConnectVoice.
    if (started != AuResultSuccess || ConnectVoice(voice, instance) != AuResultSuccess) {
        if (started != AuResultSuccess) DestroyVoice(&voice);
        return AuResultFail;
    }
    return AuResultSuccess;
}

void CAuVoiceCommands::Apply(CAuVoiceContext& voice, const AuVoiceCommandRecord& command) noexcept {
    switch (command.Kind()) {
    case AuVoiceCommand_Start:
        voice.Start();
        command.pInstance->SetVoiceActivity(CAuPlaybackInstance::kVoiceStarted);
        break;
    case AuVoiceCommand_StartPaused:
        // A paused start readies the voice and marks it started while keeping it silent.
        voice.Start();
        voice.Pause();
        command.pInstance->SetVoiceActivity(CAuPlaybackInstance::kVoiceStarted);
        break;
    case AuVoiceCommand_Pause:
        voice.Pause();
        break;
    case AuVoiceCommand_PauseAfterFrame:
        voice.PauseAfterFrame();
        break;
    case AuVoiceCommand_Resume:
        voice.Resume();
        break;
    case AuVoiceCommand_StopLooping:
        voice.StopLooping(command.pInstance);
        break;
    case AuVoiceCommand_Seek:
        voice.ApplySeek();
        break;
    // Unknown kinds are ignored, and the caller still drops the record.
    default:
        break;
    }
}

void CAuVoiceCommands::ExecuteVoiceCommands() noexcept {
    bool waitingGroup = false;
    bool blocked = false; // a command of the group stays: the ones after it wait behind it
    bool inGroup = false;
    u32 stamp = 0;
    // Starts the plays of every group first, so that a group that cannot start all waits.
    bool restart = true;
    // After a failed start, the rest of the walk is skipped, dropped records are removed, and the
    // walk starts again from the front; the loop ends once a full walk destroys nothing.
    while (restart) {
        restart = false;
        m_queue.ForEach([&](AuVoiceCommandRecord& command) {
            if (restart || command.bDrop || !IsPlay(command)) return;
            if (command.uWord & AuVoiceCommandRecord::kVoiceReady) return;
            CAuVoiceContext* voice = VoiceOf(command.pInstance);
            if (!voice || !IsWaiting(voice)) return;
            // The waiting voice of a stopped instance is left for AdvanceWaitingVoices, which
            // removes it along with its commands.
            if (StoppedBeforeStart(*command.pInstance)) return;
            const AURESULT started = voice->Source() ? voice->Source()->StartOnce() : AuResultFail;
            if (started == AuResultStillBuffering) return;
            if (started != AuResultSuccess) {
                command.bDrop = true;
                RemoveWaiting(voice);
                DestroyVoice(voice);
                restart = true;
            }
        });
        m_queue.RemoveAll([](const AuVoiceCommandRecord& command) { return command.bDrop; });
    }
    // A group waits while one of its plays still buffers; the others are connected together.
    m_queue.ForEach([&](AuVoiceCommandRecord& command) {
        // The counter only grows while records are queued, so a group's records sit together and a
        // change of stamp opens the next group.
        if (!inGroup || command.uStamp != stamp) {
            inGroup = true;
            stamp = command.uStamp;
            blocked = false;
            waitingGroup = false;
            // Scans the whole queue for a play of this group whose waiting voice still buffers.
            // Example: stamp 5 holds Start A (buffering) and Pause A, stamp 6 holds Start B
            // (ready); all of group 5 waits while B starts.
            m_queue.ForEach([&](const AuVoiceCommandRecord& other) {
                if (other.uStamp != stamp || !IsPlay(other) ||
                    (other.uWord & AuVoiceCommandRecord::kVoiceReady))
                    return;
                CAuVoiceContext* voice = VoiceOf(other.pInstance);
                if (voice && IsWaiting(voice) && voice->Source()->StartOnce() == AuResultStillBuffering)
                    waitingGroup = true;
            });
        }
        // blocked holds back the rest of the group behind a record that has to stay, which keeps
        // commands in their queued order.
        if (waitingGroup || blocked) return;
        if (IsPlay(command) && !(command.uWord & AuVoiceCommandRecord::kVoiceReady)) {
            CAuVoiceContext* voice = VoiceOf(command.pInstance);
            if (voice && IsWaiting(voice)) {
                if (StartVoice(*command.pInstance, *voice) == AuResultSuccess)
                    command.uWord |= AuVoiceCommandRecord::kVoiceReady;
                else
                    command.bDrop = true;
            }
        }
        if (command.bDrop) return;
        // A live voice takes the command and the record goes.
        if (command.uWord & AuVoiceCommandRecord::kVoiceReady) {
            if (CAuVoiceContext* voice = VoiceOf(command.pInstance)) Apply(*voice, command);
            command.bDrop = true;
            return;
        }
        // A play whose voice is not made or not yet startable keeps its place and holds back what
        // follows it in the group.
        if (IsPlay(command)) {
            blocked = true;
            return;
        }
        CAuVoiceContext* voice = VoiceOf(command.pInstance);
        // A non-play with no voice has nothing to act on and is dropped; one whose voice still
        // waits blocks the group until that voice starts.
        if (!voice) {
            command.bDrop = true;
        } else if (!IsWaiting(voice)) {
            Apply(*voice, command);
            command.bDrop = true;
        } else {
            blocked = true;
        }
    });
    m_queue.RemoveAll([](const AuVoiceCommandRecord& command) { return command.bDrop; });
}

void CAuVoiceCommands::AdvanceWaitingVoices(u16 frames) noexcept {
    CAuVoiceContext* voice = m_pWaiting;
    while (voice) {
        CAuVoiceContext* next = voice->NextVoice();
        CAuPlaybackInstance* instance = voice->Instance();
        // A stopped instance loses its queued commands and its waiting voice; destroying the voice
        // then ends the instance.
        if (StoppedBeforeStart(*instance) || instance->IsStopped()) {
            m_queue.RemoveAll(
                [&](const AuVoiceCommandRecord& command) { return command.pInstance == instance; });
            RemoveWaiting(voice);
            DestroyVoice(voice);
        } else if (!(instance->Flags() & CAuPlaybackInstance::kFlagStopping) && instance->StartDelay() >= 0) {
            f64 advance = frames;
            // A motion voice runs on its own shorter frame, so output frames are rescaled to its
            // frame size.
            if (instance->IsMotion()) advance = advance * AU_MOTION_VOICE_FRAMES / g_uNumSamplesPerFrame;
            // Pitch speeds the countdown up: at +1200 cents, 512 frames take 1024 off the delay.
            advance *= std::exp2(f64(instance->Pitch()) / 1200.0);
            instance->SetStartDelay(instance->StartDelay() - static_cast<i32>(std::lround(advance)));
        }
        voice = next;
    }
}

void CAuVoiceCommands::RenderVoices(bool render, u16 framesPerBuffer) noexcept {
    // One buffer of the voice into its outputs; whether the voice ended with it. A budget ends the
    // voice with this buffer, silent from the budget's sample on.
    constexpr u32 kNoBudget = ~u32{0};
    // Other states count as an end, except AuResultNoDataReady, which keeps the voice for the next
    // frame.
    const auto pull = [&](CAuVoiceContext& voice, u32 budget) {
        // A motion voice renders its own, shorter buffer.
        const CAuPlaybackInstance* playing = voice.Instance();
        const u16 frames = playing && playing->IsMotion() ? AU_MOTION_VOICE_FRAMES : framesPerBuffer;
        AuPipelineBuffer buffer;
        buffer.PrepareForVoicePass(frames);
        AURESULT state = voice.Pull(buffer, frames);
        if (state != AuResultDataReady && state != AuResultNoMoreData) return state != AuResultNoDataReady;
        // A voice stopped at a sample of this frame is silent from there on, and ends.
        if (budget != kNoBudget) {
            // Example: with a budget of 100 and 256 valid frames, frames 100..255 of each channel
            // are zeroed, and the voice reports that it ended.
            if (budget < buffer.uValidFrames)
                for (u32 c = 0; c < buffer.NumChannels(); ++c)
                    memset(buffer.GetChannel(c) + budget, 0, (buffer.uValidFrames - budget) * sizeof(f32));
            state = AuResultNoMoreData;
        }
        if (m_pBusses) m_pBusses->MixVoice(voice, buffer);
        voice.ReleaseBuffer();
        if (CAuPlaybackInstance* mixed = voice.Instance()) {
            mixed->SetVoiceActivity(CAuPlaybackInstance::kVoiceMixed);
            if (state == AuResultNoMoreData) mixed->SetVoiceActivity(CAuPlaybackInstance::kVoiceEnded);
            // A walk's instance hears, at the frame's end, how much is left after this frame.
            u32 left = 0;
            // The remaining time is reported only while data still flows, and only when the
            // instance accepts a report for this frame.
            if (state == AuResultDataReady && m_pInstances && mixed->WantsRemainingTime() &&
                RemainingOutputSamples(voice, *mixed, left) && mixed->TakeRemainingTimeReport(left))
                m_pInstances->QueueInstanceEvent(mixed, AuInstanceEvent::kRemainingTime, left, 0.0f);
        }
        return state == AuResultNoMoreData;
    };
    CAuVoiceContext* previous = nullptr;
    CAuVoiceContext* voice = m_pVoices;
    while (voice) {
        CAuVoiceContext* next = voice->NextVoice();
        // A stopped instance's voice is not heard again past the fall of its last buffer; the
        // fade of a stop with a time is done by then.
        const CAuPlaybackInstance* instance = voice->Instance();
        // A stopped instance's voice is treated as ended even if it still has data.
        bool ended = instance && instance->IsStopped();
        // A voice in its fall renders one unbudgeted buffer, skipping the readiness and frame
        // steps below, and goes once it or its instance ends.
        if (render && voice->TakeFall(ended)) {
            if (pull(*voice, kNoBudget)) ended = true;
            if (ended) {
                voice->Stop();
                (previous ? previous->SetNextVoice(next) : void(m_pVoices = next));
                --m_uNumVoices;
                DestroyVoice(voice);
            } else {
                voice->EndFrame();
                previous = voice;
            }
            voice = next;
            continue;
        }
        // A playing voice that is not ready asks its source again: success makes it renderable,
        // any result other than buffering stops it, and buffering waits one frame while rendering.
        if (!ended && !voice->IsReadyToRender() && voice->State() == CAuVoiceContext::kPlaying) {
            const AURESULT ready = voice->CheckSourceReady();
            if (ready == AuResultSuccess)
                voice->SetReadyToRender();
            else if (ready != AuResultStillBuffering)
                voice->Stop();
            else if (render)
                voice->WaitOneFrame(framesPerBuffer);
        }
        if (!ended && render && voice->IsReadyToRender() && voice->State() == CAuVoiceContext::kPlaying) {
            AuVoiceFrame frame;
            frame.uFrames = framesPerBuffer;
            voice->ApplyFrameBudget(frame);
            // What the frame's volume pass found; heard without filters until it ran.
            const AuVoiceLevels& levels = voice->MixState().levels;
            // A failed frame budget stops the voice, and the check below retires it.
            if (frame.eState == AuResultFail) {
                voice->Stop();
            } else if (voice->VoiceUpdate(frame, levels)) {
                // A budgeted frame passes its sample limit to pull, which silences the buffer from
                // there and ends the voice.
                ended = pull(*voice, frame.bBudgeted ? frame.uBudget : kNoBudget);
            } else if (frame.eState == AuResultNoMoreData || frame.bBudgeted) {
                // Stopped in a frame it does not render (virtual, or its start still ahead): it
                // ends unheard rather than with a later frame.
                ended = true;
            }
        }
        // Both ended voices and voices whose state reached stopped this frame are unlinked,
        // counted down and destroyed.
        if (ended || voice->State() == CAuVoiceContext::kStopped) {
            voice->Stop();
            (previous ? previous->SetNextVoice(next) : void(m_pVoices = next));
            --m_uNumVoices;
            DestroyVoice(voice);
        } else {
            // A voice that stays closes its frame and becomes the link that the next removal goes
            // through.
            voice->EndFrame();
            previous = voice;
        }
        voice = next;
    }
}
