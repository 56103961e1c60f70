/*
 * Plays a chain of music segment items laid out on one timeline. Each AuMusicChainItem holds a
 * counted segment context, its markers counted from the entry cue, a pending start and stop with
 * their fades, and its scheduled entries. CAuMusicChainCtx appends items and computes where the
 * chain enters and how much look-ahead that needs. For each audio window it turns the clock
 * position into chain-local and then item-relative positions, starts, cancels or stops each item's
 * segment, lets the segment render, and runs the sequencer's due entries. AuMusicCursor walks down
 * nested chains to a single item to answer sync-position queries.
 */
#include "music/AuMusicChainBase.h"

#include "core/AuLog.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "music/AuMusicEngine.h"
#include "music/AuMusicSegmentCtx.h"
#include "music/AuMusicSequencer.h"

#include <algorithm>
#include <cmath>
#include <new>

// Rounds a sample count to milliseconds at the output sample rate and clamps the result into i32.
// At 48000 Hz, 24000 samples give 500, and 36 samples give 1 (0.75 rounds up).
i32 AuMusicSamplesToMs(i64 samples) {
    const f64 ms =
        std::round(static_cast<f64>(samples) * 1000.0 / static_cast<f64>(g_OutputTiming.uSampleRate));
    return ms >= 2147483647.0 ? 2147483647 : ms <= -2147483648.0 ? -2147483647 - 1 : static_cast<i32>(ms);
}

namespace {

// Frees every entry of a pNext-linked list to the default pool without running any of them; this
// is the fallback when no sequencer takes the entries.
void FreeEntries(AuMusicScheduledEntry* entries) {
    while (AuMusicScheduledEntry* entry = entries) {
        entries = entry->pNext;
        AU::MemoryMgr::Free(g_DefaultPoolId, entry);
    }
}

} // namespace

// The linear stop curve is set before the null check, so a silent item (no segment) has it too.
// Markers before the entry cue are dropped and the rest are stored relative to it: with the cue at
// 1000, a marker at 1500 is kept as 500 and one at 800 is skipped.
AuMusicChainItem::AuMusicChainItem(CAuSegmentCtx* segment) noexcept : pSegment(segment) {
    stopFade.eCurve = AuCurveInterpolation_Linear;
    if (!segment) return;
    segment->AddRef();
    CAuSegmentNode& node = segment->Node();
    segmentID = node.key;
    const i64 entry = node.EntryCue();
    for (u32 i = 0; i < node.NumMarkers(); ++i) {
        const AuMusicSegmentMarker& marker = node.Marker(i);
        // Without memory the notifications miss the user cues; the music still plays.
        if (marker.lPosition >= entry)
            markers.AddLast(AuMusicMarker{static_cast<u32>(marker.lPosition - entry), marker.pszName});
    }
}

AuMusicChainItem::~AuMusicChainItem() {
    // The chain clears its items before they go; what is left belongs to nobody.
    FreeEntries(pFirstEntry);
    pFirstEntry = nullptr;
    // Gives back the reference the constructor took.
    if (pSegment) pSegment->Release();
    markers.Term();
}

CAuSegmentNode* AuMusicChainItem::SegmentNode() const {
    return pSegment ? &pSegment->Node() : nullptr;
}

// Resets startFade, so a SetStartFade made before this call is lost; set the fade afterwards. The
// return value equals entry minus lStartPosition. Example: entry 1000, startOffset 800, look-ahead
// 100 gives lStartPosition 700 and a return of 300.
i64 AuMusicChainItem::ScheduleStart(i64 entry, i64 startOffset) noexcept {
    uFlags |= kStartPending;
    startFade = {};
    if (!pSegment) {
        lStartPosition = entry;
        return 0;
    }
    const i64 lookAhead = pSegment->ScheduleStart(startOffset);
    lStartPosition = startOffset - lookAhead;
    return lookAhead + entry - startOffset;
}

void AuMusicChainItem::SetStartFade(const AuMusicFade& fade) noexcept {
    startFade = fade;
    uFlags |= kStartPending;
}

// A stop requested before the item starts is moved to the start, and the fade is shortened by the
// gap. At 48000 Hz, start 48000 and stop 24000 give a 500 ms gap: an 800 ms fade becomes 300, and
// a 400 ms fade becomes 0.
void AuMusicChainItem::SetStop(i64 position, const AuMusicFade& fade) noexcept {
    stopFade = fade;
    if (position < lStartPosition) {
        const i32 shorter = AuMusicSamplesToMs(lStartPosition - position);
        stopFade.lTimeMs = stopFade.lTimeMs > shorter ? stopFade.lTimeMs - shorter : 0;
        position = lStartPosition;
    }
    lStopPosition = position;
    uFlags |= kStopPending;
}

// The fade lasts as long as the segment has played so far (position minus the segment's
// StartOffset), so a cancel made soon after the start fades quickly. The kCancelled flag is set
// even on a silent item.
void AuMusicChainItem::Cancel(i64 position) noexcept {
    uFlags |= kCancelled;
    if (!pSegment) return;
    const i64 played = position - pSegment->StartOffset();
    pSegment->StopWithFade({played > 0 ? AuMusicSamplesToMs(played) : 0, AuCurveInterpolation_Linear, 0},
                           AuMusicNoStopOffset);
}

// A segment that is missing, not playing, or already cancelled has nothing left to fade, so the
// item is cleared outright.
void AuMusicChainItem::CancelAt(i64 position, CAuMusicSequencer* sequencer) noexcept {
    if (!pSegment || !pSegment->IsPlaying() || (uFlags & kCancelled))
        Clear(sequencer);
    else
        Cancel(position);
}

// Only the start and stop pending flags are cleared; kCancelled stays. pSegment is nulled before
// OnStopped runs, so the item no longer points at the segment while it ends.
void AuMusicChainItem::Clear(CAuMusicSequencer* sequencer) noexcept {
    uFlags &= static_cast<u8>(~(kStartPending | kStopPending));
    AuMusicScheduledEntry* entries = pFirstEntry;
    pFirstEntry = nullptr;
    if (sequencer)
        sequencer->ClearEntries(entries);
    else
        FreeEntries(entries);
    CAuSegmentCtx* segment = pSegment;
    if (!segment) return;
    pSegment = nullptr;
    // Nobody plays its windows any more: one that is not ending already ends now.
    if (!segment->IsStopping() && !segment->IsStopped()) segment->OnStopped(0);
    segment->Release();
}

// Moves the entries later than `from`, plus stingers at exactly `from`, onto the front of `list`,
// which reverses their order; the rest stay. The walk goes link by link, so it needs no previous
// pointer.
void AuMusicChainItem::TakeOutEntries(u64 from, AuMusicScheduledEntry*& list) noexcept {
    for (AuMusicScheduledEntry** link = &pFirstEntry; *link;) {
        AuMusicScheduledEntry* entry = *link;
        if (entry->uTime > from ||
            (entry->uTime == from && entry->uKind == AuMusicScheduledEntry::kStinger)) {
            *link = entry->pNext;
            entry->pNext = list;
            list = entry;
        } else {
            link = &entry->pNext;
        }
    }
}

CAuMusicChainCtx::CAuMusicChainCtx(CAuMusicCtx* parent, IAuMusicNode* node) noexcept
    : CAuMusicTopCtx(parent, node) {}

// Items are destroyed here without OnItemRemoved or Clear, so their entries are freed directly and
// never reach the sequencer.
CAuMusicChainCtx::~CAuMusicChainCtx() {
    while (AuMusicChainItem* item = m_pFirst) {
        m_pFirst = item->pNext;
        item->~AuMusicChainItem();
        AU::MemoryMgr::Free(g_DefaultPoolId, item);
    }
}

// Returns null without memory, leaving the chain unchanged.
AuMusicChainItem* CAuMusicChainCtx::AppendItem(i64 time, CAuSegmentCtx* segment) noexcept {
    void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuMusicChainItem));
    if (!block) return nullptr;
    auto* item = new (block) AuMusicChainItem(segment);
    item->lTime = time;
    (m_pLast ? m_pLast->pNext : m_pFirst) = item;
    m_pLast = item;
    return item;
}

// The caller must already have unlinked the item. Clear hands its entries to the sequencer and
// ends its segment before the item is destroyed.
void CAuMusicChainCtx::FreeItem(AuMusicChainItem* item) noexcept {
    OnItemRemoved(*item);
    item->Clear(Sequencer());
    item->~AuMusicChainItem();
    AU::MemoryMgr::Free(g_DefaultPoolId, item);
}

void CAuMusicChainCtx::ClearItems() noexcept {
    while (AuMusicChainItem* item = m_pFirst) {
        m_pFirst = item->pNext;
        // m_pLast is reset before FreeItem, so the chain is consistent during OnItemRemoved.
        if (!m_pFirst) m_pLast = nullptr;
        FreeItem(item);
    }
}

AuMusicScheduledEntry* CAuMusicChainCtx::TakeOutEntries(u64 from) noexcept {
    AuMusicScheduledEntry* list = nullptr;
    for (AuMusicChainItem* item = m_pFirst; item; item = item->pNext)
        item->TakeOutEntries(from, list);
    return list;
}

// Adds the origin of every chain among the ancestors; contexts of other kinds are skipped.
// Example: own origin 100, a non-chain parent, then a chain grandparent at 2000 give 2100.
i64 CAuMusicChainCtx::ClockOrigin() const noexcept {
    i64 origin = m_lOrigin;
    for (CAuMusicCtx* parent = Parent(); parent; parent = parent->Parent())
        if (auto* chain = dynamic_cast<CAuMusicChainCtx*>(parent)) origin += chain->m_lOrigin;
    return origin;
}

// The latest item that has started wins over the earliest item still waiting. Items with no
// segment or a stopped segment are never returned, so a chain holding only silent items returns
// null.
AuMusicChainItem* CAuMusicChainCtx::CurrentItem() const noexcept {
    AuMusicChainItem* started = nullptr;
    AuMusicChainItem* waiting = nullptr;
    for (AuMusicChainItem* item = m_pFirst; item; item = item->pNext) {
        CAuSegmentCtx* segment = item->Segment();
        if (!segment || segment->IsStopped()) continue;
        if (!(item->uFlags & AuMusicChainItem::kStartPending) && !segment->IsIdle())
            started = item;
        else if (!waiting)
            waiting = item;
    }
    return started ? started : waiting;
}

// Fixes the entry point of the first item and returns how many samples of look-ahead the chain
// needs: the largest of entry minus start position over all items.
i64 CAuMusicChainCtx::ComputeEntry(const AuMusicTransitionRule* rule, i64 position,
                                   const AuMusicSeekRequest* seek, u32 cueFilter, u32& markerID) noexcept {
    markerID = 0;
    AuMusicChainItem* first = m_pFirst;
    i64 entry = 0;
    i64 startOffset = 0;
    if (!rule) {
        // Without a rule, the entry is clamped to 0, but startOffset keeps a negative position.
        startOffset = position;
        entry = std::max<i64>(position, 0);
    } else if (first && first->Segment()) {
        CAuSegmentNode& node = *first->SegmentNode();
        i64 search = position;
        if (seek) {
            const f64 at =
                seek->bPercent ? static_cast<f64>(node.ActiveDuration()) * seek->value : seek->value;
            // A percentage seek scales the active duration (0.5 of 96000 gives 48000). The value
            // is clamped to ±4e18 so the i64 cast stays in range; NaN or infinity seeks to 0.
            search = std::isfinite(at) ? static_cast<i64>(std::fmax(std::fmin(at, 4e18), -4e18)) : 0;
        }
        entry = node.EntryPosition(*rule, search, cueFilter, markerID);
        const bool preEntry = rule->bPlayPreEntry && entry == 0 && (rule->uDestEntryType & 7) != 1;
        if (rule->uDestFadeMs > 0) {
            // With a destination fade, the start moves by the fade offset, read as signed. A
            // negative start is raised to 0 unless the pre-entry is to be played.
            startOffset = static_cast<i32>(rule->uDestFadeOffset) + entry;
            if (startOffset < 0 && !preEntry) startOffset = 0;
        } else {
            // Playing the pre-entry starts ahead of the entry by the entry cue: an entry of 0 with
            // a cue at 4800 gives a startOffset of -4800.
            startOffset = entry - (preEntry ? node.EntryCue() : 0);
        }
    }
    PrepareItems(static_cast<u64>(entry));
    i64 needed = first ? first->ScheduleStart(entry, startOffset) : 0;
    m_lTimeOffset = entry;
    if (first)
        for (AuMusicChainItem* item = first->pNext; item; item = item->pNext)
            needed = std::max(needed, entry - item->lStartPosition - item->lTime);
    return needed;
}

AuMusicChainItem* CAuMusicChainCtx::StepItem(AuMusicChainItem* item) noexcept {
    if (!item) return nullptr;
    // At the tail, the chain is asked to grow; null means it could not.
    if (!item->pNext && !ExtendChain()) return nullptr;
    return item->pNext;
}

void CAuMusicChainCtx::CancelAtPosition(u64 position) noexcept {
    // An idle chain has nothing audible, so it stops and frees its items.
    if (IsIdle()) {
        SetStopped();
        return;
    }
    if (!IsPlaying()) return;
    const i64 at = static_cast<i64>(position) - ClockOrigin();
    for (AuMusicChainItem* item = m_pFirst; item; item = item->pNext)
        item->CancelAt(at - item->lTime, Sequencer());
}

void CAuMusicChainCtx::ProcessChainWindow(u64 clockStart, u32 length, const AuMusicCut& cut) noexcept {
    // The reference keeps the context alive while items end their segments and free themselves
    // during the window.
    AddRef();
    // A stopping context with a stop offset processes only up to that offset; the rest of the
    // window is silent.
    const u32 n = IsStopping() && StopOffset() != AuMusicNoStopOffset ? StopOffset() : length;
    const i64 origin = ClockOrigin();
    const i64 start = static_cast<i64>(clockStart) - origin;
    const i64 cutAt = static_cast<i64>(cut.uPosition) - origin;
    PrepareWindow(start, n);
    for (AuMusicChainItem* item = m_pFirst; item; item = item->pNext) {
        // An item counts as reached once, in the window that contains its start time. Example:
        // clock 10000, origin 2000, lTime 8500, n 1024 gives start 8000, the item is reached, and
        // its item-relative start is -500.
        if (item->lTime >= start && item->lTime < start + n) OnItemReached(*item);
        ProcessItem(*item, clockStart, start - item->lTime, n, cut.bSet && item->lTime >= cutAt);
    }
    RemoveFinishedHead();
    StopBookkeeping(start, n);
    Release();
}

// `start` and `end` are relative to the item's time. A cancelling window cancels every item at or
// after the cut.
void CAuMusicChainCtx::ProcessItem(AuMusicChainItem& item, u64 clockStart, i64 start, u32 length,
                                   bool cancelling) noexcept {
    CAuSegmentCtx* segment = item.Segment();
    const i64 end = start + length;
    if (item.uFlags & AuMusicChainItem::kStartPending) {
        if (item.lStartPosition < end) {
            if (cancelling) {
                item.uFlags = static_cast<u8>((item.uFlags & ~AuMusicChainItem::kStartPending) |
                                              AuMusicChainItem::kCancelled);
                // Never heard: it ends before its first window.
                if (segment && segment->IsIdle()) segment->OnStopped(0);
            } else if (!segment) {
                item.uFlags &= static_cast<u8>(~AuMusicChainItem::kStartPending);
            } else if (IsPlaying()) {
                item.uFlags &= static_cast<u8>(~AuMusicChainItem::kStartPending);
                segment->PlayWithFade(item.startFade);
            }
        }
    } else if (cancelling && segment && segment->IsPlaying() &&
               !(item.uFlags & AuMusicChainItem::kCancelled)) {
        item.Cancel(start);
    }
    // The segment's end in this window (or exactly at its end) stops it there.
    if ((item.uFlags & AuMusicChainItem::kStopPending) && segment && item.lStopPosition <= end) {
        item.uFlags &= static_cast<u8>(~AuMusicChainItem::kStopPending);
        // The stop offset is clamped into the window. Example: start 1000, length 512, stop at
        // 1200 gives offset 200; a stop at 900 that is already past gives 0.
        const i64 offset = std::clamp<i64>(item.lStopPosition - start, 0, length);
        segment->StopWithFade(item.stopFade, static_cast<u32>(offset));
    }
    if (segment && (segment->IsPlaying() || segment->IsStopping()) && !segment->IsPaused())
        segment->ProcessWindow(start, length);
    if (Sequencer()) Sequencer()->RunDueEntries(item, clockStart, length);
}

// Frees head items whose segment is gone or stopped, but only while a later item exists that is no
// longer pending its start. The last item therefore always stays, and m_pLast never needs updating
// here.
void CAuMusicChainCtx::RemoveFinishedHead() noexcept {
    while (AuMusicChainItem* item = m_pFirst) {
        AuMusicChainItem* next = item->pNext;
        if (!next || (next->uFlags & AuMusicChainItem::kStartPending)) return;
        if (item->Segment() && !item->Segment()->IsStopped()) return;
        m_pFirst = next;
        FreeItem(item);
    }
}

// Reports the chain stopped only when no item is pending its start and every live segment is
// stopping; it uses the earliest of their stop offsets. A chain with no live segments stops at 0.
void CAuMusicChainCtx::StopBookkeeping(i64, u32) noexcept {
    if (!IsPlaying()) return;
    u32 offset = 0;
    bool stopping = false;
    for (AuMusicChainItem* item = m_pFirst; item; item = item->pNext) {
        if (item->uFlags & AuMusicChainItem::kStartPending) return;
        CAuSegmentCtx* segment = item->Segment();
        if (!segment || segment->IsStopped()) continue;
        if (!segment->IsStopping()) return;
        offset = stopping ? std::min(offset, segment->StopOffset()) : segment->StopOffset();
        stopping = true;
    }
    OnStopped(offset);
}

void CAuMusicChainCtx::SetStopped() noexcept {
    // Items go first, so their segments are ended before the base marks the context stopped.
    ClearItems();
    CAuMusicTopCtx::SetStopped();
}

// State changes do not wait out a pause: each queued state-change entry is unlinked, freed and
// reported as reached at once. Other entries stay.
void CAuMusicChainCtx::OnPaused() noexcept {
    CAuMusicTopCtx::OnPaused();
    for (AuMusicChainItem* item = m_pFirst; item; item = item->pNext) {
        for (AuMusicScheduledEntry** link = &item->pFirstEntry; *link;) {
            AuMusicScheduledEntry* entry = *link;
            if (entry->uKind != AuMusicScheduledEntry::kStateChange) {
                link = &entry->pNext;
                continue;
            }
            *link = entry->pNext;
            // The cookie is read before the entry is freed.
            auto* record = static_cast<AuPendingStateChange*>(entry->pCookie);
            AU::MemoryMgr::Free(g_DefaultPoolId, entry);
            MusicEngineOnStateSyncReached(record);
        }
    }
}

CAuMusicChainItem* CAuMusicChainCtx::PlayingItem() noexcept {
    return IsStopped() ? nullptr : CurrentItem();
}

CAuMusicChainItem* CAuMusicChainCtx::NextItem(CAuMusicChainItem* item) noexcept {
    // The item is assumed to be one of this chain's AuMusicChainItem objects.
    return item ? static_cast<AuMusicChainItem*>(item)->pNext : nullptr;
}

bool CAuMusicChainCtx::HoldsItem(CAuMusicChainItem* item) noexcept {
    for (const AuMusicChainItem* held = m_pFirst; held; held = held->pNext)
        if (held == item) return true;
    return false;
}

IAuMusicNode* CAuMusicChainCtx::ItemNode(CAuMusicChainItem* item) noexcept {
    CAuSegmentNode* node = item ? static_cast<AuMusicChainItem*>(item)->SegmentNode() : nullptr;
    // A silent item falls back to the chain's own node.
    return node ? static_cast<IAuMusicNode*>(node) : Node();
}

// Copies at most `max` of the collected IDs, tracks first, and returns how many were copied.
u32 CAuMusicChainCtx::StateSyncTypes(CAuMusicChainItem* item, AuUniqueID groupID, u32* types,
                                     u32 max) noexcept {
    CAuSegmentNode* node = item ? static_cast<AuMusicChainItem*>(item)->SegmentNode() : nullptr;
    if (!node || max == 0) return 0;
    AuArray<u32> found;
    // The segment's tracks declare theirs first, then the segment and its ancestors.
    for (u32 i = 0; i < node->GetChildCount(); ++i)
        if (CAuNodeBase* track = node->Child(i)) track->CollectLinkedIDs(groupID, found);
    node->CollectLinkedIDsFromParents(groupID, found);
    u32 count = 0;
    for (u32 i = 0; i < found.Count() && count < max; ++i)
        types[count++] = found[i];
    found.Term();
    return count;
}

bool CAuMusicChainCtx::NextSyncPosition(CAuMusicChainItem* item, u32 syncType, u32 cueFilter, u64 from,
                                        u64& position) noexcept {
    auto* chainItem = static_cast<AuMusicChainItem*>(item);
    CAuSegmentNode* node = chainItem ? chainItem->SegmentNode() : nullptr;
    if (!node) return false;
    const i64 entry = ClockOrigin() + chainItem->lTime;
    // A segment looked into ahead of time is searched from before its entry cue: its entry cue is
    // still to come there, as its first bar, beat and grid line are (a search from the cue itself
    // finds it only when standing on it).
    i64 at = static_cast<i64>(from) - entry;
    // Example: the item entry at 1500 and a search from 1200 give at = -300; for the entry cue
    // this is searched from 0, and for other types from -300.
    if (at < 0 && syncType == AuMusicSync_EntryCue) at = 0;
    i64 found = 0;
    if (!node->GetSyncPosition(at, syncType, cueFilter, false, found)) return false;
    position = static_cast<u64>(entry + found);
    return true;
}

bool CAuMusicChainCtx::ItemSegment(CAuMusicChainItem* item, AuMusicSegmentTimes& segment) noexcept {
    auto* chainItem = static_cast<AuMusicChainItem*>(item);
    CAuSegmentNode* node = chainItem ? chainItem->SegmentNode() : nullptr;
    if (!node) return false;
    // Positions are absolute clock positions. The durations are cast to u32, and pMarkers is null
    // when the item has no markers.
    segment.uEntryPosition = static_cast<u64>(ClockOrigin() + chainItem->lTime);
    segment.uActiveDuration = static_cast<u32>(node->ActiveDuration());
    segment.uPostExitDuration = static_cast<u32>(node->PostExitDuration());
    segment.time = node->GetTimeSettings();
    segment.pMarkers = chainItem->markers.Count() ? &chainItem->markers[0] : nullptr;
    segment.uNumMarkers = chainItem->markers.Count();
    return true;
}

bool CAuMusicChainCtx::FindStinger(CAuMusicChainItem* item, AuUniqueID triggerID,
                                   AuMusicStinger& stinger) noexcept {
    CAuSegmentNode* segment = item ? static_cast<AuMusicChainItem*>(item)->SegmentNode() : nullptr;
    if (!segment) return false;
    // The nearest music node with a matching trigger wins; the walk ends at the first ancestor
    // that is not a music node.
    for (CAuNodeBase* node = segment; node; node = node->Parent()) {
        auto* music = dynamic_cast<CAuMusicNode*>(node);
        if (!music) break;
        for (u32 i = 0; i < music->NumStingers(); ++i)
            if (music->Stinger(i).triggerID == triggerID) {
                stinger = music->Stinger(i);
                return true;
            }
    }
    return false;
}

CAuMusicCtx* CAuMusicChainCtx::CreateStingerContext(AuUniqueID segmentID, u32& length) noexcept {
    if (!g_pIndex) return nullptr;
    CAuIndexable* found = g_pIndex->GetNodePtrAndAddRef(segmentID, false);
    auto* segmentNode = dynamic_cast<CAuSegmentNode*>(found);
    if (!segmentNode) {
        if (found) found->Release();
        return nullptr;
    }
    auto* stinger = AuMusicNew<CAuSegmentCtx>(this, *segmentNode, m_starter);
    // The lookup's reference is dropped here, while the node is still used below.
    segmentNode->Release(); // the context holds its own
    if (!stinger) return nullptr;
    stinger->AddRef();
    // Its pre-entry plays before the sync point it lands on.
    stinger->SetStartOffset(-i64{segmentNode->EntryCue()});
    stinger->PlayWithFade({});
    const i64 left = i64{segmentNode->ActiveDuration()} + segmentNode->PostExitDuration();
    // Length covers the active part plus the post-exit, with a negative total read as 0.
    length = static_cast<u32>(left > 0 ? left : 0);
    return stinger;
}

void CAuMusicChainCtx::ProcessStinger(CAuMusicCtx& stinger, i64 position, u32 length) noexcept {
    auto* segment = dynamic_cast<CAuSegmentCtx*>(&stinger);
    if (segment && (segment->IsPlaying() || segment->IsStopping()) && !segment->IsPaused())
        segment->ProcessWindow(position, length);
}

void CAuMusicChainCtx::CancelStinger(CAuMusicCtx& stinger, i64 position) noexcept {
    auto* segment = dynamic_cast<CAuSegmentCtx*>(&stinger);
    // One that has not started plays nothing yet; one already ending is left to end.
    if (!segment || !segment->IsPlaying() || segment->IsStopping()) {
        if (!stinger.IsStopped() && !stinger.IsStopping()) stinger.OnStopped(0);
        return;
    }
    // It fades out over as long as it has played already, so that an early cancel is short.
    const i64 played = position - segment->StartOffset();
    segment->StopWithFade({played > 0 ? AuMusicSamplesToMs(played) : 0, AuCurveInterpolation_Linear, 0},
                          AuMusicNoStopOffset);
}

// A silent context always keeps at least one segment-less item at time 0; Init fails only when
// that item cannot be allocated.
AURESULT CAuSilentCtx::Init() noexcept {
    if (!FirstItem() && !AppendItem(0, nullptr)) return AuResultFail;
    m_bInitialised = true;
    return AuResultSuccess;
}

AURESULT CAuSilentCtx::GetSegmentInfo(AuSegmentInfo& info) noexcept {
    info = AuSegmentInfo{};
    return AuResultSuccess;
}

// Pushes each chain onto the path and takes its current item (or its first, when m_bFromFirst is
// set or nothing plays). It keeps descending into the item's nested chain until there is none or
// kMaxDepth chains are on the path.
void AuMusicCursor::Descend(CAuMusicChainCtx& chain) noexcept {
    CAuMusicChainCtx* current = &chain;
    for (;;) {
        m_path[m_depth++] = current;
        AuMusicChainItem* item = current->FirstItem();
        if (!m_bFromFirst)
            if (AuMusicChainItem* playing = current->CurrentItem()) item = playing;
        m_pItem = item;
        CAuMusicChainCtx* below = item ? current->ItemChain(*item) : nullptr;
        if (!below) break;
        if (m_depth == kMaxDepth) {
            AuLog(AuLogLevel::Error, "music: contexts nested deeper than %u play silence below", kMaxDepth);
            break;
        }
        current = below;
    }
    Settle();
}

void AuMusicCursor::Settle() noexcept {
    // An item with no next item counts as last even if the chain could still be extended.
    m_bLast = !m_pItem || !m_pItem->pNext;
    m_bSilent = !m_pItem || !m_pItem->Segment();
}

bool AuMusicCursor::Start(CAuMusicChainCtx& top) noexcept {
    m_depth = 0;
    m_pItem = nullptr;
    Descend(top);
    return m_pItem != nullptr;
}

// Steps only within the chain that owns the current item and never climbs back up; at the end of a
// nested chain it returns false. A nested chain that is entered starts from its first item.
bool AuMusicCursor::Next() noexcept {
    CAuMusicChainCtx* owner = Owner();
    if (!owner || !m_pItem) return false;
    AuMusicChainItem* next = owner->StepItem(m_pItem);
    if (!next) return false;
    m_pItem = next;
    CAuMusicChainCtx* below = owner->ItemChain(*next);
    // At the depth limit, the nested chain is not entered and the item is treated as a plain one.
    if (below && m_depth < kMaxDepth) {
        const bool fromFirst = m_bFromFirst;
        m_bFromFirst = true; // a chain stepped into plays from its start
        Descend(*below);
        m_bFromFirst = fromFirst;
        return true;
    }
    Settle();
    return true;
}

CAuSegmentNode* AuMusicCursor::SegmentNode() const {
    return m_pItem ? m_pItem->SegmentNode() : nullptr;
}

AuUniqueID AuMusicCursor::SegmentID() const {
    return m_pItem ? m_pItem->segmentID : 0;
}

// Turns the item time into a clock position by adding the origin of every chain on the path.
i64 AuMusicCursor::ItemStart() const {
    i64 start = m_pItem ? m_pItem->lTime : 0;
    for (u32 i = 0; i < m_depth; ++i)
        start += m_path[i]->Origin();
    return start;
}

// Returns the sync point at or after `position` as an absolute clock position.
AURESULT AuMusicCursor::FindSync(u64 position, u32 syncType, u32 cueFilter, bool anyOnSilent,
                                 u64& found) const noexcept {
    if (!m_pItem) return AuResultFail;
    const i64 start = ItemStart();
    i64 at = static_cast<i64>(position) - start;
    CAuSegmentNode* node = SegmentNode();
    if (m_bSilent || !node) {
        // A silent item answers only immediate syncs, unless anyOnSilent is set; the position is
        // then used as it is.
        if (syncType != AuMusicSync_Immediate && !anyOnSilent) return AuResultFail;
    } else {
        const i64 end = i64{node->ActiveDuration()} + node->PostExitDuration();
        // Searches never start beyond the end of the segment's active part plus its post-exit.
        if (at > end) at = end;
        i64 sync = 0;
        if (!node->GetSyncPosition(at, syncType, cueFilter, false, sync)) return AuResultFail;
        at = sync;
    }
    // The next item takes over before the sync point: it is not this item's to give.
    if (!m_bLast && m_pItem->pNext && at > m_pItem->pNext->lTime - m_pItem->lTime)
        return AuResultTypeNotHandled;
    found = static_cast<u64>(start + at);
    return AuResultSuccess;
}
