/*
 * Checks and searches the lookup tables of a file package header, which Setup reads in place and
 * points into, so the header buffer must outlive the table. The header has 28 fixed bytes, four
 * table sizes, and then four back-to-back tables: language names, banks, streamed files and
 * external files. Setup checks bounds and sort order once so SetCurrentLanguage and the Lookup
 * methods can binary-search without further checks. SetCurrentLanguage picks the id that
 * language-specific lookups then match, and ExternalKey turns a name into the 64-bit key the
 * external table is sorted on.
 */
#include <AU/AuFilePackage.h>

#include <windows.h>

#include <cstring>
#include <cwchar>

namespace {

// A file entry is a key (4 bytes, or 8 for external files) followed by block size, file size,
// start block and language id, hence 20 and 24 bytes; a language entry is a name offset and an id.
constexpr u32 kHeaderFixedBytes = 28;
constexpr u32 kFileEntryBytes = 20;
constexpr u32 kExternalEntryBytes = 24;
constexpr u32 kLanguageEntryBytes = 8;
constexpr u32 kLanguageChars = 32;
constexpr int kMaxNameBytes = 259;

// memcpy allows unaligned positions and reads in host byte order.
u32 ReadU32(const u8* at) {
    u32 value;
    memcpy(&value, at, sizeof(value));
    return value;
}

u64 ReadU64(const u8* at) {
    // The lower 32 bits come from the first four bytes.
    return u64{ReadU32(at)} | u64{ReadU32(at + 4)} << 32;
}

u16 ReadU16(const u8* at) {
    u16 value;
    memcpy(&value, at, sizeof(value));
    return value;
}

// The language name at `offset` in the map, in UTF-16 units up to its terminator; false when the
// name runs past the map.
bool NameAt(const u8* map, u32 mapSize, u32 offset, u32& units) {
    // The loop bound keeps each two-byte read inside the map; e.g. with mapSize 20 and offset 14,
    // units are read at bytes 14, 16 and 18 before the name is rejected as unterminated.
    if (offset >= mapSize) return false;
    for (units = 0; u64{offset} + 2 * u64{units} + 2 <= mapSize; ++units)
        if (ReadU16(map + offset + 2 * units) == 0) return true;
    return false;
}

// Three-way order of two map names in UTF-16 units.
int CompareNames(const u8* a, u32 aUnits, const u8* b, u32 bUnits) {
    for (u32 i = 0; i < aUnits && i < bUnits; ++i) {
        const u16 x = ReadU16(a + 2 * i), y = ReadU16(b + 2 * i);
        if (x != y) return x < y ? -1 : 1;
    }
    // A name that is a prefix of the other sorts first.
    return aUnits == bUnits ? 0 : (aUnits < bUnits ? -1 : 1);
}

// A table's count, checked against its size; an empty (size 0) table has no entries.
bool CheckTable(const u8* table, u32 size, u32 entryBytes, u32& count) {
    count = 0;
    if (size == 0) return true;
    if (size < 4) return false;
    count = ReadU32(table);
    // Computed in 64 bits so a huge count cannot wrap; e.g. 3 entries of 20 bytes need at least 64
    // bytes.
    return u64{count} * entryBytes + 4 <= size;
}

} // namespace

AURESULT CAuFilePackageLUT::Setup(const u8* header, u64 headerBytes, u64 packageSize) {
    *this = CAuFilePackageLUT{};
    // headerBytes below 28 is refused before any fixed field is read.
    if (headerBytes < kHeaderFixedBytes || ReadU32(header + 8) == 0) return AuResultFail;
    const u32 sizes[4] = {ReadU32(header + 12), ReadU32(header + 16), ReadU32(header + 20),
                          ReadU32(header + 24)};
    // Summed in 64 bits so four large u32 sizes cannot wrap below headerBytes.
    u64 end = kHeaderFixedBytes;
    const u8* tables[4];
    for (int i = 0; i < 4; ++i) {
        tables[i] = header + end;
        end += sizes[i];
    }
    if (end > headerBytes) return AuResultFail;

    // Languages: names inside the map, terminated there, in strictly ascending order.
    u32 numLanguages = 0;
    if (!CheckTable(tables[0], sizes[0], kLanguageEntryBytes, numLanguages)) return AuResultFail;
    const u8* map = tables[0];
    for (u32 i = 0; i < numLanguages; ++i) {
        u32 units = 0;
        const u32 offset = ReadU32(map + 4 + i * kLanguageEntryBytes);
        if (!NameAt(map, sizes[0], offset, units)) return AuResultFail;
        if (i > 0) {
            u32 previousUnits = 0;
            const u32 previous = ReadU32(map + 4 + (i - 1) * kLanguageEntryBytes);
            // The previous name passed NameAt on the last pass, so its result is not rechecked.
            NameAt(map, sizes[0], previous, previousUnits);
            // Strict order rules out duplicate names and lets SetCurrentLanguage binary-search.
            if (CompareNames(map + previous, previousUnits, map + offset, units) >= 0) return AuResultFail;
        }
    }

    // Files: every entry of a non-zero block size (a zero one would pass for a plain file) lying
    // inside the package, in strictly ascending (key, language) order.
    Table* fileTables[3] = {&m_banks, &m_streamed, &m_externals};
    for (int t = 0; t < 3; ++t) {
        const bool external = t == 2;
        const u32 entryBytes = external ? kExternalEntryBytes : kFileEntryBytes;
        const u32 keyBytes = external ? 8 : 4;
        Table& table = *fileTables[t];
        if (!CheckTable(tables[t + 1], sizes[t + 1], entryBytes, table.count)) return AuResultFail;
        // Entries start after the 4-byte count; a table of size 0 has count 0, so they are never
        // read.
        table.entries = tables[t + 1] + 4;
        for (u32 i = 0; i < table.count; ++i) {
            const u8* entry = table.entries + u64{i} * entryBytes;
            const u32 blockSize = ReadU32(entry + keyBytes);
            const u32 fileSize = ReadU32(entry + keyBytes + 4);
            const u32 startBlock = ReadU32(entry + keyBytes + 8);
            // Example: block size 16, start block 10 and size 100 need a package of at least 260
            // bytes.
            if (blockSize == 0 || u64{startBlock} * blockSize + fileSize > packageSize) return AuResultFail;
            if (i == 0) continue;
            const u8* previous = entry - entryBytes;
            const u64 key = external ? ReadU64(entry) : ReadU32(entry);
            const u64 previousKey = external ? ReadU64(previous) : ReadU32(previous);
            const u32 language = ReadU32(entry + keyBytes + 12);
            const u32 previousLanguage = ReadU32(previous + keyBytes + 12);
            if (previousKey > key || (previousKey == key && previousLanguage >= language))
                return AuResultFail;
        }
    }
    m_pLanguages = map;
    m_uLanguagesSize = sizes[0];
    m_uNumLanguages = numLanguages;
    return AuResultSuccess;
}

AURESULT CAuFilePackageLUT::SetCurrentLanguage(const wchar_t* language) {
    // Id 0 is what non-language-specific lookups use, and it stays when no name matches.
    m_currentLanguage = 0;
    if (m_uNumLanguages == 0 || !language || !language[0]) return AuResultSuccess;
    // The map's names are lower case: only A-Z are folded, as the names were written.
    u8 name[2 * kLanguageChars];
    u32 units = 0;
    // Names are cut at kLanguageChars units, so only that prefix is compared.
    for (; language[units] && units < kLanguageChars; ++units) {
        wchar_t c = language[units];
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 0x20);
        // A character that does not fit in one UTF-16 unit cannot be in the map, so the language
        // counts as not found.
        if (static_cast<u32>(c) > 0xFFFF)
            return m_uNumLanguages > 1 ? AuResultLanguageNotInPackage : AuResultSuccess;
        const u16 unit = static_cast<u16>(c);
        memcpy(name + 2 * units, &unit, sizeof(unit));
    }
    u32 low = 0, high = m_uNumLanguages;
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        const u8* entry = m_pLanguages + 4 + middle * kLanguageEntryBytes;
        const u32 offset = ReadU32(entry);
        u32 entryUnits = 0;
        NameAt(m_pLanguages, m_uLanguagesSize, offset, entryUnits);
        // The map's name is compared against the query, so a negative order moves the search
        // right.
        const int order = CompareNames(m_pLanguages + offset, entryUnits, name, units);
        if (order == 0) {
            m_currentLanguage = ReadU32(entry + 4);
            return AuResultSuccess;
        }
        if (order < 0)
            low = middle + 1;
        else
            high = middle;
    }
    // With a single language, a miss still succeeds and leaves id 0.
    return m_uNumLanguages > 1 ? AuResultLanguageNotInPackage : AuResultSuccess;
}

AURESULT CAuFilePackageLUT::Lookup(const Table& table, u32 keyBytes, u64 key, bool languageSpecific,
                                   FileEntry& entry) const {
    // Entries match only at the exact language: non-specific requests look for 0, and a
    // language-specific miss does not fall back to 0.
    const u32 language = languageSpecific ? m_currentLanguage : 0;
    const u32 entryBytes = keyBytes + 16;
    u32 low = 0, high = table.count;
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        const u8* at = table.entries + u64{middle} * entryBytes;
        const u64 atKey = keyBytes == 8 ? ReadU64(at) : ReadU32(at);
        const u32 atLanguage = ReadU32(at + keyBytes + 12);
        if (atKey == key && atLanguage == language) {
            entry = {ReadU32(at + keyBytes), ReadU32(at + keyBytes + 4), ReadU32(at + keyBytes + 8),
                     atLanguage};
            return AuResultSuccess;
        }
        // Follows the (key, language) order Setup enforced.
        if (atKey < key || (atKey == key && atLanguage < language))
            low = middle + 1;
        else
            high = middle;
    }
    return AuResultFileNotFound;
}

AURESULT CAuFilePackageLUT::LookupBank(u32 fileID, bool languageSpecific, FileEntry& entry) const {
    return Lookup(m_banks, 4, fileID, languageSpecific, entry);
}

AURESULT CAuFilePackageLUT::LookupStreamed(u32 fileID, bool languageSpecific, FileEntry& entry) const {
    return Lookup(m_streamed, 4, fileID, languageSpecific, entry);
}

AURESULT CAuFilePackageLUT::LookupExternal(u64 key, bool languageSpecific, FileEntry& entry) const {
    return Lookup(m_externals, 8, key, languageSpecific, entry);
}

u64 CAuFilePackageLUT::ExternalKey(const wchar_t* name) {
    char buffer[kMaxNameBytes + 1];
    // Names are cut at kMaxNameBytes characters and converted in the system ANSI code page; a
    // failed or empty conversion hashes no bytes and returns the starting value.
    const int length = static_cast<int>(wcsnlen(name, kMaxNameBytes));
    const int written =
        length ? WideCharToMultiByte(CP_ACP, 0, name, length, buffer, kMaxNameBytes, nullptr, nullptr) : 0;
    u64 hash = 0xCBF29CE484222325ull;
    for (int i = 0; i < written; ++i) {
        u8 byte = static_cast<u8>(buffer[i]);
        // Only ASCII A-Z are folded, so names that differ only in that case give the same key.
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<u8>(byte + 0x20);
        hash = (hash * 0x100000001B3ull) ^ byte;
    }
    return hash;
}
