#include "core/AuDynamicSequence.h"

#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuExternalSources.h"
#include "core/AuLog.h"
#include "core/AuMsgPayloads.h"
#include "core/AuOutputTiming.h"
#include "core/AuPendingAction.h"
#include "core/AuPlayingMgr.h"
#include "core/AuRegistryMgr.h"
#include "hierarchy/AuParameterNode.h"

#include <AU/MemoryMgr.h>

#include <new>

namespace AU::SoundEngine::DynamicSequence {

namespace {

void ReleaseSources(PlaylistItem& item) {
    if (item.pExternalSrcs) item.pExternalSrcs->Release();
    item.pExternalSrcs = nullptr;
}

} // namespace

Playlist::~Playlist() {
    Clear();
    if (m_pItems) AU::MemoryMgr::Free(g_DefaultPoolId, m_pItems);
}

bool Playlist::Reserve(u32 count) {
    if (count <= m_uCapacity) return true;
    const u64 capacity = std::max<u64>(u64{m_uCapacity} * 2, std::max<u32>(count, 4));
    if (capacity * sizeof(PlaylistItem) > UINT32_MAX) return false;
    auto* items = static_cast<PlaylistItem*>(
        AU::MemoryMgr::Malloc(g_DefaultPoolId, static_cast<u32>(capacity * sizeof(PlaylistItem))));
    if (!items) return false;
    if (m_pItems) {
        memcpy(items, m_pItems, m_uCount * sizeof(PlaylistItem));
        AU::MemoryMgr::Free(g_DefaultPoolId, m_pItems);
    }
    m_pItems = items;
    m_uCapacity = static_cast<u32>(capacity);
    return true;
}

bool Playlist::Append(AuUniqueID audioNodeID, u32 msDelay, void* customInfo,
                      AuExternalSourceArray* externalSrcs) {
    return Insert(m_uCount, PlaylistItem{audioNodeID, msDelay, customInfo, externalSrcs});
}

bool Playlist::Insert(u32 index, const PlaylistItem& item) {
    if (index > m_uCount || !Reserve(m_uCount + 1)) return false;
    memmove(&m_pItems[index + 1], &m_pItems[index], (m_uCount - index) * sizeof(PlaylistItem));
    m_pItems[index] = item;
    ++m_uCount;
    return true;
}

bool Playlist::RemoveAt(u32 index) {
    if (index >= m_uCount) return false;
    ReleaseSources(m_pItems[index]);
    memmove(&m_pItems[index], &m_pItems[index + 1], (m_uCount - index - 1) * sizeof(PlaylistItem));
    --m_uCount;
    return true;
}

void Playlist::Clear() {
    for (u32 i = 0; i < m_uCount; ++i)
        ReleaseSources(m_pItems[i]);
    m_uCount = 0;
}

bool Playlist::TakeFirst(PlaylistItem& item) {
    if (m_uCount == 0) return false;
    item = m_pItems[0];
    memmove(&m_pItems[0], &m_pItems[1], (m_uCount - 1) * sizeof(PlaylistItem));
    --m_uCount;
    return true;
}

} // namespace AU::SoundEngine::DynamicSequence

namespace {

// Sample-accurate sequences' continuation IDs; 0 means none. [audio thread]
u32 s_uLastContinuationID = 0;

u32 NextContinuationID() {
    if (++s_uLastContinuationID == 0) ++s_uLastContinuationID;
    return s_uLastContinuationID;
}

void Forget(AU::SoundEngine::DynamicSequence::PlaylistItem& item) {
    if (item.pExternalSrcs) item.pExternalSrcs->Release();
    item = {};
}

} // namespace

CAuDynamicSequence::CAuDynamicSequence(AuPlayingID playingID, u32 type)
    : CAuIndexable(playingID), m_playingID(playingID), m_uType(type) {
    InitializeCriticalSection(&m_lock);
}

CAuDynamicSequence::~CAuDynamicSequence() {
    m_playlist.Clear();
    if (m_pGameObj) m_pGameObj->Release();
    Forget(m_next);
    Forget(m_current);
    DeleteCriticalSection(&m_lock);
}

CAuDynamicSequence* CAuDynamicSequence::Create(AuPlayingID playingID, u32 type) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuDynamicSequence));
    if (!memory) return nullptr;
    auto* sequence = new (memory) CAuDynamicSequence(playingID, type);
    g_pIndex->Table(AuIndexDynamicSequences).Add(sequence);
    return sequence;
}

u32 CAuDynamicSequence::AddRef() {
    return AddRefIn(g_pIndex->Table(AuIndexDynamicSequences));
}

u32 CAuDynamicSequence::Release() {
    return ReleaseIn(g_pIndex->Table(AuIndexDynamicSequences));
}

void CAuDynamicSequence::LockPlaylist() {
    EnterCriticalSection(&m_lock);
    ++m_uGameLocks;
}

bool CAuDynamicSequence::UnlockPlaylist() {
    u32 locks = m_uGameLocks.load();
    do {
        if (locks == 0) return false;
    } while (!m_uGameLocks.compare_exchange_weak(locks, locks - 1));
    LeaveCriticalSection(&m_lock);
    return true;
}

void CAuDynamicSequence::SetGameObj(CAuRegisteredObj* gameObj) {
    if (m_pGameObj) m_pGameObj->Release();
    m_pGameObj = gameObj;
}

bool CAuDynamicSequence::TakeOwnReferenceForTerm() {
    if (m_bRetired) return false;
    Retire();
    return true;
}

void CAuDynamicSequence::Retire() {
    m_bRetired = true;
    // What only the audio thread may touch goes now: the last reference may be the game's lock.
    Forget(m_next);
    ForgetCurrent();
    if (m_pGameObj) m_pGameObj->Release();
    m_pGameObj = nullptr;
    // The open's pending count goes: the playing ID ends with its last item's instance.
    if (g_pPlayingMgr) g_pPlayingMgr->RemovePendingAction(m_playingID);
}

void CAuDynamicSequence::RetireWhenDone() {
    if (!IsClosed() || m_bRetired || GetState() == kPlaying) return;
    Retire();
    Release();
}

void CAuDynamicSequence::ForgetCurrent() {
    Forget(m_current);
}

bool CAuDynamicSequence::TakeNextItem() {
    Forget(m_next);
    EnterCriticalSection(&m_lock);
    if (GetState() == kStopped) {
        LeaveCriticalSection(&m_lock);
        return false;
    }
    PlaylistItem item{};
    bool taken = false;
    // Without a game object (its open named none registered) nothing can play.
    while (m_pGameObj && m_playlist.TakeFirst(item)) {
        if (item.audioNodeID != 0) {
            m_next = item;
            taken = true;
            break;
        }
        NotifyItemEnd(0, item.pCustomInfo);
        Forget(item);
    }
    // Under the lock: a game that adds an item after this sees the state and restarts it.
    if (!taken) SetState(kWaiting);
    LeaveCriticalSection(&m_lock);
    return taken;
}

AURESULT CAuDynamicSequence::StartItem(const PlaylistItem& item, i32 transitionMs, AuCurveInterpolation curve,
                                       i32 offset) {
    if (!m_pGameObj) return AuResultFail;
    CAuIndexable* found = g_pIndex->GetPtrAndAddRef(AuIndexNodes, item.audioNodeID);
    if (!found) return AuResultIDNotFound;
    auto* node = dynamic_cast<CAuParameterNode*>(static_cast<CAuNodeBase*>(found));
    CAuContinuationList* list = node ? CAuContinuationList::Create() : nullptr;
    if (!list) {
        found->Release();
        return AuResultFail;
    }
    list->SetSequenceItem(AuSequenceItem{this, ++m_uSerial, item.audioNodeID, item.pCustomInfo});
    AuNodePlayParams params;
    params.flags |= AU_PLAY_PASSED_2;
    params.pGameObj = m_pGameObj;
    params.playingID = m_playingID;
    params.pExternalSources = item.pExternalSrcs;
    params.transitionMs = transitionMs;
    params.eCurve = curve;
    const i64 delay = i64{item.msDelay} * (g_OutputTiming.uSampleRate / 1000) + offset;
    params.lFrameOffset = static_cast<i32>(std::min<i64>(delay, INT32_MAX));
    if (SampleAccurate() && m_uContinuationID == 0) m_uContinuationID = NextContinuationID();
    params.uContinuationContext = SampleAccurate() ? m_uContinuationID : 1;
    params.pContinuation = list;
    CAuContinuousMaker maker(params, false);
    params.pInstanceMaker = &maker;
    const AURESULT result = node->ExecutePlay(params);
    list->Release();
    found->Release();
    return result;
}

bool CAuDynamicSequence::PlayNext(i32 transitionMs, AuCurveInterpolation curve, i32 offset) {
    while (TakeNextItem()) {
        ForgetCurrent();
        m_current = m_next;
        m_next = {};
        const AURESULT result = StartItem(m_current, transitionMs, curve, offset);
        if (result == AuResultSuccess) return true;
        AuLog(AuLogLevel::Warning, "dynamic sequence %u: item %u not played (%s)", m_playingID,
              m_current.audioNodeID, AuResultName(result));
        NotifyItemEnd(m_current.audioNodeID, m_current.pCustomInfo);
        ForgetCurrent();
    }
    return false;
}

void CAuDynamicSequence::Play(i32 transitionMs, AuCurveInterpolation curve) {
    if (GetState() == kPlaying || m_uPauseDepth > 0) return;
    SetState(kPlaying);
    if (!PlayNext(transitionMs, curve, 0)) RetireWhenDone();
}

void CAuDynamicSequence::ActOnItemNode(u32 audioNodeID, AuActionExecKind kind, i32 transitionMs,
                                       AuCurveInterpolation curve) {
    if (audioNodeID == 0) return;
    CAuIndexable* found = g_pIndex->GetPtrAndAddRef(AuIndexNodes, audioNodeID);
    if (!found) return;
    ExecuteActionOnNode(static_cast<CAuNodeBase*>(found), m_pGameObj, kind, transitionMs, curve, m_playingID);
    found->Release();
}

void CAuDynamicSequence::Execute(AuDynamicSequenceCommand command, i32 transitionMs,
                                 AuCurveInterpolation curve) {
    switch (command) {
    case AuDynamicSequenceCmd_Play:
        Play(transitionMs, curve);
        break;
    case AuDynamicSequenceCmd_Pause:
        if (GetState() == kStopped) break;
        if (++m_uPauseDepth == 1) {
            g_pAudioMgr->PausePendingItemsOfPlayingID(m_playingID);
            ActOnItemNode(m_current.audioNodeID, AuActionExec_Pause, transitionMs, curve);
        }
        break;
    case AuDynamicSequenceCmd_Resume:
        if (m_uPauseDepth == 0 || --m_uPauseDepth > 0) break;
        if (GetState() != kPlaying) {
            Play(transitionMs, curve);
            if (m_bRetired) break;
        }
        g_pAudioMgr->ResumePausedItemsOfPlayingID(m_playingID);
        ActOnItemNode(m_current.audioNodeID, AuActionExec_Resume, transitionMs, curve);
        break;
    case AuDynamicSequenceCmd_Close:
        RetireWhenDone();
        break;
    case AuDynamicSequenceCmd_Stop:
        m_uContinuationID = 0;
        SetState(kStopped);
        m_uPauseDepth = 0;
        ++m_uSerial; // what plays now ends without leading on
        g_pAudioMgr->RemovePendingItemsOfPlayingID(m_playingID);
        ActOnItemNode(m_current.audioNodeID, AuActionExec_Stop, transitionMs, curve);
        ForgetCurrent();
        RetireWhenDone();
        break;
    case AuDynamicSequenceCmd_Break:
        m_uContinuationID = 0;
        if (GetState() == kStopped) break;
        SetState(kStopped);
        m_uPauseDepth = 0;
        ++m_uSerial;
        g_pAudioMgr->RemovePendingItemsOfPlayingID(m_playingID);
        ActOnItemNode(m_current.audioNodeID, AuActionExec_Break, 0, AuCurveInterpolation_Linear);
        ForgetCurrent();
        RetireWhenDone();
        break;
    case AuDynamicSequenceCmd_ItemsAdded: {
        EnterCriticalSection(&m_lock);
        const bool start = GetState() == kWaiting && m_playlist.Count() > 0;
        LeaveCriticalSection(&m_lock);
        if (start) Play(0, AuCurveInterpolation_Linear);
        break;
    }
    default:
        AuLog(AuLogLevel::Error, "dynamic sequence %u: unknown command %u", m_playingID, u32(command));
        break;
    }
}

void CAuDynamicSequence::ExecuteAllAction(AuActionExecKind kind, CAuRegisteredObj* gameObj) {
    if (m_bRetired || (gameObj && gameObj != m_pGameObj)) return;
    switch (kind) {
    case AuActionExec_Stop:
        // The items' voices are stopped by the same action through the busses.
        SetState(kStopped);
        m_uPauseDepth = 0;
        ++m_uSerial;
        Forget(m_next);
        ForgetCurrent();
        RetireWhenDone();
        break;
    case AuActionExec_Pause:
        if (GetState() != kStopped) ++m_uPauseDepth;
        break;
    case AuActionExec_Resume:
        if (m_uPauseDepth > 0 && --m_uPauseDepth == 0 && GetState() != kPlaying)
            Play(0, AuCurveInterpolation_Linear);
        break;
    default:
        break;
    }
}

void CAuDynamicSequence::NotifyItemEnd(u32 audioNodeID, void* customInfo) noexcept {
    if (g_pPlayingMgr) g_pPlayingMgr->NotifyEndOfDynamicSequenceItem(m_playingID, audioNodeID, customInfo);
}

void CAuDynamicSequence::OnItemEnd(u32 serial, bool playedToEnd) noexcept {
    if (serial != m_uSerial || GetState() != kPlaying) return;
    ForgetCurrent();
    if (!playedToEnd) {
        // Stopped from elsewhere (a stop of its node or playing ID, a limit): the sequence stops.
        SetState(kStopped);
        m_uPauseDepth = 0;
        RetireWhenDone();
        return;
    }
    if (!PlayNext(0, AuCurveInterpolation_Linear, 0)) RetireWhenDone();
}

bool CAuDynamicSequence::OnItemNearsEnd(u32 serial, u32 samples) noexcept {
    if (serial != m_uSerial || GetState() != kPlaying || m_uPauseDepth > 0) return false;
    const i32 offset = static_cast<i32>(std::min<u32>(samples, INT32_MAX));
    if (!PlayNext(0, AuCurveInterpolation_Linear, offset)) RetireWhenDone();
    return true;
}

// ---- Messages 22 and 23 ----

namespace {

CAuDynamicSequence& SequenceOf(CAuIndexable* sequence) {
    return *static_cast<CAuDynamicSequence*>(sequence);
}

void OpenSequence(void*, const AuQueuedMsg& msg) noexcept {
    const auto& p = msg.As<AuMsgOpenDynamicSequence>();
    CAuRegisteredObj* gameObj = g_pRegistryMgr ? g_pRegistryMgr->GetObjAndAddref(p.head.gameObjID) : nullptr;
    if (gameObj)
        SequenceOf(p.pSequence).SetGameObj(gameObj);
    else
        AuLog(AuLogLevel::Warning, "dynamic sequence %u: game object %u is not registered", p.head.playingID,
              p.head.gameObjID);
    p.pSequence->Release();
}

void DropOpen(void*, const AuQueuedMsg& msg) noexcept {
    msg.As<AuMsgOpenDynamicSequence>().pSequence->Release();
}

void RunCommand(void*, const AuQueuedMsg& msg) noexcept {
    const auto& p = msg.As<AuMsgDynamicSequenceCmd>();
    SequenceOf(p.pSequence).Execute(AuDynamicSequenceCommand(p.command), p.transitionMs, p.curve);
    p.pSequence->Release();
}

void DropCommand(void*, const AuQueuedMsg& msg) noexcept {
    msg.As<AuMsgDynamicSequenceCmd>().pSequence->Release();
}

} // namespace

void AuRegisterDynamicSequenceMsgHandlers(CAuAudioMgr& audioMgr) {
    audioMgr.SetMsgHandler(AuQueuedMsgType_OpenDynamicSequence, {OpenSequence, DropOpen});
    audioMgr.SetMsgHandler(AuQueuedMsgType_DynamicSequenceCmd, {RunCommand, DropCommand});
}
