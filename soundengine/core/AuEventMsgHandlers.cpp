#include "core/AuEventMsgHandlers.h"

#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuExternalSources.h"
#include "core/AuLog.h"
#include "core/AuMsgPayloads.h"
#include "core/AuPendingAction.h"
#include "core/AuPlayingMgr.h"
#include "core/AuRegistryMgr.h"
#include "hierarchy/AuAction.h"
#include "hierarchy/AuBus.h"
#include "hierarchy/AuEvent.h"
#include "hierarchy/AuSound.h"
#include "music/AuMusicEngine.h"
#include "plugins/AuPlugin.h"
#include "plugins/AuPluginSettings.h"
#include "voices/AuLowerEngine.h"

namespace {

constexpr u32 kAllObjects = 0xFFFFFFFF;
constexpr u16 kStopAll = 0x0104;
constexpr u16 kStopAllOfObject = 0x0105;

// Every handler below runs on the audio thread with g_csMain held. [audio thread]

// The message's object with a reference; false when it names one that is not registered.
bool LookUpObject(u32 gameObjID, CAuRegisteredObj*& gameObj) {
    gameObj = nullptr;
    if (gameObjID == kAllObjects) return true;
    gameObj = g_pRegistryMgr ? g_pRegistryMgr->GetObjAndAddref(gameObjID) : nullptr;
    return gameObj != nullptr;
}

void ReleaseObject(CAuRegisteredObj* gameObj) {
    if (gameObj) gameObj->Release();
}

CAuEvent* EventOf(CAuIndexable* event) {
    return static_cast<CAuEvent*>(event);
}

// What message 1 holds: the post's pending count, the event, the external sources.
void DropEvent(void*, const AuQueuedMsg& msg) noexcept {
    const auto& p = msg.As<AuMsgEvent>();
    if (g_pPlayingMgr) g_pPlayingMgr->RemovePendingAction(p.head.playingID);
    p.pEvent->Release();
    if (p.head.pExternalSources) p.head.pExternalSources->Release();
}

// One pending action per action of the event, in the event's order. Actions scoped to the
// posting object are skipped when it is not registered; the others run without an object.
void RunEvent(void* context, const AuQueuedMsg& msg) noexcept {
    const auto& p = msg.As<AuMsgEvent>();
    CAuRegisteredObj* gameObj = g_pRegistryMgr ? g_pRegistryMgr->GetObjAndAddref(p.head.gameObjID) : nullptr;
    AuCustomPlayParams params;
    for (u32 i = 0; i < 3; ++i)
        params.customWords[i] = p.head.customWords[i];
    params.pExternalSources = p.head.pExternalSources;
    params.playingID = p.head.playingID;
    for (CAuAction* action : EventOf(p.pEvent)->Actions()) {
        const bool scoped = (action->ActionType() & 1) != 0;
        if (scoped && !gameObj) continue;
        CAuPendingAction* record =
            CAuPendingAction::Create(action, scoped ? gameObj : nullptr, params, p.head.customParam);
        if (!record) {
            AuLog(AuLogLevel::Error, "event %u: no memory for action %u", p.pEvent->key, action->key);
            continue;
        }
        g_pAudioMgr->EnqueueOrExecute(record);
    }
    ReleaseObject(gameObj);
    DropEvent(context, msg);
}

// A stop action made for the occasion, run at once with a record of its own.
void StopAll(void*, const AuQueuedMsg& msg) noexcept {
    CAuRegisteredObj* gameObj;
    if (!LookUpObject(msg.As<AuMsgStopAll>().gameObjID, gameObj)) return;
    if (CAuAction* action = CreateActionByType(gameObj ? kStopAllOfObject : kStopAll, 0)) {
        if (CAuPendingAction* record = CAuPendingAction::Create(action, gameObj, AuCustomPlayParams{}, 0)) {
            action->Execute(*record);
            CAuPendingAction::Destroy(record);
        }
        action->Release();
    }
    ReleaseObject(gameObj);
}

void StopPlayingID(void*, const AuQueuedMsg& msg) noexcept {
    const auto& p = msg.As<AuMsgStopPlayingID>();
    g_pAudioMgr->RemovePendingItemsOfPlayingID(p.playingID);
    const AuActionExec exec =
        MakeActionExec(AuActionExec_Stop, nullptr, p.playingID, p.transitionMs, p.curve);
    for (CAuBus* bus : {CAuBus::GetPrimaryMasterBus(), CAuBus::GetSecondaryMasterBus()}) {
        if (!bus) continue;
        bus->ExecuteAction(exec);
        bus->Release();
    }
    // The music of the play stops as its own contexts: the busses reach only the tracks.
    MusicEngineStopPlayingID(p.playingID, AuMusicFade{p.transitionMs, p.curve, 0});
}

template <class Payload> void DropEventOf(void*, const AuQueuedMsg& msg) noexcept {
    msg.As<Payload>().pEvent->Release();
}

// A play action acts on what its target plays; any other action on its own pending records.
void EventAction(void* context, const AuQueuedMsg& msg) noexcept {
    const auto& p = msg.As<AuMsgEventAction>();
    CAuRegisteredObj* gameObj;
    if (LookUpObject(p.gameObjID, gameObj)) {
        for (CAuAction* action : EventOf(p.pEvent)->Actions()) {
            if (action->ActionType() == AU_ACTION_PLAY) {
                if (CAuNodeBase* node = action->GetTargetNode()) {
                    ExecuteActionOnNode(node, gameObj, p.actionKind, p.transitionMs, p.curve, p.playingID);
                    node->Release();
                }
                continue;
            }
            switch (p.actionKind) {
            case AuActionExec_Stop:
            case AuActionExec_Break:
                g_pAudioMgr->StopPendingItemsOfActionAndPlayingID(action->key, p.playingID);
                break;
            case AuActionExec_Pause:
                g_pAudioMgr->PausePendingItemsOfActionAndPlayingID(action->key, p.playingID);
                break;
            case AuActionExec_Resume:
                g_pAudioMgr->ResumePausedItemsOfActionAndPlayingID(action->key, p.playingID);
                break;
            default:
                break;
            }
        }
        ReleaseObject(gameObj);
    }
    DropEventOf<AuMsgEventAction>(context, msg);
}

// The targets of the event's play actions that are not busses seek.
void Seek(void* context, const AuQueuedMsg& msg) noexcept {
    const auto& p = msg.As<AuMsgSeek>();
    CAuRegisteredObj* gameObj;
    if (LookUpObject(p.gameObjID, gameObj)) {
        AuActionExec exec = MakeActionExec(
            AuActionExec_Seek, gameObj, p.playingID, 0, AuCurveInterpolation_Linear,
            (p.isFraction ? AU_EXEC_SEEK_PERCENT : 0u) | (p.snapToMarker ? AU_EXEC_SEEK_SNAP : 0u));
        if (p.isFraction)
            exec.seekPosition = p.position.fraction;
        else
            exec.seekMs = p.position.ms;
        for (CAuAction* action : EventOf(p.pEvent)->Actions()) {
            if (action->ActionType() != AU_ACTION_PLAY || (action->Flags() & AU_ACTION_TARGET_IS_BUS))
                continue;
            if (CAuNodeBase* node = action->GetTargetNode()) {
                node->ExecuteAction(exec);
                node->Release();
            }
        }
        ReleaseObject(gameObj);
    }
    DropEventOf<AuMsgSeek>(context, msg);
}

// The ID of the run-time sound and settings of a source plug-in: its plug-in key of type 2 with
// the top bit.
u32 SourcePluginNodeID(u32 pluginID, u32 companyID) {
    return 0x80000000u | (((pluginID * 4096 + companyID) * 16) + 2);
}

// The settings of that ID with a reference for the caller; made once, marked for the engine's end,
// which releases the reference they are made with. Their parameter object comes from the plug-in's
// registered creator; without one they have none.
CAuPluginSettings* RunTimeSettings(u32 id) {
    if (auto* found = static_cast<CAuPluginSettings*>(g_pIndex->GetPtrAndAddRef(AuIndexPluginSettings19, id)))
        return found;
    CAuPluginSettingsType19* settings = CAuPluginSettingsType19::Create(id);
    if (!settings) return nullptr;
    settings->bRunTime = true;
    const u32 pluginKey = id & 0x7FFFFFFFu;
    AU::IAuPluginMemAlloc& allocator = CAuLowerEngine::PluginAllocator();
    AU::IAuPluginParam* params = nullptr;
    if (CAuLowerEngine::CreatePluginParams(&allocator, pluginKey, params) == AuResultSuccess && params &&
        params->Init(&allocator, nullptr, 0) != AuResultSuccess) {
        params->Term(&allocator);
        params = nullptr;
    }
    settings->SetParamObject(pluginKey, params);
    settings->AddRef();
    return settings;
}

// The sound of that ID with a reference for the caller, made once as the settings are.
CAuNodeBase* RunTimeSound(u32 id) {
    if (CAuIndexable* found = g_pIndex->GetNodePtrAndAddRef(id, false))
        return static_cast<CAuNodeBase*>(found);
    CAuSound* sound = CAuSound::Create(id);
    if (!sound) return nullptr;
    sound->bRunTime = true;
    sound->Source().SetSourceID(id);
    sound->AddRef();
    return sound;
}

// Message 37: a source plug-in played on an object, or its plays stopped, without a bank.
void SourcePlugin(void*, const AuQueuedMsg& msg) noexcept {
    const auto& p = msg.As<AuMsgSourcePlugin>();
    if (!g_pIndex) return;
    const u32 id = SourcePluginNodeID(p.pluginID, p.companyID);
    CAuRegisteredObj* gameObj;
    if (!LookUpObject(p.head.gameObjID, gameObj)) return;
    if (p.stop) {
        if (CAuIndexable* node = g_pIndex->GetNodePtrAndAddRef(id, false)) {
            static_cast<CAuNodeBase*>(node)->ExecuteAction(
                MakeActionExec(AuActionExec_Stop, gameObj, p.head.playingID, 0, AuCurveInterpolation_Linear));
            node->Release();
        }
        ReleaseObject(gameObj);
        return;
    }
    CAuPluginSettings* settings = RunTimeSettings(id);
    CAuNodeBase* sound = settings ? RunTimeSound(id) : nullptr;
    if (!sound)
        AuLog(AuLogLevel::Error, "source plug-in %u of company %u: no memory to play it", p.pluginID,
              p.companyID);
    else if (PlayNodeFromSource(id, gameObj, p.head.playingID) != AuResultSuccess)
        AuLog(AuLogLevel::Warning, "source plug-in %u of company %u did not play", p.pluginID, p.companyID);
    if (sound) sound->Release();
    if (settings) settings->Release();
    ReleaseObject(gameObj);
}

} // namespace

void AuRegisterEventMsgHandlers(CAuAudioMgr& audioMgr) {
    audioMgr.SetMsgHandler(AuQueuedMsgType_Event, {RunEvent, DropEvent});
    audioMgr.SetMsgHandler(AuQueuedMsgType_StopAll, {StopAll});
    audioMgr.SetMsgHandler(AuQueuedMsgType_StopPlayingID, {StopPlayingID});
    audioMgr.SetMsgHandler(AuQueuedMsgType_EventAction, {EventAction, DropEventOf<AuMsgEventAction>});
    audioMgr.SetMsgHandler(AuQueuedMsgType_Seek, {Seek, DropEventOf<AuMsgSeek>});
    audioMgr.SetMsgHandler(AuQueuedMsgType_SourcePlugin, {SourcePlugin});
}
