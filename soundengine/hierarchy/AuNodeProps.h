// The node property numbers (0 to 59): each one's game-parameter target and the value a node
// reads when its bundle lacks it. Actions, states and modulators number their properties alike.
#pragma once

#include "parameters/AuFastMath.h"
#include "parameters/AuParamCurve.h"
#include "parameters/AuPropBundle.h"

#include <AU/AuTypes.h>

// Properties the engine reads by number.
enum AuPropID : u8 {
    AuPropID_Volume = 0,
    AuPropID_Pitch = 2,
    AuPropID_BusVolume = 5,
    AuPropID_Priority = 6,
    AuPropID_PriorityDistanceOffset = 7,
    AuPropID_Prop8 = 8,
    AuPropID_Prop9 = 9,
    AuPropID_Level = 10, // run time only: 0.0 muted by an action, 1.0 not
    AuPropID_Positioning1 = 11,
    AuPropID_Positioning2 = 12,
    AuPropID_Positioning3 = 13,
    AuPropID_Delay = 14,
    AuPropID_TransitionTime = 15,
    AuPropID_Probability = 16,
    // A dynamic-range bus's gain computer: threshold (dB), ratio, release time (s).
    AuPropID_DynamicThreshold = 26,
    AuPropID_DynamicRatio = 27,
    AuPropID_DynamicRelease = 28,
    AuPropID_MidiRootNote = 45,
    AuPropID_MidiPlayMode = 46,
    AuPropID_AttachedPlugin = 57,
    AuPropID_LoopCount = 58,
    AuPropID_FirstPlugin = 60, // 60 + n: the stored words of slot 58, without defaults
};

constexpr u32 AU_PROP_TABLE_SIZE = 60;
// The target of a property that cannot have a curve; also the size of the RTPC mask.
constexpr u32 AU_TARGET_NONE = 64;

// Targets with a meaning of their own.
enum AuTarget : u32 {
    AuTarget_Volume = 0,
    AuTarget_Priority = 8,
    AuTarget_InstanceLimit = 9,
    AuTarget_Positioning1 = 20,
    AuTarget_Positioning2 = 21,
    AuTarget_BypassSlot0 = 24, // to 27: effect slots 0 to 3
    AuTarget_BypassAll = 28,
    AuTarget_Prop8 = 29,
    AuTarget_Prop9 = 30,
    AuTarget_Modulated = 36,
    AuTarget_ApplyParam = 41,
};

struct AuPropInfo {
    u8 target;      // AU_TARGET_NONE: no curve
    bool isInteger; // else a float
    AuPropValue defaultValue;
};

// The volumes and send levels in decibels are held within this range wherever their values come
// from (a bank, a curve, an action): a bank's +4096 dB is no gain a mix survives. The bottom is the
// silence a curve's decibel scaling gives, exactly silent.
constexpr f32 AU_PROP_GAIN_MIN_DB = -4096.0f;
constexpr f32 AU_PROP_GAIN_MAX_DB = 12.0f;
// The pieces add up: a node's curves, its parents, its busses, its media's gains, its modulators
// and its attenuation. Where they are multiplied, a voice's whole gain toward a bus (which the
// panner only shares out among the bus's channels) and a mixing bus's gain into its parent are
// each held to the top one piece may reach: a bank whose author kept every road within one piece's
// reach sounds as authored, and a medium of a quarter of full scale still reaches full scale. What
// leaves a device is held within full scale.
constexpr f32 AU_TOTAL_GAIN_MAX_DB = AU_PROP_GAIN_MAX_DB;

// The total's bound as a gain, by the engine's one conversion: a road at exactly the bound keeps
// the gain its pieces give it. [audio thread]
inline f32 AuTotalGainMax() noexcept {
    return AuDbToLinear(AU_TOTAL_GAIN_MAX_DB);
}

// The volumes' range as a gain, for the curves whose output is a level's factor (an attenuation's
// levels over distance, the obstruction and occlusion volumes): from silence, where an output that
// is not a number goes too, to the top.
inline AuCurveRange AuGainFactorRange() noexcept {
    return {0.0f, AuDbToLinear(AU_PROP_GAIN_MAX_DB)};
}

// Null past the table (60 and above: opaque words without a default).
const AuPropInfo* AuGetPropInfo(u8 id);
// The range of a property in decibels of gain, and of a curve on a target that moves one;
// unbounded for the others.
AuCurveRange AuPropRange(u8 id);
AuCurveRange AuTargetRange(u32 target);
// A bank's value of a ranged property held within its range; one that is not a number at all
// reads the default.
f32 AuClampPropValue(u8 id, f32 value);
// A gain in decibels that a bank gives outside the properties (a medium's own gain and its
// normalisation gain), held as a volume is: within -4096..+12 dB, 0 for one that is not a number.
f32 AuClampGainDb(f32 dB);
// Every ranged value of a bundle read from a bank, clamped.
void AuClampBundle(AuPropBundle& bundle);
// A random range {min, max} of a ranged property, narrowed so that the base plus any offset drawn
// stays within the property's range.
void AuClampRangeBundle(AuPropBundle8& ranges, AuPropBundle& base);
// The default as a float (an integer property converted), 0.0 past the table.
f32 AuPropDefaultFloat(u8 id);
// The raw default word, 0 past the table.
u32 AuPropDefaultWord(u8 id);
