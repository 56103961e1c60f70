// A MIDI clip of a music track: the track context makes it where a clip's source is MIDI media;
// it reads the media frame by frame and posts the events to the router of its play's sequencer,
// which plays and stops the track's MIDI target. It is a child of the track context like a clip's
// voice: the track's stop, pause and resume reach it. Its notes follow the levels of the track node
// (the hierarchy's mutes), not the fades of the music contexts: a note cannot fade, and a pause's
// fade to silence must hold the clip's notes, not end them. [audio thread]
#pragma once

#include "music/AuMidiFileReader.h"
#include "music/AuMidiHandler.h"
#include "music/AuMusicCtx.h"
#include "music/AuMusicNodes.h"
#include "music/AuMusicPlaybackInstance.h"

struct AuMediaHolder;

class CAuMidiClipCtx final : public CAuMidiCtx, public CAuMusicChild {
public:
    static constexpr u8 kTerminated = 1 << 0;
    static constexpr u8 kPaused = 1 << 1;
    static constexpr u8 kStopped = 1 << 2;
    static constexpr u8 kClipStart = 1 << 3;
    static constexpr u8 kCutAtOnce = 1 << 4;
    static constexpr u32 kMaxFades = 8;

    // The clip of `source` on the track, `sourceOffset` samples into its media, beginning
    // `frameOffset` samples into the current window. 31 without a track node; 2 when its
    // initialisation fails (no target, media that cannot be read) or without memory.
    static AURESULT Create(IAuMusicTrackCtx& track, CAuTrackNode* node, const AuSourceInfo& source,
                           u32 sourceOffset, i32 frameOffset, CAuMidiClipCtx*& made) noexcept;

    // CAuMidiCtx.
    AURESULT Init() noexcept override;
    AuUniqueID EmitterID() noexcept override;
    bool IsCutAtOnce() noexcept override { return (m_uFlags & kCutAtOnce) != 0; }
    // Property 56 of the track, or of the nearest music parent that overrides it.
    bool ResolveTarget() noexcept override;
    MidiRouterBase* Router() noexcept override { return m_pRouter; }
    void GatherFrame(AuMidiQueue& queue, u32 samples) noexcept override;

    // CAuMusicChild.
    void Terminate(u32 offset) noexcept override;
    void OnLastFrame() noexcept override {}
    // 0xFFFFFFFF cuts the clip at once; another offset ends it there.
    void OnStopped(u32 offset) noexcept override;
    void OnPaused() noexcept override;
    void OnResumed() noexcept override;
    // The music contexts' fades leave the notes alone.
    void SetFadeLevel(const void*, f32) noexcept override {}
    void SetParamValue(u32, f32) noexcept override {}
    void Notify(u32) noexcept override {}
    void AddRef() noexcept override { CAuMidiCtx::AddRef(); }
    void Release() noexcept override { CAuMidiCtx::Release(); }

    // The controllers of the clip before event `endIndex`, the latest of each controller number,
    // handed to `route` in their order. The reader stands where it stood.
    template <class Route> void ChaseControllers(u32 endIndex, Route route) noexcept;

    // The media go (their bank unloads, or the game withdraws them): the clip is cut at once
    // and reads them no more.
    void LoseMedia() noexcept;
    bool UsesData(const u8* data, u32 size) const {
        return m_pMedia && data && m_pMedia >= data && m_pMedia < data + size;
    }

    bool IsStopped() const { return (m_uFlags & kStopped) != 0; }
    u8 Flags() const { return m_uFlags; }
    CAuTrackNode& Node() const { return *m_pNode; }
    const CAuMidiFileReader& Reader() const { return m_reader; }
    // A level of the track node or one of its parents (the owner tells which); the product of the
    // levels at 0 closes the clip and silences its notes, above 0 opens it again.
    void SetNodeGain(const void* owner, f32 level) noexcept;
    f32 FadeGain() const;

    // The track node's list of its active clips.
    CAuMidiClipCtx* pNextOfNode = nullptr;

private:
    CAuMidiClipCtx(IAuMusicTrackCtx& track, CAuTrackNode& node, const AuSourceInfo& source, u32 sourceOffset,
                   i32 frameOffset) noexcept;
    ~CAuMidiClipCtx() override;
    friend class CAuMidiCtx;

    // The clip stops taking note-ons, leaves its track and drops the reference it held on itself.
    void MarkStopped() noexcept;
    // The tempo of the music above the track, when property 55 lets it replace the media's; 0
    // when none applies.
    f32 HierarchyTempo() const noexcept;
    // The reader closes and what GetMedia lent goes back.
    void LetGoOfMedia() noexcept;

    struct Fade {
        const void* pOwner;
        f32 fGain;
    };

    IAuMusicTrackCtx& m_track;
    CAuTrackNode* m_pNode; // counted
    const AuSourceInfo& m_source;
    CAuMusicMidiRouter* m_pRouter = nullptr;
    const u8* m_pMedia = nullptr;
    u32 m_uMediaSize = 0;
    AuMediaHolder* m_pMediaHolder = nullptr;
    CAuMidiFileReader m_reader;
    Fade m_fades[kMaxFades] = {};
    u32 m_uNumFades = 0;
    u32 m_uStartOffset;
    u32 m_uResumeOffset;
    u32 m_uStopOffset = AuMusicNoStopOffset;
    u8 m_uFlags = kClipStart;
    bool m_bInTrack = false;
    bool m_bInNode = false;
    bool m_bCounted = false; // one play of the track node while the clip lives
    bool m_bMediaHeld = false;
    // Every live clip, for the media that go from under them.
    CAuMidiClipCtx* m_pNextLive = nullptr;
    CAuMidiClipCtx* m_pPreviousLive = nullptr;
    friend void AuMidiClipsLoseData(const u8* data, u32 size) noexcept;
};

template <class Route> void CAuMidiClipCtx::ChaseControllers(u32 endIndex, Route route) noexcept {
    AuMidiEvent latest[128];
    u8 order[128];
    u32 count = 0;
    bool seen[128] = {};
    m_reader.ForEachBefore(endIndex, [&](const AuMidiEvent& event, u32) {
        if (event.status != AU_MIDI_CONTROL_CHANGE || event.note >= 128) return;
        if (!seen[event.note]) {
            seen[event.note] = true;
            order[count++] = event.note;
        }
        latest[event.note] = event;
    });
    for (u32 i = 0; i < count; ++i)
        route(latest[order[i]]);
}

// Media in [data, data + size) go: every clip that reads them loses them. [audio thread, or under
// g_csMain]
void AuMidiClipsLoseData(const u8* data, u32 size) noexcept;

// The track node's level changes reach its clips first: those of `gameObj` (null: all).
void AuMidiClipsLevelChanged(CAuTrackNode& node, const void* owner, f32 level,
                             CAuRegisteredObj* gameObj) noexcept;
