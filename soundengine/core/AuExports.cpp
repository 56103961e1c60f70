// The exported posting layer: each call checks its arguments on the caller's thread, then
// reserves, fills and publishes one record of the message ring; the audio thread acts on it at
// its next pass. A poster that fails after reserving withdraws the record (type 48).
#include "core/AuAudioMgr.h"
#include "core/AuDynamicSequence.h"
#include "core/AuEngineSettings.h"
#include "core/AuExternalSources.h"
#include "core/AuListener.h"
#include "core/AuMsgPayloads.h"
#include "core/AuObjectIndex.h"
#include "core/AuPlayingMgr.h"
#include "core/AuPositionRepository.h"
#include "core/AuRegistryMgr.h"
#include "core/AuThreads.h"
#include "voices/AuLowerEngine.h"
#include "voices/AuSink.h"

#include <AU/MemoryMgr.h>
#include <AU/SoundEngine.h>

#include <cstring>
#include <cwchar>

// Turns each public sound-engine and motion call into one record on the audio manager's queue, so
// the audio thread, not the caller, applies the change. Name overloads hash the name to an ID and
// then follow the same path as the ID call. Calls that carry an event or dynamic sequence look it
// up with a reference added; on success that reference moves into the record, and on failure the
// caller releases it. Event and sequence posts also register a new playing ID with the playing
// manager before publishing, and withdraw the record if that registration fails. The output
// queries do not post anything: they read device state under the main lock.
std::atomic<AuPlayingID> AU::SoundEngine::g_PlayingID{0};

namespace {

// Used in two ways: as the target meaning "every game object" (source-plugin stop, unregister
// all), and as the failure result of the game-object lookup in SetRTPCValueByPlayingID.
constexpr u32 kAllObjects = AU_INVALID_GAME_OBJECT;
// The ID of "none", which state messages carry as 0.
constexpr u32 kStateNone = 0x2CA33BDB;
// Player indices 0 to 3 are accepted by the motion calls; any player of 4 or more is refused
// before anything is posted.
constexpr u32 kMaxPlayers = 4;

// 0 means failure, so a wrap skips it.
AuPlayingID NextPlayingID() {
    // The pre-increment on the atomic gives concurrent callers distinct values without a lock;
    // when the counter wraps to 0, the loop increments once more, so 0 is never returned as a
    // valid ID.
    AuPlayingID id = ++AU::SoundEngine::g_PlayingID;
    while (id == 0)
        id = ++AU::SoundEngine::g_PlayingID;
    return id;
}

// Null either when no audio manager exists or when the queue cannot reserve the size. Every caller
// that goes on to use g_pAudioMgr-> after a non-null record relies on this check having passed.
AuQueuedMsg* Reserve(u16 type, u32 size) {
    return g_pAudioMgr ? g_pAudioMgr->ReserveQueue(type, size) : nullptr;
}

// Reserves exactly the size of Payload, copies the payload into the record and publishes it. The
// only failure is a failed reservation. In that case nothing is queued, and any reference or
// buffer the payload carries is still the caller's to free.
template <class Payload> AURESULT Post(AuQueuedMsgType type, const Payload& payload) {
    AuQueuedMsg* msg = Reserve(type, AuQueuedMsgSize<Payload>());
    if (!msg) return AuResultFail;
    msg->As<Payload>() = payload;
    g_pAudioMgr->PublishMsg(msg);
    return AuResultSuccess;
}

// The ID of a name; false for 0 (a null name, or one that hashes to 0).
template <class Char> bool IdOf(const Char* name, u32& id) {
    // A null name is passed straight to GetIDFromString; only the zero result is checked here.
    id = AU::SoundEngine::GetIDFromString(name);
    return id != 0;
}

// A non-null result carries an added reference, which the caller must either Release or hand to a
// published record. Without an index, every lookup fails.
CAuIndexable* LookUp(AuIndexTableId table, u32 id) {
    return g_pIndex ? g_pIndex->GetPtrAndAddRef(table, id) : nullptr;
}

// Unlike the other by-name helpers, this one does not reject a zero ID; whether the ID is usable
// is left to PostEvent's event lookup, which returns 0 on failure.
template <class Char>
AuPlayingID PostEventByName(const Char* name, u32 gameObj, u32 flags, AuCallbackFunc callback, void* cookie,
                            u32 numExternals, const AuExternalSourceInfo* externals, AuPlayingID playingID) {
    return AU::SoundEngine::PostEvent(AU::SoundEngine::GetIDFromString(name), gameObj, flags, callback,
                                      cookie, numExternals, externals, playingID);
}

// The seek is taken by value so the caller's partly filled record can be completed here with the
// event and object. On success the lookup's reference travels in the record; if Post fails, it is
// released here.
AURESULT PostSeek(AuUniqueID eventID, u32 gameObj, AuMsgSeek seek) {
    CAuIndexable* event = LookUp(AuIndexEvents, eventID);
    if (!event) return AuResultFail;
    seek.pEvent = event;
    seek.gameObjID = gameObj;
    if (Post(AuQueuedMsgType_Seek, seek) != AuResultSuccess) {
        event->Release();
        return AuResultFail;
    }
    return AuResultSuccess;
}

// Picks between the two message types. With ms 0 and no bypass, the short SetRTPC record is
// posted. Any nonzero ms, or bypass set, posts the longer record that also carries ms, curve and
// bypass: for example, ms 500 with a linear curve.
AURESULT PostRTPC(u32 paramID, f32 value, u32 gameObj, AuPlayingID playingID, i32 ms,
                  AuCurveInterpolation curve, bool bypass) {
    if (ms == 0 && !bypass)
        return Post(AuQueuedMsgType_SetRTPC, AuMsgSetRTPC{paramID, value, gameObj, playingID});
    return Post(AuQueuedMsgType_SetRTPCWithTransition,
                AuMsgSetRTPCWithTransition{paramID, value, gameObj, playingID, ms, curve, bypass});
}

template <class Char>
AURESULT SetRTPCByName(const Char* name, f32 value, u32 gameObj, i32 ms, AuCurveInterpolation curve,
                       bool bypass) {
    u32 id;
    // A name that hashes to 0 is refused with IDNotFound before any record is reserved; the same
    // check opens each by-name helper below.
    if (!IdOf(name, id)) return AuResultIDNotFound;
    return AU::SoundEngine::SetRTPCValue(id, value, gameObj, ms, curve, bypass);
}

template <class Char>
AURESULT SetRTPCByPlayingIDName(const Char* name, f32 value, AuPlayingID playingID, i32 ms,
                                AuCurveInterpolation curve, bool bypass) {
    u32 id;
    if (!IdOf(name, id)) return AuResultIDNotFound;
    return AU::SoundEngine::SetRTPCValueByPlayingID(id, value, playingID, ms, curve, bypass);
}

template <class Char>
AURESULT ResetRTPCByName(const Char* name, u32 gameObj, i32 ms, AuCurveInterpolation curve, bool bypass) {
    u32 id;
    if (!IdOf(name, id)) return AuResultIDNotFound;
    return AU::SoundEngine::ResetRTPCValue(id, gameObj, ms, curve, bypass);
}

template <class Char> AURESULT SetStateByName(const Char* group, const Char* state) {
    u32 groupID, stateID;
    // Both names must hash to nonzero IDs. Because of the short-circuit, the state name is not
    // hashed at all when the group name fails.
    if (!IdOf(group, groupID) || !IdOf(state, stateID)) return AuResultIDNotFound;
    return AU::SoundEngine::SetState(groupID, stateID);
}

template <class Char> AURESULT SetSwitchByName(const Char* group, const Char* state, u32 gameObj) {
    u32 groupID, stateID;
    if (!IdOf(group, groupID) || !IdOf(state, stateID)) return AuResultIDNotFound;
    return AU::SoundEngine::SetSwitch(groupID, stateID, gameObj);
}

template <class Char> AURESULT PostTriggerByName(const Char* name, u32 gameObj) {
    u32 id;
    if (!IdOf(name, id)) return AuResultIDNotFound;
    return AU::SoundEngine::PostTrigger(id, gameObj);
}

template <class Char> AURESULT SetBusEffectByName(const Char* name, u32 index, AuUniqueID shareSet) {
    u32 id;
    if (!IdOf(name, id)) return AuResultIDNotFound;
    return AU::SoundEngine::SetBusEffect(id, index, shareSet);
}

template <class Char> AURESULT SetMixerByName(const Char* name, AuUniqueID shareSet) {
    u32 id;
    if (!IdOf(name, id)) return AuResultIDNotFound;
    return AU::SoundEngine::SetMixer(id, shareSet);
}

// The text copied into the default pool; null when it cannot be.
template <class Char> Char* CopyText(const Char* text, size_t length) {
    // Counts the terminator. For example, "abc" as char needs (3 + 1) * 1 = 4 bytes; the wchar_t
    // size, and so the byte count for wide text, depends on the platform.
    const size_t bytes = (length + 1) * sizeof(Char);
    // Malloc takes a u32 size, so any larger count is refused rather than truncated in the cast
    // below.
    if (bytes > UINT32_MAX) return nullptr;
    auto* copy = static_cast<Char*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, static_cast<u32>(bytes)));
    // Copying bytes, not length, brings the terminator along, so the copy is a complete string.
    if (copy) memcpy(copy, text, bytes);
    return copy;
}

// Only the main type with output ID 0 counts. A main type with any other ID is treated like any
// other output by the remove and volume calls.
bool IsMainOutput(u32 type, u32 outputID) {
    return type == AuAudioOutputType_Main && outputID == 0;
}

} // namespace

namespace AU::SoundEngine {

// Steps, in order: check the managers and the externals array, look up the event (adding a
// reference), build the external-source array, reserve a record, take a new playing ID, fill the
// record, register the ID, then publish. Each failure returns 0 and gives back everything taken so
// far.
AuPlayingID PostEvent(AuUniqueID eventID, u32 gameObj, u32 flags, AuCallbackFunc callback, void* cookie,
                      u32 numExternals, const AuExternalSourceInfo* externals, AuPlayingID playingID) {
    if (!g_pAudioMgr || !g_pPlayingMgr) return 0;
    // A count without an array would be read from address 0.
    if (numExternals && !externals) return 0;
    CAuIndexable* event = LookUp(AuIndexEvents, eventID);
    if (!event) return 0;
    AuExternalSourceArray* sources = nullptr;
    if (numExternals) {
        sources = AuExternalSourceArray::Create(numExternals, externals);
        if (!sources) {
            event->Release();
            return 0;
        }
    }
    // Gives back the lookup's reference and the source array's reference together. It is used by
    // both failure paths that come after both have been acquired.
    const auto giveBack = [&] {
        event->Release();
        if (sources) sources->Release();
    };
    AuQueuedMsg* msg = Reserve(AuQueuedMsgType_Event, AuQueuedMsgSize<AuMsgEvent>());
    if (!msg) {
        giveBack();
        return 0;
    }
    // The ID is drawn only after the reservation has succeeded, so a full queue does not use up
    // IDs. A failed registration below does use one up.
    const AuPlayingID id = NextPlayingID();
    // The record carries the event reference and the source array; the caller's playingID travels
    // next to the newly drawn id.
    msg->As<AuMsgEvent>() = AuMsgEvent{{gameObj, id, playingID, 0, {0, 0, 0}, sources}, event};
    // Registration happens before PublishMsg, so if it fails the record is not yet visible to the
    // audio thread and can still be withdrawn.
    if (g_pPlayingMgr->AddPlayingID(id, gameObj, eventID, callback, cookie, flags, sources) !=
        AuResultSuccess) {
        g_pAudioMgr->WithdrawMsg(msg);
        giveBack();
        return 0;
    }
    g_pAudioMgr->PublishMsg(msg);
    return id;
}

AuPlayingID PostEvent(const char* eventName, u32 gameObj, u32 flags, AuCallbackFunc callback, void* cookie,
                      u32 numExternals, const AuExternalSourceInfo* externals, AuPlayingID playingID) {
    return PostEventByName(eventName, gameObj, flags, callback, cookie, numExternals, externals, playingID);
}

AuPlayingID PostEvent(const wchar_t* eventName, u32 gameObj, u32 flags, AuCallbackFunc callback, void* cookie,
                      u32 numExternals, const AuExternalSourceInfo* externals, AuPlayingID playingID) {
    return PostEventByName(eventName, gameObj, flags, callback, cookie, numExternals, externals, playingID);
}

AURESULT ExecuteActionOnEvent(AuUniqueID eventID, AuActionOnEventType action, u32 gameObj, i32 transitionMs,
                              AuCurveInterpolation curve, AuPlayingID playingID) {
    // Same ownership pattern as PostSeek: the lookup's reference goes into the record, or is
    // released if posting fails.
    CAuIndexable* event = LookUp(AuIndexEvents, eventID);
    if (!event) return AuResultFail;
    if (Post(AuQueuedMsgType_EventAction,
             AuMsgEventAction{event, gameObj, action, transitionMs, curve, playingID}) != AuResultSuccess) {
        event->Release();
        return AuResultFail;
    }
    return AuResultSuccess;
}

AURESULT ExecuteActionOnEvent(const char* eventName, AuActionOnEventType action, u32 gameObj,
                              i32 transitionMs, AuCurveInterpolation curve, AuPlayingID playingID) {
    // The hashed ID is passed on unchecked; a name that hashes to 0 fails in the event lookup with
    // AuResultFail, not IDNotFound.
    return ExecuteActionOnEvent(GetIDFromString(eventName), action, gameObj, transitionMs, curve, playingID);
}

AURESULT ExecuteActionOnEvent(const wchar_t* eventName, AuActionOnEventType action, u32 gameObj,
                              i32 transitionMs, AuCurveInterpolation curve, AuPlayingID playingID) {
    return ExecuteActionOnEvent(GetIDFromString(eventName), action, gameObj, transitionMs, curve, playingID);
}

AURESULT SeekOnEvent(AuUniqueID eventID, u32 gameObj, i32 positionMs, bool snapToMarker,
                     AuPlayingID playingID) {
    // Value-initialised, so isFraction starts false and the fields this overload does not set are
    // zero.
    AuMsgSeek seek{};
    seek.position.ms = positionMs;
    seek.playingID = playingID;
    seek.snapToMarker = snapToMarker;
    return PostSeek(eventID, gameObj, seek);
}

AURESULT SeekOnEvent(AuUniqueID eventID, u32 gameObj, f32 fraction, bool snapToMarker,
                     AuPlayingID playingID) {
    AuMsgSeek seek{};
    seek.position.fraction = fraction;
    seek.playingID = playingID;
    // Marks which of the two position fields the audio thread should read; the millisecond
    // overload leaves it false.
    seek.isFraction = true;
    seek.snapToMarker = snapToMarker;
    return PostSeek(eventID, gameObj, seek);
}

AURESULT SeekOnEvent(const char* eventName, u32 gameObj, i32 positionMs, bool snapToMarker,
                     AuPlayingID playingID) {
    return SeekOnEvent(GetIDFromString(eventName), gameObj, positionMs, snapToMarker, playingID);
}

AURESULT SeekOnEvent(const char* eventName, u32 gameObj, f32 fraction, bool snapToMarker,
                     AuPlayingID playingID) {
    return SeekOnEvent(GetIDFromString(eventName), gameObj, fraction, snapToMarker, playingID);
}

AURESULT SeekOnEvent(const wchar_t* eventName, u32 gameObj, i32 positionMs, bool snapToMarker,
                     AuPlayingID playingID) {
    return SeekOnEvent(GetIDFromString(eventName), gameObj, positionMs, snapToMarker, playingID);
}

AURESULT SeekOnEvent(const wchar_t* eventName, u32 gameObj, f32 fraction, bool snapToMarker,
                     AuPlayingID playingID) {
    return SeekOnEvent(GetIDFromString(eventName), gameObj, fraction, snapToMarker, playingID);
}

AURESULT PostTrigger(AuUniqueID triggerID, u32 gameObj) {
    return Post(AuQueuedMsgType_Trigger, AuMsgTrigger{gameObj, triggerID});
}

AURESULT PostTrigger(const char* triggerName, u32 gameObj) {
    return PostTriggerByName(triggerName, gameObj);
}

AURESULT PostTrigger(const wchar_t* triggerName, u32 gameObj) {
    return PostTriggerByName(triggerName, gameObj);
}

void StopAll(u32 gameObj) {
    // The result is dropped; if the reservation fails, the stop is silently lost.
    Post(AuQueuedMsgType_StopAll, AuMsgStopAll{gameObj});
}

void StopPlayingID(AuPlayingID playingID, i32 transitionMs, AuCurveInterpolation curve) {
    // NextPlayingID never hands out 0, so a stop request for 0 cannot match anything and is not
    // queued.
    if (playingID == 0) return;
    Post(AuQueuedMsgType_StopPlayingID, AuMsgStopPlayingID{playingID, transitionMs, curve});
}

// Unlike PostEvent, the new ID is not registered with the playing manager, so no callback is
// attached to it. Reserve has already checked g_pAudioMgr, which makes the PublishMsg call below
// valid.
AuPlayingID PlaySourcePlugin(u32 pluginID, u32 companyID, u32 gameObj) {
    AuQueuedMsg* msg = Reserve(AuQueuedMsgType_SourcePlugin, AuQueuedMsgSize<AuMsgSourcePlugin>());
    if (!msg) return 0;
    const AuPlayingID id = NextPlayingID();
    // The trailing 0 marks a start; StopSourcePlugin posts the same message type with 1.
    msg->As<AuMsgSourcePlugin>() =
        AuMsgSourcePlugin{{gameObj, id, 0, 0, {0, 0, 0}, nullptr}, pluginID, companyID, 0};
    g_pAudioMgr->PublishMsg(msg);
    return id;
}

AURESULT StopSourcePlugin(u32 pluginID, u32 companyID, AuPlayingID playingID) {
    // The stop targets every game object and names the plugin instance only through the caller's
    // playing ID.
    return Post(
        AuQueuedMsgType_SourcePlugin,
        AuMsgSourcePlugin{{kAllObjects, playingID, 0, 0, {0, 0, 0}, nullptr}, pluginID, companyID, 1});
}

AURESULT RegisterGameObj(u32 gameObj, u32 listenerMask) {
    // 0 and kAllObjects are reserved as game-object IDs. The mask has eight listener bits, so for
    // example 0xFF is accepted and 0x100 is refused.
    if (gameObj == 0 || gameObj == kAllObjects || listenerMask > 0xFF) return AuResultInvalidParameter;
    return Post(AuQueuedMsgType_RegisterGameObj, AuMsgRegisterGameObj{gameObj, listenerMask, 0});
}

// The name is ignored; registration goes through the ID-only overload.
AURESULT RegisterGameObj(u32 gameObj, const char*, u32 listenerMask) {
    return RegisterGameObj(gameObj, listenerMask);
}

AURESULT UnregisterGameObj(u32 gameObj) {
    // Only 0 is refused. Passing kAllObjects posts the same record as UnregisterAllGameObj.
    if (gameObj == 0) return AuResultFail;
    return Post(AuQueuedMsgType_UnregisterGameObj, AuMsgUnregisterGameObj{gameObj});
}

AURESULT UnregisterAllGameObj() {
    return Post(AuQueuedMsgType_UnregisterGameObj, AuMsgUnregisterGameObj{kAllObjects});
}

// SetPositionInternal skips the zero-object check that this public entry makes.
AURESULT SetPosition(u32 gameObj, const AuSoundPosition& position) {
    if (gameObj == 0) return AuResultFail;
    return SetPositionInternal(gameObj, position);
}

AURESULT SetPositionInternal(u32 gameObj, const AuSoundPosition& position) {
    return Post(AuQueuedMsgType_GameObjPosition, AuMsgGameObjPosition{gameObj, position});
}

AURESULT SetMultiplePositions(u32 gameObj, const AuSoundPosition* positions, u16 count,
                              AuMultiPositionType type) {
    // The check relies on MultiDirections being the highest accepted value of the enum.
    if (type > AuMultiPositionType_MultiDirections) return AuResultInvalidParameter;
    if (count && !positions) return AuResultInvalidParameter;
    // A record the ring could never hold is refused before it is asked for.
    const u32 size = AuMsgMultiplePositions::RecordSize(count);
    if (!g_pAudioMgr || size > g_pAudioMgr->MaxMsgSize()) return AuResultInvalidParameter;
    AuQueuedMsg* msg = Reserve(AuQueuedMsgType_MultiplePositions, size);
    // A failed reservation is reported as InvalidParameter here, not as Fail as in the other
    // posters.
    if (!msg) return AuResultInvalidParameter;
    auto& payload = msg->As<AuMsgMultiplePositions>();
    payload = AuMsgMultiplePositions{gameObj, count, type};
    // The positions are copied into the record itself, after its header, so the caller's array can
    // be reused as soon as this returns.
    if (count) memcpy(payload.Positions(), positions, count * sizeof(AuSoundPosition));
    g_pAudioMgr->PublishMsg(msg);
    return AuResultSuccess;
}

AURESULT SetActiveListeners(u32 gameObj, u32 listenerMask) {
    if (listenerMask > 0xFF) return AuResultInvalidParameter;
    return Post(AuQueuedMsgType_ActiveListeners, AuMsgActiveListeners{gameObj, listenerMask});
}

AURESULT SetAttenuationScalingFactor(u32 gameObj, f32 factor) {
    // Written as a negated comparison so that NaN is refused along with zero and negative factors.
    if (!(factor > 0.0f)) return AuResultInvalidParameter;
    return Post(AuQueuedMsgType_AttenuationScaling, AuMsgAttenuationScaling{gameObj, factor});
}

AURESULT SetGameObjectAuxSendValues(u32 gameObj, const AuAuxSendValue* values, u32 count) {
    // The record holds a fixed array of AU_MAX_AUX_SENDS entries, so the count bounds the memcpy
    // below. A count of 0 posts an empty list.
    if (count > AU_MAX_AUX_SENDS) return AuResultInvalidParameter;
    // A count without an array would be read from address 0.
    if (count && !values) return AuResultInvalidParameter;
    AuMsgAuxSends payload{gameObj, count, {}};
    if (count) memcpy(payload.values, values, count * sizeof(AuAuxSendValue));
    return Post(AuQueuedMsgType_AuxSends, payload);
}

AURESULT SetGameObjectOutputBusVolume(u32 gameObj, f32 volume) {
    return Post(AuQueuedMsgType_OutputBusVolume, AuMsgOutputBusVolume{gameObj, volume});
}

AURESULT SetObjectObstructionAndOcclusion(u32 gameObj, u32 listener, f32 obstruction, f32 occlusion) {
    return Post(AuQueuedMsgType_ObstructionOcclusion,
                AuMsgObstructionOcclusion{gameObj, listener, obstruction, occlusion});
}

AURESULT SetListenerPosition(const AuListenerPosition& position, u32 listener) {
    // Top is normalised before the front is made orthogonal to it: with a top that is not of unit
    // length the projection would leave part of the front along the top.
    AuListenerPosition frame = position;
    // For example, top (0,2,0) becomes (0,1,0); a front of (1,1,0) then has along = 1 and becomes
    // (1,0,0). With the raw top, along would be 2 and the front (1,-3,0).
    AuMath::Normalize(frame.OrientationTop);
    const AuVector& top = frame.OrientationTop;
    const f32 along = AuMath::DotProduct(frame.OrientationFront, top);
    frame.OrientationFront = {frame.OrientationFront.X - top.X * along,
                              frame.OrientationFront.Y - top.Y * along,
                              frame.OrientationFront.Z - top.Z * along};
    // The projection shortens the front, so it is brought back to unit length.
    AuMath::Normalize(frame.OrientationFront);
    return Post(AuQueuedMsgType_ListenerPosition, AuMsgListenerPosition{listener, frame});
}

AURESULT SetListenerScalingFactor(u32 listener, f32 factor) {
    if (!(factor > 0.0f)) return AuResultInvalidParameter;
    return Post(AuQueuedMsgType_ListenerScaling, AuMsgListenerScaling{listener, factor});
}

AURESULT SetListenerSpatialization(u32 listener, bool spatialized, AuChannelConfig config,
                                   const f32* volumesDb) {
    AuQueuedMsg* msg =
        Reserve(AuQueuedMsgType_ListenerSpatialization, AuQueuedMsgSize<AuMsgListenerSpatialization>());
    if (!msg) return AuResultFail;
    const u32 count = config.NumChannels();
    f32* copy = nullptr;
    if (volumesDb && count) {
        // The size is rounded up to whole groups of four floats in 16-byte alignment: 6 channels
        // give (6 + 3) / 4 = 2 groups, which is 32 bytes. Only count floats are copied into it.
        copy = static_cast<f32*>(AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, (count + 3) / 4 * 16, 16));
        if (!copy) {
            g_pAudioMgr->WithdrawMsg(msg);
            return AuResultNoMemory;
        }
        memcpy(copy, volumesDb, count * sizeof(f32));
    }
    msg->As<AuMsgListenerSpatialization>() =
        AuMsgListenerSpatialization{listener, copy, config, spatialized, volumesDb != nullptr};
    g_pAudioMgr->PublishMsg(msg);
    return AuResultSuccess;
}

AURESULT SetListenerPipeline(u32 listener, bool audio, bool motion) {
    return Post(AuQueuedMsgType_ListenerPipeline, AuMsgListenerPipeline{listener, audio, motion});
}

AURESULT AddSecondaryOutput(u32 outputID, AuAudioOutputType type, u32 listenerMask) {
    // Main is refused as a bad argument; of the other types, only SecondaryA and SecondaryB are
    // posted, and any other type is reported as not implemented.
    if (type == AuAudioOutputType_Main || listenerMask > 0xFF) return AuResultInvalidParameter;
    if (type != AuAudioOutputType_SecondaryA && type != AuAudioOutputType_SecondaryB)
        return AuResultNotImplemented;
    return Post(AuQueuedMsgType_AddRemoveOutput,
                AuMsgAddRemoveOutput{listenerMask, nullptr, type, outputID, true});
}

AURESULT RemoveSecondaryOutput(u32 outputID, AuAudioOutputType type) {
    // Main with any nonzero output ID is not refused here and is posted like a secondary output.
    if (IsMainOutput(type, outputID)) return AuResultFail;
    return Post(AuQueuedMsgType_AddRemoveOutput, AuMsgAddRemoveOutput{0, nullptr, type, outputID, false});
}

AURESULT SetSecondaryOutputVolume(u32 outputID, AuAudioOutputType type, f32 volume) {
    if (IsMainOutput(type, outputID)) return AuResultFail;
    return Post(AuQueuedMsgType_SecondaryOutputVolume, AuMsgSecondaryOutputVolume{type, outputID, volume});
}

AURESULT SetPanningRule(AuPanningRule rule, AuAudioOutputType type, u32 outputID) {
    return Post(AuQueuedMsgType_PanningRule, AuMsgPanningRule{outputID, type, rule});
}

AURESULT SetSpeakerAngles(const f32* angles, u32 count, f32 heightAngle, AuAudioOutputType type,
                          u32 outputID) {
    // Three angles: one side of the six speakers of the widest layout.
    if (!angles || count < 3) return AuResultInvalidParameter;
    // The size is passed to Malloc as u32, so a count whose byte total exceeds that range is
    // refused.
    if (static_cast<u64>(count) * sizeof(f32) > UINT32_MAX) return AuResultInvalidParameter;
    // Reserving before allocating means a full queue costs no allocation; a failed allocation
    // withdraws the record. On success the copy belongs to the record.
    AuQueuedMsg* msg = Reserve(AuQueuedMsgType_SpeakerAngles, AuQueuedMsgSize<AuMsgSpeakerAngles>());
    if (!msg) return AuResultFail;
    auto* copy =
        static_cast<f32*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, count * static_cast<u32>(sizeof(f32))));
    if (!copy) {
        g_pAudioMgr->WithdrawMsg(msg);
        return AuResultNoMemory;
    }
    memcpy(copy, angles, count * sizeof(f32));
    msg->As<AuMsgSpeakerAngles>() = AuMsgSpeakerAngles{copy, count, heightAngle, type, outputID};
    g_pAudioMgr->PublishMsg(msg);
    return AuResultSuccess;
}

AURESULT StartOutputCapture(const wchar_t* fileName) {
    // The null check comes before the manager check, so a null name is reported as
    // InvalidParameter even when no manager exists.
    if (!fileName) return AuResultInvalidParameter;
    if (!g_pAudioMgr) return AuResultFail;
    wchar_t* copy = CopyText(fileName, wcslen(fileName));
    if (!copy) return AuResultNoMemory;
    // If Post fails, the copy has no owner, so it is freed here from the same pool it came from.
    if (Post(AuQueuedMsgType_OutputCapture, AuMsgOutputCapture{copy, false}) != AuResultSuccess) {
        AU::MemoryMgr::Free(g_DefaultPoolId, copy);
        return AuResultFail;
    }
    return AuResultSuccess;
}

AURESULT StopOutputCapture() {
    // A record with a null file name is the stop form of the capture message.
    return Post(AuQueuedMsgType_OutputCapture, AuMsgOutputCapture{nullptr, false});
}

AURESULT AddOutputCaptureMarker(const char* text) {
    if (!g_pAudioMgr) return AuResultFail;
    // Empty text is refused as well as null, so a marker always has at least one character.
    if (!text || !*text) return AuResultInvalidParameter;
    char* copy = CopyText(text, strlen(text));
    if (!copy) return AuResultNoMemory;
    if (Post(AuQueuedMsgType_OutputCaptureMarker, AuMsgOutputCaptureMarker{copy}) != AuResultSuccess) {
        AU::MemoryMgr::Free(g_DefaultPoolId, copy);
        return AuResultFail;
    }
    return AuResultSuccess;
}

AURESULT SetBusEffect(AuUniqueID busID, u32 effectIndex, AuUniqueID shareSetID) {
    // The trailing 1 marks a bus target; SetActorMixerEffect posts the same record with 0.
    return Post(AuQueuedMsgType_SetEffect, AuMsgSetEffect{busID, effectIndex, shareSetID, 1});
}

AURESULT SetBusEffect(const char* busName, u32 effectIndex, AuUniqueID shareSetID) {
    return SetBusEffectByName(busName, effectIndex, shareSetID);
}

AURESULT SetBusEffect(const wchar_t* busName, u32 effectIndex, AuUniqueID shareSetID) {
    return SetBusEffectByName(busName, effectIndex, shareSetID);
}

AURESULT SetActorMixerEffect(AuUniqueID nodeID, u32 effectIndex, AuUniqueID shareSetID) {
    return Post(AuQueuedMsgType_SetEffect, AuMsgSetEffect{nodeID, effectIndex, shareSetID, 0});
}

AURESULT SetMixer(AuUniqueID busID, AuUniqueID shareSetID) {
    // The index field is always 0 for a mixer, and the trailing 1 marks a bus, as in SetBusEffect.
    return Post(AuQueuedMsgType_SetMixer, AuMsgSetMixer{busID, 0, shareSetID, 1});
}

AURESULT SetMixer(const char* busName, AuUniqueID shareSetID) {
    return SetMixerByName(busName, shareSetID);
}

AURESULT SetMixer(const wchar_t* busName, AuUniqueID shareSetID) {
    return SetMixerByName(busName, shareSetID);
}

void SetRandomSeed(u32 seed) {
    Post(AuQueuedMsgType_RandomSeed, AuMsgRandomSeed{seed});
}

// The output queries read the device list and the devices' fields, which the audio thread changes
// in its passes (outputs added and removed, angles, a device swapped): hence the lock.
AURESULT GetPanningRule(AuPanningRule& rule, AuAudioOutputType type, u32 outputID) {
    // The lock is held for the whole function and released on every return path, including the
    // early failure.
    CAuMainLock lock;
    const CAuOutputDevice* device = CAuLowerEngine::FindDevice(type, outputID);
    if (!device) return AuResultFail;
    rule = device->ePanningRule;
    return AuResultSuccess;
}

AURESULT GetSpeakerAngles(f32* angles, u32& count, f32& heightAngle, AuAudioOutputType type, u32 outputID) {
    CAuMainLock lock;
    const CAuOutputDevice* device = CAuLowerEngine::FindDevice(type, outputID);
    if (!device) return AuResultFail;
    return device->GetSpeakerAngles(angles, count, heightAngle);
}

AuChannelConfig GetSpeakerConfiguration(AuAudioOutputType type, u32 outputID) {
    CAuMainLock lock;
    const CAuOutputDevice* device = CAuLowerEngine::FindDevice(type, outputID);
    // A device found without a sink gives the same default config as a missing device.
    if (!device || !device->pSink) return AuChannelConfig();
    return device->channelConfig;
}

AURESULT GetSourcePlayPosition(AuPlayingID playingID, i32* positionMs, bool extrapolate) {
    if (!positionMs) return AuResultInvalidParameter;
    if (!g_pPositionRepository) return AuResultFail;
    u32 ms = 0;
    // Whatever the result, *positionMs receives ms, which starts at 0, cast from u32 to i32.
    const AURESULT result = g_pPositionRepository->GetSourcePlayPosition(playingID, ms, extrapolate);
    *positionMs = static_cast<i32>(ms);
    return result;
}

AURESULT GetSourceStreamBuffering(AuPlayingID playingID, i32& bufferingMs, bool& isBuffering) {
    u32 amount = 0, status = 0;
    const AURESULT result = g_pPositionRepository
                                ? g_pPositionRepository->GetSourceStreamBuffering(playingID, amount, status)
                                : AuResultFail;
    // On any failure, including no repository, both outputs are reset, so callers never see stale
    // values.
    if (result != AuResultSuccess) {
        bufferingMs = 0;
        isBuffering = false;
        return result;
    }
    bufferingMs = static_cast<i32>(amount);
    // Only status 1 counts as buffering; every other status reads as false.
    isBuffering = status == 1;
    return result;
}

AURESULT SetVolumeThreshold(f32 thresholdDb) {
    // Game calls use the game's setting priority; the Internal form takes the priority as an
    // argument.
    return SetVolumeThresholdInternal(thresholdDb, AU_SETTING_PRIORITY_GAME);
}

AURESULT SetMaxNumVoicesLimit(u16 maxVoices) {
    return SetMaxNumVoicesLimitInternal(maxVoices, AU_SETTING_PRIORITY_GAME);
}

AURESULT RegisterCodec(u32 companyID, u32 codecID, AuCreateSourceCallback fileSourceFactory,
                       AuCreateSourceCallback bankSourceFactory) {
    // Registration goes straight to the lower engine on the caller's thread, without a queued
    // record.
    return CAuLowerEngine::RegisterCodec(companyID, codecID, fileSourceFactory, bankSourceFactory);
}

AURESULT RegisterPlugin(AuPluginType type, u32 companyID, u32 pluginID, AuCreatePluginCallback createFunc,
                        AuCreateParamCallback createParamFunc) {
    return CAuLowerEngine::RegisterPlugin(type, companyID, pluginID, createFunc, createParamFunc);
}

AURESULT SetState(AuUniqueID groupID, AuUniqueID stateID) {
    // The public call always passes both flags as false; only SetStateInternal callers can set
    // them.
    return SetStateInternal(groupID, stateID, false, false);
}

AURESULT SetState(const char* groupName, const char* stateName) {
    return SetStateByName(groupName, stateName);
}

AURESULT SetState(const wchar_t* groupName, const wchar_t* stateName) {
    return SetStateByName(groupName, stateName);
}

AURESULT SetStateInternal(AuUniqueID groupID, AuUniqueID stateID, bool flagA, bool flagB) {
    // Any state ID other than kStateNone is passed through unchanged.
    return Post(AuQueuedMsgType_SetState,
                AuMsgSetState{groupID, stateID == kStateNone ? 0 : stateID, flagA, flagB});
}

AURESULT SetSwitch(AuUniqueID groupID, AuUniqueID stateID, u32 gameObj) {
    return Post(AuQueuedMsgType_SetSwitch, AuMsgSetSwitch{gameObj, groupID, stateID});
}

AURESULT SetSwitch(const char* groupName, const char* stateName, u32 gameObj) {
    return SetSwitchByName(groupName, stateName, gameObj);
}

AURESULT SetSwitch(const wchar_t* groupName, const wchar_t* stateName, u32 gameObj) {
    return SetSwitchByName(groupName, stateName, gameObj);
}

AURESULT SetRTPCValue(AuUniqueID paramID, f32 value, u32 gameObj, i32 transitionMs,
                      AuCurveInterpolation curve, bool bypass) {
    return PostRTPC(paramID, value, gameObj, 0, transitionMs, curve, bypass);
}

AURESULT SetRTPCValue(const char* paramName, f32 value, u32 gameObj, i32 transitionMs,
                      AuCurveInterpolation curve, bool bypass) {
    return SetRTPCByName(paramName, value, gameObj, transitionMs, curve, bypass);
}

AURESULT SetRTPCValue(const wchar_t* paramName, f32 value, u32 gameObj, i32 transitionMs,
                      AuCurveInterpolation curve, bool bypass) {
    return SetRTPCByName(paramName, value, gameObj, transitionMs, curve, bypass);
}

AURESULT SetRTPCValueByPlayingID(AuUniqueID paramID, f32 value, AuPlayingID playingID, i32 transitionMs,
                                 AuCurveInterpolation curve, bool bypass) {
    // kAllObjects stands for "no game object found", whether the playing ID is unknown or there is
    // no playing manager; either case is refused before posting.
    const u32 gameObj = g_pPlayingMgr ? g_pPlayingMgr->GetGameObjFromPlayingID(playingID) : kAllObjects;
    if (gameObj == kAllObjects) return AuResultInvalidParameter;
    return PostRTPC(paramID, value, gameObj, playingID, transitionMs, curve, bypass);
}

AURESULT SetRTPCValueByPlayingID(const char* paramName, f32 value, AuPlayingID playingID, i32 transitionMs,
                                 AuCurveInterpolation curve, bool bypass) {
    return SetRTPCByPlayingIDName(paramName, value, playingID, transitionMs, curve, bypass);
}

AURESULT SetRTPCValueByPlayingID(const wchar_t* paramName, f32 value, AuPlayingID playingID, i32 transitionMs,
                                 AuCurveInterpolation curve, bool bypass) {
    return SetRTPCByPlayingIDName(paramName, value, playingID, transitionMs, curve, bypass);
}

AURESULT ResetRTPCValue(AuUniqueID paramID, u32 gameObj, i32 transitionMs, AuCurveInterpolation curve,
                        bool bypass) {
    // The same split as PostRTPC: the short record only when there is no transition and no bypass.
    if (transitionMs == 0 && !bypass)
        return Post(AuQueuedMsgType_ResetRTPC, AuMsgResetRTPC{paramID, gameObj, 0});
    return Post(AuQueuedMsgType_ResetRTPCWithTransition,
                AuMsgResetRTPCWithTransition{paramID, gameObj, 0, transitionMs, curve, bypass});
}

AURESULT ResetRTPCValue(const char* paramName, u32 gameObj, i32 transitionMs, AuCurveInterpolation curve,
                        bool bypass) {
    return ResetRTPCByName(paramName, gameObj, transitionMs, curve, bypass);
}

AURESULT ResetRTPCValue(const wchar_t* paramName, u32 gameObj, i32 transitionMs, AuCurveInterpolation curve,
                        bool bypass) {
    return ResetRTPCByName(paramName, gameObj, transitionMs, curve, bypass);
}

} // namespace AU::SoundEngine

namespace {

CAuDynamicSequence* LookUpSequence(AuPlayingID playingID) {
    // The playing ID is the key in the dynamic-sequence table, and the cast assumes that table
    // holds only sequences.
    return static_cast<CAuDynamicSequence*>(LookUp(AuIndexDynamicSequences, playingID));
}

// Posts one command with the lookup's reference; 2 for no open sequence.
AURESULT PostSequenceCommand(AuPlayingID playingID, AuDynamicSequenceCommand command, i32 transitionMs,
                             AuCurveInterpolation curve) {
    CAuDynamicSequence* sequence = LookUpSequence(playingID);
    if (!sequence) return AuResultFail;
    // For Close, MarkClosed's result decides whether the command goes ahead; for every other
    // command, the sequence must not already be closed. So once Close has been posted, later
    // commands on the same ID fail.
    const bool open = command == AuDynamicSequenceCmd_Close ? sequence->MarkClosed() : !sequence->IsClosed();
    AuQueuedMsg* msg =
        open ? Reserve(AuQueuedMsgType_DynamicSequenceCmd, AuQueuedMsgSize<AuMsgDynamicSequenceCmd>())
             : nullptr;
    // Either the sequence was closed or the reservation failed; in both cases the lookup's
    // reference is dropped and no record is posted.
    if (!msg) {
        sequence->Release();
        return AuResultFail;
    }
    // On success the lookup's reference is not released here: it travels in the record to the
    // audio thread.
    msg->As<AuMsgDynamicSequenceCmd>() = AuMsgDynamicSequenceCmd{sequence, command, transitionMs, curve};
    g_pAudioMgr->PublishMsg(msg);
    return AuResultSuccess;
}

} // namespace

namespace AU::SoundEngine::DynamicSequence {

AuPlayingID Open(u32 gameObj, u32 flags, AuCallbackFunc callback, void* cookie, DynamicSequenceType type) {
    // All three managers are checked up front; Reserve below would catch only a missing audio
    // manager.
    if (!g_pAudioMgr || !g_pPlayingMgr || !g_pIndex) return 0;
    // The ID is drawn before Create, so a failed Create or reservation uses up an ID.
    const AuPlayingID id = NextPlayingID();
    CAuDynamicSequence* sequence = CAuDynamicSequence::Create(id, type);
    if (!sequence) return 0;
    AuQueuedMsg* msg =
        Reserve(AuQueuedMsgType_OpenDynamicSequence, AuQueuedMsgSize<AuMsgOpenDynamicSequence>());
    if (!msg) {
        sequence->Release();
        return 0;
    }
    sequence->AddRef(); // the message's
    msg->As<AuMsgOpenDynamicSequence>() =
        AuMsgOpenDynamicSequence{{gameObj, id, 0, 0, {0, 0, 0}, nullptr}, sequence};
    // The sequence is registered with event ID 0 and no source array, since it is not tied to a
    // single event.
    if (g_pPlayingMgr->AddPlayingID(id, gameObj, 0, callback, cookie, flags, nullptr) != AuResultSuccess) {
        g_pAudioMgr->WithdrawMsg(msg);
        // Two releases: one for the reference taken for the withdrawn record, one for the
        // reference Create returned.
        sequence->Release();
        sequence->Release();
        return 0;
    }
    g_pAudioMgr->PublishMsg(msg);
    return id;
}

AURESULT Play(AuPlayingID playingID, i32 transitionMs, AuCurveInterpolation curve) {
    return PostSequenceCommand(playingID, AuDynamicSequenceCmd_Play, transitionMs, curve);
}

AURESULT Pause(AuPlayingID playingID, i32 transitionMs, AuCurveInterpolation curve) {
    return PostSequenceCommand(playingID, AuDynamicSequenceCmd_Pause, transitionMs, curve);
}

AURESULT Resume(AuPlayingID playingID, i32 transitionMs, AuCurveInterpolation curve) {
    return PostSequenceCommand(playingID, AuDynamicSequenceCmd_Resume, transitionMs, curve);
}

AURESULT Stop(AuPlayingID playingID, i32 transitionMs, AuCurveInterpolation curve) {
    return PostSequenceCommand(playingID, AuDynamicSequenceCmd_Stop, transitionMs, curve);
}

AURESULT Break(AuPlayingID playingID) {
    return PostSequenceCommand(playingID, AuDynamicSequenceCmd_Break, 0, AuCurveInterpolation_Linear);
}

AURESULT Close(AuPlayingID playingID) {
    return PostSequenceCommand(playingID, AuDynamicSequenceCmd_Close, 0, AuCurveInterpolation_Linear);
}

Playlist* LockPlaylist(AuPlayingID playingID) {
    CAuDynamicSequence* sequence = LookUpSequence(playingID);
    if (!sequence) return nullptr;
    // The lookup's reference stays with the lock: the audio thread cannot free the sequence, nor
    // the lock, under the game.
    sequence->LockPlaylist();
    return &sequence->GetPlaylist();
}

AURESULT UnlockPlaylist(AuPlayingID playingID) {
    CAuDynamicSequence* sequence = LookUpSequence(playingID);
    if (!sequence) return AuResultFail;
    // If the unlock fails, only this lookup's reference is dropped.
    if (!sequence->UnlockPlaylist()) {
        sequence->Release();
        return AuResultFail;
    }
    // Only a sequence in the waiting state is told that items were added. A failed reservation
    // skips the notice silently and still returns success.
    if (sequence->GetState() == CAuDynamicSequence::kWaiting) {
        AuQueuedMsg* msg =
            Reserve(AuQueuedMsgType_DynamicSequenceCmd, AuQueuedMsgSize<AuMsgDynamicSequenceCmd>());
        if (msg) {
            sequence->AddRef(); // the message's
            msg->As<AuMsgDynamicSequenceCmd>() = AuMsgDynamicSequenceCmd{
                sequence, AuDynamicSequenceCmd_ItemsAdded, 0, AuCurveInterpolation_Linear};
            g_pAudioMgr->PublishMsg(msg);
        }
    }
    sequence->Release(); // this lookup's
    sequence->Release(); // the one LockPlaylist kept
    return AuResultSuccess;
}

} // namespace AU::SoundEngine::DynamicSequence

namespace AU::MotionEngine {

AURESULT AddPlayerMotionDevice(u8 player, u32, u32 deviceID, void* initParams) {
    // The player index is checked against kMaxPlayers; the unnamed second argument is ignored.
    if (player >= kMaxPlayers) return AuResultFail;
    // Only the low 16 bits of the device ID reach the record: 0x12345 becomes 0x2345. The player
    // index goes where a secondary output puts its output ID.
    return Post(AuQueuedMsgType_AddRemoveOutput,
                AuMsgAddRemoveOutput{0, initParams, deviceID & 0xFFFF, player, true});
}

void RemovePlayerMotionDevice(u8 player, u32, u32 deviceID) {
    if (player >= kMaxPlayers) return;
    // The remove form of the same record, with no init parameters and the same 16-bit truncation
    // of the device ID.
    Post(AuQueuedMsgType_AddRemoveOutput, AuMsgAddRemoveOutput{0, nullptr, deviceID & 0xFFFF, player, false});
}

void SetPlayerListener(u8 player, u8 listener) {
    // The handler indexes four players and eight listeners.
    if (player >= kMaxPlayers || listener >= AU_NUM_LISTENERS) return;
    Post(AuQueuedMsgType_MotionPlayerListener, AuMsgMotionPlayerListener{player, listener});
}

void SetPlayerVolume(u8 player, f32 volumeDb) {
    if (player >= kMaxPlayers) return;
    // The volume is placed before the player in the record; as with the other motion setters, an
    // out-of-range player is dropped with no result.
    Post(AuQueuedMsgType_MotionPlayerVolume, AuMsgMotionPlayerVolume{volumeDb, player});
}

void RegisterMotionDevice(u32 companyID, u32 pluginID, AuCreateMotionDeviceCallback factory) {
    // Like codec and plugin registration, this goes straight to the lower engine rather than
    // through the queue.
    CAuLowerEngine::RegisterMotionDevice(companyID, pluginID, factory);
}

} // namespace AU::MotionEngine
