/*
 * Manages the device's I/O memory as one fixed pool region cut into equal blocks of the device
 * granularity. Each block has a record holding its cache key (id, language, file position), data
 * size, reference count, fill flag and waiters. Blocks nobody references sit on a singly linked
 * free list: TakeFreeBlock hands out the head, and ReleaseBlock puts cached blocks at the tail and
 * uncached ones at the head. A separate index array keeps block numbers sorted by key, so LookUp
 * can binary-search for a cached block covering a file position; EnterInCache and RemoveFromCache
 * keep that order. A view counter caps how many references may be held at once.
 */
#include "streaming/detail/AuIOMemory.h"

#include <AU/MemoryMgr.h>

#include <cmath>
#include <cstring>

AURESULT CAuIOMemory::Init(const AuDeviceSettings& settings) {
    // The remainder of a size that is not a multiple of the granularity is dropped: 100000 bytes
    // at 32768 give 3 blocks and a 98304-byte region.
    m_uNumBlocks = settings.uIOMemorySize / settings.uGranularity;
    const u32 regionBytes = m_uNumBlocks * settings.uGranularity;
    // CachingOn reports this flag, and the device searches the cache only when it is set, that is,
    // only for a ratio above 1.
    m_bCachingOn = settings.fCacheRatio > 1.0f;
    // An empty region leaves no blocks and no pool but still succeeds; the device then refuses
    // automatic streams in CreateAuto.
    if (regionBytes == 0) {
        m_uNumBlocks = 0;
        return AuResultSuccess;
    }
    // The whole region is one fixed block of the pool, taken once below and split into blocks by
    // hand.
    m_poolId = AU::MemoryMgr::CreatePool(settings.pIOMemory, regionBytes, regionBytes,
                                         settings.ePoolAttributes | AuPoolAttrFixedBlocks,
                                         settings.uIOMemoryAlignment);
    if (m_poolId == AU_INVALID_POOL_ID) return AuResultFail;
    m_pBase = static_cast<u8*>(AU::MemoryMgr::GetBlock(m_poolId));
    // Sizes are computed in 64 bits and checked against the u32 that Malloc takes, so a huge block
    // count fails the allocation instead of wrapping.
    const u64 recordBytes = u64{m_uNumBlocks} * sizeof(AuIOBlock);
    const u64 indexBytes = u64{m_uNumBlocks} * sizeof(u32);
    if (recordBytes <= UINT32_MAX)
        m_pBlocks =
            static_cast<AuIOBlock*>(AU::MemoryMgr::Malloc(g_StreamMgrPoolId, static_cast<u32>(recordBytes)));
    if (m_pBlocks && indexBytes <= UINT32_MAX)
        m_pIndex = static_cast<u32*>(AU::MemoryMgr::Malloc(g_StreamMgrPoolId, static_cast<u32>(indexBytes)));
    // Term frees the parts that were obtained and resets every member, leaving the object as if
    // Init had not run.
    if (!m_pBase || !m_pBlocks || !m_pIndex) {
        Term();
        return AuResultFail;
    }
    for (u32 i = 0; i < m_uNumBlocks; ++i) {
        AuIOBlock& block = m_pBlocks[i];
        block.uPosition = 0;
        // Block i starts i granularities into the region: at 32768 bytes, block 2 starts at offset
        // 65536.
        block.pData = m_pBase + u64{i} * settings.uGranularity;
        block.pNextFree = i + 1 < m_uNumBlocks ? &m_pBlocks[i + 1] : nullptr;
        block.uDataSize = 0;
        block.uCacheID = AU_NO_CACHE_ID;
        block.uLanguage = 0;
        block.uRefCount = 0;
        block.bFilling = false;
        block.pWaiters = nullptr;
        // All keys start out equal apart from the data address, which grows with i, so the index
        // starts in block order and is already sorted.
        m_pIndex[i] = i;
    }
    m_pFreeHead = &m_pBlocks[0];
    m_pFreeTail = &m_pBlocks[m_uNumBlocks - 1];
    m_uFreeCount = m_uNumBlocks;
    // A cached block shared by two streams counts twice, so the ratio may grant more views than blocks.
    const double blocks = static_cast<double>(m_uNumBlocks);
    // With 8 blocks and a ratio of 1.5, 12 views are granted. A ratio at or below 1 leaves the
    // count at the number of blocks, and a huge product is clamped to the u32 range.
    const double views = std::nearbyint(blocks * settings.fCacheRatio);
    m_uAvailableViews =
        views > blocks ? (views >= UINT32_MAX ? UINT32_MAX : static_cast<u32>(views)) : m_uNumBlocks;
    return AuResultSuccess;
}

void CAuIOMemory::Term() {
    AU::MemoryMgr::Free(g_StreamMgrPoolId, m_pIndex);
    AU::MemoryMgr::Free(g_StreamMgrPoolId, m_pBlocks);
    if (m_poolId != AU_INVALID_POOL_ID) {
        if (m_pBase) AU::MemoryMgr::ReleaseBlock(m_poolId, m_pBase);
        AU::MemoryMgr::DestroyPool(m_poolId);
    }
    m_pIndex = nullptr;
    m_pBlocks = nullptr;
    m_pBase = nullptr;
    m_pFreeHead = m_pFreeTail = nullptr;
    m_uFreeCount = m_uNumBlocks = m_uAvailableViews = 0;
    m_poolId = AU_INVALID_POOL_ID;
}

AuIOBlock* CAuIOMemory::TakeFreeBlock() {
    // Taking from the head uses uncached blocks first, since ReleaseBlock puts those in front, and
    // leaves cached data at the back for longer. Returns null when no block is free.
    AuIOBlock* block = m_pFreeHead;
    if (!block) return nullptr;
    m_pFreeHead = block->pNextFree;
    if (!m_pFreeHead) m_pFreeTail = nullptr;
    block->pNextFree = nullptr;
    ++block->uRefCount;
    --m_uFreeCount;
    // Each reference uses up one view, whether it came from here or from a cache hit in LookUp.
    --m_uAvailableViews;
    return block;
}

void CAuIOMemory::ReleaseBlock(AuIOBlock* block) {
    // The view comes back on every release, but the block rejoins the free list only when its last
    // reference goes.
    ++m_uAvailableViews;
    if (--block->uRefCount != 0) return;
    ++m_uFreeCount;
    block->pNextFree = nullptr;
    if (!m_pFreeHead) {
        m_pFreeHead = m_pFreeTail = block;
    } else if (block->uCacheID != AU_NO_CACHE_ID) {
        // Cached data goes to the back so that it stays findable as long as possible.
        m_pFreeTail->pNextFree = block;
        m_pFreeTail = block;
    } else {
        block->pNextFree = m_pFreeHead;
        m_pFreeHead = block;
    }
}

// Orders blocks by cache id, then language, then file position, then data address. Since addresses
// differ, two different blocks never compare equal, so every block has exactly one place in the
// index.
bool CAuIOMemory::KeyLess(u32 a, u32 b) const {
    const AuIOBlock& x = m_pBlocks[a];
    const AuIOBlock& y = m_pBlocks[b];
    if (x.uCacheID != y.uCacheID) return x.uCacheID < y.uCacheID;
    if (x.uLanguage != y.uLanguage) return x.uLanguage < y.uLanguage;
    if (x.uPosition != y.uPosition) return x.uPosition < y.uPosition;
    return x.pData < y.pData;
}

// Moves the block's index entry to where its new key belongs; keys are unique because the memory
// address is part of them.
void CAuIOMemory::Resort(u32 number) {
    // Linear search for the block's current index place; every block number is in the index from
    // Init onward.
    u32 from = 0;
    while (from < m_uNumBlocks && m_pIndex[from] != number)
        ++from;
    // Take the entry out, then find the new place among the others.
    memmove(&m_pIndex[from], &m_pIndex[from + 1], (m_uNumBlocks - from - 1) * sizeof(u32));
    // Binary search over the remaining m_uNumBlocks - 1 entries for the first one not below the
    // moved block. low can end at the last place, which puts the block after all the others.
    u32 low = 0, high = m_uNumBlocks - 1;
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        if (KeyLess(m_pIndex[middle], number))
            low = middle + 1;
        else
            high = middle;
    }
    // Opens the gap at low by shifting the tail up one place; the last slot is free after the
    // removal above.
    memmove(&m_pIndex[low + 1], &m_pIndex[low], (m_uNumBlocks - 1 - low) * sizeof(u32));
    m_pIndex[low] = number;
}

AuIOBlock* CAuIOMemory::LookUp(AuCacheKey key, u64 position, u32 minSize, u32 blockSize,
                               bool endOfFileAllowed, bool filling, u32& requested, u32& offset) {
    // Every view left is needed for a block of the free list.
    if (m_uAvailableViews <= m_uFreeCount || key.id == AU_NO_CACHE_ID || blockSize == 0) return nullptr;
    // The first index place whose key is not below (key, position).
    u32 low = 0, high = m_uNumBlocks;
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        const AuIOBlock& block = m_pBlocks[m_pIndex[middle]];
        // Compares only id, language and position, without the address, so the search lands on the
        // first block of this key whose start is at or after the position.
        const bool below = block.uCacheID != key.id          ? block.uCacheID < key.id
                           : block.uLanguage != key.language ? block.uLanguage < key.language
                                                             : block.uPosition < position;
        if (below)
            low = middle + 1;
        else
            high = middle;
    }
    // The block starting below the position may cover it; one starting exactly there does.
    for (u32 place = low > 0 ? low - 1 : low; place <= low && place < m_uNumBlocks; ++place) {
        // Example: blocks of one key at 0, 65536 and 131072, position 70000. The search stops at
        // the 131072 block, and the place before it, the 65536 block, covers 70000 if it holds
        // more than 4464 bytes.
        AuIOBlock& block = m_pBlocks[m_pIndex[place]];
        if (block.uCacheID != key.id || block.uLanguage != key.language || (block.bFilling && !filling) ||
            block.uPosition > position)
            continue;
        // The block's data must reach the position: a block at 65536 with 32768 bytes serves
        // positions up to 98303.
        if (position - block.uPosition >= block.uDataSize) continue;
        const u32 at = static_cast<u32>(position - block.uPosition);
        const u32 available = block.uDataSize - at;
        // The served part must be whole blocks, unless it is exactly the requested end of file. It
        // must also fit in the request, reach minSize, and start at an address aligned to the
        // block size.
        const bool wholeBlocks = available % blockSize == 0 || (endOfFileAllowed && available == requested);
        if (available > requested || !wholeBlocks || available < minSize ||
            reinterpret_cast<uintptr_t>(block.pData + at) % blockSize != 0)
            continue;
        // A cached block with no references is still on the free list and leaves it here; the
        // reference and the view are then taken as in TakeFreeBlock.
        if (block.uRefCount == 0) Unfree(&block);
        ++block.uRefCount;
        --m_uAvailableViews;
        // requested becomes the byte count served from this block, and offset is where that data
        // starts inside it.
        requested = available;
        offset = at;
        return &block;
    }
    return nullptr;
}

// Takes a free block out of the middle of the free list.
void CAuIOMemory::Unfree(AuIOBlock* block) {
    // Walks the free list from the head, so the cost grows with the number of free blocks. The
    // block is on the list, because it is called only for a reference count of zero.
    AuIOBlock* previous = nullptr;
    for (AuIOBlock* walk = m_pFreeHead; walk && walk != block; walk = walk->pNextFree)
        previous = walk;
    if (previous)
        previous->pNextFree = block->pNextFree;
    else
        m_pFreeHead = block->pNextFree;
    // Removing the tail moves the tail back to the block before it, or to null when the list
    // becomes empty.
    if (m_pFreeTail == block) m_pFreeTail = previous;
    block->pNextFree = nullptr;
    --m_uFreeCount;
}

void CAuIOMemory::EnterInCache(AuIOBlock* block, AuCacheKey key, u64 position, u32 dataSize) {
    block->uCacheID = key.id;
    block->uLanguage = key.language;
    block->uPosition = position;
    block->uDataSize = dataSize;
    // The key has changed, so the block's index place is moved to keep the order that LookUp's
    // binary search relies on.
    Resort(static_cast<u32>(block - m_pBlocks));
}

// Blocks without a cache id are never searched, so they only need to stay behind the others.
void CAuIOMemory::RemoveFromCache(AuIOBlock* block) {
    block->uCacheID = AU_NO_CACHE_ID;
    block->uLanguage = 0;
    const u32 number = static_cast<u32>(block - m_pBlocks);
    // Position and data size are kept; only the id and language are cleared before the entry is
    // moved to the end.
    u32 from = 0;
    while (from < m_uNumBlocks && m_pIndex[from] != number)
        ++from;
    memmove(&m_pIndex[from], &m_pIndex[from + 1], (m_uNumBlocks - from - 1) * sizeof(u32));
    m_pIndex[m_uNumBlocks - 1] = number;
}

// Takes every cached block out of the cache, including blocks still referenced. Their data and
// references stay, so only later lookups are affected.
void CAuIOMemory::FlushCache() {
    for (u32 i = 0; i < m_uNumBlocks; ++i)
        if (m_pBlocks[i].uCacheID != AU_NO_CACHE_ID) RemoveFromCache(&m_pBlocks[i]);
}
