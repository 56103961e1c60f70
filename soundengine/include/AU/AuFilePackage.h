// File packages: one "AUPK" file holding many banks and streamed files, found by id, name and
// language through the tables at its start.
#pragma once

#include <AU/IAuStreamMgr.h>

// The lookup tables of one package, inside its header copy. Every count, offset and order was
// checked when the tables were set up.
class CAuFilePackageLUT {
public:
    struct FileEntry {
        u32 blockSize;
        u32 fileSize;
        u32 startBlock;
        u32 languageID;
    };

    // `header` holds the package's first `headerBytes` bytes; `packageSize` is the whole file's.
    // 2 when anything in the header or its tables is malformed.
    AURESULT Setup(const u8* header, u64 headerBytes, u64 packageSize);
    // The language of later language-specific lookups: 22 when the name is not one of several
    // languages of the package (none is then used).
    AURESULT SetCurrentLanguage(const wchar_t* language);
    u32 CurrentLanguage() const { return m_currentLanguage; }

    // 66 when the table lacks the file in that language.
    AURESULT LookupBank(u32 fileID, bool languageSpecific, FileEntry& entry) const;
    AURESULT LookupStreamed(u32 fileID, bool languageSpecific, FileEntry& entry) const;
    AURESULT LookupExternal(u64 key, bool languageSpecific, FileEntry& entry) const;
    bool HasBanks() const { return m_banks.count > 0; }
    bool HasStreamed() const { return m_streamed.count > 0; }

    // The key of an external file: the 64-bit FNV-1 hash of its ANSI name with A-Z lower-cased.
    static u64 ExternalKey(const wchar_t* name);

private:
    struct Table {
        const u8* entries = nullptr;
        u32 count = 0;
    };
    AURESULT Lookup(const Table& table, u32 keyBytes, u64 key, bool languageSpecific, FileEntry& entry) const;

    const u8* m_pLanguages = nullptr; // the map: count, entries, names
    u32 m_uLanguagesSize = 0;
    u32 m_uNumLanguages = 0;
    Table m_banks;
    Table m_streamed;
    Table m_externals;
    u32 m_currentLanguage = 0;
};
