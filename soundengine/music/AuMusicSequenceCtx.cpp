/*
 * Plays a music playlist as a chain of segment contexts: an iterator walks the playlist tree, and
 * for each next segment the transition rule between the last laid-out segment and it decides where
 * the last one stops, with what fade, and where and how the next one enters. Init positions the
 * walk and lays out the first segment, Start sets the chain's clock origin from that first entry,
 * and PrepareWindow keeps laying out segments ahead of the played position. Any layout failure
 * goes through Fail, which ends preparation, and the next window stops the playlist with no fade.
 * m_bPositioned marks that the iterator already stands on the segment to lay out, so ScheduleNext
 * must not advance it. CAuPlaylistMusicNode::Play builds the context and runs Init, Start and Play
 * in that order.
 */
#include "music/AuMusicSequenceCtx.h"

#include "core/AuLog.h"
#include "core/AuObjectIndex.h"
#include "music/AuMusicSegmentCtx.h"
#include "music/AuMusicSequencer.h"

#include <algorithm>

namespace {

// A stored curve number past the last known interpolation falls back to linear.
AuCurveInterpolation CurveOf(u32 curve) {
    return curve <= AuCurveInterpolation_Last ? static_cast<AuCurveInterpolation>(curve)
                                              : AuCurveInterpolation_Linear;
}

// Clamps so the signed fade time never turns negative: 0xFFFFFFFF ms becomes INT32_MAX.
i32 MsOf(u32 ms) {
    return static_cast<i32>(std::min<u32>(ms, INT32_MAX));
}

// The segment node of that ID with a reference for the caller; null when it names none.
CAuSegmentNode* FindSegment(AuUniqueID id) {
    // ID 0, or no index, names no segment and is not looked up.
    if (!g_pIndex || id == 0) return nullptr;
    CAuIndexable* found = g_pIndex->GetNodePtrAndAddRef(id, false);
    auto* segment = dynamic_cast<CAuSegmentNode*>(found);
    // A node that is not a segment has its reference dropped here, so a null result leaves the
    // caller nothing to release.
    if (!segment && found) found->Release();
    return segment;
}

} // namespace

CAuSequenceCtx::CAuSequenceCtx(CAuMusicCtx* parent, CAuPlaylistMusicNode& node) noexcept
    : CAuMusicChainCtx(parent, &node), m_node(node) {
    m_node.AddRef();
}

CAuSequenceCtx::~CAuSequenceCtx() {
    m_iterator.Clear();
    m_node.Release();
}

// Fails when the walk cannot be built or holds no segment; otherwise lays out the first segment
// from where the walk stands.
AURESULT CAuSequenceCtx::Init(AuPlayingID playingID) noexcept {
    if (m_iterator.Init(m_node, playingID) != AuResultSuccess) {
        AuLog(AuLogLevel::Error, "music playlist %u: out of memory for its walk", m_node.key);
        return AuResultFail;
    }
    if (!m_iterator.IsValid()) {
        AuLog(AuLogLevel::Error, "music playlist %u: no segment to play", m_node.key);
        return AuResultFail;
    }
    m_bPositioned = true;
    if (ScheduleNext() != AuResultSuccess) Fail("its first segment cannot be laid out");
    // Fail has already logged its own reason, so only a first item without a segment is logged
    // here.
    if (m_bFailed || !FirstItem() || !FirstItem()->Segment()) {
        if (!m_bFailed)
            AuLog(AuLogLevel::Error, "music playlist %u: its first segment %u cannot play", m_node.key,
                  m_iterator.SegmentID());
        return AuResultFail;
    }
    return AuResultSuccess;
}

void CAuSequenceCtx::Start() noexcept {
    const AuMusicChainItem* first = FirstItem();
    const CAuSegmentNode* node = first ? first->SegmentNode() : nullptr;
    // The first window begins at the first segment's start (minus its entry cue) when it plays its
    // pre-entry, else at its entry.
    const i64 position = m_bFirstPreEntry && node ? -i64{node->EntryCue()} : m_lFirstEntry;
    u32 markerID = 0;
    const i64 needed = ComputeEntry(nullptr, position, nullptr, 0, markerID);
    const i64 clock = Sequencer() ? static_cast<i64>(Sequencer()->Clock()) : 0;
    // The first window plays what is needed before the entry.
    SetOrigin(clock + needed - TimeOffset());
}

AURESULT CAuSequenceCtx::JumpToItem(u32 itemID) noexcept {
    // Item 0 asks for no jump. Otherwise the queued items are dropped and the walk restarts at the
    // item, laid out with no previous segment.
    if (itemID == 0) return AuResultSuccess;
    ClearItems();
    m_lLastEntry = 0;
    m_bMoreSegments = true;
    if (m_iterator.JumpTo(itemID) != AuResultSuccess || !m_iterator.IsValid()) {
        Fail("the playlist item to jump to is not in its tree");
        return AuResultFail;
    }
    m_bPositioned = true;
    if (ScheduleNext() != AuResultSuccess) {
        Fail("the playlist item to jump to cannot be laid out");
        return AuResultFail;
    }
    return AuResultSuccess;
}

AuMusicChainItem* CAuSequenceCtx::StopPreparation() noexcept {
    // No further segment is laid out; the last item is returned to the caller.
    m_bMoreSegments = false;
    m_bPlaying = false;
    return LastItem();
}

void CAuSequenceCtx::Fail(const char* why) noexcept {
    // Logs only the first failure; later calls just keep preparation and play off.
    if (!m_bFailed) AuLog(AuLogLevel::Error, "music playlist %u: %s; it stops", m_node.key, why);
    m_bFailed = true;
    m_bMoreSegments = false;
    m_bPlaying = false;
}

AURESULT CAuSequenceCtx::ScheduleNext() noexcept {
    if (!m_bMoreSegments) return AuResultSuccess;
    // A walk left positioned by Init or JumpToItem is laid out where it stands; otherwise it
    // advances first.
    if (!m_bPositioned && m_iterator.Next() != AuResultSuccess) return AuResultFail;
    m_bPositioned = false;
    AuUniqueID next = m_iterator.SegmentID();
    const AuMusicChainItem* last = LastItem();
    // The first segment looks up the rule from source 0.
    const AuMusicTransitionRule* rule = m_node.GetTransitionRule(last ? last->segmentID : 0, next);
    if (!rule) return AuResultFail;
    // A rule's jump replaces the destination, but not at the end of the walk (ID 0).
    if (rule->uJumpToID != 0 && next != 0) {
        if (m_iterator.JumpTo(rule->uJumpToID) != AuResultSuccess) {
            AuLog(AuLogLevel::Error, "music playlist %u: a rule jumps to item %u, which it does not hold",
                  m_node.key, rule->uJumpToID);
            return AuResultFail;
        }
        next = m_iterator.SegmentID();
    }
    // The sync type keeps its low five bits; the rule itself stays the destination's settings.
    const Step step{rule->uSyncType & 31,
                    rule->uSourceCueFilter,
                    AuMusicFade{MsOf(rule->uSourceFadeMs), CurveOf(rule->uSourceFadeCurve), 0},
                    static_cast<i32>(rule->uSourceFadeOffset),
                    rule->bPlayPostExit,
                    rule};
    const AuMusicTransitionSegment* transition = rule->pTransitionSegment;
    // A first segment, the end of the walk, or a rule without a transition segment lays out the
    // destination directly.
    if (!transition || !last || next == 0) return ScheduleSegment(step, next, false);
    // Through the transition segment: it enters at its entry cue where the rule leaves the source,
    // and the destination enters at its exit cue.
    AuMusicTransitionRule into{};
    into.uDestFadeMs = transition->uFadeInMs;
    into.uDestFadeCurve = transition->uFadeInCurve;
    into.uDestFadeOffset = transition->uFadeInOffset;
    into.bPlayPreEntry = transition->bPlayPreEntry;
    Step first = step;
    first.pDestination = &into;
    // The transition is required: if it cannot play the layout fails instead of ending the
    // playlist.
    if (ScheduleSegment(first, transition->segmentID, true) != AuResultSuccess) return AuResultFail;
    const Step second{AuMusicSync_ExitCue,
                      0,
                      AuMusicFade{MsOf(transition->uFadeOutMs), CurveOf(transition->uFadeOutCurve), 0},
                      static_cast<i32>(transition->uFadeOutOffset),
                      transition->bPlayPostExit,
                      rule};
    return ScheduleSegment(second, next, false);
}

AURESULT CAuSequenceCtx::ScheduleSegment(const Step& step, AuUniqueID segmentID, bool required) noexcept {
    AuMusicChainItem* previous = LastItem();
    const i64 previousTime = previous ? previous->lTime : 0;
    i64 exit = 0; // the previous segment's sync point, from its entry cue
    if (CAuSegmentNode* source = previous ? previous->SegmentNode() : nullptr) {
        i64 found = 0;
        // A sync point the segment lacks leaves it at its exit cue.
        exit = source->GetSyncPosition(m_lLastEntry, step.uSyncType, step.uSourceCueFilter, false, found)
                   ? found
                   : source->ActiveDuration();
        AuMusicFade fade = step.fadeOut;
        i64 fadeStart = i64{step.lFadeOutOffset} - AuMusicMsToSamplesU32(static_cast<u32>(fade.lTimeMs));
        // Example in samples: exit 48000, offset 0, fade 60000 gives fadeStart -60000, below
        // -48000, so the fade starts at the entry cue (stop 0) and lasts only the 48000 samples'
        // worth of milliseconds.
        if (fadeStart < -exit) {
            // No fade-out starts before the segment's entry: it is shortened to what is left.
            fadeStart = -exit;
            fade.lTimeMs = std::max(0, AuMusicSamplesToMs(exit + step.lFadeOutOffset));
        }
        i64 stop = exit + fadeStart;
        // With no fade and no offset, post-exit play lets the previous segment run to the end of
        // its post-exit.
        if (step.fadeOut.lTimeMs == 0 && step.lFadeOutOffset == 0 && step.bPlayPostExit)
            stop = i64{source->ActiveDuration()} + source->PostExitDuration();
        previous->SetStop(stop, fade);
    }
    // The chain ends with a segmentless item at the previous segment's sync point.
    const auto endHere = [&]() {
        m_bMoreSegments = false;
        return AppendItem(previousTime + exit, nullptr) ? AuResultSuccess : AuResultFail;
    };
    CAuSegmentNode* node = FindSegment(segmentID);
    // A segment with no markers is treated as one that cannot play.
    if (node && node->NumMarkers() == 0) {
        node->Release();
        node = nullptr;
    }
    if (!node) {
        if (segmentID != 0)
            AuLog(AuLogLevel::Warning, "music playlist %u: segment %u cannot play; the playlist ends there",
                  m_node.key, segmentID);
        return required ? AuResultFail : endHere();
    }
    const AuMusicTransitionRule& destination = *step.pDestination;
    u32 markerID = 0;
    // Only an entry at the source's time into the destination reads where the source leaves.
    const i64 from = (destination.uDestEntryType & 7) == 1 ? exit : 0;
    const i64 entry = node->EntryPosition(destination, from, 0, markerID);
    auto* segment = AuMusicNew<CAuSegmentCtx>(this, *node, Starter());
    node->Release(); // the segment context holds its own
    if (!segment) return required ? AuResultFail : endHere();
    // The extra reference keeps the segment context alive while the item is appended.
    segment->AddRef();
    // The item's time is its segment's entry cue; the segment enters `entry` past it. The first
    // item's entry is the chain's own entry (its time offset), at time 0.
    AuMusicChainItem* item = AppendItem(previous ? previousTime + exit - entry : 0, segment);
    segment->Release(); // the item holds its own
    if (!item) return AuResultFail;
    // Pre-entry plays only for an entry at the entry cue that does not follow the source's time.
    const bool preEntry = destination.bPlayPreEntry && entry == 0 && (destination.uDestEntryType & 7) != 1;
    const i64 preEntryLength = node->EntryCue();
    i64 playFrom = 0;
    // A fade-in plays from the entry moved by the fade offset, never before the entry cue unless
    // pre-entry plays; with no fade, from the entry or the pre-entry's start.
    if (destination.uDestFadeMs >= 1) {
        playFrom = entry + static_cast<i32>(destination.uDestFadeOffset);
        if (playFrom < 0 && !preEntry) playFrom = 0;
    } else {
        playFrom = entry - (preEntry ? preEntryLength : 0);
    }
    // No start before the segment's own beginning, EntryCue before its entry cue.
    playFrom = std::max(playFrom, -preEntryLength);
    item->ScheduleStart(entry, playFrom);
    // The segment starts early by its look-ahead; its fade-in waits for it.
    item->SetStartFade({MsOf(destination.uDestFadeMs), CurveOf(destination.uDestFadeCurve),
                        static_cast<i32>(playFrom - item->lStartPosition)});
    // The next layout searches this segment's sync point from here.
    m_lLastEntry = entry;
    if (!previous) {
        m_bFirstPreEntry = preEntry;
        m_lFirstEntry = entry;
    }
    return AuResultSuccess;
}

bool CAuSequenceCtx::FarEnough(i64 position) const noexcept {
    // Without a current item the count runs from the first.
    AuMusicChainItem* inUse = CurrentItem();
    if (!inUse) inUse = FirstItem();
    if (!inUse) return false;
    bool beyond = false;
    for (const AuMusicChainItem* item = FirstItem(); item && !beyond; item = item->pNext)
        beyond = item->lTime > position;
    u32 following = 0;
    for (const AuMusicChainItem* item = inUse->pNext; item; item = item->pNext)
        ++following;
    // Far enough once some item lies past the position and at least kItemsAhead items follow the
    // one in use; with no items it never is.
    return beyond && following >= kItemsAhead;
}

void CAuSequenceCtx::PrepareItems(u64 position) noexcept {
    const i64 until = static_cast<i64>(std::min<u64>(position, INT64_MAX));
    for (u32 made = 0; m_bMoreSegments && m_bPlaying && !FarEnough(until);) {
        // Segments that lay out without moving past the position would loop forever;
        // kMaxPreparations bounds that.
        if (++made > kMaxPreparations) {
            Fail("its segments take no time");
            return;
        }
        if (ScheduleNext() != AuResultSuccess) {
            Fail("its next segment cannot be laid out");
            return;
        }
    }
}

bool CAuSequenceCtx::ExtendChain() noexcept {
    if (!m_bMoreSegments || !m_bPlaying) return false;
    const AuMusicChainItem* before = LastItem();
    if (ScheduleNext() != AuResultSuccess) {
        // The cursor asking stands on an item: the stop waits for the next window.
        Fail("its next segment cannot be laid out");
        return false;
    }
    // True only when a new item was appended, the segmentless end item included.
    return LastItem() != before;
}

void CAuSequenceCtx::PrepareWindow(i64 start, u32 length) noexcept {
    const i64 end = start + length;
    // A window ending before time 0 prepares up to 0.
    PrepareItems(static_cast<u64>(std::max<i64>(end, 0)));
    if (m_bFailed && (IsPlaying() || IsStopping())) StopWithFade({0, AuCurveInterpolation_Linear, 0}, 0);
}

void CAuSequenceCtx::OnItemReached(AuMusicChainItem& item) noexcept {
    // The segmentless end item is no segment change.
    if (item.Segment()) m_bSegmentChanged = true;
}

bool CAuSequenceCtx::TakeSegmentChanged() noexcept {
    const bool changed = m_bSegmentChanged;
    m_bSegmentChanged = false;
    return changed;
}

AURESULT CAuSequenceCtx::GetSegmentInfo(AuSegmentInfo& info) noexcept {
    info = AuSegmentInfo{};
    AuMusicChainItem* item = CurrentItem();
    CAuSegmentNode* node = item ? item->SegmentNode() : nullptr;
    if (!node) return AuResultSuccess;
    const i64 clock = Sequencer() ? static_cast<i64>(Sequencer()->Clock()) : 0;
    // Counted from the item's entry cue, so pre-entry play reads negative.
    const i64 position = clock - (ClockOrigin() + item->lTime);
    const i64 end = i64{node->ActiveDuration()} + node->PostExitDuration();
    info.iCurrentPosition = AuMusicSamplesToMs(position);
    info.iPreEntryDuration = AuMusicSamplesToMs(node->EntryCue());
    info.iActiveDuration = AuMusicSamplesToMs(node->ActiveDuration());
    info.iPostExitDuration = AuMusicSamplesToMs(node->PostExitDuration());
    // Zero once past the post-exit end.
    info.iRemainingDuration = AuMusicSamplesToMs(end > position ? end - position : 0);
    return AuResultSuccess;
}

AURESULT CAuPlaylistMusicNode::Play(AuNodePlayParams& params) {
    auto* context = AuMusicNew<CAuSequenceCtx>(nullptr, *this);
    if (!context) return AuResultNoMemory;
    // The local reference keeps the context alive through every step, whatever the outcome.
    context->AddRef();
    AURESULT result = context->Init(params.playingID);
    if (result == AuResultSuccess) {
        context->Start();
        if (context->HasFailed()) result = AuResultFail;
    }
    if (result == AuResultSuccess) result = context->Play(AuMusicPlayParamsFrom(params));
    // A play of its own is committed at once: the walk's changes stand.
    if (result == AuResultSuccess) context->Commit();
    // A refused play lets go of its segments, which hold the context.
    if (result != AuResultSuccess) context->SetStopped();
    // The sequencer holds an accepted play.
    context->Release();
    return result;
}
