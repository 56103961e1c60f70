/*
 * Keeps the values of game parameters per key, ramps their changes through the transition manager,
 * and pushes each change through curves to the subscribers that a parameter or modulator drives.
 * Each parameter is an AuRTPCEntry found through m_paramIndex, holding its keyed values, its
 * running ramps and an address-sorted array of subscriptions, while the subscriptions themselves
 * live in m_subscriptionIndex, keyed by subscriber and property. A set flows from SetRTPCInternal
 * into SetValueWithRamp, then either StartTransition, whose values come back through
 * OnTransitionValue, or straight to StoreValue, which notifies subscribers and then stores.
 * m_uHoldingEntries counts walks in progress: while it is above zero no entry is freed, and
 * subscriptions leave arrays at once instead of being marked gone.
 */
#include "parameters/AuRTPCMgr.h"

#include "hierarchy/AuRecordCursor.h"
#include "parameters/AuKeyedParamIds.h"

#include <AU/MemoryMgr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

CAuRTPCMgr* g_pRTPCMgr = nullptr;

// One game parameter: its default, ramp settings, keyed values, running ramps and subscribers.
// DropIfUnused frees it once nothing of these is left, unless bKept is set.
struct AuRTPCEntry {
    u32 id = 0;
    // Reported for keys with no value of their own or inherited, and the start of an offset when
    // the key has no slot.
    f32 defaultValue = 0.0f;
    // With a rate ramp, units per second (RateLeg takes ms = distance / rate * 1000); with a time
    // ramp, seconds. `up` serves rising changes and `down` falling ones.
    f32 up = 0.0f;
    f32 down = 0.0f;
    // FindValue falls back to the closest wider key holding a value, while GetExact looks at this
    // key alone; inheritance between keys rests on that difference.
    CAuKeyedValues<f32> values;
    AuRTPCTransition* pTransitions = nullptr;       // newest first
    AuInlineArray<AuRTPCSubscription*> subscribers; // sorted by address; some may be marked gone
    u32 gone = 0;                                   // subscribers marked gone
    u8 rampKind = AuRTPCRampKind_None;              // the kinds above 2 (all alike) kept as 3
    // Given a default, ramps or a built-in binding (by Init or the Init bank): kept on purpose
    // without subscribers or values, as banks loaded later still read it.
    bool bKept = false;
    u8 builtInKinds = 0; // bit k: listed with the built-in parameters of kind k
};

// One running ramp of one key; its updates come back through the transition manager.
struct AuRTPCTransition final : IAuTransitionTarget {
    // The key argument is ignored because the record carries its own. When `done` is set,
    // OnTransitionValue frees this record before returning.
    void TransUpdateValue(u32, f32 value, bool done) noexcept override {
        pMgr->OnTransitionValue(this, value, done);
    }

    // Link in the entry's newest-first list; FindTransition relies on at most one record per key.
    AuRTPCTransition* pNext = nullptr;
    // Stays null when AddTransition gives no handle, and then the ramp cannot be retargeted or
    // asked for its current value.
    CAuTransition* pHandle = nullptr;
    AuRTPCEntry* pEntry = nullptr;
    AuRTPCKey key;
    // On the final value the key's own slot is removed rather than written, so the key goes back
    // to inheriting.
    bool bReset = false;
    CAuRTPCMgr* pMgr = nullptr;
    // A rate ramp too long for one transition heads for the farthest point it can time and is
    // moved on from there, toward the goal, at its rate.
    bool bShort = false;
    f32 goal = 0.0f;
    AuCurveInterpolation curve = AuCurveInterpolation_Linear;
};

namespace {

// The keys of the managers' indexes.
u32 EntryID(const AuRTPCEntry* entry) {
    return entry->id;
}
// Multiplies the pointer by a constant and xors in the property; colliding hashes are told apart
// by the predicate FindSubscription passes, which compares both fields.
u64 SubscriptionHash(const IAuRTPCSubscriber* subscriber, u32 propertyID) {
    return u64{reinterpret_cast<uintptr_t>(subscriber)} * 0x9E3779B97F4A7C15ull ^ propertyID;
}
u64 SubscriptionHash(const AuRTPCSubscription* subscription) {
    return SubscriptionHash(subscription->pSubscriber, subscription->propertyID);
}

// Takes memory from the default pool and value-initializes with placement new; returns null rather
// than throwing when the pool is out of memory. Only Delete may free the result.
template <class T> T* New() {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(T));
    return memory ? new (memory) T{} : nullptr;
}

// Runs the destructor, then hands the memory back to the same pool New took it from.
template <class T> void Delete(T* object) {
    object->~T();
    AU::MemoryMgr::Free(g_DefaultPoolId, object);
}

// The longest time a transition takes, about 24.8 days.
constexpr i32 kLongestRampMs = std::numeric_limits<i32>::max();

// A ramp time in ms from a float: NaN and anything not above 0 give none.
i32 RampMs(f32 ms) {
    if (!(ms > 0.0f)) return 0;
    // f32(kLongestRampMs) rounds up to 2147483648.0f, so `>=` catches every float that would
    // overflow i32 on conversion.
    if (ms >= f32(kLongestRampMs)) return kLongestRampMs;
    // Truncates toward zero: 1.9 gives 1 ms and 0.5 gives 0, which callers treat as no ramp.
    return i32(ms);
}

// One stretch of a rate ramp from a finite value: the target itself when the rate reaches it
// within the longest ramp, else the farthest finite point it reaches in that time.
struct AuRampLeg {
    f32 end;
    i32 ms;
};
// Needs rate > 0 and a finite `from`. Example: from 0 to 10 at rate 5 gives ms = 10 / 5 * 1000 =
// 2000 and {10, 2000}. From 0 to 1e10 at rate 1 gives 1e13 ms, past the longest ramp, so the leg
// ends near 2147483.6 after kLongestRampMs.
AuRampLeg RateLeg(f32 from, f32 to, f32 rate) {
    const bool rising = to > from;
    const f32 ms = (rising ? to - from : from - to) / rate * 1000.0f;
    if (ms < f32(kLongestRampMs)) return {to, RampMs(ms)};
    constexpr f32 kMax = std::numeric_limits<f32>::max();
    // The min keeps a huge rate from turning rate * seconds into infinity.
    const f32 reach = std::min(rate * (f32(kLongestRampMs) / 1000.0f), kMax);
    // The clamp keeps from ± reach finite. With a large `from` and a small reach, the sum can
    // round back to `from`, and SetValueWithRamp checks for that.
    return {std::clamp(rising ? from + reach : from - reach, -kMax, kMax), kLongestRampMs};
}

// Busses keep these properties up to date while idle.
bool IdleBusProperty(u32 propertyID) {
    return propertyID == 0 || propertyID == 5 || propertyID == 11 || propertyID == 20 || propertyID == 21 ||
           (propertyID >= 24 && propertyID <= 28);
}
// A node or bus without activity still takes this property, alongside the bus-only list above.
constexpr u32 kIdleNodeProperty = 41;

// A subscription that leaves a parameter outside a walk of its subscribers stays in the array,
// marked gone by the low bit of its address (which keeps the array sorted), until the marks are
// as many as the others or a walk begins: taking each out at once moves the rest of the array, and
// a bank that moves thousands of switch groups to another parameter took the square of their count.
constexpr uintptr_t kGoneBit = 1;
// Strips the gone mark, so a marked pointer still compares by the subscription's real address.
// Relies on allocations being at least 2-byte aligned, which leaves the low bit free.
uintptr_t AddressOf(const AuRTPCSubscription* subscription) {
    return reinterpret_cast<uintptr_t>(subscription) & ~kGoneBit;
}
bool IsGone(const AuRTPCSubscription* subscription) {
    return reinterpret_cast<uintptr_t>(subscription) & kGoneBit;
}

// The predicate for LowerBound. Because both sides are stripped, a marked entry is still found at
// its sorted place, which lets SubscribeRTPC revive it.
bool LessByAddress(const AuRTPCSubscription* held, const AuRTPCSubscription* wanted) {
    return AddressOf(held) < AddressOf(wanted);
}

// Compacts in place and keeps order: [A, B|gone, C] with gone = 1 becomes [A, C] and gone = 0.
// Callers sweep before each walk, so walks never see marks.
void SweepGone(AuRTPCEntry& entry) {
    if (entry.gone == 0) return;
    u32 kept = 0;
    for (AuRTPCSubscription* subscription : entry.subscribers)
        if (!IsGone(subscription)) entry.subscribers[kept++] = subscription;
    entry.subscribers.Truncate(kept);
    entry.gone = 0;
}

} // namespace

// Skips a candidate key that is narrower than the key being set and that resolves to a value whose
// own key is still narrower. Such a candidate keeps its own, more specific value, and the wider
// change must not reach it.
bool CAuRTPCFilter::SkipKey(const AuRTPCKey& candidate) const noexcept {
    if (!candidate.HasNarrowerField(m_key)) return false;
    AuRTPCKey found = candidate;
    return m_entry.values.FindValue(found) && found.HasNarrowerField(m_key);
}

// Calls Term first, so calling Init again starts from nothing. The one entry it creates is kept
// with its default even without subscribers.
AURESULT CAuRTPCMgr::Init() {
    Term();
    AuRTPCEntry* entry = FindOrCreateEntry(AU_RTPC_PARAM_131);
    if (!entry) return AuResultNoMemory;
    entry->defaultValue = AU_RTPC_PARAM_131_DEFAULT;
    entry->bKept = true;
    return AuResultSuccess;
}

// Ramps are cancelled before their entry is freed, so the transition manager holds no record
// pointing into freed memory. Curves driven by a modulator are unsubscribed from it before the
// curve is deleted.
void CAuRTPCMgr::Term() {
    m_paramIndex.ForEach([](AuRTPCEntry* entry) {
        while (entry->pTransitions)
            CancelTransition(*entry, entry->pTransitions);
        // Each entry's subscriber array only points at subscriptions, which are freed in the walk
        // of the subscription index below.
        FreeEntry(entry);
    });
    m_uParamCount = 0;
    m_paramIndex.Term();
    m_subscriptionIndex.ForEach([this](AuRTPCSubscription* subscription) {
        for (AuRTPCCurve* curve : subscription->curves) {
            if (curve->drivingType == AuRTPCDrivingType_Modulator && m_pModulators)
                m_pModulators->Unsubscribe(subscription, curve->drivingID);
            Delete(curve);
        }
        Delete(subscription);
    });
    m_subscriptionIndex.Term();
    m_uSubscriptionCount = 0;
    // Entries are already gone, so their builtInKinds bits need no clearing.
    for (AuArray<u32>& ids : m_builtIn)
        ids.Term();
}

// The index is hashed by id, and the predicate confirms the match.
AuRTPCEntry* CAuRTPCMgr::FindEntry(u32 paramID) const {
    return m_paramIndex.Find(paramID, [paramID](const AuRTPCEntry* entry) { return entry->id == paramID; });
}

// The count rises only after the index accepts the entry; on failure the new entry is freed and
// null returned, and the caller sees it as out of memory.
AuRTPCEntry* CAuRTPCMgr::FindOrCreateEntry(u32 paramID) {
    if (AuRTPCEntry* entry = FindEntry(paramID)) return entry;
    AuRTPCEntry* entry = New<AuRTPCEntry>();
    if (!entry) return nullptr;
    entry->id = paramID;
    if (!m_paramIndex.Add(paramID, entry, EntryID)) {
        FreeEntry(entry);
        return nullptr;
    }
    ++m_uParamCount;
    return entry;
}

void CAuRTPCMgr::FreeEntry(AuRTPCEntry* entry) {
    Delete(entry);
}

// An entry only listing subscribers goes with its last one: the banks name game parameters by the
// thousand the game may never set, and each bank would leave its own behind for good. Not while
// a caller holds entries (subscribers told of a value may unsubscribe): it stays then, as it
// did before this rule.
void CAuRTPCMgr::DropIfUnused(AuRTPCEntry* entry) {
    // `Count() > gone` means at least one subscriber is not marked gone. Values or a running ramp
    // also keep the entry.
    if (m_uHoldingEntries || entry->bKept || entry->subscribers.Count() > entry->gone ||
        !entry->values.IsEmpty() || entry->pTransitions)
        return;
    --m_uParamCount;
    m_paramIndex.Erase(entry->id, entry, EntryID);
    FreeEntry(entry);
}

// `narrower` comes back from GetExact. It is passed on to decide whether node, layer and
// switch-group subscribers get the filter. Example of an offset: a slot of 3 with offset 2 targets
// 5; with a ramp now at 4, it targets 6.
AURESULT CAuRTPCMgr::SetRTPCInternal(u32 paramID, f32 value, const AuRTPCKey& key,
                                     const TransParamsBase& transition, AuValueMeaning meaning) noexcept {
    AuRTPCEntry* entry = FindOrCreateEntry(paramID);
    if (!entry) return AuResultFail;
    bool narrower = false;
    // GetExact looks at this key alone; a key that only inherits gets a null slot here.
    f32* slot = entry->values.GetExact(key, nullptr, &narrower);
    f32 target = value;
    if (meaning == AuValueMeaning_Offset) {
        // An offset adds to this key's own value (where a ramp has it now), never to an inherited one.
        f32 current = entry->defaultValue;
        if (slot) {
            const AuRTPCTransition* running = FindTransition(*entry, key);
            // A running ramp's live position is preferred, because the slot holds only the last
            // value stored.
            current = running && running->pHandle ? running->pHandle->CurrentValue() : *slot;
        }
        target = current + value;
    }
    return SetValueWithRamp(*entry, slot, target, key, transition, false, narrower);
}

AURESULT CAuRTPCMgr::SetRTPCInternal(u32 paramID, f32 value, CAuRegisteredObj* gameObj, AuPlayingID playingID,
                                     const TransParamsBase& transition, AuValueMeaning meaning) noexcept {
    AuRTPCKey key(gameObj);
    key.playingID = playingID;
    return SetRTPCInternal(paramID, value, key, transition, meaning);
}

// A default-constructed transition with an absolute value; the entry's own ramp settings are still
// weighed in SetValueWithRamp.
AURESULT CAuRTPCMgr::SetRTPCImmediate(u32 paramID, f32 value, const AuRTPCKey& key) noexcept {
    return SetRTPCInternal(paramID, value, key, TransParamsBase{}, AuValueMeaning_Independent);
}

// Does nothing unless the key holds a value of its own. The ramp heads for the wider key's value
// or the default, and with reset set the slot is removed at the end rather than written.
void CAuRTPCMgr::ResetRTPCValue(u32 paramID, const AuRTPCKey& key,
                                const TransParamsBase& transition) noexcept {
    AuRTPCEntry* entry = FindEntry(paramID);
    if (!entry) return;
    f32* wider = nullptr;
    bool narrower = false;
    f32* slot = entry->values.GetExact(key, &wider, &narrower);
    if (!slot) return;
    // reset = true makes StoreValue remove the slot, and makes a ramp remove it when it finishes.
    SetValueWithRamp(*entry, slot, wider ? *wider : entry->defaultValue, key, transition, true, narrower);
}

void CAuRTPCMgr::ResetRTPCValueByObject(u32 paramID, CAuRegisteredObj* gameObj, AuPlayingID playingID,
                                        const TransParamsBase& transition) noexcept {
    AuRTPCKey key(gameObj);
    key.playingID = playingID;
    ResetRTPCValue(paramID, key, transition);
}

// The time used is the longer of the caller's time and the entry's own ramp. Example: a caller's
// 100 ms with a time ramp of 0.5 s up gives 500 ms. With a rate ramp of 5 per second, going from 0
// to 10 gives 2000 ms.
AURESULT CAuRTPCMgr::SetValueWithRamp(AuRTPCEntry& entry, f32* slot, f32 target, const AuRTPCKey& key,
                                      const TransParamsBase& transition, bool reset, bool narrower) noexcept {
    AuRTPCTransition* running = FindTransition(entry, key);
    // The same value again changes nothing, unless a ramp is still heading elsewhere: it must
    // stop where the game now wants the value.
    if (!reset && slot && *slot == target && !running) return AuResultSuccess;
    // A key without a value of its own is heard at the one it inherits: a ramp starts there.
    f32 current = entry.defaultValue;
    if (slot) {
        current = *slot;
    } else {
        AuRTPCKey found = key;
        if (const f32* inherited = entry.values.FindValue(found)) current = *inherited;
    }
    // Starts as the caller's time and is only raised by the entry's ramp below, never shortened.
    i32 ms = transition.TransitionTime;
    bool timeRamp = false;
    f32 legEnd = target;
    // A caller can bypass the entry's ramp; only its own transition time applies then.
    if (entry.rampKind != AuRTPCRampKind_None && !transition.bBypassInternalValueInterpolation) {
        const bool rising = target > current;
        i32 ramp = 0;
        if (entry.rampKind == AuRTPCRampKind_Rate) {
            // No rate leads to NaN: the value holds. From a value that is not finite there is no
            // way at a rate either, and the target is taken at once.
            if (std::isnan(target)) return AuResultInvalidParameter;
            const f32 rate = rising ? entry.up : entry.down;
            if (rate > 0.0f && std::isfinite(current)) {
                const AuRampLeg leg = RateLeg(current, target, rate);
                // Too little to move a value this large within the longest ramp: it holds.
                if (leg.end == current && !(leg.end == target)) {
                    if (running) CancelTransition(entry, running);
                    return AuResultSuccess;
                }
                legEnd = leg.end;
                ramp = leg.ms;
            }
        } else if (entry.rampKind == AuRTPCRampKind_Time) {
            ramp = RampMs((rising ? entry.up : entry.down) * 1000.0f);
            timeRamp = true;
        }
        // Example: a 3000 ms caller time beats a 2000 ms rate leg, so the ramp takes 3000 ms.
        if (ramp > ms) ms = ramp;
    }
    // Written with `!` so that a NaN on either side counts as a change.
    const bool changes = !(current == target);
    if (ms > 0 && changes) {
        if (StartTransition(entry, current, target, legEnd, key, transition, ms, reset, timeRamp))
            return AuResultSuccess;
        return StoreValue(entry, slot, target, key, reset, narrower); // no ramp could be had
    }
    // No ramp now: a running one must stop, or its later values would overwrite this one.
    if (running) CancelTransition(entry, running);
    // A key that only inherited this value holds it as its own from now on: a later change of the
    // wider value must pass it by.
    if (!changes && !reset && slot) return AuResultSuccess;
    return StoreValue(entry, slot, target, key, reset, narrower);
}

// A linear walk of the entry's ramps; at most one record per key is kept.
AuRTPCTransition* CAuRTPCMgr::FindTransition(AuRTPCEntry& entry, const AuRTPCKey& key) noexcept {
    for (AuRTPCTransition* transition = entry.pTransitions; transition; transition = transition->pNext)
        if (transition->key == key) return transition;
    return nullptr;
}

// A ramp already running for the key is retargeted from where it is, over the new time. Returns
// false when no ramp runs afterwards, and the caller stores the target at once. Returns true even
// when AddTransition gives no handle.
bool CAuRTPCMgr::StartTransition(AuRTPCEntry& entry, f32 current, f32 target, f32 legEnd,
                                 const AuRTPCKey& key, const TransParamsBase& transition, i32 ms, bool reset,
                                 bool timeRamp) noexcept {
    if (AuRTPCTransition* running = FindTransition(entry, key)) {
        if (!(current == target) && g_pTransitionMgr && running->pHandle) {
            g_pTransitionMgr->ChangeParameter(running->pHandle, AU_TRANSITION_KEY_RTPC, legEnd, ms,
                                              transition.eFadeCurve, 0);
            running->bReset = reset;
            running->bShort = !(legEnd == target);
            running->goal = target;
            running->curve = transition.eFadeCurve;
            return true;
        }
        CancelTransition(entry, running);
        return false;
    }
    // With no change or no transition manager, false lets the caller store at once.
    if (current == target || !g_pTransitionMgr) return false;
    // The key's owner learns of the parameter now, not at the ramp's first value: an owner that
    // ends before then (a game object unregistered) must cancel the ramp, which holds its key.
    if (AuKeyOwners::RegisterParamID(entry.id, key) != AuResultSuccess) return false;
    AuRTPCTransition* record = New<AuRTPCTransition>();
    if (!record) return false;
    record->pEntry = &entry;
    record->key = key;
    record->bReset = reset;
    record->pMgr = this;
    record->bShort = !(legEnd == target);
    record->goal = target;
    record->curve = transition.eFadeCurve;
    // Linked first: a transition manager without room delivers the target at once, and the
    // record then unlinks and frees itself before AddTransition returns.
    record->pNext = entry.pTransitions;
    entry.pTransitions = record;
    AuTransitionParams params;
    params.pTarget = record;
    params.uTargetKey = AU_TRANSITION_KEY_RTPC;
    params.fStartValue = current;
    params.fTargetValue = legEnd;
    params.lDurationMs = ms;
    params.eCurve = transition.eFadeCurve;
    // For a time ramp the duration is the entry's own up or down time, whatever `ms` was passed
    // in.
    if (timeRamp) {
        // A fixed-time ramp approaches exponentially over its own seconds.
        params.lDurationMs = RampMs((current > target ? entry.down : entry.up) * 1000.0f);
        params.bExponential = true;
    }
    // A null result leaves pHandle null: the record was either served at once and freed, or it
    // runs without a handle.
    if (CAuTransition* handle = g_pTransitionMgr->AddTransition(params, true)) record->pHandle = handle;
    return true;
}

// The manager is told first so no further TransUpdateValue reaches the freed record. The key keeps
// the last value stored.
void CAuRTPCMgr::CancelTransition(AuRTPCEntry& entry, AuRTPCTransition* transition) noexcept {
    if (transition->pHandle && g_pTransitionMgr)
        g_pTransitionMgr->RemoveTransitionUser(transition->pHandle, transition);
    // Unlinks by walking the pointer-to-link, so removing the head needs no special case.
    for (AuRTPCTransition** link = &entry.pTransitions; *link; link = &(*link)->pNext) {
        if (*link == transition) {
            *link = transition->pNext;
            break;
        }
    }
    Delete(transition);
}

// Called with each value the transition manager produces. The value is stored and notified at
// once; `done` ends the record.
void CAuRTPCMgr::OnTransitionValue(AuRTPCTransition* transition, f32 value, bool done) noexcept {
    AuRTPCEntry& entry = *transition->pEntry;
    // Copied because the record may be freed below, before the key is used.
    const AuRTPCKey key = transition->key;
    // Only the final value of a reset ramp removes the slot; the steps before it are stored as
    // usual.
    const bool reset = done && transition->bReset;
    // Halfway through a stretch short of the goal, the next one starts from here: the ramp never
    // reaches an end it was not set for, and keeps its rate.
    if (!done && transition->bShort && transition->pHandle && transition->pHandle->Elapsed() >= 0.5f)
        MoveOn(entry, *transition, value);
    if (done) {
        // The record is gone before anyone hears the last value: a subscriber that sets this key
        // again starts a fresh ramp.
        for (AuRTPCTransition** link = &entry.pTransitions; *link; link = &(*link)->pNext) {
            if (*link == transition) {
                *link = transition->pNext;
                break;
            }
        }
        Delete(transition);
    }
    bool narrower = false;
    f32* wider = nullptr;
    // The slot is looked up fresh, since subscribers told earlier may have changed the tree.
    f32* slot = entry.values.GetExact(key, &wider, &narrower);
    // A reset ends at the value the key inherits now: the wider one may have moved meanwhile.
    if (reset) value = wider ? *wider : entry.defaultValue;
    StoreValue(entry, slot, value, key, reset, narrower);
}

// Starts the next stretch from `value` toward the goal. Example: a goal of 1e10, reached at 2e6
// halfway through, gets a new leg from 2e6 at the same rate.
void CAuRTPCMgr::MoveOn(AuRTPCEntry& entry, AuRTPCTransition& transition, f32 value) noexcept {
    // The direction is taken again from where the ramp is now.
    const f32 rate = transition.goal > value ? entry.up : entry.down;
    // Ramps given up meanwhile: the goal at once.
    AuRampLeg leg{transition.goal, 0};
    // When the entry no longer has a rate ramp, the zero-length leg sends the goal at once.
    if (entry.rampKind == AuRTPCRampKind_Rate && rate > 0.0f) leg = RateLeg(value, transition.goal, rate);
    transition.bShort = !(leg.end == transition.goal);
    g_pTransitionMgr->ChangeParameter(transition.pHandle, AU_TRANSITION_KEY_RTPC, leg.end, leg.ms,
                                      transition.curve, 0);
}

// Subscribers are told before the slot changes, so during that call this key still reads its
// previous exact value.
AURESULT CAuRTPCMgr::StoreValue(AuRTPCEntry& entry, f32* slot, f32 value, const AuRTPCKey& key, bool reset,
                                bool narrower) noexcept {
    NotifySubscribers(entry, value, key, narrower);
    // A subscriber may have changed the tree while it was told: find the slot again.
    slot = entry.values.GetExact(key);
    // The key's own value goes away and the key inherits again; the notification above already
    // carried the inherited value.
    if (reset) {
        if (slot) entry.values.RemoveAt(key);
        return AuResultSuccess;
    }
    if (slot) {
        *slot = value;
        return AuResultSuccess;
    }
    // A new slot registers the key with its owner, so the owner's end can clear it.
    slot = entry.values.CreateSlot(key);
    if (!slot) return AuResultFail;
    *slot = value;
    AuKeyOwners::RegisterParamID(entry.id, key);
    return AuResultSuccess;
}

// Sweeps the marks, then walks every subscription of the entry with the holding count raised. The
// entry stays allocated while subscribers unsubscribe.
void CAuRTPCMgr::NotifySubscribers(AuRTPCEntry& entry, f32 value, const AuRTPCKey& key,
                                   bool narrower) noexcept {
    // Built once for the whole walk; it is handed only to the kinds chosen below.
    const CAuRTPCFilter filter(entry, key);
    const AuRTPCSubscription* previous = nullptr;
    SweepGone(entry);
    ++m_uHoldingEntries;
    // Subscribers may unsubscribe while told: the count is read on every step.
    for (u32 i = 0; i < entry.subscribers.Count(); ++i) {
        AuRTPCSubscription* subscription = entry.subscribers[i];
        // Sorted by address, a subscription listed twice sits next to itself and is told once.
        if (subscription == previous) continue;
        previous = subscription;
        const u32 kind = subscription->kind;
        // Only node, layer and switch-group subscribers get the filter, and only when narrower
        // keys hold their own values.
        const bool filtered =
            narrower && (kind == AuRTPCSubscriberKind_Node || kind == AuRTPCSubscriberKind_Layer ||
                         kind == AuRTPCSubscriberKind_SwitchGroup);
        NotifySubscription(*subscription, entry, value, key, filtered ? &filter : nullptr);
    }
    --m_uHoldingEntries;
}

void CAuRTPCMgr::NotifySubscription(AuRTPCSubscription& subscription, AuRTPCEntry& entry, f32 value,
                                    const AuRTPCKey& key, const CAuRTPCFilter* filter) noexcept {
    // A subscription scoped to one object ignores values for another object; the other key fields
    // must match as well.
    if (subscription.key.pGameObj && key.pGameObj && key.pGameObj != subscription.key.pGameObj) return;
    if (!subscription.key.MatchesSubKey(key)) return;
    const u32 propertyID = subscription.propertyID;
    // Holders and instances scoped to one object take its values, and values without an object
    // only while nothing narrower holds for their own key.
    const auto reachesScoped = [&] {
        // Example: a subscription without an object takes only values without an object, because a
        // value with an object fails this check.
        if (key.pGameObj == subscription.key.pGameObj) return true;
        if (key.pGameObj) return false;
        AuRTPCKey found = subscription.key;
        return !(entry.values.FindValue(found) && found.HasNarrowerField(key));
    };
    switch (subscription.kind) {
    case AuRTPCSubscriberKind_PluginParams: {
        if (!reachesScoped() || subscription.curves.Count() == 0) return;
        auto* holder = static_cast<IAuPluginParamSubscriber*>(subscription.pSubscriber);
        f32 result;
        // In single mode the first curve alone converts the value, whatever drives it.
        if (subscription.mode == AuRTPCMode_Single) {
            result = subscription.curves[0]->curve.Convert(value);
        } else {
            // The other parameters' curves are read at their current values for the subscription's
            // own object, or for the value's key when the subscription has none, and exclude this
            // parameter.
            bool any = false;
            const AuRTPCKey& scope = subscription.key.pGameObj ? subscription.key : key;
            const f32 others = CombinedValue(subscription, scope, entry.id, any);
            const f32 own = SumCurves(subscription, entry.id, value);
            const f32 base = holder->GetBaseValue(propertyID);
            // Example: base 2, others 1, own 3 gives 6 when additive. Base 2, others 0.5, own 4
            // gives 4 when multiplicative.
            result =
                subscription.mode == AuRTPCMode_Multiplicative ? base * others * own : base + others + own;
        }
        holder->SetParam(propertyID, &result, sizeof(result));
        return;
    }
    case AuRTPCSubscriberKind_Bus:
    case AuRTPCSubscriberKind_Node: {
        const bool bus = subscription.kind == AuRTPCSubscriberKind_Bus;
        if (bus && key.pGameObj) return; // busses mix every object: global values only
        auto* node = static_cast<IAuNodeSubscriber*>(subscription.pSubscriber);
        // Without activity, a node takes only the idle property, and a bus its idle list as well.
        if (!node->HasActivity() && propertyID != kIdleNodeProperty && !(bus && IdleBusProperty(propertyID)))
            return;
        node->SetParamFromRTPC(subscription, propertyID, entry.id, SumCurves(subscription, entry.id, value),
                               key, filter);
        return;
    }
    case AuRTPCSubscriberKind_PlaybackInstance: {
        if (!reachesScoped()) return;
        const f32 result = SumCurves(subscription, entry.id, value);
        static_cast<IAuInstanceSubscriber*>(subscription.pSubscriber)
            ->ApplyRTPCParam(u16(propertyID), &result, sizeof(result));
        return;
    }
    case AuRTPCSubscriberKind_Modulator:
        static_cast<IAuModulatorSubscriber*>(subscription.pSubscriber)
            ->SetParamFromRTPC(propertyID, SumCurves(subscription, entry.id, value), key);
        return;
    case AuRTPCSubscriberKind_SwitchGroup:
        if (subscription.curves.Count() == 0) return;
        static_cast<IAuSwitchGroupSubscriber*>(subscription.pSubscriber)
            ->SetSwitchFromRTPC(subscription.curves[0]->curve.Convert(value), key, filter);
        return;
    case AuRTPCSubscriberKind_Attenuation:
        return;
    // Every other kind, layers included. The generic property sends the raw value as a crossfade
    // position, without any curve.
    default: {
        auto* layer = static_cast<IAuLayerSubscriber*>(subscription.pSubscriber);
        if (!layer->IsActiveForRTPC()) return;
        // Layers that report themselves inactive get nothing.
        if (propertyID == AU_RTPC_PROPERTY_GENERIC)
            layer->SetCrossfadePosition(value, key, filter);
        else
            layer->SetParamFromRTPC(propertyID, entry.id, SumCurves(subscription, entry.id, value), key,
                                    filter);
        return;
    }
    }
}

// Sums only the curves driven by this modulator. Plugin parameters get that sum without any base
// or other drivers added, and kinds not listed get nothing.
void CAuRTPCMgr::NotifyModulatorValue(AuRTPCSubscription& subscription, u32 modulatorID, f32 value,
                                      const AuRTPCKey& key) noexcept {
    if (subscription.key.pGameObj && key.pGameObj && key.pGameObj != subscription.key.pGameObj) return;
    if (!subscription.key.MatchesSubKey(key)) return;
    const f32 result = SumCurves(subscription, modulatorID, value);
    switch (subscription.kind) {
    // Unlike the parameter path, no object scoping beyond the checks above is applied here.
    case AuRTPCSubscriberKind_PluginParams:
        static_cast<IAuPluginParamSubscriber*>(subscription.pSubscriber)
            ->SetParam(subscription.propertyID, &result, sizeof(result));
        return;
    case AuRTPCSubscriberKind_Bus:
    case AuRTPCSubscriberKind_Node: {
        auto* node = static_cast<IAuNodeSubscriber*>(subscription.pSubscriber);
        if (node->HasActivity())
            node->SetParamFromRTPC(subscription, subscription.propertyID, modulatorID, result, key, nullptr);
        return;
    }
    case AuRTPCSubscriberKind_Modulator:
        static_cast<IAuModulatorSubscriber*>(subscription.pSubscriber)
            ->SetParamFromRTPC(subscription.propertyID, result, key);
        return;
    default:
        return;
    }
}

// Adds the outputs of every curve whose driving ID matches; the driving type is not compared.
// Returns 0 when no curve matches.
f32 CAuRTPCMgr::SumCurves(const AuRTPCSubscription& subscription, u32 paramID, f32 value) noexcept {
    f32 sum = 0.0f;
    for (const AuRTPCCurve* curve : subscription.curves)
        if (curve->drivingID == paramID) sum += curve->curve.Convert(value);
    return sum;
}

// Returns false when the parameter exists but has no value for the key, so the caller falls back
// to the default. A modulator, or a parameter without an entry, goes to the ignore rule and then
// to the modulators.
bool CAuRTPCMgr::GetParamValue(u32 drivingID, u32 drivingType, u32 propertyID, u32 kind, const AuRTPCKey& key,
                               f32& value, bool& ignore) noexcept {
    ignore = false;
    // Modulator-driven curves skip the entry lookup even if a parameter has the same ID.
    if (AuRTPCEntry* entry = drivingType == AuRTPCDrivingType_Modulator ? nullptr : FindEntry(drivingID)) {
        AuRTPCKey found = key;
        const f32* slot = entry->values.FindValue(found);
        if (slot) value = *slot;
        return slot != nullptr;
    }
    // Outside plugin parameters, these two properties read 1.0 and are left out of the
    // combination.
    if (kind != AuRTPCSubscriberKind_PluginParams && (propertyID == 0 || propertyID == 36)) {
        ignore = true;
        value = 1.0f;
        return true;
    }
    return m_pModulators && m_pModulators->GetValue(drivingID, key, value);
}

// Combines each curve's output at its driver's current value. Example: outputs 2 and 3 give 5 when
// additive and 6 when multiplicative; no curves give 0 or 1. anyCurve is false when every curve
// was ignored.
f32 CAuRTPCMgr::CombinedValue(const AuRTPCSubscription& subscription, const AuRTPCKey& key,
                              u32 exceptDrivingID, bool& anyCurve) noexcept {
    const bool product = subscription.mode == AuRTPCMode_Multiplicative;
    f32 result = product ? 1.0f : 0.0f;
    anyCurve = false;
    for (const AuRTPCCurve* curve : subscription.curves) {
        // Zero excludes nothing, so a driving ID of 0 can never be excluded.
        if (exceptDrivingID && curve->drivingID == exceptDrivingID) continue;
        f32 value = 0.0f;
        bool ignore = false;
        if (!GetParamValue(curve->drivingID, curve->drivingType, subscription.propertyID, subscription.kind,
                           key, value, ignore))
            value = GetDefaultValue(curve->drivingID);
        // Ignored drivers add nothing; in a product they count as 1.
        if (ignore) continue;
        anyCurve = true;
        const f32 converted = curve->curve.Convert(value);
        result = product ? result * converted : result + converted;
    }
    return result;
}

// Casts to the plugin subscriber, so only plugin-parameter subscriptions may come here.
f32 CAuRTPCMgr::WithBase(AuRTPCSubscription& subscription, f32 curves) noexcept {
    if (subscription.mode == AuRTPCMode_Single) return curves;
    const f32 base = static_cast<IAuPluginParamSubscriber*>(subscription.pSubscriber)
                         ->GetBaseValue(subscription.propertyID);
    return subscription.mode == AuRTPCMode_Multiplicative ? base * curves : base + curves;
}

// The curves combined without any base; 0 when the subscriber has no subscription for the
// property.
f32 CAuRTPCMgr::GetRTPCConvertedValue(IAuRTPCSubscriber* subscriber, u32 propertyID,
                                      const AuRTPCKey& key) noexcept {
    const AuRTPCSubscription* subscription = FindSubscription(subscriber, propertyID);
    if (!subscription) return 0.0f;
    bool any = false;
    return CombinedValue(*subscription, key, 0, any);
}

// Uses the first curve only; 0 for no subscription, no curve or an ignored driver.
f32 CAuRTPCMgr::GetProperty64Value(IAuRTPCSubscriber* subscriber, const AuRTPCKey& key) noexcept {
    const AuRTPCSubscription* subscription = FindSubscription(subscriber, AU_RTPC_PROPERTY_GENERIC);
    if (!subscription || subscription->curves.Count() == 0) return 0.0f;
    const AuRTPCCurve& curve = *subscription->curves[0];
    f32 value = 0.0f;
    bool ignore = false;
    if (!GetParamValue(curve.drivingID, curve.drivingType, AU_RTPC_PROPERTY_GENERIC, subscription->kind, key,
                       value, ignore))
        value = GetDefaultValue(curve.drivingID);
    return ignore ? 0.0f : curve.curve.Convert(value);
}

// 0 for a parameter never seen, otherwise the key's value, an inherited one, or the default.
f32 CAuRTPCMgr::GetRTPCValue(u32 paramID, const AuRTPCKey& key) const {
    AuRTPCEntry* entry = FindEntry(paramID);
    if (!entry) return 0.0f;
    AuRTPCKey found = key;
    const f32* slot = entry->values.FindValue(found);
    return slot ? *slot : entry->defaultValue;
}

bool CAuRTPCMgr::FindRTPCValue(u32 paramID, const AuRTPCKey& key, f32& out) const {
    AuRTPCEntry* entry = FindEntry(paramID);
    if (!entry) return false;
    AuRTPCKey found = key;
    const f32* slot = entry->values.FindValue(found);
    if (!slot) return false;
    out = *slot;
    return true;
}

// Gives a subscription its current value after it is built. Nodes, busses and layers are asked to
// recompute themselves instead of being sent a value. Always reports success.
AURESULT CAuRTPCMgr::PushSubscription(AuRTPCSubscription& subscription) noexcept {
    const u32 propertyID = subscription.propertyID;
    bool any = false;
    switch (subscription.kind) {
    case AuRTPCSubscriberKind_PluginParams: {
        const f32 value = WithBase(subscription, CombinedValue(subscription, subscription.key, 0, any));
        static_cast<IAuPluginParamSubscriber*>(subscription.pSubscriber)
            ->SetParam(propertyID, &value, sizeof(value));
        break;
    }
    case AuRTPCSubscriberKind_Bus:
    case AuRTPCSubscriberKind_Node:
        // Nodes read their drivers again themselves, through the manager's getters.
        static_cast<IAuNodeSubscriber*>(subscription.pSubscriber)->RecalcProps(propertyID);
        break;
    case AuRTPCSubscriberKind_PlaybackInstance: {
        const f32 value = CombinedValue(subscription, subscription.key, 0, any);
        static_cast<IAuInstanceSubscriber*>(subscription.pSubscriber)
            ->ApplyRTPCParam(u16(propertyID), &value, sizeof(value));
        break;
    }
    case AuRTPCSubscriberKind_Modulator:
        static_cast<IAuModulatorSubscriber*>(subscription.pSubscriber)
            ->SetParamFromRTPC(propertyID, CombinedValue(subscription, subscription.key, 0, any),
                               subscription.key);
        break;
    case AuRTPCSubscriberKind_SwitchGroup:
        static_cast<IAuSwitchGroupSubscriber*>(subscription.pSubscriber)
            ->SetSwitchFromRTPC(CombinedValue(subscription, subscription.key, 0, any), subscription.key,
                                nullptr);
        break;
    case AuRTPCSubscriberKind_Attenuation:
        break;
    default:
        static_cast<IAuLayerSubscriber*>(subscription.pSubscriber)->RefreshActiveChildren(propertyID);
        break;
    }
    return AuResultSuccess;
}

// Hash lookup; the predicate settles collisions.
AuRTPCSubscription* CAuRTPCMgr::FindSubscription(IAuRTPCSubscriber* subscriber, u32 propertyID) const {
    return m_subscriptionIndex.Find(SubscriptionHash(subscriber, propertyID),
                                    [&](const AuRTPCSubscription* s) {
                                        return s->pSubscriber == subscriber && s->propertyID == propertyID;
                                    });
}

// Takes the subscription out of the parameter's array, then may free the entry, so no caller may
// use the entry afterwards.
void CAuRTPCMgr::RemoveFromParam(AuRTPCSubscription* subscription, u32 paramID) {
    AuRTPCEntry* entry = FindEntry(paramID);
    if (!entry) return;
    const u32 at = entry->subscribers.LowerBound(subscription, LessByAddress);
    // The stored pointer must be unmarked; a subscription already marked gone is left as it is.
    if (at < entry->subscribers.Count() && entry->subscribers[at] == subscription) {
        // A walk of the array counts on its shape: the subscription goes at once then.
        if (m_uHoldingEntries) {
            entry->subscribers.EraseOrdered(at);
        } else {
            entry->subscribers[at] =
                reinterpret_cast<AuRTPCSubscription*>(reinterpret_cast<uintptr_t>(subscription) | kGoneBit);
            // Example: with 3 entries, a second mark gives 2 * 2 = 4 > 3, and the array is swept.
            if (2 * ++entry->gone > entry->subscribers.Count()) SweepGone(*entry);
        }
    }
    // Under a walk DropIfUnused does nothing, and the entry remains until a later call.
    DropIfUnused(entry);
}

// The subscription stays with the driver while another of its curves follows it.
void CAuRTPCMgr::LeaveDriver(AuRTPCSubscription* subscription, const AuRTPCCurve* curve) {
    // IndexOf returns Count() when nothing matches, which is what the comparison tests for.
    const bool shared = subscription->curves.IndexOf([curve](const AuRTPCCurve* other) {
        return other != curve && other->drivingID == curve->drivingID &&
               other->drivingType == curve->drivingType;
    }) < subscription->curves.Count();
    if (shared) return;
    if (curve->drivingType == AuRTPCDrivingType_Modulator) {
        if (m_pModulators) m_pModulators->Unsubscribe(subscription, curve->drivingID);
    } else {
        RemoveFromParam(subscription, curve->drivingID);
    }
}

// The curve leaves the array first, and it is freed only after LeaveDriver has read its driver.
void CAuRTPCMgr::DropCurve(AuRTPCSubscription* subscription, u32 index) {
    AuRTPCCurve* curve = subscription->curves[index];
    subscription->curves.EraseOrdered(index);
    LeaveDriver(subscription, curve);
    Delete(curve);
}

// Only leaves the index and the count; the caller must already have left every driver and freed
// the curves.
void CAuRTPCMgr::UnlinkSubscription(AuRTPCSubscription* subscription) {
    --m_uSubscriptionCount;
    m_subscriptionIndex.Erase(SubscriptionHash(subscription), subscription,
                              [](const AuRTPCSubscription* s) { return SubscriptionHash(s); });
}

// Leaves every driver, frees the curves, leaves the index, then frees the subscription. `left`
// records whether any curve had a parameter entry.
void CAuRTPCMgr::DropSubscription(AuRTPCSubscription* subscription) {
    bool left = false;
    for (const AuRTPCCurve* curve : subscription->curves) {
        if (curve->drivingType == AuRTPCDrivingType_Modulator) {
            if (m_pModulators) m_pModulators->Unsubscribe(subscription, curve->drivingID);
        } else if (FindEntry(curve->drivingID)) {
            RemoveFromParam(subscription, curve->drivingID);
            left = true;
        }
    }
    if (!left) {
        // Subscribed without a curve (a layer's property 64): look through every parameter.
        // The entry may go.
        m_paramIndex.ForEach([&](AuRTPCEntry* entry) { RemoveFromParam(subscription, entry->id); });
    }
    // The curves are freed only after every driver has been left, because RemoveFromParam still
    // needs the subscription.
    for (AuRTPCCurve* curve : subscription->curves)
        Delete(curve);
    UnlinkSubscription(subscription);
    Delete(subscription);
}

// Unpacks the binding's points into an AuCurvePoint array and subscribes with no key. Failure to
// allocate is reported as out of memory.
AURESULT CAuRTPCMgr::SubscribeRTPC(IAuRTPCSubscriber* subscriber, const AuCurveBinding& binding, u32 kind,
                                   const AuCurveRange& range) {
    // The record's points are not aligned, and the subscription copies them again with the scaling.
    AuCurvePoint* copy = nullptr;
    if (binding.pointCount > 0) {
        copy = static_cast<AuCurvePoint*>(
            AU::MemoryMgr::Malloc(g_DefaultPoolId, u32{binding.pointCount} * sizeof(AuCurvePoint)));
        if (!copy) return AuResultNoMemory;
        // Each record is kPointBytes long and holds x, y and interpolation at offsets 0, 4 and 8;
        // memcpy reads them whatever their alignment.
        for (u32 p = 0; p < binding.pointCount; ++p) {
            const u8* at = binding.points + p * AuCurveBinding::kPointBytes;
            memcpy(&copy[p].x, at, 4);
            memcpy(&copy[p].y, at + 4, 4);
            memcpy(&copy[p].interpolation, at + 8, 4);
        }
    }
    const AURESULT result =
        SubscribeRTPC(subscriber, binding.drivingID, binding.drivingType, binding.mode, binding.target,
                      binding.curveID, binding.scaling, copy, binding.pointCount, AuRTPCKey{}, kind, range);
    // Set copies the points again, so this buffer is freed on both success and failure.
    if (copy) AU::MemoryMgr::Free(g_DefaultPoolId, copy);
    return result;
}

// Finds or makes the subscription, replaces the curve with the same curveID, then links the
// subscription to its driver and pushes its value. On failure nothing of this call stays linked,
// and a subscription left with no curves is dropped.
AURESULT CAuRTPCMgr::SubscribeRTPC(IAuRTPCSubscriber* subscriber, u32 drivingID, u32 drivingType, u32 mode,
                                   u32 propertyID, u32 curveID, u32 scaling, const AuCurvePoint* points,
                                   u32 count, const AuRTPCKey& key, u32 kind, const AuCurveRange& range) {
    if (!subscriber) return AuResultInvalidParameter;
    AuRTPCSubscription* subscription = FindSubscription(subscriber, propertyID);
    if (!subscription) {
        subscription = New<AuRTPCSubscription>();
        if (!subscription) return AuResultNoMemory;
        subscription->pSubscriber = subscriber;
        subscription->propertyID = propertyID;
        // The key, kind and mode are set only when the subscription is created; later calls for
        // the same subscriber and property keep them.
        subscription->key = key;
        // Out-of-range kinds and modes are stored as fixed values, and the notify switches send
        // such kinds to their default cases.
        subscription->kind = static_cast<u8>(kind <= AuRTPCSubscriberKind_Attenuation ? kind : 8);
        subscription->mode = static_cast<u8>(mode <= AuRTPCMode_Multiplicative ? mode : 3);
        if (!m_subscriptionIndex.Add(SubscriptionHash(subscription), subscription,
                                     [](const AuRTPCSubscription* s) { return SubscriptionHash(s); })) {
            Delete(subscription);
            return AuResultNoMemory;
        }
        ++m_uSubscriptionCount;
    }

    // A curve replaced by one on the same game parameter keeps the subscription in that parameter's
    // list; it moves to the end of the curves, where a new one would go.
    AuRTPCCurve* replaced = nullptr;
    if (const u32 at = subscription->curves.IndexOf(
            [curveID](const AuRTPCCurve* curve) { return curve->curveID == curveID; });
        at < subscription->curves.Count()) {
        AuRTPCCurve* held = subscription->curves[at];
        // A curve is replaced in place only when new points come for the same parameter driver;
        // any other match is dropped, and leaves its driver unless another curve shares it.
        if (points && count && drivingType != AuRTPCDrivingType_Modulator &&
            held->drivingType == drivingType && held->drivingID == drivingID) {
            replaced = held;
            subscription->curves.EraseOrdered(at);
        } else {
            // No replacement: the old curve is dropped and its driver left, and the new curve
            // links again below.
            DropCurve(subscription, at);
        }
    }

    AURESULT result = AuResultSuccess;
    AuRTPCCurve* added = nullptr;
    if (points && count) {
        added = replaced ? replaced : New<AuRTPCCurve>();
        if (added) {
            added->curveID = curveID;
            added->drivingID = drivingID;
            added->drivingType = drivingType;
            // The range is set before Set, which keeps it.
            added->curve.SetRange(range);
        }
        if (!added) {
            result = AuResultNoMemory;
        } else if ((result = added->curve.Set(points, count, scaling)) != AuResultSuccess ||
                   !subscription->curves.AddLast(added)) {
            if (result == AuResultSuccess) result = AuResultNoMemory;
            // The replaced curve is already out of the array, so its driver is left unless another
            // curve still follows it.
            if (added == replaced) LeaveDriver(subscription, replaced);
            Delete(added);
            added = nullptr;
        }
    } else if (!(kind == AuRTPCSubscriberKind_Layer && propertyID == AU_RTPC_PROPERTY_GENERIC)) {
        result = AuResultInvalidParameter;
    }

    if (result == AuResultSuccess) {
        if (drivingType == AuRTPCDrivingType_Modulator) {
            result = m_pModulators ? m_pModulators->Subscribe(subscription, drivingID) : AuResultFail;
        } else if (AuRTPCEntry* entry = FindOrCreateEntry(drivingID)) {
            // Keeps the array sorted by address so that RemoveFromParam can use a binary search.
            const u32 at = entry->subscribers.LowerBound(subscription, LessByAddress);
            AuRTPCSubscription* held = at < entry->subscribers.Count() ? entry->subscribers[at] : nullptr;
            // Already listed: a gone mark is cleared and the gone count lowered; an unmarked entry
            // means nothing to add.
            if (held && AddressOf(held) == AddressOf(subscription)) {
                if (IsGone(held)) {
                    entry->subscribers[at] = subscription;
                    --entry->gone;
                }
            } else if (!entry->subscribers.RoomForOneMore() || !entry->subscribers.Insert(at, subscription)) {
                result = AuResultNoMemory;
            }
        } else {
            result = AuResultNoMemory;
        }
        if (result != AuResultSuccess && added) {
            // Nothing of this call stays linked.
            subscription->curves.EraseOrdered(subscription->curves.Count() - 1);
            if (added == replaced) LeaveDriver(subscription, replaced);
            Delete(added);
        }
    }
    if (result != AuResultSuccess) {
        // A failed call on a subscription that still has other curves leaves it as it was.
        if (subscription->curves.Count() == 0) DropSubscription(subscription);
        return result;
    }
    // The subscriber's other properties are as they were: walking every subscription for them
    // would make a bank's thousands of bindings take the square of their count.
    return PushSubscription(*subscription);
}

// A layer's generic property with no curve; DropSubscription later finds it by walking every
// parameter.
AURESULT CAuRTPCMgr::SubscribeProperty64(IAuLayerSubscriber* subscriber, u32 drivingID, u32 drivingType) {
    return SubscribeRTPC(subscriber, drivingID, drivingType, AuRTPCMode_Single, AU_RTPC_PROPERTY_GENERIC, 0,
                         AuCurveScaling_None, nullptr, 0, AuRTPCKey{}, AuRTPCSubscriberKind_Layer);
}

// A switch group driven through its curve on the generic property, with no key.
AURESULT CAuRTPCMgr::SubscribeSwitchGroup(IAuSwitchGroupSubscriber* entry, u32 paramID, u32 drivingType,
                                          const AuCurvePoint* points, u32 count) {
    return SubscribeRTPC(entry, paramID, drivingType, AuRTPCMode_Single, AU_RTPC_PROPERTY_GENERIC, 0,
                         AuCurveScaling_None, points, count, AuRTPCKey{}, AuRTPCSubscriberKind_SwitchGroup);
}

// Walks every subscription, so it is linear in their number; one subscriber may hold many
// properties.
void CAuRTPCMgr::UnSubscribeRTPC(IAuRTPCSubscriber* subscriber) {
    m_subscriptionIndex.ForEach([&](AuRTPCSubscription* subscription) {
        if (subscription->pSubscriber == subscriber) DropSubscription(subscription);
    });
}

void CAuRTPCMgr::UnSubscribeRTPCProperty(IAuRTPCSubscriber* subscriber, u32 propertyID) {
    if (AuRTPCSubscription* subscription = FindSubscription(subscriber, propertyID))
        DropSubscription(subscription);
}

void CAuRTPCMgr::UnSubscribeProperty64(IAuRTPCSubscriber* subscriber) {
    UnSubscribeRTPCProperty(subscriber, AU_RTPC_PROPERTY_GENERIC);
}

// `*outCurvesRemain` reports whether the subscription still holds curves afterwards, and is false
// when there is no subscription.
void CAuRTPCMgr::UnSubscribeRTPCCurve(IAuRTPCSubscriber* subscriber, u32 propertyID, u32 curveID,
                                      bool* outCurvesRemain) {
    AuRTPCSubscription* subscription = FindSubscription(subscriber, propertyID);
    bool remain = false;
    if (subscription) {
        const u32 at = subscription->curves.IndexOf(
            [curveID](const AuRTPCCurve* curve) { return curve->curveID == curveID; });
        if (at < subscription->curves.Count()) {
            DropCurve(subscription, at);
            if (subscription->curves.Count() == 0)
                DropSubscription(subscription);
            else
                remain = true;
        } else {
            // No curve with that ID: nothing is dropped, and the answer reflects the curves
            // already there.
            remain = subscription->curves.Count() > 0;
        }
    }
    if (outCurvesRemain) *outCurvesRemain = remain;
}

// Drops the subscriptions with exactly this key, cancels the matching ramps, and removes matching
// values. The holding count keeps the entry allocated until the final DropIfUnused.
void CAuRTPCMgr::RemoveKeyValues(u32 paramID, const AuRTPCKey& key) noexcept {
    AuRTPCEntry* entry = FindEntry(paramID);
    if (!entry) return;
    SweepGone(*entry);
    ++m_uHoldingEntries;
    for (u32 i = entry->subscribers.Count(); i-- > 0;) {
        if (i >= entry->subscribers.Count()) continue; // a drop took several
        AuRTPCSubscription* subscription = entry->subscribers[i];
        if (subscription->key == key) DropSubscription(subscription);
    }
    for (AuRTPCTransition* transition = entry->pTransitions; transition;) {
        AuRTPCTransition* next = transition->pNext;
        // A global key cancels every ramp. Otherwise a ramp matches when the object agrees (or the
        // key has none) and the other key fields match.
        const bool matches = key.IsGlobal() || ((!key.pGameObj || key.pGameObj == transition->key.pGameObj) &&
                                                key.MatchesSubKey(transition->key));
        if (matches) CancelTransition(*entry, transition);
        transition = next;
    }
    // The values go after the ramps, so no cancelled ramp can write one back.
    entry->values.RemoveMatching(key);
    --m_uHoldingEntries;
    // The entry may be freed here, now that the walk is over.
    DropIfUnused(entry);
}

// `*outFound` reports whether the parameter exists; an unknown parameter reads 0.
f32 CAuRTPCMgr::GetDefaultValue(u32 paramID, bool* outFound) const {
    const AuRTPCEntry* entry = FindEntry(paramID);
    if (outFound) *outFound = entry != nullptr;
    return entry ? entry->defaultValue : 0.0f;
}

// Marks the entry kept, so a default set before any bank subscribes survives without subscribers.
AURESULT CAuRTPCMgr::SetDefaultParamValue(u32 paramID, f32 value) {
    AuRTPCEntry* entry = FindOrCreateEntry(paramID);
    if (!entry) return AuResultNoMemory;
    entry->defaultValue = value;
    entry->bKept = true;
    return AuResultSuccess;
}

AURESULT CAuRTPCMgr::SetRampingParams(u32 paramID, u32 rampKind, f32 up, f32 down) {
    AuRTPCEntry* entry = FindOrCreateEntry(paramID);
    if (!entry) return AuResultNoMemory;
    // Kinds above time are stored as a single fixed value, which neither the rate nor the time
    // branch handles.
    entry->rampKind = static_cast<u8>(rampKind <= AuRTPCRampKind_Time ? rampKind : 3);
    entry->up = up;
    entry->down = down;
    entry->bKept = true;
    return AuResultSuccess;
}

AURESULT CAuRTPCMgr::AddBuiltInParamBinding(u32 kind, u32 paramID) {
    // Kind 0 and kinds out of range are accepted and ignored.
    if (kind == 0 || kind >= AU_RTPC_BUILT_IN_KINDS) return AuResultSuccess;
    AuRTPCEntry* entry = FindOrCreateEntry(paramID);
    if (!entry) return AuResultNoMemory;
    entry->bKept = true;
    // A parameter listed again for the same kind is not added twice.
    if (entry->builtInKinds & (1u << kind)) return AuResultSuccess;
    AuArray<u32>& ids = m_builtIn[kind];
    if (!ids.RoomForOneMore() || !ids.AddLast(paramID)) return AuResultNoMemory;
    entry->builtInKinds |= static_cast<u8>(1u << kind);
    return AuResultSuccess;
}

// Sets every parameter bound to the kind, immediately and in the order of binding; each set may
// notify subscribers. Failures are not reported.
void CAuRTPCMgr::UpdateBuiltInParam(u32 kind, const AuRTPCKey& key, f32 value) noexcept {
    if (kind >= AU_RTPC_BUILT_IN_KINDS) return;
    for (u32 i = 0; i < m_builtIn[kind].Count(); ++i)
        SetRTPCInternal(m_builtIn[kind][i], value, key, TransParamsBase{}, AuValueMeaning_Independent);
}

bool CAuRTPCMgr::HasModulatorValue(u32 modulatorID, const AuRTPCKey& key) noexcept {
    f32 value = 0.0f;
    return m_pModulators && m_pModulators->GetValue(modulatorID, key, value);
}

// 0 when there are no modulators or the modulator has no value for the key.
f32 CAuRTPCMgr::GetModulatorValue(u32 modulatorID, const AuRTPCKey& key) noexcept {
    f32 value = 0.0f;
    if (!m_pModulators || !m_pModulators->GetValue(modulatorID, key, value)) return 0.0f;
    return value;
}
