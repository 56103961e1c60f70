/*
 * Parses a sound bank read through a CAuBankReader. AuReadBankHeader checks the leading header
 * chunk, then AuReadBankChunks walks chunks made of a tag and a size. Each chunk is confined to
 * its size with BeginBounds and EndBounds, and its fields are handed to the sinks in
 * AuBankChunkSinks. Every multi-byte field is decoded little-endian, byte by byte, whatever the
 * host order. The media index chunk fills a local array that a later data chunk uses to place
 * media, so the index must come before the data for its entries to be seen. Unread chunks, and
 * whatever a reader leaves of a chunk, are skipped so parsing stays aligned on chunk headers.
 */
#include "banks/AuBankChunks.h"

#include "core/AuLog.h"

#include "banks/AuBankFileNames.h"

#include "memory/AuArray.h"
#include <AU/MemoryMgr.h>

#include <cstring>

namespace {

// CAuPointArray::As decodes points in place and hands out the same bytes as these structs. That
// only holds while both structs are exactly the file's point size.
static_assert(sizeof(AuBankCurvePoint) == AU_BANK_CURVE_POINT_SIZE);
static_assert(sizeof(AuBankSwitchPoint) == AU_BANK_CURVE_POINT_SIZE);

// A bank's settings never override what the game set through the exported setters (priority 0).
constexpr u32 kBankSettingPriority = 2;
// Media index entries are read this many at a time.
constexpr u32 kIndexBatch = 256;
// A name length is one byte, so a buffer of this size fits the longest name.
constexpr u32 kMaxBankNameLength = 255;

// Little-endian: the bytes 34 12 decode as 0x1234.
u16 LoadU16(const u8* p) {
    return static_cast<u16>(p[0] | p[1] << 8);
}
u32 LoadU32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}
f32 LoadF32(const u8* p) {
    // The bits are copied rather than cast, so the float is read without aliasing the integer.
    const u32 bits = LoadU32(p);
    f32 value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

AURESULT ReadU32(CAuBankReader& reader, u32& value) {
    u8 bytes[4];
    const AURESULT result = reader.ReadExact(bytes, sizeof(bytes));
    // On a short or failed read the value is 0, never stale.
    value = result == AuResultSuccess ? LoadU32(bytes) : 0;
    return result;
}

// A point array read from the bank and decoded in place (the 12-byte layouts match the file).
class CAuPointArray {
public:
    CAuPointArray() = default;
    CAuPointArray(const CAuPointArray&) = delete;
    CAuPointArray& operator=(const CAuPointArray&) = delete;
    // Owns a buffer from the default pool. Copying is deleted so the buffer is freed exactly once.
    ~CAuPointArray() {
        if (m_pBytes) AU::MemoryMgr::Free(g_DefaultPoolId, m_pBytes);
    }

    // 56 when the bank cannot hold `count` points (checked before anything is allocated), 52
    // when the array cannot be had, else the reader's result.
    AURESULT Read(CAuBankReader& reader, u32 count) {
        // Computed in 64 bits so a huge count cannot wrap; for example, 1000 points need 12000
        // bytes still available.
        const u64 bytes = u64{count} * AU_BANK_CURVE_POINT_SIZE;
        if (bytes > reader.Available()) return AuResultHeaderChunkTooShort;
        // With no points nothing is allocated and m_pBytes stays null, so callers pass nullptr
        // instead of calling As.
        if (count == 0) return AuResultSuccess;
        m_pBytes = static_cast<u8*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, static_cast<u32>(bytes)));
        if (!m_pBytes) return AuResultNoMemory;
        return reader.ReadExact(m_pBytes, static_cast<u32>(bytes));
    }

    // Rewrites each point in place from file order to host order: a float, then two u32 values. On
    // a little-endian host the bytes come out unchanged. The returned pointer lives only as long
    // as this array, which callers keep for one sink call.
    template <class Point> const Point* As(u32 count) {
        for (u32 i = 0; i < count; ++i) {
            u8* at = m_pBytes + i * AU_BANK_CURVE_POINT_SIZE;
            const f32 first = LoadF32(at);
            const u32 second = LoadU32(at + 4);
            const u32 third = LoadU32(at + 8);
            memcpy(at, &first, 4);
            memcpy(at + 4, &second, 4);
            memcpy(at + 8, &third, 4);
        }
        return reinterpret_cast<const Point*>(m_pBytes);
    }

private:
    u8* m_pBytes = nullptr;
};

AURESULT ReadSettings(CAuBankReader& reader, IAuBankSettingsSink& sink) {
    // The head holds the volume threshold as an f32 at offset 0 and the maximum voice count as a
    // u16 at offset 4. Any failure below returns at once, and whatever the sink already received
    // stays with it.
    u8 head[6];
    AURESULT result = reader.ReadExact(head, sizeof(head));
    if (result != AuResultSuccess) return result;
    sink.SetVolumeThreshold(LoadF32(head), kBankSettingPriority);
    sink.SetMaxNumVoices(LoadU16(head + 4), kBankSettingPriority);

    u32 groups = 0;
    if ((result = ReadU32(reader, groups)) != AuResultSuccess) return result;
    // Each state group is an ID, then the default transition time and the transition count, then
    // 12 bytes per transition holding three u32 values. A group the sink refuses fails the load.
    for (u32 g = 0; g < groups; ++g) {
        u32 groupID = 0;
        if ((result = ReadU32(reader, groupID)) != AuResultSuccess) return result;
        if (!sink.AddStateGroup(groupID)) return AuResultFail;
        u8 fields[8];
        if ((result = reader.ReadExact(fields, sizeof(fields))) != AuResultSuccess) return result;
        sink.SetDefaultTransitionTime(groupID, LoadU32(fields));
        const u32 transitions = LoadU32(fields + 4);
        for (u32 t = 0; t < transitions; ++t) {
            u8 transition[12];
            if ((result = reader.ReadExact(transition, sizeof(transition))) != AuResultSuccess) return result;
            result = sink.AddStateTransition(groupID, LoadU32(transition), LoadU32(transition + 4),
                                             LoadU32(transition + 8));
            if (result != AuResultSuccess) return result;
        }
    }

    u32 switchGroups = 0;
    if ((result = ReadU32(reader, switchGroups)) != AuResultSuccess) return result;
    for (u32 s = 0; s < switchGroups; ++s) {
        // Each switch group is two u32 values and one byte, with the point count at offset 9,
        // followed by that many points.
        u8 fields[13];
        if ((result = reader.ReadExact(fields, sizeof(fields))) != AuResultSuccess) return result;
        const u32 count = LoadU32(fields + 9);
        CAuPointArray points;
        if ((result = points.Read(reader, count)) != AuResultSuccess) return result;
        result = sink.AddSwitchRTPC(LoadU32(fields), LoadU32(fields + 4), fields[8],
                                    count ? points.As<AuBankSwitchPoint>(count) : nullptr, count);
        if (result != AuResultSuccess) return result;
    }

    u32 parameters = 0;
    if ((result = ReadU32(reader, parameters)) != AuResultSuccess) return result;
    for (u32 p = 0; p < parameters; ++p) {
        // Each game parameter is an ID, an f32, a u32, two more f32 values, and a binding byte at
        // offset 20.
        u8 fields[21];
        if ((result = reader.ReadExact(fields, sizeof(fields))) != AuResultSuccess) return result;
        const u32 id = LoadU32(fields);
        result = sink.SetGameParameter(id, LoadF32(fields + 4), LoadU32(fields + 8), LoadF32(fields + 12),
                                       LoadF32(fields + 16));
        if (result != AuResultSuccess) return result;
        // Kinds above 6 name no list of the game-parameter manager: such a binding is dropped.
        const u8 binding = fields[20];
        // Binding 0 adds nothing.
        if (binding != 0 && binding <= AU_BANK_MAX_BUILT_IN_BINDING &&
            (result = sink.AddBuiltInParamBinding(id, binding)) != AuResultSuccess)
            return result;
    }
    return AuResultSuccess;
}

AURESULT ReadEnvironment(CAuBankReader& reader, u32 size, IAuCurveTableSink& sink) {
    // An empty chunk or a sink that is not ready fails. Otherwise exactly GROUPS times OUTPUTS
    // curves are read whatever size says, and SkipRest drops anything left over.
    if (size == 0 || !sink.IsReady()) return AuResultFail;
    for (u32 curve = 0; curve < AU_BANK_ENVIRONMENT_GROUPS * AU_BANK_ENVIRONMENT_OUTPUTS; ++curve) {
        u8 head[4];
        AURESULT result = reader.ReadExact(head, sizeof(head));
        if (result != AuResultSuccess) return result;
        // The curve head holds a flag byte at 0, another byte at 1, and a u16 point count at 2.
        const u32 count = LoadU16(head + 2);
        CAuPointArray points;
        if ((result = points.Read(reader, count)) != AuResultSuccess) return result;
        // Curves run output-fastest: with 2 outputs per group, curve 5 is group 2, output 1.
        result =
            sink.SetCurve(curve / AU_BANK_ENVIRONMENT_OUTPUTS, curve % AU_BANK_ENVIRONMENT_OUTPUTS,
                          head[0] != 0, head[1], count ? points.As<AuBankCurvePoint>(count) : nullptr, count);
        if (result != AuResultSuccess) return result;
    }
    return AuResultSuccess;
}

// size / 12 entries; the remainder is left for the loop to skip.
AURESULT ReadMediaIndex(CAuBankReader& reader, u32 size, AuArray<AuMediaIndexEntry>& index) {
    const u32 count = size / AU_BANK_MEDIA_INDEX_ENTRY_SIZE;
    // All entries must be available before Grow reserves room for them.
    if (u64{count} * AU_BANK_MEDIA_INDEX_ENTRY_SIZE > reader.Available()) return AuResultTruncatedChunk;
    if (count == 0) return AuResultSuccess;
    if (!index.Grow(count)) return AuResultNoMemory;
    // A stack batch of 256 entries. A 7000-byte chunk holds 583 entries, read as batches of 256,
    // 256 and 71, with 4 bytes left over.
    u8 bytes[kIndexBatch * AU_BANK_MEDIA_INDEX_ENTRY_SIZE];
    for (u32 done = 0; done < count;) {
        const u32 batch = count - done < kIndexBatch ? count - done : kIndexBatch;
        u32 got = 0;
        const AURESULT result = reader.Read(bytes, batch * AU_BANK_MEDIA_INDEX_ENTRY_SIZE, got);
        if (result != AuResultSuccess) return result;
        if (got != batch * AU_BANK_MEDIA_INDEX_ENTRY_SIZE) return AuResultTruncatedChunk;
        for (u32 i = 0; i < batch; ++i) {
            const u8* at = bytes + i * AU_BANK_MEDIA_INDEX_ENTRY_SIZE;
            index.AddLast(AuMediaIndexEntry{LoadU32(at), LoadU32(at + 4), LoadU32(at + 8)});
        }
        done += batch;
    }
    return AuResultSuccess;
}

AURESULT ReadData(CAuBankReader& reader, u32 size, AuBankLoadMode mode, bool dataInPlace,
                  const AuArray<AuMediaIndexEntry>& index, IAuBankMediaSink& sink) {
    // An entry reaching outside the payload would hand sources a pointer past the bank's block.
    for (const AuMediaIndexEntry& entry : index) {
        // Entries with media ID 0 are not checked, and offset plus size is summed in 64 bits so it
        // cannot wrap.
        if (entry.mediaID != 0 && u64{entry.uOffset} + entry.uSize > size) return AuResultTruncatedChunk;
    }
    // A payload the bank cannot hold is refused before any memory is set aside for it.
    if (size > reader.Available()) return mode == AuBankLoadModeLoad ? AuResultBadHeader : AuResultFail;
    // Modes other than load hand the reader and the whole payload size to PrepareMedia.
    if (mode != AuBankLoadModeLoad) return sink.PrepareMedia(reader, index.begin(), index.Count(), size);
    if (size == 0) return AuResultSuccess; // nothing to keep: no block of size 0
    const u8* block = nullptr;
    u32 got = 0;
    // In place, the block points into the reader's own memory, which a streamed reader does not
    // have. Otherwise the sink allocates a block and the payload is copied into it.
    if (dataInPlace && !reader.IsStreamed()) {
        block = reader.GetData(size, got);
    } else {
        u8* copy = static_cast<u8*>(sink.AllocateDataBlock(size));
        if (!copy) return AuResultNoMemory;
        // A failed read counts as nothing read, so it is caught by the size check below.
        if (reader.Read(copy, size, got) != AuResultSuccess) got = 0;
        block = copy;
    }
    if (got != size) return AuResultBadHeader;
    // index holds only what a media index chunk earlier in the bank supplied; with none, it is
    // empty.
    return sink.RegisterMedia(index.begin(), index.Count(), block, size);
}

AURESULT SkipRest(CAuBankReader& reader) {
    // Skips whatever remains of the current bounds; a bank that ends early shows up as fewer bytes
    // skipped.
    const u32 rest = static_cast<u32>(reader.BoundsLeft());
    u32 skipped = 0;
    reader.Skip(rest, skipped);
    return skipped == rest ? AuResultSuccess : AuResultBadHeader;
}

AURESULT ReadRecord(CAuBankReader& reader, u8 type, u32 size, IAuHierarchySink& sink) {
    if (AuIsCoreHierarchyType(type)) {
        if (size < sizeof(u32)) return AuResultBadHeader; // no room for the object's ID
        u32 got = 0;
        // Core records are borrowed as one block and released after the sink call, whatever the
        // outcome.
        const u8* payload = reader.GetData(size, got);
        AURESULT result;
        if (!payload)
            result = AuResultFail;
        else if (got != size)
            result = AuResultBadHeader;
        else
            result = sink.LoadRecord(type, payload, size);
        reader.ReleaseData();
        return result;
    }
    // Without an extension reader, other record types are skipped and the load goes on.
    if (!sink.HasExtensionReader()) return SkipRest(reader);
    AURESULT result = sink.ReadExtensionRecord(type, size, reader);
    if (result != AuResultSuccess && result != AuResultTypeNotHandled) return result;
    // Not handled: skipped, yet the load fails with 3.
    const AURESULT skipped = SkipRest(reader);
    return skipped == AuResultSuccess ? result : skipped;
}

AURESULT ReadHierarchy(CAuBankReader& reader, IAuHierarchySink& sink) {
    u8 countBytes[4];
    u32 got = 0;
    AURESULT result = reader.Read(countBytes, sizeof(countBytes), got);
    if (result != AuResultSuccess) return result;
    if (got != sizeof(countBytes)) return AuResultBadHeader;
    const u32 count = LoadU32(countBytes);
    if (count == 0) return AuResultSuccess;
    // More records than the chunk can hold headers for: the count is wrong, not the records.
    if (u64{count} * AU_BANK_RECORD_HEADER_SIZE > reader.Available()) return AuResultBadHeader;
    // The sink learns the record count before any record arrives.
    if ((result = sink.BeginHierarchy(count)) != AuResultSuccess) return result;
    for (u32 i = 0; i < count; ++i) {
        u8 header[AU_BANK_RECORD_HEADER_SIZE];
        if ((result = reader.Read(header, sizeof(header), got)) != AuResultSuccess) return result;
        if (got != sizeof(header)) return AuResultBadHeader;
        // The record header holds the type byte at 0 and the u32 size at 1.
        const u32 size = LoadU32(header + 1);
        // A size the chunk or the file cannot hold never reaches a reader, which may size a
        // buffer by it; in memory and from a stream alike.
        if (size > reader.Available()) {
            AuLog(AuLogLevel::Error, "bank: hierarchy record of type %u claims %u bytes; %llu remain",
                  header[0], size, static_cast<unsigned long long>(reader.Available()));
            return AuResultBadHeader;
        }
        // Bounds confine the record reader to the record's size, and EndBounds restores the
        // chunk's bounds even when the record failed.
        const u64 outer = reader.BeginBounds(size);
        result = ReadRecord(reader, header[0], size, sink);
        reader.EndBounds(outer);
        if (result != AuResultSuccess) return result;
    }
    return AuResultSuccess;
}

AURESULT ReadBankNames(CAuBankReader& reader, CAuBankFileNames& names) {
    // Reads name blocks until the chunk's bounds are used up. In each block the first four bytes
    // are passed over, and the second u32 counts the entries that follow.
    while (reader.BoundsLeft() > 0) {
        u8 block[8];
        u32 got = 0;
        AURESULT result = reader.Read(block, sizeof(block), got);
        if (result != AuResultSuccess) return result;
        if (got != sizeof(block)) return AuResultTruncatedChunk;
        const u32 entries = LoadU32(block + 4);
        for (u32 e = 0; e < entries; ++e) {
            u8 entry[5];
            char name[kMaxBankNameLength];
            if ((result = reader.Read(entry, sizeof(entry), got)) != AuResultSuccess) return result;
            if (got != sizeof(entry)) return AuResultTruncatedChunk;
            // Each entry is a u32 bank ID and a one-byte name length, followed by that many name
            // bytes with no terminator; the length goes to the sink along with them.
            const u8 length = entry[4];
            if ((result = reader.Read(name, length, got)) != AuResultSuccess) return result;
            if (got != length) return AuResultTruncatedChunk;
            if ((result = names.SetBankFileName(LoadU32(entry), name, length)) != AuResultSuccess)
                return result;
        }
    }
    return AuResultSuccess;
}

} // namespace

AURESULT AuReadBankHeader(CAuBankReader& reader, AuBankHeader& header) {
    // The header is reset first. Fields read before a later failure, such as a wrong version, stay
    // filled in.
    header = AuBankHeader{};
    u8 chunk[AU_BANK_CHUNK_HEADER_SIZE];
    u32 got = 0;
    if (reader.Read(chunk, sizeof(chunk), got) != AuResultSuccess || got != sizeof(chunk) ||
        LoadU32(chunk) != AU_BANK_TAG_BKHD) {
        AuLog(AuLogLevel::Error, "bank: does not start with a bank header chunk");
        return AuResultBadHeader;
    }
    const u32 size = LoadU32(chunk + 4);
    if (size < AU_BANK_HEADER_FIELDS_SIZE) {
        AuLog(AuLogLevel::Error, "bank: header chunk of %u bytes is shorter than its %u fields", size,
              AU_BANK_HEADER_FIELDS_SIZE);
        return AuResultBadHeader;
    }
    u8 fields[AU_BANK_HEADER_FIELDS_SIZE];
    const AURESULT result = reader.ReadExact(fields, sizeof(fields));
    if (result != AuResultSuccess) {
        AuLog(AuLogLevel::Error, "bank: header fields cut short (%s)", AuResultName(result));
        return result;
    }
    header.uVersion = LoadU32(fields);
    header.bankID = LoadU32(fields + 4);
    header.languageID = LoadU32(fields + 8);
    header.uExtraOwnerFlag = LoadU16(fields + 12);
    const u32 rest = size - AU_BANK_HEADER_FIELDS_SIZE;
    u32 skipped = 0;
    // Bytes beyond the known fields are skipped before the version check, so the reader sits past
    // the header chunk even when the version is refused.
    reader.Skip(rest, skipped);
    if (skipped != rest) {
        AuLog(AuLogLevel::Error, "bank: header chunk claims %u bytes; the bank ends before", size);
        return AuResultHeaderChunkTooShort;
    }
    if (header.uVersion != AU_BANK_VERSION) {
        AuLog(AuLogLevel::Error, "bank: version %u, this engine reads %u", header.uVersion, AU_BANK_VERSION);
        return AuResultWrongBankVersion;
    }
    return AuResultSuccess;
}

AURESULT AuReadBankChunks(CAuBankReader& reader, AuBankLoadMode mode, bool dataInPlace,
                          const AuBankChunkSinks& sinks) {
    AuArray<AuMediaIndexEntry> index;
    bool indexRead = false;
    for (;;) {
        u8 chunk[AU_BANK_CHUNK_HEADER_SIZE];
        u32 got = 0;
        AURESULT result = reader.Read(chunk, sizeof(chunk), got);
        if (result != AuResultSuccess) return result;
        // Zero bytes at a chunk boundary is the normal end of the bank; a partial header is not.
        if (got == 0) return AuResultSuccess;
        if (got != sizeof(chunk)) {
            AuLog(AuLogLevel::Error, "bank: chunk header cut short after byte %llu",
                  static_cast<unsigned long long>(reader.Consumed()));
            return AuResultBadHeader;
        }
        const u32 tag = LoadU32(chunk);
        const u32 size = LoadU32(chunk + 4);
        const bool media = tag == AU_BANK_TAG_DIDX || tag == AU_BANK_TAG_DATA;
        // Media chunks are read only when the mode is not PrepareStructure; in that mode they are
        // skipped like any unknown tag.
        const bool known = tag == AU_BANK_TAG_STMG || tag == AU_BANK_TAG_ENVS || tag == AU_BANK_TAG_HIRC ||
                           tag == AU_BANK_TAG_STID || (media && mode != AuBankLoadModePrepareStructure);
        if (!known) {
            u32 skipped = 0;
            reader.Skip(size, skipped);
            if (skipped != size) {
                AuLog(AuLogLevel::Error, "bank: chunk %.4s claims %u bytes; the bank ends before",
                      reinterpret_cast<const char*>(chunk), size);
                return AuResultBadHeader;
            }
            continue;
        }
        // Bounds keep each chunk's reader inside the chunk's size, and EndBounds brings back the
        // previous bounds.
        const u64 outer = reader.BeginBounds(size);
        switch (tag) {
        case AU_BANK_TAG_STMG:
            result = ReadSettings(reader, *sinks.pSettings);
            break;
        case AU_BANK_TAG_ENVS:
            result = ReadEnvironment(reader, size, *sinks.pCurves);
            break;
        case AU_BANK_TAG_DIDX:
            // The first index stays; a later one is skipped.
            result = indexRead ? AuResultSuccess : ReadMediaIndex(reader, size, index);
            indexRead = true;
            break;
        case AU_BANK_TAG_DATA:
            result = ReadData(reader, size, mode, dataInPlace, index, *sinks.pMedia);
            break;
        case AU_BANK_TAG_HIRC:
            result = ReadHierarchy(reader, *sinks.pHierarchy);
            break;
        // Only STID reaches the default case, since every other tag was either handled above or
        // skipped.
        default:
            result = ReadBankNames(reader, *sinks.pNames);
            break;
        }
        // What a chunk's reader left of its payload is skipped, so the next chunk header is found.
        if (result == AuResultSuccess) result = SkipRest(reader);
        reader.EndBounds(outer);
        if (result != AuResultSuccess) {
            AuLog(AuLogLevel::Error, "bank: chunk %.4s of %u bytes refused (%s)",
                  reinterpret_cast<const char*>(chunk), size, AuResultName(result));
            return result;
        }
    }
}

// The header comes first, and chunks are read only when it parsed and its version matched.
AURESULT AuReadBank(CAuBankReader& reader, AuBankLoadMode mode, bool dataInPlace,
                    const AuBankChunkSinks& sinks, AuBankHeader& header) {
    const AURESULT result = AuReadBankHeader(reader, header);
    if (result != AuResultSuccess) return result;
    return AuReadBankChunks(reader, mode, dataInPlace, sinks);
}
