// Continuous play of random/sequence containers: the continuation list that one walk carries from
// item to item, the playback instance of a sound played in a walk, and the instance maker that a
// continuous play hands down to the sounds below it. Audio thread, under g_csMain.
#pragma once

#include "hierarchy/AuContainer.h"
#include "hierarchy/AuNodePlayParams.h"
#include "voices/AuPlaybackInstance.h"

class AuExternalSourceArray;
class CAuActionPlayAndContinue;

struct AuSequenceItem;

// Where a dynamic sequence's next item starts, as the item before it nears its end.
struct AuNextItemStart {
    i32 delay = 0;  // samples from the start of the next frame
    i32 fadeMs = 0; // a cross-fade: the next item fades in and `pPrevious` out over it
    AuCurveInterpolation eCurve = AuCurveInterpolation_Linear;
    CAuPlaybackInstance* pPrevious = nullptr;
    bool bOverlaps = false; // it starts before the item before it ends
};

// What the instances of a dynamic sequence's item report to the sequence. [audio thread]
class IAuItemSequence {
public:
    virtual u32 AddRef() = 0;
    virtual u32 Release() = 0;
    // The item has ended (the sequence tells the game); `playedToEnd`: by itself, rather than
    // stopped (a cross-fade's fade-out is the sequence's own stop). An item that follows it now is due
    // `delay` samples from the start of the next frame.
    virtual void OnItemEnd(const AuSequenceItem& item, bool playedToEnd, i32 delay) noexcept = 0;
    // The item numbered `serial` nears its end: true when the sequence has queued the start of
    // its next item as `start` says (`delay` counts from the start of the next frame).
    virtual bool OnItemNearsEnd(u32 serial, const AuNextItemStart& start) noexcept = 0;
    virtual bool SampleAccurate() const noexcept = 0;
    // An instance of the item numbered `serial` is made (`live`) or goes.
    virtual void TrackInstance(u32 serial, CAuPlaybackInstance* instance, bool live) noexcept = 0;

protected:
    ~IAuItemSequence() = default;
};

// The dynamic-sequence item a walk plays.
struct AuSequenceItem {
    IAuItemSequence* pSequence; // one reference, held by the list
    u32 serial;
    u32 audioNodeID;
    void* pCustomInfo;
};

// One continuous container of a walk, from the outermost (first) to the innermost (last). A
// switch or layer container that the walk passes through starts each child it plays on a list of
// its own, whose first item leads back to the walk: `pSource` is that container, `pNested` the
// walk's list, registered with it (and `pContainer` null).
struct AuContinuationItem {
    CAuRandomSequenceContainer* pContainer; // one reference
    CAuPlaylistState* pState;               // the walk's own position, made on the first pick
    AuLoopRecord loop;
    u32 level;                 // the path level the container's picks are recorded at, stored or only counted
    bool bPicked;              // a single-item playlist counts its passes by its picks
    CAuContainerBase* pSource; // one reference
    CAuContinuationList* pNested; // one registration with pSource
};

class CAuContinuationList {
public:
    // From the default pool with one reference; null without memory.
    static CAuContinuationList* Create();
    void AddRef() { ++m_cRefs; }
    // The last reference lets every item go and frees the list.
    void Release();
    // An item for `container` picking at path level `level` (one reference taken); false when the
    // items cannot grow.
    bool Append(CAuRandomSequenceContainer& container, const AuLoopRecord& loop, u32 level);
    // The first item of a branch that `source` starts for the walk of `outer` at path level
    // `level`: registers `outer` with `source` and takes a reference on `source`. 52 when the
    // items or the source's table cannot grow.
    AURESULT AppendNested(CAuContainerBase& source, CAuContinuationList& outer, u32 level);
    // The innermost item goes, with its position (a branch's item gives its registration back).
    void RemoveLast();
    u32 Count() const { return m_items.Count(); }
    AuContinuationItem& Last() { return m_items[m_items.Count() - 1]; }
    AuContinuationItem& At(u32 index) { return m_items[index]; }
    i32 RefCount() const { return m_cRefs; }
    // The walk plays a dynamic sequence's item: its instances report to the sequence (one
    // reference taken).
    void SetSequenceItem(const AuSequenceItem& item);
    const AuSequenceItem& SequenceItem() const { return m_sequenceItem; }
    // The lists alive in the process, which a finished walk must leave as it found them.
    static u32 LiveCount();

private:
    CAuContinuationList() = default;
    ~CAuContinuationList();
    static constexpr u32 kGrowth = 2;
    AuArray<AuContinuationItem> m_items;
    AuSequenceItem m_sequenceItem{};
    i32 m_cRefs = 1;
};

// The walk's next child: the innermost item whose container still has one. An item whose walk is
// over goes and its level leaves `path`; the child's index is recorded at its item's level, marked
// continuous, and the levels below it leave the path. A branch's first item hands over to the
// walk it leads back to (the holder's reference in `list` moves to that list) once no other branch
// of the walk is left in its container; until then the branch ends there and `carriedOn` is set.
// False when the walk is over here: `list` is empty then.
bool AuPickNextContinuationChild(CAuContinuationList*& list, AuPlayPath& path, CAuRegisteredObj* gameObj,
                                 u32& childID, CAuRandomSequenceContainer*& container,
                                 bool* carriedOn = nullptr);

// The instance of a sound played in a walk. It holds a reference on the walk's list; when its
// sound nears its end or ends, it prepares the next child and launches it with a play-and-continue
// action that carries the list on.
class CAuContinuousInstance : public CAuPlaybackInstance {
public:
    // From the default pool; null without memory.
    // `continued`: a play-and-continue action started the item, not the walk's first play.
    // `item`: the action that plays the item, whose pause state the instance takes on in its Init.
    static CAuContinuousInstance* Create(const AuPlaybackInstanceParams& params,
                                         const AuNodePlayParams& request, bool continued,
                                         CAuActionPlayAndContinue* item = nullptr);
    CAuContinuousInstance(const AuPlaybackInstanceParams& params, const AuNodePlayParams& request,
                          bool continued, CAuActionPlayAndContinue* item = nullptr) noexcept;
    ~CAuContinuousInstance() override;

    // A paused walk stays paused in its next item: the item starts paused, or joins the pause or
    // resume fade that was running when it was launched. It also joins the fade-in or stop fade
    // of the sound before it (a stop fade it cannot follow stops it at once).
    AURESULT Init(IAuInstanceLimiter* nodeLimiter, IAuInstanceLimiter* busLimiter) noexcept override;
    // A resume sent to a node above the prepared next child cuts the walk back to the first
    // container that is not under that node: the containers under it end their walks.
    void Resume(const AuInstanceTransition& transition, bool force,
                const CAuNodeBase* target = nullptr) noexcept override;

    // A sound that ends by itself within a fade (fade-in, stop, pause or resume) keeps the fade
    // for its next item.
    void OnStop(u32 reason, u32 flag) noexcept override;
    // The sound ended by itself: the next child starts (after the walk's delay in mode 3). A sound
    // that was stopped ends the walk, unless it ran out within its stop fade outside a cross-fade:
    // the next child then starts within that fade and ends with it.
    void Term(u32 reason) noexcept override;
    void TransUpdateValue(u32 targetKey, f32 value, bool done) noexcept override;
    // `samples` of output are left: the cross-fade modes (1, 2) start the next child so that it
    // overlaps the end, the trigger-rate mode (5) the transition time after this sound's first
    // sample (at its end when that time is shorter than a frame); the sample-accurate mode (4) is
    // triggered.
    void NotifyRemainingTime(u32 samples) noexcept override;
    // Mode 4: the next child starts exactly where this sound ends.
    void Trigger() noexcept override;
    // A seek would move where the next child starts: refused under a cross-fade or trigger-rate
    // container (modes 1, 2, 5), and under a sample-accurate one (4) for the walk's first item.
    void SeekTime(u32 ms, bool snapToMarker) noexcept override;
    void SeekPercent(f32 fraction, bool snapToMarker) noexcept override;
    bool CanSeek() const { return m_bSeekable; }

    CAuContinuationList* Continuation() const { return m_pList; }
    const AuPlayPath& Path() const { return m_path; }

protected:
    // Once: the next child, its container's transition mode and its transition time.
    void PrepareNext() noexcept;
    // The walk goes on after this instance: its next child is known or already launched, or
    // another branch of the walk carries it on.
    bool WalkGoesOn() const { return m_uNextChild != 0 || Launched() || (m_uWalkFlags & kCarriedOn); }
    // The next child's play was queued already.
    bool Launched() const { return (m_uWalkFlags & kLaunched) != 0; }
    // The sound ended by itself: not stopped, paused away or limited.
    bool PlayedToEnd() const;
    // The sound ran out by itself as it was being paused (its voice rendered its last samples).
    bool RanOutAsPaused() const;
    // The sound ran out while a stop fade still runs, and the walk has a next child to play
    // within it (not under a cross-fade, whose overlap the stop has taken away).
    bool GoesOnWithinStopFade() noexcept;
    CAuRegisteredObj* WalkObj() const { return m_pWalkObj; }
    // A report asked for at the start (a trigger rate's) is early for the other modes: true when
    // `samples` are more than they want to hear of, the report then asked for again.
    bool ReportedEarly(u32 samples) noexcept;
    // The delay from the start of the next frame of an item that a trigger rate of `rate`
    // samples starts, this sound having `remaining` left after the first frame it is heard in.
    i32 RateDelay(i32 rate, u32 remaining) const;

private:
    static constexpr u8 kContinued = 1 << 0;
    static constexpr u8 kPrepared = 1 << 2;
    static constexpr u8 kLaunched = 1 << 3;
    static constexpr u8 kCarriedOn = 1 << 4;

    // Queues the play-and-continue of the prepared child `delay` samples from the start of the
    // next frame; `fadeMs` cross-fades it with this instance. The list goes with it.
    void Launch(i32 delay, i32 fadeMs) noexcept;
    void DropList() noexcept;
    void ReleaseHeldPath() noexcept;
    void ReleaseEndFade() noexcept;
    // Forgets the prepared child and removes the innermost items whose containers lie under
    // `target`; the next prepare picks from what is left.
    void CutBack(CAuNodeBase* target) noexcept;
    i32 TransitionSamples() const;

    CAuContinuationList* m_pList;
    AuPlayPath m_path;
    u32 m_customWords[3] = {};
    AuExternalSourceArray* m_pExternalSources;
    CAuRegisteredObj* m_pWalkObj;            // no reference: the base holds one until its Term
    CAuActionPlayAndContinue* m_pItem;       // no reference: only until Init, inside the item's play
    CAuPathRecord* m_pHeldPath = nullptr;    // one hold, from the next item's preparing to its launch
    CAuTransition* m_pEndFade = nullptr;     // kept as its user from the sound's end to the launch
    CAuTransition* m_pEndPlayFade = nullptr; // the fade-in or stop fade, kept the same way
    f32 m_fNextTransitionMs = 0.0f;
    u32 m_uNextChild = 0;
    u32 m_uRemaining = 0;
    u32 m_uReportAt = 0; // samples left when the modes but the trigger rate want the report
    u8 m_uMode = 0;
    u8 m_uWalkFlags = 0;
    bool m_bSeekable = true;
};

// The instance of a sound that plays a dynamic sequence's item (or the last part of it, when the
// item walks a continuous container): it tells the sequence when the item ends, and before it
// ends, so that the next item starts on the sample this one ends. After a continuous container
// whose transition is a cross-fade, a delay or a trigger rate, a normal sequence's next item
// follows as the container's own next child would.
class CAuDynamicSequenceInstance final : public CAuContinuousInstance {
public:
    static CAuDynamicSequenceInstance* Create(const AuPlaybackInstanceParams& params,
                                              const AuNodePlayParams& request, bool continued,
                                              CAuActionPlayAndContinue* item = nullptr);
    CAuDynamicSequenceInstance(const AuPlaybackInstanceParams& params, const AuNodePlayParams& request,
                               bool continued, CAuActionPlayAndContinue* item = nullptr) noexcept;
    ~CAuDynamicSequenceInstance() override;

    // Unless the walk goes on: the end of the item is told, then the sequence hears of it.
    void Term(u32 reason) noexcept override;
    void NotifyRemainingTime(u32 samples) noexcept override;

private:
    // The transition that leads from the item to the next: that of the continuous container the
    // item is, in a normal sequence; 0 (none) otherwise. Its time is drawn once.
    u8 ItemTransition(i32& samples);

    AuSequenceItem m_item;
    bool m_bWaitingForNext = true;
    bool m_bLedOn = false; // the sequence queued its next item before this one's end
    bool m_bTransitionKnown = false;
    u8 m_uItemMode = 0;
    i32 m_lItemTransition = 0; // samples
    i32 m_lOverlap = -1;       // a cross-fade's overlap, fixed at the first report
};

// Hands the sounds below a continuous play their continuous instance (a dynamic-sequence
// instance when the walk plays a sequence's item).
class CAuContinuousMaker final : public IAuInstanceMaker {
public:
    // `item`: the play-and-continue action that plays the walk's item, if any.
    CAuContinuousMaker(const AuNodePlayParams& request, bool continued,
                       CAuActionPlayAndContinue* item = nullptr)
        : m_request(request), m_bContinued(continued), m_pItem(item) {}
    bool Continued() const { return m_bContinued; }
    CAuActionPlayAndContinue* Item() const { return m_pItem; }
    CAuPlaybackInstance* MakeInstance(const AuPlaybackInstanceParams& params) noexcept override {
        if (m_request.pContinuation && m_request.pContinuation->SequenceItem().pSequence)
            return CAuDynamicSequenceInstance::Create(params, m_request, m_bContinued, m_pItem);
        return CAuContinuousInstance::Create(params, m_request, m_bContinued, m_pItem);
    }

private:
    const AuNodePlayParams& m_request;
    bool m_bContinued;
    CAuActionPlayAndContinue* m_pItem;
};
