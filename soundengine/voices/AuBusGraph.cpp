/*
 * Keeps the output busses of every device in one array, ordered so that each parent comes before
 * its children, with each device's master bus first. Busses are created on demand from mix-bus
 * nodes, parents first, and are freed once idle. Each frame, volumes are accumulated walking the
 * array forward, and dynamic range and mixing walk it backward, so that every child is done before
 * its parent. Bus counts of children, the keep flag and the removing state are what decide when a
 * bus may go.
 */
#include "voices/AuBusGraph.h"

#include "core/AuOutputTiming.h"
#include "voices/AuLowerEngine.h"

#include "parameters/AuFastMath.h"

#include <cmath>
#include <new>

namespace {

// Bus chains deeper than this are a cycle in the bank's data.
constexpr u32 kMaxBusDepth = 64;
// The keep bit holds a bus while its envelope is this far above its target.
constexpr f32 kKeepMarginDb = 0.5f;
// Scales the release time in seconds in the release coefficient.
constexpr f32 kReleaseRate = 48000.0f;

// A gain of 0 or less has no logarithm and maps to the silent level.
f32 GainToDb(f32 gain) {
    return gain > 0.0f ? 20.0f * std::log10(gain) : CAuOutputBus::kSilentDb;
}

} // namespace

// Settings left out (a non-finite threshold, a release of 0 or less) keep the defaults of
// AuDynamicRange.
AuDynamicRange AuReadDynamicRange(IAuMixBusNode& node) noexcept {
    AuDynamicRange out;
    const f32 threshold = node.GetProperty(AuBusProperty_DynamicThreshold);
    if (std::isfinite(threshold))
        out.fThresholdDb = std::fmin(std::fmax(threshold, -AuDynamicRange::kThresholdLimitDb),
                                     AuDynamicRange::kThresholdLimitDb);
    // A ratio of 0 or less, or not finite, would poison every gain: it compresses nothing.
    f32 ratio = node.GetProperty(AuBusProperty_DynamicRatio);
    if (!(ratio > 0.0f) || !std::isfinite(ratio)) ratio = 1.0f;
    // A ratio of 4 gives a term of 0.75 and a ratio of 1 gives 0, so any excess over the threshold
    // passes unchanged.
    out.fRatioTerm = 1.0f - 1.0f / ratio;
    const f32 release = node.GetProperty(AuBusProperty_DynamicRelease);
    if (release > 0.0f && std::isfinite(release)) out.fReleaseSeconds = release;
    return out;
}

void CAuOutputBus::UpdateDynamicRange() noexcept {
    const f32 ownDb = GainToDb(Gain());
    IAuMixBusNode* node = Node();
    // The node's settings are read on the first update and afterwards only when the node reports a
    // change.
    if (node && (!m_bDynamicsRead || node->TakeDynamicRangeChanged())) {
        m_bDynamicsRead = true;
        const AuDynamicRange settings = AuReadDynamicRange(*node);
        m_fThresholdDb = settings.fThresholdDb;
        m_fRatioTerm = settings.fRatioTerm;
        if (settings.fReleaseSeconds != m_fReleaseTime) {
            m_fReleaseTime = settings.fReleaseSeconds;
            // Suppose a frame of 1024 samples and a release of 0.5 s: exp(-1024 / 24000) is about
            // 0.958, so each frame keeps about 96% of the distance to the target. A release of 0
            // gives 0, which makes the envelope follow the target at once.
            m_fReleaseCoef = m_fReleaseTime > 0.0f
                                 ? std::exp(-f32(g_uNumSamplesPerFrame) / (m_fReleaseTime * kReleaseRate))
                                 : 0.0f;
        }
    }
    // How far the peak, less the bus's own gain, is above the threshold. Example: peak -2 dB, own
    // gain 0 dB, threshold -10 dB gives 8; with a ratio term of 0.75 the target is -10 + 6 = -4
    // dB.
    const f32 over = m_fPeakDb - ownDb - m_fThresholdDb;
    const f32 target = over > 0.0f ? m_fThresholdDb + over * m_fRatioTerm : m_fThresholdDb;
    const f32 c = m_fReleaseCoef;
    // The envelope rises to a higher target at once and falls toward a lower one by the release
    // coefficient, smoothing in decibels or in linear gain.
    if (m_uFlags & kFlagReleaseInDb) {
        if (target >= m_fEnvelopeDb)
            m_fEnvelopeDb = target;
        else
            m_fEnvelopeDb = (1.0f - c) * target + c * m_fEnvelopeDb;
    } else {
        // Targets below -740 dB count as silence, and targets above 770 dB are capped before
        // conversion.
        const f32 targetLinear =
            target * 0.05f < -37.0f ? 0.0f : AuDbToLinear(target < 770.0f ? target : 770.0f);
        if (targetLinear >= m_fEnvelopeLinear)
            m_fEnvelopeLinear = targetLinear;
        else
            m_fEnvelopeLinear = (1.0f - c) * targetLinear + c * m_fEnvelopeLinear;
        m_fEnvelopeDb = GainToDb(m_fEnvelopeLinear);
    }
    // A bus whose envelope is still releasing is kept; RemoveIdleBusses clears the flag again on
    // each pass.
    if (m_fEnvelopeDb - target >= kKeepMarginDb) m_uFlags |= kFlagKeep;
    m_fGainDb = m_fEnvelopeDb + ownDb;
    if (node) node->SetDynamicRangeGain(m_fEnvelopeDb, ownDb);
    // The peak starts from silence so that the next frame measures afresh.
    m_fPeakDb = kSilentDb;
}

CAuOutputBus* CAuBusGraph::FindBus(u32 busID, u32 deviceType, u32 deviceId) const noexcept {
    for (u32 i = 0; i < m_busses.Count(); ++i) {
        CAuOutputBus* bus = m_busses[i];
        // A bus already marked for removal is never found again, so a caller gets a new one
        // instead.
        if (bus->BusID() == busID && bus->DeviceType() == deviceType && bus->DeviceId() == deviceId &&
            bus->State() != CAuOutputBus::kRemoving)
            return bus;
    }
    return nullptr;
}

bool CAuBusGraph::Reserve() noexcept {
    // Growing is tried only when the array is full; false means a new bus cannot be stored.
    return m_busses.Count() < m_busses.Capacity() || m_busses.Grow(kGrowBy);
}

CAuOutputBus* CAuBusGraph::GetMasterBus(u32 deviceType, u32 deviceId) noexcept {
    if (CAuOutputBus* master = FindBus(kMasterBusID, deviceType, deviceId)) return master;
    CAuOutputDevice* device = CAuLowerEngine::FindDevice(deviceType, deviceId);
    // A device that is missing or has no channels gets no master bus.
    if (!device || !device->channelConfig.NumChannels() || !Reserve()) return nullptr;
    void* block = AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, sizeof(CAuOutputBus), 16);
    if (!block) return nullptr;
    auto* master = new (block) CAuOutputBus();
    if (master->Init(deviceType, deviceId, device->channelConfig, device->channelConfig,
                     g_uNumSamplesPerFrame, nullptr) != AuResultSuccess) {
        DestroyBus(master);
        return nullptr;
    }
    // First in the array: the frame mixes from the last bus to the first, parents after children.
    m_busses.Insert(0, master);
    return master;
}

CAuOutputBus* CAuBusGraph::GetOrCreateBus(IAuMixBusNode* node, u32 deviceType, u32 deviceId) noexcept {
    return GetOrCreate(node, deviceType, deviceId, 0);
}

CAuOutputBus* CAuBusGraph::GetOrCreate(IAuMixBusNode* node, u32 deviceType, u32 deviceId,
                                       u32 depth) noexcept {
    if (!node) return GetMasterBus(deviceType, deviceId);
    if (CAuOutputBus* bus = FindBus(node->BusNodeID(), deviceType, deviceId)) return bus;
    // After 64 levels of parents the chain is taken to be a cycle, and no bus is made.
    if (depth >= kMaxBusDepth) return nullptr;
    IAuMixBusNode* parentNode = node->ParentBusNode();
    // The parent is found or made before the child, so the child is appended after it and the
    // parent-before-child order holds.
    CAuOutputBus* parent = parentNode ? GetOrCreate(parentNode, deviceType, deviceId, depth + 1)
                                      : GetMasterBus(deviceType, deviceId);
    if (!parent) return nullptr;
    return CreateBus(node, deviceType, deviceId, parent);
}

CAuOutputBus* CAuBusGraph::CreateBus(IAuMixBusNode* node, u32 deviceType, u32 deviceId,
                                     CAuOutputBus* parent) noexcept {
    if (!Reserve()) return nullptr;
    void* block = AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, sizeof(CAuOutputBus), 16);
    if (!block) return nullptr;
    auto* bus = new (block) CAuOutputBus();
    bus->m_pParent = parent;
    // The child count is raised before Init and lowered again if Init fails.
    ++parent->m_uNumChildren;
    if (node->HasDynamicRange()) bus->m_uFlags |= CAuOutputBus::kFlagDynamicRange;
    if (node->ReleaseInDecibels()) bus->m_uFlags |= CAuOutputBus::kFlagReleaseInDb;
    // A layout the device cannot take (no channels, or more than a frame's rows) inherits.
    AuChannelConfig config = node->ChannelConfig();
    if (!config.NumChannels() || config.NumChannels() > 32) config = parent->Config();
    u16 frames = g_uNumSamplesPerFrame;
    if (node->IsMotionBus()) {
        bus->m_uFlags |= CAuOutputBus::kFlagMotion;
        config = AuChannelConfig::Standard(AU_SPEAKER_FRONT_CENTER);
        frames = CAuOutputBus::kMotionFrames;
    }
    if (bus->Init(deviceType, deviceId, config, parent->Config(), frames, node) != AuResultSuccess) {
        --parent->m_uNumChildren;
        DestroyBus(bus);
        return nullptr;
    }
    m_busses.AddLast(bus);
    return bus;
}

// Matches the placement new and Malign of the create paths.
void CAuBusGraph::DestroyBus(CAuOutputBus* bus) noexcept {
    bus->~CAuOutputBus();
    AU::MemoryMgr::Falign(g_LEngineDefaultPoolId, bus);
}

void CAuBusGraph::UpdateVolumes() noexcept {
    // Parents come before their children in the array.
    for (u32 i = 0; i < m_busses.Count(); ++i) {
        CAuOutputBus* bus = m_busses[i];
        // Each parent's cumulative gain is already final here, because parents precede children in
        // the array.
        bus->m_fCumulative = bus->Gain() * (bus->m_pParent ? bus->m_pParent->m_fCumulative : 1.0f);
    }
}

void CAuBusGraph::UpdateDynamicRanges() noexcept {
    // Walks backward, so that children update before their parents.
    for (u32 i = m_busses.Count(); i-- > 0;)
        if (m_busses[i]->Flags() & CAuOutputBus::kFlagDynamicRange) m_busses[i]->UpdateDynamicRange();
}

void CAuBusGraph::MixBusses() noexcept {
    // Walks backward: every child is mixed into its parent before the parent's own buffer is
    // taken.
    for (u32 i = m_busses.Count(); i-- > 0;) {
        CAuOutputBus* bus = m_busses[i];
        AuPipelineBuffer out;
        bus->GetResultingBuffer(out);
        // A motion bus's buffer is the motion devices' to take; no audio device mixes it.
        if (out.uValidFrames && !(bus->Flags() & CAuOutputBus::kFlagMotion)) {
            if (CAuOutputBus* parent = bus->m_pParent) {
                parent->Connect();
                parent->MixBus(out, *bus);
            } else {
                CAuLowerEngine::MixBusIntoDevice(bus->DeviceType(), bus->DeviceId(), out);
            }
        }
        // The buffer is cleared even when nothing was mixed, so that no frame's data carries into
        // the next one.
        bus->ClearBuffer();
    }
}

void CAuBusGraph::RemoveIdleBusses() noexcept {
    // Walking backward means erasing index i moves no bus not yet visited, and a parent whose last
    // child just went can go in the same pass.
    for (u32 i = m_busses.Count(); i-- > 0;) {
        CAuOutputBus* bus = m_busses[i];
        // A paused or virtual voice keeps its output on the bus while it mixes nothing: such a
        // bus stays.
        if (bus->Activity() == CAuMixBus::kIdle && !bus->m_uNumChildren && !bus->NumInputs() &&
            !bus->Keeps()) {
            // Marked as removing first, so that FindBus no longer returns it.
            bus->m_uState = CAuOutputBus::kRemoving;
            if (bus->m_pParent) --bus->m_pParent->m_uNumChildren;
            DestroyBus(bus);
            m_busses.EraseOrdered(i);
        } else {
            // A surviving bus loses its keep bit; it is held again only if UpdateDynamicRange sets
            // it again.
            bus->m_uFlags &= ~CAuOutputBus::kFlagKeep;
        }
    }
}

void CAuBusGraph::DestroyAllBusses() noexcept {
    for (u32 i = m_busses.Count(); i-- > 0;) {
        CAuOutputBus* bus = m_busses[i];
        // Each parent still exists here, because the walk goes backward and parents sit before
        // their children.
        if (bus->m_pParent) --bus->m_pParent->m_uNumChildren;
        DestroyBus(bus);
    }
    while (m_busses.Count())
        m_busses.EraseOrdered(m_busses.Count() - 1);
}

void CAuBusGraph::Term() noexcept {
    DestroyAllBusses();
    m_busses.Term();
}

// Holders are matched by the address of their settings, and are visited in three passes: insert
// slots, then mixers, then linked parameters.
void CAuBusGraph::ForEachPluginInstance(const CAuPluginSettings& settings, AuPluginInstanceVisit visit,
                                        void* context) noexcept {
    for (u32 i = 0; i < m_busses.Count(); ++i)
        for (u32 slot = 0; slot < AU_BUS_INSERT_SLOTS; ++slot)
            if (CAuPluginParamHolder* holder = m_busses[i]->InsertHolder(slot);
                holder && &holder->Settings() == &settings)
                visit(*holder, context);
    for (u32 i = 0; i < m_busses.Count(); ++i)
        if (CAuPluginParamHolder* holder = m_busses[i]->MixerHolder();
            holder && &holder->Settings() == &settings)
            visit(*holder, context);
    // The parameters each bus brings to its parent's mixer.
    for (u32 i = 0; i < m_busses.Count(); ++i)
        if (CAuPluginParamHolder* holder = m_busses[i]->LinkedHolder();
            holder && &holder->Settings() == &settings)
            visit(*holder, context);
}

void CAuBusGraph::ReleaseEffectsUsingData(const u8* data, u32 size) noexcept {
    for (u32 i = 0; i < m_busses.Count(); ++i) {
        CAuOutputBus* bus = m_busses[i];
        if (!bus->UsesData(data, size)) continue;
        // Teardown comes only when refreshing the media still leaves the bus using the data.
        bus->RefreshMediaUsing(data, size);
        if (bus->UsesData(data, size)) bus->TearDownEffects();
    }
}

// Each setter below applies its change to every bus that ForEachOfNode finds for the bus id.
void CAuBusGraph::SetBusVolume(u32 busID, f32 volumeDb) noexcept {
    ForEachOfNode(busID, [&](CAuOutputBus& bus) { bus.SetVolume(volumeDb); });
}

void CAuBusGraph::OffsetBusVolume(u32 busID, f32 offsetDb) noexcept {
    ForEachOfNode(busID, [&](CAuOutputBus& bus) { bus.OffsetVolume(offsetDb); });
}

void CAuBusGraph::SetBusProperty(u32 busID, f32 value, u32 propertyID) noexcept {
    ForEachOfNode(busID, [&](CAuOutputBus& bus) { bus.SetParam(propertyID, value); });
}

void CAuBusGraph::BypassBusEffects(u32 busID, u32 bypassBits, u32 mask) noexcept {
    ForEachOfNode(busID, [&](CAuOutputBus& bus) { bus.SetInsertFxBypass(bypassBits, mask); });
}

void CAuBusGraph::UpdateBusEffect(u32 busID, u32 slot) noexcept {
    ForEachOfNode(busID, [&](CAuOutputBus& bus) { bus.SetInsertFx(slot); });
}

void CAuBusGraph::SetBusMeteringFlags(u32 busID, u8 flags) noexcept {
    ForEachOfNode(busID, [&](CAuOutputBus& bus) { bus.SetCallbackMetering(flags); });
}

void CAuBusGraph::EnableBusVolumeCallback(u32 busID, bool enable) noexcept {
    ForEachOfNode(busID, [&](CAuOutputBus& bus) { bus.EnableVolumeCallback(enable); });
}
