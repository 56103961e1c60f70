/*
 * Keeps one source's description: its IDs, file location, size, flag bits, and a data pointer that
 * is either lent media or a name the description copied and owns. The setters start from Term, so
 * an owned name is freed before fields are replaced, and Clone copies an owned name so each copy
 * frees its own. Media comes from the pointer when it is set, and otherwise from the global bank
 * manager by source ID, through the paired Get/Release and Prepare/Unprepare calls. LoadSource
 * parses a bank's source record from a cursor, and ApplyTo turns the record into a description.
 */
#include "hierarchy/AuSourceInfo.h"

#include "banks/AuBankMgr.h"
#include "core/AuLog.h"

#include <AU/MemoryMgr.h>

#include <cstring>
#include <cwchar>
#include <new>

void AuSourceInfo::Init() {
    // Unlike Term, Init frees nothing, resets pluginID and clears every flag bit.
    sourceID = 0;
    fileID = 0xFFFFFFFF;
    fileOffset = 0;
    inMemorySize = 0;
    flags = 0;
    pData = nullptr;
    pluginID = 0xFFFFFFFF;
}

void AuSourceInfo::Term() {
    // Only a name the description copied is its own; media data is lent.
    if ((flags & AU_SOURCE_OWNED_NAME) && pData) AU::MemoryMgr::Free(g_DefaultPoolId, pData);
    // Term keeps pluginID and clears only the AU_SOURCE_FLAG_BITS part of flags.
    sourceID = 0;
    fileID = 0xFFFFFFFF;
    fileOffset = 0;
    inMemorySize = 0;
    flags &= ~AU_SOURCE_FLAG_BITS;
    pData = nullptr;
}

namespace {

wchar_t* CopyName(const wchar_t* name) {
    // The size counts the terminator; the check keeps it within the u32 that Malloc takes, and a
    // name too long for that gives null, as a failed allocation does.
    const size_t bytes = (wcslen(name) + 1) * sizeof(wchar_t);
    if (bytes > UINT32_MAX) return nullptr;
    auto* copy = static_cast<wchar_t*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, static_cast<u32>(bytes)));
    if (copy) memcpy(copy, name, bytes);
    return copy;
}

} // namespace

AuSourceInfo* AuSourceInfo::Clone() const {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuSourceInfo));
    if (!memory) return nullptr;
    auto* clone = new (memory) AuSourceInfo();
    clone->sourceID = sourceID;
    clone->fileID = fileID;
    clone->fileOffset = fileOffset;
    clone->inMemorySize = inMemorySize;
    clone->flags = flags;
    clone->pluginID = pluginID;
    clone->pData = pData;
    // An owned name gets its own copy, while lent data is shared by both descriptions.
    if ((flags & AU_SOURCE_OWNED_NAME) && pData) {
        clone->pData = CopyName(static_cast<const wchar_t*>(pData));
        if (!clone->pData) {
            Destroy(clone);
            return nullptr;
        }
    }
    return clone;
}

void AuSourceInfo::Destroy(AuSourceInfo* info) {
    if (!info) return;
    info->~AuSourceInfo();
    AU::MemoryMgr::Free(g_DefaultPoolId, info);
}

void AuSourceInfo::SetSourceID(u32 id) {
    Term();
    sourceID = id;
    fileID = 0xFFFFFFFF;
    pluginID = 0xFFFFFFFF;
    fileOffset = 0;
    inMemorySize = 0;
    // The storage field becomes ID-only and the other AU_SOURCE_FLAG_BITS are cleared; bits
    // outside that mask survive.
    flags = (flags & ~AU_SOURCE_FLAG_BITS) | (AuSourceStorage_IDOnly << AU_SOURCE_STORAGE_SHIFT);
}

void AuSourceInfo::SetFields(u32 plugin, u32 source, u32 file, u32 offset, u32 size, u32 flagBits) {
    Term();
    pluginID = plugin;
    sourceID = source;
    fileID = file;
    fileOffset = offset;
    inMemorySize = size;
    // flags is replaced outright, so earlier bits outside flagBits are lost, unlike in
    // SetSourceID.
    flags = flagBits | AU_SOURCE_SET_EXPLICITLY;
    pData = nullptr;
}

void AuSourceInfo::SetWithData(u32 plugin, void* data, u32 source, u32 file, u32 offset, u32 size,
                               u32 flagBits) {
    SetFields(plugin, source, file, offset, size, flagBits);
    // Term frees this pointer only if flagBits carried AU_SOURCE_OWNED_NAME.
    pData = data;
}

void AuSourceInfo::SetFromFileName(u32 source, u32 plugin, const wchar_t* name, u32 file, bool flagA,
                                   bool flagB) {
    Term();
    pData = name ? CopyName(name) : nullptr;
    sourceID = source;
    pluginID = plugin;
    fileID = file;
    fileOffset = 0;
    inMemorySize = 0;
    constexpr u32 kCleared = 0x1 | 0x2 | AU_SOURCE_STORAGE_MASK | AU_SOURCE_EXTERNAL | AU_SOURCE_RECORD_BIT1 |
                             AU_SOURCE_RECORD_BIT3;
    flags &= ~kCleared;
    // Storage kind 1 (bit 2), set explicitly, owned name.
    flags |= (AuSourceStorage_Streamed << AU_SOURCE_STORAGE_SHIFT) | AU_SOURCE_SET_EXPLICITLY |
             AU_SOURCE_OWNED_NAME;
    if (flagA) flags |= AU_SOURCE_RECORD_BIT1;
    if (flagB) flags |= AU_SOURCE_EXTERNAL;
}

const u8* AuSourceInfo::GetMedia(u32& outSize, AuMediaHolder*& outHolder) const noexcept {
    outHolder = nullptr;
    // Data in place is returned with inMemorySize and no holder; otherwise the bank manager looks
    // the media up, and without a bank manager the result is null with size 0.
    if (pData) {
        outSize = inMemorySize;
        return static_cast<const u8*>(pData);
    }
    outSize = 0;
    return g_pBankMgr ? g_pBankMgr->GetMedia(sourceID, outSize, outHolder) : nullptr;
}

void AuSourceInfo::ReleaseMedia(AuMediaHolder* holder) const noexcept {
    // This mirrors GetMedia: media in place was never taken from the bank manager, so nothing is
    // released.
    if (pData || !g_pBankMgr) return;
    g_pBankMgr->ReleaseMedia(sourceID);
    g_pBankMgr->ReleaseHolder(holder);
}

AURESULT AuSourceInfo::PrepareMedia() const {
    // There is nothing to load when the size is zero or the data is already in place, and both
    // cases succeed.
    if (inMemorySize == 0 || pData) return AuResultSuccess;
    if (!g_pBankMgr) return AuResultFail;
    const CAuBankMgr::MediaLoad load{
        sourceID, fileID, fileOffset, inMemorySize, flags & AU_SOURCE_LANGUAGE_SPECIFIC, nullptr, pluginID};
    return g_pBankMgr->LoadMedia(load);
}

void AuSourceInfo::UnprepareMedia() const {
    if (inMemorySize != 0 && !pData && g_pBankMgr) g_pBankMgr->UnloadMedia(sourceID);
}

u32 AuBankSourceRecord::SourceFlags() const {
    u32 result = 0;
    if (bits & 1) result |= AU_SOURCE_LANGUAGE_SPECIFIC;
    if (streamType == 1) result |= AU_SOURCE_STREAM_TYPE_1;
    if (bits & 2) result |= AU_SOURCE_RECORD_BIT1;
    if (bits & 8) result |= AU_SOURCE_RECORD_BIT3;
    // Stream type 0 is in-memory storage; any other value becomes streamed.
    const u32 kind = streamType == 0 ? AuSourceStorage_InMemory : AuSourceStorage_Streamed;
    return result | kind << AU_SOURCE_STORAGE_SHIFT;
}

void AuBankSourceRecord::ApplyTo(AuSourceInfo& info) const {
    // A record with a parameter block keeps only its source ID; otherwise every field and the
    // derived flags are copied.
    if (HasParamBlock())
        info.SetSourceID(sourceID);
    else
        info.SetFields(pluginID, sourceID, fileID, fileOffset, inMemorySize, SourceFlags());
}

AURESULT CAuBankMgr::LoadSource(AuRecordCursor& cursor, AuBankSourceRecord& out) {
    if (!cursor.Read(out.pluginID) || !cursor.Read(out.streamType)) return AuResultBadHeader;
    // The low four bits of the plug-in ID must be 0, 1, 2 or 5; for example, 0x00640002 has type 2
    // and passes, while 0x00640003 fails.
    const u32 kind = out.pluginID & 0xF;
    if (kind != 0 && kind != 1 && kind != 2 && kind != 5) {
        AuLog(AuLogLevel::Error, "bank: source plug-in %08X has the unknown type %u", out.pluginID, kind);
        return AuResultFail;
    }
    if (out.streamType > 2) {
        AuLog(AuLogLevel::Error, "bank: source stream type %u unknown", out.streamType);
        return AuResultFail;
    }
    // A stream type of 2 has no file offset in the record, so the offset stays 0 and the record is
    // four bytes shorter.
    out.fileOffset = 0;
    if (!cursor.Read(out.sourceID) || !cursor.Read(out.fileID)) return AuResultBadHeader;
    if (out.streamType != 2 && !cursor.Read(out.fileOffset)) return AuResultBadHeader;
    if (!cursor.Read(out.inMemorySize) || !cursor.Read(out.bits)) return AuResultBadHeader;
    out.pParams = nullptr;
    out.paramSize = 0;
    if (out.HasParamBlock()) {
        if (!cursor.Read(out.paramSize)) return AuResultBadHeader;
        // pParams points into the payload itself and stays valid only as long as the payload does.
        out.pParams = cursor.Take(out.paramSize);
        if (!out.pParams) {
            AuLog(AuLogLevel::Error, "bank: source %u: parameter block of %u bytes past the record",
                  out.sourceID, out.paramSize);
            return AuResultBadHeader;
        }
    }
    return AuResultSuccess;
}
