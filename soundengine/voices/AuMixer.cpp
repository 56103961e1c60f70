/*
 * Works out, once per frame, what every playing voice sends to which bus and at what gain, and
 * later mixes its rendered buffer into those busses. PreFrame updates the bus graph's volumes,
 * stamps a nonzero pass number and runs ComputeVolumes on each playing voice. ComputeVolumes turns
 * the instance's positions into rays, derives the voice volume, sends and per-output gains held to
 * a total bound, applies the bus's level window, decides audibility and builds the output matrices
 * that MixVoice then feeds to CAuOutputBus::MixBuffer. Connect, ConnectVoice and the
 * Update*Outputs methods keep each voice's output list in step with the output devices and with
 * the listeners its game object uses.
 */
#include "voices/AuMixer.h"

#include "core/AuEngineManagers.h"
#include "core/AuEngineSettings.h"
#include "core/AuListener.h"
#include "core/AuOutputTiming.h"
#include "core/AuRegistryMgr.h"
#include "hierarchy/AuAttenuation.h"
#include "hierarchy/AuNodeProps.h"
#include "voices/AuInstanceMgr.h"
#include "voices/AuLowerEngine.h"

#include "parameters/AuFastMath.h"

#include <bit>
#include <cmath>
#include <limits>

// Nonzero only while PreFrame's voice loop runs, holding that frame's pass number; 0 at all other
// times.
u32 g_uAuBusValuesPass = 0;

namespace {

// Listener mask for an instance without a game object: every bit of the low byte.
constexpr u32 kAllListeners = 0xFF;

// A product of gains: one that overflowed saturates (the total bound then holds it), one that is
// not a number, as 0 times an overflow gives, is silence.
f32 Saturated(f32 gain) {
    // `gain > 0` is false for NaN, zero and negatives, which all become 0. Positive infinity
    // becomes the largest finite float.
    return gain > 0.0f ? std::fmin(gain, std::numeric_limits<f32>::max()) : 0.0f;
}

// A volume that is not a number of decibels is silence.
f32 GainFromDb(f32 dB) {
    // The first test passes only for dB >= -740 and fails for NaN. Anything below that or
    // non-finite gives 0, and values above 770 are capped at 770.
    if (!(dB * 0.05f >= -37.0f) || !std::isfinite(dB)) return 0.0f;
    return AuDbToLinear(dB < 770.0f ? dB : 770.0f);
}

bool IsBelow(const CAuVoiceOutput& output) {
    // The negated comparison makes a NaN product count as below the threshold.
    return !(output.fGain * output.pBus->CumulativeVolume() > AuEngineSettings::VolumeThresholdLinear());
}

u32 RayListeners(const AuVoiceMixState& state) {
    // The union of the listener bits of every ray.
    u32 mask = 0;
    for (u32 r = 0; r < state.uNumRays; ++r)
        mask |= state.pRays[r].listenerMask;
    return mask;
}

// The attenuation of a positioned instance, with one reference the frame drops.
class FrameAttenuation {
public:
    // A reference is taken only when there is positioning, a nonzero attenuation ID and an index.
    // The destructor releases it, and copying is deleted so it is released exactly once.
    explicit FrameAttenuation(const AuInstance3DPositioning* positioning) {
        if (positioning && positioning->attenuationID && g_pIndex)
            m_pAttenuation = static_cast<CAuAttenuation*>(
                g_pIndex->GetPtrAndAddRef(AuIndexAttenuations, positioning->attenuationID));
    }
    ~FrameAttenuation() {
        if (m_pAttenuation) m_pAttenuation->Release();
    }
    FrameAttenuation(const FrameAttenuation&) = delete;
    FrameAttenuation& operator=(const FrameAttenuation&) = delete;
    const CAuAttenuation* Get() const { return m_pAttenuation; }

private:
    CAuAttenuation* m_pAttenuation = nullptr;
};

// The game object's emitter-listener pairs become the voice's rays, one per position and listener.
// The nearest drives the instance's priority. False when the rays cannot be had.
bool TakePathRays(CAuVoiceContext& voice, CAuPlaybackInstance& instance) {
    AuVoiceMixState& state = voice.MixState();
    state.uNumRays = 0;
    const CAuRegisteredObj* object = instance.GameObj();
    // The mask is cut to AU_NUM_LISTENERS bits, since kAllListeners can exceed them. Its popcount
    // is the ray count, one per listener.
    const u32 mask = CAuMixer::ListenerMask(instance) & ((1u << AU_NUM_LISTENERS) - 1);
    const u32 count = static_cast<u32>(std::popcount(mask));
    // On failure uNumRays stays 0.
    if (voice.SetNumRays(count) != AuResultSuccess) return false;
    AuVoiceRay* rays = voice.Rays();
    // The path follows each listener where it goes, authored around it as it faced when the path
    // started: the point turned by that orientation is measured with the listener's current one.
    // Without a record the point stays in the listener's own frame.
    CAuPathRecord* record = instance.PathRecord();
    f32 nearest = 1.0e10f;
    u32 r = 0;
    for (u32 listener = 0; listener < AU_NUM_LISTENERS; ++listener) {
        if (!(mask & (1u << listener))) continue;
        AuListenerData frame = CAuListener::Data(listener);
        // The listener's own position is zeroed, so the path point is measured from the listener
        // wherever it stands.
        frame.position.Position = {0.0f, 0.0f, 0.0f};
        if (!record) {
            frame.matrix[0] = {1.0f, 0.0f, 0.0f};
            frame.matrix[1] = {0.0f, 1.0f, 0.0f};
            frame.matrix[2] = {0.0f, 0.0f, 1.0f};
        }
        const AuVector point =
            record ? record->ToWorldAxes(listener, instance.PathPosition()) : instance.PathPosition();
        const AuSoundPosition emitter{point, AU_DEFAULT_SOUND_POSITION.Orientation};
        AuEmitterListenerPair pair{};
        CAuSpeakerPan::ComputeScaledDistance(frame, emitter, object ? object->ScalingFactor() : 1.0f, pair);
        AuVoiceRay& ray = rays[r++];
        ray = AuVoiceRay{};
        ray.fDistance = pair.fDistance;
        ray.fAzimuth = pair.fAngles[0];
        ray.fElevation = pair.fAngles[1];
        ray.fConeAngle = pair.fAngles[2];
        ray.listenerMask = static_cast<u8>(1u << listener);
        // Starts at 1e10, so a voice with no rays updates its priority with that distance.
        if (pair.fDistance < nearest) nearest = pair.fDistance;
    }
    state.pRays = rays;
    state.uNumRays = count;
    instance.UpdatePriorityWithDistance(nearest);
    return true;
}

bool TakeRays(CAuVoiceContext& voice, CAuPlaybackInstance& instance) {
    // Path-following instances build their rays from the path. Others copy the game object's
    // emitter-listener pairs, and no object means success with zero rays.
    if (instance.FollowsPath()) return TakePathRays(voice, instance);
    AuVoiceMixState& state = voice.MixState();
    state.uNumRays = 0;
    CAuRegisteredObj* object = instance.GameObj();
    if (!object) return true;
    // The positions are refreshed before NumPairs and Pairs are read.
    object->UpdatePositions();
    const u32 count = object->NumPairs();
    if (voice.SetNumRays(count) != AuResultSuccess) return false;
    AuVoiceRay* rays = voice.Rays();
    f32 nearest = 1.0e10f;
    for (u32 i = 0; i < count; ++i) {
        const AuEmitterListenerPair& pair = object->Pairs()[i];
        AuVoiceRay& ray = rays[i];
        ray = AuVoiceRay{};
        ray.fDistance = pair.fDistance;
        ray.fAzimuth = pair.fAngles[0];
        ray.fElevation = pair.fAngles[1];
        ray.fConeAngle = pair.fAngles[2];
        ray.listenerMask = pair.listenerBit;
        if (pair.fDistance < nearest) nearest = pair.fDistance;
    }
    state.pRays = rays;
    state.uNumRays = count;
    instance.UpdatePriorityWithDistance(nearest);
    return true;
}

} // namespace

AURESULT CAuMixer::InitVoiceCommands(u32 entries) {
    const AURESULT result = m_commands.Init(entries);
    // The busses are set even when Init fails, but the graph is installed in the seam only on
    // success.
    m_commands.SetBusses(this);
    if (result == AuResultSuccess) AuBusOpsSeam::Install(&m_graph);
    return result;
}

void CAuMixer::UpdateLimiters() noexcept {
    if (m_pInstances) m_pInstances->UpdateLimiters();
}

void CAuMixer::ProcessInstanceEvents() noexcept {
    if (m_pInstances) m_pInstances->ProcessInstanceEvents();
}

void CAuMixer::ForEachPluginInstance(const CAuPluginSettings& settings, AuPluginInstanceVisit visit,
                                     void* context) noexcept {
    // Visits the graph's plugin instances, then every voice effect whose settings match, then
    // every output's input parameter holder with those settings.
    m_graph.ForEachPluginInstance(settings, visit, context);
    for (CAuVoiceContext* voice = m_commands.FirstVoice(); voice; voice = voice->NextVoice())
        for (u32 slot = 0; slot < AU_VOICE_EFFECT_SLOTS; ++slot)
            if (const CAuEffectNode* effect = voice->Effect(slot);
                effect && effect->Holder() && effect->Settings() == &settings)
                visit(*effect->Holder(), context);
    // The inputs' own copies of their busses' mixer parameters.
    for (CAuVoiceContext* voice = m_commands.FirstVoice(); voice; voice = voice->NextVoice())
        for (CAuVoiceOutput* output = voice->MixState().pOutputs; output; output = output->pNext)
            if (CAuPluginParamHolder* holder = output->InputParamHolder();
                holder && &holder->Settings() == &settings)
                visit(*holder, context);
}

void CAuMixer::TermVoices() {
    m_commands.Term();
    m_graph.DestroyAllBusses();
}

void CAuMixer::Term() {
    m_commands.Term();
    m_graph.Term();
    // The seam is cleared only if it still points at this mixer's graph.
    if (AuBusOpsSeam::Get() == &m_graph) AuBusOpsSeam::Install(nullptr);
}

u32 CAuMixer::ListenerMask(const CAuPlaybackInstance& instance) noexcept {
    // A voice without a game object is heard by every listener bit.
    return instance.GameObj() ? instance.GameObj()->ActiveListeners() : kAllListeners;
}

u32 CAuMixer::NumOutputs(CAuVoiceContext& voice) {
    u32 count = 0;
    for (CAuVoiceOutput* output = voice.MixState().pOutputs; output; output = output->pNext)
        ++count;
    return count;
}

CAuVoiceOutput* CAuMixer::Connect(CAuVoiceContext& voice, IAuMixBusNode* node, u32 deviceType, u32 deviceId,
                                  CAuVoiceOutput::Kind kind) noexcept {
    // Returns null when no bus can be had.
    CAuOutputBus* bus = m_graph.GetOrCreateBus(node, deviceType, deviceId);
    if (!bus) return nullptr;
    AuVoiceMixState& state = voice.MixState();
    // An existing output to the same bus and kind is returned as is, so repeated connects add no
    // duplicates.
    for (CAuVoiceOutput* output = state.pOutputs; output; output = output->pNext)
        if (output->pBus == bus && output->eKind == kind) return output;
    return voice.AddOutput(bus, deviceType, deviceId, kind);
}

AURESULT CAuMixer::ConnectVoice(CAuVoiceContext& voice, CAuPlaybackInstance& instance) noexcept {
    const u32 mask = ListenerMask(instance);
    for (CAuOutputDevice* device = CAuLowerEngine::Devices(); device; device = device->pNextItem) {
        // Devices none of the instance's listeners feed, and motion devices, are skipped.
        if (!(device->uListenerMask & mask) || device->uDeviceType == AuAudioOutputType_Motion) continue;
        // Stops at the first failed connect. Outputs made before it stay connected.
        if (!Connect(voice, instance.OutputBusNode(), device->uDeviceType, device->uDeviceId,
                     CAuVoiceOutput::kDry))
            return AuResultFail;
    }
    return AuResultSuccess;
}

void CAuMixer::DisconnectVoice(CAuVoiceContext& voice) noexcept {
    // Removes the head output until the list is empty.
    while (CAuVoiceOutput* output = voice.MixState().pOutputs)
        voice.RemoveOutput(output);
}

// Applies a device's new listener mask. Voices no longer heard through it lose their outputs to
// that device; voices heard through it gain a dry output if they have none.
void CAuMixer::UpdateVoiceOutputs(u32 deviceType, u32 deviceId, u32 listenerMask) {
    for (CAuVoiceContext* voice = m_commands.FirstVoice(); voice; voice = voice->NextVoice()) {
        CAuPlaybackInstance* instance = voice->Instance();
        if (!instance) continue;
        AuVoiceMixState& state = voice->MixState();
        if (!(ListenerMask(*instance) & listenerMask)) {
            for (CAuVoiceOutput* output = state.pOutputs; output;) {
                // The next link is saved before removal, which unlinks the current output.
                CAuVoiceOutput* next = output->pNext;
                if (output->uDeviceType == deviceType && output->uDeviceId == deviceId)
                    voice->RemoveOutput(output);
                output = next;
            }
            continue;
        }
        bool has = false;
        for (CAuVoiceOutput* output = state.pOutputs; output; output = output->pNext)
            has |= output->uDeviceType == deviceType && output->uDeviceId == deviceId;
        // The result of Connect is not checked here.
        if (!has && deviceType != AuAudioOutputType_Motion)
            Connect(*voice, instance->OutputBusNode(), deviceType, deviceId, CAuVoiceOutput::kDry);
    }
}

// Compares each device's reach under the old and new masks: a device no longer heard loses this
// object's outputs, and a newly heard non-motion device gains a dry one.
void CAuMixer::UpdateActiveListeners(const CAuRegisteredObj* gameObj, u32 oldMask, u32 newMask) noexcept {
    for (CAuVoiceContext* voice = m_commands.FirstVoice(); voice; voice = voice->NextVoice()) {
        CAuPlaybackInstance* instance = voice->Instance();
        if (!instance || instance->GameObj() != gameObj) continue;
        for (CAuOutputDevice* device = CAuLowerEngine::Devices(); device; device = device->pNextItem) {
            const bool heard = device->uListenerMask & newMask;
            if ((device->uListenerMask & oldMask) && !heard) {
                for (CAuVoiceOutput* output = voice->MixState().pOutputs; output;) {
                    CAuVoiceOutput* next = output->pNext;
                    if (output->uDeviceType == device->uDeviceType && output->uDeviceId == device->uDeviceId)
                        voice->RemoveOutput(output);
                    output = next;
                }
            } else if (heard && !(device->uListenerMask & oldMask) &&
                       device->uDeviceType != AuAudioOutputType_Motion) {
                Connect(*voice, instance->OutputBusNode(), device->uDeviceType, device->uDeviceId,
                        CAuVoiceOutput::kDry);
            }
        }
    }
}

void CAuMixer::UpdateSendOutputs(CAuVoiceContext& voice) noexcept {
    AuVoiceMixState& state = voice.MixState();
    // The rays must already be set for this frame, since the send outputs follow the listeners
    // they reach.
    const u32 mask = RayListeners(state);
    for (u32 i = 0; i < state.uNumSends; ++i) {
        f32 foldedDb = 0.0f;
        // The lookup returns a node holding a reference, released at the end of each pass, along
        // with the volume in dB that it folds in.
        IAuMixBusNode* node = m_pfnLookup ? m_pfnLookup(state.sends[i].busID, foldedDb) : nullptr;
        if (!node) continue;
        // A send to a pass-through bus mixes into its mixing bus with the volume that bus skips.
        state.sends[i].busID = node->BusNodeID();
        // For example folding -6 dB scales the send level by about 0.5.
        state.sends[i].fLevel *= GainFromDb(foldedDb);
        if (!node->IsMotionBus()) {
            // A motion bus gets no outputs. Otherwise the send connects as a game send to each
            // non-motion device that any ray's listener feeds.
            for (CAuOutputDevice* device = CAuLowerEngine::Devices(); device; device = device->pNextItem)
                if ((device->uListenerMask & mask) && device->uDeviceType != AuAudioOutputType_Motion)
                    Connect(voice, node, device->uDeviceType, device->uDeviceId, CAuVoiceOutput::kGameSend);
        }
        node->Release();
    }
}

void CAuMixer::ComputeVolumes(CAuVoiceContext& voice) noexcept {
    CAuPlaybackInstance* instance = voice.Instance();
    if (!instance) return;
    AuVoiceMixState& state = voice.MixState();
    IAuMixBusNode* node = instance->OutputBusNode();

    // Voice volume and the rays: the game object's positions as its listeners hear them, or the one
    // ray of a sound that is not positioned.
    const AuInstance3DPositioning* positioning =
        instance->PositioningMode() == 1 ? instance->Positioning3D() : nullptr;
    const FrameAttenuation attenuation(positioning);
    AuSpatialVoice spatial;
    f32 useOffsets[CAuAttenuation::kCurves];
    state.uNumRays = 0;
    // The rays point at the inline single ray until TakeRays or the unpositioned branch fills
    // them.
    state.pRays = &state.ray;
    if (!instance->ForcedVirtual()) {
        state.fVoiceVolume =
            Saturated(instance->Fader() * GainFromDb(instance->GetOutputBusVolume() + instance->VolumeDb()));
        AuAuxSend given[CAuPlaybackInstance::kMaxAuxSends];
        const u32 count = instance->GetAuxSends(given);
        state.uNumSends = AuTakeAuxSends(given, count, state.sends);
        const f32 objectBus =
            state.uNumSends && instance->GameObj() ? instance->GameObj()->OutputBusVolume() : 1.0f;
        if (positioning) {
            if (TakeRays(voice, *instance)) {
                const CAuRegisteredObj* object = instance->GameObj();
                spatial.pAttenuation = attenuation.Get();
                spatial.pRays = state.pRays;
                spatial.uNumRays = state.uNumRays;
                spatial.uListenerMask = ListenerMask(*instance);
                spatial.bGameDriven = positioning->uSource == 1;
                spatial.bSpatialized = positioning->bSpatialized;
                spatial.uMultiPositionType = object ? object->MultiPositionType() : 0;
                spatial.fCentre = instance->CentrePct() * 0.01f;
                spatial.fNodeLowPass = instance->Filter1();
                spatial.fNodeHighPass = instance->Filter2();
                spatial.pObstruction = object ? object->ObstructionBytes() : nullptr;
                spatial.pOcclusion = object ? object->OcclusionBytes() : nullptr;
                spatial.pCurves = g_pCurveTable;
                if (spatial.pAttenuation) {
                    spatial.pAttenuation->GetRTPCOffsets(instance->Key(), useOffsets);
                    spatial.pUseOffsets = useOffsets;
                }
                // Fills each ray's gains, which are then saturated one by one.
                CAuSpeakerPan::ComputeRayVolumes(spatial, objectBus, GainFromDb(instance->DryVolumeDb()));
                for (u32 r = 0; r < state.uNumRays; ++r)
                    for (f32& gain : state.pRays[r].fGains)
                        gain = Saturated(gain);
            }
        } else {
            state.ray = AuVoiceRay{};
            state.ray.listenerMask = static_cast<u8>(ListenerMask(*instance));
            // An unpositioned voice gets one ray on all its listeners, with only gain slot 0 (dry)
            // set.
            state.ray.fGains[0] = Saturated(GainFromDb(instance->DryVolumeDb()) * objectBus);
            state.uNumRays = 1;
        }
        if (state.uNumSends) UpdateSendOutputs(voice);
    } else {
        // A forced-virtual voice has no sends and no rays. TakeRays still runs for its priority
        // update, and its rays are then dropped.
        state.uNumSends = 0;
        if (positioning) TakeRays(voice, *instance);
        state.uNumRays = 0;
        state.pRays = &state.ray;
    }

    if (instance->IsMotion()) UpdateMotionFeed(*instance, state);

    // Output gains. The voice's total toward each output, its gain times the source's level (the
    // panner only shares it out), is held to the bound before the level window reads it: a voice
    // past the bound holds its bus down as one at the bound does. A source whose level reads as
    // silence is held as one at 0 dB: its gain still reaches the window.
    const f32 top = AuTotalGainMax();
    const f32 sourceLevel =
        GainFromDb(instance->SourceOffset() + voice.GetSourceMediaGainDb(instance->Normalises()));
    // The per-output gain bound that keeps gain x source level within the total. For example a
    // total of 4 and a source level of 2 give 2, and a zero source level leaves the bound at the
    // total.
    const f32 gainMax = sourceLevel > 0.0f ? top / sourceLevel : top;
    f32 loudest = 0.0f;
    CAuVoiceOutput* levelOutput = nullptr;
    // True only when there are outputs, and cleared as soon as any ray reaches an output's device.
    state.bHeardByNone = state.pOutputs != nullptr;
    for (CAuVoiceOutput* output = state.pOutputs; output;) {
        CAuVoiceOutput* next = output->pNext;
        const CAuOutputDevice* device = CAuLowerEngine::FindDevice(output->uDeviceType, output->uDeviceId);
        // An output whose device is not found has mask 0, so no ray counts for it.
        const u32 deviceMask = device ? device->uListenerMask : 0;
        f32 value = 0.0f;
        // Selects the ray gain slot: 0 for dry, 1 for game sends, 2 for any other kind.
        const u32 gain = output->eKind == CAuVoiceOutput::kDry        ? 0
                         : output->eKind == CAuVoiceOutput::kGameSend ? 1
                                                                      : 2;
        for (u32 r = 0; r < state.uNumRays; ++r) {
            if (!(state.pRays[r].listenerMask & deviceMask)) continue;
            state.bHeardByNone = false;
            value = std::fmax(value, state.pRays[r].fGains[gain]);
        }
        if (output->eKind != CAuVoiceOutput::kDry) {
            // A send output is scaled by the sum of the levels of all sends to its bus. With no
            // matching send it is removed, its saved next link keeping the walk going.
            f32 sum = 0.0f;
            bool found = false;
            for (u32 i = 0; i < state.uNumSends; ++i)
                if (state.sends[i].busID == output->pBus->BusID()) {
                    sum += state.sends[i].fLevel;
                    found = true;
                }
            if (!found) {
                voice.RemoveOutput(output);
                output = next;
                continue;
            }
            value *= sum;
        }
        output->fGain = std::fmin(Saturated(value * state.fVoiceVolume), gainMax);
        output->uFlags = IsBelow(*output) ? (output->uFlags | CAuVoiceOutput::kFlagBelow)
                                          : (output->uFlags & ~CAuVoiceOutput::kFlagBelow);
        // The first level-bus output picks the bus chain walked below, while `loudest` takes the
        // top gain among all level-bus outputs.
        if (output->uFlags & CAuVoiceOutput::kFlagLevelBus) {
            if (!levelOutput) levelOutput = output;
            if (output->fGain > loudest) loudest = output->fGain;
        }
        output = next;
    }
    state.fLoudestDb = loudest > 0.0f ? AuFastLinearToDb(loudest) : AU_MIX_SILENT_DB;

    // The level window of the voice's bus: the loudest level goes to the nearest bus up the chain
    // that computes it, as it reaches that bus's output (its gain computer takes its own volume off
    // again).
    AuLevelWindow window;
    if (node && node->GetLevelWindow(window)) {
        // With envelope tracking the voice reports where its media's envelope stands, and only
        // while the envelope lies within the threshold of its peak: a tail does not hold the
        // window down.
        f32 reported = state.fLoudestDb;
        bool reports = loudest > 0.0f;
        if (instance->TracksEnvelope()) {
            const f32 envelope = voice.GetSourceEnvelope();
            // Reports only while the envelope stays above minus the threshold. For example an
            // envelope of -12 with a threshold of 20 reports, at the loudest level plus -12.
            reports = reports && -envelope < instance->EnvelopeThreshold();
            reported += envelope;
        }
        // Walks up from the level output's bus to the first bus with dynamic range and stops there
        // whether or not it reported.
        for (CAuOutputBus* bus = levelOutput ? levelOutput->pBus : nullptr; bus; bus = bus->Parent())
            if (bus->Flags() & CAuOutputBus::kFlagDynamicRange) {
                if (reports && bus->Gain() > 0.0f) bus->ReportPeak(reported + AuFastLinearToDb(bus->Gain()));
                break;
            }
        // The window gain scales the voice volume and every output, and the below flags are
        // recomputed afterwards.
        const f32 windowGain = AuLevelWindowGain(state.fLoudestDb, window);
        state.fVoiceVolume *= windowGain;
        for (CAuVoiceOutput* output = state.pOutputs; output; output = output->pNext) {
            output->fGain *= windowGain;
            output->uFlags = IsBelow(*output) ? (output->uFlags | CAuVoiceOutput::kFlagBelow)
                                              : (output->uFlags & ~CAuVoiceOutput::kFlagBelow);
        }
    }

    // Audibility: a voice fading to silence renders its last frame.
    bool allBelow = true;
    for (CAuVoiceOutput* output = state.pOutputs; output; output = output->pNext)
        allBelow &= (output->uFlags & CAuVoiceOutput::kFlagBelow) != 0;
    const bool first = !state.bComputed;
    // On the first computation the voice is audible only if some output is above the threshold.
    // After that it also stays audible for the one frame in which it first falls below, so its
    // last frame renders.
    const bool audible = first ? !allBelow : (!allBelow || !state.bAllBelowLast);
    if (first) {
        // The first computation seeds each output's below-last flag from the audibility.
        for (CAuVoiceOutput* output = state.pOutputs; output; output = output->pNext)
            output->uFlags = audible ? (output->uFlags & ~CAuVoiceOutput::kFlagBelowLast)
                                     : (output->uFlags | CAuVoiceOutput::kFlagBelowLast);
    }
    state.bAllBelowLast = allBelow;
    state.levels.bAllBelowThreshold = allBelow;
    state.levels.bAudible = audible;
    state.levels.uNumOutputs = 1;
    state.levels.pTargets = &state.fTargets;
    // A voice no listener hears still gets its matrices: the frame mixes it into its dry bus.
    if (!audible && !state.bHeardByNone) {
        state.bComputed = true;
        return;
    }

    // Matrices: the 2D panner, with the source's level and the gain its media ask for; the total
    // stays held where a level window raised a quiet voice.
    const AuChannelConfig config =
        voice.Format().NumChannels() ? voice.Format() : instance->GetMediaFormat().config;
    for (f32& target : state.fTargets)
        target = 100.0f;
    if (config.NumChannels()) {
        const bool pan = instance->PannerEnabled() && instance->PositioningMode() == 0;
        // A pan of -100..100 maps to 0..1 and is clamped: -100 gives 0, 0 gives 0.5, 100 gives 1.
        const f32 x = std::fmin(std::fmax((instance->PanLR() + 100.0f) * 0.005f, 0.0f), 1.0f);
        const f32 y = std::fmin(std::fmax((instance->PanFR() + 100.0f) * 0.005f, 0.0f), 1.0f);
        const f32 c = instance->CentrePct() * 0.01f;
        f32 loudest = 0.0f;
        for (CAuVoiceOutput* output = state.pOutputs; output; output = output->pNext) {
            // The bound is applied again, since the window gain may have raised the gain past it.
            output->fGain = std::fmin(output->fGain, gainMax);
            output->UpdateMatrices(config, x, y, c, pan, sourceLevel, first,
                                   positioning ? &spatial : nullptr);
            // Takes the louder end of each output's ramp: previous volume with the previous source
            // level, and current volume with this one.
            loudest = std::fmax(
                loudest, std::fmax(output->fPrevVolume * state.fSourceLevel, output->fVolume * sourceLevel));
            if (output->eKind == CAuVoiceOutput::kDry)
                for (u32 t = 0; t < 4; ++t)
                    state.fTargets[t] = std::fmin(state.fTargets[t], output->fTargets[t]);
        }
        // Stored after the loop, so the loop still reads the previous frame's level.
        state.fSourceLevel = sourceLevel;
        // The modulators act on the samples before the outputs: what the loudest of the frame's
        // ramps leaves of the bound is theirs.
        voice.SetModulatorGainCap(loudest > 0.0f ? top / loudest : std::numeric_limits<f32>::infinity());
        // Set only when the format has channels, so a voice without channels is treated as first
        // again next frame.
        state.bComputed = true;
    }
}

void CAuMixer::UpdateMotionFeed(CAuPlaybackInstance& instance, const AuVoiceMixState& state) noexcept {
    IAuMotionDeviceMgr* motion = CAuLowerEngine::MotionDeviceMgr();
    // Without a motion manager or motion devices the feed is left as it is.
    if (!motion || !motion->HasDevices()) return;
    instance.UpdateMotionFeed();
    AuMotionFeed* feed = instance.MotionFeed();
    if (!feed) return;
    // Each player hears the voice as loud as its listener's loudest dry ray.
    const u32 motionListeners = CAuListener::MotionMask();
    // The gains are reset, then each ray's dry gain goes to the players of each motion listener
    // the ray reaches.
    feed->ResetChannelGains();
    for (u32 r = 0; r < state.uNumRays; ++r) {
        const u32 listeners = state.pRays[r].listenerMask & motionListeners;
        for (u32 listener = 0; listener < AU_NUM_LISTENERS; ++listener)
            if (listeners & (1u << listener))
                feed->UpdateChannelGains(motion->PlayersOfListener(listener), state.pRays[r].fGains[0]);
    }
    const u32 mask = ListenerMask(instance);
    if (mask & motionListeners) motion->CreateOutputs(mask);
}

void CAuMixer::PreFrame() noexcept {
    m_graph.UpdateVolumes();
    static u32 s_uPass = 0;
    // The counter skips 0 when it wraps (0xFFFFFFFF + 1 gives 1), so 0 keeps meaning that no pass
    // is running.
    s_uPass = s_uPass + 1 ? s_uPass + 1 : 1;
    g_uAuBusValuesPass = s_uPass;
    for (CAuVoiceContext* voice = m_commands.FirstVoice(); voice; voice = voice->NextVoice())
        if (voice->State() == CAuVoiceContext::kPlaying) ComputeVolumes(*voice);
    g_uAuBusValuesPass = 0;
    // The dynamic ranges are updated after every voice has reported its peak.
    m_graph.UpdateDynamicRanges();
}

void CAuMixer::RenderVoices(bool render) noexcept {
    m_commands.RenderVoices(render, g_uNumSamplesPerFrame);
}

void CAuMixer::MixVoice(CAuVoiceContext& voice, AuPipelineBuffer& buffer) noexcept {
    AuVoiceMixState& state = voice.MixState();
    // A motion voice's frames are the motion devices' alone: no audio bus hears them.
    if (const CAuPlaybackInstance* instance = voice.Instance(); instance && instance->IsMotion()) {
        // A motion voice goes to the motion manager when there is one; otherwise it is dropped.
        if (IAuMotionDeviceMgr* motion = CAuLowerEngine::MotionDeviceMgr())
            motion->MixVoice(*instance, ListenerMask(*instance), buffer);
        return;
    }
    if (state.bHeardByNone) {
        // Once, into its own dry bus, at the gains its listeners give it: the bus stays active.
        for (CAuVoiceOutput* output = state.pOutputs; output; output = output->pNext) {
            if (output->eKind != CAuVoiceOutput::kDry || !output->HasMatrices() ||
                output->MatrixInputs() != buffer.NumChannels())
                continue;
            // The bus is connected before the mix, for both heard-by-none and normal voices.
            output->pBus->Connect();
            output->pBus->MixBuffer(buffer, output->pPrevMatrix, output->pMatrix,
                                    {output->fPrevVolume, output->fVolume}, output);
            return;
        }
        return;
    }
    if (!state.levels.bAudible) return;
    for (CAuVoiceOutput* output = state.pOutputs; output; output = output->pNext) {
        // Outputs whose matrices don't match the buffer's channel count, or whose ramp is silent
        // at both ends, are skipped.
        if (!output->HasMatrices() || output->MatrixInputs() != buffer.NumChannels()) continue;
        if (output->fPrevVolume == 0.0f && output->fVolume == 0.0f) continue;
        output->pBus->Connect();
        output->pBus->MixBuffer(buffer, output->pPrevMatrix, output->pMatrix,
                                {output->fPrevVolume, output->fVolume}, output);
    }
}
