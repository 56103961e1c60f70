/*
 * Exercises CAuPathMgr, which moves each path record along a playlist of vertex items and pushes
 * every new position to the record's registered users once per processed frame. A test adds a
 * record, registers users, hands over a playlist with a mode (continuous, random, looping), calls
 * Start, and then steps time with ProcessPathsList, watching what the users receive. Vertex
 * durations in ms become whole buffers, so positions are interpolated per frame between vertices.
 * The tests also cover the limits on records and users, hold counts, pause and resume, random
 * offsets per axis, and the listener orientation a path captures when it starts.
 */
#include "core/AuPathMgr.h"

#include "core/AuListener.h"

#include <AuDefaultPoolTest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// Keeps every position the manager delivers, in order, so a test can read the latest with
// got.back() or the whole trace.
class RecordingUser : public IAuPathUser {
public:
    void SetPathPosition(const AuVector& position) noexcept override { got.push_back(position); }
    std::vector<AuVector> got;
};

// 21 ms buffers.
class PathMgrTest : public AuDefaultPoolTest {
protected:
    void SetUp() override {
        AuDefaultPoolTest::SetUp();
        // Init(0) gives the default capacity of 255 records, as the first test checks.
        ASSERT_EQ(mgr.Init(0), AuResultSuccess);
        // With 21 ms buffers, vertex times convert to frame counts: 63 ms is 3 buffers and 84 ms
        // is 4.
        mgr.SetBufferMs(21);
    }
    void TearDown() override {
        mgr.Term();
        AuDefaultPoolTest::TearDown();
    }
    // A record with one user, its playlist handed over and started at frame 100.
    CAuPathRecord* Play(AuPathItem* items, u32 count, u32 mode, bool loop = false,
                        AuPathPlaylistState* saved = nullptr) {
        // Processing frame 100 first makes it the current frame, and Start uses it as
        // SegmentStart.
        mgr.ProcessPathsList(100);
        CAuPathRecord* record = mgr.AddPathToList();
        EXPECT_NE(record, nullptr);
        // The user is added before Start because Start already delivers the first vertex; one
        // position arrives before any frame is processed.
        EXPECT_EQ(mgr.AddPotentialUser(record, &user), AuResultSuccess);
        EXPECT_EQ(mgr.SetPathsList(record, items, count, mode, loop, saved), AuResultSuccess);
        EXPECT_EQ(mgr.Start(record, saved), AuResultSuccess);
        return record;
    }
    CAuPathMgr mgr;
    RecordingUser user;
};

// The comparison is exact, not near, for positions that must land precisely on a stored vertex.
void ExpectAt(const AuVector& got, f32 x, f32 y, f32 z, const char* what) {
    EXPECT_EQ(got.X, x) << what;
    EXPECT_EQ(got.Y, y) << what;
    EXPECT_EQ(got.Z, z) << what;
}

TEST_F(PathMgrTest, SegmentsLastTheirVertexTimeInBuffersAndEndExactlyOnTheNextVertex) {
    EXPECT_EQ(mgr.MaxPathRecords(), 255u) << "0 means 255";
    struct Case {
        u32 ms;
        u32 buffers;
    };
    // Milliseconds round up to whole buffers, with at least one: 22/21 gives 2, 1000/21 = 47.6
    // gives 48, and 0 gives 1. The largest u32 still rounds up to 204522253 without overflowing.
    for (const Case& c :
         {Case{0, 1}, Case{1, 1}, Case{21, 1}, Case{22, 2}, Case{1000, 48}, Case{0xFFFFFFFFu, 204522253}})
        EXPECT_EQ(mgr.DurationInBuffers(c.ms), c.buffers) << c.ms << " ms";

    // 1000.1 + (0.3 - 1000.1) is not 0.3 in floats.
    AuPathVertex vertices[] = {{0.1f, 0.0f, 1000.1f, 63}, {-3.3f, 1.0f, 0.3f, 0}, {5.0f, 5.0f, 5.0f, 42}};
    AuPathItem item{vertices, 3, {0, 0, 0}};
    CAuPathRecord* record = Play(&item, 1, AU_PATH_MODE_CONTINUOUS);
    ASSERT_EQ(user.got.size(), 1u);
    ExpectAt(user.got[0], 0.1f, 0.0f, 1000.1f, "moved to the start");
    EXPECT_EQ(record->SegmentStart(), 100u);
    // A vertex's time sets how long the segment leaving it lasts, so 100 + 3 = 103.
    EXPECT_EQ(record->SegmentEnd(), 103u) << "63 ms is three buffers";

    mgr.ProcessPathsList(101);
    // Frame 101 is one third of the way through, so x = 0.1 + (-3.3 - 0.1) / 3.
    EXPECT_FLOAT_EQ(user.got.back().X, 0.1f + (-3.4f) / 3.0f);
    mgr.ProcessPathsList(102);
    mgr.ProcessPathsList(103);
    // On its end frame a segment delivers the next vertex as stored, not as an interpolated value,
    // so the exact check passes despite float error.
    ExpectAt(user.got.back(), -3.3f, 1.0f, 0.3f, "the segment's end");
    EXPECT_EQ(record->VertexIndex(), 1u);
    // The new segment runs from 103 to 104.
    EXPECT_EQ(record->SegmentEnd(), 104u) << "a 0 ms vertex lasts one buffer";
    mgr.ProcessPathsList(104);
    ExpectAt(user.got.back(), 5.0f, 5.0f, 5.0f, "the last vertex");
    // Reaching the last vertex ends the item at once, so the third vertex's 42 ms is never played.
    EXPECT_EQ(record->State(), AuPathState_Idle) << "one item, no loop: the list is done";
    const size_t delivered = user.got.size();
    mgr.ProcessPathsList(105);
    EXPECT_EQ(user.got.size(), delivered) << "an idle record delivers nothing";
}

TEST_F(PathMgrTest, UsersHoldsAndTheTableAreBounded) {
    CAuPathMgr small;
    // A separate manager with room for two records checks the table limit apart from the fixture's
    // manager.
    ASSERT_EQ(small.Init(2), AuResultSuccess);
    CAuPathRecord* a = small.AddPathToList();
    CAuPathRecord* b = small.AddPathToList();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(small.AddPathToList(), nullptr) << "the table holds its capacity";

    RecordingUser users[9];
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(small.AddPotentialUser(a, &users[i]), AuResultSuccess);
    // A record takes at most eight users.
    EXPECT_EQ(small.AddPotentialUser(a, &users[8]), AuResultFail) << "a ninth user";
    EXPECT_EQ(small.AddPotentialUser(b, &users[0]), AuResultSuccess);
    EXPECT_EQ(small.AddPotentialUser(b, &users[0]), AuResultPathUserRefused) << "already a user";
    EXPECT_EQ(small.RemovePotentialUser(b, &users[1]), AuResultPathUserAbsent);

    // A hold keeps a record in the table after its last user leaves. Dropping the hold with no
    // users left removes it, so a later RemovePathFromList finds nothing.
    small.IncrementHoldCount(b);
    EXPECT_EQ(small.RemovePotentialUser(b, &users[0]), AuResultSuccess);
    EXPECT_EQ(small.Count(), 2u) << "a hold keeps the record";
    small.DecrementHoldCount(b);
    EXPECT_EQ(small.Count(), 1u) << "no user and no hold: gone";
    EXPECT_EQ(small.RemovePathFromList(b), AuResultPathNotFound);
    // Record a stays until the last of its eight users is removed.
    for (u32 i = 0; i < 7; ++i)
        small.RemovePotentialUser(a, &users[i]);
    EXPECT_EQ(small.Count(), 1u);
    small.RemovePotentialUser(a, &users[7]);
    EXPECT_EQ(small.Count(), 0u);
    small.Term();
}

TEST_F(PathMgrTest, PlaylistsHandOverBadListsAndStartsAreRefused) {
    AuPathVertex vertices[] = {{1, 2, 3, 21}, {4, 5, 6, 21}};
    AuPathItem item{vertices, 2, {0, 0, 0}};
    AuPathItem empty{vertices, 0, {0, 0, 0}};
    CAuPathRecord* record = mgr.AddPathToList();
    // A null item array or a count of 0 is rejected. An item with no vertices is accepted here but
    // refused by Start.
    EXPECT_EQ(mgr.SetPathsList(record, nullptr, 1, 0, false, nullptr), AuResultInvalidParameter);
    EXPECT_EQ(mgr.SetPathsList(record, &item, 0, 0, false, nullptr), AuResultInvalidParameter);
    EXPECT_EQ(mgr.SetPathsList(record, &empty, 1, 0, false, nullptr), AuResultSuccess);
    EXPECT_EQ(mgr.Start(record, nullptr), AuResultPathItemWithoutVertex);

    ASSERT_EQ(mgr.SetPathsList(record, &item, 1, AU_PATH_MODE_CONTINUOUS, false, nullptr), AuResultSuccess);
    ASSERT_EQ(mgr.AddPotentialUser(record, &user), AuResultSuccess);
    EXPECT_EQ(mgr.Start(record, nullptr), AuResultSuccess);
    // Start and SetPathsList both need an idle record.
    EXPECT_EQ(mgr.Start(record, nullptr), AuResultFail) << "not idle";
    EXPECT_EQ(mgr.SetPathsList(record, &item, 1, 0, false, nullptr), AuResultFail) << "not idle";
    // Two one-buffer frames are enough to play this two-vertex item to its end.
    mgr.ProcessPathsList(1);
    mgr.ProcessPathsList(2);
    ASSERT_EQ(record->State(), AuPathState_Idle);
    ExpectAt(user.got.back(), 4, 5, 6, "at the end");
    const size_t delivered = user.got.size();
    // Starting a finished record is refused, yet the users are still moved back to the first
    // vertex: one more position arrives.
    EXPECT_EQ(mgr.Start(record, nullptr), AuResultFail) << "started before";
    ASSERT_EQ(user.got.size(), delivered + 1);
    ExpectAt(user.got.back(), 1, 2, 3, "the users go back to the start");
}

TEST_F(PathMgrTest, StepPlaylistsPlayOnePathPerStartAndKeepTheirPlaceInTheSavedState) {
    AuPathVertex vertices[] = {{1, 0, 0, 21}, {2, 0, 0, 21}, {3, 0, 0, 21}};
    AuPathItem items[] = {
        {&vertices[0], 1, {0, 0, 0}}, {&vertices[1], 1, {0, 0, 0}}, {&vertices[2], 1, {0, 0, 0}}};
    u8 flags[3] = {};
    AuPathPlaylistState saved{flags, 0};
    std::vector<f32> starts;
    for (u32 play = 0; play < 4; ++play) {
        user.got.clear();
        // In step mode (mode 0), each Start plays the item the saved state points to and then
        // advances the index.
        CAuPathRecord* record = Play(items, 3, 0, false, &saved);
        starts.push_back(user.got.at(0).X);
        // A one-vertex item of 21 ms lasts one buffer, so a single frame finishes it.
        mgr.ProcessPathsList(101);
        EXPECT_EQ(record->State(), AuPathState_Idle) << "a step path ends with its item";
        // With no user and no hold the record is removed, so each round builds a new one.
        mgr.RemovePotentialUser(record, &user);
    }
    // Four plays go through items 0, 1, 2 and then wrap to 0, leaving the index on item 1.
    EXPECT_EQ(starts, (std::vector<f32>{1, 2, 3, 1})) << "in sequence, round again";
    EXPECT_EQ(saved.index, 1u);
}

TEST_F(PathMgrTest, ContinuousPlaylistsGoOnUntilTheListIsDoneOrLoop) {
    AuPathVertex vertices[] = {{1, 0, 0, 21}, {2, 0, 0, 21}};
    AuPathItem items[] = {{&vertices[0], 1, {0, 0, 0}}, {&vertices[1], 1, {0, 0, 0}}};
    for (bool loop : {false, true}) {
        user.got.clear();
        CAuPathRecord* record = Play(items, 2, AU_PATH_MODE_CONTINUOUS, loop);
        for (u32 f = 101; f <= 105; ++f)
            mgr.ProcessPathsList(f);
        std::vector<f32> xs;
        for (const AuVector& v : user.got)
            xs.push_back(v.X);
        if (loop) {
            // Each frame delivers the end of the current item and then the first vertex of the
            // next, which gives the pairs. Without looping nothing follows the second item, which
            // ends at frame 102.
            EXPECT_EQ(xs, (std::vector<f32>{1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2}));
            EXPECT_EQ(record->State(), AuPathState_Playing);
        } else {
            EXPECT_EQ(xs, (std::vector<f32>{1, 1, 2, 2}));
            EXPECT_EQ(record->State(), AuPathState_Idle);
        }
        mgr.RemovePotentialUser(record, &user);
    }
}

TEST_F(PathMgrTest, RandomPlaylistsClearTheirFlagsOnceAllWerePlayed) {
    AuPathVertex vertices[] = {{0, 0, 0, 21}};
    AuPathItem items[] = {{vertices, 1, {0, 0, 0}}, {vertices, 1, {0, 0, 0}}, {vertices, 1, {0, 0, 0}}};
    // Seeding srand repeats the sequence of rand from run to run, so the picks are the same each
    // time.
    srand(7);
    CAuPathRecord* record = Play(items, 3, AU_PATH_MODE_RANDOM | AU_PATH_MODE_CONTINUOUS, true);
    u32 frame = 101;
    bool sawAllSet = false;
    for (u32 step = 0; step < 60; ++step) {
        const u32 set = u32{record->Played(0)} + record->Played(1) + record->Played(2);
        EXPECT_GE(set, 1u) << "the current item is always marked";
        // Once all three items are marked, the next frame clears the flags and marks only the new
        // pick, so the sum drops to 1.
        if (set == 3) {
            sawAllSet = true;
            mgr.ProcessPathsList(frame++);
            EXPECT_EQ(u32{record->Played(0)} + record->Played(1) + record->Played(2), 1u)
                << "all played: cleared, then the new pick marked";
        } else {
            mgr.ProcessPathsList(frame++);
        }
    }
    EXPECT_TRUE(sawAllSet);
}

TEST_F(PathMgrTest, RandomOffsetsStayWithinTheirRangesOnTheirOwnAxes) {
    // Ranges 1, 2, 3: the first on x, the second on z, the third on y. One looping vertex of one
    // buffer draws again every frame.
    AuPathVertex vertex{10, 20, 30, 21};
    // The offset ranges are 1, 2 and 3. By the checks below, x stays within 1, y within 3 and z
    // within 2.
    AuPathItem item{&vertex, 1, {1.0f, 2.0f, 3.0f}};
    srand(11);
    CAuPathRecord* record = Play(&item, 1, AU_PATH_MODE_CONTINUOUS, true);
    f32 widest[3] = {};
    for (u32 f = 101; f < 400; ++f) {
        mgr.ProcessPathsList(f);
        // The record's own position is read here, so the check does not depend on how many times
        // users were called.
        const AuVector& v = record->Position();
        const f32 offsets[3] = {std::abs(v.X - 10.0f), std::abs(v.Y - 20.0f), std::abs(v.Z - 30.0f)};
        EXPECT_LE(offsets[0], 1.0f);
        EXPECT_LE(offsets[1], 3.0f);
        EXPECT_LE(offsets[2], 2.0f);
        for (u32 axis = 0; axis < 3; ++axis)
            widest[axis] = std::max(widest[axis], offsets[axis]);
    }
    // Reaching over 90% of each range shows the draws spread across the whole range and do not
    // stay near zero.
    EXPECT_GT(widest[0], 0.9f);
    EXPECT_GT(widest[1], 2.7f);
    EXPECT_GT(widest[2], 1.8f);
}

TEST_F(PathMgrTest, PauseAndResumeShiftTheSegmentByThePausedFrames) {
    // The first segment lasts 84 ms, which is 4 buffers (100 to 104), so frame 101 gives x = 4 *
    // 1/4 = 1.
    AuPathVertex vertices[] = {{0, 0, 0, 84}, {4, 0, 0, 21}};
    AuPathItem item{vertices, 2, {0, 0, 0}};
    CAuPathRecord* record = Play(&item, 1, AU_PATH_MODE_CONTINUOUS);
    EXPECT_EQ(mgr.Resume(record), AuResultPathNotPaused);
    mgr.ProcessPathsList(101);
    EXPECT_EQ(user.got.back().X, 1.0f);
    EXPECT_EQ(mgr.Pause(record), AuResultSuccess);
    EXPECT_EQ(mgr.Pause(record), AuResultPathNotPlaying);
    const size_t delivered = user.got.size();
    for (u32 f = 102; f <= 110; ++f)
        mgr.ProcessPathsList(f);
    EXPECT_EQ(user.got.size(), delivered) << "a paused path does not move";
    EXPECT_EQ(mgr.Resume(record), AuResultSuccess);
    // The nine paused frames, 102 to 110, push the end from 104 to 113.
    EXPECT_EQ(record->SegmentEnd(), 104u + 9u);
    mgr.ProcessPathsList(111);
    // At frame 111, two of the four frames have passed, so x = 2.
    EXPECT_EQ(user.got.back().X, 2.0f) << "one more frame of the four";
}

} // namespace

TEST_F(PathMgrTest, APathKeepsEachListenersOrientationFromItsStart) {
    // The listener singleton must be initialised before SetPosition and is ended with Term at the
    // end of the test.
    CAuListener::Instance().Init();
    // Listener 1 faces +x: its side row is top x front = -z.
    ASSERT_EQ(CAuListener::SetPosition(1, AuListenerPosition{{1, 0, 0}, {0, 1, 0}, {5, 0, 5}}),
              AuResultSuccess);
    AuPathVertex vertices[] = {{0, 0, 10, 100}, {1, 2, 3, 100}};
    AuPathItem item{vertices, 2, {0, 0, 0}};
    // Start captures each listener's orientation at this point. Later changes do not reach this
    // record.
    CAuPathRecord* record = Play(&item, 1, AU_PATH_MODE_CONTINUOUS);
    // Turning listener 1 back after the start changes nothing the path kept.
    ASSERT_EQ(CAuListener::SetPosition(1, AuListenerPosition{{0, 0, 1}, {0, 1, 0}, {0, 0, 0}}),
              AuResultSuccess);
    struct Case {
        const char* what;
        u32 listener;
        AuVector point, world;
    };
    const Case cases[] = {
        {"ahead of the default listener", 0, {0, 0, 10}, {0, 0, 10}},
        {"ahead of a listener facing +x", 1, {0, 0, 10}, {10, 0, 0}},
        {"to its right", 1, {1, 0, 0}, {0, 0, -1}},
        {"above it", 1, {0, 2, 0}, {0, 2, 0}},
        {"a listener past the eight", 9, {1, 2, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        // Only the axes are rotated: listener 1 stands at (5,0,5), yet (0,0,10) maps to (10,0,0)
        // with no offset added. Listener 0 and a listener past the eight keep the identity axes.
        const AuVector world = record->ToWorldAxes(c.listener, c.point);
        EXPECT_NEAR(world.X, c.world.X, 1e-6f) << c.what;
        EXPECT_NEAR(world.Y, c.world.Y, 1e-6f) << c.what;
        EXPECT_NEAR(world.Z, c.world.Z, 1e-6f) << c.what;
    }
    // The listener is terminated so that no state carries into later tests.
    CAuListener::Instance().Term();
}
