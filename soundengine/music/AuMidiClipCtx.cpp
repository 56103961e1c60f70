/*
 * Keeps MIDI clip playback contexts: each one reads a MIDI source for a track node and posts its
 * events through the root sequencer's MIDI router. Create allocates a clip from the default pool,
 * and Init links it into three lists: the node's clip list, the track context's children and the
 * router. The constructor and destructor keep a global doubly linked list of live clips, which
 * AuMidiClipsLoseData walks when media goes away. GatherFrame turns each audio window into queued
 * events and carries out stops that were deferred to an offset. MarkStopped drops the clip's
 * reference on itself, and the track node's level notifications reach each clip through
 * SetNodeGain.
 */
#include "music/AuMidiClipCtx.h"

#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "hierarchy/AuParameterNode.h"
#include "hierarchy/AuSourceInfo.h"
#include "music/AuMusicSequencer.h"

#include <cmath>

namespace {

// The music nodes above a track, nearest first.
template <class Visit> void ForEachMusicParent(CAuTrackNode& track, Visit visit) {
    // The walk ends at the first parent that is not a music segment, playlist or switch, or as
    // soon as visit returns true, so the nearest overriding parent wins.
    for (CAuNodeBase* parent = track.Parent(); parent; parent = parent->Parent()) {
        const u32 category = parent->Category();
        if (category != AuNodeCategory_MusicSegment && category != AuNodeCategory_MusicPlaylist &&
            category != AuNodeCategory_MusicSwitch)
            return;
        if (visit(*static_cast<CAuMusicNode*>(parent))) return;
    }
}

u32 SampleRate() {
    // Falls back to the default rate while the output timing still reports 0, so the divisions by
    // the rate never see zero.
    return g_OutputTiming.uSampleRate ? g_OutputTiming.uSampleRate : AU_DEFAULT_SAMPLE_RATE;
}

// The audio thread's, under g_csMain.
CAuMidiClipCtx* s_pLiveClips = nullptr;

} // namespace

AURESULT CAuMidiClipCtx::Create(IAuMusicTrackCtx& track, CAuTrackNode* node, const AuSourceInfo& source,
                                u32 sourceOffset, i32 frameOffset, CAuMidiClipCtx*& made) noexcept {
    made = nullptr;
    if (!node) return AuResultInvalidParameter;
    CAuMusicSequencer* sequencer = track.TrackContext().RootSequencer();
    if (!sequencer) return AuResultFail;
    void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuMidiClipCtx));
    if (!block) return AuResultFail;
    auto* clip = new (block) CAuMidiClipCtx(track, *node, source, sourceOffset, frameOffset);
    // The router is set before Init because Init registers the clip with it.
    clip->m_pRouter = &sequencer->MidiRouter();
    if (clip->Init() != AuResultSuccess) {
        // The destructor undoes only the steps Init finished, guarded by m_bInNode, m_bCounted and
        // m_bMediaHeld.
        clip->CAuMidiCtx::Release();
        return AuResultFail;
    }
    made = clip;
    return AuResultSuccess;
}

CAuMidiClipCtx::CAuMidiClipCtx(IAuMusicTrackCtx& track, CAuTrackNode& node, const AuSourceInfo& source,
                               u32 sourceOffset, i32 frameOffset) noexcept
    : CAuMidiCtx(track.TrackContext().RootSequencer()->GameObj(),
                 track.TrackContext().RootSequencer()->PlayingID(),
                 track.TrackContext().RootSequencer()->CustomWords(), 0),
      m_track(track), m_pNode(&node), m_source(source), m_uStartOffset(sourceOffset),
      m_uResumeOffset(frameOffset > 0 ? static_cast<u32>(frameOffset) : 0) {
    m_pNode->AddRef();
    // The clip is pushed at the head of the live list, and the old head gets a back link to it.
    m_pNextLive = s_pLiveClips;
    if (m_pNextLive) m_pNextLive->m_pPreviousLive = this;
    s_pLiveClips = this;
}

CAuMidiClipCtx::~CAuMidiClipCtx() {
    if (m_bInNode) {
        // Walks the node's singly linked list by pointer-to-link, so removing the head and
        // removing an inner entry take the same path.
        for (CAuMidiClipCtx** link = &m_pNode->pFirstMidiClip; *link; link = &(*link)->pNextOfNode) {
            if (*link == this) {
                *link = pNextOfNode;
                break;
            }
        }
    }
    if (m_bCounted) m_pNode->DecrementPlayCount(nullptr);
    LetGoOfMedia();
    (m_pPreviousLive ? m_pPreviousLive->m_pNextLive : s_pLiveClips) = m_pNextLive;
    if (m_pNextLive) m_pNextLive->m_pPreviousLive = m_pPreviousLive;
    // The node is released last because every step above still reads m_pNode.
    m_pNode->Release();
}

void CAuMidiClipCtx::LetGoOfMedia() noexcept {
    // The reader is closed before the media is released so that it never points at released media.
    m_reader.Open(nullptr, 0);
    if (m_bMediaHeld) m_source.ReleaseMedia(m_pMediaHolder);
    m_bMediaHeld = false;
    m_pMediaHolder = nullptr;
    m_pMedia = nullptr;
    m_uMediaSize = 0;
}

void CAuMidiClipCtx::LoseMedia() noexcept {
    // Stopping drops the clip's self reference, so this extra reference keeps the clip alive until
    // LetGoOfMedia has run.
    CAuMidiCtx::AddRef();
    if (!(m_uFlags & kStopped)) {
        OnStopped(AuMusicNoStopOffset);
    } else {
        // Stopped already, its notes wait for note-offs the media will not bring.
        m_uFlags |= kCutAtOnce;
        OnStop();
    }
    LetGoOfMedia();
    CAuMidiCtx::Release();
}

void AuMidiClipsLoseData(const u8* data, u32 size) noexcept {
    // A clip's cut may end it: the next one is held before.
    CAuMidiClipCtx* clip = s_pLiveClips;
    if (clip) clip->CAuMidiCtx::AddRef();
    while (clip) {
        CAuMidiClipCtx* next = clip->m_pNextLive;
        if (next) next->CAuMidiCtx::AddRef();
        if (clip->UsesData(data, size)) clip->LoseMedia();
        // Balances the reference taken on this clip, either before the loop or as the previous
        // iteration's next.
        clip->CAuMidiCtx::Release();
        clip = next;
    }
}

AURESULT CAuMidiClipCtx::Init() noexcept {
    if (CAuMidiCtx::Init() != AuResultSuccess) return AuResultFail;
    pNextOfNode = m_pNode->pFirstMidiClip;
    m_pNode->pFirstMidiClip = this;
    m_bInNode = true;
    // A track that plays only MIDI clips has no voices of its own: counted as playing while its
    // clips live, it is among its parents' active children, so their level changes reach the clips.
    if (m_pNode->IncrementPlayCount(nullptr) != AuResultSuccess) {
        if (m_pNode->Activity()) m_pNode->DecrementPlayCount(nullptr);
        return AuResultFail;
    }
    m_bCounted = true;
    m_pMedia = m_source.GetMedia(m_uMediaSize, m_pMediaHolder);
    // Media is released later only when it came from GetMedia and the source has no inline data of
    // its own.
    m_bMediaHeld = m_pMedia && !m_source.pData;
    if (m_pMedia) {
        if (m_reader.Open(m_pMedia, m_uMediaSize) != AuResultSuccess) return AuResultFail;
        const f32 tempo = HierarchyTempo();
        if (tempo != 0.0f) m_reader.SetTempo(tempo);
        // A media tempo of 0, below 0 or not a number times nothing: unless the music's replaced
        // it, the media is as invalid as one of 0 ticks per quarter.
        if (!m_reader.HasUsableTempo()) return AuResultFail;
        // The start offset in samples becomes milliseconds: at 48000 Hz, an offset of 24000
        // divided by 48 gives 500 ms.
        const f64 ms = std::round(static_cast<f64>(m_uStartOffset) / (SampleRate() * 0.001));
        if (m_reader.SeekMs(ms) != AuResultSuccess) return AuResultFail;
        // The reader loops unless the node's randomized value is exactly 1.
        m_reader.SetLoop(m_pNode->ComputeRandomizedValue() != 1);
    }
    if (m_pRouter) m_pRouter->Register(this);
    CAuMusicCtx& track = m_track.TrackContext();
    track.AddChild(this);
    track.AddRef();
    // m_bInTrack tells MarkStopped to remove the clip from the track and release the track
    // reference taken here.
    m_bInTrack = true;
    // The node's levels as they stand: a muted track closes the clip at once.
    AuAccumulatedValues values;
    values.key = AuRTPCKey(GameObj());
    m_pNode->GetAccumulatedValues(values, GameObj());
    for (u32 i = 0; i < values.levelCount; ++i)
        SetNodeGain(values.levels[i].owner, values.levels[i].value);
    return AuResultSuccess;
}

AuUniqueID CAuMidiClipCtx::EmitterID() noexcept {
    return m_pNode->key;
}

bool CAuMidiClipCtx::ResolveTarget() noexcept {
    // Starts from the node's own target; when the node does not override, the nearest music parent
    // flagged kOverrideB replaces it.
    u32 id = m_pNode->GetPropWord(AU_PROP_MIDI_TARGET);
    if (!(m_pNode->TrackFlags() & CAuTrackNode::kOverrideMidiTarget)) {
        ForEachMusicParent(*m_pNode, [&](CAuMusicNode& parent) {
            if (!(parent.MusicFlags() & CAuMusicNode::kOverrideB)) return false;
            id = parent.GetPropWord(AU_PROP_MIDI_TARGET);
            return true;
        });
    }
    if (id == 0 || !g_pIndex) return false;
    // The lookup adds a reference; it is released below whether or not the node turns out to be a
    // parameter node.
    CAuIndexable* found = g_pIndex->GetNodePtrAndAddRef(id, false);
    auto* target = dynamic_cast<CAuParameterNode*>(found);
    if (target) SetTarget(target);
    if (found) found->Release();
    return target != nullptr;
}

f32 CAuMidiClipCtx::HierarchyTempo() const noexcept {
    u32 override55 = 0;
    if (m_pNode->TrackFlags() & CAuTrackNode::kOverrideMidiTempo) {
        override55 = m_pNode->GetPropWord(AU_PROP_MIDI_TEMPO_OVERRIDE);
    } else {
        ForEachMusicParent(*m_pNode, [&](CAuMusicNode& parent) {
            if (!(parent.MusicFlags() & CAuMusicNode::kOverrideA)) return false;
            override55 = parent.GetPropWord(AU_PROP_MIDI_TEMPO_OVERRIDE);
            return true;
        });
    }
    // A non-zero override word means the media's own tempo stands, so 0 is returned and Init
    // leaves the reader's tempo alone.
    if (override55 != 0) return 0.0f;
    f32 tempo = 0.0f;
    // Takes the tempo from the nearest music parent whose GetTempo returns true.
    ForEachMusicParent(*m_pNode, [&](CAuMusicNode& parent) { return parent.GetTempo(tempo); });
    // Only a normal positive tempo replaces the media's.
    return std::isnormal(tempo) && tempo > 0.0f ? tempo : 0.0f;
}

void CAuMidiClipCtx::GatherFrame(AuMidiQueue& queue, u32 samples) noexcept {
    // While paused, the resume offset is not advanced either.
    if (m_uFlags & kPaused) return;
    if (m_uResumeOffset >= samples) {
        // The clip begins in a later window.
        m_uResumeOffset -= samples;
        return;
    }
    const u32 resume = m_uResumeOffset;
    const u32 stopAt = m_uStopOffset;
    m_reader.Read(samples - resume, SampleRate(), [&](const AuMidiReadEvent& read) {
        const f64 at = std::round(read.fSamples) + resume;
        // Rounded positions past the u32 range are clamped to its largest value.
        const u32 offset = at >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(at);
        const bool noteOn = read.event.IsNoteOn();
        // Once stopped, or at or after a pending stop offset, note-ons are dropped while note-offs
        // still pass, so sounding notes can end.
        if (noteOn && ((m_uFlags & kStopped) || (stopAt != AuMusicNoStopOffset && offset >= stopAt))) return;
        // Until the first post succeeds, only note-ons and note-offs are posted, with the start
        // flags set; other events are skipped.
        if (m_uFlags & kClipStart) {
            if (!noteOn && !AuMidiIsNoteOff(read.event)) return;
            if (PostEvent(queue, read.event, offset, read.uIndex, (m_uFlags & kStopped) != 0, true) ==
                AuResultSuccess)
                m_uFlags &= static_cast<u8>(~kClipStart);
            return;
        }
        PostEvent(queue, read.event, offset, read.uIndex, false, false);
    });
    m_uResumeOffset = 0;
    // A stop deferred by OnStopped takes effect once this window's events are queued.
    if (stopAt != AuMusicNoStopOffset) {
        m_uStopOffset = AuMusicNoStopOffset;
        MarkStopped();
    }
}

void CAuMidiClipCtx::MarkStopped() noexcept {
    // Runs once: kStopped guards the single release of the self reference.
    if (m_uFlags & kStopped) return;
    m_uFlags |= kStopped;
    if (m_bInTrack) {
        m_bInTrack = false;
        CAuMusicCtx& track = m_track.TrackContext();
        // A terminated clip keeps its queued actions in the track.
        if (!(m_uFlags & kTerminated)) m_track.DropQueuedActions(this);
        track.RemoveChild(this);
        track.Release();
    }
    // The reference the clip held on itself: its queued events and sounding notes keep it on
    // until their note-offs have come.
    CAuMidiCtx::Release();
}

void CAuMidiClipCtx::Terminate(u32 offset) noexcept {
    // kTerminated is set first so that MarkStopped does not drop the queued actions.
    m_uFlags |= kTerminated;
    OnStopped(offset);
}

void CAuMidiClipCtx::OnStopped(u32 offset) noexcept {
    if (m_uFlags & kStopped) return;
    if (offset != AuMusicNoStopOffset && offset != 0) {
        // Only the earliest stop is kept: stops at 800 and then at 300 leave 300 for GatherFrame.
        if (offset < m_uStopOffset) m_uStopOffset = offset;
        return;
    }
    // Cut now: a stop at 0 leaves the frame nothing of the clip, and the router may not step the
    // play again.
    CAuMidiCtx::AddRef();
    // Only an immediate stop sends OnStop with kCutAtOnce; a stop at 0 just marks the clip
    // stopped.
    if (offset == AuMusicNoStopOffset) {
        m_uFlags |= kCutAtOnce;
        OnStop();
    }
    m_uStopOffset = AuMusicNoStopOffset;
    MarkStopped();
    // Balances the reference taken above, since MarkStopped may drop the last one.
    CAuMidiCtx::Release();
}

void CAuMidiClipCtx::OnPaused() noexcept {
    if (m_uFlags & kPaused) return;
    m_uFlags |= kPaused;
    // Voices are paused only when a router and a target exist; the flag changes either way.
    if (m_pRouter && Target()) m_pRouter->PauseVoices(this);
}

void CAuMidiClipCtx::OnResumed() noexcept {
    if (!(m_uFlags & kPaused)) return;
    m_uFlags &= static_cast<u8>(~kPaused);
    if (m_pRouter && Target()) m_pRouter->ResumeVoices(this);
}

f32 CAuMidiClipCtx::FadeGain() const {
    f32 gain = 1.0f;
    for (u32 i = 0; i < m_uNumFades; ++i)
        gain *= m_fades[i].fGain;
    return gain;
}

void CAuMidiClipCtx::SetNodeGain(const void* owner, f32 level) noexcept {
    u32 i = 0;
    // One slot per owner: a known owner's gain is replaced, and a new owner takes the next free
    // slot.
    while (i < m_uNumFades && m_fades[i].pOwner != owner)
        ++i;
    if (i == m_uNumFades) {
        // With all kMaxFades slots used, a new owner's level is ignored.
        if (m_uNumFades == kMaxFades) return;
        m_fades[m_uNumFades++] = Fade{owner, level};
    } else {
        m_fades[i].fGain = level;
    }
    // Any non-zero product reopens the clip; a zero product closes it and sends all notes off,
    // only on the first close.
    if (FadeGain() != 0.0f) {
        SetClosed(false);
        return;
    }
    if (IsClosed()) return;
    SetClosed(true);
    if (m_pRouter && Target()) m_pRouter->AllNotesOff(this);
}

void AuMidiClipsLevelChanged(CAuTrackNode& node, const void* owner, f32 level,
                             CAuRegisteredObj* gameObj) noexcept {
    for (CAuMidiClipCtx* clip = node.pFirstMidiClip; clip;) {
        CAuMidiClipCtx* next = clip->pNextOfNode;
        // A null game object applies the level to every clip of the node.
        if (!gameObj || clip->GameObj() == gameObj) clip->SetNodeGain(owner, level);
        clip = next;
    }
}

// The track node's level changes: its MIDI clips first, then its voices.
void CAuTrackNode::LevelNotificationForObject(f32 level, CAuRegisteredObj* gameObj, const void* owner) {
    // The clips of the node are updated first, then its voices through the leaf node.
    AuMidiClipsLevelChanged(*this, owner, level, gameObj);
    CAuLeafNode::LevelNotificationForObject(level, gameObj, owner);
}

void CAuTrackNode::LevelNotification(f32 level, const void* owner) {
    AuMidiClipsLevelChanged(*this, owner, level, nullptr);
    CAuLeafNode::LevelNotification(level, owner);
}
