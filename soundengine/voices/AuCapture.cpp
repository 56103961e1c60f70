/*
 * Writes captured output as a RIFF WAVE file. CAuWavFileWriter builds the 46-byte header with both
 * size fields at 0xFFFFFFFF, opens the file through a CAuCaptureFileWriter over a stream-manager
 * standard stream, and counts each frame's bytes once the stream accepts them. Markers are kept in
 * memory with their sample-frame positions. Stop appends them as a "cue " chunk and a LIST "adtl"
 * chunk after the data, then seeks back and rewrites the header with the real sizes. AuCaptureName
 * keeps a capture file name with one inserted character that each further device bumps.
 */
#include "voices/AuCapture.h"

#include <AU/IAuStreamMgr.h>
#include <AU/MemoryMgr.h>

#include <cstring>
#include <cwchar>
#include <new>

namespace {

// Little-endian, as RIFF requires, whatever the host order; PutU32 does the same over four bytes.
void PutU16(u8* at, u16 value) {
    at[0] = static_cast<u8>(value);
    at[1] = static_cast<u8>(value >> 8);
}

void PutU32(u8* at, u32 value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<u8>(value >> (8 * i));
}

// Copies exactly four bytes and no terminator, so a tag never spills into the next field.
void PutTag(u8* at, const char* tag) {
    memcpy(at, tag, 4);
}

// Joins both strings into one new default-pool block with no separator: "ab" and "cd" give "abcd",
// and a null second gives a copy of the first. Null when the pool is exhausted.
char* CopyText(const char* first, const char* second) {
    const size_t a = strlen(first);
    const size_t b = second ? strlen(second) : 0;
    char* text = static_cast<char*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, static_cast<u32>(a + b + 1)));
    if (!text) return nullptr;
    memcpy(text, first, a);
    if (b) memcpy(text + a, second, b);
    text[a + b] = '\0';
    return text;
}

} // namespace

CAuCaptureFileWriter* CAuCaptureFileWriter::Create() {
    void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuCaptureFileWriter));
    return block ? new (block) CAuCaptureFileWriter() : nullptr;
}

void CAuCaptureFileWriter::Destroy() {
    if (m_pStream) m_pStream->Destroy();
    m_pStream = nullptr;
    this->~CAuCaptureFileWriter();
    AU::MemoryMgr::Free(g_DefaultPoolId, this);
}

// m_pStream is set only after the header is written, so a failure leaves the writer closed and a
// later call can try again.
AURESULT CAuCaptureFileWriter::StartCapture(const wchar_t* fileName, const u8* header) {
    if (m_pStream) return AuResultSuccess;
    AU::IAuStreamMgr* streamMgr = AU::IAuStreamMgr::m_pStreamMgr;
    if (!streamMgr) return AuResultFail;
    AuFileOpenFlags flags{};
    flags.uOrigin = AU_FILE_ORIGIN_ENGINE;
    flags.uFileType = 1;
    flags.uCacheID = AU_NO_CACHE_ID;
    AU::IAuStdStream* stream = nullptr;
    AURESULT result = streamMgr->CreateStd(fileName, &flags, AuOpenModeWriteOverwrite, stream, true);
    if (result != AuResultSuccess) return result;
    u32 written = 0;
    result = stream->Write(const_cast<u8*>(header), AU_WAV_HEADER_SIZE, true, 100, 0.0f, written);
    if (result != AuResultSuccess) {
        stream->Destroy();
        return result;
    }
    m_pStream = stream;
    return AuResultSuccess;
}

AURESULT CAuCaptureFileWriter::StopCapture(const u8* header) {
    if (!m_pStream) return AuResultFail;
    // The header goes back over the first 46 bytes. The stream is destroyed whatever the seek or
    // write returned, so the writer is always closed afterwards, and the first failure is
    // returned.
    AURESULT result = m_pStream->SetPosition(0, AuMoveBegin, nullptr);
    if (result == AuResultSuccess) {
        u32 written = 0;
        result = m_pStream->Write(const_cast<u8*>(header), AU_WAV_HEADER_SIZE, true, 100, 0.0f, written);
    }
    m_pStream->Destroy();
    m_pStream = nullptr;
    return result;
}

AURESULT CAuCaptureFileWriter::PassSampleData(const void* data, u32 size) {
    if (!m_pStream) return AuResultFail;
    u32 written = 0;
    return m_pStream->Write(const_cast<void*>(data), size, true, 0, 0.0f, written);
}

CAuWavFileWriter* CAuWavFileWriter::Create(const wchar_t* fileName, u16 channels, u32 sampleRate) {
    CAuCaptureFileWriter* file = CAuCaptureFileWriter::Create();
    if (!file) return nullptr;
    void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuWavFileWriter));
    if (!block) {
        file->Destroy();
        return nullptr;
    }
    CAuWavFileWriter* writer = new (block) CAuWavFileWriter();
    // Two bytes per channel for 16-bit samples: stereo gives 4.
    writer->m_uBlockAlign = static_cast<u16>(channels * 16 / 8);
    u8* h = writer->m_header;
    // Layout: RIFF size at 4; an 18-byte fmt chunk (16 for PCM plus a zero extension size at 36)
    // with format tag 1; the data chunk's size at 42; 46 bytes in all. At 48000 Hz stereo the byte
    // rate at 28 is 4 * 48000 = 192000.
    PutTag(h + 0, "RIFF");
    PutTag(h + 8, "WAVE");
    PutTag(h + 12, "fmt ");
    PutU32(h + 16, 18);
    PutU16(h + 20, 1);
    PutU16(h + 22, channels);
    PutU32(h + 24, sampleRate);
    PutU32(h + 28, writer->m_uBlockAlign * sampleRate);
    PutU16(h + 32, writer->m_uBlockAlign);
    PutU16(h + 34, 16);
    PutU16(h + 36, 0);
    PutTag(h + 38, "data");
    writer->SetHeaderSizes(0xFFFFFFFFu, 0xFFFFFFFFu);
    // The writer has no markers yet, so Free only releases its block.
    if (file->StartCapture(fileName, h) != AuResultSuccess) {
        file->Destroy();
        writer->Free();
        return nullptr;
    }
    writer->m_pFile = file;
    return writer;
}

void CAuWavFileWriter::SetHeaderSizes(u32 riffSize, u32 dataSize) {
    PutU32(m_header + 4, riffSize);
    PutU32(m_header + 42, dataSize);
}

AURESULT CAuWavFileWriter::AddMarker(const char* text) {
    if (!m_pFile || !m_pFile->IsOpen()) return AuResultFail;
    // Frames so far, taken from the accepted byte count: 19200 bytes of stereo are 4800 frames.
    const u32 position = m_uBlockAlign ? m_uDataBytes / m_uBlockAlign : 0;
    // A second cue point at the same frame is avoided: the text is joined onto the last label
    // instead.
    if (m_markers.Count() && m_markers[m_markers.Count() - 1].uPosition == position) {
        AuCaptureMarker& last = m_markers[m_markers.Count() - 1];
        char* joined = CopyText(last.pLabel, text);
        if (!joined) return AuResultNoMemory;
        AU::MemoryMgr::Free(g_DefaultPoolId, last.pLabel);
        last.pLabel = joined;
        return AuResultSuccess;
    }
    char* label = CopyText(text, nullptr);
    if (!label) return AuResultNoMemory;
    // The id is raised only after the marker is stored, so ids run 1, 2, 3 without gaps even after
    // a failed add.
    if (!m_markers.AddLast({m_uLastMarkerId + 1, position, label})) {
        AU::MemoryMgr::Free(g_DefaultPoolId, label);
        return AuResultNoMemory;
    }
    ++m_uLastMarkerId;
    return AuResultSuccess;
}

AURESULT CAuWavFileWriter::WriteFrame(const void* data, u32 size) {
    const AURESULT result = m_pFile->PassSampleData(data, size);
    // Only accepted bytes count, so marker positions and the final data size match what the file
    // holds.
    if (result == AuResultSuccess) m_uDataBytes += size;
    return result;
}

AURESULT CAuWavFileWriter::WriteMarkerChunks(u32& chunkBytes) {
    // The size comes first so one block holds both chunks. It is 12 bytes of cue header, 24 per
    // cue point, 12 of LIST header, and for each label 12 bytes of tag, size and id plus the text
    // with its terminator, padded to even. One marker "ab" gives 24 + 24 + (12 + 3 + 1) = 64.
    const u32 count = m_markers.Count();
    u32 labelBytes = 0;
    for (const AuCaptureMarker& marker : m_markers) {
        const u32 length = static_cast<u32>(strlen(marker.pLabel)) + 1;
        labelBytes += 12 + length + (length & 1);
    }
    chunkBytes = 24 + 24 * count + labelBytes;
    u8* chunks = static_cast<u8*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, chunkBytes));
    if (!chunks) return AuResultNoMemory;
    u8* at = chunks;
    PutTag(at, "cue ");
    // The cue size covers the count field and the points, not the tag and the size itself.
    PutU32(at + 4, count * 24 + 4);
    PutU32(at + 8, count);
    at += 12;
    for (const AuCaptureMarker& marker : m_markers) {
        PutU32(at, marker.uIdentifier);
        PutU32(at + 4, marker.uPosition);
        // Each point refers to the data chunk from its start, with the frame position as its
        // sample offset.
        PutTag(at + 8, "data");
        PutU32(at + 12, 0);
        PutU32(at + 16, 0);
        PutU32(at + 20, marker.uPosition);
        at += 24;
    }
    PutTag(at, "LIST");
    PutU32(at + 4, 4 + labelBytes);
    PutTag(at + 8, "adtl");
    at += 12;
    for (const AuCaptureMarker& marker : m_markers) {
        const u32 length = static_cast<u32>(strlen(marker.pLabel)) + 1;
        PutTag(at, "labl");
        // The labl size covers the id and the terminated text but not the pad byte, which RIFF
        // leaves out of chunk sizes.
        PutU32(at + 4, length + 4);
        PutU32(at + 8, marker.uIdentifier);
        memcpy(at + 12, marker.pLabel, length);
        at += 12 + length;
        if (length & 1) *at++ = 0;
    }
    // Sent down the sample path, so the chunks land right after the data chunk.
    const AURESULT result = m_pFile->PassSampleData(chunks, chunkBytes);
    AU::MemoryMgr::Free(g_DefaultPoolId, chunks);
    return result;
}

AURESULT CAuWavFileWriter::Stop() {
    AURESULT result = AuResultSuccess;
    if (m_pFile) {
        u32 chunkBytes = 0;
        if (m_markers.Count()) {
            result = WriteMarkerChunks(chunkBytes);
            // A failed marker write adds nothing to the RIFF size, though its failure is still
            // returned.
            if (result != AuResultSuccess) chunkBytes = 0;
        }
        // 38 is the 46 header bytes less the RIFF tag and size: 192000 data bytes without markers
        // give 192038.
        SetHeaderSizes(38 + m_uDataBytes + chunkBytes, m_uDataBytes);
        const AURESULT stopped = m_pFile->StopCapture(m_header);
        // The first failure wins. The file and the writer are released in every case, so the
        // pointer is dead after Stop.
        if (result == AuResultSuccess) result = stopped;
        m_pFile->Destroy();
        m_pFile = nullptr;
    }
    Free();
    return result;
}

void CAuWavFileWriter::Free() {
    // Each label is its own default-pool block that the markers only point to.
    for (AuCaptureMarker& marker : m_markers)
        AU::MemoryMgr::Free(g_DefaultPoolId, marker.pLabel);
    this->~CAuWavFileWriter();
    AU::MemoryMgr::Free(g_DefaultPoolId, this);
}

bool AuCaptureName::Make(const wchar_t* given) {
    const size_t length = wcslen(given);
    // length + 2 leaves room for the inserted character and the terminator.
    pName = static_cast<wchar_t*>(
        AU::MemoryMgr::Malloc(g_DefaultPoolId, static_cast<u32>((length + 2) * sizeof(wchar_t))));
    if (!pName) return false;
    size_t dot = 0;
    // Searches from the last character down to index 1, so a leading dot as in ".wav" is not
    // taken. dot then stays 0 and the character goes in front: "out.wav" gives "out0.wav", and
    // "capture" gives "0capture".
    for (size_t i = length; i-- > 1;)
        if (given[i] == L'.') {
            dot = i;
            break;
        }
    wmemcpy(pName, given, dot);
    pName[dot] = L'0';
    // Copies the rest from the dot on, terminator included.
    wmemcpy(pName + dot + 1, given + dot, length - dot + 1);
    uDigitPos = static_cast<u32>(dot);
    return true;
}

const wchar_t* AuCaptureName::Next() {
    // Raises the character code in place and returns the same buffer: "out0.wav" becomes
    // "out1.wav".
    ++pName[uDigitPos];
    return pName;
}

bool AuCaptureName::Given(wchar_t* out, u32 capacity) const {
    if (!pName) return false;
    const size_t length = wcslen(pName);
    // With the digit, pName's length equals the given name's length plus its terminator, so
    // capacity counts the terminator: "out0.wav" needs 8.
    if (length > capacity) return false;
    wmemcpy(out, pName, uDigitPos);
    // Skips the digit and copies the rest, terminator included.
    wmemcpy(out + uDigitPos, pName + uDigitPos + 1, length - uDigitPos);
    return true;
}

void AuCaptureName::Free() {
    if (pName) AU::MemoryMgr::Free(g_DefaultPoolId, pName);
    pName = nullptr;
    uDigitPos = 0;
}
