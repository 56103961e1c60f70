// The records of the message ring between the game's threads and the audio thread.
#pragma once

#include <AU/AuTypes.h>

// Every message type once; the enumeration and AuQueuedMsgTypeName come from this list.
// Types 4, 9, 15, 44 and 45 are never posted. A block holds one writer's run of records (the
// ring's own).
#define AU_QUEUED_MSG_TYPE_LIST(X)                                                                           \
    X(EndOfFrame, 0)                                                                                         \
    X(Event, 1)                                                                                              \
    X(SetRTPC, 2)                                                                                            \
    X(SetRTPCWithTransition, 3)                                                                              \
    X(ResetRTPC, 5)                                                                                          \
    X(ResetRTPCWithTransition, 6)                                                                            \
    X(SetState, 7)                                                                                           \
    X(SetSwitch, 8)                                                                                          \
    X(Trigger, 10)                                                                                           \
    X(RegisterGameObj, 11)                                                                                   \
    X(UnregisterGameObj, 12)                                                                                 \
    X(GameObjPosition, 13)                                                                                   \
    X(ActiveListeners, 14)                                                                                   \
    X(ListenerPosition, 16)                                                                                  \
    X(ListenerSpatialization, 17)                                                                            \
    X(AuxSends, 18)                                                                                          \
    X(OutputBusVolume, 19)                                                                                   \
    X(ObstructionOcclusion, 20)                                                                              \
    X(SecondaryOutputVolume, 21)                                                                             \
    X(OpenDynamicSequence, 22)                                                                               \
    X(DynamicSequenceCmd, 23)                                                                                \
    X(BankRequest, 24)                                                                                       \
    X(StopAll, 25)                                                                                           \
    X(ListenerPipeline, 26)                                                                                  \
    X(AddRemoveOutput, 27)                                                                                   \
    X(MotionPlayerListener, 28)                                                                              \
    X(MotionPlayerVolume, 29)                                                                                \
    X(StopPlayingID, 30)                                                                                     \
    X(EventAction, 31)                                                                                       \
    X(StreamPinning, 32)                                                                                     \
    X(AttenuationScaling, 33)                                                                                \
    X(MultiplePositions, 34)                                                                                 \
    X(ListenerScaling, 35)                                                                                   \
    X(Seek, 36)                                                                                              \
    X(SourcePlugin, 37)                                                                                      \
    X(OutputCapture, 38)                                                                                     \
    X(OutputCaptureMarker, 39)                                                                               \
    X(SetEffect, 40)                                                                                         \
    X(SetMixer, 41)                                                                                          \
    X(PanningRule, 42)                                                                                       \
    X(SpeakerAngles, 43)                                                                                     \
    X(RandomSeed, 46)                                                                                        \
    X(WrapMarker, 47)                                                                                        \
    X(Cancelled, 48)                                                                                         \
    X(Block, 49)

// The underlying type is u16 so that a value fits the header's type field. The values have gaps
// (4, 9, 15, 44, 45), so the enumeration is not dense and cannot index an array of 50 entries
// without holes.
enum AuQueuedMsgType : u16 {
// Each list entry becomes a prefixed enumerator with its given value. For example, X(Event, 1)
// gives AuQueuedMsgType_Event = 1.
#define AU_QUEUED_MSG_TYPE_ENUM(name, value) AuQueuedMsgType_##name = value,
    AU_QUEUED_MSG_TYPE_LIST(AU_QUEUED_MSG_TYPE_ENUM)
#undef AU_QUEUED_MSG_TYPE_ENUM
};

// "EndOfFrame" for 0; null for a number that is no type.
constexpr const char* AuQueuedMsgTypeName(u16 type) {
    // The cases come from the same list as the enumeration. Two entries with one value would give
    // duplicate case labels and fail to compile, so the switch also checks that every value is
    // used once.
    switch (type) {
// Stringizing gives the bare list name without the AuQueuedMsgType_ prefix. For example, value 31
// returns "EventAction".
#define AU_QUEUED_MSG_TYPE_NAME(name, value)                                                                 \
    case value:                                                                                              \
        return #name;
        AU_QUEUED_MSG_TYPE_LIST(AU_QUEUED_MSG_TYPE_NAME)
#undef AU_QUEUED_MSG_TYPE_NAME
    }
    // Reached for the unposted gaps such as 4 or 45, and for anything above 49. Callers that print
    // the result must check for null first.
    return nullptr;
}

// A record in the ring: this header, then the type's payload. Records start on multiples of 8
// and their sizes are multiples of 8, so payloads may hold pointers and 64-bit values.
struct AuQueuedMsg {
    // Being 16 bits, a record is at most 65535 bytes. With sizes kept to multiples of 8, that
    // means 65528. Adding size to a record's start gives the byte just past it.
    u16 size; // the whole record, header included
    // Kept as a plain u16 rather than the enumeration, so the header can hold any number.
    // AuQueuedMsgTypeName accepts the same width.
    u16 type;
    // Not used: whether a record is published is kept beside the ring (see CAuAudioMgr).
    u32 unused;

    // this + 1 is the byte just past the 8-byte header. Because records start on multiples of 8,
    // the payload is 8-aligned too. Nothing here checks that Payload matches the record's type, so
    // the caller must choose Payload from type.
    template <class Payload> Payload& As() { return *reinterpret_cast<Payload*>(this + 1); }
    // The same view for a record reached through a const pointer, such as one only being read.
    template <class Payload> const Payload& As() const { return *reinterpret_cast<const Payload*>(this + 1); }
};
// The payload offset that As relies on, and the 8-alignment of every payload, both depend on the
// header being exactly 8 bytes.
static_assert(sizeof(AuQueuedMsg) == 8);

// The size to reserve for a message that carries a Payload.
template <class Payload> constexpr u32 AuQueuedMsgSize() {
    // A payload needing more than 8-byte alignment could be misplaced at the 8-aligned offset past
    // the header, so such a type is rejected at compile time.
    static_assert(alignof(Payload) <= 8);
    // The header plus the payload's own size. For example, a 16-byte payload gives 24. A payload
    // of 12 bytes with 4-byte alignment would give 20, which is not itself a multiple of 8.
    return static_cast<u32>(sizeof(AuQueuedMsg) + sizeof(Payload));
}
