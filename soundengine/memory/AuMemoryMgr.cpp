#include <AU/MemoryMgr.h>

#include "memory/AuMemoryTesting.h"
#include "memory/AuMemoryUsers.h"
#include "memory/AuPoison.h"
#include "memory/AuPoolLock.h"
#include "memory/AuTlsf.h"

#include <processthreadsapi.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

constexpr u32 kOwnsMemory = 1;

// Freed blocks wait, poisoned and still held from TLSF, before they can be handed out again, so a
// late access finds them unusable instead of landing in their next owner. Held to this many
// blocks and to an eighth of the pool, so the wait never starves a pool.
constexpr u32 kQuarantineBlocks = 64;
#if AU_POISONING
constexpr u32 kQuarantineShare = 8;
#endif

struct AuQuarantine {
    void* blocks[kQuarantineBlocks];
    u32 first;
    u32 count;
    u32 bytes;
};

// Each TLSF pool keeps caches of freed blocks in front of TLSF, one for each of the first eight
// threads that use pools (a thread's number is given back when it ends; a later thread takes over
// its caches), so that the common free and allocation is a list push or pop by the one thread
// that owns the cache: no lock, no atomic read-modify-write, no coalescing or splitting, and no
// contention between threads that use one pool. Requests up to 4096 bytes are rounded to 56
// classes (8-byte steps to 128 bytes, then 8 classes per doubling, so at most an eighth more),
// which lets a freed block serve the next request of its class. A slot holds at most 256 blocks,
// 32 of a class, and 1/64 of its pool (at most 1 MiB); an allocation that TLSF cannot serve first
// empties every cache, so a cache never makes an allocation fail that would succeed without it.
// Its worst case is bounded by those limits.
constexpr u32 kCacheSlots = 8;
constexpr u32 kCacheClasses = 56;
constexpr u32 kCacheSmallClasses = 8; // block sizes 12 to 68, the pointer rounding's own
constexpr u32 kCacheLargestRequest = 4096;
constexpr u32 kCacheBinBlocks = 32;
constexpr u32 kCacheSlotBlocks = 256;
constexpr u32 kCacheShare = 64;
constexpr u32 kCacheSlotBytes = 1u << 20;

// A cached block's payload: the next block of its list (offset of its payload from the pool start,
// 0 ending the list), its TLSF size, and outside sanitizer builds a mark of the pointer that tells
// a second free of a cached block (sanitizer builds see its poisoning instead).
constexpr u32 kLinkWord = 0;
constexpr u32 kSizeWord = 4;
constexpr u32 kMarkWord = 8;

// A thread's cache in one pool. Its owner marks itself busy while it edits the lists; a thread
// that empties the caches (under the pool's lock, when TLSF cannot serve a request) first marks
// every slot as being emptied, makes every thread pass a barrier, then waits for each busy owner
// to leave. Between the owner's plain store and load a compiler barrier is enough, as the other
// side's process-wide barrier orders them: either the owner sees the emptying mark and keeps out,
// or the emptying thread sees it busy and waits.
struct alignas(64) AuCacheSlot {
    // Written by the owner (1 on entering, 0 with release on leaving, so its edits are seen by
    // an emptying thread that reads 0 with acquire); read by the emptying thread.
    std::atomic<u32> busy;
    // Written by the emptying thread (1, then 0 with release once done, so an owner that reads 0
    // with acquire sees the emptied lists); read by the owner.
    std::atomic<u32> emptying;
    // Written by the owner or the emptying thread while they hold the slot; read by the
    // statistics without it, which only need a recent value.
    std::atomic<u32> bytes; // size words included
    u32 blocks;
    u32 heads[kCacheClasses];
    u8 binBlocks[kCacheClasses];
};

struct AuPoolRecord {
    u32 blockCount; // non-zero exactly while the record is in use
    u32 blockSize;
    void* base; // what the hook returned; null for caller memory
    u8* start;
    u8* freeTail;
    u8* freeHead;
    u32 attributes;
    u32 flags;
    AuPoolLock lock;
    tlsf_t tlsf;
    u32 alignment;
    u32 used; // bytes of TLSF blocks handed out, cached ones included, quarantined ones not
    u32 reserved;
    u32 cacheLimit; // bytes a slot may hold; 0 for no cache
#if AU_POISONING
    AuQuarantine quarantine;
#endif
    AuCacheSlot slots[kCacheSlots];
};

// Written only by Init and Term on the game thread, before and after every other call. The table
// starts on a cache line (the hook's memory may not), so that no two slots share one.
void* g_pPoolTable = nullptr;
AuPoolRecord* g_pPools = nullptr;
i32 g_nMaxPools = 0;
// Changed by CreatePool and DestroyPool under the record's own lock, from any thread; read by
// anyone. Relaxed order is enough: it is a count, and no other memory is published through it.
std::atomic<i32> g_nPoolsInUse{0};
bool g_bMemoryMgrInitialized = false;
// Counted by the running sound engine's Init and Term, read by Term on the game's thread.
std::atomic<u32> g_uMemoryUsers{0};

// The failure injection of the tests. The countdown is written by the test's thread (arming) and
// by whichever thread allocates (counting down with a read-modify-write, so that two threads never
// take one step); every allocation reads it once, relaxed, which is its only cost outside tests.
// No other memory is published through these.
std::atomic<u32> g_uFailCountdown{0};
std::atomic<AuMemPoolId> g_FailOnlyPool{AU_INVALID_POOL_ID};
std::atomic<bool> g_bInjectedFailure{false};
// Added to by DestroyPool on any thread, taken by the test.
std::atomic<u64> g_uBytesLeftAtDestroy{0};

[[gnu::noinline, gnu::cold]] bool CountdownReaches(AuMemPoolId poolId) {
    const AuMemPoolId only = g_FailOnlyPool.load(std::memory_order_relaxed);
    if (only != AU_INVALID_POOL_ID && only != poolId) return false;
    u32 left = g_uFailCountdown.load(std::memory_order_relaxed);
    while (left && !g_uFailCountdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    if (left != 1) return false;
    g_bInjectedFailure.store(true, std::memory_order_relaxed);
    return true;
}

// Whether this allocation from `poolId` (AU_INVALID_POOL_ID: a new pool's memory) is made to fail.
inline bool InjectedFailure(AuMemPoolId poolId) {
    return g_uFailCountdown.load(std::memory_order_relaxed) != 0 && CountdownReaches(poolId);
}

void ResetRecord(AuPoolRecord& pool) {
    pool.blockCount = 0;
    pool.blockSize = 0;
    pool.base = nullptr;
    pool.start = nullptr;
    pool.freeTail = nullptr;
    pool.freeHead = nullptr;
    pool.attributes = AuPoolAttrMalloc;
    pool.flags = 0;
    pool.tlsf = nullptr;
    pool.alignment = 0;
    pool.used = 0;
    pool.reserved = 0;
    pool.cacheLimit = 0;
#if AU_POISONING
    pool.quarantine.first = pool.quarantine.count = pool.quarantine.bytes = 0;
#endif
    for (AuCacheSlot& slot : pool.slots) {
        slot.blocks = 0;
        slot.bytes.store(0, std::memory_order_relaxed);
        for (u32 c = 0; c < kCacheClasses; ++c) {
            slot.heads[c] = 0;
            slot.binBlocks[c] = 0;
        }
    }
}

u32 PoolBytes(const AuPoolRecord& pool) {
    return pool.blockCount * pool.blockSize;
}

void ReleaseMemory(AuPoolRecord& pool, u32 poolBytes) {
    // The memory goes back to its owner (the hook's heap, or the caller) usable again.
    AuUnpoison(pool.start, poolBytes);
    if (pool.flags & kOwnsMemory) {
        if ((pool.attributes & AuPoolAttrAllocMask) == AuPoolAttrVirtualAlloc)
            SoundVirtualFreeHook(pool.base, 0, MEM_RELEASE);
        else
            SoundFreeHook(pool.base);
    }
    pool.base = nullptr;
    pool.start = nullptr;
}

// A pool record, or null for an id that names no pool in use.
AuPoolRecord* Find(AuMemPoolId poolId) {
    if (poolId < 0 || poolId >= g_nMaxPools || g_pPools[poolId].blockCount == 0) return nullptr;
    return &g_pPools[poolId];
}

// TLSF block sizes that are 4 modulo 8 keep every block start 8-byte aligned once the first
// one is, which 64-bit engine objects need; requests are rounded so. 10 bytes still give a
// 12-byte block.
constexpr u32 RoundForPointers(u32 size) {
    if (size == 0 || size >= kTlsfMaxBlockSize) return size;
    const u64 atLeast = size < kTlsfMinBlockSize ? kTlsfMinBlockSize : size;
    const u64 rounded = ((atLeast - 4 + 7) & ~u64{7}) + 4;
    return rounded >= kTlsfMaxBlockSize ? size : static_cast<u32>(rounded);
}

u32 EffectiveAlignment(const AuPoolRecord& pool) {
    // A pool whose memory does not start on 8 bytes cannot rely on the size rounding alone.
    u32 alignment = pool.alignment;
    if (alignment < 8 && reinterpret_cast<uintptr_t>(pool.start) % 8 != 0) alignment = 8;
    return alignment;
}

// The cache class a request is rounded up to.
constexpr u32 CacheClass(u32 size) {
    const u32 block = RoundForPointers(size);
    if (block <= 68) return (block - 12) / 8;
    const u32 payload = block - 4 - 1;
    const u32 bit = 31 - static_cast<u32>(__builtin_clz(payload));
    return kCacheSmallClasses + (bit - 6) * 8 + ((payload >> (bit - 3)) - 8);
}

// The TLSF size of a class's blocks.
constexpr u32 CacheClassBlock(u32 cls) {
    if (cls < kCacheSmallClasses) return 12 + 8 * cls;
    const u32 group = (cls - kCacheSmallClasses) / 8;
    const u32 step = (cls - kCacheSmallClasses) % 8 + 1;
    return (64u << group) + step * (8u << group) + 4;
}

// The class whose every request a block of `size` bytes serves; kCacheClasses when it is too big
// to be cached.
constexpr u32 kCacheLargestBlock = CacheClassBlock(kCacheClasses - 1);
static_assert(kCacheLargestBlock == RoundForPointers(kCacheLargestRequest));

constexpr u32 CacheClassOfBlock(u32 size) {
    if (size > kCacheLargestBlock + 16) return kCacheClasses;
    if (size > kCacheLargestBlock) return kCacheClasses - 1;
    const u32 cls = CacheClass(size);
    return CacheClassBlock(cls) == size ? cls : cls - 1;
}

// Bit i set while a thread owns the caches numbered i. Changed with acquire and release by the
// threads taking and giving back a number, so a new owner sees its predecessor's edits.
std::atomic<u32> g_cacheOwners{0};
constexpr u32 kNoCache = kCacheSlots;

// The calling thread's cache number, kNoCache while all are taken or once given back. Read and
// written by the running thread only.
thread_local u32 t_cacheSlot = kNoCache;

// Set once the thread has given its number back. A thread still frees and allocates after that: a
// thread-local destroyed after ours, or an exit handler on the thread that called exit (which ends
// that thread's thread-locals first). Those go to the pools' locks, since the number may already
// be another thread's.
thread_local bool t_cacheEnded = false;

// Gives the thread's number back when it ends; its blocks stay cached for the next owner.
struct AuCacheOwnership {
    ~AuCacheOwnership() {
        if (t_cacheSlot != kNoCache) g_cacheOwners.fetch_and(~(1u << t_cacheSlot), std::memory_order_release);
        t_cacheSlot = kNoCache;
        t_cacheEnded = true;
    }
};
thread_local AuCacheOwnership t_cacheOwnership;

[[gnu::noinline]] u32 ClaimCacheSlot() {
    if (t_cacheEnded) return kNoCache;
    u32 owners = g_cacheOwners.load(std::memory_order_relaxed);
    while (owners != (1u << kCacheSlots) - 1) {
        const u32 slot = static_cast<u32>(__builtin_ctz(~owners));
        if (g_cacheOwners.compare_exchange_weak(owners, owners | (1u << slot), std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
            static_cast<void>(&t_cacheOwnership); // registers the give-back at thread end
            t_cacheSlot = slot;
            return slot;
        }
    }
    return kNoCache;
}

u32 ThreadSlot() {
    const u32 slot = t_cacheSlot;
    return slot != kNoCache ? slot : ClaimCacheSlot();
}

// The owner's entry: false, with the slot left alone, while it is being emptied.
bool EnterSlot(AuCacheSlot& slot) {
    slot.busy.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (slot.emptying.load(std::memory_order_acquire) == 0) return true;
    slot.busy.store(0, std::memory_order_release);
    return false;
}

void LeaveSlot(AuCacheSlot& slot) {
    slot.busy.store(0, std::memory_order_release);
}

u32 ReadWord(const u8* block, u32 at) {
    return AuWithWord(block + at, [&] {
        u32 value;
        memcpy(&value, block + at, 4);
        return value;
    });
}

void WriteWord(u8* block, u32 at, u32 value) {
    AuWithWord(block + at, [&] { memcpy(block + at, &value, 4); });
}

#if !AU_POISONING
u32 CacheMark(const AuPoolRecord& pool, const u8* block) {
    return (static_cast<u32>(block - pool.start) * 0x9E3779B1u) ^ 0xA5C3D2E1u;
}
#endif

// Holds a block, of `size` TLSF bytes, in the calling thread's cache; false when it is full.
// The block is poisoned in sanitizer builds.
bool CachePut(AuPoolRecord& pool, u8* block, u32 size) {
    const u32 cls = CacheClassOfBlock(size);
    const u32 index = ThreadSlot();
    if (cls == kCacheClasses || index == kNoCache) return false;
    const u32 bytes = size + kTlsfBlockOverhead;
    AuCacheSlot& slot = pool.slots[index];
    if (!EnterSlot(slot)) return false;
    const u32 held = slot.bytes.load(std::memory_order_relaxed);
    const bool room = slot.blocks < kCacheSlotBlocks && slot.binBlocks[cls] < kCacheBinBlocks &&
                      held + bytes <= pool.cacheLimit;
    if (room) {
        WriteWord(block, kLinkWord, slot.heads[cls]);
        WriteWord(block, kSizeWord, size);
#if !AU_POISONING
        WriteWord(block, kMarkWord, CacheMark(pool, block));
#endif
        slot.heads[cls] = static_cast<u32>(block - pool.start);
        ++slot.binBlocks[cls];
        ++slot.blocks;
        slot.bytes.store(held + bytes, std::memory_order_relaxed);
    }
    LeaveSlot(slot);
    return room;
}

// A block of class `cls` from the calling thread's cache, null when it holds none. The block's
// bytes stay poisoned in sanitizer builds.
u8* CacheTake(AuPoolRecord& pool, u32 cls) {
    const u32 index = ThreadSlot();
    if (index == kNoCache) return nullptr;
    AuCacheSlot& slot = pool.slots[index];
    if (!EnterSlot(slot)) return nullptr;
    const u32 at = slot.heads[cls];
    u8* block = nullptr;
    if (at) {
        block = pool.start + at;
        slot.heads[cls] = ReadWord(block, kLinkWord);
        --slot.binBlocks[cls];
        --slot.blocks;
        slot.bytes.store(slot.bytes.load(std::memory_order_relaxed) - ReadWord(block, kSizeWord) -
                             kTlsfBlockOverhead,
                         std::memory_order_relaxed);
    }
    LeaveSlot(slot);
    if (block && !kAuPoisoning) WriteWord(block, kMarkWord, 0);
    return block;
}

#if !AU_POISONING
// Sanitizer builds tell a cached block by its poisoned first byte instead.
bool IsCached(const AuPoolRecord& pool, const u8* block, u32 size) {
    return ReadWord(block, kMarkWord) == CacheMark(pool, block) && ReadWord(block, kSizeWord) == size;
}
#endif

// Gives every cached block back to TLSF; under the pool's lock.
void FlushCaches(AuPoolRecord& pool) {
    bool any = false;
    for (AuCacheSlot& slot : pool.slots)
        any |=
            slot.bytes.load(std::memory_order_relaxed) != 0 || slot.busy.load(std::memory_order_relaxed) != 0;
    if (!any) return;
    for (AuCacheSlot& slot : pool.slots)
        slot.emptying.store(1, std::memory_order_relaxed);
    FlushProcessWriteBuffers();
    for (AuCacheSlot& slot : pool.slots) {
        while (slot.busy.load(std::memory_order_acquire) != 0)
            AuPoolLock::Pause();
        for (u32 cls = 0; cls < kCacheClasses; ++cls) {
            for (u32 at = slot.heads[cls]; at;) {
                u8* block = pool.start + at;
                at = ReadWord(block, kLinkWord);
                pool.used -= ReadWord(block, kSizeWord) + kTlsfBlockOverhead;
                tlsf_free(pool.tlsf, block);
            }
            slot.heads[cls] = 0;
            slot.binBlocks[cls] = 0;
        }
        slot.blocks = 0;
        slot.bytes.store(0, std::memory_order_relaxed);
        slot.emptying.store(0, std::memory_order_release);
    }
}

u32 CachedBytes(const AuPoolRecord& pool) {
    u32 bytes = 0;
    for (const AuCacheSlot& slot : pool.slots)
        bytes += slot.bytes.load(std::memory_order_relaxed);
    return bytes;
}

#if AU_POISONING
// The oldest quarantined block goes to the cache, or back to TLSF when the cache is full.
void ReleaseOldestQuarantined(AuPoolRecord& pool) {
    AuQuarantine& q = pool.quarantine;
    void* block = q.blocks[q.first];
    const u32 size = tlsf_block_size(block);
    q.bytes -= size + kTlsfBlockOverhead;
    q.first = (q.first + 1) % kQuarantineBlocks;
    --q.count;
    if (CachePut(pool, static_cast<u8*>(block), size))
        pool.used += size + kTlsfBlockOverhead;
    else
        tlsf_free(pool.tlsf, block);
}

// `block` is poisoned and counted free already.
void Quarantine(AuPoolRecord& pool, void* block) {
    AuQuarantine& q = pool.quarantine;
    const u32 bytes = tlsf_block_size(block) + kTlsfBlockOverhead;
    const u32 limit = PoolBytes(pool) / kQuarantineShare;
    if (bytes > limit) {
        tlsf_free(pool.tlsf, block);
        return;
    }
    while (q.count == kQuarantineBlocks || q.bytes + bytes > limit)
        ReleaseOldestQuarantined(pool);
    q.blocks[(q.first + q.count) % kQuarantineBlocks] = block;
    ++q.count;
    q.bytes += bytes;
}
#endif

void* AllocateUnderLock(AuPoolRecord& pool, u32 size, u32 alignment) {
    const auto allocate = [&] {
        return alignment <= 4 ? tlsf_malloc(pool.tlsf, size) : tlsf_memalign(pool.tlsf, alignment, size);
    };
    void* block = allocate();
    // Nothing held back makes an allocation fail that would succeed without it.
    if (!block) {
#if AU_POISONING
        while (pool.quarantine.count) {
            AuQuarantine& q = pool.quarantine;
            void* oldest = q.blocks[q.first];
            q.bytes -= tlsf_block_size(oldest) + kTlsfBlockOverhead;
            q.first = (q.first + 1) % kQuarantineBlocks;
            --q.count;
            tlsf_free(pool.tlsf, oldest);
        }
#endif
        FlushCaches(pool);
        block = allocate();
    }
    if (block) pool.used += tlsf_block_size(block) + kTlsfBlockOverhead;
    return block;
}

void* Allocate(AuPoolRecord& pool, u32 requested, u32 alignment) {
    if (alignment & (alignment - 1)) return nullptr;
    // Every block a pool hands out is aligned to its effective alignment, so a cached one serves
    // any request asking no more.
    const bool cached =
        pool.cacheLimit && requested <= kCacheLargestRequest && alignment <= EffectiveAlignment(pool);
    u32 size = RoundForPointers(requested);
    void* block = nullptr;
    // In sanitizer builds a block's last marks may be those of the next block's header too, which
    // TLSF's accesses open and close under the lock: the block's own marks change under it as well,
    // or another thread's closing would mark the end of this block unusable.
    if constexpr (kAuPoisoning) pool.lock.Lock();
    if (cached) {
        const u32 cls = CacheClass(requested);
        block = CacheTake(pool, cls);
        size = CacheClassBlock(cls);
    }
    if (!block) {
        if constexpr (!kAuPoisoning) pool.lock.Lock();
        block = AllocateUnderLock(pool, size, alignment);
        if constexpr (!kAuPoisoning) pool.lock.Unlock();
    }
    // Only the bytes asked for: the rounding stays poisoned.
    if (block) AuUnpoison(block, requested);
    if constexpr (kAuPoisoning) pool.lock.Unlock();
    return block;
}

} // namespace

void AuFailPoolAllocation(u32 k, AuMemPoolId pool) {
    g_uFailCountdown.store(0, std::memory_order_relaxed);
    g_bInjectedFailure.store(false, std::memory_order_relaxed);
    g_FailOnlyPool.store(pool, std::memory_order_relaxed);
    g_uFailCountdown.store(k, std::memory_order_relaxed);
}

u32 AuPoolAllocationsBeforeFailure() {
    return g_uFailCountdown.load(std::memory_order_relaxed);
}

bool AuPoolAllocationFailed() {
    return g_bInjectedFailure.load(std::memory_order_relaxed);
}

u64 AuTakePoolBytesLeftAtDestroy() {
    return g_uBytesLeftAtDestroy.exchange(0, std::memory_order_relaxed);
}

AuMemPoolId g_DefaultPoolId = AU_INVALID_POOL_ID;

void* SoundAllocHook(u32 size) {
#if defined(__linux__)
    // Pools are carved from blocks this large, and a bank's load is the first to touch most of
    // their pages: one fault per 2 MiB instead of one per 4 KiB makes that load several times
    // faster. Aligned so that the kernel can back the whole block with huge pages.
    constexpr u32 kHugePage = 2u << 20;
    if (size >= kHugePage) {
        void* block = nullptr;
        if (posix_memalign(&block, kHugePage, size) != 0) return nullptr;
        madvise(block, size & ~(kHugePage - 1), MADV_HUGEPAGE);
        return block;
    }
#endif
    return malloc(size);
}
void SoundFreeHook(void* pointer) {
    free(pointer);
}
void* SoundVirtualAllocHook(void* address, u32 size, u32 allocationType, u32 protection) {
    return VirtualAlloc(address, size, allocationType, protection);
}
void SoundVirtualFreeHook(void* address, u32 size, u32 freeType) {
    VirtualFree(address, size, freeType);
}

void AuMemoryMgrAddUser() {
    ++g_uMemoryUsers;
}

void AuMemoryMgrRemoveUser() {
    --g_uMemoryUsers;
}

namespace AU::MemoryMgr {

AURESULT Init(const AuMemoryMgrSettings* settings) {
    if (g_bMemoryMgrInitialized || !settings) return AuResultFail;
    const u64 bytes = u64{settings->uMaxNumPools} * sizeof(AuPoolRecord) + alignof(AuPoolRecord);
    if (bytes > UINT32_MAX || settings->uMaxNumPools > INT32_MAX) return AuResultFail;
    void* memory = SoundAllocHook(static_cast<u32>(bytes));
    if (!memory) return AuResultFail;
    const uintptr_t address = reinterpret_cast<uintptr_t>(memory);
    auto* table =
        reinterpret_cast<AuPoolRecord*>((address + alignof(AuPoolRecord) - 1) & ~(alignof(AuPoolRecord) - 1));
    for (u32 i = 0; i < settings->uMaxNumPools; ++i) {
        new (&table[i]) AuPoolRecord;
        ResetRecord(table[i]);
    }
    g_pPoolTable = memory;
    g_pPools = table;
    g_nMaxPools = static_cast<i32>(settings->uMaxNumPools);
    g_nPoolsInUse = 0;
    g_bMemoryMgrInitialized = true;
    return AuResultSuccess;
}

bool IsInitialized() {
    return g_bMemoryMgrInitialized;
}

void Term() {
    if (!g_bMemoryMgrInitialized || g_uMemoryUsers.load() != 0) return;
    for (i32 i = 0; i < g_nMaxPools; ++i) {
        if (g_pPools[i].blockCount) DestroyPool(i);
        g_pPools[i].~AuPoolRecord();
    }
    SoundFreeHook(g_pPoolTable);
    g_pPoolTable = nullptr;
    g_pPools = nullptr;
    g_nMaxPools = 0;
    g_nPoolsInUse = 0;
    g_bMemoryMgrInitialized = false;
}

AuMemPoolId CreatePool(void* memory, u32 size, u32 blockSize, u32 attributes, u32 blockAlignment) {
    const u32 kind = attributes & AuPoolAttrAllocMask;
    const bool fixedBlocks = attributes & AuPoolAttrFixedBlocks;
    if (kind == AuPoolAttrAllocMask || (kind == AuPoolAttrNoAlloc && !memory)) return AU_INVALID_POOL_ID;
    // A block count of 0 would leave an in-use record looking free, and a fixed block must hold
    // its 32-bit free-list link.
    if (blockSize == 0 || size / blockSize == 0 || (fixedBlocks && blockSize < 4)) return AU_INVALID_POOL_ID;
    if (g_nPoolsInUse.load(std::memory_order_relaxed) >= g_nMaxPools) return AU_INVALID_POOL_ID;

    AuPoolRecord* pool = nullptr;
    for (i32 i = 0; i < g_nMaxPools && !pool; ++i) {
        g_pPools[i].lock.Lock();
        if (g_pPools[i].blockCount == 0)
            pool = &g_pPools[i];
        else
            g_pPools[i].lock.Unlock();
    }
    if (!pool) return AU_INVALID_POOL_ID;

    const u32 blocks = size / blockSize;
    const u32 poolBytes = blocks * blockSize;
    if (!memory && InjectedFailure(AU_INVALID_POOL_ID)) {
        pool->lock.Unlock();
        return AU_INVALID_POOL_ID;
    }
    if (memory) {
        pool->flags &= ~kOwnsMemory;
        pool->start = static_cast<u8*>(memory);
    } else {
        const u64 total = u64{poolBytes} + blockAlignment;
        void* base = nullptr;
        if (total <= UINT32_MAX) {
            base = kind == AuPoolAttrVirtualAlloc
                       ? SoundVirtualAllocHook(nullptr, static_cast<u32>(total), MEM_COMMIT, PAGE_READWRITE)
                       : SoundAllocHook(static_cast<u32>(total));
        }
        if (!base) {
            pool->lock.Unlock();
            return AU_INVALID_POOL_ID;
        }
        pool->base = base;
        pool->start = static_cast<u8*>(base);
        const uintptr_t address = reinterpret_cast<uintptr_t>(base);
        if (blockAlignment && address % blockAlignment)
            pool->start += blockAlignment - address % blockAlignment;
        pool->flags |= kOwnsMemory;
    }
    pool->attributes = attributes;
    pool->reserved = poolBytes;

    if (fixedBlocks) {
        pool->freeHead = pool->freeTail = nullptr;
        for (u32 i = 0; i < blocks; ++i) {
            u8* block = pool->start + u64{i} * blockSize;
            const u32 end = 0;
            memcpy(block, &end, 4);
            if (pool->freeTail) {
                const u32 link = i + 1;
                memcpy(pool->freeTail, &link, 4);
            } else {
                pool->freeHead = block;
            }
            pool->freeTail = block;
        }
        AuPoison(pool->start, poolBytes);
    } else {
        pool->tlsf = tlsf_create(pool->start, poolBytes);
        if (!pool->tlsf) {
            ReleaseMemory(*pool, poolBytes);
            pool->flags = 0;
            pool->attributes = AuPoolAttrMalloc;
            pool->reserved = 0;
            pool->lock.Unlock();
            return AU_INVALID_POOL_ID;
        }
        pool->reserved -= kTlsfPoolOverhead;
        pool->cacheLimit =
            poolBytes / kCacheShare < kCacheSlotBytes ? poolBytes / kCacheShare : kCacheSlotBytes;
        // Nothing is handed out yet: the control, the headers and the free block are all closed.
        AuPoison(pool->start, poolBytes);
    }

    pool->blockCount = blocks;
    pool->blockSize = blockSize;
    pool->alignment = blockAlignment;
    pool->used = 0;
    g_nPoolsInUse.fetch_add(1, std::memory_order_relaxed);
    pool->lock.Unlock();
    return static_cast<AuMemPoolId>(pool - g_pPools);
}

AURESULT DestroyPool(AuMemPoolId poolId) {
    if (poolId < 0 || poolId >= g_nMaxPools) return AuResultInvalidPool;
    AuPoolRecord& pool = g_pPools[poolId];
    pool.lock.Lock();
    // Judged under the record's lock: of two destroys racing each other, the second is refused.
    if (pool.blockCount == 0) {
        pool.lock.Unlock();
        return AuResultInvalidPool;
    }
    g_uBytesLeftAtDestroy.fetch_add(pool.used - CachedBytes(pool), std::memory_order_relaxed);
    pool.freeHead = pool.freeTail = nullptr;
    if (pool.tlsf) tlsf_destroy(pool.tlsf);
    ReleaseMemory(pool, PoolBytes(pool));
    ResetRecord(pool);
    g_nPoolsInUse.fetch_sub(1, std::memory_order_relaxed);
    pool.lock.Unlock();
    return AuResultSuccess;
}

AURESULT CheckPoolId(AuMemPoolId poolId) {
    return Find(poolId) ? AuResultSuccess : AuResultInvalidPool;
}

void* Malloc(AuMemPoolId poolId, u32 size) {
    AuPoolRecord* pool = Find(poolId);
    if (!pool || !pool->tlsf || size == 0 || InjectedFailure(poolId)) return nullptr;
    return Allocate(*pool, size, EffectiveAlignment(*pool));
}

void* Malign(AuMemPoolId poolId, u32 size, u32 alignment) {
    AuPoolRecord* pool = Find(poolId);
    if (!pool || !pool->tlsf || size == 0 || InjectedFailure(poolId)) return nullptr;
    return Allocate(*pool, size, alignment < 8 ? 8 : alignment);
}

AURESULT Free(AuMemPoolId poolId, void* pointer) {
    if (!pointer) return AuResultSuccess;
    AuPoolRecord* pool = Find(poolId);
    if (!pool) return AuResultInvalidPool;
    if (!pool->tlsf) return AuResultFail;
    auto* block = static_cast<u8*>(pointer);
#if AU_POISONING
    // A quarantined or cached block is still in use as TLSF sees it; its poisoned first byte,
    // which a block in use never has, tells a second free of it. Checked under the lock, as the
    // header's poisoning is opened and closed by whoever reads it.
    pool->lock.Lock();
    AURESULT result = AuResultFail;
    if (tlsf_is_used_block(pool->tlsf, PoolBytes(*pool), block) && !AuIsPoisoned(block)) {
        const u32 size = tlsf_block_size(block);
        pool->used -= size + kTlsfBlockOverhead;
        AuPoison(block, size);
        Quarantine(*pool, block);
        result = AuResultSuccess;
    }
    pool->lock.Unlock();
    return result;
#else
    // The block's own header is stable while it is in use, and TLSF's words are read atomically,
    // so the check needs no lock; a cached block carries its mark.
    if (!tlsf_is_used_block(pool->tlsf, PoolBytes(*pool), block)) return AuResultFail;
    const u32 size = tlsf_block_size(block);
    if (IsCached(*pool, block, size)) return AuResultFail;
    if (pool->cacheLimit && CachePut(*pool, block, size)) return AuResultSuccess;
    pool->lock.Lock();
    pool->used -= size + kTlsfBlockOverhead;
    tlsf_free(pool->tlsf, block);
    pool->lock.Unlock();
    return AuResultSuccess;
#endif
}

AURESULT Falign(AuMemPoolId poolId, void* pointer) {
    return Free(poolId, pointer);
}

void* GetBlock(AuMemPoolId poolId) {
    AuPoolRecord* pool = Find(poolId);
    if (!pool || !pool->freeHead || InjectedFailure(poolId)) return nullptr;
    u8* block = pool->freeHead;
    AuUnpoison(block, pool->blockSize);
    u32 link;
    memcpy(&link, block, 4);
    pool->freeHead = link ? pool->start + u64{link - 1} * pool->blockSize : nullptr;
    if (!pool->freeHead) pool->freeTail = nullptr;
    pool->used += pool->blockSize;
    return block;
}

AURESULT ReleaseBlock(AuMemPoolId poolId, void* block) {
    AuPoolRecord* pool = Find(poolId);
    if (!pool) return AuResultInvalidPool;
    auto* bytes = static_cast<u8*>(block);
    if (!(pool->attributes & AuPoolAttrFixedBlocks) || bytes < pool->start ||
        bytes >= pool->start + PoolBytes(*pool) || (bytes - pool->start) % pool->blockSize != 0)
        return AuResultFail;
    // A free block is poisoned whole, its link word too; the list's own accesses open it.
    const u32 end = 0;
    memcpy(bytes, &end, 4);
    AuPoison(bytes, pool->blockSize);
    if (pool->freeTail) {
        const u32 link = static_cast<u32>((bytes - pool->start) / pool->blockSize) + 1;
        AuWithWord(pool->freeTail, [&] { memcpy(pool->freeTail, &link, 4); });
    } else {
        pool->freeHead = bytes;
    }
    pool->freeTail = bytes;
    pool->used -= pool->blockSize;
    return AuResultSuccess;
}

u32 GetBlockSize(AuMemPoolId poolId) {
    const AuPoolRecord* pool = Find(poolId);
    return pool ? pool->blockSize : 0;
}

u32 GetPoolAttributes(AuMemPoolId poolId) {
    const AuPoolRecord* pool = Find(poolId);
    return pool ? pool->attributes : 0;
}

i32 GetMaxPools() {
    return g_nMaxPools;
}
i32 GetNumPools() {
    return g_nPoolsInUse.load(std::memory_order_relaxed);
}

AURESULT GetPoolStats(AuMemPoolId poolId, PoolStats& stats) {
    if (poolId < 0 || poolId >= g_nMaxPools) return AuResultFail;
    AuPoolRecord& pool = g_pPools[poolId];
    pool.lock.Lock();
    stats = PoolStats{pool.reserved, pool.used - CachedBytes(pool), {0, 0, 0}};
    pool.lock.Unlock();
    return AuResultSuccess;
}

void GetPoolMemoryUsed(AuMemPoolId poolId, PoolMemInfo& info) {
    info = PoolMemInfo{0, 0};
    AuPoolRecord* pool = Find(poolId);
    if (!pool) return;
    pool->lock.Lock();
    info = PoolMemInfo{pool->reserved, pool->used - CachedBytes(*pool)};
    pool->lock.Unlock();
}

// Pools carry no names in this build; monitoring and profiling are not offered either.
AURESULT SetPoolName(AuMemPoolId, const char*) {
    return AuResultSuccess;
}
AURESULT SetPoolName(AuMemPoolId, const wchar_t*) {
    return AuResultSuccess;
}
const wchar_t* GetPoolName(AuMemPoolId) {
    return nullptr;
}
AURESULT SetMonitoring(AuMemPoolId, bool) {
    return AuResultSuccess;
}
void StartProfileThreadUsage(AuMemPoolId) {}
u64 StopProfileThreadUsage(AuMemPoolId) {
    return 0;
}

} // namespace AU::MemoryMgr
