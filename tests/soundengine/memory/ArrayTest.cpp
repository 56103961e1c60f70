/*
 * Tests for AuArray and AuInlineArray, growable row arrays drawing on the default pool the fixture
 * sets up. Each test reads the rows back in order through Keys and, where it matters, the pool's
 * used bytes. Together they check that growth, removal, ordered insertion and swaps keep the rows,
 * that a failed request changes nothing, and that Term returns every block.
 */
#include "memory/AuArray.h"

#include <AuDefaultPoolTest.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Row {
    u32 key;
    u32 value;
};

class ArrayTest : public AuDefaultPoolTest {
protected:
    ArrayTest() : AuDefaultPoolTest(8192) {}
    // Keeps iteration order, so comparisons check order as well as contents.
    static std::vector<u32> Keys(const AuArray<Row>& array) {
        std::vector<u32> keys;
        for (const Row& row : array)
            keys.push_back(row.key);
        return keys;
    }
};

TEST_F(ArrayTest, GrowsOneRowAtATimeAndKeepsRows) {
    AuArray<Row> array;
    for (u32 i = 0; i < 5; ++i) {
        ASSERT_NE(array.AddLast(Row{i, i * 10}), nullptr);
        // Capacity grows by exactly one row per add, so after the i-th add it equals i + 1.
        EXPECT_EQ(array.Capacity(), i + 1);
    }
    ASSERT_TRUE(array.Grow(3));
    // Grow adds to the capacity rather than setting it: 5 + 3 gives 8.
    EXPECT_EQ(array.Capacity(), 8u);
    EXPECT_EQ(Keys(array), (std::vector<u32>{0, 1, 2, 3, 4}));
    EXPECT_EQ(array[4].value, 40u);
}

TEST_F(ArrayTest, RemovalByMovingTheLastRowOrKeepingOrder) {
    AuArray<Row> array;
    for (u32 i = 0; i < 6; ++i)
        array.AddLast(Row{i, 0});
    // The gap is filled by the last row: removing index 1 of 0..5 moves key 5 there.
    array.EraseSwap(1);
    EXPECT_EQ(Keys(array), (std::vector<u32>{0, 5, 2, 3, 4}));
    array.EraseSwap(4); // the last row itself
    EXPECT_EQ(Keys(array), (std::vector<u32>{0, 5, 2, 3}));
    array.EraseOrdered(1);
    EXPECT_EQ(Keys(array), (std::vector<u32>{0, 2, 3}));
    array.EraseOrdered(array.IndexOf([](const Row& row) { return row.key == 42; })); // absent: nothing
    // Index 3 equals the count of three rows, so nothing is removed.
    array.EraseSwap(3);
    EXPECT_EQ(Keys(array), (std::vector<u32>{0, 2, 3}));
    EXPECT_EQ(array.IndexOf([](const Row& row) { return row.key == 3; }), 2u);
}

TEST_F(ArrayTest, OutOfMemoryLeavesTheArrayUnchanged) {
    AuArray<Row> array;
    ASSERT_TRUE(array.Grow(4));
    array.AddLast(Row{7, 7});
    EXPECT_FALSE(array.Grow(100000));
    EXPECT_FALSE(array.Grow(0xFFFFFFFFu));
    EXPECT_EQ(array.Capacity(), 4u);
    EXPECT_EQ(Keys(array), (std::vector<u32>{7}));
    array.Term();
    // Term gives the block back, so the pool reports no bytes used.
    EXPECT_EQ(array.Count(), 0u);
    AU::MemoryMgr::PoolMemInfo info{};
    AU::MemoryMgr::GetPoolMemoryUsed(g_DefaultPoolId, info);
    EXPECT_EQ(info.uUsed, 0u);
}

TEST_F(ArrayTest, OrderedInsertionAtTheLowerBoundKeepsRowsSorted) {
    AuArray<Row> array;
    const auto less = [](const Row& row, u32 key) { return row.key < key; };
    EXPECT_EQ(array.LowerBound(5u, less), 0u); // empty
    for (u32 key : {50u, 10u, 40u, 20u, 30u, 10u, 60u, 0u}) {
        const u32 at = array.LowerBound(key, less);
        // Traced: 50 at 0, 10 at 0, 40 at 1, 20 at 1, 30 at 2, the second 10 at 0 ahead of its
        // equal, 60 at 6, 0 at 0.
        ASSERT_NE(array.Insert(at, Row{key, at}), nullptr);
    }
    EXPECT_EQ(Keys(array), (std::vector<u32>{0, 10, 10, 20, 30, 40, 50, 60}));
    struct Case {
        u32 key;
        u32 index;
    };
    // 11 passes 0, 10 and 10, so its lower bound is 3; 61 passes all eight rows and lands on 8.
    for (const Case& c : {Case{0, 0}, Case{5, 1}, Case{10, 1}, Case{11, 3}, Case{60, 7}, Case{61, 8}})
        EXPECT_EQ(array.LowerBound(c.key, less), c.index) << c.key;
    EXPECT_EQ(array.Insert(9, Row{1, 1}), nullptr); // past the end: refused
    EXPECT_EQ(array.Count(), 8u);
    ASSERT_NE(array.Insert(8, Row{70, 0}), nullptr); // at the end
    EXPECT_EQ(array[8].key, 70u);
}

TEST_F(ArrayTest, InsertionWithoutMemoryLeavesTheArrayUnchanged) {
    AuArray<Row> array;
    u32 count = 0;
    // Front insertion runs until the pool is exhausted; the refused Insert must leave the earlier
    // rows intact.
    while (array.Insert(0, Row{count, 0}))
        ++count;
    ASSERT_GT(count, 0u);
    EXPECT_EQ(array.Count(), count);
    EXPECT_EQ(array[0].key, count - 1);
    EXPECT_EQ(array[count - 1].key, 0u);
}

// An inline array holds the rows that fit in its pointer without a block, moves them to a block
// when it grows past them, and keeps them through a swap with an array of either kind.
TEST_F(ArrayTest, InlineRowsTakeNoBlockUntilTheyOutgrowThePointer) {
    const auto used = [] {
        AU::MemoryMgr::PoolMemInfo info{};
        AU::MemoryMgr::GetPoolMemoryUsed(g_DefaultPoolId, info);
        return info.uUsed;
    };
    const auto keys = [](const AuInlineArray<u32>& array) {
        return std::vector<u32>(array.begin(), array.end());
    };
    AuInlineArray<u32> array;
    ASSERT_TRUE(array.RoomForOneMore());
    array.AddLast(10);
    ASSERT_TRUE(array.RoomForOneMore());
    ASSERT_NE(array.Insert(0, 5), nullptr);
    // Two u32 rows fit in the pointer, so no pool bytes are used yet.
    EXPECT_EQ(array.Capacity(), 2u);
    EXPECT_EQ(used(), 0u);
    EXPECT_EQ(keys(array), (std::vector<u32>{5, 10}));

    AuInlineArray<u32> grown;
    for (u32 i = 0; i < 3; ++i)
        ASSERT_NE(grown.AddLast(i), nullptr);
    EXPECT_GT(used(), 0u);
    // Afterwards array owns the block and grown holds 5 and 10 inline.
    array.Swap(grown);
    EXPECT_EQ(keys(array), (std::vector<u32>{0, 1, 2}));
    EXPECT_EQ(keys(grown), (std::vector<u32>{5, 10}));
    grown.EraseOrdered(0);
    EXPECT_EQ(keys(grown), (std::vector<u32>{10}));
    array.Term();
    EXPECT_EQ(used(), 0u);
    EXPECT_EQ(keys(grown), (std::vector<u32>{10}));
    grown.AddLast(11);
    EXPECT_EQ(used(), 0u);
    // A third row outgrows the pointer, so a block is taken again.
    grown.AddLast(12);
    EXPECT_GT(used(), 0u);
    EXPECT_EQ(keys(grown), (std::vector<u32>{10, 11, 12}));
    grown.Term();
    EXPECT_EQ(used(), 0u);
}

} // namespace
