/*
 * Plays one segment node as a root chain whose single segment item stops at the end of post-exit,
 * followed by an end marker at the exit cue. Start lays the items out, enters them through
 * ComputeEntry and places the chain's origin on the sequencer's clock. A seek takes out the held
 * entries, clears the items, starts again and hands those entries back to the sequencer, or frees
 * them when there is no sequencer.
 */
#include "music/AuMusicChainCtx.h"

#include "core/AuOutputTiming.h"
#include "music/AuMusicSequencer.h"

#include <cmath>

CAuSegmentChainCtx::CAuSegmentChainCtx(CAuMusicCtx* parent, CAuSegmentNode& node) noexcept
    : CAuMusicChainCtx(parent, &node), m_node(node) {
    m_node.AddRef();
}

CAuSegmentChainCtx::~CAuSegmentChainCtx() {
    m_node.Release();
}

u64 CAuSegmentChainCtx::NextWindowClock() const {
    return Sequencer() ? Sequencer()->Clock() : 0;
}

AURESULT CAuSegmentChainCtx::Start(i64 position) noexcept {
    const i64 end = i64{m_node.ActiveDuration()} + m_node.PostExitDuration();
    if (position >= end) return AuResultFail;
    const AURESULT laidOut = LayOut();
    if (laidOut != AuResultSuccess) return laidOut;
    u32 markerID = 0;
    const i64 needed = ComputeEntry(nullptr, position, nullptr, 0, markerID);
    // The first window plays what is needed before the entry.
    SetOrigin(static_cast<i64>(NextWindowClock()) + needed - TimeOffset());
    return AuResultSuccess;
}

AURESULT CAuSegmentChainCtx::LayOut() noexcept {
    const i64 end = i64{m_node.ActiveDuration()} + m_node.PostExitDuration();
    auto* segment = AuMusicNew<CAuSegmentCtx>(this, m_node, Starter());
    if (!segment) return AuResultFail;
    // The segment's count starts at 0, so this reference keeps it counted across AppendItem; after
    // the Release below, only the item's reference remains.
    segment->AddRef();
    AuMusicChainItem* item = AppendItem(0, segment);
    segment->Release(); // the item holds its own
    // On a partial failure every item appended so far is cleared, so no half-built chain is left
    // behind.
    if (!item || !AppendItem(m_node.ActiveDuration(), nullptr)) {
        ClearItems();
        return AuResultFail;
    }
    item->SetStop(end, {0, AuCurveInterpolation_Linear, 0});
    return AuResultSuccess;
}

bool CAuSegmentChainCtx::TakeSegmentChanged() noexcept {
    const bool changed = m_bSegmentChanged;
    m_bSegmentChanged = false;
    return changed;
}

AURESULT CAuSegmentChainCtx::GetSegmentInfo(AuSegmentInfo& info) noexcept {
    // A switch's child counts from its own place under the switch.
    const i64 position = static_cast<i64>(NextWindowClock()) - ClockOrigin();
    const i64 end = i64{m_node.ActiveDuration()} + m_node.PostExitDuration();
    info.iCurrentPosition = AuMusicSamplesToMs(position);
    info.iPreEntryDuration = AuMusicSamplesToMs(m_node.EntryCue());
    info.iActiveDuration = AuMusicSamplesToMs(m_node.ActiveDuration());
    info.iPostExitDuration = AuMusicSamplesToMs(m_node.PostExitDuration());
    info.iRemainingDuration = AuMusicSamplesToMs(end > position ? end - position : 0);
    return AuResultSuccess;
}

bool CAuSegmentChainCtx::Seek(i64& position, bool nearestMarker) noexcept {
    // Only an idle context or one playing and not stopping may seek.
    if (!IsIdle() && !(IsPlaying() && !IsStopping())) return false;
    const i64 preEntry = m_node.EntryCue();
    // A position before the pre-entry is clamped to its start.
    if (position < -preEntry) position = -preEntry;
    if (nearestMarker) position = m_node.ClosestMarker(position);
    // The held entries look for their place again in the music as it plays after the seek.
    AuMusicScheduledEntry* taken = nullptr;
    // Each item's entries are moved onto one list, in reversed order, before ClearItems would drop
    // them.
    for (AuMusicChainItem* item = FirstItem(); item; item = item->pNext) {
        while (AuMusicScheduledEntry* entry = item->pFirstEntry) {
            item->pFirstEntry = entry->pNext;
            entry->pNext = taken;
            taken = entry;
        }
    }
    ClearItems();
    const AURESULT started = Start(position);
    // Set even when the restart fails, because the items were replaced either way.
    m_bSegmentChanged = true;
    if (started != AuResultSuccess) StopWithFade({0, AuCurveInterpolation_Linear, 0}, 0);
    if (Sequencer()) {
        Sequencer()->Reevaluate(taken);
    } else {
        while (AuMusicScheduledEntry* entry = taken) {
            taken = entry->pNext;
            AU::MemoryMgr::Free(g_DefaultPoolId, entry);
        }
    }
    return started == AuResultSuccess;
}

bool CAuSegmentChainCtx::SeekTime(i32& ms, bool nearestMarker) noexcept {
    const i64 perMs = g_OutputTiming.uSampleRate / 1000;
    // At 48000 Hz, perMs is 48, so 500 ms becomes 24000 samples.
    i64 position = i64{ms} * perMs;
    if (!Seek(position, nearestMarker)) return false;
    if (nearestMarker) ms = AuMusicSamplesToMs(position);
    return true;
}

bool CAuSegmentChainCtx::SeekPercent(f32& fraction, bool nearestMarker) noexcept {
    const i64 active = m_node.ActiveDuration();
    const f64 at = static_cast<f64>(fraction) * static_cast<f64>(active);
    // A fraction the bank cannot mean (NaN, infinities) seeks to the entry cue.
    i64 position = std::isfinite(at) ? static_cast<i64>(std::fmax(std::fmin(at, 4e18), -4e18)) : 0;
    if (!Seek(position, nearestMarker)) return false;
    // The fraction is written back only after a snap, and never when the active duration is 0,
    // which would divide by zero.
    if (nearestMarker && active > 0)
        fraction = static_cast<f32>(static_cast<f64>(position) / static_cast<f64>(active));
    return true;
}
