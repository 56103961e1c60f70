/*
 * Keeps one constant row per property id, giving its target, whether its value is an integer and
 * its default, and bounds the decibel gain properties to the gain range. Every lookup goes through
 * AuGetPropInfo, which gives null for ids past the table. Clamps leave unbounded properties as
 * they are and turn NaN into the property's default. The range clamp keeps stored offsets such
 * that the base value plus the offset stays in range.
 */
#include "hierarchy/AuNodeProps.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace {

constexpr AuPropInfo F(u8 target, f32 value) {
    AuPropInfo info{target, false, {}};
    info.defaultValue.f = value;
    return info;
}
constexpr AuPropInfo I(u8 target, u32 value) {
    AuPropInfo info{target, true, {}};
    info.defaultValue.u = value;
    return info;
}
constexpr u8 N = AU_TARGET_NONE;

// Rows without a meaning of their own here are kept as read; the Parts of other node kinds give
// them theirs.
constexpr AuPropInfo kTable[AU_PROP_TABLE_SIZE] = {
    F(0, 0.0f),  F(1, 0.0f),   F(2, 0.0f),       F(3, 0.0f),   F(4, 0.0f),  // 0-4
    F(5, 0.0f),  F(8, 50.0f),  F(N, -10.0f),     F(29, 0.0f),  F(30, 0.0f), // 5-9
    F(N, 1.0f),  F(20, 0.0f),  F(21, 0.0f),      F(11, 0.0f),  I(N, 0),     // 10-14
    I(N, 0),     F(N, 100.0f), F(N, 0.0f),       F(56, 0.0f),  F(57, 0.0f), // 15-19
    F(58, 0.0f), F(59, 0.0f),  F(19, 0.0f),      F(60, 0.0f),  F(61, 0.0f), // 20-24
    F(62, 0.0f), F(32, 96.0f), F(34, 16.0f),     F(33, 1.0f),  I(N, 0),     // 25-29
    F(N, 0.0f),  F(N, 200.0f), F(35, 12.0f),     F(36, 0.0f),  F(N, 0.0f),  // 30-34
    F(N, 0.0f),  F(N, 0.0f),   F(N, 0.0f),       F(N, 0.0f),   F(N, 0.0f),  // 35-39
    I(N, 1),     I(N, 1),      I(N, 0),          I(N, 1),      I(N, 7),     // 40-44
    I(N, 60),    I(N, 1),      F(39, 0.0f),      F(40, 0.0f),  F(N, 0.0f),  // 45-49
    I(N, 127),   F(N, 0.0f),   I(N, 127),        I(N, 0xFFFF), F(41, 1.0f), // 50-54
    F(N, 0.0f),  F(N, 0.0f),   I(N, 0xFFFFFFFF), I(N, 1),      F(6, 0.0f),  // 55-59
};

// Voice volume, bus volume, the four user sends, the game-defined send, the dry output and the
// source's make-up level.
bool IsGainDb(u8 id) {
    return id == 0 || id == 5 || (id >= 18 && id <= 23) || id == 33;
}

} // namespace

AuCurveRange AuPropRange(u8 id) {
    if (!IsGainDb(id)) return {};
    return {AU_PROP_GAIN_MIN_DB, AU_PROP_GAIN_MAX_DB};
}

// Gives the range of the first gain row aimed at `target`: target 5 (row 5) gets the gain range,
// while target 8 (row 6, not a gain) stays unbounded.
AuCurveRange AuTargetRange(u32 target) {
    for (u8 id = 0; id < AU_PROP_TABLE_SIZE; ++id)
        if (kTable[id].target == target && IsGainDb(id)) return AuPropRange(id);
    return {};
}

f32 AuClampPropValue(u8 id, f32 value) {
    const AuCurveRange range = AuPropRange(id);
    if (!range.Bounded()) return value;
    // Reached only for bounded ids, so NaN on any other property passes through unchanged.
    if (std::isnan(value)) return AuPropDefaultFloat(id);
    return value < range.fMin ? range.fMin : value > range.fMax ? range.fMax : value;
}

f32 AuClampGainDb(f32 dB) {
    return AuClampPropValue(AuPropID_Volume, dB);
}

void AuClampBundle(AuPropBundle& bundle) {
    // Integer rows, and ids with no row or no stored value, are left untouched.
    for (u32 i = 0; i < bundle.Count(); ++i) {
        const u8 id = bundle.Block()[1 + i];
        const AuPropInfo* info = AuGetPropInfo(id);
        AuPropValue* value = bundle.GetValue(id);
        if (info && !info->isInteger && value) value->f = AuClampPropValue(id, value->f);
    }
}

void AuClampRangeBundle(AuPropBundle8& ranges, AuPropBundle& base) {
    for (u32 i = 0; i < ranges.Count(); ++i) {
        const u8 id = ranges.Block()[1 + i];
        const AuCurveRange range = AuPropRange(id);
        AuPropValue8* entry = ranges.Get(id);
        if (!range.Bounded() || !entry) continue;
        const AuPropValue* stored = base.GetValue(id);
        const f32 at = stored ? stored->f : AuPropDefaultFloat(id);
        // Each word holds a float offset from the base value; the sum is clamped and turned back
        // into an offset, and a NaN offset becomes 0.
        for (u32* word : {&entry->word1, &entry->word2}) {
            f32 offset;
            memcpy(&offset, word, 4);
            const f32 held = AuClampPropValue(id, at + offset) - at;
            offset = std::isnan(offset) ? 0.0f : held;
            memcpy(word, &offset, 4);
        }
    }
}

const AuPropInfo* AuGetPropInfo(u8 id) {
    return id < AU_PROP_TABLE_SIZE ? &kTable[id] : nullptr;
}

f32 AuPropDefaultFloat(u8 id) {
    const AuPropInfo* info = AuGetPropInfo(id);
    if (!info) return 0.0f;
    // Integer defaults go through i32 first, so row 57's 0xFFFFFFFF reads as -1.0f.
    return info->isInteger ? static_cast<f32>(static_cast<i32>(info->defaultValue.u)) : info->defaultValue.f;
}

u32 AuPropDefaultWord(u8 id) {
    const AuPropInfo* info = AuGetPropInfo(id);
    return info ? info->defaultValue.u : 0;
}
