/*
 * Decodes a MIDI clip's media in place. Open checks the six-byte header and stores ticks per
 * quarter and tempo, ComputeDerived turns them into ms per tick and ticks per ms, and Rewind puts
 * the cursor on the first event. Decode is the one step that parses an event at m_uNext: it
 * follows running status, skips meta and system-exclusive payloads, restarts a looping stream and
 * ends the stream on any malformed byte. Advance and SeekMs move only through Decode, and Save and
 * Restore copy the whole cursor so that a walk from the start can be undone.
 */
#include "music/AuMidiFileReader.h"

#include <cmath>

namespace {

constexpr u8 kStatusNoteOn = 0x90;
constexpr u8 kStatusNoteOff = 0x80;
constexpr u8 kStatusControl = 0xB0;
constexpr u8 kStatusProgram = 0xC0;
constexpr u8 kStatusPressure = 0xD0;

} // namespace

// Every field the stream depends on is reset first, so a failed Open leaves the reader closed and
// ended, even if it was open on other media before.
AURESULT CAuMidiFileReader::Open(const u8* data, u32 size) noexcept {
    m_uFlags = 0;
    m_pData = nullptr;
    m_uSize = 0;
    m_bHasEvent = false;
    m_bEnded = true;
    if (!data || size < kHeaderSize) return AuResultFail;
    m_uFlags |= kHeaderRead;
    // Bytes 0-1 are a big-endian ticks per quarter and bytes 2-5 a little-endian f32 tempo copied
    // bit for bit; 0x01 0xE0, for example, gives 480 ticks.
    m_uTicksPerQuarter = static_cast<u16>((data[0] << 8) | data[1]);
    const u32 bits = u32{data[2]} | (u32{data[3]} << 8) | (u32{data[4]} << 16) | (u32{data[5]} << 24);
    __builtin_memcpy(&m_fTempo, &bits, 4);
    if (m_uTicksPerQuarter == 0) return AuResultFail;
    m_pData = data;
    m_uSize = size;
    m_uFlags |= kValid;
    ComputeDerived();
    Rewind();
    return AuResultSuccess;
}

bool CAuMidiFileReader::SetTempo(f32 bpm) noexcept {
    if (!std::isfinite(bpm) || !(bpm > 0.0f)) return false;
    m_fTempo = bpm;
    ComputeDerived();
    return true;
}

bool CAuMidiFileReader::HasUsableTempo() const noexcept {
    return std::isfinite(m_fTempo) && m_fTempo > 0.0f && std::isfinite(m_fTicksPerMs) && m_fTicksPerMs > 0.0;
}

void CAuMidiFileReader::SetLoop(bool loop) noexcept {
    m_uFlags = static_cast<u8>(loop ? (m_uFlags | kLoop) : (m_uFlags & ~kLoop));
}

// For example, 480 ticks per quarter at 120 bpm gives 57600 ticks a minute, so 1.0417 ms per tick
// and 0.96 ticks per ms; a product of 0 or less leaves ms per tick at 0.
void CAuMidiFileReader::ComputeDerived() noexcept {
    const f64 ticksPerMinute = static_cast<f64>(m_uTicksPerQuarter) * static_cast<f64>(m_fTempo);
    m_fMsPerTick = ticksPerMinute > 0.0 ? 60000.0 / ticksPerMinute : 0.0;
    m_fTicksPerMs = ticksPerMinute / 60000.0;
}

void CAuMidiFileReader::Rewind() noexcept {
    m_uNext = kHeaderSize;
    m_uRunning = 0;
    m_uEventTick = 0;
    m_uPassTicks = 0;
    m_uIndex = 0;
    m_uTarget = 0;
    m_fFraction = 0.0;
    m_bHasEvent = false;
    // On a closed reader, Rewind leaves the stream ended with no event; on an open one, Decode
    // reads the first event at once so its tick can be compared.
    m_bEnded = !IsOpen();
    if (IsOpen()) Decode();
}

// The number comes in big-endian groups of seven bits, where a set high bit means more follow:
// 0x81 0x00 gives 128. Running out of data partway returns false.
bool CAuMidiFileReader::ReadVarLen(u32& value) noexcept {
    value = 0;
    for (u32 i = 0; i < 4; ++i) {
        if (m_uNext >= m_uSize) return false;
        const u8 byte = m_pData[m_uNext++];
        value = (value << 7) | (byte & 0x7F);
        if (!(byte & 0x80)) return true;
    }
    // A fourth byte that still continues: the number is invalid.
    value = 0xFFFFFFFF;
    return false;
}

bool CAuMidiFileReader::Decode() noexcept {
    m_bHasEvent = false;
    if (m_uNext >= m_uSize) {
        // Only the true end of the data restarts a loop, and only after a pass that moved the
        // tick: a loop of no length would otherwise never let a frame's read end.
        if (!(m_uFlags & kLoop) || m_uPassTicks == 0 || m_uNext != m_uSize) {
            m_bEnded = true;
            return false;
        }
        m_uNext = kHeaderSize;
        m_uRunning = 0;
        m_uPassTicks = 0;
        if (m_uNext >= m_uSize) {
            m_bEnded = true;
            return false;
        }
    }
    // From here an event that cannot be read ends the stream for good.
    const auto invalid = [this] {
        m_bEnded = true;
        // The cursor goes one past the end so that the later m_uNext != m_uSize test fails, and
        // even a looping stream stays ended after a bad event.
        m_uNext = m_uSize + 1;
        return false;
    };
    u32 delta = 0;
    if (!ReadVarLen(delta)) return invalid();
    if (m_uNext >= m_uSize) return invalid();
    u8 status = m_pData[m_uNext];
    // A data byte in the status position reuses the last channel status; with none yet, the stream
    // is invalid.
    if (status < 0x80) {
        if (m_uRunning == 0) return invalid();
        status = m_uRunning;
    } else {
        ++m_uNext;
    }
    m_bytes[0] = status;
    m_bytes[1] = m_bytes[2] = 0;
    if (status < 0xF0) {
        const u8 kind = status & 0xF0;
        // Program change and channel pressure carry one data byte and every other channel message
        // two, checked against the bytes left before reading.
        const u32 length = kind == kStatusProgram || kind == kStatusPressure ? 1 : 2;
        if (m_uSize - m_uNext < length) return invalid();
        m_bytes[1] = m_pData[m_uNext];
        if (length == 2) m_bytes[2] = m_pData[m_uNext + 1];
        // A controller number of 0x80 or more is refused, which keeps it usable as an index into
        // 128-entry tables such as the clip's controller chase.
        if (kind == kStatusControl && m_bytes[1] >= 0x80) return invalid();
        m_uNext += length;
        m_uRunning = status;
        m_uKind = kChannel;
    } else if (status == 0xF0 || status == 0xF7 || status == 0xFF) {
        if (status == 0xFF) {
            if (m_uNext >= m_uSize) return invalid();
            ++m_uNext; // the meta type
        }
        u32 length = 0;
        if (!ReadVarLen(length) || m_uSize - m_uNext < length) return invalid();
        m_uNext += length;
        m_uKind = kOther;
    } else {
        return invalid();
    }
    // The delta of every event counts, skipped ones included, so meta events still move the tick,
    // and the pass ticks let a loop restart.
    m_uEventTick += delta;
    m_uPassTicks += delta;
    m_bHasEvent = true;
    m_bEnded = false;
    return true;
}

void CAuMidiFileReader::Advance() noexcept {
    ++m_uIndex;
    Decode();
}

AuMidiEvent CAuMidiFileReader::CurrentEvent() const noexcept {
    AuMidiEvent event;
    event.status = m_bytes[0] & 0xF0;
    event.channel = m_bytes[0] & 0x0F;
    event.note = m_bytes[1];
    event.velocity = m_bytes[2];
    if (event.status == kStatusNoteOn && event.velocity == 0) event.status = kStatusNoteOff;
    return event;
}

AURESULT CAuMidiFileReader::SeekMs(f64 ms) noexcept {
    if (!IsOpen() || !HasUsableTempo() || !(ms >= 0.0) || !std::isfinite(ms)) return AuResultFail;
    Rewind();
    const f64 ticks = ms * m_fTicksPerMs;
    // For example, 1000 ms at 0.96 ticks per ms gives target tick 960 with fraction 0. The cap
    // keeps the whole tick count exact in an f64.
    const f64 whole = ticks < 9.0e15 ? std::floor(ticks) : 9.0e15;
    m_uTarget = static_cast<u64>(whole);
    m_fFraction = ticks - whole;
    // Events below the target are passed without being emitted. After kMaxEventsPerPass of them,
    // the target is pulled back to the event reached, so later reads carry on from there.
    for (u32 passed = 0; m_bHasEvent && m_uEventTick < m_uTarget; ++passed) {
        if (passed == kMaxEventsPerPass) {
            m_uTarget = m_uEventTick;
            m_fFraction = 0.0;
            break;
        }
        Advance();
    }
    return AuResultSuccess;
}

CAuMidiFileReader::Cursor CAuMidiFileReader::Save() const noexcept {
    // The cursor holds position, ticks, target, index, running status and the current event, but
    // not the media, tempo or loop flag, which Restore leaves as they are.
    return Cursor{m_uNext,     m_uEventTick, m_uTarget,  m_uPassTicks,
                  m_fFraction, m_uIndex,     m_uRunning, {m_bytes[0], m_bytes[1], m_bytes[2]},
                  m_uKind,     m_bEnded,     m_bHasEvent};
}

void CAuMidiFileReader::Restore(const Cursor& c) noexcept {
    m_uNext = c.uNext;
    m_uEventTick = c.uEventTick;
    m_uTarget = c.uTarget;
    m_uPassTicks = c.uPassTicks;
    m_fFraction = c.fFraction;
    m_uIndex = c.uIndex;
    m_uRunning = c.uRunning;
    m_bytes[0] = c.bytes[0];
    m_bytes[1] = c.bytes[1];
    m_bytes[2] = c.bytes[2];
    m_uKind = c.uKind;
    m_bEnded = c.bEnded;
    m_bHasEvent = c.bHasEvent;
}
