// What the sound engine tells the game: the callback types a post asks for and their information
// blocks, and the per-bus volume and metering callbacks.
#pragma once

#include <AU/AuChannelConfig.h>
#include <AU/AuTypes.h>

enum AuCallbackType : u32 {
    AU_EndOfEvent = 0x1,
    AU_EndOfDynamicSequenceItem = 0x2,
    AU_Marker = 0x4,
    AU_Duration = 0x8,
    AU_SpeakerVolumeMatrix = 0x10,
    AU_Starvation = 0x20,
    AU_MusicPlaylistSelect = 0x40,
    AU_MusicPlayStarted = 0x80,
    AU_MusicSyncBeat = 0x100,
    AU_MusicSyncBar = 0x200,
    AU_MusicSyncEntry = 0x400,
    AU_MusicSyncExit = 0x800,
    AU_MusicSyncGrid = 0x1000,
    AU_MusicSyncUserCue = 0x2000,
    AU_MusicSyncSwitch = 0x4000, // a music switch container moved to another child
    AU_MIDIEvent = 0x10000,
    // Options of a post rather than callbacks.
    AU_EnableGetSourcePlayPosition = 0x100000,
    AU_EnableGetSourceStreamBuffering = 0x400000,
};

// The low twenty bits are callback types; without a callback only these of them are kept.
constexpr u32 AU_CALLBACK_TYPE_BITS = 0xFFFFF;
constexpr u32 AU_CALLBACK_BITS_WITHOUT_CALLBACK = 0xFDFFB;

struct AuCallbackInfo {
    void* pCookie;
    u32 gameObjID;
};

struct AuEventCallbackInfo : AuCallbackInfo {
    AuPlayingID playingID;
    AuUniqueID eventID;
};

struct AuDurationCallbackInfo : AuEventCallbackInfo {
    f32 fDuration;
    f32 fEstimatedDuration; // corrected by the pitch
    u32 audioNodeID;
    u32 mediaID;
};

// A cue point of a media reached by one of the event's voices.
struct AuMarkerCallbackInfo : AuEventCallbackInfo {
    u32 uIdentifier;
    u32 uPosition;        // samples
    const char* strLabel; // null without a label; valid during the call only
};

// An item of a dynamic sequence has ended, or was skipped.
struct AuDynamicSequenceItemCallbackInfo : AuCallbackInfo {
    AuPlayingID playingID;
    AuUniqueID audioNodeID;
    void* pCustomInfo; // the item's, as the game gave it
};

// The playing segment's rhythm, in seconds of the music as it plays (its speed included).
struct AuMusicSyncCallbackInfo : AuEventCallbackInfo {
    f32 fBeatDuration;
    f32 fBarDuration;
    f32 fGridDuration;
    f32 fGridOffset;
    const char* pszUserCueName; // the cue's marker name for AU_MusicSyncUserCue, else null
};

// A playlist of the play is about to play the child `uPlaylistSelection` of one of its items
// (AU_MusicPlaylistSelect). The game may write another index below `uNumPlaylistItems` to play that
// child instead, or set `uPlaylistItemDone` to end the item there.
struct AuMusicPlaylistCallbackInfo : AuEventCallbackInfo {
    AuUniqueID playlistItemID;
    u32 uNumPlaylistItems;
    u32 uPlaylistSelection; // in and out
    u32 uPlaylistItemDone;  // out; 0 on the way in
};

// A MIDI event routed for the play (AU_MIDIEvent): a channel message, its note-on of velocity 0
// already a note-off.
struct AuMidiEventCallbackInfo : AuEventCallbackInfo {
    u8 byType; // the status's high nibble, 0x80 to 0xE0
    u8 byChannel;
    u8 byParam1; // note or controller
    u8 byParam2; // velocity or value
};

// Called on the audio thread, never under an engine lock other than g_csMain.
using AuCallbackFunc = void (*)(AuCallbackType type, AuCallbackInfo* info);

enum AuMeteringFlags : u32 {
    AU_NoMetering = 0,
    AU_EnableBusMeter_Peak = 1,
    AU_EnableBusMeter_TruePeak = 2,
    AU_EnableBusMeter_RMS = 4,
    AU_EnableBusMeter_KPower = 16,
};

namespace AU {
class IAuMetering;
class IAuMixerPluginContext;
} // namespace AU
class CAuVoiceOutput;

// A mixing matrix the game may change in place before it is used: one row per input channel, each
// row padded to a multiple of four floats. A voice's matrix comes with its event's fields and the
// voice output it feeds (one per bus and device the voice mixes into; it tells the voice's outputs
// apart, valid during the call only). A bus's own matrix mixes every game object and no event:
// no cookie, AU_INVALID_GAME_OBJECT, playing and event ID 0 and no voice output; its volume is the
// bus's gain for its next frame.
struct AuSpeakerVolumeMatrixCallbackInfo : AuEventCallbackInfo {
    f32* pVolumes;
    AuChannelConfig inputConfig;
    AuChannelConfig outputConfig;
    f32* pfBaseVolume;
    CAuVoiceOutput* pVoiceOutput;
    // The engine's panning and mixing routines for the matrix's output.
    AU::IAuMixerPluginContext* pMixerContext;
};

// Both run on the audio thread under the bus-callback lock.
using AuBusCallbackFunc = void (*)(AuSpeakerVolumeMatrixCallbackInfo* info);
using AuBusMeteringCallbackFunc = void (*)(AU::IAuMetering* metering, AuChannelConfig channelConfig,
                                           AuMeteringFlags flags);

// Once per audio frame on the audio thread with false; with true at the engine's Term.
using AuGlobalCallbackFunc = void (*)(bool lastCall);
