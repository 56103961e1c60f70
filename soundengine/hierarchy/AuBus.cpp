/*
 * Implements the mixing busses of the sound hierarchy: ordinary busses, the motion tree's default
 * bus and type-20 busses, all read from bank records by one reader. A bus read without a parent ID
 * becomes the primary master, or the secondary one if a primary exists; these and the default bus
 * are file-level pointers guarded by the bus table's lock. Plays are counted from the child up
 * through m_pBusNode and the extra owner. The first play ducks the target busses, and the last one
 * schedules a delayed action whose EndRecovery lets them come back. Duck values arrive from the
 * transition manager through DuckReceiver and fold into the accumulated volumes, which
 * GetAccumulatedProp caches once per mixer pass for the mixing side's MixNodeView.
 */
#include "hierarchy/AuBus.h"

#include "core/AuAudioMgr.h"
#include "core/AuLog.h"
#include "core/AuMsgPayloads.h"
#include "core/AuOutputTiming.h"
#include "core/AuPendingAction.h"
#include "core/AuThreads.h"
#include "hierarchy/AuHierarchyLoader.h"
#include "parameters/AuRTPCMgr.h"
#include "voices/AuLowerEngineSeams.h"

#include <AU/MemoryMgr.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <new>

namespace {

// Guarded by the bus table's lock.
CAuBus* s_pPrimaryMaster = nullptr;
// The first bus read without a parent while a primary master exists; it holds no reference, as the
// primary pointer holds none.
CAuBus* s_pSecondaryMaster = nullptr;
// The bus that GetDefaultBus hands out; the first CAuDefaultBus created while none is set takes
// the place.
CAuDefaultBus* s_pDefaultBus = nullptr;

// Set by the bank thread as it reads a bus; cleared by the audio thread when the primary master
// bus goes (its last release can come from a voice ending after the bank's unload) while the bank
// thread may be starting another load. Sequentially consistent: read once per load.
std::atomic<bool> s_bFirstBusRead{false};
// Bank thread only: one load at a time.
bool s_bDetaching = false;
// Holds the reference TakeDefaultBus gave BeginBankLoad until EndBankLoad gives it back or lets it
// go.
CAuDefaultBus* s_pDetachedDefaultBus = nullptr;

// The index table of every bus kind; its lock also guards the three bus pointers above.
CAuIndexTable& BusTable() {
    return g_pIndex->Table(AuIndexBusses);
}

// Null-safe. A node counts as a bus only through its flag, which Init sets for bus categories and
// CAuDefaultBus::Create sets itself.
bool IsBus(const CAuNodeBase* node) {
    return node && (node->FlagsB() & AU_NODE_B_IS_BUS);
}

// The target of a property's change records: 0 and 5 are their own targets.
u32 TargetOf(u8 prop) {
    return prop;
}

// Samples of the recovery time; 0 when it lasts no longer than one audio frame, which recovers at
// once. Computed wide: a long time at a high rate does not fit 32 bits.
u32 RecoveryToSamples(u32 ms) {
    // The rate is cut to whole samples per millisecond before the product, so 44100 Hz gives 44
    // per ms and 500 ms gives 22000 samples.
    const u64 samples = u64{g_OutputTiming.uSampleRate / 1000} * ms;
    if (samples <= g_uNumSamplesPerFrame) return 0;
    // Anything past 32 bits is clamped to UINT32_MAX rather than wrapped.
    return static_cast<u32>(std::min<u64>(samples, UINT32_MAX));
}

// A duck only lowers the bus it ducks: a bank's level above 0 dB is held at 0, and one below the
// volumes' range at its bottom; one that is not a number reads `otherwise`.
f32 HeldDuckDb(f32 dB, f32 otherwise) {
    if (std::isnan(dB)) return otherwise;
    // For example +3 dB becomes 0 and -6 dB stays -6; a value below AU_PROP_GAIN_MIN_DB is raised
    // to it.
    return std::clamp(dB, AU_PROP_GAIN_MIN_DB, 0.0f);
}

// Keeps the array sorted by key for the binary searches below: the new child goes before any row
// with the same key. Returns false only when Insert gives back null.
bool InsertSorted(AuArray<CAuNodeBase*>& array, CAuNodeBase* child) {
    const u32 at = array.LowerBound(child->key, [](CAuNodeBase* row, u32 id) { return row->key < id; });
    return array.Insert(at, child) != nullptr;
}

// The binary search finds the first row with the child's key; the scan then compares addresses
// across the run of equal keys.
bool Contains(const AuArray<CAuNodeBase*>& array, const CAuNodeBase* child) {
    const u32 at = array.LowerBound(child->key, [](CAuNodeBase* row, u32 id) { return row->key < id; });
    for (u32 i = at; i < array.Count() && array[i]->key == child->key; ++i)
        if (array[i] == child) return true;
    return false;
}

// Searches by address, not key, so only this child goes; EraseOrdered keeps the rest sorted.
bool Remove(AuArray<CAuNodeBase*>& array, const CAuNodeBase* child) {
    const u32 at = array.IndexOf([child](CAuNodeBase* row) { return row == child; });
    if (at == array.Count()) return false;
    array.EraseOrdered(at);
    return true;
}

// An exception matches only on both ID and bus-ness, because busses and other nodes are looked up
// by ID in separate indexes.
bool IsExcepted(const AuActionExec& exec, const CAuNodeBase* child) {
    const bool isBus = IsBus(child);
    for (u32 i = 0; i < exec.exceptionCount; ++i)
        if (exec.pExceptions[i].id == child->key && (exec.pExceptions[i].isBus != 0) == isBus) return true;
    return false;
}

} // namespace

// The bank loader reads this once per load to decide whether the master busses start afresh.
bool AuFirstBusRead() {
    return s_bFirstBusRead;
}

void AuSetFirstBusRead(bool read) {
    s_bFirstBusRead = read;
}

// Frees only the node-children array; the references counted for those children are dropped by
// RemoveChild, not here.
CAuBusBase::~CAuBusBase() {
    m_nodeChildren.Term();
}

u32 CAuBusBase::ChildCount() {
    return m_nodeChildren.Count();
}

CAuBus::CAuBus(u32 id) : CAuBusBase(id) {}

// On a failed Init the bus is already in the index (Init adds it before its arrays), so Release,
// not a plain free, takes it down.
CAuBus* CAuBus::Create(u32 id) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuBus));
    if (!memory) return nullptr;
    auto* bus = new (memory) CAuBus(id);
    if (bus->Init() != AuResultSuccess) {
        bus->Release();
        return nullptr;
    }
    return bus;
}

AURESULT CAuBus::Init() {
    // The bus flag is set before AddToIndex so that the index files it as a bus.
    if (AuIsBusCategory(Category())) SetFlagsB(AU_NODE_B_IS_BUS, true);
    AddToIndex();
    // Each of the three duck arrays is given room for AU_BUS_MAX_DUCKS; AddLast refuses more.
    AURESULT result = m_duckTargets.Init(0, AU_BUS_MAX_DUCKS);
    if (result == AuResultSuccess) result = m_ducks0.Init(0, AU_BUS_MAX_DUCKS);
    if (result == AuResultSuccess) result = m_ducks5.Init(0, AU_BUS_MAX_DUCKS);
    return result;
}

// Duck transitions stop first: their receivers are members of this bus, and the manager must not
// call them once it is gone.
CAuBus::~CAuBus() {
    StopDuckTransitions(m_ducks0);
    StopDuckTransitions(m_ducks5);
    m_ducks0.Term();
    m_ducks5.Term();
    m_duckTargets.Term();
    // The master pointers are cleared under the table lock, so a GetPrimaryMasterBus racing with
    // this destructor either sees the bus before this point or null.
    BusTable().Lock();
    const bool primary = s_pPrimaryMaster == this;
    if (primary) {
        s_pPrimaryMaster = nullptr;
        // The next bank that reads a bus starts the master busses afresh.
        s_bFirstBusRead = false;
    }
    if (s_pSecondaryMaster == this) s_pSecondaryMaster = nullptr;
    BusTable().Unlock();
    if (primary) {
        // The groups that only the unloaded banks' nodes followed go with them. A bus's last
        // release comes under the main lock (a bank's unload) or with no other thread left (the
        // engine's end); taking that lock here, inside the bus table's, would invert their order.
        if (IAuStateMembership* states = AuGetStateMembership()) states->RemoveAllStateGroups(true);
    }
    // The limiter, bus children and mixer record go last; m_pMixer is nulled so nothing reads the
    // freed record.
    CAuPlaybackLimiter::Destroy(m_pLimiter);
    m_busChildren.Term();
    if (m_pMixer) AU::MemoryMgr::Free(g_DefaultPoolId, m_pMixer);
    m_pMixer = nullptr;
}

// The reference is taken while the lock is held, so the bus cannot be destroyed between reading
// the pointer and counting it; the caller releases it.
CAuBus* CAuBus::GetPrimaryMasterBus() {
    BusTable().Lock();
    CAuBus* bus = s_pPrimaryMaster;
    if (bus) bus->AddRef();
    BusTable().Unlock();
    return bus;
}

// Same rule as GetPrimaryMasterBus.
CAuBus* CAuBus::GetSecondaryMasterBus() {
    BusTable().Lock();
    CAuBus* bus = s_pSecondaryMaster;
    if (bus) bus->AddRef();
    BusTable().Unlock();
    return bus;
}

// The pointers hold no references, so clearing them releases nothing.
void CAuBus::ClearMasterBusses() {
    BusTable().Lock();
    s_pPrimaryMaster = nullptr;
    s_pSecondaryMaster = nullptr;
    BusTable().Unlock();
}

// The first parentless bus becomes primary and marks its tree primary; the second becomes
// secondary and clears the mark; any later one changes nothing. A primary read again does not also
// become secondary.
void CAuBus::BecomeMasterIfNone() {
    BusTable().Lock();
    if (!s_pPrimaryMaster) {
        s_pPrimaryMaster = this;
        m_busFlags |= AU_BUS_PRIMARY_TREE;
    } else if (!s_pSecondaryMaster && s_pPrimaryMaster != this) {
        s_pSecondaryMaster = this;
        m_busFlags &= ~AU_BUS_PRIMARY_TREE;
    }
    BusTable().Unlock();
}

// Fields in record order: 4 skipped bytes, parent ID, properties and limits, maximum duck volume,
// duck targets, effects and mixer, override flag, game-parameter curves, states, and the extra
// owner when the bank has one.
AURESULT CAuBus::SetInitialValues(AuRecordCursor& cursor) {
    u32 parentID = 0;
    if (!cursor.Skip(4) || !cursor.Read(parentID)) return AuResultBadHeader;
    if (parentID != 0) {
        auto* parent = static_cast<CAuNodeBase*>(g_pIndex->GetNodePtrAndAddRef(parentID, true));
        if (!parent) {
            AuLog(AuLogLevel::Error, "bus %u: parent bus %u is not loaded", key, parentID);
            return AuResultFail;
        }
        // AddChild releases the child it is given whether or not it succeeds, so this reference is
        // the one it consumes.
        AddRef();
        const AURESULT added = parent->AddChild(this);
        // Balances the reference GetNodePtrAndAddRef took on the parent.
        parent->Release();
        if (added != AuResultSuccess) return added;
    } else {
        BecomeMasterIfNone();
    }

    AURESULT result = SetInitialParams(cursor);
    if (result != AuResultSuccess) return result;
    if (!cursor.Read(m_fMaxDuckVolume)) return AuResultBadHeader;
    // A maximum that is not a number falls back to AU_BUS_MIN_DUCK_DB.
    m_fMaxDuckVolume = HeldDuckDb(m_fMaxDuckVolume, AU_BUS_MIN_DUCK_DB);
    if ((result = ReadDuckTargets(cursor)) != AuResultSuccess) return result;
    if ((result = SetInitialFxParams(cursor, false)) != AuResultSuccess) return result;
    u8 overridePlugin = 0;
    if (!cursor.Read(overridePlugin)) return AuResultBadHeader;
    SetFlagsA(AU_NODE_A_OVERRIDE_PLUGIN, overridePlugin != 0);
    // Busses read their curves before their states, unlike the other nodes.
    if ((result = ReadRTPCList(cursor)) != AuResultSuccess) return result;
    if ((result = ReadStateChunk(cursor)) != AuResultSuccess) return result;
    if (AuBankHasExtraOwner() && (result = ReadExtraOwner(cursor)) != AuResultSuccess) return result;
    // The lower engine learns the volume the bank gives the bus.
    RecalcProps(0);
    return AuResultSuccess;
}

// SetFromBank advances `at` past the property bundle; the cursor is moved there before the fixed
// fields that follow.
AURESULT CAuBus::SetInitialParams(AuRecordCursor& cursor) {
    const u8* at = cursor.At();
    m_props.Term();
    const AURESULT bundle = m_props.SetFromBank(at, cursor.End());
    // A bundle cut short by the record's end is reported like any other short header.
    if (bundle == AuResultTruncatedChunk) return AuResultBadHeader;
    if (bundle != AuResultSuccess) return bundle;
    cursor.SetAt(at);
    AuClampBundle(m_props);

    u8 flags1 = 0, flags2 = 0, flags3 = 0;
    u16 maxInstances = 0;
    u32 channelConfig = 0, recoveryMs = 0;
    // Fixed layout: flags1 and flags2 (one byte each), maximum instances (two bytes), channel
    // configuration (four), flags3 (one), recovery time in ms (four).
    if (!cursor.Read(flags1) || !cursor.Read(flags2) || !cursor.Read(maxInstances) ||
        !cursor.Read(channelConfig) || !cursor.Read(flags3) || !cursor.Read(recoveryMs))
        return AuResultBadHeader;
    SetFlagsB(AU_NODE_B_BANK_BUS_FLAG3, flags1 & 1);
    SetFlagsB(AU_NODE_B_PANNER_2D, flags1 & 2);
    SetLimitOrder(flags2 & 1);
    SetLimitUseVirtual(flags2 & 2);
    SetFlagsA(AU_NODE_A_OWN_LIMIT, flags2 & 4);
    // Only the low 10 bits hold the limit, so at most 1023: a bank value of 2000 keeps 976. The
    // upper 6 bits of the limit word are kept.
    SetLimitWord(static_cast<u16>((m_uLimitWord & ~0x3FF) | (maxInstances & 0x3FF)));
    // Kept as read: the voice side refuses a configuration it cannot mix.
    m_uChannelConfig = channelConfig;
    SetFlagsB(AU_NODE_B_BANK_BUS_FLAG4, flags3 & 1);
    m_busFlags = (flags3 & 2) ? (m_busFlags | AU_BUS_DYNAMIC_RANGE) : (m_busFlags & ~AU_BUS_DYNAMIC_RANGE);
    m_bReleaseInDb = flags3 & 4;
    // A bank read again may bring other settings: the gain computer reads them anew.
    m_busFlags |= AU_BUS_DYNAMICS_CHANGED;
    // Converted once here; a later change of sample rate does not affect a bus already read.
    m_uRecoverySamples = RecoveryToSamples(recoveryMs);
    return AuResultSuccess;
}

// The count is checked against the bytes left before the old targets are cleared, so an impossible
// count leaves the earlier list as it was; a record that fails later leaves a partly filled list.
AURESULT CAuBus::ReadDuckTargets(AuRecordCursor& cursor) {
    u32 count = 0;
    if (!cursor.Read(count)) return AuResultBadHeader;
    if (count > cursor.Left() / AU_BUS_DUCK_TARGET_SIZE) return AuResultBadHeader;
    m_duckTargets.RemoveAll();
    for (u32 i = 0; i < count; ++i) {
        AuDuckTarget target{};
        u8 curve = 0, prop = 0;
        if (!cursor.Read(target.targetBusID) || !cursor.Read(target.duckDb) ||
            !cursor.Read(target.fadeOutMs) || !cursor.Read(target.fadeInMs) || !cursor.Read(curve) ||
            !cursor.Read(prop))
            return AuResultBadHeader;
        target.curve = curve;
        target.duckDb = HeldDuckDb(target.duckDb, 0.0f);
        // Any property other than Volume is ducked on the bus volume.
        target.targetProp = prop == AuPropID_Volume ? AuPropID_Volume : AuPropID_BusVolume;
        // Fails past AU_BUS_MAX_DUCKS, the capacity Init gave the array.
        if (!m_duckTargets.AddLast(target)) {
            AuLog(AuLogLevel::Error, "bus %u: duck target %u refused (at most %u)", key, i, AU_BUS_MAX_DUCKS);
            return AuResultFail;
        }
    }
    return AuResultSuccess;
}

// Each effect entry is slot, plugin ID, share-set flag and one unused byte; plugin ID 0 is passed
// over. The bypass byte is present only when there is at least one entry and is applied after all
// effects, under mask 0x1F. The mixer fields always follow; a mixer ID of 0 leaves any mixer
// already set in place.
AURESULT CAuBus::SetInitialFxParams(AuRecordCursor& cursor, bool) {
    u8 count = 0, bypass = 0;
    if (!cursor.Read(count)) return AuResultBadHeader;
    if (count > 0 && !cursor.Read(bypass)) return AuResultBadHeader;
    for (u32 i = 0; i < count; ++i) {
        u8 slot = 0, shareSet = 0, unused = 0;
        u32 pluginID = 0;
        if (!cursor.Read(slot) || !cursor.Read(pluginID) || !cursor.Read(shareSet) || !cursor.Read(unused))
            return AuResultBadHeader;
        if (pluginID == 0) continue;
        const AURESULT result = SetEffect(slot, pluginID, shareSet != 0, AU_EFFECT_STAMP_BANK);
        if (result != AuResultSuccess) return result;
    }
    if (count > 0) {
        const AURESULT result = SetBypass(bypass, 0x1F);
        if (result != AuResultSuccess) return result;
    }
    u32 mixerID = 0;
    u8 mixerShareSet = 0;
    if (!cursor.Read(mixerID) || !cursor.Read(mixerShareSet)) return AuResultBadHeader;
    if (mixerID == 0) return AuResultSuccess;
    return SetMixerPlugin(mixerID, mixerShareSet != 0, AU_EFFECT_STAMP_BANK);
}

// A bus keeps busses and other nodes in separate arrays; both count.
u32 CAuBus::ChildCount() {
    return m_nodeChildren.Count() + m_busChildren.Count();
}

// Refuses itself, a child already in the matching array, and a child that already has a bus.
AURESULT CAuBus::CanAddChild(CAuNodeBase* child) {
    if (child == this) return AuResultCannotBeOwnChild;
    if (Contains(IsBus(child) ? m_busChildren : m_nodeChildren, child)) return AuResultAlreadyAChild;
    if (child->Bus()) return AuResultChildHasParent;
    return AuResultSuccess;
}

// A bus sits under a bus only, never under a parent node, so there is nothing to record.
void CAuBus::SetParent(CAuNodeBase*) {}

// The primary-tree mark follows the parent bus and is pushed down through the bus children only
// when it changes, which ends the recursion at the first bus already in step. A null or non-bus
// parent sets only the pointer.
void CAuBus::SetBus(CAuNodeBase* bus) {
    m_pBusNode = bus;
    if (!IsBus(bus)) return;
    const u8 tree = static_cast<CAuBus*>(bus)->m_busFlags & AU_BUS_PRIMARY_TREE;
    if ((m_busFlags & AU_BUS_PRIMARY_TREE) == tree) return;
    m_busFlags = static_cast<u8>((m_busFlags & ~AU_BUS_PRIMARY_TREE) | tree);
    for (CAuNodeBase* child : m_busChildren)
        child->SetBus(this);
}

// Each child holds one reference on this bus; RemoveChild drops it.
AURESULT CAuBus::InsertChild(CAuNodeBase* child) {
    const AURESULT allowed = CanAddChild(child);
    if (allowed != AuResultSuccess) return allowed;
    if (!InsertSorted(IsBus(child) ? m_busChildren : m_nodeChildren, child)) return AuResultFail;
    AddRef();
    return AuResultSuccess;
}

// Consumes the caller's reference on the child in every case; on success the child learns its bus.
AURESULT CAuBus::AddChild(CAuNodeBase* child) {
    if (!child) return AuResultFail;
    const AURESULT result = InsertChild(child);
    if (result == AuResultSuccess) child->SetBus(this);
    child->Release();
    return result;
}

AURESULT CAuBus::AddChildByID(u32 id, bool isBus) {
    // ID 0 is refused before any lookup.
    if (id == 0) return AuResultInvalidPool;
    CAuIndexable* found = g_pIndex->GetNodePtrAndAddRef(id, isBus);
    if (!found) return AuResultIDNotFound;
    // The lookup's reference is the one AddChild consumes.
    return AddChild(static_cast<CAuNodeBase*>(found));
}

// Only the first child with that ID, if any, is removed.
void CAuBus::RemoveChildByID(u32 id, bool isBus) {
    AuArray<CAuNodeBase*>& array = isBus ? m_busChildren : m_nodeChildren;
    const u32 at = array.LowerBound(id, [](CAuNodeBase* row, u32 wanted) { return row->key < wanted; });
    if (at < array.Count() && array[at]->key == id) RemoveChild(array[at]);
}

// Changes no reference counts; callers balance them.
bool CAuBus::TakeOutChild(CAuNodeBase* child) {
    return Remove(IsBus(child) ? m_busChildren : m_nodeChildren, child);
}

// A child whose bus is another is left alone; its bus is cleared before this bus drops the
// reference the child held.
void CAuBus::RemoveChild(CAuNodeBase* child) {
    if (child->Bus() != this) return;
    child->SetBus(nullptr);
    if (TakeOutChild(child)) Release();
}

// Depth-first over node children only, each followed by its own subtree; it stops once `maximum`
// rows are filled, possibly in the middle of a subtree.
void CAuBus::GatherChildren(u32 maximum, AuChildInfo* out, u32& count, u32 depth) {
    for (CAuNodeBase* child : m_nodeChildren) {
        if (count >= maximum) return;
        // A child without a parent node has no parent ID to give: 0.
        out[count++] = AuChildInfo{child->key, child->Parent() ? child->Parent()->key : 0, depth};
        child->GatherChildren(maximum, out, count, depth + 1);
    }
}

// Only node children are told; bus children are not.
bool CAuBus::NotifyChildren(void* arg1, void* arg2, u32 arg3, u32 arg4, u32 arg5) {
    for (CAuNodeBase* child : m_nodeChildren)
        child->NotifyChildren(arg1, arg2, arg3, arg4, arg5);
    return true;
}

// Nothing runs on a bus where nothing plays or is active. The transitions are paused once here and
// the copy is flagged so that the children's handling knows it was done.
AURESULT CAuBus::ExecuteAction(const AuActionExec& exec) {
    if (!m_pActivity || (m_pActivity->playing == 0 && m_pActivity->activity == 0)) return AuResultSuccess;
    AuActionExec down = exec;
    if (exec.flags & AU_EXEC_PAUSE_TRANSITIONS) PauseTransitions(exec.kind == AuActionExec_Pause);
    down.flags |= AU_EXEC_TRANSITIONS_HANDLED;
    // A child may leave the arrays while it runs the record: indices are checked each time.
    for (u32 i = m_nodeChildren.Count(); i-- > 0;)
        if (i < m_nodeChildren.Count()) m_nodeChildren[i]->ExecuteAction(down);
    for (u32 i = m_busChildren.Count(); i-- > 0;)
        if (i < m_busChildren.Count()) m_busChildren[i]->ExecuteAction(down);
    return AuResultSuccess;
}

// Pauses this bus's transitions unless the caller already did, then runs the record on every child
// not in the exception list, walking backward with the same index check as ExecuteAction.
AURESULT CAuBus::ExecuteActionExcept(const AuActionExec& exec) {
    if (!(exec.flags & AU_EXEC_TRANSITIONS_HANDLED)) PauseTransitions(exec.kind == AuActionExec_Pause);
    for (AuArray<CAuNodeBase*>* array : {&m_nodeChildren, &m_busChildren}) {
        for (u32 i = array->Count(); i-- > 0;) {
            if (i >= array->Count()) continue;
            CAuNodeBase* child = (*array)[i];
            if (!IsExcepted(exec, child)) child->ExecuteActionExceptChecked(exec);
        }
    }
    return AuResultSuccess;
}

// A bus reached from a parent is handled the same way as one called directly.
AURESULT CAuBus::ExecuteActionExceptChecked(const AuActionExec& exec) {
    return ExecuteActionExcept(exec);
}

// Goes to the bus children when there are any, otherwise to the node children, never both; the
// first failure stops the walk.
AURESULT CAuBus::PlayToEnd(CAuRegisteredObj* gameObj, u32 value, AuPlayingID playingID) {
    AuArray<CAuNodeBase*>& children = m_busChildren.Count() > 0 ? m_busChildren : m_nodeChildren;
    for (u32 i = 0; i < children.Count(); ++i) {
        const AURESULT result = children[i]->PlayToEnd(gameObj, value, playingID);
        if (result != AuResultSuccess) return result;
    }
    return AuResultSuccess;
}

// A bus-volume change on a bus that mixes on its own goes to the lower engine as an offset and
// goes no further. Other changes matter only while the bus plays or is active.
void CAuBus::ParamNotification(const AuParamChange& change) {
    if (change.target == AuPropID_BusVolume && MixesOnItsOwn()) {
        if (IAuBusOps* ops = AuBusOpsSeam::Get()) ops->OffsetBusVolume(key, change.value);
        return;
    }
    if (!m_pActivity || (m_pActivity->playing == 0 && m_pActivity->activity == 0)) return;
    switch (change.target) {
    case AuPropID_Volume:
    case AuPropID_BusVolume:
        (change.target == AuPropID_Volume ? m_fAccumVoiceVolume : m_fFoldedBusVolume) += change.value;
        for (CAuNodeBase* child : m_pActivity->activeChildren)
            if (IsBus(child)) child->ParamNotification(change);
        return;
    case 33:
        // The release is a dynamic-range setting too: the gain computer reads it again.
        m_busFlags |= AU_BUS_VOLUME_SENT | AU_BUS_DYNAMICS_CHANGED;
        return;
    case 32:
    case 34:
        m_busFlags |= AU_BUS_DYNAMICS_CHANGED;
        return;
    default:
        for (CAuNodeBase* child : m_pActivity->activeChildren)
            child->ParamNotification(change);
        return;
    }
}

// Level changes reach only the children in the activity block.
void CAuBus::LevelNotificationForObject(f32 level, CAuRegisteredObj* gameObj, const void* owner) {
    if (!m_pActivity) return;
    for (CAuNodeBase* child : m_pActivity->activeChildren)
        child->LevelNotificationForObject(level, gameObj, owner);
}

void CAuBus::LevelNotification(f32 level, const void* owner) {
    if (!m_pActivity) return;
    for (CAuNodeBase* child : m_pActivity->activeChildren)
        child->LevelNotification(level, owner);
}

// A bus without a parent bus sends nothing to the lower engine.
void CAuBus::SetBusValue(f32 value, u32 target, CAuRegisteredObj*, bool) {
    if (!m_pBusNode) return;
    if (IAuBusOps* ops = AuBusOpsSeam::Get()) ops->SetBusProperty(key, value, target);
}

void CAuBus::RecalcNotification() {
    if (!m_pActivity) return;
    for (CAuNodeBase* child : m_pActivity->activeChildren)
        child->RecalcNotification();
}

void CAuBus::BypassNotification(u32 bits, u32 mask, CAuRegisteredObj*, bool) {
    if (IAuBusOps* ops = AuBusOpsSeam::Get()) ops->BypassBusEffects(key, bits, mask);
}

// Rebuilds every bypass bit, not just the one that changed: a slot driven by a curve is bypassed
// when its value is not 0, otherwise the bank's bit counts. For example, slot 1 at 1.0 by curve
// and slot 3 bypassed by the bank give 0b1010.
void CAuBus::RTPCTargetChanged(u32 target) {
    if (target < AuTarget_BypassSlot0 || target > AuTarget_BypassAll) return;
    u32 bits = 0;
    for (u32 slot = 0; slot < AU_NODE_EFFECT_SLOTS; ++slot) {
        const u32 slotTarget = AuTarget_BypassSlot0 + slot;
        const bool bypassed = HasRTPC(slotTarget) ? GetRTPCValue(slotTarget, nullptr) != 0.0f
                                                  : m_pEffects && (m_pEffects->bypassBits >> slot & 1);
        if (bypassed) bits |= 1u << slot;
    }
    if (GetBypassAllFx(nullptr)) bits |= AU_NODE_BYPASS_ALL;
    BypassNotification(bits, 0x1F, nullptr, false);
}

// A pass-through bus hands the question to the bus above.
CAuNodeBase* CAuBus::GetMixingBus() {
    return MixesOnItsOwn() ? this : CAuBusBase::GetMixingBus();
}

// A bus with its own limit is where limits are counted for what plays below it.
CAuNodeBase* CAuBus::GetOutputBus() {
    return (m_flagsA & AU_NODE_A_OWN_LIMIT) ? this : CAuBusBase::GetOutputBus();
}

void CAuBus::EffectChanged(u32 slot) {
    if (IAuBusOps* ops = AuBusOpsSeam::Get()) ops->UpdateBusEffect(key, slot);
}

// The play is counted by the first bus up the chain that has its own limit, or by the top bus;
// once a record names its bus, only that bus counts it again.
bool CAuBus::CountsLimit(const AuPlayCountRecord* record) const {
    // A record that counted the play here may come back for its end.
    return record && ((m_flagsA & AU_NODE_A_OWN_LIMIT) || !m_pBusNode) &&
           (!record->pLimitedAt || record->pLimitedAt == this);
}

// Without an activity block the play is still passed up, but the result is AuResultNoMemory; the
// first play registers the bus with its parents. A failure from above outweighs a refusal to play
// virtual. The first play starts the ducking of the target busses.
AURESULT CAuBus::IncrementPlayCount(void* counter) {
    auto* record = static_cast<AuPlayCountRecord*>(counter);
    // Without memory for its own count the bus still passes the play up, as the undo of a
    // refused count walks every bus above.
    AuActivityBlock* block = EnsureActivity();
    if (block) ++block->playing;
    // Joins its parent bus's active children, so that a level change above reaches what plays.
    const bool joined = block && (block->playing != 1 || RegisterActivity(AU_ACTIVITY_TO_BOTH));
    AURESULT result = AuResultSuccess;
    if (CountsLimit(record)) {
        record->pLimitedAt = this;
        if (block) {
            ++block->limited;
            result = CountLimited(*block, *record);
        }
    }
    for (CAuNodeBase* above : {m_pBusNode, GetExtraOwner()}) {
        if (!above) continue;
        // A refusal to play virtual is passed up unless a failure came first.
        const AURESULT r = above->IncrementPlayCount(counter);
        if (r == AuResultLimiterRefusedUseVirtual) {
            if (result == AuResultSuccess) result = r;
        } else if (r != AuResultSuccess) {
            result = r;
        }
    }
    if (block && block->playing == 1) {
        SetDuckState(AuDuckState_Ducking);
        UpdateDuckTargets();
    }
    return joined ? result : AuResultNoMemory;
}

// The limiter is made on the first counted play. Virtual plays do not count: with a limit of 4, 6
// limited and 1 virtual, 5 count, so the limit is applied unless the record already had one
// instance removed. A victim that gave way under this output bus adds to record.removed, which
// later comparisons allow for.
AURESULT CAuBus::CountLimited(AuActivityBlock& block, AuPlayCountRecord& record) {
    if (!m_pLimiter) {
        m_pLimiter =
            CAuPlaybackLimiter::Create(AU_LIMITER_KIND_2, block.limit, m_flagsA & AU_NODE_A_LIMIT_ORDER,
                                       m_flagsA & AU_NODE_A_USE_VIRTUAL);
        if (!m_pLimiter) return AuResultNoMemory;
    }
    record.pBusLimiter = m_pLimiter;
    const u32 counted = block.limited > block.virtualCount ? block.limited - block.virtualCount : 0u;
    if (block.limit == 0 || !g_pPlaybackLimits || counted <= u32{block.limit} + record.removed)
        return AuResultSuccess;
    CAuPlaybackInstance* victim = nullptr;
    const AURESULT result =
        g_pPlaybackLimits->ApplyPlaybackLimit(*m_pLimiter, block.limit, record.priority, nullptr,
                                              block.orderFlag != 0, block.useVirtual != 0, victim);
    if (AuGaveWayUnder(victim, GetOutputBus())) ++record.removed;
    return result;
}

// The counts are lowered before the buses above see the end. On the last play the ducking recovers
// over the recovery time if there is one, there are targets and the bus was ducking; otherwise it
// goes straight to idle.
void CAuBus::DecrementPlayCount(void* counter) {
    auto* record = static_cast<AuPlayCountRecord*>(counter);
    if (m_pActivity && m_pActivity->playing > 0) --m_pActivity->playing;
    if (CountsLimit(record)) {
        record->pLimitedAt = this;
        if (m_pActivity && m_pActivity->limited > 0) --m_pActivity->limited;
        // The instances leave the list when they end, before their count goes.
        if (m_pLimiter && m_pLimiter->Count() == 0 && (!m_pActivity || m_pActivity->limited == 0))
            CAuPlaybackLimiter::Destroy(m_pLimiter);
    }
    for (CAuNodeBase* above : {m_pBusNode, GetExtraOwner()})
        if (above) above->DecrementPlayCount(counter);
    if (m_pActivity && m_pActivity->playing == 0) {
        // UpdateDuckTargets below runs either way: in Recovering it holds the targets where they
        // are, and in Idle it fades them back.
        if (m_uRecoverySamples > 0 && m_duckTargets.Count() > 0 && DuckState() == AuDuckState_Ducking) {
            SetDuckState(AuDuckState_Recovering);
            ScheduleRecovery();
        } else {
            SetDuckState(AuDuckState_Idle);
        }
        UpdateDuckTargets();
    }
    // The activity block goes once nothing in it is counted.
    FreeActivityIfEmpty();
}

// Virtual plays are counted at the same bus that counts the limit, so CountLimited can leave them
// out.
void CAuBus::IncrementVirtualCount(void* counter) {
    auto* record = static_cast<AuPlayCountRecord*>(counter);
    AuActivityBlock* block = EnsureActivity();
    if (block && CountsLimit(record)) {
        record->pLimitedAt = this;
        ++block->virtualCount;
    }
    for (CAuNodeBase* above : {m_pBusNode, GetExtraOwner()})
        if (above) above->IncrementVirtualCount(counter);
}

void CAuBus::DecrementVirtualCount(void* counter) {
    auto* record = static_cast<AuPlayCountRecord*>(counter);
    if (m_pActivity && CountsLimit(record)) {
        record->pLimitedAt = this;
        if (m_pActivity->virtualCount > 0) --m_pActivity->virtualCount;
    }
    for (CAuNodeBase* above : {m_pBusNode, GetExtraOwner()})
        if (above) above->DecrementVirtualCount(counter);
    FreeActivityIfEmpty();
}

// The argument is not used: a bus always forwards activity to both its parents.
bool CAuBus::IncrementActivityCount(u32) {
    return CAuBusBase::IncrementActivityCount(AU_ACTIVITY_TO_BOTH);
}

void CAuBus::DecrementActivityCount(u32) {
    CAuBusBase::DecrementActivityCount(AU_ACTIVITY_TO_BOTH);
}

// A bus that has just become active refreshes its cached sums so that its children start from
// current values.
bool CAuBus::RegisterActivity(u32 forward) {
    const bool registered = CAuBusBase::RegisterActivity(forward);
    RefreshAccumulatedProps();
    return registered;
}

// On a failure the children already prepared are unprepared in reverse; the child that failed is
// not.
AURESULT CAuBus::PrepareData() {
    for (u32 i = 0; i < m_nodeChildren.Count(); ++i) {
        const AURESULT result = m_nodeChildren[i]->PrepareData();
        if (result == AuResultSuccess) continue;
        while (i-- > 0)
            m_nodeChildren[i]->UnPrepareData();
        return result;
    }
    return AuResultSuccess;
}

void CAuBus::UnPrepareData() {
    for (CAuNodeBase* child : m_nodeChildren)
        child->UnPrepareData();
}

void CAuBus::GetAccumulatedValues(AuAccumulatedValues& values, CAuRegisteredObj* gameObj) {
    // Voices take properties 0 and 5 of their busses from the accumulated bus values. The busses
    // above see the narrowed selection; the caller gets its own back.
    const u32 asked = values.mask;
    values.mask &= ~(1u | 16u);
    AddStateValues(values);
    const auto wanted = [&values](u8 prop) { return (values.mask & (1u << (prop - 1))) != 0; };
    // Only properties 2 to 4 are added here on each bus, as bank value plus curve value and then
    // run-time value; the walk up the parent chain adds the rest.
    for (u8 prop = 2; prop <= 4; ++prop) {
        if (!wanted(prop)) continue;
        f32 value = GetPropFloat(prop);
        if (HasRTPC(prop)) value += GetRTPCValue(prop, gameObj);
        values.values[prop] += value;
    }
    if (m_pModifiedValues) {
        for (u8 prop = 2; prop <= 4; ++prop)
            if (wanted(prop)) values.values[prop] += m_pModifiedValues->GetValue(prop);
        // A muted bus reaches the instances that start below it through their mute list.
        const f32 level = m_pModifiedValues->GetValue(AuPropID_Level);
        // The level is recorded only when it is not 1.0, so an unmuted bus leaves no entry.
        if (level != 1.0f) values.SetLevel(this, level);
    }
    if (m_pBusNode) m_pBusNode->GetAccumulatedValues(values, gameObj);
    values.mask = asked;
}

// Volumes are sent as the difference from the current value: from -6 to -3 notifies +3. An equal
// value neither notifies nor stores.
AURESULT CAuBus::SetAuProp(u8 id, f32 value, u32 arg1, u32 arg2) {
    if (id >= AuPropID_DynamicThreshold && id <= AuPropID_DynamicRelease)
        m_busFlags |= AU_BUS_DYNAMICS_CHANGED;
    // Properties above the positioning range, and those between bus volume and positioning, are
    // handled by the base class.
    if (id > AuPropID_Positioning3 || (id > AuPropID_BusVolume && id < AuPropID_Positioning1))
        return CAuBusBase::SetAuProp(id, value, arg1, arg2);
    const f32 current = GetPropFloat(id);
    if (current == value) return AuResultSuccess;
    const AuPropInfo* info = AuGetPropInfo(id);
    if (id <= AuPropID_BusVolume)
        NotifyParamChange(info->target, value - current, AuRTPCKey{}, false, true);
    else
        ForwardParam(value, info->target, nullptr, false);
    AuPropValue stored;
    stored.f = value;
    return m_props.SetValue(id, stored) == AuResultSuccess ? AuResultSuccess : AuResultFail;
}

AURESULT CAuBus::SetValueFromAction(u8 id, f32 value, CAuRegisteredObj*, i32 fadeMs,
                                    AuCurveInterpolation curve, u32 mode) {
    // A bus mixes every game object: its run-time values are those of object 0.
    CAuModifiedValues* holder = GetModifiedValues(nullptr);
    if (!holder) return AuResultFail;
    return holder->SetValueWithFade(id, value, fadeMs, curve, mode);
}

// Nothing happens when there are no run-time values or the property already rests at 0.
AURESULT CAuBus::ResetValueFromAction(u8 id, CAuRegisteredObj* gameObj, i32 fadeMs,
                                      AuCurveInterpolation curve) {
    if (!m_pModifiedValues || m_pModifiedValues->RestsAt(id, 0.0f)) return AuResultSuccess;
    return SetValueFromAction(id, 0.0f, gameObj, fadeMs, curve, 0);
}

// A mute for one game object is accepted but does nothing: a bus is muted for every object or
// none.
AURESULT CAuBus::MuteFromAction(CAuRegisteredObj* gameObj, i32 fadeMs, AuCurveInterpolation curve) {
    if (gameObj) return AuResultSuccess;
    CAuModifiedValues* holder = GetModifiedValues(nullptr);
    if (!holder) return AuResultFail;
    return holder->SetValueWithFade(AuPropID_Level, 0.0f, fadeMs, curve, 0);
}

AURESULT CAuBus::UnmuteFromAction(CAuRegisteredObj* gameObj, i32 fadeMs, AuCurveInterpolation curve) {
    if (gameObj || !m_pModifiedValues || m_pModifiedValues->RestsAt(AuPropID_Level, 1.0f))
        return AuResultSuccess;
    return m_pModifiedValues->SetValueWithFade(AuPropID_Level, 1.0f, fadeMs, curve, 0);
}

AURESULT CAuBus::UnmuteAllFromAction(i32 fadeMs, AuCurveInterpolation curve) {
    return UnmuteFromAction(nullptr, fadeMs, curve);
}

// A bus that mixes on its own sends its full bus volume, then every bus rebuilds its cached sums
// before the active children recompute theirs.
void CAuBus::RecalcProps(u32 arg) noexcept {
    if (MixesOnItsOwn()) {
        if (IAuBusOps* ops = AuBusOpsSeam::Get())
            ops->SetBusVolume(key, GetAccumulatedProp(0, AuPropID_BusVolume));
        m_busFlags |= AU_BUS_VOLUME_SENT;
    }
    m_busFlags &= ~AU_BUS_ACCUMULATED_VALID;
    RefreshAccumulatedProps();
    if (!m_pActivity) return;
    for (CAuNodeBase* child : m_pActivity->activeChildren)
        child->RecalcProps(arg);
}

// A per-object limit is ignored. A curve cannot impose a limit on a bus whose bank gives none (0),
// and a curve's value never overwrites the bank limit kept in the limit word.
void CAuBus::SetMaxNumInstances(u16 limit, CAuRegisteredObj* gameObj, const CAuRTPCFilter*, bool fromCurve) {
    if (gameObj) return;
    if (fromCurve && (m_uLimitWord & 0x3FF) == 0) return;
    if (m_pActivity) m_pActivity->limit = limit;
    if (m_pLimiter) m_pLimiter->SetMaximum(limit);
    if (!fromCurve) SetLimitWord(static_cast<u16>((m_uLimitWord & ~0x3FF) | (limit & 0x3FF)));
}

AURESULT CAuBus::SetMixerPlugin(u32 pluginID, bool shareSet) {
    return SetMixerPlugin(pluginID, shareSet, AU_EFFECT_STAMP_API);
}

// A call whose stamp is lower than the stored one is ignored, so API and bank settings do not undo
// each other out of order. Clearing the plug-in frees the record, stamp and all, so a later call
// with any stamp is accepted.
AURESULT CAuBus::SetMixerPlugin(u32 pluginID, bool shareSet, i32 stamp) {
    if (!m_pMixer) {
        if (pluginID == 0) return AuResultSuccess;
        m_pMixer = static_cast<AuBusMixer*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuBusMixer)));
        if (!m_pMixer) return AuResultFail;
        *m_pMixer = AuBusMixer{0, 0, 1};
    }
    if (stamp < m_pMixer->stamp) return AuResultSuccess;
    m_pMixer->stamp = stamp;
    const u8 share = shareSet ? 1 : 0;
    if (m_pMixer->pluginID == pluginID && m_pMixer->bShareSet == share) return AuResultSuccess;
    m_pMixer->pluginID = pluginID;
    m_pMixer->bShareSet = share;
    // What plays through the bus was mixed by the old plug-in.
    StopAll();
    if (pluginID == 0) {
        AU::MemoryMgr::Free(g_DefaultPoolId, m_pMixer);
        m_pMixer = nullptr;
    }
    return AuResultSuccess;
}

// Returns early when nothing changes; otherwise the flag, the activity block and the limiter are
// kept in step.
void CAuBus::SetLimitOrder(bool orderFlag) {
    if (((m_flagsA & AU_NODE_A_LIMIT_ORDER) != 0) == orderFlag) return;
    SetFlagsA(AU_NODE_A_LIMIT_ORDER, orderFlag);
    if (m_pActivity) m_pActivity->orderFlag = orderFlag ? 1 : 0;
    if (m_pLimiter) m_pLimiter->SetOrderFlag(orderFlag);
}

// Unlike SetLimitOrder, it always writes all three.
void CAuBus::SetLimitUseVirtual(bool useVirtual) {
    SetFlagsA(AU_NODE_A_USE_VIRTUAL, useVirtual);
    if (m_pActivity) m_pActivity->useVirtual = useVirtual ? 1 : 0;
    if (m_pLimiter) m_pLimiter->SetUseVirtual(useVirtual);
}

void CAuBus::StopAll() {
    Stop(nullptr, 0, 0, AuCurveInterpolation_Linear);
}

void CAuBus::SetFxBypassBits(u8 bits, u8 mask) {
    if (m_pModifiedValues) m_pModifiedValues->SetBypassBits(bits, mask);
}

// Bypass comes from a curve first, then from the run-time values, then from the bank's bits;
// without settings for the slot io is left with nothing more.
void CAuBus::GetFx(u32 slot, AuEffectRecord& io, CAuRegisteredObj* gameObj) {
    FindFxSettings(slot, io);
    if (!io.pSettings) return;
    const u32 target = AuTarget_BypassSlot0 + slot;
    if (HasRTPC(target))
        io.bBypass = GetRTPCValue(target, gameObj) != 0.0f;
    else if (m_pModifiedValues)
        io.bBypass = (m_pModifiedValues->BypassBits() >> slot) & 1;
    else
        io.bBypass = (m_pEffects->bypassBits >> slot) & 1;
}

u32 CAuBus::GetFxMediaID(u32 slot, u32 index) {
    return FindFxMediaID(slot, index);
}

// Same order of sources as GetFx, for the bypass-all bit.
bool CAuBus::GetBypassAllFx(CAuRegisteredObj* gameObj) {
    if (HasRTPC(AuTarget_BypassAll)) return GetRTPCValue(AuTarget_BypassAll, gameObj) != 0.0f;
    if (m_pModifiedValues) return (m_pModifiedValues->BypassBits() & AU_NODE_BYPASS_ALL) != 0;
    return m_pEffects && (m_pEffects->bypassBits & AU_NODE_BYPASS_ALL);
}

void CAuBus::ForwardParam(f32 value, u32 target, CAuRegisteredObj* gameObj, bool flag) {
    if (m_flagsB & AU_NODE_B_BANK_BUS_FLAG3) SetBusValue(value, target, gameObj, flag);
}

// Made on first use; the game object is not used, as every object shares the bus's values.
CAuModifiedValues* CAuBus::GetModifiedValues(CAuRegisteredObj*) {
    if (!m_pModifiedValues) m_pModifiedValues = CreateModifiedValues(nullptr);
    return m_pModifiedValues;
}

// Whatever io held is released and replaced by a new reference, or by null without a mixer. The
// share-set flag picks which of the two plug-in settings tables is searched.
void CAuBus::GetAttachedPluginSettings(CAuIndexable*& io) {
    CAuIndexable* found = nullptr;
    if (m_pMixer && m_pMixer->pluginID != 0)
        found = g_pIndex->GetPtrAndAddRef(
            m_pMixer->bShareSet ? AuIndexPluginSettings18 : AuIndexPluginSettings19, m_pMixer->pluginID);
    if (io) io->Release();
    io = found;
}

// Any one of these makes the bus mix on its own; a bus with none passes its audio up, and its bus
// volume folds into its voices.
bool CAuBus::MixesOnItsOwn() {
    if (m_pEffects)
        for (const AuEffectSlot& slot : m_pEffects->slots)
            if (slot.pluginID != 0) return true;
    return Category() == AuNodeCategory_BusType20 || m_uChannelConfig != 0 ||
           (m_flagsB & (AU_NODE_B_BANK_BUS_FLAG3 | AU_NODE_B_BANK_BUS_FLAG4)) || !m_pBusNode || m_pMixer ||
           // Its gain computer works on its own mix.
           (m_busFlags & AU_BUS_DYNAMIC_RANGE);
}

f32 CAuBus::GetAccumulatedProp(u32 mode, u8 prop) {
    // The two sums the voices read: once per bus in the mixer's pass, each parent's too.
    const u32 pass = g_uAuBusValuesPass;
    const bool busVolume = mode == 0 && prop == AuPropID_BusVolume;
    const bool voiceVolume = mode == 1 && prop == AuPropID_Volume;
    // A pass of 0 turns caching off. In pass 7 the first call walks and stores; the next call in
    // pass 7 returns the stored sum; pass 8 walks again.
    if (pass && busVolume && m_uBusVolumePass == pass) return m_fPassBusVolume;
    if (pass && voiceVolume && m_uVoiceVolumePass == pass) return m_fPassVoiceVolume;
    const f32 value = WalkAccumulatedProp(mode, prop);
    if (pass && busVolume) {
        m_uBusVolumePass = pass;
        m_fPassBusVolume = value;
    } else if (pass && voiceVolume) {
        m_uVoiceVolumePass = pass;
        m_fPassVoiceVolume = value;
    }
    return value;
}

// Adds the state offset, bank value, curve value, run-time value and duck level of this bus, then
// the parent's sum. Voice volume always adds the parent's. Bus volume adds it only while the
// parent passes through: a bus at -3 under a pass-through -2 under a mixing -6 gives -5.
f32 CAuBus::WalkAccumulatedProp(u32 mode, u8 prop) {
    AuAccumulatedValues states;
    states.mask = prop == AuPropID_Volume ? 1u : 16u;
    AddStateValues(states);
    f32 value = states.values[prop == AuPropID_Volume ? 0 : 5];
    value += GetPropFloat(prop);
    if (HasRTPC(TargetOf(prop))) value += GetRTPCValue(TargetOf(prop), nullptr);
    if (m_pModifiedValues) value += m_pModifiedValues->GetValue(prop);
    value += GetDuckedVolume(prop);
    if (IsBus(m_pBusNode)) {
        auto* parent = static_cast<CAuBus*>(m_pBusNode);
        if (mode == 1 || !parent->MixesOnItsOwn()) value += parent->GetAccumulatedProp(mode, prop);
    }
    return value;
}

void CAuBus::RefreshAccumulatedProps() {
    // A bus that mixes on its own applies its bus volume in its mix, so nothing folds into its
    // voices.
    m_fFoldedBusVolume = MixesOnItsOwn() ? 0.0f : GetAccumulatedProp(0, AuPropID_BusVolume);
    m_fAccumVoiceVolume = GetAccumulatedProp(1, AuPropID_Volume);
    m_busFlags |= AU_BUS_ACCUMULATED_VALID;
}

// With no duck entries the result is max(0, maximum). Otherwise the entries are summed and floored
// at the maximum duck volume: entries of -6 and -8 under a maximum of -10 give -10, not -14.
f32 CAuBus::GetDuckedVolume(u8 prop) const {
    const DuckList& list = Ducks(prop);
    if (list.IsEmpty()) return std::max(0.0f, m_fMaxDuckVolume);
    f32 sum = 0.0f;
    // ForEach is non-const; the lambda only reads.
    const_cast<DuckList&>(list).ForEach([&sum](const AuDuckEntry& entry) { sum += entry.value; });
    return std::max(sum, m_fMaxDuckVolume);
}

void CAuBus::SetMeterGameParameter(f32 level) {
    // Property 29 names the game parameter and 0 means none; 30 and 31 bound the level. An upper
    // bound below the lower one is taken as the lower one.
    const u32 paramID = GetPropWord(29);
    if (paramID == 0 || !g_pRTPCMgr) return;
    const f32 lower = GetPropFloat(30);
    const f32 upper = GetPropFloat(31);
    g_pRTPCMgr->SetRTPCImmediate(paramID, std::clamp(level, lower, std::max(lower, upper)), AuRTPCKey{});
}

void CAuBus::SetDuckState(AuDuckState state) {
    // The duck state sits in the bits above bit 0 of m_busFlags.
    m_busFlags = static_cast<u8>((m_busFlags & ~AU_BUS_DUCK_STATE_MASK) | (state << 1));
}

// The first entry in the property's list from that ducking bus; the lists hold at most one per
// bus, as FadeDuck adds one only when none is found.
AuDuckEntry* CAuBus::FindDuck(u8 prop, u32 duckingBusID) {
    AuDuckEntry* found = nullptr;
    Ducks(prop).ForEach([&found, duckingBusID](AuDuckEntry& entry) {
        if (!found && entry.duckingBusID == duckingBusID) found = &entry;
    });
    return found;
}

// Missing target busses are passed over. Idle fades existing entries back to 0 over the fade-in
// time; Ducking fades to the target's level over the fade-out time, adding an entry if needed;
// Recovering freezes the entry where it is.
void CAuBus::UpdateDuckTargets() {
    const AuDuckState state = DuckState();
    m_duckTargets.ForEach([this, state](const AuDuckTarget& target) {
        auto* bus = static_cast<CAuBus*>(g_pIndex->GetNodePtrAndAddRef(target.targetBusID, true));
        if (!bus) return;
        const u8 prop = static_cast<u8>(target.targetProp);
        const auto curve = static_cast<AuCurveInterpolation>(target.curve);
        switch (state) {
        case AuDuckState_Idle:
            bus->FadeDuck(prop, key, 0.0f, target.fadeInMs, curve, false);
            break;
        case AuDuckState_Ducking:
            bus->FadeDuck(prop, key, target.duckDb, target.fadeOutMs, curve, true);
            break;
        case AuDuckState_Recovering:
            bus->HoldDuck(prop, key);
            break;
        }
        bus->Release();
    });
}

// A running transition is retargeted in place. Otherwise an unchanged value does nothing, and a
// zero fade or no transition manager sets the value at once. The fade time is clamped to INT_MAX
// before the signed conversion.
void CAuBus::FadeDuck(u8 prop, u32 duckingBusID, f32 target, u32 ms, AuCurveInterpolation curve,
                      bool create) {
    AuDuckEntry* entry = FindDuck(prop, duckingBusID);
    if (!entry) {
        if (!create) return;
        entry = Ducks(prop).AddLast(AuDuckEntry{duckingBusID, nullptr, 0.0f});
        if (!entry) {
            AuLog(AuLogLevel::Warning, "bus %u: duck list full, bus %u does not duck it", key, duckingBusID);
            return;
        }
    }
    const i32 fadeMs = static_cast<i32>(std::min<u32>(ms, INT_MAX));
    if (entry->pTransition && g_pTransitionMgr) {
        g_pTransitionMgr->ChangeParameter(entry->pTransition, duckingBusID, target, fadeMs, curve, 0);
        return;
    }
    if (entry->value == target) return;
    if (!g_pTransitionMgr || fadeMs == 0) {
        SetDuckValue(prop, *entry, target);
        return;
    }
    AuTransitionParams params;
    params.pTarget = prop == AuPropID_Volume ? static_cast<IAuTransitionTarget*>(&m_receiver0) : &m_receiver5;
    params.uTargetKey = duckingBusID;
    params.fStartValue = entry->value;
    params.fTargetValue = target;
    params.lDurationMs = fadeMs;
    params.eCurve = curve;
    // Without a record the manager has already delivered the target with done.
    entry->pTransition = g_pTransitionMgr->AddTransition(params, true);
}

// Retargets the running transition to its current value with no duration, which freezes it; an
// entry not in transition is already still.
void CAuBus::HoldDuck(u8 prop, u32 duckingBusID) {
    AuDuckEntry* entry = FindDuck(prop, duckingBusID);
    if (!entry || !entry->pTransition || !g_pTransitionMgr) return;
    g_pTransitionMgr->ChangeParameter(entry->pTransition, duckingBusID, entry->value, 0,
                                      AuCurveInterpolation_Linear, 0);
}

// Only a change in the summed, floored total is notified: under a maximum of -10 with a sum
// already at -14, moving an entry further down notifies nothing.
void CAuBus::SetDuckValue(u8 prop, AuDuckEntry& entry, f32 value) {
    const f32 before = GetDuckedVolume(prop);
    entry.value = value;
    const f32 after = GetDuckedVolume(prop);
    if (after != before) NotifyParamChange(TargetOf(prop), after - before, AuRTPCKey{}, false, true);
}

// The transition pointer is cleared before the value is set, so a FadeDuck from inside the
// notification starts a new transition instead of retargeting a finished one.
void CAuBus::DuckReceiver::TransUpdateValue(u32 targetKey, f32 value, bool done) noexcept {
    AuDuckEntry* entry = m_bus.FindDuck(m_prop, targetKey);
    if (!entry) return;
    if (done) entry->pTransition = nullptr;
    m_bus.SetDuckValue(m_prop, *entry, value);
}

// The receiver matching the list is the one the manager knows the transitions by.
void CAuBus::StopDuckTransitions(DuckList& list) {
    IAuTransitionTarget* receiver =
        &list == &m_ducks0 ? static_cast<IAuTransitionTarget*>(&m_receiver0) : &m_receiver5;
    list.ForEach([receiver](AuDuckEntry& entry) {
        if (entry.pTransition && g_pTransitionMgr)
            g_pTransitionMgr->RemoveTransitionUser(entry.pTransition, receiver);
        entry.pTransition = nullptr;
    });
}

// Recovery ends through a delayed bus action whose delay is the recovery time in samples. The
// action's own reference is released whether or not it was queued.
void CAuBus::ScheduleRecovery() {
    AURESULT result = AuResultFail;
    CAuActionBusDelayed* action = CAuActionBusDelayed::Create(key, m_uRecoverySamples);
    if (action && g_pAudioMgr) {
        // The manager takes its own reference on the action and owns the record.
        CAuPendingAction* record = CAuPendingAction::Create(action, nullptr, AuCustomPlayParams{}, 0);
        if (record) result = g_pAudioMgr->EnqueueOrExecute(record);
    }
    if (action) action->Release();
    if (result == AuResultSuccess) return;
    // Rather than stay ducked for good.
    AuLog(AuLogLevel::Warning, "bus %u: recovery could not be scheduled; it recovers at once", key);
    // The caller's UpdateDuckTargets then sees Idle and fades the targets back at once.
    SetDuckState(AuDuckState_Idle);
}

// A new play during recovery sets Ducking, so the delayed action then does nothing.
void CAuBus::EndRecovery() {
    if (DuckState() != AuDuckState_Recovering) return;
    SetDuckState(AuDuckState_Idle);
    UpdateDuckTargets();
}

// The one-pointer cell for the extra owner is allocated before Init. The first default bus created
// while none is set becomes the default; a failure of either the cell or Init releases the bus.
CAuDefaultBus* CAuDefaultBus::Create(u32 id) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuDefaultBus));
    if (!memory) return nullptr;
    auto* bus = new (memory) CAuDefaultBus(id);
    bus->m_pExtraOwner =
        static_cast<CAuNodeBase**>(AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuNodeBase*)));
    if (bus->m_pExtraOwner) *bus->m_pExtraOwner = nullptr;
    // Flag first: the table lock below and the bus's own release must both find the bus table.
    bus->SetFlagsB(AU_NODE_B_IS_BUS, true);
    BusTable().Lock();
    if (!s_pDefaultBus) s_pDefaultBus = bus;
    BusTable().Unlock();
    if (!bus->m_pExtraOwner || bus->Init() != AuResultSuccess) {
        bus->Release();
        return nullptr;
    }
    return bus;
}

CAuDefaultBus* CAuDefaultBus::GetDefaultBus() {
    BusTable().Lock();
    CAuDefaultBus* bus = s_pDefaultBus;
    if (bus) bus->AddRef();
    BusTable().Unlock();
    return bus;
}

// Leaves no default bus set; the caller owns the returned reference.
CAuDefaultBus* CAuDefaultBus::TakeDefaultBus() {
    BusTable().Lock();
    CAuDefaultBus* bus = s_pDefaultBus;
    s_pDefaultBus = nullptr;
    if (bus) bus->AddRef();
    BusTable().Unlock();
    return bus;
}

// Sets the pointer without taking a reference, like Create; it does nothing when a default bus is
// already set or the argument is null.
void CAuDefaultBus::SetDefaultBusIfNone(CAuDefaultBus* bus) {
    BusTable().Lock();
    if (!s_pDefaultBus && bus) s_pDefaultBus = bus;
    BusTable().Unlock();
}

CAuDefaultBus::~CAuDefaultBus() {
    BusTable().Lock();
    if (s_pDefaultBus == this) s_pDefaultBus = nullptr;
    BusTable().Unlock();
}

// Unlike a plain bus, it takes a child that already has a bus: it owns the child through the
// child's extra owner, not its bus.
AURESULT CAuDefaultBus::CanAddChild(CAuNodeBase* child) {
    if (child == this) return AuResultCannotBeOwnChild;
    if (Contains(IsBus(child) ? m_busChildren : m_nodeChildren, child)) return AuResultAlreadyAChild;
    return AuResultSuccess;
}

AURESULT CAuDefaultBus::AddChild(CAuNodeBase* child) {
    if (!child) return AuResultFail;
    AURESULT result = InsertChild(child);
    if (result == AuResultSuccess) {
        // If the child refuses the extra owner, the child is taken back out and the reference it
        // held on this bus is dropped.
        result = child->SetExtraOwner(this);
        if (result != AuResultSuccess && TakeOutChild(child)) Release();
    }
    child->Release();
    return result;
}

void CAuDefaultBus::RemoveChild(CAuNodeBase* child) {
    // A child being destroyed has cleared its cell already; one owned elsewhere stays there.
    CAuNodeBase* owner = child->GetExtraOwner();
    if (owner && owner != this) return;
    if (!TakeOutChild(child)) return;
    // The owner cell is cleared only when this bus was in it.
    if (owner) child->SetExtraOwner(nullptr);
    Release();
}

void CAuDefaultBus::NotifyParamChange(u32 target, f32 value, const AuRTPCKey& key, bool flag, bool delta) {
    // The motion tree carries the audio volumes as its own two targets.
    if (target == AuTarget_Volume)
        target = AuTarget_Prop8;
    else if (target == AuPropID_Pitch)
        target = 31;
    CAuBus::NotifyParamChange(target, value, key, flag, delta);
}

// Volume, with this bus's ducking, is added to slot 1 and pitch to slot 3; each uses its own state
// mask, 1 for volume and 2 for pitch.
void CAuDefaultBus::CollectVolumes(AuCollectedVolumes& volumes, CAuRegisteredObj*, u32, bool) {
    for (const u8 prop : {AuPropID_Volume, AuPropID_Pitch}) {
        AuAccumulatedValues states;
        states.mask = prop == AuPropID_Volume ? 1u : 2u;
        AddStateValues(states);
        f32 value = states.values[prop] + GetPropFloat(prop);
        if (HasRTPC(prop)) value += GetRTPCValue(prop, nullptr);
        if (m_pModifiedValues) value += m_pModifiedValues->GetValue(prop);
        if (prop == AuPropID_Volume) {
            volumes.values[1] += value + GetDuckedVolume(prop);
        } else {
            volumes.values[3] += value;
        }
    }
}

// Same failure path as CAuBus::Create.
CAuBusType20* CAuBusType20::Create(u32 id) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuBusType20));
    if (!memory) return nullptr;
    auto* bus = new (memory) CAuBusType20(id);
    if (bus->Init() != AuResultSuccess) {
        bus->Release();
        return nullptr;
    }
    return bus;
}

CAuActionBusDelayed* CAuActionBusDelayed::Create(u32 busID, u32 delaySamples) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuActionBusDelayed));
    if (!memory) return nullptr;
    auto* action = new (memory) CAuActionBusDelayed(0);
    action->SetActionType(AU_ACTION_BUS_DELAYED);
    action->SetElementID(busID, true);
    // Delays past INT_MAX samples are clamped before the signed conversion.
    const i32 delay = static_cast<i32>(std::min<u32>(delaySamples, INT_MAX));
    if (action->SetPropValue(AuPropID_Delay, delay, 0, 0) != AuResultSuccess) {
        action->Release();
        return nullptr;
    }
    return action;
}

// The bus may be gone by the time the delay ends; only bus categories have a recovery to end. The
// reference GetTargetNode returned is released.
AURESULT CAuActionBusDelayed::Execute(CAuPendingAction&) {
    CAuNodeBase* bus = GetTargetNode();
    if (!bus) return AuResultSuccess;
    if (AuIsBusCategory(bus->Category())) static_cast<CAuBus*>(bus)->EndRecovery();
    bus->Release();
    return AuResultSuccess;
}

namespace {

// Runs when no bus has been read since the flag was last cleared, that is at the start of a load
// or after the primary master went.
CAuIndexable* CreateBus(u32 id, const u8*, u32) {
    // A first bus starts the master busses afresh.
    if (!AuFirstBusRead()) CAuBus::ClearMasterBusses();
    return CAuBus::Create(id);
}

CAuIndexable* CreateDefaultBus(u32 id, const u8*, u32) {
    return CAuDefaultBus::Create(id);
}

CAuIndexable* CreateBusType20(u32 id, const u8*, u32) {
    return CAuBusType20::Create(id);
}

// Default and type-20 busses use the same reader, as every bus kind shares CAuBus's record layout.
AURESULT ReadBus(CAuIndexable& object, const u8* payload, u32 size, bool) {
    AuRecordCursor cursor(payload, size);
    return static_cast<CAuBus&>(object).SetInitialValues(cursor);
}

// Runs after each bus record, so only the first bus read in a load clears the master busses.
void AfterBus() {
    AuSetFirstBusRead(true);
}

// While no bus has been read, a bank may bring the motion tree's default bus: the current one
// steps aside for the load and comes back unless the bank installed another.
void BeginBankLoad() {
    // Only the bank thread reads and writes s_bDetaching and the detached pointer.
    s_bDetaching = g_pIndex && !AuFirstBusRead();
    if (s_bDetaching) s_pDetachedDefaultBus = CAuDefaultBus::TakeDefaultBus();
}

// A default bus installed by the bank stays, and GetDefaultBus's reference is dropped; otherwise
// the detached bus is set back. The reference TakeDefaultBus gave is released in both cases.
void EndBankLoad() {
    if (!s_bDetaching) return;
    s_bDetaching = false;
    CAuDefaultBus* detached = s_pDetachedDefaultBus;
    s_pDetachedDefaultBus = nullptr;
    if (!detached) return;
    CAuDefaultBus* installed = CAuDefaultBus::GetDefaultBus();
    if (installed)
        installed->Release();
    else
        CAuDefaultBus::SetDefaultBusIfNone(detached);
    detached->Release();
}

class DefaultBusSource final : public IAuDefaultBusSource {
public:
    // Hands out the current default bus with a reference the caller releases, or null.
    CAuNodeBase* GetDefaultBusAddRef() override { return CAuDefaultBus::GetDefaultBus(); }
};
DefaultBusSource s_defaultBusSource;

// Only an isBus value of exactly 1 looks the node up as a bus. The mixer is always set as a share
// set and with the API stamp.
void SetMixer(void*, const AuQueuedMsg& msg) {
    const AuMsgSetMixer& payload = msg.As<AuMsgSetMixer>();
    const bool isBus = payload.isBus == 1;
    auto* node = static_cast<CAuNodeBase*>(g_pIndex->GetNodePtrAndAddRef(payload.nodeID, isBus));
    if (!node) {
        AuLog(AuLogLevel::Warning, "mixer for %s %u: not loaded", isBus ? "bus" : "node", payload.nodeID);
        return;
    }
    const AURESULT result = node->SetMixerPlugin(payload.mixerID, true);
    if (result != AuResultSuccess)
        AuLog(AuLogLevel::Warning, "mixer %u of %u: result %d", payload.mixerID, payload.nodeID, result);
    node->Release();
}

} // namespace

// Only plain busses mark the first bus read; reading a default bus does not.
void AuInstallBusHierarchyLoaders() {
    AuHierarchyLoaderEntry bus{AuIndexBusses, &CreateBus, &ReadBus, nullptr, nullptr};
    bus.afterRecord = &AfterBus;
    AuSetHierarchyLoader(AuHierarchyTypeBus, bus);
    AuSetHierarchyLoader(AuHierarchyTypeDefaultBus, AuHierarchyLoaderEntry{AuIndexBusses, &CreateDefaultBus,
                                                                           &ReadBus, nullptr, nullptr});
    AuSetBankLoadHooks(&BeginBankLoad, &EndBankLoad);
    AuSetDefaultBusSource(&s_defaultBusSource);
}

// Type-20 busses have no afterRecord either.
AuHierarchyLoaderEntry AuBusType20LoaderEntry() {
    return AuHierarchyLoaderEntry{AuIndexBusses, &CreateBusType20, &ReadBus, nullptr, nullptr};
}

void AuInstallBusMsgHandlers(CAuAudioMgr& audio) {
    audio.SetMsgHandler(AuQueuedMsgType_SetMixer, AuMsgHandler{&SetMixer, nullptr, nullptr});
}

// Climbs from a pass-through bus to the first bus above that mixes on its own; null when the chain
// leaves the busses. A bus without a parent bus mixes on its own, so any chain of busses ends at
// the top one at the latest.
CAuBus* CAuBus::MixingBusOf(CAuNodeBase* bus) {
    while (IsBus(bus) && !static_cast<CAuBus*>(bus)->MixesOnItsOwn())
        bus = bus->Bus();
    return IsBus(bus) ? static_cast<CAuBus*>(bus) : nullptr;
}

IAuMixBusNode* CAuBus::MixNodeView::ParentBusNode() noexcept {
    CAuBus* parent = MixingBusOf(m_bus.Bus());
    return parent ? &parent->MixNode() : nullptr;
}

f32 CAuBus::MixNodeView::OutputBusVolumeDb() noexcept {
    // A pass-through bus is mixed by the bus above it, which never sees its bus volume: its
    // voices carry it, with that of the pass-through busses between them.
    const f32 folded = m_bus.MixesOnItsOwn() ? 0.0f : m_bus.GetAccumulatedProp(0, AuPropID_BusVolume);
    return m_bus.GetAccumulatedProp(1, AuPropID_Volume) + folded;
}

// Read and clear in one step: each change is reported to the mixing side once.
bool CAuBus::MixNodeView::TakeDynamicRangeChanged() noexcept {
    const bool changed = m_bus.m_busFlags & AU_BUS_DYNAMICS_CHANGED;
    m_bus.m_busFlags &= ~AU_BUS_DYNAMICS_CHANGED;
    return changed;
}

// Finds the nearest bus, this one or a mixing bus above, with dynamic range on; false when there
// is none or the chain is 64 deep.
bool CAuBus::MixNodeView::GetLevelWindow(AuLevelWindow& window) noexcept {
    CAuBus* bus = &m_bus;
    for (u32 depth = 0; bus && !(bus->m_busFlags & AU_BUS_DYNAMIC_RANGE); ++depth) {
        // Bus chains deeper than this are a cycle in the bank's data.
        if (depth == 64) return false;
        bus = MixingBusOf(bus->Bus());
    }
    if (!bus) return false;
    const AuDynamicRange settings = AuReadDynamicRange(bus->MixNode());
    window.fTop = bus->m_fDynamicEnvelopeDb;
    window.fRatio = settings.fRatioTerm;
    window.fFloor = settings.fThresholdDb;
    window.fVolume = 1.0f;
    return true;
}

// The record takes over the reference GetAttachedPluginSettings gave.
void CAuBus::MixNodeView::GetMixerPlugin(AuEffectRecord& record) noexcept {
    CAuIndexable* settings = nullptr;
    m_bus.GetAttachedPluginSettings(settings);
    record = AuEffectRecord{static_cast<CAuPluginSettings*>(settings), false};
}

CAuPluginSettings* CAuBus::MixNodeView::GetLinkedPluginSettings() noexcept {
    CAuIndexable* settings = nullptr;
    m_bus.GetLinkedPluginSettings(settings);
    return static_cast<CAuPluginSettings*>(settings);
}

bool CAuBus::MixNodeView::HasPositioning() noexcept {
    return (m_bus.FlagsB() & AU_NODE_B_PANNER_2D) || m_bus.HasRTPC(AuTarget_Positioning1) ||
           m_bus.HasRTPC(AuTarget_Positioning2);
}

f32 CAuBus::MixNodeView::GetProperty(u32 property) noexcept {
    // The bank property behind each target the mixing side reads.
    u8 prop;
    switch (property) {
    case AuBusProperty_BusVolume:
        // The pass-through busses above fold in; the mixing bus above mixes its own.
        return m_bus.GetAccumulatedProp(0, AuPropID_BusVolume);
    case AuBusProperty_VoiceVolume:
        prop = AuPropID_Volume;
        break;
    case AuBusProperty_PanLR:
        prop = AuPropID_Positioning1;
        break;
    case AuBusProperty_PanFR:
        prop = AuPropID_Positioning2;
        break;
    case AuBusProperty_Centre:
        prop = AuPropID_Positioning3;
        break;
    case AuBusProperty_DynamicThreshold:
        prop = AuPropID_DynamicThreshold;
        break;
    case AuBusProperty_DynamicRatio:
        prop = AuPropID_DynamicRatio;
        break;
    case AuBusProperty_DynamicRelease:
        prop = AuPropID_DynamicRelease;
        break;
    case AuBusProperty_PositioningEnabled:
        return (m_bus.FlagsB() & AU_NODE_B_PANNER_2D) ? 1.0f : 0.0f;
    default:
        return 0.0f;
    }
    // The mixing side's numbers are the hierarchy's targets.
    static_assert(u32{AuBusProperty_PanLR} == u32{AuTarget_Positioning1} &&
                  u32{AuBusProperty_PanFR} == u32{AuTarget_Positioning2});
    // The two pan numbers match the hierarchy's targets, so the property number is passed to
    // HasRTPC and GetRTPCValue as it is; without a curve the bank value is read.
    return m_bus.HasRTPC(property) ? m_bus.GetRTPCValue(property, nullptr) : m_bus.GetPropFloat(prop);
}

// Returns the mixing bus for busID with a reference the caller releases, or null. When the bus
// found is itself the mixing bus, the lookup's reference is the one handed on. Otherwise foldedDb
// gets the pass-through bus's bus volume, the mixing bus gets a new reference and the lookup's is
// released.
IAuMixBusNode* AuLookupBankMixBus(u32 busID, f32& foldedDb) {
    foldedDb = 0.0f;
    if (!g_pIndex) return nullptr;
    auto* bus = static_cast<CAuNodeBase*>(g_pIndex->GetPtrAndAddRef(AuIndexBusses, busID));
    CAuBus* mixing = CAuBus::MixingBusOf(bus);
    if (mixing && mixing != bus) {
        foldedDb = static_cast<CAuBus*>(bus)->GetAccumulatedProp(0, AuPropID_BusVolume);
        mixing->AddRef();
    }
    if (bus && mixing != bus) bus->Release();
    return mixing ? &mixing->MixNode() : nullptr;
}
