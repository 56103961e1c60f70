#include "core/AuStreamPinning.h"

#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuMsgPayloads.h"
#include "core/AuRegistryMgr.h"
#include "hierarchy/AuEvent.h"
#include "hierarchy/AuSourceInfo.h"
#include "hierarchy/AuSwitchContainer.h"
#include "parameters/AuRTPCMgr.h"

#include <AU/IAuStreamMgr.h>
#include <AU/StreamMgr.h>

#include <cstdint>
#include <new>

namespace {

using Entry = StreamCachePinTable::Entry;
using Record = StreamCachePinTable::Record;

// A switch-aware follower of one group, shared by every record that follows the group.
class CAuPinSubscriber final : public CAuSwitchAware {
public:
    static CAuPinSubscriber* Create(u32 groupID, u32 groupType) noexcept {
        void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuPinSubscriber));
        if (!block) return nullptr;
        auto* subscriber = new (block) CAuPinSubscriber(groupID);
        if (subscriber->SubscribeSwitch(groupID, groupType) != AuResultSuccess) {
            subscriber->Release();
            return nullptr;
        }
        return subscriber;
    }
    void SetSwitch(u32 switchID, const AuRTPCKey& key, const CAuRTPCFilter* filter) noexcept override {
        StreamCachePinTable::OnGroupChanged(m_groupID, switchID, key, filter);
    }
    void AddRef() noexcept { ++m_uRefs; }
    u32 Release() noexcept {
        if (--m_uRefs > 0) return m_uRefs;
        UnsubscribeSwitch();
        this->~CAuPinSubscriber();
        AU::MemoryMgr::Free(g_DefaultPoolId, this);
        return 0;
    }

private:
    explicit CAuPinSubscriber(u32 groupID) : m_groupID(groupID) {}
    ~CAuPinSubscriber() = default;

    u32 m_groupID;
    u32 m_uRefs = 1;
};

struct SubscriberEntry {
    u32 groupID;
    CAuPinSubscriber* pSubscriber;
};

// Recursive, as the platform's critical sections are: a change heard while the table collects
// comes back on the same thread. It lives as long as the engine (made by its Init, deleted by its
// Term), so that a Term run from an exit handler finds it whatever statics are gone by then.
// Outside the engine's life nothing is pinned and no other thread runs: nothing is locked. The
// flag changes only on the game's thread while no engine thread runs.
CRITICAL_SECTION s_pinLock;
bool s_bPinLockMade = false;

class PinLockHolder {
public:
    PinLockHolder() : m_bHeld(s_bPinLockMade) {
        if (m_bHeld) EnterCriticalSection(&s_pinLock);
    }
    ~PinLockHolder() {
        if (m_bHeld) LeaveCriticalSection(&s_pinLock);
    }
    PinLockHolder(const PinLockHolder&) = delete;
    PinLockHolder& operator=(const PinLockHolder&) = delete;

private:
    bool m_bHeld;
};

AuArray<Entry> s_entries;
AuArray<SubscriberEntry> s_subscribers;

// Entries are ordered by object, then event, each compared as an unsigned word.
bool Before(const Entry& entry, const Entry& key) {
    const auto obj = reinterpret_cast<uintptr_t>(entry.pGameObj),
               keyObj = reinterpret_cast<uintptr_t>(key.pGameObj);
    if (obj != keyObj) return obj < keyObj;
    return reinterpret_cast<uintptr_t>(entry.pEvent) < reinterpret_cast<uintptr_t>(key.pEvent);
}

// Adds `value` to a sorted list; false when it was there or there is no memory.
bool InsertSorted(AuArray<u32>& list, u32 value) {
    const u32 at = list.LowerBound(value, [](u32 row, u32 key) { return row < key; });
    if (at < list.Count() && list[at] == value) return false;
    return list.Insert(at, value) != nullptr;
}

bool ContainsSorted(const AuArray<u32>& list, u32 value) {
    const u32 at = list.LowerBound(value, [](u32 row, u32 key) { return row < key; });
    return at < list.Count() && list[at] == value;
}

u32 FindSubscriber(u32 groupID, bool& found) {
    const u32 at = s_subscribers.LowerBound(
        groupID, [](const SubscriberEntry& row, u32 key) { return row.groupID < key; });
    found = at < s_subscribers.Count() && s_subscribers[at].groupID == groupID;
    return at;
}

void ReleaseGroups(Record& record) noexcept {
    for (u32 groupID : record.groups) {
        bool found = false;
        const u32 at = FindSubscriber(groupID, found);
        if (found && s_subscribers[at].pSubscriber->Release() == 0) s_subscribers.EraseOrdered(at);
    }
    record.groups.Term();
    if (s_subscribers.Count() == 0) s_subscribers.Term();
}

void UnpinFiles(const AuArray<u32>& files, u8 priority) noexcept {
    AU::IAuStreamMgr* manager = AU::IAuStreamMgr::m_pStreamMgr;
    if (!manager) return;
    for (u32 file : files)
        manager->UnpinFileInCache(file, priority);
}

constexpr u32 kNoGameObject = 0xFFFFFFFFu;

// Sources with these flags are not named by a file ID: they cannot be pinned.
constexpr u32 kNoFileIDFlags = AU_SOURCE_EXTERNAL | AU_SOURCE_RECORD_BIT3;

} // namespace

u32 StreamCachePinTable::Find(CAuEvent* event, CAuRegisteredObj* gameObj, bool& found) noexcept {
    const Entry key{gameObj, event, nullptr};
    const u32 at = s_entries.LowerBound(key, Before);
    found = at < s_entries.Count() && s_entries[at].pGameObj == gameObj && s_entries[at].pEvent == event;
    return at;
}

void StreamCachePinTable::SetPriority(Record& record, u8 priority) noexcept {
    if (record.priority == priority) return;
    if (AU::IAuStreamMgr* manager = AU::IAuStreamMgr::m_pStreamMgr)
        for (u32 file : record.files)
            manager->UpdateCachingPriority(file, priority, record.priority);
    record.priority = priority;
}

void StreamCachePinTable::Collect(Entry& entry, u32 changedGroup, u32 changedValue) noexcept {
    Record& record = *entry.pRecord;
    AuArray<u32> old;
    old.Swap(record.files);

    AuArray<const AuSourceInfo*> sources;
    AuArray<AuGameSyncRef> groups;
    const u32 objectID = entry.pGameObj ? entry.pGameObj->ID() : kNoGameObject;
    entry.pEvent->ForEachPlayTarget(&sources, &groups, objectID, changedGroup, changedValue);

    // The new files are pinned before the old ones are let go: a file in both stays cached.
    AU::IAuStreamMgr* manager = AU::IAuStreamMgr::m_pStreamMgr;
    for (const AuSourceInfo* source : sources) {
        if (source->inMemorySize == 0 || (source->flags & kNoFileIDFlags) ||
            ContainsSorted(record.files, source->fileID))
            continue;
        AuFileOpenFlags flags{};
        flags.uOrigin = AU_FILE_ORIGIN_ENGINE;
        flags.uFileType = (source->pluginID >> 16) & 0xFF; // the codec, as the streamed source opens it
        flags.bIsLanguageSpecific = (source->flags & AU_SOURCE_LANGUAGE_SPECIFIC) != 0;
        flags.bReserved = (source->flags & AU_SOURCE_RECORD_BIT1) != 0;
        flags.uCacheID = AU_NO_CACHE_ID;
        flags.uNumBytesToPin = source->inMemorySize;
        // Only a pin the stream manager holds is ever given back.
        if (!manager || manager->PinFileInCache(source->fileID, &flags, record.priority) != AuResultSuccess)
            continue;
        if (!InsertSorted(record.files, source->fileID))
            manager->UnpinFileInCache(source->fileID, record.priority);
    }
    UnpinFiles(old, record.priority);
    old.Term();

    for (const AuGameSyncRef& group : groups) {
        if (ContainsSorted(record.groups, group.groupID)) continue;
        bool found = false;
        const u32 at = FindSubscriber(group.groupID, found);
        if (found) {
            s_subscribers[at].pSubscriber->AddRef();
        } else {
            CAuPinSubscriber* subscriber = CAuPinSubscriber::Create(group.groupID, group.groupType);
            if (!subscriber) continue;
            if (!s_subscribers.Insert(at, SubscriberEntry{group.groupID, subscriber})) {
                subscriber->Release();
                continue;
            }
        }
        if (!InsertSorted(record.groups, group.groupID)) {
            const u32 again = FindSubscriber(group.groupID, found);
            if (found && s_subscribers[again].pSubscriber->Release() == 0) s_subscribers.EraseOrdered(again);
        }
    }
    sources.Term();
    groups.Term();
}

void StreamCachePinTable::PinEvent(CAuEvent* event, CAuRegisteredObj* gameObj, u8 priority) noexcept {
    if (!event) return;
    PinLockHolder lock;
    bool found = false;
    u32 at = Find(event, gameObj, found);
    if (found && s_entries[at].pRecord) {
        SetPriority(*s_entries[at].pRecord, priority);
        return;
    }
    if (!found) {
        if (!s_entries.Insert(at, Entry{gameObj, event, nullptr})) return;
        if (gameObj) gameObj->AddRef();
    }
    // Without a record the entry stays, pins nothing and is tried again by the next pin.
    void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(Record));
    if (!block) return;
    Record* record = new (block) Record();
    record->priority = priority;
    s_entries[at].pRecord = record;
    Collect(s_entries[at], 0, 0);
}

void StreamCachePinTable::ReleaseEntry(u32 index) noexcept {
    Entry entry = s_entries[index];
    s_entries.EraseOrdered(index);
    if (Record* record = entry.pRecord) {
        UnpinFiles(record->files, record->priority);
        ReleaseGroups(*record);
        record->~Record();
        AU::MemoryMgr::Free(g_DefaultPoolId, record);
    }
    if (entry.pGameObj) entry.pGameObj->Release();
    if (s_entries.Count() == 0) s_entries.Term();
}

void StreamCachePinTable::UnpinEvent(CAuEvent* event, CAuRegisteredObj* gameObj) noexcept {
    PinLockHolder lock;
    bool found = false;
    const u32 at = Find(event, gameObj, found);
    if (found) ReleaseEntry(at);
}

void StreamCachePinTable::UnpinOwner(CAuEvent* event) noexcept {
    PinLockHolder lock;
    for (u32 i = s_entries.Count(); i-- > 0;)
        if (i < s_entries.Count() && s_entries[i].pEvent == event) ReleaseEntry(i);
}

void StreamCachePinTable::Init() noexcept {
    if (s_bPinLockMade) return;
    InitializeCriticalSection(&s_pinLock);
    s_bPinLockMade = true;
}

void StreamCachePinTable::Term() noexcept {
    {
        PinLockHolder lock;
        while (s_entries.Count())
            ReleaseEntry(s_entries.Count() - 1);
    }
    if (!s_bPinLockMade) return;
    s_bPinLockMade = false;
    DeleteCriticalSection(&s_pinLock);
}

void StreamCachePinTable::OnGroupChanged(u32 groupID, u32 value, const AuRTPCKey& key,
                                         const CAuRTPCFilter* filter) noexcept {
    PinLockHolder lock;
    for (u32 i = 0; i < s_entries.Count(); ++i) {
        Entry& entry = s_entries[i];
        if (!entry.pRecord || !ContainsSorted(entry.pRecord->groups, groupID)) continue;
        if (key.pGameObj) {
            if (entry.pGameObj == key.pGameObj) Collect(entry, groupID, value);
            continue;
        }
        // A global change: an object that keeps its own value is skipped, and the walk goes on
        // so that no later object keeps files of the old value.
        if (filter && filter->SkipKey(AuRTPCKey(entry.pGameObj))) continue;
        Collect(entry, groupID, value);
    }
}

u32 StreamCachePinTable::NumEntries() {
    PinLockHolder lock;
    return s_entries.Count();
}

bool StreamCachePinTable::HasStorage() {
    PinLockHolder lock;
    return s_entries.Capacity() != 0;
}

bool StreamCachePinTable::Files(CAuEvent* event, CAuRegisteredObj* gameObj, AuArray<u32>& out) {
    PinLockHolder lock;
    bool found = false;
    const u32 at = Find(event, gameObj, found);
    if (!found) return false;
    out.Term();
    if (const Record* record = s_entries[at].pRecord)
        for (u32 file : record->files)
            out.AddLast(file);
    return true;
}

u32 StreamCachePinTable::NumSubscribers() {
    PinLockHolder lock;
    return s_subscribers.Count();
}

namespace {

// [audio thread] Message 32; an object that is not registered pins nothing.
void StreamPinning(void*, const AuQueuedMsg& msg) noexcept {
    const auto& p = msg.As<AuMsgStreamPinning>();
    auto* event = static_cast<CAuEvent*>(p.pEvent);
    CAuRegisteredObj* gameObj = nullptr;
    const bool global = p.gameObjID == kNoGameObject;
    if (!global && g_pRegistryMgr) gameObj = g_pRegistryMgr->GetObjAndAddref(p.gameObjID);
    if (global || gameObj) {
        if (p.pin)
            StreamCachePinTable::PinEvent(event, gameObj, p.priority);
        else
            StreamCachePinTable::UnpinEvent(event, gameObj);
    }
    if (gameObj) gameObj->Release();
    p.pEvent->Release();
}

void DropStreamPinning(void*, const AuQueuedMsg& msg) noexcept {
    msg.As<AuMsgStreamPinning>().pEvent->Release();
}

} // namespace

void AuRegisterStreamPinningMsgHandler(CAuAudioMgr& audioMgr) {
    audioMgr.SetMsgHandler(AuQueuedMsgType_StreamPinning, {StreamPinning, DropStreamPinning});
}
