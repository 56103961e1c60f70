/*
 * Implements the hierarchy leaves that start playback instances: the shared leaf base, the
 * single-source sound and the type-17 leaf with one motion source per entry. The leaf base keeps a
 * list of its live instances and relays each per-instance notification by walking it, filtering by
 * game object or playing ID through Matches. Sounds and type-17 leaves turn actions into calls on
 * the global instance manager and start instances through it from Play. Loading goes through the
 * loader entries at the end: a create function allocates and indexes the node, then a read
 * function parses the payload with AuRecordCursor, sources first and the common node record last.
 */
#include "hierarchy/AuSound.h"

#include "banks/AuBankMgr.h"
#include "core/AuAudioMgr.h"
#include "core/AuLog.h"
#include "core/AuOutputTiming.h"
#include "hierarchy/AuHierarchyLoader.h"
#include "parameters/AuRTPCMgr.h"

#include <AU/MemoryMgr.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

namespace {

// The built-in game parameters a note-on sets.
constexpr u32 kParamVelocity = 129;
constexpr u32 kParamFrequency = 132;
constexpr u32 kParamNote = 133;

// A null game object or a zero playing ID matches every instance, so callers pass 0 for whichever
// filter they do not use.
bool Matches(const CAuPlaybackInstance& instance, CAuRegisteredObj* gameObj, AuPlayingID playingID) {
    return (!gameObj || instance.Key().pGameObj == gameObj) &&
           (!playingID || instance.Key().playingID == playingID);
}

// Builds the node in place in the default pool and enters it in the index before returning it; a
// failed allocation gives null and indexes nothing.
template <class T> T* MakeNode(u32 id) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(T));
    if (!memory) return nullptr;
    T* node = new (memory) T(id);
    node->AddToIndex();
    return node;
}

} // namespace

CAuLeafNode::CAuLeafNode(u32 id) : CAuParameterNode(id), m_instanceNode(*this) {}

void CAuLeafNode::NodeView::OnInstanceTerm(CAuPlaybackInstance* instance) noexcept {
    // Only the game object is filled in, so the play count drops for that object alone.
    AuPlayCountRecord count;
    count.pGameObj = instance->Key().pGameObj;
    m_owner.DecrementPlayCount(&count);
}

u8 CAuLeafNode::NodeView::GetBelowThresholdBehavior() noexcept {
    u8 queue = 0, below = 0;
    m_owner.GetVirtualVoiceSettings(queue, below);
    // Any setting other than 1 or 2 is reported as 0; for example, a stored 3 comes back as 0.
    return below == 1 || below == 2 ? below : 0;
}

void CAuLeafNode::NodeView::ClearPendingActions() noexcept {
    // Nothing is cleared while the audio manager does not exist.
    if (g_pAudioMgr) g_pAudioMgr->ClearPendingItems(&m_owner, nullptr, 0);
}

// The value argument is ignored; matching instances only have their looping stopped, and none is
// stopped here.
AURESULT CAuLeafNode::PlayToEnd(CAuRegisteredObj* gameObj, u32, AuPlayingID playingID) {
    for (CAuPlaybackInstance* i = m_pInstances; i; i = i->NextOfNode())
        if (Matches(*i, gameObj, playingID)) i->StopLooping();
    return AuResultSuccess;
}

void CAuLeafNode::ParamNotification(const AuParamChange& change) {
    const AuParamNotification notification{change.target, change.key.pGameObj, change.key, false,
                                           change.value};
    // The notification is built once and handed to each instance of the change's game object, or
    // to all of them when the change names none.
    for (CAuPlaybackInstance* i = m_pInstances; i; i = i->NextOfNode()) {
        if (!Matches(*i, change.key.pGameObj, 0)) continue;
        // An instance whose own key holds a narrower value keeps it: the change is not its own.
        if (change.pFilter && change.pFilter->SkipKey(i->Key())) continue;
        i->HandleParamNotification(notification);
    }
}

void CAuLeafNode::LevelNotificationForObject(f32 level, CAuRegisteredObj* gameObj, const void* owner) {
    for (CAuPlaybackInstance* i = m_pInstances; i; i = i->NextOfNode())
        if (Matches(*i, gameObj, 0)) i->SetMuteLevel(owner, level, true);
}

// Unlike LevelNotificationForObject, every instance takes the level, whatever its game object.
void CAuLeafNode::LevelNotification(f32 level, const void* owner) {
    for (CAuPlaybackInstance* i = m_pInstances; i; i = i->NextOfNode())
        i->SetMuteLevel(owner, level, true);
}

// The bool argument is ignored; only the game-object filter applies.
void CAuLeafNode::SetBusValue(f32 value, u32 target, CAuRegisteredObj* gameObj, bool) {
    for (CAuPlaybackInstance* i = m_pInstances; i; i = i->NextOfNode())
        if (Matches(*i, gameObj, 0)) i->SetPositioningProp(target, value);
}

void CAuLeafNode::RecalcNotification() {
    for (CAuPlaybackInstance* i = m_pInstances; i; i = i->NextOfNode())
        i->RefreshParams();
}

void CAuLeafNode::BypassNotification(u32 bits, u32 mask, CAuRegisteredObj* gameObj, bool) {
    for (CAuPlaybackInstance* i = m_pInstances; i; i = i->NextOfNode())
        if (Matches(*i, gameObj, 0)) i->ForwardVoiceFlags(bits, mask);
}

void CAuLeafNode::EffectChanged(u32) {
    for (CAuPlaybackInstance* i = m_pInstances; i; i = i->NextOfNode())
        i->RefreshParams();
}

// Each instance has its virtual flags cleared before its parameters are refreshed, so the refresh
// sees the cleared state; a nonzero which is passed on as true.
void CAuLeafNode::RecalcProps(u32 which) noexcept {
    for (CAuPlaybackInstance* i = m_pInstances; i; i = i->NextOfNode()) {
        i->ClearVirtualFlags(which != 0);
        i->RefreshParams();
    }
}

// Example: a loop count of 2147483647 plus a range offset of 5 is 2147483652.0 in f64 and
// saturates to INT32_MAX instead of wrapping negative.
i32 CAuLeafNode::ComputeRandomizedValue() {
    // Wide, then saturated: a bank's extreme count and range must not overflow.
    const f64 value =
        f64(static_cast<i32>(GetPropWord(AuPropID_LoopCount))) + RangeOffset(AuPropID_LoopCount);
    return static_cast<i32>(std::clamp(value, f64{INT32_MIN}, f64{INT32_MAX}));
}

void CAuLeafNode::MakeInstanceParams(const AuNodePlayParams& request, AuPlaybackInstanceParams& out) {
    // This reference is the one the new instance holds on the node, which it reaches through
    // m_instanceNode.
    AddRef();
    out.pNode = &m_instanceNode;
    out.pGameObj = request.pGameObj;
    out.midiStatus = request.midi.status;
    // The key's note copies this value below, so both hold the wildcard for events that carry no
    // note.
    out.midiNote = request.midi.CarriesNote() ? request.midi.note : AU_MIDI_ANY;
    out.bMidi = request.midi.status != 0;
    out.key = AuRTPCKey(request.pGameObj);
    out.key.playingID = request.playingID;
    out.key.midiTargetID = request.linkedID;
    // A request that is not MIDI (status 0) gets the wildcard channel.
    out.key.midiChannel = request.midi.status ? request.midi.channel : AU_MIDI_ANY;
    out.key.midiNote = out.midiNote;
    // The defaults of 50 and 0 stay for whatever GetPriority leaves unwritten; base and current
    // priority start equal.
    f32 priority = 50.0f, offset = 0.0f;
    GetPriority(request.pGameObj, priority, offset);
    out.priority.fPriority = out.priority.fBase = priority;
    out.priority.fDistanceOffset = offset;
    out.bMotion = (request.flags & AU_PLAY_MOTION) != 0;
    // A delayed play starts this many samples into its launch frame.
    out.lStartDelayFrames = request.lFrameOffset;
}

void CAuLeafNode::SeekInstances(const AuActionExec& exec) {
    const bool snap = (exec.flags & AU_EXEC_SEEK_SNAP) != 0;
    // NaN would get through the comparisons below unchanged, so it becomes 0 first; after that 1.3
    // clamps to 1 and -0.2 to 0.
    f32 position = std::isnan(exec.seekPosition) ? 0.0f : exec.seekPosition;
    for (CAuPlaybackInstance* i = m_pInstances; i; i = i->NextOfNode()) {
        if (!Matches(*i, exec.pGameObj, exec.playingID)) continue;
        if (exec.flags & AU_EXEC_SEEK_PERCENT) {
            i->SeekPercent(position < 0.0f ? 0.0f : position > 1.0f ? 1.0f : position, snap);
        } else {
            // A negative time seeks to the start.
            i->SeekTime(exec.seekMs < 0 ? 0u : static_cast<u32>(exec.seekMs), snap);
        }
    }
}

CAuSound* CAuSound::Create(u32 id) {
    return MakeNode<CAuSound>(id);
}

CAuSound::~CAuSound() {
    m_source.Term();
}

bool CAuSound::AppendStreamedSource(void* arg1, const AuSourceInfo& source) {
    // arg1 is untyped because it comes through NotifyChildren; skipped sources and a null array
    // return true so the walk goes on, and only a failed append returns false.
    auto* sources = static_cast<AuArray<const AuSourceInfo*>*>(arg1);
    if (!sources || source.StorageKind() != AuSourceStorage_Streamed ||
        (source.flags & AU_SOURCE_RECORD_BIT3))
        return true;
    return sources->AddLast(&source) != nullptr;
}

bool CAuSound::NotifyChildren(void* arg1, void*, u32, u32, u32) {
    return AppendStreamedSource(arg1, m_source);
}

AURESULT CAuSound::ExecuteAction(const AuActionExec& exec) {
    // Transitions are paused or resumed before the activity check, so this happens even when
    // nothing of the node plays; any kind other than Pause resumes them.
    if (exec.flags & AU_EXEC_PAUSE_TRANSITIONS) PauseTransitions(exec.kind == AuActionExec_Pause);
    // With no activity record or a zero playing count there is no instance to act on.
    if (!m_pActivity || m_pActivity->playing == 0) return AuResultSuccess;
    IAuNodeInstances* instances = g_pNodeInstances;
    switch (exec.kind) {
    case AuActionExec_Stop:
        if (instances)
            instances->StopInstancesOfNode(*this, exec.pGameObj, exec.transitionTimeMs, exec.eCurve,
                                           exec.playingID);
        break;
    case AuActionExec_Pause:
        if (instances)
            instances->PauseInstancesOfNode(*this, exec.pGameObj, exec.transitionTimeMs, exec.eCurve,
                                            exec.playingID);
        break;
    case AuActionExec_Resume:
        if (instances)
            instances->ResumeInstancesOfNode(*this, exec.pGameObj, exec.transitionTimeMs, exec.eCurve,
                                             exec.playingID, (exec.flags & AU_EXEC_MASTER_RESUME) != 0,
                                             exec.pTarget);
        break;
    // Break needs no instance manager, because it walks the node's own list.
    case AuActionExec_Break:
        return PlayToEnd(exec.pGameObj, 0, exec.playingID);
    case AuActionExec_Seek:
        SeekInstances(exec);
        break;
    case AuActionExec_ReleaseModulators:
        if (instances) instances->ReleaseModulatorsOfNode(*this, exec.pGameObj, exec.playingID);
        break;
    default:
        break;
    }
    return AuResultSuccess;
}

AURESULT CAuSound::ExecuteActionExcept(const AuActionExec& exec) {
    // Only an action without a game object pauses transitions here; the copy below drops the flag
    // so ExecuteAction does not do it again.
    if (!exec.pGameObj) PauseTransitions(exec.kind == AuActionExec_Pause);
    switch (exec.kind) {
    case AuActionExec_Stop:
    case AuActionExec_Pause:
    case AuActionExec_Resume:
    case AuActionExec_Seek: {
        AuActionExec plain = exec;
        plain.flags &= ~AU_EXEC_PAUSE_TRANSITIONS;
        return ExecuteAction(plain);
    }
    // Break, release of modulators and every other kind are ignored by the except variant.
    default:
        return AuResultSuccess;
    }
}

void CAuSound::GetAccumulatedValues(AuAccumulatedValues& values, CAuRegisteredObj* gameObj) {
    CAuParameterNode::GetAccumulatedValues(values, gameObj);
    // Example: note 72 over root note 60 adds (72 - 60) x 100 = 1200 cents to values[2]; nothing
    // is added when mask bit 1 is clear or the key holds the wildcard note.
    if ((values.mask & 2) && values.key.midiNote != AU_MIDI_ANY) {
        const i32 root = static_cast<i32>(GetPropWord(AuPropID_MidiRootNote));
        values.values[2] += static_cast<f32>((i32{values.key.midiNote} - root) * 100);
    }
}

AURESULT CAuSound::Play(AuNodePlayParams& params) {
    if (params.midi.IsNoteOn()) {
        // The key narrows these built-ins to this game object, linked ID, channel and note.
        AuRTPCKey key(params.pGameObj);
        key.midiTargetID = params.linkedID;
        key.midiChannel = params.midi.channel;
        key.midiNote = params.midi.CarriesNote() ? params.midi.note : AU_MIDI_ANY;
        // Without the RTPC manager the built-ins are skipped, but the note-on still goes on to
        // play.
        if (g_pRTPCMgr) {
            const f32 note = params.midi.note;
            g_pRTPCMgr->SetRTPCImmediate(kParamNote, note, key);
            g_pRTPCMgr->SetRTPCImmediate(kParamVelocity, params.midi.velocity, key);
            // Equal temperament from note 69: it gives 440 Hz, and note 81, an octave up, gives
            // 880 Hz.
            g_pRTPCMgr->SetRTPCImmediate(kParamFrequency, 440.0f * std::pow(2.0f, (note - 69.0f) / 12.0f),
                                         key);
        }
        // The node is referenced only when the entry was appended, so each note-record entry holds
        // exactly one reference.
        if (params.pNoteRecord && params.pNoteRecord->AddLast({GetVirtualBehaviour(), this, params.linkedID}))
            AddRef();
        // The mode of the node that holds the MIDI settings: a container set to play on note-off
        // starts none of its sounds at note-on.
        if (MidiPlayMode() != 1) return AuResultMidiFiltered;
    }
    if (!g_pNodeInstances) {
        AuLog(AuLogLevel::Error, "sound %u: no instance manager to play it", key);
        return AuResultFail;
    }
    return g_pNodeInstances->StartNode(*this, m_source, params);
}

AURESULT CAuSound::SetInitialValues(const u8* payload, u32 size, bool present) {
    AuRecordCursor cursor(payload, size);
    // The first four bytes are skipped unread; a shorter payload is a bad header.
    if (!cursor.Skip(4)) return AuResultBadHeader;
    AuBankSourceRecord record;
    // LoadSource leaves the cursor after the source record, so SetNodeBaseParams reads the common
    // record from that same position.
    const AURESULT result = CAuBankMgr::LoadSource(cursor, record);
    if (result != AuResultSuccess) return result;
    record.ApplyTo(m_source);
    return SetNodeBaseParams(cursor, present);
}

CAuLeafType17* CAuLeafType17::Create(u32 id) {
    return MakeNode<CAuLeafType17>(id);
}

CAuLeafType17::~CAuLeafType17() {
    ClearSources();
}

void CAuLeafType17::ClearSources() {
    // Each source was built with placement new in the default pool, so it is destroyed and freed
    // by hand before the array itself is released.
    for (Entry& entry : m_sources) {
        entry.pSource->~AuMotionSource();
        AU::MemoryMgr::Free(g_DefaultPoolId, entry.pSource);
    }
    m_sources.Term();
}

AuMotionSource* CAuLeafType17::FindSource(u32 sourceID) const {
    // This is a linear search by source ID: the first match wins, and null means no entry.
    for (const Entry& entry : m_sources)
        if (entry.sourceID == sourceID) return entry.pSource;
    return nullptr;
}

AURESULT CAuLeafType17::ExecuteAction(const AuActionExec& exec) {
    // Kinds ordered after Break return before transitions are touched, unlike
    // CAuSound::ExecuteAction, which handles the pause flag for any kind.
    if (exec.kind > AuActionExec_Break) return AuResultSuccess;
    if (exec.flags & AU_EXEC_PAUSE_TRANSITIONS) PauseTransitions(exec.kind == AuActionExec_Pause);
    if (!m_pActivity || m_pActivity->playing == 0) return AuResultSuccess;
    IAuNodeInstances* instances = g_pNodeInstances;
    if (exec.kind == AuActionExec_Break) return PlayToEnd(exec.pGameObj, 0, exec.playingID);
    // Without the instance manager, Stop, Pause and Resume do nothing; Break was handled above
    // because it does not need one.
    if (!instances) return AuResultSuccess;
    if (exec.kind == AuActionExec_Stop)
        instances->StopInstancesOfNode(*this, exec.pGameObj, exec.transitionTimeMs, exec.eCurve,
                                       exec.playingID);
    else if (exec.kind == AuActionExec_Pause)
        instances->PauseInstancesOfNode(*this, exec.pGameObj, exec.transitionTimeMs, exec.eCurve,
                                        exec.playingID);
    else
        instances->ResumeInstancesOfNode(*this, exec.pGameObj, exec.transitionTimeMs, exec.eCurve,
                                         exec.playingID, (exec.flags & AU_EXEC_MASTER_RESUME) != 0,
                                         exec.pTarget);
    return AuResultSuccess;
}

AURESULT CAuLeafType17::ExecuteActionExcept(const AuActionExec& exec) {
    // Only kinds up to Resume are passed on.
    if (exec.kind > AuActionExec_Resume) return AuResultSuccess;
    if (!exec.pGameObj) PauseTransitions(exec.kind == AuActionExec_Pause);
    AuActionExec plain = exec;
    plain.flags &= ~AU_EXEC_PAUSE_TRANSITIONS;
    return ExecuteAction(plain);
}

AURESULT CAuLeafType17::IncrementPlayCount(void* counter) {
    bool owned = false;
    // Walks from this node up through its parents and stops at the first one with an extra owner;
    // when none has one, the node joins the default bus before the count goes up.
    for (CAuNodeBase* node = this; node && !owned; node = node->Parent())
        owned = node->GetExtraOwner() != nullptr;
    if (!owned) GetDefaultBusIfOrphan();
    return CAuParameterNode::IncrementPlayCount(counter);
}

AURESULT CAuLeafType17::PrepareData() {
    AURESULT result = AuResultSuccess;
    // A failure does not stop the loop, so later sources are still prepared.
    for (Entry& entry : m_sources) {
        const AURESULT prepared = entry.pSource->info.PrepareMedia();
        if (prepared != AuResultSuccess) result = prepared;
    }
    return result;
}

void CAuLeafType17::UnPrepareData() {
    for (Entry& entry : m_sources)
        entry.pSource->info.UnprepareMedia();
}

void CAuLeafType17::GetAccumulatedValues(AuAccumulatedValues& values, CAuRegisteredObj* gameObj) {
    values.bBusWalk = false;
    CAuParameterNode::GetAccumulatedValues(values, gameObj);
}

AURESULT CAuLeafType17::Play(AuNodePlayParams& params) {
    params.flags |= AU_PLAY_MOTION;
    // The offset is scaled by 8 over the samples per frame; for example, 512 with 1024 samples per
    // frame becomes 4. A zero frame size gives 0 instead of dividing by zero.
    params.lFrameOffset = g_uNumSamplesPerFrame ? params.lFrameOffset * 8 / g_uNumSamplesPerFrame : 0;
    // The params were already rewritten above, so the caller sees the motion flag and the scaled
    // offset even when nothing starts.
    if (!g_bMotionDevicesPresent || !g_pNodeInstances) return AuResultSuccess;
    for (Entry& entry : m_sources)
        g_pNodeInstances->StartNode(*this, entry.pSource->info, params);
    return AuResultSuccess;
}

void CAuLeafType17::SetLevelOffset(AuMotionSource& source, f32 offset) {
    // Instances receive only the difference: moving from 2 to 5 sends +3, and an unchanged value
    // sends nothing, but the new offset is stored in every case.
    const f32 change = offset - source.levelOffset;
    if (change != 0.0f) {
        const AuParamNotification note{0, nullptr, AuRTPCKey{}, false, change};
        for (CAuPlaybackInstance* i = FirstInstance(); i; i = i->NextOfNode())
            if (i->GetSourceMedia().uSourceID == source.info.sourceID) i->HandleParamNotification(note);
    }
    source.levelOffset = offset;
}

AURESULT CAuLeafType17::GetMotionParams(AuMotionParams& record, const AuMotionSource& source, u32 arg) {
    CAuNodeBase* bus = GetDefaultBusIfOrphan();
    if (!bus) return AuResultFail;
    // A second device of 0 marks a record that is not filled yet, so the first call sets the
    // devices and the bus and later calls keep them; the reserved words and volumes are written on
    // every call.
    if (record.device2 == 0) {
        record.device1 = source.device1;
        record.device2 = source.device2;
        record.pBus = bus;
    }
    record.reserved[0] = record.reserved[1] = 0;
    bus->CollectVolumes(record.volumes, nullptr, arg, false);
    return AuResultSuccess;
}

f32 CAuLeafType17::GetLinkedFloat(const AuSourceInfo& source) const {
    // The match is by address, not by ID, so only an AuSourceInfo that lives inside one of this
    // leaf's entries finds its offset; any other gives 0.
    for (const Entry& entry : m_sources)
        if (&entry.pSource->info == &source) return entry.pSource->levelOffset;
    return 0.0f;
}

AURESULT CAuLeafType17::SetInitialValues(const u8* payload, u32 size, bool present) {
    AuRecordCursor cursor(payload, size);
    u32 count = 0;
    if (!cursor.Skip(4) || !cursor.Read(count)) return AuResultBadHeader;
    // An entry takes at least 8 bytes and a source record of 18.
    if (cursor.Left() / 26 < count) return AuResultBadHeader;
    for (u32 n = 0; n < count; ++n) {
        u16 device1 = 0, device2 = 0;
        f32 level = 0.0f;
        if (!cursor.Read(device1) || !cursor.Read(device2) || !cursor.Read(level)) return AuResultBadHeader;
        AuBankSourceRecord record;
        const AURESULT result = CAuBankMgr::LoadSource(cursor, record);
        if (result != AuResultSuccess) return result;
        // A source ID seen before keeps the info and devices of its first entry; a repeat only
        // updates the level offset.
        AuMotionSource* source = FindSource(record.sourceID);
        if (!source) {
            void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(AuMotionSource));
            if (!memory) return AuResultFail;
            source = new (memory) AuMotionSource();
            // If the entry cannot be added, the new source is destroyed and freed here, since
            // nothing else holds it yet.
            if (!m_sources.AddLast(Entry{record.sourceID, source})) {
                source->~AuMotionSource();
                AU::MemoryMgr::Free(g_DefaultPoolId, source);
                return AuResultFail;
            }
            record.ApplyTo(source->info);
            source->device1 = device1;
            source->device2 = device2;
        }
        // A new source starts at offset 0, so the change it sends is the whole level.
        SetLevelOffset(*source, level);
    }
    // The common node record follows the last entry in the same cursor.
    return SetNodeBaseParams(cursor, present);
}

namespace {

CAuIndexable* CreateSound(u32 id, const u8*, u32) {
    return CAuSound::Create(id);
}

AURESULT ReadSound(CAuIndexable& object, const u8* payload, u32 size, bool present) {
    return static_cast<CAuSound&>(object).SetInitialValues(payload, size, present);
}

// A sound whose source a bank already described is kept as it is.
bool ReadSoundAgain(CAuIndexable& object) {
    return !static_cast<CAuSound&>(object).Source().HasBankSource();
}

CAuIndexable* CreateLeaf17(u32 id, const u8*, u32) {
    return CAuLeafType17::Create(id);
}

AURESULT ReadLeaf17(CAuIndexable& object, const u8* payload, u32 size, bool present) {
    return static_cast<CAuLeafType17&>(object).SetInitialValues(payload, size, present);
}

bool ReadLeaf17Again(CAuIndexable&) {
    // A type-17 leaf is always read again.
    return true;
}

} // namespace

AuHierarchyLoaderEntry AuSoundLoaderEntry() {
    return {AuIndexNodes, &CreateSound, &ReadSound, &ReadSoundAgain, nullptr};
}

AuHierarchyLoaderEntry AuLeafType17LoaderEntry() {
    return {AuIndexNodes, &CreateLeaf17, &ReadLeaf17, &ReadLeaf17Again, nullptr};
}
