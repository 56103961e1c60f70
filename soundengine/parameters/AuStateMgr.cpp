/*
 * Keeps the game-wide state groups, the switch followers of those groups, the trigger handlers and
 * the prepared game-sync lists. Groups sit in an array of ID and pointer slots, found through a
 * place index keyed by group ID. Each group holds its current state, a default time and a linked
 * member list. A table of (from, to) times with its own place index is allocated only when the
 * group's first transition is added. SetState tells followers, may hand the change to the music
 * hook, then moves each member's state properties through the transition manager. PrepareGameSync
 * records prepared values per group and type and tells every subscriber, undoing a failed
 * preparation.
 */
#include "parameters/AuStateMgr.h"

#include "core/AuEngineManagers.h"
#include "core/AuSoundEngineInternal.h"
#include "core/AuThreads.h"
#include "hierarchy/AuNodeBase.h"

#include <AU/MemoryMgr.h>

#include <climits>
#include <new>

namespace {

// Starting item count for both pooled lists in Init; neither list gets a maximum.
constexpr u32 kPreallocatedItems = 8;
// Volumes (0, 1, 5) move in decibels; the others in their own units.
constexpr bool kStatePropInDb[AU_STATE_PROPS] = {true, true, false, false, false, true};

// Linear search of the member's value entries for property id. Null means the member has no entry
// yet, and MoveMember then reads the current value as 0.
AuStateValue* ExistingEntry(CAuStateGroupRecord& member, u8 id) {
    for (AuStateValue& entry : member.values)
        if (entry.id == id) return &entry;
    return nullptr;
}

} // namespace

// Puts this object at the head of the record for (groupID, groupType), making the record if
// needed. The tail is set only when the list was empty, so the first subscriber stays the tail.
// g_csMain is held so the walk in PrepareGameSync never meets a half-linked list.
AURESULT CAuPreparationAware::SubscribePrepare(u32 groupID, u32 groupType) {
    if (!g_pStateMgr) return AuResultFail;
    CAuMainLock lock;
    AuPreparedGameSync* record = g_pStateMgr->GetPreparedGameSyncGroup(groupID, groupType);
    if (!record) return AuResultFail;
    pNextPrepare = record->pHead;
    record->pHead = this;
    if (!record->pTail) record->pTail = this;
    return AuResultSuccess;
}

void CAuPreparationAware::UnsubscribePrepare(u32 groupID, u32 groupType) {
    if (!g_pStateMgr) return;
    CAuMainLock lock;
    AuPreparedGameSync* record = g_pStateMgr->FindPrepared(groupID, groupType);
    if (!record) return;
    CAuPreparationAware* previous = nullptr;
    // Walks with the previous node. An unlink at the head rewrites record->pHead, and an unlink
    // elsewhere rewrites the predecessor's link. The tail moves back to the predecessor, which is
    // null when the list becomes empty.
    for (CAuPreparationAware* s = record->pHead; s; previous = s, s = s->pNextPrepare) {
        if (s != this) continue;
        (previous ? previous->pNextPrepare : record->pHead) = pNextPrepare;
        if (record->pTail == this) record->pTail = previous;
        pNextPrepare = nullptr;
        return;
    }
}

CAuStateMgr::CAuStateMgr() {
    InitializeCriticalSection(&m_lock);
}

// Term runs before the critical section is deleted because Term takes it to free the prepared
// lists.
CAuStateMgr::~CAuStateMgr() {
    Term();
    DeleteCriticalSection(&m_lock);
}

// Both pools start with 8 items and no maximum; if either fails, the result is AuResultNoMemory.
AURESULT CAuStateMgr::Init() {
    if (m_followers.Init(kPreallocatedItems, AuPoolList<Follower>::kNoMaximum) != AuResultSuccess ||
        m_triggers.Init(kPreallocatedItems, AuPoolList<TriggerHandler>::kNoMaximum) != AuResultSuccess)
        return AuResultNoMemory;
    return AuResultSuccess;
}

// Passing false frees every group and its transition block whatever its members. The prepared
// lists are freed under the manager's lock because GetPreparedGameSyncGroup reaches them from the
// bank thread.
void CAuStateMgr::Term() {
    RemoveAllStateGroups(false);
    m_groups.Term();
    m_groupPlaces.Term();
    m_followers.Term();
    m_triggers.Term();
    EnterCriticalSection(&m_lock);
    FreePrepared(m_pPreparedStates);
    FreePrepared(m_pPreparedSwitches);
    LeaveCriticalSection(&m_lock);
}

CAuStateMgr::Group* CAuStateMgr::FindGroup(u32 groupID) const {
    // The lambda checks each place the index offers against the ID stored in that slot; kNone
    // means no group has this ID.
    const u32 place = m_groupPlaces.Find(groupID, [&](u32 p) { return m_groups[p].id == groupID; });
    return place != CAuPlaceIndex::kNone ? m_groups[place].pGroup : nullptr;
}

// Transitions was built with placement new, so its destructor runs explicitly before its block
// returns to the default pool.
void CAuStateMgr::FreeGroup(Group* group) {
    if (Transitions* transitions = group->pTransitions) {
        transitions->~Transitions();
        AU::MemoryMgr::Free(g_DefaultPoolId, transitions);
    }
    AU::MemoryMgr::Free(g_DefaultPoolId, group);
}

// Adding an ID that exists succeeds and changes nothing. The slot is appended first, and its index
// Count()-1 is then entered in the place index. If the index refuses, EraseSwap on the last slot
// removes it without moving any other slot.
AURESULT CAuStateMgr::AddStateGroup(u32 groupID) {
    if (FindGroup(groupID)) return AuResultSuccess;
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(Group));
    if (!memory) return AuResultFail;
    // A new group has default time 0, current state 0, no members and no transition table.
    Group* group = new (memory) Group{0, 0, nullptr, nullptr};
    const auto idAt = [this](u32 p) { return m_groups[p].id; };
    if (!m_groups.RoomForOneMore() || !m_groups.AddLast(GroupSlot{groupID, group})) {
        FreeGroup(group);
        return AuResultFail;
    }
    if (!m_groupPlaces.Add(groupID, m_groups.Count() - 1, idAt)) {
        m_groups.EraseSwap(m_groups.Count() - 1);
        FreeGroup(group);
        return AuResultFail;
    }
    return AuResultSuccess;
}

AURESULT CAuStateMgr::SetDefaultTransitionTime(u32 groupID, u32 ms) {
    Group* group = FindGroup(groupID);
    if (!group) return AuResultUnknownStateGroup;
    group->defaultMs = ms;
    return AuResultSuccess;
}

// Place of the (from, to) entry in the group's table, or kNone when the group has no table or no
// such pair.
u32 CAuStateMgr::TransitionPlace(const Group& group, u32 from, u32 to) {
    const Transitions* transitions = group.pTransitions;
    if (!transitions) return CAuPlaceIndex::kNone;
    return transitions->places.Find(CAuPlaceIndex::Pair(from, to), [&](u32 p) {
        return transitions->times[p].from == from && transitions->times[p].to == to;
    });
}

// An existing pair just gets its time overwritten. Otherwise the table is made on demand, the time
// is appended and its place is indexed by Pair(from, to). A failed index add removes the appended
// time again.
AURESULT CAuStateMgr::SetTransitionTime(Group& group, u32 from, u32 to, u32 ms) {
    if (const u32 place = TransitionPlace(group, from, to); place != CAuPlaceIndex::kNone) {
        group.pTransitions->times[place].ms = ms;
        return AuResultSuccess;
    }
    if (!group.pTransitions) {
        void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(Transitions));
        if (!memory) return AuResultFail;
        group.pTransitions = new (memory) Transitions{};
    }
    Transitions& transitions = *group.pTransitions;
    const auto keyAt = [&transitions](u32 p) {
        return CAuPlaceIndex::Pair(transitions.times[p].from, transitions.times[p].to);
    };
    if (transitions.times.RoomForOneMore() && transitions.times.AddLast(TransitionTime{from, to, ms})) {
        if (transitions.places.Add(CAuPlaceIndex::Pair(from, to), transitions.times.Count() - 1, keyAt))
            return AuResultSuccess;
        transitions.times.EraseSwap(transitions.times.Count() - 1);
    }
    // A group left without transitions keeps no block for them.
    if (transitions.times.Count() == 0) {
        transitions.~Transitions();
        AU::MemoryMgr::Free(g_DefaultPoolId, group.pTransitions);
        group.pTransitions = nullptr;
    }
    return AuResultFail;
}

// With bothWays, the reverse is set only after the forward one succeeds. If the reverse then
// fails, the forward entry stays.
AURESULT CAuStateMgr::AddStateTransition(u32 groupID, u32 fromState, u32 toState, u32 ms, bool bothWays) {
    Group* group = FindGroup(groupID);
    if (!group) return AuResultUnknownStateGroup;
    const AURESULT result = SetTransitionTime(*group, fromState, toState, ms);
    if (result != AuResultSuccess || !bothWays) return result;
    return SetTransitionTime(*group, toState, fromState, ms);
}

// Uses the pair's own time when it exists, else the group default. With default 500 and a stored
// (3, 7) of 100, 3 to 7 takes 100 and 7 to 3 takes 500.
u32 CAuStateMgr::TransitionMs(const Group& group, u32 from, u32 to) const {
    const u32 place = TransitionPlace(group, from, to);
    return place != CAuPlaceIndex::kNone ? group.pTransitions->times[place].ms : group.defaultMs;
}

// Links the member at the head; nothing checks whether it is already in the list.
AURESULT CAuStateMgr::AddStateGroupMember(u32 groupID, CAuStateGroupRecord* member) {
    Group* group = FindGroup(groupID);
    if (!group) return AuResultUnknownStateGroup;
    member->pNextMember = group->pMembers;
    group->pMembers = member;
    return AuResultSuccess;
}

void CAuStateMgr::RemoveStateGroupMember(u32 groupID, CAuStateGroupRecord* member) {
    Group* group = FindGroup(groupID);
    if (!group) return;
    // Walks pointer-to-link, so removing the head and removing a later member use the same
    // assignment. A member that is not found leaves the list unchanged.
    for (CAuStateGroupRecord** link = &group->pMembers; *link; link = &(*link)->pNextMember) {
        if (*link != member) continue;
        *link = member->pNextMember;
        member->pNextMember = nullptr;
        return;
    }
}

// An unknown group reads 0, the same as a group still in its initial state.
u32 CAuStateMgr::GetState(u32 groupID) {
    const Group* group = FindGroup(groupID);
    return group ? group->current : 0;
}

// Walks from the end, so EraseSwap only moves an already visited slot into the hole. With
// onlyEmpty, groups that still have members are kept.
void CAuStateMgr::RemoveAllStateGroups(bool onlyEmpty) {
    const u32 before = m_groups.Count();
    for (u32 i = m_groups.Count(); i-- > 0;) {
        Group* group = m_groups[i].pGroup;
        if (onlyEmpty && group->pMembers) continue;
        FreeGroup(group);
        m_groups.EraseSwap(i);
    }
    // The groups left may have moved.
    if (m_groups.Count() != before)
        m_groupPlaces.Reenter(m_groups.Count(), [this](u32 p) { return m_groups[p].id; });
}

// Duplicate registrations are allowed, and SetState then calls the follower once for each one that
// matches.
AURESULT CAuStateMgr::RegisterSwitch(CAuSwitchAware* follower, u32 groupID) {
    if (!follower) return AuResultInvalidParameter;
    return m_followers.AddLast(Follower{follower, groupID}) ? AuResultSuccess : AuResultFail;
}

// Removes every registration of the follower, whatever its group.
void CAuStateMgr::UnregisterSwitch(CAuSwitchAware* follower) {
    m_followers.RemoveAll([follower](const Follower& item) { return item.pFollower == follower; });
}

// Followers hear the change only when the state differs. The hook is asked even for the same state
// unless skipTransition is set. A true answer from the hook leaves the members and current
// untouched. The time is looked up from the old current state, so current is updated last.
void CAuStateMgr::SetState(u32 groupID, u32 stateID, bool skipTransition, bool skipExtension) noexcept {
    Group* group = FindGroup(groupID);
    if (!group) return;
    if (!skipExtension) {
        if (stateID != group->current)
            m_followers.ForEach([&](Follower& item) {
                if (item.groupID == groupID) item.pFollower->SetSwitch(stateID, AuRTPCKey{}, nullptr);
            });
        const AuStateChangeHandlerFunc handler = g_pfnStateChangeHandler.load(std::memory_order_acquire);
        // The music engine holds the change for a musical point and sets it again later.
        if (handler && !skipTransition && handler(groupID, stateID)) return;
    }
    const u32 ms = skipTransition ? 0 : TransitionMs(*group, group->current, stateID);
    // Clamped for the signed duration; 3000000000 ms becomes 2147483647.
    const i32 time = ms > u32{INT_MAX} ? INT_MAX : static_cast<i32>(ms);
    for (CAuStateGroupRecord* member = group->pMembers; member; member = member->pNextMember)
        MoveMember(*member, stateID, time);
    group->current = stateID;
}

// For each of the AU_STATE_PROPS properties, the target is the state's stored value, or 0 when the
// member lacks the state or the state lacks the property. A running transition is redirected.
// Otherwise an unchanged value is skipped, an entry is made if needed, and a linear transition
// starts from the current value.
void CAuStateMgr::MoveMember(CAuStateGroupRecord& member, u32 stateID, i32 ms) noexcept {
    CAuState* state = member.FindState(stateID);
    bool changed = false;
    for (u8 id = 0; id < AU_STATE_PROPS; ++id) {
        const AuPropValue* stored = state ? state->Props().GetValue(id) : nullptr;
        const f32 target = stored ? stored->f : 0.0f;
        AuStateValue* entry = ExistingEntry(member, id);
        // Already moving: the running transition is redirected toward the new target over the new
        // time instead of a second one starting.
        if (entry && entry->pTransition) {
            g_pTransitionMgr->ChangeParameter(entry->pTransition, id, target, ms, AuCurveInterpolation_Linear,
                                              0);
            continue;
        }
        // A missing entry counts as 0, so a target of 0 needs no entry.
        if ((entry ? entry->value : 0.0f) == target) continue;
        // If no entry can be made, this property is skipped.
        if (!entry && !(entry = member.Entry(id))) continue;
        AuTransitionParams params;
        params.pTarget = &member;
        params.uTargetKey = id;
        params.fStartValue = entry->value;
        params.fTargetValue = target;
        params.lDurationMs = ms;
        params.eCurve = AuCurveInterpolation_Linear;
        // Volume properties are interpolated in decibels, as kStatePropInDb marks them.
        params.bdBs = kStatePropInDb[id];
        params.bMirror = true;
        // Without a transition manager the pointer is null and the refused path below applies.
        CAuTransition* transition =
            g_pTransitionMgr ? g_pTransitionMgr->AddTransition(params, true) : nullptr;
        // The refused transition has handed the member its target already; the entry may have moved.
        if (!transition) {
            if ((entry = member.Entry(id))) entry->value = target;
            // Properties set directly here are recomputed together by one RecalcProps after the
            // loop.
            changed = true;
            continue;
        }
        entry->pTransition = transition;
        if (!member.node.IncrementActivityCount(AU_ACTIVITY_TO_BOTH)) {
            // A node that cannot count the run would never be told it ended: the value now.
            g_pTransitionMgr->RemoveTransitionUser(transition, &member);
            entry->pTransition = nullptr;
            member.ApplyValue(id, target, true);
        }
    }
    if (changed) member.node.RecalcProps(0);
}

// Registered with trigger ID 0, so Trigger passes it every trigger ID on its object, or on every
// object when gameObj is null.
AURESULT CAuStateMgr::RegisterTrigger(IAuTriggerHandler* handler, CAuRegisteredObj* gameObj) noexcept {
    if (!handler) return AuResultInvalidParameter;
    return m_triggers.AddLast(TriggerHandler{handler, 0, gameObj}) ? AuResultSuccess : AuResultFail;
}

// The game object is not used, so every registration of the handler goes.
void CAuStateMgr::UnregisterTrigger(IAuTriggerHandler* handler, CAuRegisteredObj*) noexcept {
    m_triggers.RemoveAll([handler](const TriggerHandler& item) { return item.pHandler == handler; });
}

// A handler is called when its trigger ID is 0 or equal to triggerID. When gameObj is non-null, it
// must also be registered on that object.
void CAuStateMgr::Trigger(u32 triggerID, CAuRegisteredObj* gameObj) noexcept {
    m_triggers.ForEach([&](TriggerHandler& item) {
        if (item.triggerID != 0 && item.triggerID != triggerID) return;
        if (gameObj && item.pGameObj != gameObj) return;
        item.pHandler->Trigger(triggerID);
    });
}

// Linear search of the list for the group type, done under the manager's lock; the lock is
// released before the record is returned.
AuPreparedGameSync* CAuStateMgr::FindPrepared(u32 groupID, u32 groupType) {
    EnterCriticalSection(&m_lock);
    AuPreparedGameSync* record = PreparedList(groupType);
    while (record && record->groupID != groupID)
        record = record->pNext;
    LeaveCriticalSection(&m_lock);
    return record;
}

// Search and insertion share one hold of the lock, so two threads asking for the same new group
// make one record. A new record goes at the list head with no values and no subscribers. Null
// means allocation failed.
AuPreparedGameSync* CAuStateMgr::GetPreparedGameSyncGroup(u32 groupID, u32 groupType) {
    EnterCriticalSection(&m_lock);
    AuPreparedGameSync*& head = PreparedList(groupType);
    AuPreparedGameSync* record = head;
    while (record && record->groupID != groupID)
        record = record->pNext;
    if (!record) {
        if (void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuPreparedGameSync))) {
            record = new (memory) AuPreparedGameSync{head, {}, groupID, nullptr, nullptr};
            head = record;
        }
    }
    LeaveCriticalSection(&m_lock);
    return record;
}

// Reads only and never creates a record.
AuArray<u32>* CAuStateMgr::GetPreparedGameSyncValues(u32 groupID, u32 groupType) {
    AuPreparedGameSync* record = FindPrepared(groupID, groupType);
    return record ? &record->values : nullptr;
}

// Preparing a value already present, or unpreparing one that is absent, succeeds without telling
// subscribers.
AURESULT CAuStateMgr::PrepareGameSync(u32 groupType, u32 groupID, u32 valueID, bool prepare) {
    // The bank thread comes here while nodes, the subscribers, end under g_csMain on the audio
    // thread: the values and the walk stay under it. Taken before the manager's lock, never inside.
    CAuMainLock lock;
    AuPreparedGameSync* record = GetPreparedGameSyncGroup(groupID, groupType);
    // Unpreparing with no record has nothing to undo, so it succeeds.
    if (!record) return prepare ? AuResultNoMemory : AuResultSuccess;
    const auto isValue = [valueID](u32 value) { return value == valueID; };
    const u32 at = record->values.IndexOf(isValue);
    // at equals Count() when the value is absent, so the comparison reads as whether the value is
    // present.
    if (prepare == (at < record->values.Count())) return AuResultSuccess;
    if (!prepare)
        record->values.EraseSwap(at);
    else if (!record->values.AddLast(valueID))
        return AuResultNoMemory;
    for (CAuPreparationAware* subscriber = record->pHead; subscriber; subscriber = subscriber->pNextPrepare) {
        const AURESULT result = subscriber->ModifyActiveState(valueID, prepare);
        if (result == AuResultSuccess) continue;
        // A failed unprepare leaves the value gone: what the others let go stays let go.
        if (prepare) {
            // Undoes the subscribers already told, from the head up to the failing one, then
            // removes the value; its index is looked up again.
            for (CAuPreparationAware* done = record->pHead; done != subscriber; done = done->pNextPrepare)
                done->ModifyActiveState(valueID, false);
            record->values.EraseSwap(record->values.IndexOf(isValue));
        }
        return result;
    }
    return AuResultSuccess;
}

// Pops each record off the head and destroys it explicitly because it was made with placement new;
// head ends null.
void CAuStateMgr::FreePrepared(AuPreparedGameSync*& head) {
    while (AuPreparedGameSync* record = head) {
        head = record->pNext;
        record->~AuPreparedGameSync();
        AU::MemoryMgr::Free(g_DefaultPoolId, record);
    }
}
