// How distance and orientation change a positioned sound (hierarchy type 14, index table 6): a
// cone and up to seven curves over distance, each use naming the curve slot that serves it.
// Positioned nodes refer to it by ID; the voices evaluate it every frame. Game parameters move
// each use's value through the record's curves: an offset in decibels on the three levels, added
// to the filters, spread and focus.
#pragma once

#include "core/AuObjectIndex.h"
#include "hierarchy/AuRecordCursor.h"
#include "parameters/AuParamCurve.h"
#include "parameters/AuRTPCKey.h"
#include "parameters/AuRTPCSubscriber.h"

class CAuAttenuation : public CAuIndexable, public IAuRTPCSubscriber {
public:
    static constexpr u32 kCurves = 7;
    static constexpr u8 kNoCurve = 255;
    // The seven uses, in the record's order. The first three are levels, kept as linear gains.
    enum Use : u32 {
        kUseDryVolume = 0,
        kUseGameAuxVolume = 1,
        kUseUserAuxVolume = 2,
        kUseLowPass = 3,
        kUseHighPass = 4,
        kUseSpread = 5,
        kUseFocus = 6,
    };
    // The use whose curve gives the level over distance.
    static constexpr u32 kUseDistanceVolume = kUseDryVolume;

    // In the default pool and in index table 6, every use without a curve; null without memory.
    static CAuAttenuation* Create(u32 id);

    u32 AddRef() override;
    u32 Release() override;
    // The whole payload. 1; 2 without a curve, with more curves than slots, or without memory;
    // 7 when the record ends first. A game-parameter entry is subscribed under its use (the
    // entry's parameter ID, 0 to 6; others are passed over); an entry with the use and curve ID
    // of an earlier one replaces it.
    AURESULT SetAttenuationParams(const u8* payload, u32 size);

    // The curve serving `use`; null when none does or its slot is empty.
    const CAuParamCurve* CurveFor(u32 use) const;
    // The x of the last point of the distance curve, the largest distance it describes; false
    // without one.
    bool GetMaxDistance(f32& distance) const;

    // Whether game parameters move `use`.
    bool HasRTPC(u32 use) const { return use < kCurves && (m_uRTPCUses & (1u << use)); }
    // Per use, what the game parameters add at the key: decibels for the levels, the curve's
    // units for the others; 0 for a use they do not move. [audio thread]
    void GetRTPCOffsets(const AuRTPCKey& key, f32 (&offsets)[kCurves]) const noexcept;

    // The cone: half-angles in radians around the emitter's front; beyond the outer one the
    // level drops by the outside volume and the filters reach the cone's low-pass and high-pass.
    bool ConeEnabled() const { return m_bConeEnabled; }
    f32 ConeInnerAngle() const { return m_fConeInner; }
    f32 ConeOuterAngle() const { return m_fConeOuter; }
    f32 ConeOutsideVolumeDb() const { return m_fConeValues[0]; }
    f32 ConeLowPass() const { return m_fConeValues[1]; }
    f32 ConeHighPass() const { return m_fConeValues[2]; }

private:
    explicit CAuAttenuation(u32 id);
    ~CAuAttenuation() override;
    AURESULT ReadCurve(AuRecordCursor& cursor, u32 slot);
    AURESULT ReadRTPCEntries(AuRecordCursor& cursor);

    CAuParamCurve m_curves[kCurves];
    u8 m_curveUse[kCurves];
    u8 m_uRTPCUses = 0;
    bool m_bConeEnabled = false;
    f32 m_fConeInner = 0.0f;
    f32 m_fConeOuter = 0.0f;
    f32 m_fConeValues[3] = {};
};
