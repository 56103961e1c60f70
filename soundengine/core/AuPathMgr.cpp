/*
 * Moves path records along their playlists, one audio frame at a time. A record is created idle.
 * SetPathsList gives it a list of items, and Start places it on the first segment of its current
 * item. After that, ProcessPathsList interpolates its position each frame, pushes the position to
 * every user, and calls NextSegment at each segment's end. Records live in the default pool, and
 * the table owns them. A record is freed once it has neither users nor holds left, so any call
 * that drops either one may free the record it was given.
 */
#include "core/AuPathMgr.h"

#include "core/AuListener.h"

#include <AU/MemoryMgr.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A value in [-range, +range].
f32 RandomOffset(f32 range) {
    // Each call is a fresh draw: rand() returning 0 gives exactly -range.
    return (static_cast<f32>(rand()) * 6.103888e-5f - 1.0f) * range;
}

// A vertex with its own draw per axis; the item's second range moves z and its third y.
void PlaceVertex(const AuPathVertex& vertex, const AuPathItem& item, f32 out[3]) {
    // The draws happen in the order x, z, y, so a given seed always gives each axis the same
    // rand() value.
    out[0] = vertex.x + RandomOffset(item.range[0]);
    out[2] = vertex.z + RandomOffset(item.range[1]);
    out[1] = vertex.y + RandomOffset(item.range[2]);
}

} // namespace

// For each listener in the mask, the row vectors are copied in as columns, and the listener's bit
// is set so that ToWorldAxes keeps this orientation instead of taking a new one.
void CAuPathRecord::UpdateListenerPositions(u32 mask) noexcept {
    for (u32 listener = 0; listener < kListeners; ++listener) {
        if (!(mask & (1u << listener))) continue;
        const AuVector* rows = CAuListener::Data(listener).matrix;
        f32* frame = m_listenerFrames[listener];
        for (u32 row = 0; row < 3; ++row) {
            frame[0 * 3 + row] = rows[row].X;
            frame[1 * 3 + row] = rows[row].Y;
            frame[2 * 3 + row] = rows[row].Z;
        }
        m_uListenerFrames |= static_cast<u8>(1u << listener);
    }
}

AuVector CAuPathRecord::ToWorldAxes(u32 listener, const AuVector& point) noexcept {
    if (listener >= kListeners) return point;
    // Lazy capture: the first point asked for a listener fixes its orientation, unless Start or an
    // earlier call already fixed it.
    if (!(m_uListenerFrames & (1u << listener))) UpdateListenerPositions(1u << listener);
    // World = side x + up y + front z: the transposed rows times the point.
    const f32* m = m_listenerFrames[listener];
    // For example, the point (1, 0, 0) maps to the listener's side vector, because m[0], m[3] and
    // m[6] hold side.X, side.Y and side.Z.
    return {m[0] * point.X + m[1] * point.Y + m[2] * point.Z,
            m[3] * point.X + m[4] * point.Y + m[5] * point.Z,
            m[6] * point.X + m[7] * point.Y + m[8] * point.Z};
}

// Only the played flags are freed. The items array belongs to whoever called SetPathsList.
void CAuPathRecord::Term() {
    m_eState = AuPathState_Idle;
    m_uListenerFrames = 0;
    m_users.Term();
    if (m_pPlayed) AU::MemoryMgr::Free(g_DefaultPoolId, m_pPlayed);
    m_pPlayed = nullptr;
}

AURESULT CAuPathMgr::Init(u32 capacity) {
    // Grow reserves room for every record up front, so AddPathToList cannot exceed the capacity.
    m_uCapacity = capacity ? capacity : 255;
    return m_records.Grow(m_uCapacity) ? AuResultSuccess : AuResultNoMemory;
}

void CAuPathMgr::Term() {
    // Each record was placement-built in pool memory, so it is destroyed by hand and its memory
    // given back to the same pool.
    for (CAuPathRecord* record : m_records) {
        record->~CAuPathRecord();
        AU::MemoryMgr::Free(g_DefaultPoolId, record);
    }
    m_records.Term();
}

u32 CAuPathMgr::DurationInBuffers(u32 ms) const {
    // This is a ceiling division. With 21 ms buffers, 50 ms gives (50+20)/21 = 3 buffers, and 0 ms
    // gives 0, which is raised to 1. The upper clamp keeps a segment's length inside the signed
    // range that ProcessPathsList's wrap-around comparisons rely on.
    const u64 buffers = (u64{ms} + m_uBufferMs - 1) / m_uBufferMs;
    if (buffers == 0) return 1;
    return buffers > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<u32>(buffers);
}

CAuPathRecord* CAuPathMgr::AddPathToList() {
    if (m_records.Count() >= m_uCapacity) return nullptr;
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuPathRecord));
    if (!memory) return nullptr;
    auto* record = new (memory) CAuPathRecord();
    // If the array cannot take the record, the object is torn down again so that no unlisted
    // record survives.
    if (!m_records.AddLast(record)) {
        record->~CAuPathRecord();
        AU::MemoryMgr::Free(g_DefaultPoolId, memory);
        return nullptr;
    }
    return record;
}

AURESULT CAuPathMgr::RemovePathFromList(CAuPathRecord* record) {
    const u32 at = m_records.IndexOf([record](CAuPathRecord* r) { return r == record; });
    if (at == m_records.Count()) return AuResultPathNotFound;
    // EraseSwap moves the last record into the freed slot, so the order of the records changes and
    // ProcessPathsList visits them in a new order afterwards.
    m_records.EraseSwap(at);
    record->~CAuPathRecord();
    AU::MemoryMgr::Free(g_DefaultPoolId, record);
    return AuResultSuccess;
}

AURESULT CAuPathMgr::AddPotentialUser(CAuPathRecord* record, IAuPathUser* user) {
    // The limit is checked before the duplicate search, so a full list answers 2 even for a user
    // already in it.
    if (record->m_users.Count() >= AU_PATH_MAX_USERS) return AuResultFail;
    for (IAuPathUser* present : record->m_users)
        if (present == user) return AuResultPathUserRefused;
    return record->m_users.AddLast(user) ? AuResultSuccess : AuResultPathUserRefused;
}

AURESULT CAuPathMgr::RemovePotentialUser(CAuPathRecord* record, IAuPathUser* user) {
    const u32 at = record->m_users.IndexOf([user](IAuPathUser* u) { return u == user; });
    if (at == record->m_users.Count()) return AuResultPathUserAbsent;
    record->m_users.EraseSwap(at);
    // This can free the record, so the caller must not touch it afterwards unless it still holds
    // the record.
    RemoveIfUnused(record);
    return AuResultSuccess;
}

void CAuPathMgr::IncrementHoldCount(CAuPathRecord* record) {
    // The count stays at 255 once it gets there.
    if (record->m_uHolds < 255) ++record->m_uHolds;
}

void CAuPathMgr::DecrementHoldCount(CAuPathRecord* record) {
    if (record->m_uHolds) --record->m_uHolds;
    // The removal check runs even when the count was already zero.
    RemoveIfUnused(record);
}

void CAuPathMgr::RemoveIfUnused(CAuPathRecord* record) {
    if (record->m_uHolds == 0 && record->m_users.Count() == 0) RemovePathFromList(record);
}

AURESULT CAuPathMgr::SetPathsList(CAuPathRecord* record, AuPathItem* items, u32 count, u32 mode, bool loop,
                                  const AuPathPlaylistState* saved) {
    // The count must fit the u16 m_uNumItems, so 0x10000 items or more are refused.
    if (!items || count == 0 || count > 0xFFFF) return AuResultInvalidParameter;
    if (record->m_eState != AuPathState_Idle) return AuResultFail;
    // The new flags are allocated before the old ones are freed, so a failure leaves the record
    // exactly as it was. Only the pointer to the items is kept, so they must outlive the record.
    u8* played = static_cast<u8*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, count));
    if (!played) return AuResultFail;
    if (record->m_pPlayed) AU::MemoryMgr::Free(g_DefaultPoolId, record->m_pPlayed);
    record->m_pPlayed = played;
    record->m_pItems = items;
    record->m_uNumItems = static_cast<u16>(count);
    record->m_uMode = mode;
    record->m_bLoop = loop;
    record->m_bListDone = false;
    record->m_uVertex = 0;
    // An out-of-range saved index falls back to item 0. Without a saved state, a sequential list
    // starts at 0 with no flag set, while a random list draws its first item and marks it played.
    if (saved && saved->pPlayed) {
        memcpy(played, saved->pPlayed, count);
        record->m_uIndex = saved->index < count ? saved->index : 0;
    } else {
        memset(played, 0, count);
        record->m_uIndex = 0;
        if (mode & AU_PATH_MODE_RANDOM) {
            record->m_uIndex = static_cast<u16>(static_cast<u32>(rand()) % count);
            played[record->m_uIndex] = 1;
        }
    }
    record->m_pCurrent = &items[record->m_uIndex];
    return AuResultSuccess;
}

AURESULT CAuPathMgr::Start(CAuPathRecord* record, AuPathPlaylistState* saved) {
    if (record->m_eState != AuPathState_Idle) return AuResultFail;
    // A record plays its list only once. A second Start just puts the users back at the last
    // segment's start point.
    if (record->m_bStarted) {
        record->m_position = {record->m_start[0], record->m_start[1], record->m_start[2]};
        MoveUsers(*record);
        return AuResultFail;
    }
    // A saved state given here overrides the one given to SetPathsList.
    if (saved && saved->pPlayed && record->m_pPlayed) {
        memcpy(record->m_pPlayed, saved->pPlayed, record->m_uNumItems);
        record->m_uIndex = saved->index < record->m_uNumItems ? saved->index : 0;
        record->m_pCurrent = &record->m_pItems[record->m_uIndex];
    }
    const AURESULT result = InitPath(*record, m_uNow);
    if (result != AuResultSuccess) return result;
    // All eight listener orientations are fixed at the moment playback starts.
    record->UpdateListenerPositions(0xFFu);
    if (!(record->m_uMode & AU_PATH_MODE_CONTINUOUS)) {
        // In step mode this advances only m_uIndex. m_pCurrent stays on the item now playing, and
        // `saved` receives the item that a later play should take.
        AdvancePlaylist(*record);
        if (saved && saved->pPlayed) {
            memcpy(saved->pPlayed, record->m_pPlayed, record->m_uNumItems);
            saved->index = record->m_uIndex;
        }
    }
    return AuResultSuccess;
}

AURESULT CAuPathMgr::Pause(CAuPathRecord* record) {
    if (record->m_eState != AuPathState_Playing) return AuResultPathNotPlaying;
    record->m_eState = AuPathState_Paused;
    // The frame is recorded so that Resume can shift the segment by the exact time spent paused.
    record->m_uPauseFrame = m_uNow;
    return AuResultSuccess;
}

AURESULT CAuPathMgr::Resume(CAuPathRecord* record) {
    if (record->m_eState != AuPathState_Paused) return AuResultPathNotPaused;
    // Example: paused at frame 100 in a segment from 90 to 110, resumed at 130. The segment
    // becomes 120 to 140, so at frame 130 the elapsed time is 10, just as it was at the pause.
    const u32 paused = m_uNow - record->m_uPauseFrame;
    record->m_uSegStart += paused;
    record->m_uSegEnd += paused;
    record->m_eState = AuPathState_Playing;
    return AuResultSuccess;
}

AURESULT CAuPathMgr::InitPath(CAuPathRecord& record, u32 frame) const {
    const AuPathItem* item = record.m_pCurrent;
    if (!item) return AuResultFail;
    // An item with no vertex fails before anything in the record changes.
    if (item->vertexCount == 0 || !item->pFirst) return AuResultPathItemWithoutVertex;
    record.m_bStarted = true;
    record.m_uVertex = 0;
    const AuPathVertex& first = item->pFirst[0];
    record.m_uSegDuration = DurationInBuffers(first.durationMs);
    if (item->vertexCount >= 2) {
        const AuPathVertex& second = item->pFirst[1];
        // Two coincident vertices share a single random draw, so the first segment stays still
        // instead of moving between two jittered points.
        if (first.x == second.x && first.y == second.y && first.z == second.z) {
            PlaceVertex(first, *item, record.m_start);
            memcpy(record.m_target, record.m_start, sizeof record.m_start);
        } else {
            PlaceVertex(first, *item, record.m_start);
            PlaceVertex(second, *item, record.m_target);
        }
    } else {
        PlaceVertex(first, *item, record.m_start);
        memcpy(record.m_target, record.m_start, sizeof record.m_start);
    }
    for (u32 axis = 0; axis < 3; ++axis)
        record.m_delta[axis] = record.m_target[axis] - record.m_start[axis];
    record.m_position = {record.m_start[0], record.m_start[1], record.m_start[2]};
    MoveUsers(record);
    // The segment is timed from the given frame. NextSegment passes the old segment's end here, so
    // consecutive items join without drift.
    record.m_uSegStart = frame;
    record.m_uSegEnd = frame + record.m_uSegDuration;
    record.m_eState = AuPathState_Playing;
    return AuResultSuccess;
}

bool CAuPathMgr::AdvancePlaylist(CAuPathRecord& record) {
    const u16 count = record.m_uNumItems;
    bool wrapped = false;
    if (record.m_uMode & AU_PATH_MODE_RANDOM) {
        bool all = true;
        for (u16 i = 0; i < count; ++i)
            all = all && record.m_pPlayed[i];
        if (all) {
            memset(record.m_pPlayed, 0, count);
            wrapped = true;
        }
        // The draw covers every item, including ones already played, and marks the one it picks.
        record.m_uIndex = static_cast<u16>(static_cast<u32>(rand()) % count);
        record.m_pPlayed[record.m_uIndex] = 1;
    } else if (++record.m_uIndex >= count) {
        record.m_uIndex = 0;
        wrapped = true;
    }
    return wrapped;
}

void CAuPathMgr::NextSegment(CAuPathRecord& record) const {
    const AuPathItem& item = *record.m_pCurrent;
    // With 3 vertices, the first segment runs from 0 to 1. Here reached = 1 and 2 < 3, so the next
    // segment runs from 1 to 2. On the next call reached = 2 and 3 < 3 fails, so the path is done.
    // The last vertex's duration is never used.
    const u32 reached = record.m_uVertex + 1;
    if (reached + 1 < item.vertexCount) {
        record.m_uVertex = reached;
        PlaceVertex(item.pFirst[reached], item, record.m_start);
        PlaceVertex(item.pFirst[reached + 1], item, record.m_target);
        for (u32 axis = 0; axis < 3; ++axis)
            record.m_delta[axis] = record.m_target[axis] - record.m_start[axis];
        record.m_uSegDuration = DurationInBuffers(item.pFirst[reached].durationMs);
        // The new segment starts at the old one's scheduled end rather than at the current frame,
        // so late processing never stretches the path.
        record.m_uSegStart = record.m_uSegEnd;
        record.m_uSegEnd = record.m_uSegStart + record.m_uSegDuration;
        return;
    }
    // The path is done: a step playlist waits for the next play; a continuous one goes on unless
    // it went round without looping.
    if (!(record.m_uMode & AU_PATH_MODE_CONTINUOUS)) {
        record.m_eState = AuPathState_Idle;
        return;
    }
    // m_bListDone stays set once the list has gone round. A looping list continues regardless; a
    // non-looping one stops here.
    if (AdvancePlaylist(record)) record.m_bListDone = true;
    if (record.m_bListDone && !record.m_bLoop) {
        record.m_eState = AuPathState_Idle;
        return;
    }
    record.m_pCurrent = &record.m_pItems[record.m_uIndex];
    // If the next item has no vertex, the record stops instead of playing a broken segment.
    if (InitPath(record, record.m_uSegEnd) != AuResultSuccess) record.m_eState = AuPathState_Idle;
}

void CAuPathMgr::MoveUsers(CAuPathRecord& record) {
    for (IAuPathUser* user : record.m_users)
        user->SetPathPosition(record.m_position);
}

void CAuPathMgr::ProcessPathsList(u32 frame) noexcept {
    m_uNow = frame;
    for (CAuPathRecord* record : m_records) {
        if (record->m_eState != AuPathState_Playing) continue;
        const u32 elapsed = frame - record->m_uSegStart;
        // The frame count wraps, so the unsigned difference is read as signed. A segment that
        // starts later, as after a Resume, is skipped and neither moves nor notifies.
        if (static_cast<i32>(elapsed) < 0) continue;
        if (elapsed >= record->m_uSegDuration) {
            // Exactly the target at the segment's end, whatever the rounding of the delta.
            record->m_position = {record->m_target[0], record->m_target[1], record->m_target[2]};
        } else {
            // Example: a segment starting at frame 100 with a duration of 4, seen at frame 102,
            // gives t = 0.5, which is halfway from start to target.
            const f32 t = static_cast<f32>(elapsed) / static_cast<f32>(record->m_uSegDuration);
            record->m_position = {record->m_start[0] + record->m_delta[0] * t,
                                  record->m_start[1] + record->m_delta[1] * t,
                                  record->m_start[2] + record->m_delta[2] * t};
        }
        MoveUsers(*record);
        // The users receive the end point before the next segment is set up, so a zero-length gap
        // is never skipped.
        if (static_cast<i32>(frame - record->m_uSegEnd) >= 0) NextSegment(*record);
    }
}
