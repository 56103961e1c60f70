/*
 * Keeps the bank-loaded property values of states and, for each node and state group, the values
 * the node takes from whichever state of the group is current. A process-wide membership
 * interface, set through AuSetStateMembership, reports each group's current state and is told of
 * each group record; without it, a record uses the state it was created with. Records link state
 * IDs to indexed states and fill their value entries through UpdateValues. Transitions drive those
 * entries through TransUpdateValue, and the node is told of each change as a difference.
 */
#include "hierarchy/AuState.h"

#include "hierarchy/AuNodeBase.h"

#include <AU/MemoryMgr.h>

#include <new>

namespace {

// Null until set; every use below checks it, so records still work without membership.
IAuStateMembership* s_pMembership = nullptr;

} // namespace

void AuSetStateMembership(IAuStateMembership* membership) {
    s_pMembership = membership;
}

IAuStateMembership* AuGetStateMembership() {
    return s_pMembership;
}

// Null when the default pool is out of memory. The state is registered in the states index table
// at once, and AddRef and Release count within that table.
CAuState* CAuState::Create(u32 id) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuState));
    if (!memory) return nullptr;
    CAuState* state = new (memory) CAuState(id);
    g_pIndex->Table(AuIndexStates).Add(state);
    return state;
}

u32 CAuState::AddRef() {
    return AddRefIn(g_pIndex->Table(AuIndexStates));
}

u32 CAuState::Release() {
    return ReleaseIn(g_pIndex->Table(AuIndexStates));
}

// The cursor moves past the properties only on success, so a failed read leaves it where it was; a
// truncated chunk is reported as a bad header.
AURESULT CAuState::SetInitialValues(AuRecordCursor& cursor) {
    const u8* at = cursor.At();
    const AURESULT result = m_props.SetFromBank(at, cursor.End());
    if (result == AuResultTruncatedChunk) return AuResultBadHeader;
    if (result != AuResultSuccess) return result;
    cursor.SetAt(at);
    AuClampBundle(m_props);
    return AuResultSuccess;
}

// Starts from the group's current state when membership is set, else state 0. When registration
// fails, m_bRegistered is cleared before destruction so the destructor does not remove a record
// that was never added.
CAuStateGroupRecord* CAuStateGroupRecord::Create(CAuNodeBase& node, u32 groupID) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuStateGroupRecord));
    if (!memory) return nullptr;
    IAuStateMembership* membership = s_pMembership;
    auto* record =
        new (memory) CAuStateGroupRecord(node, groupID, membership ? membership->GetState(groupID) : 0);
    if (membership && membership->AddStateGroupMember(groupID, record) != AuResultSuccess) {
        record->m_bRegistered = false;
        record->~CAuStateGroupRecord();
        AU::MemoryMgr::Free(g_DefaultPoolId, memory);
        return nullptr;
    }
    return record;
}

// A linked state loses its parent only while that parent is still this node; each link gives back
// the reference LinkState kept.
CAuStateGroupRecord::~CAuStateGroupRecord() {
    StopTransitions();
    if (m_bRegistered && s_pMembership) s_pMembership->RemoveStateGroupMember(groupID, this);
    for (AuStateLink& link : links) {
        if (link.pState->Parent() == &node) link.pState->ClearParent();
        link.pState->Release();
    }
}

// Entry creates a missing entry, so null means only that no entry could be stored. A finished
// transition drops one activity count, as StopTransitions does. The node hears the difference:
// from 2.0 to 5.0 it gets +3.0, and no change sends nothing.
void CAuStateGroupRecord::ApplyValue(u8 id, f32 value, bool done) {
    AuStateValue* entry = Entry(id);
    if (!entry) return;
    const f32 previous = entry->value;
    entry->value = value;
    if (done && entry->pTransition) {
        entry->pTransition = nullptr;
        node.DecrementActivityCount(AU_ACTIVITY_TO_BOTH);
    }
    if (value != previous) node.NotifyParamChange(id, value - previous, AuRTPCKey{}, false, true);
}

void CAuStateGroupRecord::TransUpdateValue(u32 targetKey, f32 value, bool done) noexcept {
    ApplyValue(static_cast<u8>(targetKey), value, done);
}

// The lookup's reference is either kept by the link or given back. Relinking the same state
// releases the extra reference; replacing a state releases the old one after clearing its parent
// when it pointed here.
AURESULT CAuStateGroupRecord::LinkState(u32 stateID, u32 objectID) {
    auto* state = static_cast<CAuState*>(g_pIndex->GetPtrAndAddRef(AuIndexStates, objectID));
    if (!state) return AuResultUnknownObject;
    for (AuStateLink& link : links) {
        if (link.stateID != stateID) continue;
        if (link.pState == state) {
            state->Release();
            return AuResultSuccess;
        }
        if (link.pState->Parent() == &node) link.pState->ClearParent();
        link.pState->Release();
        link.pState = state;
        state->SetParent(&node);
        return AuResultSuccess;
    }
    if (!links.AddLast(AuStateLink{stateID, state})) {
        state->Release();
        return AuResultNoMemory;
    }
    state->SetParent(&node);
    return AuResultSuccess;
}

CAuState* CAuStateGroupRecord::FindState(u32 stateID) const {
    for (const AuStateLink& link : links)
        if (link.stateID == stateID) return link.pState;
    return nullptr;
}

// Entries moved by a running transition keep their value; the others jump to the current state's
// value, or 0.0 when that state is unlinked or lacks the property. No change is notified here.
AURESULT CAuStateGroupRecord::UpdateValues() {
    const u32 current = s_pMembership ? s_pMembership->GetState(groupID) : stateAtCreation;
    CAuState* state = FindState(current);
    for (u8 id = 0; id < AU_STATE_PROPS; ++id) {
        const AuPropValue* stored = state ? state->Props().GetValue(id) : nullptr;
        const f32 target = stored ? stored->f : 0.0f;
        AuStateValue* entry = Entry(id);
        if (!entry) return AuResultFail;
        if (!entry->pTransition) entry->value = target;
    }
    return AuResultSuccess;
}

f32 CAuStateGroupRecord::Value(u8 id) const {
    for (const AuStateValue& entry : values)
        if (entry.id == id) return entry.value;
    return 0.0f;
}

AuStateValue* CAuStateGroupRecord::Entry(u8 id) {
    for (AuStateValue& entry : values)
        if (entry.id == id) return &entry;
    return values.AddLast(AuStateValue{id, 0.0f, nullptr});
}

void CAuStateGroupRecord::StopTransitions() {
    for (AuStateValue& entry : values) {
        if (!entry.pTransition) continue;
        if (g_pTransitionMgr) g_pTransitionMgr->RemoveTransitionUser(entry.pTransition, this);
        entry.pTransition = nullptr;
        node.DecrementActivityCount(AU_ACTIVITY_TO_BOTH);
    }
}

void CAuStateGroupRecord::PauseTransitions(bool pause) {
    if (!g_pTransitionMgr) return;
    for (AuStateValue& entry : values) {
        if (!entry.pTransition) continue;
        if (pause)
            g_pTransitionMgr->Pause(entry.pTransition);
        else
            g_pTransitionMgr->Resume(entry.pTransition);
    }
}
