// The walk of a playlist over its item tree, on trees read from bank records: loops, sequence and
// random groups (weights, shuffle, avoid-repeat), step groups that go on from play to play, the
// playlist-select callback, the copies of step groups that a jump puts back, trees that hold nothing
// to play; and the sequence context's interface to its creator.
#include "MusicManagersFixture.h"
#include "MusicTestSupport.h"

#include "banks/AuBankMgr.h"
#include "hierarchy/AuContainer.h"
#include "music/AuMusicPlaylistIterator.h"
#include "music/AuMusicSequenceCtx.h"

#include <bankgen/Bank.h>

#include <win32_testing.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Item = bankgen::MusicPlaylistItem;

constexpr u32 kPlaylist = 0x31;
constexpr u32 kA = 1, kB = 2, kC = 3;

Item Group(u32 id, u32 children, u32 mode = 0, u16 loops = 1) {
    Item item;
    item.itemId = id;
    item.childCount = children;
    item.levelMode = mode;
    item.loopCount = loops;
    return item;
}

Item Leaf(u32 segment, u32 id, u16 loops = 1, u32 weight = bankgen::kUnweighted) {
    Item item;
    item.segment = segment;
    item.itemId = id;
    item.loopCount = loops;
    item.weight = weight;
    return item;
}

// A random group: avoid-repeat and shuffle as given.
Item RandomGroup(u32 id, u32 children, u16 avoid, bool shuffle, u16 loops = 0, u32 mode = 2) {
    Item item = Group(id, children, mode, loops);
    item.avoidRepeat = avoid;
    item.shuffle = shuffle ? 1 : 0;
    return item;
}

class MusicPlaylistTest : public au_test::MusicManagersFixture {
protected:
    MusicPlaylistTest() : MusicManagersFixture(true) {}

    void TearDown() override {
        win32test::ResetRandScript();
        MusicManagersFixture::TearDown();
    }
    void AfterMusicEnds() override { AuReleaseBankObjects(m_bank.objects); }

    AURESULT Load(const bankgen::Record& record) {
        if (m_bank.objects.Count() == m_bank.objects.Capacity()) {
            EXPECT_TRUE(m_bank.objects.Grow(8));
        }
        bankgen::EncodeContext ctx;
        const bankgen::Bytes payload = bankgen::EncodePayload(record, ctx);
        EXPECT_TRUE(ctx.errors.empty()) << ctx.errors.front();
        bankgen::Bytes bytes{bankgen::TypeOf(record)};
        for (u32 i = 0; i < 4; ++i)
            bytes.push_back(static_cast<u8>(payload.size() >> (8 * i)));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return MusicBankObjectLoader(bytes.data(), &m_bank, m_bank.bankID);
    }
    static bankgen::MusicPlaylistRecord Record(u32 id, const std::vector<Item>& items,
                                               std::vector<bankgen::TransitionRule> rules) {
        bankgen::MusicPlaylistRecord playlist;
        playlist.music.id = id;
        playlist.rules = std::move(rules);
        playlist.items = items;
        return playlist;
    }
    // A new playlist of those items (its root first) and rules, read as a bank would give it.
    CAuPlaylistMusicNode* LoadPlaylist(const std::vector<Item>& items,
                                       std::vector<bankgen::TransitionRule> rules = {
                                           bankgen::TransitionRule{}}) {
        const u32 id = m_nextPlaylist++;
        EXPECT_EQ(Load(Record(id, items, std::move(rules))), AuResultSuccess);
        CAuIndexable* found = m_index.GetNodePtrAndAddRef(id, false);
        if (found) found->Release(); // the bank's list holds it
        return static_cast<CAuPlaylistMusicNode*>(found);
    }
    // Segment `id`: 100 ms of pre-entry, one bar of 96000 samples, 100 ms of post-exit.
    void LoadSegment(u32 id) {
        bankgen::MusicSegmentRecord segment;
        segment.music.id = id;
        segment.durationMs = 2200;
        segment.markers = {{1, 100.0, ""}, {2, 2100.0, ""}};
        ASSERT_EQ(Load(segment), AuResultSuccess);
    }

    // The segments of a walk: its first, then `count - 1` more (0 once it has ended).
    static std::vector<u32> Walk(CAuMusicPlaylistIterator& it, size_t count) {
        std::vector<u32> segments;
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) {
                EXPECT_EQ(it.Next(), AuResultSuccess);
            }
            segments.push_back(it.SegmentID());
        }
        return segments;
    }
    std::vector<u32> Play(const std::vector<Item>& items, size_t count, AuPlayingID playingID = 0) {
        CAuPlaylistMusicNode* node = LoadPlaylist(items);
        if (!node) return {};
        CAuMusicPlaylistIterator it;
        EXPECT_EQ(it.Init(*node, playingID), AuResultSuccess);
        return Walk(it, count);
    }

    CAuLoadedBank m_bank;
    u32 m_nextPlaylist = kPlaylist;
};

TEST_F(MusicPlaylistTest, LevelsAndSegmentsLoopAsTheirItemsSay) {
    struct Case {
        const char* what;
        std::vector<Item> items;
        std::vector<u32> segments;
    };
    const Case cases[] = {
        {"once", {Group(10, 3), Leaf(kA, 11), Leaf(kB, 12), Leaf(kC, 13)}, {kA, kB, kC, 0, 0}},
        {"twice",
         {Group(10, 3, 0, 2), Leaf(kA, 11), Leaf(kB, 12), Leaf(kC, 13)},
         {kA, kB, kC, kA, kB, kC, 0}},
        {"a segment that loops three times",
         {Group(10, 2), Leaf(kA, 11, 3), Leaf(kB, 12)},
         {kA, kA, kA, kB, 0}},
        {"a group that loops twice inside",
         {Group(10, 3), Leaf(kA, 11), Group(12, 2, 0, 2), Leaf(kB, 13), Leaf(kC, 14), Leaf(kA, 15)},
         {kA, kB, kC, kB, kC, kA, 0}},
        {"groups with nothing to play are passed over",
         {Group(10, 5), Group(11, 0), Group(12, 1), Group(13, 0), Leaf(kA, 14), Group(15, 1), Leaf(kB, 16),
          Group(17, 0)},
         {kA, kB, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Play(c.items, c.segments.size()), c.segments);
    }
    // Loop count 0 goes on for ever.
    const std::vector<u32> forever = Play({Group(10, 3, 0, 0), Leaf(kA, 11), Leaf(kB, 12), Leaf(kC, 13)}, 20);
    for (size_t i = 0; i < forever.size(); ++i)
        EXPECT_EQ(forever[i], i % 3 + 1) << i;
}

// The loops of an item drawn with its modifiers from a scripted rand: low = max(1, count + min),
// high = count + max, low + rand() modulo (high - low + 1); a range of one value or one upside
// down keeps the count, and a draw above 65535 is held there.
TEST_F(MusicPlaylistTest, LoopModifiersDrawWithinTheirRange) {
    struct Case {
        u16 count;
        i16 min, max;
        int rand;
        u16 loops;
    };
    const Case cases[] = {
        {3, -1, 1, 0, 2},
        {3, -1, 1, 1, 3},
        {3, -1, 1, 2, 4},
        {3, -1, 1, 5, 4},
        {3, 0, 0, 7, 3},
        {0, -1, 5, 3, 0},
        {3, -5, -2, 1, 3}, // max(1, -2) = 1 = 3 - 2: collapsed
        {3, 2, -1, 1, 3},  // 5 above 2: upside down
        {2, -4, 2, 1, 2},  // 1 to 4: rand 1 gives 2
        {65535, 0, 100, 50, 65535},
        {65500, -10, 100, 100, 65535},
    };
    for (const Case& c : cases) {
        AuMusicPlaylistItem item;
        item.uLoopCount = c.count;
        item.iLoopMin = c.min;
        item.iLoopMax = c.max;
        win32test::ScriptRand(&c.rand, 1);
        EXPECT_EQ(CAuMusicPlaylistIterator::DrawLoops(item), c.loops)
            << c.count << " " << c.min << " " << c.max << " " << c.rand;
        win32test::ResetRandScript();
    }
}

// Random groups over three children, 1000 draws from the process's rand each.
TEST_F(MusicPlaylistTest, RandomGroupsKeepTheirAvoidRepeatAndShuffle) {
    const std::vector<Item> leaves = {Leaf(kA, 11), Leaf(kB, 12), Leaf(kC, 13)};
    const auto play = [&](const Item& root) {
        std::vector<Item> items{root};
        items.insert(items.end(), leaves.begin(), leaves.end());
        return Play(items, 999);
    };
    const auto counts = [](const std::vector<u32>& drawn) {
        std::map<u32, size_t> count;
        for (u32 segment : drawn)
            ++count[segment];
        return count;
    };

    // Avoid-repeat 1: never the same child twice in a row, and all of them played.
    std::vector<u32> drawn = play(RandomGroup(10, 3, 1, false));
    for (size_t i = 1; i < drawn.size(); ++i)
        ASSERT_NE(drawn[i], drawn[i - 1]) << i;
    for (const auto& [segment, n] : counts(drawn))
        EXPECT_GT(n, 250u) << segment;
    EXPECT_EQ(counts(drawn).size(), 3u);

    // Avoid-repeat 5 over three children blocks two at most: the draws go round all three.
    drawn = play(RandomGroup(10, 3, 5, false));
    ASSERT_EQ(drawn.size(), 999u);
    for (size_t i = 2; i < drawn.size(); ++i)
        ASSERT_EQ(std::set<u32>(drawn.begin() + i - 2, drawn.begin() + i + 1).size(), 3u) << i;

    // Shuffle: every cycle of three plays each child once.
    drawn = play(RandomGroup(10, 3, 0, true));
    for (size_t i = 0; i + 3 <= drawn.size(); i += 3)
        ASSERT_EQ(std::set<u32>(drawn.begin() + i, drawn.begin() + i + 3).size(), 3u) << i;
    // ... and the last of one cycle does not open the next.
    for (size_t i = 1; i < drawn.size(); ++i)
        ASSERT_NE(drawn[i], drawn[i - 1]) << i;
}

TEST_F(MusicPlaylistTest, WeightsShareTheDrawsAndAWeightOfZeroIsNeverDrawn) {
    std::vector<u32> drawn =
        Play({RandomGroup(10, 2, 0, false), Leaf(kA, 11, 1, 1), Leaf(kB, 12, 1, 3)}, 10000);
    const auto first = std::count(drawn.begin(), drawn.end(), kA);
    EXPECT_NEAR(static_cast<f64>(first) / 10000.0, 0.25, 0.02);
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), 0u), 0);

    drawn =
        Play({RandomGroup(10, 3, 0, false), Leaf(kA, 11, 1, 0), Leaf(kB, 12, 1, 1), Leaf(kC, 13, 1, 1)}, 300);
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), kA), 0);
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), 0u), 0);

    // Nothing to draw ends the level at once, loop for ever or not: no cycle without end.
    for (u32 mode : {2u, 3u}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(Play({RandomGroup(10, 2, 0, false, 0, mode), Leaf(kA, 11, 1, 0), Leaf(kB, 12, 1, 0)}, 2),
                  (std::vector<u32>{0, 0}));
    }
    // A weighted group under a sequence: once its weights are spent it ends, and the walk goes on.
    Item group = RandomGroup(11, 2, 0, true, 0);
    group.weight = 7;
    drawn = Play({Group(10, 2), group, Leaf(kA, 12, 1, 5), Leaf(kB, 13, 1, 0), Leaf(kC, 14)}, 4);
    EXPECT_EQ(drawn, (std::vector<u32>{kA, kC, 0, 0}));
}

// A step group plays one child per play and the next play goes on from there, sequence or
// random; the position lasts in the item from one walk to the next.
TEST_F(MusicPlaylistTest, AStepGroupPlaysOneChildPerPlayAndGoesOnFromThere) {
    CAuPlaylistMusicNode* node = LoadPlaylist({Group(10, 3, 1), Leaf(kA, 11), Leaf(kB, 12), Leaf(kC, 13)});
    ASSERT_NE(node, nullptr);
    std::vector<u32> plays;
    for (int play = 0; play < 5; ++play) {
        CAuMusicPlaylistIterator it;
        ASSERT_EQ(it.Init(*node, 0), AuResultSuccess);
        const std::vector<u32> segments = Walk(it, 2);
        EXPECT_EQ(segments[1], 0u) << "one child per play";
        plays.push_back(segments[0]);
        it.Commit();
    }
    EXPECT_EQ(plays, (std::vector<u32>{kA, kB, kC, kA, kB}));

    // Loop count 2: two children per play.
    node = LoadPlaylist({Group(10, 3, 1, 2), Leaf(kA, 11), Leaf(kB, 12), Leaf(kC, 13)});
    ASSERT_NE(node, nullptr);
    {
        CAuMusicPlaylistIterator it;
        ASSERT_EQ(it.Init(*node, 0), AuResultSuccess);
        EXPECT_EQ(Walk(it, 3), (std::vector<u32>{kA, kB, 0}));
        CAuMusicPlaylistIterator next;
        ASSERT_EQ(next.Init(*node, 0), AuResultSuccess);
        EXPECT_EQ(Walk(next, 3), (std::vector<u32>{kC, kA, 0}));
    }

    // Random step with shuffle: three plays play the three children.
    node = LoadPlaylist({RandomGroup(10, 3, 0, true, 1, 3), Leaf(kA, 11), Leaf(kB, 12), Leaf(kC, 13)});
    ASSERT_NE(node, nullptr);
    std::set<u32> played;
    for (int play = 0; play < 3; ++play) {
        CAuMusicPlaylistIterator it;
        ASSERT_EQ(it.Init(*node, 0), AuResultSuccess);
        played.insert(it.SegmentID());
    }
    EXPECT_EQ(played, (std::set<u32>{kA, kB, kC}));
}

// Until the commit each step group's state is copied at its first change; a jump puts the copies
// back first, undoing the look-ahead; after the commit, or when the walk is cleared without one,
// the changes stand.
TEST_F(MusicPlaylistTest, CopiesOfStepGroupsAreKeptUntilTheCommit) {
    CAuPlaylistMusicNode* node = LoadPlaylist({Group(10, 3, 1, 0), Leaf(kA, 11), Leaf(kB, 12), Leaf(kC, 13)});
    ASSERT_NE(node, nullptr);
    const auto current = [&] { return static_cast<CAuSequencePlaylistState*>(node->Root().pState)->current; };
    {
        CAuMusicPlaylistIterator first;
        ASSERT_EQ(first.Init(*node, 0), AuResultSuccess);
        EXPECT_EQ(first.SegmentID(), kA);
        EXPECT_EQ(first.NumBackups(), 1u) << "the state made on demand: a copy of none";
        first.Commit();
        EXPECT_EQ(first.NumBackups(), 0u);
        EXPECT_FALSE(first.IsBackingUp());
    }
    EXPECT_EQ(current(), 0);
    {
        // Looks ahead to B and C, then jumps to the root: the copy (A played) comes back first, so
        // the walk takes B again.
        CAuMusicPlaylistIterator it;
        ASSERT_EQ(it.Init(*node, 0), AuResultSuccess);
        EXPECT_EQ(Walk(it, 2), (std::vector<u32>{kB, kC}));
        EXPECT_EQ(it.NumBackups(), 1u) << "one copy per state, taken at its first change";
        EXPECT_EQ(current(), 2);
        ASSERT_EQ(it.JumpTo(10), AuResultSuccess);
        EXPECT_EQ(it.SegmentID(), kB);
        EXPECT_EQ(current(), 1);
        // Released without a commit: the changes stand all the same.
    }
    EXPECT_EQ(current(), 1);
    {
        CAuMusicPlaylistIterator it;
        ASSERT_EQ(it.Init(*node, 0), AuResultSuccess);
        EXPECT_EQ(it.SegmentID(), kC);
        it.Commit();
        EXPECT_EQ(it.Next(), AuResultSuccess);
        EXPECT_EQ(it.SegmentID(), kA);
        // Committed: a jump finds no copy to put back.
        ASSERT_EQ(it.JumpTo(10), AuResultSuccess);
        EXPECT_EQ(it.SegmentID(), kB);
    }
}

// A jump stands on the item (a group: its first segment) and the walk goes on after it; a jump to
// an item the tree lacks fails and ends the walk.
TEST_F(MusicPlaylistTest, AJumpGoesOnFromTheItem) {
    CAuPlaylistMusicNode* node =
        LoadPlaylist({Group(10, 3), Leaf(kA, 11), Group(12, 2), Leaf(kB, 13), Leaf(kC, 14), Leaf(kA, 15)});
    ASSERT_NE(node, nullptr);
    CAuMusicPlaylistIterator it;
    ASSERT_EQ(it.Init(*node, 0), AuResultSuccess);
    ASSERT_EQ(it.JumpTo(14), AuResultSuccess);
    EXPECT_EQ(Walk(it, 3), (std::vector<u32>{kC, kA, 0}));
    ASSERT_EQ(it.JumpTo(12), AuResultSuccess);
    EXPECT_EQ(Walk(it, 4), (std::vector<u32>{kB, kC, kA, 0}));
    EXPECT_EQ(it.JumpTo(99), AuResultFail);
    EXPECT_EQ(it.SegmentID(), 0u);

    // In a random group the jumped-to child counts as drawn: avoid-repeat keeps it from coming next.
    node = LoadPlaylist({RandomGroup(10, 2, 1, false), Leaf(kA, 11), Leaf(kB, 12)});
    ASSERT_NE(node, nullptr);
    CAuMusicPlaylistIterator random;
    ASSERT_EQ(random.Init(*node, 0), AuResultSuccess);
    for (u32 target : {11u, 12u, 11u}) {
        ASSERT_EQ(random.JumpTo(target), AuResultSuccess);
        const u32 segment = target - 10;
        EXPECT_EQ(random.SegmentID(), segment);
        EXPECT_EQ(random.Next(), AuResultSuccess);
        EXPECT_EQ(random.SegmentID(), 3 - segment);
    }
}

struct SelectCall {
    u32 item, count, proposed;
};

class MusicPlaylistSelectTest : public MusicPlaylistTest {
protected:
    static void OnSelect(AuCallbackType type, AuCallbackInfo* info) {
        auto* self = static_cast<MusicPlaylistSelectTest*>(info->pCookie);
        if (type != AU_MusicPlaylistSelect) return;
        auto* select = static_cast<AuMusicPlaylistCallbackInfo*>(info);
        self->m_calls.push_back(
            {select->playlistItemID, select->uNumPlaylistItems, select->uPlaylistSelection});
        EXPECT_EQ(select->uPlaylistItemDone, 0u);
        if (self->m_answer != ~0u) select->uPlaylistSelection = self->m_answer;
        if (self->m_calls.size() == self->m_doneAt) select->uPlaylistItemDone = 1;
    }
    AuPlayingID Register(u32 flags) {
        const AuPlayingID playingID = ++m_lastID;
        EXPECT_EQ(m_playing.AddPlayingID(playingID, 9, 77, OnSelect, this, flags, nullptr), AuResultSuccess);
        return playingID;
    }
    void BeforeMusicEnds() override {
        for (AuPlayingID id = 1; id <= m_lastID; ++id)
            m_playing.RemovePendingAction(id);
    }

    std::vector<SelectCall> m_calls;
    u32 m_answer = ~0u;
    size_t m_doneAt = 0;
    AuPlayingID m_lastID = 0;
};

// The game hears each choice (item, child count, proposed index) and may replace it; an index at or
// past the child count is ignored, and its flag ends the level; a play that did not ask hears
// nothing.
TEST_F(MusicPlaylistSelectTest, TheGameMayReplaceEachChoiceOrEndTheLevel) {
    const std::vector<Item> items = {Group(10, 3, 0, 0), Leaf(kA, 11), Leaf(kB, 12), Leaf(kC, 13)};
    struct Case {
        const char* what;
        u32 flags;
        u32 answer;
        size_t doneAt;
        std::vector<u32> segments;
        size_t calls;
    };
    const Case cases[] = {
        {"as proposed", AU_MusicPlaylistSelect, ~0u, 0, {kA, kB, kC, kA}, 4},
        {"replaced", AU_MusicPlaylistSelect, 2, 0, {kC, kC, kC, kC}, 4},
        {"past the count", AU_MusicPlaylistSelect, 3, 0, {kA, kB, kC, kA}, 4},
        {"the level ends", AU_MusicPlaylistSelect, ~0u, 3, {kA, kB, 0, 0}, 3},
        {"not asked for", AU_EndOfEvent, 2, 0, {kA, kB, kC, kA}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_calls.clear();
        m_answer = c.answer;
        m_doneAt = c.doneAt;
        EXPECT_EQ(Play(items, 4, Register(c.flags | AU_EndOfEvent)), c.segments);
        ASSERT_EQ(m_calls.size(), c.calls);
        for (size_t i = 0; i < m_calls.size(); ++i) {
            EXPECT_EQ(m_calls[i].item, 10u);
            EXPECT_EQ(m_calls[i].count, 3u);
            EXPECT_EQ(m_calls[i].proposed, i % 3) << i;
        }
    }
}

// Without memory for its first level the walk fails with 2 and holds nothing.
TEST_F(MusicPlaylistTest, AWalkWithoutMemoryForItsLevelFails) {
    CAuPlaylistMusicNode* node = LoadPlaylist({Group(10, 2), Leaf(kA, 11), Leaf(kB, 12)});
    ASSERT_NE(node, nullptr);
    CAuMusicPlaylistIterator it;
    {
        au_test::PoolFiller filler(g_DefaultPoolId, {});
        EXPECT_EQ(it.Init(*node, 0), AuResultFail);
    }
    EXPECT_EQ(it.NumLevels(), 0u);
    EXPECT_EQ(it.SegmentID(), 0u);
    EXPECT_EQ(it.Next(), AuResultSuccess);
    EXPECT_EQ(it.SegmentID(), 0u);
}

// A tree read again while a walk is under way ends that walk; a new walk reads the new tree.
TEST_F(MusicPlaylistTest, AWalkEndsWhenItsTreeIsReadAgain) {
    CAuPlaylistMusicNode* node = LoadPlaylist({Group(10, 2, 0, 0), Leaf(kA, 11), Leaf(kB, 12)});
    ASSERT_NE(node, nullptr);
    CAuMusicPlaylistIterator it;
    ASSERT_EQ(it.Init(*node, 0), AuResultSuccess);
    bankgen::EncodeContext ctx;
    const bankgen::Bytes payload = bankgen::EncodePayload(
        Record(node->key, {Group(10, 2, 0, 0), Leaf(kC, 11), Leaf(kB, 12)}, {bankgen::TransitionRule{}}),
        ctx);
    ASSERT_EQ(node->SetInitialValues(payload.data(), static_cast<u32>(payload.size()), false),
              AuResultSuccess);
    EXPECT_EQ(it.Next(), AuResultSuccess);
    EXPECT_EQ(it.SegmentID(), 0u);
    CAuMusicPlaylistIterator again;
    ASSERT_EQ(again.Init(*node, 0), AuResultSuccess);
    EXPECT_EQ(again.SegmentID(), kC);
}

// What a switch context uses: the first item laid out at Init with the items after it, a jump that
// lays the chain out again from a playlist item, the end of the preparation, and the commit.
TEST_F(MusicPlaylistTest, ASequenceContextLaysOutItsChainForItsCreator) {
    for (u32 id : {kA, kB, kC})
        ASSERT_NO_FATAL_FAILURE(LoadSegment(id));
    bankgen::TransitionRule plain;
    plain.syncType = 7;
    CAuPlaylistMusicNode* node =
        LoadPlaylist({Group(10, 3, 1, 0), Leaf(kA, 11), Leaf(kB, 12), Leaf(kC, 13)}, {plain});
    ASSERT_NE(node, nullptr);
    auto* context = AuMusicNew<CAuSequenceCtx>(nullptr, *node);
    ASSERT_NE(context, nullptr);
    context->AddRef();
    ASSERT_EQ(context->Init(0), AuResultSuccess);
    EXPECT_FALSE(context->FirstPlaysPreEntry());
    ASSERT_NE(context->FirstItem(), nullptr);
    EXPECT_EQ(context->FirstItem()->segmentID, kA);
    u32 marker = 0;
    context->ComputeEntry(nullptr, 0, nullptr, 0, marker);
    const auto chain = [&] {
        std::vector<std::pair<u32, i64>> items;
        for (const AuMusicChainItem* item = context->FirstItem(); item; item = item->pNext)
            items.push_back({item->segmentID, item->lTime});
        return items;
    };
    using P = std::pair<u32, i64>;
    EXPECT_EQ(chain(), (std::vector<P>{{kA, 0}, {kB, 96000}, {kC, 192000}, {kA, 288000}}));
    // Each item stops at its exit cue, where the next enters.
    EXPECT_EQ(context->FirstItem()->lStopPosition, 96000);
    EXPECT_TRUE(context->Iterator().IsBackingUp());

    ASSERT_EQ(context->JumpToItem(13), AuResultSuccess);
    EXPECT_EQ(chain().front(), (P{kC, 0}));
    EXPECT_EQ(context->JumpToItem(0), AuResultSuccess) << "item 0 keeps the first item";
    EXPECT_EQ(chain().front(), (P{kC, 0}));

    AuMusicChainItem* last = context->StopPreparation();
    EXPECT_EQ(last, context->LastItem());
    EXPECT_FALSE(context->ExtendChain());
    EXPECT_FALSE(context->MoreSegments());
    context->Commit();
    EXPECT_FALSE(context->Iterator().IsBackingUp());

    EXPECT_EQ(context->JumpToItem(99), AuResultFail);
    EXPECT_TRUE(context->HasFailed());
    context->SetStopped();
    context->Release();
}

// Where the rule from A to B stops A and starts B, on the chain's timeline (A's entry cue at 0): A
// plays its pre-entry (the rule into A says so), each segment is one bar of 96000 samples between
// 100 ms of pre-entry and 100 ms of post-exit.
TEST_F(MusicPlaylistTest, TheRuleSetsThePreviousStopAndTheNextStart) {
    for (u32 id : {kA, kB})
        ASSERT_NO_FATAL_FAILURE(LoadSegment(id));
    struct Case {
        const char* what;
        bankgen::TransitionRule rule;
        i64 stop;
        i32 fadeOutMs;
        i64 next, start;
        i32 fadeInMs;
    };
    const auto rule = [](u32 sync, bool postExit, bool preEntry) {
        bankgen::TransitionRule r;
        r.sources = {kA};
        r.destinations = {kB};
        r.syncType = sync;
        r.playPostExit = postExit ? 1 : 0;
        r.playPreEntry = preEntry ? 1 : 0;
        return r;
    };
    Case cases[] = {
        {"at the exit cue", rule(7, false, false), 96000, 0, 96000, 0, 0},
        {"pre-entry and post-exit", rule(7, true, true), 100800, 0, 96000, -4800, 0},
        {"next beat", rule(3, false, false), 24000, 0, 24000, 0, 0},
        {"a fade-out of 500 ms", rule(7, true, false), 72000, 500, 96000, 0, 0},
        {"a fade-out longer than the segment starts at its entry", rule(7, false, false), 0, 2000, 96000, 0,
         0},
        {"a fade-in 50 ms late", rule(7, false, true), 96000, 0, 96000, 2400, 200},
    };
    cases[3].rule.sourceFadeMs = 500;
    cases[4].rule.sourceFadeMs = 3000;
    cases[5].rule.destFadeMs = 200;
    cases[5].rule.destOffsetMs = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bankgen::TransitionRule plain;
        plain.syncType = 7;
        bankgen::TransitionRule intoA;
        intoA.destinations = {kA};
        intoA.syncType = 7;
        intoA.playPreEntry = 1;
        CAuPlaylistMusicNode* node =
            LoadPlaylist({Group(10, 2), Leaf(kA, 11), Leaf(kB, 12)}, {plain, intoA, c.rule});
        ASSERT_NE(node, nullptr);
        auto* context = AuMusicNew<CAuSequenceCtx>(nullptr, *node);
        ASSERT_NE(context, nullptr);
        context->AddRef();
        ASSERT_EQ(context->Init(0), AuResultSuccess);
        EXPECT_TRUE(context->FirstPlaysPreEntry());
        u32 marker = 0;
        EXPECT_EQ(context->ComputeEntry(nullptr, -4800, nullptr, 0, marker), 4800);
        const AuMusicChainItem* a = context->FirstItem();
        ASSERT_NE(a, nullptr);
        const AuMusicChainItem* b = a->pNext;
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->lStartPosition, -4800);
        EXPECT_EQ(a->lStopPosition, c.stop);
        EXPECT_EQ(a->stopFade.lTimeMs, c.fadeOutMs);
        EXPECT_EQ(b->segmentID, kB);
        EXPECT_EQ(b->lTime, c.next);
        EXPECT_EQ(b->lStartPosition, c.start);
        EXPECT_EQ(b->startFade.lTimeMs, c.fadeInMs);
        ASSERT_NE(b->pNext, nullptr);
        EXPECT_EQ(b->pNext->Segment(), nullptr) << "the end follows B";
        EXPECT_EQ(b->pNext->lTime, c.next + 96000);
        context->SetStopped();
        context->Release();
    }
}

// Segments that take no time in a playlist that loops for ever: the chain never gets ahead of its
// window, and the context gives up after 64 preparations instead of laying out items without end.
TEST_F(MusicPlaylistTest, SegmentsThatTakeNoTimeEndThePlaylistAfter64Preparations) {
    bankgen::MusicSegmentRecord segment;
    segment.music.id = kA;
    segment.durationMs = 200;
    segment.markers = {{1, 100.0, ""}, {2, 100.0, ""}};
    ASSERT_EQ(Load(segment), AuResultSuccess);
    CAuPlaylistMusicNode* node = LoadPlaylist({Group(10, 2, 0, 0), Leaf(kA, 11), Leaf(kA, 12)});
    ASSERT_NE(node, nullptr);
    auto* context = AuMusicNew<CAuSequenceCtx>(nullptr, *node);
    ASSERT_NE(context, nullptr);
    context->AddRef();
    ASSERT_EQ(context->Init(0), AuResultSuccess);
    u32 marker = 0;
    context->ComputeEntry(nullptr, 0, nullptr, 0, marker);
    EXPECT_TRUE(context->HasFailed());
    EXPECT_FALSE(context->ExtendChain());
    u32 items = 0;
    for (const AuMusicChainItem* item = context->FirstItem(); item; item = item->pNext)
        ++items;
    EXPECT_EQ(items, 1 + CAuSequenceCtx::kMaxPreparations);
    context->SetStopped();
    context->Release();
}

} // namespace
