// The music nodes as a switch container sees them: each makes its own context under the switch
// (a segment chain, a playlist's sequence or a nested switch), and the switch node plays, prepares
// and answers the game-sync path query. [audio thread or bank thread, under g_csMain]
#include "music/AuMusicNodes.h"

#include "core/AuEngineManagers.h"
#include "core/AuLog.h"
#include "core/AuObjectIndex.h"
#include "core/AuSoundEngineInternal.h"
#include "hierarchy/AuSwitchContainer.h"
#include "music/AuMusicChainCtx.h"
#include "music/AuMusicSequenceCtx.h"
#include "music/AuMusicSwitchCtx.h"

// Base answer for a music node kind without its own override: it logs an error and yields null, so
// a switch has nothing to play for that child.
CAuMusicChainCtx* CAuMusicNode::CreateContext(CAuMusicCtx*, const AuRTPCKey&) noexcept {
    AuLog(AuLogLevel::Error, "music node %u: it has no context to play under a switch", key);
    return nullptr;
}

// Base case of the path query: a node without its own override adds no game-sync pairs to the
// path.
void CAuMusicNode::QueryGameSyncPath(CAuRegisteredObj*, AuArray<AuGameSyncRef>&, AuUniqueID, u32) noexcept {}

CAuMusicChainCtx* CAuSegmentNode::CreateContext(CAuMusicCtx* parent, const AuRTPCKey&) noexcept {
    // A segment chain needs markers to lay out, so with none the node refuses before allocating
    // anything.
    if (NumMarkers() == 0) {
        AuLog(AuLogLevel::Error, "music segment %u: a segment without markers cannot play", key);
        return nullptr;
    }
    auto* context = AuMusicNew<CAuSegmentChainCtx>(parent, *this);
    if (!context) return nullptr;
    // The reference taken here is the one handed to the caller. If LayOut fails, the context is
    // stopped and then released, so it is dropped before null is returned.
    context->AddRef();
    if (context->LayOut() != AuResultSuccess) {
        context->SetStopped();
        context->Release();
        return nullptr;
    }
    return context;
}

CAuMusicChainCtx* CAuPlaylistMusicNode::CreateContext(CAuMusicCtx* parent, const AuRTPCKey& key) noexcept {
    auto* context = AuMusicNew<CAuSequenceCtx>(parent, *this);
    if (!context) {
        AuLog(AuLogLevel::Error, "music playlist %u: out of memory for its context", this->key);
        return nullptr;
    }
    // One reference is taken for the caller, as with the segment. Either a failed Init or a
    // context marked failed returns null, after the context is stopped and released.
    context->AddRef();
    // Init says why nothing can play. The switch enters the first item by its rule, or jumps.
    if (context->Init(key.playingID) != AuResultSuccess || context->HasFailed()) {
        context->SetStopped();
        context->Release();
        return nullptr;
    }
    return context;
}

// ---- Switch container ----

CAuMusicChainCtx* CAuSwitchMusicNode::CreateContext(CAuMusicCtx* parent, const AuRTPCKey& key) noexcept {
    // Delegates to the switch context's factory, passing the parent and the key with its playing
    // ID.
    return CAuSwitchCtx::Create(parent, *this, key);
}

AURESULT CAuSwitchMusicNode::Play(AuNodePlayParams& params) {
    // A top-level play: the key pairs the game object with this play's ID, and the context gets a
    // null parent, unlike those made through CreateContext.
    AuRTPCKey contextKey(params.pGameObj);
    contextKey.playingID = params.playingID;
    CAuSwitchCtx* context = CAuSwitchCtx::Create(nullptr, *this, contextKey);
    if (!context) return AuResultFail;
    // Commit runs before Play. The reference returned by Create is released at the end, whether
    // the play was accepted or not.
    context->Commit();
    const AURESULT result = context->Play(AuMusicPlayParamsFrom(params));
    // A refused play lets go of its children, which hold the context.
    if (result != AuResultSuccess) context->SetStopped();
    // The sequencer holds an accepted play.
    context->Release();
    return result;
}

bool CAuSwitchMusicNode::PreparesByGameSync() const {
    // Game-sync preparation needs the engine's init setting and a one-level tree. Any other switch
    // prepares through the base class.
    return AuSoundEngineInternal::InitSettings().gameSyncPreparation && m_uDepth == 1;
}

AURESULT CAuSwitchMusicNode::PrepareOwnData() {
    // Stinger segments are prepared in index order, and entries with segment ID 0 are skipped. On
    // the first failure, the stingers before it are unprepared and that result is returned, so
    // nothing stays half-prepared.
    for (u32 i = 0; i < NumStingers(); ++i) {
        if (!Stinger(i).segmentID) continue;
        const AURESULT result = PrepareNodeByID(Stinger(i).segmentID);
        if (result == AuResultSuccess) continue;
        for (u32 done = 0; done < i; ++done)
            if (Stinger(done).segmentID) UnprepareNodeByID(Stinger(done).segmentID);
        return result;
    }
    // PrepareMore runs only after every stinger is prepared. If it fails, all stingers are
    // unprepared again.
    const AURESULT result = PrepareMore();
    if (result != AuResultSuccess)
        for (u32 i = 0; i < NumStingers(); ++i)
            if (Stinger(i).segmentID) UnprepareNodeByID(Stinger(i).segmentID);
    return result;
}

void CAuSwitchMusicNode::UnprepareOwnData() {
    // This reverses PrepareOwnData: PrepareMore's data is dropped first, then the stingers.
    UnprepareMore();
    for (u32 i = 0; i < NumStingers(); ++i)
        if (Stinger(i).segmentID) UnprepareNodeByID(Stinger(i).segmentID);
}

// Prepares, in pair order, the audio node of each tree pair whose key passes take, skipping pairs
// with audio node ID 0. It stops at the first failure, after unpreparing the earlier pairs it
// took.
template <class Take> AURESULT CAuSwitchMusicNode::PrepareChildren(Take take) {
    AuArray<AuKeyNodePair> pairs;
    if (!m_tree.CollectKeyNodePairs(pairs)) {
        pairs.Term();
        // When the pairs cannot be collected, a one-level tree reports out of memory, while a
        // deeper one reports success with nothing prepared.
        return m_tree.Depth() == 1 ? AuResultNoMemory : AuResultSuccess;
    }
    AURESULT result = AuResultSuccess;
    for (u32 i = 0; i < pairs.Count() && result == AuResultSuccess; ++i) {
        if (!pairs[i].audioNodeID || !take(pairs[i].key)) continue;
        result = PrepareNodeByID(pairs[i].audioNodeID);
        if (result == AuResultSuccess) continue;
        // The failing pair itself was never prepared, so only indexes below i are undone. The loop
        // condition then ends the walk.
        for (u32 done = 0; done < i; ++done)
            if (pairs[done].audioNodeID && take(pairs[done].key)) UnprepareNodeByID(pairs[done].audioNodeID);
    }
    pairs.Term();
    return result;
}

template <class Take> void CAuSwitchMusicNode::UnprepareChildren(Take take) {
    AuArray<AuKeyNodePair> pairs;
    // If collection fails, nothing is unprepared. Term runs either way to free the array.
    if (m_tree.CollectKeyNodePairs(pairs))
        for (const AuKeyNodePair& pair : pairs)
            if (pair.audioNodeID && take(pair.key)) UnprepareNodeByID(pair.audioNodeID);
    pairs.Term();
}

namespace {

bool Holds(const AuArray<u32>* values, u32 value) {
    // A null list holds nothing. Otherwise the value is held when IndexOf returns an index below
    // the count.
    return values && values->IndexOf([value](u32 v) { return v == value; }) < values->Count();
}

} // namespace

AURESULT CAuSwitchMusicNode::PrepareData() {
    if (!PreparesByGameSync()) return CAuMusicTransNode::PrepareData();
    // Preparation is counted: only the first call does the work, and later calls just raise
    // m_uPrepareCount.
    if (m_uPrepareCount) {
        ++m_uPrepareCount;
        return AuResultSuccess;
    }
    // Only level 0's group is read, since PreparesByGameSync has already checked that the depth is
    // 1.
    const u32 group = m_pGroupIDs[0];
    const u32 type = m_pGroupTypes[0];
    // The order is own data, then the group subscription, then the children, and each failure
    // undoes the earlier steps in reverse. Without a state manager, the subscription is skipped
    // and values stays null.
    AURESULT result = PrepareOwnData();
    if (result != AuResultSuccess) return result;
    if (g_pStateMgr && (result = SubscribePrepare(group, type)) != AuResultSuccess) {
        UnprepareOwnData();
        return result;
    }
    AuArray<u32>* values = g_pStateMgr ? g_pStateMgr->GetPreparedGameSyncValues(group, type) : nullptr;
    // Children keyed 0 are always prepared; others only when their key is among the group's
    // prepared values. Example: with prepared values {A, B} and tree keys 0, A and C, the children
    // for 0 and A are prepared.
    result = PrepareChildren([values](u32 key) { return key == 0 || Holds(values, key); });
    if (result != AuResultSuccess) {
        if (g_pStateMgr) UnsubscribePrepare(group, type);
        UnprepareOwnData();
        return result;
    }
    // The count rises only after every step succeeds, so a failed first call leaves it at 0 and
    // the next call starts over.
    ++m_uPrepareCount;
    return AuResultSuccess;
}

void CAuSwitchMusicNode::UnPrepareData() {
    if (!PreparesByGameSync()) {
        CAuMusicTransNode::UnPrepareData();
        return;
    }
    // An unprepare with the count already at 0 does nothing. Only the call that brings the count
    // to 0 tears down, in the reverse of PrepareData's order.
    if (m_uPrepareCount == 0 || --m_uPrepareCount != 0) return;
    const u32 group = m_pGroupIDs[0];
    const u32 type = m_pGroupTypes[0];
    if (g_pStateMgr) UnsubscribePrepare(group, type);
    AuArray<u32>* values = g_pStateMgr ? g_pStateMgr->GetPreparedGameSyncValues(group, type) : nullptr;
    UnprepareChildren([values](u32 key) { return key == 0 || Holds(values, key); });
    UnprepareOwnData();
}

AURESULT CAuSwitchMusicNode::ModifyActiveState(u32 valueID, bool prepare) noexcept {
    // Acts only while this node is prepared by game sync. Value 0 needs nothing here, because
    // children keyed 0 are already prepared by PrepareData.
    if (m_uPrepareCount == 0 || !PreparesByGameSync() || valueID == 0) return AuResultSuccess;
    // Only children keyed exactly valueID are touched, so the preparations made for other values
    // stay as they are.
    const auto take = [valueID](u32 key) { return key == valueID; };
    if (prepare) return PrepareChildren(take);
    UnprepareChildren(take);
    return AuResultSuccess;
}

namespace {

// A decision tree may name an ancestor: a walk stops at the depth the contexts stop at. Walks run
// on the audio thread, the bank thread's preparations on their own; each counts its own depth.
thread_local u32 t_uGameSyncDepth = 0;

} // namespace

CAuNodeBase* CAuSwitchMusicNode::ChildForGameSyncs(CAuRegisteredObj* gameObj, AuArray<AuGameSyncRef>& path,
                                                   AuUniqueID overrideGroup, u32 overrideValue) noexcept {
    // The thread-local depth bounds recursion through trees that name an ancestor. A node with no
    // levels has no child to resolve.
    if (t_uGameSyncDepth >= AuMusicCursor::kMaxDepth || m_uDepth == 0) return nullptr;
    // Up to 16 levels use the stack buffer. More levels take m_uDepth u32s from the default pool,
    // e.g. 20 levels take 80 bytes, freed once the path is resolved.
    constexpr u32 kOnStack = 16;
    u32 local[kOnStack];
    u32* values =
        m_uDepth > kOnStack ? static_cast<u32*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, m_uDepth * 4)) : local;
    if (!values) return nullptr;
    // For each level, the (type, group) pair is appended to path. The level's value is the
    // override value when the group matches overrideGroup, else the game object's current switch,
    // with 0 stored as AU_SWITCH_VALUE_NONE.
    for (u32 i = 0; i < m_uDepth; ++i) {
        const u32 group = m_pGroupIDs[i];
        const u32 type = m_pGroupTypes[i];
        // Without room the pair is left out; the walk still goes on.
        if (path.Count() < path.Capacity() || path.Grow(1)) path.AddLast(AuGameSyncRef{type, group});
        const u32 value =
            group == overrideGroup
                ? overrideValue
                : CAuSwitchAware::GetSwitchToUse(gameObj, AU_MIDI_ANY, AU_MIDI_ANY, 0, group, type);
        values[i] = value ? value : AU_SWITCH_VALUE_NONE;
    }
    // ResolvePath maps the values, one per level in m_pGroupIDs order, to a child ID, where 0
    // means no child.
    const AuUniqueID childID = m_tree.ResolvePath(0, values, m_uDepth, 0);
    if (values != local) AU::MemoryMgr::Free(g_DefaultPoolId, values);
    if (!childID || !g_pIndex) return nullptr;
    // The lookup adds a reference. A node is returned still holding it, for the caller to release,
    // while any other object found under that ID is released here.
    CAuIndexable* found = g_pIndex->GetNodePtrAndAddRef(childID, false);
    if (auto* child = dynamic_cast<CAuNodeBase*>(found)) return child;
    if (found) found->Release();
    return nullptr;
}

void CAuSwitchMusicNode::QueryGameSyncPath(CAuRegisteredObj* gameObj, AuArray<AuGameSyncRef>& path,
                                           AuUniqueID overrideGroup, u32 overrideValue) noexcept {
    // The child's reference is dropped at the end in every case. Only music children are recursed
    // into, with the thread-local depth raised around the call so that nested switches stop at
    // kMaxDepth.
    CAuNodeBase* child = ChildForGameSyncs(gameObj, path, overrideGroup, overrideValue);
    if (!child) return;
    if (auto* music = dynamic_cast<CAuMusicNode*>(child)) {
        ++t_uGameSyncDepth;
        music->QueryGameSyncPath(gameObj, path, overrideGroup, overrideValue);
        --t_uGameSyncDepth;
    }
    child->Release();
}

bool CAuSwitchMusicNode::NotifyChildren(void* arg1, void* arg2, u32 arg3, u32 arg4, u32 arg5) {
    // Without a list of groups the caller wants every child the tree could choose.
    if (!arg2) return CAuMusicTransNode::NotifyChildren(arg1, arg2, arg3, arg4, arg5);
    // A collector (the stream pins) names the game object (0xFFFFFFFF: none) and a group that just
    // changed with its new value, which stands for the group's value in the choice.
    CAuRegisteredObj* object =
        arg3 != 0xFFFFFFFFu && g_pRegistryMgr ? g_pRegistryMgr->GetObjAndAddref(arg3) : nullptr;
    // The game object's reference is released right after resolution, since only the child is used
    // afterwards. When no child resolves, there is nothing to notify and true is returned.
    CAuNodeBase* child = ChildForGameSyncs(object, *static_cast<AuArray<AuGameSyncRef>*>(arg2), arg4, arg5);
    if (object) object->Release();
    if (!child) return true;
    ++t_uGameSyncDepth;
    // The same arguments go down to the child, with the depth counter raised around the call as in
    // QueryGameSyncPath.
    const bool ok = child->NotifyChildren(arg1, arg2, arg3, arg4, arg5);
    --t_uGameSyncDepth;
    child->Release();
    return ok;
}
