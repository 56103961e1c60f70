// Paths: an emitter moved along straight segments from vertex to vertex of an authored playlist,
// each segment lasting its first vertex's duration, with a random offset per axis. The manager
// owns every active record and advances the playing ones once per audio frame; the record's users
// receive the position. Everything here runs on the audio thread (or under g_csMain while no
// audio thread runs).
#pragma once

#include "memory/AuArray.h"

#include <AU/AuPositionTypes.h>
#include <AU/AuTypes.h>

// An authored vertex: where the emitter is, and how long the segment that leaves it lasts.
struct AuPathVertex {
    f32 x, y, z;
    u32 durationMs;
};

// One path of a playlist: its vertices, and a random range per axis (x, y, z).
struct AuPathItem {
    AuPathVertex* pFirst;
    u32 vertexCount;
    f32 range[3];
};

// Where a step-mode playlist stands between plays: one played flag per item and the next item.
// The caller owns the flags; a record copies them in and out.
struct AuPathPlaylistState {
    u8* pPlayed = nullptr;
    u16 index = 0;
};

// Path mode bits.
constexpr u32 AU_PATH_MODE_RANDOM = 1;     // else in sequence
constexpr u32 AU_PATH_MODE_CONTINUOUS = 2; // else one path per play
constexpr u32 AU_PATH_MAX_USERS = 8;

// Receives the position of the path it follows. [audio thread]
class IAuPathUser {
public:
    virtual void SetPathPosition(const AuVector& position) noexcept = 0;

protected:
    ~IAuPathUser() = default;
};

enum AuPathState : u32 { AuPathState_Idle = 0, AuPathState_Playing = 1, AuPathState_Paused = 2 };

class CAuPathRecord {
public:
    AuPathState State() const { return m_eState; }
    u16 CurrentIndex() const { return m_uIndex; }
    u16 NumItems() const { return m_uNumItems; }
    u32 VertexIndex() const { return m_uVertex; }
    const AuPathItem* CurrentItem() const { return m_pCurrent; }
    u32 NumUsers() const { return m_users.Count(); }
    u8 HoldCount() const { return m_uHolds; }
    u32 SegmentStart() const { return m_uSegStart; }
    u32 SegmentEnd() const { return m_uSegEnd; }
    bool Played(u16 item) const { return m_pPlayed && item < m_uNumItems && m_pPlayed[item]; }
    // Where the emitter is at the last update.
    const AuVector& Position() const { return m_position; }
    // A 32-bit value of the playback instance that follows the path (its path ID), as an instance
    // last gave it: a record a walk hands from item to item keeps the latest item's.
    void SetUserValue(u32 value) noexcept { m_uUserValue = value; }
    u32 UserValue() const { return m_uUserValue; }
    // Keeps, for each listener of `mask`, its orientation as it stands now: the path is authored
    // around the listener as it faced then, and stays there in the world while it turns.
    void UpdateListenerPositions(u32 mask) noexcept;
    // A point of the path, relative to `listener` (0 to 7), in world axes: turned by the
    // orientation kept for it, taken at the first asking when none was.
    AuVector ToWorldAxes(u32 listener, const AuVector& point) noexcept;

private:
    friend class CAuPathMgr;
    CAuPathRecord() = default;
    ~CAuPathRecord() { Term(); }
    void Term();

    AuPathState m_eState = AuPathState_Idle;
    AuPathItem* m_pItems = nullptr;
    u8* m_pPlayed = nullptr;
    AuPathItem* m_pCurrent = nullptr;
    u16 m_uIndex = 0;
    u16 m_uNumItems = 0;
    u32 m_uVertex = 0;
    u32 m_uMode = 0;
    bool m_bLoop = false;
    bool m_bStarted = false;
    bool m_bListDone = false;
    AuArray<IAuPathUser*> m_users;
    u8 m_uHolds = 0;
    u32 m_uSegStart = 0;
    u32 m_uSegEnd = 0;
    u32 m_uSegDuration = 1;
    f32 m_start[3] = {};
    f32 m_delta[3] = {};
    f32 m_target[3] = {};
    AuVector m_position{};
    u32 m_uUserValue = 0;
    u32 m_uPauseFrame = 0;
    // Per listener its 3x3 orientation (rows side, up, front) stored transposed: columns first.
    static constexpr u32 kListeners = 8;
    f32 m_listenerFrames[kListeners][9] = {};
    u8 m_uListenerFrames = 0;
};

class CAuPathMgr {
public:
    CAuPathMgr() = default;
    CAuPathMgr(const CAuPathMgr&) = delete;
    CAuPathMgr& operator=(const CAuPathMgr&) = delete;
    ~CAuPathMgr() { Term(); }

    // Room for `capacity` records (0 means 255); 52 without memory.
    AURESULT Init(u32 capacity);
    // Removes every record and frees the array.
    void Term();
    // The engine's buffer length; 21 ms until it is set.
    void SetBufferMs(u32 bufferMs) { m_uBufferMs = bufferMs ? bufferMs : 1; }
    // A vertex's time in buffers, never below one.
    u32 DurationInBuffers(u32 ms) const;

    // A new idle record; null when the table is full or memory is out.
    CAuPathRecord* AddPathToList();
    // 36 when not in the table; else cleared and freed.
    AURESULT RemovePathFromList(CAuPathRecord* record);
    // 2 with eight users already, 40 when already a user or the list cannot grow, else 1.
    AURESULT AddPotentialUser(CAuPathRecord* record, IAuPathUser* user);
    // 41 when absent; the record goes when neither users nor holds are left.
    AURESULT RemovePotentialUser(CAuPathRecord* record, IAuPathUser* user);
    void IncrementHoldCount(CAuPathRecord* record);
    // The record goes when neither holds nor users are left.
    void DecrementHoldCount(CAuPathRecord* record);

    // Hands the record its playlist. 31 without items, 2 when the record is not idle or memory is
    // out. A saved state gives the played flags and the next item; else the flags are cleared
    // and a random playlist draws its first item.
    AURESULT SetPathsList(CAuPathRecord* record, AuPathItem* items, u32 count, u32 mode, bool loop,
                          const AuPathPlaylistState* saved);
    // Starts the current item at the current frame. 2 when not idle, and when started before (the
    // users then go back to the start). A step playlist then moves on and writes where it stands
    // into `saved`.
    AURESULT Start(CAuPathRecord* record, AuPathPlaylistState* saved);
    // 38 when not playing.
    AURESULT Pause(CAuPathRecord* record);
    // 39 when not paused; the segment moves by the paused frames.
    AURESULT Resume(CAuPathRecord* record);

    // Advances every playing record to the frame about to be rendered. [audio thread]
    void ProcessPathsList(u32 frame) noexcept;

    u32 MaxPathRecords() const { return m_uCapacity; }
    u32 Count() const { return m_records.Count(); }
    u32 CurrentFrame() const { return m_uNow; }

private:
    AURESULT InitPath(CAuPathRecord& record, u32 frame) const;
    void NextSegment(CAuPathRecord& record) const;
    // Moves the playlist to its next item; true when the list went round.
    static bool AdvancePlaylist(CAuPathRecord& record);
    static void MoveUsers(CAuPathRecord& record);
    void RemoveIfUnused(CAuPathRecord* record);

    u32 m_uCapacity = 0;
    AuArray<CAuPathRecord*> m_records;
    u32 m_uBufferMs = 21;
    u32 m_uNow = 0;
};
