#include "hierarchy/AuContinuation.h"

#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuExternalSources.h"
#include "core/AuLog.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuPathMgr.h"
#include "core/AuPendingAction.h"
#include "hierarchy/AuAction.h"

#include <AU/MemoryMgr.h>

#include <algorithm>
#include <new>

namespace {
// Audio thread only.
u32 s_uLiveLists = 0;

// Cross-fades need room for both fades: a sound with less left than this just follows.
constexpr u32 kMinCrossFadeMs = 50;

// Makes `record` a user of `fade` as well: false when there is no fade to share.
bool Share(CAuTransition* fade, CAuPendingAction* record) {
    return fade && g_pTransitionMgr && fade->State() != AuTransitionState_ToRemove &&
           g_pTransitionMgr->AddTransitionUser(fade, record) == AuResultSuccess;
}

i32 MsToSamples(f32 ms) {
    const f64 samples = f64(ms) * g_OutputTiming.uSampleRate / 1000.0;
    return samples <= 0.0 ? 0 : samples >= f64(INT32_MAX) ? INT32_MAX : static_cast<i32>(samples + 0.5);
}
} // namespace

// ---- The list ----

CAuContinuationList* CAuContinuationList::Create() {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuContinuationList));
    if (!memory) return nullptr;
    ++s_uLiveLists;
    return new (memory) CAuContinuationList();
}

CAuContinuationList::~CAuContinuationList() {
    while (m_items.Count())
        RemoveLast();
    m_items.Term();
    if (m_sequenceItem.pSequence) m_sequenceItem.pSequence->Release();
}

void CAuContinuationList::SetSequenceItem(const AuSequenceItem& item) {
    if (item.pSequence) item.pSequence->AddRef();
    if (m_sequenceItem.pSequence) m_sequenceItem.pSequence->Release();
    m_sequenceItem = item;
}

void CAuContinuationList::Release() {
    if (--m_cRefs > 0) return;
    this->~CAuContinuationList();
    AU::MemoryMgr::Free(g_DefaultPoolId, this);
    --s_uLiveLists;
}

u32 CAuContinuationList::LiveCount() {
    return s_uLiveLists;
}

bool CAuContinuationList::Append(CAuRandomSequenceContainer& container, const AuLoopRecord& loop, u32 level) {
    if (m_items.Count() == m_items.Capacity() && !m_items.Grow(kGrowth)) return false;
    container.AddRef();
    m_items.AddLast(AuContinuationItem{&container, nullptr, loop, level, false, nullptr, nullptr});
    return true;
}

AURESULT CAuContinuationList::AppendNested(CAuContainerBase& source, CAuContinuationList& outer, u32 level) {
    if (m_items.Count() == m_items.Capacity() && !m_items.Grow(kGrowth)) return AuResultNoMemory;
    if (source.RegisterContinuation(&outer) != AuResultSuccess) return AuResultNoMemory;
    source.AddRef();
    m_items.AddLast(AuContinuationItem{nullptr, nullptr, AuLoopRecord{}, level, false, &source, &outer});
    return AuResultSuccess;
}

void CAuContinuationList::RemoveLast() {
    AuContinuationItem& item = Last();
    if (item.pState) item.pState->Destroy();
    if (item.pContainer) item.pContainer->Release();
    if (item.pSource) {
        if (item.pNested) item.pSource->UnregisterContinuation(item.pNested);
        item.pSource->Release();
    }
    m_items.EraseOrdered(m_items.Count() - 1);
}

bool AuPickNextContinuationChild(CAuContinuationList*& list, AuPlayPath& path, CAuRegisteredObj* gameObj,
                                 u32& childID, CAuRandomSequenceContainer*& container, bool* carriedOn) {
    while (list && list->Count()) {
        AuContinuationItem& item = list->Last();
        if (item.pSource) {
            // The branch is over: the walk it came from goes on here, or in a branch still playing.
            CAuContinuationList* outer = item.pSource->HandOver(item.pNested);
            item.pNested = nullptr;
            list->RemoveLast();
            if (!outer) {
                if (carriedOn) *carriedOn = true;
                continue;
            }
            list->Release();
            list = outer;
            continue;
        }
        // The item knows its level: past the levels the path stores, the path cannot tell it.
        const u32 level = item.level;
        u16 index = 0;
        if (item.pContainer->ContinuousPick(item, gameObj, index)) {
            path.depth = level;
            path.Push(index, true);
            childID = item.pContainer->Playlist()->ChildAt(index);
            container = item.pContainer;
            return true;
        }
        // This container's walk is over: its level goes, and the one above it picks.
        path.depth = level;
        if (level < AuPlayPath::kMaxLevels) path.continuousMask &= ~(1u << level);
        list->RemoveLast();
    }
    return false;
}

namespace {
// The longest transition any container of the walk may draw, through the walks its branches
// lead back to, whether any of them forbids a seek and whether any walks at a trigger rate.
void ScanWalk(CAuContinuationList& list, bool continued, f32& longest, bool& seekable, bool& rate,
              u32 depth = 0) {
    // Branches lead back only to walks that started before them: the depth only guards a cycle.
    if (depth > AuPlayPath::kMaxLevels) return;
    for (u32 i = 0; i < list.Count(); ++i) {
        const AuContinuationItem& item = list.At(i);
        if (item.pNested) ScanWalk(*item.pNested, continued, longest, seekable, rate, depth + 1);
        if (!item.pContainer) continue;
        longest = std::max(longest, item.pContainer->LongestTransitionTime());
        const u8 mode = item.pContainer->TransitionMode();
        if (mode == 1 || mode == 2 || mode == 5 || (mode == 4 && !continued)) seekable = false;
        rate = rate || mode == 5;
    }
}
} // namespace

// ---- The instance ----

CAuContinuousInstance* CAuContinuousInstance::Create(const AuPlaybackInstanceParams& params,
                                                     const AuNodePlayParams& request, bool continued,
                                                     CAuActionPlayAndContinue* item) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuContinuousInstance));
    return memory ? new (memory) CAuContinuousInstance(params, request, continued, item) : nullptr;
}

CAuContinuousInstance::CAuContinuousInstance(const AuPlaybackInstanceParams& params,
                                             const AuNodePlayParams& request, bool continued,
                                             CAuActionPlayAndContinue* item) noexcept
    : CAuPlaybackInstance(params), m_pList(request.pContinuation), m_path(request.path),
      m_pExternalSources(request.pExternalSources), m_pWalkObj(request.pGameObj), m_pItem(item),
      m_uWalkFlags(continued ? kContinued : 0) {
    if (m_pList) m_pList->AddRef();
    if (m_pExternalSources) m_pExternalSources->AddRef();
    for (u32 i = 0; i < 3; ++i)
        m_customWords[i] = request.customWords[i];
    // The report comes early enough for the longest cross-fade any container of the walk may
    // draw, and for the next item to be queued ahead of its frame. A trigger rate counts from the
    // sound's first sample: its report comes with the first frame the sound is heard in.
    f32 longest = 0.0f;
    bool rate = false;
    if (m_pList) ScanWalk(*m_pList, continued, longest, m_bSeekable, rate);
    const u64 lookAhead = g_pAudioMgr ? g_pAudioMgr->PlayAndContinueLookAhead() : 1;
    const u64 frame = std::max<u32>(g_uNumSamplesPerFrame, 1);
    // A look-ahead longer than any sound reports at once.
    m_uReportAt =
        static_cast<u32>(std::min<u64>(2 * u64(MsToSamples(longest)) + (lookAhead + 1) * frame, UINT32_MAX));
    RequestRemainingTime(rate ? UINT32_MAX : m_uReportAt);
}

CAuContinuousInstance::~CAuContinuousInstance() {
    ReleaseEndFade();
    ReleaseHeldPath();
    DropList();
    if (m_pExternalSources) m_pExternalSources->Release();
}

AURESULT CAuContinuousInstance::Init(IAuInstanceLimiter* nodeLimiter,
                                     IAuInstanceLimiter* busLimiter) noexcept {
    const AURESULT result = CAuPlaybackInstance::Init(nodeLimiter, busLimiter);
    CAuActionPlayAndContinue* item = m_pItem;
    m_pItem = nullptr;
    if (result != AuResultSuccess || !item) return result;
    // The first instance of the item takes the fades over from the item's record.
    bool stopAtStart = false;
    if (CAuTransition* fade = item->Transition(0)) {
        // Without the stop fade to end with, it would outlive the stop; a fade-in it cannot follow
        // only leaves it at full level.
        stopAtStart = !JoinPlayFade(fade) && fade->TargetKey() == AU_TRANSITION_KEY_FADE_STOP;
        item->EndTransition(0);
    }
    bool joined = false;
    if (CAuTransition* fade = item->Transition(1)) {
        joined = JoinPauseFade(fade);
        item->EndTransition(1);
    }
    if (stopAtStart) {
        SetPlayMode(kPlayModeStopAfterStart);
    } else if (const u32 pauses = item->PauseCount()) {
        SetPauseCount(pauses);
        // Without a fade to follow into its pause, the item waits paused from its start.
        if (!joined) SetPlayMode(kPlayModePaused);
    }
    return result;
}

void CAuContinuousInstance::DropList() noexcept {
    if (m_pList) m_pList->Release();
    m_pList = nullptr;
    m_uNextChild = 0;
}

void CAuContinuousInstance::ReleaseEndFade() noexcept {
    for (CAuTransition** fade : {&m_pEndFade, &m_pEndPlayFade}) {
        if (*fade && g_pTransitionMgr) g_pTransitionMgr->RemoveTransitionUser(*fade, this);
        *fade = nullptr;
    }
}

void CAuContinuousInstance::ReleaseHeldPath() noexcept {
    if (m_pHeldPath && g_pPathMgr) g_pPathMgr->DecrementHoldCount(m_pHeldPath);
    m_pHeldPath = nullptr;
}

i32 CAuContinuousInstance::TransitionSamples() const {
    return MsToSamples(m_fNextTransitionMs);
}

bool CAuContinuousInstance::ReportedEarly(u32 samples) noexcept {
    if (samples <= m_uReportAt) return false;
    RequestRemainingTime(m_uReportAt);
    return true;
}

i32 CAuContinuousInstance::RateDelay(i32 rate, u32 remaining) const {
    const i32 frame = static_cast<i32>(std::max<u32>(g_uNumSamplesPerFrame, 1));
    const i32 left = static_cast<i32>(std::min<u32>(remaining, INT32_MAX));
    if (rate < frame) return left;
    // The report comes at the end of the sound's first frame, which holds its first sample.
    const i32 played = StartDelay() < 0 ? std::min(-StartDelay(), frame) : frame;
    return std::max(rate - played, 0);
}

void CAuContinuousInstance::PrepareNext() noexcept {
    if (m_uWalkFlags & kPrepared) return;
    m_uWalkFlags |= kPrepared;
    if (!m_pList) return;
    CAuRandomSequenceContainer* container = nullptr;
    bool carriedOn = false;
    if (!AuPickNextContinuationChild(m_pList, m_path, m_pWalkObj, m_uNextChild, container, &carriedOn)) {
        if (carriedOn) m_uWalkFlags |= kCarriedOn;
        DropList();
        return;
    }
    // The path stays for the next item, whose start may come after this sound has left it.
    if (PathRecord() && g_pPathMgr && !m_pHeldPath) {
        g_pPathMgr->IncrementHoldCount(PathRecord());
        m_pHeldPath = PathRecord();
    }
    m_uMode = container->TransitionMode();
    const bool timed = m_uMode == 1 || m_uMode == 2 || m_uMode == 3 || m_uMode == 5;
    m_fNextTransitionMs = timed ? container->DrawTransitionTime(m_pWalkObj) : 0.0f;
}

void CAuContinuousInstance::Launch(i32 delay, i32 fadeMs) noexcept {
    CAuActionPlayAndContinue* action =
        m_uNextChild && g_pAudioMgr
            ? CAuActionPlayAndContinue::CreateContinuation(m_uNextChild, m_pList, m_path, delay)
            : nullptr;
    if (action) {
        // The next item goes on along this sound's path where its node plays the same one.
        action->AdoptWalkPath(m_pHeldPath);
        m_pHeldPath = nullptr;
        if (fadeMs > 0) {
            // A power cross-fade eases both ends; an amplitude one is a straight line.
            action->SetItemFade(fadeMs, m_uMode == 2 ? AuCurveInterpolation_EaseOutSine
                                                     : AuCurveInterpolation_Linear);
            action->SetPreviousInstance(this);
        }
        AuCustomPlayParams custom;
        for (u32 i = 0; i < 3; ++i)
            custom.customWords[i] = m_customWords[i];
        custom.pExternalSources = m_pExternalSources;
        custom.playingID = Key().playingID;
        CAuPendingAction* record = CAuPendingAction::Create(action, m_pWalkObj, custom, 0);
        if (record) {
            // A paused walk keeps its next item waiting until it is resumed. While a pause or
            // resume fade runs, the item goes with it: its record pauses when a pause fade ends,
            // and the item's instance joins the fade it finds still running.
            const u32 pauses = PauseCount() ? PauseCount() : IsPaused() ? 1 : 0;
            action->SetPauseCount(pauses);
            CAuTransition* fade = m_pEndFade ? m_pEndFade : PauseFadeTransition();
            if (!Share(fade, record)) fade = nullptr;
            if (fade) action->SetTransition(1, fade, record);
            // Unless it cross-fades in by itself, the item also goes on with this sound's fade-in
            // or stop fade: the walk fades as one sound, and a stop fade that ends before the
            // item starts drops it.
            CAuTransition* playFade = m_pEndPlayFade ? m_pEndPlayFade : PlayFadeTransition();
            if (fadeMs <= 0 && Share(playFade, record)) action->SetTransition(0, playFade, record);
            ReleaseEndFade();
            // Within the look-ahead the item plays at once, taking the pauses on itself.
            const u32 frame = std::max<u32>(g_uNumSamplesPerFrame, 1);
            const bool pending =
                g_pAudioMgr->ItemWaitFrames(static_cast<u32>(std::max(delay, 0)) / frame) > 0;
            g_pAudioMgr->EnqueueOrExecute(record);
            if (pending && pauses && !fade) g_pAudioMgr->PausePendingItem(record);
            m_uWalkFlags |= kLaunched;
        }
        action->Release();
    }
    // The action carries the walk on; this instance has no more part in it.
    DropList();
}

bool CAuContinuousInstance::PlayedToEnd() const {
    return (VoiceActivity() & kVoiceEnded) && EndQueued() &&
           !(Flags() & (kFlagStopping | kFlagPaused | kFlagStopByLimit));
}

bool CAuContinuousInstance::RanOutAsPaused() const {
    return (VoiceActivity() & kVoiceEnded) && EndQueued() && (Flags() & kFlagPaused) &&
           !(Flags() & (kFlagStopping | kFlagStopByLimit));
}

bool CAuContinuousInstance::GoesOnWithinStopFade() noexcept {
    const bool ranOut = (VoiceActivity() & kVoiceEnded) && EndQueued() && (Flags() & kFlagStopping) &&
                        !(Flags() & (kFlagPaused | kFlagStopByLimit));
    if (!ranOut || !m_pList || !m_pEndPlayFade || m_pEndPlayFade->TargetKey() != AU_TRANSITION_KEY_FADE_STOP)
        return false;
    PrepareNext();
    return m_uNextChild != 0 && m_uMode != 1 && m_uMode != 2;
}

void CAuContinuousInstance::OnStop(u32 reason, u32 flag) noexcept {
    const bool ended =
        (VoiceActivity() & kVoiceEnded) && !(Flags() & (kFlagOnStopRan | kFlagPaused | kFlagStopByLimit));
    if (ended && m_pList) {
        if (!m_pEndFade) m_pEndFade = DetachPauseFade();
        if (!m_pEndPlayFade) m_pEndPlayFade = DetachPlayFade();
    }
    CAuPlaybackInstance::OnStop(reason, flag);
}

void CAuContinuousInstance::TransUpdateValue(u32 targetKey, f32 value, bool done) noexcept {
    // The kept fade ended before the next item was launched: nothing left to hand on.
    if (done && m_pEndFade &&
        (targetKey == AU_TRANSITION_KEY_FADE_PAUSE || targetKey == AU_TRANSITION_KEY_FADE_RESUME))
        m_pEndFade = nullptr;
    if (done && m_pEndPlayFade &&
        (targetKey == AU_TRANSITION_KEY_FADE_PLAY || targetKey == AU_TRANSITION_KEY_FADE_STOP))
        m_pEndPlayFade = nullptr;
    CAuPlaybackInstance::TransUpdateValue(targetKey, value, done);
}

void CAuContinuousInstance::Term(u32 reason) noexcept {
    // Only a sound that played to its end goes on to the next: a stop, a pause's stop or the
    // engine's end ends the walk.
    const bool ended = PlayedToEnd() || GoesOnWithinStopFade();
    if (m_pList && ended) {
        PrepareNext();
        const i32 delay = m_uMode == 3 ? TransitionSamples() : 0;
        Launch(delay, 0);
    }
    DropList();
    ReleaseHeldPath();
    ReleaseEndFade();
    if (g_pAudioMgr) g_pAudioMgr->ClearPlayAndContinueRef(this);
    CAuPlaybackInstance::Term(reason);
}

void CAuContinuousInstance::NotifyRemainingTime(u32 samples) noexcept {
    if (Flags() & (kFlagOnStopRan | kFlagStopping)) return;
    m_uRemaining = samples;
    PrepareNext();
    if (!m_uNextChild || (m_uMode != 5 && ReportedEarly(samples))) return;
    const u32 rate = std::max<u32>(g_OutputTiming.uSampleRate, 1);
    const u32 remainingMs = static_cast<u32>(u64{samples} * 1000 / rate);
    switch (m_uMode) {
    case 1:
    case 2: {
        if (remainingMs < kMinCrossFadeMs) return;
        const i32 overlap = std::min(TransitionSamples(), static_cast<i32>(samples / 2));
        const i32 overlapMs = static_cast<i32>(i64{overlap} * 1000 / rate);
        Launch(static_cast<i32>(samples) - overlap, overlapMs);
        break;
    }
    case 4:
        Trigger();
        break;
    case 5:
        Launch(RateDelay(TransitionSamples(), samples), 0);
        break;
    default:
        break;
    }
}

void CAuContinuousInstance::Trigger() noexcept {
    if (Flags() & kFlagOnStopRan) return;
    PrepareNext();
    if (m_uMode == 4 && m_uNextChild) Launch(static_cast<i32>(m_uRemaining), 0);
}

void CAuContinuousInstance::Resume(const AuInstanceTransition& transition, bool force,
                                   const CAuNodeBase* target) noexcept {
    if (target && m_uNextChild && m_pList && g_pIndex) {
        CAuIndexable* found = g_pIndex->GetPtrAndAddRef(AuIndexNodes, m_uNextChild);
        auto* next = static_cast<CAuNodeBase*>(found);
        if (next && AuAnyInChain(next, [target](CAuNodeBase* n) { return n == target; }))
            CutBack(const_cast<CAuNodeBase*>(target));
        if (found) found->Release();
    }
    CAuPlaybackInstance::Resume(transition, force, target);
}

void CAuContinuousInstance::CutBack(CAuNodeBase* target) noexcept {
    m_uNextChild = 0;
    m_uWalkFlags &= ~kPrepared;
    const auto under = [target](CAuNodeBase* node) {
        return AuAnyInChain(node, [target](CAuNodeBase* n) { return n == target; });
    };
    while (m_pList && m_pList->Count()) {
        AuContinuationItem& item = m_pList->Last();
        if (item.pSource) {
            // A branch hands over to the walk it leads back to, unless another branch carries it.
            CAuContinuationList* outer = item.pSource->HandOver(item.pNested);
            item.pNested = nullptr;
            m_pList->RemoveLast();
            if (!outer) {
                m_uWalkFlags |= kCarriedOn;
                break;
            }
            m_pList->Release();
            m_pList = outer;
            continue;
        }
        if (!under(item.pContainer)) break;
        m_path.depth = item.level;
        if (item.level < AuPlayPath::kMaxLevels) m_path.continuousMask &= ~(1u << item.level);
        m_pList->RemoveLast();
    }
    if (m_pList && m_pList->Count() == 0) {
        // Nothing of the walk is left to follow this sound.
        DropList();
        ReleaseHeldPath();
        m_uWalkFlags |= kPrepared;
    }
}

void CAuContinuousInstance::SeekTime(u32 ms, bool snapToMarker) noexcept {
    if (m_bSeekable) CAuPlaybackInstance::SeekTime(ms, snapToMarker);
}

void CAuContinuousInstance::SeekPercent(f32 fraction, bool snapToMarker) noexcept {
    if (m_bSeekable) CAuPlaybackInstance::SeekPercent(fraction, snapToMarker);
}

// ---- The dynamic-sequence instance ----

CAuDynamicSequenceInstance* CAuDynamicSequenceInstance::Create(const AuPlaybackInstanceParams& params,
                                                               const AuNodePlayParams& request,
                                                               bool continued,
                                                               CAuActionPlayAndContinue* item) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuDynamicSequenceInstance));
    return memory ? new (memory) CAuDynamicSequenceInstance(params, request, continued, item) : nullptr;
}

CAuDynamicSequenceInstance::CAuDynamicSequenceInstance(const AuPlaybackInstanceParams& params,
                                                       const AuNodePlayParams& request, bool continued,
                                                       CAuActionPlayAndContinue* item) noexcept
    : CAuContinuousInstance(params, request, continued, item), m_item(request.pContinuation->SequenceItem()) {
    m_item.pSequence->AddRef();
    m_item.pSequence->TrackInstance(m_item.serial, this, true);
}

CAuDynamicSequenceInstance::~CAuDynamicSequenceInstance() {
    m_item.pSequence->TrackInstance(m_item.serial, this, false);
    m_item.pSequence->Release();
}

u8 CAuDynamicSequenceInstance::ItemTransition(i32& samples) {
    if (!m_bTransitionKnown) {
        m_bTransitionKnown = true;
        CAuIndexable* found = g_pIndex && !m_item.pSequence->SampleAccurate()
                                  ? g_pIndex->GetPtrAndAddRef(AuIndexNodes, m_item.audioNodeID)
                                  : nullptr;
        auto* container =
            found ? dynamic_cast<CAuRandomSequenceContainer*>(static_cast<CAuNodeBase*>(found)) : nullptr;
        if (container && (container->PackedB() & AU_RANSEQ_CONTINUOUS)) {
            m_uItemMode = container->TransitionMode();
            const bool timed = m_uItemMode == 1 || m_uItemMode == 2 || m_uItemMode == 3 || m_uItemMode == 5;
            if (timed) m_lItemTransition = MsToSamples(container->DrawTransitionTime(WalkObj()));
        }
        if (found) found->Release();
    }
    samples = m_lItemTransition;
    return m_uItemMode;
}

void CAuDynamicSequenceInstance::NotifyRemainingTime(u32 samples) noexcept {
    CAuContinuousInstance::NotifyRemainingTime(samples);
    if (!m_bWaitingForNext || (Flags() & (kFlagOnStopRan | kFlagStopping))) return;
    PrepareNext();
    if (WalkGoesOn()) return;
    const i32 left = static_cast<i32>(std::min<u32>(samples, INT32_MAX));
    const i32 frame = static_cast<i32>(std::max<u32>(g_uNumSamplesPerFrame, 1));
    const i32 ahead = static_cast<i32>(std::min<i64>(
        (i64{g_pAudioMgr ? g_pAudioMgr->PlayAndContinueLookAhead() : 1} + 1) * frame, INT32_MAX));
    const u32 rate = std::max<u32>(g_OutputTiming.uSampleRate, 1);
    AuNextItemStart start;
    start.delay = left;
    i32 transition = 0;
    const u8 mode = ItemTransition(transition);
    if (mode != 5 && ReportedEarly(samples)) return;
    switch (mode) {
    case 1:
    case 2:
        // As the container's own children: only with room for both fades.
        if (m_lOverlap < 0)
            m_lOverlap = u64{samples} * 1000 / rate >= kMinCrossFadeMs ? std::min(transition, left / 2) : 0;
        if (m_lOverlap == 0) break;
        if (left - m_lOverlap > ahead) {
            // Too early to start it: the voice reports again once the overlap is near.
            RequestRemainingTime(static_cast<u32>(m_lOverlap + ahead));
            return;
        }
        start.delay = std::max(left - m_lOverlap, 0);
        start.fadeMs = static_cast<i32>(i64{m_lOverlap} * 1000 / rate);
        start.eCurve = m_uItemMode == 2 ? AuCurveInterpolation_EaseOutSine : AuCurveInterpolation_Linear;
        start.pPrevious = this;
        start.bOverlaps = true;
        break;
    case 3:
        start.delay = static_cast<i32>(std::min<i64>(i64{left} + transition, INT32_MAX));
        break;
    case 5:
        start.delay = RateDelay(transition, samples);
        start.bOverlaps = start.delay < left;
        break;
    default:
        break;
    }
    if (m_item.pSequence->OnItemNearsEnd(m_item.serial, start)) {
        m_bWaitingForNext = false;
        m_bLedOn = true;
    }
}

void CAuDynamicSequenceInstance::Term(u32 reason) noexcept {
    const bool ended = PlayedToEnd();
    const bool goesOn = ended || GoesOnWithinStopFade();
    if (goesOn) PrepareNext();
    // A stopped walk launches nothing more, unless its next item starts within the stop fade.
    if (!(goesOn ? WalkGoesOn() : Launched())) {
        // A pause that came as the item's last samples were rendered leaves it played out all the
        // same, when nothing of its walk is left: the sequence goes on to its next item.
        bool playedOut = ended;
        if (!goesOn && RanOutAsPaused()) {
            PrepareNext();
            playedOut = !WalkGoesOn();
        }
        // Asked only now, the next item can keep no more than a delay the item's container sets.
        i32 transition = 0;
        const i32 delay = playedOut && !m_bLedOn && ItemTransition(transition) == 3 ? transition : 0;
        m_item.pSequence->OnItemEnd(m_item, playedOut, delay);
        m_bWaitingForNext = false;
    }
    CAuContinuousInstance::Term(reason);
}

// ---- Walks through switch and layer containers ----

CAuContinuationList* CAuContainerBase::HandOver(CAuContinuationList* list) {
    if (!list) return nullptr;
    const u32 count = ContinuationCount(list);
    if (count == 0) return nullptr;
    if (count == 1) list->AddRef();
    UnregisterContinuation(list);
    return count == 1 ? list : nullptr;
}

bool CAuContainerBase::IsWalk(const AuNodePlayParams& params, bool& refused) {
    refused = params.uContinuationContext != 0 && !params.pContinuation;
    // The monitor takes the message; nothing reads it but the log.
    if (refused)
        AuLog(AuLogLevel::Warning, "%s",
              "Playback failed, known issue KT-15729. Multiple simultaneous playback in multiple continuous "
              "mode currently unsupported.");
    return params.pContinuation != nullptr;
}

bool CAuContainerBase::ContinuedWalk(const AuNodePlayParams& params) {
    const auto* maker = dynamic_cast<const CAuContinuousMaker*>(params.pInstanceMaker);
    return maker && maker->Continued();
}

AURESULT CAuContainerBase::PlayInWalk(CAuParameterNode& child, const AuNodePlayParams& params,
                                      bool continued) {
    CAuContinuationList* branch = CAuContinuationList::Create();
    if (!branch) return AuResultNoMemory;
    const AURESULT appended = branch->AppendNested(*this, *params.pContinuation, params.path.depth);
    if (appended != AuResultSuccess) {
        branch->Release();
        return appended;
    }
    // A dynamic sequence's item is the sequence's in every branch.
    if (params.pContinuation->SequenceItem().pSequence)
        branch->SetSequenceItem(params.pContinuation->SequenceItem());
    AuNodePlayParams copy = params;
    copy.pContinuation = branch;
    if (copy.uContinuationContext == 0) copy.uContinuationContext = 1;
    // The branch's sounds carry the branch, not the walk.
    const auto* outer = dynamic_cast<const CAuContinuousMaker*>(params.pInstanceMaker);
    CAuContinuousMaker maker(copy, continued, outer ? outer->Item() : nullptr);
    copy.pInstanceMaker = &maker;
    const AURESULT result = child.ExecutePlay(copy);
    // What plays holds the branch from here on; nothing playing lets it go with its registration.
    branch->Release();
    return result;
}

namespace {
// The walk's next item after a container that plays nothing, picked on a reference of its own to
// the walk: the pick may hand the walk over to the one its branch leads back to, whose reference
// it then holds instead.
struct NextInWalk {
    CAuContinuationList* walk;
    AuPlayPath path;
    u32 childID = 0;
    CAuRandomSequenceContainer* container = nullptr;
    bool found;

    NextInWalk(CAuContinuationList& list, const AuNodePlayParams& params) : walk(&list), path(params.path) {
        walk->AddRef();
        found = AuPickNextContinuationChild(walk, path, params.pGameObj, childID, container);
    }
    ~NextInWalk() {
        if (walk) walk->Release();
    }
    NextInWalk(const NextInWalk&) = delete;
    NextInWalk& operator=(const NextInWalk&) = delete;
};
} // namespace

AURESULT CAuContainerBase::ContinueWalk(CAuContinuationList* list, const AuNodePlayParams& params) {
    if (!list || !g_pAudioMgr) return AuResultFail;
    const NextInWalk next(*list, params);
    if (!next.found) return AuResultFail;
    const i32 frame = static_cast<i32>(std::max<u32>(g_uNumSamplesPerFrame, 1));
    i32 delay = 10 * frame;
    const u8 mode = next.container->TransitionMode();
    if (mode == 3 || mode == 5)
        delay = std::max(delay, MsToSamples(next.container->DrawTransitionTime(params.pGameObj)));
    CAuActionPlayAndContinue* action =
        CAuActionPlayAndContinue::CreateContinuation(next.childID, next.walk, next.path, delay);
    if (!action) return AuResultFail;
    AuCustomPlayParams custom;
    for (u32 i = 0; i < 3; ++i)
        custom.customWords[i] = params.customWords[i];
    custom.pExternalSources = params.pExternalSources;
    custom.playingID = params.playingID;
    AURESULT result = AuResultFail;
    CAuPendingAction* record = CAuPendingAction::Create(action, params.pGameObj, custom, 0);
    if (record && g_pAudioMgr->EnqueueOrExecute(record) == AuResultSuccess) result = AuResultSuccess;
    action->Release();
    return result;
}

namespace {
// Containers that play nothing met one after another in a walk are skipped at once up to this
// depth; past it the walk goes on frames later (ContinueWalk), so that a walk of nothing but such
// containers looping for ever does not recurse without end on the audio thread's small stack.
// Audio thread only.
constexpr u32 kMaxSkipDepth = 8;
u32 s_uSkipDepth = 0;
} // namespace

AURESULT CAuContainerBase::SkipInWalk(AuNodePlayParams& params) {
    if (!params.pContinuation) return AuResultFail;
    if (s_uSkipDepth >= kMaxSkipDepth) return ContinueWalk(params.pContinuation, params);
    const NextInWalk next(*params.pContinuation, params);
    if (!next.found) return AuResultFail;
    CAuIndexable* found = g_pIndex->GetPtrAndAddRef(AuIndexNodes, next.childID);
    if (!found) return AuResultIDNotFound;
    // The request itself: the walk's instance maker reads the path and list from it.
    CAuContinuationList* const list0 = params.pContinuation;
    const AuPlayPath path0 = params.path;
    params.pContinuation = next.walk;
    params.path = next.path;
    ++s_uSkipDepth;
    const AURESULT result =
        static_cast<CAuParameterNode*>(static_cast<CAuNodeBase*>(found))->ExecutePlay(params);
    --s_uSkipDepth;
    params.pContinuation = list0;
    params.path = path0;
    found->Release();
    return result;
}
