/*
 * Implements the behaviour every hierarchy node shares: reference counting in the node or bus
 * table, stored properties with run-time offsets and fades, activity counting, state groups,
 * effect slots, game-parameter dispatch, and reading a node's base block from a bank record.
 * Activity flows upward: a node that starts counting joins the active-children lists of its
 * parent, bus and extra owner, and each increment or decrement is forwarded along the same route.
 * Run-time changes of a property go through CAuModifiedValues, which stores offsets, drives fades
 * through the transition manager and reports each change to its node as a level or a difference.
 * SetNodeBaseParams reads the base block in a fixed order, and each sub-reader continues from
 * where the previous one stopped.
 */
#include "hierarchy/AuNodeBase.h"

#include "hierarchy/AuPlaybackLimiter.h"

#include "banks/AuBankMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuLog.h"
#include "core/AuRegistryMgr.h"
#include "parameters/AuRTPCMgr.h"
#include "voices/AuPlaybackInstance.h"

#include <AU/MemoryMgr.h>

#include <cstring>
#include <new>

namespace {

// Set by AuSetDefaultBusSource and read only by GetDefaultBusIfOrphan; while it is null, an orphan
// node gets no bus.
IAuDefaultBusSource* s_pDefaultBusSource = nullptr;

// Default-constructs a T in the default pool and returns null, without running a constructor, when
// the pool has no memory; pair it with FreeInPool.
template <class T> T* MakeInPool() {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(T));
    return memory ? new (memory) T() : nullptr;
}

// Runs the destructor, returns the memory to the same pool and nulls the caller's pointer, so a
// second call on the same pointer does nothing.
template <class T> void FreeInPool(T*& object) {
    if (!object) return;
    object->~T();
    AU::MemoryMgr::Free(g_DefaultPoolId, object);
    object = nullptr;
}

} // namespace

// Shared by Stop, Pause and Resume; pTarget keeps whatever AuActionExec starts with unless the
// caller sets it afterwards, as Resume does.
AuActionExec MakeActionExec(AuActionExecKind kind, CAuRegisteredObj* gameObj, AuPlayingID playingID, i32 ms,
                            AuCurveInterpolation curve, u32 flags) {
    AuActionExec exec;
    exec.kind = kind;
    exec.pGameObj = gameObj;
    exec.playingID = playingID;
    exec.transitionTimeMs = ms;
    exec.eCurve = curve;
    exec.flags = flags;
    return exec;
}

// Stores the pointer as given; every later orphan lookup asks this source.
void AuSetDefaultBusSource(IAuDefaultBusSource* source) {
    s_pDefaultBusSource = source;
}

// True only when a bank manager exists and the last header it read sets the extra-owner flag;
// SetNodeBaseParams reads the trailing owner ID only in that case.
bool AuBankHasExtraOwner() {
    return g_pBankMgr && g_pBankMgr->LastHeader().uExtraOwnerFlag != 0;
}

// Detaches this object from every fade still running, so the transition manager never calls
// TransUpdateValue on freed memory; entries without a transition are skipped.
CAuModifiedValues::~CAuModifiedValues() {
    for (Value& entry : m_values)
        if (entry.pTransition && g_pTransitionMgr)
            g_pTransitionMgr->RemoveTransitionUser(entry.pTransition, this);
}

// A linear search by property ID; each ID has at most one entry, because SetValue and
// SetValueWithFade add an entry only after Find fails.
CAuModifiedValues::Value* CAuModifiedValues::Find(u8 id) {
    for (Value& entry : m_values)
        if (entry.id == id) return &entry;
    return nullptr;
}

const CAuModifiedValues::Value* CAuModifiedValues::Find(u8 id) const {
    for (const Value& entry : m_values)
        if (entry.id == id) return &entry;
    return nullptr;
}

// Adds a missing entry seeded with the property's effective value and then overwrites it; returns
// AuResultFail when the array cannot grow. The level is reported as an absolute value, per object
// or global. Any other property with a game-parameter target is reported as a difference; a
// property without info or with no target is stored without any notification.
AURESULT CAuModifiedValues::SetValue(u8 id, f32 value) {
    const f32 previous = GetValue(id);
    Value* entry = Find(id);
    if (!entry) entry = m_values.AddLast(Value{id, previous, nullptr});
    if (!entry) return AuResultFail;
    entry->value = value;
    if (id == AuPropID_Level) {
        if (m_pGameObj)
            m_owner.LevelNotificationForObject(value, m_pGameObj, &m_owner);
        else
            m_owner.LevelNotification(value, &m_owner);
    } else if (const AuPropInfo* info = AuGetPropInfo(id); info && info->target != AU_TARGET_NONE) {
        // For example, a previous offset of 2 set to -3 sends -5 for this object's key, so the
        // listeners add the change instead of replacing their value.
        m_owner.NotifyParamChange(info->target, value - previous, AuRTPCKey(m_pGameObj), false, true);
    }
    return AuResultSuccess;
}

// The transition manager's callback. The low byte of the key is the property ID that
// SetValueWithFade put in uTargetKey. Once the fade is done the transition pointer is cleared, so
// a later fade starts a new transition instead of changing a finished one, and the destructor does
// not detach it.
void CAuModifiedValues::TransUpdateValue(u32 targetKey, f32 value, bool done) noexcept {
    const u8 id = static_cast<u8>(targetKey);
    SetValue(id, value);
    if (done)
        if (Value* entry = Find(id)) entry->pTransition = nullptr;
}

// Mode 0 takes the target as the offset itself. For example, with a stored value of -4, mode 1 and
// target -6 give an offset of -2; mode 2 with a present offset of 3 and target 2 gives 5.
AURESULT CAuModifiedValues::SetValueWithFade(u8 id, f32 target, i32 fadeMs, AuCurveInterpolation curve,
                                             u32 mode) {
    Value* entry = Find(id);
    // 1: the value the property should read, so the stored one comes off; 2: an offset to where
    // the run-time value is now, a running fade's present value included.
    const f32 stored = m_owner.GetPropFloat(id);
    if (mode == 1)
        target -= stored;
    else if (mode == 2)
        target += entry ? entry->value : GetValue(id);
    // The property reads within its range with its run-time value too, however often an offset
    // is added.
    if (AuPropRange(id).Bounded()) target = AuClampPropValue(id, stored + target) - stored;
    // A fade that is still running is redirected from its present value to the new target, so the
    // value does not jump back to a start point.
    if (entry && entry->pTransition && g_pTransitionMgr) {
        g_pTransitionMgr->ChangeParameter(entry->pTransition, id, target, fadeMs, curve, 0);
        return AuResultSuccess;
    }
    // A duration of zero or less, or no transition manager, applies the target at once through
    // SetValue, notifications included.
    if (fadeMs <= 0 || !g_pTransitionMgr) return SetValue(id, target);
    // A new entry starts from the effective value that is already heard, so the fade begins where
    // the property is now.
    if (!entry) entry = m_values.AddLast(Value{id, GetValue(id), nullptr});
    if (!entry) return AuResultFail;
    AuTransitionParams params;
    params.pTarget = this;
    params.uTargetKey = id;
    params.fStartValue = entry->value;
    params.fTargetValue = target;
    params.lDurationMs = fadeMs;
    params.eCurve = curve;
    // Without a record the manager has already delivered the target with done.
    entry->pTransition = g_pTransitionMgr->AddTransition(params, true);
    return AuResultSuccess;
}

// Without an entry, the level reads 1 and every other property reads an offset of 0.
f32 CAuModifiedValues::GetValue(u8 id) const {
    if (const Value* entry = Find(id)) return entry->value;
    return id == AuPropID_Level ? 1.0f : 0.0f;
}

// Null when the property has no entry or no fade running.
CAuTransition* CAuModifiedValues::Transition(u8 id) const {
    const Value* entry = Find(id);
    return entry ? entry->pTransition : nullptr;
}

// New nodes limit instances across all game objects and sum state values; the low five bits of the
// C flags start cleared.
CAuNodeBase::CAuNodeBase(u32 id) : CAuIndexable(id) {
    m_flagsA = AU_NODE_A_LIMIT_ALL_OBJECTS;
    m_flagsB = AU_NODE_B_SUM_STATES;
    m_flagsC &= ~0x1F;
}

// The destroying flag is set before anything else; then the node drops its game-parameter
// subscriptions, modified values, state groups, extra owner and activity block, and the property
// storage last.
CAuNodeBase::~CAuNodeBase() {
    m_flagsB |= AU_NODE_B_DESTROYING;
    if (m_pEffects) {
        AU::MemoryMgr::Free(g_DefaultPoolId, m_pEffects);
        m_pEffects = nullptr;
    }
    // Every target with a bit in the mask is unsubscribed, and the bit is cleared even when no
    // manager exists.
    for (u32 target = 0; target < AU_TARGET_NONE; ++target) {
        if (!HasRTPC(target)) continue;
        if (g_pRTPCMgr) g_pRTPCMgr->UnSubscribeRTPCProperty(this, target);
        m_uRTPCMask &= ~(u64{1} << target);
    }
    FreeInPool(m_pModifiedValues);
    // Pops the head of the singly linked list on each step, so m_pStateGroups never points at a
    // freed record.
    while (CAuStateGroupRecord* record = m_pStateGroups) {
        m_pStateGroups = record->pNext;
        FreeInPool(record);
    }
    if (m_pExtraOwner) {
        // The owner's RemoveChild drops the reference the node holds on it.
        CAuNodeBase* owner = *m_pExtraOwner;
        *m_pExtraOwner = nullptr;
        if (owner) owner->RemoveChild(this);
        AU::MemoryMgr::Free(g_DefaultPoolId, m_pExtraOwner);
        m_pExtraOwner = nullptr;
    }
    // The node leaves the active-children lists it joined before its block is freed, so none of
    // them keeps a pointer to it.
    if (m_pActivity) {
        LeaveActiveChildren();
        FreeInPool(m_pActivity);
    }
    m_props.Term();
}

// Busses and other nodes are indexed in separate tables, chosen by the bus flag; AddRef, Release
// and AddToIndex must all see the same value of that flag while the node is indexed.
CAuIndexTable& CAuNodeBase::OwnTable() {
    return g_pIndex->GetNodeTable((m_flagsB & AU_NODE_B_IS_BUS) != 0);
}

u32 CAuNodeBase::AddRef() {
    return AddRefIn(OwnTable());
}

// The callback tears the node down: it stops state fades, leaves its parent and its bus, runs the
// destructor and returns the memory.
u32 CAuNodeBase::Release() {
    return ReleaseIn(OwnTable(), [](CAuIndexable& object) {
        // Already unlinked, this very object: a second node of the same ID stays.
        auto& node = static_cast<CAuNodeBase&>(object);
        node.ClearStateTransitions();
        if (node.m_pParent) node.m_pParent->RemoveChild(&node);
        if (node.m_pBusNode) node.m_pBusNode->RemoveChild(&node);
        // The start of the most-derived object, which is the address the pool handed out; the node
        // base may sit at an offset inside it.
        void* memory = dynamic_cast<void*>(&node);
        node.~CAuNodeBase();
        AU::MemoryMgr::Free(g_DefaultPoolId, memory);
    });
}

// Enters the node in whichever table its bus flag selects.
void CAuNodeBase::AddToIndex() {
    OwnTable().Add(this);
}

// Constructs the instance in the default pool and returns null without memory; the caller owns the
// result.
CAuPlaybackInstance* CAuNodeBase::CreateSoundInstance(const AuPlaybackInstanceParams& params) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuPlaybackInstance));
    return memory ? new (memory) CAuPlaybackInstance(params) : nullptr;
}

void CAuNodeBase::ClearStateTransitions() {
    for (CAuStateGroupRecord* record = m_pStateGroups; record; record = record->pNext)
        record->StopTransitions();
}

// A plain pointer store; no reference is taken or dropped here, and none in SetBus either.
void CAuNodeBase::SetParent(CAuNodeBase* parent) {
    m_pParent = parent;
}

void CAuNodeBase::SetBus(CAuNodeBase* bus) {
    m_pBusNode = bus;
}

void CAuNodeBase::ForgetObject(CAuRegisteredObj*) {}

// A node without children still takes over the reference its caller hands in: it drops that
// reference and reports not implemented. Callers AddRef before every AddChild.
AURESULT CAuNodeBase::AddChild(CAuNodeBase* child) {
    if (child) child->Release();
    return AuResultNotImplemented;
}

// The reference that the lookup adds passes on to AddChild, which keeps or drops it.
AURESULT CAuNodeBase::AddChildByID(u32 id) {
    if (id == AU_INVALID_UNIQUE_ID) return AuResultInvalidPool;
    CAuIndexable* found = g_pIndex->GetNodePtrAndAddRef(id, false);
    if (!found) return AuResultIDNotFound;
    return AddChild(static_cast<CAuNodeBase*>(found));
}

void CAuNodeBase::RemoveChildByID(u32) {}
void CAuNodeBase::RemoveChild(CAuNodeBase*) {}
void CAuNodeBase::GatherChildren(u32, AuChildInfo*, u32&, u32) {}

bool CAuNodeBase::NotifyChildren(void*, void*, u32, u32, u32) {
    return true;
}

bool CAuNodeBase::HasSource() {
    return true;
}

void CAuNodeBase::ParamNotificationEntry(const AuParamChange& change) {
    ParamNotification(change);
}

// Checks HandlesParam first, then sends the change without a filter.
void CAuNodeBase::NotifyParamChange(u32 target, f32 value, const AuRTPCKey& key, bool flag, bool delta) {
    if (!HandlesParam(target)) return;
    ParamNotification(AuParamChange{target, value, key, flag, delta});
}

void CAuNodeBase::ApplyParamValue(f32, u32, CAuRegisteredObj*) {}
void CAuNodeBase::RTPCTargetChanged(u32) {}

bool CAuNodeBase::HasPositioning() {
    return false;
}

bool CAuNodeBase::GetMaxRadius(f32&) {
    return false;
}

// Walks up the parents to the first node that has a bus link. For example, a node without a bus
// under a parent routed to bus B gives B.
CAuNodeBase* CAuNodeBase::GetMixingBus() {
    for (CAuNodeBase* node = this; node; node = node->m_pParent)
        if (node->m_pBusNode) return node->m_pBusNode;
    return nullptr;
}

// At every step the bus link is followed before the parent, until a node has neither; that node
// gives null.
CAuNodeBase* CAuNodeBase::GetOutputBus() {
    if (m_pBusNode) return m_pBusNode->GetOutputBus();
    if (m_pParent) return m_pParent->GetOutputBus();
    return nullptr;
}

// Destroys each per-object limiter and the global limiter along with the block.
AuActivityBlock::~AuActivityBlock() {
    for (AuObjectActivity& entry : perObject)
        CAuPlaybackLimiter::Destroy(entry.pLimiter);
    CAuPlaybackLimiter::Destroy(pGlobalLimiter);
}

// Creates the block lazily. The limit is read without a game object, and the order, virtual and
// all-objects flags are copied now, so later flag changes do not reach a block that already
// exists.
AuActivityBlock* CAuNodeBase::EnsureActivity() {
    if (m_pActivity) return m_pActivity;
    AuActivityBlock* block = MakeInPool<AuActivityBlock>();
    if (!block) return nullptr;
    block->limit = GetMaxNumInstances(nullptr);
    block->orderFlag = m_flagsA & AU_NODE_A_LIMIT_ORDER;
    block->useVirtual = (m_flagsA & AU_NODE_A_USE_VIRTUAL) ? 1 : 0;
    block->bAllObjects = (m_flagsA & AU_NODE_A_LIMIT_ALL_OBJECTS) != 0;
    m_pActivity = block;
    return block;
}

// Keeps no duplicates: a child already present returns true. Returns false only when the block or
// the array cannot grow.
bool CAuNodeBase::AddActiveChild(CAuNodeBase* child) {
    AuActivityBlock* block = EnsureActivity();
    if (!block) return false;
    for (CAuNodeBase* present : block->activeChildren)
        if (present == child) return true;
    return block->activeChildren.AddLast(child) != nullptr;
}

// The swap erase does not keep the order of the others; an emptied block is freed, which can
// cascade upward as this node leaves the lists above it.
void CAuNodeBase::RemoveActiveChild(CAuNodeBase* child) {
    if (!m_pActivity) return;
    AuArray<CAuNodeBase*>& children = m_pActivity->activeChildren;
    const u32 at = children.IndexOf([child](CAuNodeBase* present) { return present == child; });
    children.EraseSwap(at);
    FreeActivityIfEmpty();
}

void CAuNodeBase::LeaveActiveChildren() {
    if (m_pParent) m_pParent->RemoveActiveChild(this);
    if (m_pBusNode) m_pBusNode->RemoveActiveChild(this);
    if (CAuNodeBase* owner = GetExtraOwner()) owner->RemoveActiveChild(this);
}

// When the block reports empty, the node leaves its parent's, bus's and owner's lists and frees
// the block; their RemoveActiveChild can free their own blocks in turn.
void CAuNodeBase::FreeActivityIfEmpty() {
    if (!m_pActivity || !m_pActivity->IsEmpty()) return;
    LeaveActiveChildren();
    FreeInPool(m_pActivity);
}

// made records whether this call created the block, so the node registers with the nodes above
// only on its first activity. The bus and owner hops get both forwarding bits, and each bit is
// cleared once it has been used, so ancestors do not count the same bus again. For example, a leaf
// without a bus passes both bits to parent P; P's bus B counts, and P's parent receives only the
// owner bit. ok gathers every failure but never stops the remaining increments.
bool CAuNodeBase::IncrementActivityCount(u32 forward) {
    const bool made = m_pActivity == nullptr;
    AuActivityBlock* block = EnsureActivity();
    if (!block) return false;
    // A node that becomes active joins the active children above it; until it has counted it
    // must not be freed as empty on the way.
    ++block->activity;
    bool ok = true;
    if (made) ok = RegisterActivity(forward);
    if ((forward & AU_ACTIVITY_TO_BUS) && m_pBusNode) {
        ok = m_pBusNode->IncrementActivityCount(AU_ACTIVITY_TO_BOTH) && ok;
        forward &= ~AU_ACTIVITY_TO_BUS;
    }
    if ((forward & AU_ACTIVITY_TO_EXTRA_OWNER)) {
        if (CAuNodeBase* owner = GetExtraOwner()) {
            ok = owner->IncrementActivityCount(AU_ACTIVITY_TO_BOTH) && ok;
            forward &= ~AU_ACTIVITY_TO_EXTRA_OWNER;
        }
    }
    // The parent counts what plays below it, as slot 41 counts it down.
    if (m_pParent) ok = m_pParent->IncrementActivityCount(forward) && ok;
    return ok;
}

// Follows the same forwarding rules as the increment, so each decrement travels the route its
// increment took while the links are unchanged; the node's own count never goes below zero.
void CAuNodeBase::DecrementActivityCount(u32 forward) {
    if (m_pActivity && m_pActivity->activity > 0) {
        --m_pActivity->activity;
        FreeActivityIfEmpty();
    }
    if ((forward & AU_ACTIVITY_TO_BUS) && m_pBusNode) {
        m_pBusNode->DecrementActivityCount(AU_ACTIVITY_TO_BOTH);
        forward &= ~AU_ACTIVITY_TO_BUS;
    }
    if ((forward & AU_ACTIVITY_TO_EXTRA_OWNER)) {
        if (CAuNodeBase* owner = GetExtraOwner()) {
            owner->DecrementActivityCount(AU_ACTIVITY_TO_BOTH);
            forward &= ~AU_ACTIVITY_TO_EXTRA_OWNER;
        }
    }
    if (m_pParent) m_pParent->DecrementActivityCount(forward);
}

// The bus and the extra owner are joined only when their bits are set; the parent is always
// joined.
bool CAuNodeBase::RegisterActivity(u32 forward) {
    bool ok = true;
    if ((forward & AU_ACTIVITY_TO_BUS) && m_pBusNode) ok = m_pBusNode->AddActiveChild(this) && ok;
    if (forward & AU_ACTIVITY_TO_EXTRA_OWNER)
        if (CAuNodeBase* owner = GetExtraOwner()) ok = owner->AddActiveChild(this) && ok;
    if (m_pParent) ok = m_pParent->AddActiveChild(this) && ok;
    return ok;
}

// The modulator manager starts the node's own modulators, then the same trigger travels up both
// the parent and the bus route, each level overwriting pTarget and targetKind.
void CAuNodeBase::TriggerModulators(AuModulatorTrigger& trigger, IAuModulatorTriggerCallback* callback) {
    if (g_pModulatorMgr) {
        trigger.pTarget = static_cast<IAuNodeSubscriber*>(this);
        trigger.targetKind = SubscriberKind();
        g_pModulatorMgr->Trigger(trigger.pTarget, trigger, callback);
    }
    if (m_pParent) m_pParent->TriggerModulators(trigger, callback);
    if (m_pBusNode) m_pBusNode->TriggerModulators(trigger, callback);
}

void CAuNodeBase::PauseTransitions(bool pause) {
    for (CAuStateGroupRecord* record = m_pStateGroups; record; record = record->pNext)
        record->PauseTransitions(pause);
}

// An unchanged value returns success without storing it or recalculating; a value is stored only
// when the storage accepts it, and RecalcProps(0) then runs.
AURESULT CAuNodeBase::SetAuProp(u8 id, i32 value, u32, u32) {
    if (static_cast<i32>(GetPropWord(id)) == value) return AuResultSuccess;
    AuPropValue stored;
    stored.i = value;
    if (m_props.SetValue(id, stored) != AuResultSuccess) return AuResultFail;
    RecalcProps(0);
    return AuResultSuccess;
}

// Compares floats exactly, so any difference, however small, stores and recalculates.
AURESULT CAuNodeBase::SetAuProp(u8 id, f32 value, u32, u32) {
    if (GetPropFloat(id) == value) return AuResultSuccess;
    AuPropValue stored;
    stored.f = value;
    if (m_props.SetValue(id, stored) != AuResultSuccess) return AuResultFail;
    RecalcProps(0);
    return AuResultSuccess;
}

void CAuNodeBase::RecalcProps(u32) noexcept {}
void CAuNodeBase::NoOp55() {}
void CAuNodeBase::UpdateStateValues() {
    for (CAuStateGroupRecord* record = m_pStateGroups; record; record = record->pNext)
        record->UpdateValues();
}

// The bypass bits start from the node's effect block. The object registers with its game object,
// or with the global registry when it has none, under the node ID and a bus byte. When
// registration fails, FreeInPool frees the object and nulls values, so the caller gets null.
CAuModifiedValues* CAuNodeBase::CreateModifiedValues(CAuRegisteredObj* gameObj) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuModifiedValues));
    if (!memory) return nullptr;
    auto* values = new (memory) CAuModifiedValues(*this, gameObj, m_pEffects ? m_pEffects->bypassBits : 0);
    const AuModifiedNode item{key, static_cast<u8>((m_flagsB & AU_NODE_B_IS_BUS) ? 1 : 0)};
    bool registered = true;
    if (gameObj)
        registered = gameObj->AddModifiedNode(item) == AuResultSuccess;
    else if (g_pRegistryMgr)
        registered = g_pRegistryMgr->AddModifiedNode(item) != nullptr;
    if (!registered) FreeInPool(values);
    return values;
}

CAuStateGroupRecord* CAuNodeBase::FindStateGroup(u32 groupID) const {
    for (CAuStateGroupRecord* record = m_pStateGroups; record; record = record->pNext)
        if (record->groupID == groupID) return record;
    return nullptr;
}

// Returns the record that already exists for the group; a new record goes to the head of the list.
CAuStateGroupRecord* CAuNodeBase::AddStateGroup(u32 groupID) {
    if (CAuStateGroupRecord* present = FindStateGroup(groupID)) return present;
    CAuStateGroupRecord* record = CAuStateGroupRecord::Create(*this, groupID);
    if (!record) return nullptr;
    record->pNext = m_pStateGroups;
    m_pStateGroups = record;
    return record;
}

// Only a node that sums states contributes. Because kProp and kEntry hold the same numbers, mask
// bit n adds property kProp[n] into slot kEntry[n]: mask 0b11 adds Value(0) to values[0] and
// Value(2) to values[2] for each state record.
void CAuNodeBase::AddStateValues(AuAccumulatedValues& values) const {
    if (!(m_flagsB & AU_NODE_B_SUM_STATES)) return;
    // Mask bit n wants entry kEntry[n] of property kProp[n].
    static constexpr u8 kProp[5] = {0, 2, 3, 4, 5};
    static constexpr u8 kEntry[5] = {0, 2, 3, 4, 5};
    for (const CAuStateGroupRecord* record = m_pStateGroups; record; record = record->pNext)
        for (u32 bit = 0; bit < 5; ++bit)
            if (values.mask & (1u << bit)) values.values[kEntry[bit]] += record->Value(kProp[bit]);
}

// Returns true to end the search. A byte of 0 resets the list to the single ID 0; any other byte
// is added once if it is missing and the search goes on; a node without the group returns false.
bool CAuNodeBase::CollectLinkedIDs(u32 groupID, AuArray<u32>& out) const {
    const CAuStateGroupRecord* record = FindStateGroup(groupID);
    if (!record) return false;
    if (record->bankByte == 0) {
        out.Term();
        out.AddLast(0);
        return true;
    }
    const u32 value = record->bankByte;
    if (out.IndexOf([value](u32 present) { return present == value; }) == out.Count()) out.AddLast(value);
    return false;
}

// Walks each bus through its bus link and stops at the first one that ends the search.
bool CAuNodeBase::CollectLinkedIDsInBusChain(u32 groupID, AuArray<u32>& out) const {
    // A bus's parent bus is its own-bus link.
    for (const CAuNodeBase* bus = this; bus; bus = bus->m_pBusNode)
        if (bus->CollectLinkedIDs(groupID, out)) return true;
    return false;
}

// The first node on the parent walk that has a bus hands the rest of the search to that bus chain,
// and the chain's answer is final. For example, node N without a bus under parent P with bus B
// checks N, P, then B and B's busses.
bool CAuNodeBase::CollectLinkedIDsFromParents(u32 groupID, AuArray<u32>& out) const {
    for (const CAuNodeBase* node = this; node; node = node->m_pParent) {
        if (node->CollectLinkedIDs(groupID, out)) return true;
        if (node->m_pBusNode) return node->m_pBusNode->CollectLinkedIDsInBusChain(groupID, out);
    }
    return false;
}

// Plugin properties sit at AuPropID_FirstPlugin plus n; an ID above 0xFF does not fit the byte
// key, so it gives null.
AuPropValue* CAuNodeBase::GetPluginProp(u32 n) {
    const u32 id = AuPropID_FirstPlugin + n;
    return id <= 0xFF ? m_props.GetValue(static_cast<u8>(id)) : nullptr;
}

AURESULT CAuNodeBase::SetMixerPlugin(u32, bool) {
    return AuResultFail;
}

// Chooses the handling by target. The targets in the first group are sent as differences: curves
// that give -3 before the update and a new value of -5 send -2. 6, 39 and 40 are accepted and
// ignored, and unknown targets fail.
AURESULT CAuNodeBase::RecalcNotificationWithID(const AuRTPCSubscription& subscription, u32 target,
                                               u32 paramID, f32 value, const AuRTPCKey& key, bool flag,
                                               const CAuRTPCFilter* filter) {
    switch (target) {
    case 0:
    case 2:
    case 3:
    case 4:
    case 5:
    case 19:
    case 29:
    case 30:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
    case 56:
    case 57:
    case 58:
    case 59:
    case 60:
    case 61:
    case 62: {
        // The manager tells before it stores: the curves still give the value the key had, which
        // every instance the change reaches has heard so far (the filter passes over the others).
        const f32 now = EvaluateRTPCCurves(paramID, subscription, key);
        if (!filter) {
            NotifyParamChange(target, value - now, key, flag, true);
        } else if (HandlesParam(target)) {
            // Only nodes take filtered values: busses hear global values alone. The record does not
            // ask to pass over children on buses of their own: they took this node's curves when
            // they started, as every child does.
            ParamNotification(AuParamChange{target, value - now, key, false, true, filter});
        }
        return AuResultSuccess;
    }
    case 6:
    case 39:
    case 40:
        return AuResultSuccess;
    // The same node selection GetPriority uses: the node that overrides priority, or the root.
    case AuTarget_Priority:
        // Instances took their base from the node that sets priority for them (GetPriority): they
        // hear the difference from the value they were given, and only from that node.
        if ((m_flagsA & AU_NODE_A_OVERRIDE_PRIORITY) || !m_pParent) {
            const f32 now = EvaluateRTPCCurves(paramID, subscription, key);
            ParamNotificationEntry(AuParamChange{AuTarget_Priority, value - now, key, flag, true, filter});
        }
        return AuResultSuccess;
    // Only the node that owns the limit, or the root, applies it; the value is truncated to an
    // integer before it narrows to u16.
    case AuTarget_InstanceLimit:
        if ((m_flagsA & AU_NODE_A_OWN_LIMIT) || !m_pParent)
            SetMaxNumInstances(static_cast<u16>(static_cast<i32>(value)), key.pGameObj, filter, true);
        return AuResultSuccess;
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 20:
    case 21:
    case 37:
    case 38:
    case 65:
    case 66:
    case 67:
    case 68:
        // ForwardParam acts only on nodes with their own positioning.
        ForwardParam(value, target, key.pGameObj, flag);
        return AuResultSuccess;
    case 24:
    case 25:
    case 26:
    case 27:
    case 28: {
        // The slot bit counts from AuTarget_BypassSlot0; any non-zero value sets the bit and zero
        // clears it, the mask touching only that slot.
        const u32 bit = 1u << (target - AuTarget_BypassSlot0);
        BypassNotification(value != 0.0f ? bit : 0, bit, key.pGameObj, flag);
        return AuResultSuccess;
    }
    case AuTarget_ApplyParam:
        ApplyParamValue(value, AuTarget_ApplyParam, key.pGameObj);
        return AuResultSuccess;
    default:
        return AuResultFail;
    }
}

// The flag that RecalcNotificationWithID receives is whether a filter is present.
void CAuNodeBase::SetParamFromRTPC(const AuRTPCSubscription& subscription, u32 propertyID, u32 paramID,
                                   f32 value, const AuRTPCKey& key, const CAuRTPCFilter* filter) noexcept {
    RecalcNotificationWithID(subscription, propertyID, paramID, value, key, filter != nullptr, filter);
}

// Targets outside the range are ignored; otherwise the node unsubscribes, clears the bit,
// recalculates with argument 1 and tells the node which target changed.
void CAuNodeBase::UnsetRTPC(u32 target) {
    if (target >= AU_TARGET_NONE) return;
    if (g_pRTPCMgr) g_pRTPCMgr->UnSubscribeRTPCProperty(this, target);
    m_uRTPCMask &= ~(u64{1} << target);
    RecalcProps(1);
    RTPCTargetChanged(target);
}

bool CAuNodeBase::OverridesParam(u32) {
    return false;
}

bool CAuNodeBase::HandlesParam(u32) {
    return true;
}

void CAuNodeBase::SetPositioningType(bool, u32) {}

// Only a node with an extra owner adds anything here. Properties 8 and 9 go into slots 1 and 3,
// replacing or adding, and the owner then adds its own. Slot 2 sums bus volumes up to and
// including the first bus with an effect plugin: for example B1 at -2 without effects, then B2 at
// -1 with one, adds -3. The parent then receives the caller's replace flag.
void CAuNodeBase::CollectVolumes(AuCollectedVolumes& volumes, CAuRegisteredObj* gameObj, u32 arg,
                                 bool replace) {
    if (CAuNodeBase* owner = GetExtraOwner()) {
        const f32 prop8 = GetProp8Value(gameObj);
        const f32 prop9 = GetProp9Value(gameObj);
        if (replace) {
            volumes.values[1] = prop8;
            volumes.values[3] = prop9;
        } else {
            volumes.values[1] += prop8;
            volumes.values[3] += prop9;
        }
        owner->CollectVolumes(volumes, gameObj, arg, false);
        // The bus volumes up to the first bus that has an effect of its own.
        CAuNodeBase* bus = GetMixingBus();
        while (bus) {
            volumes.values[2] += bus->GetPropFloat(AuPropID_Volume);
            const AuEffectBlock* effects = bus->Effects();
            bool hasEffect = false;
            for (u32 slot = 0; effects && slot < AU_NODE_EFFECT_SLOTS; ++slot)
                hasEffect = hasEffect || effects->slots[slot].pluginID != 0;
            if (hasEffect) break;
            bus = bus->Parent();
        }
    }
    if (m_pParent) m_pParent->CollectVolumes(volumes, gameObj, arg, replace);
}

// Mode 0, so the value is the offset itself; without modified values for the object the call
// fails.
AURESULT CAuNodeBase::SetProp8FromAction(f32 value, CAuRegisteredObj* gameObj, i32 fadeMs,
                                         AuCurveInterpolation curve) {
    CAuModifiedValues* values = GetModifiedValues(gameObj);
    if (!values) return AuResultFail;
    return values->SetValueWithFade(AuPropID_Prop8, value, fadeMs, curve, 0);
}

CAuNodeBase* CAuNodeBase::GetExtraOwner() {
    return m_pExtraOwner ? *m_pExtraOwner : nullptr;
}

// The owner slot is allocated on the first non-null owner and is kept afterwards, even when the
// owner is later set to null; no references are taken here.
AURESULT CAuNodeBase::SetExtraOwner(CAuNodeBase* owner) {
    if (!m_pExtraOwner) {
        if (!owner) return AuResultSuccess;
        m_pExtraOwner =
            static_cast<CAuNodeBase**>(AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuNodeBase*)));
        if (!m_pExtraOwner) return AuResultNoMemory;
    }
    *m_pExtraOwner = owner;
    return AuResultSuccess;
}

// A game-parameter curve replaces the stored property 8, while for property 9 in the next method
// the curve adds to the stored value.
f32 CAuNodeBase::GetProp8Value(CAuRegisteredObj* gameObj) {
    if (HasRTPC(AuTarget_Prop8)) return GetRTPCValue(AuTarget_Prop8, gameObj);
    return GetPropFloat(AuPropID_Prop8);
}

f32 CAuNodeBase::GetProp9Value(CAuRegisteredObj* gameObj) {
    f32 value = GetPropFloat(AuPropID_Prop9);
    if (HasRTPC(AuTarget_Prop9)) value += GetRTPCValue(AuTarget_Prop9, gameObj);
    return value;
}

// Only a node with its own positioning passes the value on as a bus value; other nodes drop it.
void CAuNodeBase::ForwardParam(f32 value, u32 target, CAuRegisteredObj* gameObj, bool flag) {
    if (m_flagsB & AU_NODE_B_OWN_POSITIONING) SetBusValue(value, target, gameObj, flag);
}

AURESULT CAuNodeBase::SetPositioningParams(AuRecordCursor&) {
    return AuResultNotImplemented;
}

AURESULT CAuNodeBase::SetAuxParams(AuRecordCursor&) {
    return AuResultNotImplemented;
}

AURESULT CAuNodeBase::SetAdvSettingsParams(AuRecordCursor&) {
    return AuResultNotImplemented;
}

AuRTPCSubscriberKind CAuNodeBase::SubscriberKind() {
    return AuRTPCSubscriberKind_Node;
}

// The extra owner, when there is one, is returned first. The AddRef is the reference that AddChild
// takes over; the bus's own lookup reference is dropped right after. The bus is returned only when
// it actually became the extra owner, otherwise null.
CAuNodeBase* CAuNodeBase::GetDefaultBusIfOrphan() {
    if (CAuNodeBase* owner = GetExtraOwner()) return owner;
    if (!s_pDefaultBusSource) return nullptr;
    CAuNodeBase* bus = s_pDefaultBusSource->GetDefaultBusAddRef();
    if (!bus) return nullptr;
    AddRef();
    bus->AddChild(this); // the default bus makes itself the extra owner
    bus->Release();
    return GetExtraOwner() == bus ? bus : nullptr;
}

AURESULT CAuNodeBase::Stop(CAuRegisteredObj* gameObj, AuPlayingID playingID, i32 ms,
                           AuCurveInterpolation curve, u32 flags) {
    return ExecuteAction(MakeActionExec(AuActionExec_Stop, gameObj, playingID, ms, curve, flags));
}

AURESULT CAuNodeBase::Pause(CAuRegisteredObj* gameObj, AuPlayingID playingID, i32 ms,
                            AuCurveInterpolation curve, u32 flags) {
    return ExecuteAction(MakeActionExec(AuActionExec_Pause, gameObj, playingID, ms, curve, flags));
}

AURESULT CAuNodeBase::Resume(CAuRegisteredObj* gameObj, AuPlayingID playingID, i32 ms,
                             AuCurveInterpolation curve, u32 flags) {
    // Resume alone names this node as the target of the action.
    AuActionExec exec = MakeActionExec(AuActionExec_Resume, gameObj, playingID, ms, curve, flags);
    exec.pTarget = this;
    return ExecuteAction(exec);
}

// On success the lookup reference stays, held for as long as the node is prepared;
// UnprepareNodeByID drops it along with its own lookup reference.
AURESULT CAuNodeBase::PrepareNodeByID(u32 id) {
    auto* node = static_cast<CAuNodeBase*>(g_pIndex->GetNodePtrAndAddRef(id, false));
    if (!node) return AuResultIDNotFound;
    const AURESULT result = node->PrepareData();
    if (result != AuResultSuccess) node->Release();
    return result;
}

void CAuNodeBase::UnprepareNodeByID(u32 id) {
    auto* node = static_cast<CAuNodeBase*>(g_pIndex->GetNodePtrAndAddRef(id, false));
    if (!node) return;
    // Two releases: one for this call's lookup and one for the reference that PrepareNodeByID
    // kept.
    node->UnPrepareData();
    node->Release();
    node->Release();
}

// Follows the bus link before the parent at each step; a node counts as its own descendant.
bool CAuNodeBase::IsDescendantOf(const CAuNodeBase* bus) const {
    for (const CAuNodeBase* node = this; node; node = node->m_pBusNode ? node->m_pBusNode : node->m_pParent)
        if (node == bus) return true;
    return false;
}

// A property that is absent reads its default; an integer property is converted from its integer
// storage.
f32 CAuNodeBase::GetPropFloat(u8 id) {
    const AuPropInfo* info = AuGetPropInfo(id);
    const AuPropValue* stored = m_props.GetValue(id);
    if (!stored) return AuPropDefaultFloat(id);
    return info && info->isInteger ? static_cast<f32>(stored->i) : stored->f;
}

// The raw stored bits, or the word default when the property is absent.
u32 CAuNodeBase::GetPropWord(u8 id) {
    const AuPropValue* stored = m_props.GetValue(id);
    return stored ? stored->u : AuPropDefaultWord(id);
}

// Reads 0 without a manager; the key is built from the game object.
f32 CAuNodeBase::GetRTPCValue(u32 target, CAuRegisteredObj* gameObj) {
    if (!g_pRTPCMgr) return 0.0f;
    return g_pRTPCMgr->GetRTPCConvertedValue(this, target, AuRTPCKey(gameObj));
}

// Walks up to the first node that overrides priority, or the root; a priority curve replaces the
// stored priority, and the distance offset applies only when that node's flag is set.
void CAuNodeBase::GetPriority(CAuRegisteredObj* gameObj, f32& priority, f32& distanceOffset) {
    CAuNodeBase* node = this;
    while (node->m_pParent && !(node->m_flagsA & AU_NODE_A_OVERRIDE_PRIORITY))
        node = node->m_pParent;
    priority = node->HasRTPC(AuTarget_Priority) ? node->GetRTPCValue(AuTarget_Priority, gameObj)
                                                : node->GetPropFloat(AuPropID_Priority);
    distanceOffset = (node->m_flagsA & AU_NODE_A_DISTANCE_OFFSET)
                         ? node->GetPropFloat(AuPropID_PriorityDistanceOffset)
                         : 0.0f;
}

// The stored limit is the low ten bits, 0 to 1023. A curve is consulted only when the stored limit
// is non-zero, so 0 stays 0 even with a curve; the curve value is truncated to an integer.
u16 CAuNodeBase::GetMaxNumInstances(CAuRegisteredObj* gameObj) {
    const u16 stored = m_uLimitWord & 0x3FF;
    if (HasRTPC(AuTarget_InstanceLimit) && stored != 0)
        return static_cast<u16>(static_cast<i32>(GetRTPCValue(AuTarget_InstanceLimit, gameObj)));
    return stored;
}

// For volume and modulated properties whose parameter has no known default, a curve driven by the
// parameter as a modulator makes the result 1 without reading any value. Otherwise the parameter's
// value for the key is summed over the subscription's curves.
f32 CAuNodeBase::EvaluateRTPCCurves(u32 paramID, const AuRTPCSubscription& subscription,
                                    const AuRTPCKey& key) {
    if (!g_pRTPCMgr) return 0.0f;
    bool known = false;
    g_pRTPCMgr->GetDefaultValue(paramID, &known);
    if (!known &&
        (subscription.propertyID == AuTarget_Volume || subscription.propertyID == AuTarget_Modulated)) {
        for (const AuRTPCCurve* curve : subscription.curves)
            if (curve->drivingID == paramID && curve->drivingType == AuRTPCDrivingType_Modulator) return 1.0f;
    }
    const f32 value = g_pRTPCMgr->GetRTPCValue(paramID, key);
    return CAuRTPCMgr::SumCurves(subscription, paramID, value);
}

// The new block is zeroed, then its stamp starts at AU_EFFECT_STAMP_BYPASS.
AuEffectBlock* CAuNodeBase::EnsureEffects() {
    if (m_pEffects) return m_pEffects;
    auto* block = static_cast<AuEffectBlock*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuEffectBlock)));
    if (!block) return nullptr;
    memset(block, 0, sizeof(AuEffectBlock));
    block->stamp = AU_EFFECT_STAMP_BYPASS;
    m_pEffects = block;
    return block;
}

// A stamp older than the block's stamp is ignored with success, while an equal one is accepted:
// with block stamp 5, stamp 4 is dropped and 5 applies. An unchanged plugin and share flag still
// move the stamp on, but skip the recalculation.
AURESULT CAuNodeBase::SetEffect(u32 slot, u32 pluginID, bool shareSet, i32 stamp) {
    if (slot >= AU_NODE_EFFECT_SLOTS) return AuResultInvalidParameter;
    AuEffectBlock* block = EnsureEffects();
    if (!block) return AuResultNoMemory;
    if (stamp < block->stamp) return AuResultSuccess;
    block->stamp = stamp;
    AuEffectSlot& entry = block->slots[slot];
    if (entry.pluginID == pluginID && (entry.bShareSet != 0) == shareSet) return AuResultSuccess;
    entry.pluginID = pluginID;
    entry.bShareSet = shareSet ? 1 : 0;
    RecalcProps(0);
    EffectChanged(slot);
    return AuResultSuccess;
}

// The rendered mark is always stored; marking a slot rendered also removes its plugin, and the
// recalculation and notice happen only when a plugin was there.
AURESULT CAuNodeBase::SetEffectRendered(u32 slot, bool rendered) {
    if (slot >= AU_NODE_EFFECT_SLOTS) return AuResultInvalidParameter;
    AuEffectBlock* block = EnsureEffects();
    if (!block) return AuResultNoMemory;
    AuEffectSlot& entry = block->slots[slot];
    entry.bRendered = rendered ? 1 : 0;
    if (rendered && entry.pluginID != 0) {
        entry.pluginID = 0;
        entry.bShareSet = 0;
        RecalcProps(0);
        EffectChanged(slot);
    }
    return AuResultSuccess;
}

// Clearing bits on a node without a block allocates nothing. The merge touches only masked bits:
// old 0b101, mask 0b011 and bits 0b010 give 0b110.
AURESULT CAuNodeBase::SetBypass(u8 bits, u8 mask) {
    if (bits == 0 && !m_pEffects) return AuResultSuccess;
    AuEffectBlock* block = EnsureEffects();
    if (!block) return AuResultNoMemory;
    block->bypassBits = u8((block->bypassBits & ~mask) | (bits & mask));
    SetFxBypassBits(bits, mask);
    BypassNotification(bits, mask, nullptr, false);
    return AuResultSuccess;
}

// Modified values change only when they belong to this same game object; the node's own effect
// bypass changes only for the global case; the notification is always sent.
void CAuNodeBase::SetBypassFromAction(u8 bits, u8 mask, CAuRegisteredObj* gameObj) {
    if (m_pModifiedValues && m_pModifiedValues->GameObj() == gameObj)
        m_pModifiedValues->SetBypassBits(bits, mask);
    if (!gameObj) SetFxBypassBits(bits, mask);
    BypassNotification(bits, mask, gameObj, false);
}

void CAuNodeBase::SetUseState(bool use) {
    SetFlagsB(AU_NODE_B_SUM_STATES, use);
    RecalcProps(0);
}

// Restores the bank's bypass bits, or 0 without an effect block, under the mask.
void CAuNodeBase::ResetBypassFromAction(u8 mask, CAuRegisteredObj* gameObj) {
    SetBypassFromAction(m_pEffects ? m_pEffects->bypassBits : 0, mask, gameObj);
}

// When either curve exists, both values come from curves, and a missing curve gives 0 rather than
// the stored property. The third value always comes from the stored property, and the return value
// says whether curves were used.
bool CAuNodeBase::GetPositioningPair(CAuRegisteredObj* gameObj, AuPositioningPair& out) {
    const bool curves = HasRTPC(AuTarget_Positioning1) || HasRTPC(AuTarget_Positioning2);
    if (curves) {
        out.first = HasRTPC(AuTarget_Positioning1) ? GetRTPCValue(AuTarget_Positioning1, gameObj) : 0.0f;
        out.second = HasRTPC(AuTarget_Positioning2) ? GetRTPCValue(AuTarget_Positioning2, gameObj) : 0.0f;
    } else {
        out.first = GetPropFloat(AuPropID_Positioning1);
        out.second = GetPropFloat(AuPropID_Positioning2);
    }
    out.third = GetPropFloat(AuPropID_Positioning3);
    out.bPanner2D = (m_flagsB & AU_NODE_B_PANNER_2D) != 0;
    return curves;
}

// Walks up until a node overrides the plugin, has a bus, or is the root. 0xFFFFFFFF means no
// plugin; the previous reference in io is dropped and io receives the new reference or null.
void CAuNodeBase::GetLinkedPluginSettings(CAuIndexable*& io) {
    CAuNodeBase* node = this;
    while (!(node->m_flagsA & AU_NODE_A_OVERRIDE_PLUGIN) && !node->m_pBusNode && node->m_pParent)
        node = node->m_pParent;
    const u32 id = node->GetPropWord(AuPropID_AttachedPlugin);
    CAuIndexable* found =
        id == 0xFFFFFFFFu ? nullptr : g_pIndex->GetPtrAndAddRef(AuIndexPluginSettings19, id);
    if (io) io->Release();
    io = found;
}

// The reading order is fixed by the record layout: effects, override byte, bus and parent IDs,
// flag bits, then the sub-blocks. The extra owner is read only when the bank header says so. With
// effectsOnly the method stops after the effects.
AURESULT CAuNodeBase::SetNodeBaseParams(AuRecordCursor& cursor, bool effectsOnly) {
    AURESULT result = SetInitialFxParams(cursor, effectsOnly);
    if (result != AuResultSuccess || effectsOnly) return result;

    u8 overrideByte = 0;
    u32 busID = 0;
    u32 parentID = 0;
    u8 bits = 0;
    if (!cursor.Read(overrideByte) || !cursor.Read(busID) || !cursor.Read(parentID)) return AuResultBadHeader;
    SetFlagsA(AU_NODE_A_OVERRIDE_PLUGIN, overrideByte & 1);

    // The bus must already be loaded, or the read fails. The AddRef is the reference that the
    // bus's AddChild takes over; the lookup reference is dropped after the call.
    if (busID != 0) {
        auto* bus = static_cast<CAuNodeBase*>(g_pIndex->GetNodePtrAndAddRef(busID, true));
        if (!bus) return AuResultFail;
        AddRef();
        result = bus->AddChild(this);
        bus->Release();
        if (result != AuResultSuccess) return result;
    }
    if (parentID != 0) {
        // A parent that is not loaded yet links the node through its own children list.
        if (auto* parent = static_cast<CAuNodeBase*>(g_pIndex->GetNodePtrAndAddRef(parentID, false))) {
            AddRef();
            result = parent->AddChild(this);
            parent->Release();
            if (result != AuResultSuccess) return result;
        }
    }

    // Bit 0 is override priority, bit 1 the distance offset, and bits 2 to 5 go to the low four C
    // flags. For example, 0x2D sets override, clears the offset and stores 11. Each flag
    // recalculates only when it actually changed.
    if (!cursor.Read(bits)) return AuResultBadHeader;
    const u8 oldA = m_flagsA;
    SetFlagsA(AU_NODE_A_OVERRIDE_PRIORITY, bits & 1);
    if (m_flagsA != oldA) RecalcProps(0);
    const u8 midA = m_flagsA;
    SetFlagsA(AU_NODE_A_DISTANCE_OFFSET, bits & 2);
    if (m_flagsA != midA) RecalcProps(0);
    m_flagsC = u8((m_flagsC & ~0x0F) | ((bits >> 2) & 0x0F));

    if ((result = SetInitialParams(cursor)) != AuResultSuccess) return result;
    if ((result = SetPositioningParams(cursor)) != AuResultSuccess) return result;
    if ((result = SetAuxParams(cursor)) != AuResultSuccess) return result;
    if ((result = SetAdvSettingsParams(cursor)) != AuResultSuccess) return result;
    if ((result = ReadStateChunk(cursor)) != AuResultSuccess) return result;
    if ((result = ReadRTPCList(cursor)) != AuResultSuccess) return result;
    if (AuBankHasExtraOwner()) return ReadExtraOwner(cursor);
    return AuResultSuccess;
}

// Each group is a four-byte ID, a byte and a two-byte count, followed by eight bytes per state. A
// group ID repeated in the record reuses its record and overwrites the byte.
AURESULT CAuNodeBase::ReadStateChunk(AuRecordCursor& cursor) {
    u32 groups = 0;
    if (!cursor.Read(groups)) return AuResultBadHeader;
    // Each group takes at least 7 bytes: a count past the record is refused before anything.
    if (cursor.Left() / 7 < groups) return AuResultBadHeader;
    for (u32 g = 0; g < groups; ++g) {
        u32 groupID = 0;
        u8 bankByte = 0;
        u16 states = 0;
        if (!cursor.Read(groupID)) return AuResultBadHeader;
        CAuStateGroupRecord* record = AddStateGroup(groupID);
        if (!record) {
            AuLog(AuLogLevel::Error, "node %u: state group %u refused", key, groupID);
            return AuResultFail;
        }
        if (!cursor.Read(bankByte) || !cursor.Read(states)) return AuResultBadHeader;
        record->bankByte = bankByte;
        for (u32 s = 0; s < states; ++s) {
            u32 stateID = 0, objectID = 0;
            if (!cursor.Read(stateID) || !cursor.Read(objectID)) return AuResultBadHeader;
            const AURESULT result = record->LinkState(stateID, objectID);
            if (result != AuResultSuccess) return result;
        }
    }
    return AuResultSuccess;
}

// Targets outside the range are skipped. The mask bit is set even without a manager, and a failed
// subscription ends the read while the earlier subscriptions stay.
AURESULT CAuNodeBase::ReadRTPCList(AuRecordCursor& cursor) {
    u16 count = 0;
    if (!cursor.Read(count)) return AuResultBadHeader;
    for (u32 i = 0; i < count; ++i) {
        AuCurveBinding binding;
        if (!cursor.Read(binding)) return AuResultBadHeader;
        if (binding.target >= AU_TARGET_NONE) continue;
        m_uRTPCMask |= u64{1} << binding.target;
        if (!g_pRTPCMgr) continue;
        const AURESULT result =
            g_pRTPCMgr->SubscribeRTPC(this, binding, SubscriberKind(), AuTargetRange(binding.target));
        if (result != AuResultSuccess) return result;
        RTPCTargetChanged(binding.target);
    }
    return AuResultSuccess;
}

// ID 0 means no extra owner. The slot starts null, and the owner must already be loaded; the
// AddRef is the reference that its AddChild takes over.
AURESULT CAuNodeBase::ReadExtraOwner(AuRecordCursor& cursor) {
    u32 ownerID = 0;
    if (!cursor.Read(ownerID)) return AuResultBadHeader;
    if (ownerID == 0) return AuResultSuccess;
    if (!m_pExtraOwner) {
        m_pExtraOwner =
            static_cast<CAuNodeBase**>(AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuNodeBase*)));
        if (!m_pExtraOwner) return AuResultNoMemory;
        *m_pExtraOwner = nullptr;
    }
    auto* owner = static_cast<CAuNodeBase*>(g_pIndex->GetNodePtrAndAddRef(ownerID, true));
    if (!owner) return AuResultFail;
    AddRef();
    const AURESULT result = owner->AddChild(this);
    owner->Release();
    return result;
}

// Drops the settings reference io held and resets it first, so io is empty when the node has no
// effects or the slot is out of range.
void CAuNodeBase::FindFxSettings(u32 slot, AuEffectRecord& io) const {
    if (io.pSettings) io.pSettings->Release();
    io = AuEffectRecord{};
    if (!m_pEffects || slot >= AU_NODE_EFFECT_SLOTS) return;
    const AuEffectSlot& entry = m_pEffects->slots[slot];
    io.pSettings = CAuPluginSettings::Find(entry.pluginID, entry.bShareSet != 0);
}

// Gives 0xFFFFFFFF without an effect block and 0 when the slot has no settings; the reference from
// FindFxSettings is dropped after reading the media ID.
u32 CAuNodeBase::FindFxMediaID(u32 slot, u32 index) const {
    if (!m_pEffects) return 0xFFFFFFFFu;
    AuEffectRecord record;
    FindFxSettings(slot, record);
    if (!record.pSettings) return 0;
    const u32 mediaID = record.pSettings->GetMediaID(index);
    record.pSettings->Release();
    return mediaID;
}
