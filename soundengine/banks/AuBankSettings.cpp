/*
 * Passes the engine-wide settings a bank carries to the engine's setters and managers. The volume
 * threshold and the voice limit go through SoundEngine's internal setters without the main lock,
 * and a refusal there is only logged. Every other method holds CAuMainLock for its whole body and
 * checks the global manager pointer under it. A missing manager becomes false or AuResultFail,
 * except in SetDefaultTransitionTime, which then does nothing. Other failures are logged and
 * handed back, so the caller can fail the chunk.
 */
#include "banks/AuBankSettings.h"

#include "core/AuEngineManagers.h"
#include "core/AuLog.h"
#include "core/AuThreads.h"
#include "parameters/AuRTPCMgr.h"

#include <AU/SoundEngine.h>

void CAuBankSettingsSink::SetVolumeThreshold(f32 thresholdDb, u32 priority) {
    // A refused threshold is only logged; the method returns nothing, so a refusal here cannot
    // fail the chunk.
    if (AU::SoundEngine::SetVolumeThresholdInternal(thresholdDb, priority) != AuResultSuccess)
        AuLog(AuLogLevel::Warning, "bank: volume threshold %g dB is out of range; kept as it was",
              thresholdDb);
}

void CAuBankSettingsSink::SetMaxNumVoices(u16 maxVoices, u32 priority) {
    if (AU::SoundEngine::SetMaxNumVoicesLimitInternal(maxVoices, priority) != AuResultSuccess)
        AuLog(AuLogLevel::Warning, "bank: a voice limit of 0 is refused; kept as it was");
}

// The bank thread reaches the managers here while the audio thread reads them: under g_csMain.
bool CAuBankSettingsSink::AddStateGroup(u32 groupID) {
    CAuMainLock lock;
    if (!g_pStateMgr) {
        AuLog(AuLogLevel::Error, "bank: state group %08X refused: no state manager", groupID);
        return false;
    }
    // Any result other than success is logged as lack of memory and reduced to false, so the
    // caller never sees the manager's own code.
    if (g_pStateMgr->AddStateGroup(groupID) == AuResultSuccess) return true;
    AuLog(AuLogLevel::Error, "bank: state group %08X not kept: no memory", groupID);
    return false;
}

void CAuBankSettingsSink::SetDefaultTransitionTime(u32 groupID, u32 ms) {
    CAuMainLock lock;
    // Without a state manager the default time is dropped silently, with no log and no result.
    if (g_pStateMgr) g_pStateMgr->SetDefaultTransitionTime(groupID, ms);
}

// The init bank lists each direction it means.
AURESULT CAuBankSettingsSink::AddStateTransition(u32 groupID, u32 fromState, u32 toState, u32 ms) {
    CAuMainLock lock;
    const AURESULT result =
        g_pStateMgr ? g_pStateMgr->AddStateTransition(groupID, fromState, toState, ms, false) : AuResultFail;
    if (result != AuResultSuccess)
        AuLog(AuLogLevel::Error, "bank: transition %08X to %08X of state group %08X not kept (%s)", fromState,
              toState, groupID, AuResultName(result));
    return result;
}

AURESULT CAuBankSettingsSink::AddSwitchRTPC(u32 switchGroupID, u32 gameParameterID, u8 drivingType,
                                            const AuBankSwitchPoint* points, u32 count) {
    CAuMainLock lock;
    if (!g_pSwitchMgr) {
        AuLog(AuLogLevel::Error, "bank: switch group %08X refused: no switch manager", switchGroupID);
        return AuResultFail;
    }
    const AURESULT result =
        g_pSwitchMgr->AddSwitchRTPC(switchGroupID, gameParameterID, drivingType, points, count);
    if (result != AuResultSuccess)
        AuLog(AuLogLevel::Error, "bank: switch group %08X not kept (%s)", switchGroupID,
              AuResultName(result));
    return result;
}

AURESULT CAuBankSettingsSink::SetGameParameter(u32 gameParameterID, f32 defaultValue, u32 rampKind,
                                               f32 rampUp, f32 rampDown) {
    CAuMainLock lock;
    AURESULT result = AuResultFail;
    // The ramp is set only after the default value was taken, and the first failure of the two is
    // returned. For example, a refused default skips SetRampingParams, and that refusal is logged
    // and returned.
    if (g_pRTPCMgr &&
        (result = g_pRTPCMgr->SetDefaultParamValue(gameParameterID, defaultValue)) == AuResultSuccess)
        result = g_pRTPCMgr->SetRampingParams(gameParameterID, rampKind, rampUp, rampDown);
    if (result != AuResultSuccess)
        AuLog(AuLogLevel::Error, "bank: game parameter %08X not kept (%s)", gameParameterID,
              AuResultName(result));
    return result;
}

AURESULT CAuBankSettingsSink::AddBuiltInParamBinding(u32 gameParameterID, u8 kind) {
    CAuMainLock lock;
    // The manager takes the kind first and the parameter ID second, the reverse of this method's
    // order.
    const AURESULT result =
        g_pRTPCMgr ? g_pRTPCMgr->AddBuiltInParamBinding(kind, gameParameterID) : AuResultFail;
    if (result != AuResultSuccess)
        AuLog(AuLogLevel::Error, "bank: built-in binding %u of game parameter %08X not kept (%s)", kind,
              gameParameterID, AuResultName(result));
    return result;
}
