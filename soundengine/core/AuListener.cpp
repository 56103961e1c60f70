/*
 * Keeps one data row per listener in a static array, plus two bitmasks that say which listeners
 * feed the audio pipeline and which feed the motion pipeline. Each setter writes a row, rebuilds
 * its orientation matrix where the position changed, and raises the row's bChanged flag. Once per
 * pass, UpdateChanged gathers those flags into a single mask for the registry and clears them. The
 * vector helpers above the class work in double precision and round the result back to f32.
 */
#include "core/AuListener.h"

#include "core/AuEngineManagers.h"
#include "parameters/AuFastMath.h"

#include <AU/MemoryMgr.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace AuMath {

// Argument order matters: ComputeMatrix passes Top then Front, and swapping them flips the sign of
// the side axis.
AuVector CrossProduct(const AuVector& a, const AuVector& b) {
    return {a.Y * b.Z - a.Z * b.Y, a.Z * b.X - a.X * b.Z, a.X * b.Y - a.Y * b.X};
}

f32 Distance(const AuVector& a, const AuVector& b) {
    // The differences are taken in f64, so distant coordinates lose less precision before
    // squaring.
    const f64 x = f64(a.X) - b.X, y = f64(a.Y) - b.Y, z = f64(a.Z) - b.Z;
    return f32(std::sqrt(x * x + y * y + z * z));
}

f32 DotProduct(const AuVector& a, const AuVector& b) {
    return f32(f64(a.X) * b.X + f64(a.Y) * b.Y + f64(a.Z) * b.Z);
}

f32 Magnitude(const AuVector& a) {
    return f32(std::sqrt(f64(a.X) * a.X + f64(a.Y) * a.Y + f64(a.Z) * a.Z));
}

void Normalize(AuVector& a) {
    const f32 length = Magnitude(a);
    if (length == 0.0f || std::isnan(length)) return;
    a.X /= length;
    a.Y /= length;
    a.Z /= length;
}

// If x0 equals x1, every x meets one of the two tests, so the division is never reached. For
// example, (0, 0, 10, 100, 2.5) gives 25.
f32 InterpolateClamped(f32 x0, f32 y0, f32 x1, f32 y1, f32 x) {
    if (x <= x0) return y0;
    if (x >= x1) return y1;
    return y0 + (x - x0) / (x1 - x0) * (y1 - y0);
}

} // namespace AuMath

// For example, -7 rad becomes -7 + 6.2832 = -0.7168 rad after the whole turn is dropped, which is
// about -41.07 degrees.
f32 AuRadiansToDegrees(f32 radians) {
    constexpr f32 kTurn = f32(2 * std::numbers::pi);
    return (radians - kTurn * std::trunc(radians / kTurn)) * 57.29578f;
}

// For example, 370 becomes 10 degrees and -370 becomes -10 degrees before conversion.
f32 AuDegreesToRadians(f32 degrees) {
    return (degrees - 360.0f * std::trunc(degrees / 360.0f)) * 0.017453292f;
}

AuListenerData CAuListener::s_rows[AU_NUM_LISTENERS];
// Every listener feeds audio at start, and none feeds motion until a motion player is bound to it.
u32 CAuListener::s_uAudioMask = 0xFF;
u32 CAuListener::s_uMotionMask = 0;

CAuListener& CAuListener::Instance() {
    static CAuListener listeners;
    return listeners;
}

// The rows are side (Top × Front), top and front. Nothing is normalized here, so the matrix has
// the lengths the caller gave.
void CAuListener::ComputeMatrix(AuListenerData& row) noexcept {
    row.matrix[0] = AuMath::CrossProduct(row.position.OrientationTop, row.position.OrientationFront);
    row.matrix[1] = row.position.OrientationTop;
    row.matrix[2] = row.position.OrientationFront;
}

void CAuListener::Init() {
    for (AuListenerData& row : s_rows) {
        row = AuListenerData{};
        row.position.OrientationFront = {0.0f, 0.0f, 1.0f};
        row.position.OrientationTop = {0.0f, 1.0f, 0.0f};
        row.fScalingFactor = 1.0f;
        row.bSpatialized = true;
        row.outputType = 16;
        // Set so that the first UpdateChanged reports every listener.
        row.bChanged = true;
        ComputeMatrix(row);
    }
    s_uAudioMask = 0xFF;
    s_uMotionMask = 0;
}

void CAuListener::Term() {
    for (AuListenerData& row : s_rows)
        row.FreeVolumeBuffer();
}

// Bit i of listenerMask selects row i. Bits at AU_NUM_LISTENERS or above are ignored.
void CAuListener::SetOutputDevice(u32 listenerMask, u32 deviceType, u32 deviceId) {
    for (u32 i = 0; i < AU_NUM_LISTENERS; ++i) {
        if (!(listenerMask & (1u << i))) continue;
        s_rows[i].outputType = deviceType;
        s_rows[i].outputDeviceId = deviceId;
    }
}

void CAuListener::RecomputeMatrices() {
    for (AuListenerData& row : s_rows) {
        ComputeMatrix(row);
        row.bChanged = true;
    }
}

AURESULT CAuListener::SetPosition(u32 index, const AuListenerPosition& position) noexcept {
    if (index >= AU_NUM_LISTENERS) return AuResultInvalidParameter;
    AuListenerData& row = s_rows[index];
    row.position = position;
    ComputeMatrix(row);
    row.bChanged = true;
    return AuResultSuccess;
}

AURESULT CAuListener::SetSpatialization(u32 index, bool spatialized, AuChannelConfig config,
                                        const f32* volumesDb) noexcept {
    if (index >= AU_NUM_LISTENERS) return AuResultInvalidParameter;
    AuListenerData& row = s_rows[index];
    row.bSpatialized = spatialized;
    // The old block is freed first, so a null volumesDb clears the per-speaker volumes. Any later
    // failure also leaves the row with none, while bSpatialized is already updated.
    row.FreeVolumeBuffer();
    if (!volumesDb) return AuResultSuccess;
    const u32 count = config.NumChannels();
    if (count == 0) return AuResultInvalidParameter;
    // Each half in whole groups of four floats, so that both can be walked four channels at a time.
    const u32 half = (count + 3) / 4 * 4;
    // For example, 6 channels give half = 8, so the block holds 16 floats. The linear half starts
    // 32 bytes in and keeps the 16-byte alignment.
    void* block = AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, half * 2 * sizeof(f32), 16);
    if (!block) return AuResultFail;
    row.pSpeakerVolumeBlock = block;
    row.pVolumesDb = static_cast<f32*>(block);
    row.pVolumesLinear = row.pVolumesDb + half;
    row.volumeConfig = config;
    memcpy(row.pVolumesDb, volumesDb, count * sizeof(f32));
    // A volume that is not a number is silence.
    for (u32 i = 0; i < count; ++i)
        row.pVolumesLinear[i] = std::isnan(volumesDb[i]) ? 0.0f : AuDbToLinear(volumesDb[i]);
    return AuResultSuccess;
}

void CAuListener::SetScalingFactor(u32 index, f32 factor) noexcept {
    if (index >= AU_NUM_LISTENERS) return;
    s_rows[index].fScalingFactor = factor;
    s_rows[index].bChanged = true;
}

void CAuListener::SetPipeline(u32 index, bool audio, bool motion) noexcept {
    if (index >= AU_NUM_LISTENERS) return;
    const u32 bit = 1u << index;
    // For example, index 2 with audio false and motion true clears bit 0x4 in the audio mask and
    // sets it in the motion mask.
    s_uAudioMask = audio ? (s_uAudioMask | bit) : (s_uAudioMask & ~bit);
    s_uMotionMask = motion ? (s_uMotionMask | bit) : (s_uMotionMask & ~bit);
}

void CAuListener::AddMotionListener(u32 index) noexcept {
    if (index < AU_NUM_LISTENERS) s_uMotionMask |= 1u << index;
}

void CAuListener::UpdateChanged() noexcept {
    u32 changed = 0;
    for (u32 i = 0; i < AU_NUM_LISTENERS; ++i) {
        if (s_rows[i].bChanged) changed |= 1u << i;
        // Every flag is cleared even when g_pRegistryMgr is null, so each change is reported at
        // most once.
        s_rows[i].bChanged = false;
    }
    if (changed && g_pRegistryMgr) g_pRegistryMgr->MarkListenersChanged(changed);
}
