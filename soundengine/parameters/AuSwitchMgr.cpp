/*
 * Keeps switch groups as heap entries in an index keyed by group ID. Each entry holds per-object
 * switch values, an address-ordered subscriber array and an optional game-parameter binding whose
 * curve output picks a switch index. Subscription records live in linked buckets keyed by
 * subscriber address and also sit in their group's array. While the switches are locked, subscribe
 * and unsubscribe requests are queued and applied in order at the last unlock, so no subscriber
 * array changes during a walk. State and trigger calls pass through to the state manager.
 */
#include "parameters/AuSwitchMgr.h"

#include "core/AuEngineManagers.h"

#include <AU/MemoryMgr.h>

#include <cstdint>
#include <new>

bool AuSwitchIndex(f32 output, u32 count, u32& outIndex) noexcept {
    // Written so that NaN fails both tests: it has no index, and converting it is undefined.
    if (!(output >= 0.0f) || !(output < static_cast<f32>(count))) return false;
    outIndex = static_cast<u32>(output);
    return outIndex < count;
}

// Drops the binding, then the per-object values and the subscriber array. Subscription records
// belong to the manager and are not freed here.
CAuSwitchEntry::~CAuSwitchEntry() {
    Unbind();
    values.Clear();
    subscribers.Term();
}

// Unsubscribes from the RTPC manager only when bound (paramID non-zero), then clears the switch-ID
// mapping.
void CAuSwitchEntry::Unbind() {
    if (paramID != 0 && g_pRTPCMgr) g_pRTPCMgr->UnSubscribeProperty64(this);
    paramID = 0;
    switchIDs.Term();
}

// Stores the value for the object, then pushes it to active subscribers unless the group is
// parameter-driven. Returns false only when no slot can be made.
bool CAuSwitchEntry::SetSwitch(u32 switchID, CAuRegisteredObj* gameObj) noexcept {
    const AuRTPCKey key(gameObj);
    u32* slot = values.CreateSlot(key);
    if (!slot) return false;
    *slot = switchID;
    if (IsParameterDriven()) return true;
    for (AuSwitchSubscription* subscription : subscribers)
        if (subscription->active) subscription->pSubscriber->SetSwitch(switchID, key, nullptr);
    return true;
}

// Holds the switch lock so that callbacks which subscribe or unsubscribe are queued instead of
// changing the array being walked. Subscribers get a key for the object only, without the incoming
// MIDI fields.
void CAuSwitchEntry::SetSwitchFromRTPC(f32 value, const AuRTPCKey& key,
                                       const CAuRTPCFilter* filter) noexcept {
    if (g_pSwitchMgr) g_pSwitchMgr->LockSwitches();
    u32 index = 0;
    if (AuSwitchIndex(value, switchIDs.Count(), index)) {
        const AuRTPCKey objectKey(key.pGameObj);
        const u32 switchID = switchIDs[index];
        for (AuSwitchSubscription* subscription : subscribers)
            if (subscription->active) subscription->pSubscriber->SetSwitch(switchID, objectKey, filter);
    }
    if (g_pSwitchMgr) g_pSwitchMgr->UnlockSwitches();
}

// Starts from an empty manager by running Term.
AURESULT CAuSwitchMgr::Init() {
    Term();
    return AuResultSuccess;
}

// Frees every entry and every subscription record, drops the queued operations and resets the lock
// count.
void CAuSwitchMgr::Term() {
    m_entryIndex.ForEach([](CAuSwitchEntry* entry) {
        entry->~CAuSwitchEntry();
        AU::MemoryMgr::Free(g_DefaultPoolId, entry);
    });
    m_uGroupCount = 0;
    m_entryIndex.Term();
    for (AuSwitchSubscription*& head : m_subscriptions) {
        while (AuSwitchSubscription* subscription = head) {
            head = subscription->pNext;
            AU::MemoryMgr::Free(g_DefaultPoolId, subscription);
        }
    }
    m_uSubscriptionCount = 0;
    m_deferred.Term();
    m_uLockCount = 0;
}

CAuSwitchEntry* CAuSwitchMgr::FindEntry(u32 groupID) const {
    return m_entryIndex.Find(groupID,
                             [groupID](const CAuSwitchEntry* entry) { return entry->groupID == groupID; });
}

// Finds or creates the entry. A new entry that the index refuses is destroyed and null is
// returned; m_uGroupCount counts created entries.
CAuSwitchEntry* CAuSwitchMgr::GetSwitchEntry(u32 groupID) noexcept {
    if (CAuSwitchEntry* entry = FindEntry(groupID)) return entry;
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuSwitchEntry));
    if (!memory) return nullptr;
    auto* entry = new (memory) CAuSwitchEntry(groupID);
    if (!m_entryIndex.Add(groupID, entry, [](const CAuSwitchEntry* e) { return e->groupID; })) {
        entry->~CAuSwitchEntry();
        AU::MemoryMgr::Free(g_DefaultPoolId, memory);
        return nullptr;
    }
    ++m_uGroupCount;
    return entry;
}

u32 CAuSwitchMgr::Bucket(const CAuSwitchAware* subscriber) {
    return static_cast<u32>(reinterpret_cast<uintptr_t>(subscriber) % kBuckets);
}

AuSwitchSubscription* CAuSwitchMgr::FindSubscription(const CAuSwitchAware* subscriber) const {
    for (AuSwitchSubscription* s = m_subscriptions[Bucket(subscriber)]; s; s = s->pNext)
        if (s->pSubscriber == subscriber) return s;
    return nullptr;
}

// Ordered erase keeps the remaining subscribers in address order.
void CAuSwitchMgr::LeaveGroup(CAuSwitchEntry* entry, AuSwitchSubscription* subscription) {
    if (!entry) return;
    const u32 at =
        entry->subscribers.IndexOf([subscription](AuSwitchSubscription* s) { return s == subscription; });
    entry->subscribers.EraseOrdered(at);
}

// Walks the bucket to the link that points at the record, so the record must be in this bucket.
void CAuSwitchMgr::Unlink(AuSwitchSubscription* subscription) {
    AuSwitchSubscription** link = &m_subscriptions[Bucket(subscription->pSubscriber)];
    while (*link != subscription)
        link = &(*link)->pNext;
    *link = subscription->pNext;
    --m_uSubscriptionCount;
}

// Under a lock the request is queued, and success only means it was queued.
AURESULT CAuSwitchMgr::SubscribeSwitch(CAuSwitchAware* subscriber, u32 groupID) {
    if (m_uLockCount > 0)
        return m_deferred.AddLast(Deferred{kSubscribe, subscriber, groupID}) ? AuResultSuccess : AuResultFail;
    return SubscribeNow(subscriber, groupID);
}

// A known subscriber keeps its record: it leaves its old group, is retargeted and made active
// again. Otherwise a new record goes at its bucket head. The record then enters the group array at
// its address-ordered place. If that fails, the record is unlinked and freed, leaving no
// subscription.
AURESULT CAuSwitchMgr::SubscribeNow(CAuSwitchAware* subscriber, u32 groupID) {
    if (!subscriber) return AuResultNoMemory;
    AuSwitchSubscription* subscription = FindSubscription(subscriber);
    if (subscription) {
        LeaveGroup(FindEntry(subscription->groupID), subscription);
        subscription->groupID = groupID;
        subscription->active = 1;
    } else {
        subscription = static_cast<AuSwitchSubscription*>(
            AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuSwitchSubscription)));
        if (!subscription) return AuResultNoMemory;
        AuSwitchSubscription*& head = m_subscriptions[Bucket(subscriber)];
        *subscription = AuSwitchSubscription{subscriber, head, groupID, 1};
        head = subscription;
        ++m_uSubscriptionCount;
    }
    CAuSwitchEntry* entry = GetSwitchEntry(groupID);
    const auto byAddress = [](AuSwitchSubscription* s, AuSwitchSubscription* key) {
        return reinterpret_cast<uintptr_t>(s) < reinterpret_cast<uintptr_t>(key);
    };
    if (!entry ||
        !entry->subscribers.Insert(entry->subscribers.LowerBound(subscription, byAddress), subscription)) {
        Unlink(subscription);
        AU::MemoryMgr::Free(g_DefaultPoolId, subscription);
        return AuResultNoMemory;
    }
    return AuResultSuccess;
}

// Under a lock the record is only marked inactive, so walks in progress skip it, and the removal
// is queued.
void CAuSwitchMgr::UnsubscribeSwitch(CAuSwitchAware* subscriber) {
    if (m_uLockCount == 0) {
        UnsubscribeNow(subscriber);
        return;
    }
    AuSwitchSubscription* subscription = FindSubscription(subscriber);
    if (subscription) subscription->active = 0;
    // Without room in the queue the record stays inactive until the next unsubscribe or Term:
    // the subscriber hears nothing more either way.
    m_deferred.AddLast(Deferred{kUnsubscribe, subscriber, 0});
}

// The record leaves its bucket and its group's array before it is freed.
void CAuSwitchMgr::UnsubscribeNow(CAuSwitchAware* subscriber) {
    AuSwitchSubscription* subscription = FindSubscription(subscriber);
    if (!subscription) return;
    Unlink(subscription);
    LeaveGroup(FindEntry(subscription->groupID), subscription);
    AU::MemoryMgr::Free(g_DefaultPoolId, subscription);
}

// Only the unlock that brings the count to 0 applies the queue, and an unlock with no lock held
// does nothing. Queue order is kept, so a subscribe followed by an unsubscribe of the same object
// ends unsubscribed.
void CAuSwitchMgr::UnlockSwitches() noexcept {
    if (m_uLockCount == 0 || --m_uLockCount > 0) return;
    // Applying one may queue none: the counter is 0 now, so each applies at once.
    for (u32 i = 0; i < m_deferred.Count(); ++i) {
        const Deferred op = m_deferred[i];
        if (op.operation == kSubscribe)
            SubscribeNow(op.pSubscriber, op.groupID);
        else
            UnsubscribeNow(op.pSubscriber);
    }
    m_deferred.Term();
}

// Creates the group entry if needed. The lock queues any subscription changes made by subscriber
// callbacks.
AURESULT CAuSwitchMgr::SetSwitch(u32 groupID, u32 switchID, CAuRegisteredObj* gameObj) noexcept {
    CAuSwitchMgrLock lock(*this);
    CAuSwitchEntry* entry = GetSwitchEntry(groupID);
    if (!entry || !entry->SetSwitch(switchID, gameObj)) return AuResultNoMemory;
    return AuResultSuccess;
}

void CAuSwitchMgr::SetSwitch(CAuSwitchEntry& entry, u32 switchID, CAuRegisteredObj* gameObj) noexcept {
    entry.SetSwitch(switchID, gameObj);
}

// A parameter-driven group maps the curve output for this key to a switch. With IDs {10, 20, 30},
// 1.5 gives 20, and 3.2 gives 0.
u32 CAuSwitchMgr::GetSwitch(u32 groupID, const AuRTPCKey& key) noexcept {
    CAuSwitchEntry* entry = FindEntry(groupID);
    if (!entry) return 0;
    if (entry->IsParameterDriven()) {
        const f32 output = g_pRTPCMgr ? g_pRTPCMgr->GetProperty64Value(entry, key) : 0.0f;
        u32 index = 0;
        return AuSwitchIndex(output, entry->switchIDs.Count(), index) ? entry->switchIDs[index] : 0;
    }
    // No fall-back: an object without a value of its own reads 0 even with a global value set.
    const u32* value = entry->values.GetExact(key);
    return value ? *value : 0;
}

// count 0 removes the binding. Otherwise the switch IDs are rebuilt in point order.
AURESULT CAuSwitchMgr::AddSwitchRTPC(u32 groupID, u32 paramID, u32 drivingType,
                                     const AuBankSwitchPoint* points, u32 count) {
    CAuSwitchEntry* entry = GetSwitchEntry(groupID);
    if (!entry) return AuResultNoMemory;
    if (count == 0) {
        entry->Unbind();
        return AuResultSuccess;
    }
    // A binding made again keeps its subscription, whose curve the new one replaces: dropped first,
    // it would leave its game parameter's list and a new one enter it, each a move of the list's
    // rest. Failing, the group is left unbound all the same.
    entry->switchIDs.Term();
    if (!entry->switchIDs.Grow(count)) {
        entry->Unbind();
        return AuResultNoMemory;
    }
    auto* curve =
        static_cast<AuCurvePoint*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, count * sizeof(AuCurvePoint)));
    if (!curve) {
        entry->Unbind();
        return AuResultNoMemory;
    }
    for (u32 i = 0; i < count; ++i) {
        // Point i maps its game-parameter value to output i, using the point's interpolation.
        curve[i] = AuCurvePoint{points[i].gameParameterValue, static_cast<f32>(i), points[i].interpolation};
        entry->switchIDs.AddLast(points[i].switchID);
    }
    entry->paramID = paramID;
    entry->drivingType = drivingType;
    // The subscription pushes the current value at once: the binding is complete before it.
    const AURESULT result = g_pRTPCMgr
                                ? g_pRTPCMgr->SubscribeSwitchGroup(entry, paramID, drivingType, curve, count)
                                : AuResultFail;
    AU::MemoryMgr::Free(g_DefaultPoolId, curve);
    // After a failed subscribe the entry is unbound: paramID is 0 and no switch IDs remain.
    if (result != AuResultSuccess) {
        if (g_pRTPCMgr) g_pRTPCMgr->UnSubscribeProperty64(entry);
        entry->paramID = 0;
        entry->switchIDs.Term();
    }
    return result;
}

// Removes the object's stored value from every group; a null object is ignored.
void CAuSwitchMgr::UnregisterGameObject(CAuRegisteredObj* gameObj) noexcept {
    if (!gameObj) return;
    const AuRTPCKey key(gameObj);
    m_entryIndex.ForEach([&key](CAuSwitchEntry* entry) { entry->values.RemoveMatching(key); });
}

// Does nothing without a state manager; Trigger below does the same.
void CAuSwitchMgr::SetState(u32 stateGroupID, u32 stateID, bool skipTransition, bool skipExtension) noexcept {
    if (g_pStateMgr) g_pStateMgr->SetState(stateGroupID, stateID, skipTransition, skipExtension);
}

void CAuSwitchMgr::Trigger(u32 triggerID, CAuRegisteredObj* gameObj) noexcept {
    if (g_pStateMgr) g_pStateMgr->Trigger(triggerID, gameObj);
}
