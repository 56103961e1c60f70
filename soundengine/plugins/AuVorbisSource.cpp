/*
 * Two Vorbis sources share this decode path: a bank source that plays media held whole in memory
 * and a file source that streams it. Both validate the fmt chunk with ReadVorbisHeader and
 * CheckVorbisHeader, keep a copy of the seek table, take a set-up reference from VorbisSetupCache,
 * allocate channel buffers and reset the decoder before GetBuffer decodes packets into a 16-bit
 * interleaved buffer, remaps channels and fills the pipeline buffer. Seeks and virtual-off resumes
 * go through VorbisSeekTableLookup, which gives a packet offset and the samples it reaches; the
 * rest up to the target is passed to Reset as a skip for the decoder to drop. The file source
 * reads the seek table and set-up piece by piece from stream buffers, and joins packets cut by
 * buffer ends in a stitch buffer.
 */
#include "plugins/AuVorbisSource.h"

#include "voices/AuPlaybackInstance.h"

#include <AU/VorbisCodec.h>

#include <AU/MemoryMgr.h>

#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// The last byte ReadVorbisHeader reads is f[65], so a shorter fmt chunk is refused before any
// field is read.
constexpr u32 kVorbisFmtBytes = 66;
constexpr u16 kTagVorbis = 0xFFFF;

// Little-endian reads byte by byte, so the fmt fields need no alignment.
u16 U16(const u8* p) {
    return u16(p[0] | p[1] << 8);
}
u32 U32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

} // namespace

// Reads the Vorbis fields at fixed offsets of the fmt chunk after the generic wave format; the
// result is refused for a wrong tag, a channel count of 0 or above kVorbisMaxChannels, a zero
// sample rate or a zero maximum packet size.
AURESULT ReadVorbisHeader(const AuRiffChunk& fmt, AuWaveFormat& format, u32& totalSamples,
                          AuVorbisHeader& h) {
    if (fmt.uSize < kVorbisFmtBytes || !ReadWaveFormat(fmt, format)) return AuResultBadHeader;
    if (format.uTag != kTagVorbis || format.uChannels == 0 || format.uChannels > kVorbisMaxChannels ||
        format.uSampleRate == 0)
        return AuResultBadHeader;
    const u8* f = fmt.pData;
    h.uAverageBytesPerSecond = U32(f + 8);
    totalSamples = U32(f + 24);
    h.uLoopStart = U32(f + 28);
    h.uLoopEnd = U32(f + 32);
    h.uLoopStartSkip = U16(f + 36);
    h.uLoopEndTrim = U16(f + 38);
    h.uSeekTableSize = U32(f + 40);
    h.uFirstPacket = U32(f + 44);
    h.uMaxPacket = U16(f + 48);
    h.uEndTrim = U16(f + 50);
    // Field order of AuVorbisSetupParams: the ID from offset 60, the memory size from 52, then the
    // short and long block exponents.
    h.setup = {U32(f + 60), U32(f + 52), f[64], f[65]};
    // A zero maximum packet size is refused since decoding and the stitch buffer capacity are
    // sized from it.
    return h.uMaxPacket ? AuResultSuccess : AuResultBadHeader;
}

// With null data the 2-byte set-up size that follows the seek table is not checked here; the file
// source checks it once the bytes arrive.
AURESULT CheckVorbisHeader(const AuRiffChunk& fmt, const u8* data, u32 dataSize, u16 loopCount,
                           AuWaveFormat& format, u32& total, u32& loopStart, u32& loopEnd,
                           AuVorbisHeader& h) {
    const AURESULT header = ReadVorbisHeader(fmt, format, total, h);
    if (header != AuResultSuccess) return header;
    if (total == 0) return AuResultFail;
    // Every offset is checked against the data before it is used.
    if (h.uSeekTableSize > dataSize || dataSize - h.uSeekTableSize < 2 ||
        h.uFirstPacket < h.uSeekTableSize + 2 || h.uFirstPacket > dataSize)
        return AuResultBadHeader;
    // The size prefix must account exactly for the bytes between it and the first packet.
    if (data && h.uFirstPacket != h.uSeekTableSize + 2 + U16(data + h.uSeekTableSize))
        return AuResultBadHeader;
    // The byte loop fields count from the end of the seek table; both 0 mean the whole media.
    const u32 afterTable = dataSize - h.uSeekTableSize;
    const u32 firstPacket = h.uFirstPacket - h.uSeekTableSize;
    // Example: table 40, first packet 300, dataSize 1000 gives loop bytes 260 to 960, no skip at
    // the loop start and the media's end trim at its end.
    if (h.uLoopStart == 0 && h.uLoopEnd == 0) {
        h.uLoopStart = firstPacket;
        h.uLoopEnd = afterTable;
        h.uLoopStartSkip = 0;
        h.uLoopEndTrim = h.uEndTrim;
    }
    if (h.uLoopStart < firstPacket || h.uLoopEnd <= h.uLoopStart || h.uLoopEnd > afterTable)
        return AuResultFail;
    // Playing once, or with no loop end given, the sample loop ends on the last sample.
    if (loopEnd == 0 || loopCount == 1) loopEnd = total - 1;
    if (loopEnd < loopStart || loopEnd >= total) return AuResultFail;
    return AuResultSuccess;
}

// Each table step is 4 bytes: a u16 sample count and a u16 byte count. Steps are summed while the
// running sample total stays at or below t. Example: steps (1024, 500) and (1024, 400), t 1500:
// the first is taken, the second would reach 2048, so reached is 1024 and offset is tableSize +
// 500; the caller then skips 476. When even the first step overshoots t, the result is sample 0 at
// the first packet.
AURESULT VorbisSeekTableLookup(const u8* table, u32 tableSize, u32 firstPacket, u32 t, u32& reached,
                               u32& offset) noexcept {
    // Sample 0 needs no table: it is always the first packet.
    if (t == 0) {
        reached = 0;
        offset = firstPacket;
        return AuResultSuccess;
    }
    // Any other target needs at least one whole step.
    if (!table || tableSize < 4) {
        reached = 0;
        offset = 0;
        return AuResultFail;
    }
    u32 samples = 0, bytes = 0, passed = 0;
    for (u32 at = 0; at + 4 <= tableSize; at += 4, ++passed) {
        const u32 stepSamples = U16(table + at);
        if (samples + stepSamples > t) break;
        samples += stepSamples;
        bytes += U16(table + at + 2);
    }
    reached = passed ? samples : 0;
    offset = passed ? tableSize + bytes : firstPacket;
    return AuResultSuccess;
}

CAuVorbisBankSource::~CAuVorbisBankSource() {
    FreeAll();
}

// Shared by the destructor and StartStream; m_bSetupHeld makes the set-up reference released at
// most once per successful Get.
void CAuVorbisBankSource::FreeAll() noexcept {
    ReleaseBuffer();
    FreeVorbisChannels(m_state.decoder);
    if (m_pSeekTable) AU::MemoryMgr::Free(g_LEngineDefaultPoolId, m_pSeekTable);
    m_pSeekTable = nullptr;
    if (m_bSetupHeld) VorbisSetupCache::Release(m_header.setup.uSetupId);
    m_bSetupHeld = false;
    m_state.decoder.pSetup = nullptr;
}

// Every reset also returns the stage to decoding, undoing the stage 4 left by a finished pass.
void CAuVorbisBankSource::Reset(u32 skip) noexcept {
    ResetVorbisDecoder(m_state.decoder, u16(skip), Trim());
    // A pass that ended left the stage at 4: every reset decodes again.
    m_state.uStage = kVorbisStageDecoding;
}

AURESULT CAuVorbisBankSource::StartStream() noexcept {
    if (!m_pMedia) return AuResultFail;
    // Drops what an earlier start held, including its set-up reference, before new buffers and a
    // new reference are taken.
    FreeAll();
    AuRiffChunk fmt;
    const AURESULT parsed = ParseRiffHeader(m_pMedia, m_uMediaSize, fmt, &m_cues, m_uLoopStart, m_uLoopEnd,
                                            m_uDataSize, m_uDataOffset, &m_analysis, nullptr);
    if (parsed != AuResultSuccess) return parsed;
    // The whole file must be in memory, and nothing after the data.
    if (u64{m_uDataOffset} + m_uDataSize != m_uMediaSize) return AuResultFail;
    AuVorbisHeader& h = m_header;
    const AURESULT header = CheckVorbisHeader(fmt, m_pMedia + m_uDataOffset, m_uDataSize, m_uLoopCount,
                                              m_format, m_uTotalSamples, m_uLoopStart, m_uLoopEnd, h);
    if (header != AuResultSuccess) return header;
    m_uSampleRate = m_format.uSampleRate;
    m_pDataStart = m_pMedia + m_uDataOffset;
    // CheckVorbisHeader proved this equals the 2-byte prefix.
    const u32 setupSize = h.uFirstPacket - h.uSeekTableSize - 2;

    u32 mask = m_format.uChannelMask;
    // Channel count in the low bits, bit 8 set when a mask is given, the mask itself from bit 12.
    m_config = AuChannelConfig(m_format.uChannels | (mask ? 1u << 8 : 0u) | mask << 12);
    CAuPlaybackInstance::MediaFormat format;
    format.uSampleRate = m_uSampleRate;
    format.config = m_config;
    // 16 bits per sample in the low bits, bytes per frame from bit 6; stereo gives 16 | 4 << 6 =
    // 272.
    format.uBits = 16 | (u32(m_format.uChannels) * 2) << 6;
    m_pInstance->SetMediaFormat(format);

    // Stages advance as the start proceeds, so a failure leaves the stage that was reached.
    m_state = AuVorbisDecodeState{};
    m_state.config = m_config;
    m_state.uStage = kVorbisStageSeekTable;
    if (h.uSeekTableSize) {
        // Seek and VirtualOff read the table through this copy, the member the file source also
        // fills.
        m_pSeekTable = static_cast<u8*>(AU::MemoryMgr::Malloc(g_LEngineDefaultPoolId, h.uSeekTableSize));
        if (!m_pSeekTable) return AuResultNoMemory;
        std::memcpy(m_pSeekTable, m_pDataStart, h.uSeekTableSize);
    }
    m_state.uStage = kVorbisStageSetup;
    m_state.decoder.pSetup =
        VorbisSetupCache::Get(h.setup, m_format.uChannels, m_pDataStart + h.uSeekTableSize + 2, setupSize);
    // Null covers a refused packet, no memory, or a cached entry of this ID built for other
    // channels or block sizes; the flag is set only after success so FreeAll releases only held
    // references.
    if (!m_state.decoder.pSetup) return AuResultFail;
    m_bSetupHeld = true;
    // The channel buffers are sized from decoder.pSetup, so this must follow Get.
    if (InitVorbisChannels(m_state.decoder, m_format.uChannels) != 0) return AuResultFail;

    m_pNextPacket = m_pDataStart + h.uFirstPacket;
    m_uPosition = 0;
    // OnLoopComplete counts this copy down.
    m_uLoopCount = m_pInstance->LoopCount();
    // Reset at every start, seek or not: a decoder left as built would keep trim 0 and play the
    // padding of the last packet past the total.
    if (m_pInstance->SeekPending()) return Seek();
    Reset(0);
    return AuResultSuccess;
}

// The set-up reference stays held; FreeAll, from the destructor or the next StartStream, releases
// it.
void CAuVorbisBankSource::StopStream() noexcept {
    ReleaseBuffer();
    FreeVorbisChannels(m_state.decoder);
    if (m_pSeekTable) AU::MemoryMgr::Free(g_LEngineDefaultPoolId, m_pSeekTable);
    m_pSeekTable = nullptr;
    CAuSourceBase::StopStream();
}

void CAuVorbisBankSource::ReleaseBuffer() noexcept {
    if (m_state.pOutput) AU::MemoryMgr::Free(g_LEngineDefaultPoolId, m_state.pOutput);
    m_state.pOutput = nullptr;
}

// The output buffer is allocated on the first call, sized by that call's uMaxFrames, 16-byte
// aligned, and reused afterwards.
void CAuVorbisBankSource::GetBuffer(AuPipelineBuffer& buffer) noexcept {
    const u32 channels = m_format.uChannels;
    if (!m_state.pOutput)
        m_state.pOutput = static_cast<i16*>(AU::MemoryMgr::Malign(
            g_LEngineDefaultPoolId, u32(buffer.uMaxFrames) * channels * sizeof(i16), 16));
    // A null pBlock means the channel buffers were never built or were freed by StopStream.
    if (!m_state.pOutput || !m_state.decoder.pBlock) {
        buffer.uValidFrames = 0;
        buffer.eState = AuResultFail;
        return;
    }
    // Playing once, the pass runs to the end of the data; otherwise to the loop-end byte, which
    // counts from the end of the seek table.
    const u8* end = m_uLoopCount == 1 ? m_pDataStart + m_uDataSize
                                      : m_pDataStart + m_header.uSeekTableSize + m_header.uLoopEnd;
    m_state.uFramesWanted = buffer.uMaxFrames;
    // A packet pointer at or past the end offers no bytes rather than a wrapped count.
    m_state.uBytesAvailable = m_pNextPacket < end ? u32(end - m_pNextPacket) : 0;
    // Media in memory is complete, so the decoder may take the last bytes as final.
    m_state.bAllDataPresent = true;
    DecodeVorbisPackets(m_state, m_header.uMaxPacket, m_pNextPacket, m_state.pOutput);
    if (m_state.eStatus == AuResultFail) {
        buffer.uValidFrames = 0;
        buffer.eState = AuResultFail;
        return;
    }
    m_pNextPacket += m_state.uBytesConsumed;
    if (m_state.uFramesProduced == 0 && m_state.eStatus == AuResultNoMoreData) {
        // The pass ran out of packets before the position reached its end (media whose sample
        // and byte loop fields disagree): end the pass here instead of waiting for ever.
        buffer.uValidFrames = 0;
        // A looping pass restarts its sample position at the loop start before OnLoopComplete
        // rewinds the packets.
        if (Looping()) m_uPosition = m_uLoopStart;
        buffer.eState = OnLoopComplete(!Looping());
        return;
    }
    // Channels are remapped after decoding and before the frames leave the source.
    MapVorbisChannels(m_state.pOutput, m_state.uFramesProduced, m_config);
    FillBuffer(m_state.pOutput, m_state.uFramesProduced, buffer);
}

// Finite loop counts above 1 count down. When the pass does not end the media, the packets restart
// at the loop-start byte and the loop-start skip drops the frames before the loop sample.
AURESULT CAuVorbisBankSource::OnLoopComplete(bool atEnd) noexcept {
    if (m_uLoopCount > 1) --m_uLoopCount;
    if (atEnd) return AuResultNoMoreData;
    m_pNextPacket = m_pDataStart + m_header.uSeekTableSize + m_header.uLoopStart;
    Reset(m_header.uLoopStartSkip);
    return AuResultDataReady;
}

// The pending seek is cleared before any check, so a refused target does not stay pending.
AURESULT CAuVorbisBankSource::Seek() noexcept {
    const u32 target = ComputeSeekPosition();
    m_pInstance->ClearSeek();
    if (target >= m_uTotalSamples) return AuResultFail;
    u32 reached, offset;
    if (VorbisSeekTableLookup(m_pSeekTable, m_header.uSeekTableSize, m_header.uFirstPacket, target, reached,
                              offset) != AuResultSuccess)
        return AuResultFail;
    // The decoder drops the frames up to the target itself; the pitch node drops none.
    m_pInstance->SetSourceFrameOffset(0);
    m_pNextPacket = m_pDataStart + offset;
    m_uPosition = target;
    // With the table example above, a target of 1500 resumes at the step reaching 1024 and skips
    // 476 frames.
    Reset(target - reached);
    return AuResultSuccess;
}

// Behavior 2 keeps the state, 1 with seeking runs Seek, 0 restarts from the first packet; any
// other case resumes at m_uPosition through the seek table.
AURESULT CAuVorbisBankSource::VirtualOff(u32 behavior, bool useSeek) noexcept {
    if (behavior == 2) return AuResultSuccess;
    if (behavior == 1 && useSeek) return Seek();
    if (behavior == 0) {
        m_uPosition = 0;
        m_uLoopCount = m_pInstance->LoopCount();
        m_pNextPacket = m_pDataStart + m_header.uFirstPacket;
        Reset(0);
        return AuResultSuccess;
    }
    // From the elapsed time: the step that holds the position, and the rest dropped so that the
    // sound resumes exactly where it would have been.
    u32 reached, offset;
    // A nonzero position without a usable table restarts the sound from its beginning.
    if (VorbisSeekTableLookup(m_pSeekTable, m_header.uSeekTableSize, m_header.uFirstPacket, m_uPosition,
                              reached, offset) != AuResultSuccess) {
        m_uPosition = 0;
        m_pNextPacket = m_pDataStart + m_header.uFirstPacket;
        Reset(0);
        return AuResultSuccess;
    }
    m_pNextPacket = m_pDataStart + offset;
    Reset(m_uPosition - reached);
    return AuResultSuccess;
}

// Applied to the decoder directly, so the last packet of the final pass drops its padding.
void CAuVorbisBankSource::StopLooping() noexcept {
    m_state.decoder.uTrim = m_header.uEndTrim;
    CAuSourceBase::StopLooping();
}

// Pointers into the media move by their offset from the old base; the seek table copy and the
// cached set-up lie outside it.
void CAuVorbisBankSource::RelocateMedia(const u8* newBase, const u8* oldBase) noexcept {
    if (m_pNextPacket) m_pNextPacket = newBase + (m_pNextPacket - oldBase);
    if (m_pDataStart) m_pDataStart = newBase + (m_pDataStart - oldBase);
    CAuSourceBase::RelocateMedia(newBase, oldBase);
}

CAuVorbisFileSource::~CAuVorbisFileSource() {
    FreeAll();
}

// Beyond what the bank source frees, the held set-up packet copy, the stitch buffer and its
// counters are cleared.
void CAuVorbisFileSource::FreeAll() noexcept {
    ReleaseBuffer();
    FreeVorbisChannels(m_state.decoder);
    for (u8** block : {&m_pSeekTable, &m_pSetupPacket, &m_pStitch}) {
        if (*block) AU::MemoryMgr::Free(g_LEngineDefaultPoolId, *block);
        *block = nullptr;
    }
    if (m_bSetupHeld) VorbisSetupCache::Release(m_header.setup.uSetupId);
    m_bSetupHeld = false;
    m_state.decoder.pSetup = nullptr;
    m_uStitchHeld = m_uStitchRead = 0;
}

void CAuVorbisFileSource::Reset(u32 skip) noexcept {
    ResetVorbisDecoder(m_state.decoder, u16(skip), Trim());
    m_state.uStage = kVorbisStageDecoding;
}

// Reads the header bytes the stream delivered; a truncated chunk is passed on as it is, every
// other parse failure becomes a bad header.
AURESULT CAuVorbisFileSource::ParseHeader(const u8* header, u32 size) noexcept {
    AuRiffChunk fmt;
    const AURESULT parsed = ParseRiffHeader(header, size, fmt, &m_cues, m_uLoopStart, m_uLoopEnd, m_uDataSize,
                                            m_uDataOffset, &m_analysis, nullptr);
    if (parsed != AuResultSuccess) return parsed == AuResultTruncatedChunk ? parsed : AuResultBadHeader;
    // The envelope would point into a stream buffer that goes back to the stream.
    m_analysis = {};
    // Widened so that offset plus size cannot wrap past 32 bits.
    if (u64{m_uDataOffset} + m_uDataSize > UINT32_MAX) return AuResultBadHeader;
    const AURESULT checked = CheckVorbisHeader(fmt, nullptr, m_uDataSize, m_uLoopCount, m_format,
                                               m_uTotalSamples, m_uLoopStart, m_uLoopEnd, m_header);
    if (checked != AuResultSuccess) return checked;
    const u32 mask = m_format.uChannelMask;
    m_config = AuChannelConfig(m_format.uChannels | (mask ? 1u << 8 : 0u) | mask << 12);
    CAuPlaybackInstance::MediaFormat format;
    format.uSampleRate = m_format.uSampleRate;
    format.config = m_config;
    format.uBits = 16 | (u32(m_format.uChannels) * 2) << 6;
    m_pInstance->SetMediaFormat(format);
    // Absolute file offsets: data offset 80, table 40 and loop start 260 give byte 380.
    m_uLoopStartByte = m_uDataOffset + m_header.uSeekTableSize + m_header.uLoopStart;
    m_uLoopEndByte = m_uDataOffset + m_header.uSeekTableSize + m_header.uLoopEnd;
    m_uPosition = 0;
    return AuResultSuccess;
}

// Bytes per second scaled by 0.001, i.e. bytes per millisecond: 16000 gives 16.
f32 CAuVorbisFileSource::GetThroughput() const noexcept {
    return f32(f64(m_header.uAverageBytesPerSecond) * 0.001);
}

// A failed lookup falls back to sample 0 at the first packet; the result is an absolute file
// offset.
u32 CAuVorbisFileSource::FindClosestFileOffset(u32 sample, u32& reached) const noexcept {
    u32 offset;
    if (VorbisSeekTableLookup(m_pSeekTable, m_header.uSeekTableSize, m_header.uFirstPacket, sample, reached,
                              offset) != AuResultSuccess) {
        reached = 0;
        offset = m_header.uFirstPacket;
    }
    return m_uDataOffset + offset;
}

// The end of the stream is reported as data ready while the current buffer still holds bytes.
AURESULT CAuVorbisFileSource::NextStreamBuffer() noexcept {
    ClearPendingFlag();
    const AURESULT got = GetStreamBuffer();
    if (got == AuResultNoMoreData) return m_uBytesLeft ? AuResultDataReady : AuResultNoMoreData;
    return got;
}

// Resumable: the stage, m_uSeekReceived, m_uSetupCountBytes, m_uSetupSize and m_uSetupReceived
// keep the progress, so after AuResultStillBuffering the next call continues where this one
// stopped.
AURESULT CAuVorbisFileSource::ReadSetupFromStream() noexcept {
    AuVorbisHeader& h = m_header;
    while (m_state.uStage < kVorbisStageDecoding) {
        if (m_uBytesLeft == 0) {
            const AURESULT got = NextStreamBuffer();
            if (got == AuResultNoDataReady) return AuResultStillBuffering;
            // The stream ended inside the seek table or the set-up packet.
            if (got != AuResultDataReady) return AuResultFail;
            continue;
        }
        if (m_state.uStage == kVorbisStageSeekTable) {
            // Takes what is missing of the table or what the buffer holds, whichever is less; an
            // empty table moves straight to the set-up stage.
            const u32 take = h.uSeekTableSize - m_uSeekReceived < m_uBytesLeft
                                 ? h.uSeekTableSize - m_uSeekReceived
                                 : m_uBytesLeft;
            if (take) std::memcpy(m_pSeekTable + m_uSeekReceived, m_pCurrent, take);
            m_uSeekReceived += take;
            Consume(take);
            if (m_uSeekReceived == h.uSeekTableSize) m_state.uStage = kVorbisStageSetup;
            continue;
        }
        if (m_uSetupCountBytes < 2) {
            // The size prefix may straddle two stream buffers, so it is read one byte at a time,
            // low byte first.
            m_uSetupSize = u16(m_uSetupSize | *m_pCurrent << (8 * m_uSetupCountBytes++));
            Consume(1);
            if (m_uSetupCountBytes < 2) continue;
            // The prefix must agree with the first packet offset in the header, the check
            // CheckVorbisHeader skipped without data.
            if (h.uFirstPacket != h.uSeekTableSize + 2 + m_uSetupSize) return AuResultBadHeader;
            m_pSetupPacket = static_cast<u8*>(
                AU::MemoryMgr::Malloc(g_LEngineDefaultPoolId, m_uSetupSize ? m_uSetupSize : 1));
            if (!m_pSetupPacket) return AuResultNoMemory;
        }
        const u32 take = u32(m_uSetupSize - m_uSetupReceived) < m_uBytesLeft
                             ? u32(m_uSetupSize - m_uSetupReceived)
                             : m_uBytesLeft;
        if (take) std::memcpy(m_pSetupPacket + m_uSetupReceived, m_pCurrent, take);
        m_uSetupReceived = u16(m_uSetupReceived + take);
        Consume(take);
        if (m_uSetupReceived < m_uSetupSize) continue;
        // The cache parses or reuses the set-up, so the copy is freed at once whether Get
        // succeeded or not.
        m_state.decoder.pSetup =
            VorbisSetupCache::Get(h.setup, m_format.uChannels, m_pSetupPacket, m_uSetupSize);
        AU::MemoryMgr::Free(g_LEngineDefaultPoolId, m_pSetupPacket);
        m_pSetupPacket = nullptr;
        if (!m_state.decoder.pSetup) return AuResultFail;
        m_bSetupHeld = true;
        if (InitVorbisChannels(m_state.decoder, m_format.uChannels) != 0) return AuResultFail;
        m_state.uStage = kVorbisStageDecoding;
    }
    return AuResultSuccess;
}

AURESULT CAuVorbisFileSource::StartStream() noexcept {
    // StartStream may be called again while buffering; the kept stage lets each call resume the
    // set-up read.
    const bool first = !(m_uStreamFlags & kStarted);
    if (first && m_state.uStage == kVorbisStageHeader) {
        const AURESULT started = CAuStreamedSourceBase::StartStream();
        // Until the base has parsed the header and started, its result is returned unchanged.
        if (!(m_uStreamFlags & kStarted)) return started;
        m_state = AuVorbisDecodeState{};
        m_state.config = m_config;
        m_state.uStage = kVorbisStageSeekTable;
        if (m_header.uSeekTableSize) {
            m_pSeekTable =
                static_cast<u8*>(AU::MemoryMgr::Malloc(g_LEngineDefaultPoolId, m_header.uSeekTableSize));
            if (!m_pSeekTable) return AuResultNoMemory;
        }
    }
    if (m_state.uStage < kVorbisStageDecoding) {
        const AURESULT read = ReadSetupFromStream();
        if (read != AuResultSuccess) return read;
        // Reset at every start, seek or not: the trim of the last packet applies from the first pass.
        if (m_pInstance->SeekPending()) {
            const AURESULT sought = Seek();
            if (sought != AuResultSuccess) return sought;
        } else {
            Reset(0);
        }
    }
    return CAuStreamedSourceBase::StartStream();
}

AURESULT CAuVorbisFileSource::Seek() noexcept {
    // The pending seek stays on the instance, and StartStream runs Seek once the set-up is read.
    if (m_state.uStage < kVorbisStageDecoding) {
        // Before the seek table is read the seek waits: the stream reads the data from its start
        // and the seek is made once the set-up is in.
        ClearPendingFlag();
        return SetStreamPosition(m_uDataOffset);
    }
    const u32 wanted = ComputeSeekPosition();
    ClearPendingFlag();
    DropPartial();
    m_pInstance->ClearSeek();
    if (wanted >= m_uTotalSamples) return AuResultFail;
    u32 reached, offset;
    if (VorbisSeekTableLookup(m_pSeekTable, m_header.uSeekTableSize, m_header.uFirstPacket, wanted, reached,
                              offset) != AuResultSuccess)
        return AuResultFail;
    // After a seek the stream is in its first pass again.
    m_uLoopsCompleted = 0;
    ApplyHeuristics();
    if (SetStreamPosition(m_uDataOffset + offset) != AuResultSuccess) return AuResultFail;
    // The decoder drops the frames up to the target itself; the pitch node drops none.
    m_pInstance->SetSourceFrameOffset(0);
    m_uPosition = wanted;
    Reset(wanted - reached);
    return AuResultSuccess;
}

// For behavior 0, and 1 without seeking, the base places the stream at a step and stores the
// frames still to drop as the source frame offset; they move into the decoder's skip and the
// position.
AURESULT CAuVorbisFileSource::VirtualOff(u32 behavior, bool useSeek) noexcept {
    const AURESULT result = CAuStreamedSourceBase::VirtualOff(behavior, useSeek);
    if (behavior == 0 || (behavior == 1 && !useSeek)) {
        // The base placed the stream at the step that holds the position and left the rest to
        // drop: the decoder drops it.
        const u32 skip = m_pInstance->SourceFrameOffset();
        m_pInstance->SetSourceFrameOffset(0);
        m_uPosition += skip;
        Reset(skip);
    }
    return result;
}

void CAuVorbisFileSource::StopLooping() noexcept {
    // Only in the first pass: once the stream has moved to the next pass the decoder's current
    // trim stays.
    if (m_uLoopsCompleted == 0) m_state.decoder.uTrim = m_header.uEndTrim;
    CAuStreamedSourceBase::StopLooping();
}

// The base has already repositioned the stream, so only the decoder restarts, dropping the
// loop-start skip.
AURESULT CAuVorbisFileSource::OnLoopComplete(bool atEnd) noexcept {
    const AURESULT result = CAuStreamedSourceBase::OnLoopComplete(atEnd);
    if (atEnd) return result;
    // The stream is already at the loop start.
    Reset(m_header.uLoopStartSkip);
    return AuResultDataReady;
}

void CAuVorbisFileSource::StopStream() noexcept {
    ReleaseBuffer();
    FreeVorbisChannels(m_state.decoder);
    for (u8** block : {&m_pSeekTable, &m_pSetupPacket, &m_pStitch}) {
        if (*block) AU::MemoryMgr::Free(g_LEngineDefaultPoolId, *block);
        *block = nullptr;
    }
    m_uStitchHeld = m_uStitchRead = 0;
    CAuStreamedSourceBase::StopStream();
}

void CAuVorbisFileSource::ReleaseBuffer() noexcept {
    if (m_state.pOutput) AU::MemoryMgr::Free(g_LEngineDefaultPoolId, m_state.pOutput);
    m_state.pOutput = nullptr;
}

// Feeds one span of bytes; the frames produced, bytes consumed and status come back in m_state.
void CAuVorbisFileSource::Decode(const u8* data, u32 size, bool allPresent) noexcept {
    m_state.uBytesAvailable = size;
    m_state.bAllDataPresent = allPresent;
    DecodeVorbisPackets(m_state, m_header.uMaxPacket, data, m_state.pOutput);
}

void CAuVorbisFileSource::GetBuffer(AuPipelineBuffer& buffer) noexcept {
    const auto fail = [&buffer] {
        buffer.uValidFrames = 0;
        buffer.eState = AuResultFail;
    };
    // Anything but data ready, such as buffering, is passed on with no frames.
    const AURESULT status = UpdateBufferingStatus();
    if (status != AuResultDataReady) {
        buffer.uValidFrames = 0;
        buffer.eState = status;
        return;
    }
    const u32 channels = m_format.uChannels;
    if (!m_state.pOutput)
        m_state.pOutput = static_cast<i16*>(AU::MemoryMgr::Malign(
            g_LEngineDefaultPoolId, u32(buffer.uMaxFrames) * channels * sizeof(i16), 16));
    if (!m_state.pOutput || !m_state.decoder.pBlock) return fail();
    // Stitch buffer capacity: with a maximum packet of 1000 bytes it holds 2004.
    const u32 capacity = 2 * (u32(m_header.uMaxPacket) + 2);
    m_state.uFramesWanted = buffer.uMaxFrames;
    // Each pass decodes held stitch bytes first, then the current stream buffer, then flushes the
    // decoder at the end of a pass, and otherwise fetches the next stream buffer.
    for (;;) {
        // The pass's bytes end with what is in hand once the stream reached the end of the file
        // or went on to the next pass.
        const bool passEnds = EndOfFile() || m_uLoopsCompleted > 0;
        if (m_uStitchHeld > m_uStitchRead) {
            // The stitch bytes are final only when the pass ends and the stream buffer is empty.
            Decode(m_pStitch + m_uStitchRead, m_uStitchHeld - m_uStitchRead, passEnds && m_uBytesLeft == 0);
            m_uStitchRead += m_state.uBytesConsumed;
            // Frames or any status other than needing more data end the loop.
            if (m_state.uFramesProduced || m_state.eStatus != AuResultNoDataReady) break;
            // A packet still cut: more bytes behind the held ones.
            if (m_uBytesLeft) {
                const u32 unread = m_uStitchHeld - m_uStitchRead;
                // Unread bytes move to the front and the stitch buffer is topped up from the
                // stream buffer.
                std::memmove(m_pStitch, m_pStitch + m_uStitchRead, unread);
                const u32 take = capacity - unread < m_uBytesLeft ? capacity - unread : m_uBytesLeft;
                std::memcpy(m_pStitch + unread, m_pCurrent, take);
                m_uStitchRead = 0;
                m_uStitchHeld = unread + take;
                Consume(take);
                continue;
            }
            if (passEnds) break;
        } else if (m_uBytesLeft) {
            Decode(m_pCurrent, m_uBytesLeft, passEnds);
            Consume(m_state.uBytesConsumed);
            if (m_state.uFramesProduced || m_state.eStatus != AuResultNoDataReady) break;
            // Everything consumed without frames: the next iteration fetches another buffer.
            if (!m_uBytesLeft) continue;
            // The next packet is cut by the end of this buffer: its bytes go to the stitch buffer.
            if (!m_pStitch)
                m_pStitch = static_cast<u8*>(AU::MemoryMgr::Malloc(g_LEngineDefaultPoolId, capacity));
            // A cut packet longer than the capacity cannot be stitched and fails the buffer.
            if (!m_pStitch || m_uBytesLeft > capacity) return fail();
            std::memcpy(m_pStitch, m_pCurrent, m_uBytesLeft);
            m_uStitchRead = 0;
            m_uStitchHeld = m_uBytesLeft;
            Consume(m_uBytesLeft);
            continue;
        } else if (passEnds || m_state.uStage == kVorbisStageLastDecoded) {
            // Nothing more comes for this pass: what the decoder holds is all.
            Decode(nullptr, 0, true);
            break;
        }
        if (m_uBytesLeft == 0 && !passEnds) {
            const AURESULT got = NextStreamBuffer();
            // With nothing ready yet an empty buffer goes out through FillBuffer.
            if (got == AuResultNoDataReady) return FillBuffer(nullptr, 0, buffer);
            // The end of the stream is accepted and the loop continues.
            if (got != AuResultDataReady && got != AuResultNoMoreData) return fail();
        }
    }
    if (m_state.eStatus == AuResultFail) return fail();
    // No frames once the loop ended means the pass is exhausted.
    if (m_state.uFramesProduced == 0) {
        // The pass ran out of packets before the position reached its end (media whose sample
        // and byte loop fields disagree): end the pass here instead of waiting for ever.
        buffer.uValidFrames = 0;
        if (Looping()) m_uPosition = m_uLoopStart;
        buffer.eState = OnLoopComplete(!Looping());
        return;
    }
    MapVorbisChannels(m_state.pOutput, m_state.uFramesProduced, m_config);
    FillBuffer(m_state.pOutput, m_state.uFramesProduced, buffer);
}

namespace {

// The codec table hands sources out as its opaque codec type; the source factory takes them back
// as the sources they are and destroys them with AuDestroySource.
template <class T, class... Args> AU::IAuSoftwareCodec* Build(Args... args) {
    // Sources live in 16-byte aligned engine memory; null when none is left.
    void* block = AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, sizeof(T), 16);
    if (!block) return nullptr;
    CAuSourceBase* source = new (block) T(args...);
    return reinterpret_cast<AU::IAuSoftwareCodec*>(source);
}

} // namespace

AU::IAuSoftwareCodec* CreateVorbisFileSource(void* playbackInstance) {
    return Build<CAuVorbisFileSource>(static_cast<CAuPlaybackInstance*>(playbackInstance));
}

// The bank source plays the media the instance already holds, so it takes its data and size at
// construction.
AU::IAuSoftwareCodec* CreateVorbisBankSource(void* playbackInstance) {
    auto* instance = static_cast<CAuPlaybackInstance*>(playbackInstance);
    const AuSourceMedia& media = instance->GetSourceMedia();
    return Build<CAuVorbisBankSource>(instance, media.pData, media.uSize);
}
