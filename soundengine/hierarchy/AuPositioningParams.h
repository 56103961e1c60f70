// The 3D settings a node's positioning block gives, and its paths: the vertices and the playlist
// items that point into them, handed to a path record when an instance plays along them.
#pragma once

#include "core/AuPathMgr.h"
#include "memory/AuArray.h"

#include <AU/AuTypes.h>

struct CAuPositioningParams {
    // Flag bits.
    static constexpr u8 kSpatialisation = 1u << 0;
    static constexpr u8 kBit3 = 1u << 3; // positioning bits, bit 6, when the 3D type is 1
    static constexpr u8 kBit4 = 1u << 4; // positioning bits, bit 7
    static constexpr u8 kBit5 = 1u << 5; // positioning bits, bit 5: the playlist loops

    CAuPositioningParams() = default;
    CAuPositioningParams(const CAuPositioningParams&) = delete;
    CAuPositioningParams& operator=(const CAuPositioningParams&) = delete;
    ~CAuPositioningParams() { ClearPaths(); }

    // Copies the vertices and builds one item per {first vertex, vertex count} pair, each path's
    // last vertex lasting the path end time. 31 (nothing kept) without vertices or items, 52
    // without memory; 2 at the first pair that does not lie within the vertices, the items
    // before it kept and counted.
    AURESULT SetPath(const AuPathVertex* vertices, u32 vertexCount, const u32* pairs, u32 itemCount);
    // The new path end time, written into each path's last vertex; returns the item count.
    u32 SetPathOwner(u32 pathEndMs);
    // Hands the playlist, the path mode and the loop flag to the path record.
    AURESULT SetPathsList(CAuPathRecord* record, const AuPathPlaylistState* saved) const;
    // The paths go, and the places kept in their playlist.
    void ClearPaths();

    // A step-mode playlist's place for a game object (ID 0: the plays without one), so that each
    // play takes the next path. Made on first use, when `fresh` is set and the place is still to
    // be taken from the first play's record; null without memory. [audio thread]
    AuPathPlaylistState* SavedPlaylist(u32 gameObjID, bool& fresh);
    // The first play's record gives the place a fresh one starts from.
    void TakePlace(AuPathPlaylistState& saved, const CAuPathRecord& record) const;
    void ForgetSavedPlaylist(u32 gameObjID);
    void ClearSavedPlaylists();
    u32 NumSavedPlaylists() const { return m_saved.Count(); }

    u32 NumVertices() const { return numVertices; }
    u32 NumItems() const { return numItems; }
    const AuPathVertex* Vertices() const { return pVertices; }
    AuPathItem* Items() const { return pItems; }

    u32 nodeID = 0;
    u8 type3D = 0;
    u32 attenuationID = 0;
    u8 flags = 0;
    u8 pathMode = 0;
    u32 pathEndMs = 0;

private:
    struct SavedPlaylistEntry {
        u32 gameObjID;
        AuPathPlaylistState state; // its played flags from the default pool
    };
    AuArray<SavedPlaylistEntry> m_saved; // by game-object ID
    AuPathVertex* pVertices = nullptr;
    u32 numVertices = 0;
    AuPathItem* pItems = nullptr;
    u32 numItems = 0;
};
