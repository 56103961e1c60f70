// How distance and orientation change a positioned sound (hierarchy type 14, index table 6): a
// cone and up to seven curves over distance, each use naming the curve slot that serves it.
// Positioned nodes refer to it by ID; the voices evaluate it every frame. The game-parameter
// entries of the record are checked and passed over.
#pragma once

#include "core/AuObjectIndex.h"
#include "hierarchy/AuRecordCursor.h"
#include "parameters/AuParamCurve.h"

class CAuAttenuation : public CAuIndexable {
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
    // 7 when the record ends first.
    AURESULT SetAttenuationParams(const u8* payload, u32 size);

    // The curve serving `use`; null when none does or its slot is empty.
    const CAuParamCurve* CurveFor(u32 use) const;
    // The x of the last point of the distance curve, the largest distance it describes; false
    // without one.
    bool GetMaxDistance(f32& distance) const;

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
    ~CAuAttenuation() override = default;
    AURESULT ReadCurve(AuRecordCursor& cursor, u32 slot);

    CAuParamCurve m_curves[kCurves];
    u8 m_curveUse[kCurves];
    bool m_bConeEnabled = false;
    f32 m_fConeInner = 0.0f;
    f32 m_fConeOuter = 0.0f;
    f32 m_fConeValues[3] = {};
};
