// The engine's array: {pointer, count, capacity} in a memory pool. Rows are plain data, moved
// with memcpy; removal either moves the last row into the hole (order lost, O(1)) or moves the
// later rows down (order kept), as each user's observable behaviour needs. An array made `Inline`
// keeps as many rows as fit in the pointer's own bytes without a block: for records a bank makes
// by the ten thousand whose arrays mostly hold one row, each block a page-touching cost.
#pragma once

#include <AU/MemoryMgr.h>

#include <cstring>
#include <type_traits>

template <class T, AuMemPoolId* Pool = &g_DefaultPoolId, bool Inline = false> class AuArray {
    static_assert(std::is_trivially_copyable_v<T>);
    static constexpr u32 kInlineRows = Inline && alignof(T) <= alignof(T*) ? sizeof(T*) / sizeof(T) : 0;

public:
    AuArray() = default;
    AuArray(const AuArray&) = delete;
    AuArray& operator=(const AuArray&) = delete;
    ~AuArray() { Term(); }

    // Room for n more rows; false when out of memory, the array unchanged.
    bool Grow(u32 n) {
        const u64 bytes = (u64{m_uCapacity} + n) * sizeof(T);
        if (bytes == 0 || bytes > UINT32_MAX) return false;
        if (m_uCapacity + n <= kInlineRows) {
            m_uCapacity += n;
            return true;
        }
        T* rows = static_cast<T*>(AU::MemoryMgr::Malloc(*Pool, static_cast<u32>(bytes)));
        if (!rows) return false;
        if (m_uCount) memcpy(rows, Rows(), m_uCount * sizeof(T));
        if (OnHeap()) AU::MemoryMgr::Free(*Pool, m_pItems);
        m_pItems = rows;
        m_uCapacity += n;
        return true;
    }

    // Room for one more row, the room doubled when full: for arrays that one bank may fill with
    // tens of thousands of rows, which growing by one would copy over and over.
    bool RoomForOneMore() { return m_uCount < m_uCapacity || Grow(m_uCapacity ? m_uCapacity : 1) || Grow(1); }

    // A new last row (its contents left to the caller), growing by one row when full.
    T* AddLast() {
        if (m_uCount == m_uCapacity && !Grow(1)) return nullptr;
        return &Rows()[m_uCount++];
    }

    T* AddLast(const T& row) {
        T* slot = AddLast();
        if (slot) *slot = row;
        return slot;
    }

    // A row made at `index` (index <= Count()), the later rows moved up by one; null when out of
    // memory, the array unchanged.
    T* Insert(u32 index) {
        if (index > m_uCount) return nullptr;
        if (m_uCount == m_uCapacity && !Grow(1)) return nullptr;
        T* rows = Rows();
        memmove(&rows[index + 1], &rows[index], (m_uCount - index) * sizeof(T));
        ++m_uCount;
        return &rows[index];
    }

    T* Insert(u32 index, const T& row) {
        T* slot = Insert(index);
        if (slot) *slot = row;
        return slot;
    }

    // Rows sorted by `less` (row, key): the first index whose row is not less than the key, or
    // Count(). Insert there to keep the order.
    template <class Key, class Less> u32 LowerBound(const Key& key, Less less) const {
        u32 first = 0;
        u32 count = m_uCount;
        while (count > 0) {
            const u32 half = count / 2;
            if (less(Rows()[first + half], key)) {
                first += half + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        return first;
    }

    void EraseSwap(u32 index) {
        if (index >= m_uCount) return;
        --m_uCount;
        if (index != m_uCount) Rows()[index] = Rows()[m_uCount];
    }

    void EraseOrdered(u32 index) {
        if (index >= m_uCount) return;
        memmove(&Rows()[index], &Rows()[index + 1], (m_uCount - index - 1) * sizeof(T));
        --m_uCount;
    }

    // The index of the first row the predicate accepts, or Count().
    template <class Predicate> u32 IndexOf(Predicate accepts) const {
        for (u32 i = 0; i < m_uCount; ++i)
            if (accepts(Rows()[i])) return i;
        return m_uCount;
    }

    // Keeps the first `count` rows.
    void Truncate(u32 count) {
        if (count < m_uCount) m_uCount = count;
    }

    void Term() {
        if (OnHeap()) AU::MemoryMgr::Free(*Pool, m_pItems);
        m_pItems = nullptr;
        m_uCount = m_uCapacity = 0;
    }

    // Exchanges the rows of two arrays of the same pool.
    void Swap(AuArray& other) {
        // The pointer's bytes, whether they hold the pointer or rows.
        unsigned char items[sizeof(T*)];
        memcpy(items, m_inline, sizeof(items));
        const u32 count = m_uCount, capacity = m_uCapacity;
        memcpy(m_inline, other.m_inline, sizeof(items));
        m_uCount = other.m_uCount;
        m_uCapacity = other.m_uCapacity;
        memcpy(other.m_inline, items, sizeof(items));
        other.m_uCount = count;
        other.m_uCapacity = capacity;
    }

    u32 Count() const { return m_uCount; }
    u32 Capacity() const { return m_uCapacity; }
    T& operator[](u32 index) { return Rows()[index]; }
    const T& operator[](u32 index) const { return Rows()[index]; }
    T* begin() { return Rows(); }
    T* end() { return Rows() + m_uCount; }
    const T* begin() const { return Rows(); }
    const T* end() const { return Rows() + m_uCount; }

private:
    bool OnHeap() const {
        if constexpr (kInlineRows == 0) return m_pItems != nullptr;
        return m_uCapacity > kInlineRows;
    }
    T* Rows() {
        if constexpr (kInlineRows == 0) return m_pItems;
        return OnHeap() ? m_pItems : reinterpret_cast<T*>(m_inline);
    }
    const T* Rows() const {
        if constexpr (kInlineRows == 0) return m_pItems;
        return OnHeap() ? m_pItems : reinterpret_cast<const T*>(m_inline);
    }

    union {
        T* m_pItems = nullptr;
        alignas(T*) unsigned char m_inline[sizeof(T*)];
    };
    u32 m_uCount = 0;
    u32 m_uCapacity = 0;
};

template <class T> using AuInlineArray = AuArray<T, &g_DefaultPoolId, true>;
