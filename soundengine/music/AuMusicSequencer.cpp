/*
 * Runs one play's music clock. Each NextFrame moves the top context through one window scaled by
 * the playback speed, then plays the stingers, posts the music-sync notifications and steps the
 * MIDI router, all with the same window start, before the clock moves on. State changes and
 * stingers wait as scheduled entries on chain items at sync positions: RunDueEntries fires them as
 * windows reach them, Reevaluate places them again when the chain after an item changes, and
 * ClearEntries settles them when an item is cleared. Stinger records form a singly linked list;
 * entries point at them by cookie, checked through ListedStinger before use.
 */
#include "music/AuMusicSequencer.h"

#include "core/AuExternalSources.h"
#include "core/AuOutputTiming.h"
#include "core/AuPlayingMgr.h"
#include "core/AuRegistryMgr.h"
#include "music/AuMusicEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// More sync types than any segment declares for one group.
constexpr u32 kMaxSyncTypes = 16;

} // namespace

CAuMusicSequencer::CAuMusicSequencer(CAuMusicTopCtx* context, const AuMusicPlayParams& params) noexcept
    : m_pContext(context), m_playingID(params.playingID), m_gameObjID(params.gameObjID),
      m_pGameObj(params.pGameObj), m_customWords{params.customWords[0], params.customWords[1],
                                                 params.customWords[2]},
      m_pExternalSources(params.pExternalSources), m_fade(params.fade) {
    if (m_pGameObj) m_pGameObj->AddRef();
    if (m_pExternalSources) m_pExternalSources->AddRef();
    IAuTriggerRegistry* triggers = AuGetTriggerRegistry();
    // The registry is stored only when registration succeeds, so the destructor unregisters only a
    // handler that was registered.
    if (triggers && triggers->RegisterTrigger(this, m_pGameObj) == AuResultSuccess) m_pTriggers = triggers;
}

CAuMusicSequencer::~CAuMusicSequencer() {
    // Unregistering comes first, before the stinger records and the game object it was registered
    // with are let go.
    if (m_pTriggers) m_pTriggers->UnregisterTrigger(this, m_pGameObj);
    ReleaseStingers();
    if (m_pGameObj) m_pGameObj->Release();
    if (m_pExternalSources) m_pExternalSources->Release();
}

f32 CAuMusicSequencer::UsableSpeed(f32 speed) noexcept {
    // NaN, infinite, zero or negative speeds play at 1.0; for example 0.5 stays 0.5 and -2 becomes
    // 1.0.
    return std::isfinite(speed) && speed > 0.0f ? speed : 1.0f;
}

u32 CAuMusicSequencer::FrameStep(u32 frameSamples, f32 speed) noexcept {
    // For example 512 samples at speed 1.5 give 768, and at 0.999 round(511.488) gives 511.
    const f64 step = std::round(static_cast<f64>(frameSamples) * static_cast<f64>(speed));
    // A speed beyond any sensible tempo still advances by a count the clock can hold.
    return step >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(step);
}

void CAuMusicSequencer::NextFrame(u32 frameSamples) noexcept {
    CAuMusicTopCtx* context = m_pContext;
    // The frame holds its own reference so the context outlives everything the window does to it;
    // the release at the end may be the last one.
    context->AddRef();
    if ((context->IsPlaying() || context->IsStopping()) && !context->IsPaused()) {
        // The speed is read again only when stale: on the first frame, after MarkSpeedStale, or
        // after a segment change. With no playing item it stays stale and the previous speed (1.0
        // at first) is used.
        if (!m_bSpeedCurrent) {
            if (CAuMusicChainItem* item = context->PlayingItem()) {
                IAuMusicNode* node = context->ItemNode(item);
                m_fSpeed = UsableSpeed(node ? node->PlaybackSpeed() : 1.0f);
                m_bSpeedCurrent = true;
                // The voices' pitch follows: 1200 x log2(speed) cents.
                context->SetParamValue(AuMusicParam_PlaybackSpeed, m_fSpeed);
            }
        }
        // The clock counts music samples, not output samples: 1024 output samples at speed 2.0
        // play a window of 2048 on the clock.
        const u32 step = FrameStep(frameSamples, m_fSpeed);
        // The window may end this item and start the next: its sync points are still to post.
        CAuMusicChainItem* first = context->PlayingItem();
        context->ProcessWindow(m_uClock, step);
        RunStingers(m_uClock, step);
        NotifyWindow(first, m_uClock, step);
        m_midiRouter.NextFrame(step, m_fSpeed);
        // The clock moves only after every consumer of this window has used the same start.
        m_uClock += step;
        context->OnLastFrame();
        // Taking the flag clears it; a change makes the next frame read the new segment's node
        // speed.
        if (context->TakeSegmentChanged()) m_bSpeedCurrent = false;
    }
    context->EndFramePause();
    // The stopped root is let go; its last release ends the play and this sequencer with it.
    if (context->IsStopped() && m_bHoldsContext) {
        // Cleared before the release so the reference taken by HoldContext is dropped once.
        m_bHoldsContext = false;
        context->Release();
    }
    context->Release();
}

AURESULT CAuMusicSequencer::ScheduleStateChange(AuPendingStateChange* record, u32 lookAhead,
                                                u64 position) noexcept {
    // lookAhead 0 is the playing item, 1 the one after it; a chain shorter than that fails the
    // call.
    CAuMusicChainItem* item = m_pContext->PlayingItem();
    for (u32 i = 0; item && i < lookAhead; ++i)
        item = m_pContext->NextItem(item);
    if (!item) return AuResultFail;
    auto* entry = static_cast<AuMusicScheduledEntry*>(
        AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuMusicScheduledEntry)));
    if (!entry) return AuResultFail;
    *entry = AuMusicScheduledEntry{position, AuMusicScheduledEntry::kStateChange, record, item->pFirstEntry};
    item->pFirstEntry = entry;
    return AuResultSuccess;
}

// Only the playing item's sync types for the group are used, up to 16. The earliest position over
// all types is searched from the clock; when the playing item has none, the next item is searched
// and lookAhead becomes 1. Example: clock 1000, a beat at 1200 and a bar at 1500 give position
// 1200 and a result of 200.
u64 CAuMusicSequencer::TimeToNextStateSync(AuUniqueID groupID, u64& position, u32& lookAhead) noexcept {
    CAuMusicChainItem* item = m_pContext->PlayingItem();
    if (!item) return 0;
    u32 types[kMaxSyncTypes];
    const u32 count = m_pContext->StateSyncTypes(item, groupID, types, kMaxSyncTypes);
    if (count == 0) return 0;
    const auto earliest = [&](CAuMusicChainItem* in, u64& found) {
        bool any = false;
        for (u32 i = 0; i < count; ++i) {
            u64 at = 0;
            if (m_pContext->NextSyncPosition(in, types[i], 0, m_uClock, at) && (!any || at < found)) {
                found = at;
                any = true;
            }
        }
        return any;
    };
    lookAhead = 0;
    if (!earliest(item, position)) {
        CAuMusicChainItem* next = m_pContext->NextItem(item);
        if (!next || !earliest(next, position)) return 0;
        lookAhead = 1;
    }
    // A sync point at or before the clock still sets position but reports no wait.
    return position > m_uClock ? position - m_uClock : 0;
}

void CAuMusicSequencer::RunDueEntries(CAuMusicChainItem& item, u64 start, u32 length) noexcept {
    // A pointer to the link lets due entries be unlinked in place while the rest keep their order.
    AuMusicScheduledEntry** link = &item.pFirstEntry;
    while (AuMusicScheduledEntry* entry = *link) {
        // Anything before the window's end is due, including an entry already behind the window's
        // start, so a late entry still fires.
        if (entry->uTime >= start + length) {
            link = &entry->pNext;
            continue;
        }
        *link = entry->pNext;
        void* cookie = entry->pCookie;
        const u32 kind = entry->uKind;
        // Kind and cookie are copied before the free; the callback never sees the entry.
        AU::MemoryMgr::Free(g_DefaultPoolId, entry);
        if (kind == AuMusicScheduledEntry::kStateChange)
            MusicEngineOnStateSyncReached(static_cast<AuPendingStateChange*>(cookie));
        else if (AuMusicStingerRecord* record = ListedStinger(cookie))
            record->bScheduled = false;
    }
}

// Entries are handled in list order and each is freed after its callback, unlike RunDueEntries.
void CAuMusicSequencer::Reevaluate(AuMusicScheduledEntry* entries) noexcept {
    while (AuMusicScheduledEntry* entry = entries) {
        entries = entry->pNext;
        if (entry->uKind == AuMusicScheduledEntry::kStateChange) {
            MusicEngineOnStateSyncRecheck(static_cast<AuPendingStateChange*>(entry->pCookie));
        } else if (AuMusicStingerRecord* record = ListedStinger(entry->pCookie)) {
            record->bScheduled = false;
            if (record->pContext)
                m_pContext->CancelStinger(*record->pContext,
                                          static_cast<i64>(m_uClock) - static_cast<i64>(record->uTime));
            // Zeroing the trigger ID lifts the repeat block, so the retrigger below is not stopped
            // by this very record.
            record->triggeredID = 0;
            if (record->bRetrigger) TriggerStinger(record->stingerTriggerID, true);
        }
        AU::MemoryMgr::Free(g_DefaultPoolId, entry);
    }
}

// Every entry is settled regardless of its time: held state changes are applied at once.
void CAuMusicSequencer::ClearEntries(AuMusicScheduledEntry* entries) noexcept {
    while (AuMusicScheduledEntry* entry = entries) {
        entries = entry->pNext;
        void* cookie = entry->pCookie;
        const u32 kind = entry->uKind;
        AU::MemoryMgr::Free(g_DefaultPoolId, entry);
        if (kind == AuMusicScheduledEntry::kStateChange)
            MusicEngineOnStateSyncReached(static_cast<AuPendingStateChange*>(cookie));
        else if (AuMusicStingerRecord* record = ListedStinger(cookie))
            record->bScheduled = false;
    }
}

// Only addresses are compared, so a cookie whose record has gone is never read through.
AuMusicStingerRecord* CAuMusicSequencer::ListedStinger(const void* cookie) const noexcept {
    for (AuMusicStingerRecord* record = m_pFirstStinger; record; record = record->pNext)
        if (record == cookie) return record;
    return nullptr;
}

void CAuMusicSequencer::TriggerStinger(AuUniqueID triggerID, bool retrigger) noexcept {
    // A stopped play takes no new stingers: its records are gone already.
    if (m_pContext->IsStopped()) return;
    CAuMusicChainItem* playing = m_pContext->PlayingItem();
    if (!playing) return;
    AuMusicStinger stinger{};
    if (!m_pContext->FindStinger(playing, triggerID, stinger)) return;
    // A record with the same trigger ID blocks it until uTime + uDontRepeat: placed at 48000 with
    // 96000 samples, it blocks until 144000.
    for (const AuMusicStingerRecord* record = m_pFirstStinger; record; record = record->pNext)
        if (record->triggeredID == triggerID && m_uClock < record->uTime + record->uDontRepeat) return;

    u32 length = 0;
    CAuMusicCtx* segment = nullptr;
    // Segment ID 0 makes no context; the record is still placed and still blocks repeats.
    if (stinger.segmentID != 0 && !(segment = m_pContext->CreateStingerContext(stinger.segmentID, length)))
        return;
    CAuMusicChainItem* item = retrigger ? m_pContext->NextItem(playing) : playing;
    u64 position = 0;
    bool found =
        item && m_pContext->NextSyncPosition(item, stinger.uSyncType, stinger.uCueFilter, m_uClock, position);
    bool lookedAhead = false;
    // Only a first trigger with look-ahead 1 falls back to the next segment; a retrigger searched
    // only there already.
    if (!found && !retrigger && stinger.uLookAhead == 1) {
        item = m_pContext->NextItem(playing);
        found = item &&
                m_pContext->NextSyncPosition(item, stinger.uSyncType, stinger.uCueFilter, m_uClock, position);
        lookedAhead = true;
    }
    auto* record = found ? static_cast<AuMusicStingerRecord*>(
                               AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuMusicStingerRecord)))
                         : nullptr;
    auto* entry = record ? static_cast<AuMusicScheduledEntry*>(
                               AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuMusicScheduledEntry)))
                         : nullptr;
    // Any allocation failure keeps nothing: the record is freed and the stinger context just made
    // is released.
    if (!entry) {
        if (record) AU::MemoryMgr::Free(g_DefaultPoolId, record);
        if (segment) segment->Release();
        return;
    }
    // Milliseconds to samples in whole samples per millisecond, as the bank's times are meant.
    const u64 dontRepeat = u64{g_OutputTiming.uSampleRate / 1000} * stinger.uDontRepeatMs;
    *record = AuMusicStingerRecord{m_pFirstStinger,
                                   segment,
                                   stinger.triggerID,
                                   stinger.segmentID,
                                   position,
                                   dontRepeat,
                                   triggerID,
                                   length,
                                   !lookedAhead && !retrigger && stinger.uLookAhead != 0,
                                   true};
    m_pFirstStinger = record;
    *entry = AuMusicScheduledEntry{position, AuMusicScheduledEntry::kStinger, record, item->pFirstEntry};
    item->pFirstEntry = entry;
}

void CAuMusicSequencer::RunStingers(u64 start, u32 length) noexcept {
    const u64 end = start + length;
    for (AuMusicStingerRecord** link = &m_pFirstStinger; AuMusicStingerRecord* record = *link;) {
        // Offsets are relative to the stinger's place: window start 900 with uTime 1000 plays at
        // -100, before its segment begins.
        if (record->pContext)
            m_pContext->ProcessStinger(*record->pContext,
                                       static_cast<i64>(start) - static_cast<i64>(record->uTime), length);
        const bool segmentOver =
            !record->pContext || record->pContext->IsStopped() || end >= record->uTime + record->uLength;
        // A record goes only when no entry waits for it, its don't-repeat window is over and its
        // segment is over (no context, stopped, or the window reached uTime + uLength).
        if (record->bScheduled || end < record->uTime + record->uDontRepeat || !segmentOver) {
            link = &record->pNext;
            continue;
        }
        *link = record->pNext;
        if (record->pContext) record->pContext->Release();
        AU::MemoryMgr::Free(g_DefaultPoolId, record);
    }
}

// Entries still waiting in chain items keep cookies to the freed records; ListedStinger no longer
// finds them, so they are ignored.
void CAuMusicSequencer::ReleaseStingers() noexcept {
    while (AuMusicStingerRecord* record = m_pFirstStinger) {
        m_pFirstStinger = record->pNext;
        if (record->pContext) record->pContext->Release();
        AU::MemoryMgr::Free(g_DefaultPoolId, record);
    }
}

u64 CAuMusicSequencer::CountPoints(i64 from, i64 to, u32 period, u32 offset) noexcept {
    if (period == 0 || to <= from) return 0;
    // The first point at or after from: offset itself when from is at or before it, else rounded
    // up to the next period. From 100 to 1000 with period 480 and offset 0: first is 480, and (999
    // - 480) / 480 + 1 gives 2 points, 480 and 960.
    const i64 first =
        from <= i64{offset} ? i64{offset} : i64{offset} + (from - offset + period - 1) / period * period;
    return first < to ? static_cast<u64>((to - 1 - first) / period) + 1 : 0;
}

void CAuMusicSequencer::NotifyWindow(CAuMusicChainItem* first, u64 start, u32 length) noexcept {
    constexpr u32 kSyncBits = AU_MusicSyncBeat | AU_MusicSyncBar | AU_MusicSyncEntry | AU_MusicSyncExit |
                              AU_MusicSyncGrid | AU_MusicSyncUserCue;
    const u32 wanted = m_pContext->PlayFlags() & kSyncBits;
    // Only a root posts: nothing is posted without requested sync bits, without a playing manager,
    // or for a context with a parent.
    if (!wanted || !g_pPlayingMgr || m_pContext->Parent()) return;
    // Durations are in seconds at the current speed: at 48000 Hz and speed 2 a beat of 24000
    // samples is 0.25 s.
    const f64 perSecond = static_cast<f64>(g_OutputTiming.uSampleRate) * static_cast<f64>(m_fSpeed);
    const auto post = [&](AuCallbackType type, const AuMusicSegmentTimes& segment, const char* cue) {
        AuMusicSyncCallbackInfo info{};
        info.fBeatDuration = static_cast<f32>(segment.time.uBeatDuration / perSecond);
        info.fBarDuration = static_cast<f32>(segment.time.uBarDuration / perSecond);
        info.fGridDuration = static_cast<f32>(segment.time.uGridPeriod / perSecond);
        info.fGridOffset = static_cast<f32>(segment.time.uGridOffset / perSecond);
        info.pszUserCueName = cue;
        g_pPlayingMgr->NotifyMusicSync(m_playingID, type, info);
    };
    // When the item that played at the window's start is gone, the walk starts from the one
    // playing now.
    if (!first || !m_pContext->HoldsItem(first)) first = m_pContext->PlayingItem();
    for (CAuMusicChainItem* item = first; item;) {
        CAuMusicChainItem* next = m_pContext->NextItem(item);
        AuMusicSegmentTimes segment{};
        if (!m_pContext->ItemSegment(item, segment)) {
            item = next;
            continue;
        }
        // w is the window start relative to this segment's entry cue: entry at 10000 and window
        // start 9500 give w = -500 and, for 1024 samples, end = 524.
        const i64 w = static_cast<i64>(start) - static_cast<i64>(segment.uEntryPosition);
        const i64 end = w + length;
        const i64 active = segment.uActiveDuration;
        // The next segment takes over at its entry cue: nothing of this one is posted from there.
        i64 leave = std::numeric_limits<i64>::max();
        AuMusicSegmentTimes following{};
        if (next && m_pContext->ItemSegment(next, following))
            leave = static_cast<i64>(following.uEntryPosition) - static_cast<i64>(segment.uEntryPosition);
        if (wanted & AU_MusicSyncUserCue)
            for (u32 i = 0; i < segment.uNumMarkers; ++i) {
                const i64 at = segment.pMarkers[i].uPosition;
                // Cues at the entry itself or outside the active part are not posted.
                if (at > 0 && at < active && at < leave && at >= w && at < end)
                    post(AU_MusicSyncUserCue, segment, segment.pMarkers[i].pszName);
            }
        // The entry is posted by the window that contains the segment's position 0.
        if ((wanted & AU_MusicSyncEntry) && w <= 0 && end > 0) post(AU_MusicSyncEntry, segment, nullptr);
        // Bars, beats and grid lines of the active part only.
        const i64 from = w > 0 ? w : 0;
        const i64 to = std::min({end, active, leave});
        const struct {
            AuCallbackType type;
            u32 period;
            u32 offset;
        } grids[] = {{AU_MusicSyncBar, segment.time.uBarDuration, 0},
                     {AU_MusicSyncBeat, segment.time.uBeatDuration, 0},
                     {AU_MusicSyncGrid, segment.time.uGridPeriod, segment.time.uGridOffset}};
        for (const auto& grid : grids) {
            if (!(wanted & grid.type)) continue;
            // Counting from the entry cue, a bar at 0 falls in [0, 524): with w = -500 the entry
            // and the first bar come in the same window.
            for (u64 n = CountPoints(from, to, grid.period, grid.offset); n > 0; --n)
                post(grid.type, segment, nullptr);
        }
        // The exit comes with the window that plays the active part's last sample: an exit on the
        // window's end is not left to the next window, by when its item may be gone.
        if ((wanted & AU_MusicSyncExit) && active > w && active <= end && active <= leave)
            post(AU_MusicSyncExit, segment, nullptr);
        // The window ends within this segment: nothing of it reaches the next.
        if (end <= std::min(active + i64{segment.uPostExitDuration}, leave)) break;
        item = next;
    }
}
