/*
 * Keeps the paths of a positioning block and the per-game-object playlist places that step through
 * them. SetPath copies the vertices into the default pool and builds items that point into that
 * copy, then SetPathOwner stamps the path end time into each path's last vertex. SetPathsList
 * hands the items, path mode and loop flag to the path manager. The saved places live in m_saved,
 * sorted by game-object ID, each owning one played byte per item, so ClearPaths frees them with
 * the items they index.
 */
#include "hierarchy/AuPositioningParams.h"

#include "core/AuEngineManagers.h"

#include <AU/MemoryMgr.h>

#include <cstring>

AURESULT CAuPositioningParams::SetPath(const AuPathVertex* vertices, u32 vertexCount, const u32* pairs,
                                       u32 itemCount) {
    // Clearing first means an invalid call leaves no old paths behind and nothing new.
    ClearPaths();
    if (!vertices || !vertexCount || !pairs || !itemCount) return AuResultInvalidParameter;
    // Sizes are taken in 64 bits so that a count whose bytes exceed what the allocator's u32 can
    // carry is refused rather than wrapped.
    const u64 vertexBytes = u64{vertexCount} * sizeof(AuPathVertex);
    const u64 itemBytes = u64{itemCount} * sizeof(AuPathItem);
    if (vertexBytes > UINT32_MAX || itemBytes > UINT32_MAX) return AuResultNoMemory;
    pVertices =
        static_cast<AuPathVertex*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, static_cast<u32>(vertexBytes)));
    if (!pVertices) return AuResultNoMemory;
    memcpy(pVertices, vertices, vertexBytes);
    numVertices = vertexCount;
    pItems = static_cast<AuPathItem*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, static_cast<u32>(itemBytes)));
    if (!pItems) {
        // The vertices just copied go too, so no half-built path set stays.
        ClearPaths();
        return AuResultNoMemory;
    }
    AURESULT result = AuResultSuccess;
    for (u32 i = 0; i < itemCount; ++i) {
        const u32 first = pairs[2 * i];
        const u32 count = pairs[2 * i + 1];
        // A path must lie within the vertices, or its last vertex would be written past them.
        if (first >= vertexCount || count > vertexCount - first) {
            result = AuResultFail;
            break;
        }
        // Each item points into the node's own copy, not the caller's array; numItems counts only
        // the pairs accepted so far.
        pItems[numItems++] = AuPathItem{&pVertices[first], count, {0.0f, 0.0f, 0.0f}};
    }
    // Also runs after a bad pair, so the items kept before it still get the end time.
    SetPathOwner(pathEndMs);
    return result;
}

u32 CAuPositioningParams::SetPathOwner(u32 pathEndMs_) {
    pathEndMs = pathEndMs_;
    for (u32 i = 0; i < numItems; ++i)
        if (pItems[i].vertexCount) pItems[i].pFirst[pItems[i].vertexCount - 1].durationMs = pathEndMs;
    return numItems;
}

AURESULT CAuPositioningParams::SetPathsList(CAuPathRecord* record, const AuPathPlaylistState* saved) const {
    if (!g_pPathMgr || !record) return AuResultFail;
    return g_pPathMgr->SetPathsList(record, pItems, numItems, pathMode, (flags & kBit5) != 0, saved);
}

void CAuPositioningParams::ClearPaths() {
    if (pVertices) AU::MemoryMgr::Free(g_DefaultPoolId, pVertices);
    if (pItems) AU::MemoryMgr::Free(g_DefaultPoolId, pItems);
    pVertices = nullptr;
    pItems = nullptr;
    numVertices = numItems = 0;
    // The places were taken in the playlist that goes.
    ClearSavedPlaylists();
}

AuPathPlaylistState* CAuPositioningParams::SavedPlaylist(u32 gameObjID, bool& fresh) {
    fresh = false;
    if (numItems == 0) return nullptr;
    // The lower bound keeps the list sorted: with IDs {3, 9}, asking for 5 gives 1, where it is
    // inserted.
    const auto before = [](const SavedPlaylistEntry& entry, u32 id) { return entry.gameObjID < id; };
    const u32 at = m_saved.LowerBound(gameObjID, before);
    if (at < m_saved.Count() && m_saved[at].gameObjID == gameObjID) return &m_saved[at].state;
    // One zeroed byte per item: no path played yet.
    auto* played = static_cast<u8*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, numItems));
    if (!played) return nullptr;
    memset(played, 0, numItems);
    if (!m_saved.Insert(at, SavedPlaylistEntry{gameObjID, AuPathPlaylistState{played, 0}})) {
        AU::MemoryMgr::Free(g_DefaultPoolId, played);
        return nullptr;
    }
    fresh = true;
    return &m_saved[at].state;
}

void CAuPositioningParams::TakePlace(AuPathPlaylistState& saved, const CAuPathRecord& record) const {
    for (u32 i = 0; i < numItems; ++i)
        saved.pPlayed[i] = record.Played(static_cast<u16>(i)) ? 1 : 0;
    saved.index = record.CurrentIndex();
}

void CAuPositioningParams::ForgetSavedPlaylist(u32 gameObjID) {
    const u32 at = m_saved.IndexOf(
        [gameObjID](const SavedPlaylistEntry& entry) { return entry.gameObjID == gameObjID; });
    if (at == m_saved.Count()) return;
    AU::MemoryMgr::Free(g_DefaultPoolId, m_saved[at].state.pPlayed);
    // The ordered erase keeps the sort that SavedPlaylist's lower bound needs.
    m_saved.EraseOrdered(at);
}

void CAuPositioningParams::ClearSavedPlaylists() {
    for (SavedPlaylistEntry& entry : m_saved)
        AU::MemoryMgr::Free(g_DefaultPoolId, entry.state.pPlayed);
    m_saved.Term();
}
