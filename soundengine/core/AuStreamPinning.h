// Stream pinning: an event pinned for a game object (or for none) keeps the start of every
// streamed file its play actions would use for that object in the stream manager's cache, so that
// a post starts without waiting for the disk. The files depend on switch and state values: the
// table follows the groups the choice depended on and collects the files again when one changes.
// Driven by message 32 on the audio thread; the event's destructor unpins what is left of it.
// Everything runs under the pin lock, a leaf below g_csMain that is held across the stream
// manager's calls (its devices never call back into pinning).
#pragma once

#include "memory/AuArray.h"
#include "parameters/AuSwitchMgr.h"

#include <AU/AuTypes.h>

#include <windows.h>

class CAuEvent;
class CAuRegisteredObj;
class CAuRTPCFilter;
struct AuRTPCKey;

class StreamCachePinTable {
public:
    struct Record {
        AuArray<u32> groups; // sorted
        AuArray<u32> files;  // sorted
        u8 priority;
    };
    struct Entry {
        CAuRegisteredObj* pGameObj; // referenced; null: no particular object
        CAuEvent* pEvent;           // not referenced: the event unpins itself when it goes
        Record* pRecord;            // null when it could not be had: nothing pinned
    };

    // At the engine's Init, before its threads start: the table's lock is made.
    static void Init() noexcept;
    // At the engine's Term, while the registry still exists and once its threads have stopped:
    // every entry goes, then the lock.
    static void Term() noexcept;

    // The event's files for the object, at this priority; a second pin of the same pair only
    // moves the priority.
    static void PinEvent(CAuEvent* event, CAuRegisteredObj* gameObj, u8 priority) noexcept;
    static void UnpinEvent(CAuEvent* event, CAuRegisteredObj* gameObj) noexcept;
    // Every entry of the event, whatever its object (the event's destructor).
    static void UnpinOwner(CAuEvent* event) noexcept;
    // A followed group changed value, for one object or globally (null object): the entries
    // concerned collect their files again. Objects that keep their own value under a global
    // change (the filter says so) are skipped.
    static void OnGroupChanged(u32 groupID, u32 value, const AuRTPCKey& key,
                               const CAuRTPCFilter* filter) noexcept;

    // What tests read, under the lock.
    static u32 NumEntries();
    static bool HasStorage();
    // The pinned files of the pair in ascending order; false without such an entry.
    static bool Files(CAuEvent* event, CAuRegisteredObj* gameObj, AuArray<u32>& out);
    static u32 NumSubscribers();

private:
    static u32 Find(CAuEvent* event, CAuRegisteredObj* gameObj, bool& found) noexcept;
    static void Collect(Entry& entry, u32 changedGroup, u32 changedValue) noexcept;
    static void ReleaseEntry(u32 index) noexcept;
    static void SetPriority(Record& record, u8 priority) noexcept;
};

class CAuAudioMgr;
void AuRegisterStreamPinningMsgHandler(CAuAudioMgr& audioMgr);
