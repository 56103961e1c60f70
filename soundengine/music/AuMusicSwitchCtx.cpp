/*
 * Plays a switch node: the current values of its groups, one follower per level of the node's
 * depth, pick one child node through the decision tree, and that child plays as a chain context. A
 * change of value builds a transition to the newly chosen child from the node's transition rules,
 * with an optional bridge segment. Children sit in a linked list of records in play order;
 * m_pCurrent is the last one reached and m_pPending one scheduled but not yet reached. Each
 * window, ProcessChainWindow reaches records, starts and stops children at their samples, passes
 * cut positions down and frees ended records. Item queries are forwarded to whichever chain holds
 * the item.
 */
#include "music/AuMusicSwitchCtx.h"

#include "core/AuLog.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuPlayingMgr.h"
#include "music/AuMusicEngine.h"
#include "music/AuMusicNodes.h"
#include "music/AuMusicSegmentCtx.h"
#include "music/AuMusicSequencer.h"
#include "parameters/AuStateMgr.h"

#include <algorithm>
#include <new>

namespace {

// Samples per millisecond as the rules' times are meant: whole samples.
i64 PerMs() {
    // Integer division: at 44100 Hz this gives 44, so 1000 ms is 44000 samples, not 44100.
    return g_OutputTiming.uSampleRate / 1000;
}

bool IsActive(const CAuMusicCtx& context) {
    return (context.IsPlaying() || context.IsStopping()) && !context.IsPaused();
}

// The rule of the 65th hop: leave at the exit cue with the post-exit, no fades, enter at the entry
// cue, no transition segment.
const AuMusicTransitionRule& FixedRule() {
    static const AuMusicTransitionRule rule = [] {
        AuMusicTransitionRule r{};
        r.uSourceFadeCurve = AuCurveInterpolation_Linear;
        r.uSyncType = AuMusicSync_ExitCue;
        r.bPlayPostExit = true;
        r.uDestFadeCurve = AuCurveInterpolation_Linear;
        return r;
    }();
    return rule;
}

// The ID of the marker of the segment at `position` from its entry cue; 0 when none lies there.
u32 MarkerAt(const CAuSegmentNode* node, i64 position) {
    if (!node) return 0;
    for (u32 i = 0; i < node->NumMarkers(); ++i)
        if (node->Marker(i).lPosition - node->EntryCue() == position) return node->Marker(i).uID;
    return 0;
}

AuCurveInterpolation Curve(u32 curve) {
    // A curve value out of range plays linear.
    return curve <= AuCurveInterpolation_Last ? static_cast<AuCurveInterpolation>(curve)
                                              : AuCurveInterpolation_Linear;
}

} // namespace

void CAuSwitchGroupFollower::SetSwitch(u32 switchID, const AuRTPCKey& key,
                                       const CAuRTPCFilter* filter) noexcept {
    // A follower only forwards its changes; the switch decides what they do.
    m_owner.OnSwitch(*this, switchID, key, filter);
}

CAuSwitchCtx* CAuSwitchCtx::Create(CAuMusicCtx* parent, CAuSwitchMusicNode& node, const AuRTPCKey& key,
                                   AuUniqueID heardGroup, u32 heardValue) noexcept {
    // The reference is taken before Init so a failing Init can be undone by a single release.
    auto* context = AuMusicNew<CAuSwitchCtx>(parent, node, key);
    if (!context) return nullptr;
    context->AddRef();
    const AURESULT result = context->Init(heardGroup, heardValue);
    if (result != AuResultSuccess) {
        AuLog(AuLogLevel::Error, "music switch %u: its context cannot start (%u)", node.key, result);
        // While initialising the end only lets go of what was made; the release destroys it.
        context->SetStopped();
        context->Release();
        return nullptr;
    }
    // On success the caller holds the one reference taken here.
    return context;
}

CAuSwitchCtx::CAuSwitchCtx(CAuMusicCtx* parent, CAuSwitchMusicNode& node, const AuRTPCKey& key) noexcept
    : CAuMusicChainCtx(parent, &node), m_node(node), m_key(key) {
    // Released in the destructor after Teardown has dropped the children.
    m_node.AddRef();
}

CAuSwitchCtx::~CAuSwitchCtx() {
    Teardown();
    m_node.Release();
}

AURESULT CAuSwitchCtx::Init(AuUniqueID heardGroup, u32 heardValue) noexcept {
    // kInitialising tells SetStopped that a failure here only lets go of what was made.
    m_uFlags |= kInitialising;
    // A value of 0 is stored as AU_SWITCH_VALUE_NONE, the same as in OnSwitch, so equal values
    // compare equal.
    if (heardValue == 0) heardValue = AU_SWITCH_VALUE_NONE;
    const u32 depth = m_node.Depth();
    if (depth) {
        m_ppFollowers = static_cast<CAuSwitchGroupFollower**>(AU::MemoryMgr::Malloc(
            g_DefaultPoolId, depth * static_cast<u32>(sizeof(CAuSwitchGroupFollower*))));
        if (!m_ppFollowers) return AuResultNoMemory;
    }
    for (u32 i = 0; i < depth; ++i) {
        void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuSwitchGroupFollower));
        if (!block) return AuResultNoMemory;
        auto* follower = new (block) CAuSwitchGroupFollower(*this, i);
        // Counted before subscribing, so Teardown also frees a follower whose subscription failed.
        m_ppFollowers[m_uNumFollowers++] = follower;
        const AURESULT subscribed = follower->SubscribeSwitch(m_node.GroupID(i), m_node.GroupType(i));
        if (subscribed != AuResultSuccess) return subscribed;
        // The group whose change caused this switch to be made takes the heard value instead of
        // the stored one.
        if (heardGroup && m_node.GroupID(i) == heardGroup) {
            follower->uValue = heardValue;
            continue;
        }
        // A state change the music engine holds was heard by the switches playing when the game set
        // it: one made while it is held takes it too.
        const u32 value = MusicEngineGroupValue(m_key.pGameObj, m_node.GroupID(i), m_node.GroupType(i));
        follower->uValue = value ? value : AU_SWITCH_VALUE_NONE;
    }
    // Switches nested below are made now, before the heard value is stored.
    m_heardGroup = heardGroup;
    m_heardValue = heardValue;
    if (Parent()) {
        const AuUniqueID id = ChooseChild();
        CAuMusicChainCtx* child = MakeChild(id);
        if (!child) return AuResultFail;
        AuSwitchRecord* record = NewRecord(child, id);
        if (!record) {
            DropChild(child);
            return AuResultFail;
        }
        // A child of another switch enters directly, already reached and current, without a
        // transition; the parent's rule placed this switch.
        record->uFlags = AuSwitchRecord::kStartPending | AuSwitchRecord::kReached;
        Append(record);
        m_pCurrent = record;
    } else {
        // A root plays silence first, so that its first child enters through its rule.
        CAuMusicChainCtx* silence = MakeSilence();
        AuSwitchRecord* record = silence ? NewRecord(silence, 0) : nullptr;
        if (!record) {
            if (silence) DropChild(silence);
            return AuResultFail;
        }
        record->uFlags = AuSwitchRecord::kStartPending | AuSwitchRecord::kReached;
        Append(record);
        m_pCurrent = record;
        // The transition from silence to the chosen child is built here; when it cannot be
        // scheduled the silence stays.
        Change(nullptr);
    }
    m_heardGroup = 0;
    m_heardValue = 0;
    m_uFlags &= static_cast<u8>(~kInitialising);
    return AuResultSuccess;
}

i64 CAuSwitchCtx::Now() const noexcept {
    const CAuMusicSequencer* sequencer = RootSequencer();
    // Without a sequencer the clock counts as 0, so Now is -origin.
    return (sequencer ? static_cast<i64>(sequencer->Clock()) : 0) - ClockOrigin();
}

AuUniqueID CAuSwitchCtx::ChooseChild() noexcept {
    constexpr u32 kOnStack = 16;
    u32 local[kOnStack] = {};
    u32* values = local;
    // Up to 16 values stay on the stack; more are copied to a heap block, and a failed allocation
    // chooses node 0, which MakeChild turns into silence.
    if (m_uNumFollowers > kOnStack) {
        values = static_cast<u32*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, m_uNumFollowers * 4));
        if (!values) return 0;
    }
    for (u32 i = 0; i < m_uNumFollowers; ++i)
        values[i] = m_ppFollowers[i]->uValue;
    const AuUniqueID id = m_node.Tree().ResolvePath(0, values, m_uNumFollowers, 0);
    if (values != local) AU::MemoryMgr::Free(g_DefaultPoolId, values);
    return id;
}

CAuMusicChainCtx* CAuSwitchCtx::MakeNodeChild(AuUniqueID nodeID) noexcept {
    if (!nodeID || !g_pIndex) return nullptr;
    // depth counts this switch and every ancestor; the child would sit one level below.
    u32 depth = 1;
    for (const CAuMusicCtx* above = Parent(); above; above = above->Parent())
        ++depth;
    // The walks over the playing music stop at the cursor's depth: deeper music is silence.
    if (depth + 1 >= AuMusicCursor::kMaxDepth) {
        AuLog(AuLogLevel::Error, "music switch %u: children nested deeper than %u play silence", m_node.key,
              AuMusicCursor::kMaxDepth);
        return nullptr;
    }
    CAuIndexable* found = g_pIndex->GetNodePtrAndAddRef(nodeID, false);
    auto* node = dynamic_cast<CAuMusicNode*>(found);
    CAuMusicChainCtx* child = nullptr;
    // A nested switch gets the heard value only while one is being applied; otherwise it is made
    // by its node like any child.
    if (auto* nested = dynamic_cast<CAuSwitchMusicNode*>(node); nested && m_heardGroup)
        child = CAuSwitchCtx::Create(this, *nested, m_key, m_heardGroup, m_heardValue);
    else if (node)
        child = node->CreateContext(this, m_key);
    // The index reference taken by the lookup is dropped once the context is made or refused.
    if (found) found->Release();
    return child;
}

CAuMusicChainCtx* CAuSwitchCtx::MakeSilence() noexcept {
    auto* silence = AuMusicNew<CAuSilentCtx>(this, static_cast<IAuMusicNode*>(&m_node));
    if (!silence) return nullptr;
    silence->AddRef();
    // Same pattern as Create: a failed Init is stopped and released to zero.
    if (silence->Init() != AuResultSuccess) {
        silence->SetStopped();
        silence->Release();
        return nullptr;
    }
    return silence;
}

CAuMusicChainCtx* CAuSwitchCtx::MakeChild(AuUniqueID nodeID) noexcept {
    CAuMusicChainCtx* child = MakeNodeChild(nodeID);
    // Node 0, a missing node or one too deep plays silence; null only when silence itself cannot
    // be made.
    return child ? child : MakeSilence();
}

AuSwitchRecord* CAuSwitchCtx::NewRecord(CAuMusicChainCtx* child, AuUniqueID nodeID) noexcept {
    void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuSwitchRecord));
    if (!block) return nullptr;
    auto* record = new (block) AuSwitchRecord{};
    record->pChild = child;
    record->nodeID = nodeID;
    // A record fades out linearly until a rule sets its curve.
    record->eFadeOutCurve = AuCurveInterpolation_Linear;
    return record;
}

void CAuSwitchCtx::Append(AuSwitchRecord* record) noexcept {
    record->pNext = nullptr;
    (m_pLast ? m_pLast->pNext : m_pFirst) = record;
    m_pLast = record;
}

void CAuSwitchCtx::DropChild(CAuMusicChainCtx* child) noexcept {
    if (!child) return;
    // Nobody plays its windows any more: one that is not ending already ends now.
    if (!child->IsStopped()) child->OnStopped(0);
    child->Release();
}

void CAuSwitchCtx::FreeRecord(AuSwitchRecord* record) noexcept {
    DropChild(record->pChild);
    record->~AuSwitchRecord();
    AU::MemoryMgr::Free(g_DefaultPoolId, record);
}

void CAuSwitchCtx::Teardown() noexcept {
    for (u32 i = 0; i < m_uNumFollowers; ++i) {
        CAuSwitchGroupFollower* follower = m_ppFollowers[i];
        // Each follower is unsubscribed before it is destroyed and its block freed.
        follower->UnsubscribeSwitch();
        follower->~CAuSwitchGroupFollower();
        AU::MemoryMgr::Free(g_DefaultPoolId, follower);
    }
    if (m_ppFollowers) AU::MemoryMgr::Free(g_DefaultPoolId, m_ppFollowers);
    m_ppFollowers = nullptr;
    m_uNumFollowers = 0;
    AuSwitchRecord* records = m_pFirst;
    // The list is detached from the members before its records are freed from the detached copy.
    m_pFirst = m_pLast = m_pCurrent = m_pPending = nullptr;
    while (AuSwitchRecord* record = records) {
        records = record->pNext;
        FreeRecord(record);
    }
}

void CAuSwitchCtx::SetStopped() noexcept {
    // The records' children let go of this context as they end.
    const bool held = RefCount() > 0;
    if (held) AddRef();
    Teardown();
    if (m_uFlags & kInitialising)
        m_uFlags &= static_cast<u8>(~kInitialising);
    else
        CAuMusicChainCtx::SetStopped();
    if (held) Release();
}

void CAuSwitchCtx::SetPlaying() noexcept {
    // Only the record made by Init is still start-pending while the switch is idle; it starts with
    // no fade.
    if (IsIdle() && m_pFirst && (m_pFirst->uFlags & AuSwitchRecord::kStartPending)) {
        m_pFirst->uFlags &= static_cast<u8>(~AuSwitchRecord::kStartPending);
        m_pFirst->pChild->PlayWithFade({0, AuCurveInterpolation_Linear, 0});
    }
    CAuMusicChainCtx::SetPlaying();
}

void CAuSwitchCtx::Commit() noexcept {
    for (AuSwitchRecord* record = m_pFirst; record; record = record->pNext)
        record->pChild->Commit();
}

i64 CAuSwitchCtx::ComputeEntry(const AuMusicTransitionRule* rule, i64 position,
                               const AuMusicSeekRequest* seek, u32 cueFilter, u32& markerID) noexcept {
    markerID = 0;
    AuSwitchRecord* first = m_pFirst;
    if (!first) return 0;
    const i64 lead = first->pChild->ComputeEntry(rule, position, seek, cueFilter, markerID);
    // The child's entry lies at the switch's time 0.
    first->pChild->SetOrigin(-first->pChild->TimeOffset());
    first->lStart = -lead;
    return lead;
}

void CAuSwitchCtx::CancelAtPosition(u64 position) noexcept {
    // An idle switch stops at once; a stopping one is left to finish.
    if (IsIdle()) {
        SetStopped();
        return;
    }
    if (!IsPlaying()) return;
    const i64 played = static_cast<i64>(position) - ClockOrigin();
    // The fade-out lasts as long as the switch has played since its origin; nothing played gives 0
    // ms.
    StopWithFade({played > 0 ? AuMusicSamplesToMs(played) : 0, AuCurveInterpolation_Linear, 0},
                 AuMusicNoStopOffset);
}

bool CAuSwitchCtx::AncestorInTransition() const noexcept {
    for (const CAuMusicCtx* above = Parent(); above; above = above->Parent())
        if (const auto* parent = dynamic_cast<const CAuSwitchCtx*>(above); parent && parent->InTransition())
            return true;
    return false;
}

void CAuSwitchCtx::TellChildrenReady() noexcept {
    // Only nested switches take part; other children have nothing waiting.
    for (AuSwitchRecord* record = m_pFirst; record; record = record->pNext)
        if (auto* child = dynamic_cast<CAuSwitchCtx*>(record->pChild)) child->ParentReady();
}

void CAuSwitchCtx::OnSwitch(CAuSwitchGroupFollower& follower, u32 value, const AuRTPCKey& key,
                            const CAuRTPCFilter* filter) noexcept {
    // A change for another object counts only for a state, which belongs to every object; a global
    // change is skipped for an object the filter says keeps its own value.
    if (key.pGameObj != m_key.pGameObj) {
        if (key.pGameObj) {
            // Another object's switch is not ours; a state belongs to every object.
            if (m_node.GroupType(follower.uIndex) != AU_GROUP_TYPE_STATE) return;
        } else if (filter && filter->SkipKey(m_key)) {
            return; // the object keeps a value of its own
        }
    }
    if (value == 0) value = AU_SWITCH_VALUE_NONE;
    // The same value again changes nothing and tells no one.
    if (value == follower.uValue) return;
    follower.uValue = value;
    // While an ancestor transitions, the value is stored and the change is left for ParentReady.
    if (AncestorInTransition()) {
        m_uFlags |= kWaiting;
        return;
    }
    // A stopping switch keeps the value but makes no transition.
    if (IsIdle() || (IsPlaying() && !IsStopping())) {
        // The heard group and value are held only for this Change so nested switches made by it
        // take the new value.
        m_heardGroup = m_node.GroupID(follower.uIndex);
        m_heardValue = value;
        Change(nullptr);
        m_heardGroup = 0;
        m_heardValue = 0;
    }
    if (!InTransition() && !AncestorInTransition()) TellChildrenReady();
}

void CAuSwitchCtx::ParentReady() noexcept {
    // Only a switch that skipped a change while waiting makes one now, from the values stored
    // meanwhile.
    if (m_uFlags & kWaiting) {
        m_uFlags &= static_cast<u8>(~kWaiting);
        if (IsIdle() || (IsPlaying() && !IsStopping())) Change(nullptr);
    }
    if (!InTransition() && !AncestorInTransition()) TellChildrenReady();
}

void CAuSwitchCtx::Change(const AuMusicSeekRequest* seek) noexcept {
    const AuUniqueID id = ChooseChild();
    CAuMusicChainCtx* child = MakeChild(id);
    // MakeChild falls back to silence, so this is null only when silence cannot be made either.
    if (!child) return;
    Transition(id, child, seek);
}

AURESULT CAuSwitchCtx::JumpToPlaylistItem(u32 itemID) noexcept {
    if (!m_pCurrent || !m_pCurrent->pChild) return AuResultFail;
    return m_pCurrent->pChild->JumpToPlaylistItem(itemID);
}

CAuMusicChainCtx* CAuSwitchCtx::PlayingChain(CAuMusicChainCtx* context) noexcept {
    // Descends through each switch's current record until a non-switch chain; null when a switch
    // has no current record or the depth bound is reached.
    for (u32 depth = 0; context && depth < AuMusicCursor::kMaxDepth; ++depth) {
        auto* below = dynamic_cast<CAuSwitchCtx*>(context);
        if (!below) return context;
        context = below->m_pCurrent ? below->m_pCurrent->pChild : nullptr;
    }
    return nullptr;
}

bool CAuSwitchCtx::CanBeLeft(const AuSwitchRecord& record) const noexcept {
    CAuMusicChainCtx* context = PlayingChain(record.pChild);
    // A record whose chain cannot be found cannot be left.
    if (!context) return false;
    if (dynamic_cast<CAuSilentCtx*>(context)) return true;
    // A child already stopping or stopped cannot be left again.
    if (!context->IsIdle() && !context->IsPlaying()) return false;
    const AuMusicChainItem* last = context->LastItem();
    // A chain whose last item has no segment can be left only until the clock reaches that item's
    // time on the chain's own timeline.
    if (!last || last->Segment()) return true;
    const CAuMusicSequencer* sequencer = RootSequencer();
    const i64 position = (sequencer ? static_cast<i64>(sequencer->Clock()) : 0) - context->ClockOrigin();
    return position < last->lTime;
}

void CAuSwitchCtx::GiveUpExit(AuSwitchRecord& record, i64 now, i64 limit) noexcept {
    if ((record.uFlags & AuSwitchRecord::kFadeOutScheduled) &&
        !(record.uFlags & AuSwitchRecord::kStopPending)) {
        // The fade-out is under way: it turns back over the time it has taken so far.
        i64 spent = now - record.lFadeOutStart;
        if (limit >= 0 && spent > limit) spent = limit;
        record.pChild->PlayWithFade({spent > 0 ? AuMusicSamplesToMs(spent) : 0, record.eFadeOutCurve, 0});
    }
    // Both flags clear even when no fade had begun, so a pending stop is cancelled too.
    record.uFlags &= static_cast<u8>(~(AuSwitchRecord::kStopPending | AuSwitchRecord::kFadeOutScheduled));
    record.bCut = false;
}

void CAuSwitchCtx::ScheduleExit(i64 now, i64 sync, u32 fadeOutMs, u32 curve, u32 offset, u32 syncType,
                                bool postExit, AuMusicChainItem* item) noexcept {
    AuSwitchRecord& last = *m_pLast;
    // The previous exit is undone first; any fade already begun turns back over at most the time
    // left until the new sync.
    GiveUpExit(last, now, sync - now);
    const CAuSegmentNode* segment = item ? item->SegmentNode() : nullptr;
    const bool atExit = syncType == AuMusicSync_ExitCue;
    // With no fade, post-exit and an exit-cue sync, the child stops once its post-exit has played.
    if (fadeOutMs == 0 && postExit && atExit)
        last.lFadeOutStart = sync + (segment ? segment->PostExitDuration() : 0);
    else
        last.lFadeOutStart = sync - (PerMs() * fadeOutMs - static_cast<i64>(offset));
    last.lFadeOutMs = static_cast<i32>(std::min<u32>(fadeOutMs, 0x7FFFFFFF));
    last.eFadeOutCurve = Curve(curve);
    last.uFlags |= AuSwitchRecord::kStopPending | AuSwitchRecord::kFadeOutScheduled;
    // What the old music would start after the sync point does not start.
    last.lCut = sync;
    last.bCut = true;
    if (segment && atExit)
        item->SetStop(i64{segment->ActiveDuration()} + (postExit ? segment->PostExitDuration() : 0),
                      {0, AuCurveInterpolation_Linear, 0});
}

void CAuSwitchCtx::Enter(AuSwitchRecord& record, i64 sync, i64 lead, u32 fadeInMs, u32 curve,
                         u32 offset) noexcept {
    // lChildStart is where the entry cue plays; lStart is earlier by the pre-entry lead.
    record.lChildStart = sync;
    record.lStart = sync - lead;
    // Silence (node 0) never fades in; a fade-in is shifted by the lead so it is measured from
    // where the child starts.
    const i32 ms = record.nodeID ? static_cast<i32>(std::min<u32>(fadeInMs, 0x7FFFFFFF)) : 0;
    record.fadeIn = {ms, Curve(curve), static_cast<i32>(offset) + (ms > 0 ? static_cast<i32>(lead) : 0)};
    record.uFlags = AuSwitchRecord::kStartPending;
    record.pChild->SetOrigin(sync - record.pChild->TimeOffset());
    // Appended after m_pLast, which keeps the list in play order, and left pending until reached.
    Append(&record);
    m_pPending = &record;
}

bool CAuSwitchCtx::Hop(const AuMusicTransitionRule& rule, AuMusicCursor& cursor, i64 base, i64 now,
                       CAuMusicChainCtx* child, AuUniqueID targetID, const AuMusicSeekRequest* seek,
                       i64& sync) noexcept {
    const AuMusicTransitionSegment* bridgeRule = rule.pTransitionSegment;
    // A bridge that cannot be made is logged and the change goes straight to the child.
    CAuMusicChainCtx* bridge = bridgeRule ? MakeNodeChild(bridgeRule->segmentID) : nullptr;
    if (bridgeRule && bridgeRule->segmentID && !bridge)
        AuLog(AuLogLevel::Warning,
              "music switch %u: transition segment %u cannot play; the change goes without it", m_node.key,
              bridgeRule->segmentID);
    const i64 perMs = PerMs();
    u32 marker = 0;
    // The child's lead is computed for entry at its entry cue; a source-dependent entry recomputes
    // it in the loop.
    i64 childLead = child->ComputeEntry(&rule, 0, seek, 0, marker);
    i64 bridgeLead = 0;
    i64 bridgeExit = 0; // from the bridge's entry to its exit cue
    if (bridge) {
        AuMusicTransitionRule in{};
        in.uDestFadeMs = bridgeRule->uFadeInMs;
        in.uDestFadeCurve = bridgeRule->uFadeInCurve;
        in.uDestFadeOffset = bridgeRule->uFadeInOffset;
        in.bPlayPreEntry = bridgeRule->bPlayPreEntry;
        bridgeLead = bridge->ComputeEntry(&in, 0, nullptr, 0, marker);
        const AuMusicChainItem* first = bridge->FirstItem();
        const CAuSegmentNode* node = first ? first->SegmentNode() : nullptr;
        // bridgeExit is measured from the bridge's entry to the end of its first segment's active
        // part.
        bridgeExit = (node ? node->ActiveDuration() : 0) - bridge->TimeOffset();
    }
    // The sync must leave room for the source fade and for the pre-entry of what enters first: now
    // 0, a 500 ms fade (24000 samples at 48 per ms) and a lead of 6000 give 24000.
    i64 earliest = now + std::max<i64>(perMs * rule.uSourceFadeMs - rule.uSourceFadeOffset,
                                       bridge ? bridgeLead : childLead);
    // Behind a bridge, the child must be able to start before the bridge's exit.
    if (bridge)
        earliest = std::max(
            earliest,
            now + std::max<i64>(perMs * bridgeRule->uFadeOutMs - bridgeRule->uFadeOutOffset, childLead) -
                bridgeExit);
    const u8 entryType = rule.uDestEntryType & 7;
    // Entry type 1, or 2 and 3 with bMatchSourceCueName, take their entry from the point found in
    // the source, and only without a bridge.
    const bool followsSource =
        !bridge && (entryType == 1 || ((entryType == 2 || entryType == 3) && rule.bMatchSourceCueName));
    bool found = false;
    for (u32 tries = 0; tries < AU_MUSIC_TRANSITION_HOPS; ++tries) {
        u64 at = 0;
        // The search runs on the cursor's timeline, hence earliest minus base.
        const AURESULT result = cursor.FindSync(static_cast<u64>(earliest - base), rule.uSyncType,
                                                rule.uSourceCueFilter, true, at);
        if (result == AuResultTypeNotHandled) {
            // The sync point lies beyond this item: the next one is searched.
            if (!cursor.Next()) break;
            continue;
        }
        if (result != AuResultSuccess) break;
        sync = static_cast<i64>(at) + base;
        if (followsSource) {
            // Where the destination enters depends on the point found in the source.
            const i64 source = sync - (cursor.ItemStart() + base);
            const u32 cue = entryType == 1 ? 0 : MarkerAt(cursor.SegmentNode(), source);
            childLead = child->ComputeEntry(&rule, entryType == 1 ? source : 0, seek, cue, marker);
            // A recomputed lead that would start the child before now moves the search past now
            // plus that lead.
            if (sync - childLead < now) {
                earliest = now + childLead;
                continue;
            }
        }
        found = true;
        break;
    }
    if (!found) {
        DropChild(bridge);
        return false;
    }
    AuSwitchRecord* first = NewRecord(bridge ? bridge : child, bridge ? bridgeRule->segmentID : targetID);
    AuSwitchRecord* second = bridge && first ? NewRecord(child, targetID) : nullptr;
    // A failed allocation frees only the first record; the child is kept for the caller.
    if (!first || (bridge && !second)) {
        // Out of memory: this hop is dropped; the child stays for the next one.
        if (first) AU::MemoryMgr::Free(g_DefaultPoolId, first);
        DropChild(bridge);
        return false;
    }
    AuMusicChainItem* item = cursor.IsSilent() ? nullptr : cursor.Item();
    // The exit goes on m_pLast, the record that plays now.
    ScheduleExit(now, sync, rule.uSourceFadeMs, rule.uSourceFadeCurve, rule.uSourceFadeOffset, rule.uSyncType,
                 rule.bPlayPostExit, item);
    if (!bridge) {
        Enter(*first, sync, childLead, rule.uDestFadeMs, rule.uDestFadeCurve, rule.uDestFadeOffset);
        return true;
    }
    Enter(*first, sync, bridgeLead, bridgeRule->uFadeInMs, bridgeRule->uFadeInCurve,
          bridgeRule->uFadeInOffset);
    // The bridge leaves at its exit cue for the child, by its own fade-out.
    const i64 exit = sync + bridgeExit;
    // After Enter appended the bridge's record, m_pLast is the bridge, so this exit is the
    // bridge's.
    ScheduleExit(now, exit, bridgeRule->uFadeOutMs, bridgeRule->uFadeOutCurve, bridgeRule->uFadeOutOffset,
                 AuMusicSync_ExitCue, bridgeRule->bPlayPostExit, bridge->FirstItem());
    // The child enters at the bridge's exit cue.
    Enter(*second, exit, childLead, rule.uDestFadeMs, rule.uDestFadeCurve, rule.uDestFadeOffset);
    return true;
}

void CAuSwitchCtx::Transition(AuUniqueID targetID, CAuMusicChainCtx* child,
                              const AuMusicSeekRequest* seek) noexcept {
    if (!m_pCurrent) {
        DropChild(child);
        return;
    }
    const i64 now = Now();
    // Children scheduled but not started yet give way to this transition.
    AuSwitchRecord* discarded = nullptr;
    // Records after the current one still waiting to start are unlinked, to be freed once the new
    // transition is settled.
    for (AuSwitchRecord** link = &m_pCurrent->pNext; *link;) {
        AuSwitchRecord* record = *link;
        if (!(record->uFlags & AuSwitchRecord::kStartPending)) {
            link = &record->pNext;
            continue;
        }
        *link = record->pNext;
        record->pNext = discarded;
        discarded = record;
    }
    m_pLast = m_pCurrent;
    m_pPending = nullptr;
    // m_pLast and m_pPending are rebuilt from what remains; a remaining record not reached yet
    // becomes pending.
    for (AuSwitchRecord* record = m_pCurrent; record; record = record->pNext) {
        m_pLast = record;
        if (!(record->uFlags & AuSwitchRecord::kReached)) m_pPending = record;
    }
    const auto freeDiscarded = [&discarded] {
        while (AuSwitchRecord* record = discarded) {
            discarded = record->pNext;
            FreeRecord(record);
        }
    };

    AuSwitchRecord* leave = m_pCurrent;
    // The transition leaves from the record that plays last: records that cannot be left, or whose
    // follower already plays, are passed over.
    while (leave->pNext && (!CanBeLeft(*leave) || IsActive(*leave->pNext->pChild)))
        leave = leave->pNext;
    // With continue-playback, the same node and no seek nothing changes; any exit already
    // scheduled is undone below.
    const bool stays = m_node.ContinuePlayback() && !seek && leave->nodeID == targetID;
    CAuMusicChainCtx* leaf = PlayingChain(leave->pChild);
    AuMusicCursor cursor;
    if (stays || !CanBeLeft(*leave) || !leaf || !cursor.Start(*leaf)) {
        DropChild(child);
        if (CanBeLeft(*m_pLast)) GiveUpExit(*m_pLast, now, -1);
        freeDiscarded();
        return;
    }
    // Positions of the leaf's items on this switch's timeline.
    const i64 base = leaf->ClockOrigin() - leaf->Origin() - ClockOrigin();

    AuUniqueID destinationID = 0;
    CAuNodeBase* destination = nullptr;
    if (CAuMusicChainCtx* entering = PlayingChain(child)) {
        // A switch entering plays its first record's child: its current one.
        if (const AuMusicChainItem* first = entering->FirstItem()) {
            destinationID = first->segmentID;
            destination = first->SegmentNode();
        }
    }
    bool scheduled = false;
    bool jumped = false;
    i64 sync = 0;
    // One more round than the rule hops: the last round always uses FixedRule.
    for (u32 hop = 0; hop <= AU_MUSIC_TRANSITION_HOPS && !scheduled; ++hop) {
        bool throughPlaylist = false;
        const AuMusicTransitionRule* rule =
            hop == AU_MUSIC_TRANSITION_HOPS
                ? &FixedRule()
                : m_node.GetTransitionRule(cursor.SegmentID(), cursor.SegmentNode(), destinationID,
                                           destination, throughPlaylist);
        if (!rule) break;
        // The jump to a playlist item is made once, and never for the fixed rule.
        if (!jumped && throughPlaylist && rule->uJumpToID && hop < AU_MUSIC_TRANSITION_HOPS) {
            jumped = true;
            if (child->JumpToPlaylistItem(rule->uJumpToID) != AuResultSuccess) {
                AuLog(AuLogLevel::Error, "music switch %u: child %u cannot go to playlist item %u",
                      m_node.key, targetID, rule->uJumpToID);
                break;
            }
        }
        scheduled = Hop(*rule, cursor, base, now, child, targetID, seek, sync);
        // The search goes on further into the music that plays.
        if (!scheduled && !cursor.Next()) break;
    }
    if (!scheduled) {
        DropChild(child);
        if (CanBeLeft(*m_pLast)) GiveUpExit(*m_pLast, now, -1);
        freeDiscarded();
        return;
    }
    // The held entries of the music that is left look for their place again.
    AuMusicScheduledEntry* taken = leaf->TakeOutEntries(static_cast<u64>(sync + ClockOrigin()));
    if (CAuMusicSequencer* sequencer = RootSequencer()) {
        sequencer->Reevaluate(taken);
    } else {
        while (AuMusicScheduledEntry* entry = taken) {
            taken = entry->pNext;
            AU::MemoryMgr::Free(g_DefaultPoolId, entry);
        }
    }
    freeDiscarded();
}

void CAuSwitchCtx::BecomeCurrent(AuSwitchRecord& record) noexcept {
    record.uFlags |= AuSwitchRecord::kReached;
    m_pCurrent = &record;
    if (m_pPending == &record) m_pPending = nullptr;
    // The segment-changed flag makes the sequencer read the playback speed again.
    m_bSegmentChanged = true;
    CAuMusicSequencer* sequencer = RootSequencer();
    if (sequencer && g_pPlayingMgr && (sequencer->Context()->PlayFlags() & AU_MusicSyncSwitch)) {
        AuMusicSyncCallbackInfo info{};
        const CAuMusicChainCtx* chain = PlayingChain(record.pChild);
        const AuMusicChainItem* first = chain ? chain->FirstItem() : nullptr;
        if (CAuSegmentNode* node = first ? first->SegmentNode() : nullptr) {
            const AuMusicTimeSettings& time = node->GetTimeSettings();
            // Durations in seconds at the sequencer's speed, as in the sequencer's own
            // notifications.
            const f64 perSecond = static_cast<f64>(g_OutputTiming.uSampleRate) * sequencer->Speed();
            info.fBeatDuration = static_cast<f32>(time.uBeatDuration / perSecond);
            info.fBarDuration = static_cast<f32>(time.uBarDuration / perSecond);
            info.fGridDuration = static_cast<f32>(time.uGridPeriod / perSecond);
            info.fGridOffset = static_cast<f32>(time.uGridOffset / perSecond);
        }
        g_pPlayingMgr->NotifyMusicSync(sequencer->PlayingID(), AU_MusicSyncSwitch, info);
    }
    // Only when no later record waits is the transition over and nested switches told.
    if (!record.pNext && !AncestorInTransition()) TellChildrenReady();
}

void CAuSwitchCtx::ProcessChainWindow(u64 clockStart, u32 length, const AuMusicCut& cut) noexcept {
    // The window holds a reference because children ending during it may release this switch.
    AddRef();
    // A stopping switch with a stop offset plays its children only up to that offset.
    const u32 n = IsStopping() && StopOffset() != AuMusicNoStopOffset ? StopOffset() : length;
    const i64 origin = ClockOrigin();
    const i64 t = static_cast<i64>(clockStart) - origin;
    const i64 end = t + n;
    for (AuSwitchRecord** link = &m_pFirst; AuSwitchRecord* record = *link;) {
        CAuMusicChainCtx* child = record->pChild;
        // The children share the play's sequencer, which a root has only once its play began.
        if (!child->Sequencer()) child->SetSequencer(Sequencer());
        // A record is reached once its entry cue falls before the window's end.
        if (!(record->uFlags & AuSwitchRecord::kReached) && record->lChildStart < end) BecomeCurrent(*record);
        const bool pending = record->uFlags & (AuSwitchRecord::kStartPending | AuSwitchRecord::kStopPending);
        // A record not waiting to start or stop, no longer active and not current is unlinked and
        // freed, and m_pLast is found again when it was last.
        if (!pending && !IsActive(*child) && record != m_pCurrent) {
            *link = record->pNext;
            if (m_pLast == record) {
                m_pLast = nullptr;
                for (AuSwitchRecord* r = m_pFirst; r; r = r->pNext)
                    m_pLast = r;
            }
            if (m_pPending == record) m_pPending = nullptr;
            FreeRecord(record);
            continue;
        }
        if ((record->uFlags & AuSwitchRecord::kStartPending) && record->lStart < end) {
            record->uFlags &= static_cast<u8>(~AuSwitchRecord::kStartPending);
            // A child whose entry lies at or after an ancestor's cut is stopped instead of
            // started.
            if (cut.bSet && record->lChildStart + origin >= static_cast<i64>(cut.uPosition)) {
                // The music above leaves before this child would enter.
                if (!child->IsStopped()) child->OnStopped(0);
            } else if (IsPlaying()) {
                child->PlayWithFade(record->fadeIn);
            }
        }
        if ((record->uFlags & AuSwitchRecord::kStopPending) && record->lFadeOutStart < end) {
            record->uFlags &= static_cast<u8>(~AuSwitchRecord::kStopPending);
            // The stop offset falls inside the window: t 1000, n 512 and a fade-out start of 1200
            // give offset 200; a start already passed gives 0.
            const i64 offset = std::clamp<i64>(record->lFadeOutStart - t, 0, n);
            child->StopWithFade({record->lFadeOutMs, record->eFadeOutCurve, 0}, static_cast<u32>(offset));
        }
        if (IsActive(*child)) {
            AuMusicCut childCut = cut;
            if (record->bCut) {
                const u64 at = static_cast<u64>(record->lCut + origin);
                // A child gets the earlier of the inherited cut and its record's own cut.
                if (!childCut.bSet || at < childCut.uPosition) childCut = {at, true};
            }
            child->ProcessChainWindow(clockStart, n, childCut);
        }
        link = &record->pNext;
    }
    // A switch whose children have all ended ends with them; silence never ends by itself.
    if (IsPlaying()) {
        bool ended = true;
        u32 offset = AuMusicNoStopOffset;
        for (AuSwitchRecord* record = m_pFirst; record && ended; record = record->pNext) {
            if (record->uFlags & AuSwitchRecord::kStartPending)
                ended = false;
            else if (record->pChild->IsStopping())
                offset = std::min(offset, record->pChild->StopOffset());
            else if (!record->pChild->IsStopped())
                ended = false;
        }
        // The switch ends at the earliest stop offset among its stopping children; a record still
        // waiting to start, or a child still playing, keeps it going.
        if (ended) OnStopped(offset == AuMusicNoStopOffset ? 0 : offset);
    }
    Release();
}

AURESULT CAuSwitchCtx::GetSegmentInfo(AuSegmentInfo& info) noexcept {
    if (m_pCurrent) return m_pCurrent->pChild->GetSegmentInfo(info);
    // With no current record the info is zeroed and the call still succeeds.
    info = AuSegmentInfo{};
    return AuResultSuccess;
}

bool CAuSwitchCtx::SeekTime(i32& ms, bool) noexcept {
    // Only a playing root seeks, and it does so by a transition to the chosen child; true is
    // returned whether or not the transition is scheduled.
    if (Parent() || !IsPlaying()) return false;
    const i64 position = i64{ms} * PerMs();
    // Milliseconds become whole samples per millisecond; negative times seek to 0.
    const AuMusicSeekRequest seek{static_cast<f64>(position > 0 ? position : 0), false};
    Change(&seek);
    return true;
}

bool CAuSwitchCtx::SeekPercent(f32& fraction, bool) noexcept {
    if (Parent() || !IsPlaying()) return false;
    const AuMusicSeekRequest seek{fraction >= 0.0f ? static_cast<f64>(fraction) : 0.0, true};
    Change(&seek);
    return true;
}

bool CAuSwitchCtx::TakeSegmentChanged() noexcept {
    bool changed = m_bSegmentChanged;
    m_bSegmentChanged = false;
    // The playing chain's flag is taken too, so both clear in one call.
    if (CAuMusicChainCtx* chain = PlayingChain(this); chain && chain != this && chain->TakeSegmentChanged())
        changed = true;
    return changed;
}

CAuMusicChainCtx* CAuSwitchCtx::FindOwner(CAuMusicChainCtx* context, CAuMusicChainItem* item,
                                          u32 depth) noexcept {
    if (!context || depth >= AuMusicCursor::kMaxDepth) return nullptr;
    if (auto* below = dynamic_cast<CAuSwitchCtx*>(context)) {
        // Every record is searched, not only the current one, so items of music leaving or
        // entering are found too.
        for (AuSwitchRecord* record = below->m_pFirst; record; record = record->pNext)
            if (CAuMusicChainCtx* owner = FindOwner(record->pChild, item, depth + 1)) return owner;
        return nullptr;
    }
    for (AuMusicChainItem* candidate = context->FirstItem(); candidate; candidate = candidate->pNext)
        if (candidate == item) return context;
    return nullptr;
}

CAuMusicChainCtx* CAuSwitchCtx::OwnerOf(CAuMusicChainItem* item) noexcept {
    return item ? FindOwner(this, item, 0) : nullptr;
}

CAuMusicChainItem* CAuSwitchCtx::PlayingItem() noexcept {
    // A stopped switch, or one with no playing chain below, has no playing item.
    if (IsStopped()) return nullptr;
    CAuMusicChainCtx* chain = PlayingChain(this);
    return chain && chain != this ? chain->PlayingItem() : nullptr;
}

CAuMusicChainItem* CAuSwitchCtx::NextItem(CAuMusicChainItem* item) noexcept {
    CAuMusicChainCtx* owner = OwnerOf(item);
    return owner ? owner->NextItem(item) : nullptr;
}

IAuMusicNode* CAuSwitchCtx::ItemNode(CAuMusicChainItem* item) noexcept {
    CAuMusicChainCtx* owner = OwnerOf(item);
    // An item no chain holds answers with the switch's own node.
    return owner ? owner->ItemNode(item) : Node();
}

u32 CAuSwitchCtx::StateSyncTypes(CAuMusicChainItem* item, AuUniqueID groupID, u32* types, u32 max) noexcept {
    CAuMusicChainCtx* owner = OwnerOf(item);
    return owner ? owner->StateSyncTypes(item, groupID, types, max) : 0;
}

bool CAuSwitchCtx::NextSyncPosition(CAuMusicChainItem* item, u32 syncType, u32 cueFilter, u64 from,
                                    u64& position) noexcept {
    CAuMusicChainCtx* owner = OwnerOf(item);
    return owner && owner->NextSyncPosition(item, syncType, cueFilter, from, position);
}

bool CAuSwitchCtx::ItemSegment(CAuMusicChainItem* item, AuMusicSegmentTimes& segment) noexcept {
    CAuMusicChainCtx* owner = OwnerOf(item);
    return owner && owner->ItemSegment(item, segment);
}

bool CAuSwitchCtx::FindStinger(CAuMusicChainItem* item, AuUniqueID triggerID,
                               AuMusicStinger& stinger) noexcept {
    CAuMusicChainCtx* owner = OwnerOf(item);
    return owner && owner->FindStinger(item, triggerID, stinger);
}
