// A low-level I/O object that finds files in loaded packages first (the most recently loaded
// first) and on disk otherwise.
#pragma once

#include <AU/AuDefaultIOHookBlocking.h>
#include <AU/AuFilePackage.h>

#include <windows.h>

// One package file read from disk: its tables and the stream every file found in it reads through.
class CAuDiskPackage {
public:
    // Opens and checks the package `fileName` through the stream manager; its memory comes from
    // `pool`, or from a pool of its own with AU_INVALID_POOL_ID. 2 for a malformed package, with
    // nothing left open; else the stream manager's result.
    static AURESULT Load(const wchar_t* fileName, AuMemPoolId pool, CAuDiskPackage*& package);
    void Destroy();

    CAuFilePackageLUT& LUT() { return m_lut; }
    u32 ID() const { return m_id; }
    AuFileHandle Handle() const { return m_hFile; }

    CAuDiskPackage* m_pNext = nullptr;
    // Files opened from the package and not closed yet: it lives until the last one is closed.
    u32 m_uOpenFiles = 0;
    bool m_bUnloaded = false;

private:
    CAuFilePackageLUT m_lut;
    u32 m_id = 0;
    AuMemPoolId m_poolId = AU_INVALID_POOL_ID;
    bool m_bOwnPool = false;
    bool m_bFixedBlock = false;
    AU::IAuStdStream* m_pStream = nullptr;
    AuFileHandle m_hFile = nullptr;
};

template <class Hook, class Package> class CAuFilePackageLowLevelIO : public Hook {
public:
    CAuFilePackageLowLevelIO();
    ~CAuFilePackageLowLevelIO() override;

    AURESULT Open(u32 fileID, AuOpenMode openMode, AuFileOpenFlags* flags, bool& syncOpen,
                  AuFileDescriptor& file) override;
    AURESULT Open(const wchar_t* fileName, AuOpenMode openMode, AuFileOpenFlags* flags, bool& syncOpen,
                  AuFileDescriptor& file) override;

    // 1, or 22 when the current language is not one of the package's (it is loaded all the same).
    // The id is that of the name exactly as given.
    virtual AURESULT LoadFilePackage(const wchar_t* fileName, u32& packageID,
                                     AuMemPoolId pool = AU_INVALID_POOL_ID);
    // Later opens no longer find the package; files already open from it read on until closed.
    // 2 when no loaded package has the id.
    virtual AURESULT UnloadFilePackage(u32 packageID);
    virtual AURESULT UnloadAllFilePackages();

    // A packaged file's close leaves the package's handle open.
    AURESULT Close(AuFileDescriptor& file) override;
    u32 GetBlockSize(AuFileDescriptor& file) override;

protected:
    // Called once a file was found in a package.
    virtual void OnFileFound(Package&, AuFileDescriptor&) {}

private:
    // Looks the file up in each package under the lock; 66 when none has it.
    template <typename Find> AURESULT FindInPackages(Find find, AuFileDescriptor& file, bool& syncOpen);
    void Release(Package* package);
    static void OnLanguageChange(const wchar_t* language, void* cookie);

    CRITICAL_SECTION m_lock;
    Package* m_pPackages = nullptr;      // newest first
    Package* m_pUnloadedInUse = nullptr; // unloaded, waiting for their files to close
    u32 m_uNumPackages = 0;
    bool m_bObserving = false;
};
