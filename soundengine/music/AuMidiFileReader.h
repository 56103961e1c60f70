// The reader of a MIDI clip's media: a header of u16 ticks per quarter (big-endian) and an f32
// tempo, then one stream of {variable-length delta, event}. The clip asks it, frame by frame,
// for the channel messages whose ticks the music has passed. It only reads the media it is given
// and never past its end; an invalid event ends the stream. [audio thread]
#pragma once

#include "core/AuPolyBase.h"
#include "hierarchy/AuNodePlayParams.h"

#include <AU/AuTypes.h>

#include <algorithm>
#include <cmath>

// A channel message as the reader returns it, with its place.
struct AuMidiReadEvent {
    AuMidiEvent event;
    f64 fTimeMs;  // from the previous target tick
    f64 fSamples; // the same time in samples of the rate read at
    u32 uIndex;   // events passed before it since the stream's start (restarts not counted apart)
};

class CAuMidiFileReader : public CAuPolyBase {
public:
    static constexpr u32 kHeaderSize = 6;
    static constexpr u8 kHeaderRead = 1 << 0;
    static constexpr u8 kValid = 1 << 1;
    static constexpr u8 kLoop = 1 << 2;
    // Most events one read, seek or walk passes: a looping stream of a tick or two under an
    // enormous tempo would otherwise pass billions in one frame. What is left comes next frame.
    static constexpr u32 kMaxEventsPerPass = 1u << 16;

    // 1, or 2 for media shorter than the header or of 0 ticks per quarter (the reader stays
    // closed and reads nothing). The cursor stands on the first event.
    AURESULT Open(const u8* data, u32 size) noexcept;
    // Replaces the media's tempo; false (nothing changed) for one that is not a positive finite
    // number.
    bool SetTempo(f32 bpm) noexcept;
    // Whether the tempo in force can time events: the media's own may be 0, negative or NaN.
    bool HasUsableTempo() const noexcept;
    void SetLoop(bool loop) noexcept;
    // Back to the first event with the tick, the target and the count at 0.
    void Rewind() noexcept;

    // Advances the target by `samples` at `rate` (ticks = samples x tempo x ticks per quarter /
    // (60 x rate), so that whole frames give whole ticks without a rounding loss) and hands each channel
    // message whose tick lies below the new target, its fraction of a tick included, to
    // `emit(const AuMidiReadEvent&)`, timed from the exact position the span starts at; meta and
    // system-exclusive events are passed over. Ends: a looping stream restarts at its first event only after
    // a pass of at least one tick.
    template <class Emit> void Read(u32 samples, u32 rate, Emit emit) noexcept;
    // Rewinds and passes every event before the tick of `ms`; 2 when closed or without a usable
    // tempo.
    AURESULT SeekMs(f64 ms) noexcept;

    bool IsOpen() const { return (m_uFlags & kValid) != 0; }
    bool Ended() const { return m_bEnded; }
    u16 TicksPerQuarter() const { return m_uTicksPerQuarter; }
    f32 Tempo() const { return m_fTempo; }
    f64 MsPerTick() const { return m_fMsPerTick; }
    f64 TicksPerMs() const { return m_fTicksPerMs; }
    u64 TargetTick() const { return m_uTarget; }
    u64 EventTick() const { return m_uEventTick; }
    u32 EventIndex() const { return m_uIndex; }
    u8 Flags() const { return m_uFlags; }

    // Where the cursor stands, to come back to after a look at earlier events (the controller
    // chase of a starting clip).
    struct Cursor {
        u32 uNext;
        u64 uEventTick, uTarget, uPassTicks;
        f64 fFraction;
        u32 uIndex;
        u8 uRunning;
        u8 bytes[3];
        u8 uKind;
        bool bEnded, bHasEvent;
    };
    Cursor Save() const noexcept;
    void Restore(const Cursor& cursor) noexcept;
    // The events from the first one to the cursor, without moving it: `visit(event, index)` for
    // each channel message whose index is below `endIndex`.
    template <class Visit> void ForEachBefore(u32 endIndex, Visit visit) noexcept;

private:
    enum : u8 { kNone = 0, kChannel = 1, kOther = 2 };
    // Reads the event at the cursor into the current one (its tick added): false when the stream
    // ends there. The cursor may restart once for a loop.
    bool Decode() noexcept;
    bool ReadVarLen(u32& value) noexcept;
    void ComputeDerived() noexcept;
    AuMidiEvent CurrentEvent() const noexcept;
    // Past the current event to the next one.
    void Advance() noexcept;

    const u8* m_pData = nullptr;
    u32 m_uSize = 0;
    u16 m_uTicksPerQuarter = 0;
    f32 m_fTempo = 0.0f;
    f64 m_fMsPerTick = 0.0;
    f64 m_fTicksPerMs = 0.0;
    // The cursor: the byte after the current event, the current event and its tick.
    u32 m_uNext = kHeaderSize;
    u8 m_uRunning = 0;
    u8 m_bytes[3] = {};
    u8 m_uKind = kNone;
    bool m_bHasEvent = false;
    bool m_bEnded = true;
    u64 m_uEventTick = 0;
    u64 m_uPassTicks = 0; // ticks since the last (re)start: a loop of none never restarts
    u32 m_uIndex = 0;
    u64 m_uTarget = 0;
    f64 m_fFraction = 0.0;
    u8 m_uFlags = 0;
};

template <class Emit> void CAuMidiFileReader::Read(u32 samples, u32 rate, Emit emit) noexcept {
    if (!IsOpen() || !HasUsableTempo() || samples == 0 || rate == 0) return;
    // Events are timed from the exact position, its fraction of a tick included, and due as soon as
    // the exact end passes their tick: from the whole ticks alone a tick's worth of samples could
    // pass before an event comes, late by up to a tick, more than a frame at coarse resolutions.
    const f64 from = static_cast<f64>(m_uTarget) + m_fFraction;
    const f64 ticksPerMinute = static_cast<f64>(m_fTempo) * m_uTicksPerQuarter;
    // A span beyond any clip's length still leaves the target a count it can hold.
    const f64 to = std::min(from + static_cast<f64>(samples) * ticksPerMinute / (60.0 * rate), 9.0e15);
    const f64 whole = std::floor(to);
    m_uTarget = static_cast<u64>(whole);
    m_fFraction = to - whole;
    for (u32 passed = 0; m_bHasEvent && static_cast<f64>(m_uEventTick) < to; ++passed) {
        if (passed == kMaxEventsPerPass) {
            m_uTarget = m_uEventTick;
            m_fFraction = 0.0;
            break;
        }
        if (m_uKind == kChannel) {
            AuMidiReadEvent read;
            read.event = CurrentEvent();
            const f64 ticks = std::max(static_cast<f64>(m_uEventTick) - from, 0.0);
            read.fTimeMs = ticks * m_fMsPerTick;
            read.fSamples = ticks * 60.0 * rate / ticksPerMinute;
            read.uIndex = m_uIndex;
            emit(read);
        }
        Advance();
    }
}

template <class Visit> void CAuMidiFileReader::ForEachBefore(u32 endIndex, Visit visit) noexcept {
    const Cursor saved = Save();
    Rewind();
    for (u32 passed = 0; m_bHasEvent && m_uIndex < endIndex && passed < kMaxEventsPerPass; ++passed) {
        if (m_uKind == kChannel) visit(CurrentEvent(), m_uIndex);
        Advance();
    }
    Restore(saved);
}
