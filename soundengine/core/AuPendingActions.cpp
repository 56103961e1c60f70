// The audio manager's pending and paused actions: scheduling by delay, the per-pass launch, and
// the pause, resume and removal families with their filters.
#include "core/AuAudioMgr.h"
#include "core/AuExternalSources.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuPendingAction.h"
#include "core/AuPlayingMgr.h"
#include "core/AuRegistryMgr.h"
#include "hierarchy/AuAction.h"
#include "hierarchy/AuParameterNode.h"
#include "voices/AuVoiceCommands.h"

#include <AU/MemoryMgr.h>

#include <algorithm>
#include <new>

namespace {

// Reads the bus bit from the node's second flag set. InExceptions compares it with an exception's
// kind.
bool IsBus(const CAuNodeBase* node) {
    return (node->FlagsB() & AU_NODE_B_IS_BUS) != 0;
}

// Without the object index, no target is resolved, and IsUnder and InExceptions then treat the
// target as gone. Both callers release a non-null result.
CAuNodeBase* TargetOf(const CAuAction& action) {
    return g_pIndex ? action.GetTargetNode() : nullptr;
}

// Tests node against each node of the chain that AuAnyInChain walks from the action's target. A
// target that cannot be resolved never matches, so a node filter drops records whose target is
// gone.
bool IsUnder(const CAuAction& action, const CAuNodeBase* node) {
    CAuNodeBase* target = TargetOf(action);
    if (!target) return false;
    const bool found = AuAnyInChain(target, [node](CAuNodeBase* n) { return n == node; });
    target->Release();
    return found;
}

// An exception matches only when both its ID and its bus kind agree, so a bus and a non-bus node
// that share an ID are told apart. A count of 0 gives false.
bool IsExcepted(const AuActionException* exceptions, u32 count, u32 id, bool isBus) {
    for (u32 i = 0; i < count; ++i)
        if (exceptions[i].id == id && (exceptions[i].isBus != 0) == isBus) return true;
    return false;
}

// A target that has gone is judged by the ID and kind its action names.
bool InExceptions(const CAuAction& action, const AuActionException* exceptions, u32 count) {
    // With no exceptions, this returns before resolving the target, so filters without exceptions
    // skip the lookup and the walk.
    if (count == 0) return false;
    CAuNodeBase* target = TargetOf(action);
    // Without a resolved target, the action's own target ID and its bus flag stand in for the
    // node.
    if (!target)
        return IsExcepted(exceptions, count, action.TargetID(),
                          (action.Flags() & AU_ACTION_TARGET_IS_BUS) != 0);
    // A record is excepted when any node in the chain from its target is listed.
    const bool found =
        AuAnyInChain(target, [&](CAuNodeBase* n) { return IsExcepted(exceptions, count, n->key, IsBus(n)); });
    target->Release();
    return found;
}

bool IsPlay(const CAuAction& action) {
    return action.ActionType() == AU_ACTION_PLAY;
}

// Downcast checked by action type. Callers use the null result as the test for "not a
// play-and-continue action".
CAuActionPlayAndContinue* AsPlayAndContinue(CAuAction* action) {
    return action->ActionType() == AU_ACTION_PLAY_AND_CONTINUE
               ? static_cast<CAuActionPlayAndContinue*>(action)
               : nullptr;
}

// Queued and launched records tell a play-and-continue action only while its state asks for it;
// removed ones always.
void NotifyPending(CAuAction* action, bool always) {
    // Plain play actions are told on every call, whatever `always` is.
    if (IsPlay(*action)) {
        static_cast<CAuActionPlay*>(action)->NotifyPendingState();
    } else if (CAuActionPlayAndContinue* next = AsPlayAndContinue(action)) {
        // With `always` false, the call is skipped while GetState() returns 0.
        if (always || next->GetState() != 0) next->NotifyPendingState();
    }
}

// Asked only of play-and-continue actions; any other action has nothing more to play.
bool ActionIsDone(CAuPendingAction& record, CAuNodeBase* node) {
    // Callers remove the record only when this returns true. ContinueToNextItem receives the
    // record itself along with the node and game object.
    CAuActionPlayAndContinue* next = AsPlayAndContinue(record.pAction);
    return !next || next->ContinueToNextItem(node, record.pGameObj, record);
}

// The record's end: its playing ID counts it no more, and it lets go of its action.
void Retire(CAuPendingAction* record) {
    // Undoes both steps AcceptRecord took: the pending count under the record's playing ID, and
    // the manager's reference on the action. Destroy itself leaves pAction alone.
    CAuAction* action = record->pAction;
    // Dropping the last pending count can end the playing ID, which runs CheckEndAndLeave and
    // possibly its end-of-event callback.
    if (g_pPlayingMgr) g_pPlayingMgr->RemovePendingAction(record->PlayingID());
    action->Release();
    CAuPendingAction::Destroy(record);
}

// Wrap-safe frame order: a comes before b when the signed difference is negative. Example: a =
// 0xFFFFFFFE and b = 2 give a - b = 0xFFFFFFFC, which is -4, so a counts as earlier although it is
// numerically larger. This holds while the two are less than 2^31 frames apart.
bool FrameBefore(u32 a, u32 b) {
    return static_cast<i32>(a - b) < 0;
}

} // namespace

// What the families select. Cheap tests first; the hierarchy walk last.
struct CAuAudioMgr::PendingFilter {
    CAuNodeBase* node = nullptr; // null: any target
    CAuRegisteredObj* gameObj = nullptr;
    AuPlayingID playingID = 0;
    const AuActionException* exceptions = nullptr;
    u32 exceptionCount = 0;
    const CAuAction* action = nullptr; // only this action
    u32 actionID = 0;
    bool byActionID = false;
    // Default true, so every filter keeps bus-delayed records. Only ClearPausedItemsOfNode and
    // StopPendingItemsOfActionAndPlayingID turn it off.
    bool keepBusDelayed = true;
    // When false, Matches rejects actions whose type has 0x03 in its high byte.
    bool includeResumes = true;
    bool onlyPlayAndContinue = false;
    // The actions on all but some reach no dynamic sequence, nor its hand-overs.
    bool keepHandOvers = false;

    // One node (null: any), object (null: any) and playing ID (0: any).
    static PendingFilter Of(CAuNodeBase* node, CAuRegisteredObj* gameObj, AuPlayingID playingID) {
        // All other fields keep their defaults: bus-delayed records are kept, resumes are
        // included, and hand-overs are not kept.
        PendingFilter filter;
        filter.node = node;
        filter.gameObj = gameObj;
        filter.playingID = playingID;
        return filter;
    }
    // Every node but the exceptions and the nodes under them.
    static PendingFilter Except(CAuRegisteredObj* gameObj, const AuActionException* exceptions, u32 count,
                                AuPlayingID playingID) {
        PendingFilter filter = Of(nullptr, gameObj, playingID);
        filter.exceptions = exceptions;
        // A null array forces the count to 0, so InExceptions never reads it.
        filter.exceptionCount = exceptions ? count : 0;
        filter.keepHandOvers = true;
        return filter;
    }
    static PendingFilter OfAction(const CAuAction* action) {
        PendingFilter filter;
        filter.action = action;
        return filter;
    }
    // Matches on the action's key and, when it is nonzero, the playing ID, for any node and
    // object.
    static PendingFilter OfActionID(u32 actionID, AuPlayingID playingID) {
        PendingFilter filter = Of(nullptr, nullptr, playingID);
        filter.actionID = actionID;
        filter.byActionID = true;
        return filter;
    }

    // Each test can only reject, and a record matches when none rejects. The exception test is
    // reached by every record that passes the others, but returns at once when exceptionCount is
    // 0.
    bool Matches(const CAuPendingAction& record) const {
        const CAuAction& a = *record.pAction;
        if (keepBusDelayed && a.ActionType() == AU_ACTION_BUS_DELAYED) return false;
        if (!includeResumes && (a.ActionType() >> 8) == 0x03) return false;
        if (onlyPlayAndContinue && a.ActionType() != AU_ACTION_PLAY_AND_CONTINUE) return false;
        if (keepHandOvers && a.ActionType() == AU_ACTION_SEQUENCE_HAND_OVER) return false;
        if (action && &a != action) return false;
        if (byActionID && a.key != actionID) return false;
        if (playingID != 0 && record.PlayingID() != playingID) return false;
        if (gameObj && record.pGameObj != gameObj) return false;
        // Resolving the target takes and releases a reference and walks its chain, so this runs
        // only after every field comparison has passed.
        if (node && !IsUnder(a, node)) return false;
        return !InExceptions(a, exceptions, exceptionCount);
    }
};

// Constructs the record with placement new in the default pool, so it must end through Destroy.
// The constructor takes the object and external-source references, so a failed allocation takes
// none.
CAuPendingAction* CAuPendingAction::Create(CAuAction* action, CAuRegisteredObj* gameObj,
                                           const AuCustomPlayParams& params, u32 customParam) {
    if (!action) return nullptr;
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuPendingAction));
    return memory ? new (memory) CAuPendingAction(action, gameObj, params, customParam) : nullptr;
}

// The mirror of Create: an explicit destructor call, then a pool free. A null record is ignored.
void CAuPendingAction::Destroy(CAuPendingAction* record) {
    if (!record) return;
    record->~CAuPendingAction();
    AU::MemoryMgr::Free(g_DefaultPoolId, record);
}

// pAction is stored without a reference; AcceptRecord takes the manager's reference later.
CAuPendingAction::CAuPendingAction(CAuAction* action, CAuRegisteredObj* gameObj,
                                   const AuCustomPlayParams& params, u32 customParam)
    : pAction(action), playParams(params), uCustomParam(customParam), pGameObj(gameObj) {
    if (pGameObj) pGameObj->AddRef();
    if (playParams.pExternalSources) playParams.pExternalSources->AddRef();
}

CAuPendingAction::~CAuPendingAction() {
    if (playParams.pExternalSources) playParams.pExternalSources->Release();
    if (pGameObj) pGameObj->Release();
}

// Routes a fade step of a waiting record to the manager. Without a manager, the step is dropped.
void CAuPendingAction::TransUpdateValue(u32 targetKey, f32 value, bool done) noexcept {
    if (g_pAudioMgr) g_pAudioMgr->OnPlayAndContinueTransition(*this, targetKey, value, done);
}

// Registers the record under its playing ID and takes the manager's action reference. It then
// splits the delay into whole frames, which it returns, and a sample remainder. Example: 1000
// samples at 256 per frame give 3 frames and uSampleOffset 232 (1000 - 768). uLaunchFrame is left
// at the current frame, and callers add the returned frames.
u32 CAuAudioMgr::AcceptRecord(CAuPendingAction* record) noexcept {
    CAuAction* action = record->pAction;
    if (g_pPlayingMgr) g_pPlayingMgr->AddPendingAction(record->PlayingID());
    action->AddRef();
    // The lower bound of 1 keeps a zero frame size from dividing by zero.
    const u32 perFrame = std::max<u32>(g_uNumSamplesPerFrame, 1);
    // A drawn range may go below zero; such a delay is no delay, not an offset near 2^32.
    const u32 delay = static_cast<u32>(std::max(action->GetDelay(), 0));
    const u32 frames = delay / perFrame;
    record->uSampleOffset = delay - frames * perFrame;
    record->uLaunchFrame = m_uFrameCounter;
    return frames;
}

// At the cap on items running at once, an item waits at least one frame instead of executing now.
// Otherwise it is pulled forward by the look-ahead, never below 0. Example: 5 frames with a
// look-ahead of 2 give 3; 1 frame with a look-ahead of 2 gives 0.
u32 CAuAudioMgr::ItemWaitFrames(u32 frames) const noexcept {
    if (m_uItemsRunning >= kMaxItemsRunAtOnce) return std::max(frames, 1u);
    return frames - std::min(frames, m_uPlayAndContinueLookAhead);
}

// Owns the record on every path once it is non-null. The record is executed and retired now,
// queued, or retired when the insert fails. A null record gives AuResultInvalidParameter.
AURESULT CAuAudioMgr::EnqueueOrExecute(CAuPendingAction* record) noexcept {
    if (!record) return AuResultInvalidParameter;
    CAuAction* action = record->pAction;
    u32 frames = AcceptRecord(record);
    const bool item = action->ActionType() == AU_ACTION_PLAY_AND_CONTINUE;
    if (item) {
        // The next item starts early enough to be ready; its offset keeps the exact start.
        const u32 wait = ItemWaitFrames(frames);
        // Frames pulled forward go back into the sample offset, so the exact start does not move.
        // Example: 5 frames, a wait of 3 and 256 samples per frame add 512 samples.
        if (wait < frames) record->uSampleOffset += (frames - wait) * std::max<u32>(g_uNumSamplesPerFrame, 1);
        frames = wait;
    }
    if (frames == 0) {
        // The count brackets Execute, so items that Execute enqueues in turn see it in
        // ItemWaitFrames.
        if (item) ++m_uItemsRunning;
        const AURESULT result = action->Execute(*record);
        if (item) --m_uItemsRunning;
        IncrementChangeCounter();
        Retire(record);
        return result;
    }
    record->uLaunchFrame += frames;
    // When the insert fails, the record is retired without NotifyPending being called.
    if (!InsertPending(record)) {
        Retire(record);
        return AuResultNoMemory;
    }
    NotifyPending(action, false);
    return AuResultSuccess;
}

// Like EnqueueOrExecute, but the record goes straight to the paused list at level 0 with its
// launch frame already set. MoveToPaused removes it if the insert fails, and the count comparison
// reports that as AuResultNoMemory.
AURESULT CAuAudioMgr::EnqueuePaused(CAuPendingAction* record) noexcept {
    if (!record) return AuResultInvalidParameter;
    record->uLaunchFrame += AcceptRecord(record);
    const u32 before = m_pausedList.Count();
    MoveToPaused(record, 0);
    return m_pausedList.Count() > before ? AuResultSuccess : AuResultNoMemory;
}

// Launches, in launch order, each record whose launch frame is at or before the current frame. The
// list is sorted, so the loop stops at the first record that is still due later. The head is read
// again after each Execute, so records Execute adds that are already due run in this same pass.
void CAuAudioMgr::ProcessPendingList() noexcept {
    for (const AuPendingLink* head = m_pendingList.First(); head && !FrameBefore(m_uFrameCounter, head->key);
         head = m_pendingList.First()) {
        CAuPendingAction* record = head->pRecord;
        // The link is removed before Execute, so no pause, resume or clear family can reach the
        // record while it runs.
        m_pendingList.RemoveFirst([](const AuPendingLink&) { return true; });
        CAuAction* action = record->pAction;
        NotifyPending(action, false);
        action->Execute(*record);
        IncrementChangeCounter();
        Retire(record);
    }
}

// Keeps the list sorted by launch frame with the wrap-safe order. It returns false only when
// AddSorted yields null.
bool CAuAudioMgr::InsertPending(CAuPendingAction* record) noexcept {
    return m_pendingList.AddSorted(AuPendingLink{record->uLaunchFrame, record},
                                   [](const AuPendingLink& a, const AuPendingLink& b) {
                                       return FrameBefore(a.key, b.key);
                                   }) != nullptr;
}

// The paused list is keyed by the action's target ID, not by frame. uPausedAtFrame lets
// MoveToPending shift the launch frame by the time spent paused. A failed insert removes the
// record through RemoveRecord, which tells the action.
void CAuAudioMgr::MoveToPaused(CAuPendingAction* record, u32 level) noexcept {
    record->uPausedAtFrame = m_uFrameCounter;
    record->uPauseLevel = level;
    const AuPendingLink link{record->pAction->TargetID(), record};
    if (!m_pausedList.AddSorted(link,
                                [](const AuPendingLink& a, const AuPendingLink& b) { return a.key < b.key; }))
        RemoveRecord(record);
}

// Example: launch frame 120, paused at 100, resumed at 130. The launch frame becomes 150, which
// keeps the 20 frames the record still had to wait.
void CAuAudioMgr::MoveToPending(CAuPendingAction* record) noexcept {
    // A record held from a later frame (a dynamic sequence's hand-over, from the end of its
    // item's pause fade) and resumed before it was never held.
    if (!FrameBefore(m_uFrameCounter, record->uPausedAtFrame))
        record->uLaunchFrame += m_uFrameCounter - record->uPausedAtFrame;
    if (!InsertPending(record)) RemoveRecord(record);
}

// The single removal path: the action is told even when its state is 0, then the record is
// retired.
void CAuAudioMgr::RemoveRecord(CAuPendingAction* record) noexcept {
    NotifyPending(record->pAction, true);
    Retire(record);
}

// `accept` may move or remove the record it accepts: the link goes right after it returns.
template <class Accept> void CAuAudioMgr::RemoveFrom(AuPendingList& list, Accept accept) noexcept {
    list.RemoveAll([&](const AuPendingLink& link) { return accept(link.pRecord); });
}

// Destroys every record `doomed` accepts, on the pending list before the paused one.
template <class Doomed> void CAuAudioMgr::RemoveWhere(PendingLists lists, Doomed doomed) noexcept {
    const auto remove = [&](CAuPendingAction* record) {
        if (!doomed(*record)) return false;
        RemoveRecord(record);
        return true;
    };
    if (lists & kPendingList) RemoveFrom(m_pendingList, remove);
    if (lists & kPausedList) RemoveFrom(m_pausedList, remove);
}

void CAuAudioMgr::RemoveMatching(const PendingFilter& filter, PendingLists lists) noexcept {
    RemoveWhere(lists, [&](CAuPendingAction& record) { return filter.Matches(record); });
}

// Pauses one record. If it is already paused, its level grows by the action's pause count, or by 1
// for any other action. If it is pending, it moves to the paused list one level below that count,
// and the count is cleared. Example: a pause count of 3 gives level 2, so the third single-level
// resume is the one that moves it back.
void CAuAudioMgr::PausePendingItem(CAuPendingAction* record) noexcept {
    if (!record) return;
    CAuActionPlayAndContinue* next = AsPlayAndContinue(record->pAction);
    bool paused = false;
    m_pausedList.ForEach([&](AuPendingLink& link) {
        if (link.pRecord != record) return;
        record->uPauseLevel += next ? next->PauseCount() : 1;
        paused = true;
    });
    if (paused) return;
    // A record on neither list is left alone.
    if (!m_pendingList.RemoveFirst([record](const AuPendingLink& link) { return link.pRecord == record; }))
        return;
    u32 level = 0;
    if (next) {
        // A pause count of 0 gives level 0 instead of wrapping below zero.
        level = next->PauseCount() > 0 ? next->PauseCount() - 1 : 0;
        next->SetPauseCount(0);
    }
    MoveToPaused(record, level);
}

// The paused list is searched first. The record is destroyed only when one of the lists still held
// a link to it.
void CAuAudioMgr::RemovePendingItem(CAuPendingAction* record) noexcept {
    const auto same = [record](const AuPendingLink& link) { return link.pRecord == record; };
    if (m_pausedList.RemoveFirst(same) || m_pendingList.RemoveFirst(same)) RemoveRecord(record);
}

void CAuAudioMgr::PauseMatching(const PendingFilter& filter) noexcept {
    // The paused records first, so that the ones paused now start at level 0.
    m_pausedList.ForEach([&](AuPendingLink& link) {
        if (filter.Matches(*link.pRecord)) ++link.pRecord->uPauseLevel;
    });
    RemoveFrom(m_pendingList, [&](CAuPendingAction* record) {
        if (!filter.Matches(*record)) return false;
        MoveToPaused(record, 0);
        return true;
    });
}

// With `all` true, a matching record resumes whatever its level. Otherwise a record above level 0
// only loses one level and stays paused. Resumed records have their launch frame shifted by the
// time paused (see MoveToPending).
void CAuAudioMgr::ResumeMatching(const PendingFilter& filter, bool all, i32 fadeMs,
                                 AuCurveInterpolation curve) noexcept {
    RemoveFrom(m_pausedList, [&](CAuPendingAction* record) {
        if (!filter.Matches(*record)) return false;
        if (!all && record->uPauseLevel > 0) {
            --record->uPauseLevel;
            return false;
        }
        record->uPauseLevel = 0;
        // The sounds of the walk fade back in; its item that is still to come joins them.
        CAuActionPlayAndContinue* next = AsPlayAndContinue(record->pAction);
        // The fade is recorded only for a positive fade time and an action with a continuation.
        // StartResumeFades starts it later.
        if (fadeMs > 0 && next && next->Continuation()) next->SetResumeFade(fadeMs, curve);
        MoveToPending(record);
        return true;
    });
}

// Runs over the whole pending list, not only the records just resumed, and asks StartResumeFade of
// every play-and-continue record there.
void CAuAudioMgr::StartResumeFades() noexcept {
    m_pendingList.ForEach([](AuPendingLink& link) {
        if (CAuActionPlayAndContinue* next = AsPlayAndContinue(link.pRecord->pAction))
            next->StartResumeFade(link.pRecord);
    });
}

// The cast relies on every match being a play-and-continue action. Each caller sets
// onlyPlayAndContinue or passes an action whose type it has checked. Only the pending list is
// walked.
void CAuAudioMgr::StopTransitionsMatching(const PendingFilter& filter) noexcept {
    m_pendingList.ForEach([&](AuPendingLink& link) {
        if (!filter.Matches(*link.pRecord)) return;
        static_cast<CAuActionPlayAndContinue*>(link.pRecord->pAction)->EndTransitions();
    });
}

void CAuAudioMgr::PausePendingItems(CAuNodeBase* node, CAuRegisteredObj* gameObj, bool includePendingResumes,
                                    AuPlayingID playingID) noexcept {
    PendingFilter filter = PendingFilter::Of(node, gameObj, playingID);
    filter.includeResumes = includePendingResumes;
    PauseMatching(filter);
}

void CAuAudioMgr::PausePendingItemsExcept(CAuRegisteredObj* gameObj, bool includePendingResumes,
                                          const AuActionException* exceptions, u32 exceptionCount,
                                          AuPlayingID playingID) noexcept {
    PendingFilter filter = PendingFilter::Except(gameObj, exceptions, exceptionCount, playingID);
    filter.includeResumes = includePendingResumes;
    PauseMatching(filter);
}

void CAuAudioMgr::PausePendingItemsOfAction(CAuAction* action) noexcept {
    PauseMatching(PendingFilter::OfAction(action));
}

void CAuAudioMgr::PausePendingItemsOfActionAndPlayingID(u32 actionID, AuPlayingID playingID) noexcept {
    PauseMatching(PendingFilter::OfActionID(actionID, playingID));
}

// The fades start only after every matching record has been moved.
void CAuAudioMgr::ResumePausedPendingItems(CAuNodeBase* node, CAuRegisteredObj* gameObj, bool all,
                                           AuPlayingID playingID, i32 fadeMs,
                                           AuCurveInterpolation curve) noexcept {
    ResumeMatching(PendingFilter::Of(node, gameObj, playingID), all, fadeMs, curve);
    if (fadeMs > 0) StartResumeFades();
}

// After the resume, the pending play-and-continue records chosen by the same exceptions have their
// transitions ended, and only then do the resume fades start.
void CAuAudioMgr::ResumePausedPendingItemsExcept(CAuRegisteredObj* gameObj, bool all,
                                                 const AuActionException* exceptions, u32 exceptionCount,
                                                 AuPlayingID playingID, i32 fadeMs,
                                                 AuCurveInterpolation curve) noexcept {
    ResumeMatching(PendingFilter::Except(gameObj, exceptions, exceptionCount, playingID), all, fadeMs, curve);
    StopPlayAndContinueTransitionsExcept(gameObj, exceptions, exceptionCount, playingID);
    if (fadeMs > 0) StartResumeFades();
}

// Resumes one level at a time (`all` is false).
void CAuAudioMgr::ResumePausedItemsOfAction(CAuAction* action) noexcept {
    ResumeMatching(PendingFilter::OfAction(action), false);
}

void CAuAudioMgr::ResumePausedItemsOfActionAndPlayingID(u32 actionID, AuPlayingID playingID) noexcept {
    ResumeMatching(PendingFilter::OfActionID(actionID, playingID), false);
}

// Clears both lists. Bus-delayed records are kept, as in every Of filter.
void CAuAudioMgr::ClearPendingItems(CAuNodeBase* node, CAuRegisteredObj* gameObj,
                                    AuPlayingID playingID) noexcept {
    RemoveMatching(PendingFilter::Of(node, gameObj, playingID), kBothLists);
}

void CAuAudioMgr::ClearPendingItemsExcept(CAuRegisteredObj* gameObj, const AuActionException* exceptions,
                                          u32 exceptionCount, AuPlayingID playingID) noexcept {
    RemoveMatching(PendingFilter::Except(gameObj, exceptions, exceptionCount, playingID), kBothLists);
}

// Pending list only, and bus-delayed records stay.
void CAuAudioMgr::ClearPendingItemsOfNode(CAuNodeBase* node) noexcept {
    RemoveMatching(PendingFilter::Of(node, nullptr, 0), kPendingList);
}

// Paused list only, and bus-delayed records are removed too.
void CAuAudioMgr::ClearPausedItemsOfNode(CAuNodeBase* node) noexcept {
    PendingFilter filter = PendingFilter::Of(node, nullptr, 0);
    filter.keepBusDelayed = false;
    RemoveMatching(filter, kPausedList);
}

// On the pending list, plain play records always go, and play-and-continue records go only when
// ActionIsDone allows. On the paused list, only play-and-continue records are considered, again
// when done, so paused plain plays stay.
void CAuAudioMgr::RemovePendingPlayActions(CAuNodeBase* node, CAuRegisteredObj* gameObj,
                                           AuPlayingID playingID) noexcept {
    PendingFilter filter = PendingFilter::Of(node, gameObj, playingID);
    RemoveWhere(kPendingList, [&](CAuPendingAction& record) {
        const u16 type = record.pAction->ActionType();
        if (type != AU_ACTION_PLAY && type != AU_ACTION_PLAY_AND_CONTINUE) return false;
        if (!filter.Matches(record)) return false;
        // ActionIsDone is asked only after the type and filter tests have passed.
        return type == AU_ACTION_PLAY || ActionIsDone(record, node);
    });
    filter.onlyPlayAndContinue = true;
    RemoveWhere(kPausedList, [&](CAuPendingAction& record) {
        return filter.Matches(record) && ActionIsDone(record, node);
    });
}

// Only modes 2 and 3 act. Mode 3 removes the action's pending records outright; mode 2 removes
// only those ActionIsDone allows. Paused records go only when done, in either mode. No filter is
// used, so bus-delayed records are not kept here.
void CAuAudioMgr::StopPendingItemsOfAction(CAuAction* action, CAuNodeBase* node, u32 mode) noexcept {
    if (mode != 2 && mode != 3) return;
    RemoveWhere(kPendingList, [&](CAuPendingAction& record) {
        return record.pAction == action && (mode == 3 || ActionIsDone(record, node));
    });
    RemoveWhere(kPausedList, [&](CAuPendingAction& record) {
        return record.pAction == action && ActionIsDone(record, node);
    });
}

void CAuAudioMgr::StopPendingItemsOfAction(CAuAction* action, CAuNodeBase* node,
                                           CAuRegisteredObj* gameObj) noexcept {
    static_cast<void>(node);
    // The object is compared by pointer, so a null gameObj matches only records without an object,
    // unlike the filters, where null means any.
    RemoveWhere(kBothLists, [&](CAuPendingAction& record) {
        return record.pAction == action && record.pGameObj == gameObj;
    });
}

// Unlike the other ID filters, this one also removes bus-delayed records.
void CAuAudioMgr::StopPendingItemsOfActionAndPlayingID(u32 actionID, AuPlayingID playingID) noexcept {
    PendingFilter filter = PendingFilter::OfActionID(actionID, playingID);
    filter.keepBusDelayed = false;
    RemoveMatching(filter, kBothLists);
}

void CAuAudioMgr::RemovePendingItemsOfPlayingID(AuPlayingID playingID) noexcept {
    // Without this check, 0 would remove every record whose playing ID is 0.
    if (playingID == 0) return;
    RemoveWhere(kBothLists,
                [playingID](CAuPendingAction& record) { return record.PlayingID() == playingID; });
}

void CAuAudioMgr::PausePendingItemsOfPlayingID(AuPlayingID playingID) noexcept {
    // A filter with playing ID 0 matches any ID, so 0 would pause every pending record.
    if (playingID == 0) return;
    PauseMatching(PendingFilter::Of(nullptr, nullptr, playingID));
}

void CAuAudioMgr::ResumePausedItemsOfPlayingID(AuPlayingID playingID) noexcept {
    if (playingID == 0) return;
    ResumeMatching(PendingFilter::Of(nullptr, nullptr, playingID), false);
}

// Clears the previous-instance pointer of each queued or paused play-and-continue action that
// points at this instance.
void CAuAudioMgr::ClearPlayAndContinueRef(const CAuPlaybackInstance* instance) noexcept {
    if (!instance) return;
    const auto clear = [instance](AuPendingLink& link) {
        CAuActionPlayAndContinue* next = AsPlayAndContinue(link.pRecord->pAction);
        if (next && next->PreviousInstance() == instance) next->SetPreviousInstance(nullptr);
    };
    m_pendingList.ForEach(clear);
    m_pausedList.ForEach(clear);
}

void CAuAudioMgr::StopPlayAndContinueTransitions(CAuAction* action) noexcept {
    if (!action || action->ActionType() != AU_ACTION_PLAY_AND_CONTINUE) return;
    StopTransitionsMatching(PendingFilter::OfAction(action));
}

void CAuAudioMgr::StopPlayAndContinueTransitionsOf(CAuNodeBase* node, CAuRegisteredObj* gameObj,
                                                   AuPlayingID playingID) noexcept {
    PendingFilter filter = PendingFilter::Of(node, gameObj, playingID);
    filter.onlyPlayAndContinue = true;
    StopTransitionsMatching(filter);
}

void CAuAudioMgr::StopPlayAndContinueTransitionsExcept(CAuRegisteredObj* gameObj,
                                                       const AuActionException* exceptions,
                                                       u32 exceptionCount, AuPlayingID playingID) noexcept {
    PendingFilter filter = PendingFilter::Except(gameObj, exceptions, exceptionCount, playingID);
    filter.onlyPlayAndContinue = true;
    StopTransitionsMatching(filter);
}

// Only a finished transition acts; intermediate values are ignored. When a stop fade finishes,
// RemovePendingItem may destroy the record, so the calling TransUpdateValue must not use it
// afterwards.
void CAuAudioMgr::OnPlayAndContinueTransition(CAuPendingAction& record, u32 key, f32, bool done) noexcept {
    CAuActionPlayAndContinue* next = AsPlayAndContinue(record.pAction);
    if (!done || !next) return;
    switch (key) {
    case AU_TRANSITION_KEY_FADE_PLAY:
        next->ForgetTransition(0);
        break;
    case AU_TRANSITION_KEY_FADE_STOP:
        next->ForgetTransition(0);
        RemovePendingItem(&record);
        break;
    case AU_TRANSITION_KEY_FADE_PAUSE:
    case AU_TRANSITION_KEY_FADE_RESUME:
        // The record may go for want of a link, and the action with it: keep the action alive.
        next->AddRef();
        next->ForgetTransition(1);
        // A finished pause fade moves the record to the paused list. A finished resume fade only
        // forgets its transition and clears the pause count.
        if (key == AU_TRANSITION_KEY_FADE_PAUSE) PausePendingItem(&record);
        next->SetPauseCount(0);
        next->Release();
        break;
    default:
        break;
    }
}

void CAuAudioMgr::ClearPendingList() noexcept {
    RemoveWhere(kPendingList, [](CAuPendingAction&) { return true; });
}

void CAuAudioMgr::ClearPausedList() noexcept {
    RemoveWhere(kPausedList, [](CAuPendingAction&) { return true; });
}

AURESULT ExecuteActionOnNode(CAuNodeBase* node, CAuRegisteredObj* gameObj, u32 kind, i32 transitionMs,
                             AuCurveInterpolation curve, AuPlayingID playingID) {
    // Indexed by kind, and its size bounds the check below: kind 4 maps to the fifth request.
    static constexpr AuActionExecKind kRequest[] = {AuActionExec_Stop, AuActionExec_Pause,
                                                    AuActionExec_Resume, AuActionExec_Break,
                                                    AuActionExec_ReleaseModulators};
    if (!node) return AuResultIDNotFound;
    // Both early returns come before any pending record or node is touched.
    if (kind >= std::size(kRequest)) return AuResultInvalidParameter;
    if (g_pAudioMgr) {
        switch (kind) {
        case 0:
            g_pAudioMgr->ClearPendingItems(node, gameObj, playingID);
            break;
        case 1:
            // Passes true for includePendingResumes, so records with resume-type actions are
            // paused as well.
            g_pAudioMgr->PausePendingItems(node, gameObj, true, playingID);
            break;
        case 2:
            // Resumes one pause level per call, fading over transitionMs.
            g_pAudioMgr->ResumePausedPendingItems(node, gameObj, false, playingID, transitionMs, curve);
            break;
        case 3:
            g_pAudioMgr->RemovePendingPlayActions(node, gameObj, playingID);
            break;
        default:
            break;
        }
    }
    AuActionExec exec = MakeActionExec(kRequest[kind], gameObj, playingID, transitionMs, curve);
    exec.pTarget = node;
    return node->ExecuteAction(exec);
}

// Only parameter nodes play. Any other indexed node is released and reported as not found.
AURESULT PlayNodeFromSource(u32 nodeID, CAuRegisteredObj* gameObj, AuPlayingID playingID) {
    CAuIndexable* found = g_pIndex ? g_pIndex->GetNodePtrAndAddRef(nodeID, false) : nullptr;
    auto* node = found ? dynamic_cast<CAuParameterNode*>(static_cast<CAuNodeBase*>(found)) : nullptr;
    if (!node) {
        if (found) found->Release();
        return AuResultIDNotFound;
    }
    AuNodePlayParams params;
    params.flags |= AU_PLAY_PASSED_2;
    params.pGameObj = gameObj;
    params.playingID = playingID;
    const AURESULT result = node->ExecutePlay(params);
    // Releases the reference taken by GetNodePtrAndAddRef.
    node->Release();
    return result;
}
