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

#include <algorithm>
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

// The hand-over from an item to the next, waiting in the pending actions under the sequence's
// playing ID for the frame of the next item's first sample: the sequence's pauses hold it with
// the item that plays, and its stops drop it.
class CAuSequenceHandOver final : public CAuAction {
public:
    static CAuSequenceHandOver* Create(CAuDynamicSequence& sequence, u32 serial,
                                       const AuNextItemStart& start) {
        void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuSequenceHandOver));
        if (!memory) return nullptr;
        auto* action = new (memory) CAuSequenceHandOver(sequence, serial, start);
        action->SetActionType(AU_ACTION_SEQUENCE_HAND_OVER);
        if (action->SetPropValue(AuPropID_Delay, std::max(start.delay, 0), 0, 0) != AuResultSuccess) {
            action->m_bRan = true;
            action->Release();
            return nullptr;
        }
        return action;
    }
    ~CAuSequenceHandOver() override {
        if (!m_bRan) m_sequence.HandOverDropped(m_serial);
        m_sequence.Release();
    }
    AURESULT Execute(CAuPendingAction& pending) override {
        m_bRan = true;
        AuNextItemStart start = m_start;
        start.delay = static_cast<i32>(pending.uSampleOffset);
        m_sequence.HandOver(m_serial, start);
        return AuResultSuccess;
    }

private:
    CAuSequenceHandOver(CAuDynamicSequence& sequence, u32 serial, const AuNextItemStart& start)
        : CAuAction(0), m_sequence(sequence), m_serial(serial), m_start(start) {
        m_sequence.AddRef();
    }

    CAuDynamicSequence& m_sequence;
    u32 m_serial;
    AuNextItemStart m_start;
    bool m_bRan = false;
};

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
    m_skipped.Term();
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
    CancelHandOver();
    FlushSkipped();
    // What only the audio thread may touch goes now: the last reference may be the game's lock.
    m_bNextLed = false;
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

void CAuDynamicSequence::EndWhatPlays() {
    ++m_uSerial; // what plays now ends without leading on
    ForgetCurrent();
    m_uCurrentSerial = 0;
    RetireWhenDone();
}

bool CAuDynamicSequence::TakeNextItem(bool waitWhenDry) {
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
        EndSkipped(0, item.pCustomInfo);
        Forget(item);
    }
    // Under the lock: a game that adds an item after this sees the state and restarts it.
    if (!taken && waitWhenDry) SetState(kWaiting);
    LeaveCriticalSection(&m_lock);
    return taken;
}

void CAuDynamicSequence::EndSkipped(u32 audioNodeID, void* customInfo) {
    // Without memory to keep it, the end is told early rather than lost.
    if (!m_bDeferEnds || !m_skipped.AddLast(Skipped{audioNodeID, customInfo}))
        NotifyItemEnd(audioNodeID, customInfo);
}

void CAuDynamicSequence::FlushSkipped() {
    for (const Skipped& skipped : m_skipped)
        NotifyItemEnd(skipped.audioNodeID, skipped.pCustomInfo);
    m_skipped.Term();
}

void CAuDynamicSequence::Promote() {
    ForgetCurrent();
    m_current = m_next;
    m_next = {};
    m_uCurrentSerial = m_uSerial;
    m_bNextLed = false;
}

void CAuDynamicSequence::DropLedItem(bool stop) {
    if (!m_bNextLed) return;
    m_bNextLed = false;
    if (stop && m_uTrackedSerial == m_uSerial && !m_bTrackedOverflow) {
        // Stop() may end an instance at once, which then leaves the table.
        CAuPlaybackInstance* instances[kTrackedInstances];
        const u32 count = m_uNumTracked;
        std::copy_n(m_tracked, count, instances);
        for (u32 i = 0; i < count; ++i)
            instances[i]->Stop({0, AuCurveInterpolation_Linear}, true);
    } else if (stop && m_next.audioNodeID != m_current.audioNodeID) {
        ActOnItemNode(m_next.audioNodeID, AuActionExec_Stop, 0, AuCurveInterpolation_Linear);
    }
    if (!m_bNextOverlaps) {
        EnterCriticalSection(&m_lock);
        const bool kept = m_playlist.Insert(0, m_next);
        LeaveCriticalSection(&m_lock);
        // The playlist holds its external sources now.
        if (kept) {
            m_uWithdrawnSerial = m_uSerial;
            m_next = {};
            return;
        }
    }
    Forget(m_next);
}

void CAuDynamicSequence::TrackInstance(u32 serial, CAuPlaybackInstance* instance, bool live) noexcept {
    if (!live && instance == m_pHandOverFrom) m_pHandOverFrom = nullptr;
    if (serial != m_uTrackedSerial) {
        if (!live) return;
        m_uTrackedSerial = serial;
        m_uNumTracked = 0;
        m_bTrackedOverflow = false;
    }
    if (live) {
        if (m_uNumTracked < kTrackedInstances)
            m_tracked[m_uNumTracked++] = instance;
        else
            m_bTrackedOverflow = true;
        return;
    }
    for (u32 i = 0; i < m_uNumTracked; ++i) {
        if (m_tracked[i] != instance) continue;
        m_tracked[i] = m_tracked[--m_uNumTracked];
        break;
    }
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
    while (TakeNextItem(true)) {
        ForgetCurrent();
        m_current = m_next;
        m_next = {};
        const AURESULT result = StartItem(m_current, transitionMs, curve, offset);
        if (result == AuResultSuccess) {
            m_uCurrentSerial = m_uSerial;
            return true;
        }
        AuLog(AuLogLevel::Warning, "dynamic sequence %u: item %u not played (%s)", m_playingID,
              m_current.audioNodeID, AuResultName(result));
        EndSkipped(m_current.audioNodeID, m_current.pCustomInfo);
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

void CAuDynamicSequence::ActOnItems(AuActionExecKind kind, i32 transitionMs, AuCurveInterpolation curve) {
    ActOnItemNode(m_current.audioNodeID, kind, transitionMs, curve);
    // The same node's instances, the item's started ahead among them, had it already.
    if (m_bNextLed && m_next.audioNodeID != m_current.audioNodeID)
        ActOnItemNode(m_next.audioNodeID, kind, transitionMs, curve);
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
            HoldHandOverWithTheItem(transitionMs);
            ActOnItems(AuActionExec_Pause, transitionMs, curve);
        }
        break;
    case AuDynamicSequenceCmd_Resume:
        if (m_uPauseDepth == 0 || --m_uPauseDepth > 0) break;
        if (GetState() != kPlaying) {
            Play(transitionMs, curve);
            if (m_bRetired) break;
        }
        g_pAudioMgr->ResumePausedItemsOfPlayingID(m_playingID);
        ActOnItems(AuActionExec_Resume, transitionMs, curve);
        break;
    case AuDynamicSequenceCmd_Close:
        RetireWhenDone();
        break;
    case AuDynamicSequenceCmd_Stop:
        m_uContinuationID = 0;
        CancelHandOver();
        SetState(kStopped);
        m_uPauseDepth = 0;
        g_pAudioMgr->RemovePendingItemsOfPlayingID(m_playingID);
        ActOnItems(AuActionExec_Stop, transitionMs, curve);
        // Not heard yet, it stops at once: within the fade it would start.
        DropLedItem(!m_bNextOverlaps);
        EndWhatPlays();
        break;
    case AuDynamicSequenceCmd_Break:
        m_uContinuationID = 0;
        if (GetState() == kStopped) break;
        CancelHandOver();
        SetState(kStopped);
        m_uPauseDepth = 0;
        g_pAudioMgr->RemovePendingItemsOfPlayingID(m_playingID);
        ActOnItemNode(m_current.audioNodeID, AuActionExec_Break, 0, AuCurveInterpolation_Linear);
        // The sequence ends with the item it breaks.
        DropLedItem(true);
        EndWhatPlays();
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
        // The items' voices are stopped by the same action through the busses, and its queued
        // hand-over by the same action's pending family.
        CancelHandOver();
        SetState(kStopped);
        m_uPauseDepth = 0;
        DropLedItem(false);
        EndWhatPlays();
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

void CAuDynamicSequence::OnItemEnd(const AuSequenceItem& item, bool playedToEnd, i32 delay) noexcept {
    if (item.serial != m_uWithdrawnSerial) NotifyItemEnd(item.audioNodeID, item.pCustomInfo);
    // The ends of the items skipped while this one still played follow its own.
    FlushSkipped();
    const u32 serial = item.serial;
    if (GetState() != kPlaying) return;
    if (m_bNextLed && serial == m_uCurrentSerial) {
        // Under a cross-fade the item is stopped by its own fade-out.
        if (playedToEnd || m_bNextOverlaps) {
            Promote();
            return;
        }
        // Stopped from elsewhere: so is the sequence, with the item it started ahead.
        DropLedItem(true);
    } else if (serial != (m_bNextLed ? m_uSerial : m_uCurrentSerial)) {
        return;
    } else {
        // The item started ahead may end before the one it follows (a shorter one).
        if (m_bNextLed) Promote();
        if (playedToEnd && m_uHandOverSerial == serial) {
            // The queued hand-over takes the next item when it is due.
            m_bCurrentEnded = true;
            return;
        }
        if (playedToEnd) {
            CancelHandOver();
            ForgetCurrent();
            m_uCurrentSerial = 0;
            if (!PlayNext(0, AuCurveInterpolation_Linear, delay)) RetireWhenDone();
            return;
        }
    }
    CancelHandOver();
    SetState(kStopped);
    m_uPauseDepth = 0;
    EndWhatPlays();
}

void CAuDynamicSequence::CancelHandOver() {
    m_uHandOverSerial = 0;
    m_pHandOverRecord = nullptr;
    m_pHandOverFrom = nullptr;
    m_bCurrentEnded = false;
}

bool CAuDynamicSequence::OnItemNearsEnd(u32 serial, const AuNextItemStart& start) noexcept {
    if (serial != (m_bNextLed ? m_uSerial : m_uCurrentSerial) || GetState() != kPlaying || !g_pAudioMgr)
        return false;
    if (m_uHandOverSerial == serial) return true;
    CAuSequenceHandOver* action = CAuSequenceHandOver::Create(*this, serial, start);
    AuCustomPlayParams custom;
    custom.playingID = m_playingID;
    CAuPendingAction* record = action ? CAuPendingAction::Create(action, m_pGameObj, custom, 0) : nullptr;
    if (!record) {
        // Without memory the next item is taken at the end of this one, a frame late.
        if (action) action->Release();
        return false;
    }
    CancelHandOver();
    m_uHandOverSerial = serial;
    m_pHandOverFrom = start.pPrevious;
    m_pHandOverRecord = record;
    if (m_uPauseDepth > 0) {
        // The item's sound is held from now on: the hand-over waits with it for the resume.
        g_pAudioMgr->EnqueuePaused(record);
    } else {
        // Due within this frame, it runs now.
        g_pAudioMgr->EnqueueOrExecute(record);
    }
    action->Release();
    if (m_uHandOverSerial != serial) m_pHandOverRecord = nullptr;
    return true;
}

void CAuDynamicSequence::HoldHandOverWithTheItem(i32 fadeMs) {
    if (!m_pHandOverRecord || m_bCurrentEnded || !g_pTransitionMgr) return;
    // The item's voice plays on through the pause's fade and one frame more, in which it falls
    // silent: the hand-over is held from where the item's sound stops.
    m_pHandOverRecord->uPausedAtFrame += 1 + g_pTransitionMgr->DurationInBuffers(fadeMs);
}

void CAuDynamicSequence::HandOverDropped(u32 serial) noexcept {
    if (m_bRetired || serial != m_uHandOverSerial) return;
    const bool ended = m_bCurrentEnded;
    CancelHandOver();
    // The item that led here has ended already: nothing would carry the sequence on.
    if (!ended || GetState() != kPlaying) return;
    SetState(kStopped);
    m_uPauseDepth = 0;
    EndWhatPlays();
}

void CAuDynamicSequence::HandOver(u32 serial, AuNextItemStart start) noexcept {
    if (m_bRetired || serial != m_uHandOverSerial) return;
    const bool ended = m_bCurrentEnded;
    start.pPrevious = m_pHandOverFrom;
    CancelHandOver();
    if (GetState() != kPlaying) return;
    if (ended) {
        // The item before it is over (a delay follows it): the next one starts on its own.
        ForgetCurrent();
        m_uCurrentSerial = 0;
        if (!PlayNext(0, AuCurveInterpolation_Linear, start.delay)) RetireWhenDone();
        return;
    }
    if (serial != (m_bNextLed ? m_uSerial : m_uCurrentSerial)) return;
    // The item started ahead nears its own end before the one it follows has ended.
    if (m_bNextLed) Promote();
    // An item that cannot start is told after the end of the one still playing. An empty
    // playlist is asked again at that end: the game may add an item until then.
    m_bDeferEnds = true;
    bool started = false;
    while (!started && TakeNextItem(false)) {
        const AURESULT result = StartItem(m_next, start.fadeMs, start.eCurve, start.delay);
        started = result == AuResultSuccess;
        if (started) break;
        AuLog(AuLogLevel::Warning, "dynamic sequence %u: item %u not played (%s)", m_playingID,
              m_next.audioNodeID, AuResultName(result));
        EndSkipped(m_next.audioNodeID, m_next.pCustomInfo);
        Forget(m_next);
    }
    m_bDeferEnds = false;
    if (!started) return;
    m_bNextLed = true;
    m_bNextOverlaps = start.bOverlaps;
    if (start.pPrevious && start.fadeMs > 0) {
        // The item fades out from the frame of the next one's first sample to the end of the
        // overlap, as the next one fades in.
        const u32 rate = std::max<u32>(g_OutputTiming.uSampleRate, 1);
        const u32 frame = std::max<u32>(g_uNumSamplesPerFrame, 1);
        const u32 offset = static_cast<u32>(std::max(start.delay, 0));
        const i32 lead = static_cast<i32>(u64{offset % frame} * 1000 / rate);
        start.pPrevious->Stop({start.fadeMs + lead, start.eCurve, offset / frame}, false);
    }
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
