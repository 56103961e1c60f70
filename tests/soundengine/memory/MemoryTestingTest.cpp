// The memory manager's test control: the armed allocation fails once, counted where it was asked,
// and what destroyed pools still held is told.
#include "memory/AuMemoryTesting.h"

#include <AU/MemoryMgr.h>

#include <gtest/gtest.h>

namespace {

using namespace AU;

// Each test starts on a freshly initialised manager that holds two pools: a general pool of 65536
// bytes and a fixed-block pool of eight 64-byte blocks.
class MemoryTestingTest : public testing::Test {
protected:
    void SetUp() override {
        const AuMemoryMgrSettings settings{4};
        ASSERT_EQ(MemoryMgr::Init(&settings), AuResultSuccess);
        m_tlsf = MemoryMgr::CreatePool(nullptr, 65536, 64, AuPoolAttrMalloc, 0);
        m_blocks = MemoryMgr::CreatePool(nullptr, 64 * 8, 64, AuPoolAttrMalloc | AuPoolAttrFixedBlocks, 0);
        ASSERT_NE(m_tlsf, AU_INVALID_POOL_ID);
        ASSERT_NE(m_blocks, AU_INVALID_POOL_ID);
        // Taking the count here clears it, so the test reads only bytes left by pools it destroys
        // itself.
        AuTakePoolBytesLeftAtDestroy();
    }
    void TearDown() override {
        // Disarming comes before Term, so that an armed count cannot make the teardown's own
        // allocations fail.
        AuFailPoolAllocation(0);
        MemoryMgr::Term();
        // Clears the bytes that Term's pool destructions reported, so the next test starts from
        // zero.
        AuTakePoolBytesLeftAtDestroy();
    }
    AuMemPoolId m_tlsf = AU_INVALID_POOL_ID;
    AuMemPoolId m_blocks = AU_INVALID_POOL_ID;
};

TEST_F(MemoryTestingTest, TheKthAllocationOfAnyKindFailsOnceAndTheRestSucceed) {
    // One row per k: which of five allocations of mixed kinds fails.
    for (u32 k = 1; k <= 6; ++k) {
        // Re-arming also clears the failure flag from the row before; otherwise row 6 would still
        // read true after row 5 failed.
        AuFailPoolAllocation(k);
        void* tlsf1 = MemoryMgr::Malloc(m_tlsf, 100);
        void* aligned = MemoryMgr::Malign(m_tlsf, 100, 64);
        void* block = MemoryMgr::GetBlock(m_blocks);
        const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, 4096, 64, AuPoolAttrMalloc, 0);
        void* tlsf2 = MemoryMgr::Malloc(m_tlsf, 100);
        const bool made[5] = {tlsf1 != nullptr, aligned != nullptr, block != nullptr,
                              pool != AU_INVALID_POOL_ID, tlsf2 != nullptr};
        for (u32 i = 0; i < 5; ++i)
            EXPECT_EQ(made[i], i + 1 != k) << "k " << k << ", allocation " << i + 1;
        EXPECT_EQ(AuPoolAllocationFailed(), k <= 5) << k;
        EXPECT_EQ(AuPoolAllocationsBeforeFailure(), k <= 5 ? 0u : k - 5) << k;
        MemoryMgr::Free(m_tlsf, tlsf1);
        MemoryMgr::Free(m_tlsf, aligned);
        MemoryMgr::Free(m_tlsf, tlsf2);
        if (block) MemoryMgr::ReleaseBlock(m_blocks, block);
        if (pool != AU_INVALID_POOL_ID) MemoryMgr::DestroyPool(pool);
        // The pool made in this row was destroyed, so only the fixture's two pools remain.
        EXPECT_EQ(MemoryMgr::GetNumPools(), 2) << k;
    }
}

TEST_F(MemoryTestingTest, OnePoolNamedCountsOnlyItsAllocations) {
    // Only GetBlock on m_blocks counts toward this arm. The Malloc calls and CreatePool pass
    // untouched, the second block fails, and the third succeeds because the failure happens once.
    AuFailPoolAllocation(2, m_blocks);
    void* other = MemoryMgr::Malloc(m_tlsf, 32);
    const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, 4096, 64, AuPoolAttrMalloc, 0);
    void* first = MemoryMgr::GetBlock(m_blocks);
    void* more = MemoryMgr::Malloc(m_tlsf, 32);
    void* second = MemoryMgr::GetBlock(m_blocks);
    void* third = MemoryMgr::GetBlock(m_blocks);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(pool, AU_INVALID_POOL_ID);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(more, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_TRUE(AuPoolAllocationFailed());
    MemoryMgr::Free(m_tlsf, other);
    MemoryMgr::Free(m_tlsf, more);
    MemoryMgr::ReleaseBlock(m_blocks, first);
    MemoryMgr::ReleaseBlock(m_blocks, third);
    MemoryMgr::DestroyPool(pool);
}

TEST_F(MemoryTestingTest, ALargeCountTellsHowManyAllocationsARunMadeAndZeroDisarms) {
    AuFailPoolAllocation(1000);
    void* blocks[7];
    for (void*& block : blocks)
        block = MemoryMgr::Malloc(m_tlsf, 48);
    // Each of the 7 allocations takes one from the count: 1000 − 7 leaves 993.
    EXPECT_EQ(1000u - AuPoolAllocationsBeforeFailure(), 7u);
    EXPECT_FALSE(AuPoolAllocationFailed());
    AuFailPoolAllocation(1);
    // An arm of 0 replaces the arm of 1, so the next allocation does not fail.
    AuFailPoolAllocation(0);
    void* after = MemoryMgr::Malloc(m_tlsf, 48);
    EXPECT_NE(after, nullptr);
    EXPECT_FALSE(AuPoolAllocationFailed());
    for (void* block : blocks)
        MemoryMgr::Free(m_tlsf, block);
    MemoryMgr::Free(m_tlsf, after);
}

TEST_F(MemoryTestingTest, TheBytesAPoolStillHeldAtItsDestructionAreTold) {
    void* kept = MemoryMgr::Malloc(m_tlsf, 100);
    void* freed = MemoryMgr::Malloc(m_tlsf, 200);
    MemoryMgr::Free(m_tlsf, freed);
    ASSERT_NE(kept, nullptr);
    MemoryMgr::PoolMemInfo info{};
    // This reading includes the 100-byte block still held, but not the 200 bytes already freed.
    MemoryMgr::GetPoolMemoryUsed(m_tlsf, info);
    EXPECT_EQ(MemoryMgr::DestroyPool(m_tlsf), AuResultSuccess);
    EXPECT_EQ(AuTakePoolBytesLeftAtDestroy(), info.uUsed);
    EXPECT_GE(info.uUsed, 100u);
    // The count is taken: a second read returns 0.
    EXPECT_EQ(AuTakePoolBytesLeftAtDestroy(), 0u);
    void* block = MemoryMgr::GetBlock(m_blocks);
    MemoryMgr::ReleaseBlock(m_blocks, block);
    EXPECT_EQ(MemoryMgr::DestroyPool(m_blocks), AuResultSuccess);
    // The block was released before the destroy, so this pool reports no bytes left.
    EXPECT_EQ(AuTakePoolBytesLeftAtDestroy(), 0u);
}

} // namespace
