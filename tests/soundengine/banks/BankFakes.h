// Fakes shared by the bank tests and the chunk-loop fuzz target: sinks that record every call as
// a line of text, and an in-memory stream manager whose streams behave like standard streams
// (whole blocks per read, cut at the end of the file, positions rounded down to a block).
#pragma once

#include "banks/AuBankChunks.h"
#include "banks/AuBankFileNames.h"

#include <AU/IAuStreamMgr.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace banktest {

// FNV-1a over bytes: records name payloads by content without copying them.
inline u32 Digest(const u8* data, size_t size) {
    // The hash starts from the FNV offset basis; each byte is XORed in before the multiply, and
    // u32 arithmetic wraps modulo 2^32.
    u32 hash = 0x811C9DC5u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 0x01000193u;
    // An empty range (size 0) returns the starting value unchanged, so all zero-length payloads
    // share one digest.
    return hash;
}

// Formats into a fixed 256-byte buffer; snprintf cuts anything longer to 255 characters. The
// switch and curve lines stay whole because each point is formatted separately and appended to a
// std::string.
template <class... Args> std::string Line(const char* format, Args... args) {
    char text[256];
    snprintf(text, sizeof(text), format, args...);
    return text;
}

// One object stands in for all four sinks, so every call from the chunk readers goes into the
// single ordered calls log, whichever interface it came through; tests compare that log as text.
class RecordingSinks : public IAuBankSettingsSink,
                       public IAuCurveTableSink,
                       public IAuBankMediaSink,
                       public IAuHierarchySink {
public:
    // Holds one formatted line per call, in the order the reader made the calls. Register and
    // prepare add one indented line per media after their header line.
    std::vector<std::string> calls;

    // Failure injection.
    bool stateGroupsFail = false;
    // When set, AddStateTransition still logs the transition but returns AuResultFail.
    bool transitionsFail = false;
    // Returned as is by IsReady, so a test can present a curve table that is not ready.
    bool curveTableReady = true;
    // How many curves are taken before the next one is refused for want of memory.
    u32 curvesTaken = ~0u;
    // When set, AllocateDataBlock logs the requested size, then returns null and keeps no block.
    bool dataBlocksFail = false;
    // Returned as is by HasExtensionReader.
    bool extensionReader = false;
    // Returned by ReadExtensionRecord. Any value other than success also skips the read, so only
    // the extension line is logged.
    AURESULT extensionResult = AuResultSuccess;
    // Returned by LoadRecord for every record, after the record has been logged.
    AURESULT recordResult = AuResultSuccess;
    // Whether PrepareMedia reads every indexed media through the reader.
    bool prepareReadsMedia = true;

    // Holds the block from the most recent RegisterMedia call; each call overwrites it, and this
    // object never owns it.
    const u8* registeredBlock = nullptr;

    // Passes this object as each of the four sink roles, plus the given names object, in the
    // aggregate the chunk readers take.
    AuBankChunkSinks Sinks(CAuBankFileNames* names) {
        return AuBankChunkSinks{this, this, this, this, names};
    }

    // %g prints the float after promotion to double, so -96.0 logs as "-96".
    void SetVolumeThreshold(f32 thresholdDb, u32 priority) override {
        calls.push_back(Line("threshold %g priority %u", thresholdDb, priority));
    }
    void SetMaxNumVoices(u16 maxVoices, u32 priority) override {
        calls.push_back(Line("voices %u priority %u", maxVoices, priority));
    }
    // The group is logged whether or not it is refused, so a failing test still shows which group
    // was offered.
    bool AddStateGroup(u32 groupID) override {
        calls.push_back(Line("state group %08X", groupID));
        return !stateGroupsFail;
    }
    void SetDefaultTransitionTime(u32 groupID, u32 ms) override {
        calls.push_back(Line("default transition %08X %u", groupID, ms));
    }
    AURESULT AddStateTransition(u32 groupID, u32 fromState, u32 toState, u32 ms) override {
        calls.push_back(Line("transition %08X %08X->%08X %u", groupID, fromState, toState, ms));
        return transitionsFail ? AuResultFail : AuResultSuccess;
    }
    // Every point is appended to the one line, for example "switch ... points 2 (0 0000000A 1) (50
    // 0000000B 0)".
    AURESULT AddSwitchRTPC(u32 switchGroupID, u32 gameParameterID, u8 drivingType,
                           const AuBankSwitchPoint* points, u32 count) override {
        std::string line =
            Line("switch %08X by %08X kind %u points %u", switchGroupID, gameParameterID, drivingType, count);
        for (u32 i = 0; i < count; ++i)
            line += Line(" (%g %08X %u)", points[i].gameParameterValue, points[i].switchID,
                         points[i].interpolation);
        calls.push_back(line);
        return AuResultSuccess;
    }
    AURESULT SetGameParameter(u32 gameParameterID, f32 defaultValue, u32 rampKind, f32 rampUp,
                              f32 rampDown) override {
        calls.push_back(Line("game parameter %08X default %g ramp %u %g %g", gameParameterID, defaultValue,
                             rampKind, rampUp, rampDown));
        return AuResultSuccess;
    }
    AURESULT AddBuiltInParamBinding(u32 gameParameterID, u8 kind) override {
        calls.push_back(Line("binding %08X kind %u", gameParameterID, kind));
        return AuResultSuccess;
    }

    bool IsReady() override { return curveTableReady; }
    AURESULT SetCurve(u32 group, u32 output, bool enabled, u8 scaling, const AuBankCurvePoint* points,
                      u32 count) override {
        std::string line =
            Line("curve %u.%u enabled %d scaling %u points %u", group, output, enabled, scaling, count);
        for (u32 i = 0; i < count; ++i)
            line += Line(" (%g %g %u)", points[i].x, points[i].y, points[i].interpolation);
        calls.push_back(line);
        // curvesTaken counts down once per accepted curve. With curvesTaken = 2, the first two
        // curves succeed and the third returns AuResultNoMemory; a refused curve is still logged.
        if (curvesTaken == 0) return AuResultNoMemory;
        --curvesTaken;
        return AuResultSuccess;
    }

    void* AllocateDataBlock(u32 size) override {
        calls.push_back(Line("data block %u", size));
        if (dataBlocksFail) return nullptr;
        // make_unique<u8[]> zero-fills the block. Keeping it in blocks keeps its address valid
        // until this object is destroyed.
        blocks.push_back(std::make_unique<u8[]>(size));
        return blocks.back().get();
    }
    // Entries with media ID 0 count toward the header line but are not listed. Each listed digest
    // is read from block at the entry's offset, so offset plus size must lie within size.
    AURESULT RegisterMedia(const AuMediaIndexEntry* entries, u32 count, const u8* block, u32 size) override {
        registeredBlock = block;
        calls.push_back(Line("register %u media in %u bytes", count, size));
        for (u32 i = 0; i < count; ++i)
            if (entries[i].mediaID != 0)
                calls.push_back(Line("  media %08X at %u size %u digest %08X", entries[i].mediaID,
                                     entries[i].uOffset, entries[i].uSize,
                                     Digest(block + entries[i].uOffset, entries[i].uSize)));
        return AuResultSuccess;
    }
    // Walks the index with a running position at, starting at 0 where the reader stands, skipping
    // the gap to each entry and then reading exactly its size. Example: entries at 0 (size 100)
    // and 150 (size 50) give read 100, skip 50, read 50, leaving at = 200.
    AURESULT PrepareMedia(CAuBankReader& reader, const AuMediaIndexEntry* entries, u32 count,
                          u32 size) override {
        calls.push_back(Line("prepare %u media in %u bytes", count, size));
        if (!prepareReadsMedia) return AuResultSuccess;
        u64 at = 0;
        for (u32 i = 0; i < count; ++i) {
            // This also catches an entry that overlaps the previous one, because at holds the
            // previous entry's end, not its start.
            if (entries[i].uOffset < at) return AuResultFail; // this fake reads in file order only
            u32 got = 0;
            // The gap is narrowed to u32. got serves only as scratch here and is overwritten by
            // the read below.
            reader.Skip(static_cast<u32>(entries[i].uOffset - at), got);
            // Media that would run past the reader's bounds are refused before any copy is
            // allocated.
            if (entries[i].uSize > reader.BoundsLeft()) return AuResultFail;
            std::vector<u8> copy(entries[i].uSize);
            if (reader.Read(copy.data(), entries[i].uSize, got) != AuResultSuccess || got != entries[i].uSize)
                return AuResultFail;
            // Computed in u64 so that offset plus size cannot wrap before the next comparison.
            at = u64{entries[i].uOffset} + entries[i].uSize;
            calls.push_back(
                Line("  copy %08X digest %08X", entries[i].mediaID, Digest(copy.data(), copy.size())));
        }
        return AuResultSuccess;
    }

    AURESULT BeginHierarchy(u32 recordCount) override {
        calls.push_back(Line("hierarchy %u records", recordCount));
        return AuResultSuccess;
    }
    AURESULT LoadRecord(u8 type, const u8* payload, u32 size) override {
        u32 id;
        // The first four payload bytes are logged as the record's ID; memcpy avoids an unaligned
        // u32 load.
        memcpy(&id, payload, sizeof(id));
        calls.push_back(
            Line("record type %u id %08X size %u digest %08X", type, id, size, Digest(payload, size)));
        return recordResult;
    }
    bool HasExtensionReader() override { return extensionReader; }
    // On success it logs how many bytes the reader actually delivered, so a test can see a short
    // read. On any other result nothing is read.
    AURESULT ReadExtensionRecord(u8 type, u32 size, CAuBankReader& reader) override {
        calls.push_back(Line("extension type %u size %u", type, size));
        if (extensionResult == AuResultSuccess) {
            std::vector<u8> payload(reader.BoundsLeft());
            u32 got = 0;
            reader.Read(payload.data(), size, got);
            calls.push_back(Line("  read %u", got));
        }
        return extensionResult;
    }

private:
    // Owns every block handed out by AllocateDataBlock; they are freed only when the sinks are
    // destroyed.
    std::vector<std::unique_ptr<u8[]>> blocks;
};

// One file in memory read like a standard stream. Counts its transfers.
class FakeStream : public AU::IAuStdStream {
public:
    // Copies the file, so later changes to FakeStreamMgr::file do not reach a stream that is
    // already open. A null log records nothing.
    FakeStream(const std::vector<u8>& file, u32 blockSize, std::vector<std::string>* log)
        : m_file(file), m_uBlockSize(blockSize), m_log(log) {}

    // Logs before deleting itself, since the log outlives the stream. The pointer must not be used
    // after Destroy.
    void Destroy() override {
        if (m_log) m_log->push_back("destroy");
        delete this;
    }
    void GetInfo(AuStreamInfo& info) override { info = AuStreamInfo{0, nullptr, m_file.size(), true}; }
    AuFileDescriptor* GetFileDescriptor() override { return nullptr; }
    AURESULT SetStreamName(const wchar_t*) override { return AuResultSuccess; }
    u32 GetBlockSize() override { return m_uBlockSize; }
    // Rejects block size 0, sizes that are not whole blocks, priority above 100, and a negative or
    // NaN deadline (!(x >= 0) is true for NaN). Each rejection returns AuResultFail with outSize 0
    // and logs nothing.
    AURESULT Read(void* buffer, u32 size, bool, u8 priority, f32 deadline, u32& outSize) override {
        outSize = 0;
        if (m_uBlockSize == 0 || size % m_uBlockSize != 0 || priority > 100 || !(deadline >= 0.0f))
            return AuResultFail;
        if (m_log)
            m_log->push_back(Line("read %llu %u priority %u", static_cast<unsigned long long>(m_uPosition),
                                  size, priority));
        // Copies min(left, size) bytes. Example: a 1000-byte file at position 896, read with size
        // 256, gives 104 bytes, sets end of file and moves to 1000. A position past the end gives
        // 0 bytes.
        const u64 left = m_uPosition < m_file.size() ? m_file.size() - m_uPosition : 0;
        outSize = static_cast<u32>(left < size ? left : size);
        if (outSize) memcpy(buffer, m_file.data() + m_uPosition, outSize);
        m_uPosition += outSize;
        // A read that ends exactly at the file's end does not set the flag; only a later read that
        // returns less than asked sets it.
        m_bEndOfFile = outSize < size;
        // Every accepted read completes at once; the status stays Idle until the first one.
        m_status = AuStmStatusCompleted;
        return AuResultSuccess;
    }
    AURESULT Write(void*, u32, bool, u8, f32, u32& outSize) override {
        outSize = 0;
        return AuResultFail;
    }
    u64 GetPosition(bool* endOfFile) override {
        if (endOfFile) *endOfFile = m_bEndOfFile;
        return m_uPosition;
    }
    // Seeks from the current position, from the end, or otherwise from 0, and refuses a negative
    // target. The target is rounded down to a block: with block 512, a target of 700 lands at 512.
    // realOffset reports the move actually made from base.
    AURESULT SetPosition(i64 moveOffset, AuMoveMethod moveMethod, i64* realOffset) override {
        const i64 base = moveMethod == AuMoveCurrent ? static_cast<i64>(m_uPosition)
                         : moveMethod == AuMoveEnd   ? static_cast<i64>(m_file.size())
                                                     : 0;
        i64 position = base + moveOffset;
        if (position < 0) return AuResultInvalidParameter;
        position -= position % m_uBlockSize;
        if (m_log) m_log->push_back(Line("seek %lld", static_cast<long long>(position)));
        m_uPosition = static_cast<u64>(position);
        if (realOffset) *realOffset = position - base;
        return AuResultSuccess;
    }
    void Cancel() override {}
    void* GetData(u32& size) override {
        size = 0;
        return nullptr;
    }
    AuStmStatus GetStatus() override { return m_status; }

private:
    // The private destructor forces callers to release the stream through Destroy.
    ~FakeStream() override = default;

    std::vector<u8> m_file;
    u32 m_uBlockSize;
    std::vector<std::string>* m_log;
    u64 m_uPosition = 0;
    bool m_bEndOfFile = false;
    AuStmStatus m_status = AuStmStatusIdle;
};

// Serves one file under every ID and name; records each open's flags. Installs itself as the
// engine's stream manager for its lifetime.
class FakeStreamMgr : public AU::IAuStreamMgr {
public:
    // Each open copies this file into its stream, so every stream sees the file as it was when it
    // was opened.
    std::vector<u8> file;
    // The block size given to each new stream; 1 makes every size and position valid.
    u32 blockSize = 1;
    // Opens of language-specific files fail with 66 (the file lies in the common folder).
    bool onlyCommon = false;
    // Every open fails with 66.
    bool missing = false;
    // Shared by the manager and every stream it opens, so opens, reads, seeks and destroys appear
    // interleaved in call order.
    std::vector<std::string> log;

    // The constructor overwrites the global manager pointer and the destructor sets it to null, so
    // an earlier manager is not restored.
    FakeStreamMgr() { AU::IAuStreamMgr::m_pStreamMgr = this; }
    ~FakeStreamMgr() override { AU::IAuStreamMgr::m_pStreamMgr = nullptr; }

    // Does nothing, because the test's scope owns this object.
    void Destroy() override {}
    void* GetStreamMgrProfile() override { return nullptr; }
    AURESULT CreateStd(u32 fileID, AuFileOpenFlags* flags, AuOpenMode openMode, AU::IAuStdStream*& stream,
                       bool syncOpen) override {
        log.push_back(Line("open id %u", fileID) + Flags(flags, openMode, syncOpen));
        return Open(flags, stream);
    }
    AURESULT CreateStd(const wchar_t* fileName, AuFileOpenFlags* flags, AuOpenMode openMode,
                       AU::IAuStdStream*& stream, bool syncOpen) override {
        std::string narrow;
        // Each wide character is narrowed by a plain cast, which keeps ASCII names readable in the
        // log.
        for (const wchar_t* c = fileName; *c; ++c)
            narrow += static_cast<char>(*c);
        log.push_back("open name " + narrow + Flags(flags, openMode, syncOpen));
        return Open(flags, stream);
    }
    // Banks are read through standard streams only.
    AURESULT CreateAuto(u32, AuFileOpenFlags*, const AuAutoStmHeuristics&, AuAutoStmBufSettings*,
                        AU::IAuAutoStream*& stream, bool) override {
        stream = nullptr;
        return AuResultFail;
    }
    AURESULT CreateAuto(const wchar_t*, AuFileOpenFlags*, const AuAutoStmHeuristics&, AuAutoStmBufSettings*,
                        AU::IAuAutoStream*& stream, bool) override {
        stream = nullptr;
        return AuResultFail;
    }
    // Files are never pinned here.
    AURESULT PinFileInCache(u32, AuFileOpenFlags*, u8) override { return AuResultFail; }
    AURESULT UnpinFileInCache(u32, u8) override { return AuResultFail; }
    AURESULT UpdateCachingPriority(u32, u8, u8) override { return AuResultFail; }
    AURESULT GetBufferStatusForPinnedFile(u32, f32& percent, bool& full) override {
        percent = 0.0f;
        full = false;
        return AuResultFail;
    }
    AURESULT CreateCaching(u32, AuFileOpenFlags*, u8, AU::IAuAutoStream*& stream) override {
        stream = nullptr;
        return AuResultFail;
    }

private:
    // Logs every open flag field, plus the mode and sync flag, so tests can assert exactly how a
    // file was opened; flags must not be null.
    static std::string Flags(const AuFileOpenFlags* flags, AuOpenMode openMode, bool syncOpen) {
        return Line(" flags {%u %u %u %p %d %d %08X} mode %u sync %d", flags->uOrigin, flags->uFileType,
                    flags->uCustomParamSize, flags->pCustomParam, flags->bIsLanguageSpecific,
                    flags->bReserved, flags->uCacheID, openMode, syncOpen);
    }
    AURESULT Open(const AuFileOpenFlags* flags, AU::IAuStdStream*& stream) {
        stream = nullptr;
        // missing is checked first, and onlyCommon refuses only opens flagged as language
        // specific. stream stays null on either refusal.
        if (missing || (onlyCommon && flags->bIsLanguageSpecific)) return AuResultFileNotFound;
        stream = new FakeStream(file, blockSize, &log);
        return AuResultSuccess;
    }
};

} // namespace banktest
