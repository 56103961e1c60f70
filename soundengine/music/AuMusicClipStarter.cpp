#include "music/AuMusicClipStarter.h"

#include "core/AuLog.h"
#include "hierarchy/AuSourceInfo.h"
#include "music/AuMidiClipCtx.h"
#include "music/AuMusicSequencer.h"

namespace {

// Makes the clip's music playback instance in the default pool, where the instance manager frees
// its instances; remembers it for the starter once the start went through.
class ClipInstanceMaker final : public IAuInstanceMaker {
public:
    ClipInstanceMaker(IAuMusicTrackCtx& track, const AuMusicTrackClip& clip, u32 sourceOffset, i32 startDelay,
                      u32 lookAhead)
        : m_track(track), m_clip(clip), m_uSourceOffset(sourceOffset), m_lStartDelay(startDelay),
          m_uLookAhead(lookAhead) {}

    CAuPlaybackInstance* MakeInstance(const AuPlaybackInstanceParams& params) noexcept override {
        AuPlaybackInstanceParams own = params;
        // In output-rate samples; 0 would mean no seek.
        own.fSeekPosition = static_cast<f32>(m_uSourceOffset);
        own.lStartDelayFrames = m_lStartDelay;
        void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuMusicPlaybackInstance));
        if (!block) return nullptr;
        made = new (block) CAuMusicPlaybackInstance(own, m_track, m_clip, m_uLookAhead);
        return made;
    }

    CAuMusicPlaybackInstance* made = nullptr;

private:
    IAuMusicTrackCtx& m_track;
    const AuMusicTrackClip& m_clip;
    u32 m_uSourceOffset;
    i32 m_lStartDelay;
    u32 m_uLookAhead;
};

} // namespace

CAuMusicChild* CAuMusicVoiceStarter::StartClip(IAuMusicTrackCtx& track, CAuTrackNode& node,
                                               const AuMusicTrackClip& clip, u32 sourceOffset,
                                               i32 frameOffset) noexcept {
    const AuSourceInfo* source = node.FindSource(clip.sourceID);
    if (source && (source->pluginID & 0xFFFF) == AU_MUSIC_SOURCE_MIDI) {
        CAuMidiClipCtx* midi = nullptr;
        if (CAuMidiClipCtx::Create(track, &node, *source, sourceOffset, frameOffset, midi) !=
            AuResultSuccess) {
            AuLog(AuLogLevel::Warning, "music track %u: MIDI clip of source %u plays nothing", node.key,
                  clip.sourceID);
            return nullptr;
        }
        return midi;
    }
    if (!source || !g_pNodeInstances) return nullptr;
    CAuMusicCtx& context = track.TrackContext();
    CAuMusicSequencer* sequencer = context.RootSequencer();
    if (!sequencer) return nullptr;
    // The voice exists from now on (a streamed source fills its buffers meanwhile) and is heard
    // from the clip's first sample.
    const u32 lookAhead =
        source->StorageKind() == AuSourceStorage_Streamed ? node.SourceLookAhead(*source) : 0;
    // A clip due at the window's start (or late) asks no delay: the voice then starts on the
    // frame's first sample, where a delay of 0 would not.
    ClipInstanceMaker maker(track, clip, sourceOffset,
                            CAuMusicPlaybackInstance::StartDelayFor(frameOffset, sequencer->Speed()),
                            lookAhead);
    AuNodePlayParams params;
    params.pGameObj = sequencer->GameObj();
    params.playingID = sequencer->PlayingID();
    for (u32 i = 0; i < 3; ++i)
        params.customWords[i] = sequencer->CustomWords()[i];
    params.pExternalSources = sequencer->ExternalSources();
    params.pInstanceMaker = &maker;
    if (g_pNodeInstances->StartNode(node, *source, params) != AuResultSuccess || !maker.made) return nullptr;
    CAuMusicPlaybackInstance* voice = maker.made;
    voice->SetFrameOffset(frameOffset);
    // A clip longer than what is left of its source plays the source again from its start.
    const i64 left = i64{clip.lSourceDuration} - sourceOffset;
    voice->SetLoopCount(clip.lDuration > left ? 0 : 1);
    context.HandDownLevels(*voice);
    if (sequencer->Speed() != 1.0f) voice->SetParamValue(AuMusicParam_PlaybackSpeed, sequencer->Speed());
    return voice;
}
