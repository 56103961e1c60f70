/*
 * Tracks each posted playing ID in a record kept in hash buckets. Posts push new records onto a
 * bucket head without the manager's lock, while lookups, counts and removal run under it. A record
 * lives while its instance or pending-action count is above zero. When both reach zero,
 * CheckEndAndLeave unlinks it, drops its keyed parameter values, recycles its memory into spare
 * batches that TakeSpare hands to later posts, and fires the end-of-event callback. Notifications
 * call the client with the lock left but counted as running, so the cancel calls can wait on an
 * event until none is in flight. Bus volume and metering callbacks live in a separate table with
 * its own lock.
 */
#include "core/AuPlayingMgr.h"

#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuExternalSources.h"
#include "core/AuPositionRepository.h"
#include "core/AuRegistryMgr.h"
#include "parameters/AuModulatorMgr.h"
#include "parameters/AuRTPCMgr.h"

#include <AU/MemoryMgr.h>
#include <memory/AuPoison.h>

#include <new>

CAuPlayingMgr* g_pPlayingMgr = nullptr;

namespace {

// A playing ID owns the values kept under keys that name it but no playback instance.
class PlayingIDDirectory final : public IAuKeyOwnerDirectory {
public:
    // Looks up by the key's playing ID only; no manager or no record gives null.
    AuKeyedParamIds* FindParamIds(const AuRTPCKey& key) override {
        return g_pPlayingMgr ? g_pPlayingMgr->FindParamIds(key.playingID) : nullptr;
    }
};
// Registered in Init and unregistered first thing in Term.
PlayingIDDirectory s_directory;

} // namespace

AURESULT CAuBusCallbackMgr::Init() {
    InitializeCriticalSection(&m_lock);
    m_bLockMade = true;
    return AuResultSuccess;
}

// The lock is deleted only if Init made it, and the flag is cleared so a second Term skips it.
void CAuBusCallbackMgr::Term() {
    m_volume.Term();
    m_metering.Term();
    if (m_bLockMade) DeleteCriticalSection(&m_lock);
    m_bLockMade = false;
}

// A null callback unregisters the bus. A registered bus has its callback replaced, and a new bus
// is appended, giving AuResultNoMemory if that fails.
AURESULT CAuBusCallbackMgr::SetVolumeCallback(AuUniqueID busID, AuBusCallbackFunc callback) {
    EnterCriticalSection(&m_lock);
    AURESULT result = AuResultSuccess;
    const u32 index = m_volume.IndexOf([busID](const VolumeEntry& e) { return e.busID == busID; });
    if (!callback)
        m_volume.EraseSwap(index);
    else if (index < m_volume.Count())
        m_volume[index].callback = callback;
    else if (!m_volume.AddLast({busID, callback}))
        result = AuResultNoMemory;
    LeaveCriticalSection(&m_lock);
    return result;
}

// Same rules as SetVolumeCallback, but a replacement also overwrites the flags.
AURESULT CAuBusCallbackMgr::SetMeteringCallback(AuUniqueID busID, AuBusMeteringCallbackFunc callback,
                                                AuMeteringFlags flags) {
    EnterCriticalSection(&m_lock);
    AURESULT result = AuResultSuccess;
    const u32 index = m_metering.IndexOf([busID](const MeteringEntry& e) { return e.busID == busID; });
    if (!callback)
        m_metering.EraseSwap(index);
    else if (index < m_metering.Count())
        m_metering[index] = {busID, callback, flags};
    else if (!m_metering.AddLast({busID, callback, flags}))
        result = AuResultNoMemory;
    LeaveCriticalSection(&m_lock);
    return result;
}

// Runs the bus's callback while holding the lock, so a concurrent registration change waits until
// it returns. Returns false when the bus has no callback.
bool CAuBusCallbackMgr::DoVolumeCallback(AuUniqueID busID, AuSpeakerVolumeMatrixCallbackInfo* info) noexcept {
    EnterCriticalSection(&m_lock);
    const u32 index = m_volume.IndexOf([busID](const VolumeEntry& e) { return e.busID == busID; });
    const bool found = index < m_volume.Count();
    if (found) m_volume[index].callback(info);
    LeaveCriticalSection(&m_lock);
    return found;
}

bool CAuBusCallbackMgr::DoMeteringCallback(AuUniqueID busID, AU::IAuMetering* metering,
                                           AuChannelConfig config) noexcept {
    EnterCriticalSection(&m_lock);
    const u32 index = m_metering.IndexOf([busID](const MeteringEntry& e) { return e.busID == busID; });
    const bool found = index < m_metering.Count();
    if (found) m_metering[index].callback(metering, config, m_metering[index].flags);
    LeaveCriticalSection(&m_lock);
    return found;
}

// A bus without a metering callback reports AU_NoMetering.
AuMeteringFlags CAuBusCallbackMgr::GetMeteringFlags(AuUniqueID busID) {
    EnterCriticalSection(&m_lock);
    const u32 index = m_metering.IndexOf([busID](const MeteringEntry& e) { return e.busID == busID; });
    const AuMeteringFlags flags = index < m_metering.Count() ? m_metering[index].flags : AU_NoMetering;
    LeaveCriticalSection(&m_lock);
    return flags;
}

bool CAuBusCallbackMgr::HasVolumeCallback(AuUniqueID busID) {
    EnterCriticalSection(&m_lock);
    const bool found =
        m_volume.IndexOf([busID](const VolumeEntry& e) { return e.busID == busID; }) < m_volume.Count();
    LeaveCriticalSection(&m_lock);
    return found;
}

// The manual-reset event is created signaled, so WaitForRunningCallbacks returns at once while no
// callback runs. If creating it fails, the lock is never made, and Term skips deleting it.
AURESULT CAuPlayingMgr::Init() {
    m_hCallbackEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (!m_hCallbackEvent) return AuResultFail;
    InitializeCriticalSection(&m_lock);
    m_bLockMade = true;
    AuKeyOwners::SetDirectory(AuKeyOwnerKind_PlayingID, &s_directory);
    return m_busCallbacks.Init();
}

// The directory is unregistered before records are freed, so no key lookup reaches them. Records
// still present are freed without end callbacks and without removing their keyed values.
void CAuPlayingMgr::Term() {
    AuKeyOwners::SetDirectory(AuKeyOwnerKind_PlayingID, nullptr);
    for (std::atomic<AuPlayingRecord*>& head : m_buckets) {
        AuPlayingRecord* record = head.exchange(nullptr, std::memory_order_acquire);
        while (record) {
            AuPlayingRecord* next = record->pNextItem;
            FreeRecord(record);
            record = next;
        }
    }
    ReleaseSpares();
    m_busCallbacks.Term();
    if (m_hCallbackEvent) CloseHandle(m_hCallbackEvent);
    m_hCallbackEvent = nullptr;
    if (m_bLockMade) DeleteCriticalSection(&m_lock);
    m_bLockMade = false;
}

// Buckets by playingID modulo kNumBuckets. The acquire load pairs with the release push in
// AddPlayingID, so a record that is found has its fields fully written.
AuPlayingRecord* CAuPlayingMgr::Find(AuPlayingID playingID) {
    for (AuPlayingRecord* record = m_buckets[playingID % kNumBuckets].load(std::memory_order_acquire); record;
         record = record->pNextItem)
        if (record->playingID == playingID) return record;
    return nullptr;
}

// Runs under the lock, and the record must be linked in its bucket. It first tries to move the
// head past the record. If a post pushed in front, the failed exchange leaves the current head in
// `first`, and a plain walk from there finds the predecessor, since concurrent posts only ever
// push at the head.
void CAuPlayingMgr::Unlink(AuPlayingRecord* record) {
    std::atomic<AuPlayingRecord*>& head = m_buckets[record->playingID % kNumBuckets];
    AuPlayingRecord* first = record;
    // A post may have pushed its record in front meanwhile; acquire, as its links are read then.
    if (head.compare_exchange_strong(first, record->pNextItem, std::memory_order_acquire)) return;
    AuPlayingRecord* link = first;
    while (link->pNextItem != record)
        link = link->pNextItem;
    link->pNextItem = record->pNextItem;
}

// Frees straight to the pool, bypassing the spare chains.
void CAuPlayingMgr::FreeRecord(AuPlayingRecord* record) {
    if (record->pExternalSources) record->pExternalSources->Release();
    record->~AuPlayingRecord();
    AU::MemoryMgr::Free(g_DefaultPoolId, record);
}

// Frees all three spare chains and zeroes every batch counter, including the one posters
// increment.
void CAuPlayingMgr::ReleaseSpares() {
    FreeSpares(m_pEnded);
    FreeSpares(m_pReturned.exchange(nullptr, std::memory_order_acquire));
    FreeSpares(m_pPostersSpares);
    m_pEnded = m_pEndedLast = m_pPostersSpares = nullptr;
    m_uNumEnded = m_uPostersTaken = m_uBatchesReturned = m_uBatchesUsedSeen = 0;
    m_uBatchesUsed.store(0, std::memory_order_relaxed);
}

void CAuPlayingMgr::FreeSpares(Spare* spare) {
    while (spare) {
        Spare* next = spare->pNext;
        AU::MemoryMgr::Free(g_DefaultPoolId, spare);
        spare = next;
    }
}

// Called under the lock as a record ends. The record's memory becomes a Spare at the front of the
// ended chain. Every kSpareBatch ends, the whole chain is either pushed lock-free onto m_pReturned
// for posters or, when too many batches sit unused, returned for the caller to free. Example: if
// kMaxSpares were four batches' worth, kMaxBatches would be 3.
CAuPlayingMgr::Spare* CAuPlayingMgr::Recycle(AuPlayingRecord* record) {
    if (record->pExternalSources) record->pExternalSources->Release();
    record->~AuPlayingRecord();
    // The Spare overlays the start of the record's memory, and its link points to the previous
    // head of the ended chain.
    Spare* spare = new (record) Spare{m_pEnded};
    // As the pool would: a late access of the ended record is reported.
    AuPoison(spare + 1, sizeof(AuPlayingRecord) - sizeof(Spare));
    if (!m_pEnded) m_pEndedLast = spare;
    m_pEnded = spare;
    // Returns null until the batch is complete.
    if (++m_uNumEnded < kSpareBatch) return nullptr;
    Spare* const batch = m_pEnded;
    Spare* const last = m_pEndedLast;
    m_pEnded = m_pEndedLast = nullptr;
    m_uNumEnded = 0;
    // The batch being filled counts too, so that fewer than kMaxSpares are ever kept.
    constexpr u32 kMaxBatches = kMaxSpares / kSpareBatch - 1;
    // m_uBatchesUsedSeen is a cached copy of the posters' counter. It is refreshed only when the
    // cached difference reaches the cap, so most batches skip the shared load.
    if (m_uBatchesReturned - m_uBatchesUsedSeen >= kMaxBatches) {
        m_uBatchesUsedSeen = m_uBatchesUsed.load(std::memory_order_relaxed);
        // Still at the cap after refreshing: the caller frees the batch after leaving the lock.
        if (m_uBatchesReturned - m_uBatchesUsedSeen >= kMaxBatches) return batch;
    }
    ++m_uBatchesReturned;
    Spare* returned = m_pReturned.load(std::memory_order_relaxed);
    // Links the batch's tail to the current returned stack, so batches pile up. The release makes
    // the spare links visible to TakeSpare's acquire exchange.
    do
        last->pNext = returned;
    while (!m_pReturned.compare_exchange_weak(returned, batch, std::memory_order_release,
                                              std::memory_order_relaxed));
    return nullptr;
}

// Under the posters' own lock, it takes the whole returned stack when the posters' chain is empty,
// then pops one spare. Every kSpareBatch pops increment m_uBatchesUsed, which Recycle compares
// with its returned count.
void* CAuPlayingMgr::TakeSpare() {
    m_postersLock.Lock();
    if (!m_pPostersSpares && m_pReturned.load(std::memory_order_relaxed))
        m_pPostersSpares = m_pReturned.exchange(nullptr, std::memory_order_acquire);
    Spare* spare = m_pPostersSpares;
    if (spare) {
        m_pPostersSpares = spare->pNext;
        // The next post's record, last written on the core that ended it, comes meanwhile.
        __builtin_prefetch(spare->pNext, 1);
        if (++m_uPostersTaken == kSpareBatch) {
            m_uPostersTaken = 0;
            m_uBatchesUsed.store(m_uBatchesUsed.load(std::memory_order_relaxed) + 1,
                                 std::memory_order_relaxed);
        }
    }
    m_postersLock.Unlock();
    // Unpoisoning happens after the lock is left and covers the full record size, not just the
    // Spare.
    if (spare) AuUnpoison(spare, sizeof(AuPlayingRecord));
    return spare;
}

// Uses a spare when one is available, otherwise aligned memory from the default pool, and fails
// only when both are unavailable. The record is pushed at its bucket's head with a
// compare-exchange loop, without the manager's lock.
AURESULT CAuPlayingMgr::AddPlayingID(AuPlayingID playingID, u32 gameObj, AuUniqueID eventID,
                                     AuCallbackFunc callback, void* cookie, u32 flags,
                                     AuExternalSourceArray* externalSources) {
    void* memory = TakeSpare();
    if (!memory) memory = AU::MemoryMgr::Malign(g_DefaultPoolId, sizeof(AuPlayingRecord), kRecordAlignment);
    if (!memory) return AuResultNoMemory;
    if (!callback) flags &= ~AU_CALLBACK_BITS_WITHOUT_CALLBACK;
    auto* record = new (memory) AuPlayingRecord{
        nullptr, playingID, 0, 1, flags, callback, cookie, eventID, gameObj, externalSources, {}};
    // The record holds one reference on the external sources, which is released when it is
    // recycled or freed.
    if (externalSources) externalSources->AddRef();
    std::atomic<AuPlayingRecord*>& head = m_buckets[playingID % kNumBuckets];
    AuPlayingRecord* next = head.load(std::memory_order_relaxed);
    do
        record->pNextItem = next;
    while (!head.compare_exchange_weak(next, record, std::memory_order_release, std::memory_order_relaxed));
    return AuResultSuccess;
}

// An unknown playing ID leaves flags untouched and still returns success.
AURESULT CAuPlayingMgr::AddInstance(AuPlayingID playingID, u32& flags) {
    EnterCriticalSection(&m_lock);
    if (AuPlayingRecord* record = Find(playingID)) {
        ++record->uNumInstances;
        flags = record->uFlags;
    }
    LeaveCriticalSection(&m_lock);
    return AuResultSuccess;
}

// The count never goes below zero. CheckEndAndLeave may end the record, and it leaves the lock on
// every path.
void CAuPlayingMgr::RemoveInstance(AuPlayingID playingID) {
    EnterCriticalSection(&m_lock);
    AuPlayingRecord* record = Find(playingID);
    if (record && record->uNumInstances) --record->uNumInstances;
    CheckEndAndLeave(record);
}

void CAuPlayingMgr::AddPendingAction(AuPlayingID playingID) {
    if (!playingID) return;
    EnterCriticalSection(&m_lock);
    if (AuPlayingRecord* record = Find(playingID)) ++record->uNumPendingActions;
    LeaveCriticalSection(&m_lock);
}

void CAuPlayingMgr::RemovePendingAction(AuPlayingID playingID) {
    EnterCriticalSection(&m_lock);
    AuPlayingRecord* record = Find(playingID);
    if (record && record->uNumPendingActions) --record->uNumPendingActions;
    CheckEndAndLeave(record);
}

// Entered with the lock held and always leaves it. The record ends only when both counts are zero.
// Then the position repository forgets the ID, the record is unlinked, and the callback data is
// copied out, because Recycle reuses the record's memory.
void CAuPlayingMgr::CheckEndAndLeave(AuPlayingRecord* record) {
    if (!record || record->uNumInstances || record->uNumPendingActions) {
        LeaveCriticalSection(&m_lock);
        return;
    }
    if (g_pPositionRepository) {
        if (record->uFlags & AU_EnableGetSourcePlayPosition)
            g_pPositionRepository->RemovePlayingID(record->playingID);
        if (record->uFlags & AU_EnableGetSourceStreamBuffering)
            g_pPositionRepository->RemoveStreamBuffering(record->playingID);
    }
    Unlink(record);
    const AuCallbackFunc callback = record->pfnCallback;
    const bool tell = (record->uFlags & AU_EndOfEvent) && callback;
    AuEventCallbackInfo info;
    info.pCookie = record->pCookie;
    info.gameObjID = record->gameObj;
    info.playingID = record->playingID;
    info.eventID = record->eventID;
    // The callback counts as running from here, so that a cancel made while the lock is left
    // below still waits for it.
    if (tell) BeginCallback();
    if (record->paramIds.ModulatorIDs().Count() || record->paramIds.ParamIDs().Count()) {
        // Unlinked, the record is ours alone: the managers it calls take locks of their own.
        LeaveCriticalSection(&m_lock);
        RemoveKeyedValues(*record);
        EnterCriticalSection(&m_lock);
    }
    // Recycling runs under the lock because every ending record shares the ended chain. A batch
    // over the cap is freed only after the lock is left.
    Spare* const beyondCap = Recycle(record);
    LeaveCriticalSection(&m_lock);
    FreeSpares(beyondCap);
    if (!tell) return;
    // The client is called with the lock left, using the info copied out before recycling.
    callback(AU_EndOfEvent, &info);
    EndCallback();
}

void CAuPlayingMgr::RemoveKeyedValues(AuPlayingRecord& record) {
    AuRTPCKey key;
    key.playingID = record.playingID;
    // Contexts match with any game object; game-parameter values sit under the posting object.
    if (g_pModulatorMgr)
        for (u32 id : record.paramIds.ModulatorIDs())
            g_pModulatorMgr->RemoveInstances(id, key);
    if (!g_pRTPCMgr || !g_pRegistryMgr || !record.paramIds.ParamIDs().Count()) return;
    // If the posting object is no longer registered, its game-parameter values are left in place.
    key.pGameObj = g_pRegistryMgr->GetObjAndAddref(record.gameObj);
    if (!key.pGameObj) return;
    for (u32 id : record.paramIds.ParamIDs())
        g_pRTPCMgr->RemoveKeyValues(id, key);
    key.pGameObj->Release();
}

// Playing ID 0 is never looked up and gives null.
AuKeyedParamIds* CAuPlayingMgr::FindParamIds(AuPlayingID playingID) {
    EnterCriticalSection(&m_lock);
    AuPlayingRecord* record = playingID ? Find(playingID) : nullptr;
    LeaveCriticalSection(&m_lock);
    return record ? &record->paramIds : nullptr;
}

// Entered with the lock held. The callback is counted as running before the lock is left, so a
// cancel arriving in between waits for it. Callers pass info filled from the record under the
// lock.
void CAuPlayingMgr::CallAndLeave(AuCallbackFunc callback, AuCallbackType type,
                                 AuCallbackInfo* info) noexcept {
    BeginCallback();
    LeaveCriticalSection(&m_lock);
    callback(type, info);
    EndCallback();
}

// Called with the lock held. The first running callback resets the event and records its thread;
// any others only raise the count.
void CAuPlayingMgr::BeginCallback() noexcept {
    if (m_uRunningCallbacks++ == 0) {
        ResetEvent(m_hCallbackEvent);
        m_callbackThread = GetCurrentThreadId();
    }
}

// The last callback to end clears the thread and signals the event.
void CAuPlayingMgr::EndCallback() noexcept {
    EnterCriticalSection(&m_lock);
    if (--m_uRunningCallbacks == 0) {
        m_callbackThread = 0;
        SetEvent(m_hCallbackEvent);
    }
    LeaveCriticalSection(&m_lock);
}

u32 CAuPlayingMgr::GetGameObjFromPlayingID(AuPlayingID playingID) {
    EnterCriticalSection(&m_lock);
    const AuPlayingRecord* record = Find(playingID);
    // 0xFFFFFFFF is returned for an unknown playing ID.
    const u32 gameObj = record ? record->gameObj : 0xFFFFFFFFu;
    LeaveCriticalSection(&m_lock);
    return gameObj;
}

bool CAuPlayingMgr::IsLive(AuPlayingID playingID) {
    EnterCriticalSection(&m_lock);
    const bool live = Find(playingID) != nullptr;
    LeaveCriticalSection(&m_lock);
    return live;
}

u32 CAuPlayingMgr::NumRecords() {
    EnterCriticalSection(&m_lock);
    u32 count = 0;
    for (const std::atomic<AuPlayingRecord*>& head : m_buckets)
        for (const AuPlayingRecord* record = head.load(std::memory_order_acquire); record;
             record = record->pNextItem)
            ++count;
    LeaveCriticalSection(&m_lock);
    return count;
}

void CAuPlayingMgr::WaitForRunningCallbacks() {
    // The thread that runs the callbacks (the audio thread, or a writer running a pass) would
    // wait for itself.
    const DWORD self = GetCurrentThreadId();
    if (g_pAudioMgr && g_pAudioMgr->AudioThreadId() == self) return;
    EnterCriticalSection(&m_lock);
    // A thread already inside a callback does not wait on the event it would itself have to
    // signal.
    const bool mine = m_uRunningCallbacks && m_callbackThread == self;
    LeaveCriticalSection(&m_lock);
    // The event is signaled whenever no callback runs, so this returns at once when none is in
    // flight.
    if (!mine) WaitForSingleObject(m_hCallbackEvent, INFINITE);
}

// Clears the callback and its type bits under the lock, so no later notification finds them, then
// waits for callbacks already running.
void CAuPlayingMgr::CancelEventCallback(AuPlayingID playingID) {
    EnterCriticalSection(&m_lock);
    if (AuPlayingRecord* record = Find(playingID)) {
        record->pfnCallback = nullptr;
        record->uFlags &= ~AU_CALLBACK_TYPE_BITS;
    }
    LeaveCriticalSection(&m_lock);
    WaitForRunningCallbacks();
}

// Same as CancelEventCallback, but for every record in every bucket whose cookie matches.
void CAuPlayingMgr::CancelEventCallbackCookie(void* cookie) {
    EnterCriticalSection(&m_lock);
    for (std::atomic<AuPlayingRecord*>& head : m_buckets)
        for (AuPlayingRecord* record = head.load(std::memory_order_acquire); record;
             record = record->pNextItem)
            if (record->pCookie == cookie) {
                record->pfnCallback = nullptr;
                record->uFlags &= ~AU_CALLBACK_TYPE_BITS;
            }
    LeaveCriticalSection(&m_lock);
    WaitForRunningCallbacks();
}

void CAuPlayingMgr::NotifyDuration(AuPlayingID playingID, f32 duration, f32 estimatedDuration,
                                   u32 audioNodeID, u32 mediaID) noexcept {
    EnterCriticalSection(&m_lock);
    const AuPlayingRecord* record = Find(playingID);
    // As in every notifier here, both the matching flag bit and a callback are required, and the
    // info is filled while the lock is held.
    if (!record || !(record->uFlags & AU_Duration) || !record->pfnCallback) {
        LeaveCriticalSection(&m_lock);
        return;
    }
    AuDurationCallbackInfo info;
    info.pCookie = record->pCookie;
    info.gameObjID = record->gameObj;
    info.playingID = playingID;
    info.eventID = record->eventID;
    info.fDuration = duration;
    info.fEstimatedDuration = estimatedDuration;
    info.audioNodeID = audioNodeID;
    info.mediaID = mediaID;
    CallAndLeave(record->pfnCallback, AU_Duration, &info);
}

void CAuPlayingMgr::NotifyMarker(AuPlayingID playingID, u32 identifier, u32 position,
                                 const char* label) noexcept {
    EnterCriticalSection(&m_lock);
    const AuPlayingRecord* record = Find(playingID);
    if (!record || !(record->uFlags & AU_Marker) || !record->pfnCallback) {
        LeaveCriticalSection(&m_lock);
        return;
    }
    AuMarkerCallbackInfo info;
    info.pCookie = record->pCookie;
    info.gameObjID = record->gameObj;
    info.playingID = playingID;
    info.eventID = record->eventID;
    info.uIdentifier = identifier;
    info.uPosition = position;
    info.strLabel = label;
    CallAndLeave(record->pfnCallback, AU_Marker, &info);
}

void CAuPlayingMgr::NotifyEndOfDynamicSequenceItem(AuPlayingID playingID, AuUniqueID audioNodeID,
                                                   void* customInfo) noexcept {
    EnterCriticalSection(&m_lock);
    const AuPlayingRecord* record = Find(playingID);
    if (!record || !(record->uFlags & AU_EndOfDynamicSequenceItem) || !record->pfnCallback) {
        LeaveCriticalSection(&m_lock);
        return;
    }
    AuDynamicSequenceItemCallbackInfo info;
    info.pCookie = record->pCookie;
    info.gameObjID = record->gameObj;
    info.playingID = playingID;
    info.audioNodeID = audioNodeID;
    info.pCustomInfo = customInfo;
    CallAndLeave(record->pfnCallback, AU_EndOfDynamicSequenceItem, &info);
}

void CAuPlayingMgr::NotifyStarvation(AuPlayingID playingID) noexcept {
    NotifyEvent(playingID, AU_Starvation);
}

void CAuPlayingMgr::NotifyMidiEvent(AuPlayingID playingID, u8 status, u8 channel, u8 data1,
                                    u8 data2) noexcept {
    AuMidiEventCallbackInfo info;
    info.byType = status;
    info.byChannel = channel;
    info.byParam1 = data1;
    info.byParam2 = data2;
    Notify(playingID, AU_MIDIEvent, info);
}

// Selection goes in and may come back changed. `done` is true when the callback sets
// uPlaylistItemDone. Without a callback, selection is unchanged and `done` is false.
void CAuPlayingMgr::NotifyMusicPlaylistSelect(AuPlayingID playingID, AuUniqueID itemID, u32 childCount,
                                              u32& selection, bool& done) noexcept {
    AuMusicPlaylistCallbackInfo info;
    info.playlistItemID = itemID;
    info.uNumPlaylistItems = childCount;
    info.uPlaylistSelection = selection;
    info.uPlaylistItemDone = 0;
    Notify(playingID, AU_MusicPlaylistSelect, info);
    selection = info.uPlaylistSelection;
    done = info.uPlaylistItemDone != 0;
}

void CAuPlayingMgr::NotifyMusicPlayStarted(AuPlayingID playingID) noexcept {
    NotifyEvent(playingID, AU_MusicPlayStarted);
}

void CAuPlayingMgr::NotifyMusicSync(AuPlayingID playingID, AuCallbackType type,
                                    AuMusicSyncCallbackInfo info) noexcept {
    Notify(playingID, type, info);
}

void CAuPlayingMgr::NotifySpeakerVolumeMatrix(AuPlayingID playingID,
                                              AuSpeakerVolumeMatrixCallbackInfo& info) noexcept {
    Notify(playingID, AU_SpeakerVolumeMatrix, info);
}

void CAuPlayingMgr::NotifyEvent(AuPlayingID playingID, AuCallbackType type) noexcept {
    AuEventCallbackInfo info;
    Notify(playingID, type, info);
}

// The callback type is tested as a bit in uFlags. Fields the caller filled in info are kept, and
// the record's identity fields are written over them.
void CAuPlayingMgr::Notify(AuPlayingID playingID, AuCallbackType type, AuEventCallbackInfo& info) noexcept {
    EnterCriticalSection(&m_lock);
    const AuPlayingRecord* record = Find(playingID);
    if (!record || !(record->uFlags & type) || !record->pfnCallback) {
        LeaveCriticalSection(&m_lock);
        return;
    }
    info.pCookie = record->pCookie;
    info.gameObjID = record->gameObj;
    info.playingID = playingID;
    info.eventID = record->eventID;
    CallAndLeave(record->pfnCallback, type, &info);
}
