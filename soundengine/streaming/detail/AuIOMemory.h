// A device's I/O memory: one region cut into blocks of the granularity, with a cache index that
// keeps blocks findable by (cache id, file position). Guarded by the device lock.
#pragma once

#include <AU/StreamMgr.h>

#include "core/AuPolyBase.h"

struct AuStmBuffer;

// What a block's data are found by, besides their file position: the stream's cache id and, for a
// language-specific file, the language it was opened in (the stream manager's count of language
// changes; 0 for a file of no language), so that the same file of another language is another file.
struct AuCacheKey {
    AuCacheKey(u32 cacheID, u32 cacheLanguage = 0) : id(cacheID), language(cacheLanguage) {}
    u32 id;
    u32 language;
};

struct AuIOBlock {
    u64 uPosition;
    u8* pData;
    AuIOBlock* pNextFree;
    u32 uDataSize;
    u32 uCacheID; // AU_NO_CACHE_ID: holds nothing cacheable
    u32 uLanguage;
    u16 uRefCount;
    bool bFilling; // a transfer into it is still running: its data is not there yet
    // Other streams' buffers that take this block's data when its transfer comes back, instead of
    // reading it again; linked through their pNextWaiter.
    AuStmBuffer* pWaiters;
};

class CAuIOMemory : public CAuPolyBase {
public:
    AURESULT Init(const AuDeviceSettings& settings);
    void Term();

    // Null when every block is taken.
    AuIOBlock* TakeFreeBlock();
    void ReleaseBlock(AuIOBlock* block);

    // A block already holding `position` of `key`, or null. On a hit `requested` becomes the
    // bytes found there, `offset` the data's place in the block, and the caller holds a view. A
    // block still being filled is found only with `filling`.
    AuIOBlock* LookUp(AuCacheKey key, u64 position, u32 minSize, u32 blockSize, bool endOfFileAllowed,
                      bool filling, u32& requested, u32& offset);
    void EnterInCache(AuIOBlock* block, AuCacheKey key, u64 position, u32 dataSize);
    void RemoveFromCache(AuIOBlock* block);
    void FlushCache();

    u32 NumBlocks() const { return m_uNumBlocks; }
    u32 FreeCount() const { return m_uFreeCount; }
    u32 AvailableViews() const { return m_uAvailableViews; }
    bool CachingOn() const { return m_bCachingOn; }
    AuMemPoolId PoolID() const { return m_poolId; }
    AuIOBlock* Block(u32 number) { return &m_pBlocks[number]; }
    // The block number at a place of the cache index, which is sorted by the blocks' keys.
    u32 IndexEntry(u32 place) const { return m_pIndex[place]; }

private:
    bool KeyLess(u32 a, u32 b) const;
    void Resort(u32 number);
    void Unfree(AuIOBlock* block);

    u8* m_pBase = nullptr;
    AuIOBlock* m_pBlocks = nullptr;
    u32 m_uFreeCount = 0;
    AuIOBlock* m_pFreeTail = nullptr;
    AuIOBlock* m_pFreeHead = nullptr;
    // Block numbers are 32-bit: a large region at a small granularity has more than 65535 blocks.
    u32* m_pIndex = nullptr;
    u32 m_uNumBlocks = 0;
    u32 m_uAvailableViews = 0;
    AuMemPoolId m_poolId = AU_INVALID_POOL_ID;
    bool m_bCachingOn = false;
};
