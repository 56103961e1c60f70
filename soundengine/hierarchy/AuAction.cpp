/*
 * Actions of the sound hierarchy, built from bank records and run when a post's pending action
 * comes due. CreateActionByType picks the class from the type's high byte, sets the type and
 * indexes the action by its key. SetInitialValues then reads the common header, the property and
 * range bundles, and each class's own bytes through the virtual SetActionParams; the Except
 * classes add a curve byte, their specific bytes and an exception list. Execute works by the
 * type's low byte: 0x02 and 0x03 act on one target, 0x04 and 0x05 on everything, and 0x08 and 0x09
 * on everything but the exceptions. Every node, bus or sequence looked up is held by a reference
 * for the call and released after it.
 */
#include "hierarchy/AuAction.h"

#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuLog.h"
#include "core/AuOutputTiming.h"
#include "core/AuPathMgr.h"
#include "core/AuPendingAction.h"
#include "core/AuTransitionMgr.h"
#include "hierarchy/AuBus.h"
#include "hierarchy/AuContinuation.h"
#include "hierarchy/AuGameSyncSeams.h"
#include "hierarchy/AuParameterNode.h"

#include <AU/MemoryMgr.h>

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

// The index's action table. AddRef, Release and AddToIndex all go through it, so actions are
// counted and found by ID in one place.
CAuIndexTable& ActionTable() {
    return g_pIndex->Table(AuIndexActions);
}

// Placement-constructs the class in the default pool; with no memory it gives null, which
// CreateActionByType passes on.
template <class T> CAuAction* Make(u32 id) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(T));
    return memory ? new (memory) T(id) : nullptr;
}

// Range words are kept as u32 for both kinds of property; integer ranges read them back as signed,
// so a stored minimum of -10 stays -10.
i32 AsInt(u32 word) {
    return static_cast<i32>(word);
}

// Copies the float's bits rather than converting it, so a float range can share the u32 range
// storage; 1.0f is stored as its bit pattern, not as 1.
u32 Word(f32 value) {
    u32 word;
    memcpy(&word, &value, 4);
    return word;
}

// The value when it differs from what the action reads, then the range unless it is empty and
// none is stored.
AURESULT StorePropAndRange(AuPropBundle& props, AuPropBundle8& ranges, u8 id, bool differs, AuPropValue value,
                           bool emptyRange, u32 min, u32 max) {
    // A value equal to what the action already reads adds no entry. An empty range (0, 0) is
    // stored only when a range already exists for the id, so it overwrites that range instead of
    // leaving it in force.
    if (differs && props.SetValue(id, value) != AuResultSuccess) return AuResultFail;
    if (emptyRange && !ranges.Get(id)) return AuResultSuccess;
    return ranges.Set(id, min, max);
}

// A one-byte flag stored as 0 or 1.
bool ReadFlag(AuRecordCursor& cursor, u8& flag) {
    u8 byte = 0;
    if (!cursor.Read(byte)) return false;
    flag = byte != 0;
    return true;
}

// The primary and secondary master busses, then the default bus when asked for: each held by the
// reference its getter gave while `call` runs.
template <class Call> void ForEachMasterBus(bool withDefault, Call call) {
    // The default-bus slot is null when not asked for. A null getter result is skipped below, so
    // an engine without a secondary master bus still reaches the others.
    for (CAuBus* bus : {static_cast<CAuBus*>(CAuBus::GetPrimaryMasterBus()), CAuBus::GetSecondaryMasterBus(),
                        withDefault ? static_cast<CAuBus*>(CAuDefaultBus::GetDefaultBus()) : nullptr}) {
        if (!bus) continue;
        call(*bus);
        bus->Release();
    }
}

// The action's target, held while `call` gives the result; `missing` without it.
template <class Call> AURESULT OnTarget(const CAuAction& action, AURESULT missing, Call call) {
    CAuNodeBase* node = action.GetTargetNode();
    if (!node) return missing;
    const AURESULT result = call(*node);
    // The node is released only once `call` has returned, so it stays alive for the whole call.
    node->Release();
    return result;
}

// Values beyond the 32-bit range stick at its ends: 3,000,000,000 gives 2147483647.
i32 SaturatedI32(i64 value) {
    return static_cast<i32>(std::clamp<i64>(value, INT32_MIN, INT32_MAX));
}

// base + min, plus a draw only when the range is not a single value. Summed wide: a delay read
// from a bank may sit at the limit already.
i32 WithIntRange(i32 base, const AuPropValue8* range) {
    // Without a stored range the base comes back unchanged.
    if (!range) return base;
    const i64 min = AsInt(range->word1);
    const i64 max = AsInt(range->word2);
    if (max == min) return SaturatedI32(base + min);
    // Rounded by adding 0.5 before truncation. Worked example: base 100, range -10 to 10, a draw
    // of 16384 gives 16384/32767*20 = 10.0003. Adding 0.5 gives 10.5003, which truncates to 10, so
    // the result is 100 - 10 + 10 = 100.
    return SaturatedI32(base + min +
                        static_cast<i64>(static_cast<f64>(rand()) / 32767.0 * f64(max - min) + 0.5));
}

} // namespace

// The two bundles own their storage and are freed here.
CAuAction::~CAuAction() {
    m_ranges.Term();
    m_props.Term();
}

u32 CAuAction::AddRef() {
    return AddRefIn(ActionTable());
}

u32 CAuAction::Release() {
    return ReleaseIn(ActionTable());
}

void CAuAction::SetActionType(u16 type) {
    m_type = type;
}

// The bus flag is cleared as well as set, so retargeting an action from a bus to a node leaves no
// stale flag.
void CAuAction::SetElementID(u32 id, bool isBus) {
    m_targetID = id;
    m_flags = isBus ? (m_flags | AU_ACTION_TARGET_IS_BUS) : (m_flags & ~AU_ACTION_TARGET_IS_BUS);
}

// The comparison is against the stored value, or the property's default when none is stored.
// Setting a property to its default therefore stores nothing, and 0, 0 counts as no range.
AURESULT CAuAction::SetPropValue(u8 id, i32 value, i32 min, i32 max) {
    const AuPropValue* stored = m_props.GetValue(id);
    const i32 current = stored ? stored->i : AsInt(AuPropDefaultWord(id));
    AuPropValue word;
    word.i = value;
    return StorePropAndRange(m_props, m_ranges, id, current != value, word, min == 0 && max == 0,
                             static_cast<u32>(min), static_cast<u32>(max));
}

// The compare is on floats, so -0.0f counts as an empty range as 0.0f does. A NaN value never
// equals the current one, so it is always stored.
AURESULT CAuAction::SetPropValue(u8 id, f32 value, f32 min, f32 max) {
    const AuPropValue* stored = m_props.GetValue(id);
    const f32 current = stored ? stored->f : AuPropDefaultFloat(id);
    AuPropValue word;
    word.f = value;
    return StorePropAndRange(m_props, m_ranges, id, current != value, word, min == 0.0f && max == 0.0f,
                             Word(min), Word(max));
}

// Classes without their own Execute end here: a warning is logged with the key and type, and
// nothing runs.
AURESULT CAuAction::Execute(CAuPendingAction&) {
    AuLog(AuLogLevel::Warning, "action %u of type %04X: its execution is not built", key, m_type);
    return AuResultNotImplemented;
}

// Hook for a class's own bytes, read right after the bundles by SetInitialValues. The base reads
// nothing, so the cursor is left where the bundles ended.
AURESULT CAuAction::SetActionParams(AuRecordCursor&) {
    return AuResultSuccess;
}

// Hook called by ReadCurveSpecificAndExceptions between the curve byte and the exception list; the
// base consumes nothing.
AURESULT CAuAction::SetActionSpecificParams(AuRecordCursor&) {
    return AuResultSuccess;
}

bool CAuAction::ReadCurve(AuRecordCursor& cursor) {
    u8 curve = 0;
    if (!cursor.Read(curve)) return false;
    // Only the curve bits are replaced, so the target-is-bus and bank-read flags survive a curve
    // read.
    m_flags = u8((m_flags & ~AU_ACTION_CURVE_MASK) | (curve & AU_ACTION_CURVE_MASK));
    return true;
}

// Record layout: u32 id, u16 type, u32 target, u8 bus flag, the property bundle, the range bundle,
// then the class's bytes. The id and type are read only to move past them; the key and type come
// from the factory.
AURESULT CAuAction::SetInitialValues(AuRecordCursor& cursor) {
    u32 id = 0, target = 0;
    u16 type = 0;
    u8 isBus = 0;
    if (!cursor.Read(id) || !cursor.Read(type) || !cursor.Read(target) || !cursor.Read(isBus))
        return AuResultBadHeader;
    SetElementID(target, isBus != 0);
    // Cleared first, so reading a record again replaces earlier values rather than merging with
    // them.
    m_props.Term();
    m_ranges.Term();
    // Both bundle reads advance `at`. The cursor moves only after both succeed, and a truncated
    // bundle is reported as a bad header like a short header is.
    const u8* at = cursor.At();
    AURESULT result = m_props.SetFromBank(at, cursor.End());
    if (result == AuResultSuccess) result = m_ranges.ReadFromBank(at, cursor.End());
    if (result == AuResultTruncatedChunk) return AuResultBadHeader;
    if (result != AuResultSuccess) return result;
    cursor.SetAt(at);
    AuClampBundle(m_props);
    // Ranges are clamped against the already clamped properties, so this order matters.
    AuClampRangeBundle(m_ranges, m_props);
    if ((result = SetActionParams(cursor)) != AuResultSuccess) return result;

    // The delay is kept in samples at the output rate; from about 12 hours on it stays at the
    // longest one 32 bits hold.
    const i64 perMs = g_OutputTiming.uSampleRate / 1000;
    // Each read converts fresh millisecond values, since the bundles were cleared above, so the
    // conversion never applies twice. At 48000 Hz, 500 ms becomes 24000 samples. At 44100 Hz the
    // integer division gives 44 per ms, so 500 ms becomes 22000 samples.
    if (AuPropValue* delay = m_props.GetValue(AuPropID_Delay)) delay->i = SaturatedI32(delay->i * perMs);
    // Range ends are scaled as signed words, so a negative minimum stays negative after
    // conversion.
    if (AuPropValue8* range = m_ranges.Get(AuPropID_Delay)) {
        range->word1 = static_cast<u32>(SaturatedI32(AsInt(range->word1) * perMs));
        range->word2 = static_cast<u32>(SaturatedI32(AsInt(range->word2) * perMs));
    }
    return AuResultSuccess;
}

void CAuAction::AddToIndex() {
    // Actions made with key 0, such as the continuation and deferred-play actions below, are kept
    // out of the table.
    if (key != 0) ActionTable().Add(this);
}

CAuNodeBase* CAuAction::GetTargetNode() const {
    // The lookup takes a reference that the caller must Release. The bus flag chooses whether the
    // ID is looked up as a bus or as a node.
    return static_cast<CAuNodeBase*>(
        g_pIndex->GetNodePtrAndAddRef(m_targetID, (m_flags & AU_ACTION_TARGET_IS_BUS) != 0));
}

i32 CAuAction::IntWithRange(u8 id) const {
    // The bundle getters are not const, hence the cast. A property with no stored value counts as
    // 0 here, not as its default.
    auto* self = const_cast<CAuAction*>(this);
    const AuPropValue* stored = self->m_props.GetValue(id);
    return WithIntRange(stored ? stored->i : 0, self->m_ranges.Get(id));
}

i32 CAuAction::GetDelay() const {
    return IntWithRange(AuPropID_Delay);
}

i32 CAuAction::GetTransitionTime() const {
    return IntWithRange(AuPropID_TransitionTime);
}

f32 CAuAction::RandomizedFloat(f32 base, f32 min, f32 max) {
    // Unlike the integer draw, there is no rounding here: a draw of 32767 gives base + max
    // exactly.
    if (max == min) return base + min;
    return base + min + static_cast<f32>(rand()) / 32767.0f * (max - min);
}

AURESULT CAuActionExcept::AddException(u32 id, bool isBus) {
    // Appended without a duplicate check. The bus flag is stored as 1 or 0 to match how Excepted
    // compares it.
    return m_exceptions.AddLast(AuActionException{id, isBus ? 1u : 0u}) ? AuResultSuccess : AuResultFail;
}

void CAuActionExcept::RemoveException(u32 id, bool isBus) {
    const u32 flag = isBus ? 1 : 0;
    // EraseSwap moves the last exception into the gap. Order does not matter because Excepted
    // scans the whole list.
    m_exceptions.EraseSwap(m_exceptions.IndexOf(
        [&](const AuActionException& entry) { return entry.id == id && entry.isBus == flag; }));
}

void CAuActionExcept::ClearExceptions() {
    m_exceptions.Term();
}

AURESULT CAuActionExcept::ReadExceptions(AuRecordCursor& cursor) {
    u32 count = 0;
    if (!cursor.Read(count)) return AuResultBadHeader;
    // Five bytes each: a count the payload cannot hold is refused before anything is sized by it.
    if (count > cursor.Left() / 5) return AuResultBadHeader;
    // The list is cleared only after the count passes, so a refused record keeps the previous
    // exceptions. With 12 bytes left at most 2 entries fit, so a count of 3 is refused.
    ClearExceptions();
    if (count == 0) return AuResultSuccess;
    if (!m_exceptions.Grow(count)) return AuResultFail;
    // The reads are not checked because the count test above already proved that count * 5 bytes
    // remain.
    for (u32 i = 0; i < count; ++i) {
        u32 id = 0;
        u8 isBus = 0;
        cursor.Read(id);
        cursor.Read(isBus);
        m_exceptions.AddLast(AuActionException{id, isBus != 0 ? 1u : 0u});
    }
    return AuResultSuccess;
}

// Byte order for these classes: the curve, then the class's own bytes, then the exception list.
AURESULT CAuActionExcept::ReadCurveSpecificAndExceptions(AuRecordCursor& cursor) {
    if (!ReadCurve(cursor)) return AuResultBadHeader;
    const AURESULT result = SetActionSpecificParams(cursor);
    if (result != AuResultSuccess) return result;
    return ReadExceptions(cursor);
}

AURESULT CAuActionPause::SetActionSpecificParams(AuRecordCursor& cursor) {
    return ReadFlag(cursor, m_includePendingResumes) ? AuResultSuccess : AuResultBadHeader;
}

AURESULT CAuActionResume::SetActionSpecificParams(AuRecordCursor& cursor) {
    return ReadFlag(cursor, m_masterResume) ? AuResultSuccess : AuResultBadHeader;
}

AURESULT CAuActionPlay::SetActionParams(AuRecordCursor& cursor) {
    // The curve byte comes before the bank ID. The flag records that a bank ID was read.
    if (!ReadCurve(cursor) || !cursor.Read(m_bankID)) return AuResultBadHeader;
    m_flags |= AU_ACTION_BANK_ID_READ;
    return AuResultSuccess;
}

void CAuActionPlay::GetHistory(u32* out) {
    out[0] = 0;
}

bool CAuActionPlay::DrawPlays() {
    const AuPropValue* stored = m_props.GetValue(AuPropID_Probability);
    const f64 probability = stored ? stored->f : AuPropDefaultFloat(AuPropID_Probability);
    // Probability is in percent; 0 never plays, whatever the draws.
    if (probability == 0.0) return false;
    // 2^30 - 1, not 2^30: both draws at 32767 give exactly 100, which still plays at 100.
    const f64 first = rand();
    // The two draws make a 30-bit value from 0 to 1073741823. Worked example: draws of 16383 and
    // 32767 give 536870911/1073741823*100, about 49.99999995, which plays when the probability is
    // 50.
    const f64 r = (first * 32768.0 + rand()) / 1073741823.0 * 100.0;
    return r <= probability;
}

AURESULT CAuActionPlay::Execute(CAuPendingAction& pending) {
    // A lost draw counts as success and leaves the target untouched.
    if (!DrawPlays()) return AuResultSuccess;
    CAuNodeBase* target = GetTargetNode();
    if (!target) return AuResultIDNotFound;
    auto* node = dynamic_cast<CAuParameterNode*>(target);
    // A target that exists but cannot play is logged and fails, and its reference is still given
    // back.
    if (!node) {
        AuLog(AuLogLevel::Warning, "play action %u: target %u is not a playable node", key, m_targetID);
        target->Release();
        return AuResultFail;
    }
    AuNodePlayParams params;
    params.flags |= AU_PLAY_PASSED_2;
    params.pGameObj = pending.pGameObj;
    // The transition time is drawn from its range anew on each execution.
    params.transitionMs = GetTransitionTime();
    params.eCurve = FadeCurve();
    for (u32 i = 0; i < 3; ++i)
        params.customWords[i] = pending.playParams.customWords[i];
    params.pExternalSources = pending.playParams.pExternalSources;
    params.playingID = pending.PlayingID();
    // The play starts at the pending action's sample offset inside the output frame.
    params.lFrameOffset = static_cast<i32>(pending.uSampleOffset);
    const AURESULT result = node->ExecutePlay(params);
    target->Release();
    return result;
}

CAuActionPlayAndContinue::~CAuActionPlayAndContinue() {
    // The note is told while m_pNode is still held. The transitions and walk hold are given back
    // before the node and list references go.
    if (m_pNode && m_request.pNoteVoices) m_request.pNoteVoices->OnDeferredPlayGone(*this);
    EndTransitions();
    DropWalkPath();
    if (m_pNode) m_pNode->Release();
    if (m_pContinuation) m_pContinuation->Release();
}

CAuActionPlayAndContinue* CAuActionPlayAndContinue::CreateContinuation(u32 childID, CAuContinuationList* list,
                                                                       const AuPlayPath& path,
                                                                       i32 delaySamples) {
    // The delay is given in samples and stored as is: no bank record is read, so SetInitialValues
    // never converts it. Key 0 keeps the action out of the index.
    if (!list) return nullptr;
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuActionPlayAndContinue));
    if (!memory) return nullptr;
    auto* action = new (memory) CAuActionPlayAndContinue(0);
    action->SetActionType(AU_ACTION_PLAY_AND_CONTINUE);
    action->SetElementID(childID, false);
    if (action->SetPropValue(AuPropID_Delay, delaySamples, 0, 0) != AuResultSuccess) {
        // On failure the list has not been referenced yet, so only the action itself is released.
        action->Release();
        return nullptr;
    }
    // This reference is given back in PlayNextItem, in ContinueToNextItem when the walk ends, or
    // in the destructor.
    list->AddRef();
    action->m_pContinuation = list;
    action->m_history = path;
    return action;
}

CAuActionPlayAndContinue* CAuActionPlayAndContinue::CreateDeferredPlay(CAuParameterNode& node,
                                                                       const AuNodePlayParams& params,
                                                                       i32 delaySamples) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuActionPlayAndContinue));
    if (!memory) return nullptr;
    auto* action = new (memory) CAuActionPlayAndContinue(0);
    action->SetActionType(AU_ACTION_PLAY_AND_CONTINUE);
    action->SetElementID(node.key, false);
    if (action->SetPropValue(AuPropID_Delay, delaySamples, 0, 0) != AuResultSuccess) {
        action->Release();
        return nullptr;
    }
    // Held until the destructor. The request is copied, so the caller's params may go.
    node.AddRef();
    action->m_pNode = &node;
    action->m_request = params;
    action->m_request.flags |= AU_PLAY_DEFERRED_RETURN;
    // A play started paused waits as a paused record instead, which the resume lets go.
    action->m_request.bStartPaused = false;
    // A MIDI note's play: the note stays while the deferred play may still start its voices.
    if (params.pNoteVoices) params.pNoteVoices->OnPlayDeferred(*action);
    return action;
}

AURESULT CAuActionPlayAndContinue::Execute(CAuPendingAction& pending) {
    // A continuation walks on before anything else. A deferred play replays its request without a
    // probability draw. Otherwise the action plays like a plain play action.
    if (m_pContinuation) return PlayNextItem(pending);
    if (!m_pNode) return CAuActionPlay::Execute(pending);
    // Each run plays a copy: the request the action holds stays as it was made.
    AuNodePlayParams params = m_request;
    // Offsets add up. A request made at offset 100 that runs with a pending offset of 256 starts
    // at 356.
    params.lFrameOffset += static_cast<i32>(pending.uSampleOffset);
    return m_pNode->ExecutePlay(params);
}

AURESULT CAuActionPlayAndContinue::PlayNextItem(CAuPendingAction& pending) {
    if (m_pPreviousInstance) {
        // The item runs ahead of its start by the look-ahead: the fade-out waits for the frame of
        // its first sample, and ends with the overlap however late in that frame it starts.
        const u32 rate = g_OutputTiming.uSampleRate ? g_OutputTiming.uSampleRate : 1;
        const u32 frame = g_uNumSamplesPerFrame ? g_uNumSamplesPerFrame : 1;
        const u32 frames = pending.uSampleOffset / frame;
        // Worked example: offset 1500, frame 512, rate 48000 give frames = 2 and a remainder of
        // 476. The lead is 476*1000/48000 = 9 ms, so the previous item fades over the item fade
        // plus 9 ms, starting 2 frames ahead.
        const i32 lead = static_cast<i32>(u64{pending.uSampleOffset - frames * frame} * 1000 / rate);
        m_pPreviousInstance->Stop({m_lItemFadeMs + lead, m_eItemFadeCurve, frames}, false);
        // Cleared so the next item does not stop the same instance again.
        m_pPreviousInstance = nullptr;
    }
    CAuNodeBase* target = GetTargetNode();
    auto* node = target ? dynamic_cast<CAuParameterNode*>(target) : nullptr;
    // A missing target and a target that cannot play both report IDNotFound, without a log.
    AURESULT result = AuResultIDNotFound;
    if (node) {
        AuNodePlayParams params;
        params.pGameObj = pending.pGameObj;
        params.transitionMs = m_lItemFadeMs;
        params.eCurve = m_eItemFadeCurve;
        for (u32 i = 0; i < 3; ++i)
            params.customWords[i] = pending.playParams.customWords[i];
        params.pExternalSources = pending.playParams.pExternalSources;
        params.playingID = pending.PlayingID();
        params.lFrameOffset = static_cast<i32>(pending.uSampleOffset);
        params.path = m_history;
        params.pContinuation = m_pContinuation;
        params.uContinuationContext = 1;
        params.pWalkPath = m_pWalkPath;
        // The maker lives on this stack frame, so params must not outlive this block.
        CAuContinuousMaker maker(params, true, this);
        params.pInstanceMaker = &maker;
        result = node->ExecutePlay(params);
    }
    // The item's instance follows the path now, or the walk has left it.
    DropWalkPath();
    if (target) target->Release();
    // The instance that plays the item holds the walk from here on.
    m_pContinuation->Release();
    // Nulled so the destructor does not release the list again, and a later ContinueToNextItem
    // returns true at once.
    m_pContinuation = nullptr;
    return result;
}

bool CAuActionPlayAndContinue::ContinueToNextItem(CAuNodeBase*, CAuRegisteredObj* gameObj,
                                                  CAuPendingAction&) {
    // True means the walk is over. False means m_targetID now names the next child to play.
    if (!m_pContinuation) return true;
    u32 childID = 0;
    CAuRandomSequenceContainer* container = nullptr;
    if (AuPickNextContinuationChild(m_pContinuation, m_history, gameObj, childID, container)) {
        m_targetID = childID;
        return false;
    }
    if (m_pContinuation) m_pContinuation->Release();
    m_pContinuation = nullptr;
    return true;
}

void CAuActionPlayAndContinue::AdoptWalkPath(CAuPathRecord* path) {
    // The old hold is given back first. The new path is taken over without incrementing, so the
    // caller's hold becomes the action's.
    DropWalkPath();
    m_pWalkPath = path;
}

void CAuActionPlayAndContinue::DropWalkPath() noexcept {
    // Without the path manager the pointer is only forgotten.
    if (m_pWalkPath && g_pPathMgr) g_pPathMgr->DecrementHoldCount(m_pWalkPath);
    m_pWalkPath = nullptr;
}

void CAuActionPlayAndContinue::SetTransition(u32 index, CAuTransition* transition,
                                             IAuTransitionTarget* owner) {
    m_pTransitions[index] = transition;
    // A null owner keeps the owner already stored, so filling one slot does not lose the owner the
    // other slots were registered with.
    if (owner) m_pTransitionOwner = owner;
}

void CAuActionPlayAndContinue::EndTransitions() noexcept {
    for (u32 i = 0; i < kNumTransitions; ++i)
        EndTransition(i);
}

void CAuActionPlayAndContinue::EndTransition(u32 index) noexcept {
    // A reference to the slot, so nulling it below clears the member itself.
    CAuTransition*& transition = m_pTransitions[index];
    if (transition && g_pTransitionMgr)
        g_pTransitionMgr->RemoveTransitionUser(transition, m_pTransitionOwner);
    transition = nullptr;
}

void CAuActionPlayAndContinue::StartResumeFade(IAuTransitionTarget* owner) noexcept {
    // The fade length is used up before any check, so a second call does nothing.
    const i32 ms = m_lResumeFadeMs;
    m_lResumeFadeMs = 0;
    if (ms <= 0 || !m_pContinuation || !owner || !g_pTransitionMgr) return;
    CAuTransition* fade = m_pTransitions[1];
    // Slot 1 holds the fade. A fade still alive is reused: a pause fade is turned toward full
    // level over `ms`, and a resume fade is left to run.
    if (fade && fade->State() != AuTransitionState_ToRemove) {
        // The pause fade it still follows turns round, as it does on the sounds that share it.
        if (fade->TargetKey() == AU_TRANSITION_KEY_FADE_PAUSE)
            g_pTransitionMgr->ChangeParameter(fade, AU_TRANSITION_KEY_FADE_RESUME, 1.0f, ms,
                                              m_eResumeFadeCurve, 0);
        return;
    }
    // A fade marked for removal is let go before a new one starts from 0 to full level.
    EndTransition(1);
    AuTransitionParams params;
    params.pTarget = owner;
    params.uTargetKey = AU_TRANSITION_KEY_FADE_RESUME;
    params.fStartValue = 0.0f;
    params.fTargetValue = 1.0f;
    params.lDurationMs = ms;
    params.eCurve = m_eResumeFadeCurve;
    // Without a record the owner has had the fade's end already: the item comes in at full level.
    if (CAuTransition* started = g_pTransitionMgr->AddTransition(params, true))
        SetTransition(1, started, owner);
}

void CAuActionSetProp::SetActionType(u16 type) {
    // The base records the type first; then each pair of high bytes maps to one property.
    CAuActionSetValue::SetActionType(type);
    switch (type >> 8) {
    case 0x08:
    case 0x09:
        m_propertyID = AuPropID_Pitch;
        break;
    case 0x0A:
    case 0x0B:
        m_propertyID = AuPropID_Volume;
        break;
    case 0x0C:
    case 0x0D:
        m_propertyID = AuPropID_BusVolume;
        break;
    case 0x0E:
    case 0x0F:
        m_propertyID = 3;
        break;
    default: // 0x20 and 0x30
        m_propertyID = 4;
        break;
    }
}

AURESULT CAuActionSetProp::SetActionSpecificParams(AuRecordCursor& cursor) {
    // The value's meaning byte comes first, then the value and its range.
    if (!cursor.Read(m_valueMeaning) || !m_value.Read(cursor)) return AuResultBadHeader;
    return AuResultSuccess;
}

AURESULT CAuActionSetGroupValue::SetActionParams(AuRecordCursor& cursor) {
    // The group ID comes first, then the value ID.
    if (!cursor.Read(m_groupID) || !cursor.Read(m_valueID)) return AuResultBadHeader;
    return AuResultSuccess;
}

AURESULT CAuActionSetGameParameter::SetActionSpecificParams(AuRecordCursor& cursor) {
    u8 meaning = 0;
    // The bypass-transition byte comes first, then the meaning, then the value.
    if (!cursor.Read(m_bypassTransition) || !cursor.Read(meaning) || !m_value.Read(cursor))
        return AuResultBadHeader;
    m_valueMeaning = meaning;
    return AuResultSuccess;
}

AURESULT CAuActionBypassFX::SetActionParams(AuRecordCursor& cursor) {
    u8 mask = 0;
    // The bypass and mask bytes come first. This class reads its exception list here, not through
    // ReadCurveSpecificAndExceptions.
    if (!cursor.Read(m_bypass) || !cursor.Read(mask)) return AuResultBadHeader;
    m_slotMask = mask;
    return ReadExceptions(cursor);
}

AURESULT CAuActionSeek::SetActionParams(AuRecordCursor& cursor) {
    // The percent flag comes first, then the position with its range, then the snap flag, then the
    // exceptions.
    if (!cursor.Read(m_isPercent) || !m_position.Read(cursor) || !cursor.Read(m_snapToMarker))
        return AuResultBadHeader;
    return ReadExceptions(cursor);
}

CAuAction* CreateActionByType(u16 type, u32 id) {
    CAuAction* action = nullptr;
    // The high byte picks the class. A high byte not listed, such as 0x05, allocates nothing and
    // gives null. For example, 0x0403 has high byte 0x04 and makes a play action.
    switch (type >> 8) {
    case 0x01:
        action = Make<CAuActionStop>(id);
        break;
    case 0x02:
        action = Make<CAuActionPause>(id);
        break;
    case 0x03:
        action = Make<CAuActionResume>(id);
        break;
    case 0x04:
        action = Make<CAuActionPlay>(id);
        break;
    case 0x06:
    case 0x07:
        action = Make<CAuActionMute>(id);
        break;
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x20:
    case 0x30:
        action = Make<CAuActionSetProp>(id);
        break;
    case 0x10:
    case 0x11:
        action = Make<CAuActionUseState>(id);
        break;
    case 0x12:
        action = Make<CAuActionSetState>(id);
        break;
    case 0x13:
    case 0x14:
        action = Make<CAuActionSetGameParameter>(id);
        break;
    case 0x19:
        action = Make<CAuActionSetSwitch>(id);
        break;
    case 0x1A:
    case 0x1B:
        action = Make<CAuActionBypassFX>(id);
        break;
    case 0x1C:
        action = Make<CAuActionBreak>(id);
        break;
    case 0x1D:
        action = Make<CAuActionTrigger>(id);
        break;
    case 0x1E:
        action = Make<CAuActionSeek>(id);
        break;
    case 0x1F:
        action = Make<CAuActionRelease>(id);
        break;
    default:
        return nullptr;
    }
    if (!action) return nullptr;
    // The type is set through the virtual setter before indexing, so a set-property action has its
    // property chosen by the time it can be found.
    action->SetActionType(type);
    action->AddToIndex();
    return action;
}

namespace {

bool IsSingleTarget(u16 type) {
    // Masking the low bit accepts 0x02 and 0x03: 0x0403 passes, and 0x0404 does not.
    return (type & 0xFE) == 0x02;
}

} // namespace

void CAuAction::ExecuteOnAll(const AuActionExec& exec) {
    if (g_pIndex) {
        // Visited outside the table's lock: a sequence that plays on takes its playlist's lock,
        // which a game thread may hold while it looks a sequence up in the same table.
        CAuIndexTable& sequences = g_pIndex->Table(AuIndexDynamicSequences);
        AuArray<CAuIndexable*> visits;
        sequences.Lock();
        // The list is sized under the lock. If that fails, each sequence is visited under the lock
        // instead.
        const bool listed = visits.Grow(sequences.Count() + 1);
        sequences.ForEach([&](CAuIndexable* sequence) {
            if (!dynamic_cast<IAuAllActionTarget*>(sequence)) return;
            if (!listed) {
                // Without memory for the list: visited in place.
                dynamic_cast<IAuAllActionTarget*>(sequence)->ExecuteAllAction(AuActionExecKind(exec.kind),
                                                                              exec.pGameObj);
                return;
            }
            // The reference keeps the sequence alive after the unlock, until it has been visited
            // and released below.
            sequence->AddRef();
            visits.AddLast(sequence);
        });
        sequences.Unlock();
        for (CAuIndexable* sequence : visits) {
            dynamic_cast<IAuAllActionTarget*>(sequence)->ExecuteAllAction(AuActionExecKind(exec.kind),
                                                                          exec.pGameObj);
            sequence->Release();
        }
    }
    // Sequences go first, then both master busses and the default bus.
    ForEachMasterBus(true, [&exec](CAuBus& bus) { bus.ExecuteAction(exec); });
}

void CAuAction::ExecuteOnAllExcept(const AuActionExec& exec) {
    // The except form reaches only the busses, not the dynamic sequences.
    ForEachMasterBus(true, [&exec](CAuBus& bus) { bus.ExecuteActionExcept(exec); });
}

AuActionExec CAuActionActive::MakeExec(const CAuPendingAction& pending) const {
    // The post's playing-ID filter (0 = any), not the post's own playing ID.
    AuActionExec exec =
        MakeActionExec(ExecKind(), pending.pGameObj, pending.uCustomParam, GetTransitionTime(), FadeCurve());
    // Only a resume carries the master flag.
    if (ExecKind() == AuActionExec_Resume && MasterResume()) exec.flags |= AU_EXEC_MASTER_RESUME;
    return exec;
}

AURESULT CAuActionActive::Execute(CAuPendingAction& pending) {
    switch (m_type & 0xFF) {
    case 0x02:
    case 0x03:
        // A missing target counts as success. After the node acts, the class's hook deals with
        // that node's pending items too.
        return OnTarget(*this, AuResultSuccess, [this, &pending](CAuNodeBase& node) {
            AuActionExec exec = MakeExec(pending);
            exec.pTarget = &node;
            const AURESULT result = node.ExecuteAction(exec);
            PendingOfNode(&node, pending.pGameObj, pending.uCustomParam);
            return result;
        });
    case 0x04:
    case 0x05: {
        AuActionExec exec = MakeExec(pending);
        // Every game object: the busses also move their own state transitions.
        if (!exec.pGameObj) exec.flags |= AU_EXEC_PAUSE_TRANSITIONS;
        ExecuteOnAll(exec);
        // A null node gives the hook every pending item of the object.
        PendingOfNode(nullptr, pending.pGameObj, pending.uCustomParam);
        return AuResultSuccess;
    }
    case 0x08:
    case 0x09: {
        AuActionExec exec = MakeExec(pending);
        // The exceptions are passed as pointer and count into the member array, which lives as
        // long as the action.
        exec.pExceptions = m_exceptions.begin();
        exec.exceptionCount = m_exceptions.Count();
        ExecuteOnAllExcept(exec);
        PendingExcept(pending.pGameObj, pending.uCustomParam);
        return AuResultSuccess;
    }
    default:
        return AuResultSuccess;
    }
}

void CAuActionStop::PendingOfNode(CAuNodeBase* node, CAuRegisteredObj* gameObj, AuPlayingID playingID) {
    // Each hook below does nothing when the audio manager is gone.
    if (g_pAudioMgr) g_pAudioMgr->ClearPendingItems(node, gameObj, playingID);
}

void CAuActionStop::PendingExcept(CAuRegisteredObj* gameObj, AuPlayingID playingID) {
    if (g_pAudioMgr)
        g_pAudioMgr->ClearPendingItemsExcept(gameObj, m_exceptions.begin(), m_exceptions.Count(), playingID);
}

void CAuActionPause::PendingOfNode(CAuNodeBase* node, CAuRegisteredObj* gameObj, AuPlayingID playingID) {
    if (g_pAudioMgr) g_pAudioMgr->PausePendingItems(node, gameObj, IncludePendingResumes(), playingID);
}

void CAuActionPause::PendingExcept(CAuRegisteredObj* gameObj, AuPlayingID playingID) {
    if (g_pAudioMgr)
        g_pAudioMgr->PausePendingItemsExcept(gameObj, IncludePendingResumes(), m_exceptions.begin(),
                                             m_exceptions.Count(), playingID);
}

void CAuActionResume::PendingOfNode(CAuNodeBase* node, CAuRegisteredObj* gameObj, AuPlayingID playingID) {
    if (g_pAudioMgr)
        g_pAudioMgr->ResumePausedPendingItems(node, gameObj, MasterResume(), playingID, GetTransitionTime(),
                                              FadeCurve());
}

void CAuActionResume::PendingExcept(CAuRegisteredObj* gameObj, AuPlayingID playingID) {
    if (g_pAudioMgr)
        g_pAudioMgr->ResumePausedPendingItemsExcept(gameObj, MasterResume(), m_exceptions.begin(),
                                                    m_exceptions.Count(), playingID, GetTransitionTime(),
                                                    FadeCurve());
}

AURESULT CAuActionRelease::Execute(CAuPendingAction& pending) {
    // Only the single-target scopes are accepted; any other fails.
    if (!IsSingleTarget(m_type)) return AuResultFail;
    return OnTarget(*this, AuResultFail,
                    [this, &pending](CAuNodeBase& node) { return node.ExecuteAction(MakeExec(pending)); });
}

AURESULT CAuActionBreak::Execute(CAuPendingAction& pending) {
    return OnTarget(*this, AuResultIDNotFound, [&pending](CAuNodeBase& node) {
        // A break uses the post's own playing ID rather than the custom parameter that MakeExec
        // passes. Pending play actions of the node are removed only after the break succeeds.
        const AURESULT result = node.ExecuteAction(MakeActionExec(
            AuActionExec_Break, pending.pGameObj, pending.PlayingID(), 0, AuCurveInterpolation_Linear));
        if (result == AuResultSuccess && g_pAudioMgr)
            g_pAudioMgr->RemovePendingPlayActions(&node, pending.pGameObj, pending.PlayingID());
        return result;
    });
}

namespace {

// The node of a modified-list key, held for the call only; a key whose node is gone is skipped.
template <class Call> void WithNode(const AuModifiedNode& item, Call call) {
    CAuIndexable* found = g_pIndex ? g_pIndex->GetNodePtrAndAddRef(item.nodeID, item.isBus != 0) : nullptr;
    if (!found) return;
    auto* node = static_cast<CAuNodeBase*>(found);
    call(*node);
    node->Release();
}

// The registry's globally modified nodes, then every registered object's. A node on several
// lists is visited once per list.
template <class Call> void ForEachModifiedNode(Call call) {
    // With no registry there is nothing to walk.
    if (!g_pRegistryMgr) return;
    g_pRegistryMgr->ForEachModifiedNode([&call](const AuModifiedNode& item) { WithNode(item, call); });
}

template <class Call> void ForEachModifiedNodeOf(CAuRegisteredObj* gameObj, Call call) {
    if (!gameObj) return;
    gameObj->ForEachModifiedNode([&call](const AuModifiedNode& item) { WithNode(item, call); });
}

bool IsSetType(u32 high) {
    // Of each pair of types, the first high byte sets and the second resets; 0x20 sets and 0x30
    // resets.
    switch (high) {
    case 0x06:
    case 0x08:
    case 0x0A:
    case 0x0C:
    case 0x0E:
    case 0x20:
        return true;
    default:
        return false;
    }
}

bool Excepted(const AuArray<AuActionException>& exceptions, CAuNodeBase& node) {
    // The bus flag must match as well, so a bus and a node with the same ID are told apart.
    const u32 isBus = (node.FlagsB() & AU_NODE_B_IS_BUS) ? 1 : 0;
    for (const AuActionException& entry : exceptions)
        if (entry.id == node.key && entry.isBus == isBus) return true;
    return false;
}

} // namespace

bool CAuActionSetValue::IsExcepted(CAuNodeBase& node) const {
    return Excepted(m_exceptions, node);
}

void CAuActionSetValue::ResetAllValuesExcept(CAuNodeBase* node, CAuRegisteredObj* gameObj) {
    if (!IsExcepted(*node)) ResetValue(node, gameObj);
}

void CAuActionSetValue::ResetAllValuesExceptGlobal(CAuNodeBase* node) {
    if (!IsExcepted(*node)) ResetAllValues(node);
}

AURESULT CAuActionSetValue::Execute(CAuPendingAction& pending) {
    const u32 high = m_type >> 8;
    CAuRegisteredObj* gameObj = pending.pGameObj;
    // The bus volume has no per-object variants.
    if (m_type == 0x0C03 || m_type == 0x0D03 || m_type == 0x0D05 || m_type == 0x0D09) return AuResultSuccess;
    // A game parameter is named by m_targetID, so no node is looked up, and only the single-target
    // scopes act.
    if (high == 0x13 || high == 0x14) {
        if (!IsSingleTarget(m_type)) return AuResultSuccess;
        // One operation for both: the post's object (none for 02) decides the key.
        if (high == 0x13)
            SetValue(nullptr, gameObj);
        else
            ResetValue(nullptr, gameObj);
        return AuResultSuccess;
    }
    const bool set = IsSetType(high);
    switch (m_type & 0xFF) {
    case 0x02:
    case 0x03: {
        CAuNodeBase* node = GetTargetNode();
        if (!node) return AuResultSuccess;
        // Scope 0x02 acts on the node for every object; 0x03 acts for the post's object only.
        const bool global = (m_type & 0xFF) == 0x02;
        if (set) {
            if (global)
                SetValueGlobal(node);
            else
                SetValue(node, gameObj);
        } else {
            if (global)
                ResetValueGlobal(node);
            else
                ResetValue(node, gameObj);
        }
        node->Release();
        return AuResultSuccess;
    }
    case 0x04:
        // The wide scopes only reset, walking the nodes that have modifications; a set over them
        // does nothing.
        if (!set) ForEachModifiedNode([this](CAuNodeBase& node) { ResetAllValues(&node); });
        return AuResultSuccess;
    case 0x05:
        if (!set)
            ForEachModifiedNodeOf(gameObj,
                                  [this, gameObj](CAuNodeBase& node) { ResetValue(&node, gameObj); });
        return AuResultSuccess;
    case 0x08:
        if (!set) ForEachModifiedNode([this](CAuNodeBase& node) { ResetAllValuesExceptGlobal(&node); });
        return AuResultSuccess;
    case 0x09:
        if (!set)
            ForEachModifiedNodeOf(
                gameObj, [this, gameObj](CAuNodeBase& node) { ResetAllValuesExcept(&node, gameObj); });
        return AuResultSuccess;
    default:
        return AuResultSuccess;
    }
}

void CAuActionMute::SetValue(CAuNodeBase* node, CAuRegisteredObj* gameObj) {
    node->MuteFromAction(gameObj, GetTransitionTime(), FadeCurve());
}

void CAuActionMute::ResetValue(CAuNodeBase* node, CAuRegisteredObj* gameObj) {
    node->UnmuteFromAction(gameObj, GetTransitionTime(), FadeCurve());
}

void CAuActionMute::ResetAllValues(CAuNodeBase* node) {
    node->UnmuteAllFromAction(GetTransitionTime(), FadeCurve());
}

void CAuActionSetProp::SetValueParams(u8 meaning, f32 base, f32 min, f32 max) {
    m_valueMeaning = meaning;
    m_value = {base, min, max};
}

void CAuActionSetProp::SetValue(CAuNodeBase* node, CAuRegisteredObj* gameObj) {
    node->SetValueFromAction(m_propertyID, Value(), gameObj, GetTransitionTime(), FadeCurve(),
                             m_valueMeaning);
}

void CAuActionSetProp::ResetValue(CAuNodeBase* node, CAuRegisteredObj* gameObj) {
    // A per-object reset sets 0 with meaning 0. The global reset below calls the node's own reset
    // instead.
    node->SetValueFromAction(m_propertyID, 0.0f, gameObj, GetTransitionTime(), FadeCurve(), 0);
}

void CAuActionSetProp::ResetValueGlobal(CAuNodeBase* node) {
    node->ResetValueFromAction(m_propertyID, nullptr, GetTransitionTime(), FadeCurve());
}

void CAuActionSetProp::ResetAllValues(CAuNodeBase* node) {
    // A reset over everything is the global reset of each node.
    ResetValueGlobal(node);
}

void CAuActionSetGameParameter::SetValueParams(u32 meaning, f32 base, f32 min, f32 max,
                                               bool bypassTransition) {
    m_valueMeaning = meaning;
    m_value = {base, min, max};
    m_bypassTransition = bypassTransition ? 1 : 0;
}

void CAuActionSetGameParameter::SetValue(CAuNodeBase*, CAuRegisteredObj* gameObj) {
    // The node argument is ignored; m_targetID is the game parameter, and the key comes from the
    // post's object.
    if (!g_pRTPCMgr) return;
    // The value goes on as drawn, NaN included: the manager takes any float.
    const TransParamsBase transition{GetTransitionTime(), FadeCurve(), BypassTransition()};
    g_pRTPCMgr->SetRTPCInternal(m_targetID, Value(), AuRTPCKey(gameObj), transition,
                                AuValueMeaning(m_valueMeaning));
}

void CAuActionSetGameParameter::ResetValue(CAuNodeBase*, CAuRegisteredObj* gameObj) {
    if (!g_pRTPCMgr) return;
    const TransParamsBase transition{GetTransitionTime(), FadeCurve(), BypassTransition()};
    g_pRTPCMgr->ResetRTPCValue(m_targetID, AuRTPCKey(gameObj), transition);
}

AURESULT CAuActionUseState::Execute(CAuPendingAction&) {
    CAuNodeBase* node = GetTargetNode();
    if (!node) return AuResultSuccess;
    // Type 0x1002 turns the state use on; every other type of this class turns it off.
    node->SetUseState(m_type == 0x1002);
    node->Release();
    return AuResultSuccess;
}

AURESULT CAuActionSetState::Execute(CAuPendingAction&) {
    if (IAuGameSyncActions* syncs = AuGameSyncSeam::Get())
        syncs->SetState(m_groupID, m_valueID, false, false);
    return AuResultSuccess;
}

AURESULT CAuActionSetSwitch::Execute(CAuPendingAction& pending) {
    IAuGameSyncActions* syncs = AuGameSyncSeam::Get();
    if (!syncs) return AuResultSuccess;
    // The switch manager's lock is held from the lookup to the set.
    CAuSwitchMgrLock lock(*syncs);
    if (CAuSwitchEntry* entry = syncs->GetSwitchEntry(m_groupID))
        syncs->SetSwitch(*entry, m_valueID, pending.pGameObj);
    return AuResultSuccess;
}

AURESULT CAuActionTrigger::Execute(CAuPendingAction& pending) {
    if (IAuGameSyncActions* syncs = AuGameSyncSeam::Get()) syncs->Trigger(m_targetID, pending.pGameObj);
    return AuResultSuccess;
}

void CAuActionBypassFX::SetBypassParams(bool bypass, u32 slotMask) {
    m_bypass = bypass ? 1 : 0;
    m_slotMask = slotMask;
}

AURESULT CAuActionBypassFX::Execute(CAuPendingAction& pending) {
    // The node keeps one byte of bypass bits.
    const u8 mask = static_cast<u8>(m_slotMask);
    CAuRegisteredObj* gameObj = pending.pGameObj;
    const u32 high = m_type >> 8;
    const u32 scope = m_type & 0xFF;
    // This branch takes single targets, plus 0x1A over any scope. 0x1A over a wide scope returns
    // without acting, so a bypass is only ever set on one target.
    if (high == 0x1A || IsSingleTarget(m_type)) {
        if (!IsSingleTarget(m_type)) return AuResultSuccess;
        CAuNodeBase* node = GetTargetNode();
        if (!node) return AuResultSuccess;
        if (high == 0x1A)
            node->SetBypassFromAction(m_bypass ? mask : 0, mask, gameObj);
        else
            node->ResetBypassFromAction(mask, gameObj);
        node->Release();
        return AuResultSuccess;
    }
    // Both "except" scopes reset the bits of every object, from either list.
    const auto resetUnlessExcepted = [this, mask](CAuNodeBase& node) {
        if (!Excepted(m_exceptions, node)) node.ResetBypassFromAction(mask, nullptr);
    };
    switch (scope) {
    case 0x04:
        ForEachModifiedNode([mask](CAuNodeBase& node) { node.ResetBypassFromAction(mask, nullptr); });
        break;
    case 0x05:
        ForEachModifiedNodeOf(
            gameObj, [mask, gameObj](CAuNodeBase& node) { node.ResetBypassFromAction(mask, gameObj); });
        break;
    case 0x08:
        ForEachModifiedNode(resetUnlessExcepted);
        break;
    case 0x09:
        ForEachModifiedNodeOf(gameObj, resetUnlessExcepted);
        break;
    default:
        break;
    }
    return AuResultSuccess;
}

void CAuActionSeek::SetSeekParams(bool percent, f32 base, f32 min, f32 max, bool snapToMarker) {
    m_isPercent = percent ? 1 : 0;
    m_position = {base, min, max};
    m_snapToMarker = snapToMarker ? 1 : 0;
}

i32 CAuActionSeek::WholeMilliseconds(f32 value) {
    // NaN and values below the range give 0. Others truncate toward zero, so 1234.9 becomes 1234
    // and -0.5 becomes 0.
    if (std::isnan(value) || value < -2147483648.0f) return 0;
    // 2^31 is the first float past the range.
    if (value >= 2147483648.0f) return 0x7FFFFFFF;
    return static_cast<i32>(value);
}

AURESULT CAuActionSeek::Execute(CAuPendingAction& pending) {
    const u32 scope = m_type & 0xFF;
    AuActionExec exec = MakeActionExec(AuActionExec_Seek, pending.pGameObj, pending.uCustomParam, 0,
                                       IsSingleTarget(m_type) ? AuCurveInterpolation_Linear : FadeCurve());
    // Assigned rather than OR-ed, so the flags hold only the seek bits.
    exec.flags = (IsPercent() ? AU_EXEC_SEEK_PERCENT : 0u) | (SnapToMarker() ? AU_EXEC_SEEK_SNAP : 0u);
    switch (scope) {
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x08:
    case 0x09:
        break;
    default:
        // Scopes not listed return before anything is drawn.
        return AuResultSuccess;
    }
    // The position is drawn once and shared by every node the seek reaches.
    const f32 drawn = Position();
    if (IsPercent())
        exec.seekPosition = drawn;
    else
        exec.seekMs = WholeMilliseconds(drawn);
    if (IsSingleTarget(m_type))
        return OnTarget(*this, AuResultIDNotFound,
                        [&exec](CAuNodeBase& node) { return node.ExecuteAction(exec); });
    const bool except = scope == 0x08 || scope == 0x09;
    if (except) {
        exec.pExceptions = m_exceptions.begin();
        exec.exceptionCount = m_exceptions.Count();
    }
    // The default bus is not visited: what seeks plays under the master busses.
    ForEachMasterBus(false, [&exec, except](CAuBus& bus) {
        if (except)
            bus.ExecuteActionExcept(exec);
        else
            bus.ExecuteAction(exec);
    });
    return AuResultSuccess;
}
