// A list of timed items kept in time order: an item goes after those of equal time, the first one
// is taken when it falls in a window, items of a kind and key can be removed. The items come from
// the default pool and are destroyed by the list. [audio thread]
#pragma once

#include <AU/AuTypes.h>
#include <AU/MemoryMgr.h>

#include <new>

// T has `T* pNext`, `i64 lTime`, `u8 uKind` and `const void* Key() const`.
template <class T> class CAuTimedList {
public:
    CAuTimedList() = default;
    ~CAuTimedList() { Clear(); }
    CAuTimedList(const CAuTimedList&) = delete;
    CAuTimedList& operator=(const CAuTimedList&) = delete;

    // A new item, not listed yet; null without memory.
    static T* New() {
        void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(T));
        return block ? new (block) T{} : nullptr;
    }
    static void Free(T* item) {
        item->~T();
        AU::MemoryMgr::Free(g_DefaultPoolId, item);
    }

    void Insert(T* item) {
        // Items mostly come in time order: the tail is the usual place.
        if (!m_pFirst || m_pLast->lTime <= item->lTime) {
            item->pNext = nullptr;
            (m_pLast ? m_pLast->pNext : m_pFirst) = item;
            m_pLast = item;
            return;
        }
        T** link = &m_pFirst;
        while ((*link)->lTime <= item->lTime)
            link = &(*link)->pNext;
        item->pNext = *link;
        *link = item;
    }
    // The first item when its time lies before start + length (45, the caller owns it), else 17
    // and null.
    AURESULT TakeFirst(i64 start, u32 length, T*& item) {
        item = nullptr;
        if (!m_pFirst || m_pFirst->lTime >= start + i64{length}) return AuResultNoMoreData;
        item = m_pFirst;
        m_pFirst = item->pNext;
        if (!m_pFirst) m_pLast = nullptr;
        item->pNext = nullptr;
        return AuResultDataReady;
    }
    // Destroys the items of that kind and key for which `also` holds.
    template <class Pred> void Remove(u8 kind, const void* key, Pred also) {
        m_pLast = nullptr;
        for (T** link = &m_pFirst; *link;) {
            T* item = *link;
            if (item->uKind == kind && item->Key() == key && also(*item)) {
                *link = item->pNext;
                Free(item);
            } else {
                m_pLast = item;
                link = &item->pNext;
            }
        }
    }
    void Clear() {
        while (T* item = m_pFirst) {
            m_pFirst = item->pNext;
            Free(item);
        }
        m_pLast = nullptr;
    }
    T* First() const { return m_pFirst; }

private:
    T* m_pFirst = nullptr;
    T* m_pLast = nullptr;
};
