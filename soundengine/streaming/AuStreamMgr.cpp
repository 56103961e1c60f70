/*
 * Implements the stream manager singleton: it keeps a registry of stream devices indexed by ID,
 * the file location resolver, the current language with a change counter and language observers,
 * and the set of files pinned in device caches. Every stream request goes through OpenAndCreate,
 * which asks the resolver to open the file, picks the device named by the filled descriptor, has
 * that device make the stream, and then either reports the open or attaches a deferred-open record
 * for the device's I/O thread. Language-specific files are cached under the language count read
 * before their open. Create must run first, because the pool it makes backs every allocation here.
 * Destroy and DestroyDevice are refused while the engine's user count is nonzero.
 */
#include "streaming/detail/AuStreamDevice.h"

#include "core/AuLog.h"
#include "streaming/AuStreamMgrUsers.h"

#include <AU/IAuStreamMgr.h>
#include <AU/MemoryMgr.h>

#include "memory/AuArray.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <new>

// Pool for the manager itself, its arrays, descriptors, pins and devices: invalid until Create and
// reset by Destroy.
AuMemPoolId g_StreamMgrPoolId = AU_INVALID_POOL_ID;
// Singleton: Create hands back this instance when it is already set, whatever settings it is
// given.
AU::IAuStreamMgr* AU::IAuStreamMgr::m_pStreamMgr = nullptr;

namespace {

// The cookie is passed back to the handler and is also the key that RemoveLanguageChangeObserver
// matches on.
struct AuLanguageObserver {
    AU::StreamMgr::AuLanguageChangeHandler handler;
    void* cookie;
};

// Includes the terminator, so a language name holds at most 31 characters.
constexpr u32 kLanguageChars = 32;

// Devices and observers change only at initialisation and termination, on the game thread.
AU::StreamMgr::IAuFileLocationResolver* g_pFileLocationResolver = nullptr;
// Indexed by device ID; a destroyed device leaves a null slot that CreateDevice reuses.
AuArray<CAuStreamDevice*, &g_StreamMgrPoolId> g_devices;
AuArray<AuLanguageObserver, &g_StreamMgrPoolId> g_languageObservers;
// Emptied by Create; written only through SetCurrentLanguage.
wchar_t g_szCurrentLanguage[kLanguageChars] = {};

// The changes of the current language, counted twice each: odd while the name is being written.
// Written by SetCurrentLanguage, read by the threads that open streams: a language-specific file's
// data are cached under the count it was opened at, so that no stream of another language finds
// them. Sequentially consistent: a reader that sees the same even count before and after its
// open read the name of that count.
std::atomic<u32> g_uLanguageChanges{2};

// The cache key of a stream whose file the resolver has just opened: a language-specific file
// also by its language, unless that is not known (it changed meanwhile, or the open is deferred
// and its name is resolved later): then it is not cached.
AuCacheKey CacheKey(u32 cacheID, const AuFileOpenFlags* flags, u32 languageBefore, bool syncOpen) {
    // Files that are not language-specific are keyed by their cache ID alone.
    if (!flags || !flags->bIsLanguageSpecific) return AuCacheKey(cacheID);
    // Example: a count of 4 read before the open, with a language change during the open, gives 5
    // or 6 now, so the stream gets the no-cache key; an odd count means a name write was under
    // way.
    if (!syncOpen || (languageBefore & 1) || g_uLanguageChanges.load() != languageBefore)
        return AuCacheKey(AU_NO_CACHE_ID);
    // The key holds the even count, for example (cacheID, 6), so that streams opened under another
    // language do not share these data.
    return AuCacheKey(cacheID, languageBefore);
}

// Counted by the sound engine's Init and Term on the game's thread, read by Destroy and
// DestroyDevice on that thread: nothing else is published through it.
std::atomic<u32> g_uStreamMgrUsers{0};

// Returns true, after a warning, while any engine user is counted.
bool InUse(const char* what) {
    if (g_uStreamMgrUsers.load() == 0) return false;
    AuLog(AuLogLevel::Warning, "%s while the sound engine runs: left in place until its Term", what);
    return true;
}

// Pool size that GetDefaultSettings reports: 64 KiB.
constexpr u32 kDefaultStreamMgrPoolSize = 65536;
constexpr u32 kStreamMgrPoolBlockSize = 32;

// Null for an ID past the end of the registry and for a destroyed slot.
CAuStreamDevice* DeviceOf(u32 deviceID) {
    return deviceID < g_devices.Count() ? g_devices[deviceID] : nullptr;
}

// Copies the terminator too; returns null when the size does not fit a u32 or the pool is out of
// memory.
wchar_t* CopyToPool(const wchar_t* text) {
    const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    if (bytes > UINT32_MAX) return nullptr;
    auto* copy = static_cast<wchar_t*>(AU::MemoryMgr::Malloc(g_StreamMgrPoolId, static_cast<u32>(bytes)));
    if (copy) memcpy(copy, text, bytes);
    return copy;
}

// A file held in its device's cache for as long as it is pinned; one priority per pin.
struct AuPinnedFile {
    u32 fileID;
    // Null until CreateCaching succeeds; a record is never left in m_pinned without it.
    CAuBufferedStream* pStream;
    // Duplicates are allowed; each pin adds one entry and each unpin takes one away.
    AuArray<u8, &g_StreamMgrPoolId> priorities;
};

// Lives in pool memory made by AU::StreamMgr::Create; Destroy runs its destructor explicitly and
// frees it.
class CAuStreamMgr final : public AU::IAuStreamMgr {
public:
    CAuStreamMgr() { InitializeCriticalSection(&m_lockPinned); }
    ~CAuStreamMgr() override {
        // The pinned streams are destroyed before the lock they are guarded by.
        UnpinAll();
        m_pinned.Term();
        DeleteCriticalSection(&m_lockPinned);
        m_pStreamMgr = nullptr;
    }

    // Order matters: pins are dropped first, then devices, then the arrays, and the pool last,
    // because this object lives in that pool.
    void Destroy() override {
        // The engine's streams would never let go: its devices would wait for them for ever.
        if (InUse("The stream manager destroyed")) return;
        // The devices wait for every stream: the pins' streams go first.
        UnpinAll();
        g_pFileLocationResolver = nullptr;
        for (u32 id = 0; id < g_devices.Count(); ++id) {
            if (g_devices[id]) g_devices[id]->Destroy();
        }
        g_devices.Term();
        g_languageObservers.Term();
        // If the memory manager is down or the pool ID is invalid, the object is neither
        // destructed nor freed, but the singleton is still cleared.
        if (AU::MemoryMgr::IsInitialized() &&
            AU::MemoryMgr::CheckPoolId(g_StreamMgrPoolId) == AuResultSuccess) {
            // After this call no member may be touched; only statics and globals are written
            // below.
            this->~CAuStreamMgr();
            AU::MemoryMgr::Free(g_StreamMgrPoolId, this);
            AU::MemoryMgr::DestroyPool(g_StreamMgrPoolId);
        }
        m_pStreamMgr = nullptr;
        g_StreamMgrPoolId = AU_INVALID_POOL_ID;
    }

    // No profile is offered; callers always get null.
    void* GetStreamMgrProfile() override { return nullptr; }

    AURESULT CreateStd(u32 fileID, AuFileOpenFlags* flags, AuOpenMode openMode, AU::IAuStdStream*& stream,
                       bool syncOpen) override {
        return Create(fileID, nullptr, flags, openMode, stream, syncOpen);
    }

    AURESULT CreateStd(const wchar_t* fileName, AuFileOpenFlags* flags, AuOpenMode openMode,
                       AU::IAuStdStream*& stream, bool syncOpen) override {
        if (!fileName) return AuResultInvalidParameter;
        // File ID 0 is passed along but unused, since a non-null name makes OpenAndCreate open by
        // name.
        return Create(0, fileName, flags, openMode, stream, syncOpen);
    }

    AURESULT CreateAuto(u32 fileID, AuFileOpenFlags* flags, const AuAutoStmHeuristics& heuristics,
                        AuAutoStmBufSettings* bufferSettings, AU::IAuAutoStream*& stream,
                        bool syncOpen) override {
        return CreateAutomatic(fileID, nullptr, flags, heuristics, bufferSettings, stream, syncOpen);
    }

    AURESULT CreateAuto(const wchar_t* fileName, AuFileOpenFlags* flags,
                        const AuAutoStmHeuristics& heuristics, AuAutoStmBufSettings* bufferSettings,
                        AU::IAuAutoStream*& stream, bool syncOpen) override {
        // Cleared before the name check so a rejected call still leaves the output null.
        stream = nullptr;
        if (!fileName) return AuResultInvalidParameter;
        return CreateAutomatic(0, fileName, flags, heuristics, bufferSettings, stream, syncOpen);
    }

    // A second pin of the same file only adds its priority; a new file gets a record and a caching
    // stream that is named after the file ID and started.
    AURESULT PinFileInCache(u32 fileID, AuFileOpenFlags* flags, u8 priority) override {
        const PinLock lock(*this);
        if (AuPinnedFile* pinned = Find(fileID)) {
            // Example: pins of 20 and 70 on one file keep both entries, and the stream runs at 70.
            if (!pinned->priorities.AddLast(priority)) return AuResultFail;
            TellPriority(*pinned);
            return AuResultSuccess;
        }
        auto* pinned =
            static_cast<AuPinnedFile*>(AU::MemoryMgr::Malloc(g_StreamMgrPoolId, sizeof(AuPinnedFile)));
        if (!pinned) return AuResultFail;
        new (pinned) AuPinnedFile{fileID, nullptr, {}};
        AU::IAuAutoStream* stream = nullptr;
        if (!m_pinned.AddLast(pinned) || !pinned->priorities.AddLast(priority) ||
            CreateCaching(fileID, flags, priority, stream) != AuResultSuccess) {
            // The record is removed only if AddLast put it there; if that append failed, the
            // record was never in the list.
            if (m_pinned.Count() && m_pinned[m_pinned.Count() - 1] == pinned)
                m_pinned.EraseOrdered(m_pinned.Count() - 1);
            FreePin(pinned);
            return AuResultFail;
        }
        pinned->pStream = static_cast<CAuBufferedStream*>(stream);
        wchar_t name[11];
        // A u32 has at most 10 decimal digits, so 11 characters always hold it with its
        // terminator.
        swprintf(name, 11, L"%u", fileID);
        stream->SetStreamName(name);
        stream->Start();
        return AuResultSuccess;
    }

    // Succeeds only when the last pin goes; while other pins remain it resets the stream priority
    // and returns AuResultFail.
    AURESULT UnpinFileInCache(u32 fileID, u8 priority) override {
        const PinLock lock(*this);
        AuPinnedFile* pinned = Find(fileID);
        if (!pinned) return AuResultFail;
        const u32 at = pinned->priorities.IndexOf([priority](u8 p) { return p == priority; });
        if (at == pinned->priorities.Count()) return AuResultFail;
        // Swap-remove: order does not matter, since only the highest entry is used.
        pinned->priorities[at] = pinned->priorities[pinned->priorities.Count() - 1];
        pinned->priorities.EraseOrdered(pinned->priorities.Count() - 1);
        if (pinned->priorities.Count() > 0) {
            TellPriority(*pinned);
            return AuResultFail;
        }
        // With no pins left the stream is destroyed, then the record is unlisted and freed.
        pinned->pStream->Destroy();
        m_pinned.EraseOrdered(m_pinned.IndexOf([pinned](AuPinnedFile* p) { return p == pinned; }));
        FreePin(pinned);
        return AuResultSuccess;
    }

    // Replaces one entry equal to oldPriority; fails when the file has no pin with that value.
    AURESULT UpdateCachingPriority(u32 fileID, u8 priority, u8 oldPriority) override {
        const PinLock lock(*this);
        AuPinnedFile* pinned = Find(fileID);
        if (!pinned) return AuResultFail;
        const u32 at = pinned->priorities.IndexOf([oldPriority](u8 p) { return p == oldPriority; });
        if (at == pinned->priorities.Count()) return AuResultFail;
        pinned->priorities[at] = priority;
        TellPriority(*pinned);
        return AuResultSuccess;
    }

    AURESULT GetBufferStatusForPinnedFile(u32 fileID, f32& percentBuffered, bool& cacheFull) override {
        percentBuffered = 0.0f;
        cacheFull = false;
        const PinLock lock(*this);
        AuPinnedFile* pinned = Find(fileID);
        if (!pinned) return AuResultFail;
        u32 held = 0, target = 0;
        const bool healthy = pinned->pStream->PinStatus(held, target);
        // Example: 3000 of 4000 bytes held gives 75; a zero target counts as fully buffered.
        percentBuffered =
            target ? static_cast<f32>(std::min(held, target)) / static_cast<f32>(target) * 100.0f : 100.0f;
        CAuStreamDevice* device = DeviceOf(pinned->pStream->File().deviceID);
        if (device && held < target) {
            const u32 limit = device->MaxPinnedBytes();
            const u32 inUse = device->PinnedBytesInUse();
            // The cache counts as full when the bytes still missing exceed the device's free pin
            // budget: limit 10000, in use 9500, missing 1000 gives full.
            cacheFull = target - held > (limit > inUse ? limit - inUse : 0);
        }
        // The bytes held so far stay reported, but a file that cannot be read will never fill.
        return healthy ? AuResultSuccess : AuResultFail;
    }

    AURESULT CreateCaching(u32 fileID, AuFileOpenFlags* flags, u8 priority,
                           AU::IAuAutoStream*& out) override {
        out = nullptr;
        // Needs flags with a nonzero pin size and a priority no higher than 100.
        if (!flags || flags->uNumBytesToPin == 0 || priority > 100) return AuResultFail;
        flags->bIsAutomaticStream = true;
        CAuBufferedStream* stream = nullptr;
        // Read before the open so that CacheKey can tell whether the language changed during it.
        const u32 language = g_uLanguageChanges.load();
        const AURESULT result = OpenAndCreate(
            fileID, nullptr, flags, AuOpenModeRead, false, priority,
            [&](CAuStreamDevice& device, AuFileDescriptor* file, bool syncOpen, CAuStmBase*& created) {
                const AURESULT made = device.CreateCaching(file, CacheKey(fileID, flags, language, syncOpen),
                                                           flags->uNumBytesToPin, priority, stream);
                created = stream;
                return made;
            });
        if (result == AuResultSuccess) out = stream;
        // Any failure code from the open or the device is reported as AuResultFail.
        return result == AuResultSuccess ? AuResultSuccess : AuResultFail;
    }

private:
    // Pins come from the audio thread, their status is asked from any thread.
    class PinLock {
    public:
        // Holds the pin lock for the scope; copying is deleted so the lock cannot be left twice.
        explicit PinLock(CAuStreamMgr& mgr) : m_cs(mgr.m_lockPinned) { EnterCriticalSection(&m_cs); }
        ~PinLock() { LeaveCriticalSection(&m_cs); }
        PinLock(const PinLock&) = delete;
        PinLock& operator=(const PinLock&) = delete;

    private:
        CRITICAL_SECTION& m_cs;
    };

    // Linear search; the list holds at most one record per file ID.
    AuPinnedFile* Find(u32 fileID) {
        for (AuPinnedFile* pinned : m_pinned)
            if (pinned->fileID == fileID) return pinned;
        return nullptr;
    }

    // The stream runs at the highest of its pins; callers always pass a record with at least one
    // pin.
    static void TellPriority(AuPinnedFile& pinned) {
        u8 highest = 0;
        for (u8 priority : pinned.priorities)
            highest = std::max(highest, priority);
        pinned.pStream->SetPriority(highest);
    }

    // Frees the record only; the caller destroys its stream first.
    static void FreePin(AuPinnedFile* pinned) {
        pinned->priorities.Term();
        pinned->~AuPinnedFile();
        AU::MemoryMgr::Free(g_StreamMgrPoolId, pinned);
    }

    // Destroys every pinned stream and record under the lock, then empties the list.
    void UnpinAll() {
        const PinLock lock(*this);
        for (AuPinnedFile* pinned : m_pinned) {
            pinned->pStream->Destroy();
            FreePin(pinned);
        }
        m_pinned.Term();
    }

    CRITICAL_SECTION m_lockPinned;
    AuArray<AuPinnedFile*, &g_StreamMgrPoolId> m_pinned; // under m_lockPinned

    AURESULT Create(u32 fileID, const wchar_t* fileName, AuFileOpenFlags* flags, AuOpenMode openMode,
                    AU::IAuStdStream*& out, bool syncOpen) {
        out = nullptr;
        // Standard streams never take the automatic path, even with flags reused from an automatic
        // request.
        if (flags) flags->bIsAutomaticStream = false;
        CAuReadStream* stream = nullptr;
        const AURESULT result =
            OpenAndCreate(fileID, fileName, flags, openMode, syncOpen, 100,
                          [&](CAuStreamDevice& device, AuFileDescriptor* file, bool, CAuStmBase*& created) {
                              stream = device.CreateStd(file, openMode);
                              created = stream;
                              return stream ? AuResultSuccess : AuResultFail;
                          });
        if (result == AuResultSuccess) out = stream;
        return result;
    }

    AURESULT CreateAutomatic(u32 fileID, const wchar_t* fileName, AuFileOpenFlags* flags,
                             const AuAutoStmHeuristics& heuristics,
                             const AuAutoStmBufSettings* bufferSettings, AU::IAuAutoStream*& out,
                             bool syncOpen) {
        out = nullptr;
        // An infinite throughput would have the stream take every buffer of its device.
        if (!(heuristics.fThroughput >= 0.0f) || std::isinf(heuristics.fThroughput) ||
            heuristics.priority < 0 || heuristics.priority > 100)
            return AuResultInvalidParameter;
        if (flags) flags->bIsAutomaticStream = true;
        u32 cacheID = AU_NO_CACHE_ID;
        // An explicit cache ID wins; otherwise only engine-origin files opened by ID are cached,
        // under their file ID.
        if (flags && flags->uCacheID != AU_NO_CACHE_ID)
            cacheID = flags->uCacheID;
        else if (flags && flags->uOrigin == AU_FILE_ORIGIN_ENGINE && !fileName)
            cacheID = fileID;
        CAuBufferedStream* stream = nullptr;
        const u32 language = g_uLanguageChanges.load();
        const AURESULT result = OpenAndCreate(
            fileID, fileName, flags, AuOpenModeRead, syncOpen, static_cast<u8>(heuristics.priority),
            [&](CAuStreamDevice& device, AuFileDescriptor* file, bool opened, CAuStmBase*& created) {
                const AURESULT made = device.CreateAuto(file, CacheKey(cacheID, flags, language, opened),
                                                        heuristics, bufferSettings, stream);
                created = stream;
                return made;
            });
        if (result == AuResultSuccess) out = stream;
        return result;
    }

    // Opens the file through the resolver and has its device make the stream; a deferred open is
    // left to the device's I/O thread.
    template <typename MakeStream>
    AURESULT OpenAndCreate(u32 fileID, const wchar_t* fileName, AuFileOpenFlags* flags, AuOpenMode openMode,
                           bool syncOpen, u8 threshold, MakeStream make) {
        // The descriptor is the stream's first memory: short of it, a stream below the new one's
        // priority makes room as it would for the stream itself (on the first device, since the
        // file's own is known only once it is open).
        auto* file = static_cast<AuFileDescriptor*>(
            AU::MemoryMgr::Malloc(g_StreamMgrPoolId, sizeof(AuFileDescriptor)));
        // Device 0 is asked only when the pool is out of memory and at least one device exists.
        if (!file && g_devices.Count() > 0)
            file = static_cast<AuFileDescriptor*>(
                g_devices[0]->AllocStream(sizeof(AuFileDescriptor), threshold));
        if (!file) return AuResultFail;
        // The resolver receives a zeroed descriptor.
        memset(file, 0, sizeof(*file));
        AURESULT result = AuResultFail;
        // With no resolver set, every open fails.
        if (g_pFileLocationResolver) {
            result = fileName ? g_pFileLocationResolver->Open(fileName, openMode, flags, syncOpen, *file)
                              : g_pFileLocationResolver->Open(fileID, openMode, flags, syncOpen, *file);
        }
        if (result != AuResultSuccess) {
            AU::MemoryMgr::Free(g_StreamMgrPoolId, file);
            return result;
        }
        // The resolver's deviceID chooses the device; an ID with no live device fails the request.
        CAuStreamDevice* device = DeviceOf(file->deviceID);
        if (!device) {
            AU::MemoryMgr::Free(g_StreamMgrPoolId, file);
            return AuResultFail;
        }
        CAuStmBase* stream = nullptr;
        const AURESULT made = make(*device, file, syncOpen, stream);
        if (made != AuResultSuccess) {
            // Only a synchronous open has a file to close; a deferred one was never opened.
            if (syncOpen) device->Hook()->Close(*file);
            AU::MemoryMgr::Free(g_StreamMgrPoolId, file);
            return made;
        }
        if (syncOpen) {
            // A synchronous open is already complete, so the stream is told so at once.
            stream->FileOpened(AuResultSuccess, *file);
        } else {
            auto* open = static_cast<AuDeferredOpen*>(
                AU::MemoryMgr::Malloc(g_StreamMgrPoolId, sizeof(AuDeferredOpen)));
            // The name is copied into the pool so the record does not point at the caller's
            // string.
            wchar_t* name = open && fileName ? CopyToPool(fileName) : nullptr;
            if (!open || (fileName && !name)) {
                AU::MemoryMgr::Free(g_StreamMgrPoolId, open);
                // The stream is destroyed here because it cannot open its file without the record.
                stream->DestroyStream();
                return AuResultFail;
            }
            open->fileID = fileID;
            open->pszName = name;
            // Keeps a null flags pointer apart from default flags, since flags are stored by
            // value.
            open->bHasFlags = flags != nullptr;
            open->flags = flags ? *flags : AuFileOpenFlags{};
            open->openMode = openMode;
            stream->SetDeferredOpen(open);
        }
        return AuResultSuccess;
    }
};

} // namespace

namespace AU::StreamMgr {

// Needs the memory manager; returns null when it is down or when no memory is left for the pool or
// the object.
IAuStreamMgr* Create(const AuStreamMgrSettings& settings) {
    if (!AU::MemoryMgr::IsInitialized()) return nullptr;
    if (IAuStreamMgr::m_pStreamMgr) return IAuStreamMgr::m_pStreamMgr;
    g_szCurrentLanguage[0] = L'\0';
    if (g_StreamMgrPoolId == AU_INVALID_POOL_ID) {
        g_StreamMgrPoolId = AU::MemoryMgr::CreatePool(nullptr, settings.uMemorySize, kStreamMgrPoolBlockSize,
                                                      AuPoolAttrMalloc, 0);
        if (g_StreamMgrPoolId == AU_INVALID_POOL_ID) return nullptr;
    }
    void* memory = AU::MemoryMgr::Malloc(g_StreamMgrPoolId, sizeof(CAuStreamMgr));
    if (!memory) {
        // The pool is torn down again so that a later Create starts over.
        AU::MemoryMgr::DestroyPool(g_StreamMgrPoolId);
        g_StreamMgrPoolId = AU_INVALID_POOL_ID;
        return nullptr;
    }
    IAuStreamMgr::m_pStreamMgr = new (memory) CAuStreamMgr();
    return IAuStreamMgr::m_pStreamMgr;
}

void GetDefaultSettings(AuStreamMgrSettings& settings) {
    settings.uMemorySize = kDefaultStreamMgrPoolSize;
}

// Defaults: 2 MiB of I/O memory, 16 KiB granularity, the blocking scheduler, and no cap on pinned
// bytes.
void GetDefaultDeviceSettings(AuDeviceSettings& settings) {
    settings.pIOMemory = nullptr;
    settings.uIOMemorySize = 2 * 1024 * 1024;
    settings.uIOMemoryAlignment = 4;
    settings.ePoolAttributes = AuPoolAttrVirtualAlloc;
    settings.uGranularity = 16 * 1024;
    settings.uSchedulerTypeFlags = AU_SCHEDULER_BLOCKING;
    settings.iThreadPriority = 1;
    settings.uThreadAffinityMask = 0;
    settings.uThreadStackSize = 32 * 1024;
    settings.fTargetBufferLength = 380.0f;
    settings.uMaxConcurrentIO = 8;
    settings.fCacheRatio = 1.0f;
    settings.uMaxCachePinnedBytes = 0xFFFFFFFFu;
}

// Returns the slot index as the device ID, reusing the first null slot; the blocking scheduler is
// chosen when both flags are set, and none set is rejected.
u32 CreateDevice(const AuDeviceSettings& settings, IAuLowLevelIOHook* hook) {
    u32 id = g_devices.IndexOf([](CAuStreamDevice* device) { return device == nullptr; });
    // An appended null slot stays if a later step fails, and the next call reuses it.
    if (id == g_devices.Count() && !g_devices.AddLast(nullptr)) return AU_INVALID_DEVICE_ID;
    const bool blocking = settings.uSchedulerTypeFlags & AU_SCHEDULER_BLOCKING;
    if (!blocking && !(settings.uSchedulerTypeFlags & AU_SCHEDULER_DEFERRED)) return AU_INVALID_DEVICE_ID;
    const size_t size = blocking ? sizeof(CAuBlockingStreamDevice) : sizeof(CAuDeferredStreamDevice);
    void* memory = AU::MemoryMgr::Malloc(g_StreamMgrPoolId, static_cast<u32>(size));
    if (!memory) return AU_INVALID_DEVICE_ID;
    CAuStreamDevice* device = blocking ? static_cast<CAuStreamDevice*>(new (memory) CAuBlockingStreamDevice())
                                       : new (memory) CAuDeferredStreamDevice();
    // The ID is given to Init before the slot holds the device; on failure the slot stays null.
    if (device->Init(settings, id, hook) != AuResultSuccess) {
        device->Destroy();
        return AU_INVALID_DEVICE_ID;
    }
    g_devices[id] = device;
    return id;
}

// An unknown ID gives InvalidParameter; while the engine runs the device is kept and AuResultFail
// is returned.
AURESULT DestroyDevice(u32 deviceID) {
    CAuStreamDevice* device = DeviceOf(deviceID);
    if (!device) return AuResultInvalidParameter;
    if (InUse("A stream device destroyed")) return AuResultFail;
    device->Destroy();
    // Nulled rather than erased so the other devices keep their IDs.
    g_devices[deviceID] = nullptr;
    return AuResultSuccess;
}

void FlushAllCaches() {
    // Null slots of destroyed devices are skipped.
    for (CAuStreamDevice* device : g_devices)
        if (device) device->FlushCache();
}

IAuFileLocationResolver* GetFileLocationResolver() {
    return g_pFileLocationResolver;
}
void SetFileLocationResolver(IAuFileLocationResolver* resolver) {
    g_pFileLocationResolver = resolver;
}
AuMemPoolId GetPoolID() {
    return g_StreamMgrPoolId;
}

// Rejects null, names of 32 or more characters, and a trailing slash or backslash; the empty name
// is accepted.
AURESULT SetCurrentLanguage(const wchar_t* language) {
    if (!language) return AuResultFail;
    const size_t length = wcslen(language);
    if (length >= kLanguageChars ||
        (length > 0 && (language[length - 1] == L'/' || language[length - 1] == L'\\')))
        return AuResultFail;
    const bool changed = wcscmp(g_szCurrentLanguage, language) != 0;
    // Example: the count goes from 2 to 3 while the name is written, then to 4, so readers see an
    // odd count mid-write.
    if (changed) ++g_uLanguageChanges;
    wmemcpy(g_szCurrentLanguage, language, length + 1);
    if (changed) ++g_uLanguageChanges;
    // Newest first; an observer may remove itself while it runs.
    for (u32 i = g_languageObservers.Count(); i-- > 0;) {
        // Skips slots past the end after a handler removed entries.
        if (i < g_languageObservers.Count()) {
            // Copied so that the call does not read an entry the handler may erase.
            const AuLanguageObserver observer = g_languageObservers[i];
            observer.handler(g_szCurrentLanguage, observer.cookie);
        }
    }
    return AuResultSuccess;
}

const wchar_t* GetCurrentLanguage() {
    return g_szCurrentLanguage;
}

AURESULT AddLanguageChangeObserver(AuLanguageChangeHandler handler, void* cookie) {
    // Every change calls each entry.
    if (!handler) return AuResultInvalidParameter;
    // Duplicates are kept, so the same handler and cookie added twice are called twice.
    return g_languageObservers.AddLast(AuLanguageObserver{handler, cookie}) ? AuResultSuccess : AuResultFail;
}

void RemoveLanguageChangeObserver(void* cookie) {
    // Removes every entry with this cookie; walking backwards keeps erasures from skipping
    // entries.
    for (u32 i = g_languageObservers.Count(); i-- > 0;)
        if (g_languageObservers[i].cookie == cookie) g_languageObservers.EraseOrdered(i);
}

} // namespace AU::StreamMgr

// Counts the sound engine's users; Destroy and DestroyDevice refuse to act while this is nonzero.
void AuStreamMgrAddUser() {
    ++g_uStreamMgrUsers;
}

void AuStreamMgrRemoveUser() {
    --g_uStreamMgrUsers;
}
