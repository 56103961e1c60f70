/*
 * Routes MIDI channel events from contexts to the sounds of each context's target node,
 * sample-exactly within the audio frame. Contexts post events into an AuMidiQueue ordered by
 * offset, where restart and first marks rank events of equal offset. ProcessQueue drains that
 * queue through RouteEvent. RouteEvent turns each event into a MidiNoteState in its target entry's
 * list, which is sorted by offset; note-ons also enter a per-channel-and-note open bucket, where a
 * later note-off finds the note it closes. Update fires each state once it falls within the frame,
 * counts offsets down, applies controllers and parks note-offs whose voices still sound on a
 * releasing list until they fall silent. A refcounted CAuMidiNoteRecord ties one note's voices and
 * deferred plays together; when it ends early, a kForgotten mark stays behind so its late note-off
 * closes nothing newer.
 */
#include "music/AuMidiRouter.h"

#include "core/AuAudioMgr.h"
#include "core/AuOutputTiming.h"
#include "core/AuPlayingMgr.h"
#include "core/AuRegistryMgr.h"
#include "hierarchy/AuParameterNode.h"
#include "parameters/AuModulatorMgr.h"
#include "parameters/AuRTPCMgr.h"

#include <AU/MemoryMgr.h>

#include <new>

namespace {

// A zero-length linear transition: every stop, pause and resume here that uses it acts at once.
constexpr AuInstanceTransition kCut{0, AuCurveInterpolation_Linear};

// Channels at or above AU_MIDI_CHANNELS have no pedal bit, so their note-offs are never held back.
bool IsSustained(const AuMidiTargetEntry& entry, u8 channel) {
    return channel < AU_MIDI_CHANNELS && (entry.uSustainMask & (1u << channel));
}

// A voice stopped at a sample of this frame plays up to it and ends, at 0 with none of the frame;
// one cut at once (-1) stops now.
void StopVoiceAt(CAuPlaybackInstance& voice, i32 offset) noexcept {
    voice.StopAt(offset);
}

// Plays of the note still waiting for their delay never start. Their removal ends the actions,
// which leave the record's list: it is walked from a copy.
void DropDeferredPlays(CAuMidiNoteRecord& record, CAuNodeBase* target, CAuRegisteredObj* gameObj) noexcept {
    // Without the audio manager no pending item can be removed, so the deferred plays are left as
    // they are.
    if (!g_pAudioMgr) return;
    // Each pass takes at most 16 actions. The outer loop repeats while the stops shrink the
    // record's list, so a note with 40 deferred plays is cleared in three passes.
    CAuAction* deferred[16];
    while (record.NumDeferredPlays() > 0) {
        u32 count = 0;
        record.ForEachDeferredPlay([&](CAuAction* action) {
            if (count < 16) deferred[count++] = action;
        });
        // The count taken before the stops is what ends the loop when no removal shortens the
        // list; without it the walk would repeat forever.
        const u32 before = record.NumDeferredPlays();
        for (u32 i = 0; i < count; ++i)
            g_pAudioMgr->StopPendingItemsOfAction(deferred[i], target, gameObj);
        // Actions held elsewhere end later; they give the record back then.
        if (record.NumDeferredPlays() == before) break;
    }
}

// Takes `state`, which follows `previous` (null: it is the head), out of the entry's list.
void Unlink(AuMidiTargetEntry& entry, MidiNoteState* previous, MidiNoteState* state) {
    (previous ? previous->pNext : entry.pHead) = state->pNext;
    // When the removed state was the tail, the tail moves back to `previous`, which is null once
    // the list is empty.
    if (entry.pTail == state) entry.pTail = previous;
    // Update appends an unlinked state as the releasing list's new tail, which relies on this null
    // link.
    state->pNext = nullptr;
}

} // namespace

// ---- the queue ----

void AuMidiQueue::RemoveContext(const CAuMidiCtx* context) noexcept {
    AuMidiQueuedEvent* previous = nullptr;
    for (AuMidiQueuedEvent* node = pHead; node;) {
        AuMidiQueuedEvent* next = node->pNext;
        if (node->pContext == context) {
            (previous ? previous->pNext : pHead) = next;
            // The tail steps back as well, so a later append never follows a freed node.
            if (pTail == node) pTail = previous;
            // Each queued node holds the one context reference that PostEvent took; it is given
            // back with the node.
            node->pContext->Release();
            AU::MemoryMgr::Free(g_DefaultPoolId, node);
        } else {
            previous = node;
        }
        node = next;
    }
}

// Frees every node along with its context reference and leaves the queue empty.
void AuMidiQueue::Clear() noexcept {
    while (AuMidiQueuedEvent* node = pHead) {
        pHead = node->pNext;
        node->pContext->Release();
        AU::MemoryMgr::Free(g_DefaultPoolId, node);
    }
    pTail = nullptr;
    // With no marked events counted, PostEvent may again append events at an equal offset without
    // the ranked search.
    uMarked = 0;
}

// ---- the emitting context ----

CAuMidiCtx::CAuMidiCtx(CAuRegisteredObj* gameObj, AuPlayingID playingID, const u32* customWords,
                       u32 word) noexcept
    : m_pGameObj(gameObj), m_playingID(playingID), m_customWords{customWords ? customWords[0] : 0,
                                                                 customWords ? customWords[1] : 0,
                                                                 customWords ? customWords[2] : 0},
      m_uWord(word) {
    // The game object stays referenced for the context's whole life; the destructor gives the
    // reference back.
    if (m_pGameObj) m_pGameObj->AddRef();
}

CAuMidiCtx::~CAuMidiCtx() {
    // The context leaves its router's list first, so the router never walks a freed context.
    // SetTarget(nullptr) then drops the target reference.
    if (pListedBy) pListedBy->Unregister(this);
    SetTarget(nullptr);
    if (m_pGameObj) m_pGameObj->Release();
}

AURESULT CAuMidiCtx::Init() noexcept {
    // Init fails exactly when ResolveTarget yields nothing, so a context without a target reports
    // AuResultFail.
    return ResolveTarget() ? AuResultSuccess : AuResultFail;
}

void CAuMidiCtx::SetTarget(CAuParameterNode* target) noexcept {
    // Taking the new reference before giving up the old one keeps the node alive when the same
    // target is set again.
    if (target) target->AddRef();
    if (m_pTarget) m_pTarget->Release();
    m_pTarget = target;
}

void CAuMidiCtx::Release() noexcept {
    // At zero the context is destroyed in place and its block freed to the default pool rather
    // than deleted.
    if (--m_uRefCount != 0) return;
    this->~CAuMidiCtx();
    AU::MemoryMgr::Free(g_DefaultPoolId, this);
}

void CAuMidiCtx::OnStop() noexcept {
    MidiRouterBase* router = Router();
    // Only a context with a target and a router stops anything; StopTarget does the work.
    if (m_pTarget && router) router->StopTarget(this);
}

AURESULT CAuMidiCtx::PostEvent(AuMidiQueue& queue, AuMidiEvent event, u32 offset, u32 index, bool restart,
                               bool first) noexcept {
    // Only channel messages are taken: the status byte needs its top bit and must stay below 0xF0.
    // So 0x90 passes, while a data byte such as 0x40 or a system byte such as 0xF8 fails, and so
    // does any event once the context is closed.
    if (!(event.status & 0x80) || event.status >= 0xF0 || m_bClosed) return AuResultFail;
    auto* node =
        static_cast<AuMidiQueuedEvent*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuMidiQueuedEvent)));
    if (!node) return AuResultFail;
    // The low bits carry the index, clipped by AU_MIDI_INDEX_MASK; the two mark bits sit above
    // them.
    const u32 flags = (index & AU_MIDI_INDEX_MASK) | (restart ? AU_MIDI_MARK_RESTART : 0) |
                      (first ? AU_MIDI_MARK_FIRST : 0);
    *node = AuMidiQueuedEvent{this, event, offset, flags, nullptr};
    // The node keeps the context alive until ProcessQueue routes it or RemoveContext or Clear
    // drops it.
    AddRef();
    // Clips post in offset order: the common case appends, also at an equal offset when no event
    // carries a mark that could rank it.
    const bool marked = restart || first;
    // While any marked event has been posted, events of equal offset go through the ranked search
    // below.
    if (marked) ++queue.uMarked;
    // With the tail at offset 100, an event at 120 appends. An unmarked event at 100 also appends
    // when no marks are counted; one at 80 searches.
    if (!queue.pTail || queue.pTail->uOffset < offset ||
        (queue.pTail->uOffset == offset && !marked && queue.uMarked == 0)) {
        (queue.pTail ? queue.pTail->pNext : queue.pHead) = node;
        queue.pTail = node;
        return AuResultSuccess;
    }
    // The new node goes before the first node with a greater offset. At an equal offset it goes
    // ahead of a restart-marked node when it lacks that mark, and ahead of a node without the
    // first mark when it has it; otherwise it follows the events of its offset.
    AuMidiQueuedEvent* previous = nullptr;
    AuMidiQueuedEvent* at = queue.pHead;
    for (; at; previous = at, at = at->pNext) {
        if (at->uOffset > offset) break;
        if (at->uOffset == offset && (((at->uFlags & AU_MIDI_MARK_RESTART) && !restart) ||
                                      (!(at->uFlags & AU_MIDI_MARK_FIRST) && first)))
            break;
    }
    node->pNext = at;
    (previous ? previous->pNext : queue.pHead) = node;
    // Running off the end makes the new node the tail.
    if (!at) queue.pTail = node;
    return AuResultSuccess;
}

// ---- the note record ----

CAuMidiNoteRecord* CAuMidiNoteRecord::Create(const AuMidiEvent& event, CAuRegisteredObj* gameObj) noexcept {
    // The record is built by placement new in a default-pool block; its sound, voice and action
    // lists start with four slots each and have no maximum.
    void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuMidiNoteRecord));
    if (!block) return nullptr;
    auto* record = new (block) CAuMidiNoteRecord();
    if (record->m_sounds.Init(4, AuNoteRecord::kNoMaximum) != AuResultSuccess ||
        record->m_voices.Init(4, AuPoolList<AuMidiNoteVoice>::kNoMaximum) != AuResultSuccess ||
        record->m_actions.Init(4, AuPoolList<CAuAction*>::kNoMaximum) != AuResultSuccess) {
        // If any list fails to initialise, all three are terminated, the record is destroyed and
        // freed, and Create returns null.
        record->m_sounds.Term();
        record->m_voices.Term();
        record->m_actions.Term();
        record->~CAuMidiNoteRecord();
        AU::MemoryMgr::Free(g_DefaultPoolId, record);
        return nullptr;
    }
    record->m_event = event;
    record->m_pGameObj = gameObj;
    // The game object stays referenced until the last Release.
    if (gameObj) gameObj->AddRef();
    return record;
}

void CAuMidiNoteRecord::Release() noexcept {
    if (--m_uRefCount != 0) return;
    // At zero every sound node reference is given back. Each voice is detached from the record, so
    // none calls back into freed memory.
    m_sounds.ForEach([](AuNoteRecordEntry& entry) {
        if (entry.pNode) entry.pNode->Release();
    });
    m_voices.ForEach([](AuMidiNoteVoice& voice) { voice.pVoice->SetNoteVoices(nullptr); });
    m_sounds.Term();
    m_voices.Term();
    m_actions.Term();
    if (m_pGameObj) m_pGameObj->Release();
    this->~CAuMidiNoteRecord();
    AU::MemoryMgr::Free(g_DefaultPoolId, this);
}

void CAuMidiNoteRecord::End(i32 sample) noexcept {
    // The router's states may hold the last references.
    AddRef();
    // Once ended, a voice that a deferred play starts later is cut at once in OnVoiceStarted, and
    // Fire lets the note-off go without stopping or playing anything.
    m_bEnded = true;
    // Each voice plays up to `sample` of this frame and stops there.
    m_voices.ForEach([sample](AuMidiNoteVoice& voice) { StopVoiceAt(*voice.pVoice, sample); });
    DropDeferredPlays(*this, nullptr, m_pGameObj);
    // ForgetNote may free the states that held the last references, which is why the record holds
    // itself across this call.
    if (m_pRouter) m_pRouter->ForgetNote(this);
    Release();
}

void CAuMidiNoteRecord::OnVoiceStarted(CAuPlaybackInstance& instance) noexcept {
    // Its sound registered itself before it started the voice: a sound that plays its loop out on
    // note-off gives its voices their own note-off; the others stop at the note-off's sample.
    u8 mode = kModeStop;
    // The started voice's node key, or 0 when it has no node, is matched against the registered
    // sounds' node keys.
    const AuUniqueID node = instance.Node() ? instance.Node()->key : 0;
    m_sounds.ForEach([&](const AuNoteRecordEntry& sound) {
        if (sound.pNode && sound.pNode->key == node && sound.virtualBehaviour == kBehaviourPlayToEnd)
            mode = kModeNoteOff;
    });
    // One that cannot be listed, or that a play held elsewhere starts for a note already over, is
    // not left to sound: no note-off would stop it.
    if (m_bEnded || !m_voices.AddLast({&instance, mode})) {
        // The voice is detached before the cut, so it no longer points at this record.
        instance.SetNoteVoices(nullptr);
        instance.Stop(kCut, true);
    }
}

void CAuMidiNoteRecord::OnVoiceEnded(CAuPlaybackInstance& instance) noexcept {
    // Only the first matching entry is removed; OnVoiceStarted lists a voice at most once.
    m_voices.RemoveFirst([&](const AuMidiNoteVoice& voice) { return voice.pVoice == &instance; });
}

void CAuMidiNoteRecord::OnPlayDeferred(CAuAction& action) noexcept {
    // Held even when it cannot be listed: the action's end gives the reference back.
    m_actions.AddLast(&action);
    AddRef();
}

void CAuMidiNoteRecord::OnDeferredPlayGone(CAuAction& action) noexcept {
    // Gives back the reference from OnPlayDeferred, so this may free the record.
    m_actions.RemoveFirst([&](CAuAction* listed) { return listed == &action; });
    Release();
}

// ---- the router ----

MidiRouterBase::~MidiRouterBase() {
    // A null context with AU_MIDI_ANY matches every forgotten mark, so each entry's open buckets
    // lose all of them first.
    for (AuMidiTargetEntry& entry : m_entries)
        DropForgotten(entry, nullptr, AU_MIDI_ANY);
    // No note outlives its router: the voices of every note still sounding stop now.
    const auto free = [](MidiNoteState* state) {
        if (state->pRecord) {
            // The owner is cleared before the record's states go.
            state->pRecord->SetOwner(nullptr);
            state->pRecord->ForEachVoice([](AuMidiNoteVoice& voice) { voice.pVoice->Stop(kCut, true); });
            DropDeferredPlays(*state->pRecord, state->pTarget, state->pContext->GameObj());
        }
        FreeState(state);
    };
    // The entry lists are emptied head-first without unlinking one by one, since every state goes.
    for (AuMidiTargetEntry& entry : m_entries) {
        while (MidiNoteState* state = entry.pHead) {
            entry.pHead = state->pNext;
            free(state);
        }
    }
    m_entries.Term();
    while (MidiNoteState* state = m_pReleasingHead) {
        m_pReleasingHead = state->pNext;
        free(state);
    }
    m_pReleasingTail = nullptr;
    // Contexts still listed forget this router.
    while (CAuMidiCtx* context = m_pFirstContext) {
        m_pFirstContext = context->pNextInRouter;
        context->pNextInRouter = nullptr;
        // With pListedBy cleared, the context's destructor no longer calls Unregister on this
        // router once it is gone.
        context->pListedBy = nullptr;
    }
}

// Gives back each reference a state holds. Any of them may be null: a forgotten mark, for
// instance, has no record.
void MidiRouterBase::FreeState(MidiNoteState* state) noexcept {
    if (state->pRecord) {
        // The record leaves the router before its reference drops, since that Release may free it.
        state->pRecord->LeaveRouter();
        state->pRecord->Release();
    }
    if (state->pTarget) state->pTarget->Release();
    if (state->pContext) state->pContext->Release();
    AU::MemoryMgr::Free(g_DefaultPoolId, state);
}

void MidiRouterBase::Register(CAuMidiCtx* context) noexcept {
    // Pushes the context at the head; pListedBy is what the context's destructor uses to leave.
    context->pNextInRouter = m_pFirstContext;
    context->pListedBy = this;
    m_pFirstContext = context;
}

void MidiRouterBase::Unregister(CAuMidiCtx* context) noexcept {
    // Walking the links themselves removes a head and an inner node alike; a context that is not
    // listed leaves the list unchanged.
    for (CAuMidiCtx** link = &m_pFirstContext; *link; link = &(*link)->pNextInRouter) {
        if (*link == context) {
            *link = context->pNextInRouter;
            context->pNextInRouter = nullptr;
            context->pListedBy = nullptr;
            return;
        }
    }
}

// Finds the target's entry by a linear search. When there is none, it appends an empty one (no
// states, pedal clear, empty buckets); it returns null only if that append fails.
AuMidiTargetEntry* MidiRouterBase::Entry(AuUniqueID key) noexcept {
    for (AuMidiTargetEntry& entry : m_entries)
        if (entry.key == key) return &entry;
    return m_entries.AddLast(AuMidiTargetEntry{key, nullptr, nullptr, 0, {}});
}

// Unlike Entry, this never adds an entry.
const AuMidiTargetEntry* MidiRouterBase::FindEntry(AuUniqueID key) const noexcept {
    for (const AuMidiTargetEntry& entry : m_entries)
        if (entry.key == key) return &entry;
    return nullptr;
}

// Counted by a walk, so its cost grows with the list.
u32 MidiRouterBase::NumReleasing() const {
    u32 count = 0;
    for (const MidiNoteState* state = m_pReleasingHead; state; state = state->pNext)
        ++count;
    return count;
}

// Unlinks a releasing state, clears its record's owner and frees it.
void MidiRouterBase::DropReleasing(MidiNoteState* previous, MidiNoteState* state) noexcept {
    (previous ? previous->pNext : m_pReleasingHead) = state->pNext;
    if (m_pReleasingTail == state) m_pReleasingTail = previous;
    state->pRecord->SetOwner(nullptr);
    FreeState(state);
}

// Drops the first releasing state of this record; a record that is not listed there changes
// nothing.
void MidiRouterBase::ReleaseNote(CAuMidiNoteRecord* record) noexcept {
    MidiNoteState* previous = nullptr;
    for (MidiNoteState* state = m_pReleasingHead; state; previous = state, state = state->pNext) {
        if (state->pRecord != record) continue;
        DropReleasing(previous, state);
        return;
    }
}

// Every state of the record leaves every entry's list; a note-on whose note-off has not yet come
// stays behind as a mark.
void MidiRouterBase::ForgetNote(CAuMidiNoteRecord* record) noexcept {
    for (AuMidiTargetEntry& entry : m_entries) {
        MidiNoteState* previous = nullptr;
        for (MidiNoteState* state = entry.pHead; state;) {
            MidiNoteState* next = state->pNext;
            if (state->pRecord != record) {
                previous = state;
                state = next;
                continue;
            }
            Unlink(entry, previous, state);
            if (state->IsNoteOn() && !(state->uFlags & MidiNoteState::kOff)) {
                // Its note-off is still to come: it closes this mark, not a later note of the key.
                // The mark is of the past, ahead of every note the key sounds from now on.
                state->uFlags |= MidiNoteState::kForgotten;
                state->lOffset = 0;
                // The mark gives back its record reference. It has left the entry list but stays
                // in its open bucket, so the late note-off still finds it.
                state->pRecord = nullptr;
                record->LeaveRouter();
                record->Release();
            } else {
                // Note-offs and note-ons that are already closed have nothing left to match, so
                // they are freed outright.
                FreeState(state);
            }
            state = next;
        }
    }
    // A note-off of this record waiting on the releasing list goes too.
    MidiRouterBase::ReleaseNote(record);
}

// Walks every open bucket and frees the forgotten marks that match. A null context matches any
// context, and AU_MIDI_ANY matches any channel; all other states stay.
void MidiRouterBase::DropForgotten(AuMidiTargetEntry& entry, const CAuMidiCtx* context, u8 channel) noexcept {
    for (MidiNoteState*& head : entry.open) {
        for (MidiNoteState** link = &head; *link;) {
            MidiNoteState* state = *link;
            ++m_uListSteps;
            if ((state->uFlags & MidiNoteState::kForgotten) && (!context || state->pContext == context) &&
                (channel == AU_MIDI_ANY || state->event.channel == channel)) {
                *link = state->pNextOpen;
                FreeState(state);
            } else {
                link = &state->pNextOpen;
            }
        }
    }
}

// The base router does nothing at a clip start; CAuMusicMidiRouter overrides this.
void MidiRouterBase::OnClipStart(const AuMidiQueuedEvent&, AuMidiQueue&) noexcept {}

// The bucket stays sorted by offset, and a new state goes after every state at its offset or
// before. With offsets 0 and 64 listed, a note at 64 goes last, so the earliest note of a key is
// closed first.
void MidiRouterBase::OpenNote(AuMidiTargetEntry& entry, MidiNoteState* state) noexcept {
    MidiNoteState** link = &entry.open[AuMidiTargetEntry::Bucket(state->event.channel, state->event.note)];
    while (*link && (*link)->lOffset <= state->lOffset) {
        ++m_uListSteps;
        link = &(*link)->pNextOpen;
    }
    state->pNextOpen = *link;
    *link = state;
}

// A state that is not in its bucket leaves the bucket unchanged.
void MidiRouterBase::CloseNote(AuMidiTargetEntry& entry, MidiNoteState* state) noexcept {
    for (MidiNoteState** link =
             &entry.open[AuMidiTargetEntry::Bucket(state->event.channel, state->event.note)];
         *link; link = &(*link)->pNextOpen) {
        ++m_uListSteps;
        if (*link == state) {
            *link = state->pNextOpen;
            state->pNextOpen = nullptr;
            return;
        }
    }
}

// Keeps the list sorted by offset and stable for equal offsets. Since events mostly arrive in
// order, appending is the common case. With 10 and 30 listed, a state at 20 walks past 10 and
// stops at 30.
void MidiRouterBase::Insert(AuMidiTargetEntry& entry, MidiNoteState* state) noexcept {
    state->pNext = nullptr;
    if (!entry.pTail || entry.pTail->lOffset <= state->lOffset) {
        (entry.pTail ? entry.pTail->pNext : entry.pHead) = state;
        entry.pTail = state;
        return;
    }
    MidiNoteState* previous = nullptr;
    MidiNoteState* at = entry.pHead;
    while (at && at->lOffset <= state->lOffset) {
        ++m_uListSteps;
        previous = at;
        at = at->pNext;
    }
    state->pNext = at;
    (previous ? previous->pNext : entry.pHead) = state;
}

MidiNoteState* MidiRouterBase::RouteEvent(CAuMidiCtx* context, AuMidiEvent event, i32 offset,
                                          bool sameContext, bool fromQueue) noexcept {
    // The queue flag takes no part in routing.
    static_cast<void>(fromQueue);
    if (!context) return nullptr;
    // Every event of a context with a playing ID is reported before the target is checked, so it
    // is reported even when nothing is routed. Note-offs are reported as AU_MIDI_NOTE_OFF.
    if (context->PlayingID() && g_pPlayingMgr)
        g_pPlayingMgr->NotifyMidiEvent(context->PlayingID(),
                                       AuMidiIsNoteOff(event) ? AU_MIDI_NOTE_OFF : event.status,
                                       event.channel, event.note, event.velocity);
    CAuParameterNode* target = context->Target();
    if (!target) return nullptr;
    AuMidiTargetEntry* entry = Entry(target->key);
    if (!entry) return nullptr;
    // Each state holds one reference on its context and one on its target; FreeState gives both
    // back.
    auto* state = static_cast<MidiNoteState*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(MidiNoteState)));
    if (!state) return nullptr;
    *state = MidiNoteState{nullptr, nullptr, nullptr, context, target, event, offset, 0};
    context->AddRef();
    target->AddRef();
    if (event.IsNoteOn()) {
        state->pRecord = CAuMidiNoteRecord::Create(event, context->GameObj());
        // A note-on without a record routes nothing; FreeState returns the two references just
        // taken.
        if (!state->pRecord) {
            FreeState(state);
            return nullptr;
        }
        state->pRecord->JoinRouter(this);
        Insert(*entry, state);
        OpenNote(*entry, state);
        return state;
    }
    // A note-off is stored as AU_MIDI_NOTE_OFF and flagged kOff, so no later note-off takes it for
    // an open note.
    if (AuMidiIsNoteOff(event)) {
        state->event.status = AU_MIDI_NOTE_OFF;
        state->uFlags = MidiNoteState::kOff;
        // A bucket can hold other notes and channels, so each candidate is checked. sameContext
        // limits the match to the context's own notes, as AllNotesOff and StopTarget need.
        for (MidiNoteState* open = entry->open[AuMidiTargetEntry::Bucket(event.channel, event.note)]; open;
             open = open->pNextOpen) {
            ++m_uListSteps;
            if (open->event.channel != event.channel || open->event.note != event.note ||
                (sameContext && open->pContext != context))
                continue;
            if (open->uFlags & MidiNoteState::kForgotten) {
                // The note it closes ended before it: both go, and nothing is routed.
                CloseNote(*entry, open);
                FreeState(open);
                FreeState(state);
                return nullptr;
            }
            // The note-off takes the velocity of the note it closes and shares that note's record
            // under its own reference.
            state->event.velocity = open->event.velocity;
            state->pRecord = open->pRecord;
            state->pRecord->AddRef();
            state->pRecord->JoinRouter(this);
            // The closed note-on leaves its bucket. With two Cs at offsets 0 and 10, the first
            // note-off closes the one at 0 and the next closes the one at 10.
            open->uFlags |= MidiNoteState::kOff;
            CloseNote(*entry, open);
            Insert(*entry, state);
            return state;
        }
        // It closes nothing.
        FreeState(state);
        return nullptr;
    }
    // Every other message only waits for its offset, then applies.
    state->uFlags = MidiNoteState::kStarted | MidiNoteState::kOff;
    // All sound off and all notes off act at routing time: the context's open notes on that
    // channel get note-offs at this offset. ApplyController then skips these messages.
    if (event.status == AU_MIDI_CONTROL_CHANGE &&
        (event.note == AU_MIDI_CC_ALL_SOUND_OFF || event.note == AU_MIDI_CC_ALL_NOTES_OFF))
        AllNotesOff(context, offset < 0 ? 0 : static_cast<u32>(offset), event.channel);
    Insert(*entry, state);
    return state;
}

// Drains the queue in order; taking the last node also resets the marked count.
void MidiRouterBase::ProcessQueue(AuMidiQueue& queue, u32 frameSamples) noexcept {
    while (AuMidiQueuedEvent* node = queue.pHead) {
        queue.pHead = node->pNext;
        if (!queue.pHead) {
            queue.pTail = nullptr;
            queue.uMarked = 0;
        }
        // A clip's first event, unless it is a restart, lets OnClipStart act before that event is
        // routed.
        if ((node->uFlags & AU_MIDI_MARK_FIRST) && !(node->uFlags & AU_MIDI_MARK_RESTART))
            OnClipStart(*node, queue);
        // Offsets past the i32 range are clamped to its maximum.
        const i32 offset = node->uOffset > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<i32>(node->uOffset);
        RouteEvent(node->pContext, node->event, offset, false, true);
        // Only the queue's reference is given back; a routed state holds its own.
        node->pContext->Release();
        AU::MemoryMgr::Free(g_DefaultPoolId, node);
    }
    // Once everything is routed, Update fires what falls within this frame.
    Update(frameSamples);
}

void MidiRouterBase::PlayNote(MidiNoteState& state) noexcept {
    CAuMidiCtx& context = *state.pContext;
    AuNodePlayParams params;
    params.midi = state.event;
    params.pGameObj = context.GameObj();
    params.playingID = context.PlayingID();
    for (u32 i = 0; i < 3; ++i)
        params.customWords[i] = context.CustomWords()[i];
    params.transitionMs = 0;
    params.eCurve = AuCurveInterpolation_Linear;
    // A note due on the frame's first sample asks no delay, so that it sounds from that sample.
    params.lFrameOffset = state.lOffset > 0 ? state.lOffset : -1;
    params.linkedID = state.pTarget->key;
    // The sounds register in the record's sound list, and the record receives the voice callbacks.
    params.pNoteRecord = &state.pRecord->Sounds();
    params.pNoteVoices = state.pRecord;
    state.pTarget->ExecutePlay(params);
}

void MidiRouterBase::StopNote(MidiNoteState& state) noexcept {
    CAuMidiNoteRecord& record = *state.pRecord;
    // A context that cuts at once stops its voices now (-1); otherwise they stop at the note-off's
    // sample.
    const bool cut = state.pContext->IsCutAtOnce();
    const i32 offset = cut ? -1 : state.lOffset;
    record.ForEachVoice([&](AuMidiNoteVoice& entry) {
        CAuPlaybackInstance& voice = *entry.pVoice;
        // The release phase of the note's own envelopes starts at the note-off's sample; those
        // the object's other notes share run on.
        if (auto* modulators = static_cast<CAuModulatorList*>(voice.ModulatorList()))
            modulators->ReleaseNote(offset < 0 ? 0 : static_cast<u32>(offset));
        // The voice's own note-off is its node's play to end for this voice alone: asked of the
        // node, it would end the loops of the object's other held notes of that sound too.
        if (cut || entry.uMode == CAuMidiNoteRecord::kModeStop)
            StopVoiceAt(voice, offset);
        else if (entry.uMode == CAuMidiNoteRecord::kModeNoteOff)
            voice.StopLooping();
    });
    // Plays of the note still waiting on a delay never start after its note-off.
    DropDeferredPlays(record, state.pTarget, state.pContext->GameObj());
}

// Fire runs on every pass until the state is done. The kStopped and kStarted flags make each step
// happen at most once.
void MidiRouterBase::Fire(AuMidiTargetEntry& entry, MidiNoteState& state) noexcept {
    const bool noteOff = state.event.status == AU_MIDI_NOTE_OFF;
    if (noteOff && state.pRecord->IsEnded()) {
        // The note ended before its note-off, which closed it all the same so that the next note
        // of its key keeps its own; it goes now, pedal or not, and neither stops nor plays.
        state.uFlags |= MidiNoteState::kStopped | MidiNoteState::kStarted;
        return;
    }
    // A held note-off waits at offset 0 until FireReleased fires it when its pedal rises.
    if (noteOff && IsSustained(entry, state.event.channel)) return;
    // The state is not due this frame. With 1024 samples per frame, offset 1500 waits, and Update
    // leaves 476 for the next frame.
    if (state.lOffset >= static_cast<i32>(g_uNumSamplesPerFrame)) return;
    // Controllers and states without a game object complete at once and never play.
    if (!state.pRecord || !state.pContext->GameObj()) {
        state.uFlags |= MidiNoteState::kStopped | MidiNoteState::kStarted;
        return;
    }
    // Only a note-off stops voices here; a note-on merely gets its stop flag.
    if (!(state.uFlags & MidiNoteState::kStopped)) {
        if (noteOff) StopNote(state);
        state.uFlags |= MidiNoteState::kStopped;
    }
    if (!(state.uFlags & MidiNoteState::kStarted)) {
        state.uFlags |= MidiNoteState::kStarted;
        if (state.IsNoteOn()) {
            PlayNote(state);
        } else {
            // The sounds that play on note-off play now, with the note-off.
            state.pRecord->Sounds().ForEach([&](AuNoteRecordEntry& sound) {
                auto* node = dynamic_cast<CAuParameterNode*>(sound.pNode);
                // Only parameter nodes registered in replay mode are played.
                if (sound.virtualBehaviour != CAuMidiNoteRecord::kModeReplay || !node) return;
                AuNodePlayParams params;
                params.midi = state.event;
                params.pGameObj = state.pContext->GameObj();
                params.playingID = state.pContext->PlayingID();
                for (u32 i = 0; i < 3; ++i)
                    params.customWords[i] = state.pContext->CustomWords()[i];
                params.eCurve = AuCurveInterpolation_Linear;
                params.lFrameOffset = state.lOffset > 0 ? state.lOffset : -1;
                // The play is linked to the sound's own ID rather than to the target's key.
                params.linkedID = sound.linkedID;
                node->ExecutePlay(params);
            });
        }
    }
}

void MidiRouterBase::ApplyController(AuMidiTargetEntry& entry, const MidiNoteState& state) noexcept {
    const AuMidiEvent& e = state.event;
    // The parameter value is scoped to the game object, the context's word and the channel, for
    // any note.
    AuRTPCKey key(state.pContext->GameObj());
    key.midiTargetID = state.pContext->Word();
    key.midiChannel = e.channel;
    key.midiNote = AU_MIDI_ANY;
    if (e.status == AU_MIDI_PITCH_BEND) {
        // The two data bytes form a 14-bit value, velocity high and note low, scaled by 1/128. The
        // centre 0x2000 (velocity 64, note 0) gives 64, and the maximum 16383 gives about 127.99.
        const f32 value = static_cast<f32>((u32{e.velocity} << 7) | e.note) * 0.0078125f;
        if (g_pRTPCMgr) g_pRTPCMgr->SetRTPCImmediate(AU_MIDI_PARAM_PITCH_BEND, value, key);
        return;
    }
    if (e.status != AU_MIDI_CONTROL_CHANGE) return;
    switch (e.note) {
    // Clears the pedal on every channel and resets parameters 1 to AU_MIDI_PARAM_LAST.
    case AU_MIDI_CC_RESET_CONTROLLERS:
        entry.uSustainMask = 0;
        if (g_pRTPCMgr)
            for (u32 param = 1; param <= AU_MIDI_PARAM_LAST; ++param)
                g_pRTPCMgr->ResetRTPCValue(param, key,
                                           TransParamsBase{0, AuCurveInterpolation_Linear, false});
        return;
    // These messages were already applied by AllNotesOff in RouteEvent.
    case AU_MIDI_CC_ALL_SOUND_OFF:
    case AU_MIDI_CC_ALL_NOTES_OFF:
        return;
    default:
        break;
    }
    // Controller n sets parameter n+1: CC 7 with value 100 sets parameter 8 to 100.
    if (g_pRTPCMgr) g_pRTPCMgr->SetRTPCImmediate(u32{e.note} + 1, static_cast<f32>(e.velocity), key);
    // A value of 64 or above presses the channel's pedal, and a lower value lifts it.
    if (e.note == AU_MIDI_CC_SUSTAIN && e.channel < AU_MIDI_CHANNELS) {
        const u16 bit = static_cast<u16>(1u << e.channel);
        entry.uSustainMask =
            static_cast<u16>(e.velocity >= 64 ? (entry.uSustainMask | bit) : (entry.uSustainMask & ~bit));
    }
}

void MidiRouterBase::Update(u32 frameSamples) noexcept {
    for (u32 i = 0; i < m_entries.Count(); ++i) {
        MidiNoteState* previous = nullptr;
        MidiNoteState* state = m_entries[i].pHead;
        while (state) {
            ++m_uListSteps;
            // Firing may route more events into this entry and grow the array: index it again.
            const i32 due = state->lOffset;
            Fire(m_entries[i], *state);
            AuMidiTargetEntry& entry = m_entries[i];
            MidiNoteState* next = state->pNext;
            // The offset counts down by the frame length and floors at 0. Offset 300 in a
            // 256-sample frame leaves 44, and offset 100 leaves 0.
            const i64 left = i64{state->lOffset} - frameSamples;
            state->lOffset = left > 0 ? static_cast<i32>(left) : 0;
            if (!state->IsDone()) {
                previous = state;
                state = next;
                continue;
            }
            Unlink(entry, previous, state);
            // Without a record the state is a controller or other message, and it applies once it
            // is done.
            if (!state->pRecord) {
                // Comparing the mask before and after shows which pedals this message lifted.
                const u16 held = entry.uSustainMask;
                ApplyController(entry, *state);
                // A pedal let go frees the note-offs it held at its own sample; those behind it in
                // the list come next in this pass.
                if (const u16 released = static_cast<u16>(held & ~entry.uSustainMask))
                    FireReleased(entry, released, due, next);
                FreeState(state);
            } else if (state->event.status == AU_MIDI_NOTE_OFF && !state->pRecord->IsEnded()) {
                // The note's voices may still be releasing: it waits until they are gone.
                state->pRecord->SetOwner(this);
                (m_pReleasingTail ? m_pReleasingTail->pNext : m_pReleasingHead) = state;
                // The new tail's link is already null from Unlink.
                m_pReleasingTail = state;
            } else {
                FreeState(state);
            }
            state = next;
        }
    }
    MidiNoteState* previous = nullptr;
    // Releasing notes are checked every frame; those whose record no longer sounds are dropped.
    for (MidiNoteState* state = m_pReleasingHead; state;) {
        MidiNoteState* next = state->pNext;
        if (state->pRecord->IsSounding())
            previous = state;
        else
            DropReleasing(previous, state);
        state = next;
    }
}

void MidiRouterBase::FireReleased(AuMidiTargetEntry& entry, u16 channels, i32 at,
                                  const MidiNoteState* end) noexcept {
    // Only the states ahead of `end`, the pass's next state, are walked; note-offs that are not
    // yet stopped fire on the lifted channels.
    for (MidiNoteState* state = entry.pHead; state && state != end; state = state->pNext) {
        ++m_uListSteps;
        if (state->event.status != AU_MIDI_NOTE_OFF || (state->uFlags & MidiNoteState::kStopped) ||
            state->event.channel >= AU_MIDI_CHANNELS || !(channels & (1u << state->event.channel)))
            continue;
        // It was due by now; it fires where the pedal rose and leaves at the next pass.
        state->lOffset = at;
        Fire(entry, *state);
        state->lOffset = 0;
    }
}

void MidiRouterBase::AllNotesOff(CAuMidiCtx* context, u32 offset, u8 channel) noexcept {
    // The u32 offset is clamped into i32 range to serve as the note-offs' own offset.
    AllNotesOff(context, offset, channel, offset > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<i32>(offset));
}

void MidiRouterBase::AllNotesOff(CAuMidiCtx* context, u32 upTo, u8 channel, i32 at) noexcept {
    CAuParameterNode* target = context ? context->Target() : nullptr;
    AuMidiTargetEntry* entry = target ? Entry(target->key) : nullptr;
    if (!entry) return;
    // Notes that ended before their note-off are closed too: their marks go.
    DropForgotten(*entry, context, channel);
    const i64 limit = upTo;
    // The note-offs join the list behind the note-ons they close: walk only what was there.
    MidiNoteState* last = entry->pTail;
    for (MidiNoteState* state = entry->pHead; state;) {
        // The next state is taken before RouteEvent appends note-offs, so the walk stops at the
        // old tail.
        MidiNoteState* next = state == last ? nullptr : state->pNext;
        if (state->pContext == context && state->IsNoteOn() && !(state->uFlags & MidiNoteState::kOff) &&
            (channel == AU_MIDI_ANY || state->event.channel == channel) && state->lOffset <= limit) {
            AuMidiEvent off = state->event;
            off.status = AU_MIDI_NOTE_OFF;
            // sameContext makes each note-off close this context's own note.
            RouteEvent(context, off, at, true, false);
        }
        state = next;
    }
}

void MidiRouterBase::AllNotesOff(CAuMidiCtx* context) noexcept {
    // Closes every channel's notes up to the end of the frame.
    AllNotesOff(context, g_uNumSamplesPerFrame, AU_MIDI_ANY);
}

void MidiRouterBase::StopTarget(CAuMidiCtx* context) noexcept {
    CAuParameterNode* target = context ? context->Target() : nullptr;
    if (!target) return;
    // A pedal-off routed at offset 0 on every channel also resets the sustain controller once it
    // applies.
    for (u8 channel = 0; channel < AU_MIDI_CHANNELS; ++channel)
        RouteEvent(context, AuMidiEvent{AU_MIDI_CONTROL_CHANGE, channel, AU_MIDI_CC_SUSTAIN, 0}, 0, false,
                   false);
    AuMidiTargetEntry* entry = Entry(target->key);
    if (entry) {
        // Clearing the mask now keeps the note-offs below from being held.
        entry->uSustainMask = 0;
        DropForgotten(*entry, context, AU_MIDI_ANY);
        MidiNoteState* last = entry->pTail;
        for (MidiNoteState* state = entry->pHead; state;) {
            MidiNoteState* next = state == last ? nullptr : state->pNext;
            if (state->pContext == context) {
                // Every state of the context becomes due now, and each open note gets a note-off
                // at 0.
                state->lOffset = 0;
                if (state->IsNoteOn() && !(state->uFlags & MidiNoteState::kOff)) {
                    AuMidiEvent off = state->event;
                    off.status = AU_MIDI_NOTE_OFF;
                    RouteEvent(context, off, 0, true, false);
                }
            }
            state = next;
        }
    }
    // Update(0) fires everything due at offset 0 without counting offsets down, so the note-offs
    // stop their voices at once.
    Update(0);
    MidiNoteState* previous = nullptr;
    // The context's notes still releasing are cut at once, their deferred plays dropped and their
    // states freed.
    for (MidiNoteState* state = m_pReleasingHead; state;) {
        MidiNoteState* next = state->pNext;
        if (state->pContext != context) {
            previous = state;
        } else {
            (previous ? previous->pNext : m_pReleasingHead) = next;
            if (m_pReleasingTail == state) m_pReleasingTail = previous;
            state->pRecord->SetOwner(nullptr);
            state->pRecord->ForEachVoice([](AuMidiNoteVoice& voice) { voice.pVoice->Stop(kCut, true); });
            DropDeferredPlays(*state->pRecord, state->pTarget, context->GameObj());
            FreeState(state);
        }
        state = next;
    }
}

// Pauses or resumes the voices and the deferred plays of each note the context has in its target
// entry and on the releasing list.
void MidiRouterBase::SetVoicesPaused(CAuMidiCtx* context, bool paused) noexcept {
    const auto apply = [&](MidiNoteState* state) {
        if (state->pContext != context || !state->pRecord) return;
        state->pRecord->ForEachVoice([&](AuMidiNoteVoice& voice) {
            if (paused)
                voice.pVoice->Pause(kCut);
            else
                voice.pVoice->Resume(kCut, false);
        });
        if (!g_pAudioMgr) return;
        state->pRecord->ForEachDeferredPlay([&](CAuAction* action) {
            if (paused)
                g_pAudioMgr->PausePendingItemsOfAction(action);
            else
                g_pAudioMgr->ResumePausedItemsOfAction(action);
        });
    };
    CAuParameterNode* target = context ? context->Target() : nullptr;
    // Entry may add an empty entry for the target here.
    if (AuMidiTargetEntry* entry = target ? Entry(target->key) : nullptr)
        for (MidiNoteState* state = entry->pHead; state; state = state->pNext)
            if (!(state->event.status == AU_MIDI_NOTE_OFF)) apply(state);
    for (MidiNoteState* state = m_pReleasingHead; state; state = state->pNext)
        apply(state);
}

void MidiRouterBase::PauseVoices(CAuMidiCtx* context) noexcept {
    SetVoicesPaused(context, true);
}

void MidiRouterBase::ResumeVoices(CAuMidiCtx* context) noexcept {
    SetVoicesPaused(context, false);
}
