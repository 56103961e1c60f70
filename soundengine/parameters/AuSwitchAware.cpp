/*
 * Routes a switch-aware object's subscription and reads to the switch manager for group type 0, or
 * to the state manager for state groups.
 */
#include "core/AuEngineManagers.h"
#include "parameters/AuStateMgr.h"
#include "parameters/AuSwitchMgr.h"

// Any earlier subscription in both managers is dropped first. Group ID 0 leaves the object
// unsubscribed, and any other type gives invalid-parameter.
AURESULT CAuSwitchAware::SubscribeSwitch(u32 groupID, u32 groupType) {
    UnsubscribeSwitch();
    if (groupID == 0) return AuResultSuccess;
    if (groupType == 0) return g_pSwitchMgr ? g_pSwitchMgr->SubscribeSwitch(this, groupID) : AuResultFail;
    if (groupType == AU_GROUP_TYPE_STATE)
        return g_pStateMgr ? g_pStateMgr->RegisterSwitch(this, groupID) : AuResultFail;
    return AuResultInvalidParameter;
}

void CAuSwitchAware::UnsubscribeSwitch() {
    if (g_pSwitchMgr) g_pSwitchMgr->UnsubscribeSwitch(this);
    if (g_pStateMgr) g_pStateMgr->UnregisterSwitch(this);
}

u32 CAuSwitchAware::GetSwitchToUse(CAuRegisteredObj* gameObj, u8 midiChannel, u8 midiNote, u32 linkedID,
                                   u32 groupID, u32 groupType) {
    // State groups ignore the object and the MIDI fields.
    if (groupType == AU_GROUP_TYPE_STATE) return g_pStateMgr ? g_pStateMgr->GetState(groupID) : 0;
    if (!g_pSwitchMgr) return 0;
    AuRTPCKey key(gameObj);
    key.midiTargetID = linkedID;
    key.midiChannel = midiChannel;
    key.midiNote = midiNote;
    return g_pSwitchMgr->GetSwitch(groupID, key);
}
