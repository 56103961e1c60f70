/*
 * Plays the children listed for the current value of one switch or state group. A bank record
 * fills its packages (a value with its child IDs), the default value used when a value has no
 * package, and per-child settings: fade times, a stop-or-play-to-end mode, and first-only and
 * continue flags. A container that follows changes keeps a record of each play, with its game
 * object, playing ID and walk; SetSwitch and ChangeForObject use these records to leave the old
 * package's children and start the new one's. For each game object, the registry manager keeps the
 * value last played here and a run count. With game-sync preparation, only packages whose values
 * the state manager lists are prepared.
 */
#include "hierarchy/AuSwitchContainer.h"

#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuExternalSources.h"
#include "core/AuPlayingMgr.h"
#include "core/AuRegistryMgr.h"
#include "core/AuSoundEngineInternal.h"
#include "hierarchy/AuContinuation.h"

#include <AU/MemoryMgr.h>

#include <new>

namespace {

// Children are found by ID at each use: a package may name a node that is not loaded.
CAuParameterNode* LookUpChild(u32 id) {
    // The node comes back with a reference from the lookup; every caller here releases it after
    // use.
    CAuIndexable* found = g_pIndex->GetPtrAndAddRef(AuIndexNodes, id);
    // Every node of the node table below a container is a parameter node.
    return found ? static_cast<CAuParameterNode*>(static_cast<CAuNodeBase*>(found)) : nullptr;
}

bool GameSyncPreparation() {
    return AuSoundEngineInternal::InitSettings().gameSyncPreparation;
}

} // namespace

// Null when the default pool is out of memory; otherwise the node is indexed before it is
// returned.
CAuSwitchContainer* CAuSwitchContainer::Create(u32 id) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuSwitchContainer));
    if (!memory) return nullptr;
    auto* node = new (memory) CAuSwitchContainer(id);
    node->AddToIndex();
    return node;
}

CAuSwitchContainer::CAuSwitchContainer(u32 id) : CAuContainerBase(id) {
    // Unbounded and without a block, which cannot fail; a bank read sizes the first two.
    m_packages.Init(0, AuPoolList<Package>::kNoMaximum);
    m_settings.Init(0, AuPoolList<ChildSettings>::kNoMaximum);
    m_records.Init(0, AuPoolList<PlayRecord>::kNoMaximum);
}

// The package list does not free the child arrays, so each one is freed before Term. Clearing with
// a null object drops this node's remembered value for every game object.
CAuSwitchContainer::~CAuSwitchContainer() {
    UnsubscribeSwitch();
    if (m_uPrepareCount && g_pStateMgr) UnsubscribePrepare(m_groupID, m_groupType);
    m_packages.ForEach([](Package& package) {
        if (package.pChildren) AU::MemoryMgr::Free(g_DefaultPoolId, package.pChildren);
    });
    m_packages.Term();
    m_settings.Term();
    m_records.Term();
    if (g_pRegistryMgr) g_pRegistryMgr->ClearObjNodeData(key, nullptr);
}

// The checks run in order: the child limit, then any parent, then the present child list, then the
// node itself.
AURESULT CAuSwitchContainer::CanAddChild(CAuNodeBase* child) {
    if (GetChildCount() >= AU_MAX_CHILDREN) return AuResultTooManyChildren;
    if (child->Parent()) return AuResultChildHasParent;
    if (FindChild(child->key)) return AuResultAlreadyAChild;
    if (child->key == key) return AuResultCannotBeOwnChild;
    return AuResultSuccess;
}

// Every record is ended before the base class clears its own transitions.
void CAuSwitchContainer::ClearStateTransitions() {
    EndRecords([](const PlayRecord&) { return true; });
    CAuContainerBase::ClearStateTransitions();
}

void CAuSwitchContainer::RemoveChild(CAuNodeBase* child) {
    if (!child) return;
    const u32 id = child->key;
    // First: the removal may give back the last reference on this node.
    m_settings.RemoveFirst([id](const ChildSettings& entry) { return entry.childID == id; });
    CAuContainerBase::RemoveChild(child);
}

// Returns false when any child does, or when the group cannot be added to the collector's list.
// Child IDs that are not loaded are skipped.
bool CAuSwitchContainer::NotifyChildren(void* arg1, void* arg2, u32 arg3, u32 arg4, u32 arg5) {
    bool ok = true;
    const auto tell = [&](const Package& package) {
        for (u32 i = 0; i < package.count; ++i) {
            CAuParameterNode* child = LookUpChild(package.pChildren[i]);
            if (!child) continue;
            if (!child->NotifyChildren(arg1, arg2, arg3, arg4, arg5)) ok = false;
            child->Release();
        }
    };
    // Without a list of groups the caller wants every child a switch could choose.
    if (m_groupType != AU_GROUP_TYPE_STATE && !arg2) {
        m_packages.ForEach(tell);
        return ok;
    }
    // The choice below depends on the group: whoever collects learns of it. A collector names
    // the game object (arg3, 0xFFFFFFFF for none) and a group that just changed with its new
    // value (arg4, arg5).
    if (arg2 && !static_cast<AuArray<AuGameSyncRef>*>(arg2)->AddLast({m_groupType, m_groupID})) return false;
    // A collector reporting a change of this very group uses its new value directly. A state
    // group, no collector, no object (arg3 0xFFFFFFFF) or no registry uses the global value;
    // otherwise the object's own value is used. Example: arg4 equal to the group ID with arg5 of
    // 12 tells only the children of package 12, or of the default.
    u32 value = 0;
    if (arg2 && arg4 != 0 && arg4 == m_groupID) {
        value = arg5;
    } else if (m_groupType == AU_GROUP_TYPE_STATE || !arg2 || arg3 == 0xFFFFFFFFu || !g_pRegistryMgr) {
        value = GetSwitchToUse(nullptr, AU_MIDI_ANY, AU_MIDI_ANY, 0, m_groupID, m_groupType);
    } else {
        CAuRegisteredObj* object = g_pRegistryMgr->GetObjAndAddref(arg3);
        value = GetSwitchToUse(object, AU_MIDI_ANY, AU_MIDI_ANY, 0, m_groupID, m_groupType);
        if (object) object->Release();
    }
    u32 used = 0;
    if (const Package* package = PackageOrDefault(value, used)) tell(*package);
    return ok;
}

template <class Accepts> void CAuSwitchContainer::EndRecords(Accepts accepts) {
    // Collected first: giving back a game object or a playing ID may reach back into this node.
    const auto end = [this](PlayRecord& record) {
        // Undoes what RecordPlay took: the pending action, one activity count and the three
        // references.
        if (g_pPlayingMgr) g_pPlayingMgr->RemovePendingAction(record.playingID);
        DecrementActivityCount(AU_ACTIVITY_TO_BOTH);
        if (record.pExternalSources) record.pExternalSources->Release();
        if (record.pWalk) record.pWalk->Release();
        if (record.pGameObj) record.pGameObj->Release();
    };
    // Records leave m_records before any of them is ended, so code reached from the releases no
    // longer sees them.
    AuPoolList<PlayRecord> ended;
    m_records.RemoveAll([&](const PlayRecord& record) {
        if (!accepts(record)) return false;
        // Without memory the record is let go here and now rather than kept.
        if (!ended.AddLast(record)) {
            PlayRecord copy = record;
            end(copy);
        }
        return true;
    });
    ended.ForEach(end);
}

// Returns the walk of the first record of this game object that has one, without taking a new
// reference; null when there is none.
CAuContinuationList* CAuSwitchContainer::RecordedWalk(const CAuRegisteredObj* gameObj) const {
    CAuContinuationList* found = nullptr;
    const_cast<AuPoolList<PlayRecord>&>(m_records).ForEach([&](const PlayRecord& record) {
        if (!found && record.pGameObj == gameObj) found = record.pWalk;
    });
    return found;
}

// A null game object in the action matches every record; with byPlayingID, a nonzero playing ID
// must match as well. Pause marks records paused and Resume clears the mark.
void CAuSwitchContainer::SetRecordsPaused(const AuActionExec& exec, bool byPlayingID) {
    m_records.ForEach([&](PlayRecord& record) {
        if ((!exec.pGameObj || record.pGameObj == exec.pGameObj) &&
            (!byPlayingID || !exec.playingID || record.playingID == exec.playingID))
            record.bPaused = exec.kind == AuActionExec_Pause;
    });
}

// Records are ended or marked before the base class passes the action on. ChangeForObject no
// longer replays an ended record, and a paused record starts its new children paused.
AURESULT CAuSwitchContainer::ExecuteAction(const AuActionExec& exec) {
    if (exec.kind == AuActionExec_Stop || exec.kind == AuActionExec_Break) {
        EndRecords([&exec](const PlayRecord& record) {
            return (!exec.pGameObj || record.pGameObj == exec.pGameObj) &&
                   (!exec.playingID || record.playingID == exec.playingID);
        });
    } else if (exec.kind == AuActionExec_Pause || exec.kind == AuActionExec_Resume) {
        SetRecordsPaused(exec, true);
    }
    return CAuContainerBase::ExecuteAction(exec);
}

// Records matched here ignore the playing ID, and Break ends none of them.
AURESULT CAuSwitchContainer::ExecuteActionExcept(const AuActionExec& exec) {
    if (exec.kind == AuActionExec_Stop)
        EndRecords(
            [&exec](const PlayRecord& record) { return !exec.pGameObj || record.pGameObj == exec.pGameObj; });
    else if (exec.kind == AuActionExec_Pause || exec.kind == AuActionExec_Resume)
        SetRecordsPaused(exec, false);
    return CAuContainerBase::ExecuteActionExcept(exec);
}

// ---- Packages and settings ----

bool CAuSwitchContainer::Contains(const Package& package, u32 childID) {
    for (u32 i = 0; i < package.count; ++i)
        if (package.pChildren[i] == childID) return true;
    return false;
}

// Returns the first package with this value; later packages with the same value are never chosen.
CAuSwitchContainer::Package* CAuSwitchContainer::FindPackageMutable(u32 value) {
    Package* found = nullptr;
    m_packages.ForEach([&](Package& package) {
        if (!found && package.value == value) found = &package;
    });
    return found;
}

const CAuSwitchContainer::Package* CAuSwitchContainer::FindPackage(u32 value) const {
    return const_cast<CAuSwitchContainer*>(this)->FindPackageMutable(value);
}

// used names the value whose package was looked up last, even when the result is null. Example:
// value 7 has no package and the default is 3; used becomes 3, and the package of 3, or null, is
// returned.
const CAuSwitchContainer::Package* CAuSwitchContainer::PackageOrDefault(u32 value, u32& used) const {
    used = value;
    if (const Package* package = FindPackage(value)) return package;
    used = m_defaultValue;
    return FindPackage(m_defaultValue);
}

const CAuSwitchContainer::ChildSettings* CAuSwitchContainer::FindSettings(u32 childID) const {
    const ChildSettings* found = nullptr;
    const_cast<AuPoolList<ChildSettings>&>(m_settings).ForEach([&](const ChildSettings& entry) {
        if (!found && entry.childID == childID) found = &entry;
    });
    return found;
}

// The child array grows by exactly one word per add and copies the old words: a package with two
// children gets a three-word array. A package created here stays even when its array cannot grow,
// and a duplicate child is refused.
AURESULT CAuSwitchContainer::AddToPackage(u32 value, u32 childID) {
    Package* package = FindPackageMutable(value);
    if (!package) {
        package = m_packages.AddLast(Package{value, nullptr, 0});
        if (!package) return AuResultFail;
    }
    if (Contains(*package, childID)) return AuResultChildAlreadyInPackage;
    auto* grown =
        static_cast<u32*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, (package->count + 1) * u32{sizeof(u32)}));
    if (!grown) return AuResultFail;
    for (u32 i = 0; i < package->count; ++i)
        grown[i] = package->pChildren[i];
    grown[package->count] = childID;
    if (package->pChildren) AU::MemoryMgr::Free(g_DefaultPoolId, package->pChildren);
    package->pChildren = grown;
    ++package->count;
    return AuResultSuccess;
}

// Packs the mode with two flag bits: bit 0 of flags gives first-only and bit 1 gives continue.
// Example: flags 3 keeps the mode bits and sets both. Settings for a child that already has some
// are overwritten.
AURESULT CAuSwitchContainer::SetChildSettings(u32 childID, u8 flags, u8 mode, u32 fadeOutMs, u32 fadeInMs) {
    const u8 packed = u8((mode & AU_SWITCH_MODE_MASK) | ((flags & 1) ? AU_SWITCH_FIRST_ONLY : 0) |
                         ((flags & 2) ? AU_SWITCH_CONTINUE : 0));
    const ChildSettings entry{childID, fadeOutMs, fadeInMs, packed};
    if (auto* present = const_cast<ChildSettings*>(FindSettings(childID))) {
        *present = entry;
        return AuResultSuccess;
    }
    return m_settings.AddLast(entry) ? AuResultSuccess : AuResultFail;
}

// Group types above the state type are refused; setting the same group and type again keeps the
// current subscription.
AURESULT CAuSwitchContainer::SetSwitchGroup(u32 groupID, u32 groupType) {
    if (groupType > AU_GROUP_TYPE_STATE) return AuResultInvalidParameter;
    if (groupID == m_groupID && groupType == m_groupType) return AuResultSuccess;
    m_groupID = groupID;
    m_groupType = groupType;
    return SubscribeSwitch(groupID, groupType);
}

// ---- Bank record ----

AURESULT CAuSwitchContainer::SetInitialValues(const u8* payload, u32 size) {
    AuRecordCursor cursor(payload, size);
    if (!cursor.Skip(4)) return AuResultBadHeader;
    AURESULT result = SetNodeBaseParams(cursor, false);
    if (result != AuResultSuccess) return result;
    u8 groupType = 0, follow = 0;
    u32 groupID = 0, defaultValue = 0;
    if (!cursor.Read(groupType) || !cursor.Read(groupID) || !cursor.Read(defaultValue) ||
        !cursor.Read(follow))
        return AuResultBadHeader;
    if ((result = SetSwitchGroup(groupID, groupType)) != AuResultSuccess) return result;
    m_defaultValue = defaultValue;
    SetFollowChanges(follow != 0);
    if ((result = SetChildren(cursor)) != AuResultSuccess) return result;

    u32 packages = 0;
    // Each package takes at least its value and its count.
    if (!cursor.Read(packages) || cursor.Left() / 8 < packages) return AuResultBadHeader;
    // Init sizes the list only while it is empty, so a record read over existing packages adds to
    // them.
    if (m_packages.IsEmpty() && m_packages.Init(packages, AuPoolList<Package>::kNoMaximum) != AuResultSuccess)
        return AuResultFail;
    for (u32 p = 0; p < packages; ++p) {
        u32 value = 0, count = 0;
        // Dividing Left by 4, instead of multiplying the count, keeps a huge count from
        // overflowing; once the room is checked, the child reads below cannot fail.
        if (!cursor.Read(value) || !cursor.Read(count) || cursor.Left() / 4 < count) return AuResultBadHeader;
        for (u32 c = 0; c < count; ++c) {
            u32 childID = 0;
            cursor.Read(childID);
            if ((result = AddToPackage(value, childID)) != AuResultSuccess) return result;
        }
    }

    u32 settings = 0;
    // Each entry is a 4-byte child ID, a 1-byte flags field, a 1-byte mode and two 4-byte fade
    // times.
    constexpr u32 kSettingsSize = 14;
    if (!cursor.Read(settings) || cursor.Left() / kSettingsSize < settings) return AuResultBadHeader;
    if (m_settings.IsEmpty() &&
        m_settings.Init(settings, AuPoolList<ChildSettings>::kNoMaximum) != AuResultSuccess)
        return AuResultFail;
    for (u32 s = 0; s < settings; ++s) {
        u32 childID = 0, fadeOut = 0, fadeIn = 0;
        u8 flags = 0, mode = 0;
        cursor.Read(childID);
        cursor.Read(flags);
        cursor.Read(mode);
        cursor.Read(fadeOut);
        cursor.Read(fadeIn);
        if ((result = SetChildSettings(childID, flags, mode, fadeOut, fadeIn)) != AuResultSuccess)
            return result;
    }
    return AuResultSuccess;
}

// ---- Play ----

bool CAuSwitchContainer::Advance(CAuRegisteredObj* gameObj, u32 value) {
    if (!g_pRegistryMgr || !gameObj) return true;
    const AuObjNodeData data = g_pRegistryMgr->GetObjNodeData(gameObj, key);
    const u32 count = data.words[0] == value ? data.words[1] + 1 : 1;
    g_pRegistryMgr->SetObjNodeData(gameObj, key, value, count);
    return count == 1;
}

// A child that is not loaded gives AuResultIDNotFound, which Play skips and ChangeForObject
// ignores.
AURESULT CAuSwitchContainer::PlayPackageChild(u32 childID, AuNodePlayParams& params, bool walk,
                                              bool continued) {
    CAuParameterNode* child = LookUpChild(childID);
    if (!child) return AuResultIDNotFound;
    const AURESULT result = walk ? PlayInWalk(*child, params, continued) : child->ExecutePlay(params);
    child->Release();
    return result;
}

AURESULT CAuSwitchContainer::RecordPlay(const AuNodePlayParams& params, bool walk) {
    // A walk that loops through this container keeps one record for its play.
    bool known = false;
    if (walk)
        m_records.ForEach([&](const PlayRecord& record) {
            known = known || (record.pWalk == params.pContinuation && record.pGameObj == params.pGameObj &&
                              record.playingID == params.playingID);
        });
    if (known) return AuResultSuccess;
    // The activity count is taken before the add, so a failed add can give it back; references and
    // the pending action are taken only once the record is stored.
    if (!IncrementActivityCount(AU_ACTIVITY_TO_BOTH)) return AuResultFail;
    PlayRecord record{params.pGameObj,
                      params.playingID,
                      {params.customWords[0], params.customWords[1], params.customWords[2]},
                      params.pExternalSources,
                      params.linkedID,
                      walk ? params.pContinuation : nullptr,
                      params.path,
                      false,
                      false};
    if (!m_records.AddLast(record)) {
        DecrementActivityCount(AU_ACTIVITY_TO_BOTH);
        return AuResultFail;
    }
    if (record.pGameObj) record.pGameObj->AddRef();
    if (record.pExternalSources) record.pExternalSources->AddRef();
    if (record.pWalk) record.pWalk->AddRef();
    if (g_pPlayingMgr) g_pPlayingMgr->AddPendingAction(record.playingID);
    return AuResultSuccess;
}

// Only plays without a MIDI status leave a record. The package of the group's value, or of the
// default, is played child by child, each child on its own copy of the parameters.
AURESULT CAuSwitchContainer::Play(AuNodePlayParams& params) {
    bool refused = false;
    const bool walk = IsWalk(params, refused);
    if (refused) return AuResultFail;
    if (IsFollowingChanges() && params.midi.status == 0) {
        // Without its record the play cannot follow changes: it plays nothing, and a walk goes on
        // with its next item as when nothing is to be played here.
        const AURESULT recorded = RecordPlay(params, walk);
        if (recorded != AuResultSuccess) return walk ? ContinueWalk(params.pContinuation, params) : recorded;
    }
    const u8 note = params.midi.CarriesNote() ? params.midi.note : AU_MIDI_ANY;
    const u32 value =
        GetSwitchToUse(params.pGameObj, params.midi.channel, note, params.linkedID, m_groupID, m_groupType);
    u32 used = 0;
    const Package* package = PackageOrDefault(value, used);
    // Nothing to play here: a walk goes on with its next item.
    if (!package) return walk ? ContinueWalk(params.pContinuation, params) : AuResultSuccess;
    // The run advances before the empty-package check, so an empty package still counts as played.
    const bool first = Advance(params.pGameObj, used);
    if (package->count == 0) return walk ? ContinueWalk(params.pContinuation, params) : AuResultSuccess;
    const bool continued = walk && ContinuedWalk(params);
    AURESULT result = AuResultFail;
    u32 played = 0;
    // A first-only child sits out repeated plays of the same value, and with a continuation
    // context, play stops being tried after the first child that succeeds. Example: package [A, B]
    // with A first-only, played twice for value 4: the second play starts only B.
    for (u32 i = 0; i < package->count; ++i) {
        const u32 childID = package->pChildren[i];
        const ChildSettings* settings = FindSettings(childID);
        if (settings && (settings->packed & AU_SWITCH_FIRST_ONLY) && !first) continue;
        if (params.uContinuationContext != 0 && played > 0) continue;
        AuNodePlayParams copy = params;
        const AURESULT childResult = PlayPackageChild(childID, copy, walk, continued);
        if (childResult == AuResultIDNotFound) continue;
        // The result is that of the last loaded child; when no child is loaded, it stays
        // AuResultFail.
        result = childResult;
        if (result == AuResultSuccess) ++played;
    }
    // A walk that no child took goes on with its next item.
    if (walk && played == 0) return ContinueWalk(params.pContinuation, params);
    return result;
}

// ---- Value changes ----

void CAuSwitchContainer::SetSwitch(u32 switchID, const AuRTPCKey& changeKey,
                                   const CAuRTPCFilter* filter) noexcept {
    // Only a container that follows changes reacts; a change for one game object touches only that
    // object.
    if (!IsFollowingChanges()) return;
    if (changeKey.pGameObj) {
        ChangeForObject(changeKey.pGameObj, switchID);
        return;
    }
    // A snapshot: the walk starts and stops plays, which may end records.
    AuArray<CAuRegisteredObj*> objects;
    bool complete = true;
    // Each game object is taken once, with a reference held through the changes below. Records
    // without an object, and objects the filter skips, are left out; once the snapshot cannot
    // grow, the remaining objects are not changed.
    m_records.ForEach([&](PlayRecord& record) {
        if (!record.pGameObj ||
            objects.IndexOf([&](CAuRegisteredObj* o) { return o == record.pGameObj; }) < objects.Count())
            return;
        if (filter && filter->SkipKey(AuRTPCKey(record.pGameObj))) return;
        if (objects.Count() == objects.Capacity() && !objects.Grow(8)) {
            complete = false;
            return;
        }
        objects.AddLast(record.pGameObj);
        record.pGameObj->AddRef();
    });
    // With no recorded object at all, every object's remembered value for this node is dropped.
    if (objects.Count() == 0 && complete) {
        if (g_pRegistryMgr) g_pRegistryMgr->ClearObjNodeData(key, nullptr);
        return;
    }
    for (CAuRegisteredObj* object : objects) {
        ChangeForObject(object, switchID);
        object->Release();
    }
    objects.Term();
}

// Leaves the children of the old value and starts those of the new one for one object. Example:
// old package 1 holds [A, B], new package 2 holds [B, C], and B has the continue flag: A stops
// with its fade-out or plays to its end, B keeps playing, and C starts for each of the object's
// records with its fade-in.
void CAuSwitchContainer::ChangeForObject(CAuRegisteredObj* gameObj, u32 newValue) noexcept {
    u32 used = 0;
    const Package* next = PackageOrDefault(newValue, used);
    // Without a registry, the stored value reads as 0.
    const AuObjNodeData stored =
        g_pRegistryMgr ? g_pRegistryMgr->GetObjNodeData(gameObj, key) : AuObjNodeData{key, {0, 0}};
    // Two values that both fall back on the default leave the same children playing.
    if (stored.words[0] == used) return;
    const Package* previous = FindPackage(stored.words[0]);
    const auto carriedOver = [&](u32 childID, const Package* other) {
        const ChildSettings* settings = FindSettings(childID);
        return settings && (settings->packed & AU_SWITCH_CONTINUE) && other && Contains(*other, childID);
    };
    // The walks of the object's plays stay here while their branches change.
    m_records.ForEach([&](PlayRecord& record) {
        // Only walks that still have continuations are held, and only when registering succeeds;
        // the flag is reset on every other record.
        record.bHeld = record.pGameObj == gameObj && record.pWalk && ContinuationCount(record.pWalk) > 0 &&
                       RegisterContinuation(record.pWalk) == AuResultSuccess;
    });
    if (previous) {
        for (u32 i = 0; i < previous->count; ++i) {
            const u32 childID = previous->pChildren[i];
            if (carriedOver(childID, next)) continue;
            CAuParameterNode* child = LookUpChild(childID);
            if (!child) continue;
            if (g_pAudioMgr) g_pAudioMgr->ClearPendingItems(child, gameObj, 0);
            const ChildSettings* settings = FindSettings(childID);
            // Stop-mode children stop with their fade-out on a linear curve; any other mode lets
            // the child play to its end.
            if (settings && (settings->packed & AU_SWITCH_MODE_MASK) == AU_SWITCH_MODE_STOP)
                child->ExecuteAction(MakeActionExec(AuActionExec_Stop, gameObj, 0, i32(settings->fadeOutMs),
                                                    AuCurveInterpolation_Linear));
            else
                child->PlayToEnd(gameObj, key, 0);
            child->Release();
        }
    }
    // The old run is dropped before the new children start, and each record of the object then
    // advances the run at the new value.
    if (g_pRegistryMgr) g_pRegistryMgr->ClearObjNodeData(key, gameObj);
    bool anyRecord = false;
    m_records.ForEach([&](PlayRecord& record) {
        if (record.pGameObj != gameObj) return;
        anyRecord = true;
        Advance(gameObj, used);
        if (!next) return;
        for (u32 i = 0; i < next->count; ++i) {
            const u32 childID = next->pChildren[i];
            if (carriedOver(childID, previous)) continue;
            const ChildSettings* settings = FindSettings(childID);
            AuNodePlayParams params;
            params.pGameObj = gameObj;
            params.playingID = record.playingID;
            for (u32 w = 0; w < 3; ++w)
                params.customWords[w] = record.customWords[w];
            params.pExternalSources = record.pExternalSources;
            params.linkedID = record.linkedID;
            // Each new child fades in by its own setting, or 0 when it has no settings.
            params.transitionMs = settings ? i32(settings->fadeInMs) : 0;
            params.eCurve = AuCurveInterpolation_Linear;
            // A walk still inside this container goes on in the new children.
            if (record.bHeld) {
                params.pContinuation = record.pWalk;
                params.uContinuationContext = 1;
                params.path = record.path;
            }
            params.bStartPaused = record.bPaused;
            PlayPackageChild(childID, params, record.bHeld, true);
            // A paused record's new child starts paused, and its items still pending are paused
            // too.
            if (record.bPaused) PausePendingPlays(childID, gameObj, record.playingID);
        }
    });
    // Without a play to advance it, the object still remembers where it is.
    if (!anyRecord && g_pRegistryMgr) g_pRegistryMgr->SetObjNodeData(gameObj, key, used, 0);
    // A held walk that no branch carries any more goes on with its next item.
    m_records.ForEach([&](PlayRecord& record) {
        // The flag is cleared on every held record and the registration from the start of the
        // change is given back; the walk goes on only when its continuation count is 1.
        if (!record.bHeld) return;
        record.bHeld = false;
        if (ContinuationCount(record.pWalk) == 1) {
            AuNodePlayParams params;
            params.pGameObj = gameObj;
            params.playingID = record.playingID;
            for (u32 w = 0; w < 3; ++w)
                params.customWords[w] = record.customWords[w];
            params.pExternalSources = record.pExternalSources;
            params.path = record.path;
            ContinueWalk(record.pWalk, params);
        }
        UnregisterContinuation(record.pWalk);
    });
}

// Pauses the child's items still pending for this object and playing ID; a child that is not
// loaded is skipped.
void CAuSwitchContainer::PausePendingPlays(u32 childID, CAuRegisteredObj* gameObj, AuPlayingID playingID) {
    CAuParameterNode* child = LookUpChild(childID);
    if (!child) return;
    if (g_pAudioMgr) g_pAudioMgr->PausePendingItems(child, gameObj, false, playingID);
    child->Release();
}

// ---- Preparation ----

AURESULT CAuSwitchContainer::PreparePackage(const Package& package) {
    for (u32 i = 0; i < package.count; ++i) {
        const AURESULT result = PrepareNodeByID(package.pChildren[i]);
        if (result == AuResultSuccess) continue;
        for (u32 done = 0; done < i; ++done)
            UnprepareNodeByID(package.pChildren[done]);
        return result;
    }
    return AuResultSuccess;
}

void CAuSwitchContainer::UnpreparePackage(const Package& package) {
    for (u32 i = 0; i < package.count; ++i)
        UnprepareNodeByID(package.pChildren[i]);
}

// Nested calls only count: the first prepares, and later ones add one.
AURESULT CAuSwitchContainer::PrepareData() {
    if (!GameSyncPreparation()) return CAuContainerBase::PrepareData();
    if (m_uPrepareCount) {
        ++m_uPrepareCount;
        return AuResultSuccess;
    }
    AuArray<u32>* values =
        g_pStateMgr ? g_pStateMgr->GetPreparedGameSyncValues(m_groupID, m_groupType) : nullptr;
    // A value counts as prepared only when the state manager lists it; with no list, no package is
    // prepared.
    const auto prepared = [values](u32 value) {
        return values && values->IndexOf([value](u32 v) { return v == value; }) < values->Count();
    };
    AURESULT result = AuResultSuccess;
    const Package* failed = nullptr;
    m_packages.ForEach([&](Package& package) {
        if (failed || !prepared(package.value)) return;
        if ((result = PreparePackage(package)) != AuResultSuccess) failed = &package;
    });
    if (result == AuResultSuccess && g_pStateMgr) result = SubscribePrepare(m_groupID, m_groupType);
    if (result != AuResultSuccess) {
        // The packages before the failed one go back.
        bool before = true;
        m_packages.ForEach([&](Package& package) {
            if (&package == failed) before = false;
            if (before && prepared(package.value)) UnpreparePackage(package);
        });
        return result;
    }
    ++m_uPrepareCount;
    return AuResultSuccess;
}

void CAuSwitchContainer::UnPrepareData() {
    if (!GameSyncPreparation()) {
        CAuContainerBase::UnPrepareData();
        return;
    }
    // Only the call that brings the count to zero unprepares; calls made at zero do nothing.
    if (m_uPrepareCount == 0 || --m_uPrepareCount != 0) return;
    if (g_pStateMgr) UnsubscribePrepare(m_groupID, m_groupType);
    AuArray<u32>* values =
        g_pStateMgr ? g_pStateMgr->GetPreparedGameSyncValues(m_groupID, m_groupType) : nullptr;
    if (!values) return;
    m_packages.ForEach([&](Package& package) {
        if (values->IndexOf([&](u32 v) { return v == package.value; }) < values->Count())
            UnpreparePackage(package);
    });
}

// Acts only while the container is prepared, and only on the package of valueID; a value without a
// package is ignored.
AURESULT CAuSwitchContainer::ModifyActiveState(u32 valueID, bool prepare) noexcept {
    if (m_uPrepareCount == 0) return AuResultSuccess;
    const Package* package = FindPackage(valueID);
    if (!package) return AuResultSuccess;
    if (prepare) return PreparePackage(*package);
    UnpreparePackage(*package);
    return AuResultSuccess;
}

// ---- Loader entry ----

namespace {

// The payload is not read at creation; ReadSwitch fills the node.
CAuIndexable* CreateSwitch(u32 id, const u8*, u32) {
    return CAuSwitchContainer::Create(id);
}

AURESULT ReadSwitch(CAuIndexable& object, const u8* payload, u32 size, bool) {
    auto& node = static_cast<CAuSwitchContainer&>(object);
    const AURESULT result = node.SetInitialValues(payload, size);
    // A container refused after its child list lets its children go, so that the loader's
    // release destroys it.
    if (result != AuResultSuccess) node.RemoveAllChildren();
    return result;
}

} // namespace

// Registers switch containers in the node table with the create and read functions; the last two
// slots stay null.
AuHierarchyLoaderEntry AuSwitchLoaderEntry() {
    return {AuIndexNodes, &CreateSwitch, &ReadSwitch, nullptr, nullptr};
}
