/*
 * Builds modulators from bank records and manages their contexts on the modulator side. A record's
 * property bundle, its random ranges and its curve bindings are read in that order, and each
 * binding the RTPC manager accepts sets a bit of the RTPC mask. Trigger narrows the play's key to
 * the modulator's scope, then finds or makes one context for it in m_contexts; a new one is also
 * handed to the engine. ComputeParam takes each parameter from a bound game parameter or from the
 * bank, plus a random offset within its range. UpdateInstances, RemoveKeyInstances and the
 * destructor release contexts from their slots, while SetParamFromRTPC changes contexts in place.
 */
#include "parameters/AuModulator.h"

#include "hierarchy/AuRecordCursor.h"
#include "parameters/AuKeyedParamIds.h"
#include "parameters/AuRTPCMgr.h"

#include <AU/MemoryMgr.h>

#include <windows.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// Message kinds as the high nibble of a status byte; TriggerTest and AuMidiNoteKey mask the status
// with 0xF0 before comparing.
constexpr u8 kMidiNoteOff = 0x80;
constexpr u8 kMidiNoteOn = 0x90;
constexpr u8 kMidiAftertouch = 0xA0;

// The parameters each new or retriggered context is given, one ComputeParam draw each, in this
// order.
constexpr u32 kLfoParams[] = {42, 43, 44, 45, 46, 47, 48};
constexpr u32 kEnvelopeParams[] = {50, 51, 52, 53, 54, 55};

// An ID below AuModulatorParam_EnvAttack loses 40 and one at or past it loses 41: ID 42, below
// that threshold, gives prop 2 (LfoDepth), and ComputeParam reads the bundle and the ranges under
// the result.
u8 PropOfParam(u32 paramID) {
    return static_cast<u8>(paramID >= AuModulatorParam_EnvAttack ? paramID - 41 : paramID - 40);
}

// Props the bundle holds as integers, read through value->i; every other prop is read as a float,
// and PropFloat and PropInt convert between the two.
bool IsIntegerProp(u8 id) {
    return id == AuModulatorProp_Scope || id == AuModulatorProp_StopOnEnd ||
           id == AuModulatorProp_LfoWaveform || id == AuModulatorProp_EnvTrigger;
}

// The value a prop takes when the bundle lacks it or a computed value is NaN. A sustain time of -1
// makes ComputeParam report the envelope as held; unlisted props, Scope among them, fall to 0,
// which Scope() reads as voice scope.
f32 DefaultOf(u8 id) {
    switch (id) {
    case AuModulatorProp_StopOnEnd:
    case AuModulatorProp_EnvTrigger:
    case AuModulatorProp_LfoDepth:
    case AuModulatorProp_LfoAttack:
    case AuModulatorProp_LfoFrequency:
        return 1.0f;
    case AuModulatorProp_EnvAttack:
        return 100.0f;
    case AuModulatorProp_EnvAttackCurve:
        return 0.5f;
    case AuModulatorProp_EnvDecay:
        return 200.0f;
    case AuModulatorProp_EnvSustain:
        return 0.3f;
    case AuModulatorProp_EnvSustainTime:
        return -1.0f;
    case AuModulatorProp_EnvRelease:
        return 1000.0f;
    default:
        return 0.0f;
    }
}

// The bounds a drawn or non-finite value is held to.
void BoundsOf(u32 paramID, f32& low, f32& high) {
    // Frequencies go up to 20000, phases stay within a half turn either way, and times are
    // unbounded above; every other parameter, among them the percentages SetParam scales by 0.01,
    // is held to 0..100.
    switch (paramID) {
    case AuModulatorParam_LfoFrequency:
        low = 0.0f;
        high = 20000.0f;
        return;
    case AuModulatorParam_LfoInitialPhase:
        low = -180.0f;
        high = 180.0f;
        return;
    case AuModulatorParam_LfoAttack:
    case AuModulatorParam_EnvAttack:
    case AuModulatorParam_EnvDecay:
    case AuModulatorParam_EnvSustainTime:
    case AuModulatorParam_EnvRelease:
        low = 0.0f;
        high = FLT_MAX;
        return;
    default:
        low = 0.0f;
        high = 100.0f;
        return;
    }
}

// A zero or null field of `pattern`, or a MIDI field of AU_MIDI_ANY, matches anything: a pattern
// with only pGameObj set takes every context of that game object, whatever its play, note or
// instance.
bool KeyWithin(const AuRTPCKey& pattern, const AuRTPCKey& key) {
    return (!pattern.pGameObj || pattern.pGameObj == key.pGameObj) &&
           (!pattern.playingID || pattern.playingID == key.playingID) &&
           (!pattern.midiTargetID || pattern.midiTargetID == key.midiTargetID) &&
           (pattern.midiChannel == AU_MIDI_ANY || pattern.midiChannel == key.midiChannel) &&
           (pattern.midiNote == AU_MIDI_ANY || pattern.midiNote == key.midiNote) &&
           (!pattern.pInstance || pattern.pInstance == key.pInstance);
}

// A node's or a bus's volumes, which voices take from their lists sample by sample.
bool VoicesReadDirectly(const AuRTPCSubscription& subscription) {
    // Subscriptions of this kind are skipped by UpdateInstances and PushValue, and adding one lets
    // the modulator run at audio rate.
    return (subscription.propertyID == 0 || subscription.propertyID == 36) &&
           (subscription.kind == AuRTPCSubscriberKind_Node || subscription.kind == AuRTPCSubscriberKind_Bus);
}

// Detaches first, then gives up the reference the context's slot held.
void DropContext(CAuModulatorContext* context) {
    context->Detach();
    context->Release();
}

} // namespace

// Only the high nibble of the status picks the kind, and the key puts the channel above the note:
// a note-on 0x93 on channel 3 with note 60 gives 60 | 3 << 8 = 828, while a control change 0xB0
// gives -1.
i32 AuMidiNoteKey(u8 status, u8 channel, u8 note) {
    const u8 kind = status & 0xF0;
    if (kind != kMidiNoteOff && kind != kMidiNoteOn && kind != kMidiAftertouch) return -1;
    return i32(note) | i32(channel) << 8;
}

// The channel is copied as given, but the note becomes AU_MIDI_ANY outside note messages, so a
// play without MIDI (status 0) keys no particular note.
AuRTPCKey AuModulatorTrigger::Key() const {
    AuRTPCKey key(pGameObj);
    key.playingID = playingID;
    key.midiTargetID = midiTargetID;
    key.midiChannel = midiChannel;
    key.midiNote = AuMidiNoteKey(midiStatus, midiChannel, midiNote) < 0 ? AU_MIDI_ANY : midiNote;
    key.pInstance = pInstance;
    return key;
}

CAuModulator::CAuModulator(u32 id, u32 kind) : CAuIndexable(id), m_uKind(kind) {}

// The kind is checked before any memory is taken; the modulator is built in place in the default
// pool and entered in the modulators' index table before it is returned.
CAuModulator* CAuModulator::Create(u32 id, u32 kind) {
    if (kind != AuModulatorKind_Lfo && kind != AuModulatorKind_Envelope) return nullptr;
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuModulator));
    if (!memory) return nullptr;
    auto* modulator = new (memory) CAuModulator(id, kind);
    g_pIndex->Table(AuIndexModulators).Add(modulator);
    return modulator;
}

// Unsubscribes from the RTPC manager before the contexts go; each visited slot is removed by
// returning true, and its context is detached and released.
CAuModulator::~CAuModulator() {
    if (g_pRTPCMgr) g_pRTPCMgr->UnSubscribeRTPC(static_cast<IAuModulatorSubscriber*>(this));
    m_contexts.RemoveIf(
        AuRTPCKey{},
        [](CAuModulatorContext** slot, void*, const AuRTPCKey&) {
            if (*slot) DropContext(*slot);
            return true;
        },
        nullptr);
    m_subscriptions.Term();
}

u32 CAuModulator::AddRef() {
    return AddRefIn(g_pIndex->Table(AuIndexModulators));
}

u32 CAuModulator::Release() {
    return ReleaseIn(g_pIndex->Table(AuIndexModulators));
}

// The first four bytes are skipped. Each bundle reader advances `at`, which is written back into
// the cursor so the next read starts where the last one stopped. Any failure other than no memory
// reports a bad header.
AURESULT CAuModulator::SetInitialValues(const u8* payload, u32 size) {
    AuRecordCursor cursor(payload, size);
    if (!cursor.Skip(4)) return AuResultBadHeader;
    const u8* at = cursor.At();
    // A bundle that runs past the record is a bad record, whatever the bundle reader calls it.
    AURESULT result = m_props.SetFromBank(at, cursor.End());
    if (result != AuResultSuccess) return result == AuResultNoMemory ? result : AuResultBadHeader;
    cursor.SetAt(at);
    result = m_ranges.ReadFromBank(at, cursor.End());
    if (result != AuResultSuccess) return result == AuResultNoMemory ? result : AuResultBadHeader;
    cursor.SetAt(at);
    return ReadBindings(cursor);
}

// A u16 count of bindings follows. Without an RTPC manager each binding is still read, so the
// cursor moves past it. Only no memory ends the loop early; an accepted binding with a target in
// 42..73 sets bit target - 42, so a target of 44 sets bit 2, which ComputeParam tests.
AURESULT CAuModulator::ReadBindings(AuRecordCursor& cursor) {
    u16 count = 0;
    if (!cursor.Read(count)) return AuResultBadHeader;
    for (u32 i = 0; i < count; ++i) {
        AuCurveBinding binding;
        if (!cursor.Read(binding)) return AuResultBadHeader;
        if (!g_pRTPCMgr) continue;
        const AURESULT subscribed = g_pRTPCMgr->SubscribeRTPC(static_cast<IAuModulatorSubscriber*>(this),
                                                              binding, AuRTPCSubscriberKind_Modulator);
        if (subscribed == AuResultNoMemory) return subscribed;
        // A binding that cannot be made leaves its property to the bank's value.
        const u8 propertyID = binding.target;
        if (subscribed == AuResultSuccess && propertyID >= AU_MODULATOR_PARAM_FIRST &&
            propertyID <= AU_MODULATOR_PARAM_LAST)
            m_uRTPCMask |= 1u << (propertyID - AU_MODULATOR_PARAM_FIRST);
    }
    return AuResultSuccess;
}

f32 CAuModulator::PropFloat(u8 id) {
    const AuPropValue* value = m_props.GetValue(id);
    if (!value) return DefaultOf(id);
    return IsIntegerProp(id) ? f32(value->i) : value->f;
}

// A float prop is truncated toward zero, so 2.9 gives 2; a missing one uses its default, truncated
// the same way.
i32 CAuModulator::PropInt(u8 id) {
    const AuPropValue* value = m_props.GetValue(id);
    if (!value) return static_cast<i32>(DefaultOf(id));
    return IsIntegerProp(id) ? value->i : static_cast<i32>(value->f);
}

// A value outside 0..3 counts as global: a bank scope of 7 or -1 gives 3.
u32 CAuModulator::Scope() {
    const i32 scope = PropInt(AuModulatorProp_Scope);
    return scope < 0 || scope > i32(AuModulatorScope_Global) ? u32(AuModulatorScope_Global) : u32(scope);
}

bool CAuModulator::StopsOnEnd() {
    return m_uKind == AuModulatorKind_Envelope && PropInt(AuModulatorProp_StopOnEnd) != 0;
}

// The source is the bound game parameter when the RTPC mask has the parameter's bit and a manager
// exists; otherwise it is the bank's value or the default. NaN falls back to the default, and only
// the sustain time ever sets *outHeld.
f32 CAuModulator::ComputeParam(u32 paramID, const AuRTPCKey& key, bool* outHeld) {
    const u8 prop = PropOfParam(paramID);
    const bool driven = (m_uRTPCMask >> (paramID - AU_MODULATOR_PARAM_FIRST)) & 1;
    f32 value =
        driven && g_pRTPCMgr
            ? g_pRTPCMgr->GetRTPCConvertedValue(static_cast<IAuModulatorSubscriber*>(this), paramID, key)
            : PropFloat(prop);
    if (std::isnan(value)) value = DefaultOf(prop);
    // The waveform is truncated and skips ranges and bounds: 2.7 gives 2.
    if (paramID == AuModulatorParam_LfoWaveform) return std::trunc(value);
    // A negative sustain time means held and comes back as -1, before the bounds could raise it to
    // 0.
    if (paramID == AuModulatorParam_EnvSustainTime && value < 0.0f) {
        *outHeld = true;
        return -1.0f;
    }
    f32 low, high;
    BoundsOf(paramID, low, high);
    // The range's ends are floats stored in the two words. Equal ends add that end; otherwise
    // rand() spreads the offset over min..max. For example, value 50 with range -10..10 and rand()
    // at 32767 gives 50 + 10 = 60, which is then held to the bounds.
    if (const AuPropValue8* range = m_ranges.Get(prop)) {
        f32 min, max;
        memcpy(&min, &range->word1, 4);
        memcpy(&max, &range->word2, 4);
        if (std::isfinite(min) && std::isfinite(max)) {
            value += max == min ? min : min + static_cast<f32>(rand()) / 32767.0f * (max - min);
            if (std::isnan(value)) value = DefaultOf(prop);
            value = std::clamp(value, low, high);
        }
    }
    // A value the bank gives without a range stands, unless it is not finite.
    if (!std::isfinite(value)) value = std::clamp(value, low, high);
    return value;
}

// Each call draws every parameter's random offset anew, so a retriggered envelope gets fresh
// values; the held flag is not used here.
void CAuModulator::RandomizeModulatorProperties(CAuModulatorContext& context, const AuRTPCKey& key) {
    if (m_uKind == AuModulatorKind_Lfo) {
        for (u32 id : kLfoParams) {
            bool held = false;
            context.SetParam(id, ComputeParam(id, key, &held));
        }
    } else {
        for (u32 id : kEnvelopeParams) {
            bool held = false;
            context.SetParam(id, ComputeParam(id, key, &held));
        }
    }
}

// An LFO starts on a play without MIDI or on a note-on with velocity above 0. An envelope follows
// its trigger prop, which defaults to 1: 1 starts on a play without MIDI or on any MIDI play
// except kind 3, 2 starts on a note-off or a note-on of velocity 0, and any other value starts
// nothing.
bool CAuModulator::TriggerTest(const AuModulatorTrigger& trigger) {
    const u8 status = trigger.midiStatus & 0xF0;
    if (m_uKind == AuModulatorKind_Lfo)
        return status == 0 || (status == kMidiNoteOn && trigger.midiVelocity > 0);
    switch (PropInt(AuModulatorProp_EnvTrigger)) {
    case 1:
        return status == 0 || trigger.playKind != 3;
    case 2:
        return status == kMidiNoteOff || (status == kMidiNoteOn && trigger.midiVelocity == 0);
    default:
        return false;
    }
}

CAuModulatorContext* CAuModulator::CreateContext(CAuModulatorContext* existing,
                                                 const AuModulatorTrigger& trigger, const AuRTPCKey& key,
                                                 bool& outCreated) {
    outCreated = false;
    if (!TriggerTest(trigger)) return nullptr;
    // The order below matters. Restart takes the last record and clears the state, the new
    // parameters then recompute the release start, and only then does ApplyRetrigger shift elapsed
    // and that release start to where the attack meets the envelope's previous value.
    if (existing) {
        // Only an envelope starts again; an LFO shared by several plays keeps running.
        if (m_uKind == AuModulatorKind_Envelope && (trigger.playKind == 1 || trigger.playKind == 3)) {
            auto& envelope = static_cast<CAuEnvelopeContext&>(*existing);
            envelope.Restart();
            envelope.startDelay = trigger.startOffset;
            RandomizeModulatorProperties(envelope, key);
            envelope.ApplyRetrigger();
        }
        return existing;
    }
    const u32 scope = Scope();
    // Outside voice scope, a registration without a play (kind 0) makes nothing, though an
    // existing context is still returned above.
    if (scope != AuModulatorScope_Voice && trigger.playKind == 0) return nullptr;
    const u32 size = m_uKind == AuModulatorKind_Lfo ? sizeof(CAuLfoContext) : sizeof(CAuEnvelopeContext);
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, size);
    if (!memory) return nullptr;
    CAuModulatorContext* context =
        m_uKind == AuModulatorKind_Lfo
            ? static_cast<CAuModulatorContext*>(new (memory) CAuLfoContext(this, scope))
            : new (memory) CAuEnvelopeContext(this, scope);
    context->key = key;
    context->startDelay = trigger.startOffset;
    // Only a voice-scope context is tied to the play's instance, which StopVoicesAt and Terminate
    // may stop.
    if (scope == AuModulatorScope_Voice) context->pInstance = trigger.pInstance;
    RandomizeModulatorProperties(*context, key);
    // Setting `current` to the start value means readers, and the engine's lead samples before the
    // first record, see it from the start.
    context->current = context->InitialValue();
    outCreated = true;
    return context;
}

// Each wider scope clears fields on top of the narrower ones. Note scope drops the instance, and
// also the playing ID when a note is known, so plays of one note on one channel, target and game
// object share a context. Game-object scope also drops the MIDI fields and the playing ID, and
// global scope drops the game object too.
AuRTPCKey CAuModulator::GetScopedKey(const AuRTPCKey& full) {
    AuRTPCKey key = full;
    const u32 scope = Scope();
    if (scope >= AuModulatorScope_Note) {
        key.pInstance = nullptr;
        if (key.midiNote != AU_MIDI_ANY) key.playingID = 0;
    }
    if (scope >= AuModulatorScope_GameObject) {
        key.midiChannel = key.midiNote = AU_MIDI_ANY;
        key.midiTargetID = 0;
        key.playingID = 0;
    }
    if (scope >= AuModulatorScope_Global) key.pGameObj = nullptr;
    return key;
}

AURESULT CAuModulator::Trigger(const AuModulatorTrigger& trigger, CAuModulatorEngine& engine,
                               IAuModulatorTriggerCallback* callback) {
    const AuRTPCKey key = GetScopedKey(trigger.Key());
    // CreateSlot finds the key's slot or makes an empty one; a newly made slot that gets no
    // context is removed again, while a slot holding an existing context stays.
    CAuModulatorContext** slot = m_contexts.CreateSlot(key);
    if (!slot) return AuResultFail;
    CAuModulatorContext* existing = *slot;
    bool created = false;
    CAuModulatorContext* context = CreateContext(existing, trigger, key, created);
    if (!context) {
        if (!existing) m_contexts.RemoveAt(key);
        return AuResultFail;
    }
    if (created) {
        // The slot keeps the creation's reference.
        *slot = context;
        // The engine takes a reference of its own, so the context outlives its slot until the
        // engine's list drops it.
        engine.AddContext(context);
        AuKeyOwners::RegisterModulatorID(ID(), key);
    }
    // The callback hears of a found context as well as a new one, and its answer becomes Trigger's
    // result.
    return callback ? callback->OnContext(*context, trigger) : AuResultSuccess;
}

bool CAuModulator::GetCurrentValue(AuRTPCKey& key, f32& outValue) {
    // The narrowed key is written back, so the caller learns the key the value was read under.
    key = GetScopedKey(key);
    CAuModulatorContext** slot = m_contexts.FindValue(key);
    if (!slot || !*slot) return false;
    outValue = (*slot)->current;
    return true;
}

bool CAuModulator::GetPendingValue(AuRTPCKey& key, f32& outValue) {
    key = GetScopedKey(key);
    CAuModulatorContext** slot = m_contexts.FindValue(key);
    if (!slot || !*slot) return false;
    // Once the engine has computed the frame, the record's end is what UpdateModulators will copy
    // into current next frame; until then, current.
    outValue = (*slot)->bHasRecord ? (*slot)->recordEnd : (*slot)->current;
    return true;
}

void CAuModulator::UpdateInstances() {
    // A null slot or a finished context is dropped, and returning true removes its slot. A live
    // context sends the value it will hold next, the record's end when this frame has one, to each
    // subscription that voices do not read directly.
    m_contexts.RemoveIf(
        AuRTPCKey{},
        [](CAuModulatorContext** slot, void* argument, const AuRTPCKey&) {
            CAuModulatorContext* context = *slot;
            if (!context) return true;
            if (context->IsFinished()) {
                DropContext(context);
                return true;
            }
            auto& self = *static_cast<CAuModulator*>(argument);
            const f32 value = context->bHasRecord ? context->recordEnd : context->current;
            if (g_pRTPCMgr)
                for (AuRTPCSubscription* subscription : self.m_subscriptions)
                    if (!VoicesReadDirectly(*subscription))
                        g_pRTPCMgr->NotifyModulatorValue(*subscription, self.ID(), value, context->key);
            return false;
        },
        this);
}

void CAuModulator::RemoveKeyInstances(const AuRTPCKey& key) {
    // Match carries the pattern through the callback's void pointer. KeyWithin picks the contexts,
    // whose targets are dropped and which are terminated before their slots go.
    struct Match {
        AuRTPCKey key;
    } match{key};
    m_contexts.RemoveIf(
        key,
        [](CAuModulatorContext** slot, void* argument, const AuRTPCKey& visited) {
            if (!KeyWithin(static_cast<Match*>(argument)->key, visited)) return false;
            if (*slot) {
                // The owner of the key is ending: nothing of it is stopped from here.
                (*slot)->pInstance = nullptr;
                AuModulatorDropTargets(**slot);
                (*slot)->Terminate();
                DropContext(*slot);
            }
            return true;
        },
        &match);
}

// Unlike UpdateInstances, this sends `current` rather than a record's end, and only to the given
// subscriber's subscriptions.
void CAuModulator::PushValue(const CAuModulatorContext& context, IAuRTPCSubscriber* subscriber) {
    if (!g_pRTPCMgr) return;
    for (AuRTPCSubscription* subscription : m_subscriptions)
        if (subscription->pSubscriber == subscriber && !VoicesReadDirectly(*subscription))
            g_pRTPCMgr->NotifyModulatorValue(*subscription, ID(), context.current, context.key);
}

AURESULT CAuModulator::AddKeyInstance(AuRTPCSubscription* subscription) {
    // IndexOf returns Count() when nothing matches, so a subscription already held succeeds again
    // without a second entry.
    if (m_subscriptions.IndexOf([subscription](AuRTPCSubscription* s) { return s == subscription; }) <
        m_subscriptions.Count())
        return AuResultSuccess;
    if (!m_subscriptions.AddLast(subscription)) return AuResultNoMemory;
    // Voices apply the volumes sample by sample: such a modulator may run at audio rate.
    if (VoicesReadDirectly(*subscription)) m_bAudioRate = true;
    return AuResultSuccess;
}

// The audio-rate flag set when the subscription was added stays set.
void CAuModulator::RemoveKeyInstance(AuRTPCSubscription* subscription) {
    const u32 at =
        m_subscriptions.IndexOf([subscription](AuRTPCSubscription* s) { return s == subscription; });
    m_subscriptions.EraseOrdered(at);
}

// IDs outside the kind's own run are ignored. NaN takes the prop's default and an infinity its
// bound, but a finite value is neither randomized nor clamped, unlike in ComputeParam. The
// callback returns false, so contexts at the scoped key get the value through SetParam and no slot
// is removed.
void CAuModulator::SetParamFromRTPC(u32 propertyID, f32 value, const AuRTPCKey& key) noexcept {
    const bool lfo = m_uKind == AuModulatorKind_Lfo;
    if (propertyID < (lfo ? AuModulatorParam_LfoDepth : AuModulatorParam_EnvAttack) ||
        propertyID > (lfo ? AuModulatorParam_LfoInitialPhase : AuModulatorParam_EnvRelease))
        return;
    if (std::isnan(value)) value = DefaultOf(PropOfParam(propertyID));
    f32 low, high;
    BoundsOf(propertyID, low, high);
    if (!std::isfinite(value)) value = std::clamp(value, low, high);
    struct Change {
        u32 id;
        f32 value;
    } change{propertyID, value};
    m_contexts.RemoveIf(
        GetScopedKey(key),
        [](CAuModulatorContext** slot, void* argument, const AuRTPCKey&) {
            const auto& c = *static_cast<Change*>(argument);
            if (*slot) (*slot)->SetParam(c.id, c.value);
            return false;
        },
        &change);
}
