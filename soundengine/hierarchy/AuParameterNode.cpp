/*
 * A parameter node in the sound hierarchy. It counts plays and virtual voices up its parent chain,
 * and once each into an output bus and an extra owner. The first node on the walk that owns a
 * limit checks the count against an instance limit, for each game object or for all of them. It
 * also holds the node's properties with random ranges, and the run-time values that actions set,
 * one holder for all objects and one for each game object. It reads the node's bank records
 * (effects, properties, positioning, aux sends, advanced settings). It filters MIDI notes,
 * schedules initial delays, and adds up a voice's parameters by walking up through parents, busses
 * and associated layers. Each increment must be matched by a decrement that carries the same
 * record, because the record's forward bits and its counting node steer both walks.
 */
#include "hierarchy/AuParameterNode.h"

#include "hierarchy/AuAttenuation.h"
#include "hierarchy/AuBus.h"
#include "hierarchy/AuLayer.h"
#include "hierarchy/AuPlaybackLimiter.h"

#include "core/AuAudioMgr.h"
#include "core/AuLog.h"
#include "core/AuOutputTiming.h"
#include "core/AuPendingAction.h"
#include "core/AuRegistryMgr.h"
#include "parameters/AuRTPCMgr.h"

#include <AU/MemoryMgr.h>

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <new>

IAuNodeInstances* g_pNodeInstances = nullptr;
// When unset, CountLimited and ReapplyLimit never evict; counts still rise and fall.
IAuPlaybackLimits* g_pPlaybackLimits = nullptr;
bool g_bMotionDevicesPresent = false;

namespace {

// Above the 0 to 100 of real priorities.
constexpr f32 kPriorityAboveAll = 101.0f;

// Reads a property word as the float it holds, bit for bit; memcpy avoids aliasing rules.
f32 WordFloat(u32 word) {
    f32 value;
    memcpy(&value, &word, 4);
    return value;
}

// The inverse of WordFloat: the float's bit pattern as a stored word, used for float range ends.
u32 FloatWord(f32 value) {
    u32 word;
    memcpy(&word, &value, 4);
    return word;
}

// False past the table, where AuGetPropInfo gives null, so such ids draw float offsets.
bool IsIntegerProp(u8 id) {
    const AuPropInfo* info = AuGetPropInfo(id);
    return info && info->isInteger;
}

// Half away from zero; only finite values reach it.
f64 RoundHalfAwayWide(f64 value) {
    // 2.5 gives floor(3.0) = 3, -2.5 gives -floor(3.0) = -3, and 2.4 gives 2.
    return value < 0 ? -std::floor(-value + 0.5) : std::floor(value + 0.5);
}

// The same, saturated to the 32-bit range.
i32 RoundHalfAway(f64 value) {
    // Clamping before the cast keeps it defined: 3e9 becomes INT32_MAX instead of an undefined
    // conversion.
    return static_cast<i32>(std::clamp(RoundHalfAwayWide(value), f64{INT32_MIN}, f64{INT32_MAX}));
}

// A curve output that is not finite reads as 0, and large ones are held to ±1e9 before rounding,
// so 12.5 gives 13 and 5e12 gives 1000000000.
i32 RoundedCurveValue(f32 value) {
    if (!std::isfinite(value)) return 0;
    if (value > 1e9f) return 1000000000;
    if (value < -1e9f) return -1000000000;
    return RoundHalfAway(value);
}

// Runs the holder's destructor in place, then returns its memory to the default pool.
void DestroyHolder(CAuModifiedValues* values) {
    values->~CAuModifiedValues();
    AU::MemoryMgr::Free(g_DefaultPoolId, values);
}

} // namespace

// At 48000 Hz, 10 ms gives 480 samples and 0.01 ms (0.48) rounds to 0. Absurd values saturate at
// the i32 bounds.
i32 AuMillisecondsToSamples(f32 ms) {
    return RoundHalfAway(f64(ms) * g_OutputTiming.uSampleRate * 0.001);
}

// At 48000 Hz, 0.5 s gives 24000 samples.
i32 AuSecondsToSamples(f32 seconds) {
    return RoundHalfAway(f64(seconds) * g_OutputTiming.uSampleRate);
}

CAuParameterNode::CAuParameterNode(u32 id) : CAuNodeBase(id) {}

// Frees everything this node allocated from the default pool: every game object's holder, the
// positioning parameters and the aux bus array, plus its layer and range storage.
CAuParameterNode::~CAuParameterNode() {
    for (ObjectHolder& holder : m_objectHolders)
        DestroyHolder(holder.pValues);
    m_objectHolders.Term();
    if (m_pPositioning) {
        m_pPositioning->~CAuPositioningParams();
        AU::MemoryMgr::Free(g_DefaultPoolId, m_pPositioning);
    }
    m_layers.Term();
    if (m_pAuxBusses) AU::MemoryMgr::Free(g_DefaultPoolId, m_pAuxBusses);
    m_ranges.Term();
}

// Null for a root and for a parent that is not a parameter node, since dynamic_cast fails on that.
CAuParameterNode* CAuParameterNode::ParentNode() const {
    return m_pParent ? dynamic_cast<CAuParameterNode*>(m_pParent) : nullptr;
}

// Drops the object's saved positioning playlist even when it has no holder. EraseSwap moves the
// last holder into the freed place, so holder order is not stable.
void CAuParameterNode::ForgetObject(CAuRegisteredObj* gameObj) {
    if (m_pPositioning && gameObj) m_pPositioning->ForgetSavedPlaylist(gameObj->ID());
    const u32 at =
        m_objectHolders.IndexOf([gameObj](const ObjectHolder& h) { return h.pGameObj == gameObj; });
    if (at == m_objectHolders.Count()) return;
    DestroyHolder(m_objectHolders[at].pValues);
    m_objectHolders.EraseSwap(at);
}

// An exception matches an ancestor only when both its key and its bus-ness agree. Exception {7,
// not a bus} skips this node under parent 7, but not under a bus with key 7. A matched node
// reports success without acting.
AURESULT CAuParameterNode::ExecuteActionExceptChecked(const AuActionExec& exec) {
    for (CAuNodeBase* node = m_pParent; node; node = node->Parent()) {
        const bool isBus = (node->FlagsB() & AU_NODE_B_IS_BUS) != 0;
        for (u32 i = 0; i < exec.exceptionCount; ++i)
            if (exec.pExceptions[i].id == node->key && (exec.pExceptions[i].isBus != 0) == isBus)
                return AuResultSuccess;
    }
    return ExecuteActionExcept(exec);
}

// Roots always count, so every play reaches at least one node that checks a limit.
bool CAuParameterNode::CountsLimit() const {
    return (m_flagsA & AU_NODE_A_OWN_LIMIT) || !m_pParent;
}

// A linear search of the per-object entries; null when the node has no activity block.
AuObjectActivity* CAuParameterNode::FindObjectActivity(CAuRegisteredObj* gameObj) const {
    if (!m_pActivity) return nullptr;
    for (AuObjectActivity& entry : m_pActivity->perObject)
        if (entry.pGameObj == gameObj) return &entry;
    return nullptr;
}

// Counts one play against a limit: the block's list when bAllObjects is set, otherwise the game
// object's own entry with that object's maximum. The count compared is the live one, plays minus
// virtual voices. With a limit of 3, an entry with 4 plays and 0 virtual gives 4, which is above 3
// and asks for a victim. With 1 virtual it gives 3, and nothing is evicted.
AURESULT CAuParameterNode::CountLimited(AuActivityBlock& block, AuPlayCountRecord& record) {
    CAuPlaybackLimiter** list = &block.pGlobalLimiter;
    u16 limit = block.limit;
    u32 counted = 0;
    CAuRegisteredObj* gameObj = nullptr;
    if (!block.bAllObjects) {
        // The block's count rises in both modes so that UncountLimited can always lower it.
        ++block.limited;
        AuObjectActivity* entry = FindObjectActivity(record.pGameObj);
        if (!entry) {
            // The undo of the count finds no entry and lowers only the block's count.
            if (block.perObject.Count() == block.perObject.Capacity() && !block.perObject.Grow(4))
                return AuResultNoMemory;
            entry = block.perObject.AddLast({record.pGameObj, nullptr, 0, 0});
        }
        list = &entry->pLimiter;
        limit = GetMaxNumInstances(record.pGameObj);
        gameObj = record.pGameObj;
        ++entry->playing;
        // Saturates at 0 so that more virtual voices than plays never wraps the unsigned
        // difference.
        counted = entry->playing > entry->virtualCount ? entry->playing - entry->virtualCount : 0u;
    } else {
        ++block.limited;
        counted = block.limited > block.virtualCount ? block.limited - block.virtualCount : 0u;
        // Once an instance has given way in this pass, the global list asks for no other.
        if (record.removed != 0) counted = 0;
    }
    // The limiter list is created on the first counted play; if that fails, the count just made is
    // undone before reporting no memory.
    if (!*list) {
        *list = CAuPlaybackLimiter::Create(AU_LIMITER_KIND_1, limit, block.orderFlag, block.useVirtual);
        if (!*list) {
            UncountLimited(record);
            return AuResultNoMemory;
        }
    }
    record.pNodeLimiter = *list;
    // A limit of 0 means unlimited. Each instance already evicted for this record raises the
    // allowance by one, so one play does not evict twice.
    if (limit == 0 || !g_pPlaybackLimits || counted <= u32{limit} + record.removed) return AuResultSuccess;
    CAuPlaybackInstance* victim = nullptr;
    const AURESULT result = g_pPlaybackLimits->ApplyPlaybackLimit(
        **list, limit, record.priority, gameObj, block.orderFlag != 0, block.useVirtual != 0, victim);
    // An eviction counts only when AuGaveWayUnder accepts the victim against this node's output
    // bus.
    if (AuGaveWayUnder(victim, GetOutputBus())) ++record.removed;
    return result;
}

// Undoes CountLimited. In global mode the list is destroyed once nothing is counted and it holds
// no instances. In per-object mode the entry's play count falls, the limit is checked again, and
// the entry and its limiter go once it holds neither plays nor virtual voices.
void CAuParameterNode::UncountLimited(AuPlayCountRecord& record) {
    if (!m_pActivity) return;
    AuActivityBlock& block = *m_pActivity;
    if (block.limited > 0) --block.limited;
    if (block.bAllObjects) {
        if (block.limited == 0 && block.pGlobalLimiter && block.pGlobalLimiter->Count() == 0)
            CAuPlaybackLimiter::Destroy(block.pGlobalLimiter);
        return;
    }
    AuObjectActivity* entry = FindObjectActivity(record.pGameObj);
    if (!entry) return;
    if (entry->playing > 0) --entry->playing;
    ReapplyLimit(*entry, record);
    if (entry->playing != 0 || entry->virtualCount != 0) return;
    CAuPlaybackLimiter::Destroy(entry->pLimiter);
    // The entry's index is recovered from its address within the per-object array.
    block.perObject.EraseSwap(static_cast<u32>(entry - &block.perObject[0]));
}

// Checks an object's limit again after its live count rose, when the record asks for that
// (bCheckLimit). It passes kPriorityAboveAll as the incoming priority, and any victim counts,
// without the bus test CountLimited makes.
void CAuParameterNode::ReapplyLimit(AuObjectActivity& entry, AuPlayCountRecord& record) {
    if (!record.bCheckLimit || !entry.pLimiter || !g_pPlaybackLimits) return;
    const u16 limit = entry.pLimiter->Maximum();
    // Example: limit 2, 3 plays, 1 virtual gives 2 live, so nothing happens. With 0 virtual it
    // gives 3 live and one victim is sought.
    const u32 live = entry.playing > entry.virtualCount ? entry.playing - entry.virtualCount : 0u;
    if (limit == 0 || live <= limit) return;
    CAuPlaybackInstance* victim = nullptr;
    g_pPlaybackLimits->ApplyPlaybackLimit(*entry.pLimiter, limit, kPriorityAboveAll, record.pGameObj,
                                          entry.pLimiter->OrderFlag(), entry.pLimiter->UseVirtual(), victim);
    if (victim) ++record.removed;
}

namespace {

// The first failure stays the result.
void Merge(AURESULT& result, AURESULT more) {
    if (result == AuResultSuccess) result = more;
}

} // namespace

// Walks one play up the hierarchy. A null counter only raises the activity counts up the parent
// chain. A record also meets the limit check at the first counting node, and is forwarded once to
// a bus node and once to an extra owner before the parent. The result is the first failure, or no
// memory when this node could not join the active children.
AURESULT CAuParameterNode::IncrementPlayCount(void* counter) {
    // Without memory for its own count a node still passes the play up: the undo of a refused
    // count walks the whole chain, and must not lower what other plays hold above.
    AuActivityBlock* block = EnsureActivity();
    if (block) ++block->playing;
    auto* record = static_cast<AuPlayCountRecord*>(counter);
    // A node that starts playing joins the active children above it, as an active one does, so
    // that level and parameter changes of its busses and parents reach its instances.
    // Without memory to join, the start fails rather than play deaf to them.
    const bool joined = block && (block->playing != 1 || RegisterActivity(record ? record->forward : 0));
    if (!record) {
        const AURESULT up = m_pParent ? m_pParent->IncrementPlayCount(nullptr) : AuResultSuccess;
        return joined ? up : AuResultNoMemory;
    }
    AURESULT result = AuResultSuccess;
    // pNodeLimitedAt marks the one node that counted this play, so nodes higher up skip the check
    // and the decrement knows where to undo it.
    if (CountsLimit() && !record->pNodeLimitedAt) {
        record->pNodeLimitedAt = this;
        if (block) result = CountLimited(*block, *record);
    }
    if ((record->forward & AU_ACTIVITY_TO_BUS) && m_pBusNode) {
        // Clearing the bit before recursing sends the play into only the first bus met on the
        // walk; that bus and the nodes above it do not forward it again.
        record->forward &= ~AU_ACTIVITY_TO_BUS;
        Merge(result, m_pBusNode->IncrementPlayCount(record));
    }
    if (CAuNodeBase* owner = GetExtraOwner(); owner && (record->forward & AU_ACTIVITY_TO_EXTRA_OWNER)) {
        record->forward &= ~AU_ACTIVITY_TO_EXTRA_OWNER;
        Merge(result, owner->IncrementPlayCount(record));
    }
    if (m_pParent) Merge(result, m_pParent->IncrementPlayCount(record));
    return joined ? result : AuResultNoMemory;
}

// Mirrors IncrementPlayCount along the same path; counts already at 0 stay there.
void CAuParameterNode::DecrementPlayCount(void* counter) {
    if (m_pActivity && m_pActivity->playing > 0) --m_pActivity->playing;
    auto* record = static_cast<AuPlayCountRecord*>(counter);
    if (record) {
        // A record that counted the play here may come back for its end.
        if (CountsLimit() && (!record->pNodeLimitedAt || record->pNodeLimitedAt == this)) {
            record->pNodeLimitedAt = this;
            UncountLimited(*record);
        }
        if ((record->forward & AU_ACTIVITY_TO_BUS) && m_pBusNode) {
            record->forward &= ~AU_ACTIVITY_TO_BUS;
            m_pBusNode->DecrementPlayCount(record);
        }
        if (CAuNodeBase* owner = GetExtraOwner(); owner && (record->forward & AU_ACTIVITY_TO_EXTRA_OWNER)) {
            record->forward &= ~AU_ACTIVITY_TO_EXTRA_OWNER;
            owner->DecrementPlayCount(record);
        }
    }
    // The block is freed before the parent is visited. The parent gets the original counter, so a
    // null counter stays null all the way up.
    FreeActivityIfEmpty();
    if (m_pParent) m_pParent->DecrementPlayCount(counter);
}

// Raises the virtual counts along the play path. Only per-object entries at the first counting
// node take the virtual voice, because global mode keeps its virtual count in the block alone.
void CAuParameterNode::IncrementVirtualCount(void* counter) {
    AuActivityBlock* block = EnsureActivity();
    if (block) ++block->virtualCount;
    auto* record = static_cast<AuPlayCountRecord*>(counter);
    if (block && record && CountsLimit() && !record->pNodeLimitedAt) {
        record->pNodeLimitedAt = this;
        if (AuObjectActivity* entry = block->bAllObjects ? nullptr : FindObjectActivity(record->pGameObj))
            ++entry->virtualCount;
    }
    ForwardVirtualCount(record, true);
    if (m_pParent) m_pParent->IncrementVirtualCount(counter);
}

// Lowering a virtual count raises the live count (plays minus virtual), so the object's limit is
// checked again. With limit 2, 3 plays and virtual 1 → 0, live goes 2 → 3 and a victim is sought.
void CAuParameterNode::DecrementVirtualCount(void* counter) {
    if (m_pActivity && m_pActivity->virtualCount > 0) --m_pActivity->virtualCount;
    auto* record = static_cast<AuPlayCountRecord*>(counter);
    if (m_pActivity && record && CountsLimit() && !record->pNodeLimitedAt) {
        record->pNodeLimitedAt = this;
        AuObjectActivity* entry = m_pActivity->bAllObjects ? nullptr : FindObjectActivity(record->pGameObj);
        if (entry && entry->virtualCount > 0) --entry->virtualCount;
        if (entry) ReapplyLimit(*entry, *record);
    }
    ForwardVirtualCount(record, false);
    FreeActivityIfEmpty();
    if (m_pParent) m_pParent->DecrementVirtualCount(counter);
}

// The one-shot forwarding of IncrementPlayCount, applied to virtual counts in either direction.
void CAuParameterNode::ForwardVirtualCount(AuPlayCountRecord* record, bool up) {
    if (!record) return;
    if ((record->forward & AU_ACTIVITY_TO_BUS) && m_pBusNode) {
        record->forward &= ~AU_ACTIVITY_TO_BUS;
        up ? m_pBusNode->IncrementVirtualCount(record) : m_pBusNode->DecrementVirtualCount(record);
    }
    if (CAuNodeBase* owner = GetExtraOwner(); owner && (record->forward & AU_ACTIVITY_TO_EXTRA_OWNER)) {
        record->forward &= ~AU_ACTIVITY_TO_EXTRA_OWNER;
        up ? owner->IncrementVirtualCount(record) : owner->DecrementVirtualCount(record);
    }
}

// The first object given on a walk stays in the key, so all nodes above read the same object's
// values.
void CAuParameterNode::GetAccumulatedValues(AuAccumulatedValues& values, CAuRegisteredObj* gameObj) {
    if (gameObj && !values.key.pGameObj) values.key.pGameObj = gameObj;
    GetAudioParameters(values);
}

// Draws a uniform offset within the stored range. rand() / 32767 spans 0 to 1 where RAND_MAX is
// 32767, as in the Windows C runtime. Integers: min 2, max 5, r 0.5 gives 2 + round(1.5) = 4.
// Floats: min -3, max 3, r 0.25 gives -1.5. Equal ends return min without drawing; no range gives
// 0.
f32 CAuParameterNode::RangeOffset(u8 id) {
    const AuPropValue8* range = m_ranges.Get(id);
    if (!range) return 0.0f;
    if (IsIntegerProp(id)) {
        const i32 min = static_cast<i32>(range->word1);
        const i32 max = static_cast<i32>(range->word2);
        if (max == min) return static_cast<f32>(min);
        const f64 r = static_cast<f64>(rand()) / 32767.0;
        return static_cast<f32>(f64(min) + RoundHalfAwayWide(r * (f64(max) - f64(min))));
    }
    const f32 min = WordFloat(range->word1);
    const f32 max = WordFloat(range->word2);
    if (max == min) return min;
    return min + static_cast<f32>(rand()) / 32767.0f * (max - min);
}

// A {0, 0} range is stored only to overwrite an existing one, so properties without ranges add no
// entries.
AURESULT CAuParameterNode::StoreRange(u8 id, u32 minWord, u32 maxWord) {
    if (minWord == 0 && maxWord == 0 && !m_ranges.Get(id)) return AuResultSuccess;
    return m_ranges.Set(id, minWord, maxWord);
}

// The property goes through the base store; the range ends are kept as signed words.
AURESULT CAuParameterNode::SetRangedProp(u8 id, i32 value, i32 min, i32 max) {
    const AURESULT result = CAuNodeBase::SetAuProp(id, value, 0, 0);
    if (result != AuResultSuccess) return result;
    return StoreRange(id, static_cast<u32>(min), static_cast<u32>(max));
}

// The change only goes out when the value actually changes. Ids 0-5, 8, 9 and 18-25 notify the
// difference on their target: volume -6 → -3 sends +3. Ids 11-13 forward the new absolute value.
// Both store directly into the bundle. Every other id goes through the base store, and the range
// is stored in every case.
AURESULT CAuParameterNode::SetPropByID(u8 id, f32 value, f32 min, f32 max) {
    const bool notifies = id <= 5 || id == 8 || id == 9 || (id >= 18 && id <= 25);
    const bool forwards = id >= 11 && id <= 13;
    if (notifies || forwards) {
        const f32 old = GetPropFloat(id);
        if (old != value) {
            const AuPropInfo* info = AuGetPropInfo(id);
            const u32 target = info ? info->target : AU_TARGET_NONE;
            if (notifies && target != AU_TARGET_NONE)
                NotifyParamChange(target, value - old, AuRTPCKey{}, false, true);
            else if (forwards && target != AU_TARGET_NONE)
                ForwardParam(value, target, nullptr, false);
            AuPropValue stored;
            stored.f = value;
            if (m_props.SetValue(id, stored) != AuResultSuccess) return AuResultFail;
        }
    } else {
        const AURESULT result = CAuNodeBase::SetAuProp(id, value, 0, 0);
        if (result != AuResultSuccess) return result;
    }
    return StoreRange(id, FloatWord(min), FloatWord(max));
}

// The two argument words carry the range ends as integers.
AURESULT CAuParameterNode::SetAuProp(u8 id, i32 value, u32 arg1, u32 arg2) {
    return SetRangedProp(id, value, static_cast<i32>(arg1), static_cast<i32>(arg2));
}

// The two argument words carry the range ends as float bit patterns.
AURESULT CAuParameterNode::SetAuProp(u8 id, f32 value, u32 arg1, u32 arg2) {
    return SetPropByID(id, value, WordFloat(arg1), WordFloat(arg2));
}

// A null object means the holder shared by all objects, which may itself be null.
CAuModifiedValues* CAuParameterNode::FindModifiedValues(CAuRegisteredObj* gameObj) const {
    if (!gameObj) return m_pModifiedValues;
    for (const ObjectHolder& holder : m_objectHolders)
        if (holder.pGameObj == gameObj) return holder.pValues;
    return nullptr;
}

// Creates the holder on first use. If the per-object append fails, the new holder is destroyed so
// that nothing is left half-registered.
CAuModifiedValues* CAuParameterNode::GetModifiedValues(CAuRegisteredObj* gameObj) {
    if (CAuModifiedValues* present = FindModifiedValues(gameObj)) return present;
    CAuModifiedValues* values = CreateModifiedValues(gameObj);
    if (!values) return nullptr;
    if (!gameObj) {
        m_pModifiedValues = values;
        return values;
    }
    if (!m_objectHolders.AddLast(ObjectHolder{gameObj, values})) {
        DestroyHolder(values);
        return nullptr;
    }
    return values;
}

// Fails only when no holder exists and none could be made.
AURESULT CAuParameterNode::SetValueFromAction(u8 id, f32 value, CAuRegisteredObj* gameObj, i32 fadeMs,
                                              AuCurveInterpolation curve, u32 mode) {
    CAuModifiedValues* values = GetModifiedValues(gameObj);
    if (!values) return AuResultFail;
    return values->SetValueWithFade(id, value, fadeMs, curve, mode);
}

// The object argument is ignored. Every object's holder returns to 0 at once, with no fade, while
// the shared holder fades with the given time and curve and supplies the result. Holders already
// resting at 0 are left as they are.
AURESULT CAuParameterNode::ResetValueFromAction(u8 id, CAuRegisteredObj*, i32 fadeMs,
                                                AuCurveInterpolation curve) {
    for (ObjectHolder& holder : m_objectHolders)
        if (!holder.pValues->RestsAt(id, 0.0f))
            holder.pValues->SetValueWithFade(id, 0.0f, 0, AuCurveInterpolation_Linear, 0);
    if (m_pModifiedValues && !m_pModifiedValues->RestsAt(id, 0.0f))
        return m_pModifiedValues->SetValueWithFade(id, 0.0f, fadeMs, curve, 0);
    return AuResultSuccess;
}

// Muting creates a holder if needed, since a level of 0 must be held somewhere.
AURESULT CAuParameterNode::MuteFromAction(CAuRegisteredObj* gameObj, i32 fadeMs, AuCurveInterpolation curve) {
    CAuModifiedValues* values = GetModifiedValues(gameObj);
    if (!values) return AuResultFail;
    return values->SetValueWithFade(AuPropID_Level, 0.0f, fadeMs, curve, 0);
}

// Only looks a holder up: no holder means nothing was muted, so success comes without allocating.
AURESULT CAuParameterNode::UnmuteFromAction(CAuRegisteredObj* gameObj, i32 fadeMs,
                                            AuCurveInterpolation curve) {
    CAuModifiedValues* values = FindModifiedValues(gameObj);
    if (!values || values->RestsAt(AuPropID_Level, 1.0f)) return AuResultSuccess;
    return values->SetValueWithFade(AuPropID_Level, 1.0f, fadeMs, curve, 0);
}

// Holders already at full level are skipped; the others are found again by object and faded up.
void CAuParameterNode::UnmuteAllObjects(i32 fadeMs, AuCurveInterpolation curve) {
    for (u32 i = 0; i < m_objectHolders.Count(); ++i)
        if (!m_objectHolders[i].pValues->RestsAt(AuPropID_Level, 1.0f))
            UnmuteFromAction(m_objectHolders[i].pGameObj, fadeMs, curve);
}

// Reports only the shared holder's result; failures on single objects are dropped.
AURESULT CAuParameterNode::UnmuteAllFromAction(i32 fadeMs, AuCurveInterpolation curve) {
    const AURESULT result = UnmuteFromAction(nullptr, fadeMs, curve);
    UnmuteAllObjects(fadeMs, curve);
    return result;
}

// The limit keeps 10 bits, so 1500 & 0x3FF = 476. An unscoped call stores it in the node's limit
// word. Global mode ignores scoped calls for one object. Per-object mode updates one object's
// limiter, when this node counts limits, or else every entry's limiter except those the exceptions
// skip on a scoped call.
void CAuParameterNode::SetMaxNumInstances(u16 limit, CAuRegisteredObj* gameObj,
                                          const CAuRTPCFilter* exceptions, bool scoped) {
    limit &= 0x3FF;
    if (!scoped) SetLimitWord(static_cast<u16>((m_uLimitWord & ~0x3FF) | limit));
    if (!m_pActivity) return;
    AuActivityBlock& block = *m_pActivity;
    if (block.bAllObjects) {
        if (scoped && gameObj) return;
        block.limit = limit;
        if (block.pGlobalLimiter) block.pGlobalLimiter->SetMaximum(limit);
        return;
    }
    if (!scoped) block.limit = limit;
    if (scoped && gameObj) {
        AuObjectActivity* entry = CountsLimit() ? FindObjectActivity(gameObj) : nullptr;
        if (entry && entry->pLimiter) entry->pLimiter->SetMaximum(limit);
        return;
    }
    for (AuObjectActivity& entry : block.perObject) {
        if (!entry.pLimiter) continue;
        if (scoped && exceptions && exceptions->SkipKey(AuRTPCKey(entry.pGameObj))) continue;
        entry.pLimiter->SetMaximum(limit);
    }
}

// Updates the node's flags and any live block and limiters, so that plays already counted follow
// the new settings at once.
void CAuParameterNode::SetLimitFlags(bool orderFlag, bool useVirtual) {
    SetFlagsA(AU_NODE_A_LIMIT_ORDER, orderFlag);
    SetFlagsA(AU_NODE_A_USE_VIRTUAL, useVirtual);
    if (!m_pActivity) return;
    m_pActivity->orderFlag = orderFlag ? 1 : 0;
    m_pActivity->useVirtual = useVirtual ? 1 : 0;
    const auto apply = [orderFlag, useVirtual](CAuPlaybackLimiter* list) {
        if (!list) return;
        list->SetOrderFlag(orderFlag);
        list->SetUseVirtual(useVirtual);
    };
    apply(m_pActivity->pGlobalLimiter);
    for (AuObjectActivity& entry : m_pActivity->perObject)
        apply(entry.pLimiter);
}

// Reaches only holders that already exist; none are created for bypass bits.
void CAuParameterNode::SetFxBypassBits(u8 bits, u8 mask) {
    if (m_pModifiedValues) m_pModifiedValues->SetBypassBits(bits, mask);
    for (ObjectHolder& holder : m_objectHolders)
        holder.pValues->SetBypassBits(bits, mask);
}

// The first source found wins: a curve on the slot's target (24 + slot, or 28 for all), then the
// object's holder, then the shared holder, then the bank's bypass bits. Slot 2 uses target 26 and
// mask 4. For all slots the mask is AU_NODE_BYPASS_ALL's own value.
bool CAuParameterNode::BypassBit(u32 slot, CAuRegisteredObj* gameObj) {
    const bool all = slot == AU_NODE_BYPASS_ALL;
    const u32 target = all ? u32{AuTarget_BypassAll} : AuTarget_BypassSlot0 + slot;
    const u32 mask = all ? slot : 1u << slot;
    if (HasRTPC(target)) return GetRTPCValue(target, gameObj) != 0.0f;
    if (CAuModifiedValues* values = FindModifiedValues(gameObj)) return values->BypassBits() & mask;
    if (m_pModifiedValues) return m_pModifiedValues->BypassBits() & mask;
    return m_pEffects && (m_pEffects->bypassBits & mask);
}

// Defers up to the nearest node with its own effects (or the root). The bypass is filled in only
// when settings were found.
void CAuParameterNode::GetFx(u32 slot, AuEffectRecord& io, CAuRegisteredObj* gameObj) {
    if (!(m_flagsB & AU_NODE_B_OVERRIDE_EFFECTS) && m_pParent) return m_pParent->GetFx(slot, io, gameObj);
    FindFxSettings(slot, io);
    if (io.pSettings) io.bBypass = BypassBit(slot, gameObj);
}

// Same deferral as GetFx: a node without its own effects reads the media of its nearest ancestor
// that has them.
u32 CAuParameterNode::GetFxMediaID(u32 slot, u32 index) {
    if (!(m_flagsB & AU_NODE_B_OVERRIDE_EFFECTS) && m_pParent) return m_pParent->GetFxMediaID(slot, index);
    return FindFxMediaID(slot, index);
}

// Same deferral as GetFx, for the bypass of all slots.
bool CAuParameterNode::GetBypassAllFx(CAuRegisteredObj* gameObj) {
    if (!(m_flagsB & AU_NODE_B_OVERRIDE_EFFECTS) && m_pParent) return m_pParent->GetBypassAllFx(gameObj);
    return BypassBit(AU_NODE_BYPASS_ALL, gameObj);
}

// Game aux goes by the game-aux flag, the four user aux targets by the user-aux flag, and every
// other target by whether a bus node is set; a root always owns.
bool CAuParameterNode::OwnsTarget(u32 target) {
    bool flag;
    if (target == AU_TARGET_GAME_AUX)
        flag = m_positioningByte & AU_POS_AUX_OWN_GAME;
    else if (target >= AU_TARGET_USER_AUX0 && target < AU_TARGET_USER_AUX0 + 4)
        flag = m_positioningByte & AU_POS_AUX_OWN_USER;
    else
        flag = m_pBusNode != nullptr;
    return flag || !m_pParent;
}

// True only for aux targets that this node owns.
bool CAuParameterNode::OverridesParam(u32 target) {
    const bool special = target == AU_TARGET_GAME_AUX || (target >= AU_TARGET_USER_AUX0 && target <= 62);
    return special && OwnsTarget(target);
}

// Every target other than an aux target is handled; aux targets are handled only where owned.
bool CAuParameterNode::HandlesParam(u32 target) {
    const bool special = target == AU_TARGET_GAME_AUX || (target >= AU_TARGET_USER_AUX0 && target <= 62);
    return !special || OwnsTarget(target);
}

// Enabling allocates parameters if absent and takes the low 4 bits of types. If allocation fails,
// the flag and type bits are set anyway. Disabling frees the parameters and clears the type bits.
// Either way the new type is forwarded to the target.
void CAuParameterNode::SetPositioningType(bool enable, u32 types) {
    if (enable) {
        SetFlagsB(AU_NODE_B_OWN_POSITIONING, true);
        if (!m_pPositioning) {
            void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuPositioningParams));
            if (memory) {
                m_pPositioning = new (memory) CAuPositioningParams();
                m_pPositioning->nodeID = key;
            }
        }
        m_positioningByte = u8((m_positioningByte & ~0x0F) | (types & 0x0F));
    } else {
        if (m_pPositioning) {
            m_pPositioning->~CAuPositioningParams();
            AU::MemoryMgr::Free(g_DefaultPoolId, m_pPositioning);
            m_pPositioning = nullptr;
        }
        m_positioningByte &= ~AU_POS_TYPE_MASK;
    }
    ForwardParam(static_cast<f32>(m_positioningByte & AU_POS_TYPE_MASK), AU_TARGET_POSITIONING_TYPE, nullptr,
                 false);
}

// The base value plus a range offset drawn fresh on every call.
f32 CAuParameterNode::GetProp8Value(CAuRegisteredObj* gameObj) {
    return CAuNodeBase::GetProp8Value(gameObj) + RangeOffset(AuPropID_Prop8);
}

f32 CAuParameterNode::GetProp9Value(CAuRegisteredObj* gameObj) {
    return CAuNodeBase::GetProp9Value(gameObj) + RangeOffset(AuPropID_Prop9);
}

// Adds the Prop8 run-time values of the shared holder and of the object's holder into slot 1, on
// top of the base collection.
void CAuParameterNode::CollectVolumes(AuCollectedVolumes& volumes, CAuRegisteredObj* gameObj, u32 arg,
                                      bool replace) {
    CAuNodeBase::CollectVolumes(volumes, gameObj, arg, replace);
    f32 offset = m_pModifiedValues ? m_pModifiedValues->GetValue(AuPropID_Prop8) : 0.0f;
    if (gameObj)
        for (const ObjectHolder& holder : m_objectHolders)
            if (holder.pGameObj == gameObj) offset += holder.pValues->GetValue(AuPropID_Prop8);
    volumes.values[1] += offset;
}

// Layout: an override byte and a count, then, when count > 0, a bypass byte and count entries of 7
// bytes (slot 1, id 4, shared 1, rendered 1). The size is checked up front, so the reads in the
// loop need no checks. effectsOnly sets only the rendered flags. Rendered effects get no
// SetEffect. The loop stops at the first failure.
AURESULT CAuParameterNode::SetInitialFxParams(AuRecordCursor& cursor, bool effectsOnly) {
    u8 overrideEffects = 0, count = 0, bypass = 0;
    if (!cursor.Read(overrideEffects) || !cursor.Read(count)) return AuResultBadHeader;
    if (!effectsOnly) SetFlagsB(AU_NODE_B_OVERRIDE_EFFECTS, overrideEffects != 0);
    if (count == 0) return AuResultSuccess;
    if (!cursor.Read(bypass)) return AuResultBadHeader;
    if (cursor.Left() / 7 < count) return AuResultBadHeader;
    AURESULT result = AuResultSuccess;
    for (u32 i = 0; i < count && result == AuResultSuccess; ++i) {
        u8 slot = 0, shared = 0, rendered = 0;
        u32 id = 0;
        cursor.Read(slot);
        cursor.Read(id);
        cursor.Read(shared);
        cursor.Read(rendered);
        result = SetEffectRendered(slot, rendered != 0);
        if (result == AuResultSuccess && !rendered && id != 0 && !effectsOnly)
            result = SetEffect(slot, id, shared != 0, AU_EFFECT_STAMP_BANK);
    }
    // The bypass byte replaces all eight bits (mask 0xFF); a record with count 0 returned earlier
    // and keeps the old bypass.
    if (!effectsOnly) SetBypass(bypass, 0xFF);
    return result;
}

// Properties, then ranges, each advancing the shared read position. Ranges are clamped after the
// properties, so they are narrowed around the clamped base values.
AURESULT CAuParameterNode::SetInitialParams(AuRecordCursor& cursor) {
    const u8* at = cursor.At();
    if (m_props.SetFromBank(at, cursor.End()) != AuResultSuccess) return AuResultFail;
    cursor.SetAt(at);
    if (m_ranges.ReadFromBank(at, cursor.End()) != AuResultSuccess) return AuResultFail;
    cursor.SetAt(at);
    AuClampBundle(m_props);
    AuClampRangeBundle(m_ranges, m_props);
    SetFlagsB(AU_NODE_B_SUM_STATES, true);
    return AuResultSuccess;
}

// Bit 1 means the node owns its positioning, and nothing else is read without it. Bit 2 resets the
// type and sets the 2D panner from bit 4. Bit 8 means 3D data follows. Bit 16 means
// spatialisation. 3D type 1 ends after bit 0x40. Other types carry a path: mode, end time,
// vertices of 16 bytes, then items of 8 bytes followed by all their 12-byte ranges.
AURESULT CAuParameterNode::SetPositioningParams(AuRecordCursor& cursor) {
    u8 bits = 0;
    if (!cursor.Read(bits)) return AuResultBadHeader;
    SetFlagsB(AU_NODE_B_OWN_POSITIONING, bits & 1);
    if (!(bits & 1)) return AuResultSuccess;
    if (bits & 2) {
        m_positioningByte &= ~AU_POS_TYPE_MASK;
        SetFlagsB(AU_NODE_B_PANNER_2D, bits & 4);
    }
    if (!(bits & 8)) return AuResultSuccess;

    u8 type3D = 0;
    u32 attenuationID = 0;
    if (!cursor.Read(type3D) || !cursor.Read(attenuationID)) return AuResultBadHeader;
    if (!m_pPositioning) {
        void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuPositioningParams));
        if (!memory) return AuResultNoMemory;
        m_pPositioning = new (memory) CAuPositioningParams();
    }
    CAuPositioningParams& params = *m_pPositioning;
    params.nodeID = key;
    params.type3D = type3D & 3;
    params.attenuationID = attenuationID;
    params.flags = (bits & 0x10) ? CAuPositioningParams::kSpatialisation : 0;
    // The low nibble becomes 1 plus the 3D type at its shift, replacing the earlier type bits.
    m_positioningByte = u8((m_positioningByte & ~0x0F) | 1 | (params.type3D << AU_POS_3D_TYPE_SHIFT));
    if (params.type3D == 1) {
        if (bits & 0x40) params.flags |= CAuPositioningParams::kBit3;
        return AuResultSuccess;
    }

    u32 vertices = 0, items = 0;
    if (!cursor.Read(params.pathMode)) return AuResultBadHeader;
    if (bits & 0x20) params.flags |= CAuPositioningParams::kBit5;
    if (!cursor.Read(params.pathEndMs)) return AuResultBadHeader;
    if (bits & 0x80) params.flags |= CAuPositioningParams::kBit4;
    // Dividing the bytes left, rather than multiplying the count, keeps a huge count from
    // overflowing the check.
    if (!cursor.Read(vertices) || cursor.Left() / 16 < vertices) return AuResultBadHeader;
    const u8* vertexBytes = cursor.At();
    cursor.Skip(vertices * 16);
    // Each item takes 8 bytes and its random range 12 more.
    if (!cursor.Read(items) || cursor.Left() / 20 < items) return AuResultBadHeader;
    const u8* pairBytes = cursor.At();
    // The ranges start after every item's 8-byte pair; 64-bit arithmetic keeps the offset exact.
    const u8* rangeBytes = pairBytes + u64{items} * 8;
    cursor.Skip(items * 20);
    params.ClearPaths();
    // An empty path leaves the cleared paths as they are and succeeds.
    if (vertices == 0 || items == 0) return AuResultSuccess;

    // The record's bytes carry no alignment: copy them out before they are used.
    AuPathVertex* vertexRows =
        static_cast<AuPathVertex*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, vertices * 16));
    u32* pairs = static_cast<u32*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, items * 8));
    AURESULT result = AuResultNoMemory;
    if (vertexRows && pairs) {
        memcpy(vertexRows, vertexBytes, vertices * 16);
        memcpy(pairs, pairBytes, items * 8);
        result = params.SetPath(vertexRows, vertices, pairs, items);
    }
    // The temporary copies are freed as soon as SetPath returns, whatever it returned.
    if (vertexRows) AU::MemoryMgr::Free(g_DefaultPoolId, vertexRows);
    if (pairs) AU::MemoryMgr::Free(g_DefaultPoolId, pairs);
    if (result == AuResultNoMemory) return result;
    // A path outside the vertices is logged, not failed: the paths before it stay and the load
    // goes on.
    if (result != AuResultSuccess)
        AuLog(AuLogLevel::Warning,
              "node %u: path %u of %u does not lie within the %u vertices; the paths before it are kept", key,
              params.NumItems(), items, vertices);
    // Ranges are copied only for the items SetPath kept.
    for (u32 i = 0; i < params.NumItems(); ++i)
        memcpy(params.Items()[i].range, rangeBytes + u64{i} * 12, 12);
    return AuResultSuccess;
}

// The low 3 bits go to bits 4-6 of the positioning byte. Bit 8 announces four 32-bit bus ids,
// checked as 16 bytes before reading. The array is allocated at the first nonzero id, so leading
// zeros without an array stay unstored. Each stored slot recalculates the properties.
AURESULT CAuParameterNode::SetAuxParams(AuRecordCursor& cursor) {
    u8 bits = 0;
    if (!cursor.Read(bits)) return AuResultBadHeader;
    m_positioningByte = u8((m_positioningByte & ~0x70) | ((bits & 7) << 4));
    if (!(bits & 8)) return AuResultSuccess;
    if (cursor.Left() < 16) return AuResultBadHeader;
    for (u32 slot = 0; slot < 4; ++slot) {
        u32 id = 0;
        cursor.Read(id);
        if (!m_pAuxBusses) {
            if (id == 0) continue;
            m_pAuxBusses = static_cast<u32*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, 4 * sizeof(u32)));
            if (!m_pAuxBusses) return AuResultNoMemory;
            memset(m_pAuxBusses, 0, 4 * sizeof(u32));
        }
        m_pAuxBusses[slot] = id;
        RecalcProps(0);
    }
    return AuResultSuccess;
}

// Layout: flags u8, queue u8, max instances u16, below u8, output u8. Flag bits 1-16 set limit
// order, use virtual, all objects, own limit and own virtual. The virtual byte keeps its top bit,
// the queue in bits 0-2 and below in bits 3-6, as GetVirtualVoiceSettings decodes them.
AURESULT CAuParameterNode::SetAdvSettingsParams(AuRecordCursor& cursor) {
    u8 flags = 0, queue = 0, below = 0, output = 0;
    u16 maxInstances = 0;
    if (!cursor.Read(flags) || !cursor.Read(queue) || !cursor.Read(maxInstances) || !cursor.Read(below) ||
        !cursor.Read(output))
        return AuResultBadHeader;
    SetLimitFlags(flags & 1, flags & 2);
    SetFlagsA(AU_NODE_A_LIMIT_ALL_OBJECTS, flags & 4);
    SetFlagsA(AU_NODE_A_OWN_LIMIT, flags & 8);
    SetFlagsA(AU_NODE_A_OWN_VIRTUAL, flags & 16);
    m_virtualByte = u8((m_virtualByte & 0x80) | (queue & 7) | ((below & 15) << 3));
    SetLimitWord(static_cast<u16>((m_uLimitWord & ~0x3FF) | (maxInstances & 0x3FF)));
    m_positioningByte =
        u8((m_positioningByte & ~AU_POS_OVERRIDE_OUT1) | ((output & 1) ? AU_POS_OVERRIDE_OUT1 : 0));
    m_outputByte = u8((m_outputByte & ~0x07) | ((output & 2) ? AU_OUT_OVERRIDE_OUT2 : 0) |
                      ((output & 4) ? AU_OUT_VALUE_OUT2 : 0) | ((output & 8) ? AU_OUT_VALUE_OUT1 : 0));
    return AuResultSuccess;
}

// The updated first-call state is written back into the flags, so a later pass with the same
// params skips the ancestors. A deferred play reports success without playing now.
AURESULT CAuParameterNode::ExecutePlay(AuNodePlayParams& params) {
    if (params.midi.IsNoteOn()) {
        bool firstCall = (params.flags & AU_PLAY_MIDI_FIRST_CALL) != 0;
        const AURESULT filtered = ResolveMidiEventParams(params.midi, firstCall);
        params.flags =
            u8((params.flags & ~AU_PLAY_MIDI_FIRST_CALL) | (firstCall ? AU_PLAY_MIDI_FIRST_CALL : 0));
        if (filtered != AuResultSuccess) return filtered;
    }
    const AURESULT delayed = ComputeInitialDelay(params);
    if (delayed == AuResultTypeNotHandled) return AuResultSuccess;
    if (delayed != AuResultSuccess) return delayed;
    return Play(params);
}

// On the first call, ancestors filter first, from the root down, and each level adds its own
// transpose and velocity offset. Note 60 with +12 becomes 72, held to 0-127, then checked against
// this node's note range. Velocity is held to 1-127 before its check. Curves are read with no game
// object.
AURESULT CAuParameterNode::ResolveMidiEventParams(AuMidiEvent& event, bool& firstCall) {
    const u32 mask = GetPropWord(AU_PROP_MIDI_CHANNEL_MASK) & 0xFFFF;
    if (event.channel >= 16 || !(mask & (1u << event.channel))) return AuResultMidiFiltered;
    if (firstCall) {
        if (CAuParameterNode* parent = ParentNode()) {
            const AURESULT result = parent->ResolveMidiEventParams(event, firstCall);
            if (result != AuResultSuccess) return result;
        }
        firstCall = false;
    }
    CAuRegisteredObj* noObject = nullptr;
    if (event.CarriesNote()) {
        i32 transpose = static_cast<i32>(GetPropWord(AU_PROP_MIDI_TRANSPOSE));
        if (HasRTPC(AU_TARGET_MIDI_TRANSPOSE))
            transpose += RoundedCurveValue(GetRTPCValue(AU_TARGET_MIDI_TRANSPOSE, noObject));
        i64 note = i64{event.note} + transpose;
        note = note < 0 ? 0 : note > 127 ? 127 : note;
        const i32 low = static_cast<i32>(GetPropWord(AU_PROP_MIDI_NOTE_MIN));
        const i32 high = static_cast<i32>(GetPropWord(AU_PROP_MIDI_NOTE_MAX));
        if (note < low || note > high) return AuResultMidiFiltered;
        event.note = static_cast<u8>(note);
    }
    i32 offset = static_cast<i32>(GetPropWord(AU_PROP_MIDI_VELOCITY_OFFSET));
    if (HasRTPC(AU_TARGET_MIDI_VELOCITY))
        offset += RoundedCurveValue(GetRTPCValue(AU_TARGET_MIDI_VELOCITY, noObject));
    i64 velocity = i64{event.velocity} + offset;
    velocity = velocity < 1 ? 1 : velocity > 127 ? 127 : velocity;
    const i32 low = static_cast<i32>(GetPropWord(AU_PROP_MIDI_VELOCITY_MIN));
    const i32 high = static_cast<i32>(GetPropWord(AU_PROP_MIDI_VELOCITY_MAX));
    if (velocity < low || velocity > high) return AuResultMidiFiltered;
    event.velocity = static_cast<u8>(velocity);
    return AuResultSuccess;
}

// A play flagged as the return of a deferred play clears the flag and plays now. The delay adds
// property, curve and random offset in seconds and is held to what an i32 sample count fits: about
// 44739 s at 48000 Hz. A continuation shifts its frame offset instead of queuing. Otherwise a
// deferred play is queued, and success is turned into AuResultTypeNotHandled so that ExecutePlay
// does not play it twice.
AURESULT CAuParameterNode::ComputeInitialDelay(AuNodePlayParams& params) {
    if (params.flags & AU_PLAY_DEFERRED_RETURN) {
        params.flags &= ~AU_PLAY_DEFERRED_RETURN;
        return AuResultSuccess;
    }
    f32 delay = GetPropFloat(AU_PROP_INITIAL_DELAY);
    if (HasRTPC(AU_TARGET_INITIAL_DELAY)) delay += GetRTPCValue(AU_TARGET_INITIAL_DELAY, params.pGameObj);
    delay += RangeOffset(AU_PROP_INITIAL_DELAY);
    // NaN plays at once too; an absurd delay is kept to what a sample count can hold.
    if (!(delay > 0.0f)) return AuResultSuccess;
    const f32 limit = 2147483647.0f / static_cast<f32>(g_OutputTiming.uSampleRate);
    const i32 samples = AuSecondsToSamples(delay < limit ? delay : limit);
    if (params.uContinuationContext != 0) {
        params.lFrameOffset += samples;
        return AuResultSuccess;
    }
    if (!g_pAudioMgr) {
        AuLog(AuLogLevel::Error, "node %u: no pending-action queue for an initial delay", key);
        return AuResultFail;
    }
    CAuActionPlayAndContinue* action = CAuActionPlayAndContinue::CreateDeferredPlay(*this, params, samples);
    if (!action) return AuResultNoMemory;
    AuCustomPlayParams custom;
    memcpy(custom.customWords, params.customWords, sizeof(custom.customWords));
    custom.pExternalSources = params.pExternalSources;
    custom.playingID = params.playingID;
    CAuPendingAction* record = CAuPendingAction::Create(action, params.pGameObj, custom, 0);
    AURESULT queued = AuResultNoMemory;
    if (record) queued = g_pAudioMgr->EnqueueOrExecute(record);
    // This function's reference on the action is dropped whether or not queuing worked.
    action->Release();
    // Queued, or played already when the delay fit in the look-ahead.
    return queued == AuResultSuccess ? AuResultTypeNotHandled : queued;
}

// Adds this node's share into values, then recurses up. The set-once fields (the output settings
// and the aux ownership) take the nearest node that owns them, or the root, because the walk
// starts at the leaf. own() adds a property's converted curve value to its stored value.
void CAuParameterNode::GetAudioParameters(AuAccumulatedValues& values) {
    CAuRegisteredObj* gameObj = values.key.pGameObj;
    const auto own = [&](u8 id) {
        f32 value = GetPropFloat(id);
        const AuPropInfo* info = AuGetPropInfo(id);
        if (info && info->target != AU_TARGET_NONE && HasRTPC(info->target))
            value += g_pRTPCMgr ? g_pRTPCMgr->GetRTPCConvertedValue(this, info->target, values.key) : 0.0f;
        return value;
    };
    // 1. The state-driven values.
    AddStateValues(values);
    // 2. Volume, the second audio-output setting, property 33 and properties 2-4.
    const bool root = m_pParent == nullptr;
    if (values.mask & 1) {
        values.values[0] += own(AuPropID_Volume);
        if (!values.bOutput2Decided && ((m_outputByte & AU_OUT_OVERRIDE_OUT2) || root)) {
            values.bOutput2Decided = true;
            values.bOutput2 = (m_outputByte & AU_OUT_VALUE_OUT2) != 0;
        }
        values.prop33 += own(AU_PROP_33);
    }
    for (u32 bit = 1; bit <= 3; ++bit)
        if (values.mask & (1u << bit)) values.values[bit + 1] += own(static_cast<u8>(bit + 1));
    // 3. The first audio-output setting: set, not added.
    if ((values.mask & AuAccumulatedValues::kSelectOutput1) && !values.bOutput1Decided &&
        ((m_positioningByte & AU_POS_OVERRIDE_OUT1) || root)) {
        values.output1Field = HasRTPC(AU_TARGET_OUT1) && g_pRTPCMgr
                                  ? g_pRTPCMgr->GetRTPCConvertedValue(this, AU_TARGET_OUT1, values.key)
                                  : GetPropFloat(AU_PROP_OUT1);
        values.bOutput1Decided = true;
        values.bOutput1 = (m_outputByte & AU_OUT_VALUE_OUT1) != 0;
    }
    // 4. The run-time values: the global holder, then the game object's.
    for (CAuModifiedValues* holder : {m_pModifiedValues, gameObj ? FindModifiedValues(gameObj) : nullptr}) {
        if (!holder) continue;
        if (values.mask & 1) values.values[0] += holder->GetValue(AuPropID_Volume);
        for (u32 bit = 1; bit <= 3; ++bit)
            if (values.mask & (1u << bit))
                values.values[bit + 1] += holder->GetValue(static_cast<u8>(bit + 1));
        const f32 level = holder->GetValue(AuPropID_Level);
        // Only a level other than 1 is reported, so unmuted holders change nothing.
        if (level != 1.0f) values.SetLevel(this, level);
    }
    // 5. Random offsets, into their own record.
    if (values.bDraw && values.pRandomOffsets && m_ranges.Count() != 0) {
        AuAccumulatedValues& offsets = *values.pRandomOffsets;
        if (values.mask & 1) {
            offsets.values[0] += RangeOffset(AuPropID_Volume);
            offsets.prop33 += RangeOffset(AU_PROP_33);
        }
        for (u32 bit = 1; bit <= 3; ++bit)
            if (values.mask & (1u << bit)) offsets.values[bit + 1] += RangeOffset(static_cast<u8>(bit + 1));
    }
    // 6. User aux sends.
    if (!values.bUserAuxDecided && ((m_positioningByte & AU_POS_AUX_OWN_USER) || root)) {
        values.bUserAuxDecided = true;
        if (m_pAuxBusses)
            for (u32 i = 0; i < 4; ++i) {
                values.userAuxSends[i] += own(static_cast<u8>(18 + i));
                values.userAuxBusses[i] = m_pAuxBusses[i];
            }
    }
    // 7. The game-defined aux send.
    if (!values.bGameAuxDecided && ((m_positioningByte & AU_POS_AUX_OWN_GAME) || root)) {
        values.bGameAuxDecided = true;
        values.gameAuxSend += own(22);
        values.bUseGameAux = (m_positioningByte & AU_POS_AUX_USE_GAME) != 0;
    }
    // 8. Up the parents and the output busses.
    if (values.bBusWalk && m_pBusNode) {
        values.busFields[0] += own(23);
        values.busFields[1] += own(25);
        values.busFields[2] += own(24);
        values.bBusWalk = false;
        if (m_pParent) m_pParent->GetAccumulatedValues(values, gameObj);
        values.bBusWalk = false;
        m_pBusNode->GetAccumulatedValues(values, gameObj);
        values.bBusWalk = true;
    } else if (m_pParent) {
        m_pParent->GetAccumulatedValues(values, gameObj);
    }
    // 9. The layers that associate this node.
    for (CAuLayer* layer : m_layers)
        layer->GetAudioParameters(*this, values);
}

// Reads the maximum distance from the positioning owner's attenuation, holding a reference across
// the call. With no owner, no attenuation or no index, the radius stays 0 and false is returned.
bool CAuParameterNode::GetMaxRadius(f32& radius) {
    radius = 0.0f;
    CAuParameterNode* owner = GetPositioningOwner();
    if (!owner || !owner->m_pPositioning || owner->m_pPositioning->attenuationID == 0 || !g_pIndex)
        return false;
    auto* attenuation = static_cast<CAuAttenuation*>(
        g_pIndex->GetPtrAndAddRef(AuIndexAttenuations, owner->m_pPositioning->attenuationID));
    if (!attenuation) return false;
    const bool found = attenuation->GetMaxDistance(radius);
    attenuation->Release();
    return found;
}

// The nearest node, starting with this one, that owns its positioning; null when none does.
CAuParameterNode* CAuParameterNode::GetPositioningOwner() {
    for (CAuNodeBase* node = this; node; node = node->Parent())
        if (node->FlagsB() & AU_NODE_B_OWN_POSITIONING) return dynamic_cast<CAuParameterNode*>(node);
    return nullptr;
}

// Falls back to this node when no owner exists. A curve on the positioning type overrides the
// stored type, rounded and kept to 2 bits.
void CAuParameterNode::GetPositioningParams(CAuRegisteredObj* gameObj, PositioningInfo& out) {
    CAuParameterNode* owner = GetPositioningOwner();
    if (!owner) owner = this;
    out.positioningType = owner->m_positioningByte & AU_POS_TYPE_MASK;
    out.type3D = (owner->m_positioningByte >> AU_POS_3D_TYPE_SHIFT) & 3;
    if (owner->HasRTPC(AU_TARGET_POSITIONING_TYPE))
        out.positioningType =
            static_cast<u8>(RoundedCurveValue(owner->GetRTPCValue(AU_TARGET_POSITIONING_TYPE, gameObj)) & 3);
    out.pParams = owner->m_pPositioning;
    owner->GetPositioningPair(gameObj, out.pair);
}

// Climbs to the nearest node that owns its virtual settings, or to the root. A root that is not a
// parameter node gives 0 for both settings.
void CAuParameterNode::GetVirtualVoiceSettings(u8& queueBehaviour, u8& belowThreshold) {
    CAuNodeBase* node = this;
    while (!(node->FlagsA() & AU_NODE_A_OWN_VIRTUAL) && node->Parent())
        node = node->Parent();
    auto* owner = dynamic_cast<CAuParameterNode*>(node);
    const u8 byte = owner ? owner->m_virtualByte : 0;
    queueBehaviour = byte & 7;
    belowThreshold = (byte >> 3) & 15;
}

namespace {

// The nearest node, starting with this one, that holds MIDI play settings, or the root.
CAuNodeBase& MidiPlaySettingsNode(CAuNodeBase& from) {
    CAuNodeBase* node = &from;
    while (!(node->FlagsC() & AU_NODE_C_MIDI_PLAY_SETTINGS) && node->Parent())
        node = node->Parent();
    return *node;
}

} // namespace

u8 CAuParameterNode::GetVirtualBehaviour() {
    CAuNodeBase& node = MidiPlaySettingsNode(*this);
    // Mode 2 gives 1; otherwise the play flag gives 2, and 0 without it.
    if (node.GetPropWord(AuPropID_MidiPlayMode) == 2) return 1;
    return (node.FlagsC() & AU_NODE_C_MIDI_PLAY_FLAG) ? 2 : 0;
}

u32 CAuParameterNode::MidiPlayMode() {
    return MidiPlaySettingsNode(*this).GetPropWord(AuPropID_MidiPlayMode);
}

// Layers trigger first, then the base's own modulators.
void CAuParameterNode::TriggerModulators(AuModulatorTrigger& trigger, IAuModulatorTriggerCallback* callback) {
    for (CAuLayer* layer : m_layers)
        layer->TriggerModulators(trigger, callback);
    CAuNodeBase::TriggerModulators(trigger, callback);
}

// Grows by 8 when full. A layer already present is added again; the properties are recalculated to
// take it in.
AURESULT CAuParameterNode::AddAssociatedLayer(CAuLayer* layer) {
    if (m_layers.Count() == m_layers.Capacity() && !m_layers.Grow(8)) return AuResultNoMemory;
    m_layers.AddLast(layer);
    RecalcProps(0);
    return AuResultSuccess;
}

// Removes the first matching entry, keeping the order of the rest, since layers apply in order;
// fails when absent.
AURESULT CAuParameterNode::RemoveAssociatedLayer(CAuLayer* layer) {
    const u32 at = m_layers.IndexOf([layer](CAuLayer* present) { return present == layer; });
    if (at == m_layers.Count()) return AuResultFail;
    m_layers.EraseOrdered(at);
    RecalcProps(0);
    return AuResultSuccess;
}
