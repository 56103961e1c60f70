/*
 * Random and sequence containers: nodes that pick one child from a playlist each time they play,
 * by weighted or unweighted random draw or by stepping through the items in order. The container
 * owns a playlist of child IDs and weights, which is replaced when the mode changes. It also owns
 * playlist states holding either a position or the played and blocked bits: one global state or
 * one per game object, made on first use and all destroyed when a setting changes. Play goes to
 * StepPlay, which picks through the shared state and retries when a child is missing, or to
 * ContinuousPlay, which appends a level with its own loop record to a continuation list and picks
 * through that level's private state. CAuContainerBase also keeps a sorted, counted table of the
 * continuation lists registered on it.
 */
#include "hierarchy/AuContainer.h"
#include "hierarchy/AuContinuation.h"

#include "core/AuAudioMgr.h"
#include "core/AuRegistryMgr.h"

#include <AU/MemoryMgr.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Constructs T in memory from the default pool; null when the pool has none, in which case no
// constructor runs. Such objects go back through FreeInPool so the destructor runs before the
// memory is freed.
template <class T, class... Args> T* MakeInPool(Args&&... args) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(T));
    return memory ? new (memory) T(static_cast<Args&&>(args)...) : nullptr;
}

template <class T> void FreeInPool(T* object) {
    object->~T();
    AU::MemoryMgr::Free(g_DefaultPoolId, object);
}

// The weighted playlist used by every mode but sequence: items keep file order, and m_total is the
// running sum of their weights, which MakeState uses as the draw range of a weighted container.
class CAuRandomPlaylist final : public CAuPlaylist {
public:
    u32 Count() const override { return m_items.Count(); }
    u32 ChildAt(u32 index) const override { return m_items[index].childID; }
    AURESULT Add(u32 childID, u32 weight) override {
        // Grows eight slots at a time when full; the total changes only once the item is in.
        if (m_items.Count() == m_items.Capacity() && !m_items.Grow(kGrowth)) return AuResultFail;
        m_items.AddLast(Item{childID, weight});
        m_total += weight;
        return AuResultSuccess;
    }
    // A linear search, which AddPlaylistItem runs for every random-mode item to refuse duplicates.
    bool Contains(u32 childID) const override {
        return m_items.IndexOf([childID](const Item& item) { return item.childID == childID; }) <
               m_items.Count();
    }
    u32 WeightAt(u32 index) const override { return m_items[index].weight; }
    u64 TotalWeight() const override { return m_total; }

private:
    static constexpr u32 kGrowth = 8;
    struct Item {
        u32 childID;
        u32 weight;
    };
    AuArray<Item> m_items;
    u64 m_total = 0;
};

// IDs only: the weight argument is dropped, every item reports the unweighted value and the total
// is that value times the count. The same ID may appear more than once.
class CAuSequencePlaylist final : public CAuPlaylist {
public:
    u32 Count() const override { return m_children.Count(); }
    u32 ChildAt(u32 index) const override { return m_children[index]; }
    AURESULT Add(u32 childID, u32) override {
        if (m_children.Count() == m_children.Capacity() && !m_children.Grow(kGrowth)) return AuResultFail;
        m_children.AddLast(childID);
        return AuResultSuccess;
    }
    bool Contains(u32 childID) const override {
        return m_children.IndexOf([childID](u32 id) { return id == childID; }) < m_children.Count();
    }
    u32 WeightAt(u32) const override { return AU_PLAYLIST_UNWEIGHTED; }
    u64 TotalWeight() const override { return u64{AU_PLAYLIST_UNWEIGHTED} * m_children.Count(); }

private:
    static constexpr u32 kGrowth = 16;
    AuArray<u32> m_children;
};

bool AcceptsChildCategory(AuNodeCategory category) {
    return category == AuNodeCategory_Sound || category == AuNodeCategory_LeafType17 ||
           category == AuNodeCategory_RandomSequence || category == AuNodeCategory_Switch ||
           category == AuNodeCategory_LayerContainer;
}

} // namespace

// ---- Registered walks ----

CAuContainerBase::~CAuContainerBase() {
    // Drops the one reference each list took when its row was inserted, whatever its count.
    for (RegisteredContinuation& entry : m_continuations)
        entry.pList->Release();
    m_continuations.Term();
}

// The table is sorted by list address; the result is the first row not below `list`, or Count()
// when every row is.
u32 CAuContainerBase::FindContinuation(const CAuContinuationList* list) const {
    return m_continuations.LowerBound(list,
                                      [](const RegisteredContinuation& row,
                                         const CAuContinuationList* wanted) { return row.pList < wanted; });
}

// Registering a list again only raises its count. The list gets one AddRef when its row is
// inserted, and none when the insertion fails for want of memory.
AURESULT CAuContainerBase::RegisterContinuation(CAuContinuationList* list) {
    if (!list) return AuResultInvalidParameter;
    const u32 at = FindContinuation(list);
    if (at < m_continuations.Count() && m_continuations[at].pList == list) {
        ++m_continuations[at].count;
        return AuResultSuccess;
    }
    if (!m_continuations.Insert(at, RegisteredContinuation{list, 1})) return AuResultNoMemory;
    list->AddRef();
    return AuResultSuccess;
}

// A list that is not registered is ignored; the row and its reference go only when the count
// reaches zero, so each registration needs one matching call.
void CAuContainerBase::UnregisterContinuation(CAuContinuationList* list) {
    const u32 at = FindContinuation(list);
    if (at >= m_continuations.Count() || m_continuations[at].pList != list) return;
    if (--m_continuations[at].count > 0) return;
    m_continuations.EraseOrdered(at);
    list->Release();
}

u32 CAuContainerBase::ContinuationCount(const CAuContinuationList* list) const {
    const u32 at = FindContinuation(list);
    return at < m_continuations.Count() && m_continuations[at].pList == list ? m_continuations[at].count : 0;
}

// ---- Playlist states ----

void CAuPlaylistState::Destroy() {
    FreeInPool(this);
}

CAuSequencePlaylistState* CAuSequencePlaylistState::Create() {
    return MakeInPool<CAuSequencePlaylistState>();
}

// A new state starts a pass with every item unplayed and selectable and one unweighted unit of
// range per item; MakeState overwrites total and available for a weighted container. `result` is
// written only on failure.
CAuRandomPlaylistState* CAuRandomPlaylistState::Create(u16 items, u16 avoidRepeat, AURESULT& result) {
    auto* state = MakeInPool<CAuRandomPlaylistState>();
    if (!state) {
        result = AuResultFail;
        return nullptr;
    }
    state->total = state->available = u64{items} * AU_PLAYLIST_UNWEIGHTED;
    state->selectable = state->unplayed = items;
    // The history room reserved here is the avoid-repeat count capped at four; the commit
    // functions treat a failed append as the end of the pass.
    const u16 reserved = avoidRepeat < 4 ? avoidRepeat : 4;
    // Two bitmaps of one bit per item, of which ResetPlayed clears the first. For example, 10
    // items take 2 bytes each, 4 in all, and an empty playlist still gets one byte each, so the
    // allocation is never zero.
    state->m_uBitmapBytes = (u32{items} + 7) / 8;
    const u32 bytes = 2 * (state->m_uBitmapBytes ? state->m_uBitmapBytes : 1);
    state->m_pBits = static_cast<u8*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, bytes));
    // Destroy runs the destructor, which frees the bitmaps only when they were allocated.
    if (!state->m_pBits || (reserved && !state->history.Grow(reserved))) {
        state->Destroy();
        result = AuResultNoMemory;
        return nullptr;
    }
    memset(state->m_pBits, 0, bytes);
    return state;
}

CAuPlaylistState* CAuSequencePlaylistState::Clone() const {
    CAuSequencePlaylistState* copy = Create();
    if (!copy) return nullptr;
    copy->forward = forward;
    copy->current = current;
    return copy;
}

// A deep copy: new bitmaps of the same size, the history appended in order and the four counters.
// On any allocation failure the partial copy is destroyed and null is returned.
CAuPlaylistState* CAuRandomPlaylistState::Clone() const {
    auto* copy = MakeInPool<CAuRandomPlaylistState>();
    if (!copy) return nullptr;
    const u32 bytes = 2 * (m_uBitmapBytes ? m_uBitmapBytes : 1);
    copy->m_uBitmapBytes = m_uBitmapBytes;
    copy->m_pBits = static_cast<u8*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, bytes));
    if (!copy->m_pBits || (history.Count() && !copy->history.Grow(history.Count()))) {
        copy->Destroy();
        return nullptr;
    }
    memcpy(copy->m_pBits, m_pBits, bytes);
    for (u16 index : history)
        copy->history.AddLast(index);
    copy->total = total;
    copy->available = available;
    copy->selectable = selectable;
    copy->unplayed = unplayed;
    return copy;
}

// Joins two rand() draws, the first shifted 15 bits up, to reach ranges past one draw, then
// reduces modulo `total`, which must not be zero; PickRandom checks `available` before calling.
u64 PickWeightedRandom(u64 total) {
    return ((u64(rand()) << 15) + u64(rand())) % total;
}

CAuRandomPlaylistState::~CAuRandomPlaylistState() {
    if (m_pBits) AU::MemoryMgr::Free(g_DefaultPoolId, m_pBits);
}

// Clears only the first m_uBitmapBytes bytes and leaves the second half of the allocation as it
// is.
void CAuRandomPlaylistState::ResetPlayed() {
    memset(m_pBits, 0, m_uBitmapBytes);
}

// ---- The container ----

CAuRandomSequenceContainer* CAuRandomSequenceContainer::Create(u32 id, u8 mode) {
    // From here on the node is in the index, so a failed playlist is undone by Release.
    auto* node = MakeInPool<CAuRandomSequenceContainer>(id);
    if (!node) return nullptr;
    node->AddToIndex();
    node->m_packedB =
        u8((node->m_packedB & ~AU_RANSEQ_PLAYLIST_MODE_MASK) | (mode & AU_RANSEQ_PLAYLIST_MODE_MASK));
    if (node->MakePlaylist() != AuResultSuccess) {
        node->Release();
        return nullptr;
    }
    return node;
}

CAuRandomSequenceContainer::CAuRandomSequenceContainer(u32 id) : CAuContainerBase(id) {}

CAuRandomSequenceContainer::~CAuRandomSequenceContainer() {
    for (ObjectState& entry : m_objectStates)
        entry.pState->Destroy();
    m_objectStates.Term();
    if (m_pGlobalState) m_pGlobalState->Destroy();
    if (m_pPlaylist) FreeInPool(m_pPlaylist);
}

// Overwrites m_pPlaylist without freeing it; SetPlaylistMode keeps the old pointer to free or to
// restore. Every mode but sequence gets the weighted playlist.
AURESULT CAuRandomSequenceContainer::MakePlaylist() {
    if (PlaylistMode() == AuPlaylistMode_Sequence)
        m_pPlaylist = MakeInPool<CAuSequencePlaylist>();
    else
        m_pPlaylist = MakeInPool<CAuRandomPlaylist>();
    return m_pPlaylist ? AuResultSuccess : AuResultFail;
}

// The checks run in this order, so a child failing several gets the first refusal: the child
// limit, the category, an existing parent, already a child, then the container itself.
AURESULT CAuRandomSequenceContainer::CanAddChild(CAuNodeBase* child) {
    if (GetChildCount() >= AU_MAX_CHILDREN) return AuResultTooManyChildren;
    if (!AcceptsChildCategory(child->Category())) return AuResultChildTypeRefused;
    if (child->Parent()) return AuResultChildHasParent;
    if (FindChild(child->key)) return AuResultAlreadyAChild;
    if (child->key == key) return AuResultCannotBeOwnChild;
    return AuResultSuccess;
}

// The game object's state goes before the base class handles the rest; a null object only reaches
// the base.
void CAuRandomSequenceContainer::ForgetObject(CAuRegisteredObj* gameObj) {
    if (gameObj) {
        const u32 id = gameObj->ID();
        const u32 at = m_objectStates.LowerBound(
            id, [](const ObjectState& row, u32 wanted) { return row.gameObjID < wanted; });
        if (at < m_objectStates.Count() && m_objectStates[at].gameObjID == id) {
            m_objectStates[at].pState->Destroy();
            m_objectStates.EraseOrdered(at);
        }
    }
    CAuContainerBase::ForgetObject(gameObj);
}

AURESULT CAuRandomSequenceContainer::RecalcNotificationWithID(const AuRTPCSubscription& subscription,
                                                              u32 target, u32 paramID, f32 value,
                                                              const AuRTPCKey& key, bool flag,
                                                              const CAuRTPCFilter* filter) {
    // Transition-time changes need no recalculation: DrawTransitionTime reads the game parameter
    // each time it draws.
    if (target == AU_TARGET_TRANSITION_TIME) return AuResultSuccess;
    return CAuContainerBase::RecalcNotificationWithID(subscription, target, paramID, value, key, flag,
                                                      filter);
}

// ---- Bank record ----

AURESULT CAuRandomSequenceContainer::SetInitialValues(const u8* payload, u32 size) {
    // The record holds the ID (skipped), the node-base parameters, the loop count with its min and
    // max offsets, the transition time with its min and max, the avoid-repeat count, the
    // transition, random and playlist modes, the flags, the children, then the playlist items.
    AuRecordCursor cursor(payload, size);
    if (!cursor.Skip(4)) return AuResultBadHeader;
    AURESULT result = SetNodeBaseParams(cursor, false);
    if (result != AuResultSuccess) return result;
    u16 loopCount = 0, loopMin = 0, loopMax = 0, avoidRepeat = 0;
    f32 transition = 0, transitionMin = 0, transitionMax = 0;
    u8 transitionMode = 0, randomMode = 0, playlistMode = 0, flags = 0;
    if (!cursor.Read(loopCount) || !cursor.Read(loopMin) || !cursor.Read(loopMax) ||
        !cursor.Read(transition) || !cursor.Read(transitionMin) || !cursor.Read(transitionMax) ||
        !cursor.Read(avoidRepeat) || !cursor.Read(transitionMode) || !cursor.Read(randomMode) ||
        !cursor.Read(playlistMode) || !cursor.Read(flags))
        return AuResultBadHeader;
    m_uLoopCount = loopCount;
    // An infinite loop has no offsets to draw, whatever the file holds.
    m_loopMin = loopCount ? static_cast<i16>(loopMin) : 0;
    m_loopMax = loopCount ? static_cast<i16>(loopMax) : 0;
    // Any value but sequence selects random. The loader creates every node in sequence mode, so a
    // random record replaces the playlist here, before any item is read into it.
    if ((result = SetPlaylistMode(playlistMode == AuPlaylistMode_Sequence ? AuPlaylistMode_Sequence
                                                                          : AuPlaylistMode_Random)) !=
        AuResultSuccess)
        return result;
    m_fTransitionMs = transition;
    m_fTransitionMin = transitionMin;
    m_fTransitionMax = transitionMax;
    // Each setter resets the playlist states only when its value changes; the modes keep only
    // their masked bits.
    SetAvoidRepeatCount(avoidRepeat);
    SetTransitionMode(transitionMode & AU_RANSEQ_TRANSITION_MODE_MASK);
    SetRandomMode(randomMode & 3);
    // Bits 1 to 4 of the flag byte; this reader leaves bit 0 alone.
    SetPackedFlag(AU_RANSEQ_PRIVATE_POSITION, (flags >> 1) & 1);
    SetPackedFlag(AU_RANSEQ_REVERSE_AT_END, (flags >> 2) & 1);
    SetPackedFlag(AU_RANSEQ_CONTINUOUS, (flags >> 3) & 1);
    SetPackedFlag(AU_RANSEQ_GLOBAL_SCOPE, (flags >> 4) & 1);
    if ((result = SetChildren(cursor)) != AuResultSuccess) return result;
    u16 items = 0;
    // Each item is a u32 child ID and a u32 weight, 8 bytes, so checking the bytes left against
    // the count up front lets the reads in the loop go unchecked. For example, 3 items need 24
    // bytes left.
    if (!cursor.Read(items) || cursor.Left() / 8 < items) return AuResultBadHeader;
    for (u16 n = 0; n < items; ++n) {
        u32 childID = 0, weight = 0;
        cursor.Read(childID);
        cursor.Read(weight);
        // A failing item stops the read with its result; the items added before it stay.
        if ((result = AddPlaylistItem(childID, weight)) != AuResultSuccess) return result;
    }
    return AuResultSuccess;
}

// ---- Settings ----

AURESULT CAuRandomSequenceContainer::AddPlaylistItem(u32 childID, u32 weight) {
    // A single weight other than the unweighted value marks the whole container weighted, and
    // nothing here clears that mark.
    if (weight != AU_PLAYLIST_UNWEIGHTED) m_packedB |= AU_RANSEQ_WEIGHTED;
    if (PlaylistMode() != AuPlaylistMode_Sequence && m_pPlaylist->Contains(childID))
        return AuResultRepeatedPlaylistChild;
    const AURESULT result = m_pPlaylist->Add(childID, weight);
    // Random states hold bits sized to the item count they were made with, so every successful add
    // drops all states.
    if (result == AuResultSuccess) ResetPlaylistStates();
    return result;
}

// On failure the old playlist and the old mode bits both come back; on success the old playlist's
// items are not copied into the new one.
AURESULT CAuRandomSequenceContainer::SetPlaylistMode(u8 mode) {
    if (mode == PlaylistMode()) return AuResultSuccess;
    CAuPlaylist* old = m_pPlaylist;
    const u8 oldB = m_packedB;
    m_packedB = u8((m_packedB & ~AU_RANSEQ_PLAYLIST_MODE_MASK) | (mode & AU_RANSEQ_PLAYLIST_MODE_MASK));
    if (MakePlaylist() != AuResultSuccess) {
        m_pPlaylist = old;
        m_packedB = oldB;
        return AuResultFail;
    }
    if (old) FreeInPool(old);
    ResetPlaylistStates();
    return AuResultSuccess;
}

void CAuRandomSequenceContainer::SetAvoidRepeatCount(u16 count) {
    if (count == m_uAvoidRepeat) return;
    m_uAvoidRepeat = count;
    ResetPlaylistStates();
}

void CAuRandomSequenceContainer::SetTransitionMode(u8 mode) {
    if (mode == TransitionMode()) return;
    m_packedA = u8((m_packedA & ~AU_RANSEQ_TRANSITION_MODE_MASK) | (mode & AU_RANSEQ_TRANSITION_MODE_MASK));
    ResetPlaylistStates();
}

void CAuRandomSequenceContainer::SetRandomMode(u8 mode) {
    if (mode == RandomMode()) return;
    m_packedA =
        u8((m_packedA & AU_RANSEQ_TRANSITION_MODE_MASK) | ((mode & 3) << AU_RANSEQ_RANDOM_MODE_SHIFT));
    ResetPlaylistStates();
}

void CAuRandomSequenceContainer::SetPackedFlag(u8 bit, bool on) {
    if (((m_packedB & bit) != 0) == on) return;
    m_packedB = on ? u8(m_packedB | bit) : u8(m_packedB & ~bit);
    ResetPlaylistStates();
}

// States are destroyed and made again on demand with the new settings. A container that has played
// at some point also has its pending and paused items cleared and is stopped; one never played
// skips that.
void CAuRandomSequenceContainer::ResetPlaylistStates() {
    for (ObjectState& entry : m_objectStates)
        entry.pState->Destroy();
    m_objectStates.Term();
    if (m_pGlobalState) m_pGlobalState->Destroy();
    m_pGlobalState = nullptr;
    if (!m_bPlayed) return;
    if (g_pAudioMgr) {
        g_pAudioMgr->ClearPendingItemsOfNode(this);
        g_pAudioMgr->ClearPausedItemsOfNode(this);
    }
    Stop(nullptr, 0, 0, AuCurveInterpolation_Linear);
}

// ---- Randomised values ----

i32 CAuRandomSequenceContainer::DrawLoopCount() {
    // 0 is the infinite loop, which has no count to draw. Otherwise the result is the count, plus
    // the min offset, plus the drawn share of the offset range rounded by adding 0.5. For example,
    // count 3, min -1, max 2 and a draw of one half give 3 - 1 + trunc(1.5 + 0.5) = 4, and results
    // run from 2 to 5.
    if (m_uLoopCount == 0) return 0;
    i32 count = i32{m_uLoopCount} + m_loopMin;
    if (m_loopMax != m_loopMin) {
        const f64 r = static_cast<f64>(rand()) / 32767.0;
        count += static_cast<i32>(r * (i32{m_loopMax} - m_loopMin) + 0.5);
    }
    return count;
}

// Count 1 sets no flags and plays once, and 0 sets looping and infinite. Any other count sets
// looping and draws loopsLeft, clamped to 1..INT16_MAX; for example, count 2 with min offset -3
// draws -1 and stores 1.
AuLoopRecord CAuRandomSequenceContainer::MakeLoopRecord() {
    AuLoopRecord loop;
    if (m_uLoopCount != 1) loop.flags |= AuLoopRecord::kLooping;
    if (m_uLoopCount == 0) loop.flags |= AuLoopRecord::kInfinite;
    if (loop.flags == AuLoopRecord::kLooping) {
        const i32 drawn = DrawLoopCount();
        loop.loopsLeft = static_cast<i16>(drawn < 2 ? 1 : drawn > INT16_MAX ? INT16_MAX : drawn);
    }
    return loop;
}

// The base time plus a random point between the min and max offsets, plus the game parameter read
// in seconds. For example, base 100 ms, offsets -20 and 40 and a draw of one half give 100 - 20 +
// 0.5 × 60 = 110 ms.
f32 CAuRandomSequenceContainer::DrawTransitionTime(CAuRegisteredObj* gameObj) {
    const f32 r = static_cast<f32>(rand()) / 32767.0f;
    f32 ms = m_fTransitionMs + m_fTransitionMin + r * (m_fTransitionMax - m_fTransitionMin);
    if (HasRTPC(AU_TARGET_TRANSITION_TIME)) ms += GetRTPCValue(AU_TARGET_TRANSITION_TIME, gameObj) * 1000.0f;
    // NaN and negative times are no time.
    return ms > 0.0f ? ms : 0.0f;
}

// Leaves out the random draw and the game parameter: the base plus the larger offset, clamped at
// zero.
f32 CAuRandomSequenceContainer::LongestTransitionTime() const {
    const f32 ms = m_fTransitionMs + std::max(m_fTransitionMin, m_fTransitionMax);
    return ms > 0.0f ? ms : 0.0f;
}

// ---- States ----

CAuPlaylistState* CAuRandomSequenceContainer::MakeState(AURESULT& result) {
    if (PlaylistMode() == AuPlaylistMode_Sequence) {
        CAuPlaylistState* state = CAuSequencePlaylistState::Create();
        if (!state) result = AuResultFail;
        return state;
    }
    CAuRandomPlaylistState* state =
        CAuRandomPlaylistState::Create(static_cast<u16>(m_pPlaylist->Count()), m_uAvoidRepeat, result);
    // A weighted container draws over the sum of the real weights instead of one unit per item.
    if (state && (m_packedB & AU_RANSEQ_WEIGHTED))
        state->total = state->available = m_pPlaylist->TotalWeight();
    return state;
}

CAuPlaylistState* CAuRandomSequenceContainer::FindObjectState(u32 gameObjID) const {
    const u32 at = m_objectStates.LowerBound(
        gameObjID, [](const ObjectState& row, u32 wanted) { return row.gameObjID < wanted; });
    return at < m_objectStates.Count() && m_objectStates[at].gameObjID == gameObjID
               ? m_objectStates[at].pState
               : nullptr;
}

CAuPlaylistState* CAuRandomSequenceContainer::GetState(CAuRegisteredObj* gameObj, AURESULT& result) {
    // Global scope and calls with no game object share one state made on first use. When making it
    // fails, the member stays null and the next call tries again.
    if ((m_packedB & AU_RANSEQ_GLOBAL_SCOPE) || !gameObj) {
        if (!m_pGlobalState) m_pGlobalState = MakeState(result);
        return m_pGlobalState;
    }
    const u32 id = gameObj->ID();
    const u32 at = m_objectStates.LowerBound(
        id, [](const ObjectState& row, u32 wanted) { return row.gameObjID < wanted; });
    // Per-object states stay sorted by game-object ID, so the same search gives the insertion
    // point.
    if (at < m_objectStates.Count() && m_objectStates[at].gameObjID == id) return m_objectStates[at].pState;
    CAuPlaylistState* state = MakeState(result);
    if (!state) return nullptr;
    // The object tells the container when it goes, so that its state goes too.
    if (gameObj->AddModifiedNode(AuModifiedNode{key, 0}) != AuResultSuccess) {
        state->Destroy();
        result = AuResultFail;
        return nullptr;
    }
    // As with a failed registration above, the new state is destroyed and `result` is set to
    // failure.
    if (!m_objectStates.Insert(at, ObjectState{id, state})) {
        state->Destroy();
        result = AuResultFail;
        return nullptr;
    }
    return state;
}

// ---- Picks ----

bool CAuRandomSequenceContainer::IsSelectable(const CAuRandomPlaylistState& state, u32 index) const {
    // Shuffle takes only items that are neither played in this pass nor held back. Standard mode
    // takes played items too and is held back only while avoid-repeat is on.
    if (RandomMode() == AuRandomMode_Shuffle) return !state.WasPlayed(index) && !state.IsBlocked(index);
    return m_uAvoidRepeat == 0 || !state.IsBlocked(index);
}

// The first pick of an item in a pass counts down `unplayed`. With avoid-repeat on, the item joins
// the history and leaves the selectable set and the available weight. A failed history append
// zeroes `unplayed`, so the next pick starts a new pass.
void CAuRandomSequenceContainer::CommitStandardPick(CAuRandomPlaylistState& state, u16 index) {
    if (!state.WasPlayed(index)) {
        state.MarkPlayed(index);
        --state.unplayed;
    }
    if (m_uAvoidRepeat == 0) return;
    if (!state.history.AddLast(index)) {
        state.unplayed = 0;
        return;
    }
    --state.selectable;
    state.BlockItem(index);
    state.available -= m_pPlaylist->WeightAt(index);
    const u32 items = m_pPlaylist->Count();
    // The history keeps at most one item fewer than the playlist, so something stays selectable.
    // For example, 3 items with avoid-repeat 5 keep 2, and the third pick frees the first.
    const u32 kept = m_uAvoidRepeat < items - 1 ? m_uAvoidRepeat : items - 1;
    if (state.history.Count() > kept) {
        const u16 oldest = state.history[0];
        state.history.EraseOrdered(0);
        state.UnblockItem(oldest);
        state.available += m_pPlaylist->WeightAt(oldest);
        ++state.selectable;
    }
}

// Shuffle holds back at least the last pick even with avoid-repeat off, so with two or more items
// no item plays twice in a row across two passes. A pick leaves the selectable set and the weight
// at once; when it leaves the history it returns to them only if a new pass has cleared its played
// bit.
void CAuRandomSequenceContainer::CommitShufflePick(CAuRandomPlaylistState& state, u16 index) {
    const u32 avoid = m_uAvoidRepeat ? m_uAvoidRepeat : 1;
    state.available -= m_pPlaylist->WeightAt(index);
    --state.selectable;
    --state.unplayed;
    state.MarkPlayed(index);
    if (!state.history.AddLast(index)) {
        state.unplayed = 0;
        return;
    }
    state.BlockItem(index);
    const u32 items = m_pPlaylist->Count();
    const u32 kept = avoid < items - 1 ? avoid : items - 1;
    if (state.history.Count() > kept) {
        const u16 oldest = state.history[0];
        state.history.EraseOrdered(0);
        state.UnblockItem(oldest);
        if (!state.WasPlayed(oldest)) {
            state.available += m_pPlaylist->WeightAt(oldest);
            ++state.selectable;
        }
    }
}

// Every false return leaves `index` at 0. Without a loop record a finished pass always restarts;
// with one, it restarts only while the loop is infinite or has loops left after this one is
// counted off.
bool CAuRandomSequenceContainer::PickRandom(CAuRandomPlaylistState& state, u16& index, AuLoopRecord* loop) {
    index = 0;
    const u32 items = m_pPlaylist->Count();
    if (items == 0) return false;
    const bool shuffle = RandomMode() == AuRandomMode_Shuffle;
    if (state.unplayed == 0) {
        // A walk starts its next pass only while its loops allow.
        if (loop && (!(loop->flags & AuLoopRecord::kLooping) ||
                     (!(loop->flags & AuLoopRecord::kInfinite) && --loop->loopsLeft <= 0)))
            return false;
        // A new pass makes every item unplayed and selectable again, except those still in the
        // history. Shuffle rebuilds its available weight from the total minus the held items;
        // standard mode keeps its own, which only the history changes.
        state.unplayed = static_cast<u16>(items);
        state.ResetPlayed();
        state.selectable = static_cast<u16>(items);
        if (shuffle) {
            state.available = state.total;
            for (u16 held : state.history)
                state.available -= m_pPlaylist->WeightAt(held);
        }
        state.selectable = static_cast<u16>(state.selectable - state.history.Count());
    }
    // When every item is held back, no draw is made.
    if (state.selectable == 0) return false;
    bool found = false;
    // Weights that add up to nothing leave no range to draw in: the unweighted rule then picks
    // among the same items.
    if ((m_packedB & AU_RANSEQ_WEIGHTED) && state.available != 0) {
        // t falls in [0, available). The sum starts at -1, so an item wins once its cumulative
        // weight exceeds t. For example, with selectable weights 2 and 3 and available 5, t of 0
        // or 1 picks the first and 2 to 4 the second.
        const u64 t = PickWeightedRandom(state.available);
        i64 sum = -1;
        for (u32 i = 0; i < items && !found; ++i) {
            if (!IsSelectable(state, i)) continue;
            sum += m_pPlaylist->WeightAt(i);
            if (sum >= static_cast<i64>(t)) {
                index = static_cast<u16>(i);
                found = true;
            }
        }
    } else {
        // Counting from zero, the t-th selectable item in playlist order.
        const u16 t = static_cast<u16>(u16(rand()) % state.selectable);
        i32 counted = -1;
        for (u32 i = 0; i < items && !found; ++i) {
            if (IsSelectable(state, i) && ++counted == t) {
                index = static_cast<u16>(i);
                found = true;
            }
        }
    }
    // A pick that finds nothing commits nothing; only a pass reset above has changed the state.
    if (!found) return false;
    if (shuffle)
        CommitShufflePick(state, index);
    else
        CommitStandardPick(state, index);
    return true;
}

// Moves the position one item in its direction. Forward at the end either turns back (reverse at
// end, more than one item) or wraps to 0. Backward at 0 turns forward and goes to 1, skipping the
// item just played. Only a return to the start reads the loop record.
bool CAuRandomSequenceContainer::PickSequence(CAuSequencePlaylistState& state, u16& index,
                                              AuLoopRecord* loop) {
    index = 0;
    const i32 items = static_cast<i32>(m_pPlaylist->Count());
    if (items == 0) return false;
    i32 candidate = 0;
    if (state.forward) {
        if (state.current + 1 < items) {
            index = static_cast<u16>(++state.current);
            return true;
        }
        // A single item has nowhere to turn back to.
        if ((m_packedB & AU_RANSEQ_REVERSE_AT_END) && items > 1) {
            state.forward = 0;
            index = static_cast<u16>(--state.current);
            return true;
        }
        candidate = 0;
    } else {
        if (state.current > 0) {
            index = static_cast<u16>(--state.current);
            return true;
        }
        state.forward = 1;
        candidate = items > 1 ? 1 : 0;
    }
    state.current = static_cast<i16>(candidate);
    index = static_cast<u16>(candidate);
    // Back at the start: a walk goes round again only while its loops allow.
    if (!loop) return true;
    if (!(loop->flags & AuLoopRecord::kLooping)) return false;
    if (loop->flags & AuLoopRecord::kInfinite) return true;
    // Counts this round off: loopsLeft 2 allows one more round and leaves 1, and the next return
    // to the start ends the walk.
    return loop->loopsLeft-- > 1;
}

// A continuous walk gets its own position, copied from the global state when positions are private
// and from the game object's state otherwise. GetState may make that state; a missing or
// non-sequence source leaves the walk as Create made it.
CAuSequencePlaylistState* CAuRandomSequenceContainer::MakeWalkSequenceState(CAuRegisteredObj* gameObj) {
    CAuSequencePlaylistState* walk = CAuSequencePlaylistState::Create();
    if (!walk) return nullptr;
    CAuPlaylistState* from = nullptr;
    if (m_packedB & AU_RANSEQ_PRIVATE_POSITION) {
        from = m_pGlobalState;
    } else {
        AURESULT ignored = AuResultSuccess;
        from = GetState(gameObj, ignored);
    }
    if (from && from->IsSequence()) {
        auto& position = static_cast<CAuSequencePlaylistState&>(*from);
        walk->forward = position.forward;
        walk->current = position.current;
        // The private kind takes the global position over once.
        if (m_packedB & AU_RANSEQ_PRIVATE_POSITION) {
            position.forward = 1;
            position.current = -1;
        }
    }
    return walk;
}

// When positions are not private, writes the walk's progress back to the shared state so a later
// step play carries on from it. For example, a forward pick of item 2 stores 1, and the next
// forward step lands on 2 again.
void CAuRandomSequenceContainer::FollowWalk(CAuRegisteredObj* gameObj, const CAuSequencePlaylistState& walk,
                                            u16 picked) {
    AURESULT ignored = AuResultSuccess;
    CAuPlaylistState* state = GetState(gameObj, ignored);
    if (!state || !state->IsSequence()) return;
    auto& shared = static_cast<CAuSequencePlaylistState&>(*state);
    const i32 last = static_cast<i32>(m_pPlaylist->Count()) - 1;
    shared.forward = walk.forward;
    // One step back from the pick, so that the next play starts on it.
    if (picked == last && !(m_packedB & AU_RANSEQ_REVERSE_AT_END))
        shared.current = -1;
    else if (walk.forward)
        shared.current = static_cast<i16>(picked - 1);
    else
        shared.current = static_cast<i16>(picked + 1);
    // Any position below zero becomes the forward start; for example, a forward pick of item 0
    // stores -1.
    if (shared.current < 0) {
        shared.current = -1;
        shared.forward = 1;
    }
}

// With a single item no state is needed: the first call picks item 0 and each later call spends a
// loop, as a finished pass would. With more items, the level's state is made on first use, a
// private position or a fresh random state, so its draws leave the shared state alone except
// through FollowWalk.
bool CAuRandomSequenceContainer::ContinuousPick(AuContinuationItem& item, CAuRegisteredObj* gameObj,
                                                u16& index) {
    index = 0;
    const u32 items = m_pPlaylist->Count();
    if (items == 0) return false;
    if (items == 1) {
        if (item.bPicked) {
            AuLoopRecord& loop = item.loop;
            if (!(loop.flags & AuLoopRecord::kLooping)) return false;
            if (!(loop.flags & AuLoopRecord::kInfinite) && --loop.loopsLeft <= 0) return false;
        }
        item.bPicked = true;
        return true;
    }
    const bool sequence = PlaylistMode() == AuPlaylistMode_Sequence;
    if (!item.pState) {
        AURESULT ignored = AuResultSuccess;
        item.pState = sequence ? MakeWalkSequenceState(gameObj) : MakeState(ignored);
        if (!item.pState) return false;
    }
    item.bPicked = true;
    if (!sequence) return PickRandom(static_cast<CAuRandomPlaylistState&>(*item.pState), index, &item.loop);
    auto& walk = static_cast<CAuSequencePlaylistState&>(*item.pState);
    if (!PickSequence(walk, index, &item.loop)) return false;
    if (!(m_packedB & AU_RANSEQ_PRIVATE_POSITION)) FollowWalk(gameObj, walk, index);
    return true;
}

// ---- Play ----

AURESULT CAuRandomSequenceContainer::Play(AuNodePlayParams& params) {
    // Nothing here clears m_bPlayed; from now on a setting change also stops the container.
    m_bPlayed = true;
    return (m_packedB & AU_RANSEQ_CONTINUOUS) ? ContinuousPlay(params) : StepPlay(params);
}

// Returns false only when no indexed node has the item's ID, so the caller can try another item. A
// found child's play result, success or not, goes into `result`.
bool CAuRandomSequenceContainer::PlayChild(u16 index, AuNodePlayParams& params, AURESULT& result,
                                           bool continuous) {
    CAuIndexable* found = g_pIndex->GetPtrAndAddRef(AuIndexNodes, m_pPlaylist->ChildAt(index));
    if (!found) return false;
    // Every category a container accepts is a parameter node.
    auto* child = static_cast<CAuParameterNode*>(static_cast<CAuNodeBase*>(found));
    // A retry records its pick at the same level.
    const AuPlayPath path = params.path;
    params.path.Push(index, continuous);
    result = child->ExecutePlay(params);
    params.path = path;
    child->Release();
    return true;
}

AURESULT CAuRandomSequenceContainer::ContinuousPlay(AuNodePlayParams& params) {
    const u32 items = m_pPlaylist->Count();
    // An empty playlist plays nothing: inside a walk the level above goes on; otherwise the play
    // fails.
    if (items == 0) return params.pContinuation ? SkipInWalk(params) : AuResultFail;
    // The first continuous level starts the walk; a nested one joins it.
    CAuContinuousMaker maker(params, false);
    CAuContinuationList* made = nullptr;
    IAuInstanceMaker* const maker0 = params.pInstanceMaker;
    const u32 context0 = params.uContinuationContext;
    // Only the level that starts the walk owns the list. It sets context 1 and its own instance
    // maker, and puts all three params back and drops its reference once its children have played.
    if (!params.pContinuation) {
        made = CAuContinuationList::Create();
        if (!made) return AuResultNoMemory;
        params.pContinuation = made;
        params.uContinuationContext = 1;
        params.pInstanceMaker = &maker;
    }
    CAuContinuationList& list = *params.pContinuation;
    AURESULT result = AuResultFail;
    if (!list.Append(*this, MakeLoopRecord(), params.path.depth)) {
        // No room for this level: the level above goes on in its place, as for a container
        // without a child. With none above (a walk starting here, a dynamic sequence's item),
        // the play fails for want of memory.
        result = list.Count() == 0 ? AuResultNoMemory : SkipInWalk(params);
    } else {
        const u32 level = list.Count() - 1;
        bool played = false;
        u16 index = 0;
        // At most one attempt per item. The loop stops when the pick refuses (loops used up,
        // nothing selectable) and goes on only past a child missing from the index.
        for (u32 attempt = 0; attempt < items && !played; ++attempt) {
            if (!ContinuousPick(list.At(level), params.pGameObj, index)) break;
            played = PlayChild(index, params, result, true);
        }
        if (!played) {
            // The level appended above comes off again, so the list holds only levels that played.
            list.RemoveLast();
            // Nested in a walk, the level above goes on in this container's place.
            result = made ? AuResultFail : SkipInWalk(params);
        }
    }
    if (made) {
        params.pContinuation = nullptr;
        params.uContinuationContext = context0;
        params.pInstanceMaker = maker0;
        made->Release();
    }
    return result;
}

AURESULT CAuRandomSequenceContainer::StepPlay(AuNodePlayParams& params) {
    const u32 items = m_pPlaylist->Count();
    AURESULT result = AuResultSuccess;
    // Nested in a walk, the level above goes on in this container's place.
    const auto nothing = [&] { return params.pContinuation ? SkipInWalk(params) : AuResultFail; };
    // A single child plays without a state or a pick, so avoid-repeat and random mode never apply
    // to it.
    if (items == 1) return PlayChild(0, params, result, false) ? result : nothing();
    if (items == 0) return nothing();
    CAuPlaylistState* state = GetState(params.pGameObj, result);
    // Without memory for its place it plays nothing, as when it has no child; with no level
    // above in a walk (played directly, a dynamic sequence's item) the play fails with the reason.
    if (!state)
        return params.pContinuation && params.pContinuation->Count() != 0 ? SkipInWalk(params) : result;
    u16 index = 0;
    if (state->IsSequence()) {
        auto& sequence = static_cast<CAuSequencePlaylistState&>(*state);
        // Without a loop record PickSequence always succeeds, so only the attempt count bounds
        // this loop; each missing child moves the position one more step.
        for (u32 attempt = 0; attempt < items && PickSequence(sequence, index); ++attempt)
            if (PlayChild(index, params, result, false)) return result;
        return nothing();
    }
    auto& random = static_cast<CAuRandomPlaylistState&>(*state);
    if (!PickRandom(random, index)) return nothing();
    if (PlayChild(index, params, result, false)) return result;
    // When the first pick's child is missing, standard mode tries the next items along, committing
    // each as a pick, while shuffle draws again. The whole search stays within the item count.
    const bool standard = RandomMode() == AuRandomMode_Standard;
    for (u32 attempt = 1; attempt < items; ++attempt) {
        if (standard) {
            // The next item along, unless avoid-repeat holds it back.
            index = static_cast<u16>((index + 1) % items);
            if (!IsSelectable(random, index)) continue;
            CommitStandardPick(random, index);
        } else if (!PickRandom(random, index)) {
            break;
        }
        if (PlayChild(index, params, result, false)) return result;
    }
    return nothing();
}

// ---- Loader entry ----

namespace {

// Each node starts in sequence mode; SetInitialValues switches it to random when the record asks.
CAuIndexable* CreateRandomSequence(u32 id, const u8*, u32) {
    return CAuRandomSequenceContainer::Create(id, AuPlaylistMode_Sequence);
}

AURESULT ReadRandomSequence(CAuIndexable& object, const u8* payload, u32 size, bool) {
    auto& node = static_cast<CAuRandomSequenceContainer&>(object);
    const AURESULT result = node.SetInitialValues(payload, size);
    // A container refused after its child list lets its children go, so that the loader's
    // release destroys it.
    if (result != AuResultSuccess) node.RemoveAllChildren();
    return result;
}

} // namespace

// The node table, the create and read functions, and two empty slots.
AuHierarchyLoaderEntry AuRandomSequenceLoaderEntry() {
    return {AuIndexNodes, &CreateRandomSequence, &ReadRandomSequence, nullptr, nullptr};
}
