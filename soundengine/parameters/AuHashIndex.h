// Records found by a 32-bit hash of their key in a probe or a few: open addressing over values
// (places in an array, or pointers), at most half full, doubled as it fills. A bank's settings may
// declare tens of thousands of records, each looked up as it is added; the managers' chained
// tables of 193 buckets would walk a few hundred links per look-up then. The hash is mixed, so that
// IDs in a pattern do not crowd one run of slots. The owner keeps the index in step with its
// records, under their own lock.
#pragma once

#include <AU/AuTypes.h>
#include <AU/MemoryMgr.h>

#include <type_traits>

// `Value` is u32 (kNone: ~0) or a pointer (kNone: null).
template <class Value> class CAuHashIndex {
public:
    static constexpr Value kNone = [] {
        if constexpr (std::is_pointer_v<Value>)
            return Value(nullptr);
        else
            return Value(~Value{0});
    }();

    CAuHashIndex() = default;
    CAuHashIndex(const CAuHashIndex&) = delete;
    CAuHashIndex& operator=(const CAuHashIndex&) = delete;
    ~CAuHashIndex() { Term(); }

    void Term() {
        if (m_pSlots) AU::MemoryMgr::Free(g_DefaultPoolId, m_pSlots);
        m_pSlots = nullptr;
        m_uMask = m_uUsed = 0;
    }

    // The value entered under `hash` that `matches(value)` accepts; kNone when none.
    template <class Matches> Value Find(u32 hash, Matches matches) const {
        if (!m_pSlots) return kNone;
        for (u32 i = Mix(hash) & m_uMask;; i = (i + 1) & m_uMask) {
            const Value value = m_pSlots[i];
            if (value == kNone || matches(value)) return value;
        }
    }

    // Enters `value` under `hash`; `hashOf(v)` gives the hash of every value v entered before, for
    // a growth. False without memory (nothing changed then).
    template <class HashOf> bool Add(u32 hash, Value value, HashOf hashOf) {
        if (2 * (m_uUsed + 1) > m_uMask + 1 && !Grow(hashOf)) return false;
        Enter(hash, value);
        return true;
    }

    // Takes `value`, entered under `hash`, out; the values after it in its run move back to
    // where a search finds them.
    template <class HashOf> void Erase(u32 hash, Value value, HashOf hashOf) {
        if (!m_pSlots) return;
        u32 hole = Mix(hash) & m_uMask;
        while (m_pSlots[hole] != value) {
            if (m_pSlots[hole] == kNone) return;
            hole = (hole + 1) & m_uMask;
        }
        for (u32 i = (hole + 1) & m_uMask; m_pSlots[i] != kNone; i = (i + 1) & m_uMask) {
            const u32 home = Mix(hashOf(m_pSlots[i])) & m_uMask;
            // A value whose home lies cyclically in (hole, i] stays where it is.
            const bool stays = hole <= i ? hole < home && home <= i : hole < home || home <= i;
            if (stays) continue;
            m_pSlots[hole] = m_pSlots[i];
            hole = i;
        }
        m_pSlots[hole] = kNone;
        // Emptied, it holds no memory, as the records it indexed hold none.
        if (--m_uUsed == 0) Term();
    }

    // Every place below `count` entered anew in the slots it has, after records left an array and
    // the others moved: `count` is at most the number entered before. (Places only.)
    template <class HashOf> void Reenter(u32 count, HashOf hashOf) {
        if (count == 0) Term();
        if (!m_pSlots) return;
        for (u32 i = 0; i <= m_uMask; ++i)
            m_pSlots[i] = kNone;
        m_uUsed = 0;
        for (u32 place = 0; place < count; ++place)
            Enter(hashOf(place), place);
    }

    static u32 Mix(u32 x) {
        x ^= x >> 16;
        x *= 0x7FEB352Du;
        x ^= x >> 15;
        x *= 0x846CA68Bu;
        return x ^ (x >> 16);
    }

private:
    void Enter(u32 hash, Value value) {
        u32 i = Mix(hash) & m_uMask;
        while (m_pSlots[i] != kNone)
            i = (i + 1) & m_uMask;
        m_pSlots[i] = value;
        ++m_uUsed;
    }

    template <class HashOf> bool Grow(HashOf hashOf) {
        const u32 capacity = m_pSlots ? 2 * (m_uMask + 1) : 16;
        if (capacity == 0 || capacity > UINT32_MAX / sizeof(Value)) return false;
        auto* slots =
            static_cast<Value*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, capacity * u32{sizeof(Value)}));
        if (!slots) return false;
        for (u32 i = 0; i < capacity; ++i)
            slots[i] = kNone;
        Value* old = m_pSlots;
        const u32 oldCapacity = old ? m_uMask + 1 : 0;
        m_pSlots = slots;
        m_uMask = capacity - 1;
        m_uUsed = 0;
        for (u32 i = 0; i < oldCapacity; ++i)
            if (old[i] != kNone) Enter(hashOf(old[i]), old[i]);
        if (old) AU::MemoryMgr::Free(g_DefaultPoolId, old);
        return true;
    }

    Value* m_pSlots = nullptr;
    u32 m_uMask = 0;
    u32 m_uUsed = 0;
};

using CAuPlaceIndex = CAuHashIndex<u32>;
