// Basic types and result codes of the sound engine.
#pragma once

#include <cstdint>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i8 = int8_t;
using i16 = int16_t;
using i32 = int32_t;
using i64 = int64_t;
using f32 = float;
using f64 = double;

// Every result code the engine returns, once: the enumeration and AuResultName come from this list.
#define AU_RESULT_LIST(X)                                                                                    \
    X(NotImplemented, 0)                                                                                     \
    X(Success, 1)                                                                                            \
    X(Fail, 2)                                                                                               \
    X(TypeNotHandled, 3)                                                                                     \
    X(ChildTypeRefused, 4)                                                                                   \
    X(AlreadyAChild, 5)                                                                                      \
    X(BadHeader, 7)                                                                                          \
    X(TruncatedChunk, 8)                                                                                     \
    X(TooManyChildren, 9)                                                                                    \
    X(InvalidPool, 14)                                                                                       \
    X(IDNotFound, 15)                                                                                        \
    X(UnknownObject, 16)                                                                                     \
    X(NoMoreData, 17)                                                                                        \
    X(UnknownStateGroup, 20)                                                                                 \
    X(ChildHasParent, 21)                                                                                    \
    X(LanguageNotInPackage, 22)                                                                              \
    X(CannotBeOwnChild, 23)                                                                                  \
    X(NotTransitionUser, 29)                                                                                 \
    X(InvalidParameter, 31)                                                                                  \
    X(RepeatedPlaylistChild, 35)                                                                             \
    X(PathNotFound, 36)                                                                                      \
    X(PathItemWithoutVertex, 37)                                                                             \
    X(PathNotPlaying, 38)                                                                                    \
    X(PathNotPaused, 39)                                                                                     \
    X(PathUserRefused, 40)                                                                                   \
    X(PathUserAbsent, 41)                                                                                    \
    X(DataNeeded, 43)                                                                                        \
    X(DataReady, 45)                                                                                         \
    X(NoDataReady, 46)                                                                                       \
    X(NoMemory, 52)                                                                                          \
    X(NoTransferPossible, 53)                                                                                \
    X(BankNotLoaded, 54)                                                                                     \
    X(HeaderChunkTooShort, 56)                                                                               \
    X(ChildAlreadyInPackage, 57)                                                                             \
    X(StillBuffering, 63)                                                                                    \
    X(WrongBankVersion, 64)                                                                                  \
    X(FileNotFound, 66)                                                                                      \
    X(BankAlreadyLoaded, 69)                                                                                 \
    X(MemoryMgrNotReady, 74)                                                                                 \
    X(StreamMgrMissing, 75)                                                                                  \
    X(NoSSE, 76)                                                                                             \
    X(LimiterRefusedUseVirtual, 80)                                                                          \
    X(MidiFiltered, 82)

// Each X(name, value) of the list becomes one enumerator here, so the values are not contiguous: 6
// and 10 to 13, among others, name no result.
enum AURESULT : i32 {
// X(Fail, 2) pastes to AuResultFail = 2, and the comma left after the last entry is allowed in an
// enumeration.
#define AU_RESULT_ENUM(name, value) AuResult##name = value,
    AU_RESULT_LIST(AU_RESULT_ENUM)
#undef AU_RESULT_ENUM
};

// "AuResultFail" for AuResultFail; null for a value outside the list.
constexpr const char* AuResultName(AURESULT result) {
    // Each listed value becomes one case label, so an entry added to the list with a value already
    // used fails to compile here, since two labels would match the same value.
    switch (result) {
// X(Fail, 2) expands to case AuResultFail: return "AuResultFail"; where the string is "AuResult"
// joined by literal concatenation to the stringized name, so names and enumerators cannot drift
// apart.
#define AU_RESULT_NAME(name, value)                                                                          \
    case AuResult##name:                                                                                     \
        return "AuResult" #name;
        AU_RESULT_LIST(AU_RESULT_NAME)
#undef AU_RESULT_NAME
    }
    // Only a value outside the list reaches this line, such as static_cast<AURESULT>(6); a caller
    // that prints the name has to check for null first.
    return nullptr;
}

using AuUniqueID = u32;
using AuPlayingID = u32;
using AuGameObjectID = u32;
using AuMemPoolId = i32;

// The IDs are plain u32 aliases, so nothing but comparison with this zero tells an unset ID from a
// set one.
constexpr AuUniqueID AU_INVALID_UNIQUE_ID = 0;
// The pool type is signed so that -1 can serve as the mark for no pool; CAuDiskPackage::Load takes
// it to mean that the package makes a pool of its own.
constexpr AuMemPoolId AU_INVALID_POOL_ID = -1;

// The shape of a fade or of a curve segment from its start value a to its end value b.
enum AuCurveInterpolation : u32 {
    // The formula gives a at t = 0 and b at t = 1. With a = 0, b = 1 and t = 0.5 it gives 1 -
    // 0.125 = 0.875, so most of the change happens early.
    AuCurveInterpolation_EaseOutCubic = 0, // b + (a - b)(1 - t)^3
    AuCurveInterpolation_EaseOutSine = 1,
    // This one and EaseInQuad form a mirrored pair, as do the sine pair and the cubic pair: each
    // ease-out is fast at the start and each ease-in is fast at the end.
    AuCurveInterpolation_EaseOutQuad = 2,
    // This one and SmoothS are opposites. This one changes slowly near both ends and fastest
    // through the middle, while SmoothS is flat at both ends.
    AuCurveInterpolation_SteepMiddle = 3, // half-sines: fast through the middle
    AuCurveInterpolation_Linear = 4,
    AuCurveInterpolation_SmoothS = 5, // raised cosine: slow at both ends
    AuCurveInterpolation_EaseInQuad = 6,
    AuCurveInterpolation_EaseInSine = 7,
    AuCurveInterpolation_EaseInCubic = 8,
    // The value stays at a for the whole fade and only reaches b when it ends, so a hold fade
    // sounds like an instant change made at its end.
    AuCurveInterpolation_Hold = 9, // a until the end
    // This is the highest valid value, which range checks can compare against; it has to move if a
    // shape is added after Hold.
    AuCurveInterpolation_Last = AuCurveInterpolation_Hold,
};
