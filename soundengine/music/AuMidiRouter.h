// MIDI routing: a stream of 4-byte channel messages from an emitting context (a music track's MIDI
// clip, or a context of the engine-wide handler) through a router to a target node of the
// hierarchy. The router keeps per target node the notes that sound, plays the node on note-on,
// stops the note's voices on note-off (held while the channel's sustain pedal is down) and turns
// control changes and pitch bend into built-in game-parameter values. Every time is a sample
// offset in the current audio frame. [audio thread] Everything runs under g_csMain; the router
// has no lock of its own.
#pragma once

#include "hierarchy/AuNodePlayParams.h"
#include "memory/AuArray.h"
#include "memory/AuPoolList.h"
#include "voices/AuPlaybackInstance.h"

#include <AU/AuTypes.h>

class CAuParameterNode;
class CAuRegisteredObj;
class MidiRouterBase;
class CAuMidiCtx;

constexpr u8 AU_MIDI_CONTROL_CHANGE = 0xB0;
constexpr u8 AU_MIDI_PITCH_BEND = 0xE0;
constexpr u8 AU_MIDI_CC_SUSTAIN = 64;
constexpr u8 AU_MIDI_CC_ALL_SOUND_OFF = 120;
constexpr u8 AU_MIDI_CC_RESET_CONTROLLERS = 121;
constexpr u8 AU_MIDI_CC_ALL_NOTES_OFF = 123;
// Controller n drives built-in game parameter n + 1; pitch bend the last one.
constexpr u32 AU_MIDI_PARAM_PITCH_BEND = 131;
constexpr u32 AU_MIDI_PARAM_LAST = 133;
constexpr u32 AU_MIDI_CHANNELS = 16;

// A queued event's flag word: a 30-bit event index of its emitter and two marks.
constexpr u32 AU_MIDI_INDEX_MASK = 0x3FFFFFFF;
constexpr u32 AU_MIDI_MARK_RESTART = 1u << 30;
constexpr u32 AU_MIDI_MARK_FIRST = 1u << 31; // the clip-start mark

// A note-off, or a note-on of velocity 0, which is one everywhere.
inline bool AuMidiIsNoteOff(const AuMidiEvent& e) {
    return e.status == AU_MIDI_NOTE_OFF || (e.status == AU_MIDI_NOTE_ON && e.velocity == 0);
}

// One event waiting in a frame's queue (default pool).
struct AuMidiQueuedEvent {
    CAuMidiCtx* pContext; // a counted reference
    AuMidiEvent event;
    u32 uOffset;
    u32 uFlags;
    AuMidiQueuedEvent* pNext;
};

struct AuMidiQueue {
    AuMidiQueuedEvent* pHead = nullptr;
    AuMidiQueuedEvent* pTail = nullptr;
    // Events posted with a mark: while there are none, one of the tail's offset goes last.
    u32 uMarked = 0;
    bool IsEmpty() const { return pHead == nullptr; }
    // Unlinks and frees every event of `context` (their references released).
    void RemoveContext(const CAuMidiCtx* context) noexcept;
    // Frees every event.
    void Clear() noexcept;
};

// The emitting context: its game object, the play it belongs to, its target node and the router
// that serves it. Reference counted; default pool.
class CAuMidiCtx {
public:
    // Counted references on the game object (when given); the count starts at 1.
    CAuMidiCtx(CAuRegisteredObj* gameObj, AuPlayingID playingID, const u32* customWords, u32 word) noexcept;
    CAuMidiCtx(const CAuMidiCtx&) = delete;
    CAuMidiCtx& operator=(const CAuMidiCtx&) = delete;

    virtual ~CAuMidiCtx();
    // 1 when the target resolves, else 2.
    virtual AURESULT Init() noexcept;
    // The node that emits the events (0: none).
    virtual AuUniqueID EmitterID() noexcept { return 0; }
    // Whether the context was cut at once: its voices stop immediately on their note-offs.
    virtual bool IsCutAtOnce() noexcept { return false; }
    // True when the target node is known; the base has it set by its owner.
    virtual bool ResolveTarget() noexcept { return m_pTarget != nullptr; }
    virtual MidiRouterBase* Router() noexcept { return nullptr; }
    // Posts the events of a frame of `samples` samples to `queue` (the router that lists the
    // context asks); nothing in the base.
    virtual void GatherFrame(AuMidiQueue& queue, u32 samples) noexcept {
        static_cast<void>(queue);
        static_cast<void>(samples);
    }

    // Queues a channel message at `offset`: refused (2) for a status that is not one (below 0x80
    // or 0xF0 and above), on a closed context, or without memory (the event is dropped). Among
    // events of equal offset the new one goes after every one that does not outrank it.
    AURESULT PostEvent(AuMidiQueue& queue, AuMidiEvent event, u32 offset, u32 index, bool restart,
                       bool first) noexcept;
    void AddRef() noexcept { ++m_uRefCount; }
    // The last release destroys the context and frees it to the default pool.
    void Release() noexcept;
    // The router cuts off the context's notes.
    void OnStop() noexcept;

    // Takes a counted reference on `target` (null clears it).
    void SetTarget(CAuParameterNode* target) noexcept;
    CAuParameterNode* Target() const { return m_pTarget; }
    CAuRegisteredObj* GameObj() const { return m_pGameObj; }
    AuPlayingID PlayingID() const { return m_playingID; }
    const u32* CustomWords() const { return m_customWords; }
    u32 Word() const { return m_uWord; }
    u32 RefCount() const { return m_uRefCount; }
    bool IsClosed() const { return m_bClosed; }
    void SetClosed(bool closed) { m_bClosed = closed; }

    // The router's list of its contexts, newest first, and the router that lists it.
    CAuMidiCtx* pNextInRouter = nullptr;
    MidiRouterBase* pListedBy = nullptr;

private:
    CAuRegisteredObj* m_pGameObj;
    AuPlayingID m_playingID;
    u32 m_customWords[3];
    u32 m_uWord;
    CAuParameterNode* m_pTarget = nullptr;
    u32 m_uRefCount = 1;
    bool m_bClosed = false;
};

// A voice a note started, and how its note-off ends it: 2, its own note-off (it leaves its loop
// and plays to its end); 3, stopped at the note-off's offset.
struct AuMidiNoteVoice {
    CAuPlaybackInstance* pVoice;
    u8 uMode;
};

// One sounding note: the sounds its note-on reached (those that play on note-off are played again
// then) and the voices it started. Shared by the note-on's state and its note-off's (and by the
// envelopes kept for the note); alive while it has voices. Default pool, reference counted.
class CAuMidiNoteRecord final : public IAuNoteVoices {
public:
    static constexpr u8 kModeReplay = 1;
    static constexpr u8 kModeNoteOff = 2;
    static constexpr u8 kModeStop = 3;
    // The sounds' behaviour on note-off as the hierarchy gives it: plays then (kModeReplay), or
    // its voices play their loop out.
    static constexpr u8 kBehaviourPlayToEnd = 2;

    // Null without memory.
    static CAuMidiNoteRecord* Create(const AuMidiEvent& event, CAuRegisteredObj* gameObj) noexcept;
    void AddRef() noexcept override { ++m_uRefCount; }
    // At 0 the sounds are released, every voice forgets the record and the record is freed.
    void Release() noexcept override;
    // An envelope kept for the note ended: the voices stop at `sample` of the frame about to
    // render (-1: at once), the deferred plays go and the note leaves its router's notes at once;
    // its note-off, when it comes, closes it and neither stops nor plays anything.
    void End(i32 sample) noexcept override;
    bool IsEnded() const { return m_bEnded; }
    // The router whose states hold the note; null once none does. Each state that takes the record
    // joins, and leaves when it lets the record go.
    MidiRouterBase* Router() const { return m_pRouter; }
    void JoinRouter(MidiRouterBase* router) noexcept {
        m_pRouter = router;
        ++m_uRouterHolds;
    }
    void LeaveRouter() noexcept {
        if (m_uRouterHolds && --m_uRouterHolds == 0) m_pRouter = nullptr;
    }

    void OnVoiceStarted(CAuPlaybackInstance& instance) noexcept override;
    void OnVoiceEnded(CAuPlaybackInstance& instance) noexcept override;
    // Each deferred play holds a reference until it is gone.
    void OnPlayDeferred(CAuAction& action) noexcept override;
    void OnDeferredPlayGone(CAuAction& action) noexcept override;

    bool HasVoices() const { return !m_voices.IsEmpty(); }
    // Voices, or plays of the note still deferred.
    bool IsSounding() const { return !m_voices.IsEmpty() || !m_actions.IsEmpty(); }
    template <class Visit> void ForEachDeferredPlay(Visit visit) { m_actions.ForEach(visit); }
    u32 NumDeferredPlays() const { return m_actions.Count(); }
    u32 NumVoices() const { return m_voices.Count(); }
    template <class Visit> void ForEachVoice(Visit visit) { m_voices.ForEach(visit); }
    // The sounds the note-on reached, as the sounds registered themselves.
    AuNoteRecord& Sounds() { return m_sounds; }
    const AuMidiEvent& Event() const { return m_event; }
    MidiRouterBase* Owner() const { return m_pOwner; }
    void SetOwner(MidiRouterBase* router) { m_pOwner = router; }

private:
    CAuMidiNoteRecord() = default;
    ~CAuMidiNoteRecord() = default;

    u32 m_uRefCount = 1;
    AuMidiEvent m_event;
    CAuRegisteredObj* m_pGameObj = nullptr; // counted
    MidiRouterBase* m_pOwner = nullptr;
    MidiRouterBase* m_pRouter = nullptr;
    u32 m_uRouterHolds = 0;
    bool m_bEnded = false;
    AuNoteRecord m_sounds;
    AuPoolList<AuMidiNoteVoice> m_voices;
    AuPoolList<CAuAction*> m_actions;
};

// One routed event (default pool).
struct MidiNoteState {
    static constexpr u8 kStarted = 1 << 0;
    static constexpr u8 kStopped = 1 << 1;
    static constexpr u8 kOff = 1 << 2;
    // A note-on whose note ended before its note-off: out of the entry's list, it waits in its
    // key's bucket, holding no record, only to take that note-off.
    static constexpr u8 kForgotten = 1 << 3;

    MidiNoteState* pNext;
    MidiNoteState* pNextOpen;   // a sounding note-on's next in its key's bucket
    CAuMidiNoteRecord* pRecord; // a counted reference; null but for note-ons and their note-offs
    CAuMidiCtx* pContext;       // counted
    CAuParameterNode* pTarget;  // counted
    AuMidiEvent event;
    i32 lOffset; // what remains of its sample offset
    u8 uFlags;

    bool IsDone() const { return (uFlags & (kStopped | kOff)) == (kStopped | kOff); }
    bool IsNoteOn() const { return event.IsNoteOn(); }
};

// The notes pending or sounding on one target node, by offset, and its channels' sustain pedals.
// The unclosed note-ons are also kept in buckets by channel and note, in the list's order, so that
// a note-off finds the one it closes without a walk over everything the frame routed.
struct AuMidiTargetEntry {
    static constexpr u32 kOpenBuckets = 64;
    static u32 Bucket(u8 channel, u8 note) { return (u32{channel} * 128u + note) % kOpenBuckets; }

    AuUniqueID key;
    MidiNoteState* pHead;
    MidiNoteState* pTail;
    u16 uSustainMask;
    MidiNoteState* open[kOpenBuckets];
};

class MidiRouterBase {
public:
    MidiRouterBase() noexcept = default;
    MidiRouterBase(const MidiRouterBase&) = delete;
    MidiRouterBase& operator=(const MidiRouterBase&) = delete;
    // Frees every entry's states and the releasing list.
    virtual ~MidiRouterBase();

    // A note record has ended: the releasing state that holds it goes.
    virtual void ReleaseNote(CAuMidiNoteRecord* record) noexcept;
    // The note ended before its note-off (its envelope ran out): every state that holds its record
    // goes at once; a note-on still open stays only as the mark its note-off closes.
    void ForgetNote(CAuMidiNoteRecord* record) noexcept;
    // Called for a queued event that carries the clip-start mark without the restart mark; the
    // rest of the queue is the frame's.
    virtual void OnClipStart(const AuMidiQueuedEvent& queued, AuMidiQueue& queue) noexcept;

    // Routes every queued event in order (their context references released, the nodes freed),
    // then runs Update.
    void ProcessQueue(AuMidiQueue& queue, u32 frameSamples) noexcept;
    // The new state, or null when the event routed nothing (a note-off that closes nothing, no
    // target, no memory).
    MidiNoteState* RouteEvent(CAuMidiCtx* context, AuMidiEvent event, i32 offset, bool sameContext,
                              bool fromQueue) noexcept;
    // Fires what is due in a frame of `frameSamples` samples, applies controllers, moves the
    // finished note-offs to the releasing list and drops releasing notes without voices.
    void Update(u32 frameSamples) noexcept;
    // Sustain off on all 16 channels and a note-off for each of the context's sounding notes at
    // offset 0, fired now; its releasing notes stop their voices at once.
    void StopTarget(CAuMidiCtx* context) noexcept;
    // Note-offs at `offset` for the context's sounding notes not later than it on `channel`
    // (255: all).
    void AllNotesOff(CAuMidiCtx* context, u32 offset, u8 channel) noexcept;
    // The whole frame on all channels.
    void AllNotesOff(CAuMidiCtx* context) noexcept;
    // Note-offs at `at` for the notes not later than `upTo`.
    void AllNotesOff(CAuMidiCtx* context, u32 upTo, u8 channel, i32 at) noexcept;
    void PauseVoices(CAuMidiCtx* context) noexcept;
    void ResumeVoices(CAuMidiCtx* context) noexcept;

    // The contexts this router serves (newest first); each is counted once while listed.
    void Register(CAuMidiCtx* context) noexcept;
    void Unregister(CAuMidiCtx* context) noexcept;
    CAuMidiCtx* FirstContext() const { return m_pFirstContext; }

    u32 NumEntries() const { return m_entries.Count(); }
    const AuMidiTargetEntry* FindEntry(AuUniqueID key) const noexcept;
    u32 NumReleasing() const;
    // List links walked so far (insertions, pairing and updates): a measure of the work per event.
    u64 ListSteps() const { return m_uListSteps; }

protected:
    AuMidiTargetEntry* Entry(AuUniqueID key) noexcept;
    static void FreeState(MidiNoteState* state) noexcept;
    // Takes `state`, which follows `previous` (null: the head), out of the releasing list and
    // frees it; its record waits on this router no more.
    void DropReleasing(MidiNoteState* previous, MidiNoteState* state) noexcept;

    CAuMidiCtx* m_pFirstContext = nullptr;

private:
    void Insert(AuMidiTargetEntry& entry, MidiNoteState* state) noexcept;
    // A sounding note-on joins its bucket behind every note of no later offset; a closed one leaves.
    void OpenNote(AuMidiTargetEntry& entry, MidiNoteState* state) noexcept;
    void CloseNote(AuMidiTargetEntry& entry, MidiNoteState* state) noexcept;
    // Plays, stops or applies one state of the entry.
    void Fire(AuMidiTargetEntry& entry, MidiNoteState& state) noexcept;
    void ApplyController(AuMidiTargetEntry& entry, const MidiNoteState& state) noexcept;
    // Fires, at `at`, the held note-offs of `channels` that stand before `end` in the entry.
    void FireReleased(AuMidiTargetEntry& entry, u16 channels, i32 at, const MidiNoteState* end) noexcept;
    void PlayNote(MidiNoteState& state) noexcept;
    void StopNote(MidiNoteState& state) noexcept;
    void SetVoicesPaused(CAuMidiCtx* context, bool paused) noexcept;
    // Frees the marks of forgotten notes of `context` (null: any) on `channel` (255: all).
    void DropForgotten(AuMidiTargetEntry& entry, const CAuMidiCtx* context, u8 channel) noexcept;

    AuArray<AuMidiTargetEntry> m_entries;
    MidiNoteState* m_pReleasingHead = nullptr;
    MidiNoteState* m_pReleasingTail = nullptr;
    u64 m_uListSteps = 0;
};
