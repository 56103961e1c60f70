/*
 * Holds the obstruction and occlusion curve table. Init clears every enable flag and gives each
 * group's volume curve the gain-factor range. SetCurve, the sink method, replaces one curve under
 * the main lock. Value and VolumeFactor evaluate the curves and fall back to 1.0 when a curve is
 * missing. Term releases all the curves.
 */
#include "core/AuCurveTable.h"

#include "core/AuEngineManagers.h"
#include "core/AuLog.h"
#include "core/AuThreads.h"
#include "hierarchy/AuNodeProps.h"

#include <AU/MemoryMgr.h>

#include <iterator>

AURESULT CAuCurveTable::Init() {
    for (u8& enabled : m_enabled)
        enabled = 0;
    // A volume is a level's factor, held where read as an attenuation's level is.
    for (u32 group = 0; group < AU_BANK_ENVIRONMENT_GROUPS; ++group)
        m_curves[Index(group, AuEnvironmentOutput_Volume)].SetRange(AuGainFactorRange());
    return AuResultSuccess;
}

void CAuCurveTable::Term() {
    for (CAuParamCurve& curve : m_curves)
        curve.Term();
}

bool CAuCurveTable::IsReady() {
    return g_pStateMgr != nullptr;
}

// A neutral 1.0 comes back for an out-of-range pair, a disabled curve or an empty one, so callers
// can multiply by the result without checking.
f32 CAuCurveTable::Value(u32 group, u32 output, f32 percent) const noexcept {
    if (group >= AU_BANK_ENVIRONMENT_GROUPS || output >= AU_BANK_ENVIRONMENT_OUTPUTS) return 1.0f;
    const u32 index = Index(group, output);
    if (!m_enabled[index] || m_curves[index].IsEmpty()) return 1.0f;
    return m_curves[index].Convert(percent);
}

// Each stored byte is scaled to a percentage, so 255 becomes 100 and 128 becomes about 50.2. The
// result is the occlusion volume times the obstruction volume.
f32 CAuCurveTable::VolumeFactor(u8 obstruction, u8 occlusion) const noexcept {
    const auto percent = [](u8 stored) { return static_cast<f32>(stored) / 255.0f * 100.0f; };
    return Value(AuEnvironmentGroup_Occlusion, AuEnvironmentOutput_Volume, percent(occlusion)) *
           Value(AuEnvironmentGroup_Obstruction, AuEnvironmentOutput_Volume, percent(obstruction));
}

// An out-of-range pair is ignored and still reports success. A count of 0 stores the enable flag
// but empties the curve, so Value returns 1.0 for it.
AURESULT CAuCurveTable::SetCurve(u32 group, u32 output, bool enabled, u8 scaling,
                                 const AuBankCurvePoint* points, u32 count) {
    if (group >= AU_BANK_ENVIRONMENT_GROUPS || output >= AU_BANK_ENVIRONMENT_OUTPUTS) return AuResultSuccess;
    CAuMainLock lock;
    const u32 index = Index(group, output);
    m_enabled[index] = enabled ? 1 : 0;
    CAuParamCurve& curve = m_curves[index];
    if (count == 0) {
        curve.Term();
        return AuResultSuccess;
    }
    AURESULT result;
    // A volume curve in linear-to-dB scaling goes through a temporary copy with 1.0 added to each
    // y, so -0.25 becomes 0.75. It is then set unscaled, and the copy is freed once Set returns.
    if (output == 0 && scaling == AuCurveScaling_LinearToDb) {
        auto* offsets =
            static_cast<AuCurvePoint*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, count * sizeof(AuCurvePoint)));
        if (!offsets) {
            result = AuResultNoMemory;
        } else {
            for (u32 i = 0; i < count; ++i)
                offsets[i] = AuCurvePoint{points[i].x, points[i].y + 1.0f, points[i].interpolation};
            result = curve.Set(offsets, count, AuCurveScaling_None);
            AU::MemoryMgr::Free(g_DefaultPoolId, offsets);
        }
    } else {
        // A volume curve with no scaling is stored as dB-to-linear. Every other pair keeps the
        // scaling it came with.
        const u32 kept =
            output == 0 && scaling == AuCurveScaling_None ? u32{AuCurveScaling_DbToLinear} : u32{scaling};
        result = curve.Set(points, count, kept);
    }
    // After a failure the curve is emptied and disabled. The static_asserts tie the name tables to
    // the group and output counts, so indexing them with the already checked pair stays in range.
    if (result != AuResultSuccess) {
        // The bank's curve is not there: the voices go on as without one, not with the old one.
        curve.Term();
        m_enabled[index] = 0;
        static constexpr const char* kGroups[] = {"obstruction", "occlusion"};
        static constexpr const char* kOutputs[] = {"volume", "low-pass", "high-pass"};
        static_assert(std::size(kGroups) == AU_BANK_ENVIRONMENT_GROUPS);
        static_assert(std::size(kOutputs) == AU_BANK_ENVIRONMENT_OUTPUTS);
        AuLog(AuLogLevel::Error, "bank: %s %s curve (group %u, output %u) of %u points not kept (%s)",
              kGroups[group], kOutputs[output], group, output, count, AuResultName(result));
    }
    return result;
}
