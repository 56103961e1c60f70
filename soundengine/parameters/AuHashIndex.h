// Records found by a 64-bit key in a probe or a few: open addressing over values (places in an
// array, or pointers), at most three quarters full (its slots lie in pages a bank's load touches
// first), doubled as it fills. A bank's settings may declare tens of thousands of records, each
// looked up as it is added; chained tables of 193 buckets would walk a few hundred links per
// look-up then. Keys are mixed with a seed each table draws when it takes its slots: a bank cannot
// be made whose IDs crowd one run of slots (which a fixed mix allows, as it can be inverted), so a
// look-up stays a probe or a few whatever the IDs. The owner keeps the index in step with its
// records, under their own lock.
#pragma once

#include <AU/AuTypes.h>
#include <AU/MemoryMgr.h>

#include <chrono>
#include <cstdint>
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

    // The value entered under `key` that `matches(value)` accepts; kNone when none.
    template <class Matches> Value Find(u64 key, Matches matches) const {
        if (!m_pSlots) return kNone;
        for (u32 i = Home(key);; i = (i + 1) & m_uMask) {
            const Value value = m_pSlots[i];
            if (value == kNone || matches(value)) return value;
        }
    }

    // Enters `value` under `key`; `keyOf(v)` gives the key of every value v entered before, for
    // a growth. False without memory (nothing changed then).
    template <class KeyOf> bool Add(u64 key, Value value, KeyOf keyOf) {
        if (4 * (u64{m_uUsed} + 1) > 3 * (u64{m_uMask} + 1) && !Grow(keyOf)) return false;
        Enter(key, value);
        return true;
    }

    // Takes `value`, entered under `key`, out; the values after it in its run move back to
    // where a search finds them.
    template <class KeyOf> void Erase(u64 key, Value value, KeyOf keyOf) {
        if (!m_pSlots) return;
        u32 hole = Home(key);
        while (m_pSlots[hole] != value) {
            if (m_pSlots[hole] == kNone) return;
            hole = (hole + 1) & m_uMask;
        }
        for (u32 i = (hole + 1) & m_uMask; m_pSlots[i] != kNone; i = (i + 1) & m_uMask) {
            const u32 home = Home(keyOf(m_pSlots[i]));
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

    // Offers every value entered. `visit` may take out the value it is offered (no other), and a
    // value whose run wraps past the last slot may then be offered twice.
    template <class Visit> void ForEach(Visit visit) {
        for (u32 i = 0; m_pSlots && i <= m_uMask;) {
            const Value value = m_pSlots[i];
            if (value != kNone) visit(value);
            // A value taken out lets a later one of its run move into its slot.
            if (!m_pSlots || m_pSlots[i] == value) ++i;
        }
    }

    // Every place below `count` entered anew in the slots it has, after records left an array and
    // the others moved: `count` is at most the number entered before. (Places only.)
    template <class KeyOf> void Reenter(u32 count, KeyOf keyOf) {
        if (count == 0) Term();
        if (!m_pSlots) return;
        for (u32 i = 0; i <= m_uMask; ++i)
            m_pSlots[i] = kNone;
        m_uUsed = 0;
        for (u32 place = 0; place < count; ++place)
            Enter(keyOf(place), place);
    }

    // Two 32-bit IDs as one key.
    static constexpr u64 Pair(u32 high, u32 low) { return u64{high} << 32 | low; }

private:
    static u64 Mix(u64 x) {
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDull;
        x ^= x >> 33;
        x *= 0xC4CEB9FE1A85EC53ull;
        return x ^ (x >> 33);
    }

    u32 Home(u64 key) const { return static_cast<u32>(Mix(key ^ m_uSeed)) & m_uMask; }

    void Enter(u64 key, Value value) {
        u32 i = Home(key);
        while (m_pSlots[i] != kNone)
            i = (i + 1) & m_uMask;
        m_pSlots[i] = value;
        ++m_uUsed;
    }

    template <class KeyOf> bool Grow(KeyOf keyOf) {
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
        // Where the slots lie and when they were taken: nothing a bank can know.
        const u64 now = static_cast<u64>(std::chrono::steady_clock::now().time_since_epoch().count());
        m_uSeed = Mix(m_uSeed ^ now ^ reinterpret_cast<uintptr_t>(slots));
        for (u32 i = 0; i < oldCapacity; ++i)
            if (old[i] != kNone) Enter(keyOf(old[i]), old[i]);
        if (old) AU::MemoryMgr::Free(g_DefaultPoolId, old);
        return true;
    }

    Value* m_pSlots = nullptr;
    u32 m_uMask = 0;
    u32 m_uUsed = 0;
    u64 m_uSeed = 0;
};

using CAuPlaceIndex = CAuHashIndex<u32>;
