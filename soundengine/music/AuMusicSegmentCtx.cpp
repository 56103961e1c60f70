/*
 * Plays a music segment's tracks through contexts. CAuTrackCtx queues a start action for each clip
 * of its sub-track in a time-ordered list. In each processing window it runs the due actions
 * through the clip starter, queues a stop at each clip's end, and evaluates the clips' automation
 * at the window's end until the clip stops. CAuSegmentCtx queues sub-track starts when it first
 * plays, creates track contexts as those starts fall due, and drives their windows. Its switch
 * tracks are followed by objects from a globally registered maker; on a change it finds a sync
 * point far enough ahead and queues stops and starts there. SetPlaying uses the start offset and
 * look-ahead that ScheduleStart stores, and contexts and queued actions hold references on the
 * nodes and contexts they point to.
 */
#include "music/AuMusicSegmentCtx.h"

#include "hierarchy/AuSourceInfo.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace {

// The object is placement-constructed in pool memory with T{}, so members without initialisers
// start zeroed; null when the pool has no room. FreeAction undoes this: destructor, then free to
// the same pool.
template <class T> T* NewAction() {
    void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(T));
    return block ? new (block) T{} : nullptr;
}

template <class T> void FreeAction(T* action) {
    action->~T();
    AU::MemoryMgr::Free(g_DefaultPoolId, action);
}

void FreeAutomation(AuMusicAutomationEntry* entry) {
    while (entry) {
        // The next link is read before the entry is freed.
        AuMusicAutomationEntry* next = entry->pNext;
        FreeAction(entry);
        entry = next;
    }
}

// A clip action frees the automation entries it still holds.
void FreeClipAction(AuMusicClipAction* action) {
    FreeAutomation(action->pAutomation);
    FreeAction(action);
}

// This counts types 0 to 4, the ones ApplyAutomation handles.
constexpr u32 kAutomationTypes = 5;
// Entries let go of without a last evaluation.
constexpr i64 kNoAutomationPosition = INT64_MIN;

// Inserted after the actions of equal time.
template <class T> void InsertByTime(T*& head, T* action) {
    // Stopping only at a strictly later time keeps actions of equal time in insertion order.
    // Example: inserting 10 into 0, 10, 10 places it after both tens.
    T** link = &head;
    while (*link && (*link)->lTime <= action->lTime)
        link = &(*link)->pNext;
    action->pNext = *link;
    *link = action;
}

// Negative values become 0 and values past u32 become 0xFFFFFFFF.
u32 ClampToU32(i64 value) {
    return value <= 0 ? 0u : value >= 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<u32>(value);
}

} // namespace

CAuTrackCtx::CAuTrackCtx(CAuMusicCtx* parent, CAuTrackNode& node, u32 subTrack,
                         IAuMusicClipStarter& starter) noexcept
    : CAuMusicCtx(parent), m_node(node), m_starter(starter), m_uSubTrack(subTrack) {
    // The node stays referenced for the context's lifetime; the destructor releases it.
    m_node.AddRef();
}

// Queued actions go with the automation they still hold, and so do the active entries.
CAuTrackCtx::~CAuTrackCtx() {
    while (AuMusicClipAction* action = m_pFirstAction) {
        m_pFirstAction = action->pNext;
        FreeClipAction(action);
    }
    FreeAutomation(m_pActiveAutomation);
    m_node.Release();
}

void CAuTrackCtx::SetPlaying() noexcept {
    CAuMusicCtx::SetPlaying();
    // Clips are scheduled only on the first call; later calls do not queue them again.
    if (m_bStarted) return;
    m_bStarted = true;
    ScheduleClips();
}

// Clips of other sub-tracks, clips with no known source and clips already over at the start offset
// are skipped. Streamed sources start early by their look-ahead, except a type-1 stream whose clip
// starts at or after the start offset from source offset 0.
void CAuTrackCtx::ScheduleClips() noexcept {
    const i64 start = m_lStartOffset;
    for (u32 i = 0; i < m_node.NumClips(); ++i) {
        const AuMusicTrackClip& clip = m_node.Clip(i);
        if (clip.uSubTrack != m_uSubTrack) continue;
        const AuSourceInfo* source = m_node.FindSource(clip.sourceID);
        if (!source) continue;
        const i64 playAt = clip.lStart;
        const i64 end = playAt + clip.lDuration;
        if (end <= start) continue;
        // Prefetched data covers a clip that starts from its source's beginning.
        u32 lookAhead = 0;
        if (source->StorageKind() == AuSourceStorage_Streamed &&
            !((source->flags & AU_SOURCE_STREAM_TYPE_1) && start <= playAt && clip.lSourceOffset == 0))
            lookAhead = m_node.SourceLookAhead(*source);
        AuMusicClipAction* action = NewAction<AuMusicClipAction>();
        if (!action) continue;
        action->uKind = AuMusicClipAction::kStartClip;
        action->clip = clip;
        action->uLookAhead = lookAhead;
        // Automation is built for every source except MIDI ones, and its curves are timed from the
        // clip's start even when the clip is joined late.
        if ((source->pluginID & 0xFFFF) != AU_MUSIC_SOURCE_MIDI)
            action->pAutomation = MakeAutomation(i, playAt);
        if (playAt < start) {
            // A clip already under way starts at the start offset, and its source position wraps
            // within the source's duration. A duration of 0 or less counts as 1, which avoids a
            // modulo by zero. Example: offset 100, playAt 1000, start 1500, duration 400 gives 600
            // % 400 = 200.
            const i64 duration = clip.lSourceDuration > 0 ? clip.lSourceDuration : 1;
            i64 offset = (clip.lSourceOffset - playAt + start) % duration;
            // C++ % keeps the sign of the dividend, so a negative remainder is moved into range.
            if (offset < 0) offset += duration;
            action->lTime = start - lookAhead;
            action->uSourceOffset = static_cast<u32>(offset);
            action->uDurationLeft = ClampToU32(end - start);
        } else {
            // The action is due look-ahead early; RunAction adds the look-ahead back when it gives
            // the clip's own start.
            action->lTime = playAt - lookAhead;
            action->uSourceOffset = ClampToU32(clip.lSourceOffset);
            action->uDurationLeft = ClampToU32(clip.lDuration);
        }
        Enqueue(action);
    }
}

void CAuTrackCtx::Enqueue(AuMusicClipAction* action) noexcept {
    InsertByTime(m_pFirstAction, action);
}

// Entries are gathered by type, and each is prepended, so the list comes out in reverse order.
// pSource stays unset until the clip starts.
AuMusicAutomationEntry* CAuTrackCtx::MakeAutomation(u32 clipIndex, i64 playAt) const noexcept {
    AuMusicAutomationEntry* first = nullptr;
    for (u32 type = 0; type < kAutomationTypes; ++type) {
        for (u32 i = 0; i < m_node.NumAutomations(); ++i) {
            const AuMusicClipAutomation& record = m_node.Automation(i);
            // A curve without points has nothing to say.
            if (record.uClipIndex != clipIndex || record.uType != type || record.uNumPoints == 0) continue;
            // Without memory the clip plays without this automation.
            AuMusicAutomationEntry* entry = NewAction<AuMusicAutomationEntry>();
            if (!entry) continue;
            entry->pRecord = &record;
            entry->lPlayAt = playAt;
            entry->pNext = first;
            first = entry;
        }
    }
    return first;
}

void CAuTrackCtx::ApplyAutomation(const AuMusicAutomationEntry& entry, i64 position) noexcept {
    const AuMusicClipAutomation& record = *entry.pRecord;
    // The curve is read at the position relative to the clip's start. Type 0 is applied as value +
    // 1, types 1 and 2 set filter parts 0 and 1, types 3 and 4 set the fade level as is, and any
    // other type does nothing.
    const f32 value = CAuParamCurve::Evaluate(record.pPoints, record.uNumPoints,
                                              static_cast<f32>(position - entry.lPlayAt));
    // One mute level per source and type: the source's own bytes give distinct keys.
    const void* owner = reinterpret_cast<const u8*>(entry.pSource) + record.uType;
    switch (record.uType) {
    case 0:
        entry.pSource->SetFadeLevel(owner, value + 1.0f);
        break;
    case 1:
    case 2:
        entry.pSource->SetFilterPart(record.uType - 1, value);
        break;
    case 3:
    case 4:
        entry.pSource->SetFadeLevel(owner, value);
        break;
    default:
        break;
    }
}

// A null source ends every entry; otherwise only that source's entries end. Unlinking goes through
// the link pointer, so removal needs no previous node. The sentinel position skips the last
// evaluation.
void CAuTrackCtx::EndAutomation(const CAuMusicChild* source, i64 position) noexcept {
    for (AuMusicAutomationEntry** link = &m_pActiveAutomation; *link;) {
        AuMusicAutomationEntry* entry = *link;
        if (source && entry->pSource != source) {
            link = &entry->pNext;
            continue;
        }
        *link = entry->pNext;
        if (position != kNoAutomationPosition) ApplyAutomation(*entry, position);
        FreeAction(entry);
    }
}

void CAuTrackCtx::ProcessWindow(i64 position, u32 length) noexcept {
    // The reference taken here keeps the context alive until the final Release, whatever the
    // actions do to its other references.
    AddRef();
    m_lPosition = position;
    // While stopping, the window is cut at the stop offset, so later actions do not run.
    const u32 n = IsStopping() && StopOffset() != AuMusicNoStopOffset ? StopOffset() : length;
    // A stop queued by a start inside this loop runs in the same window when it is due there, as
    // for a short clip that ends within the window.
    while (m_pFirstAction && m_pFirstAction->lTime < position + n) {
        AuMusicClipAction* action = m_pFirstAction;
        m_pFirstAction = action->pNext;
        RunAction(*action, position, n);
        FreeClipAction(action);
    }
    // The automation stands where the window ends.
    for (const AuMusicAutomationEntry* entry = m_pActiveAutomation; entry; entry = entry->pNext)
        ApplyAutomation(*entry, position + n);
    Release();
}

void CAuTrackCtx::RunAction(AuMusicClipAction& action, i64 windowStart, u32 length) noexcept {
    // t is the action's offset into the window and is negative when the action is late. A stop
    // first ends its automation at the window's end, then terminates the source at t, held at 0.
    const i64 t = action.lTime - windowStart;
    const i64 windowEnd = windowStart + length;
    if (action.uKind == AuMusicClipAction::kStopClip) {
        if (action.bHasAutomation) EndAutomation(action.pSource, windowEnd);
        action.pSource->Terminate(static_cast<u32>(t < 0 ? 0 : t));
        return;
    }
    // Where the clip itself begins in the window: its look-ahead is streamed before it.
    CAuMusicChild* source = m_starter.StartClip(*this, m_node, action.clip, action.uSourceOffset,
                                                static_cast<i32>(t + action.uLookAhead));
    // When no source started, the automation goes with the action in FreeClipAction.
    if (!source) return;
    // A clip started while the context is stopping ends at the stop offset, and its automation is
    // applied once and freed.
    if (IsStopping()) {
        source->Terminate(StopOffset());
        while (AuMusicAutomationEntry* entry = action.pAutomation) {
            action.pAutomation = entry->pNext;
            entry->pSource = source;
            ApplyAutomation(*entry, windowEnd);
            FreeAction(entry);
        }
        return;
    }
    AuMusicClipAction* stop = NewAction<AuMusicClipAction>();
    if (!stop) {
        // Without a stop action nothing would end the clip later, so it is ended at once.
        source->Terminate(0);
        return;
    }
    stop->uKind = AuMusicClipAction::kStopClip;
    // The stop falls at the clip's end in track time, with no look-ahead.
    stop->lTime = i64{action.clip.lStart} + action.clip.lDuration;
    stop->pSource = source;
    stop->bHasAutomation = action.pAutomation != nullptr;
    auto* instance = dynamic_cast<CAuMusicPlaybackInstance*>(source);
    // The entries move from the action to the active list, which leaves action.pAutomation empty,
    // so FreeClipAction does not free them.
    while (AuMusicAutomationEntry* entry = action.pAutomation) {
        action.pAutomation = entry->pNext;
        entry->pSource = source;
        // A fade-out automation plays the clip out past its stop.
        if (entry->pRecord->uType == 4 && instance)
            instance->SetMusicFlags(instance->MusicFlags() | CAuMusicPlaybackInstance::kFadeOutAutomation);
        if (entry->pRecord->uType == 3 && instance) instance->AlignStartToFrame();
        entry->pNext = m_pActiveAutomation;
        m_pActiveAutomation = entry;
    }
    Enqueue(stop);
}

// Only stop actions for this source are removed; start actions stay. Its automation ends without a
// last evaluation.
void CAuTrackCtx::DropQueuedActions(CAuMusicChild* source) noexcept {
    for (AuMusicClipAction** link = &m_pFirstAction; *link;) {
        AuMusicClipAction* action = *link;
        if (action->uKind == AuMusicClipAction::kStopClip && action->pSource == source) {
            *link = action->pNext;
            FreeClipAction(action);
        } else {
            link = &action->pNext;
        }
    }
    EndAutomation(source, kNoAutomationPosition);
}

// Returns false while stopping or stopped, or when the clip has ended by the position one
// look-ahead past the last window start. Example: lStart 1000, offset 50, position 1300, source
// duration 200 give (50 + 300) % 200 = 150.
bool CAuTrackCtx::VirtualReturnPosition(CAuMusicPlaybackInstance* instance, u32 lookAhead,
                                        u32& sourcePosition) noexcept {
    if (IsStopping() || IsStopped()) return false;
    const AuMusicTrackClip& clip = instance->Clip();
    const i64 position = m_lPosition + lookAhead;
    if (position >= i64{clip.lStart} + clip.lDuration) return false;
    const i64 duration = clip.lSourceDuration > 0 ? clip.lSourceDuration : 1;
    i64 offset = (clip.lSourceOffset + position - clip.lStart) % duration;
    if (offset < 0) offset += duration;
    sourcePosition = static_cast<u32>(offset);
    return true;
}

namespace {

// Release on store with acquire on load. Segment constructors read the maker once, so segments
// made before it is set have no followers.
std::atomic<AuSwitchFollowerMaker> g_switchFollowerMaker{nullptr};

// A change searches again from later at most this often before it gives up.
constexpr u32 kSwitchSearches = 64;

} // namespace

void AuSetSwitchFollowerMaker(AuSwitchFollowerMaker maker) noexcept {
    g_switchFollowerMaker.store(maker, std::memory_order_release);
}

AuSwitchFollowerMaker AuGetSwitchFollowerMaker() noexcept {
    return g_switchFollowerMaker.load(std::memory_order_acquire);
}

CAuSegmentCtx::CAuSegmentCtx(CAuMusicCtx* parent, CAuSegmentNode& node, IAuMusicClipStarter& starter) noexcept
    : CAuMusicCtx(parent), m_node(node), m_starter(starter) {
    m_node.AddRef();
    AuSwitchFollowerMaker maker = AuGetSwitchFollowerMaker();
    if (!maker) return;
    // Followers are chained in child order through a pointer to the tail's link.
    IAuSwitchTrackFollower** link = &m_pFollowers;
    for (u32 i = 0; i < m_node.GetChildCount(); ++i) {
        auto* track = dynamic_cast<CAuTrackNode*>(m_node.Child(i));
        if (!track || track->TrackType() != AU_MUSIC_TRACK_SWITCH) continue;
        // Without one the track stays silent in this segment.
        if (IAuSwitchTrackFollower* follower = maker(*this, *track)) {
            *link = follower;
            link = &follower->pNextFollower;
        }
    }
}

CAuSegmentCtx::~CAuSegmentCtx() {
    // Queued actions are cleared first, before the followers they may point to are destroyed.
    m_actions.Clear();
    while (IAuSwitchTrackFollower* follower = m_pFollowers) {
        m_pFollowers = follower->pNextFollower;
        follower->Destroy();
    }
    m_node.Release();
}

i64 CAuSegmentCtx::PreEntryDuration() const {
    // The first marker's position, or 0 without markers, is added to segment offsets to give track
    // positions.
    return m_node.NumMarkers() ? m_node.Marker(0).lPosition : 0;
}

AuMusicSegmentAction* CAuSegmentCtx::NewAction(u8 kind, i64 time) noexcept {
    AuMusicSegmentAction* action = CAuTimedList<AuMusicSegmentAction>::New();
    if (!action) return nullptr;
    action->uKind = kind;
    action->lTime = time;
    return action;
}

void CAuSegmentCtx::SetPlaying() noexcept {
    CAuMusicCtx::SetPlaying();
    if (m_bScheduled) return;
    m_bScheduled = true;
    // The tracks start their look-ahead early, so that streamed clips are heard from s on.
    const i64 at = m_lStartOffset - m_uLookAhead;
    m_lNow = at;
    const auto start = [&](CAuTrackNode* track, u32 subTrack) {
        // Without memory the sub-track stays silent for this play.
        if (AuMusicSegmentAction* action = NewAction(AuMusicSegmentAction::kStartSubTrack, at)) {
            track->AddRef();
            action->pTrack = track;
            action->uSubTrack = subTrack;
            action->lSourceOffset = m_lStartOffset;
            m_actions.Insert(action);
        }
    };
    for (u32 i = 0; i < m_node.GetChildCount(); ++i) {
        auto* track = dynamic_cast<CAuTrackNode*>(m_node.Child(i));
        if (!track) continue;
        // Each ordinary track starts the one sub-track it chooses. A switch track starts every
        // sub-track its follower selects, and a refresh records the follower's value and count at
        // that time.
        if (track->TrackType() != AU_MUSIC_TRACK_SWITCH) {
            start(track, track->ChooseSubTrack());
            continue;
        }
        for (IAuSwitchTrackFollower* follower = m_pFollowers; follower; follower = follower->pNextFollower) {
            if (&follower->Track() != track) continue;
            for (u32 k = 0; k < follower->NumSelected(); ++k)
                start(track, follower->Selected(k));
            if (AuMusicSegmentAction* refresh = NewAction(AuMusicSegmentAction::kRefresh, at)) {
                refresh->pFollower = follower;
                refresh->uValue = follower->CurrentValue();
                refresh->uNumSubTracks = follower->NumSelected();
                m_actions.Insert(refresh);
            }
        }
    }
}

// The segment's look-ahead is the largest any track needs at the entry-relative start. Example:
// tracks needing 0, 480 and 1200 give 1200.
u32 CAuSegmentCtx::ScheduleStart(i64 startOffset) noexcept {
    m_lStartOffset = startOffset;
    const i64 position = PreEntryDuration() + startOffset;
    u32 lookAhead = 0;
    for (u32 i = 0; i < m_node.GetChildCount(); ++i)
        if (auto* track = dynamic_cast<CAuTrackNode*>(m_node.Child(i)))
            lookAhead = std::max(lookAhead, track->LookAheadNeeded(position));
    m_uLookAhead = lookAhead;
    return lookAhead;
}

// Only idle or playing contexts count, so a sub-track still stopping does not stop a new context
// from starting for it.
CAuTrackCtx* CAuSegmentCtx::FindTrack(const CAuTrackNode& track, u32 subTrack) const noexcept {
    for (CAuMusicChild* child = FirstChild(); child; child = child->pNextSibling) {
        auto* context = dynamic_cast<CAuTrackCtx*>(child);
        if (context && &context->Node() == &track && context->SubTrack() == subTrack &&
            (context->IsIdle() || context->IsPlaying()))
            return context;
    }
    return nullptr;
}

void CAuSegmentCtx::StartSubTrack(const AuMusicSegmentAction& action) noexcept {
    // A sub-track that already has a context is not started twice.
    if (FindTrack(*action.pTrack, action.uSubTrack)) return;
    auto* track = AuMusicNew<CAuTrackCtx>(this, *action.pTrack, action.uSubTrack, m_starter);
    if (!track) return;
    track->AddRef();
    // The segment holds this reference until the track has stopped (ReleaseStoppedTracks).
    track->bHeldBySegment = true;
    track->SetStartOffset(PreEntryDuration() + action.lSourceOffset);
    track->PlayWithFade(action.fade);
    // A sub-track started while the segment stops is stopped at once at the same offset.
    if (IsStopping()) track->OnStopped(StopOffset());
}

void CAuSegmentCtx::RunAction(const AuMusicSegmentAction& action, i64 windowStart) noexcept {
    switch (action.uKind) {
    case AuMusicSegmentAction::kStartSubTrack:
        StartSubTrack(action);
        break;
    case AuMusicSegmentAction::kStopTrack: {
        // A late stop action is applied at offset 0.
        const i64 offset = action.lTime - windowStart;
        action.pTrackCtx->StopWithFade(action.fade, static_cast<u32>(offset > 0 ? offset : 0));
        break;
    }
    default:
        // A refresh marks where the follower's selection took effect: nothing to run.
        break;
    }
}

void CAuSegmentCtx::ProcessWindow(i64 start, u32 length) noexcept {
    AddRef();
    const u32 n = IsStopping() && StopOffset() != AuMusicNoStopOffset ? StopOffset() : length;
    AuMusicSegmentAction* action = nullptr;
    // Due actions run before the tracks process, so a sub-track started here plays in this same
    // window.
    while (m_actions.TakeFirst(start, n, action) == AuResultDataReady) {
        RunAction(*action, start);
        CAuTimedList<AuMusicSegmentAction>::Free(action);
    }
    const i64 position = PreEntryDuration() + start;
    ForEachChild([position, n](CAuMusicChild& child) {
        auto* track = dynamic_cast<CAuTrackCtx*>(&child);
        if (track && (track->IsPlaying() || track->IsStopping()) && !track->IsPaused())
            track->ProcessWindow(position, n);
    });
    // m_lNow moves to the window's end, which is where SwitchChange measures from.
    m_lNow = start + n;
    ReleaseStoppedTracks();
    Release();
}

void CAuSegmentCtx::SwitchChange(IAuSwitchTrackFollower& follower) noexcept {
    const AuMusicSwitchTrackParams* params = follower.Track().SwitchParams();
    // Changes with sync type 8, or arriving while stopping or stopped, are not applied here.
    if (!params || params->uSyncType == 8 || IsStopping() || IsStopped()) return;
    const i64 now = m_lNow;
    // The search starts late enough for the fade-out to begin no earlier than now. Example:
    // fade-out offset 0 with a fade of 1000 samples gives lead -1000, so the search starts from
    // now + 1000. The fade-in offset is read as a signed 32-bit value.
    const i64 lead = i64{params->uFadeOutOffset} - AuMusicMsToSamplesU32(params->uFadeOutMs);
    const i64 fadeIn = static_cast<i32>(params->uFadeInOffset);
    i64 from = std::max(now - lead, now);
    for (u32 i = 0; i < kSwitchSearches; ++i) {
        i64 p = 0;
        if (!m_node.GetSyncPosition(from, params->uSyncType, params->uCueFilter, false, p)) return;
        // The look-ahead of the sub-tracks that must start.
        i64 lookAhead = 0;
        for (u32 k = 0; k < follower.NumSelected(); ++k)
            if (!FindTrack(follower.Track(), follower.Selected(k)))
                lookAhead = std::max<i64>(lookAhead, follower.Track().LookAheadNeeded(PreEntryDuration() + p,
                                                                                      follower.Selected(k)));
        // A sync point is accepted once the new sub-tracks' start, less their look-ahead, is not
        // in the past; otherwise the search resumes from the earliest acceptable point. Example:
        // now 0, look-ahead 2000, fade-in 0 and p 1500 give a search from 2000. After 64 searches,
        // or without a sync position, the change is dropped.
        if (now + lookAhead - fadeIn <= p) {
            ApplySwitchChange(follower, p, lookAhead);
            return;
        }
        from = now + lookAhead - fadeIn;
    }
}

// Requires the track's switch parameters, which SwitchChange has checked. Stops fall at p plus the
// fade-out offset minus the fade-out length; starts at p plus the fade-in offset minus the
// look-ahead.
void CAuSegmentCtx::ApplySwitchChange(IAuSwitchTrackFollower& follower, i64 p, i64 lookAhead) noexcept {
    CAuTrackNode& track = follower.Track();
    const AuMusicSwitchTrackParams& params = *track.SwitchParams();
    const i64 stopAt = p + i64{params.uFadeOutOffset} - AuMusicMsToSamplesU32(params.uFadeOutMs);
    const i64 startAt = p + static_cast<i32>(params.uFadeInOffset) - lookAhead;
    const auto selected = [&follower](u32 subTrack) {
        for (u32 k = 0; k < follower.NumSelected(); ++k)
            if (follower.Selected(k) == subTrack) return true;
        return false;
    };
    // What an earlier change queued from here on is overridden.
    m_actions.Remove(AuMusicSegmentAction::kStartSubTrack, &track,
                     [startAt](const AuMusicSegmentAction& action) { return action.lTime >= startAt; });
    ForEachChild([&](CAuMusicChild& child) {
        auto* context = dynamic_cast<CAuTrackCtx*>(&child);
        if (!context || &context->Node() != &track) return;
        m_actions.Remove(AuMusicSegmentAction::kStopTrack, context,
                         [stopAt](const AuMusicSegmentAction& action) { return action.lTime >= stopAt; });
        // Contexts that are selected keep playing. Those already stopping are left as they are;
        // the rest stop at stopAt with the fade-out.
        if (!(context->IsIdle() || context->IsPlaying()) || selected(context->SubTrack())) return;
        if (AuMusicSegmentAction* stop = NewAction(AuMusicSegmentAction::kStopTrack, stopAt)) {
            stop->fade = {static_cast<i32>(params.uFadeOutMs),
                          static_cast<AuCurveInterpolation>(params.uFadeOutCurve), 0};
            context->AddRef();
            stop->pTrackCtx = context;
            m_actions.Insert(stop);
        }
    });
    for (u32 k = 0; k < follower.NumSelected(); ++k) {
        const u32 subTrack = follower.Selected(k);
        // Only selected sub-tracks without a live context get a start.
        if (FindTrack(track, subTrack)) continue;
        if (AuMusicSegmentAction* start = NewAction(AuMusicSegmentAction::kStartSubTrack, startAt)) {
            start->fade = {static_cast<i32>(params.uFadeInMs),
                           static_cast<AuCurveInterpolation>(params.uFadeInCurve), 0};
            track.AddRef();
            start->pTrack = &track;
            start->uSubTrack = subTrack;
            // The sub-track is heard from the fade-in offset on; its look-ahead streams before.
            start->lSourceOffset = startAt + lookAhead;
            m_actions.Insert(start);
        }
    }
    // The refresh at p replaces any queued for this follower at or after it.
    m_actions.Remove(AuMusicSegmentAction::kRefresh, &follower,
                     [p](const AuMusicSegmentAction& action) { return action.lTime >= p; });
    if (AuMusicSegmentAction* refresh = NewAction(AuMusicSegmentAction::kRefresh, p)) {
        refresh->pFollower = &follower;
        refresh->uValue = follower.CurrentValue();
        refresh->uNumSubTracks = follower.NumSelected();
        m_actions.Insert(refresh);
    }
}

void CAuSegmentCtx::SetStopped() noexcept {
    CAuMusicCtx::SetStopped();
    // Nothing queued runs any more; a stop action's hold on its track context goes with it.
    m_actions.Clear();
    // Contexts that have stopped by now lose the segment's hold.
    ReleaseStoppedTracks();
}

void CAuSegmentCtx::ReleaseStoppedTracks() noexcept {
    ForEachChild([](CAuMusicChild& child) {
        auto* track = dynamic_cast<CAuTrackCtx*>(&child);
        // Clearing bHeldBySegment makes sure each context is released only once.
        if (!track || !track->bHeldBySegment || !track->IsStopped()) return;
        track->bHeldBySegment = false;
        track->Release();
    });
}
