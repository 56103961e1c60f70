#include "hierarchy/AuAttenuation.h"

#include "hierarchy/AuNodeProps.h"
#include "memory/AuArray.h"
#include "parameters/AuFastMath.h"
#include "parameters/AuRTPCMgr.h"

#include <AU/MemoryMgr.h>

#include <new>

namespace {

// Bank degrees to the half-angle in radians the voices compare with.
constexpr f32 kHalfRadiansPerDegree = 0.5f * 0.017453292f;
constexpr u32 kPointBytes = 12;

} // namespace

CAuAttenuation::CAuAttenuation(u32 id) : CAuIndexable(id) {
    for (u8& use : m_curveUse)
        use = kNoCurve;
}

CAuAttenuation::~CAuAttenuation() {
    if (m_uRTPCUses && g_pRTPCMgr) g_pRTPCMgr->UnSubscribeRTPC(this);
}

CAuAttenuation* CAuAttenuation::Create(u32 id) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuAttenuation));
    if (!memory) return nullptr;
    auto* attenuation = new (memory) CAuAttenuation(id);
    g_pIndex->Table(AuIndexAttenuations).Add(attenuation);
    return attenuation;
}

u32 CAuAttenuation::AddRef() {
    return AddRefIn(g_pIndex->Table(AuIndexAttenuations));
}

u32 CAuAttenuation::Release() {
    return ReleaseIn(g_pIndex->Table(AuIndexAttenuations));
}

AURESULT CAuAttenuation::SetAttenuationParams(const u8* payload, u32 size) {
    AuRecordCursor cursor(payload, size);
    u8 cone = 0;
    if (!cursor.Skip(4) || !cursor.Read(cone)) return AuResultBadHeader;
    m_bConeEnabled = cone != 0;
    if (m_bConeEnabled) {
        f32 inner = 0.0f, outer = 0.0f;
        if (!cursor.Read(inner) || !cursor.Read(outer)) return AuResultBadHeader;
        for (f32& value : m_fConeValues)
            if (!cursor.Read(value)) return AuResultBadHeader;
        // The level outside the cone is a volume like any other piece of the road.
        m_fConeValues[0] = AuClampGainDb(m_fConeValues[0]);
        m_fConeInner = inner * kHalfRadiansPerDegree;
        m_fConeOuter = outer * kHalfRadiansPerDegree;
    }
    u8 curves = 0;
    for (u8& use : m_curveUse)
        if (!cursor.Read(use)) return AuResultBadHeader;
    if (!cursor.Read(curves)) return AuResultBadHeader;
    // A curve past the seven slots could serve no use: the record is refused rather than cut.
    if (curves == 0 || curves > kCurves) return AuResultFail;
    for (u32 slot = 0; slot < curves; ++slot) {
        const AURESULT result = ReadCurve(cursor, slot);
        if (result != AuResultSuccess) return result;
    }
    return ReadRTPCEntries(cursor);
}

AURESULT CAuAttenuation::ReadRTPCEntries(AuRecordCursor& cursor) {
    u16 entries = 0;
    if (!cursor.Read(entries)) return AuResultBadHeader;
    // A record read again replaces the entries of the last read.
    if (m_uRTPCUses && g_pRTPCMgr) g_pRTPCMgr->UnSubscribeRTPC(this);
    m_uRTPCUses = 0;
    for (u32 i = 0; i < entries; ++i) {
        AuCurveBinding binding;
        if (!cursor.Read(binding)) return AuResultBadHeader;
        if (binding.target >= kCurves || !g_pRTPCMgr) continue;
        // The manager keeps one curve per curve ID under each use: a repeated entry replaces it. An
        // offset on a level is held as a volume's curve is.
        const AuCurveRange range =
            binding.target <= kUseUserAuxVolume ? AuPropRange(AuPropID_Volume) : AuCurveRange{};
        const AURESULT result =
            g_pRTPCMgr->SubscribeRTPC(this, binding, AuRTPCSubscriberKind_Attenuation, range);
        if (result != AuResultSuccess) return result;
        m_uRTPCUses |= static_cast<u8>(1u << binding.target);
    }
    return AuResultSuccess;
}

void CAuAttenuation::GetRTPCOffsets(const AuRTPCKey& key, f32 (&offsets)[kCurves]) const noexcept {
    for (u32 use = 0; use < kCurves; ++use) {
        offsets[use] = 0.0f;
        if (!HasRTPC(use) || !g_pRTPCMgr) continue;
        // The manager names its subscribers by address only.
        auto* self = const_cast<CAuAttenuation*>(this);
        offsets[use] = g_pRTPCMgr->GetRTPCConvertedValue(self, use, key);
    }
}

AURESULT CAuAttenuation::ReadCurve(AuRecordCursor& cursor, u32 slot) {
    u8 scaling = 0;
    u16 count = 0;
    if (!cursor.Read(scaling) || !cursor.Read(count) || cursor.Left() < u32{count} * kPointBytes)
        return AuResultBadHeader;
    if (count == 0) return AuResultSuccess;
    // The level curves over distance take their scaling in decibels.
    bool levelCurve = false;
    for (u32 use = 0; use <= 2; ++use)
        levelCurve = levelCurve || m_curveUse[use] == slot;
    u32 scaled = scaling;
    f32 lift = 0.0f;
    // A level is a gain from silence to the volumes' top; the others keep what the bank says.
    m_curves[slot].SetRange(levelCurve ? AuGainFactorRange() : AuCurveRange{});
    if (levelCurve && scaling == AuCurveScaling_None) {
        scaled = AuCurveScaling_DbToLinear;
    } else if (levelCurve && scaling == AuCurveScaling_LinearToDb) {
        scaled = AuCurveScaling_None;
        lift = 1.0f;
    }
    AuArray<AuCurvePoint> points;
    if (!points.Grow(count)) return AuResultFail;
    for (u32 i = 0; i < count; ++i) {
        AuCurvePoint point;
        cursor.Read(point.x);
        cursor.Read(point.y);
        cursor.Read(point.interpolation);
        point.y += lift;
        points.AddLast(point);
    }
    const AURESULT result = m_curves[slot].Set(points.begin(), count, scaled);
    points.Term();
    return result == AuResultSuccess ? AuResultSuccess : AuResultFail;
}

const CAuParamCurve* CAuAttenuation::CurveFor(u32 use) const {
    if (use >= kCurves || m_curveUse[use] >= kCurves) return nullptr;
    const CAuParamCurve& curve = m_curves[m_curveUse[use]];
    return curve.IsEmpty() ? nullptr : &curve;
}

bool CAuAttenuation::GetMaxDistance(f32& distance) const {
    const CAuParamCurve* curve = CurveFor(kUseDistanceVolume);
    distance = curve ? curve->Points()[curve->Count() - 1].x : 0.0f;
    return curve != nullptr;
}
