/*
 * Loads file packages from disk and serves opens from them before falling back to a plain file
 * hook. CAuDiskPackage::Load reads a package header into one allocation holding the package object
 * followed by the header, and hands it to the lookup table's Setup; Destroy returns that memory
 * the way it was taken. CAuFilePackageLowLevelIO keeps a list of loaded packages and a list of
 * unloaded ones still in use, both guarded by one critical section. A file found in a package gets
 * the package's shared handle with its entry's block size and start block, and the package is
 * freed only once it is unloaded and its last such file is closed.
 */
#include <AU/AuFilePackageLowLevelIO.h>

#include <AU/MemoryMgr.h>
#include <AU/SoundEngine.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

constexpr u32 kPackageFileType = 11;
constexpr size_t kMaxNameChars = 259;

u32 ReadU32(const u8* at) {
    u32 value;
    memcpy(&value, at, sizeof(value));
    return value;
}

AURESULT ReadAll(AU::IAuStdStream* stream, void* buffer, u32 size, u32& done) {
    return stream->Read(buffer, size, true, 50, 0.0f, done);
}

} // namespace

AURESULT CAuDiskPackage::Load(const wchar_t* fileName, AuMemPoolId pool, CAuDiskPackage*& out) {
    out = nullptr;
    AU::IAuStreamMgr* manager = AU::IAuStreamMgr::m_pStreamMgr;
    // Without a stream manager or a name, loading fails with out still null.
    if (!manager || !fileName) return AuResultFail;
    AuFileOpenFlags flags{};
    flags.uOrigin = AU_FILE_ORIGIN_ENGINE;
    flags.uFileType = kPackageFileType;
    flags.uCacheID = AU_NO_CACHE_ID;
    AU::IAuStdStream* stream = nullptr;
    const AURESULT opened = manager->CreateStd(fileName, &flags, AuOpenModeRead, stream, true);
    if (opened != AuResultSuccess) return opened;
    // A reported block size of 0 is taken as 1, so the rounding below cannot divide by zero.
    const u32 blockSize = std::max<u32>(stream->GetBlockSize(), 1);
    AuStreamInfo info{};
    stream->GetInfo(info);

    // The first 8 bytes (a whole block when 8 is not whole blocks) give the header's size.
    const u32 first = 8 % blockSize == 0 ? 8 : blockSize;
    u8 start[8];
    // A heap buffer is needed only when 8 is not a multiple of the block size; e.g. block size 4
    // reads 8 bytes into start, while block size 2048 reads 2048 bytes from the pool.
    u8* firstRead = first == 8 ? start : static_cast<u8*>(AU::MemoryMgr::Malloc(g_StreamMgrPoolId, first));
    u32 done = 0;
    const bool readFirst =
        firstRead && ReadAll(stream, firstRead, first, done) == AuResultSuccess && done >= 8;
    u32 headerSize = 0;
    if (readFirst) headerSize = ReadU32(firstRead + 4);
    // H + 8 in 64 bits: a header beyond the file is refused before anything is allocated for it.
    const u64 headerBytes = u64{headerSize} + 8;
    // Example: H 1000 and block size 2048 give 1008 header bytes, rounded up to 2048.
    const u64 rounded = (headerBytes + blockSize - 1) / blockSize * blockSize;
    // Rounding the object to 16 bytes places the header copy at a 16-byte offset from the block
    // start.
    const u64 objectBytes = (sizeof(CAuDiskPackage) + 15) / 16 * 16;
    // Refuses a short first read, the wrong leading bytes, an empty header, a header larger than
    // the file, or a total that does not fit the u32 allocation size.
    if (!readFirst || memcmp(firstRead, "AUPK", 4) != 0 || headerSize == 0 || headerBytes > info.uSize ||
        rounded + objectBytes > UINT32_MAX) {
        if (firstRead && firstRead != start) AU::MemoryMgr::Free(g_StreamMgrPoolId, firstRead);
        stream->Destroy();
        return AuResultFail;
    }

    // The package object, then its header copy.
    const u32 size = static_cast<u32>(rounded + objectBytes);
    void* memory = nullptr;
    bool ownPool = false;
    bool fixedBlock = false;
    // Without a pool, a fixed-block pool of exactly one block of size bytes is made for this
    // package alone, and the package records it so Destroy removes the pool too.
    if (pool == AU_INVALID_POOL_ID) {
        pool = AU::MemoryMgr::CreatePool(nullptr, size, size, AuPoolAttrMalloc | AuPoolAttrFixedBlocks,
                                         std::max<u32>(blockSize, 16));
        ownPool = pool != AU_INVALID_POOL_ID;
        fixedBlock = true;
        if (ownPool) memory = AU::MemoryMgr::GetBlock(pool);
    } else if (AU::MemoryMgr::CheckPoolId(pool) == AuResultSuccess) {
        // A given fixed-block pool is used only when its blocks hold the whole object and header;
        // otherwise memory stays null and loading fails.
        fixedBlock = AU::MemoryMgr::GetPoolAttributes(pool) & AuPoolAttrFixedBlocks;
        if (!fixedBlock)
            memory = AU::MemoryMgr::Malloc(pool, size);
        else if (AU::MemoryMgr::GetBlockSize(pool) >= size)
            memory = AU::MemoryMgr::GetBlock(pool);
    }
    // Everything taken so far is returned: the private pool, the first-block buffer and the
    // stream.
    if (!memory) {
        if (ownPool) AU::MemoryMgr::DestroyPool(pool);
        if (firstRead != start) AU::MemoryMgr::Free(g_StreamMgrPoolId, firstRead);
        stream->Destroy();
        return AuResultFail;
    }
    // Placement new builds the object at the start of the block; from here on, failures go through
    // Destroy, which also destroys the stream.
    auto* package = new (memory) CAuDiskPackage();
    package->m_poolId = pool;
    package->m_bOwnPool = ownPool;
    package->m_bFixedBlock = fixedBlock;
    package->m_pStream = stream;
    package->m_hFile = stream->GetFileDescriptor()->hFile;
    package->m_id = AU::SoundEngine::GetIDFromString(fileName);
    u8* header = static_cast<u8*>(memory) + objectBytes;
    // The bytes already read are reused; kept never exceeds the rounded header size, so the read
    // below covers only the remaining bytes.
    const u32 kept = static_cast<u32>(std::min<u64>(first, rounded));
    memcpy(header, firstRead, kept);
    if (firstRead != start) AU::MemoryMgr::Free(g_StreamMgrPoolId, firstRead);

    const u32 rest = static_cast<u32>(rounded - kept);
    done = 0;
    const bool readRest =
        rest == 0 || (ReadAll(stream, header + kept, rest, done) == AuResultSuccess && done >= rest);
    // Setup gets the unrounded size as the header's length and the stream's size as the bound for
    // every entry.
    if (!readRest || package->m_lut.Setup(header, headerBytes, info.uSize) != AuResultSuccess) {
        package->Destroy();
        return AuResultFail;
    }
    out = package;
    return AuResultSuccess;
}

void CAuDiskPackage::Destroy() {
    if (m_pStream) m_pStream->Destroy();
    // The fields are copied out because the object lives in the block being released and must not
    // be read after its destructor runs.
    const AuMemPoolId pool = m_poolId;
    const bool ownPool = m_bOwnPool;
    const bool fixedBlock = m_bFixedBlock;
    this->~CAuDiskPackage();
    // Mirrors Load: an own pool gives the block back and is destroyed, a shared fixed-block pool
    // takes the block back, and any other pool frees it.
    if (ownPool) {
        AU::MemoryMgr::ReleaseBlock(pool, this);
        AU::MemoryMgr::DestroyPool(pool);
    } else if (fixedBlock) {
        AU::MemoryMgr::ReleaseBlock(pool, this);
    } else {
        AU::MemoryMgr::Free(pool, this);
    }
}

template <class Hook, class Package> CAuFilePackageLowLevelIO<Hook, Package>::CAuFilePackageLowLevelIO() {
    InitializeCriticalSection(&m_lock);
}

template <class Hook, class Package> CAuFilePackageLowLevelIO<Hook, Package>::~CAuFilePackageLowLevelIO() {
    // Unloading first frees every package with no open files while the lock still exists.
    UnloadAllFilePackages();
    if (m_bObserving) AU::StreamMgr::RemoveLanguageChangeObserver(this);
    DeleteCriticalSection(&m_lock);
}

template <class Hook, class Package>
void CAuFilePackageLowLevelIO<Hook, Package>::OnLanguageChange(const wchar_t* language, void* cookie) {
    // Static so it can be registered as a callback; the cookie is the object passed at
    // registration.
    auto* io = static_cast<CAuFilePackageLowLevelIO*>(cookie);
    EnterCriticalSection(&io->m_lock);
    // Only loaded packages are updated; unloaded ones just keep serving files already open, whose
    // entries were resolved earlier.
    for (Package* package = io->m_pPackages; package; package = package->m_pNext)
        package->LUT().SetCurrentLanguage(language);
    LeaveCriticalSection(&io->m_lock);
}

template <class Hook, class Package>
AURESULT CAuFilePackageLowLevelIO<Hook, Package>::LoadFilePackage(const wchar_t* fileName, u32& packageID,
                                                                  AuMemPoolId pool) {
    // Names longer than kMaxNameChars are refused; wcsnlen stops one past that limit.
    if (!fileName || wcsnlen(fileName, kMaxNameChars + 1) > kMaxNameChars) return AuResultInvalidParameter;
    Package* package = nullptr;
    AURESULT result = Package::Load(fileName, pool, package);
    if (result != AuResultSuccess) return result;
    // The observer is added once, on the first successful load, and failing to add it discards the
    // new package.
    if (!m_bObserving) {
        if (AU::StreamMgr::AddLanguageChangeObserver(&OnLanguageChange, this) != AuResultSuccess) {
            package->Destroy();
            return AuResultFail;
        }
        m_bObserving = true;
    }
    // The package stays loaded even when this returns AuResultLanguageNotInPackage, and that
    // result is what the caller gets, with packageID set.
    result = package->LUT().SetCurrentLanguage(AU::StreamMgr::GetCurrentLanguage());
    EnterCriticalSection(&m_lock);
    package->m_pNext = m_pPackages;
    m_pPackages = package;
    ++m_uNumPackages;
    LeaveCriticalSection(&m_lock);
    packageID = package->ID();
    return result;
}

// Under the lock: frees a package that is unloaded and no longer read.
template <class Hook, class Package> void CAuFilePackageLowLevelIO<Hook, Package>::Release(Package* package) {
    // Open files still use the shared handle, so the package waits on the unloaded list until
    // Close brings its count to 0.
    if (!package->m_bUnloaded || package->m_uOpenFiles > 0) return;
    Package** link = &m_pUnloadedInUse;
    // The link walk unlinks without tracking a previous node; a package not found on the list is
    // still destroyed.
    while (*link && *link != package)
        link = &(*link)->m_pNext;
    if (*link) *link = package->m_pNext;
    package->Destroy();
}

template <class Hook, class Package>
AURESULT CAuFilePackageLowLevelIO<Hook, Package>::UnloadFilePackage(u32 packageID) {
    EnterCriticalSection(&m_lock);
    Package** link = &m_pPackages;
    // Packages are matched by the id taken from their file name at load.
    while (*link && (*link)->ID() != packageID)
        link = &(*link)->m_pNext;
    Package* package = *link;
    if (package) {
        *link = package->m_pNext;
        --m_uNumPackages;
        package->m_bUnloaded = true;
        package->m_pNext = m_pUnloadedInUse;
        // Parking on the unloaded list first lets Release free the package at once when nothing is
        // open, or lets Close find it later.
        m_pUnloadedInUse = package;
        Release(package);
    }
    LeaveCriticalSection(&m_lock);
    return package ? AuResultSuccess : AuResultFail;
}

template <class Hook, class Package>
AURESULT CAuFilePackageLowLevelIO<Hook, Package>::UnloadAllFilePackages() {
    EnterCriticalSection(&m_lock);
    // Each package is parked and released in turn; those with open files stay on the unloaded
    // list.
    while (Package* package = m_pPackages) {
        m_pPackages = package->m_pNext;
        package->m_bUnloaded = true;
        package->m_pNext = m_pUnloadedInUse;
        m_pUnloadedInUse = package;
        Release(package);
    }
    m_uNumPackages = 0;
    LeaveCriticalSection(&m_lock);
    return AuResultSuccess;
}

template <class Hook, class Package>
template <typename Find>
AURESULT CAuFilePackageLowLevelIO<Hook, Package>::FindInPackages(Find find, AuFileDescriptor& file,
                                                                 bool& syncOpen) {
    EnterCriticalSection(&m_lock);
    AURESULT result = AuResultFileNotFound;
    // The search stops at the first package whose lookup succeeds.
    for (Package* package = m_pPackages; package && result != AuResultSuccess; package = package->m_pNext) {
        CAuFilePackageLUT::FileEntry entry{};
        if (find(package->LUT(), entry) != AuResultSuccess) continue;
        file.iFileSize = entry.fileSize;
        // The start block becomes the sector, and the non-zero block size that Setup guarantees
        // marks the descriptor as a package file for Close and GetBlockSize.
        file.uSector = entry.startBlock;
        file.uBlockSize = entry.blockSize;
        file.uReserved = 0;
        file.hFile = package->Handle();
        file.deviceID = this->m_deviceID;
        file.uCustom = 0;
        // Package files always open synchronously, since the package handle is already open.
        syncOpen = true;
        ++package->m_uOpenFiles;
        // Called under the lock, after the descriptor is filled and the package's open count
        // raised.
        OnFileFound(*package, file);
        result = AuResultSuccess;
    }
    LeaveCriticalSection(&m_lock);
    return result;
}

template <class Hook, class Package>
AURESULT CAuFilePackageLowLevelIO<Hook, Package>::Open(u32 fileID, AuOpenMode openMode,
                                                       AuFileOpenFlags* flags, bool& syncOpen,
                                                       AuFileDescriptor& file) {
    // Only reads with flags are looked up in packages; every other open, and any miss, goes to the
    // hook.
    if (flags && openMode == AuOpenModeRead) {
        const bool language = flags->bIsLanguageSpecific;
        AURESULT found = AuResultFileNotFound;
        if (flags->uOrigin == AU_FILE_ORIGIN_ENGINE) {
            const bool streamed = flags->uFileType != AU_FILE_TYPE_BANK;
            found = FindInPackages(
                [&](CAuFilePackageLUT& lut, CAuFilePackageLUT::FileEntry& entry) {
                    // A package with no bank table serves bank requests from its streamed table.
                    if (streamed || !lut.HasBanks()) return lut.LookupStreamed(fileID, language, entry);
                    return lut.LookupBank(fileID, language, entry);
                },
                file, syncOpen);
        } else if (flags->uOrigin == AU_FILE_ORIGIN_EXTERNAL) {
            wchar_t name[16];
            // External files are keyed by the name the hook would build, e.g. id 42 hashes
            // L"42.aum"; 16 units hold any u32 plus the extension.
            swprintf(name, 16, L"%u.aum", fileID);
            const u64 key = CAuFilePackageLUT::ExternalKey(name);
            found = FindInPackages(
                [&](CAuFilePackageLUT& lut, CAuFilePackageLUT::FileEntry& entry) {
                    return lut.LookupExternal(key, language, entry);
                },
                file, syncOpen);
        }
        if (found == AuResultSuccess) return found;
    }
    return Hook::Open(fileID, openMode, flags, syncOpen, file);
}

template <class Hook, class Package>
AURESULT CAuFilePackageLowLevelIO<Hook, Package>::Open(const wchar_t* fileName, AuOpenMode openMode,
                                                       AuFileOpenFlags* flags, bool& syncOpen,
                                                       AuFileDescriptor& file) {
    if (!fileName || wcsnlen(fileName, kMaxNameChars + 1) > kMaxNameChars) return AuResultInvalidParameter;
    if (flags && openMode == AuOpenModeRead) {
        const bool language = flags->bIsLanguageSpecific;
        AURESULT found = AuResultFileNotFound;
        // Engine files other than banks, opened by name, skip the packages and go straight to the
        // hook.
        if (flags->uOrigin == AU_FILE_ORIGIN_ENGINE && flags->uFileType == AU_FILE_TYPE_BANK) {
            // The id of the name without its extension.
            wchar_t stem[kMaxNameChars + 1];
            size_t length = 0;
            // Copies up to the first dot, so L"Init.bnk" is looked up as L"Init"; the earlier
            // length check keeps stem inside its buffer.
            while (fileName[length] && fileName[length] != L'.') {
                stem[length] = fileName[length];
                ++length;
            }
            stem[length] = L'\0';
            const u32 fileID = AU::SoundEngine::GetIDFromString(stem);
            found = FindInPackages(
                [&](CAuFilePackageLUT& lut, CAuFilePackageLUT::FileEntry& entry) {
                    if (!lut.HasBanks()) return lut.LookupStreamed(fileID, language, entry);
                    return lut.LookupBank(fileID, language, entry);
                },
                file, syncOpen);
        } else if (flags->uOrigin == AU_FILE_ORIGIN_EXTERNAL) {
            // External names are hashed whole, extension included.
            const u64 key = CAuFilePackageLUT::ExternalKey(fileName);
            found = FindInPackages(
                [&](CAuFilePackageLUT& lut, CAuFilePackageLUT::FileEntry& entry) {
                    return lut.LookupExternal(key, language, entry);
                },
                file, syncOpen);
        }
        if (found == AuResultSuccess) return found;
    }
    return Hook::Open(fileName, openMode, flags, syncOpen, file);
}

template <class Hook, class Package>
AURESULT CAuFilePackageLowLevelIO<Hook, Package>::Close(AuFileDescriptor& file) {
    // Block size 0 marks a file opened by the hook, which owns its own handle.
    if (file.uBlockSize == 0) return Hook::Close(file);
    EnterCriticalSection(&m_lock);
    Package* package = m_pPackages;
    // The shared handle identifies the package and is not closed here; only the open count drops.
    while (package && package->Handle() != file.hFile)
        package = package->m_pNext;
    // A package unloaded while this file was open is found on the unloaded list instead.
    if (!package) {
        package = m_pUnloadedInUse;
        while (package && package->Handle() != file.hFile)
            package = package->m_pNext;
    }
    if (package && package->m_uOpenFiles > 0) {
        --package->m_uOpenFiles;
        Release(package);
    }
    LeaveCriticalSection(&m_lock);
    // Success is returned even when no package matches or its count is already 0.
    return AuResultSuccess;
}

template <class Hook, class Package>
u32 CAuFilePackageLowLevelIO<Hook, Package>::GetBlockSize(AuFileDescriptor& file) {
    // Package files report their entry's block size; plain files get 1.
    return file.uBlockSize ? file.uBlockSize : 1;
}

// This instantiation pairs the blocking hook with disk packages, which is what lets the template's
// definitions stay in this file.
template class CAuFilePackageLowLevelIO<CAuDefaultIOHookBlocking, CAuDiskPackage>;
