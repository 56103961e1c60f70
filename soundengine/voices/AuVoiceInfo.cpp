/*
 * Answers where a voice sounds from by reading its playback instance's key on every call; nothing
 * is cached, so each answer follows the game object as it stands at that moment. When the key
 * holds a game object, it supplies the emitter-listener pairs, positions, attenuation scaling and
 * active listener mask; when it holds none, each query returns a fixed answer. The pair and
 * listener lookups walk their lists and count the index down over only the entries that pass the
 * mask.
 */
#include "voices/AuVoiceInfo.h"

#include "core/AuListener.h"
#include "core/AuRegistryMgr.h"
#include "voices/AuPlaybackInstance.h"

#include <cmath>

u32 CAuVoiceInfo::GetGameObjectID() const noexcept {
    const CAuRegisteredObj* object = m_pInstance->Key().pGameObj;
    return object ? object->ID() : 0xFFFFFFFFu;
}

u32 CAuVoiceInfo::GetNumEmitterListenerPairs() const noexcept {
    const CAuRegisteredObj* object = m_pInstance->Key().pGameObj;
    return object ? object->NumPairs() : 0;
}

// A pair counts when its listener bit shares any bit with the mask, so a mask of 0 counts none.
u32 CAuVoiceInfo::GetNumEmitterRays(u32 listenerMask) const noexcept {
    const CAuRegisteredObj* object = m_pInstance->Key().pGameObj;
    u32 count = 0;
    for (u32 pair = 0; object && pair < object->NumPairs(); ++pair)
        count += (object->Pairs()[pair].listenerBit & listenerMask) ? 1 : 0;
    return count;
}

// The post-decrement counts down over matching pairs only, so index 0 is the first pair inside the
// mask; running out of matches returns AuResultFail.
AURESULT CAuVoiceInfo::GetEmitterRay(u32 index, u32 listenerMask, AuEmitterListenerPair& out) const noexcept {
    const CAuRegisteredObj* object = m_pInstance->Key().pGameObj;
    for (u32 pair = 0; object && pair < object->NumPairs(); ++pair) {
        if (!(object->Pairs()[pair].listenerBit & listenerMask)) continue;
        if (index-- == 0) {
            out = object->Pairs()[pair];
            return AuResultSuccess;
        }
    }
    return AuResultFail;
}

u32 CAuVoiceInfo::GetNumPositions() const noexcept {
    const CAuRegisteredObj* object = m_pInstance->Key().pGameObj;
    // A multi-position type of 0 reports 1 even when the position array holds more entries.
    return object && object->MultiPositionType() != 0 ? object->Positions().uCount : 1;
}

// The bound comes from GetNumPositions, so a single-position object answers index 0 with its first
// stored position, or the default when the array is empty; no game object also gives the default
// for index 0.
AURESULT CAuVoiceInfo::GetPosition(u32 index, AuSoundPosition& out) const noexcept {
    if (index >= GetNumPositions()) return AuResultFail;
    const CAuRegisteredObj* object = m_pInstance->Key().pGameObj;
    const AuPositionArray* positions = object ? &object->Positions() : nullptr;
    out = positions && index < positions->uCount ? positions->pPositions[index] : AU_DEFAULT_SOUND_POSITION;
    return AuResultSuccess;
}

u32 CAuVoiceInfo::GetMultiPositionType() const noexcept {
    const CAuRegisteredObj* object = m_pInstance->Key().pGameObj;
    return object ? object->MultiPositionType() : 0;
}

f32 CAuVoiceInfo::GetAttenuationScaling() const noexcept {
    const CAuRegisteredObj* object = m_pInstance->Key().pGameObj;
    return object ? object->ScalingFactor() : 1.0f;
}

u8 CAuVoiceInfo::GetListenerMask() const noexcept {
    const CAuRegisteredObj* object = m_pInstance->Key().pGameObj;
    return object ? object->ActiveListeners() : 0;
}

const AuListenerData* CAuVoiceInfo::GetListenerData(u32 index) const noexcept {
    const u32 mask = GetListenerMask();
    // Listeners are visited in index order; for example, mask 0b1010 with index 1 yields listener
    // 3's row, and index 2 yields null.
    for (u32 listener = 0; listener < AU_NUM_LISTENERS; ++listener)
        if ((mask >> listener) & 1 && index-- == 0) return &CAuListener::Data(listener);
    return nullptr;
}

AuPlayingID CAuVoiceInfo::GetPlayingID() const noexcept {
    return m_pInstance->Key().playingID;
}

u32 CAuVoiceInfo::GetPriority() const noexcept {
    // std::lround rounds halves away from zero, so a priority of 2.5 gives 3.
    return static_cast<u32>(std::lround(m_pInstance->Priority().fPriority));
}

u32 CAuVoiceInfo::GetNodeID() const noexcept {
    // A node ID of 0 means the instance has no node.
    return m_pInstance->Node() ? m_pInstance->Node()->key : 0;
}
