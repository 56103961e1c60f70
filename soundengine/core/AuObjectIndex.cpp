#include "core/AuObjectIndex.h"

#include <AU/MemoryMgr.h>

#include <atomic>
#include <initializer_list>

CAuObjectIndex* g_pIndex = nullptr;

// The count's order: an increment needs none, as its caller holds a reference already (or the
// table's lock, under which no count reaches 0). A decrement releases what its thread did with the
// object, and the one that reaches 0 acquires all of them before the object is destroyed.
u32 CAuIndexable::AddRefIn(CAuIndexTable&) {
    return std::atomic_ref<u32>(m_lRef).fetch_add(1, std::memory_order_relaxed) + 1;
}

u32 CAuIndexable::ReleaseIn(CAuIndexTable& table, void (*destroy)(CAuIndexable& object)) {
    std::atomic_ref<u32> ref(m_lRef);
    // While another reference stays, no lookup can be affected: the audio thread's release of a
    // posted event's reference takes no lock that the game's lookups take.
    // Fetched for writing at once: the count's line is often on the core of the thread that took
    // the reference (a posted event's, on the game's core).
    __builtin_prefetch(&m_lRef, 1);
    u32 count = ref.load(std::memory_order_relaxed);
    while (count > 1)
        if (ref.compare_exchange_weak(count, count - 1, std::memory_order_release, std::memory_order_relaxed))
            return count - 1;
    table.Lock();
    count = ref.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
        // Unlinked before it is destroyed, and all under the lock: a lookup either found it with a
        // reference (so the count was not 0) or cannot find it any more.
        table.Remove(this);
        destroy(*this);
    }
    table.Unlock();
    return count;
}

void CAuIndexable::DestroyInPool(CAuIndexable& object) {
    void* memory = dynamic_cast<void*>(&object);
    object.~CAuIndexable();
    AU::MemoryMgr::Free(g_DefaultPoolId, memory);
}

void CAuIndexTable::Init() {
    InitializeCriticalSection(&m_lock);
    for (CAuIndexable*& head : m_buckets)
        head = nullptr;
    m_count = 0;
}

void CAuIndexTable::Term() {
    DeleteCriticalSection(&m_lock);
}

CAuIndexable* CAuIndexTable::GetPtrAndAddRef(u32 id) {
    Lock();
    CAuIndexable* object = m_buckets[id % kBuckets];
    // Each object's line is fetched for the count's increment at once, not read first and then
    // taken from the core of the thread that last released a reference.
    while (object && (__builtin_prefetch(&object->m_lRef, 1), object->key != id))
        object = object->pNextItem;
    if (object) std::atomic_ref<u32>(object->m_lRef).fetch_add(1, std::memory_order_relaxed);
    Unlock();
    return object;
}

void CAuIndexTable::Add(CAuIndexable* object) {
    Lock();
    CAuIndexable*& head = m_buckets[object->key % kBuckets];
    object->pNextItem = head;
    head = object;
    ++m_count;
    Unlock();
}

void CAuIndexTable::RemoveID(u32 id) {
    for (CAuIndexable** link = &m_buckets[id % kBuckets]; *link; link = &(*link)->pNextItem) {
        if ((*link)->key == id) {
            *link = (*link)->pNextItem;
            --m_count;
            return;
        }
    }
}

void CAuIndexTable::Remove(CAuIndexable* object) {
    for (CAuIndexable** link = &m_buckets[object->key % kBuckets]; *link; link = &(*link)->pNextItem) {
        if (*link == object) {
            *link = object->pNextItem;
            --m_count;
            return;
        }
    }
}

u32 CAuIndexTable::Count() {
    Lock();
    const u32 count = m_count;
    Unlock();
    return count;
}

void CAuObjectIndex::Init() {
    for (CAuIndexTable& table : m_tables)
        table.Init();
}

void CAuObjectIndex::Term() {
    for (u32 i = AuIndexTableCount; i-- > 0;)
        m_tables[i].Term();
}

void CAuObjectIndex::ReleaseRunTimeObjects() {
    for (AuIndexTableId id : {AuIndexNodes, AuIndexPluginSettings19}) {
        CAuIndexTable& table = m_tables[id];
        table.Lock();
        table.ForEach([](CAuIndexable* object) {
            if ((object->key & 0x80000000u) && object->bRunTime) object->Release();
        });
        table.Unlock();
    }
}

void CAuObjectIndex::ReleaseDynamicSequences(bool (*beforeRelease)(CAuIndexable& sequence)) {
    CAuIndexTable& table = m_tables[AuIndexDynamicSequences];
    table.Lock();
    table.ForEach([beforeRelease](CAuIndexable* sequence) {
        if (beforeRelease(*sequence)) sequence->Release();
    });
    table.Unlock();
}
