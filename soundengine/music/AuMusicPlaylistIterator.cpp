/*
 * Walks a playlist's item tree as a stack of levels, one for each group entered, each with its own
 * loop count and a state: a position for sequence groups, draw bookkeeping for random ones. Init
 * pushes the root and Walk descends from there. At the top level Choose picks a child: a segment
 * ends the walk, a group with segments beneath is pushed, and a level that can choose nothing more
 * is popped. Next replays the current segment while its drawn loops last and otherwise walks on;
 * JumpTo rebuilds the stack along a path found by FindPath. Step groups keep their state in the
 * item itself, so BackUp copies it before its first change until Commit, while every other group's
 * state belongs to its level and is freed on Pop.
 */
#include "music/AuMusicPlaylistIterator.h"

#include "core/AuLog.h"
#include "core/AuPlayingMgr.h"
#include "hierarchy/AuContainer.h"

#include <windows.h>

#include <algorithm>

// A loop count of 0 means for ever and is returned untouched, as is any count without modifiers.
// Otherwise the result is drawn from the inclusive range [count + min, count + max]. Example:
// count 3, min -1, max 2 gives low 2 and high 5, and the draw 2 + rand() % 4 falls in 2..5.
u16 CAuMusicPlaylistIterator::DrawLoops(const AuMusicPlaylistItem& item) noexcept {
    const i32 count = item.uLoopCount;
    if (count == 0) return 0;
    if (item.iLoopMin == 0 && item.iLoopMax == 0) return static_cast<u16>(count);
    // The bottom is held at 1 so that a draw never yields 0, which would turn a counted item into
    // one that loops for ever: count 1 with min -3 still gives low 1.
    const i32 low = std::max(1, count + item.iLoopMin);
    const i32 high = count + item.iLoopMax;
    // A range of one value keeps the count; so does a range whose top lies below its bottom, which
    // no draw can serve.
    if (high <= low) return static_cast<u16>(count);
    const i32 drawn = low + rand() % (high - low + 1);
    // The cap keeps the cast to u16 from wrapping.
    return static_cast<u16>(std::min<i32>(drawn, kMaxLoops));
}

// The node and its generation are recorded after the inner Init, because that call resets m_pNode
// to null.
AURESULT CAuMusicPlaylistIterator::Init(CAuPlaylistMusicNode& node, AuPlayingID playingID) noexcept {
    const AURESULT result = Init(node.Root(), playingID);
    m_pNode = &node;
    m_uTreeGeneration = node.TreeGeneration();
    return result;
}

AURESULT CAuMusicPlaylistIterator::Init(AuMusicPlaylistItem& root, AuPlayingID playingID) noexcept {
    Clear();
    m_pNode = nullptr;
    m_pRoot = &root;
    m_playingID = playingID;
    // A root with nothing to play leaves the walk already ended: success, with m_bValid still
    // false from Clear, so SegmentID() is 0.
    if (root.children.Count() == 0 || !root.bHasSegment) return AuResultSuccess;
    if (Push(root) != AuResultSuccess) {
        ClearLevels();
        return AuResultFail;
    }
    return Walk();
}

// A null root means an earlier call already ended the walk. A walk set up over a bare tree has no
// node whose generation could change, so it always counts as still there.
bool CAuMusicPlaylistIterator::TreeStillThere() noexcept {
    if (!m_pRoot) return false;
    if (!m_pNode || m_pNode->TreeGeneration() == m_uTreeGeneration) return true;
    // The items (and the step groups' states) are gone with the old tree: only what the walk owns
    // is let go.
    AuLog(AuLogLevel::Warning, "music playlist %u: its tree was replaced while it played; it ends",
          m_pNode->key);
    // ClearLevels frees only the states that levels own, and DropBackups destroys the copies
    // rather than restoring them into items that no longer exist.
    ClearLevels();
    DropBackups();
    m_pRoot = nullptr;
    m_bValid = false;
    return false;
}

// Random states index children as u16, so a group with more than 0xFFFF children gets no state,
// and Push fails on it. For a weighted group, total and available both start as the sum of the
// children's weights.
CAuPlaylistState* CAuMusicPlaylistIterator::MakeState(const AuMusicPlaylistItem& group) noexcept {
    if (!IsRandom(group)) return CAuSequencePlaylistState::Create();
    const u32 count = group.children.Count();
    if (count > 0xFFFF) return nullptr;
    AURESULT result = AuResultSuccess;
    CAuRandomPlaylistState* state =
        CAuRandomPlaylistState::Create(static_cast<u16>(count), group.uAvoidRepeat, result);
    if (state && group.bWeighted) {
        u64 total = 0;
        for (u32 i = 0; i < count; ++i)
            total += group.children[i]->uWeight;
        state->total = state->available = total;
    }
    return state;
}

// The level array grows five entries at a time. Loops are drawn on every entry, so a group entered
// again draws its count anew. kCounted is set on every level; kForever is added for a loop count
// of 0.
AURESULT CAuMusicPlaylistIterator::Push(AuMusicPlaylistItem& group) noexcept {
    if (m_levels.Count() == m_levels.Capacity() && !m_levels.Grow(5)) return AuResultFail;
    const u16 loops = DrawLoops(group);
    Level level{&group, nullptr, loops, static_cast<u8>(kCounted | (group.uLoopCount == 0 ? kForever : 0)),
                false,  false};
    if (IsStep(group)) {
        if (!group.pState) {
            // The copy is taken while pState is still null, so RestoreBackups later destroys the
            // state created here and puts null back.
            BackUp(group);
            group.pState = MakeState(group);
            if (!group.pState) return AuResultFail;
        }
        level.pState = group.pState;
    } else {
        // A continuous group starts from a fresh state on each entry, and the level frees it on
        // Pop.
        level.pState = MakeState(group);
        if (!level.pState) return AuResultFail;
        level.uFlags |= kOwnsState;
    }
    m_levels.AddLast(level);
    return AuResultSuccess;
}

// Requires at least one level: with none, Count() - 1 wraps. Step groups' states are not destroyed
// here; they stay in their items.
void CAuMusicPlaylistIterator::Pop() noexcept {
    const u32 last = m_levels.Count() - 1;
    if (m_levels[last].uFlags & kOwnsState) m_levels[last].pState->Destroy();
    m_levels.EraseOrdered(last);
}

void CAuMusicPlaylistIterator::ClearLevels() noexcept {
    while (m_levels.Count() > 0)
        Pop();
}

// Once committed this does nothing. Only the first copy per item is kept, so it holds the state
// from before any change in this look-ahead. It returns false when Clone or AddLast fails; in the
// latter case the clone is destroyed.
bool CAuMusicPlaylistIterator::BackUp(AuMusicPlaylistItem& item) noexcept {
    if (!m_bBackingUp) return true;
    for (const Backup& backup : m_backups)
        if (backup.pItem == &item) return true;
    Backup backup{&item, item.pState ? item.pState->Clone() : nullptr};
    if (item.pState && !backup.pState) return false;
    if (m_backups.AddLast(backup)) return true;
    if (backup.pState) backup.pState->Destroy();
    return false;
}

// Each item's current state is destroyed and replaced by its copy, possibly null. The copies then
// belong to the items, and the list is emptied.
void CAuMusicPlaylistIterator::RestoreBackups() noexcept {
    for (const Backup& backup : m_backups) {
        if (backup.pItem->pState) backup.pItem->pState->Destroy();
        backup.pItem->pState = backup.pState;
    }
    m_backups.Term();
}

// The copies are destroyed and the items keep their current states.
void CAuMusicPlaylistIterator::DropBackups() noexcept {
    for (const Backup& backup : m_backups)
        if (backup.pState) backup.pState->Destroy();
    m_backups.Term();
}

void CAuMusicPlaylistIterator::Commit() noexcept {
    DropBackups();
    m_bBackingUp = false;
}

// Term releases the level array's memory. Step groups' states stay in their items.
void CAuMusicPlaylistIterator::Clear() noexcept {
    ClearLevels();
    m_levels.Term();
    DropBackups();
    m_bValid = false;
    m_segmentID = 0;
}

// Every Level comes from Push, so kCounted is always set there. Example: a level drawn with 3
// loops goes 3→2 and 2→1 at the ends of its first two passes, then ends at the third, giving three
// passes in all.
bool CAuMusicPlaylistIterator::SpendLoop(Level& level) noexcept {
    // A pass that found no segment anywhere beneath would find none in the next either.
    if (!level.bYielded) return false;
    level.bYielded = false;
    if (!(level.uFlags & kCounted)) return false;
    if (level.uFlags & kForever) return true;
    if (level.uLoopsLeft <= 1) {
        level.uLoopsLeft = 0;
        return false;
    }
    --level.uLoopsLeft;
    return true;
}

// This rule has to agree with the selectable and available counts, or the draws in ChooseRandom
// run past every child. In a shuffle a child is out once it has played in the cycle or while it is
// blocked; otherwise it is out only while blocked by avoid-repeat.
bool CAuMusicPlaylistIterator::Eligible(const AuMusicPlaylistItem& group, const CAuRandomPlaylistState& state,
                                        u32 child) noexcept {
    if (group.bShuffle) return !state.WasPlayed(child) && !state.IsBlocked(child);
    return group.uAvoidRepeat == 0 || !state.IsBlocked(child);
}

// Children still in the history stay blocked across cycles, so they are left out of selectable and
// their weights out of available. Example: 5 children with 2 in the history give selectable 3;
// both values stop at 0.
void CAuMusicPlaylistIterator::NewCycle(const AuMusicPlaylistItem& group,
                                        CAuRandomPlaylistState& state) noexcept {
    const u32 count = group.children.Count();
    state.unplayed = static_cast<u16>(count);
    state.ResetPlayed();
    state.selectable = static_cast<u16>(count > state.history.Count() ? count - state.history.Count() : 0);
    u64 held = 0;
    for (u16 index : state.history)
        held += WeightOf(group, index);
    state.available = state.total > held ? state.total - held : 0;
}

namespace {

// The oldest entry leaves the history; its weight and its place return to the draw unless, in a
// shuffle, it has played in this cycle already.
void ReleaseFromHistory(const AuMusicPlaylistItem& group, CAuRandomPlaylistState& state, u32 at, u64 weight) {
    const u16 index = state.history[at];
    state.history.EraseOrdered(at);
    state.UnblockItem(index);
    // A shuffle child already played comes back only with NewCycle.
    if (group.bShuffle && state.WasPlayed(index)) return;
    state.available += weight;
    ++state.selectable;
}

} // namespace

// In a shuffle each drawn child leaves the draw until the cycle ends. Otherwise a child leaves the
// draw only while avoid-repeat keeps it in the history, and unplayed counts the children not yet
// drawn, so a cycle ends once every child has been drawn at least once.
void CAuMusicPlaylistIterator::RecordDraw(const AuMusicPlaylistItem& group, CAuRandomPlaylistState& state,
                                          u32 child) noexcept {
    const u32 count = group.children.Count();
    const u64 weight = WeightOf(group, child);
    // A child the game chose while it was held back is drawn anew, not held twice.
    for (u32 i = 0; i < state.history.Count(); ++i)
        if (state.history[i] == child) {
            ReleaseFromHistory(group, state, i, weight);
            break;
        }
    if (group.bShuffle) {
        // The history is trimmed to kept = min(avoid, count - 1) entries, which leaves at least
        // one child drawable; a shuffle keeps at least one entry so that the last child of a cycle
        // cannot open the next. Example: 4 children with avoid 0 give kept 1; 1 child gives kept
        // 0, so that child is always free.
        const u32 avoid = group.uAvoidRepeat ? group.uAvoidRepeat : 1;
        const u32 kept = std::min(avoid, count - 1);
        state.available = state.available > weight ? state.available - weight : 0;
        if (state.selectable) --state.selectable;
        if (!state.WasPlayed(child) && state.unplayed) --state.unplayed;
        state.MarkPlayed(child);
        if (!state.history.AddLast(static_cast<u16>(child))) {
            // Without room in the history, unplayed is zeroed so that the next Choose starts a new
            // cycle.
            state.unplayed = 0;
            return;
        }
        state.BlockItem(child);
        while (state.history.Count() > kept)
            ReleaseFromHistory(group, state, 0, WeightOf(group, state.history[0]));
        return;
    }
    if (!state.WasPlayed(child)) {
        state.MarkPlayed(child);
        if (state.unplayed) --state.unplayed;
    }
    // Without avoid-repeat nothing is held back, and weights and counts stay as they are.
    if (group.uAvoidRepeat == 0) return;
    const u32 kept = std::min<u32>(group.uAvoidRepeat, count - 1);
    if (!state.history.AddLast(static_cast<u16>(child))) {
        state.unplayed = 0;
        return;
    }
    state.BlockItem(child);
    state.available = state.available > weight ? state.available - weight : 0;
    if (state.selectable) --state.selectable;
    while (state.history.Count() > kept)
        ReleaseFromHistory(group, state, 0, WeightOf(group, state.history[0]));
}

// A position past the end, or below 0, wraps to 0. Example: with 3 children and current 2, next is
// 3 and wraps to 0. A step group pays for its passes in Choose through bPicked instead.
bool CAuMusicPlaylistIterator::ChooseSequence(Level& level, u32& child) noexcept {
    auto& state = static_cast<CAuSequencePlaylistState&>(*level.pState);
    const i32 count = static_cast<i32>(level.pItem->children.Count());
    i32 next = state.current + 1;
    if (next >= count || next < 0) {
        next = 0;
        // A step group goes round from play to play; a continuous one has spent a pass.
        if (!IsStep(*level.pItem) && !SpendLoop(level)) return false;
    }
    state.current = static_cast<i16>(next);
    child = static_cast<u32>(next);
    return true;
}

// Weighted: the draw runs through the eligible children's weights until their running sum exceeds
// it. Example: weights 2, 3, 5 with a draw of 4 give sums 2 then 5, so the second child.
// Unweighted: rand() % selectable names the k-th eligible child.
bool CAuMusicPlaylistIterator::ChooseRandom(Level& level, u32& child) noexcept {
    const AuMusicPlaylistItem& group = *level.pItem;
    auto& state = static_cast<CAuRandomPlaylistState&>(*level.pState);
    const u32 count = group.children.Count();
    bool fresh = false;
    for (;;) {
        if (state.unplayed == 0) {
            if (!IsStep(group) && !SpendLoop(level)) return false;
            NewCycle(group, state);
            fresh = true;
        }
        bool drawn = false;
        if (group.bWeighted) {
            if (state.available > 0) {
                const u64 draw = PickWeightedRandom(state.available);
                u64 sum = 0;
                for (u32 i = 0; i < count && !drawn; ++i) {
                    if (!Eligible(group, state, i)) continue;
                    sum += group.children[i]->uWeight;
                    if (sum > draw) {
                        child = i;
                        drawn = true;
                    }
                }
            }
        } else if (state.selectable > 0) {
            const u32 draw = static_cast<u32>(rand()) % state.selectable;
            u32 passed = 0;
            for (u32 i = 0; i < count && !drawn; ++i) {
                if (!Eligible(group, state, i)) continue;
                if (++passed > draw) {
                    child = i;
                    drawn = true;
                }
            }
        }
        if (drawn) {
            RecordDraw(group, state, child);
            return true;
        }
        // Nothing left to draw ends the cycle; a cycle that has nothing to draw from its start
        // ends the level, however often it loops.
        if (fresh) return false;
        // If the draw does not land, the cycle is forced to end; `fresh` stops this from looping
        // without end when even a new cycle yields nothing.
        state.unplayed = 0;
    }
}

// For step groups one child is taken per pass, so a second Choose means the pass is over. If that
// pass has no loop left, the level pops and the group's position stays in its item for the next
// play.
bool CAuMusicPlaylistIterator::Choose(Level& level, u32& child) noexcept {
    AuMusicPlaylistItem& group = *level.pItem;
    const u32 count = group.children.Count();
    if (count == 0) return false;
    if (IsStep(group)) {
        // One child per pass.
        if (level.bPicked) {
            if (!SpendLoop(level)) return false;
            level.bPicked = false;
        }
        // Without memory for the copy the change cannot be undone, but the music plays on.
        BackUp(group);
    }
    if (!(IsRandom(group) ? ChooseRandom(level, child) : ChooseSequence(level, child))) return false;
    // The callback runs only with a playing manager and a nonzero playing ID. It can end the level
    // (done) or replace the child; a selection out of range keeps the drawn child. The random
    // state has already recorded the drawn child.
    if (g_pPlayingMgr && m_playingID) {
        u32 selection = child;
        bool done = false;
        g_pPlayingMgr->NotifyMusicPlaylistSelect(m_playingID, group.uItemID, count, selection, done);
        if (done) return false;
        if (selection < count) child = selection;
    }
    return true;
}

// The segment's own loops are drawn on each play. Every level on the stack is marked as having
// yielded, so each of them may spend a loop when its pass ends.
void CAuMusicPlaylistIterator::SetSegment(const AuMusicPlaylistItem& leaf) noexcept {
    m_segmentID = leaf.segmentID;
    m_uSegmentLoops = DrawLoops(leaf);
    m_bValid = true;
    for (Level& level : m_levels)
        level.bYielded = true;
}

// With an empty stack the walk ends: success with m_bValid false. After kMaxChoicesPerWalk choices
// with no segment found, the stack is emptied and the playlist ends instead of failing.
AURESULT CAuMusicPlaylistIterator::Walk() noexcept {
    m_bValid = false;
    m_segmentID = 0;
    for (u32 choices = 0; m_levels.Count() > 0;) {
        if (++choices > kMaxChoicesPerWalk) {
            AuLog(AuLogLevel::Error, "music playlist: %u choices found no segment; the playlist ends",
                  kMaxChoicesPerWalk);
            ClearLevels();
            return AuResultSuccess;
        }
        Level& level = m_levels[m_levels.Count() - 1];
        u32 index = 0;
        if (!Choose(level, index)) {
            Pop();
            continue;
        }
        AuMusicPlaylistItem& item = *level.pItem->children[index];
        // A child with a segment ID is played as a leaf, even if it also has children. bPicked is
        // set before returning so that the next Choose on a step level spends a pass.
        if (item.segmentID != 0) {
            level.bPicked = true;
            SetSegment(item);
            return AuResultSuccess;
        }
        // A group with nothing to play beneath is passed over.
        if (item.children.Count() == 0 || !item.bHasSegment) continue;
        level.bPicked = true;
        if (Push(item) != AuResultSuccess) {
            ClearLevels();
            return AuResultFail;
        }
    }
    return AuResultSuccess;
}

// Example: a segment drawn with 3 loops stays through two calls, as 3→2 and 2→1, and the third
// call walks on, so it plays three times.
AURESULT CAuMusicPlaylistIterator::Next() noexcept {
    if (!m_bValid || !TreeStillThere()) return AuResultSuccess;
    if (m_uSegmentLoops == 0) return AuResultSuccess; // for ever
    if (m_uSegmentLoops > 1) {
        --m_uSegmentLoops;
        return AuResultSuccess;
    }
    return Walk();
}

// Depth-first over the children in order, so the first match in pre-order wins. Each index is
// appended before recursing and removed on a miss. A failed AddLast returns false, the same as not
// found.
bool CAuMusicPlaylistIterator::FindPath(AuMusicPlaylistItem& group, u32 itemID, AuArray<u32>& path,
                                        u32 depth) noexcept {
    // The bank reader refuses deeper trees.
    if (depth > 64) return false;
    for (u32 i = 0; i < group.children.Count(); ++i) {
        AuMusicPlaylistItem& child = *group.children[i];
        if (!path.AddLast(i)) return false;
        if (child.uItemID == itemID || FindPath(child, itemID, path, depth + 1)) return true;
        path.EraseOrdered(path.Count() - 1);
    }
    return false;
}

// The levels are cleared before the copies are restored, because a step level refers to its item's
// current state, which RestoreBackups destroys. Any failure leaves the walk ended with m_bValid
// false.
AURESULT CAuMusicPlaylistIterator::JumpTo(u32 itemID) noexcept {
    if (!TreeStillThere()) return AuResultFail;
    ClearLevels();
    RestoreBackups();
    m_bValid = false;
    m_segmentID = 0;
    AuMusicPlaylistItem& root = *m_pRoot;
    AuArray<u32> path;
    // When the root itself is the target, the path is empty and the walk simply starts from the
    // root.
    if (root.uItemID != itemID && !FindPath(root, itemID, path, 0)) return AuResultFail;
    AuMusicPlaylistItem* group = &root;
    AURESULT result = Push(root);
    for (u32 k = 0; k < path.Count() && result == AuResultSuccess; ++k) {
        Level& level = m_levels[m_levels.Count() - 1];
        const u32 index = path[k];
        // The level stands as if it had just chosen the child on the path.
        if (IsStep(*group)) BackUp(*group);
        if (IsRandom(*group)) {
            auto& state = static_cast<CAuRandomPlaylistState&>(*level.pState);
            // A random cycle with nothing left is started anew before the child is recorded. A
            // sequence group's position is set to the index, so the next choice follows it.
            if (state.unplayed == 0) NewCycle(*group, state);
            RecordDraw(*group, state, index);
        } else {
            static_cast<CAuSequencePlaylistState&>(*level.pState).current = static_cast<i16>(index);
        }
        level.bPicked = true;
        AuMusicPlaylistItem& item = *group->children[index];
        if (item.segmentID != 0) {
            SetSegment(item);
            return AuResultSuccess;
        }
        // Groups between the root and the target are always entered. The target group is entered
        // only if it has segments beneath; otherwise Walk continues from its parent, past the
        // target.
        if (k + 1 < path.Count() || (item.children.Count() && item.bHasSegment)) result = Push(item);
        group = &item;
    }
    if (result != AuResultSuccess) {
        ClearLevels();
        return result;
    }
    return Walk();
}
