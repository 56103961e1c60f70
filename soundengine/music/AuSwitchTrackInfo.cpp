/*
 * Follows one switch track's group for one playing segment and keeps the list of sub-tracks that
 * the group's current value selects. Make allocates the follower from the default pool, subscribes
 * it and has Start read the first value. GameObject finds the play's object from the root
 * sequencer or from the nearest switch context above, and Settle runs Start again once that object
 * becomes known. SetSwitch filters incoming changes, reselects through Select and tells the
 * segment, and Destroy undoes Make's allocation.
 */
#include "music/AuSwitchTrackInfo.h"

#include "core/AuLog.h"
#include "music/AuMusicEngine.h"
#include "music/AuMusicSegmentCtx.h"
#include "music/AuMusicSequencer.h"
#include "music/AuMusicSwitchCtx.h"
#include "parameters/AuStateMgr.h"

#include <AU/MemoryMgr.h>

#include <new>

// No follower is made without switch parameters or without memory. A failed subscription is only
// logged, and the follower is still started and returned.
IAuSwitchTrackFollower* CAuSwitchTrackInfo::Make(CAuSegmentCtx& segment, CAuTrackNode& track) noexcept {
    const AuMusicSwitchTrackParams* params = track.SwitchParams();
    if (!params) return nullptr;
    void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuSwitchTrackInfo));
    if (!block) return nullptr;
    auto* info = new (block) CAuSwitchTrackInfo(segment, track);
    // Without a subscription the track still plays the value it starts with.
    const AURESULT subscribed = info->SubscribeSwitch(params->uGroupID, params->uGroupType);
    if (subscribed != AuResultSuccess)
        AuLog(AuLogLevel::Warning, "music track %u: cannot follow group %u (%u); it keeps its first value",
              track.key, params->uGroupID, subscribed);
    info->Start();
    return info;
}

CAuSwitchTrackInfo::CAuSwitchTrackInfo(CAuSegmentCtx& segment, CAuTrackNode& track) noexcept
    : m_segment(segment), m_track(track) {
    // The track reference taken here is given back in the destructor, after the subscription is
    // dropped and the sub-track buffer is freed.
    m_track.AddRef();
}

CAuSwitchTrackInfo::~CAuSwitchTrackInfo() {
    UnsubscribeSwitch();
    if (m_pSubTracks) AU::MemoryMgr::Free(g_DefaultPoolId, m_pSubTracks);
    m_track.Release();
}

void CAuSwitchTrackInfo::Destroy() noexcept {
    this->~CAuSwitchTrackInfo();
    AU::MemoryMgr::Free(g_DefaultPoolId, this);
}

CAuRegisteredObj* CAuSwitchTrackInfo::GameObject(bool& known) const noexcept {
    // The root sequencer's object comes first. Before a sequencer exists, the parent chain is
    // walked to the first switch context, whose key carries the game object. If neither is found,
    // known is false and the object is null.
    if (const CAuMusicSequencer* sequencer = m_segment.RootSequencer()) {
        known = true;
        return sequencer->GameObj();
    }
    for (const CAuMusicCtx* above = m_segment.Parent(); above; above = above->Parent())
        if (const auto* owner = dynamic_cast<const CAuSwitchCtx*>(above)) {
            known = true;
            return owner->Key().pGameObj;
        }
    known = false;
    return nullptr;
}

void CAuSwitchTrackInfo::Start() noexcept {
    const AuMusicSwitchTrackParams* params = m_track.SwitchParams();
    if (!params) return;
    // m_bObjectKnown records whether an object was found, and Settle checks it later.
    CAuRegisteredObj* gameObj = GameObject(m_bObjectKnown);
    // A state change the music engine holds was heard by the tracks playing when the game set it.
    const u32 value = MusicEngineGroupValue(gameObj, params->uGroupID, params->uGroupType);
    Select(value ? value : params->uDefaultValue);
}

void CAuSwitchTrackInfo::Settle() const noexcept {
    // Once the object is known this returns at once. Until then, each query looks again and
    // restarts when the object appears, which is why the const queries cast away const.
    if (m_bObjectKnown) return;
    bool known = false;
    GameObject(known);
    if (known) const_cast<CAuSwitchTrackInfo*>(this)->Start();
}

u32 CAuSwitchTrackInfo::CurrentValue() const noexcept {
    Settle();
    return m_uValue;
}

u32 CAuSwitchTrackInfo::NumSelected() const noexcept {
    Settle();
    return m_uCount;
}

u32 CAuSwitchTrackInfo::Selected(u32 i) const noexcept {
    // An index past the count gives 0. Unlike NumSelected, this does not Settle first.
    return i < m_uCount ? m_pSubTracks[i] : 0;
}

void CAuSwitchTrackInfo::Select(u32 value) noexcept {
    m_uValue = value;
    // The count restarts at 0, but the buffer is kept for reuse and grows 16 entries at a time.
    // Example: sub-track values {5, 7, 5} and value 5 give sub-tracks 0 and 2 in one 16-entry
    // buffer. Indexes stop at 0xFFFF so that they fit the u16 entries.
    m_uCount = 0;
    const AuMusicSwitchTrackParams* params = m_track.SwitchParams();
    if (!params) return;
    const u32 subTracks = m_track.NumSubTracks();
    for (u32 i = 0; i < params->subTrackValues.Count() && i < subTracks && i <= 0xFFFF; ++i) {
        if (params->subTrackValues[i] != value) continue;
        if (m_uCount == m_uCapacity) {
            void* grown = AU::MemoryMgr::Malloc(g_DefaultPoolId, (m_uCapacity + 16) * sizeof(u16));
            // Without memory the sub-tracks found so far play.
            if (!grown) return;
            for (u32 k = 0; k < m_uCount; ++k)
                static_cast<u16*>(grown)[k] = m_pSubTracks[k];
            if (m_pSubTracks) AU::MemoryMgr::Free(g_DefaultPoolId, m_pSubTracks);
            m_pSubTracks = static_cast<u16*>(grown);
            m_uCapacity += 16;
        }
        m_pSubTracks[m_uCount++] = static_cast<u16>(i);
    }
}

void CAuSwitchTrackInfo::SetSwitch(u32 switchID, const AuRTPCKey& key, const CAuRTPCFilter* filter) noexcept {
    const AuMusicSwitchTrackParams* params = m_track.SwitchParams();
    if (!params) return;
    // Settle runs first so that the comparison below uses the object's value, not a value read
    // before the object was known.
    Settle();
    bool known = false;
    CAuRegisteredObj* gameObj = GameObject(known);
    // A change keyed to another object is taken only for a state group. A change with no object
    // applies unless the filter skips this play's object.
    if (key.pGameObj != gameObj) {
        if (key.pGameObj) {
            // Another object's switch is not this play's; a state belongs to every object.
            if (params->uGroupType != AU_GROUP_TYPE_STATE) return;
        } else if (filter && filter->SkipKey(AuRTPCKey(gameObj))) {
            return;
        }
    }
    // A switch ID of 0 falls back to the track's default. An unchanged value neither reselects nor
    // notifies the segment.
    const u32 value = switchID ? switchID : params->uDefaultValue;
    if (value == m_uValue) return;
    Select(value);
    m_segment.SwitchChange(*this);
}
