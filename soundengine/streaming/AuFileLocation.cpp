/*
 * Builds on-disk paths for sound files from a base folder, a bank or audio-source subfolder, the
 * current language folder and a file name, then opens, reads and writes those files with blocking
 * Win32 calls. CAuFileLocationBase holds the three folders, which the Set methods fill and the two
 * GetFullFilePath overloads join. CAuDefaultIOHookBlocking registers itself as a stream-manager
 * device in Init, resolves each Open through those paths, and gives plain files block size 1. Read
 * and Write pass the offset of each transfer in an OVERLAPPED, so they do not depend on the
 * handle's current position.
 */
#include <AU/AuDefaultIOHookBlocking.h>

#include <AU/IAuStreamMgr.h>

#include <windows.h>

#include <algorithm>
#include <cwchar>

namespace {

// Appends `part` to the path of `length` characters; false when the result would not stay
// below AU_MAX_PATH characters.
bool Append(wchar_t* path, size_t& length, const wchar_t* part) {
    // The copy includes the terminator (add + 1 units), and the >= leaves room for it; on failure
    // the path and length are left unchanged.
    const size_t add = wcslen(part);
    if (length + add >= AU_MAX_PATH) return false;
    wmemcpy(path + length, part, add + 1);
    length += add;
    return true;
}

// Stores at most 259 characters.
void Store(wchar_t* buffer, const wchar_t* path) {
    const size_t length = std::min<size_t>(wcslen(path), AU_MAX_PATH - 1);
    wmemcpy(buffer, path, length);
    buffer[length] = L'\0';
}

// Adds the language folder and a backslash only for language-specific files, and succeeds without
// change when the current language is empty; e.g. language L"fr" turns L"D:\\Snd\\" into
// L"D:\\Snd\\fr\\".
bool AppendLanguage(wchar_t* path, size_t& length, const AuFileOpenFlags& flags) {
    const wchar_t* language = AU::StreamMgr::GetCurrentLanguage();
    if (!flags.bIsLanguageSpecific || language[0] == L'\0') return true;
    return Append(path, length, language) && Append(path, length, L"\\");
}

} // namespace

// All three folders start empty, so a path built before any Set call is just the optional language
// folder plus the file name.
CAuFileLocationBase::CAuFileLocationBase() {
    m_szBasePath[0] = m_szBankPath[0] = m_szAudioSrcPath[0] = L'\0';
}

AURESULT CAuFileLocationBase::SetBasePath(const wchar_t* path) {
    if (!path) return AuResultInvalidParameter;
    // Reserves room next to the new base for the longest subfolder, the current language and one
    // more character, which matches the backslash AppendLanguage adds; SetBankPath and
    // SetAudioSrcPath do not repeat this combined check.
    const size_t longestSubPath = std::max(wcslen(m_szBankPath), wcslen(m_szAudioSrcPath));
    if (longestSubPath + wcslen(AU::StreamMgr::GetCurrentLanguage()) + wcslen(path) + 1 >= AU_MAX_PATH)
        return AuResultInvalidParameter;
    // The path is stored before the folder is checked, so after AuResultPathNotFound it is still
    // the base path.
    Store(m_szBasePath, path);
    const DWORD attributes = GetFileAttributesW(m_szBasePath);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return AuResultPathNotFound;
    return AuResultSuccess;
}

AURESULT CAuFileLocationBase::SetBankPath(const wchar_t* path) {
    // Only the path's own length is checked here, so a long subfolder can still make
    // GetFullFilePath return AuResultFail later.
    if (!path || wcslen(path) >= AU_MAX_PATH) return AuResultInvalidParameter;
    Store(m_szBankPath, path);
    return AuResultSuccess;
}

AURESULT CAuFileLocationBase::SetAudioSrcPath(const wchar_t* path) {
    if (!path || wcslen(path) >= AU_MAX_PATH) return AuResultInvalidParameter;
    Store(m_szAudioSrcPath, path);
    return AuResultSuccess;
}

AURESULT CAuFileLocationBase::GetFullFilePath(const wchar_t* fileName, const AuFileOpenFlags* flags,
                                              AuOpenMode openMode, wchar_t* fullPath) const {
    if (!fileName || !fullPath || wcslen(fileName) >= AU_MAX_PATH) return AuResultInvalidParameter;
    size_t length = 0;
    // Each Append adds to the end, so after AuResultFail fullPath holds the parts that fit before
    // the one that did not.
    fullPath[0] = L'\0';
    // A raw path of the engine's own is used as given.
    const bool raw =
        flags && flags->uFileType == AU_FILE_TYPE_RAW_PATH && flags->uOrigin == AU_FILE_ORIGIN_ENGINE;
    // Example: with base L"D:\\Snd\\", bank folder L"Banks\\" and language L"fr", a
    // language-specific engine bank read of L"a.bnk" gives L"D:\\Snd\\Banks\\fr\\a.bnk".
    if (!raw && !Append(fullPath, length, m_szBasePath)) return AuResultFail;
    // The subfolder and language are added only for reads with flags; writes and calls without
    // flags get the base plus the name.
    if (flags && openMode == AuOpenModeRead) {
        if (flags->uOrigin == AU_FILE_ORIGIN_ENGINE && flags->uFileType == AU_FILE_TYPE_BANK &&
            !Append(fullPath, length, m_szBankPath))
            return AuResultFail;
        if (!AppendLanguage(fullPath, length, *flags)) return AuResultFail;
    }
    return Append(fullPath, length, fileName) ? AuResultSuccess : AuResultFail;
}

AURESULT CAuFileLocationBase::GetFullFilePath(u32 fileID, const AuFileOpenFlags* flags,
                                              wchar_t* fullPath) const {
    // Only engine and external origins are mapped; any other origin, or missing flags, fails
    // before fullPath is touched.
    if (!flags || !fullPath ||
        (flags->uOrigin != AU_FILE_ORIGIN_ENGINE && flags->uOrigin != AU_FILE_ORIGIN_EXTERNAL))
        return AuResultFail;
    size_t length = 0;
    fullPath[0] = L'\0';
    const bool bank = flags->uFileType == AU_FILE_TYPE_BANK;
    wchar_t name[32];
    // The 32-unit buffer holds any u32 in decimal plus the extension; e.g. id 42 gives L"42.bnk"
    // for banks and L"42.aum" for every other type.
    swprintf(name, sizeof(name) / sizeof(name[0]), bank ? L"%u.bnk" : L"%u.aum", fileID);
    // Unlike the name overload, the subfolder and language are added for any open mode, with banks
    // under the bank folder and everything else under the audio-source folder.
    const bool fits = Append(fullPath, length, m_szBasePath) &&
                      Append(fullPath, length, bank ? m_szBankPath : m_szAudioSrcPath) &&
                      AppendLanguage(fullPath, length, *flags) && Append(fullPath, length, name);
    return fits ? AuResultSuccess : AuResultFail;
}

CAuDefaultIOHookBlocking::~CAuDefaultIOHookBlocking() {
    Term();
}

AURESULT CAuDefaultIOHookBlocking::Init(const AuDeviceSettings& deviceSettings, bool asyncOpen) {
    // A second Init while a device exists fails instead of creating another device.
    if (m_deviceID != AU_INVALID_DEVICE_ID) return AuResultFail;
    m_bAsyncOpen = asyncOpen;
    m_deviceID = AU::StreamMgr::CreateDevice(deviceSettings, this);
    return m_deviceID == AU_INVALID_DEVICE_ID ? AuResultFail : AuResultSuccess;
}

void CAuDefaultIOHookBlocking::Term() {
    if (m_deviceID == AU_INVALID_DEVICE_ID) return;
    // The running engine keeps its device, and finds its files through this hook until its Term.
    if (AU::StreamMgr::DestroyDevice(m_deviceID) == AuResultFail) return;
    // The resolver is cleared only while it still points here, so one set to another object is
    // kept.
    if (AU::StreamMgr::GetFileLocationResolver() == this) AU::StreamMgr::SetFileLocationResolver(nullptr);
    m_deviceID = AU_INVALID_DEVICE_ID;
}

AURESULT CAuDefaultIOHookBlocking::OpenFile(const wchar_t* path, AuOpenMode openMode, AuFileHandle& handle) {
    // Indexed by openMode, so the rows follow its values up to AuOpenModeReadWrite; reads open
    // existing files only, the write rows create a missing file, and the third row truncates.
    static constexpr struct {
        DWORD access;
        DWORD share;
        DWORD creation;
    } kModes[] = {
        {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING},
        {GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_ALWAYS},
        {GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_ALWAYS},
        {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS},
    };
    handle = nullptr;
    // handle is cleared first so callers see null on any failure; modes past AuOpenModeReadWrite
    // would index beyond kModes.
    if (!path || openMode > AuOpenModeReadWrite) return AuResultInvalidParameter;
    const auto& mode = kModes[openMode];
    HANDLE file = CreateFileW(path, mode.access, mode.share, nullptr, mode.creation,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A missing file and a missing folder both map to AuResultFileNotFound; any other error is
        // a plain failure.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? AuResultFileNotFound
                                                                              : AuResultFail;
    }
    handle = file;
    return AuResultSuccess;
}

bool CAuDefaultIOHookBlocking::DeferOpen(bool& syncOpen, AuFileDescriptor& file) {
    // uBlockSize 0 marks a plain file; Read then takes the file start as byte 0, and the package
    // layer's Close hands such files back here.
    file.deviceID = m_deviceID;
    file.uBlockSize = 0;
    file.uCustom = 0;
    // When deferral is on and the caller did not ask for a synchronous open, success is reported
    // with no handle, zero size and syncOpen left false; otherwise syncOpen is forced true and the
    // file is opened now.
    if (!syncOpen && m_bAsyncOpen) {
        file.iFileSize = 0;
        file.uSector = 0;
        return true;
    }
    syncOpen = true;
    return false;
}

AURESULT CAuDefaultIOHookBlocking::OpenPath(AURESULT pathResult, const wchar_t* path, AuOpenMode openMode,
                                            AuFileDescriptor& file) {
    // A path that could not be built is reported as AuResultFail, not as a missing file.
    if (pathResult != AuResultSuccess) return AuResultFail;
    AuFileHandle handle;
    const AURESULT result = OpenFile(path, openMode, handle);
    if (result != AuResultSuccess) return result;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size)) {
        // The handle is closed here because the descriptor never receives it on this path.
        CloseHandle(handle);
        return AuResultFail;
    }
    file.hFile = handle;
    file.iFileSize = size.QuadPart;
    file.uSector = 0;
    return AuResultSuccess;
}

AURESULT CAuDefaultIOHookBlocking::Open(u32 fileID, AuOpenMode openMode, AuFileOpenFlags* flags,
                                        bool& syncOpen, AuFileDescriptor& file) {
    if (DeferOpen(syncOpen, file)) return AuResultSuccess;
    wchar_t path[AU_MAX_PATH];
    return OpenPath(GetFullFilePath(fileID, flags, path), path, openMode, file);
}

AURESULT CAuDefaultIOHookBlocking::Open(const wchar_t* fileName, AuOpenMode openMode, AuFileOpenFlags* flags,
                                        bool& syncOpen, AuFileDescriptor& file) {
    if (DeferOpen(syncOpen, file)) return AuResultSuccess;
    wchar_t path[AU_MAX_PATH];
    return OpenPath(GetFullFilePath(fileName, flags, openMode, path), path, openMode, file);
}

AURESULT CAuDefaultIOHookBlocking::Close(AuFileDescriptor& file) {
    return CloseHandle(file.hFile) ? AuResultSuccess : AuResultFail;
}

u32 CAuDefaultIOHookBlocking::GetBlockSize(AuFileDescriptor&) {
    return 1;
}

AURESULT CAuDefaultIOHookBlocking::Read(AuFileDescriptor& file, const AuIoHeuristics&, void* buffer,
                                        AuTransferInfo& transfer) {
    OVERLAPPED overlapped{};
    // The 64-bit position is split across Offset and OffsetHigh, so ReadFile reads at that offset.
    overlapped.Offset = static_cast<DWORD>(transfer.uFilePosition);
    overlapped.OffsetHigh = static_cast<DWORD>(transfer.uFilePosition >> 32);
    DWORD done = 0;
    if (!ReadFile(file.hFile, buffer, transfer.uRequestedSize, &done, &overlapped)) return AuResultFail;
    // Fewer bytes than the known file holds there would leave stale data in the caller's buffer. A
    // packaged file's size counts from its own start inside the package.
    const u64 fileSize = file.iFileSize > 0 ? static_cast<u64>(file.iFileSize) : 0;
    // Example: block size 2048 and sector 3 put the file at byte 6144; a 2048-byte request at 7144
    // has inFile 1000, and with a 1500-byte file only 500 bytes are expected, so 500 read bytes
    // succeed.
    const u64 start = u64{file.uSector} * file.uBlockSize;
    // A position before the file's start cannot be mapped into it, so the read fails.
    if (transfer.uFilePosition < start) return AuResultFail;
    const u64 inFile = transfer.uFilePosition - start;
    const u64 available = inFile < fileSize ? fileSize - inFile : 0;
    const u64 expected = std::min<u64>(transfer.uRequestedSize, available);
    return done < expected ? AuResultFail : AuResultSuccess;
}

AURESULT CAuDefaultIOHookBlocking::Write(AuFileDescriptor& file, const AuIoHeuristics&, void* buffer,
                                         AuTransferInfo& transfer) {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(transfer.uFilePosition);
    overlapped.OffsetHigh = static_cast<DWORD>(transfer.uFilePosition >> 32);
    DWORD done = 0;
    if (!WriteFile(file.hFile, buffer, transfer.uRequestedSize, &done, &overlapped)) return AuResultFail;
    // A short write always fails; unlike Read, there is no file-size allowance.
    return done == transfer.uRequestedSize ? AuResultSuccess : AuResultFail;
}
