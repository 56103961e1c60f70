// The exported bank calls: each builds one request and hands it to the bank manager.
#include "banks/AuBankMgr.h"
#include "core/AuBankNames.h"

#include <AU/MemoryMgr.h>
#include <AU/SoundEngine.h>

#include <cstring>

namespace {

// The braces value-initialise every other field, so memory, size, content and both ID arrays start
// null or zero. The pool starts as AU_INVALID_POOL_ID, and only load requests overwrite it.
AuBankRequest Request(u32 kind, AuBankCallbackFunc callback, void* cookie, u32 source, u32 bankID) {
    AuBankRequest request{};
    request.kind = kind;
    request.callback = callback;
    request.cookie = cookie;
    request.source = source;
    request.bankID = bankID;
    request.poolID = AU_INVALID_POOL_ID;
    return request;
}

// With no manager, which is the case before Init or after Term, the request is refused with
// AuResultFail and no callback runs. Otherwise the manager's own result is passed back unchanged.
AURESULT Queue(const AuBankRequest& request) {
    CAuBankMgr* mgr = g_pBankMgr;
    return mgr ? mgr->QueueBankRequest(request) : AuResultFail;
}

// Queues with the synchronous callback and waits for it. The wait record's pool goes to `outPool`.
AURESULT RunSync(AuBankRequest request, AuMemPoolId* outPool = nullptr) {
    CAuBankMgr* mgr = g_pBankMgr;
    if (!mgr) return AuResultFail;
    // Refused rather than left waiting for ever.
    if (!mgr->MayWaitForRequest()) return AuResultFail;
    // The wait record lives on this stack frame and its address becomes the cookie. WaitSync must
    // therefore have returned before this frame ends.
    CAuBankMgr::SyncWait wait;
    AURESULT result = mgr->MakeSyncWait(wait);
    if (result != AuResultSuccess) return result;
    // The caller's callback and cookie are replaced, so the outcome of a synchronous request can
    // only be seen through the returned result.
    request.callback = &CAuBankMgr::SyncCallback;
    request.cookie = &wait;
    // WaitSync returns the result the callback wrote into the record. When no callback came, it
    // returns the queueing result instead.
    result = mgr->WaitSync(wait, mgr->QueueBankRequest(request));
    // The pool is the one the completion reported. It stays AU_INVALID_POOL_ID, MakeSyncWait's
    // starting value, when no callback filled the record.
    if (outPool) *outPool = wait.poolID;
    return result;
}

// Memory and size default to none, which suits loads by ID and by name; in-place and copied loads
// pass the image and its length.
AuBankRequest LoadRequest(AuBankCallbackFunc callback, void* cookie, u32 source, u32 bankID, AuMemPoolId pool,
                          const void* memory = nullptr, u32 size = 0) {
    AuBankRequest request = Request(AuBankRequest_Load, callback, cookie, source, bankID);
    request.poolID = pool;
    request.memory = memory;
    request.size = size;
    return request;
}

// An in-place image must be non-null, start on a 16-byte boundary and hold at least
// AU_BANK_MIN_IMAGE_SIZE bytes. For example, address 0x1008 leaves 8 as remainder and is refused.
bool UsableInPlace(const void* memory, u32 size) {
    return memory && reinterpret_cast<uintptr_t>(memory) % 16 == 0 && size >= AU_BANK_MIN_IMAGE_SIZE;
}

// A non-null memory selects the in-place source, so the manager looks the record up keyed by that
// address. Null looks up the record that by-ID and by-name loads key by null.
AuBankRequest UnloadRequest(AuBankID bankID, const void* memory, AuBankCallbackFunc callback, void* cookie) {
    AuBankRequest request = Request(AuBankRequest_Unload, callback, cookie,
                                    memory ? AuBankSource_InPlace : AuBankSource_ByName, bankID);
    request.memory = memory;
    return request;
}

// Any type other than AuPreparation_Load becomes an unprepare request. The manager reads prepared
// banks by name whatever source is set here.
AuBankRequest PrepareBankRequest(AU::SoundEngine::PreparationType type, AuBankID bankID,
                                 AuBankCallbackFunc callback, void* cookie, AuBankContent content) {
    AuBankRequest request =
        Request(type == AuPreparation_Load ? AuBankRequest_PrepareBank : AuBankRequest_UnprepareBank,
                callback, cookie, AuBankSource_ByName, bankID);
    request.content = content;
    return request;
}

// A list whose bytes a u32 size can name; longer ones are refused before anything is copied.
bool CountFits(u32 count) {
    // UINT32_MAX / 4 is 1073741823. A count of 0x40000000 would make count * 4 wrap to 0 in the
    // u32 allocation size below.
    return count <= UINT32_MAX / sizeof(u32);
}

// The request of a list of IDs: one carried alone, several in an array the request owns.
// 52 when the array cannot be had.
AURESULT CarryIDs(const u32* ids, u32 count, u32& outOne, u32*& outArray) {
    // A single ID needs no allocation: it goes in the request's lone field, and the array pointer
    // is left as the caller set it.
    if (count == 1) {
        outOne = ids[0];
        return AuResultSuccess;
    }
    // Several IDs are copied into the default pool so the request does not depend on the caller's
    // array. PrepareEvents, UnprepareEvents and PrepareGameSyncs free the copy when count is above
    // 1.
    outArray =
        static_cast<u32*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, count * static_cast<u32>(sizeof(u32))));
    if (!outArray) return AuResultNoMemory;
    memcpy(outArray, ids, count * sizeof(u32));
    return AuResultSuccess;
}

// Queued or run, synchronously or with the caller's callback. An array the request owns is freed
// by whoever ends up with it: the manager once it took the request, else here.
AURESULT Submit(AuBankRequest request, bool sync, u32* owned) {
    CAuBankMgr* mgr = g_pBankMgr;
    // With no manager the result starts as failure, so the owned array is freed below and nothing
    // is queued.
    AURESULT result = mgr ? AuResultSuccess : AuResultFail;
    CAuBankMgr::SyncWait wait{};
    if (mgr && sync) {
        // A synchronous submit is refused when the manager may not wait. In that case, as when
        // MakeSyncWait fails, the request is never queued.
        result = mgr->MayWaitForRequest() ? mgr->MakeSyncWait(wait) : AuResultFail;
        request.callback = &CAuBankMgr::SyncCallback;
        request.cookie = &wait;
    }
    // Each early return frees the owned array, because no handler will ever see this request.
    if (result != AuResultSuccess) {
        if (owned) AU::MemoryMgr::Free(g_DefaultPoolId, owned);
        return result;
    }
    const AURESULT queued = mgr->QueueBankRequest(request);
    // The plain manager has run the request whatever its result; the threaded one took it only
    // when queueing succeeded.
    const bool taken = !mgr->IsThreaded() || queued == AuResultSuccess;
    if (!taken && owned) AU::MemoryMgr::Free(g_DefaultPoolId, owned);
    // An asynchronous submit returns only the queueing result; the outcome of the work reaches the
    // caller's callback.
    return sync ? mgr->WaitSync(wait, queued) : queued;
}

template <class Char>
AURESULT EventsByName(AU::SoundEngine::PreparationType type, const Char** names, u32 count,
                      AuBankCallbackFunc callback, void* cookie, bool sync) {
    // Null names, a zero count and a count whose byte size would not fit a u32 are refused before
    // any name is hashed.
    if (!names || count == 0 || !CountFits(count)) return AuResultInvalidParameter;
    // Before Init the default pool is gone too: the copy below would fail as if memory ran out.
    if (!g_pBankMgr) return AuResultFail;
    // A single name is resolved here, and one that hashes to 0 is refused. With several names, an
    // unknown one is passed on as ID 0.
    if (count == 1) {
        const u32 id = AU::SoundEngine::GetIDFromString(names[0]);
        if (id == 0) return AuResultIDNotFound;
        // Both paths go back through the public ID overloads, so EventRequest validates the IDs
        // and carries them.
        return sync ? AU::SoundEngine::PrepareEvent(type, &id, 1)
                    : AU::SoundEngine::PrepareEvent(type, &id, 1, callback, cookie);
    }
    // The local array is only read during the call; EventRequest copies it into a request-owned
    // array when count is above 1.
    AuArray<u32> ids;
    if (!ids.Grow(count)) return AuResultNoMemory;
    for (u32 i = 0; i < count; ++i)
        ids.AddLast(AU::SoundEngine::GetIDFromString(names[i]));
    return sync ? AU::SoundEngine::PrepareEvent(type, ids.begin(), count)
                : AU::SoundEngine::PrepareEvent(type, ids.begin(), count, callback, cookie);
}

AURESULT EventRequest(AU::SoundEngine::PreparationType type, const u32* ids, u32 count,
                      AuBankCallbackFunc callback, void* cookie, bool sync) {
    if (!ids || count == 0 || !CountFits(count)) return AuResultInvalidParameter;
    if (!g_pBankMgr) return AuResultFail;
    // The count travels in bankID. PrepareEvents and UnprepareEvents read bankID as the number of
    // IDs, and ReportedID reports eventID only when it is 1.
    AuBankRequest request =
        Request(type == AuPreparation_Load ? AuBankRequest_PrepareEvents : AuBankRequest_UnprepareEvents,
                callback, cookie, AuBankSource_ByName, count);
    // Null to begin with, so a single-ID request leaves no array to free.
    request.pEventIDs = nullptr;
    const AURESULT carried = CarryIDs(ids, count, request.eventID, request.pEventIDs);
    if (carried != AuResultSuccess) return carried;
    // Submit frees only an array the request owns, so a single ID passes null.
    return Submit(request, sync, count > 1 ? request.pEventIDs : nullptr);
}

AURESULT GameSyncRequest(AU::SoundEngine::PreparationType type, u32 groupType, u32 groupID, const u32* values,
                         u32 count, AuBankCallbackFunc callback, void* cookie, bool sync) {
    if (!values || count == 0 || !CountFits(count)) return AuResultInvalidParameter;
    if (!g_pBankMgr) return AuResultFail;
    // Fields are reused here: bankID carries the group type, eventID the group ID, size the value
    // count and prepare the direction. The manager's PrepareGameSyncs reads them back the same
    // way.
    AuBankRequest request =
        Request(AuBankRequest_PrepareGameSyncs, callback, cookie, AuBankSource_ByName, groupType);
    request.eventID = groupID;
    // Preparing and unpreparing share one request kind; prepare false means unprepare.
    request.prepare = type == AuPreparation_Load;
    request.size = count;
    request.pValueIDs = nullptr;
    const AURESULT carried = CarryIDs(values, count, request.valueID, request.pValueIDs);
    if (carried != AuResultSuccess) return carried;
    return Submit(request, sync, count > 1 ? request.pValueIDs : nullptr);
}

template <class Char>
AURESULT GameSyncsByName(AU::SoundEngine::PreparationType type, u32 groupType, const Char* group,
                         const Char** names, u32 count, AuBankCallbackFunc callback, void* cookie,
                         bool sync) {
    if (!group || !names || count == 0 || !CountFits(count)) return AuResultInvalidParameter;
    if (!g_pBankMgr) return AuResultFail;
    // Unlike events, nothing is refused for an unknown name: a group or value that hashes to 0 is
    // passed on as 0.
    const u32 groupID = AU::SoundEngine::GetIDFromString(group);
    AuArray<u32> ids;
    if (!ids.Grow(count)) return AuResultNoMemory;
    for (u32 i = 0; i < count; ++i)
        ids.AddLast(AU::SoundEngine::GetIDFromString(names[i]));
    // GameSyncRequest copies the IDs again when there are several, so the local array can go when
    // this returns.
    return GameSyncRequest(type, groupType, groupID, ids.begin(), count, callback, cookie, sync);
}

} // namespace

namespace AU::SoundEngine {

// Each overload pair differs only in the final flag. Without a callback the call waits for the
// outcome; with one, the outcome goes to the callback.
AURESULT PrepareEvent(PreparationType type, const AuUniqueID* eventIDs, u32 count) {
    return EventRequest(type, eventIDs, count, nullptr, nullptr, true);
}

AURESULT PrepareEvent(PreparationType type, const AuUniqueID* eventIDs, u32 count,
                      AuBankCallbackFunc callback, void* cookie) {
    return EventRequest(type, eventIDs, count, callback, cookie, false);
}

// The name overloads end in EventsByName, which hashes each name with GetIDFromString and then
// uses the ID overloads.
AURESULT PrepareEvent(PreparationType type, const char** names, u32 count) {
    return EventsByName(type, names, count, nullptr, nullptr, true);
}

AURESULT PrepareEvent(PreparationType type, const char** names, u32 count, AuBankCallbackFunc callback,
                      void* cookie) {
    return EventsByName(type, names, count, callback, cookie, false);
}

AURESULT PrepareEvent(PreparationType type, const wchar_t** names, u32 count) {
    return EventsByName(type, names, count, nullptr, nullptr, true);
}

AURESULT PrepareEvent(PreparationType type, const wchar_t** names, u32 count, AuBankCallbackFunc callback,
                      void* cookie) {
    return EventsByName(type, names, count, callback, cookie, false);
}

// As for events, the overloads without a callback are synchronous and the name overloads hash
// their strings first.
AURESULT PrepareGameSyncs(PreparationType type, u32 groupType, AuUniqueID groupID, const AuUniqueID* valueIDs,
                          u32 count) {
    return GameSyncRequest(type, groupType, groupID, valueIDs, count, nullptr, nullptr, true);
}

AURESULT PrepareGameSyncs(PreparationType type, u32 groupType, AuUniqueID groupID, const AuUniqueID* valueIDs,
                          u32 count, AuBankCallbackFunc callback, void* cookie) {
    return GameSyncRequest(type, groupType, groupID, valueIDs, count, callback, cookie, false);
}

AURESULT PrepareGameSyncs(PreparationType type, u32 groupType, const char* groupName, const char** valueNames,
                          u32 count) {
    return GameSyncsByName(type, groupType, groupName, valueNames, count, nullptr, nullptr, true);
}

AURESULT PrepareGameSyncs(PreparationType type, u32 groupType, const char* groupName, const char** valueNames,
                          u32 count, AuBankCallbackFunc callback, void* cookie) {
    return GameSyncsByName(type, groupType, groupName, valueNames, count, callback, cookie, false);
}

AURESULT PrepareGameSyncs(PreparationType type, u32 groupType, const wchar_t* groupName,
                          const wchar_t** valueNames, u32 count) {
    return GameSyncsByName(type, groupType, groupName, valueNames, count, nullptr, nullptr, true);
}

AURESULT PrepareGameSyncs(PreparationType type, u32 groupType, const wchar_t* groupName,
                          const wchar_t** valueNames, u32 count, AuBankCallbackFunc callback, void* cookie) {
    return GameSyncsByName(type, groupType, groupName, valueNames, count, callback, cookie, false);
}

AURESULT ClearPreparedEvents() {
    // Always synchronous. Count and ID fields are 0, so the completion reports ID 0.
    return RunSync(Request(AuBankRequest_ClearPreparedEvents, nullptr, nullptr, AuBankSource_ByName, 0));
}

AURESULT LoadBank(AuBankID bankID, AuMemPoolId poolID) {
    // A pool of AU_INVALID_POOL_ID makes the manager create a pool sized to the bank's data. That
    // pool is destroyed with the bank.
    return RunSync(LoadRequest(nullptr, nullptr, AuBankSource_ByID, bankID, poolID));
}

AURESULT LoadBank(AuBankID bankID, AuBankCallbackFunc callback, void* cookie, AuMemPoolId poolID) {
    return Queue(LoadRequest(callback, cookie, AuBankSource_ByID, bankID, poolID));
}

AURESULT LoadBank(const char* name, AuMemPoolId poolID, AuBankID& outBankID) {
    // outBankID is written before the request runs, so the caller gets the hashed ID even when the
    // load fails.
    outBankID = GetBankIDFromName(name);
    return RunSync(LoadRequest(nullptr, nullptr, AuBankSource_ByName, outBankID, poolID));
}

AURESULT LoadBank(const char* name, AuBankCallbackFunc callback, void* cookie, AuMemPoolId poolID,
                  AuBankID& outBankID) {
    outBankID = GetBankIDFromName(name);
    return Queue(LoadRequest(callback, cookie, AuBankSource_ByName, outBankID, poolID));
}

AURESULT LoadBank(const wchar_t* name, AuMemPoolId poolID, AuBankID& outBankID) {
    outBankID = GetBankIDFromName(name);
    return RunSync(LoadRequest(nullptr, nullptr, AuBankSource_ByName, outBankID, poolID));
}

AURESULT LoadBank(const wchar_t* name, AuBankCallbackFunc callback, void* cookie, AuMemPoolId poolID,
                  AuBankID& outBankID) {
    outBankID = GetBankIDFromName(name);
    return Queue(LoadRequest(callback, cookie, AuBankSource_ByName, outBankID, poolID));
}

AURESULT LoadBank(const void* memory, u32 size, AuBankID& outBankID) {
    // The ID is read from the image before the alignment and size check, so outBankID is set even
    // for a refused image. The record is keyed by this address, and UnloadBank must pass the same
    // address.
    outBankID = AuGetBankIDFromMemory(memory, size);
    if (!UsableInPlace(memory, size)) return AuResultInvalidParameter;
    return RunSync(
        LoadRequest(nullptr, nullptr, AuBankSource_InPlace, outBankID, AU_INVALID_POOL_ID, memory, size));
}

AURESULT LoadBank(const void* memory, u32 size, AuBankCallbackFunc callback, void* cookie,
                  AuBankID& outBankID) {
    outBankID = AuGetBankIDFromMemory(memory, size);
    if (!UsableInPlace(memory, size)) return AuResultInvalidParameter;
    return Queue(
        LoadRequest(callback, cookie, AuBankSource_InPlace, outBankID, AU_INVALID_POOL_ID, memory, size));
}

AURESULT LoadBank(const void* memory, u32 size, AuMemPoolId poolID, AuBankID& outBankID) {
    outBankID = AuGetBankIDFromMemory(memory, size);
    // The memory goes to the reader as for in-place loads, but the record is keyed by null like a
    // by-ID load. No alignment or size check is made here.
    return RunSync(LoadRequest(nullptr, nullptr, AuBankSource_Copied, outBankID, poolID, memory, size));
}

AURESULT LoadBank(const void* memory, u32 size, AuBankCallbackFunc callback, void* cookie, AuMemPoolId poolID,
                  AuBankID& outBankID) {
    outBankID = AuGetBankIDFromMemory(memory, size);
    return Queue(LoadRequest(callback, cookie, AuBankSource_Copied, outBankID, poolID, memory, size));
}

AURESULT UnloadBank(AuBankID bankID, const void* memory, AuMemPoolId* outPoolID) {
    // outPoolID receives the pool that the unload's completion reported.
    return RunSync(UnloadRequest(bankID, memory, nullptr, nullptr), outPoolID);
}

AURESULT UnloadBank(AuBankID bankID, const void* memory, AuBankCallbackFunc callback, void* cookie) {
    return Queue(UnloadRequest(bankID, memory, callback, cookie));
}

AURESULT UnloadBank(const char* name, const void* memory, AuMemPoolId* outPoolID) {
    // The name is hashed and the ID overload used. memory must match what the load was keyed by:
    // null for by-ID, by-name and copied loads.
    return UnloadBank(GetBankIDFromName(name), memory, outPoolID);
}

AURESULT UnloadBank(const char* name, const void* memory, AuBankCallbackFunc callback, void* cookie) {
    return UnloadBank(GetBankIDFromName(name), memory, callback, cookie);
}

AURESULT UnloadBank(const wchar_t* name, const void* memory, AuMemPoolId* outPoolID) {
    return UnloadBank(GetBankIDFromName(name), memory, outPoolID);
}

AURESULT UnloadBank(const wchar_t* name, const void* memory, AuBankCallbackFunc callback, void* cookie) {
    return UnloadBank(GetBankIDFromName(name), memory, callback, cookie);
}

AURESULT PrepareBank(PreparationType type, AuBankID bankID, AuBankContent content) {
    // Content decides whether media are prepared along with the structure; the manager reads the
    // bank by name.
    return RunSync(PrepareBankRequest(type, bankID, nullptr, nullptr, content));
}

AURESULT PrepareBank(PreparationType type, AuBankID bankID, AuBankCallbackFunc callback, void* cookie,
                     AuBankContent content) {
    return Queue(PrepareBankRequest(type, bankID, callback, cookie, content));
}

AURESULT PrepareBank(PreparationType type, const char* name, AuBankContent content) {
    return PrepareBank(type, GetBankIDFromName(name), content);
}

AURESULT PrepareBank(PreparationType type, const char* name, AuBankCallbackFunc callback, void* cookie,
                     AuBankContent content) {
    return PrepareBank(type, GetBankIDFromName(name), callback, cookie, content);
}

AURESULT PrepareBank(PreparationType type, const wchar_t* name, AuBankContent content) {
    return PrepareBank(type, GetBankIDFromName(name), content);
}

AURESULT PrepareBank(PreparationType type, const wchar_t* name, AuBankCallbackFunc callback, void* cookie,
                     AuBankContent content) {
    return PrepareBank(type, GetBankIDFromName(name), callback, cookie, content);
}

AURESULT ClearBanks() {
    // Checked first so the two steps below never run against a missing manager.
    if (!g_pBankMgr) return AuResultFail;
    // Prepared events hold preparations on banks, so they are cleared first. A failure here stops
    // before any bank is unloaded.
    const AURESULT cleared = ClearPreparedEvents();
    if (cleared != AuResultSuccess) return cleared;
    return RunSync(Request(AuBankRequest_ClearBanks, nullptr, nullptr, AuBankSource_ByName, 0));
}

void CancelBankCallbackCookie(void* cookie) {
    // With no manager there is nothing pending to cancel, so the call does nothing.
    if (CAuBankMgr* mgr = g_pBankMgr) mgr->CancelCookie(cookie);
}

AURESULT SetBankLoadIOSettings(f32 throughput, u8 priority) {
    CAuBankMgr* mgr = g_pBankMgr;
    if (!mgr) return AuResultFail;
    return mgr->SetBankLoadIOSettings(throughput, priority);
}

AURESULT SetMedia(const AuSourceSettings* settings, u32 count) {
    // A null array is refused even when count is 0, whereas a zero count with an array succeeds
    // without reaching the manager.
    if (!settings) return AuResultInvalidParameter;
    if (count == 0) return AuResultSuccess;
    CAuBankMgr* mgr = g_pBankMgr;
    return mgr ? mgr->SetMedia(settings, count) : AuResultFail;
}

AURESULT UnsetMedia(const AuSourceSettings* settings, u32 count) {
    // Same checks as SetMedia: a null array is invalid, and zero entries succeed with nothing
    // done.
    if (!settings) return AuResultInvalidParameter;
    if (count == 0) return AuResultSuccess;
    CAuBankMgr* mgr = g_pBankMgr;
    return mgr ? mgr->UnsetMedia(settings, count) : AuResultFail;
}

} // namespace AU::SoundEngine
