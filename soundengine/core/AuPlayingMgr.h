// Playing IDs: one record per live posted event, counting its playback instances and pending
// actions; the record ends when both reach zero and the game hears of it if it asked. Every
// callback of the engine goes through here, under one discipline that lets the game cancel them.
// A post takes no lock the audio thread takes: the game's threads push their new records onto
// the heads of the table's buckets without it, and ended records come back to the posting
// threads in batches instead of through the pool (whose lock the audio thread's frees and the
// game's allocations would otherwise share). Only a frame's worth is kept: past it the thread
// that ends a record frees it, so a burst's memory goes back to the pool.
#pragma once

#include "parameters/AuKeyedParamIds.h"

#include <AU/AuCallback.h>
#include <memory/AuArray.h>

#include <memory/AuPoolLock.h>

#include <windows.h>

#include <atomic>

class AuExternalSourceArray;

// On a cache line of its own with what every message reads first: a post writes the record on the
// game's core and the audio thread reads it on its own.
struct AuPlayingRecord {
    AuPlayingRecord* pNextItem;
    AuPlayingID playingID;
    u32 uNumInstances;
    u32 uNumPendingActions; // 1 at creation: the post itself, until the audio thread has run it
    u32 uFlags;
    AuCallbackFunc pfnCallback;
    void* pCookie;
    AuUniqueID eventID;
    u32 gameObj;
    AuExternalSourceArray* pExternalSources; // one reference held
    // The game parameters and modulators holding values under this playing ID's keys; they go
    // when the record ends. Audio thread only.
    AuKeyedParamIds paramIds;
};

class CAuBusCallbackMgr {
public:
    AURESULT Init();
    void Term();
    // A null callback removes the bus's entry. 1, or 52 when the array cannot grow.
    AURESULT SetVolumeCallback(AuUniqueID busID, AuBusCallbackFunc callback);
    AURESULT SetMeteringCallback(AuUniqueID busID, AuBusMeteringCallbackFunc callback, AuMeteringFlags flags);
    // [audio thread] Call the bus's callback under this manager's lock; false when it has none.
    bool DoVolumeCallback(AuUniqueID busID, AuSpeakerVolumeMatrixCallbackInfo* info) noexcept;
    bool DoMeteringCallback(AuUniqueID busID, AU::IAuMetering* metering, AuChannelConfig config) noexcept;
    AuMeteringFlags GetMeteringFlags(AuUniqueID busID);
    bool HasVolumeCallback(AuUniqueID busID);

private:
    struct VolumeEntry {
        AuUniqueID busID;
        AuBusCallbackFunc callback;
    };
    struct MeteringEntry {
        AuUniqueID busID;
        AuBusMeteringCallbackFunc callback;
        AuMeteringFlags flags;
    };
    AuArray<VolumeEntry> m_volume;
    AuArray<MeteringEntry> m_metering;
    CRITICAL_SECTION m_lock;
    bool m_bLockMade = false;
};

class CAuPlayingMgr {
public:
    // Playing IDs are handed out in sequence, so consecutive posts land in consecutive buckets: enough
    // of them keep the chains short with the thousands of posts a burst leaves waiting in the ring.
    static constexpr u32 kNumBuckets = 4096;
    // Ended records go back to the posting threads this many at a time.
    static constexpr u32 kSpareBatch = 16;
    // Ended records kept for later posts, at most: as many as a frame can post before the default
    // ring (256 KB, 64 bytes an event) is full, so that the busiest frame's posts still find a
    // record kept for each (the posting bench floods the ring; a smaller number sends a share of
    // its posts to the pool). About 400 KB of the default pool at most, whatever the bursts.
    static constexpr u32 kMaxSpares = 4096;
    static_assert(kMaxSpares % kSpareBatch == 0, "the posters count the kept records in whole batches");

    // The lock and the callback guard (signalled: no callback runs); 2 when the event cannot be made.
    AURESULT Init();
    // Frees every record still live or kept for reuse, the bus callbacks, the lock and the event.
    void Term();
    // Gives the memory of ended records kept for reuse back to the pool. Only while no thread posts
    // or ends a record: at Term, and where a test counts the pool to the last byte.
    void ReleaseSpares();

    // A record for a new post, holding one pending action. A callback-less post keeps only the
    // flag bits that need none. 52 when out of memory. Takes no lock the audio thread takes.
    AURESULT AddPlayingID(AuPlayingID playingID, u32 gameObj, AuUniqueID eventID, AuCallbackFunc callback,
                          void* cookie, u32 flags, AuExternalSourceArray* externalSources);
    // One more instance; its flags come back so that it knows what to report. 1 always.
    AURESULT AddInstance(AuPlayingID playingID, u32& flags);
    void RemoveInstance(AuPlayingID playingID);
    // A playing ID of 0 is ignored.
    void AddPendingAction(AuPlayingID playingID);
    void RemovePendingAction(AuPlayingID playingID);
    // 0xFFFFFFFF for a playing ID that has ended or never was.
    u32 GetGameObjFromPlayingID(AuPlayingID playingID);
    // [audio thread] The IDs kept for the playing ID's keys; null once it ended.
    AuKeyedParamIds* FindParamIds(AuPlayingID playingID);
    bool IsLive(AuPlayingID playingID);
    u32 NumRecords();

    void CancelEventCallback(AuPlayingID playingID);
    void CancelEventCallbackCookie(void* cookie);

    // [audio thread] Notifications.
    void NotifyEndOfDynamicSequenceItem(AuPlayingID playingID, AuUniqueID audioNodeID,
                                        void* customInfo) noexcept;
    void NotifyDuration(AuPlayingID playingID, f32 duration, f32 estimatedDuration, u32 audioNodeID,
                        u32 mediaID) noexcept;
    void NotifyStarvation(AuPlayingID playingID) noexcept;
    // A voice reached a cue point (position in samples; the label may be null).
    void NotifyMarker(AuPlayingID playingID, u32 identifier, u32 position, const char* label) noexcept;
    // A MIDI event routed for the play, when its post asked for AU_MIDIEvent.
    void NotifyMidiEvent(AuPlayingID playingID, u8 status, u8 channel, u8 data1, u8 data2) noexcept;
    // A playlist's choice of a child of item `itemID` (AU_MusicPlaylistSelect): the game may replace
    // `selection` (the caller keeps it only below `childCount`) and set `done` to end the item.
    void NotifyMusicPlaylistSelect(AuPlayingID playingID, AuUniqueID itemID, u32 childCount, u32& selection,
                                   bool& done) noexcept;
    // A music play started, or a music seek was taken (AU_MusicPlayStarted).
    void NotifyMusicPlayStarted(AuPlayingID playingID) noexcept;
    // One music-sync bit (AU_MusicSyncBeat to AU_MusicSyncUserCue); the caller fills the rhythm
    // and the cue name, the rest comes from the playing ID's record.
    void NotifyMusicSync(AuPlayingID playingID, AuCallbackType type, AuMusicSyncCallbackInfo info) noexcept;
    // A voice's matrix toward one output, when the post asked for AU_SpeakerVolumeMatrix: the
    // caller fills the matrix part, the event's part comes from the record. The game may change
    // the matrix and the volume in place.
    void NotifySpeakerVolumeMatrix(AuPlayingID playingID, AuSpeakerVolumeMatrixCallbackInfo& info) noexcept;

    CAuBusCallbackMgr& BusCallbacks() { return m_busCallbacks; }

private:
    // An ended record's memory while it waits to be taken again: its first word links it.
    struct Spare {
        Spare* pNext;
    };
    static constexpr u32 kRecordAlignment = 64;

    // With the lock held.
    AuPlayingRecord* Find(AuPlayingID playingID);
    // With the lock held: takes the record out of its bucket.
    void Unlink(AuPlayingRecord* record);
    // On a posting thread: an ended record's memory, null when none is kept.
    void* TakeSpare();
    // With the lock held: the unlinked record's references go and its memory is kept for a post.
    // A batch it fills while enough are handed back comes back instead, for the caller to free
    // once it has left the lock.
    Spare* Recycle(AuPlayingRecord* record);
    // The callback of a type whose information is the event's alone, when the post asked for it.
    void NotifyEvent(AuPlayingID playingID, AuCallbackType type) noexcept;
    // The callback of the given type with the event's part of `info` filled, when the post asked
    // for it; the rest of `info` is the caller's.
    void Notify(AuPlayingID playingID, AuCallbackType type, AuEventCallbackInfo& info) noexcept;
    // With the lock held: ends the record when both counts are 0. Leaves the lock either way.
    void CheckEndAndLeave(AuPlayingRecord* record);
    // With the lock held: marks a callback as running, leaves the lock, runs it, marks it done.
    void CallAndLeave(AuCallbackFunc callback, AuCallbackType type, AuCallbackInfo* info) noexcept;
    // With the lock held: a callback is about to run (cancels wait for it). Then, without the
    // lock, once it ran.
    void BeginCallback() noexcept;
    void EndCallback() noexcept;
    void WaitForRunningCallbacks();
    void FreeRecord(AuPlayingRecord* record);
    static void FreeSpares(Spare* spare);
    // Outside the lock: the values kept under the ended record's keys.
    static void RemoveKeyedValues(AuPlayingRecord& record);

    // Each bucket's chain, newest first. A posting thread pushes its record on the head without
    // the lock (compare-exchange with release, so that the record's fields are seen with it);
    // only a thread holding the lock reads the chains (loads of the heads with acquire) and takes
    // records out (a head by compare-exchange, as a post may push in front of it meanwhile;
    // links further down, which no post touches, plainly).
    std::atomic<AuPlayingRecord*> m_buckets[kNumBuckets] = {};
    [[maybe_unused]] u8 m_padBuckets[64];
    // Batches of spare records, pushed by a thread holding the lock (compare-exchange with
    // release, so that their links are seen), taken whole by a posting thread holding
    // m_postersLock (exchange with acquire).
    std::atomic<Spare*> m_pReturned{nullptr};
    // Taken by the posting threads only, around m_pPostersSpares (whole batches, the first one
    // partly used) and the count of records taken from that first one.
    AuPoolLock m_postersLock;
    Spare* m_pPostersSpares = nullptr;
    u32 m_uPostersTaken = 0;
    // Batches the posters have used up: written by a posting thread holding m_postersLock, read
    // by a thread holding the lock only when the batches it handed back may have reached the cap,
    // so that ends do not pull this line from the posting core. Relaxed: it bounds memory and
    // orders nothing; a stale read sees fewer used up, so fewer records are kept, never more.
    std::atomic<u32> m_uBatchesUsed{0};
    [[maybe_unused]] u8 m_padSpares[64];
    // Guarded by the lock: ended records not yet handed back, the batches handed back, and those
    // the posters had used up when last read.
    Spare* m_pEnded = nullptr;
    Spare* m_pEndedLast = nullptr;
    u32 m_uNumEnded = 0;
    u32 m_uBatchesReturned = 0;
    u32 m_uBatchesUsedSeen = 0;
    CRITICAL_SECTION m_lock;
    bool m_bLockMade = false;
    // Manual reset: reset while any callback runs, set when none does. Callbacks nest when one
    // raises another, so a count under the lock decides, not each callback's own end.
    HANDLE m_hCallbackEvent = nullptr;
    u32 m_uRunningCallbacks = 0;
    DWORD m_callbackThread = 0;
    CAuBusCallbackMgr m_busCallbacks;
};

extern CAuPlayingMgr* g_pPlayingMgr;
