#include <AU/MemoryMgr.h>

#include "AuLogCapture.h"
#include "memory/AuPoison.h"
#include "memory/AuTlsf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace AU;

class MemoryMgrTest : public testing::Test {
protected:
    void SetUp() override {
        const AuMemoryMgrSettings settings{4};
        ASSERT_EQ(MemoryMgr::Init(&settings), AuResultSuccess);
    }
    void TearDown() override {
        MemoryMgr::Term();
        EXPECT_FALSE(MemoryMgr::IsInitialized());
    }
};

TEST(MemoryMgrLifecycle, InitRefusesNullSettingsAndASecondInit) {
    EXPECT_FALSE(MemoryMgr::IsInitialized());
    EXPECT_EQ(MemoryMgr::Init(nullptr), AuResultFail);
    const AuMemoryMgrSettings settings{20};
    ASSERT_EQ(MemoryMgr::Init(&settings), AuResultSuccess);
    EXPECT_TRUE(MemoryMgr::IsInitialized());
    const AuMemoryMgrSettings other{3};
    EXPECT_EQ(MemoryMgr::Init(&other), AuResultFail);
    EXPECT_EQ(MemoryMgr::GetMaxPools(), 20); // the first table stays
    EXPECT_EQ(MemoryMgr::GetNumPools(), 0);
    MemoryMgr::Term();
    MemoryMgr::Term(); // nothing when not initialised
    EXPECT_FALSE(MemoryMgr::IsInitialized());
    EXPECT_EQ(MemoryMgr::GetMaxPools(), 0);
    EXPECT_EQ(MemoryMgr::CreatePool(nullptr, 65536, 64, AuPoolAttrMalloc, 0), -1);
}

TEST(MemoryMgrLifecycle, AnEmptyTableHoldsNoPool) {
    const AuMemoryMgrSettings settings{0};
    ASSERT_EQ(MemoryMgr::Init(&settings), AuResultSuccess);
    EXPECT_EQ(MemoryMgr::CreatePool(nullptr, 65536, 64, AuPoolAttrMalloc, 0), -1);
    MemoryMgr::Term();
}

TEST_F(MemoryMgrTest, TlsfPoolFigures) {
    const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, 65536 + 50, 64, AuPoolAttrMalloc, 0);
    ASSERT_EQ(pool, 0);
    EXPECT_EQ(MemoryMgr::CheckPoolId(pool), AuResultSuccess);
    EXPECT_EQ(MemoryMgr::GetBlockSize(pool), 64u);
    EXPECT_EQ(MemoryMgr::GetPoolAttributes(pool), u32{AuPoolAttrMalloc});
    EXPECT_EQ(MemoryMgr::GetNumPools(), 1);

    MemoryMgr::PoolStats stats{1, 1, {7, 7, 7}};
    ASSERT_EQ(MemoryMgr::GetPoolStats(pool, stats), AuResultSuccess);
    EXPECT_EQ(stats.uReserved, 65536u - 3196u); // cut to whole blocks, less the TLSF overhead
    EXPECT_EQ(stats.uUsed, 0u);
    EXPECT_EQ(stats.uUnused[0] | stats.uUnused[1] | stats.uUnused[2], 0u);

    EXPECT_EQ(MemoryMgr::Malloc(pool, 0), nullptr);
    EXPECT_EQ(MemoryMgr::Malign(pool, 0, 16), nullptr);
    EXPECT_EQ(MemoryMgr::Free(pool, nullptr), AuResultSuccess);

    void* ten = MemoryMgr::Malloc(pool, 10);
    ASSERT_NE(ten, nullptr);
    MemoryMgr::PoolMemInfo info{};
    MemoryMgr::GetPoolMemoryUsed(pool, info);
    EXPECT_EQ(info.uUsed, 16u); // a 12-byte block and its size word
    EXPECT_EQ(info.uReserved, 65536u - 3196u);

    void* aligned = MemoryMgr::Malign(pool, 100, 16);
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 16, 0u);
    MemoryMgr::GetPoolMemoryUsed(pool, info);
    EXPECT_EQ(info.uUsed, 16u + tlsf_block_size(aligned) + 4);

    EXPECT_EQ(MemoryMgr::Free(pool, ten), AuResultSuccess);
    EXPECT_EQ(MemoryMgr::Falign(pool, aligned), AuResultSuccess);
    MemoryMgr::GetPoolMemoryUsed(pool, info);
    EXPECT_EQ(info.uUsed, 0u);
    EXPECT_EQ(MemoryMgr::DestroyPool(pool), AuResultSuccess);
    EXPECT_EQ(MemoryMgr::GetNumPools(), 0);
    EXPECT_EQ(MemoryMgr::CheckPoolId(pool), AuResultInvalidPool);
}

TEST_F(MemoryMgrTest, EveryAllocationFitsAPointer) {
    const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, 1 << 16, 4, AuPoolAttrMalloc, 4);
    ASSERT_NE(pool, -1);
    std::vector<void*> blocks;
    for (u32 size = 1; size < 300; size += 3) {
        void* block = MemoryMgr::Malloc(pool, size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u) << size;
        EXPECT_GE(tlsf_block_size(block), size);
        blocks.push_back(block);
    }
    for (size_t i = 0; i < blocks.size(); i += 2)
        MemoryMgr::Free(pool, blocks[i]);
    for (u32 size = 5; size < 200; size += 7) {
        void* block = MemoryMgr::Malloc(pool, size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u) << size;
    }
}

TEST_F(MemoryMgrTest, CallerMemoryOffEightBytesStillGivesAlignedBlocks) {
    std::vector<u64> storage(8192 / 8 + 1);
    u8* memory = reinterpret_cast<u8*>(storage.data()) + 4;
    const AuMemPoolId pool = MemoryMgr::CreatePool(memory, 8192, 8192, AuPoolAttrNoAlloc, 0);
    ASSERT_NE(pool, -1);
    for (u32 size : {1u, 10u, 13u, 40u}) {
        void* block = MemoryMgr::Malloc(pool, size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
    }
    MemoryMgr::DestroyPool(pool); // caller memory is simply forgotten
}

TEST_F(MemoryMgrTest, FixedBlockPoolHandsOutBlocksInOrderAndAppendsReleases) {
    const AuMemPoolId pool =
        MemoryMgr::CreatePool(nullptr, 1000, 64, AuPoolAttrMalloc | AuPoolAttrFixedBlocks, 0);
    ASSERT_NE(pool, -1);
    EXPECT_EQ(MemoryMgr::GetPoolAttributes(pool), u32{AuPoolAttrMalloc | AuPoolAttrFixedBlocks});
    MemoryMgr::PoolStats stats{};
    MemoryMgr::GetPoolStats(pool, stats);
    EXPECT_EQ(stats.uReserved, 960u);                // 15 blocks of 64
    EXPECT_EQ(MemoryMgr::Malloc(pool, 16), nullptr); // not a TLSF pool

    std::vector<u8*> blocks;
    while (void* block = MemoryMgr::GetBlock(pool))
        blocks.push_back(static_cast<u8*>(block));
    ASSERT_EQ(blocks.size(), 15u);
    for (size_t i = 1; i < blocks.size(); ++i)
        EXPECT_EQ(blocks[i] - blocks[i - 1], 64);
    MemoryMgr::GetPoolStats(pool, stats);
    EXPECT_EQ(stats.uUsed, 960u);
    EXPECT_EQ(MemoryMgr::GetBlock(pool), nullptr);

    // Releases join at the tail: the list hands them back in release order.
    EXPECT_EQ(MemoryMgr::ReleaseBlock(pool, blocks[7]), AuResultSuccess);
    EXPECT_EQ(MemoryMgr::ReleaseBlock(pool, blocks[2]), AuResultSuccess);
    EXPECT_EQ(MemoryMgr::ReleaseBlock(pool, blocks[11]), AuResultSuccess);
    MemoryMgr::GetPoolStats(pool, stats);
    EXPECT_EQ(stats.uUsed, 960u - 3 * 64);
    EXPECT_EQ(MemoryMgr::GetBlock(pool), blocks[7]);
    EXPECT_EQ(MemoryMgr::GetBlock(pool), blocks[2]);
    EXPECT_EQ(MemoryMgr::ReleaseBlock(pool, blocks[5]), AuResultSuccess);
    EXPECT_EQ(MemoryMgr::GetBlock(pool), blocks[11]);
    EXPECT_EQ(MemoryMgr::GetBlock(pool), blocks[5]);
    EXPECT_EQ(MemoryMgr::GetBlock(pool), nullptr);

    // Foreign or misplaced blocks change nothing.
    int foreign = 0;
    EXPECT_EQ(MemoryMgr::ReleaseBlock(pool, &foreign), AuResultFail);
    EXPECT_EQ(MemoryMgr::ReleaseBlock(pool, blocks[3] + 8), AuResultFail);
    EXPECT_EQ(MemoryMgr::GetBlock(pool), nullptr);
}

TEST_F(MemoryMgrTest, PageAllocatedPoolsAndAlignment) {
    const AuMemPoolId pages =
        MemoryMgr::CreatePool(nullptr, 0x200000, 16384, AuPoolAttrVirtualAlloc | AuPoolAttrFixedBlocks, 4);
    ASSERT_NE(pages, -1);
    u8* block = static_cast<u8*>(MemoryMgr::GetBlock(pages));
    ASSERT_NE(block, nullptr);
    block[16383] = 1; // committed and writable
    MemoryMgr::ReleaseBlock(pages, block);

    const AuMemPoolId aligned = MemoryMgr::CreatePool(nullptr, 65536, 64, AuPoolAttrMalloc, 4096);
    ASSERT_NE(aligned, -1);
    void* first = MemoryMgr::Malloc(aligned, 32);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 4096, 0u);
    EXPECT_EQ(MemoryMgr::DestroyPool(pages), AuResultSuccess);
    EXPECT_EQ(MemoryMgr::DestroyPool(aligned), AuResultSuccess);
}

TEST_F(MemoryMgrTest, BadCreationsGiveMinusOneAndLeaveTheRecordFree) {
    AuLogCapture log;
    u8 memory[8192];
    struct Case {
        const char* what;
        void* memory;
        u32 size, blockSize, attributes, alignment;
    } cases[] = {
        {"kind 3", nullptr, 65536, 64, 3, 0},
        {"kind 3 with memory", memory, 8192, 64, 3, 0},
        {"kind 0 without memory", nullptr, 65536, 64, AuPoolAttrNoAlloc, 0},
        {"block size 0", nullptr, 65536, 0, AuPoolAttrMalloc, 0},
        {"no whole block", nullptr, 63, 64, AuPoolAttrMalloc | AuPoolAttrFixedBlocks, 0},
        {"fixed block without room for its link", nullptr, 64, 2, AuPoolAttrMalloc | AuPoolAttrFixedBlocks,
         0},
        {"TLSF below the minimum", nullptr, 3207, 1, AuPoolAttrMalloc, 0},
        {"TLSF cut below the minimum", nullptr, 3300, 3300 / 2 + 1, AuPoolAttrMalloc, 0},
        {"size and alignment beyond 32 bits", nullptr, 0xFFFFFFF0u, 16,
         AuPoolAttrMalloc | AuPoolAttrFixedBlocks, 64},
    };
    for (const Case& c : cases) {
        log.Clear();
        EXPECT_EQ(MemoryMgr::CreatePool(c.memory, c.size, c.blockSize, c.attributes, c.alignment), -1)
            << c.what;
        const std::string printed = log.Text();
        if (std::string(c.what).starts_with("TLSF")) {
            EXPECT_EQ(printed, "tlsf_create: Pool size must be between 3208 and 1073745020 bytes.\n")
                << c.what;
        }
        EXPECT_EQ(MemoryMgr::GetNumPools(), 0) << c.what;
    }
    EXPECT_EQ(MemoryMgr::CreatePool(nullptr, 3208, 8, AuPoolAttrMalloc, 0), 0);
}

TEST_F(MemoryMgrTest, InvalidIdsAreRefusedEverywhere) {
    const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, 65536, 64, AuPoolAttrMalloc, 0);
    ASSERT_EQ(pool, 0);
    void* block = MemoryMgr::Malloc(pool, 8);
    for (AuMemPoolId id : {-1, 1, 3, 4, 1000}) {
        EXPECT_EQ(MemoryMgr::CheckPoolId(id), AuResultInvalidPool) << id;
        EXPECT_EQ(MemoryMgr::DestroyPool(id), AuResultInvalidPool) << id;
        EXPECT_EQ(MemoryMgr::Malloc(id, 8), nullptr) << id;
        EXPECT_EQ(MemoryMgr::Malign(id, 8, 16), nullptr) << id;
        EXPECT_EQ(MemoryMgr::Free(id, block), AuResultInvalidPool) << id;
        EXPECT_EQ(MemoryMgr::GetBlock(id), nullptr) << id;
        EXPECT_EQ(MemoryMgr::ReleaseBlock(id, block), AuResultInvalidPool) << id;
        EXPECT_EQ(MemoryMgr::GetBlockSize(id), 0u) << id;
        EXPECT_EQ(MemoryMgr::GetPoolAttributes(id), 0u) << id;
        MemoryMgr::PoolMemInfo info{5, 5};
        MemoryMgr::GetPoolMemoryUsed(id, info);
        EXPECT_EQ(info.uReserved | info.uUsed, 0u) << id;
    }
    MemoryMgr::PoolStats stats{};
    EXPECT_EQ(MemoryMgr::GetPoolStats(-1, stats), AuResultFail);
    EXPECT_EQ(MemoryMgr::GetPoolStats(4, stats), AuResultFail);
    EXPECT_EQ(MemoryMgr::GetPoolStats(3, stats), AuResultSuccess); // in range, free: zeros
    EXPECT_EQ(stats.uReserved, 0u);
}

TEST_F(MemoryMgrTest, ForeignAndRepeatedFreesChangeNothing) {
    const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, 65536, 64, AuPoolAttrMalloc, 0);
    const AuMemPoolId other = MemoryMgr::CreatePool(nullptr, 65536, 64, AuPoolAttrMalloc, 0);
    void* mine = MemoryMgr::Malloc(pool, 40);
    void* theirs = MemoryMgr::Malloc(other, 40);
    ASSERT_TRUE(mine && theirs);
    MemoryMgr::PoolMemInfo before{};
    MemoryMgr::GetPoolMemoryUsed(pool, before);
    int local = 0;
    EXPECT_EQ(MemoryMgr::Free(pool, &local), AuResultFail);
    EXPECT_EQ(MemoryMgr::Free(pool, theirs), AuResultFail);
    EXPECT_EQ(MemoryMgr::Free(pool, static_cast<u8*>(mine) + 4), AuResultFail);
    EXPECT_EQ(MemoryMgr::Free(pool, mine), AuResultSuccess);
    EXPECT_EQ(MemoryMgr::Free(pool, mine), AuResultFail);
    MemoryMgr::PoolMemInfo after{};
    MemoryMgr::GetPoolMemoryUsed(pool, after);
    EXPECT_EQ(after.uUsed, before.uUsed - 48);
    EXPECT_EQ(MemoryMgr::Free(other, theirs), AuResultSuccess);
}

TEST_F(MemoryMgrTest, FullTableAndLowestFreeIndexReuse) {
    for (AuMemPoolId expected = 0; expected < 4; ++expected)
        EXPECT_EQ(MemoryMgr::CreatePool(nullptr, 8192, 64, AuPoolAttrMalloc, 0), expected);
    EXPECT_EQ(MemoryMgr::CreatePool(nullptr, 8192, 64, AuPoolAttrMalloc, 0), -1);
    EXPECT_EQ(MemoryMgr::DestroyPool(2), AuResultSuccess);
    EXPECT_EQ(MemoryMgr::DestroyPool(1), AuResultSuccess);
    EXPECT_EQ(MemoryMgr::GetNumPools(), 2);
    EXPECT_EQ(MemoryMgr::CreatePool(nullptr, 8192, 64, AuPoolAttrMalloc, 0), 1);
    EXPECT_EQ(MemoryMgr::CreatePool(nullptr, 8192, 64, AuPoolAttrMalloc, 0), 2);
    // A destroyed record is as Init left it.
    EXPECT_EQ(MemoryMgr::DestroyPool(3), AuResultSuccess);
    EXPECT_EQ(MemoryMgr::GetPoolAttributes(3), 0u); // refused: the id names no pool
}

TEST_F(MemoryMgrTest, NamesAreNotKept) {
    EXPECT_EQ(MemoryMgr::SetPoolName(0, "Default"), AuResultSuccess);
    EXPECT_EQ(MemoryMgr::SetPoolName(0, L"Default"), AuResultSuccess);
    EXPECT_EQ(MemoryMgr::GetPoolName(0), nullptr);
    EXPECT_EQ(MemoryMgr::SetMonitoring(0, true), AuResultSuccess);
    MemoryMgr::StartProfileThreadUsage(0);
    EXPECT_EQ(MemoryMgr::StopProfileThreadUsage(0), 0u);
}

TEST_F(MemoryMgrTest, ThreadsShareOnePoolUnderItsLock) {
    const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, 1 << 20, 64, AuPoolAttrMalloc, 0);
    ASSERT_NE(pool, -1);
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            std::vector<std::pair<u8*, u8>> mine;
            for (int i = 0; i < 5000; ++i) {
                if (mine.size() < 40 && random() % 3) {
                    auto* block = static_cast<u8*>(MemoryMgr::Malloc(pool, 8 + random() % 500));
                    if (block) {
                        const u8 mark = static_cast<u8>(t * 50 + i);
                        block[0] = mark;
                        mine.emplace_back(block, mark);
                    }
                } else if (!mine.empty()) {
                    faults += mine.back().first[0] != mine.back().second;
                    faults += MemoryMgr::Free(pool, mine.back().first) != AuResultSuccess;
                    mine.pop_back();
                }
            }
            for (auto& [block, mark] : mine)
                faults += MemoryMgr::Free(pool, block) != AuResultSuccess;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(faults.load(), 0);
    MemoryMgr::PoolMemInfo info{};
    MemoryMgr::GetPoolMemoryUsed(pool, info);
    EXPECT_EQ(info.uUsed, 0u);
}

} // namespace

// Of two destroys of one pool racing each other, exactly one succeeds and the count drops once.
TEST_F(MemoryMgrTest, OfTwoRacingDestroysOfOnePoolOneSucceeds) {
    for (int round = 0; round < 200; ++round) {
        const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, 8192, 64, AuPoolAttrMalloc, 0);
        ASSERT_NE(pool, -1);
        std::atomic<int> destroyed{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                destroyed += MemoryMgr::DestroyPool(pool) == AuResultSuccess;
            });
        }
        go.store(true);
        for (auto& thread : threads)
            thread.join();
        ASSERT_EQ(destroyed.load(), 1) << "round " << round;
        ASSERT_EQ(MemoryMgr::GetNumPools(), 0) << "round " << round;
    }
}

// Threads making and destroying pools of their own at once keep the count exact.
TEST_F(MemoryMgrTest, ConcurrentCreatesAndDestroysKeepTheCountExact) {
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                const AuMemPoolId own = MemoryMgr::CreatePool(nullptr, 8192, 64, AuPoolAttrMalloc, 0);
                faults += own == -1 || MemoryMgr::GetNumPools() < 1 ||
                          MemoryMgr::DestroyPool(own) != AuResultSuccess;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(MemoryMgr::GetNumPools(), 0);
}

// A request up to 4096 bytes is rounded to its size class, never by more than an eighth (beyond
// the pointer rounding), so a freed block can serve the next request of its class.
TEST_F(MemoryMgrTest, RoundingToSizeClassesCostsAtMostAnEighth) {
    const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, 1 << 20, 64, AuPoolAttrMalloc, 0);
    ASSERT_NE(pool, -1);
    for (u32 size = 1; size <= 4200; ++size) {
        void* block = MemoryMgr::Malloc(pool, size);
        ASSERT_NE(block, nullptr) << size;
        const u32 rounded = ((std::max(size, 12u) - 4 + 7) & ~7u) + 4; // the pointer rounding alone
        EXPECT_GE(tlsf_block_size(block), rounded) << size;
        EXPECT_LE(tlsf_block_size(block), rounded + rounded / 8 + 16) << size;
        ASSERT_EQ(MemoryMgr::Free(pool, block), AuResultSuccess);
    }
    MemoryMgr::PoolMemInfo info{};
    MemoryMgr::GetPoolMemoryUsed(pool, info);
    EXPECT_EQ(info.uUsed, 0u);
}

// Blocks another thread has freed and still holds for its next allocations never make an
// allocation fail that would succeed without them, and never count as used.
TEST_F(MemoryMgrTest, BlocksHeldByAnotherThreadServeAnAllocationThatNeedsThem) {
    const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, 4 << 20, 64, AuPoolAttrMalloc, 0);
    ASSERT_NE(pool, -1);
    std::atomic<int> stage{0};
    std::thread holder([&] {
        // The pool filled, then emptied with eight blocks spread over it freed first: those stay
        // held for this thread, cutting the free memory into eighths.
        std::vector<void*> blocks;
        while (void* block = MemoryMgr::Malloc(pool, 2000))
            blocks.push_back(block);
        const size_t step = blocks.size() / 8;
        for (size_t i = step / 2; i < blocks.size(); i += step)
            MemoryMgr::Free(pool, std::exchange(blocks[i], nullptr));
        for (void* block : blocks)
            MemoryMgr::Free(pool, block);
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::yield();
        // Its own allocations still work after the others took its blocks back.
        void* again = MemoryMgr::Malloc(pool, 1000);
        stage = again && MemoryMgr::Free(pool, again) == AuResultSuccess ? 3 : 4;
    });
    while (stage.load() != 1)
        std::this_thread::yield();
    MemoryMgr::PoolMemInfo info{};
    MemoryMgr::GetPoolMemoryUsed(pool, info);
    EXPECT_EQ(info.uUsed, 0u);
    // Half the pool in one block: only a pool without the held blocks has it.
    void* whole = MemoryMgr::Malloc(pool, info.uReserved / 2);
    EXPECT_NE(whole, nullptr);
    EXPECT_EQ(MemoryMgr::Free(pool, whole), AuResultSuccess);
    stage = 2;
    holder.join();
    EXPECT_EQ(stage.load(), 3);
    MemoryMgr::GetPoolMemoryUsed(pool, info);
    EXPECT_EQ(info.uUsed, 0u);
}

// More threads than the pools keep caches for, all alive at once, each freeing blocks the others
// allocated.
TEST_F(MemoryMgrTest, ManyThreadsFreeEachOthersBlocks) {
    const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, 4 << 20, 64, AuPoolAttrMalloc, 0);
    ASSERT_NE(pool, -1);
    constexpr int kThreads = 12;
    constexpr int kRounds = 300;
    std::vector<std::atomic<u8*>> handoff(kThreads);
    for (auto& slot : handoff)
        slot = nullptr;
    std::atomic<int> faults{0};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++started;
            while (started.load() != kThreads)
                std::this_thread::yield();
            std::mt19937 random(t);
            for (int i = 0; i < kRounds; ++i) {
                auto* block = static_cast<u8*>(MemoryMgr::Malloc(pool, 8 + random() % 3000));
                if (!block) {
                    ++faults;
                    continue;
                }
                block[0] = static_cast<u8>(t);
                // Leaves it for the thread before, and frees what the thread after left.
                if (u8* mine = handoff[t].exchange(block))
                    faults += MemoryMgr::Free(pool, mine) != AuResultSuccess;
                u8* theirs = handoff[(t + 1) % kThreads].exchange(nullptr);
                if (theirs) {
                    faults += theirs[0] != static_cast<u8>((t + 1) % kThreads);
                    faults += MemoryMgr::Free(pool, theirs) != AuResultSuccess;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (auto& slot : handoff)
        if (u8* left = slot.load()) faults += MemoryMgr::Free(pool, left) != AuResultSuccess;
    EXPECT_EQ(faults.load(), 0);
    MemoryMgr::PoolMemInfo info{};
    MemoryMgr::GetPoolMemoryUsed(pool, info);
    EXPECT_EQ(info.uUsed, 0u);
    EXPECT_NE(MemoryMgr::Malloc(pool, info.uReserved - info.uReserved / 16), nullptr);
}

// A thread that still frees and allocates after its cache number went back (here in a thread-local
// destroyed after the pools' own, as an exit handler does after exit ended the thread-locals) does
// not touch the cache that number now names. New threads take every free number, that one among
// them, and keep them while all take turns with the late thread, each turn a free and an allocation.
// The turns pass through relaxed atomics: they order the threads in time but not their memory, so
// the thread sanitizer, whose build keeps the caches free of locks, sees a shared cache as a race.
// The marks on the block each thread holds between its turns show that none was handed out twice.
TEST_F(MemoryMgrTest, AThreadPastItsCacheNumberLeavesTheCachesAlone) {
    const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, 4 << 20, 64, AuPoolAttrMalloc, 0);
    ASSERT_NE(pool, -1);
    constexpr int kNewcomers = 8;          // as many as there are cache numbers
    constexpr int kSeats = kNewcomers + 1; // the late thread's seat is the last of each round
    constexpr int kRounds = 32;
    std::atomic<bool> givenBack{false};
    std::atomic<int> turn{0};
    std::atomic<int> faults{0};
    const auto play = [&](int seat) {
        const u8 mark = static_cast<u8>(seat + 1);
        u8* held = nullptr;
        // One turn more than the rounds, to free the last block.
        for (int round = 0; round <= kRounds; ++round) {
            const int mine = round * kSeats + seat;
            while (turn.load(std::memory_order_relaxed) != mine)
                std::this_thread::yield();
            if (held) {
                faults += held[0] != mark || held[47] != mark;
                faults += MemoryMgr::Free(pool, std::exchange(held, nullptr)) != AuResultSuccess;
            }
            if (round < kRounds) {
                held = static_cast<u8*>(MemoryMgr::Malloc(pool, 48));
                if (held)
                    held[0] = held[47] = mark;
                else
                    ++faults;
            }
            turn.store(mine + 1, std::memory_order_relaxed);
        }
    };
    struct LateUser {
        std::function<void()> use;
        ~LateUser() { use(); }
    };
    std::thread ending([&] {
        // Made before the first allocation takes a number, so destroyed after the number is given back.
        thread_local LateUser late;
        late.use = [&] {
            givenBack.store(true, std::memory_order_release);
            play(kNewcomers);
        };
        MemoryMgr::Free(pool, MemoryMgr::Malloc(pool, 48));
    });
    while (!givenBack.load(std::memory_order_acquire))
        std::this_thread::yield();
    // Each takes a number in its first turn, before the late thread's first turn.
    std::vector<std::thread> newcomers;
    for (int seat = 0; seat < kNewcomers; ++seat)
        newcomers.emplace_back(play, seat);
    for (auto& thread : newcomers)
        thread.join();
    ending.join();
    EXPECT_EQ(faults.load(), 0);
    MemoryMgr::PoolMemInfo info{};
    MemoryMgr::GetPoolMemoryUsed(pool, info);
    EXPECT_EQ(info.uUsed, 0u);
}

// Threads that keep running out of a small pool take back each other's held blocks while those
// threads go on allocating and freeing: no block is handed out twice, and nothing is lost.
TEST_F(MemoryMgrTest, TakingBackHeldBlocksWhileTheirThreadsRun) {
    const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, 64 << 10, 64, AuPoolAttrMalloc, 0);
    ASSERT_NE(pool, -1);
    std::atomic<int> faults{0};
    std::atomic<int> failures{0};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            ++started;
            while (started.load() != 4)
                std::this_thread::yield();
            std::mt19937 random(100 + t);
            std::vector<std::pair<u8*, u32>> mine;
            for (int i = 0; i < 4000; ++i) {
                if (mine.size() < 60 && random() % 3 != 0) {
                    const u32 size = 8 + random() % 2000;
                    auto* block = static_cast<u8*>(MemoryMgr::Malloc(pool, size));
                    if (!block) {
                        ++failures;
                        continue;
                    }
                    block[0] = block[size - 1] = static_cast<u8>(t);
                    mine.emplace_back(block, size);
                } else if (!mine.empty()) {
                    const size_t at = random() % mine.size();
                    auto [block, size] = mine[at];
                    faults += block[0] != t || block[size - 1] != t;
                    faults += MemoryMgr::Free(pool, block) != AuResultSuccess;
                    mine[at] = mine.back();
                    mine.pop_back();
                }
            }
            for (auto [block, size] : mine)
                faults += MemoryMgr::Free(pool, block) != AuResultSuccess;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_GT(failures.load(), 0); // the pool did run out, so held blocks were taken back
    MemoryMgr::PoolMemInfo info{};
    MemoryMgr::GetPoolMemoryUsed(pool, info);
    EXPECT_EQ(info.uUsed, 0u);
    EXPECT_NE(MemoryMgr::Malloc(pool, info.uReserved / 2), nullptr);
}

// Pool memory the address sanitizer can see: only its builds mark pool memory.
class PoolPoisoningTest : public MemoryMgrTest {
protected:
    void SetUp() override {
#if !AU_POISONING
        GTEST_SKIP() << "pool memory is marked in address-sanitizer builds only";
#endif
        MemoryMgrTest::SetUp();
    }
};

struct BadAccess {
    const char* name;
    void (*access)(AuMemPoolId tlsfPool, AuMemPoolId fixedPool);
};

const BadAccess kBadAccesses[] = {
    {"first byte of a freed block",
     [](AuMemPoolId pool, AuMemPoolId) {
         auto* block = static_cast<volatile u8*>(MemoryMgr::Malloc(pool, 40));
         MemoryMgr::Free(pool, const_cast<u8*>(block));
         static_cast<void>(block[0]);
     }},
    {"last byte of a freed block",
     [](AuMemPoolId pool, AuMemPoolId) {
         auto* block = static_cast<volatile u8*>(MemoryMgr::Malloc(pool, 40));
         MemoryMgr::Free(pool, const_cast<u8*>(block));
         static_cast<void>(block[39]);
     }},
    {"freed block after TLSF has taken it back",
     [](AuMemPoolId pool, AuMemPoolId) {
         auto* block = static_cast<volatile u8*>(MemoryMgr::Malloc(pool, 40));
         MemoryMgr::Free(pool, const_cast<u8*>(block));
         for (int i = 0; i < 100; ++i) // pushes it out of the quarantine
             MemoryMgr::Free(pool, MemoryMgr::Malloc(pool, 200));
         static_cast<void>(block[4]);
     }},
    {"byte past the size asked for",
     [](AuMemPoolId pool, AuMemPoolId) {
         auto* block = static_cast<volatile u8*>(MemoryMgr::Malloc(pool, 10)); // a 12-byte block
         block[10] = 1;
     }},
    {"size word before a block",
     [](AuMemPoolId pool, AuMemPoolId) {
         auto* block = static_cast<volatile u8*>(MemoryMgr::Malloc(pool, 40));
         static_cast<void>(block[-1]);
     }},
    {"released fixed block",
     [](AuMemPoolId, AuMemPoolId fixed) {
         auto* block = static_cast<volatile u8*>(MemoryMgr::GetBlock(fixed));
         MemoryMgr::ReleaseBlock(fixed, const_cast<u8*>(block));
         static_cast<void>(block[100]);
     }},
};

TEST_F(PoolPoisoningTest, AccessesOutsideTheBlocksInUseAreReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, 65536, 64, AuPoolAttrMalloc, 0);
    const AuMemPoolId fixed =
        MemoryMgr::CreatePool(nullptr, 4096, 1024, AuPoolAttrMalloc | AuPoolAttrFixedBlocks, 0);
    ASSERT_TRUE(pool != -1 && fixed != -1);
    for (const BadAccess& bad : kBadAccesses) {
        SCOPED_TRACE(bad.name);
        EXPECT_DEATH(bad.access(pool, fixed), "use-after-poison");
    }
    // What a block's owner may touch stays usable: every byte asked for, a block handed out again.
    auto* block = static_cast<u8*>(MemoryMgr::Malloc(pool, 10));
    block[0] = block[9] = 1;
    ASSERT_EQ(MemoryMgr::Free(pool, block), AuResultSuccess);
    auto* fixedBlock = static_cast<u8*>(MemoryMgr::GetBlock(fixed));
    fixedBlock[0] = fixedBlock[1023] = 1;
    ASSERT_EQ(MemoryMgr::ReleaseBlock(fixed, fixedBlock), AuResultSuccess);
    fixedBlock = static_cast<u8*>(MemoryMgr::GetBlock(fixed));
    fixedBlock[0] = 1;
}

// A freed block waits before it is handed out again, held to 64 blocks and to an eighth of the
// pool.
TEST_F(PoolPoisoningTest, TheQuarantineDelaysReuseWithinItsBounds) {
    struct Case {
        u32 poolBytes;
        u32 size; // below 128 bytes, so a freed block is found by its exact size class
        u32 held;
    };
    for (const Case& c : {Case{65536, 40, 64}, Case{4096, 60, 8}}) {
        SCOPED_TRACE(testing::Message() << c.poolBytes << "-byte pool");
        const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, c.poolBytes, 64, AuPoolAttrMalloc, 0);
        ASSERT_NE(pool, -1);
        std::vector<void*> blocks;
        for (u32 i = 0; i <= c.held; ++i) {
            blocks.push_back(MemoryMgr::Malloc(pool, c.size));
            ASSERT_NE(blocks.back(), nullptr);
        }
        for (u32 i = 0; i < c.held; ++i)
            ASSERT_EQ(MemoryMgr::Free(pool, blocks[i]), AuResultSuccess);
        void* probe = MemoryMgr::Malloc(pool, c.size);
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(std::find(blocks.begin(), blocks.end(), probe), blocks.end());
        ASSERT_EQ(MemoryMgr::Free(pool, blocks[c.held]), AuResultSuccess);
        EXPECT_EQ(MemoryMgr::Malloc(pool, c.size), blocks[0]); // the oldest had to go
        ASSERT_EQ(MemoryMgr::DestroyPool(pool), AuResultSuccess);
    }
}

// Blocks held back never make an allocation fail that would succeed without them.
TEST_F(PoolPoisoningTest, AnAllocationNeedingQuarantinedMemoryGetsIt) {
    const AuMemPoolId pool = MemoryMgr::CreatePool(nullptr, 65536, 64, AuPoolAttrMalloc, 0);
    std::vector<void*> blocks;
    while (void* block = MemoryMgr::Malloc(pool, 500))
        blocks.push_back(block);
    for (void* block : blocks)
        ASSERT_EQ(MemoryMgr::Free(pool, block), AuResultSuccess);
    MemoryMgr::PoolMemInfo info{};
    MemoryMgr::GetPoolMemoryUsed(pool, info);
    EXPECT_EQ(info.uUsed, 0u);
    // More than the pool less its held-back eighth; TLSF still finds it in an empty pool.
    EXPECT_NE(MemoryMgr::Malloc(pool, info.uReserved - info.uReserved / 16), nullptr);
}
